// The installer with the real swap script, real processes and the macOS
// stand-ins: what each side writes (ready, failed, the result file, exit
// codes) is what the other reads. Real time; the script's looks are short.
//
// The kit's process reaper is never started here: it would reap the tool
// runner's children behind QProcess's back.

#include "core/async.h"
#include "real_loop.h"
#include "swap_kit.h"
#include "update/macos_update_installer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

bool runningNotZombie(pid_t pid) {
  QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(") ");
  return close >= 0 && text.mid(close + 2, 1) != "Z" && text.mid(close + 2, 1) != "X";
}

void pause(Millis wait) { awaitReal(sleepFor(wait)); }

template <typename Pred>
bool within(Millis limit, Pred pred) {
  for (Millis waited{0}; waited < limit; waited += 50ms) {
    if (pred()) return true;
    pause(50ms);
  }
  return pred();
}

swapkit::BundleSpec oldApp() {
  swapkit::BundleSpec s;
  s.label = "old";
  return s;
}

swapkit::BundleSpec newApp() {
  swapkit::BundleSpec s;
  s.shortVersion = "1.2.1";
  s.build = "121";
  s.label = "new";
  return s;
}

// The macOS tools are the kit's; chmod, bash and the rest are the machine's.
// A plain coroutine: a capturing lambda's captures would not outlive its first suspension.
QCoro::Task<ToolRun> runOnKit(QString program, QStringList args, Millis limit,
                              std::function<void(const QString &stage)> afterVerify) {
  static const QStringList kKitTools{u"PlistBuddy"_s, u"df"_s, u"mount"_s, u"hdiutil"_s, u"ditto"_s, u"ps"_s};
  const QString name = QFileInfo(program).fileName();
  const bool verify = args.value(1) == u"verify";
  const QString stage = QFileInfo(args.value(0)).path();
  // Not a temporary inside co_await: GCC 12 destroys such a temporary twice.
  const QString path = kKitTools.contains(name) ? q(swapkit::kitBinDir()) + u'/' + name : program;
  ToolRun run = co_await runTool(path, args, limit);
  if (verify && afterVerify) afterVerify(stage);
  co_return run;
}

class SwapContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("MACOS_KIT_STATE", QByteArray::fromStdString(box.stateDir));
    box.installOld(oldApp());
  }

  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
    // Apps the kit opened are nobody's children here: end them before the
    // sandbox looks for them (a zombie no longer counts as its app).
    for (const auto &e : box.appEvents()) {
      if (e.value("event", "") != "start") continue;
      const pid_t pid = e.value("pid", 0);
      if (pid <= 0 || !runningNotZombie(pid)) continue;
      ::kill(pid, SIGKILL);
      within(5000ms, [pid] { return !runningNotZombie(pid); });
    }
    qunsetenv("MACOS_KIT_STATE");
  }

  // The image: the kit mounts a tar file named .dmg.
  QString image(const swapkit::BundleSpec &spec) {
    const std::string dir = box.scratch + "/image";
    swapkit::makeBundle(dir + "/Quillon.app", spec);
    const QString path = q(box.scratch) + u"/Quillon-1.2.1.dmg"_s;
    EXPECT_EQ(QProcess::execute(u"/bin/tar"_s, {u"-cf"_s, path, u"-C"_s, q(dir), u"Quillon.app"_s}), 0);
    return path;
  }

  // The old version runs from the target; the installer acts as that process.
  void startApp() {
    app.start(q(box.target) + u"/Contents/MacOS/Quillon"_s, {});
    ASSERT_TRUE(app.waitForStarted(5000));
  }

  MacosUpdateInstaller::Options options(const swapkit::Timings &timings = {}) {
    MacosUpdateInstaller::Options o = MacosUpdateInstaller::defaults();
    o.executablePath = q(box.target) + u"/Contents/MacOS/Quillon"_s;
    o.home = q(box.root) + u"/home"_s;
    o.ownPid = app.processId();
    box.installScript(timings);
    o.script = q(swapkit::readText(box.stage + "/swap.sh"));
    o.runTool = [this](QString program, QStringList args, Millis limit) {
      return runOnKit(std::move(program), std::move(args), limit, afterVerify);
    };
    return o;
  }

  InstallOutcome install(MacosUpdateInstaller &installer, const QString &package) {
    return awaitReal(installer.install(VerifiedPackage{package, u"1.2.1"_s}, [this]() -> QCoro::Task<> {
      ++quits;
      app.terminate();
      app.waitForFinished(5000);
      co_return;
    }));
  }

  QStringList stages() const {
    return QDir(q(box.root) + u"/home/Library/Caches/com.quillon.app/update-stage"_s)
        .entryList({u"swap-*"_s}, QDir::Dirs)
        .filter(QRegularExpression(u"^swap-(?!k1t$)"_s));
  }

  swapkit::Sandbox box;
  QProcess app;
  int quits = 0;
  std::function<void(const QString &stage)> afterVerify;
};

