/*
 * Turns locale names from the environment, the system or a stored tag into one of the app's
 * locales, and holds the text catalogue that interface strings come from. Names pass through
 * AppLocale::parse, and resolveAppLocale maps the first of them to a supported locale;
 * currentAppLocale lets the choice held by localeNotifier win over the system's list. The
 * catalogue is separate shared state, written by setL and read through L. Changing the notifier's
 * value does not swap the catalogue here: a caller has to react to changed(), look up the new
 * catalogue and pass it to setL.
 */
#include "l10n/loc.h"

#include "l10n/gen/app_localizations_de.h"
#include "l10n/gen/app_localizations_en.h"
#include "l10n/gen/app_localizations_es.h"
#include "l10n/gen/app_localizations_ja.h"
#include "l10n/gen/app_localizations_ko.h"
#include "l10n/gen/app_localizations_ru.h"
#include "l10n/gen/app_localizations_zh.h"

#include <QHash>
#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

// The lookup is by exact case, so "iw" becomes "he" but "IW" stays; parse lowers the language
// before it gets here. An unlisted code is its own default and comes back unchanged.
QString currentLanguage(const QString &code) {
  static const QHash<QString, QString> aliases = {
      {u"iw"_s, u"he"_s}, {u"in"_s, u"id"_s}, {u"ji"_s, u"yi"_s}, {u"jw"_s, u"jv"_s}, {u"mo"_s, u"ro"_s},
  };
  return aliases.value(code, code);
}

QString currentRegion(const QString &code) {
  static const QHash<QString, QString> aliases = {
      {u"BU"_s, u"MM"_s}, {u"DD"_s, u"DE"_s}, {u"FX"_s, u"FR"_s},
      {u"TP"_s, u"TL"_s}, {u"YD"_s, u"YE"_s}, {u"ZR"_s, u"CD"_s},
  };
  return aliases.value(code, code);
}

// ASCII letters only, unlike QChar::isLetter; an empty view is not alphabetic.
bool isAlpha(QStringView s) {
  for (QChar c : s)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  return !s.isEmpty();
}

bool isDigits(QStringView s) {
  for (QChar c : s)
    if (!(c >= u'0' && c <= u'9')) return false;
  return !s.isEmpty();
}

// Returns a reference so that setL can assign through it; the pointer is null until then.
std::shared_ptr<const AppLoc> &currentCatalogue() {
  static std::shared_ptr<const AppLoc> current;
  return current;
}

} // namespace

AppLocale::AppLocale(const QString &language, const QString &script, const QString &region)
    : language(currentLanguage(language)), script(script), region(currentRegion(region)) {}

AppLocale AppLocale::parse(QStringView name) {
    // Drop a POSIX encoding or modifier ("de_DE.UTF-8", "sr_RS@latin").
  qsizetype cut = name.indexOf(u'.');
  // The "@" is searched for only without a ".", because in "de_DE.UTF-8@euro" the modifier follows
  // the encoding and the cut at the dot removes both.
  if (cut < 0) cut = name.indexOf(u'@');
  if (cut >= 0) name = name.left(cut);
  const QString normalised = name.toString().replace(u'_', u'-');
  const QStringList parts = normalised.split(u'-', Qt::SkipEmptyParts);
  // Input such as "" or ".UTF-8" leaves no parts and gives an empty language, which the functions
  // building preference lists filter out.
  if (parts.isEmpty()) return AppLocale(QString());
  QString script, region;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString &p = parts[i];
    // A script counts only before a region: "zh-hant-tw" gives Hant and TW, while in "zh-TW-Hant"
    // the last part matches neither branch and ends the loop. Three digits also make a region, as
    // in "es-419".
    if (script.isEmpty() && region.isEmpty() && p.size() == 4 && isAlpha(p))
      script = p.left(1).toUpper() + p.mid(1).toLower();
    else if (region.isEmpty() && ((p.size() == 2 && isAlpha(p)) || (p.size() == 3 && isDigits(p))))
      region = p.toUpper();
    else break; // variants and extensions play no part here
  }
  // The language is lowered but not checked against a list. Lowering must come before the
  // constructor's alias lookup, so "IW" ends up as "he".
  return AppLocale(parts[0].toLower(), script, region);
}

