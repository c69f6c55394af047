#pragma once

#include "l10n/gen/app_localizations.h"

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// A locale as the app reasons about it: language, optional script, optional
// region, exactly as given. Not QLocale, which fills in likely scripts and so
// cannot tell "zh-TW" from "zh-Hant-TW".
struct AppLocale {
  AppLocale() = default;
    // Deprecated codes are read in their current form (iw -> he, BU -> MM, ...).
  explicit AppLocale(const QString &language, const QString &script = {}, const QString &region = {});

    // Reads a BCP 47 or POSIX-style name such as "zh-Hant-TW", "zh_TW", "en-US"
    // or "de_DE.UTF-8"; letter case is normalised (zh, Hant, TW).
  static AppLocale parse(QStringView name);

  QString language; // empty only for a default-constructed value
  QString script;   // empty: none
  QString region;   // empty: none

    // Underscore form, e.g. "zh_Hant_TW".
  QString toString() const;

  bool operator==(const AppLocale &) const = default;
};

struct SupportedLocale {
  AppLocale locale;
  QString tag;   // as stored in the preferences: "zh", "zh-Hant", "en", ...
  QString label; // native label, shown in every interface language
};

// The eight locales in the order of the settings page's language picker.
const std::vector<SupportedLocale> &appLocales();
// The same eight in the order handed to the toolkit: de, en, es, ja, ko, ru, zh, zh-Hant.
QList<AppLocale> supportedAppLocales();

// The catalogue of a supported locale; a new object on each call. The region is
// not looked at (zh-TW without a script is Simplified Chinese).
// Throws UnsupportedLocaleError for any other language.
std::shared_ptr<const AppLoc> lookupAppLoc(const AppLocale &locale);

class UnsupportedLocaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when lookupAppLoc can serve the locale's language (script and region ignored).
bool isAppLocaleSupported(const AppLocale &locale);

// Picks one of the eight from the preferred locales (the user's choice as a
// one-element list, or the system's languages). Only the first entry counts.
AppLocale resolveAppLocale(const QList<AppLocale> &preferred);

QString localeToTag(const AppLocale &locale);
// Exact, case-sensitive match against the eight tags; nothing for "" or anything else.
std::optional<AppLocale> localeFromTag(const QString &tag);
// Native label of a supported locale (region ignored); otherwise the current
// catalogue's follow-the-system text.
QString localeLabel(const std::optional<AppLocale> &locale);

// The current catalogue. Before the root view has set one, every read returns a
// fresh Simplified Chinese catalogue. Read it when building a text: L()->cancel().
std::shared_ptr<const AppLoc> L();
// Set by the root view at each build of its localisation scope; nullptr empties it.
void setL(std::shared_ptr<const AppLoc> catalogue);
// The label of a routing mode: "Rule", "Global" and "Direct" (exact case) get
// their catalogue names, anything else comes back unchanged.
QString modeName(const QString &mode);
// The interface's language as a QLocale: that of L, never the desktop's (a
// widget's locale()). Numerals and headings drawn by hand follow it.
QLocale interfaceLocale();

// The user's chosen locale; nothing means follow the system.
class LocaleNotifier : public QObject {
  Q_OBJECT
 public:
  std::optional<AppLocale> value() const { return m_value; }
    // Emits changed() when the value differs from the current one.
  void setValue(const std::optional<AppLocale> &value);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<AppLocale> m_value;
};

// Process-wide; created on first use holding nothing.
LocaleNotifier &localeNotifier();

// The system's preferred languages, most preferred first. On Linux they come
// from LANGUAGE (a colon-separated list, honoured unless the locale is C or
// POSIX) followed by the locale of LC_ALL, else LC_MESSAGES, else LANG;
// elsewhere from the system's UI languages.
QList<AppLocale> systemPreferredLocales();
// The Linux rule over given values of LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
QList<AppLocale> preferredLocalesFromEnvironment(const QString &language, const QString &lcAll,
                                                 const QString &lcMessages, const QString &lang);

// The settings page's language picker stores first (Store::setLocale with
// localeToTag of the choice, "" to follow the system) and only then sets
// localeNotifier. Start-up: the stored pref_locale value into localeNotifier; "" or a tag that
// is not one of the eight means follow the system.
void applyStoredLocaleTag(const QString &tag);
// The locale the interface shows: the chosen one when localeNotifier holds
// one, else resolved from the system's preferred languages.
AppLocale currentAppLocale(const QList<AppLocale> &systemLocales);
AppLocale currentAppLocale();
