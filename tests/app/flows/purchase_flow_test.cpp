// Buying and paying against the panel stand-in: the confirmation sheet, the
// unpaid-order conflict, the payment attempts and the links a checkout may open.
#include "flows_fixture.h"

#include "account/logout_flow.h"
#include "ui/glass.h"
#include "ui/text.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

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

class PurchaseTest : public FlowTest {
 protected:
  Plan basic() { return shopPlan(1, QStringLiteral("Basic"), {{QStringLiteral("month_price"), 1500}}); }
  Pending<bool> startBuy() {
    return Pending<bool>(
        done(PurchaseFlow::buy(QPointer<QWidget>(&window), QStringLiteral("month_price"), basic(), recorder())));
  }
  Pending<bool> startPay(const std::string &tradeNo) {
    return Pending<bool>(done(PurchaseFlow::payOrder(QPointer<QWidget>(&window), recorder(), q(tradeNo))));
  }
  // Picks the first method the sheet still offers.
  void pickFirstUntried() {
    ASSERT_TRUE(waitFor([&] {
      OverlayRoute *r = top();
      if (!r) return false;
      for (GlassTappable *row : r->findChildren<GlassTappable *>())
        if (row->isEnabled()) return true;
      return false;
    }));
    for (GlassTappable *row : top()->findChildren<GlassTappable *>()) {
      if (!row->isEnabled()) continue;
      QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
      drainEvents();
      return;
    }
  }
  size_t checkouts() const { return hits("orders/pay"); }
};

