// End to end on the plans page: a plan bought with a coupon through the real
// purchase flow, paid through the URL the checkout answers (the system opener
// records it, the test's "browser" loads it), and the order seen paid.
#include "flows_fixture.h"

#include "plans_page.h"
#include "ui/text.h"
#include "ui/toasts.h"

#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace testkit;
using namespace Qt::StringLiterals;

class PlansPurchaseTest : public FlowTest {
 protected:
  PlansPurchaseTest() { PlansPage::resetForTesting(); }
  ~PlansPurchaseTest() override { delete page; }

  PlansPage *page = nullptr;
};

TEST_F(PlansPurchaseTest, BuyWithACouponPayThroughTheLinkAndTheOrderIsPaid) {
  panel.edit([](panel::State &s) {
    s.coupons.push_back({"MINUS5", "减5元", 1, 500});
    return 0;
  });
  setMethods({{1, "Card", "", "refuse", "通道维护中"}, {2, "Web", "", "url"}});
  page = new PlansPage(0, &window);
  page->setGeometry(window.rect());
  page->show();
  ASSERT_TRUE(waitFor([this] { return !page->isLoading() && page->cardFor(2) != nullptr; }));

  // Solo is sold by the quarter alone: the period sheet offers that one row.
  auto *buy = page->findChild<QAbstractButton *>(u"planBuy:2"_s);
  ASSERT_NE(buy, nullptr);
  QTest::mouseClick(buy, Qt::LeftButton);
  QTest::mouseClick(buy, Qt::LeftButton);
  EXPECT_TRUE(page->isBuying());
  const QString quarter = u"planPeriodChoice:2:quarter_price"_s;
  ASSERT_TRUE(waitFor([&] { return inTop(quarter) != nullptr; }));
  QTest::mouseClick(inTop(quarter), Qt::LeftButton, {}, QPoint(20, 10));
  waitTop<QLineEdit>(u"coupon"_s)->setText(u"MINUS5"_s);
  press(u"verify"_s);
  ASSERT_TRUE(waitFor([&] { return hits("coupons/check") == 1; }));
  press(u"goPay"_s);

  // Two methods: the sheet; the web one answers a link.
  ASSERT_TRUE(waitFor([&] { return inTop(u"2"_s) != nullptr; }));
  QTest::mouseClick(inTop(u"2"_s), Qt::LeftButton, {}, inTop(u"2"_s)->rect().center());
  ASSERT_TRUE(waitFor([&] { return !opened.isEmpty() && !page->isBuying(); }));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(page->toasts()->current()->text, L()->shopPaidHint());

  std::string tradeNo;
  int orders = 0;
  for (const auto &e : panel.journal("orders")) {
    if (e.method != "POST") continue;
    ++orders;
    EXPECT_EQ(e.field("coupon_code"), "MINUS5");
    EXPECT_EQ(e.field("plan_id"), "2");
    EXPECT_EQ(e.field("period"), "quarter_price");
  }
  EXPECT_EQ(orders, 1);  // the double click bought once
  panel.edit([&](panel::State &s) {
    tradeNo = s.orders.back().tradeNo;
    EXPECT_EQ(s.orders.back().totalAmount, 3900 - 500);
    return 0;
  });
  EXPECT_EQ(orderStatus(tradeNo), 0);

  // The browser loads the payment page, which completes the order.
  QNetworkAccessManager browser;
  QNetworkReply *reply = browser.get(QNetworkRequest(QUrl(opened.first())));
  ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  reply->deleteLater();
  EXPECT_EQ(orderStatus(tradeNo), 3);
  const std::optional<qint64> status = Pending<std::optional<qint64>>(V2Board::orderStatus(q(tradeNo))).finish();
  EXPECT_EQ(status, std::optional<qint64>(3));
}

// Paying from the balance at the panel stand-in, which takes the amount from
// it: the balance card falls by the price; an order above what is left is
// refused with the panel's own words, the sheet offers another method, and
// the balance and the order stay as they were.
TEST_F(PlansPurchaseTest, TheBalancePaysWhatItHoldsAndTheCardFollows) {
  setMethods({{1, "Web", "", "url"}, {2, "余额支付", "", "paid"}});
  setBalance(5000);
  page = new PlansPage(0, &window);
  page->setGeometry(window.rect());
  page->show();
  const auto card = [this] {
    auto *amount = page->findChild<TextView *>(u"plansBalanceAmount"_s);
    return amount != nullptr && amount->isVisibleTo(page) ? amount->text() : QString();
  };
  ASSERT_TRUE(waitFor([&] { return !page->isLoading() && card() == u"¥50"_s; }));
  const auto current = [this] { return page->toasts()->current() ? page->toasts()->current()->text : QString(); };
  const auto buySoloFromBalance = [&] {
    QTest::mouseClick(page->findChild<QAbstractButton *>(u"planBuy:2"_s), Qt::LeftButton);
    const QString quarter = u"planPeriodChoice:2:quarter_price"_s;
    ASSERT_TRUE(waitFor([&] { return inTop(quarter) != nullptr; }));
    QTest::mouseClick(inTop(quarter), Qt::LeftButton, {}, QPoint(20, 10));
    press(u"goPay"_s);
    ASSERT_TRUE(waitFor([&] { return inTop(u"2"_s) != nullptr && inTop(u"2"_s)->isEnabled(); }));
    QTest::mouseClick(inTop(u"2"_s), Qt::LeftButton, {}, inTop(u"2"_s)->rect().center());
  };

  buySoloFromBalance();
  ASSERT_TRUE(waitFor([&] { return !page->isBuying(); }));
  EXPECT_EQ(current(), L()->shopPaySuccessToast());
  EXPECT_EQ(balance(), 5000 - 3900);
  EXPECT_TRUE(waitFor([&] { return card() == u"¥11"_s; })) << card().toStdString();

  buySoloFromBalance();
  ASSERT_TRUE(waitFor([&] { return current() == u"余额不足"_s; })) << current().toStdString();
  EXPECT_EQ(page->toasts()->current()->kind, ToastKind::error);
  pass(PurchaseFlow::kRetryPause + Millis(100));
  ASSERT_TRUE(waitFor([&] { return inTop(u"2"_s) != nullptr; }));
  EXPECT_FALSE(inTop(u"2"_s)->isEnabled()) << "the balance, just refused";
  EXPECT_TRUE(inTop(u"1"_s)->isEnabled());
  top()->dismiss();
  ASSERT_TRUE(waitFor([&] { return !page->isBuying(); }));
  EXPECT_EQ(current(), L()->shopOrderKeptInOrders());
  EXPECT_EQ(balance(), 1100);
  EXPECT_EQ(card(), u"¥11"_s);
  EXPECT_EQ(panel.journal("orders/pay").size(), 2u);
  EXPECT_EQ(orderStatus(panel.state().orders.back().tradeNo), 0);
}

}  // namespace
}  // namespace quillon
