// The connect's plan re-check against the panel stand-in: a plan that forbids
// connecting keeps forbidding on every tap, a renewed plan lets the connect
// through and fetches the lines again; and the subscription URL typed by hand.
#include "account_fixture.h"
#include "fake_tunnel.h"
#include "l10n/loc.h"
#include "native_text.h"
#include "services/vpn_controller.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

class PlanRecheck : public AccountTest {
 protected:
  PlanRecheck() {
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    setL(lookupAppLoc(AppLocale::parse(u"en"_s)));
  }
  ~PlanRecheck() override {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
    setL(nullptr);
  }

  VpnController &make(bool withPanel = true) {
    finish(Store::setAutoFastest(false));
    BrandConfig brand;
    if (withPanel) brand.apiBases = {base};
    ctl = new VpnController(brand);
    ctl->start();
    advance(Millis(10));
    return *ctl;
  }
  // The start's own node load; then the plan runs out (the panel then lists
  // no lines) and the controller learns it.
  void usedUp() {
    ASSERT_TRUE(pumpUntil([this] { return !ctl->nodesLoad && !ctl->nodes.isEmpty(); }, Millis(15000)));
    setUsed(100LL << 30);
    ASSERT_TRUE(finish(ctl->refreshSubscriptionNow()));
  }
  void setUsed(int64_t bytes) {
    panel.edit([&](panel::State &s) {
      for (auto &a : s.accounts)
        if (a.email == kEmail) a.u = bytes;
      return 0;
    });
  }
  // A tap on Connect, to its answer: the panel answers in real time, the
  // host's tunnel model in virtual time.
  ConnectResult tap() {
    Pending<ConnectResult> p(ctl->connect());
    for (int i = 0; i < 2000 && !p.done(); ++i) {
      advance(Millis(50));
      pumpUntil([&] { return p.done(); }, Millis(5));
    }
    return p.finish();
  }
  int starts() const { return host.callCount(host::kVpnChannel, host::vpn::start); }
  bool logged(const QString &part) const {
    for (const QString &l : diagLog)
      if (l.contains(part)) return true;
    return false;
  }

  FakeTunnel tunnel{host};
  VpnController *ctl = nullptr;
};

// The first refusal used to hand the controller's own plan status out and leave
// it empty: the second tap then started the tunnel on a used-up plan, and the
// reminder had nothing to show.
TEST_F(PlanRecheck, AUsedUpPlanRefusesEveryTapAndKeepsItsStatus) {
  VpnController &c = make();
  usedUp();
  ASSERT_TRUE(c.planStatus);
  ASSERT_EQ(c.planStatus->alert, PlanAlert::trafficExhausted);
  const size_t asked = hits("me/subscription");

  for (int n = 1; n <= 3; ++n) {
    const ConnectResult r = tap();
    ASSERT_EQ(r.kind, ConnectResult::Kind::planBlocked) << "tap " << n;
    ASSERT_TRUE(r.status) << "tap " << n;
    EXPECT_EQ(r.status->alert, PlanAlert::trafficExhausted) << "tap " << n;
    ASSERT_TRUE(c.planStatus) << "the reminder reads it after tap " << n;
    EXPECT_EQ(c.planStatus->alert, PlanAlert::trafficExhausted);
    EXPECT_EQ(c.planStatus->used, 100LL << 30);
    EXPECT_FALSE(c.busy);
    EXPECT_FALSE(c.planRechecking);
  }
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(hits("me/subscription"), asked + 1) << "taps within 5 s share one re-check";
  EXPECT_TRUE(logged(u"连接被拦:trafficExhausted(已用 "_s));

  advance(Millis(6000));
  EXPECT_EQ(tap().kind, ConnectResult::Kind::planBlocked);
  EXPECT_EQ(hits("me/subscription"), asked + 2) << "a re-check older than 5 s asks again";
  EXPECT_EQ(starts(), 0);
}

