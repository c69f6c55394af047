// The connect road's less travelled paths against the tunnel model: a user's
// connect during an automatic attempt, the automatic reconnect switched off
// mid-attempt, a failed node switch, the reconnect for a node the running
// tunnel lacks, the stop for logout, and the running snapshot's comparisons.
#include "controller_fixture.h"

#include "mac_strings.h"
#include "native_text.h"

using namespace quillon;
using namespace quillon::testkit;

namespace {

QString s(const char *t) { return QString::fromUtf8(t); }

class ConnectRoad : public ControllerTest {
 protected:
  // Up on the first node, after the first connected tick.
  VpnController &up() {
    VpnController &c = make();
    run(c.connect());
    advance(Millis(3000));
    EXPECT_EQ(c.status, u"connected");
    return c;
  }
  // The tunnel drops; the automatic attempt 5 s later waits in its clock check.
  void dropWithTheAttemptHeldInItsClockCheck(VpnController &c) {
    VpnController::setClockMeasureForTesting(
        [gate = clockGate]() -> QCoro::Task<std::optional<qint64>> { co_return co_await gate.future(); });
    tunnel.crash();
    advance(Millis(1500));
    ASSERT_EQ(c._autoAttempt, 1);
    advance(Millis(5000));
    ASSERT_TRUE(c.autoAttemptPreparing());
    ASSERT_FALSE(c.busy);
    ASSERT_EQ(starts(), 1);
  }
  FakeCall lastStart() const { return host.lastCall(host::kVpnChannel, vpn::start).value_or(FakeCall{}); }