// One refusing method is used without a sheet and ends the flow at once; five
// refusing methods get three tries and no closing line; a checkout that finds
// the order paid ends it; a QR offer moves on to the next method.
TEST_F(PurchaseTest, PaymentAttempts) {
  struct Case {
    const char *name;
    std::vector<panel::PayMethod> methods;
    size_t checkouts;
    bool allFailed;  // shopAllPaymentsFailed at the end
    bool gone;       // shopOrderGone
    bool paid;       // shopPaySuccessToast
  };
  const std::vector<Case> cases = {
      {"one refusing", {payMethod(1, "Card", "refuse", "通道维护中")}, 1, true, false, false},
      {"five refusing",
       {payMethod(1, "A", "refuse", "维护A"), payMethod(2, "B", "refuse", "维护B"),
        payMethod(3, "C", "refuse", "维护C"), payMethod(4, "D", "refuse", "维护D"),
        payMethod(5, "E", "refuse", "维护E")},
       3,
       false,
       false,
       false},
      {"already paid", {payMethod(1, "A", "refuse", "订单已支付"), payMethod(2, "B", "paid")}, 1, false, true, false},
      {"qr then paid", {payMethod(1, "QR", "qr"), payMethod(2, "Wallet", "paid")}, 2, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    panel.clearJournal();
    setMethods(c.methods);
    setBalance(1500);  // one order's worth
    const std::string trade = unpaidOrder(1000 + static_cast<int64_t>(&c - cases.data()));
    Pending<bool> flow = startPay(trade);
    for (size_t i = 0; i < c.checkouts && !flow.done(); ++i) {
      if (c.methods.size() > 1) pickFirstUntried();
      waitFor([&] { return checkouts() > i; });
      waitFor([&] { return flow.done() || !errors().isEmpty(); });
      pass(PurchaseFlow::kRetryPause + Millis(100));
    }
    EXPECT_TRUE(waitFor([&] { return flow.done(); }));
    EXPECT_EQ(checkouts(), c.checkouts);
    EXPECT_EQ(said(L()->shopAllPaymentsFailed()), c.allFailed);
    EXPECT_EQ(said(L()->shopOrderGone()), c.gone);
    EXPECT_EQ(said(L()->shopPaySuccessToast()), c.paid);
    EXPECT_EQ(balance(), c.paid ? 0 : 1500);
    if (c.paid) {
      EXPECT_TRUE(said(L()->shopQrNotSupported()));
    }
    if (c.methods.size() == 5) {
      EXPECT_EQ(errors().size(), qsizetype(3)) << texts().join(u'|').toStdString();
    }
    EXPECT_EQ(top(), nullptr);
  }
}

// An order already done, being opened or cancelled is not paid again.
TEST_F(PurchaseTest, TheOrderStatusDecidesFirst) {
  setMethods({payMethod(1, "A", "paid"), payMethod(2, "B", "paid")});
  for (const auto &[status, text] :
       std::vector<std::pair<int, QString>>{{1, L()->shopOrderActivating()}, {2, L()->shopOrderCanceledReorder()}}) {
    messages.clear();
    const std::string trade = unpaidOrder(600 + status);
    panel.edit([&](panel::State &s) {
      s.order(trade)->status = status;
      return 0;
    });
    Pending<bool> flow = startPay(trade);
    ASSERT_TRUE(waitFor([&] { return flow.done(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.back().text, text);
    EXPECT_EQ(messages.back().success, status == 1);
  }
  PurchaseFlow::setLastTradeNo(QStringLiteral("T603"));
  const std::string paid = unpaidOrder(603);
  panel.edit([&](panel::State &s) {
    s.order(paid)->status = 3;
    return 0;
  });
  Pending<bool> flow = startPay(paid);
  choose(L()->shopGotIt());  // the paid dialog
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::nullopt);
  EXPECT_EQ(checkouts(), 0u);
}

// A page that goes while its sheet is open ends the flow without a word.
TEST_F(PurchaseTest, APageGoneMidFlowEndsItQuietly) {
  auto *page = new QWidget(&window);
  Pending<bool> flow(
      done(PurchaseFlow::buy(QPointer<QWidget>(page), QStringLiteral("month_price"), basic(), recorder())));
  ASSERT_NE(waitTop(QStringLiteral("goPay")), nullptr);
  delete page;
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(panel.journal("orders").size(), 0u);
}

// The second sheet shows the method that just failed, disabled.
TEST_F(PurchaseTest, TheNextSheetMarksTheFailedMethod) {
  setMethods({payMethod(1, "A", "refuse", "维护A"), payMethod(2, "B", "refuse", "维护B")});
  Pending<bool> flow = startPay(unpaidOrder(5));
  pickFirstUntried();
  waitFor([&] { return !errors().isEmpty(); });
  pass(PurchaseFlow::kRetryPause + Millis(100));
  ASSERT_TRUE(waitFor([&] { return inTop(QStringLiteral("1")) != nullptr; }));
  EXPECT_FALSE(inTop(QStringLiteral("1"))->isEnabled());
  EXPECT_TRUE(inTop(QStringLiteral("2"))->isEnabled());
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(messages.back().text, L()->shopOrderKeptInOrders());
}

// The status request may not hold up payment: past 3 s it counts as unknown.
TEST_F(PurchaseTest, AStatusSlowerThanThreeSecondsLeadsToPayment) {
  setMethods({payMethod(1, "A", "paid"), payMethod(2, "B", "paid")});
  panel.addFault({.route = "orders/status", .hold = true});
  Pending<bool> flow = startPay(unpaidOrder(7));
  waitFor([&] { return hits("orders/status") > 0 && hits("orders/methods") > 0; });
  pumpUntil([] { return false; }, Millis(100));
  EXPECT_EQ(top(), nullptr);
  pass(PurchaseFlow::kStatusLimit + Millis(100));
  EXPECT_NE(waitTop(QStringLiteral("1")), nullptr);
  top()->dismiss();
  EXPECT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::optional<QString>(QStringLiteral("T7")));
  panel.releaseHeld();
}

// A balance payment the panel answers 20 s late, with a second base that
// would answer "order already paid": the late answer is taken, the payment
// never goes to the second base, and the user hears it was paid.
TEST_F(PurchaseTest, ALatePaymentAnswerIsWaitedForNotSentTwice) {
  panel.addBase("b");
  gw().setBases({base, q(panel.baseUrl("b"))});
  ASSERT_TRUE(waitFor([&] { return countLines(QStringLiteral("选定接口 #1")) == 1; }));
  setMethods({payMethod(2, "Balance", "paid")});
  setBalance(2000);
  panel.addFault({.route = "orders/pay", .hold = true});
  const std::string trade = unpaidOrder(21);
  Pending<bool> flow = startPay(trade);
  ASSERT_TRUE(waitFor([&] { return checkouts() == 1; }));
  EXPECT_EQ(orderStatus(trade), 3) << "the panel acts before it answers";
  pass(std::chrono::seconds(20), Millis(250));
  EXPECT_FALSE(flow.done());
  panel.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(checkouts(), 1u);
  EXPECT_EQ(panel.journal("orders/pay").front().base, "a");
  EXPECT_TRUE(said(L()->shopPaySuccessToast())) << texts().join(u'|').toStdString();
  EXPECT_FALSE(said(L()->shopOrderGone()));
  EXPECT_EQ(balance(), 500) << "¥15 taken once";
}

// A balance payment that base a answers with a page of its own (a proxy in
// front of the panel), with a second base and a ready web view at hand: the
// payment goes out once, to a alone, and the order's status tells what came
// of it: paid when the panel behind the page acted, else the method failed
// and the balance is as it was. A page that says 401 is no lost login.
TEST_F(PurchaseTest, APaymentAnsweredWithAPageGoesOnceAndAsksTheOrder) {
  panel.addBase("b");
  gw().setBases({base, q(panel.baseUrl("b"))});
  ASSERT_TRUE(waitFor([&] { return countLines(QStringLiteral("选定接口 #1")) == 1; }));
  testkit::RecordingPort page;
  QObject layer;
  QObject::connect(&gw().webFallback, &WebFallbackSignal::changed, &layer, [&](bool on) {
    if (on) {
      gw().bind(&page, base);
      gw().markReady();
    }
  });
  setMethods({payMethod(2, "Balance", "paid")});
  const struct {
    const char *name;
    bool acted;
    int status;
  } cases[] = {
      {"the panel behind the page acted", true, 200},
      {"nothing behind the page", false, 200},
      {"a page that says 401, the panel behind it acted", true, 401},
  };
  int64_t created = 23;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bool acted = c.acted;
    messages.clear();
    panel.clearJournal();
    setBalance(2000);
    panel.addFault({.base = "a",
                    .route = "orders/pay",
                    .times = 1,
                    .status = c.status,
                    .forward = acted,
                    .body = "<!DOCTYPE html><html><body>Redirecting...</body></html>"});
    const std::string trade = unpaidOrder(created++);
    Pending<bool> flow = startPay(trade);
    ASSERT_TRUE(waitFor([&] { return flow.done(); }));
    std::vector<std::string> bases;
    for (const auto &e : panel.journal("orders/pay")) bases.push_back(e.base);
    EXPECT_EQ(bases, std::vector<std::string>{"a"});
    EXPECT_EQ(std::count_if(page.scripts.begin(), page.scripts.end(),
                            [](const QString &js) { return js.contains(PortalApi::checkout()); }),
              0);
    EXPECT_EQ(hits("orders/status"), 2u);  // before the sheet, and after the page
    EXPECT_EQ(orderStatus(trade), acted ? 3 : 0);
    EXPECT_EQ(balance(), acted ? 500 : 2000);
    EXPECT_EQ(said(L()->shopPaySuccessToast()), acted) << texts().join(u'|').toStdString();
    EXPECT_FALSE(said(L()->shopOrderGone()));
    if (!acted) {
      EXPECT_TRUE(said(L()->shopAllPaymentsFailed()));
    }
    EXPECT_EQ(AuthLost::signal().value(), 0);
    EXPECT_FALSE(AuthLost::flagged());
    EXPECT_EQ(finish(Store::getToken()), token);
    panel.edit([&](panel::State &s) {
      s.order(trade)->status = 2;  // out of the way of the next one
      return 0;
    });
  }
  gw().releaseWeb(&page);
}

// A payment whose answer is lost (cut mid-answer after the panel acted): the
// order's status is asked before anything is said, and no other method is tried.
TEST_F(PurchaseTest, ALostPaymentAnswerAsksTheOrderFirst) {
  setMethods({payMethod(2, "Balance", "paid"), payMethod(3, "Other", "paid")});
  setBalance(5000);
  panel.addFault({.route = "orders/pay", .cutAt = 3});
  const std::string trade = unpaidOrder(22);
  Pending<bool> flow = startPay(trade);
  pickFirstUntried();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(checkouts(), 1u);
  EXPECT_EQ(hits("orders/status"), 2u);  // before the sheet, and after the lost answer
  EXPECT_EQ(messages.back().text, L()->shopPaySuccessToast()) << texts().join(u'|').toStdString();
  EXPECT_TRUE(messages.back().success);
  EXPECT_TRUE(errors().isEmpty()) << errors().join(u'|').toStdString();
  EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::nullopt);
  EXPECT_EQ(balance(), 3500) << "¥15 taken once";
}

