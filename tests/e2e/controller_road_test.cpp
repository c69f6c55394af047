// The connection controller on the real road, as root: the panel stand-in,
// the stand-in host's relay, the helper's test build, the kernel stand-in and
// the simulated machine, in real time. Sign in, the encrypted subscription,
// connect, switch, a killed kernel (reported, not retried), a crashed kernel
// (reconnected after 5 s), disconnect, and the machine back as it was.
#include "e2e_kit.h"

#include "airport_api.h"
#include "airport_gateway.h"
#include "core/host_methods.h"
#include "core/method_channel.h"
#include "gated_prefs.h"
#include "gateway_handoff.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "net/portal_api.h"
#include "panel.h"
#include "services/secure_box.h"
#include "services/subscription_keys.h"
#include "services/vpn_controller.h"
#include "store.h"

#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

static void initRulesets() { Q_INIT_RESOURCE(quillon_rulesets); }

using e2e::waitUntil;
using namespace quillon;
namespace vpn = quillon::host::vpn;

namespace {

class ControllerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    initRulesets();
    before = stack.machine().load();
    std::string log;
    ASSERT_TRUE(stack.start(&log)) << log;
    side = std::make_unique<e2e::HostSide>(QString::fromStdString(stack.socketPath()), rules.path());
    attachKeychain();
    ASSERT_TRUE(HostConnection::instance().attach(*side->endpoint.table()));
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    resetAccountServices();
    startPanel();
    VpnBridge::resetForTesting();
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
  }
  void TearDown() override {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    QTest::qWait(50);
    HostConnection::instance().detach();
    VpnController::setClockMeasureForTesting(nullptr);
    resetAccountServices();
    Store::setBackend(nullptr);
    SecureBox::resetForTesting();
    setL(nullptr);
  }

  static void resetAccountServices() {
    AirportGateway::resetForTesting();
    GatewayHandoff::resetForTesting();
    PortalApi::resetForTesting();
    SubscriptionKeys::resetForTesting();
    SubscriptionRefresh::resetForTesting();
  }
  // quillon-host has no keychain of its own; the app keeps its login there.
  void attachKeychain() {
    namespace secret = quillon::host::secret;
    side->endpoint.on(quillon::host::kSecretChannel, secret::get, [this](const HostCall &c, HostReply reply) {
      const QString name = c.args.value(secret::arg::name).toString();
      reply.value(keychain.contains(name) ? HostValue(keychain.value(name)) : HostValue());
    });
    side->endpoint.on(quillon::host::kSecretChannel, secret::set, [this](const HostCall &c, HostReply reply) {
      keychain.insert(c.args.value(secret::arg::name).toString(), c.args.value(secret::arg::value).toString());
      reply.value(HostValue(true));
    });
    side->endpoint.on(quillon::host::kSecretChannel, secret::remove, [this](const HostCall &c, HostReply reply) {
      keychain.remove(c.args.value(secret::arg::name).toString());
      reply.value();
    });
  }
  // One account with a plan whose subscription holds the two loopback nodes
  // the kernel stand-in serves; the app knows the panel as its one base.
  void startPanel() {
    panel.addBase("a");
    panel.edit([](panel::State &s) {
      panel::Account &u = s.addAccount(kEmail, kPassword);
      u.planId = 1;
      u.transferEnable = 100LL << 30;
      u.expiredAt = s.now() + 10 * 86400;
      u.links = {"trojan://secret@192.0.2.10:8443?sni=hk.example#HK%201",
                 "trojan://secret@192.0.2.20:8444?sni=jp.example#JP%202"};
      return 0;
    });
    AirportGateway::instance();
    GatewayHandoff::setBases({QString::fromStdString(panel.baseUrl("a"))});
  }

  template <typename T>
  static QCoro::Task<> into(QCoro::Task<T> t, std::optional<T> *out) {
    *out = co_await t;
  }
  template <typename T>
  static std::optional<T> await(QCoro::Task<T> t, int limitMs = 20000) {
    std::optional<T> out;
    into(std::move(t), &out);
    waitUntil([&] { return out.has_value(); }, limitMs);
    return out;
  }

  // The sign-in screen's own road: it stores the login and a first session.
  bool signIn() {
    const auto failed = await(LoginScreen::signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    EXPECT_TRUE(failed.has_value()) << "the sign-in did not end";
    if (failed && *failed) ADD_FAILURE() << failed->value().toStdString();
    return failed.has_value() && !failed->has_value();
  }

  static QCoro::Task<> finish(QCoro::Task<> t, bool *done) {
    co_await t;
    *done = true;
  }
  std::optional<ConnectResult> connect() { return await(ctl->connect(), 60000); }
  std::string diag() {
    return "\nmachine:\n" + stack.machine().load().pretty() + "\nhelper log:\n" + stack.helperLog();
  }

  e2e::Stack stack;
  fakesys::Machine before;
  QTemporaryDir rules;
  std::unique_ptr<e2e::HostSide> side;
  std::shared_ptr<testkit::GatedPrefs> prefs = std::make_shared<testkit::GatedPrefs>();
  QHash<QString, QString> keychain;
  panel::Panel panel;
  VpnController *ctl = nullptr;
  static constexpr const char *kEmail = "road@x.test";
  static constexpr const char *kPassword = "road-password";
};

