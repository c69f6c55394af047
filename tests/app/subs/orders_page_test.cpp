// The Orders page against the panel stand-in: the card of each status, the
// date, the empty and failed views and the banner, the cancel road with its
// confirmation, the pay road through the real pay-order flow, one payment per
// double tap, the page removed mid-way, and the pictures.
#include "subs_fixture.h"

#include "orders_page.h"
#include "ui/glass_dialog.h"
#include "ui/page_header.h"
#include "ui/pull_refresh.h"
#include "laid_out.h"

#include <QScrollArea>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace testkit;
using namespace Qt::StringLiterals;

Order orderOf(qint64 status, std::optional<qint64> total = 1999, std::optional<qint64> created = 1709600820) {
  Order o;
  o.tradeNo = u"T1"_s;
  o.planName = u"Pro"_s;
  o.status = status;
  o.totalAmount = total;
  o.createdAt = created;
  return o;
}

TEST(OrdersModel, CardsByStatusAmountAndTime) {
  setL(lookupAppLoc(AppLocale(u"en"_s)));
  const QByteArray tzBefore = qgetenv("TZ");
  qputenv("TZ", "Asia/Shanghai");
  tzset();
  const struct {
    qint64 status;
    QString text;
    QColor tone;
    bool pending;
  } statuses[] = {
      {0, L()->orderStatusPending(), kWarn(), true},
      {1, L()->orderStatusOpening(), kAccent(), false},
      {2, L()->orderStatusCanceled(), QColor::fromRgba(kPalette().inkSoft), false},
      {3, L()->orderStatusDone(), kGood(), false},
      {7, L()->orderStatusUnknown(), QColor::fromRgba(kPalette().inkSoft), false},
  };
  for (const auto &c : statuses) {
    const OrderCardModel m = orderCardModel(orderOf(c.status));
    EXPECT_EQ(m.status, c.text) << c.status;
    EXPECT_EQ(orderStatusTone(c.status)(), c.tone) << c.status;
    EXPECT_EQ(m.pending, c.pending) << c.status;
  }
  EXPECT_EQ(orderCardModel(orderOf(0, 1999)).amount, u"¥19.99"_s);
  EXPECT_EQ(orderCardModel(orderOf(0, 2000)).amount, u"¥20"_s);
  EXPECT_EQ(orderCardModel(orderOf(0, std::nullopt)).amount, std::nullopt);
  EXPECT_EQ(orderCardModel(orderOf(0)).date, u"2024-03-05 09:07"_s);
  EXPECT_EQ(orderCardModel(orderOf(0, 1, 0)).date, QString());  // a clock line with no text
  EXPECT_EQ(orderCardModel(orderOf(0, 1, std::nullopt)).date, std::nullopt);
  EXPECT_EQ(orderDate(946655940), u"1999-12-31 23:59"_s);
  if (tzBefore.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", tzBefore);
  }
  tzset();
  setL(nullptr);
}

class OrdersPageTest : public SubsTest {
 protected:
  OrdersPageTest() {
    OrdersPage::resetForTesting();
    window.resize(440, 900);
  }
  ~OrdersPageTest() override {
    delete page;
    OrdersPage::resetForTesting();
  }

  // Orders of the test account, newest last as the panel keeps them.
  void addOrder(const std::string &tradeNo, int planId, int status, int64_t cents, int64_t createdAt) {
    panel.edit([&](panel::State &s) {
      panel::Order o;
      o.tradeNo = tradeNo;
      o.email = kEmail;
      o.planId = planId;
      o.period = "month_price";
      o.totalAmount = cents;
      o.status = status;
      o.createdAt = createdAt;
      s.orders.push_back(o);
      return 0;
    });
  }
  OrdersPage *open() {
    page = new OrdersPage(&window);
    page->setGeometry(window.rect());
    page->show();
    EXPECT_TRUE(idle());
    return page;
  }
  bool idle() {
    return pumpUntil([this] { return !page->isLoading(); }, Millis(15000));
  }
  QWidget *card(const QString &tradeNo) { return page->findChild<QWidget *>(u"order:"_s + tradeNo); }
  QAbstractButton *button(const QString &kind, const QString &tradeNo) {
    return page->findChild<QAbstractButton *>(kind + u':' + tradeNo);
  }
  QString status(const QString &tradeNo) {
    QWidget *c = card(tradeNo);
    QWidget *badge = c ? c->findChild<QWidget *>(u"orderStatus"_s) : nullptr;
    return badge ? badge->accessibleName() : QString();
  }
  QString emptyMessage() {
    auto *t = page->findChild<TextView *>(u"ordersEmptyMessage"_s);
    return t ? t->text() : QString();
  }
  QString banner() {
    QWidget *b = shown(page, u"ordersBanner"_s);
    return b ? b->findChild<TextView *>()->text() : QString();
  }
  size_t listings() const {
    size_t n = 0;
    for (const auto &e : panel.journal("orders"))
      if (e.method == "GET") ++n;
    return n;
  }
  // Lets the 90 s list cache run out.
  void expireCache() { advance(Millis(V2Board::kOrdersCacheMs + 1)); }

