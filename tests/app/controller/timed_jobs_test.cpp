// The account heartbeat and the daily subscription refresh against the panel
// stand-in, with the local time of day on the virtual clock (TZ is UTC here).
#include "account_fixture.h"
#include "fake_tunnel.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"

#include <QTimeZone>

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

// Checks two jobs of a VpnController that run by the clock: the heartbeat, which reads device
// counts and may fetch missing lines again, and the daily subscription refresh. Tests mostly call
// a job directly, after setting the virtual time and the panel's answers, and then count the
// requests that reached the panel. Two kinds of time matter: setWallMs() moves just the time of
// day, while advance() lets time pass and timers fire.
qint64 utc(int y, int mo, int d, int h, int mi) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc()).toMSecsSinceEpoch();
}

class TimedJobs : public AccountTest {
 protected:
  // The clock measurement is replaced by one that gives no value, and the jitter is set to 0, so a
  // refresh is due exactly at the brand's time.
  TimedJobs() {
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    prefs->data.insert(u"pref_sub_refresh_jitter"_s, 0);
  }
  // The measurement hook is static and would outlast this test. It is cleared last, after the
  // controller is gone and its queued events have run.
  ~TimedJobs() override {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
  }
  // Does not start the controller, so no job runs until the test calls it or calls start().
  VpnController &make(const QString &refreshAt = u"04:00"_s) {
    BrandConfig brand;
    brand.apiBases = {base};
    brand.subRefreshAt = refreshAt;
    ctl = new VpnController(brand);
    return *ctl;
  }
  void setAccount(const std::function<void(panel::Account &)> &fn) {
    panel.edit([&](panel::State &s) {
      for (auto &a : s.accounts)
        if (a.email == kEmail) fn(a);
      return 0;
    });
  }
  bool logged(const QString &part) const {
    for (const QString &l : diagLog)
      if (l.contains(part)) return true;
    return false;
  }
  // Makes the due check by hand, at whatever time the test has set.
  void daily() { finish(ctl->_maybeDailySubRefresh()); }

  FakeTunnel tunnel{host};
  VpnController *ctl = nullptr;
};

TEST_F(TimedJobs, HeartbeatReadsTheDevicesAndRenewsOnlyTheSessionTime) {
  setAccount([](panel::Account &a) {
    a.aliveIp = 3;
    a.deviceLimit = 5;
  });
  VpnController &c = make();
  finish(c.loadNodes());
  const std::optional<Json> session = finish(Store::getSession());
  const std::optional<QDateTime> at = finish(Store::getSessionAt());
  ASSERT_TRUE(session && at);
  // Without this minute the renewed session time could equal the old one, and the comparison below
  // would prove nothing.
  clock.advance(Millis(60000));
  finish(c.refreshAliveIp());
  EXPECT_EQ(c.aliveIp, 3);
  EXPECT_EQ(c.deviceLimit, 5);
  EXPECT_FALSE(c._aliveInFlight);
  EXPECT_EQ(finish(Store::getSession()), session) << "an unchanged session is not written again";
  EXPECT_GT(*finish(Store::getSessionAt()), *at);

  // A summary without plan data or alive_ip: the counts read as given, the
  // plan stays.
  panel.addFault({.route = "me/subscription", .times = 1, .status = 200, .body = {{"data", {{"device_limit", "4"}}}}});
  finish(c.refreshAliveIp());
  EXPECT_EQ(c.aliveIp, std::nullopt);
  // The panel sent the limit as the text "4", and it is still read as a number.
  EXPECT_EQ(c.deviceLimit, 4);
  EXPECT_TRUE(logged(u"心跳: 订阅返回里没有可用数据,这次没刷新套餐状态"_s));
  expectLogClean();
}