TEST(SwapContractEmbedded, TheInstallerWritesTheScriptAsItStandsInTheTree) {
  EXPECT_EQ(MacosUpdateInstaller::defaults().script, q(swapkit::readText(swapkit::swapScriptPath())));
}

TEST_F(SwapContractTest, AFullInstallSwapsTheBundleAndLeavesTheNewAppRunning) {
  startApp();
  MacosUpdateInstaller installer(options());
  const QString package = image(newApp());
  EXPECT_TRUE(awaitReal(installer.target()).supported());

  const InstallOutcome outcome = install(installer, package);
  ASSERT_TRUE(std::holds_alternative<InstallHandedOff>(outcome)) << installOutcomeText(outcome).toStdString();
  EXPECT_EQ(quits, 1);

  ASSERT_TRUE(within(60000ms, [&] { return QFileInfo::exists(q(box.resultFile)); })) << box.logText();
  ASSERT_TRUE(within(10000ms, [&] { return !box.runningApps("new").empty(); })) << box.logText();
  EXPECT_EQ(swapkit::readText(box.target + "/Contents/Resources/build.txt").substr(0, 3), "121");
  EXPECT_TRUE(box.runningApps("old").empty());
  EXPECT_TRUE(box.logged("==== 换包完成")) << box.logText();

  // A swap that went through leaves nothing to report, and its result is consumed.
  EXPECT_EQ(awaitReal(installer.takeLastFailure()), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(q(box.resultFile)));
}

TEST_F(SwapContractTest, ARolledBackSwapIsReportedAtTheNextStart) {
  startApp();
  swapkit::BundleSpec dying = newApp();
  dying.exitAfterMs = 150;
  swapkit::Timings quick;
  quick.launchLooks = 20;
  MacosUpdateInstaller installer(options(quick));

  const InstallOutcome outcome = install(installer, image(dying));
  ASSERT_TRUE(std::holds_alternative<InstallHandedOff>(outcome)) << installOutcomeText(outcome).toStdString();
  ASSERT_TRUE(within(60000ms, [&] { return QFileInfo::exists(q(box.resultFile)); })) << box.logText();
  ASSERT_TRUE(within(10000ms, [&] { return !box.runningApps("old").empty(); })) << box.logText();
  EXPECT_EQ(swapkit::readText(box.target + "/Contents/Resources/build.txt").substr(0, 3), "120");

  const QStringList fields = q(swapkit::readText(box.resultFile)).split(u' ', Qt::SkipEmptyParts);
  ASSERT_EQ(fields.size(), 3);
  // The next start of the old version reads it.
  MacosUpdateInstaller next(options());
  const auto failure = awaitReal(next.takeLastFailure());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, (InstallFailed{u"launchFailed"_s, u"目标版本 1.2.1，结果时间 "_s + fields.at(1) +
                                                            u"，退出码 23：新版未能持续运行，已回滚并尝试重开旧版"_s}));
  EXPECT_FALSE(QFileInfo::exists(q(box.resultFile)));
}

TEST_F(SwapContractTest, TheVerifyRunsRefusalKeepsTheAppAndRemovesTheStage) {
  startApp();
  swapkit::BundleSpec older = newApp();
  older.shortVersion = "1.1.9";
  older.build = "119";
  MacosUpdateInstaller installer(options());

  const InstallOutcome outcome = install(installer, image(older));
  ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
  const InstallFailed failure = std::get<InstallFailed>(outcome);
  EXPECT_EQ(failure.kind, u"notNewer");
  EXPECT_TRUE(failure.detail.startsWith(u"校验退出码 13: "_s)) << failure.detail.toStdString();
  EXPECT_GT(failure.detail.size(), u"校验退出码 13: "_s.size());
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_EQ(stages(), QStringList());
  EXPECT_EQ(swapkit::readText(box.target + "/Contents/Resources/build.txt").substr(0, 3), "120");
}

TEST_F(SwapContractTest, AFailedRecheckIsReadFromTheFailedFile) {
  startApp();
  MacosUpdateInstaller installer(options());
  // The copy changes between the verify run and the swap's own check.
  afterVerify = [](const QString &stage) {
    swapkit::setPlistKey(QString(stage + u"/new/Quillon.app"_s).toStdString(), "CFBundleShortVersionString", "1.0.0");
  };

  const InstallOutcome outcome = install(installer, image(newApp()));
  EXPECT_EQ(installOutcomeText(outcome), u"InstallFailed(notNewer, 换包脚本再次校验失败：13)"_s);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(installer.handedOff());
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_EQ(stages(), QStringList());
  EXPECT_FALSE(QFileInfo::exists(q(box.resultFile)));
}

}  // namespace
