// Locale resolution, tags, labels, the catalogue lookup and the current catalogue.
#include "l10n/gen/app_localizations_en.h"
#include "l10n/gen/app_localizations_zh.h"
#include "l10n/loc.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace Qt::StringLiterals;

namespace {

QString resolvedTag(std::initializer_list<const char16_t *> names) {
  QList<AppLocale> list;
  for (const char16_t *n : names) list << AppLocale::parse(QStringView(n));
  return localeToTag(resolveAppLocale(list));
}

struct CurrentCatalogueReset {
  ~CurrentCatalogueReset() { setL(nullptr); }
};

} // namespace

TEST(Locale, ResolvesFromPreferredLanguages) {
  struct Case {
    std::initializer_list<const char16_t *> preferred;
    const char16_t *tag;
  };
  const Case cases[] = {
      {{u"zh-Hant-TW"}, u"zh-Hant"}, {{u"zh-TW"}, u"zh-Hant"},
      {{u"zh-HK"}, u"zh-Hant"},      {{u"zh-MO"}, u"zh-Hant"},
      {{u"zh_tw"}, u"zh-Hant"},      {{u"zh-CN"}, u"zh"},
      {{u"zh-SG"}, u"zh"},           {{u"zh"}, u"zh"},
      {{u"zh-Hans-HK"}, u"zh"},      {{u"zh-Hans-TW"}, u"zh"},
      {{u"yue"}, u"zh-Hant"},        {{u"yue-HK"}, u"zh-Hant"},
      {{u"yue-Hans"}, u"zh"},        {{u"fr-FR", u"en-US"}, u"zh"},
      {{u"en-GB"}, u"en"},           {{u"en-US", u"ja-JP"}, u"en"},
      {{u"de-CH"}, u"de"},           {{u"ja-JP"}, u"ja"},
      {{u"ko-KR"}, u"ko"},           {{u"ru-RU"}, u"ru"},
      {{u"es-MX"}, u"es"},           {{u"pt-BR"}, u"zh"},
      {{u"sr-Latn-RS"}, u"zh"},      {{}, u"zh"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(resolvedTag(c.preferred), QString::fromUtf16(c.tag))
        << (c.preferred.size() ? QString::fromUtf16(*c.preferred.begin()).toStdString() : "<empty>");
}

TEST(Locale, ParseReadsPosixAndBcp47Names) {
  EXPECT_EQ(AppLocale::parse(u"zh-Hant-TW"), AppLocale(u"zh"_s, u"Hant"_s, u"TW"_s));
  EXPECT_EQ(AppLocale::parse(u"zh_TW.UTF-8"), AppLocale(u"zh"_s, {}, u"TW"_s));
  EXPECT_EQ(AppLocale::parse(u"ZH-hant"), AppLocale(u"zh"_s, u"Hant"_s));
  EXPECT_EQ(AppLocale::parse(u"es-419"), AppLocale(u"es"_s, {}, u"419"_s));
  EXPECT_EQ(AppLocale::parse(u"sr_RS@latin"), AppLocale(u"sr"_s, {}, u"RS"_s));
    // Deprecated codes are read in their current form.
  EXPECT_EQ(AppLocale::parse(u"iw-IL").language, u"he");
  EXPECT_EQ(AppLocale::parse(u"in").language, u"id");
  EXPECT_EQ(AppLocale(u"de"_s, {}, u"DD"_s).region, u"DE");
  EXPECT_EQ(AppLocale(u"my"_s, {}, u"BU"_s).region, u"MM");
  EXPECT_TRUE(AppLocale::parse(u"").language.isEmpty());
}

TEST(Locale, LookupIgnoresRegionAndNeedsHantForTraditional) {
  struct Case {
    AppLocale locale;
    const char16_t *name;
  };
  const Case cases[] = {
      {AppLocale(u"zh"_s), u"zh"},
      {AppLocale(u"zh"_s, u"Hant"_s), u"zh_Hant"},
      {AppLocale(u"zh"_s, u"Hant"_s, u"HK"_s), u"zh_Hant"},
      {AppLocale(u"zh"_s, {}, u"TW"_s), u"zh"},
      {AppLocale(u"zh"_s, u"Hans"_s), u"zh"},
      {AppLocale(u"en"_s, {}, u"GB"_s), u"en"},
      {AppLocale(u"de"_s), u"de"},
      {AppLocale(u"es"_s), u"es"},
      {AppLocale(u"ja"_s), u"ja"},
      {AppLocale(u"ko"_s), u"ko"},
      {AppLocale(u"ru"_s), u"ru"},
  };
  for (const Case &c : cases) {
    const auto loc = lookupAppLoc(c.locale);
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->localeName, QString::fromUtf16(c.name)) << c.locale.toString().toStdString();
  }
  EXPECT_EQ(lookupAppLoc(AppLocale(u"zh"_s, {}, u"TW"_s))->vpnStatusDisconnected(), u"未连接");
    // Each lookup makes a new catalogue.
  EXPECT_NE(lookupAppLoc(AppLocale(u"en"_s)), lookupAppLoc(AppLocale(u"en"_s)));
}

TEST(Locale, UnsupportedLookupRaisesAClearError) {
  try {
    lookupAppLoc(AppLocale(u"fr"_s, {}, u"FR"_s));
    FAIL() << "no error";
  } catch (const UnsupportedLocaleError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("AppLoc.delegate failed to load unsupported locale \"fr_FR\"", 0), 0u)
        << e.what();
  }
}

