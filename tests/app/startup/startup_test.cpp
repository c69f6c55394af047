// The start-up sequence in virtual time: guarded steps with their limits and
// defaults, the order of the first log lines, the hand-over of the API
// settings and the latency-test settings, and the fallback after a failed
// preparation.
#include "startup_fixture.h"

#include "brand_config.h"
#include "core/app_window.h"
#include "gateway_handoff.h"
#include "l10n/loc.h"
#include "licenses.h"
#include "services/macos_menubar.h"
#include "main.h"
#include "net_client.h"
#include "startup_guard.h"

#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <stdexcept>

using namespace quillon;
using namespace quillon::testkit;
namespace vpn = quillon::host::vpn;

namespace {

// Runs the start-up sequence with its steps swapped for lambdas that record, hang or throw,
// against a fake host and a virtual clock. A test changes the brand, one step or one host answer,
// calls prepare(), and then reads the recorded values, the log lines and the elapsed time. Changes
// must come before prepare(), because the steps run inside it. The later tests take the step
// guard, the licence source, the gateway hand-over and the terminate hook on their own.
BrandConfig configNamed(const QString &name) {
  BrandConfig c = BrandConfig::fallback();
  c.appName = name;
  return c;
}

// On virtual time an hour-long hang costs no real waiting.
QCoro::Task<> hangFor(Millis delay) { co_await sleepFor(delay); }

class StartupTest : public StartupAreaTest {
 protected:
  StartupTest() {
    resetNetClientForTest();
    Startup::resetForTesting();
    MacMenuBar::resetForTesting();
    host.on(host::kMenubarChannel, host::menubar::labels, FakeAnswer::value());
    host.on(kVpn, vpn::appVersion,
            FakeAnswer::value(HostValue::map({{vpn::key::name, u"1.2.3"}, {vpn::key::code, 7}})));
    host.on(kVpn, vpn::setUrlTestMode, FakeAnswer::value());
    host.on(kVpn, vpn::setUrlTestTargets, FakeAnswer::value());

    // Starts from the real steps and replaces some below. Those left alone, such as loadPerf,
    // checkPrefsFile and initUserAgent, run their real code against the fake host.
    deps = StartupDeps::real();
    deps.writeLogHeader = [this](const QString &version) { headers.append(version); };
    deps.loadPalette = [] { return hangFor(Millis(0)); };
    deps.getLocale = []() -> QCoro::Task<QString> { co_return QStringLiteral("en"); };
    deps.applyLocale = [this](const QString &tag) { appliedLocale = tag; };
    // Reads the member when the step runs, so a test can still edit brand after the fixture is
    // built.
    deps.loadBrand = [this]() -> QCoro::Task<BrandConfig> { co_return BrandConfig(brand); };
    deps.loadLocalBrand = [] { return configNamed(QStringLiteral("local")); };
    deps.setPrefix = [this](const QString &p) { prefixes.append(p); };
    // Adds one joined entry per call, so the size of the list is the number of hand-overs, not of
    // addresses.
    deps.setBases = [this](const QStringList &b) { bases.append(b.join(u',')); };

    brand = configNamed(QStringLiteral("remote"));
    brand.apiBases = {QStringLiteral("https://a.example"), QStringLiteral("https://b.example")};
    brand.apiPrefix = QStringLiteral("api/v9");
  }
  // The client, the menu bar, the locale notifier and the catalogue are global, and would carry
  // this test's language and version into the next one.
  ~StartupTest() override {
    resetNetClientForTest();
    MacMenuBar::resetForTesting();
    localeNotifier().setValue(std::nullopt);
    setL(nullptr);
  }

  // The latency-test settings are sent without the start-up waiting for them. Settling lets those
  // sends and their log lines finish at the current virtual time.
  BrandConfig prepare() {
    BrandConfig c = run(Startup::prepareOrFallback(deps));
    settle();
    return c;
  }
  int urlTestCalls() const {
    return host.callCount(kVpn, vpn::setUrlTestMode) + host.callCount(kVpn, vpn::setUrlTestTargets);
  }