// A payment answered with a page after the panel charged it, whose order's
// status cannot be read for a while: the user is told the outcome is not
// known and to look at Orders, no other method is offered, and the status is
// asked again until it can be read (paid: success), or until the watch ends
// (the same notice, last). Never an invitation to pay again.
TEST_F(PurchaseTest, AnUnknownPaymentOutcomeIsAskedForAndNeverInvitesAPayment) {
  setMethods({payMethod(2, "Balance", "paid"), payMethod(3, "Other", "paid")});
  const std::string unreadable = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>";
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable after a while" : "never readable");
    messages.clear();
    panel.clearFaults();
    panel.clearJournal();
    setBalance(5000);
    panel.addFault({.route = "orders/pay", .times = 1, .status = 200, .forward = true, .body = unreadable});
    const std::string trade = unpaidOrder(readable ? 31 : 32);
    Pending<bool> flow = startPay(trade);
    ASSERT_TRUE(waitFor([&] { return hits("orders/status") == 1; }));  // before the sheet, readable
    panel.addFault({.route = "orders/status", .times = readable ? 4 : -1, .status = 502, .body = unreadable});
    pickFirstUntried();
    const auto t0 = clock.elapsed();
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(250), Millis(250));
      return flow.done();
    }));
    const qint64 took = (clock.elapsed() - t0).count();
    EXPECT_EQ(checkouts(), 1u);
    EXPECT_EQ(balance(), 3500) << "¥15 taken once";
    EXPECT_EQ(orderStatus(trade), 3);
    EXPECT_TRUE(said(L()->shopPaymentOutcomeUnknown())) << texts().join(u'|').toStdString();
    EXPECT_FALSE(said(L()->shopOrderKeptInOrders()));
    EXPECT_TRUE(errors().isEmpty()) << errors().join(u'|').toStdString();
    EXPECT_EQ(top(), nullptr) << "no second sheet";
    if (readable) {
      EXPECT_EQ(hits("orders/status"), 1u + 5u);  // four unreadable, then paid
      EXPECT_EQ(messages.back().text, L()->shopPaySuccessToast());
      EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::nullopt);
    } else {
      EXPECT_EQ(messages.back().text, L()->shopPaymentOutcomeUnknown());
      EXPECT_FALSE(said(L()->shopPaySuccessToast()));
      EXPECT_GE(took, PurchaseFlow::kLostAnswerWatch.count() - PurchaseFlow::kLostAnswerPoll.count());
      EXPECT_LE(took, PurchaseFlow::kLostAnswerWatch.count() + 1000);
      EXPECT_EQ(PurchaseFlow::lastTradeNo(), q(trade));
    }
  }
}

