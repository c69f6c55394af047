// The connection controller on the real road, as root: the stand-in host's
// relay, the helper's test build, the kernel stand-in and the simulated
// machine, in real time. Connect, switch, a killed kernel (reported, not
// retried), a crashed kernel (reconnected after 5 s), disconnect, and the
// machine back as it was.
#include "e2e_kit.h"

#include "core/host_methods.h"
#include "core/method_channel.h"
#include "gated_prefs.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "store.h"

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
    ASSERT_TRUE(HostConnection::instance().attach(*side->endpoint.table()));
    Store::resetForTesting();
    Store::setBackend(prefs);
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
    Store::setBackend(nullptr);
    setL(nullptr);
  }

  static QCoro::Task<> into(QCoro::Task<ConnectResult> t, std::optional<ConnectResult> *out) { *out = co_await t; }
  static QCoro::Task<> finish(QCoro::Task<> t, bool *done) {
    co_await t;
    *done = true;
  }
  std::optional<ConnectResult> connect() {
    std::optional<ConnectResult> r;
    into(ctl->connect(), &r);
    waitUntil([&] { return r.has_value(); }, 60000);
    return r;
  }
  std::string diag() {
    return "\nmachine:\n" + stack.machine().load().pretty() + "\nhelper log:\n" + stack.helperLog();
  }

  e2e::Stack stack;
  fakesys::Machine before;
  QTemporaryDir rules;
  std::unique_ptr<e2e::HostSide> side;
  std::shared_ptr<testkit::GatedPrefs> prefs = std::make_shared<testkit::GatedPrefs>();
  VpnController *ctl = nullptr;
};

TEST_F(ControllerRoad, ConnectSwitchCrashReconnectAndDisconnect) {
  ctl = new VpnController(BrandConfig{});
  ctl->start();
  ASSERT_TRUE(waitUntil([&] { return !ctl->_rulesetDir.isEmpty(); }, 10000)) << "the nine rule files reach the host";
  ASSERT_TRUE(waitUntil([&] { return !ctl->nodesLoad; }, 10000));
  ctl->nodes = {{QStringLiteral("HK 1"), QStringLiteral("trojan://secret@192.0.2.10:8443?sni=hk.example#HK%201")},
                {QStringLiteral("JP 2"), QStringLiteral("trojan://secret@192.0.2.20:8444?sni=jp.example#JP%202")}};
  ctl->selected = 0;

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
  QTest::qWait(1500);
  EXPECT_EQ(ctl->_autoAttempt, 0);
  ASSERT_TRUE(waitUntil([&] { return stack.machine().load() == before; })) << diag();

  r = connect();
  ASSERT_TRUE(waitUntil([&] { return ctl->status == u"connected"; })) << diag();
  const size_t launches = stack.machine().coreLaunches().size();

  // A crash: the chain reconnects after 5 s without asking to install.
  ::kill(stack.kernelPid(), SIGSEGV);
  ASSERT_TRUE(waitUntil([&] { return ctl->_autoAttempt == 1; })) << diag();
  EXPECT_EQ(ctl->messageKind, MsgKind::autoReconnect);
  ASSERT_TRUE(waitUntil([&] { return stack.machine().coreLaunches().size() == launches + 1; }, 15000)) << diag();
  ASSERT_TRUE(waitUntil([&] { return ctl->status == u"connected"; })) << diag();
  EXPECT_EQ(ctl->messageKind, MsgKind::connected);

  bool down = false;
  finish(ctl->disconnect(), &down);
  ASSERT_TRUE(waitUntil([&] { return down && ctl->status == u"disconnected"; })) << diag();
  EXPECT_NE(ctl->messageKind, MsgKind::failed);
  EXPECT_EQ(ctl->_autoAttempt, 0);
  EXPECT_TRUE(waitUntil([&] { return stack.machine().load() == before; })) << diag();
}

}  // namespace