QString AppLocale::toString() const {
  QString s = language;
  if (!script.isEmpty()) s += u'_' + script;
  if (!region.isEmpty()) s += u'_' + region;
  return s;
}

// Each tag must equal localeToTag of its locale, since localeLabel searches by that tag. A new
// language also needs entries in supportedAppLocales, lookupAppLoc and isAppLocaleSupported.
const std::vector<SupportedLocale> &appLocales() {
  static const std::vector<SupportedLocale> table = {
      {AppLocale(u"zh"_s), u"zh"_s, u"简体中文"_s}, {AppLocale(u"zh"_s, u"Hant"_s), u"zh-Hant"_s, u"繁體中文"_s},
      {AppLocale(u"en"_s), u"en"_s, u"English"_s},  {AppLocale(u"ja"_s), u"ja"_s, u"日本語"_s},
      {AppLocale(u"ko"_s), u"ko"_s, u"한국어"_s},   {AppLocale(u"ru"_s), u"ru"_s, u"Русский"_s},
      {AppLocale(u"es"_s), u"es"_s, u"Español"_s},  {AppLocale(u"de"_s), u"de"_s, u"Deutsch"_s},
  };
  return table;
}

QList<AppLocale> supportedAppLocales() {
  return {AppLocale(u"de"_s), AppLocale(u"en"_s), AppLocale(u"es"_s), AppLocale(u"ja"_s),
          AppLocale(u"ko"_s), AppLocale(u"ru"_s), AppLocale(u"zh"_s), AppLocale(u"zh"_s, u"Hant"_s)};
}

std::shared_ptr<const AppLoc> lookupAppLoc(const AppLocale &locale) {
  const QString &lang = locale.language;
  // Must come before the plain "zh" test, which takes Chinese with whatever script is left.
  if (lang == u"zh" && locale.script == u"Hant") return std::make_shared<AppLocZhHant>();
  if (lang == u"de") return std::make_shared<AppLocDe>();
  if (lang == u"en") return std::make_shared<AppLocEn>();
  if (lang == u"es") return std::make_shared<AppLocEs>();
  if (lang == u"ja") return std::make_shared<AppLocJa>();
  if (lang == u"ko") return std::make_shared<AppLocKo>();
  if (lang == u"ru") return std::make_shared<AppLocRu>();
  if (lang == u"zh") return std::make_shared<AppLocZh>();
  throw UnsupportedLocaleError("AppLoc.delegate failed to load unsupported locale \"" +
                               locale.toString().toStdString() +
                               "\". This is likely an issue with the generation of the message catalogue.");
}

bool isAppLocaleSupported(const AppLocale &locale) {
  static const QStringList languages = {u"de"_s, u"en"_s, u"es"_s, u"ja"_s, u"ko"_s, u"ru"_s, u"zh"_s};
  return languages.contains(locale.language);
}

AppLocale resolveAppLocale(const QList<AppLocale> &preferred) {
  const AppLocale zh(u"zh"_s), zhHant(u"zh"_s, u"Hant"_s);
  if (preferred.isEmpty()) return zh;
  const AppLocale &first = preferred.first();
  // Only parse normalises case; a locale built directly keeps what it was given, so language and
  // region are folded here. The script is compared as it stands.
  const QString lang = first.language.toLower();
  // Cantonese has no catalogue of its own and gets Traditional Chinese unless the script is
  // explicitly Hans.
  if (lang == u"yue") return first.script == u"Hans" ? zh : zhHant;
  if (lang == u"zh") {
    if (first.script == u"Hant") return zhHant;
    // The region decides only when no script is given: zh_TW becomes zh-Hant, but zh_Hans_TW stays
    // zh.
    if (first.script.isEmpty()) {
      const QString region = first.region.toUpper();
      return region == u"TW" || region == u"HK" || region == u"MO" ? zhHant : zh;
    }
    return zh;
  }
  // Returns the table's own locale, so a region is dropped: de_AT resolves to de. An unlisted
  // language falls through to Simplified Chinese, even if a later preference is supported.
  for (const SupportedLocale &s : appLocales())
    if (s.locale.script.isEmpty() && s.locale.language == lang) return s.locale;
  return zh;
}