// An order whose creation is answered with a page after the panel made it,
// or whose answer is cut short, is no failed order: the new unpaid order is
// looked for and paid, or, when the list cannot be read, the user is told it
// is kept in Orders. One order, never a second.
TEST_F(PurchaseTest, AnOrderThatMayExistIsNeverCalledFailed) {
  setMethods({payMethod(2, "Balance", "paid")});
  setBalance(1500);
  const std::string page = "<!DOCTYPE html><html><body>Redirecting...</body></html>";
  const auto orders = [&] { return panel.edit([&](panel::State &s) { return static_cast<int>(s.orders.size()); }); };
  const int before = orders();
  const auto ordersMade = [&] { return orders() - before; };

  panel.addFault({.route = "orders", .times = 1, .status = 200, .forward = true, .body = page});
  Pending<bool> flow = startBuy();
  press(QStringLiteral("goPay"));
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(ordersMade(), 1);
  EXPECT_EQ(panel.journal("orders/pay").size(), 1u);
  EXPECT_EQ(balance(), 0);
  EXPECT_EQ(messages.back().text, L()->shopPaySuccessToast()) << texts().join(u'|').toStdString();
  EXPECT_FALSE(said(L()->shopCreateOrderFailed()));

  // Cut short, and the list behind it unreadable too.
  messages.clear();
  panel.addFault({.route = "orders", .times = 1, .cutAt = 3});
  panel.addFault({.route = "orders", .times = 1, .status = 502, .body = page});
  Pending<bool> again = startBuy();
  press(QStringLiteral("goPay"));
  ASSERT_TRUE(waitFor([&] { return again.done(); }));
  EXPECT_EQ(ordersMade(), 2);
  EXPECT_EQ(messages.back().text, L()->shopOrderKeptInOrders()) << texts().join(u'|').toStdString();
  EXPECT_FALSE(messages.back().error);
  EXPECT_FALSE(said(L()->shopCreateOrderFailed()));
  EXPECT_EQ(panel.journal("orders/pay").size(), 1u);
}