  OrdersPage *page = nullptr;
};

TEST_F(OrdersPageTest, EveryStatusInPanelOrderWithButtonsOnlyWhenUnpaid) {
  const int64_t now = panel.state().now();
  addOrder("P0", 1, 0, 1999, now - 60);
  addOrder("P1", 2, 1, 3900, now - 3600);
  addOrder("P2", 1, 2, 1500, now - 86400);
  addOrder("P3", 1, 3, 2000, 0);
  addOrder("P7", 1, 7, 900, now - 9000);
  open();
  ASSERT_EQ(page->orders().size(), 5);
  QStringList order;
  for (const Order &o : page->orders()) order << o.tradeNo;
  EXPECT_EQ(order, (QStringList{u"P0"_s, u"P1"_s, u"P7"_s, u"P2"_s, u"P3"_s}));  // as the panel lists them
  EXPECT_EQ(status(u"P0"_s), L()->orderStatusPending());
  EXPECT_EQ(status(u"P7"_s), L()->orderStatusUnknown());
  EXPECT_NE(button(u"orderPay"_s, u"P0"_s), nullptr);
  EXPECT_NE(button(u"orderCancel"_s, u"P0"_s), nullptr);
  for (const QString &no : {u"P1"_s, u"P2"_s, u"P3"_s, u"P7"_s}) {
    EXPECT_EQ(button(u"orderPay"_s, no), nullptr) << no.toStdString();
    EXPECT_EQ(button(u"orderCancel"_s, no), nullptr) << no.toStdString();
  }
  EXPECT_EQ(card(u"P3"_s)->findChild<TextView *>(u"orderDate"_s)->text(), QString());
  EXPECT_EQ(card(u"P0"_s)->findChild<QWidget *>(u"orderAmount"_s)->accessibleName(),
            L()->shopAmountLabel() + u" ¥19.99"_s);
  EXPECT_EQ(banner(), QString());
}

TEST_F(OrdersPageTest, EmptyFailedAndAFailedReloadThatKeepsTheList) {
  panel.addFault({.route = "orders", .times = 1, .status = 500, .body = "<html>down</html>"});
  open();
  EXPECT_TRUE(page->isFailed());
  EXPECT_EQ(emptyMessage(), L()->shopOrdersLoadFailed());
  EXPECT_NE(page->findChild<QWidget *>(u"ordersEmptyOffline"_s), nullptr);

  panel.addFault({.route = "orders", .times = 1, .hold = true});
  click(shown(page, u"orders-refresh"_s));
  EXPECT_TRUE(page->isLoading());
  EXPECT_TRUE(shown(&window, u"ordersSpinner"_s) != nullptr);
  EXPECT_EQ(shown(&window, u"ordersScroll"_s), nullptr);  // the spinner replaces the list
  ASSERT_TRUE(pumpUntil([this] { return listings() == 2; }));
  panel.releaseHeld();
  ASSERT_TRUE(idle());
  EXPECT_FALSE(page->isFailed());
  EXPECT_EQ(emptyMessage(), L()->shopOrdersEmpty());
  EXPECT_NE(page->findChild<QWidget *>(u"ordersEmptyReceipt"_s), nullptr);

  addOrder("A1", 1, 3, 1500, 100);
  expireCache();
  click(shown(page, u"orders-refresh"_s));
  ASSERT_TRUE(idle());
  ASSERT_EQ(page->orders().size(), 1);

  expireCache();
  panel.addFault({.route = "orders", .times = 1, .status = 502, .body = "<html>down</html>"});
  click(shown(page, u"orders-refresh"_s));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(page->isFailed());
  EXPECT_EQ(page->orders().size(), 1);
  EXPECT_NE(card(u"A1"_s), nullptr);
  EXPECT_EQ(banner(), L()->shopOrdersLoadFailed());
}

