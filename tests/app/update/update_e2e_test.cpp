// The whole in-app update in real time: the panel stand-in offers a newer
// version, the check opens the in-app dialog, "Update now" downloads the image
// over loopback HTTPS with its ETag, the installer hands the swap to the real
// script against the macOS stand-ins, the host is asked to quit and ends the
// running fake app, and the script swaps the bundle. The next start reconnects
// once, or shows the rolled-back swap in the dialog.

#include "airport_gateway.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "fake_host.h"
#include "gateway_handoff.h"
#include "l10n/loc.h"
#include "net/portal_api.h"
#include "net_client.h"
#include "panel.h"
#include "real_loop.h"
#include "services/vpn_bridge.h"
#include "store_fixture.h"
#include "swap_kit.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/text.h"
#include "update/io_download_transport.h"
#include "update/update_dialog.h"
#include "update/update_platform.h"
#include "update_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
namespace vpn = quillon::host::vpn;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// Runs the event loop until done() holds or the limit passes. done() is asked before the clock, so
// a condition that came true late still counts. With a done() that is never true it simply runs
// events for the whole limit, as closeDialogs() uses it.
bool pump(const std::function<bool()> &done, Millis limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Outside a running exec(), processEvents() can leave deleteLater() objects waiting, so their
    // deletion is sent explicitly; otherwise closed dialogs could linger.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!done()) QThread::msleep(5);
  }
  return true;
}

bool runningNotZombie(pid_t pid) {
  QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(") ");
  return close >= 0 && text.mid(close + 2, 1) != "Z" && text.mid(close + 2, 1) != "X";
}

// The kit stands in for the macOS tools; chmod, bash and the rest are the machine's.
QCoro::Task<ToolRun> runOnKit(QString program, QStringList args, Millis limit) {
  // Tools are matched by file name alone, so "/usr/bin/ditto" becomes "ditto" in the kit's folder,
  // while "/bin/chmod" runs from its own path. The parameters are taken by value because the
  // coroutine can suspend after the caller's arguments are gone.
  static const QStringList kKitTools{u"PlistBuddy"_s, u"df"_s, u"mount"_s, u"hdiutil"_s, u"ditto"_s, u"ps"_s};
  const QString name = QFileInfo(program).fileName();
  const QString path = kKitTools.contains(name) ? q(swapkit::kitBinDir()) + u'/' + name : program;
  co_return co_await runTool(path, args, limit);
}

constexpr const char *kEmail = "mac@quillon.test";