TEST_F(ControllerRoad, SignInLoadConnectSwitchCrashReconnectAndDisconnect) {
  ASSERT_TRUE(signIn());
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
  const auto session = await(SubscriptionRefresh::now());
  ASSERT_TRUE(session && *session) << "the session after sign-in";
  EXPECT_EQ((*session)->planId, 1);

  BrandConfig brand;
  brand.apiBases = {QString::fromStdString(panel.baseUrl("a"))};
  ctl = new VpnController(brand);
  ctl->start();
  ASSERT_TRUE(waitUntil([&] { return !ctl->_rulesetDir.isEmpty(); }, 10000)) << "the nine rule files reach the host";
  ASSERT_TRUE(waitUntil([&] { return !ctl->nodesLoad; }, 10000));
  ASSERT_EQ(ctl->nodes.size(), 2) << diag();
  EXPECT_EQ(ctl->nodeError, NodeError::none);
  EXPECT_EQ(ctl->nodes[0].name, QStringLiteral("HK 1"));
  EXPECT_EQ(ctl->nodes[1].name, QStringLiteral("JP 2"));
  const auto subs = panel.journal("sub");
  ASSERT_FALSE(subs.empty());
  EXPECT_TRUE(subs.back().hasHeader("x-iv")) << "the subscription came encrypted";
  EXPECT_EQ(ctl->selected, 0);

  std::optional<ConnectResult> r = connect();
  ASSERT_TRUE(r && r->kind == ConnectResult::Kind::started) << (r ? r->message.toStdString() : "") << diag();
  ASSERT_TRUE(waitUntil([&] { return ctl->status == u"connected"; })) << diag();
  EXPECT_EQ(ctl->message, L()->connected());

  bool switched = false;
  finish(ctl->select(1), &switched);
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  EXPECT_EQ(ctl->message, L()->vpnSwitchedToNode(QStringLiteral("JP 2"))) << diag();

  // Killed by another program: reported, and by the rules not retried.
  ::kill(stack.kernelPid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return ctl->messageKind == MsgKind::failed; })) << diag();
  EXPECT_EQ(ctl->message, L()->vpnConnectionLostWhy(L()->macExitCoreKilled()));
  // The drop's report and the reconnect decision come in one step.
  EXPECT_EQ(ctl->_autoAttempt, 0);
  EXPECT_FALSE(ctl->_autoTimer->isActive());
  ASSERT_TRUE(waitUntil([&] { return stack.machine().load() == before; })) << diag();
  EXPECT_EQ(ctl->_autoAttempt, 0) << "still none once the machine is restored";
  EXPECT_FALSE(ctl->_autoTimer->isActive());

  r = connect();
  ASSERT_TRUE(waitUntil([&] { return ctl->status == u"connected"; })) << diag();
  const size_t launches = stack.machine().coreLaunches().size();

  // A crash: the chain reconnects after 5 s without asking to install.
  ::kill(stack.kernelPid(), SIGSEGV);
  ASSERT_TRUE(waitUntil([&] { return ctl->_autoAttempt == 1; })) << diag();
  EXPECT_EQ(ctl->messageKind, MsgKind::autoReconnect);
  ASSERT_TRUE(waitUntil([&] { return stack.machine().coreLaunches().size() == launches + 1; }, 15000)) << diag();
  // Under load the "connected" line can be gone again by the time the tunnel is
  // seen up; what must hold is that the reconnect ended well.
  ASSERT_TRUE(waitUntil([&] { return ctl->status == u"connected"; })) << diag();
  EXPECT_NE(ctl->messageKind, MsgKind::failed);
  EXPECT_TRUE(waitUntil([&] { return ctl->messageKind != MsgKind::autoReconnect; })) << diag();

  bool down = false;
  finish(ctl->disconnect(), &down);
  ASSERT_TRUE(waitUntil([&] { return down && ctl->status == u"disconnected"; })) << diag();
  EXPECT_NE(ctl->messageKind, MsgKind::failed);
  EXPECT_EQ(ctl->_autoAttempt, 0);
  EXPECT_TRUE(waitUntil([&] { return stack.machine().load() == before; })) << diag();
}

}  // namespace