  Promise<std::optional<qint64>> clockGate;
};

// The user's tap during an automatic attempt's preparation is the user's: the
// chain ends, the one start that goes out is the user's own (no noInstall, so
// the host may install its helper), and the user hears how it ends. A second
// tap adds nothing.
TEST_F(ConnectRoad, AUsersConnectTakesAnAutomaticAttemptOver) {
  VpnController &c = up();
  dropWithTheAttemptHeldInItsClockCheck(c);
  EXPECT_EQ(c.messageKind, MsgKind::autoReconnect);
  tunnel.setHelperInstalled(false);  // a helper update arrived meanwhile

  std::optional<ConnectResult> mine, again;
  auto tap = [&c](std::optional<ConnectResult> &into) -> QCoro::Task<> { into = co_await c.connect(); };
  QCoro::Task<> first = tap(mine);
  QCoro::Task<> second = tap(again);
  drainEvents();
  EXPECT_FALSE(c.autoAttemptPreparing());
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_FALSE(c._autoTimer->isActive());
  EXPECT_NE(c.messageKind, MsgKind::autoReconnect);
  EXPECT_FALSE(MacMenuBar::reconnectWork());
  ASSERT_TRUE(again.has_value()) << "a double click is dropped at once";
  EXPECT_EQ(again->kind, ConnectResult::Kind::started);

  clockGate.setValue(std::nullopt);
  advance(Millis(200));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(starts(), 2) << "one start for the drop's attempt and the tap together";
  EXPECT_FALSE(lastStart().arg(vpn::arg::autoReconnect).toBool());
  EXPECT_FALSE(lastStart().arg(vpn::arg::noInstall).toBool());
  ASSERT_EQ(mine->kind, ConnectResult::Kind::failed);
  EXPECT_EQ(mine->code, u"helper_not_installed") << "the user's start may install; an automatic one may not";
  EXPECT_EQ(mine->message, MacStrings::failure(s("helper_not_installed"), s("小助手没有安装")));
  EXPECT_TRUE(logged(s("这一发改归用户")));
  EXPECT_TRUE(logged(s("自动重连:第 1 次那一发归了用户的连接,由那边收尾")));
  advance(Millis(60000));
  EXPECT_EQ(starts(), 2) << "no chain after the user's own failed start";
  EXPECT_EQ(c._autoAttempt, 0);

  tunnel.setHelperInstalled(true);
  EXPECT_EQ(run(c.connect()).kind, ConnectResult::Kind::started);
  advance(Millis(3000));
  EXPECT_EQ(c.status, u"connected");
}

// Switched off while the attempt prepares: the attempt sends nothing.
TEST_F(ConnectRoad, AutoReconnectSwitchedOffDuringAnAttempt) {
  VpnController &c = up();
  dropWithTheAttemptHeldInItsClockCheck(c);
  c.setAutoReconnect(false);
  EXPECT_FALSE(c._autoTimer->isActive());
  clockGate.setValue(std::nullopt);
  advance(Millis(200));
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(logged(s("连接:自动重连那一发还没发 start,设置里就关掉了自动重连,这次不连")));
  EXPECT_NE(c.messageKind, MsgKind::autoReconnect);
  EXPECT_FALSE(c.busy);
  EXPECT_FALSE(c._connectEntered);
  advance(Millis(70000));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(c._autoAttempt, 0);
}

// A refused switch names the host's answer, but a Chinese host text reaches
// only a Chinese interface.
TEST_F(ConnectRoad, AFailedSwitchShowsHostTextsByTheInterfacesLanguage) {
  VpnController &c = up();
  tunnel.setHelperAnswering(false);
  run(c.select(1));
  EXPECT_EQ(c.message, L()->vpnSwitchNodeFailed(L()->nativeErrorSeeDiag()));
  EXPECT_FALSE(NativeText::hasHan(c.message)) << c.message.toStdString();
  EXPECT_TRUE(logged(s("原话(界面没显示)·切节点:err:")));
  EXPECT_TRUE(logged(s("切节点「JP 2」→ 失败:err:")));

  useLanguage(s("zh"));
  run(c.select(0));
  EXPECT_TRUE(c.message.contains(s("小助手没有回应"))) << c.message.toStdString();

  useLanguage(s("en"));
  tunnel.setHelperAnswering(true);
  host.once(host::kVpnChannel, vpn::switchNode, FakeAnswer::value(s("fail")));
  run(c.select(1));
  EXPECT_EQ(c.message, L()->vpnSwitchNodeFailed(s("fail")));
  EXPECT_EQ(c.selected, 1) << "the selection stays changed";
}

// A node the running configuration lacks: down, then a start with a fresh
// configuration; not confirmed down in 8 s, or stopped by the user meanwhile:
// no start.
TEST_F(ConnectRoad, ANodeTheTunnelLacksReconnectsWithAFreshConfiguration) {
  VpnController &c = up();
  c.nodes.append(node(s("SG 3"), s("3.3.3.3")));  // a later subscription update brought it
  ASSERT_TRUE(c.pickNeedsReconnect(2));
  run(c.select(2));
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(logged(s("切节点「SG 3」：当前连接里没有这条（订阅更新过），重连一次换过去")));
  EXPECT_TRUE(lastStart().arg(vpn::arg::config).toString().contains(s("3.3.3.3")));
  EXPECT_FALSE(c.reconnecting());
  advance(Millis(3000));
  EXPECT_EQ(c.status, u"connected");
  EXPECT_EQ(c._runSelName, s("SG 3"));
  EXPECT_FALSE(c.stoppedByUser) << "the reconnect's own stop is not the user's";

  // The user stops while the old tunnel goes down.
  c.nodes.append(node(s("US 4"), s("4.4.4.4")));
  tunnel.timing.stopping = Millis(3000);
  bool switched = false;
  auto pick = [&]() -> QCoro::Task<> {
    co_await c.select(3);
    switched = true;
  };
  QCoro::Task<> picking = pick();
  advance(Millis(1000));
  run(c.disconnect());
  advance(Millis(10000));
  EXPECT_TRUE(switched);
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(logged(s("切节点「US 4」：换线路途中用户点了断开，不再连回去")));

  // The host never reports the old tunnel down.
  tunnel.timing.stopping = Millis(200);
  run(c.connect());
  advance(Millis(3000));
  c.nodes.append(node(s("TW 5"), s("5.5.5.5")));
  host.on(host::kVpnChannel, vpn::status, FakeAnswer::value(s("connected")));
  run(c.select(4));
  EXPECT_EQ(c.message, L()->vpnReconnectNotDown());
  EXPECT_EQ(starts(), 3);
  EXPECT_FALSE(c.reconnecting());
}

// The logout's stop: the chain ends, the stop is the user's, and the answer says
// whether the host confirmed the tunnel down within 8 s.
TEST_F(ConnectRoad, StopForLogout) {
  VpnController &c = up();
  tunnel.crash();
  advance(Millis(1500));
  ASSERT_TRUE(c._autoTimer->isActive());
  EXPECT_TRUE(run(c.stopForLogout()));
  EXPECT_FALSE(c._autoTimer->isActive());
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_NE(c.messageKind, MsgKind::autoReconnect);
  EXPECT_TRUE(c.stoppedByUser);
  advance(Millis(60000));
  EXPECT_EQ(starts(), 1);

  run(c.connect());
  advance(Millis(3000));
  host.on(host::kVpnChannel, vpn::status, FakeAnswer::value(s("connected")));
  const qint64 before = clock.monotonicMs();
  EXPECT_FALSE(run(c.stopForLogout()));
  EXPECT_GE(clock.monotonicMs() - before, 8000);
  EXPECT_FALSE(tunnel.up()) << "the stop was sent all the same";
}

// What the running tunnel was started with against what the lists hold now.
TEST_F(ConnectRoad, TheRunningSnapshotAgainstTheListsNow) {
  VpnController &c = make();
  EXPECT_EQ(c.runningNodeIfStale(), std::nullopt);
  EXPECT_FALSE(c.rulesDifferFromRunning());
  run(c.connect());
  advance(Millis(3000));
  ASSERT_EQ(c.selected, 0);
  EXPECT_EQ(c.runningNodeIfStale(), std::nullopt);

  // An update gives the selected name another server: the tunnel still runs the old one.
  const ProxyNode before = c.nodes.at(0);
  c.nodes[0] = node(s("HK 1"), s("9.9.9.9"));
  EXPECT_EQ(c.runningNodeIfStale(), std::optional<QString>(s("HK 1")));
  c.nodes[0] = before;
  EXPECT_EQ(c.runningNodeIfStale(), std::nullopt);

  const QList<CustomRule> rules{{RuleKind::domain, s("example.com"), RuleAction::direct}};
  EXPECT_TRUE(run(c.saveCustomRules(rules, true)));
  EXPECT_TRUE(c.rulesDifferFromRunning());
  EXPECT_FALSE(run(c.saveCustomRules(rules, false))) << "off again: the rules the tunnel runs";
  EXPECT_TRUE(run(c.setCustomRulesOn(true)));

  run(c.disconnect());
  advance(Millis(2000));
  EXPECT_FALSE(c.rulesDifferFromRunning()) << "nothing runs";
  EXPECT_EQ(c.runningNodeIfStale(), std::nullopt);
  run(c.connect());
  EXPECT_FALSE(c.rulesDifferFromRunning()) << "the new start carries them";
}

}  // namespace