TEST(Locale, SupportLooksAtTheLanguageOnly) {
  EXPECT_TRUE(isAppLocaleSupported(AppLocale(u"zh"_s, {}, u"TW"_s)));
  EXPECT_TRUE(isAppLocaleSupported(AppLocale(u"en"_s, u"Latn"_s, u"IN"_s)));
  EXPECT_FALSE(isAppLocaleSupported(AppLocale(u"yue"_s)));
  EXPECT_FALSE(isAppLocaleSupported(AppLocale(u"pt"_s, {}, u"BR"_s)));
  for (const AppLocale &l : supportedAppLocales()) EXPECT_TRUE(isAppLocaleSupported(l));
  QStringList order;
  for (const AppLocale &l : supportedAppLocales()) order << localeToTag(l);
  EXPECT_EQ(order, (QStringList{u"de"_s, u"en"_s, u"es"_s, u"ja"_s, u"ko"_s, u"ru"_s, u"zh"_s, u"zh-Hant"_s}));
}

TEST(Locale, TagsRoundTripExactly) {
  QStringList tags;
  for (const SupportedLocale &s : appLocales()) {
    tags << s.tag;
    EXPECT_EQ(localeToTag(s.locale), s.tag);
    ASSERT_TRUE(localeFromTag(s.tag).has_value());
    EXPECT_EQ(*localeFromTag(s.tag), s.locale);
  }
  EXPECT_EQ(tags, (QStringList{u"zh"_s, u"zh-Hant"_s, u"en"_s, u"ja"_s, u"ko"_s, u"ru"_s, u"es"_s, u"de"_s}));
  EXPECT_EQ(localeToTag(AppLocale(u"zh"_s, u"Hant"_s, u"TW"_s)), u"zh-Hant");
  EXPECT_EQ(localeToTag(AppLocale(u"en"_s, {}, u"US"_s)), u"en");
  for (const char16_t *bad : {u"", u"zh_Hant", u"ZH-HANT", u"zh-hant", u"fr", u"en-US", u" en"})
    EXPECT_FALSE(localeFromTag(QString::fromUtf16(bad)).has_value()) << QString::fromUtf16(bad).toStdString();
}

TEST(Locale, LabelsAreNativeAndFollowTheInterfaceForNothing) {
  CurrentCatalogueReset reset;
  EXPECT_EQ(localeLabel(AppLocale(u"zh"_s, u"Hant"_s, u"TW"_s)), u"繁體中文");
  EXPECT_EQ(localeLabel(AppLocale(u"zh"_s, {}, u"TW"_s)), u"简体中文");
  EXPECT_EQ(localeLabel(AppLocale(u"ru"_s)), u"Русский");
  EXPECT_EQ(localeLabel(std::nullopt), u"跟随系统");
  EXPECT_EQ(localeLabel(AppLocale(u"fr"_s)), u"跟随系统");
  setL(lookupAppLoc(AppLocale(u"en"_s)));
  EXPECT_EQ(localeLabel(std::nullopt), u"System default");
  EXPECT_EQ(localeLabel(AppLocale(u"ko"_s)), u"한국어");
}

TEST(Locale, CurrentCatalogueIsSimplifiedChineseUntilSet) {
  CurrentCatalogueReset reset;
  setL(nullptr);
  EXPECT_EQ(L()->localeName, u"zh");
  EXPECT_EQ(L()->vpnStatusDisconnected(), u"未连接");
    // Not stored: each read is a fresh Simplified Chinese catalogue.
  EXPECT_NE(L(), L());

    // A stored choice does not change L before the root view sets it.
  localeNotifier().setValue(localeFromTag(u"en"_s));
  EXPECT_EQ(L()->localeName, u"zh");
  localeNotifier().setValue(std::nullopt);

  const auto en = lookupAppLoc(AppLocale(u"en"_s));
  setL(en);
  EXPECT_EQ(L(), en);
  EXPECT_EQ(L()->vpnStatusDisconnected(), u"Not connected");

    // A text built earlier keeps its language.
  const QString before = L()->cancel();
  setL(lookupAppLoc(AppLocale(u"zh"_s, u"Hant"_s)));
  EXPECT_EQ(before, u"Cancel");
  EXPECT_EQ(L()->vpnStatusDisconnected(), u"未連線");
}

TEST(Locale, NotifierStartsEmptyAndSignalsChanges) {
  LocaleNotifier &n = localeNotifier();
  n.setValue(std::nullopt);
  QSignalSpy spy(&n, &LocaleNotifier::changed);
  n.setValue(localeFromTag(u"zh-Hant"_s));
  n.setValue(localeFromTag(u"zh-Hant"_s)); // same value: no signal
  EXPECT_EQ(spy.count(), 1);
  ASSERT_TRUE(n.value().has_value());
  EXPECT_EQ(n.value()->script, u"Hant");
  n.setValue(std::nullopt);
  EXPECT_EQ(spy.count(), 2);
  EXPECT_FALSE(n.value().has_value());
}