  static constexpr QStringView kVpn = host::kVpnChannel;
  StartupDeps deps;
  BrandConfig brand;
  QStringList headers;
  QStringList prefixes;
  QStringList bases;
  // A marker that no locale step yields, so a test can tell a tag that was applied from a step
  // that was skipped.
  QString appliedLocale = QStringLiteral("(not applied)");
};

TEST_F(StartupTest, RunsTheStepsInOrderAndHandsTheApiSettingsOn) {
  brand.speedTestMode = QStringLiteral("auto");
  brand.speedTestUrls = {QStringLiteral("https://t1.example/generate_204"), QStringLiteral("https://t2.example/")};
  const BrandConfig config = prepare();

  EXPECT_EQ(config.appName, u"remote");
  EXPECT_EQ(headers, QStringList{QStringLiteral("1.2.3")});
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon/1.2.3");
  EXPECT_EQ(appliedLocale, u"en");
  EXPECT_EQ(prefixes, QStringList{QStringLiteral("api/v9")});
  EXPECT_EQ(bases, QStringList{QStringLiteral("https://a.example,https://b.example")});
  // The exact list also pins the order: the device tier comes before the latency-test lines, and
  // the mode before the addresses.
  EXPECT_EQ(diag, (QStringList{QStringLiteral("App 启动"), QStringLiteral("机型分档: high((未初始化))"),
                               QStringLiteral("测速方式: 已下发线上配的 auto"),
                               QStringLiteral("测速地址: 已下发线上配的 2 条")}));
  const auto targets = host.lastCall(kVpn, vpn::setUrlTestTargets);
  ASSERT_TRUE(targets);
  // Both addresses travel in one string argument, separated by a newline.
  EXPECT_EQ(targets->arg(vpn::arg::targets).toString(), u"https://t1.example/generate_204\nhttps://t2.example/");
  EXPECT_EQ(host.lastCall(kVpn, vpn::setUrlTestMode)->arg(vpn::arg::mode).toString(), u"auto");
  // No step may wait for a time limit when everything answers at once.
  EXPECT_EQ(clock.elapsed(), Millis(0));
}

TEST_F(StartupTest, HostThatNeverAnswersTheVersion) {
  // A held answer never comes, so only the 3000 ms limit of the version step can end the wait.
  host.on(kVpn, vpn::appVersion, FakeAnswer::hold());
  const BrandConfig config = prepare();
  EXPECT_EQ(config.appName, u"remote");
  EXPECT_EQ(headers, QStringList{QStringLiteral("(版本还没算出来)")});
  ASSERT_GE(diag.size(), 2);
  EXPECT_EQ(diag[0], u"App 启动");
  // The version step times out before the log has its first line, so its note is kept back and
  // printed right after that line; the list of early notes must then be empty.
  EXPECT_EQ(diag[1], u"启动步骤「填版本号」超过 3000 毫秒没回，用默认值继续");
  EXPECT_EQ(clock.elapsed(), Millis(3000));
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon");
  EXPECT_TRUE(Startup::_earlyNotes().isEmpty());
}

TEST_F(StartupTest, AVersionThatComesLateStillCompletesTheUserAgent) {
  host.on(kVpn, vpn::appVersion,
          FakeAnswer::value(HostValue::map({{vpn::key::name, u"2.0"}, {vpn::key::code, 20}})).after(Millis(4000)));
  prepare();
  EXPECT_EQ(headers, QStringList{QStringLiteral("(版本还没算出来)")});
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon");
  advance(Millis(1000));
  // Running into the limit gives up the waiting, not the work: the late version still reaches the
  // user agent, while the log header keeps its placeholder.
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon/2.0");
}

TEST_F(StartupTest, BrandLoadThatHangsFallsBackToTheBuiltInFileAfterTenSeconds) {
  deps.loadBrand = []() -> QCoro::Task<BrandConfig> {
    // Far beyond the limit, so the configuration named "late" can never be the one returned.
    co_await sleepFor(std::chrono::hours(1));
    co_return configNamed(QStringLiteral("late"));
  };
  const BrandConfig config = prepare();
  EXPECT_EQ(config.appName, u"local");
  EXPECT_TRUE(diag.contains(QStringLiteral("配置加载超时(10s),先用【内置】配置启动")));
  EXPECT_EQ(clock.elapsed(), Millis(10000));
}

TEST_F(StartupTest, EveryStepHangingStillStartsWithinTheBudget) {
  host.on(kVpn, vpn::appVersion, FakeAnswer::hold());
  deps.loadPalette = [] { return hangFor(std::chrono::hours(1)); };
  deps.loadPerf = [] { return hangFor(std::chrono::hours(1)); };
  deps.getLocale = []() -> QCoro::Task<QString> {
    co_await sleepFor(std::chrono::hours(1));
    co_return QStringLiteral("de");
  };
  deps.loadBrand = []() -> QCoro::Task<BrandConfig> {
    co_await sleepFor(std::chrono::hours(1));
    co_return configNamed(QStringLiteral("late"));
  };
  const BrandConfig config = prepare();
  EXPECT_EQ(config.appName, u"local");
  // The step that timed out still leads to applyLocale with a default; otherwise the fixture's
  // marker would remain.
  EXPECT_EQ(appliedLocale, u"");
  // The bound is 32 s. The limits named in the log below add up to 3 + 5 + 3 + 5 + 10 = 26 s, so
  // the sequence must end with some room left.
  EXPECT_LE(clock.elapsed(), Millis((3 + 5 + 3 + 5 + 13 + 3) * 1000));
  EXPECT_EQ(diag, (QStringList{QStringLiteral("App 启动"),
                               QStringLiteral("启动步骤「填版本号」超过 3000 毫秒没回，用默认值继续"),
                               QStringLiteral("启动步骤「读配色」超过 5000 毫秒没回，用默认值继续"),
                               QStringLiteral("启动步骤「机型分档」超过 3000 毫秒没回，用默认值继续"),
                               QStringLiteral("机型分档: high((未初始化))"),
                               QStringLiteral("启动步骤「读语言设置」超过 5000 毫秒没回，用默认值继续"),
                               QStringLiteral("配置加载超时(10s),先用【内置】配置启动")}));
}

TEST_F(StartupTest, MirrorsThatNeverAnswerGiveTheAssetAfterFiveSeconds) {
  // A mirror that accepts the connection and never says a word.
  QTcpServer silent;
  // Port 0 lets the system pick a free port, which is then written into the asset as the mirror's
  // address.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  QTemporaryDir dir;
  const QString asset = dir.filePath(QStringLiteral("brand_config.json"));
  QFile file(asset);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QStringLiteral(R"({"appName": "Asset Brand", "configUrl": ["https://127.0.0.1:%1/brand.json"],
                               "airport": {"apiBaseUrl": ["https://panel.example"]}})")
                 .arg(silent.serverPort())
                 .toUtf8());
  file.close();
  BrandConfig::setAssetPathForTest(asset);
  // Puts the real loader back in place of the fixture's stub, since its own handling of mirrors is
  // what is tested.
  deps.loadBrand = [] { return BrandConfig::load(); };
  const BrandConfig config = prepare();
  // The path is global and points into a temporary directory, so it is reset before the checks and
  // cannot reach a later test.
  BrandConfig::setAssetPathForTest(QString());
  EXPECT_EQ(config.appName, u"Asset Brand");
  EXPECT_FALSE(diag.contains(QStringLiteral("配置加载超时(10s),先用【内置】配置启动")));
  // The loader gives up on the mirror at 5 s, inside the 10 s limit of the brand step, which is
  // why the timeout line must be missing above.
  EXPECT_EQ(clock.elapsed(), Millis(5000));
  EXPECT_EQ(bases.size(), 1);
}