// Holds one sandboxed machine per test. The old app runs as a real child process, the panel offers
// the update, and each startProcess() call plays one start of the app over the same files and
// stored data.
class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("MACOS_KIT_STATE", QByteArray::fromStdString(box.stateDir));
    DiagLogFile::setTestRunOverride(true);
    DiagLog::resetForTesting();
    // Every log line is also kept in diag, which the tests search for outcomes and for the token.
    DiagLog::setConsole([this](const QString &line) { diag.append(line); });
    setTrustedCaPem(QByteArray::fromStdString(panel::Panel::caPem()));
    setL(lookupAppLoc(AppLocale::parse(u"en"_s)));
    // These services are process-wide, so they are emptied before the fixture's own backend,
    // keychain and panel address are put in.
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    keychain.attach(host);
    AirportGateway::resetForTesting();
    GatewayHandoff::resetForTesting();
    PortalApi::resetForTesting();
    UpdateChecker::resetForTesting();

    base = panelServer.addBase("a", panel::Scheme::Https, "localhost");
    panelServer.createAccount(kEmail, "password1");
    // edit() hands back what its function returns; the account just created is the last one in the
    // list.
    subToken = panelServer.edit([](panel::State &s) { return s.accounts.back().subToken; });
    AirportGateway::instance();
    GatewayHandoff::setBases({q(base)});

    box.installOld(oldApp());
    // The bundle has to be installed before its executable can start, and the app has to run
    // before startProcess(), which passes its process id to the installer.
    app.start(q(box.target) + u"/Contents/MacOS/Quillon"_s, {});
    ASSERT_TRUE(app.waitForStarted(5000));

    // 1.2.0 (120) is older than the 1.2.1 (121) that offer() announces, so the check has something
    // to show.
    host.on(host::kVpnChannel, vpn::appVersion,
            FakeAnswer::value(HostValue::map({{vpn::key::name, u"1.2.0"_s}, {vpn::key::code, 120}})));
    host.on(host::kVpnChannel, vpn::lastExit, FakeAnswer::value(u"{\"tunnelMine\":true}"_s));
    // The stand-in host quits the app it serves.
    host.on(host::kMenubarChannel, host::menubar::quitApp, FakeAnswer::compute([this](const FakeCall &) {
              app.terminate();
              return FakeAnswer::value();
            }));
    window.resize(520, 600);
    window.show();
  }

  void TearDown() override {
    closeDialogs();
    // The global pointer is cleared before the flows it points into are destroyed, and the dialogs
    // that show a flow are closed before both.
    setInAppUpdateForTesting(nullptr);
    flows.clear();
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
    // Apps launched by the swap script are not children of the QProcess above, so they are found
    // through their recorded start events. An event without an id gives 0 and is skipped, since
    // kill() with 0 would hit the test's own process group.
    for (const auto &e : box.appEvents()) {
      if (e.value("event", "") != "start") continue;
      const pid_t pid = e.value("pid", 0);
      if (pid > 0 && runningNotZombie(pid)) ::kill(pid, SIGKILL);
    }
    qunsetenv("MACOS_KIT_STATE");
    UpdateChecker::resetForTesting();
    AirportGateway::resetForTesting();
    GatewayHandoff::resetForTesting();
    PortalApi::resetForTesting();
    Store::setBackend(nullptr);
    SecureBox::resetForTesting();
    setTrustedCaPem({});
    setL(nullptr);
    DiagLog::resetForTesting();
    DiagLogFile::setTestRunOverride(std::nullopt);
  }

  // Only the label is set; the version stays at the spec's default, which the rollback test reads
  // back as build 120.
  static swapkit::BundleSpec oldApp() {
    swapkit::BundleSpec s;
    s.label = "old";
    return s;
  }
  // Version and build match what the panel offers. The label is what runningApps("new") looks for,
  // telling this app from the old one.
  static swapkit::BundleSpec newApp() {
    swapkit::BundleSpec s;
    s.shortVersion = "1.2.1";
    s.build = "121";
    s.label = "new";
    return s;
  }

  // The panel offers 1.2.1 and serves its image where the brand's site points.
  void offer(const swapkit::BundleSpec &spec) {
    const std::string dir = box.scratch + "/image";
    swapkit::makeBundle(dir + "/Quillon.app", spec);
    const QString image = q(box.scratch) + u"/image.tar"_s;
    // -C makes Quillon.app the top entry of the archive instead of its scratch path. The image is
    // a plain tar, though the download is stored under a .dmg name. A failed ASSERT leaves only
    // this helper, not the calling test.
    ASSERT_EQ(QProcess::execute(u"/bin/tar"_s, {u"-cf"_s, image, u"-C"_s, q(dir), u"Quillon.app"_s}), 0);
    // "app" in this path is the macOS slug that brand() sets, and 1.2.1 is the version announced
    // below; all of them have to agree or the download finds no image.
    panelServer.addUpdateImage("/d/app/v/1.2.1/macos", swapkit::readText(image.toStdString()));
    const std::string page = base + "/download?from=panel";
    panelServer.edit([&](panel::State &s) {
      s.app.macosVersion = "1.2.1";
      // The panel names a download page, not the image itself.
      s.app.macosDownloadUrl = page;
      return 0;
    });
  }

  BrandConfig brand() const {
    BrandConfig c = BrandConfig::fallback();
    c.updateDownload.sites = {q(base)};
    c.updateDownload.slugs.insert(u"macos"_s, u"app"_s);
    return c;
  }

  // A process of the app: its own installer and flow over the sandbox.
  InAppUpdate *startProcess(swapkit::Timings timings = {}) {
    MacosUpdateInstaller::Options o = MacosUpdateInstaller::defaults();
    o.executablePath = q(box.target) + u"/Contents/MacOS/Quillon"_s;
    o.home = q(box.root) + u"/home"_s;
    // processId() is 0 once the old app has ended, so a second start passes no live process.
    o.ownPid = app.processId();
    // The script is written into the stage folder with these timings first, then read back as the
    // text the installer will use.
    box.installScript(timings);
    o.script = q(swapkit::readText(box.stage + "/swap.sh"));
    o.runTool = [](QString program, QStringList args, Millis limit) {
      return runOnKit(std::move(program), std::move(args), limit);
    };
    const auto log = [](const QString &line) { DiagLog::add(InAppUpdate::kLogPrefix.toString() + line); };
    InAppUpdate::Options options;
    options.installer = InAppUpdate::Installer::of(std::make_shared<MacosUpdateInstaller>(o));
    options.download = InAppUpdate::downloadWith(std::make_shared<UpdateDownloader>(
        log, std::make_shared<IoDownloadTransport>(Millis(20000)), kClientUserAgent()));
    options.log = log;
    // Earlier flows stay alive until TearDown(), so a dialog or a late signal of the first start
    // never meets a deleted flow. Growing the vector moves only the owning pointers, so the raw
    // pointer below stays valid.
    flows.push_back(std::make_unique<InAppUpdate>(std::move(options)));
    InAppUpdate *flow = flows.back().get();
    // updateLaunchSteps() and the update check are given no flow by the tests; this is how they
    // reach the new one.
    setInAppUpdateForTesting(flow);
    UpdateChecker::resetForTesting();
    // States of all starts in a test go into one list, in order.
    QObject::connect(flow, &InAppUpdate::stateChanged, [this, flow] { states.append(flow->state()); });
    return flow;
  }

  // What the quit of the old process took away.
  void closeDialogs() {
    if (OverlayNavigator *nav = OverlayNavigator::find(&window))
      for (OverlayRoute *r : nav->routes()) nav->remove(r);
    // Gives removed routes 50 ms of events, so that dialog() looks at a settled navigator
    // afterwards.
    pump([] { return false; }, 50ms);
  }
  // Looks only at the topmost route, and gives null when there is none or when it holds something
  // other than a GlassDialog.
  GlassDialog *dialog() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    OverlayRoute *top = nav ? nav->top() : nullptr;
    return top ? qobject_cast<GlassDialog *>(top->content()) : nullptr;
  }
  // Empty both without a dialog and before its text is set, so the tests wait for non-empty text
  // before they press anything.
  QString phaseText() {
    TextView *t = dialog() ? dialog()->findChild<TextView *>(u"updatePhaseText"_s) : nullptr;
    return t ? t->text() : QString();
  }
  // Finds the button by object name at the time of the click, so no pointer is held across a
  // change of the dialog.
  void press(const QString &name) {
    GlassDialogAction *b = dialog() ? dialog()->findChild<GlassDialogAction *>(name) : nullptr;
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QString diagText() const { return diag.join(u'\n'); }

  // Members are destroyed in reverse order, so the sandbox and the panel outlast the app process,
  // the window and the flows that use them.
  swapkit::Sandbox box;
  panel::Panel panelServer;
  std::string base;
  std::string subToken;
  FakeHost host;
  FakeKeychain keychain;
  // Not replaced by startProcess(), so a second start finds what the first one stored.
  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  QProcess app;
  QWidget window;
  std::vector<std::unique_ptr<InAppUpdate>> flows;
  QList<UpdateFlowState> states;
  QStringList diag;
};