// Nine payment methods in a short window: every row keeps its height and
// the list scrolls to the last one instead of squashing them all.
TEST_F(PurchaseTest, TheMethodSheetScrollsWhenItsRowsOutgrowTheWindow) {
  window.resize(420, 560);
  std::vector<panel::PayMethod> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(payMethod(i, "Method " + std::to_string(i), "paid"));
  setMethods(nine);
  Pending<bool> flow = startPay(unpaidOrder(31));
  ASSERT_NE(waitTop(QStringLiteral("9")), nullptr);
  pass(Millis(400));  // the sheet is up
  const QList<GlassTappable *> rows = top()->findChildren<GlassTappable *>();
  ASSERT_EQ(rows.size(), 9);
  for (GlassTappable *row : rows)
    EXPECT_GE(row->height(), row->sizeHint().height()) << row->objectName().toStdString() << " is squashed";
  auto *list = top()->findChild<QScrollArea *>(QStringLiteral("paymentMethodRows"));
  ASSERT_NE(list, nullptr);
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  list->ensureWidgetVisible(rows.last());
  drainEvents();
  const QPoint last = rows.last()->mapTo(list->viewport(), QPoint(0, rows.last()->height()));
  EXPECT_LE(last.y(), list->viewport()->height()) << "the last method can be scrolled to";
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
}

// Blanks in the coupon field are no coupon: not checked, not sent.
TEST_F(PurchaseTest, ABlankCouponIsNeitherCheckedNorSent) {
  setMethods({payMethod(1, "A", "paid")});
  setBalance(1500);
  Pending<bool> flow = startBuy();
  auto *field = waitTop<QLineEdit>(QStringLiteral("coupon"));
  ASSERT_NE(field, nullptr);
  field->setText(QStringLiteral("   "));
  press(QStringLiteral("verify"));
  press(QStringLiteral("goPay"));
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(hits("coupons/check"), 0u);
  const auto posts = panel.journal("orders");
  ASSERT_FALSE(posts.empty());
  bool sawPost = false;
  for (const auto &e : posts) {
    if (e.method != "POST") continue;
    sawPost = true;
    EXPECT_FALSE(e.body.find("coupon_code") != std::string::npos) << e.body;
  }
  EXPECT_TRUE(sawPost);
  EXPECT_TRUE(said(L()->shopPaySuccessToast()));
}