// The answer comes back after the user signed out: it changes nothing.
TEST_F(TimedJobs, HeartbeatAnsweredAfterSignOutIsDropped) {
  setAccount([](panel::Account &a) { a.aliveIp = 2; });
  VpnController &c = make();
  finish(c.loadNodes());
  const size_t before = hits("me/subscription");
  panel.addFault({.route = "me/subscription", .times = 1, .hold = true});
  Pending<bool> beat([](VpnController *c) -> QCoro::Task<bool> {
    co_await c->refreshAliveIp();
    co_return true;
  }(&c));
  // The request must have reached the panel before the sign-out, or the beat would not be caught
  // in mid-flight.
  ASSERT_TRUE(pumpUntil([&] { return hits("me/subscription") > before; }));
  finish(c.refreshAliveIp());
  EXPECT_EQ(hits("me/subscription"), before + 1) << "one request at a time";
  // Signing out comes before the release, so the held answer meets a changed account. Had it been
  // applied, aliveIp would be 2.
  finish(Store::clearAccountNodes());
  panel.releaseHeld();
  beat.finish();
  EXPECT_EQ(c.aliveIp, std::nullopt);
  EXPECT_TRUE(logged(u"心跳: 拿到数据时账号已经变了,丢弃"_s));
  // The flag has to be cleared on this path too, or no later beat would send a request.
  EXPECT_FALSE(c._aliveInFlight);
}

// The network retry is owed only when there are no lines at all AND the last
// load failed for the network (or a key that was not there yet).
TEST_F(TimedJobs, HeartbeatRetriesALoadOnlyWithoutLines) {
  struct Case {
    const char *name;
    bool empty;
    NodeError error;
    std::optional<SubCryptoReason> locked;
    bool refetch;
  };
  const Case cases[] = {
      {"no lines, network", true, NodeError::network, std::nullopt, true},
      {"lines, network", false, NodeError::network, std::nullopt, false},
      {"no lines, no error", true, NodeError::none, std::nullopt, false},
      {"no lines, key not there", true, NodeError::locked, SubCryptoReason::keyUnavailable, true},
      {"no lines, cannot decrypt", true, NodeError::locked, SubCryptoReason::decryptFailed, false},
  };
  VpnController &c = make();
  finish(c.loadNodes());
  const QList<ProxyNode> loaded = c.nodes;
  ASSERT_FALSE(loaded.isEmpty());
  for (const Case &k : cases) {
    // Each case puts the controller by hand into the state that a failed or good load would have
    // left.
    c.nodes = k.empty ? QList<ProxyNode>{} : loaded;
    c.nodeError = k.error;
    c._lockedReason = k.locked ? std::make_shared<const SubCryptoReason>(*k.locked) : nullptr;
    // Forgets the last retry; otherwise the 30-minute pause begun by the first case would block
    // the fourth.
    c._aliveRefetchAt.reset();
    const size_t subs = hits("sub");
    finish(c.refreshAliveIp());
    EXPECT_EQ(hits("sub") > subs, k.refetch) << k.name;
    if (k.refetch) {
      EXPECT_EQ(c.nodes.size(), loaded.size()) << k.name;
    }
  }
  // Within 30 minutes of a retry the next beat does not retry again.
  c.nodes.clear();
  c.nodeError = NodeError::network;
  c._lockedReason = nullptr;
  // The last case made no retry, so this beat is free to make one, and the pause counts from here.
  finish(c.refreshAliveIp());
  c.nodes.clear();
  c.nodeError = NodeError::network;
  // Counted after that retry. The failed state has been put back, so just the pause can hold the
  // next beat back.
  const size_t subs = hits("sub");
  clock.advance(Millis(10 * 60 * 1000));
  finish(c.refreshAliveIp());
  EXPECT_EQ(hits("sub"), subs);
  EXPECT_TRUE(logged(u"心跳: 上次是网络原因没拉到线路,补拉一次"_s));
}

TEST_F(TimedJobs, ResumeBeatsAtOnceOnlyWhenABeatIsOverdue) {
  VpnController &c = make();
  c.start();
  // The first beat has to be finished, because a beat still in flight would blur the times
  // compared below.
  ASSERT_TRUE(pumpUntil([&] { return c._lastAliveAt.has_value() && !c._aliveInFlight; }));
  const qint64 first = *c._lastAliveAt;
  c.pauseAlive();
  clock.advance(Millis(10000));
  c.resumeAlive();
  drainEvents();
  EXPECT_EQ(*c._lastAliveAt, first) << "10 s after a beat: no beat at once";
  // This is 309 s after the last beat but 299 s after the resume: the 300 s interval starts anew
  // with the resume.
  clock.advance(Millis(299000));
  EXPECT_EQ(*c._lastAliveAt, first);
  clock.advance(Millis(2000));
  EXPECT_GT(*c._lastAliveAt, first) << "a full interval after the resume";
  ASSERT_TRUE(pumpUntil([&] { return !c._aliveInFlight; }));
  c.pauseAlive();
  // 400 s is longer than the interval, so the next resume finds a beat overdue.
  clock.advance(Millis(400000));
  const qint64 second = *c._lastAliveAt;
  c.resumeAlive();
  drainEvents();
  EXPECT_GT(*c._lastAliveAt, second) << "overdue: a beat at once";
  ASSERT_TRUE(pumpUntil([&] { return !c._aliveInFlight; }));
}

