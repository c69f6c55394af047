// The generated catalogue against its data files and against the texts the
// product promises word for word.
#include "l10n/gen/app_localizations_members.h"
#include "l10n/gen/app_localizations_zh.h"
#include "l10n/loc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <type_traits>

using namespace Qt::StringLiterals;
using ojson = nlohmann::ordered_json;

namespace {

const std::filesystem::path kDataDir = QUILLON_L10N_DATA_DIR;

const std::vector<std::string> kLanguages = {"zh", "zh_Hant", "en", "de", "es", "ja", "ko", "ru"};

ojson readJson(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  return ojson::parse(in);
}

bool hasDataFile(const std::string &lang) { return std::filesystem::exists(kDataDir / (lang + ".json")); }

AppLocale localeOf(const std::string &lang) {
  if (lang == "zh_Hant") return AppLocale(u"zh"_s, u"Hant"_s);
  return AppLocale(QString::fromStdString(lang));
}

const AppLocMember &member(const std::string &key) {
  static const std::map<std::string, const AppLocMember *> byName = [] {
    std::map<std::string, const AppLocMember *> m;
    for (const AppLocMember &mem : appLocMembers()) m[mem.name] = &mem;
    return m;
  }();
  auto it = byName.find(key);
  if (it == byName.end()) throw std::runtime_error("no member " + key);
  return *it->second;
}

QString call(const AppLoc &loc, const std::string &key, const QStringList &args = {}) {
  return member(key).call(loc, args);
}

// The text a data file gives for key, with its placeholders filled in.
QString render(const std::string &text, const QStringList &args) {
  const QString t = QString::fromStdString(text);
  QString out;
  for (qsizetype i = 0; i < t.size(); ++i) {
    if (t.mid(i, 2) == u"{{" || t.mid(i, 2) == u"}}") {
      out += t[i];
      ++i;
    } else if (t[i] == u'{') {
      const qsizetype close = t.indexOf(u'}', i);
      out += args.value(t.mid(i + 1, close - i - 1).toInt());
      i = close;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Which data file a language's class is built from.
ojson textsOf(const std::string &lang) {
  if (lang == "zh_Hant") {
    ojson merged = readJson(kDataDir / "zh.json");
    const ojson overrides = readJson(kDataDir / "zh_Hant.json");
    for (auto it = overrides.begin(); it != overrides.end(); ++it) merged[it.key()] = it.value();
    return merged;
  }
  return readJson(kDataDir / ((hasDataFile(lang) ? lang : std::string("en")) + ".json"));
}

QStringList sentinelArgs(const AppLocMember &m) {
  QStringList args;
  for (qsizetype i = 0; i < m.types.size(); ++i)
    args << (m.types[i] == u"int" ? QString::number(-900001 - i) : u"⟦arg%1⟧"_s.arg(i));
  return args;
}

} // namespace

TEST(Catalogue, ShapeMatchesTheKeyList) {
  const ojson keys = readJson(kDataDir / "keys.json");
  const auto &members = appLocMembers();
  ASSERT_EQ(members.size(), keys.size());
  EXPECT_EQ(kAppLocMessageCount, 598);
  std::map<int, int> arity;
  size_t i = 0;
  for (auto it = keys.begin(); it != keys.end(); ++it, ++i) {
    EXPECT_EQ(members[i].name, it.key());
    ASSERT_EQ(static_cast<size_t>(members[i].types.size()), it.value().size()) << it.key();
    for (size_t p = 0; p < it.value().size(); ++p)
      EXPECT_EQ(members[i].types[p].toStdString(), it.value()[p].get<std::string>());
    ++arity[static_cast<int>(it.value().size())];
  }
  EXPECT_EQ(arity, (std::map<int, int>{{0, 522}, {1, 66}, {2, 8}, {3, 1}, {4, 1}}));
}

// Every class answers every member with its data file's text, every parameter
// put in where that language places it.
TEST(Catalogue, EveryLanguageEveryKeyFromItsData) {
  for (const std::string &lang : kLanguages) {
    SCOPED_TRACE(lang);
    const auto loc = lookupAppLoc(localeOf(lang));
    const ojson texts = textsOf(lang);
    for (const AppLocMember &m : appLocMembers()) {
      const QStringList args = sentinelArgs(m);
      const QString got = m.call(*loc, args);
      ASSERT_TRUE(texts.contains(m.name)) << m.name;
      EXPECT_EQ(got, render(texts[m.name].get<std::string>(), args)) << m.name;
      EXPECT_FALSE(got.trimmed().isEmpty()) << m.name;
      for (const QString &a : args) EXPECT_TRUE(got.contains(a)) << m.name << " lacks " << a.toStdString();
    }
  }
}

TEST(Catalogue, QuotedTextsWordForWord) {
  const ojson fixture = readJson(QUILLON_L10N_FIXTURE);
  ASSERT_FALSE(fixture["rows"].empty());
  for (const auto &row : fixture["rows"]) {
    const std::string key = row["key"], lang = row["lang"];
    QStringList args;
    for (const auto &a : row["args"])
      args << (a.is_number() ? QString::number(a.get<qint64>()) : QString::fromStdString(a.get<std::string>()));
    const auto loc = lookupAppLoc(localeOf(lang));
    EXPECT_EQ(call(*loc, key, args), QString::fromStdString(row["expected"].get<std::string>())) << lang << " " << key;
  }
}

TEST(Catalogue, TraditionalChineseInheritsWhatItDoesNotTranslate) {
  static_assert(std::is_base_of_v<AppLocZh, AppLocZhHant>);
  const auto hant = lookupAppLoc(AppLocale(u"zh"_s, u"Hant"_s));
  const auto hans = lookupAppLoc(AppLocale(u"zh"_s));
  ASSERT_NE(dynamic_cast<const AppLocZh *>(hant.get()), nullptr);
  EXPECT_EQ(hant->localeName, u"zh_Hant");

  EXPECT_EQ(hant->planPeriodYear(), u"年付");
  EXPECT_EQ(hant->orderStatusPending(), u"待支付");
  EXPECT_EQ(hant->vpnStatusDisconnected(), u"未連線");
  EXPECT_EQ(hans->vpnStatusDisconnected(), u"未连接");
  EXPECT_EQ(hant->menubarWayTun(), u"虛擬網路卡");
  EXPECT_EQ(hans->menubarWayTun(), u"虚拟网卡");

    // Texts that quote the mode label use the label's own words.
  for (const char *key :
       {"menubarWayChangedTun", "macErrPortExhausted", "macExitTunAddressConflict", "macExitTunCreateStuck",
        "vpnReconnectReasonTunBusy", "setTerminalProxyTunBody", "setTerminalProxyTunSummary"}) {
    EXPECT_TRUE(call(*hant, key).contains(hant->menubarWayTun())) << key;
    EXPECT_TRUE(call(*hans, key).contains(hans->menubarWayTun())) << key;
  }

    // An override is a real translation, never a copy of the Simplified text.
  const ojson overrides = readJson(kDataDir / "zh_Hant.json");
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    const std::string key = it.key();
    EXPECT_NE(call(*hant, key, sentinelArgs(member(key))), call(*hans, key, sentinelArgs(member(key)))) << key;
  }

    // Failure and status texts are all translated.
  const ojson fixture = readJson(QUILLON_L10N_FIXTURE);
  for (const auto &key : fixture["statusKeys"]) EXPECT_TRUE(overrides.contains(key.get<std::string>())) << key;
}

TEST(Catalogue, SharedTextsStayShared) {
    // Pairs of keys whose texts are the same in Simplified Chinese and English.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"menubarStatusConnected", "connected"},
      {"menubarStatusDisconnected", "vpnStatusDisconnected"},
      {"menubarStatusConnecting", "vpnStatusConnecting"},
      {"menubarStatusDisconnecting", "vpnStatusDisconnecting"},
      {"homeModeDirect", "rulesActionDirect"},
      {"setAutoFastestSub", "nodesAutoSub"},
      {"subTitle", "homeMySub"},
      {"shopCancel", "cancel"},
      {"vpnReconnectReasonInterrupted", "vpnConnectionLost"},
  };
  for (const char *lang : {"zh", "en"}) {
    const auto loc = lookupAppLoc(localeOf(lang));
    for (const auto &[a, b] : pairs) {
      if (a == "vpnReconnectReasonInterrupted" && std::string(lang) == "en")
        continue; // English words the reason on its own
      EXPECT_EQ(call(*loc, a), call(*loc, b)) << lang << " " << a;
    }
  }
  const auto en = lookupAppLoc(AppLocale(u"en"_s));
  EXPECT_EQ(en->subServerCountValue(42), en->homeDevicesCountOnly(42));
  EXPECT_EQ(en->vpnNoNodesYet(), en->homeNoServersTitle());

    // In every language: the add dialog's title is the add button's label, and the
    // interrupted reason reads like the lost-connection line where it is written
    // by its own translator.
  for (const std::string &lang : kLanguages) {
    const auto loc = lookupAppLoc(localeOf(lang));
    EXPECT_EQ(loc->rulesAddTitle(), loc->rulesAdd()) << lang;
    if ((lang == "zh_Hant" || lang == "ko" || lang == "ru") && (lang == "zh_Hant" || hasDataFile(lang))) {
      EXPECT_EQ(loc->vpnReconnectReasonInterrupted(), loc->vpnConnectionLost()) << lang;
    }
  }
}

// A text that sends the user to a tab names it as the tab bar labels it.
TEST(Catalogue, PlanRemindersNameTheSubscriptionTab) {
  for (const std::string &lang : kLanguages) {
    const auto loc = lookupAppLoc(localeOf(lang));
    for (const char *key : {"planAlertBodyMaybeExpired", "planAlertBodyMaybeExpiring"})
      EXPECT_TRUE(call(*loc, key).contains(loc->navSubscription())) << lang << " " << key;
  }
}

TEST(Catalogue, ParametersInEachLanguagesOrder) {
  for (const std::string &lang : kLanguages) {
    SCOPED_TRACE(lang);
    const auto loc = lookupAppLoc(localeOf(lang));
    EXPECT_EQ(loc->homeDevicesCount(3, 5), u"3 / 5");
    EXPECT_EQ(loc->homeDevicesCountOnly(3), u"3");
        // The host fills in the app's name, so the placeholder goes through untouched.
    EXPECT_TRUE(loc->macMenuQuit(u"{app}"_s).contains(u"{app}"));
  }

    // Orders the Chinese and English texts promise (other languages choose their own).
  for (const char *name : {"zh", "zh_Hant", "en", "de"}) {
    const std::string lang = name;
    if (lang == "de" && !hasDataFile(lang)) continue;
    SCOPED_TRACE(lang);
    const auto loc = lookupAppLoc(localeOf(lang));

        // The used amount comes before the total.
    const QString usage = loc->planAlertUsage(u"1.5 GB"_s, u"100 GB"_s);
    EXPECT_LT(usage.indexOf(u"1.5 GB"), usage.indexOf(u"100 GB"));
    if (lang == "de") continue;

        // The name stands before the latency although the latency comes first.
    const QString picked = loc->vpnAutoPickedFastest(87, u"HK-01"_s);
    EXPECT_LT(picked.indexOf(u"HK-01"), picked.indexOf(u"87"));

        // The reason gets a line of its own, after seconds, try and tries.
    const QString why = loc->vpnAutoReconnectInWhy(u"REASON"_s, 5, 1, 3);
    const qsizetype nl = why.indexOf(u'\n');
    ASSERT_GT(nl, 0);
    EXPECT_LT(nl, why.indexOf(u"REASON"));
    const QString first = why.left(nl);
    EXPECT_LT(first.indexOf(u'5'), first.indexOf(u'1'));
    EXPECT_LT(first.indexOf(u'1'), first.indexOf(u'3'));

        // The detail is on a second line, so an empty detail leaves a trailing break.
    EXPECT_TRUE(loc->authErrLoginFailed(502, QString()).endsWith(u'\n'));
    EXPECT_TRUE(loc->authErrLoginFailed(502, QString()).contains(u"502"));
  }
  if (hasDataFile("de")) {
    const auto de = lookupAppLoc(AppLocale(u"de"_s));
    EXPECT_EQ(de->macMenuQuit(u"{app}"_s), u"{app} beenden");
    EXPECT_TRUE(de->planAlertUsage(u"1.5 GB"_s, u"100 GB"_s).startsWith(u"1.5 GB von"));
  }
}

TEST(Catalogue, IntegersArePlainDecimal) {
  const auto zh = lookupAppLoc(AppLocale(u"zh"_s));
  EXPECT_EQ(zh->homeGotServers(1234567), u"已获取 1234567 条线路");
  EXPECT_EQ(zh->homeGotServers(-2), u"已获取 -2 条线路");
  EXPECT_EQ(zh->meUpdateDownloading(0), u"正在下载 0%");
}

TEST(Catalogue, ChineseInterfaceTest) {
  for (const std::string &lang : kLanguages) {
    const auto loc = lookupAppLoc(localeOf(lang));
    EXPECT_EQ(loc->localeName.startsWith(u"zh"), lang == "zh" || lang == "zh_Hant") << lang;
    EXPECT_EQ(loc->localeName.toStdString(), lang);
  }
}

TEST(Catalogue, FourSimplifiedTextsCarryTheEnglishSentence) {
  const auto zh = lookupAppLoc(AppLocale(u"zh"_s));
  const auto en = lookupAppLoc(AppLocale(u"en"_s));
  for (const char *key :
       {"homeConnectFailedRetry", "homeNoServersBody", "homeLoadServersFailedBody", "homeAccountNoServersBody"}) {
    const QStringList args = sentinelArgs(member(key));
    const QString zhText = call(*zh, key, args), enText = call(*en, key, args);
    const QString englishLine = enText.section(u'\n', -1);
    EXPECT_TRUE(zhText.endsWith(u'\n' + englishLine)) << key;
        // The Chinese sentence comes first.
    EXPECT_FALSE(zhText.startsWith(englishLine)) << key;
  }
}