TEST_F(StartupTest, UnreadableBrandAssetGivesTheFallbackConfiguration) {
  deps.loadBrand = []() -> QCoro::Task<BrandConfig> {
    throw BrandConfigError("airport must be an object");
    // Unreachable, but it makes the lambda a coroutine, so the error is raised inside the task and
    // not by the call.
    co_return BrandConfig();
  };
  deps.loadLocalBrand = [] { return BrandConfig::fallback(); };
  const BrandConfig config = prepare();
  EXPECT_TRUE(config.apiBases.isEmpty());
  EXPECT_EQ(config.apiPrefix, u"api/web");
  EXPECT_EQ(prefixes, QStringList{QStringLiteral("api/web")});
  EXPECT_EQ(bases, QStringList{QString()});
  // value(0) yields a default string when no line matches, so a missing line fails the check below
  // instead of indexing an empty list.
  const QString line = diag.filter(QStringLiteral("读品牌配置")).value(0);
  // The line holds the error's own text, then a bar, then the stack lines, whose content varies
  // and is not compared.
  EXPECT_TRUE(line.startsWith(u"启动步骤「读品牌配置」出错，用默认值继续：airport must be an object | "))
      << line.toStdString();
}

TEST_F(StartupTest, NoLatencyTestSettingsSendNothing) {
  prepare();
  // With neither mode nor addresses configured the host is not called at all, so it keeps its own
  // settings.
  EXPECT_EQ(urlTestCalls(), 0);
  EXPECT_TRUE(diag.filter(QStringLiteral("测速")).isEmpty());
}

