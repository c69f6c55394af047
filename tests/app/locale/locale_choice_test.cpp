// Which of the eight locales the app shows: the stored choice, else the
// system's preferred languages.
#include "l10n/loc.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

struct NotifierReset {
  ~NotifierReset() { localeNotifier().setValue(std::nullopt); }
};

QStringList names(const QList<AppLocale> &locales) {
  QStringList out;
  for (const AppLocale &l : locales) out.append(l.toString());
  return out;
}

TEST(LocaleChoice, SystemLanguagesFromTheEnvironment) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {"", "", "", "zh_TW.UTF-8", {u"zh_TW"_s}},
      {"", "", "", "en_US.UTF-8", {u"en_US"_s}},
      {"fr:en_GB", "", "", "de_DE.UTF-8", {u"fr"_s, u"en_GB"_s, u"de_DE"_s}},
      {"", "ja_JP.UTF-8", "ko_KR.UTF-8", "en_US.UTF-8", {u"ja_JP"_s}},
      {"", "", "ko_KR.UTF-8", "en_US.UTF-8", {u"ko_KR"_s}},
      {"zh_TW", "", "", "C.UTF-8", {}},  // LANGUAGE does not count under the C locale
      {"", "", "", "POSIX", {}},
      {"", "", "", "", {}},
      {"", "", "", "sr_RS@latin", {u"sr_RS"_s}},
      {"yue_HK::", "", "", "en_US", {u"yue_HK"_s, u"en_US"_s}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(names(preferredLocalesFromEnvironment(QString::fromUtf8(c.language), QString::fromUtf8(c.lcAll),
                                                    QString::fromUtf8(c.lcMessages), QString::fromUtf8(c.lang))),
              c.expected)
        << c.language << "|" << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
}

TEST(LocaleChoice, StoredTagWinsOverTheSystem) {
  NotifierReset reset;
  const QList<AppLocale> english = {AppLocale::parse(u"en-US")};
  const QList<AppLocale> taiwan = preferredLocalesFromEnvironment({}, {}, {}, u"zh_TW.UTF-8"_s);

  applyStoredLocaleTag(u"zh-Hant"_s);
  EXPECT_EQ(localeToTag(currentAppLocale(english)), u"zh-Hant"_s);
  applyStoredLocaleTag(u"ja"_s);
  EXPECT_EQ(localeToTag(currentAppLocale(taiwan)), u"ja"_s);

  // "" and anything that is not one of the eight tags exactly: follow the system.
  for (const QString &tag : {u""_s, u"zh_Hant"_s, u"ZH-HANT"_s, u"zh-hant"_s, u"fr"_s, u"en-US"_s}) {
    applyStoredLocaleTag(u"de"_s);
    applyStoredLocaleTag(tag);
    EXPECT_FALSE(localeNotifier().value()) << tag.toStdString();
    EXPECT_EQ(localeToTag(currentAppLocale(english)), u"en"_s) << tag.toStdString();
    EXPECT_EQ(localeToTag(currentAppLocale(taiwan)), u"zh-Hant"_s) << tag.toStdString();
  }
  // No system language at all: Simplified Chinese.
  EXPECT_EQ(localeToTag(currentAppLocale({})), u"zh"_s);
}

TEST(LocaleChoice, SystemRulesForChineseAndCantonese) {
  NotifierReset reset;
  const std::vector<std::pair<const char *, QString>> cases = {
      {"zh_HK.UTF-8", u"zh-Hant"_s},  {"zh_MO", u"zh-Hant"_s},  {"zh_CN.UTF-8", u"zh"_s}, {"zh_SG", u"zh"_s},
      {"yue_HK.UTF-8", u"zh-Hant"_s}, {"pt_BR.UTF-8", u"zh"_s}, {"en_GB.UTF-8", u"en"_s}, {"ru_RU.UTF-8", u"ru"_s},
  };
  for (const auto &[lang, tag] : cases)
    EXPECT_EQ(localeToTag(currentAppLocale(preferredLocalesFromEnvironment({}, {}, {}, QString::fromUtf8(lang)))), tag)
        << lang;
  // Only the first preferred language counts.
  EXPECT_EQ(localeToTag(currentAppLocale(preferredLocalesFromEnvironment(u"fr:en"_s, {}, {}, u"en_US"_s))), u"zh"_s);
}

}  // namespace