QString localeToTag(const AppLocale &locale) {
  return locale.script.isEmpty() ? locale.language : locale.language + u'-' + locale.script;
}

std::optional<AppLocale> localeFromTag(const QString &tag) {
  for (const SupportedLocale &s : appLocales())
    if (s.tag == tag) return s.locale;
  return std::nullopt;
}

QString localeLabel(const std::optional<AppLocale> &locale) {
  if (locale) {
    // Comparing tags rather than locales ignores the region, so de_AT still finds "Deutsch".
    const QString tag = localeToTag(*locale);
    for (const SupportedLocale &s : appLocales())
      if (s.tag == tag) return s.label;
  }
  return L()->settingsLanguageFollowSystem();
}

// The returned pointer shares ownership, so a caller's catalogue stays alive even if setL replaces
// the current one meanwhile. The fallback is not stored.
std::shared_ptr<const AppLoc> L() {
  if (const auto &current = currentCatalogue()) return current;
  return std::make_shared<AppLocZh>();
}

void setL(std::shared_ptr<const AppLoc> catalogue) { currentCatalogue() = std::move(catalogue); }

QString modeName(const QString &mode) {
  if (mode == u"Rule") return L()->homeModeRule();
  if (mode == u"Global") return L()->homeModeGlobal();
  if (mode == u"Direct") return L()->rulesActionDirect();
  return mode;
}

QLocale interfaceLocale() { return QLocale(L()->localeName); }

void LocaleNotifier::setValue(const std::optional<AppLocale> &value) {
  if (value == m_value) return;
  // Stored before the signal, so a slot that calls value() sees the new choice.
  m_value = value;
  Q_EMIT changed();
}

LocaleNotifier &localeNotifier() {
  static LocaleNotifier *notifier = new LocaleNotifier; // lives for the whole process
  return *notifier;
}

QList<AppLocale> preferredLocalesFromEnvironment(const QString &language, const QString &lcAll,
                                                 const QString &lcMessages, const QString &lang) {
  // An empty variable counts as unset and passes the decision on to the next one.
  QString locale = lcAll;
  if (locale.isEmpty()) locale = lcMessages;
  if (locale.isEmpty()) locale = lang;
  // "C.UTF-8" is also reduced to "C". The empty result discards LANGUAGE too, and resolveAppLocale
  // turns it into Simplified Chinese.
  const QString bare = locale.section(u'.', 0, 0).section(u'@', 0, 0);
  if (bare.isEmpty() || bare == u"C" || bare == u"POSIX") return {};
  QList<AppLocale> out;
  // With LANGUAGE "fr:de" and LANG "en_US.UTF-8" the result is fr, de, en_US. Duplicates are kept.
  for (const QString &name : language.split(u':', Qt::SkipEmptyParts)) {
    const AppLocale l = AppLocale::parse(name);
    if (!l.language.isEmpty()) out.append(l);
  }
  const AppLocale l = AppLocale::parse(locale);
  if (!l.language.isEmpty()) out.append(l);
  return out;
}

QList<AppLocale> systemPreferredLocales() {
#if defined(Q_OS_LINUX)
  return preferredLocalesFromEnvironment(qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"),
                                         qEnvironmentVariable("LC_MESSAGES"), qEnvironmentVariable("LANG"));
#else
  QList<AppLocale> out;
  for (const QString &name : QLocale::system().uiLanguages()) {
    const AppLocale l = AppLocale::parse(name);
    if (!l.language.isEmpty()) out.append(l);
  }
  return out;
#endif
}

void applyStoredLocaleTag(const QString &tag) { localeNotifier().setValue(localeFromTag(tag)); }

AppLocale currentAppLocale(const QList<AppLocale> &systemLocales) {
  // A choice is resolved as well, so one outside the table still yields a supported locale.
  if (const std::optional<AppLocale> chosen = localeNotifier().value()) return resolveAppLocale({*chosen});
  return resolveAppLocale(systemLocales);
}

AppLocale currentAppLocale() { return currentAppLocale(systemPreferredLocales()); }