// After a renewal the next tap connects, and the lines are fetched again once
// (the blocked plan may have hidden them).
TEST_F(PlanRecheck, ARenewedPlanConnectsAndFetchesTheLinesAgain) {
  VpnController &c = make();
  usedUp();
  ASSERT_EQ(tap().kind, ConnectResult::Kind::planBlocked);
  ASSERT_EQ(tap().kind, ConnectResult::Kind::planBlocked);
  const size_t downloads = hits("sub");

  setUsed(1LL << 30);
  advance(Millis(6000));
  const ConnectResult r = tap();
  EXPECT_EQ(r.kind, ConnectResult::Kind::started);
  EXPECT_EQ(starts(), 1);
  ASSERT_TRUE(c.planStatus);
  EXPECT_EQ(c.planStatus->alert, PlanAlert::none);
  EXPECT_TRUE(logged(u"连接前复核:套餐已恢复正常,放行"_s));
  EXPECT_TRUE(logged(u"订阅: 套餐恢复正常,补拉一次线路"_s));
  ASSERT_TRUE(pumpUntil([&] { return hits("sub") > downloads; }, Millis(15000)));
  EXPECT_EQ(hits("sub"), downloads + 1);
}

// Without fresh data the status blocks only while it is at most 10 minutes old.
TEST_F(PlanRecheck, AnUnreachablePanelBlocksOnlyOnRecentData) {
  VpnController &c = make();
  usedUp();
  panel.addFault({.route = "me/subscription", .times = -1, .status = 502, .body = "<html>down</html>"});
  EXPECT_EQ(tap().kind, ConnectResult::Kind::planBlocked);
  EXPECT_TRUE(logged(u",数据尚新)"_s));

  advance(Millis(11 * 60 * 1000));
  EXPECT_EQ(tap().kind, ConnectResult::Kind::started);
  EXPECT_TRUE(logged(u"连接前复核:刷不到新数据,而手上这份已经 11 分钟 —— 不拦了,让用户自己试"_s));
  EXPECT_EQ(starts(), 1);
}

// A subscription URL typed by hand (no panel): the list, the stored URL, the
// message; a failed download keeps the list and says why in the interface's
// language.
TEST_F(PlanRecheck, AHandTypedSubscriptionUrl) {
  VpnController &c = make(false);
  finish(c.updateSubscription(u"   "_s));
  EXPECT_EQ(c.message, L()->vpnSubUrlRequired());
  EXPECT_TRUE(c.nodes.isEmpty());

  finish(c.updateSubscription(u"  "_s + subUrl + u" "_s));
  ASSERT_EQ(c.nodes.size(), 3);
  EXPECT_EQ(c.nodes.at(1).name, u"B b"_s);
  EXPECT_EQ(c.subUrl, subUrl);
  EXPECT_EQ(finish(Store::getSub()), subUrl);
  EXPECT_EQ(c.message, L()->vpnSubUpdatedCount(3));
  EXPECT_FALSE(c.updatingSub);
  finish(c.select(2));

  // The selected node leaves the list: the message names it and the new pick.
  links = {"trojan://p@127.0.0.1:1#A", "ss://YWVzLTEyOC1nY206cA@127.0.0.1:2#B%20b"};
  panel.edit([&](panel::State &s) {
    for (auto &a : s.accounts)
      if (a.email == kEmail) a.links = links;
    return 0;
  });
  finish(c.updateSubscription(subUrl));
  ASSERT_EQ(c.nodes.size(), 2);
  EXPECT_EQ(c.message, L()->vpnSubUpdatedCount(2) + u'\n' + L()->homeSubNodeGoneBody(u"C"_s, c.nodeName()));

  panel.addFault({.route = "sub", .times = -1, .status = 404, .body = "<html>gone</html>"});
  finish(c.updateSubscription(subUrl));
  EXPECT_EQ(c.nodes.size(), 2) << "a failed download keeps the list";
  EXPECT_TRUE(c.message.startsWith(u"Fetch failed: "_s)) << c.message.toStdString();
  EXPECT_FALSE(NativeText::hasHan(c.message)) << c.message.toStdString();
  EXPECT_TRUE(logged(u"订阅拉取失败(手动填的地址):"_s));
  EXPECT_EQ(starts(), 0);
}

}  // namespace