TEST_F(StartupTest, HostLackingSetUrlTestTargetsLogsTheWarningAndGoesOn) {
  host.on(kVpn, vpn::setUrlTestTargets, FakeAnswer::notImplemented());
  // The two settings fail in different ways and at different times: the addresses at once as not
  // implemented, the mode with an error after 30 s.
  host.on(kVpn, vpn::setUrlTestMode, FakeAnswer::error(QStringLiteral("failed")).after(Millis(30000)));
  brand.speedTestMode = QStringLiteral("fast");
  brand.speedTestUrls = {QStringLiteral("https://t1/"), QStringLiteral("https://t2/"), QStringLiteral("https://t3/")};
  const BrandConfig config = prepare();
  // The start-up did not wait for the host's answers.
  EXPECT_EQ(config.appName, u"remote");
  EXPECT_EQ(clock.elapsed(), Millis(0));
  EXPECT_TRUE(diag.contains(QStringLiteral("测速地址: ⚠️ 原生层没接这个方法,线上配的 3 条没生效,用内核默认")));
  EXPECT_TRUE(diag.filter(QStringLiteral("测速方式")).isEmpty());
  advance(Millis(30000));
  // A plain error gives the same warning as a missing method, and it is logged even though the
  // start-up finished long before.
  EXPECT_TRUE(diag.contains(QStringLiteral("测速方式: ⚠️ 原生层没接这个方法,线上配的 fast 没生效,用内核默认")));
}

TEST_F(StartupTest, PreparationThatThrowsOpensWithTheBuiltInFile) {
  brand.speedTestMode = QStringLiteral("auto");
  brand.speedTestUrls = {QStringLiteral("https://t1/")};
  // A throw here is not turned into a default as in the guarded steps: it leaves the preparation
  // and is caught by prepareOrFallback.
  deps.checkPrefsFile = []() -> QCoro::Task<std::optional<QString>> {
    throw std::runtime_error("prefs exploded");
    co_return std::nullopt;
  };
  const BrandConfig config = prepare();
  EXPECT_EQ(config.appName, u"local");
  ASSERT_FALSE(diag.isEmpty());
  // The failure comes before the usual first line is written, so the error line is the first one
  // in the log.
  EXPECT_TRUE(diag[0].startsWith(u"启动准备出错,剩下的准备跳过、先把界面打开: prefs exploded | "))
      << diag[0].toStdString();
  // Only the fallback's prefix is recorded. The remote brand was never loaded, so its latency-test
  // settings are not sent either.
  EXPECT_EQ(prefixes, QStringList{QStringLiteral("api/web")});
  EXPECT_EQ(urlTestCalls(), 0);
}

TEST_F(StartupTest, FallbackThatCannotSetTheApiAddressesLogsIt) {
  // Throws twice: the first time ends the normal preparation, the second hits the fallback itself,
  // which logs it separately and still returns the local configuration.
  deps.setPrefix = [](const QString &) { throw std::runtime_error("no gateway"); };
  const BrandConfig config = prepare();
  EXPECT_EQ(config.appName, u"local");
  EXPECT_EQ(diag.filter(QStringLiteral("启动准备出错")).size(), 1);
  EXPECT_TRUE(diag.contains(QStringLiteral("兜底时设置接口地址出错: no gateway")));
}

TEST_F(StartupTest, EarlyNotesAndThePrefsNoteFollowTheFirstLine) {
  deps.checkPrefsFile = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("偏好文件已修复"); };
  deps.initUserAgent = []() -> QCoro::Task<> {
    throw std::runtime_error("version broke");
    co_return;
  };
  prepare();
  ASSERT_GE(diag.size(), 3);
  EXPECT_EQ(diag[0], u"App 启动");
  EXPECT_TRUE(diag[1].startsWith(u"启动步骤「填版本号」出错，用默认值继续：version broke | ")) << diag[1].toStdString();
  EXPECT_EQ(diag[1].count(QStringLiteral(" ↩ ")), 2);  // three stack lines
  // The preferences note comes after the early notes, even when one of those reports a failed
  // step.
  EXPECT_EQ(diag[2], u"偏好文件已修复");
}

TEST(StartupGuardTest, SynchronousThrowCountsAsAnError) {
  // This test has no fixture, so it brings its own clock for the guard's time limit.
  VirtualClock clock;
  QStringList lines;
  // The lambda has no co_ keyword, so it throws on the call, before any task exists. The guard
  // must therefore cover the call as well as the awaiting, and still return the default 42.
  const int value = runUntilDone(startupStep<int>(
      QStringLiteral("步骤"), []() -> QCoro::Task<int> { throw std::logic_error("sync"); }, 42, Millis(1000),
      [&lines](const QString &l) { lines.append(l); }));
  EXPECT_EQ(value, 42);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith(u"启动步骤「步骤」出错，用默认值继续：sync | "));
}