TEST_F(TimedJobs, DailyRefreshOncePerDayAtTheBrandsTime) {
  clock.setWallMs(utc(2026, 3, 3, 1, 0));
  VpnController &c = make();
  finish(c.loadNodes());
  const size_t afterLoad = hits("sub");

  clock.setWallMs(utc(2026, 3, 3, 4, 1));
  daily();
  EXPECT_EQ(hits("sub"), afterLoad) << "the load at 01:00 was that day's refresh";

  clock.setWallMs(utc(2026, 3, 4, 3, 59));
  daily();
  EXPECT_EQ(hits("sub"), afterLoad) << "before 04:00";
  // One minute after the check that did nothing: the target minute itself already counts as due.
  clock.setWallMs(utc(2026, 3, 4, 4, 0));
  daily();
  EXPECT_EQ(hits("sub"), afterLoad + 1);
  EXPECT_TRUE(logged(u"订阅: 到点了(04:00),开始每日自动更新"_s));
  EXPECT_EQ(finish(Store::getSubRefreshDay()), u"2026-03-04"_s);
  daily();
  EXPECT_EQ(hits("sub"), afterLoad + 1) << "once a day";

  // A failed download retries after five minutes of the app's time, whatever
  // the wall clock does meanwhile.
  panel.addFault({.route = "sub", .times = -1, .drop = true});
  clock.setWallMs(utc(2026, 3, 5, 4, 10));
  daily();
  // Taken after the failure, as the failed attempt may have reached the panel too.
  const size_t afterFail = hits("sub");
  EXPECT_TRUE(logged(u"订阅: 每日自动更新没拉到(network),5 分钟后再试"_s));
  clock.setWallMs(utc(2026, 3, 5, 6, 0));  // the user sets the clock forward
  daily();
  EXPECT_EQ(hits("sub"), afterFail);
  panel.clearFaults();
  // Unlike the jump to 06:00, this lets the app's own time pass, and that is what the retry waits
  // for.
  clock.advance(Millis(5 * 60 * 1000));
  daily();
  EXPECT_GT(hits("sub"), afterFail);
  EXPECT_EQ(finish(Store::getSubRefreshDay()), u"2026-03-05"_s);

  // An account without a usable subscription is not asked again that day.
  panel.edit([&](panel::State &s) {
    for (auto &a : s.accounts)
      if (a.email == kEmail) a.links = {"nonsense"};
    return 0;
  });
  clock.setWallMs(utc(2026, 3, 6, 4, 0));
  daily();
  EXPECT_TRUE(logged(u"订阅: 每日自动更新——这个账号没有可用订阅,今天不再重试"_s));
  // The day is marked as done although nothing was loaded, which is what stops further attempts
  // until tomorrow.
  EXPECT_EQ(finish(Store::getSubRefreshDay()), u"2026-03-06"_s);
}

// 23:59 plus a jitter of 30 minutes is due at 23:59, not at 00:29 of the next day.
TEST_F(TimedJobs, DailyTargetStaysOnItsDay) {
  prefs->data.insert(u"pref_sub_refresh_jitter"_s, 30);
  VpnController &c = make(u"23:59"_s);
  // Marks the day before as refreshed, so the refresh of 3 March is still open in both checks.
  c._subRefreshDay = u"2026-03-02"_s;
  const size_t before = hits("sub");
  // One minute after 00:29: a target that had slid past midnight would fire here.
  clock.setWallMs(utc(2026, 3, 3, 0, 30));
  daily();
  EXPECT_EQ(hits("sub"), before) << "past midnight, before the day's target";
  clock.setWallMs(utc(2026, 3, 3, 23, 59));
  daily();
  EXPECT_EQ(hits("sub"), before + 1);
}

}  // namespace