// A coupon that is there goes to the check and into the order.
TEST_F(PurchaseTest, ACouponIsCheckedAndSent) {
  panel.edit([](panel::State &s) {
    panel::Coupon c;
    c.code = "MINUS5";
    c.name = "减5元";
    c.value = 500;
    s.coupons.push_back(c);
    return 0;
  });
  setMethods({payMethod(1, "A", "paid")});
  Pending<bool> flow = startBuy();
  waitTop<QLineEdit>(QStringLiteral("coupon"))->setText(QStringLiteral(" MINUS5 "));
  press(QStringLiteral("verify"));
  ASSERT_TRUE(waitFor([&] { return hits("coupons/check") == 1; }));
  ASSERT_TRUE(waitFor([&] {
    auto *m = inTop<TextView>(QStringLiteral("couponMessage"));
    return m && m->isVisibleTo(top()) && !m->text().isEmpty();
  }));
  press(QStringLiteral("goPay"));
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  bool sent = false;
  for (const auto &e : panel.journal("orders"))
    if (e.method == "POST") sent = e.field("coupon_code") == "MINUS5";
  EXPECT_TRUE(sent);
}

// The conflict: by name when the last order is known, else through the list;
// the new order then goes straight to payment.
TEST_F(PurchaseTest, CancelOldAndReorder) {
  setMethods({payMethod(1, "A", "paid")});
  setBalance(3000);  // two orders of ¥15
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "by name" : "by list");
    messages.clear();
    panel.clearJournal();
    const std::string old = unpaidOrder(known ? 100 : 200);
    if (known) {
      PurchaseFlow::setLastTradeNo(q(old));
    } else {
      PurchaseFlow::setLastTradeNo(QStringLiteral("T-gone"));
    }
    Pending<bool> flow = startBuy();
    press(QStringLiteral("goPay"));
    choose(L()->shopCancelOldAndReorder());
    ASSERT_TRUE(waitFor([&] { return flow.done(); }));
    EXPECT_EQ(orderStatus(old), 2);
    const auto cancels = panel.journal("orders/cancel");
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(cancels.front().field("trade_no"), known ? old : "T-gone");
    EXPECT_EQ(countLines(QStringLiteral("点名没成功")) > 0, !known);
    EXPECT_TRUE(said(L()->shopPaySuccessToast())) << texts().join(u'|').toStdString();
    diagLog.clear();
  }
}

// Going to pay the old order: the newest of several, or a clear message.
TEST_F(PurchaseTest, ResumeThePendingOrder) {
  setMethods({payMethod(1, "A", "paid")});
  setBalance(1500);
  unpaidOrder(300);
  const std::string newest = unpaidOrder(400);
  Pending<bool> flow = startBuy();
  press(QStringLiteral("goPay"));
  choose(L()->shopGoPayThatOne());
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  ASSERT_FALSE(panel.journal("orders/pay").empty());
  EXPECT_EQ(panel.journal("orders/pay").front().field("trade_no"), newest);

  // The panel refuses with the conflict, yet lists no unpaid order.
  messages.clear();
  panel.addFault({.route = "orders",
                  .times = 1,
                  .status = 400,
                  .body = {{"message", "您有未付款或开通中的订单,请稍后再试或将其取消"}}});
  panel.edit([](panel::State &s) {
    s.orders.clear();
    return 0;
  });
  Pending<bool> again = startBuy();
  press(QStringLiteral("goPay"));
  choose(L()->shopGoPayThatOne());
  ASSERT_TRUE(waitFor([&] { return again.done(); }));
  EXPECT_EQ(messages.back().text, L()->shopPendingOrderNotFound());
  EXPECT_TRUE(messages.back().error);
}

// Dismissing the conflict dialog keeps the old order; another refusal is shown.
TEST_F(PurchaseTest, OtherRefusalsAndAKeptOrder) {
  unpaidOrder(500);
  Pending<bool> flow = startBuy();
  press(QStringLiteral("goPay"));
  waitFor([&] { return action(L()->shopGoPayThatOne()) != nullptr; });
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_EQ(messages.back().text, L()->shopKeptOldOrder());

  messages.clear();
  panel.addFault({.route = "orders", .times = 1, .status = 400, .body = {{"message", "该套餐已售罄"}}});
  Pending<bool> refused = startBuy();
  press(QStringLiteral("goPay"));
  ASSERT_TRUE(waitFor([&] { return refused.done(); }));
  EXPECT_EQ(messages.back().text, QStringLiteral("该套餐已售罄"));
  EXPECT_TRUE(messages.back().error);
}

