// The home screen's background work in virtual time: the start's timings, the
// plan check's spacing and retries, the foreground changes and the reconnect
// after an in-app update.
#include "home_fixture.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace quillon::testkit {
namespace {

using namespace std::chrono_literals;

class HomeBackground : public HomeTest {
 protected:
  void foreground(Qt::ApplicationState state) {
    Q_EMIT qGuiApp->applicationStateChanged(state);
    drainEvents();
  }
  // The plan checks so far (the flows' own refreshes do not wait for the clock).
  int planChecks() const { return static_cast<int>(script.refreshAwaitClock.count(true)); }
};

TEST_F(HomeBackground, StartTimings) {
  VpnController &c = scripted();
  open(&c);
  EXPECT_EQ(script.noticeLoads, 1);
  EXPECT_EQ(script.launchSteps.calls, 1);
  const int checks = script.updateChecks;
  advance(4900ms);
  EXPECT_EQ(script.updateChecks, checks);
  advance(200ms);
  EXPECT_EQ(script.updateChecks, checks + 1);
  EXPECT_EQ(planChecks(), 0);
  advance(3s);
  EXPECT_EQ(planChecks(), 1);
}

TEST_F(HomeBackground, PlanCheckSpacingAndRetries) {
  VpnController &c = scripted();
  script.refreshNow.answers = {true};  // the first check gets fresh data
  open(&c);
  advance(8s);
  ASSERT_EQ(planChecks(), 1);
  EXPECT_FALSE(page->planTimerArmed());

  // 200 s after a success: nothing; after 300 s: a check, which fails.
  advance(200s);
  spawn(page->_checkPlanHealth());
  drainEvents();
  EXPECT_EQ(planChecks(), 1);
  advance(101s);
  spawn(page->_checkPlanHealth());
  drainEvents();
  EXPECT_EQ(planChecks(), 2);
  EXPECT_TRUE(logged(QStringLiteral("套餐提醒: 这次没拉到新数据,不拿旧数据下结论")));
  EXPECT_TRUE(page->planTimerArmed());
  EXPECT_EQ(page->planRetries(), 1);

  // 30 s after the failed attempt a check does nothing; the retries come 47 s apart.
  advance(30s);
  spawn(page->_checkPlanHealth());
  drainEvents();
  EXPECT_EQ(planChecks(), 2);
  advance(17s);
  EXPECT_EQ(planChecks(), 3);
  advance(47s);
  EXPECT_EQ(planChecks(), 4);
  EXPECT_TRUE(page->planTimerArmed());
  advance(47s);
  EXPECT_EQ(planChecks(), 5);
  EXPECT_EQ(page->planRetries(), 3);
  // After three retries without fresh data no timer is armed.
  EXPECT_FALSE(page->planTimerArmed());
  advance(10min);
  EXPECT_EQ(planChecks(), 5);

  // A check 50 s after a failed attempt runs; fresh data resets the retries and
  // asks for the reminder.
  auto status = std::make_shared<PlanStatus>();
  status->alert = PlanAlert::expiringSoon;
  c.planStatus = status;
  script.refreshNow.answers = {true};
  spawn(page->_checkPlanHealth());
  drainEvents();
  EXPECT_EQ(planChecks(), 6);
  EXPECT_EQ(page->planRetries(), 0);
  EXPECT_EQ(script.alertsShown, 1);
}

TEST_F(HomeBackground, OneCheckAtATimeAndErrorsClearTheFlag) {
  VpnController &c = scripted();
  script.refreshNow.hold = true;
  open(&c);
  advance(8s);
  EXPECT_TRUE(page->planChecking());
  advance(60s);
  spawn(page->_checkPlanHealth());
  drainEvents();
  EXPECT_EQ(planChecks(), 1);
  script.refreshNow.raise = QStringLiteral("panel down");
  script.refreshNow.release();
  drainEvents();
  EXPECT_FALSE(page->planChecking());
  EXPECT_TRUE(logged(QStringLiteral("panel down")));
  EXPECT_FALSE(page->planTimerArmed());  // no retry after an error
}

TEST_F(HomeBackground, ForegroundChanges) {
  VpnController &c = scripted();
  open(&c);
  advance(10s);  // the start's update and plan checks are done
  const int updates = script.updateChecks;
  const int plans = planChecks();
  foreground(Qt::ApplicationActive);  // the launch's activation is no return
  EXPECT_EQ(script.updateChecks, updates);
  foreground(Qt::ApplicationInactive);
  foreground(Qt::ApplicationActive);
  EXPECT_EQ(script.updateChecks, updates + 1);
  EXPECT_EQ(planChecks(), plans);  // 45 s since the last attempt have not passed
  advance(46s);
  foreground(Qt::ApplicationHidden);
  foreground(Qt::ApplicationActive);
  EXPECT_EQ(script.updateChecks, updates + 2);
  EXPECT_EQ(planChecks(), plans + 1);
  ASSERT_NE(c._aliveTimer, nullptr);  // the heartbeat was resumed
  EXPECT_TRUE(c._aliveTimer->isActive());
  foreground(Qt::ApplicationInactive);
  EXPECT_FALSE(c._aliveTimer->isActive());
  foreground(Qt::ApplicationHidden);
  EXPECT_FALSE(c._aliveTimer->isActive());
  EXPECT_EQ(script.updateChecks, updates + 2);

  // Removed: no longer follows.
  delete page;
  drainEvents();
  foreground(Qt::ApplicationInactive);
  foreground(Qt::ApplicationActive);
  EXPECT_EQ(script.updateChecks, updates + 2);
}

TEST_F(HomeBackground, WithoutAPanelNothingRuns) {
  open(nullptr, BrandConfig{}, false);
  advance(10min);
  foreground(Qt::ApplicationInactive);
  foreground(Qt::ApplicationActive);
  EXPECT_EQ(script.updateChecks, 0);
  EXPECT_EQ(script.noticeLoads, 0);
  EXPECT_EQ(script.launchSteps.calls, 0);
  EXPECT_EQ(planChecks(), 0);
  EXPECT_FALSE(page->planTimerArmed());
}

// ---------------------------------------------------------------- after an in-app update

// Up before the update: a reconnect about three seconds after the node list
// arrives; none when the list comes after 60 s or the user stopped meanwhile.
TEST_F(HomeBackground, ReconnectAfterTheUpdateWaitsForTheList) {
  const struct {
    const char *name;
    Millis listAfter;
    bool userStops;  // before the list arrives
    int connects;    // 4.5 s after the list, and still 10 s after it
  } cases[] = {
      {"list after 10 s", 10s, false, 1},
      {"list after 70 s", 70s, false, 0},
      {"a user stop while waiting", 5s, true, 0},
  };
  for (const auto &k : cases) {
    script = Script();
    script.launchSteps.fallback = true;
    HomePage::setOpsForTesting(script.ops());
    VpnController &c = scripted(panelBrand(), 0);
    open(&c);
    EXPECT_TRUE(logged(QStringLiteral("[更新] 升级前是连着的，线路就绪后自动重连"))) << k.name;
    advance(k.listAfter);
    if (k.userStops) ++c.userStopGen;
    c.nodes = {node(QStringLiteral("A"), QStringLiteral("1.1.1.1"))};
    advance(3500ms);
    EXPECT_EQ(script.connect.calls, 0) << k.name;
    advance(1s);
    EXPECT_EQ(script.connect.calls, k.connects) << k.name;
    advance(5500ms);
    EXPECT_EQ(script.connect.calls, k.connects) << k.name;
    EXPECT_EQ(logged(QStringLiteral("[更新] 等线路期间用户自己断开过，不自动重连")), k.userStops) << k.name;
    delete page;
    drainEvents();
    delete ctl;
    ctl = nullptr;
  }
}

TEST_F(HomeBackground, NoMarkerOrABusyTunnelMeansNoReconnect) {
  {
    VpnController &c = scripted();
    open(&c);
    advance(10s);
    EXPECT_EQ(script.connect.calls, 0);
    delete page;
    drainEvents();
    delete ctl;
    ctl = nullptr;
  }
  // The marker, but the tunnel came up another way meanwhile.
  VpnController &c = scripted();
  script.launchSteps.fallback = true;
  open(&c);
  c.status = QStringLiteral("connected");
  advance(10s);
  EXPECT_EQ(script.connect.calls, 0);
  EXPECT_EQ(script.disconnect.calls, 0);
}

TEST_F(HomeBackground, TheUpdateCheckWantsAReconnectOnlyWhenUpAndNotStopped) {
  VpnController &c = scripted();
  InAppUpdate::ConnectedTest wants;
  HomeOps ops = script.ops();
  ops.updateCheck = [&wants](QWidget *, BrandConfig, InAppUpdate::ConnectedTest test) {
    wants = std::move(test);
    return []() -> QCoro::Task<> { co_return; }();
  };
  HomePage::setOpsForTesting(ops);
  open(&c);
  advance(6s);
  ASSERT_TRUE(wants);
  EXPECT_FALSE(wants());
  c.status = QStringLiteral("connecting");
  EXPECT_TRUE(wants());
  c.status = QStringLiteral("connected");
  EXPECT_TRUE(wants());
  c.stoppedByUser = true;
  EXPECT_FALSE(wants());
  delete page;
  drainEvents();
  EXPECT_FALSE(wants());  // the page is gone
}

// The page goes while its background work waits: nothing runs on afterwards.
TEST_F(HomeBackground, RemovalDuringTheWaits) {
  struct Case {
    const char *name;
    std::function<void(Script &)> arrange;
    Millis before;  // how long the page lives
  };
  const Case cases[] = {
      {"launch steps", [](Script &s) { s.launchSteps.hold = true; }, 1s},
      {"waiting for the list", [](Script &s) { s.launchSteps.fallback = true; }, 5s},
      {"plan check", [](Script &s) { s.refreshNow.hold = true; }, 9s},
  };
  for (const Case &k : cases) {
    script = Script();
    k.arrange(script);
    HomePage::setOpsForTesting(script.ops());
    VpnController &c = scripted(panelBrand(), 0);
    open(&c);
    advance(k.before);
    delete page;
    drainEvents();
    c.nodes = {node(QStringLiteral("A"), QStringLiteral("1.1.1.1"))};
    script.launchSteps.release();
    script.refreshNow.release();
    const int updates = script.updateChecks;
    advance(2min);
    EXPECT_EQ(script.connect.calls, 0) << k.name;
    EXPECT_EQ(script.updateChecks, updates) << k.name;
    EXPECT_LE(planChecks(), 1) << k.name;
    EXPECT_EQ(routes(), 0) << k.name;
    delete ctl;
    ctl = nullptr;
  }
}

}  // namespace
}  // namespace quillon::testkit
