// Logout and renew against the panel stand-in and the fake host's tunnel.
#include "flows_fixture.h"

#include "account/logout_flow.h"
#include "account/renew_flow.h"
#include "airport_gateway.h"
#include "core/host_methods.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::FlowTest;
using testkit::Pending;
using testkit::pumpUntil;

QCoro::Task<bool> done(QCoro::Task<> task) {
  co_await task;
  co_return true;
}

class LogoutTest : public FlowTest {
 protected:
  LogoutTest() { LogoutFlow::resetForTesting(); }
  ~LogoutTest() override { LogoutFlow::resetForTesting(); }

  Pending<bool> logout(bool authLost) {
    return Pending<bool>(LogoutFlow::_performLogout(
        QPointer<QWidget>(&window), [this] { ++signedOut; }, nullptr, authLost));
  }
  // Runs virtual time until every pending logout ended (the tunnel's stop
  // waits up to 8 s of it).
  void until(const std::function<bool()> &done) {
    for (int i = 0; i < 400 && !done(); ++i) pass(Millis(50), Millis(50));
    ASSERT_TRUE(done());
  }
  QString storedToken() { return finish(Store::getToken()); }
  int stops() const { return host.callCount(host::kVpnChannel, host::vpn::stop); }

  int signedOut = 0;
};

// A lost login never signs out under a tunnel that stays up (no way to stop
// it from the sign-in screen); the user's own logout does.
TEST_F(LogoutTest, ALostLoginKeepsTheLoginWhileTheTunnelStaysUp) {
  tunnel.startForeign(testkit::FakeTunnel::Foreign::User);
  Pending<bool> lost = logout(true);
  ASSERT_TRUE(waitFor([&] { return top() != nullptr; }));  // the waiting dialog
  until([&] { return lost.done(); });
  EXPECT_FALSE(lost.get());
  EXPECT_EQ(top(), nullptr);
  EXPECT_EQ(storedToken(), token);
  EXPECT_EQ(signedOut, 0);
  EXPECT_GE(clock.elapsed().count(), 8000);
  EXPECT_GT(countLines(QStringLiteral("隧道没确认断下来")), 0);
  EXPECT_FALSE(LogoutFlow::expiredNotice());

  Pending<bool> user = logout(false);
  until([&] { return user.done(); });
  EXPECT_TRUE(user.get());
  EXPECT_EQ(storedToken(), QString());
  EXPECT_EQ(signedOut, 1);
  EXPECT_FALSE(LogoutFlow::expiredNotice());
}