// Only https, http on the panel's own bases and the payment apps' schemes
// leave the app.
TEST_F(PurchaseTest, TheLinkAllowList) {
  const QString own = base + QStringLiteral("/pay/T1?method=1");
  const std::vector<std::pair<QString, bool>> cases = {
      {QStringLiteral("https://pay.example.com/c?x=1"), true},
      {QStringLiteral("HTTPS://PAY.EXAMPLE.COM/"), true},
      {own, true},
      {QStringLiteral("http://evil.example.com/pay"), false},
      {QStringLiteral("alipays://platformapi/startapp?x=1"), true},
      {QStringLiteral("ALIPAYS://platformapi"), true},
      {QStringLiteral("weixin://wxpay/bizpayurl?pr=1"), true},
      {QStringLiteral("file:///etc/passwd"), false},
      {QStringLiteral("smb://host/share"), false},
      {QStringLiteral("javascript:alert(1)"), false},
      {QStringLiteral("data:text/html,<b>x</b>"), false},
      {QStringLiteral("quillonpay://pay?trade_no=1"), false},
      {QStringLiteral("https://"), false},
      {QString(), false},
  };
  for (const auto &[url, allowed] : cases) EXPECT_EQ(PurchaseFlow::linkAllowed(url), allowed) << url.toStdString();
}

// A checkout answer that names a file is refused like an app that is missing.
TEST_F(PurchaseTest, AForgedLinkIsNeverOpened) {
  setMethods({payMethod(1, "Evil", "scheme", "", "file:///etc/passwd")});
  Pending<bool> flow = startPay(unpaidOrder(9));
  ASSERT_TRUE(waitFor([&] { return flow.done(); }));
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(errors().contains(L()->shopPayAppOpenFailed()));
  EXPECT_GT(countLines(QStringLiteral("支付页: 拒绝打开 file 链接")), 0);

  // The panel's own payment page opens in the browser.
  messages.clear();
  setMethods({payMethod(1, "Web", "url")});
  Pending<bool> web = startPay(unpaidOrder(10));
  ASSERT_TRUE(waitFor([&] { return web.done(); }));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_TRUE(opened.first().startsWith(base + QStringLiteral("/pay/")));
  EXPECT_EQ(messages.back().text, L()->shopPaidHint());
}

// The order a previous account left unpaid is not that of the next one.
TEST_F(PurchaseTest, TheLastOrderIsForgottenAtLogoutAndAccountChange) {
  PurchaseFlow::setLastTradeNo(QStringLiteral("T1"));
  Pending<bool> out(LogoutFlow::_performLogout(QPointer<QWidget>(&window), {}, nullptr, false));
  ASSERT_TRUE(waitFor([&] { return out.done(); }));
  EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::nullopt);

  PurchaseFlow::setLastTradeNo(QStringLiteral("T2"));
  finish(Store::clearAccountNodes());  // a sign-in of another account does this
  EXPECT_EQ(PurchaseFlow::lastTradeNo(), std::nullopt);
}

// The refresh after a payment: 2, 4 and 8 s apart while the plan looks old.
TEST_F(PurchaseTest, TheRefreshAfterPayment) {
  panel.edit([](panel::State &s) {
    s.account(kEmail)->u = s.account(kEmail)->transferEnable;
    s.account(kEmail)->d = 0;
    return 0;
  });
  const qint64 start = clock.elapsed().count();
  runNet(PurchaseFlow::_refreshAfterPaid());
  const auto refreshes = panel.journal("me/subscription");
  EXPECT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(loggedAt(QStringLiteral("交给连接前复核兜底")) - start >= 14000, true);

  panel.clearJournal();
  panel.edit([](panel::State &s) {
    s.account(kEmail)->u = 0;
    return 0;
  });
  const qint64 again = clock.elapsed().count();
  runNet(PurchaseFlow::_refreshAfterPaid());
  EXPECT_EQ(panel.journal("me/subscription").size(), 1u);
  const qint64 at = loggedAt(QStringLiteral("支付: 套餐已刷新到位"));
  EXPECT_GE(at - again, 2000);
  EXPECT_LT(at - again, 6000);
}

}  // namespace
}  // namespace quillon
