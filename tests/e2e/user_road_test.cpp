// The user's road through the real window, as root and in real time: the app
// in this process with quillon-host's own services and tunnel relay, and as
// processes of their own the panel stand-in, the helper's test build and the
// kernel stand-in on a simulated machine. Everything the user does goes
// through the widgets; the menu-bar toggle comes from the host's menu.
//
// The app starts once per process, so each road runs alone (see CMakeLists).
#include "e2e_kit.h"

#include "core/host_api.h"
#include "core/method_channel.h"
#include "home/home_cards.h"
#include "home/node_picker.h"
#include "home_page.h"
#include "host_app.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "services/vpn_controller.h"
#include "ui/seal.h"
#include "ui/text.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

using e2e::waitUntil;
using namespace quillon;

namespace {

using json = nlohmann::json;

// panel-standin on free ports, with the demo content and a listener behind
// every demo node (the app's latency round without a tunnel dials them).
class PanelProcess {
 public:
  bool start(const QString &dir, std::string *error) {
    const QString ready = dir + QStringLiteral("/panel.json");
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(PANEL_STANDIN_BIN),
                   {QStringLiteral("--base"), QStringLiteral("a=http://127.0.0.1:0"), QStringLiteral("--listen-nodes"),
                    QStringLiteral("--ready-file"), ready});
    if (!waitUntil([&] { return QFile::exists(ready) || process_.state() == QProcess::NotRunning; }, 10000) ||
        !QFile::exists(ready)) {
      *error = "panel-standin did not come up: " + process_.readAll().toStdString();
      return false;
    }
    std::ifstream in(ready.toStdString());
    info_ = json::parse(in, nullptr, false);
    if (!info_.is_object() || !info_.contains("bases")) {
      *error = "unreadable ready file";
      return false;
    }
    return true;
  }
  ~PanelProcess() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
  }
  std::string base() const { return info_["bases"][0]["url"].get<std::string>(); }
  std::string email() const { return info_["demo"]["email"].get<std::string>(); }
  std::string password() const { return info_["demo"]["password"].get<std::string>(); }
  // GET on the control endpoint, as JSON (null when it failed).
  json control(const std::string &path) const {
    httplib::Client client(info_["control"].get<std::string>());
    const auto answer = client.Get(path, {{"X-Panel-Key", info_["controlKey"].get<std::string>()}});
    if (!answer || answer->status != 200) return nullptr;
    return json::parse(answer->body, nullptr, false);
  }
  std::string subscriptionUrl() const {
    const json account = control("/accounts/" + email());
    return base() + "/s/" + account.value("subToken", "");
  }

 private:
  QProcess process_;
  json info_;
};

// The built-in brand configuration with the panel at the stand-in's real
// address, or with no panel at all.
QString writeBrand(const QString &dir, const std::string &base, bool withPanel) {
  std::ifstream in(QUILLON_BRAND_ASSET);
  json brand = json::parse(in);
  if (withPanel) {
    brand["airport"]["apiBaseUrl"] = json::array({base});
  } else {
    brand.erase("airport");
  }
  brand["websiteUrl"] = json::array({base + "/"});
  const QString path = dir + QStringLiteral("/brand.json");
  std::ofstream(path.toStdString()) << brand.dump(2);
  return path;
}

// quillon-host's own wiring around the app, against the stack's helper.
std::unique_ptr<HostApp> makeHost(const QString &helperSocket, const QString &dataDir) {
  HostSettings settings;
  // This run's own keychain items: other tests share the keyring.
  settings.keychainService = QStringLiteral("quillon-e2e-%1").arg(::getpid());
  VpnRelayOptions o;
  o.helperSocket = helperSocket;
  o.clientName = settings.appName;
  o.rulesetDir = dataDir + QStringLiteral("/rulesets");
  o.crashLogPath = dataDir + QStringLiteral("/crash.log");
  o.scale(0.2);  // as the stack's helper
  auto host = std::make_unique<HostApp>(settings, o);
  host->standIn.appVersionCode = 100;
  host->window.resize(1080, 720);
  return host;
}

class UserRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    before = stack.machine().load();
    std::string log;
    ASSERT_TRUE(stack.start(&log)) << log;
    ASSERT_TRUE(panel.start(dir.path(), &log)) << log;
  }
  void TearDown() override {
    if (!host) return;
    // The app goes first, then the host it calls.
    qDeleteAll(host->window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    QTest::qWait(100);
    HostConnection::instance().detach();
  }

  void startApp(bool withPanel) {
    qputenv("QUILLON_BRAND_CONFIG", writeBrand(dir.path(), panel.base(), withPanel).toUtf8());
    host = makeHost(QString::fromStdString(stack.socketPath()), dir.path());
    ASSERT_TRUE(host->start(quillon_app_start));
  }

  // The last visible widget of that type (and name), or none.
  template <typename T>
  T *visible(const QString &name = QString()) {
    T *found = nullptr;
    for (T *w : host->window.findChildren<T *>(name))
      if (w->isVisible()) found = w;
    return found;
  }
  template <typename T>
  T *find(const QString &name = QString()) {
    waitUntil([&] { return visible<T>(name) != nullptr; });
    return visible<T>(name);
  }
  // A picture of the window at this step, for a person to look at.
  void shot(const QString &name) {
    QTest::qWait(400);  // let transitions settle
    const QString dir = QStringLiteral(SCREENS_DIR "/road");
    QDir().mkpath(dir);
    host->window.grab().save(dir + u'/' + name + QStringLiteral(".png"));
  }
  VpnController *controller() {
    auto *home = host->window.findChild<HomePage *>();
    return home ? home->controller() : nullptr;
  }
  ConnectionSeal *seal() {
    auto *card = visible<ConnectCard>();
    return card ? card->seal() : nullptr;
  }
  QString homeMessage() {
    auto *message = host->window.findChild<TextView *>(QStringLiteral("home-message"));
    return message ? message->text() : QString();
  }
  void click(QWidget *w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  QAction *menuToggle() { return host->services->menubar.menu()->findChild<QAction *>(QStringLiteral("toggleAction")); }
  bool nodesLoaded(int count) {
    return waitUntil([&] {
      VpnController *c = controller();
      return c != nullptr && !c->nodesLoad && c->nodes.size() == count;
    });
  }
  bool sealShows(const QString &status) {
    return waitUntil([&] {
      ConnectionSeal *s = seal();
      return s != nullptr && s->status() == status;
    });
  }
  std::vector<fakesys::json> proxyPuts() {
    std::vector<fakesys::json> out;
    for (const auto &r : stack.machine().coreRequests())
      if (r.value("method", "") == "PUT" && r.value("target", "") == "/proxies/proxy") out.push_back(r);
    return out;
  }
  bool machineBack() {
    return waitUntil([&] { return stack.machine().load() == before; });
  }
  std::string diag() {
    VpnController *c = controller();
    std::string out = "\nhome message: " + homeMessage().toStdString();
    if (c) out += "\ncontroller: " + c->status.toStdString() + " / " + c->message.toStdString();
    const MenubarService &menu = host->services->menubar;
    out += "\nmenu bar: " + menu.status().toStdString() + (menu.ready() ? " (ready)" : " (not ready)");
    out += "\nkernel launches:";
    for (const auto &launch : stack.machine().coreLaunches()) out += " " + launch.dump();
    const fakesys::Machine now = stack.machine().load();
    if (now != before) out += "\nmachine before:\n" + before.pretty() + "\nmachine now:\n" + now.pretty();
    QFile log(QDir::homePath() + QStringLiteral("/Library/Logs/Quillon/app.log"));
    if (log.open(QIODevice::ReadOnly)) out += "\napp log (end):\n" + log.readAll().right(6000).toStdString();
    return out + "\nhelper log:\n" + stack.helperLog();
  }

  e2e::Stack stack;
  fakesys::Machine before;
  QTemporaryDir dir;
  PanelProcess panel;
  std::unique_ptr<HostApp> host;
};

TEST_F(UserRoad, SignInConnectSwitchSurviveAKernelEndAndDisconnectFromTheMenu) {
  ASSERT_NO_FATAL_FAILURE(startApp(true));
  auto *login = find<LoginScreen>();
  ASSERT_NE(login, nullptr) << diag();
  shot(QStringLiteral("sign-in"));
  QTest::keyClicks(login->emailEdit(), QString::fromStdString(panel.email()));
  QTest::keyClicks(login->passwordEdit(), QString::fromStdString(panel.password()));
  click(find<QWidget>(QStringLiteral("loginButton")));
  ASSERT_TRUE(nodesLoaded(7)) << diag();
  VpnController *ctl = controller();
  // The launch round dials every node without a tunnel: each one answers.
  EXPECT_TRUE(waitUntil([&] {
    int measured = 0;
    for (const int delay : std::as_const(ctl->delays)) measured += delay >= 0 ? 1 : 0;
    return measured == 7;
  })) << diag();
  shot(QStringLiteral("home"));

  click(find<QAbstractButton>(QStringLiteral("connect-button")));
  ASSERT_TRUE(sealShows(QStringLiteral("connected"))) << diag();
  EXPECT_NE(stack.machine().load(), before) << "the tunnel's adapter, routes and DNS";
  EXPECT_TRUE(waitUntil([&] { return homeMessage() == L()->connected(); })) << diag();
  shot(QStringLiteral("connected"));

  // Another node through the sheet: the running kernel is told.
  const int target = (ctl->selected + 1) % static_cast<int>(ctl->nodes.size());
  const QString targetName = ctl->nodes[target].name;
  click(find<QWidget>(QStringLiteral("node-card")));
  auto *sheet = find<NodeSheet>();
  ASSERT_NE(sheet, nullptr) << diag();
  NodeListView *list = sheet->list();
  ASSERT_EQ(list->rowCount(), ctl->nodes.size());
  shot(QStringLiteral("node-sheet"));
  // Up and laid out (the sheet slides in), the row in view.
  ASSERT_TRUE(waitUntil([&] {
    list->scrollTo(list->model()->index(target, 0));
    return list->isVisible() && list->viewport()->rect().contains(list->rowRect(target).center());
  })) << diag();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(target).center());
  ASSERT_TRUE(waitUntil([&] { return ctl->selected == target; })) << diag();
  ASSERT_TRUE(waitUntil([&] {
    const auto puts = proxyPuts();
    return !puts.empty() && puts.back().value("body", "").find(targetName.toStdString()) != std::string::npos;
  })) << diag();
  EXPECT_EQ(ctl->status, u"connected");

  // Ended by another program: reported, and by the rules not retried.
  ::kill(stack.kernelPid(), SIGKILL);
  ASSERT_TRUE(sealShows(QStringLiteral("disconnected"))) << diag();
  EXPECT_TRUE(waitUntil([&] { return homeMessage() == L()->vpnConnectionLostWhy(L()->macExitCoreKilled()); }))
      << diag();
  EXPECT_TRUE(machineBack()) << diag();
  shot(QStringLiteral("kernel-ended"));
  QTest::qWait(1100);
  EXPECT_EQ(ctl->_autoAttempt, 0);

  click(find<QAbstractButton>(QStringLiteral("connect-button")));
  ASSERT_TRUE(sealShows(QStringLiteral("connected"))) << diag();
  const size_t launches = stack.machine().coreLaunches().size();

  // A crash: reconnected on its own.
  ::kill(stack.kernelPid(), SIGSEGV);
  ASSERT_TRUE(waitUntil([&] { return stack.machine().coreLaunches().size() == launches + 1; }, 20000)) << diag();
  ASSERT_TRUE(sealShows(QStringLiteral("connected"))) << diag();
  EXPECT_TRUE(waitUntil([&] { return homeMessage() == L()->connected(); })) << diag();

  // Disconnect from the menu bar.
  QAction *toggle = menuToggle();
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled() && host->services->menubar.status() == u"connected"; }))
      << diag();
  EXPECT_EQ(toggle->text(), host->services->menubar.label(u"disconnect"));
  toggle->trigger();
  ASSERT_TRUE(sealShows(QStringLiteral("disconnected"))) << diag();
  EXPECT_TRUE(waitUntil([&] { return host->services->menubar.status() == u"disconnected"; }));
  EXPECT_TRUE(machineBack()) << diag();
}