TEST_F(StartupTest, EntryShowsTheLoadedConfigurationInTheWindow) {
  // Uses the real function in place of the recording stub, so the chosen language reaches the
  // global catalogue checked below.
  deps.applyLocale = [](const QString &tag) { applyStoredLocaleTag(tag); };
  QWidget window;
  populateWindow(&window);
  const BrandConfig config = run(Startup::main(QPointer<QWidget>(&window), deps));
  EXPECT_EQ(config.appName, u"remote");
  auto *label = window.findChild<QLabel *>(QStringLiteral("startLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().contains(u"remote"));
  // Two is the number of API addresses the fixture gives the remote brand.
  EXPECT_TRUE(label->text().contains(u"API addresses: 2"));
  EXPECT_EQ(window.windowTitle(), u"remote");
  // Like the root view, it sets the catalogue of the chosen language and the menus follow.
  settle();
  EXPECT_EQ(L()->localeName.left(2), u"en");
  const auto labels = host.lastCall(host::kMenubarChannel, host::menubar::labels);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->args.toMap().size(), 74);
  EXPECT_EQ(labels->arg(u"quit").toString(), L()->menubarQuit());

  // The hooks are in: Qt's critical messages and failed spawned work reach the log.
  diag.clear();
  qCritical("toolkit trouble");
  // The lambda object dies at the end of this statement while its coroutine may still be waiting
  // to run, so it must not capture anything.
  spawn([]() -> QCoro::Task<> {
    throw std::runtime_error("lost work");
    co_return;
  }());
  settle();
  EXPECT_TRUE(diag.contains(QStringLiteral("QtCritical: toolkit trouble")));
  const QStringList uncaught = diag.filter(QStringLiteral("未捕获错误: lost work | "));
  ASSERT_EQ(uncaught.size(), 1);
  EXPECT_EQ(uncaught[0].count(QStringLiteral(" ↩ ")), 3);  // four stack lines

  // The six licence entries are registered, each read when the registry is read.
  QList<LicenseEntry> entries;
  // Returning true asks for the next entry; false would end the reading early.
  LicenseRegistry::read([&entries](const LicenseEntry &e) {
    entries.append(e);
    return true;
  });
  ASSERT_EQ(entries.size(), 6);
  for (const LicenseEntry &e : entries) EXPECT_FALSE(e.text.trimmed().isEmpty()) << e.packages.join(u',').toStdString();
  // Fixes the order of registration too: the entries are looked up by position.
  EXPECT_TRUE(entries[0].text.contains(u"MIT"));
  EXPECT_TRUE(entries[4].text.contains(u"SIL OPEN FONT LICENSE"));
  EXPECT_TRUE(entries[5].text.contains(u"Apache License"));
}

TEST(LicenseSourceTest, StopsReadingWhenTheReaderStops) {
  QStringList read;
  const LicenseSource source = assetLicenseSource([&read](const QString &path) {
    read.append(path);
    return QStringLiteral("text");
  });
  int seen = 0;
  // The callback returns true at 1 and false at 2, so the source reports false. Only two texts
  // were read by then, which shows that each is fetched just before it is handed over.
  EXPECT_FALSE(source([&seen](const LicenseEntry &) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(read.size(), 2);
}

}  // namespace

namespace {

TEST(GatewayHandoffTest, TheGatewayGetsTheListHandedOverBeforeAndAfterItRegisters) {
  GatewayHandoff::resetForTesting();
  QStringList got;
  GatewayHandoff::setBases({QStringLiteral("https://a"), QStringLiteral(" ")});
  GatewayHandoff::setReceiver([&got](const QStringList &bases) { got.append(bases.join(u'|')); });
  GatewayHandoff::setBases({QStringLiteral("https://b")});
  EXPECT_EQ(got, (QStringList{QStringLiteral("https://a| "), QStringLiteral("https://b")}));
  EXPECT_TRUE(GatewayHandoff::handedOver());
  // The receiver holds a reference to the local list, so it must be dropped before the test
  // returns.
  GatewayHandoff::resetForTesting();
}

TEST(ErrorHookDeathTest, TerminateLogsTheErrorWithItsStackLines) {
  // This style starts the test binary afresh for the child process, so the child does not inherit
  // state from threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so the console is sent there first. The bar
  // is escaped because it would mean alternation, and three arrows ask for at least four stack
  // lines.
  EXPECT_DEATH(
      {
        DiagLog::setConsole([](const QString &line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });
        Startup::installErrorHooks();
        try {
          throw std::runtime_error("kaboom");
        } catch (...) {
          // Called inside the handler, while the exception is still the current one, so the hook
          // can read its text.
          std::terminate();
        }
      },
      "未捕获错误: kaboom \\| .+ ↩ .+ ↩ .+ ↩ ");
}

}  // namespace