// Orders seen before a purchase: the list the page shows is the one from
// before it. An order made while a refresh of the list was on its way (the
// list read before the order, answered after it) shows at the next look, and
// the old list is never cached; one cancelled elsewhere shows at once.
TEST_F(OrdersPageTest, AnOrderMadeElsewhereShowsAtTheNextLookAndRefresh) {
  setMethods({payMethod(1, "Web", "url")});
  addOrder("OLD", 1, 3, 1500, panel.state().now() - 86400);
  open();
  ASSERT_EQ(page->orders().size(), 1);
  const auto rows = [this] {
    QStringList out;
    for (const Order &o : page->orders()) out << o.tradeNo;
    return out;
  };

  expireCache();
  panel.addFault({.route = "orders", .times = 1, .hold = true});
  click(shown(page, u"orders-refresh"_s));
  ASSERT_TRUE(pumpUntil([this] { return listings() == 2; }));
  page->hide();  // the user goes to Plans and buys
  const auto made = finish(V2Board::createOrder(1, u"month_price"_s, QString()));
  ASSERT_TRUE(made.tradeNo);
  const QString fresh = *made.tradeNo;
  panel.releaseHeld();  // the list read before the order lands after it
  settle();
  EXPECT_EQ(listings(), 2u) << "nothing asked while the page is hidden";
  // Nor is that old list kept for the next one who asks within 90 s.
  const auto next = finish(V2Board::fetchOrdersOrNull(false));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 2);
  EXPECT_EQ(listings(), 3u);

  page->show();  // the next look, from the list just fetched
  ASSERT_TRUE(idle());
  EXPECT_EQ(rows(), (QStringList{fresh, u"OLD"_s}));
  EXPECT_EQ(status(fresh), L()->orderStatusPending());
  EXPECT_NE(button(u"orderPay"_s, fresh), nullptr);
  EXPECT_EQ(listings(), 3u);

  // The order cancelled elsewhere while the page is shown: it reloads at once.
  ASSERT_TRUE(finish(V2Board::cancelOrder(fresh)));
  ASSERT_TRUE(pumpUntil([&] { return listings() == 4u; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(status(fresh), L()->orderStatusCanceled());
  EXPECT_EQ(button(u"orderPay"_s, fresh), nullptr);
}

TEST_F(OrdersPageTest, CancelAsksFirstThenReloads) {
  const int64_t now = panel.state().now();
  addOrder("C1", 1, 0, 1500, now);
  addOrder("C0", 1, 3, 1500, now - 100);
  open();

  // Tapping beside the confirmation: nothing happens.
  click(button(u"orderCancel"_s, u"C1"_s));
  ASSERT_NE(inTop(u"orderCancelDialog"_s), nullptr);
  top()->dismiss();
  drainEvents();
  settle();
  EXPECT_EQ(hits("orders/cancel"), 0u);

  // A refusal shows in the banner and reloads nothing.
  panel.addFault({.route = "orders/cancel", .times = 1, .status = 500, .body = "<html>down</html>"});
  const size_t before = listings();
  click(button(u"orderCancel"_s, u"C1"_s));
  press(u"orderCancelConfirm"_s);
  ASSERT_TRUE(pumpUntil([this] { return page->message() == L()->shopCancelFailed(); }));
  EXPECT_EQ(banner(), L()->shopCancelFailed());
  settle();
  EXPECT_EQ(listings(), before);

  // Confirmed: cancelled at the panel, then the reload's outcome replaces the message.
  click(button(u"orderCancel"_s, u"C1"_s));
  press(u"orderCancelConfirm"_s);
  ASSERT_TRUE(pumpUntil([&] { return listings() == before + 1 && !page->isLoading(); }));
  drainEvents();
  EXPECT_EQ(status(u"C1"_s), L()->orderStatusCanceled());
  EXPECT_EQ(button(u"orderPay"_s, u"C1"_s), nullptr);
  EXPECT_EQ(page->message(), QString());
  EXPECT_EQ(banner(), QString());
}

TEST_F(OrdersPageTest, PayingRunsThePayOrderFlowThenShowsTheOrderPaid) {
  setMethods({payMethod(2, "Balance", "paid")});
  setBalance(2000);
  addOrder("Y1", 1, 0, 1500, panel.state().now());
  open();
  auto *pay = button(u"orderPay"_s, u"Y1"_s);
  ASSERT_NE(pay, nullptr);
  click(pay);
  click(pay);  // a quick second tap starts nothing
  ASSERT_TRUE(pumpUntil([this] { return !page->isPaying() && !page->isLoading(); }));
  drainEvents();
  EXPECT_EQ(hits("orders/methods"), 1u);
  EXPECT_EQ(hits("orders/pay"), 1u);
  EXPECT_EQ(toastText(page->toasts()), L()->shopPaySuccessToast());
  // Reloaded past the list cached before the payment.
  EXPECT_EQ(status(u"Y1"_s), L()->orderStatusDone());
  EXPECT_EQ(button(u"orderPay"_s, u"Y1"_s), nullptr);
  EXPECT_EQ(balance(), 500);
  EXPECT_EQ(listings(), 2u) << "one load, and one after the payment";
}

TEST_F(OrdersPageTest, OnePaymentAtATimePerPage) {
  QStringList paid;
  Promise<void> gate;
  OrdersPage::setPayer([&](QPointer<QWidget>, PageMessage message, QString tradeNo) -> QCoro::Task<> {
    paid << tradeNo;
    message(u"paying"_s, {});
    Future<void> f = gate.future();
    co_await f;
  });
  addOrder("D1", 1, 0, 1500, 100);
  addOrder("D2", 1, 0, 2500, 200);
  open();
  click(button(u"orderPay"_s, u"D1"_s));
  click(button(u"orderPay"_s, u"D1"_s));
  click(button(u"orderPay"_s, u"D2"_s));
  spawn(page->pay(page->orders().first()));
  drainEvents();
  EXPECT_EQ(paid, QStringList{u"D1"_s});
  EXPECT_TRUE(page->isPaying());
  EXPECT_FALSE(button(u"orderPay"_s, u"D2"_s)->isEnabled());
  EXPECT_EQ(toastText(page->toasts()), u"paying"_s);
  const size_t before = listings();
  gate.setValue();
  ASSERT_TRUE(pumpUntil([&] { return listings() == before + 1 && !page->isLoading(); }));
  drainEvents();
  EXPECT_FALSE(page->isPaying());
  EXPECT_TRUE(button(u"orderPay"_s, u"D2"_s)->isEnabled());
}

TEST_F(OrdersPageTest, RemovedMidLoadOrMidPaymentIsQuiet) {
  panel.addFault({.route = "orders", .times = 1, .hold = true});
  page = new OrdersPage(&window);
  ASSERT_TRUE(pumpUntil([this] { return listings() == 1; }));
  delete page;
  page = nullptr;
  panel.releaseHeld();
  settle();

  Promise<void> gate;
  OrdersPage::setPayer([&](QPointer<QWidget> context, PageMessage message, QString) -> QCoro::Task<> {
    Future<void> f = gate.future();
    co_await f;
    EXPECT_TRUE(context.isNull());
    message(u"late"_s, {.error = true});
  });
  addOrder("R1", 1, 0, 1500, 100);
  expireCache();
  open();
  click(button(u"orderPay"_s, u"R1"_s));
  const size_t before = listings();
  delete page;
  page = nullptr;
  gate.setValue();
  settle();
  EXPECT_EQ(listings(), before);
}

// Dragging the list down from a card pulls it; let go past the mark, it reloads.
TEST_F(OrdersPageTest, DraggingTheListDownReloads) {
  addOrder("G1", 1, 3, 1500, 100);
  open();
  expireCache();
  QWidget *text = card(u"G1"_s)->findChild<QWidget *>(u"orderPlan"_s);
  ASSERT_NE(text, nullptr);
  const size_t before = listings();
  QTest::mousePress(text, Qt::LeftButton, {}, QPoint(10, 5));
  for (int dy = 20; dy <= 160; dy += 20) QTest::mouseMove(text, QPoint(10, 5 + dy));
  EXPECT_GE(page->pull()->pull(), PullToRefresh::kTrigger);
  QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(10, 165));
  drainEvents();
  ASSERT_TRUE(pumpUntil([&] { return listings() == before + 1 && !page->isLoading(); }));
  drainEvents();
  EXPECT_FALSE(page->pull()->isRefreshing());
  EXPECT_NE(card(u"G1"_s), nullptr);
}

// Quick refreshes (the button, a pull) and opening the page again within the
// list's 90 s cache keep showing the orders: a read from the cache once
// emptied it, and the page then said there were none.
TEST_F(OrdersPageTest, QuickRefreshesAndReopeningKeepTheOrders) {
  addOrder("Q1", 1, 3, 1500, 100);
  addOrder("Q2", 1, 0, 1999, 200);
  open();
  const QStringList both{u"Q2"_s, u"Q1"_s};
  auto shownOrders = [this] {
    QStringList out;
    for (const Order &o : page->orders())
      if (card(o.tradeNo) != nullptr) out << o.tradeNo;
    return out;
  };
  ASSERT_EQ(shownOrders(), both);
  for (int refresh = 1; refresh <= 3; ++refresh) {
    advance(Millis(3000));
    if (refresh == 3) {
      QWidget *text = card(u"Q1"_s)->findChild<QWidget *>(u"orderPlan"_s);
      ASSERT_NE(text, nullptr);
      QTest::mousePress(text, Qt::LeftButton, {}, QPoint(10, 5));
      for (int dy = 20; dy <= 160; dy += 20) QTest::mouseMove(text, QPoint(10, 5 + dy));
      QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(10, 165));
      drainEvents();
    } else {
      click(shown(page, u"orders-refresh"_s));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(shownOrders(), both) << "refresh " << refresh;
    EXPECT_EQ(emptyMessage(), QString()) << "refresh " << refresh;
    EXPECT_EQ(banner(), QString());
  }
  delete page;
  page = nullptr;
  advance(Millis(3000));
  open();
  EXPECT_EQ(shownOrders(), both) << "opened again";
  EXPECT_EQ(listings(), 1u) << "all from the one listing";
}

// The header follows the window's width, not the page's; a language change
// rebuilds the list in the new language.
TEST_F(OrdersPageTest, HeaderByWindowWidthAndLanguage) {
  addOrder("L1", 1, 0, 1500, 100);
  window.resize(700, 800);
  open();
  const auto wideHeader = [this] {
    auto *h = page->findChild<PageHeader *>();
    return h != nullptr && h->isVisibleTo(page);
  };
  page->resize(600, 800);  // beside a side bar: narrow page, wide window
  drainEvents();
  EXPECT_TRUE(wideHeader());
  window.resize(639, 800);
  drainEvents();
  EXPECT_FALSE(wideHeader());
  window.resize(640, 800);
  drainEvents();
  EXPECT_TRUE(wideHeader());

  useLanguage(u"ru"_s);
  for (QWidget *w : window.findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  drainEvents();
  EXPECT_EQ(status(u"L1"_s), L()->orderStatusPending());
  EXPECT_EQ(button(u"orderPay"_s, u"L1"_s)->text(), L()->shopContinuePay());
  EXPECT_EQ(page->findChild<PageHeader *>()->titleView()->text(), L()->shopOrdersTitle());
}

// Several orders of every status, wide and narrow, three palettes, two languages.
TEST_F(OrdersPageTest, Pictures) {
  const int64_t now = panel.state().now();
  panel.edit([](panel::State &s) {
    s.plans.push_back(shopEntry(4, "旗舰专线 Flagship · 全球 IPLC 不限速的超长套餐名称", {{"year_price", 36000}}));
    return 0;
  });
  addOrder("202612170001234567", 4, 3, 36000, now - 40 * 86400);
  addOrder("202612170009876543", 2, 2, 3900, now - 9 * 86400);
  addOrder("202612170011223344", 1, 1, 1500, now - 3 * 86400);
  addOrder("202612170055667788", 1, 0, 1999, now - 600);
  desktop.setAnimationsDisabled(true);
  for (const char *lang : {"zh", "ru"}) {
    useLanguage(QString::fromLatin1(lang));
    for (const QSize size : {QSize(900, 1020), QSize(360, 1180)}) {
      delete page;
      window.resize(size);
      open();
      const QString name = u"orders-%1"_s.arg(size.width() >= 640 ? u"wide"_s : u"narrow"_s);
      EXPECT_TRUE(laidOut(&window)) << name.toStdString() << " " << lang;
      EXPECT_NE(card(u"202612170055667788"_s), nullptr);
      shoot(
          &window, name, [this] { drainEvents(); }, QString::fromLatin1(lang));
    }
    // The empty view after a failed load.
    delete page;
    window.resize(400, 700);
    expireCache();
    panel.addFault({.route = "orders", .times = 1, .status = 500, .body = "<html>down</html>"});
    open();
    EXPECT_TRUE(laidOut(&window)) << "failed " << lang;
    EXPECT_EQ(emptyMessage(), L()->shopOrdersLoadFailed());
    shoot(
        &window, u"orders-failed"_s, [this] { drainEvents(); }, QString::fromLatin1(lang));
    expireCache();
  }
}

}  // namespace
}  // namespace quillon