TEST_F(UpdateRoad, TheOfferedVersionIsDownloadedSwappedAndReconnectedOnce) {
  offer(newApp());
  awaitReal(Store::saveSub(q(base) + u"/s/"_s + q(subToken), Store::accountEpoch()));
  InAppUpdate *flow = startProcess();

  // Not awaited, so the test can go on to pump events and click while the check may still be
  // running.
  spawn(UpdateChecker::check(&window, brand(), [] { return true; }));
  ASSERT_TRUE(pump([&] { return dialog() && !phaseText().isEmpty(); }, 20000ms)) << diagText().toStdString();
  EXPECT_EQ(dialog()->objectName(), u"inAppUpdateDialog"_s);
  EXPECT_EQ(phaseText(), L()->meUpdateHowToMac());
  press(u"updateNow"_s);

  // handedOff means only that the script has the swap. Whether it worked is seen later from the
  // result file, the running app and the build number.
  ASSERT_TRUE(pump([&] { return flow->state().phase == UpdatePhase::handedOff; }, 90000ms))
      << updatePhaseName(flow->state().phase).toStdString() << " " << flow->state().error.toStdString() << "\n"
      << diagText().toStdString() << "\n"
      << box.logText();
  EXPECT_EQ(phaseText(), L()->meUpdateHandedOff());
  // Progress came in, ending at the image's full size.
  qint64 lastTotal = 0, lastReceived = 0;
  for (const auto &s : states)
    if (s.phase == UpdatePhase::downloading && s.total > 0) {
      lastTotal = s.total;
      lastReceived = s.received;
    }
  EXPECT_GT(lastTotal, 0);
  EXPECT_EQ(lastReceived, lastTotal);
  EXPECT_EQ(host.callCount(host::kMenubarChannel, host::menubar::quitApp), 1);
  EXPECT_TRUE(pump([&] { return app.state() == QProcess::NotRunning; }, 10000ms));

  ASSERT_TRUE(pump([&] { return QFileInfo::exists(q(box.resultFile)); }, 60000ms)) << box.logText();
  ASSERT_TRUE(pump([&] { return !box.runningApps("new").empty(); }, 10000ms)) << box.logText();
  // Three characters are compared, so a line end after the build number does not matter.
  EXPECT_EQ(swapkit::readText(box.target + "/Contents/Resources/build.txt").substr(0, 3), "121");

  // The subscription token travels in the version request's query, never into the log.
  EXPECT_FALSE(diagText().contains(q(subToken)));
  EXPECT_TRUE(diagText().contains(u"[更新] install outcome: InstallHandedOff"_s)) << diagText().toStdString();

  // The next start: the download folder is cleaned, the tunnel comes back once.
  closeDialogs();
  // The host has to report the new version from here on; at 1.2.0 the last check below would still
  // find 1.2.1 newer and open the dialog.
  host.on(host::kVpnChannel, vpn::appVersion,
          FakeAnswer::value(HostValue::map({{vpn::key::name, u"1.2.1"_s}, {vpn::key::code, 121}})));
  InAppUpdate *next = startProcess();
  const QString downloads = q(box.root) + u"/home/Library/Caches/com.quillon.app/update"_s;
  // The image has to be there before the launch steps, or the empty folder after them would prove
  // nothing.
  EXPECT_TRUE(QFileInfo::exists(downloads + u"/macos-1.2.1.dmg"_s));
  EXPECT_TRUE(awaitReal(updateLaunchSteps(u"1.2.1"_s)));
  EXPECT_TRUE(QDir(downloads).isEmpty());
  // The same call again answers false: the first one used up the reconnect.
  EXPECT_FALSE(awaitReal(updateLaunchSteps(u"1.2.1"_s)));
  awaitReal(next->prepareForDialog());
  EXPECT_EQ(next->state().phase, UpdatePhase::idle);
  // Nothing newer is offered any more.
  awaitReal(UpdateChecker::check(&window, brand(), [] { return true; }));
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(UpdateRoad, ARolledBackSwapIsShownByTheNextDialog) {
  swapkit::BundleSpec dying = newApp();
  // The new app ends itself after 150 ms, so the script cannot find it running for long and puts
  // the old bundle back.
  dying.exitAfterMs = 150;
  offer(dying);
  awaitReal(Store::saveSub(q(base) + u"/s/"_s + q(subToken), Store::accountEpoch()));
  swapkit::Timings quick;
  // Has to be set before startProcess(), which writes the timings into the script.
  quick.launchLooks = 20;
  InAppUpdate *flow = startProcess(quick);

  spawn(UpdateChecker::check(&window, brand(), [] { return false; }));
  ASSERT_TRUE(pump([&] { return dialog() && !phaseText().isEmpty(); }, 20000ms)) << diagText().toStdString();
  press(u"updateNow"_s);
  ASSERT_TRUE(pump([&] { return flow->state().phase == UpdatePhase::handedOff; }, 90000ms))
      << diagText().toStdString() << "\n"
      << box.logText();
  ASSERT_TRUE(pump([&] { return QFileInfo::exists(q(box.resultFile)); }, 60000ms)) << box.logText();
  // The app from SetUp() was asked to quit for the swap, so an "old" app running after the result
  // is the restored bundle started again.
  ASSERT_TRUE(pump([&] { return !box.runningApps("old").empty(); }, 10000ms)) << box.logText();
  EXPECT_EQ(swapkit::readText(box.target + "/Contents/Resources/build.txt").substr(0, 3), "120");

  // The old version starts again; its next check opens the dialog on the failure.
  closeDialogs();
  startProcess();
  EXPECT_FALSE(awaitReal(updateLaunchSteps(u"1.2.0"_s)));  // the tunnel was down
  spawn(UpdateChecker::check(&window, brand(), [] { return false; }));
  ASSERT_TRUE(pump([&] { return dialog() && !phaseText().isEmpty(); }, 20000ms)) << diagText().toStdString();
  // The first text is the failure, not the how-to line a fresh offer opens with, and a retry
  // button comes with it.
  EXPECT_EQ(phaseText(), L()->meUpdateFailInstall());
  EXPECT_NE(dialog()->findChild<GlassDialogAction *>(u"updateRetry"_s), nullptr);
  EXPECT_TRUE(diagText().contains(u"[更新] last install failed after exit: InstallFailed(launchFailed, "_s))
      << diagText().toStdString();
  // The result is taken away once it has been read, so the same failure is not met again at a
  // later start.
  EXPECT_FALSE(QFileInfo::exists(q(box.resultFile)));
}

TEST_F(UpdateRoad, AFailedVersionRequestNeverShowsTheToken) {
  offer(newApp());
  awaitReal(Store::saveSub(q(base) + u"/s/"_s + q(subToken), Store::accountEpoch()));
  startProcess();
  const QList<std::pair<const char *, std::function<void(panel::Knobs &)>>> failures = {
      {"a server error", [](panel::Knobs &k) { k.json5xx = 502; }},
      {"a refused connection", [](panel::Knobs &k) { k.down = true; }},
  };
  for (const auto &[name, knob] : failures) {
    SCOPED_TRACE(name);
    // Back to default knobs first, so each round has just its own failure; otherwise the 502 of
    // the first round would still be set in the second.
    panelServer.setKnobs("", {});
    panelServer.updateKnobs("", knob);
    UpdateChecker::resetForTesting();
    bool done = false;
    // The captures live in the lambda object, not in the coroutine's frame, so checkOnce and done
    // have to stay in scope until the pump below sees the check end.
    const auto checkOnce = [&]() -> QCoro::Task<> {
      co_await UpdateChecker::check(&window, brand(), [] { return false; });
      done = true;
    };
    spawn(checkOnce());
    ASSERT_TRUE(pump([&] { return done; }, 60000ms));
    // A failed request stays quiet: the check ends without opening a dialog.
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_FALSE(panelServer.journal().empty());
    // The failure was written down, with the path and without the query.
    EXPECT_TRUE(diagText().contains(u"app/version"_s) || AirportGateway::instance().lastNote.contains(u"app/version"_s))
        << diagText().toStdString() << "\n"
        << AirportGateway::instance().lastNote.toStdString();
    // diag is not emptied between rounds, so the second round searches the first one's lines again
    // as well.
    EXPECT_FALSE(diagText().contains(q(subToken))) << diagText().toStdString();
    EXPECT_FALSE(AirportGateway::instance().lastNote.contains(q(subToken)))
        << AirportGateway::instance().lastNote.toStdString();
  }
}

}  // namespace