// Two logouts at once are one run; a user's logout that joined a lost-login
// run which kept the login runs again as the user's.
TEST_F(LogoutTest, OneLogoutAtATime) {
  Pending<bool> first = logout(false);
  Pending<bool> second = logout(true);
  until([&] { return first.done() && second.done(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(signedOut, 1);
  EXPECT_EQ(stops(), 1);

  finish(Store::saveAuth(token, q(kEmail)));
  tunnel.startForeign(testkit::FakeTunnel::Foreign::User);
  Pending<bool> lost = logout(true);
  Pending<bool> user = logout(false);
  until([&] { return lost.done() && user.done(); });
  EXPECT_FALSE(lost.get());
  EXPECT_TRUE(user.get());
  EXPECT_EQ(stops(), 3);
  EXPECT_EQ(signedOut, 2);
  EXPECT_EQ(storedToken(), QString());
}

// Only a lost-login logout leaves the sign-in screen its notice, once.
TEST_F(LogoutTest, TheExpiredNoticeFollowsALostLoginOnly) {
  Pending<bool> user = logout(false);
  until([&] { return user.done(); });
  EXPECT_FALSE(LogoutFlow::takeExpiredNotice());

  finish(Store::saveAuth(token, q(kEmail)));
  Pending<bool> lost = logout(true);
  until([&] { return lost.done(); });
  EXPECT_TRUE(lost.get());
  EXPECT_TRUE(LogoutFlow::takeExpiredNotice());
  EXPECT_FALSE(LogoutFlow::takeExpiredNotice());
}

// The cleanup runs in its order; the support chat's failure is ignored, the
// login's failure is passed on with the dialog gone and the flight cleared.
TEST_F(LogoutTest, CleanupOrderAndFailures) {
  host.on(host::kSupportChannel, host::support::reset,
          testkit::FakeAnswer::error(QStringLiteral("boom"), QStringLiteral("no chat")));
  finish(Store::saveRunningSnapshot(Json::object({{"a", 1}}), Store::accountEpoch()));
  const Store::Epoch before = Store::accountEpoch();
  prefs->writes.clear();
  Pending<bool> user = logout(false);
  until([&] { return user.done(); });
  EXPECT_TRUE(user.get());
  EXPECT_GT(Store::accountEpoch(), before);
  const QStringList w = prefs->writes;
  const auto at = [&](const QString &what) { return w.indexOf(what); };
  ASSERT_GE(at(QStringLiteral("remove running_snapshot")), 0) << w.join(u',').toStdString();
  EXPECT_LT(at(QStringLiteral("remove running_snapshot")), at(QStringLiteral("remove nodes")));
  EXPECT_LT(at(QStringLiteral("remove nodes")), at(QStringLiteral("remove plan_alert_shown")));
  EXPECT_EQ(host.callCount(host::kSupportChannel, host::support::reset), 1);

  finish(Store::saveAuth(token, q(kEmail)));
  prefs->failWrites = true;
  Pending<bool> failing = logout(false);
  until([&] { return failing.done(); });
  EXPECT_THROW(failing.get(), std::exception);
  EXPECT_EQ(top(), nullptr);
  EXPECT_FALSE(LogoutFlow::running());
  EXPECT_EQ(signedOut, 1);
}

// The user's logout asks first; cancelling does nothing.
TEST_F(LogoutTest, TheUsersLogoutAsksFirst) {
  Pending<bool> no(done(runLogout(
      QPointer<QWidget>(&window), [this] { ++signedOut; }, nullptr)));
  choose(L()->cancel());
  ASSERT_TRUE(waitFor([&] { return no.done(); }));
  EXPECT_EQ(stops(), 0);

  Pending<bool> yes(done(runLogout(
      QPointer<QWidget>(&window), [this] { ++signedOut; }, nullptr)));
  choose(L()->meLogoutAction());
  until([&] { return yes.done(); });
  EXPECT_EQ(signedOut, 1);
}

class RenewTest : public FlowTest {
 protected:
  Pending<bool> renew(qint64 planId, QWidget *context = nullptr) {
    QWidget *c = context ? context : &window;
    return Pending<bool>(done(runRenew(
        QPointer<QWidget>(c), [this] { ++plansOpened; }, planId, recorder())));
  }
  int plansOpened = 0;
};

TEST_F(RenewTest, NoPlanGoesToThePlansPageWithoutARequest) {
  panel.clearJournal();
  Pending<bool> flow = renew(0);
  ASSERT_TRUE(flow.done());
  EXPECT_EQ(plansOpened, 1);
  EXPECT_TRUE(panel.journal().empty());
}

// One price: straight to the renew confirmation, then the purchase sheet.
TEST_F(RenewTest, ASinglePriceSkipsThePicker) {
  Pending<bool> flow = renew(2);
  choose(L()->shopConfirmOrderTitle());
  EXPECT_NE(waitTop(QStringLiteral("coupon")), nullptr);
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(hits("orders") > 0, true);  // the last period was asked for
}

// Several prices: the picker, then the confirmation with the chosen period.
TEST_F(RenewTest, SeveralPricesOpenThePicker) {
  Pending<bool> flow = renew(1);
  press(QStringLiteral("planPeriodChoice:1:year_price"));
  ASSERT_NE(waitTop(QStringLiteral("price")), nullptr);
  EXPECT_EQ(inTop<TextView>(QStringLiteral("price"))->text(), QStringLiteral("¥150"));
  choose(L()->cancel());
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(panel.journal("coupons/check").size(), 0u);
}

// The period paid last time comes first, marked "same as last", also when the
// order list was read from its cache just before (such a read once emptied it).
TEST_F(RenewTest, ThePeriodPaidLastComesFirst) {
  panel.edit([&](panel::State &s) {
    const std::pair<const char *, int64_t> paid[] = {{"month_price", 100}, {"year_price", 200}};
    for (const auto &[period, at] : paid) {
      panel::Order o;
      o.tradeNo = "L" + std::to_string(at);
      o.email = kEmail;
      o.planId = 1;
      o.period = period;
      o.totalAmount = 1500;
      o.status = 3;
      o.createdAt = at;
      s.orders.push_back(o);
    }
    return 0;
  });
  for (int read = 0; read < 2; ++read) {  // the orders page: its load, then a refresh
    Pending<std::optional<QList<Order>>> list(V2Board::fetchOrdersOrNull());
    ASSERT_TRUE(waitFor([&] { return list.done(); }));
    ASSERT_EQ(list.get().value_or(QList<Order>()).size(), 2);
  }
  Pending<bool> flow = renew(1);
  ASSERT_NE(waitTop(QStringLiteral("planPeriodChoice:1:year_price")), nullptr);
  QStringList rows;
  for (QWidget *w : top()->findChildren<QWidget *>())
    if (w->objectName().startsWith(u"planPeriodChoice:1:")) rows << w->objectName().section(u':', 2);
  EXPECT_EQ(rows, (QStringList{QStringLiteral("year_price"), QStringLiteral("month_price")}));
  QWidget *first = inTop(QStringLiteral("planPeriodChoice:1:year_price"));
  bool marked = false;
  for (TextView *t : first->findChildren<TextView *>()) marked |= t->text() == L()->meRenewSameAsLast();
  EXPECT_TRUE(marked);
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
}

// A plan the shop no longer sells: the message, then the plans page 900 ms
// later, unless the page went meanwhile.
TEST_F(RenewTest, APlanOffTheShelf) {
  Pending<bool> flow = renew(3);
  ASSERT_TRUE(waitFor([&] { return !messages.empty(); }));
  EXPECT_EQ(messages.back().text, L()->mePlanOffShelf());
  EXPECT_EQ(plansOpened, 0);
  pass(RenewFlow::kPlansPageDelay + Millis(50));
  EXPECT_TRUE(flow.done());
  EXPECT_EQ(plansOpened, 1);

  auto *page = new QWidget(&window);
  Pending<bool> gone = renew(3, page);
  ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
  delete page;
  pass(RenewFlow::kPlansPageDelay + Millis(50));
  EXPECT_EQ(plansOpened, 1);
}

TEST_F(RenewTest, PlansThatCannotBeFetched) {
  panel.addFault({.route = "plans", .status = 500, .body = {{"message", "x"}}});
  Pending<bool> flow = renew(1);
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, L()->mePlanFetchFailed());
}

}  // namespace
}  // namespace quillon