TEST_F(UserRoad, WithoutAPanelPasteASubscriptionUrlAndConnect) {
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  const QString url = QString::fromStdString(panel.subscriptionUrl());
  ASSERT_TRUE(url.contains(u"/s/") && !url.endsWith(u"/s/")) << url.toStdString();
  auto *field = find<QLineEdit>(QStringLiteral("home-sub-url"));
  ASSERT_NE(field, nullptr) << diag();
  QApplication::clipboard()->setText(url);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(field->text(), url) << "the pasted address";
  click(find<QAbstractButton>(QStringLiteral("home-sub-url-apply")));
  ASSERT_TRUE(nodesLoaded(7)) << diag();

  click(find<QAbstractButton>(QStringLiteral("connect-button")));
  ASSERT_TRUE(sealShows(QStringLiteral("connected"))) << diag();
  EXPECT_NE(stack.machine().load(), before);
  shot(QStringLiteral("no-panel-connected"));

  click(find<QAbstractButton>(QStringLiteral("connect-button")));
  ASSERT_TRUE(sealShows(QStringLiteral("disconnected"))) << diag();
  EXPECT_TRUE(machineBack()) << diag();
}

}  // namespace

int main(int argc, char **argv) {
  // The app's preferences, log file and data stay in this run's own home.
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
  qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/.local/state")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // As quillon-host starts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Quillon"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillon"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
  QSettings::setDefaultFormat(QSettings::NativeFormat);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
