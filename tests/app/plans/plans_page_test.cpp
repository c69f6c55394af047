// The plans page against the panel stand-in: prices and periods, the grid,
// the highlighted card and the scroll to it, the buy road and its busy state,
// the empty and failed views, and the pictures.
#include "account_fixture.h"
#include "kit_fixture.h"

#include "l10n/loc.h"
#include "plans_page.h"
#include "ui/navigator.h"
#include "ui/page_header.h"
#include "ui/period_picker.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"
#include "ui/toasts.h"
#include "laid_out.h"

#include <QAbstractButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace testkit;
using namespace Qt::StringLiterals;
using json = nlohmann::json;

TEST(PlansMathTest, ColumnsForWidths) {
  const std::pair<qreal, int> cases[] = {{980, 3}, {979.9, 2}, {648, 2}, {647.9, 1}, {0, 1}, {2000, 3}};
  for (const auto &[w, n] : cases) EXPECT_EQ(columnsFor(w), n) << w;
}

TEST(PlansMathTest, PricesAndPerMonthAreExactCents) {
  const struct {
    qint64 cents;
    const char *period;
    const char *price;
    const char *perMonth;  // "" none
  } cases[] = {
      {3000, "quarter_price", "¥30", "¥10"},        {1000, "quarter_price", "¥10", "¥3.33"},
      {1999, "month_price", "¥19.99", ""},          {99900, "onetime_price", "¥999", ""},
      {1005, "half_year_price", "¥10.05", "¥1.68"},  // 167.5 cents: a half goes up
      {1003, "half_year_price", "¥10.03", "¥1.67"},  // 167.17
      {1, "three_year_price", "¥0.01", "¥0"},       {999999999999, "year_price", "¥9999999999.99", "¥833333333.33"},
  };
  for (const auto &c : cases) {
    const PriceBlockText t = priceBlockText(c.cents, QString::fromLatin1(c.period));
    EXPECT_EQ(t.price, QString::fromUtf8(c.price)) << c.cents;
    EXPECT_EQ(t.period, periodLabel(QString::fromLatin1(c.period)));
    if (*c.perMonth == 0) {
      EXPECT_FALSE(t.perMonth) << c.cents;
    } else {
      EXPECT_EQ(t.perMonth, L()->shopPerMonthApprox(QString::fromUtf8(c.perMonth))) << c.cents;
    }
  }
  EXPECT_EQ(perMonthCents(-5, 2), -3);  // halves away from zero on both sides
}

TEST(PlansMathTest, TrafficBadgeByResetMethod) {
  const struct {
    std::optional<qint64> method;
    PlanReset reset;
    QString text;
  } cases[] = {
      {std::nullopt, PlanReset::monthly, L()->shopTrafficPerMonth(u"100"_s)},
      {0, PlanReset::monthly, L()->shopTrafficPerMonth(u"100"_s)},
      {1, PlanReset::monthly, L()->shopTrafficPerMonth(u"100"_s)},
      {2, PlanReset::never, L()->shopTrafficTotal(u"100"_s)},
      {3, PlanReset::yearly, L()->shopTrafficPerYear(u"100"_s)},
      {4, PlanReset::yearly, L()->shopTrafficPerYear(u"100"_s)},
      {5, PlanReset::unknown, u"100GB"_s},
  };
  for (const auto &c : cases) {
    Plan p;
    p.resetTrafficMethod = c.method;
    EXPECT_EQ(planResetOf(p), c.reset);
    EXPECT_EQ(trafficBadgeText(100, planResetOf(p)), c.text);
  }
  // An allowance that cannot be one shows no figure.
  EXPECT_EQ(trafficBadgeText(-50, PlanReset::monthly), L()->shopTrafficPerMonth(u"—"_s));
  EXPECT_EQ(trafficBadgeText(qint64(1) << 40, PlanReset::unknown), u"—GB"_s);
  EXPECT_EQ(yuanText(-500), u"—"_s);
}

panel::Plan panelPlan(int id, std::string name, json prices, std::string content = {}, json gb = 100,
                      json reset = nullptr) {
  panel::Plan p;
  p.id = id;
  p.name = std::move(name);
  p.prices = std::move(prices);
  p.content = std::move(content);
  p.transferEnable = std::move(gb);
  p.resetTrafficMethod = std::move(reset);
  return p;
}

const char *kRichHtml =
    R"(<!DOCTYPE html><html><head><style>.x{color:red}</style><script>alert(1)</script></head><body>)"
    R"(<div class="subscription-container"><span class="subscription-text">旗舰专线</span><text>推荐</text>)"
    R"(<div class="price-text">¥30/月</div><p class="recommend-text">重度用户之选</p></div>)"
    R"(<p><i class="fas fa-bolt"></i> 全球 <b>IPLC</b> 专线,晚高峰不降速</p>)"
    R"(<p><i class="fa fa-users"></i>最多 5 台设备同时在线</p><div class="grey-line"></div>)"
    R"(<p><i class="fa-tv"></i>流媒体解锁:Netflix、Disney+ 与 &lt;script&gt; 字样原样显示</p>)"
    R"(<p style="color:#e0201a">限时优惠,首月立减</p><p><i class="fa-times"></i>不支持 BT 下载</p></body></html>)";

class PlansPageTest : public KitTestOn<AccountTest> {
 protected:
  PlansPageTest() {
    area = u"plans"_s;
    PlansPage::resetForTesting();
    PlansPage::setBuyer([this](QPointer<QWidget>, QString period, Plan plan, PageMessage message) -> QCoro::Task<> {
      bought.append({plan.id, period});
      message(u"下单中"_s, {});
      Future<void> gate = releaseBuy.future();
      co_await gate;
      message(u"完成"_s, {.success = true});
    });
    panel.edit([](panel::State &s) {
      s.plans.clear();
      for (auto &a : s.accounts) a.balance = 12345;
    });
    window.resize(420, 800);
  }
  ~PlansPageTest() override {
    delete page;
    PlansPage::resetForTesting();
    setL(nullptr);
  }

  void setPlans(std::vector<panel::Plan> plans) {
    panel.edit([&](panel::State &s) { s.plans = plans; });
  }
  // Opens the page and waits until the plans and the balance are in.
  PlansPage *open(qint64 highlight = 0, QSize size = {420, 800}) {
    window.resize(size);
    page = new PlansPage(highlight, &window);
    page->setGeometry(window.rect());
    window.show();
    page->show();
    EXPECT_TRUE(pumpUntil([this] { return !page->isLoading() && hits("me") > 0; }));
    pumpUntil([this] { return page->userInfo().has_value() || page->isFailed() || page->plans().isEmpty(); },
              Millis(2000));
    drainEvents();
    return page;
  }
  // `count` plans with long descriptions, the page open with its plans in and
  // the balance held back until releaseBalance().
  void openHoldingTheBalance(int count, qint64 highlight, QSize size) {
    std::vector<panel::Plan> plans;
    for (int i = 1; i <= count; ++i)
      plans.push_back(panelPlan(i, "P" + std::to_string(i), {{"month_price", 100}}, kRichHtml));
    setPlans(plans);
    const size_t asked = hits("me");
    panel.addFault({.route = "me", .times = 1, .hold = true});
    window.resize(size);
    page = new PlansPage(highlight, &window);
    page->setGeometry(window.rect());
    window.show();
    page->show();
    ASSERT_TRUE(pumpUntil([this] { return !page->isLoading(); }));
    ASSERT_TRUE(pumpUntil([this, asked] { return hits("me") > asked; }));
    drainEvents();
    advance(Millis(PlansPage::kScrollMs));
    drainEvents();
  }
  void releaseBalance() {
    panel.releaseHeld();
    ASSERT_TRUE(pumpUntil([this] { return page->userInfo().has_value(); }));
    drainEvents();
  }
  QAbstractButton *buyButton(qint64 id) { return page->findChild<QAbstractButton *>(u"planBuy:%1"_s.arg(id)); }
  QRect cardRect(qint64 id) {
    QWidget *c = page->cardFor(id);
    return c ? QRect(c->mapTo(page->scrollArea()->widget(), QPoint(0, 0)), c->size()) : QRect();
  }
  bool cardFullyVisible(qint64 id) {
    QWidget *c = page->cardFor(id);
    const QRect inViewport(c->mapTo(page->scrollArea()->viewport(), QPoint(0, 0)), c->size());
    return page->scrollArea()->viewport()->rect().contains(inViewport);
  }
  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  QList<QWidget *> sheetRows() {
    QList<QWidget *> out;
    if (nav() == nullptr || nav()->top() == nullptr) return out;
    for (QWidget *w : nav()->top()->content()->findChildren<QWidget *>())
      if (w->objectName().startsWith(u"planPeriodChoice:")) out << w;
    std::sort(out.begin(), out.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    return out;
  }

  QWidget window;
  PlansPage *page = nullptr;
  QList<std::pair<qint64, QString>> bought;
  Promise<void> releaseBuy;
};

TEST_F(PlansPageTest, CardsShowPriceTrafficAndBalance) {
  setPlans({panelPlan(1, "季付", {{"quarter_price", 1000}, {"year_price", 3000}}, "", 200, 2),
            panelPlan(2, "无价", {{"month_price", nullptr}}, "", nullptr),
            panelPlan(3, "Raw", {{"month_price", 2500}}, "", 50, 5)});
  open();
  ASSERT_EQ(page->plans().size(), 3u);
  const QStringList one = [&] {
    QStringList t;
    for (TextView *v : page->cardFor(1)->findChildren<TextView *>()) t << v->text();
    return t;
  }();
  EXPECT_TRUE(one.contains(L()->shopPerMonthApprox(u"¥3.33"_s)));
  EXPECT_EQ(page->cardFor(1)->findChild<QWidget *>(u"planTraffic"_s)->accessibleName(),
            L()->shopTrafficTotal(u"200"_s));
  EXPECT_EQ(page->cardFor(3)->findChild<QWidget *>(u"planTraffic"_s)->accessibleName(), u"50GB"_s);
  EXPECT_EQ(page->cardFor(2)->findChild<QWidget *>(u"planTraffic"_s), nullptr);
  EXPECT_NE(page->cardFor(2)->findChild<QWidget *>(u"planNoPrice"_s), nullptr);
  EXPECT_FALSE(buyButton(2)->isEnabled());
  EXPECT_TRUE(buyButton(1)->isEnabled());
  const auto *balance = page->findChild<TextView *>(u"plansBalanceAmount"_s);
  ASSERT_NE(balance, nullptr);
  EXPECT_TRUE(balance->isVisible());
  EXPECT_EQ(balance->text(), u"¥123.45"_s);

  // An unpriced card cannot be bought, not even by tapping it.
  QTest::mouseClick(page->cardFor(2), Qt::LeftButton, {}, QPoint(30, 30));
  drainEvents();
  EXPECT_TRUE(bought.isEmpty());
  EXPECT_FALSE(page->isBuying());
}

TEST_F(PlansPageTest, GridRowsEqualHeightsAndACentredLastRow) {
  std::vector<panel::Plan> plans;
  for (int i = 1; i <= 5; ++i)
    plans.push_back(panelPlan(i, "P" + std::to_string(i), {{"month_price", 100 * i}},
                              i == 2 ? "<p>a</p><p>b</p><p>c</p><p>d</p>" : ""));
  setPlans(plans);
  open(0, {1100, 900});
  const QRect c1 = cardRect(1), c2 = cardRect(2), c3 = cardRect(3), c4 = cardRect(4), c5 = cardRect(5);
  EXPECT_EQ(c1.y(), c2.y());
  EXPECT_EQ(c2.y(), c3.y());
  EXPECT_EQ(c1.height(), c2.height());  // as tall as the tallest of the row
  EXPECT_EQ(c3.height(), c2.height());
  EXPECT_EQ(c4.y(), c1.bottom() + 1 + 16);
  EXPECT_EQ(c4.y(), c5.y());
  // The short row is centred: its margins on both sides match.
  const int left = c4.x() - c1.x();
  const int right = c3.right() - c5.right();
  EXPECT_NEAR(left, right, 1);
  EXPECT_GT(left, 100);
  // The buy buttons of a row line up at the bottom.
  EXPECT_EQ(buyButton(1)->mapTo(page, QPoint()).y(), buyButton(2)->mapTo(page, QPoint()).y());

  delete page;
  setPlans({panelPlan(1, "A", {{"month_price", 100}}), panelPlan(2, "B", {{"month_price", 200}})});
  open(0, {1100, 900});
  const QRect a = cardRect(1), b = cardRect(2);
  EXPECT_EQ(a.y(), b.y());                            // two columns, not three
  EXPECT_NEAR(a.width() + b.width() + 16, 1100 - 56, 2);
}

TEST_F(PlansPageTest, BuyingAskForThePeriodOnlyWithSeveralAndNeverTwice) {
  setPlans({panelPlan(1, "Year", {{"year_price", 24000}}),
            panelPlan(2, "Two", {{"year_price", 20000}, {"month_price", 2000}}),
            panelPlan(3, "Month", {{"month_price", 2000}})});
  open();

  // A yearly price alone: no sheet. A double click starts one purchase; every buy control is off meanwhile.
  QTest::mouseClick(buyButton(1), Qt::LeftButton);
  QTest::mouseClick(buyButton(1), Qt::LeftButton);
  QTest::mouseClick(page->cardFor(1), Qt::LeftButton, {}, QPoint(30, 30));
  spawn(page->buyPlan(page->plans()[0]));
  drainEvents();
  EXPECT_EQ(bought, (QList<std::pair<qint64, QString>>{{1, u"year_price"_s}}));
  EXPECT_TRUE(page->isBuying());
  EXPECT_FALSE(buyButton(1)->isEnabled());
  EXPECT_FALSE(buyButton(2)->isEnabled());
  EXPECT_EQ(page->toasts()->current()->text, u"下单中"_s);
  releaseBuy.setValue();
  drainEvents();
  EXPECT_FALSE(page->isBuying());
  EXPECT_TRUE(buyButton(2)->isEnabled());

  // A single monthly price is still picked in the sheet.
  releaseBuy = Promise<void>();
  QTest::mouseClick(buyButton(3), Qt::LeftButton);
  drainEvents();
  ASSERT_EQ(sheetRows().size(), 1);
  EXPECT_EQ(bought.size(), 1);
  QTest::mouseClick(sheetRows()[0], Qt::LeftButton, {}, QPoint(20, 10));
  drainEvents();
  EXPECT_EQ(bought.last(), (std::pair<qint64, QString>{3, u"month_price"_s}));
  releaseBuy.setValue();
  drainEvents();

  // Several: the sheet lists the month first; backing out buys nothing.
  releaseBuy = Promise<void>();
  QTest::mouseClick(buyButton(2), Qt::LeftButton);
  drainEvents();
  QList<QWidget *> rows = sheetRows();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->objectName(), u"planPeriodChoice:2:month_price"_s);
  EXPECT_EQ(rows[1]->objectName(), u"planPeriodChoice:2:year_price"_s);
  EXPECT_TRUE(page->isBuying());
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
  advance(Millis(400));
  drainEvents();
  EXPECT_EQ(bought.size(), 2);
  EXPECT_FALSE(page->isBuying());

  QTest::mouseClick(buyButton(2), Qt::LeftButton);
  drainEvents();
  rows = sheetRows();
  ASSERT_EQ(rows.size(), 2);
  QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(20, 10));
  drainEvents();
  EXPECT_EQ(bought.last(), (std::pair<qint64, QString>{2, u"year_price"_s}));
  releaseBuy.setValue();
  drainEvents();
  EXPECT_FALSE(page->isBuying());
}

TEST_F(PlansPageTest, FailedAndEmptyLoadsShowTheEmptyViewAndRetry) {
  panel.addFault({.route = "plans", .times = 1, .status = 500, .body = "<html>oops</html>"});
  setPlans({panelPlan(1, "A", {{"month_price", 100}})});
  open();
  EXPECT_TRUE(page->isFailed());
  auto *message = page->findChild<TextView *>(u"plansEmptyMessage"_s);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), L()->shopPlansLoadFailed());
  EXPECT_EQ(page->findChild<QWidget *>(u"plansBalance"_s)->isVisible(), false);
  shoot(&window, u"plans-failed"_s);

  QTest::mouseClick(page->findChild<QAbstractButton *>(u"plansEmptyRetry"_s), Qt::LeftButton);
  EXPECT_TRUE(page->isLoading());
  ASSERT_TRUE(pumpUntil([this] { return !page->isLoading(); }));
  drainEvents();
  EXPECT_FALSE(page->isFailed());
  EXPECT_NE(page->cardFor(1), nullptr);

  delete page;
  setPlans({});
  open();
  EXPECT_FALSE(page->isFailed());
  EXPECT_EQ(page->findChild<TextView *>(u"plansEmptyMessage"_s)->text(), L()->shopNoPlansHint());
}

// Every base hanging: the refresh ends within the gateway's limit, having
// tried the web road inside it (the page's request never answered), and
// shows the failed view.
TEST_F(PlansPageTest, EveryBaseHangingTheRefreshEndsWithinTheLimitAfterTryingThePage) {
  setPlans({panelPlan(1, "A", {{"month_price", 100}})});
  panel.addBase("b");
  const QString b = u"http://localhost:%1"_s.arg(panel.bases().at(1).port);
  gw().setBases({base, b});
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"选定接口 #1"_s) == 1 && countLines(u"探活 #2 "_s) == 1; }));
  FakeLayer web(FakeLayer::OnMount::Ready);
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = true; });
  desktop.setAnimationsDisabled(true);  // no spinner frames to step through for 30 s
  diagLog.clear();
  timedLog.clear();

  const qint64 t0 = clock.elapsed().count();
  page = new PlansPage(0, &window);
  page->setGeometry(window.rect());
  window.show();
  page->show();
  EXPECT_TRUE(page->isLoading());
  // Every base holds its answers: virtual time may move on soon.
  RunLimits limits;
  limits.realGrace = Millis(10);
  run(
      [](QPointer<PlansPage> p) -> QCoro::Task<> {
        while (p && p->isLoading()) co_await sleepFor(Millis(100));
      }(page),
      limits);
  const qint64 took = clock.elapsed().count() - t0;
  EXPECT_LE(took, AirportGateway::kForegroundLimit.count());
  EXPECT_GE(took, AirportGateway::kForegroundLimit.count() - 100);
  EXPECT_TRUE(page->isFailed());
  EXPECT_EQ(page->findChild<TextView *>(u"plansEmptyMessage"_s)->text(), L()->shopPlansLoadFailed());
  // The web road was tried inside the limit: one request through the page.
  const qint64 webAt = loggedAt(u"⚠️ 转入网页兜底(这条路最慢,可能要十几秒) /api/web/plans"_s);
  ASSERT_GE(webAt, 0) << diagLog.join(u'\n').toStdString();
  EXPECT_LT(webAt - t0, 10000);
  ASSERT_GE(web.scriptsSent(), 1);
  EXPECT_TRUE(web.port->scripts[0].contains(u"/api/web/plans\""_s));
  EXPECT_EQ(countLines(u"接口 /api/web/plans: HTTP=0 正文头=timeout"_s), 1) << diagLog.join(u'\n').toStdString();
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = false; });
}

TEST_F(PlansPageTest, TheHighlightedCardIsScrolledIntoViewAlsoAfterTheBalanceLands) {
  // The balance arrives only after the scroll: it pushes the cards down by its height.
  openHoldingTheBalance(6, 5, {420, 700});
  EXPECT_GT(page->scrollArea()->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(cardFullyVisible(5));
  const QRect before = cardRect(5);
  const auto onScreen = [this] { return page->cardFor(5)->mapTo(page, QPoint(0, 0)); };
  const QPoint shownAt = onScreen();

  releaseBalance();
  EXPECT_EQ(onScreen(), shownAt) << "the view stays on the card at once, without a second scroll";
  advance(Millis(PlansPage::kScrollMs));
  drainEvents();
  EXPECT_GT(cardRect(5).y(), before.y());
  EXPECT_TRUE(cardFullyVisible(5));
  EXPECT_EQ(onScreen(), shownAt);
  EXPECT_TRUE(page->cardFor(5)->findChildren<QWidget *>().size() > 0);

  // No highlight: nothing moves.
  delete page;
  page = nullptr;
  open(0, {420, 700});
  advance(Millis(PlansPage::kScrollMs));
  EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), 0);
}

// A highlighted card in view when the plans come in stays unscrolled when the
// balance card lands above it and pushes it down: the page keeps its title.
TEST_F(PlansPageTest, AFirstVisitKeepsTheTitleWhenTheCardIsInView) {
  // Where the first row ends without the balance card.
  openHoldingTheBalance(4, 0, {1100, 2400});
  const int rowEnd = cardRect(1).bottom() + 1;
  releaseBalance();
  delete page;
  page = nullptr;

  // The first row just fits; the balance card will push it 100-odd px down.
  openHoldingTheBalance(4, 1, {1100, rowEnd + 8});
  EXPECT_TRUE(cardFullyVisible(1));
  EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), 0);
  const int before = cardRect(1).y();
  releaseBalance();
  advance(Millis(PlansPage::kScrollMs * 2));
  drainEvents();
  EXPECT_GT(cardRect(1).y(), before) << "the balance card landed above it";
  EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), 0) << "no second scroll hides the title";
}

// Wide, the content starts as far under the header's double rule as on the
// sibling pages: 20 px below the rule, which reaches kRuleReach below the box.
TEST_F(PlansPageTest, TheWideHeaderLeavesRoomUnderItsRule) {
  setPlans({panelPlan(1, "A", {{"month_price", 100}})});
  open(0, {1000, 800});
  auto *header = page->findChild<PageHeader *>();
  QWidget *balance = page->findChild<QWidget *>(u"plansBalance"_s);
  ASSERT_NE(header, nullptr);
  ASSERT_NE(balance, nullptr);
  ASSERT_TRUE(balance->isVisible());
  EXPECT_EQ(balance->y() - (header->geometry().bottom() + 1), 20 + PageHeader::kRuleReach);
}

// The highlight follows the plan the shell hands over later; nothing scrolls for it.
TEST_F(PlansPageTest, TheHighlightFollowsALaterPlan) {
  std::vector<panel::Plan> plans;
  for (int i = 1; i <= 4; ++i)
    plans.push_back(panelPlan(i, "P" + std::to_string(i), {{"month_price", 100}}, kRichHtml));
  setPlans(plans);
  open(0, {420, 700});
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(page->isHighlighted(i));
  page->setHighlightPlanId(4);
  advance(Millis(PlansPage::kScrollMs));
  drainEvents();
  EXPECT_TRUE(page->isHighlighted(4));
  EXPECT_FALSE(page->isHighlighted(1));
  EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), 0);
  page->setHighlightPlanId(2);
  EXPECT_TRUE(page->isHighlighted(2));
  EXPECT_FALSE(page->isHighlighted(4));
  // A reload keeps it and scrolls to it once.
  spawn(page->load());
  ASSERT_TRUE(pumpUntil([this] { return !page->isLoading(); }));
  drainEvents();
  advance(Millis(PlansPage::kScrollMs));
  drainEvents();
  EXPECT_TRUE(page->isHighlighted(2));
  EXPECT_TRUE(cardFullyVisible(2));
}

// A language change (sent to every widget of the window at once) rebuilds the
// texts after the sweep, keeping the plans and the balance.
TEST_F(PlansPageTest, ALanguageChangeRereadsTheTexts) {
  setPlans({panelPlan(1, "A", {{"quarter_price", 3000}})});
  open();
  setL(lookupAppLoc(AppLocale(u"ru"_s)));
  for (QWidget *w : window.findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  drainEvents();
  QStringList texts;
  for (TextView *v : page->findChildren<TextView *>()) texts << v->text();
  EXPECT_TRUE(texts.contains(L()->shopPlansTitle()));
  EXPECT_TRUE(texts.contains(L()->shopPerMonthApprox(u"¥10"_s)));
  EXPECT_TRUE(texts.contains(u"¥123.45"_s));
  EXPECT_NE(page->cardFor(1), nullptr);
}

TEST_F(PlansPageTest, ClosingThePageMidWayIsQuiet) {
  setPlans({panelPlan(1, "A", {{"month_price", 100}})});
  panel.addFault({.route = "plans", .times = 1, .hold = true});
  page = new PlansPage(1, &window);
  pumpUntil([this] { return hits("plans") > 0; }, Millis(5000));
  delete page;
  page = nullptr;
  panel.releaseHeld();
  pumpUntil([] { return false; }, Millis(200));
  drainEvents();

  // Gone while its period sheet is open: a choice made then buys nothing.
  setPlans({panelPlan(2, "Two", {{"year_price", 20000}, {"month_price", 2000}})});
  open();
  QTest::mouseClick(buyButton(2), Qt::LeftButton);
  drainEvents();
  const QList<QWidget *> rows = sheetRows();
  ASSERT_EQ(rows.size(), 2);
  delete page;
  page = nullptr;
  QTest::mouseClick(rows[0], Qt::LeftButton, {}, QPoint(20, 10));
  drainEvents();
  EXPECT_TRUE(bought.isEmpty());

  // Gone while the purchase runs: its messages and its end change nothing.
  setPlans({panelPlan(1, "Year", {{"year_price", 24000}})});
  open();
  QTest::mouseClick(buyButton(1), Qt::LeftButton);
  drainEvents();
  ASSERT_EQ(bought.size(), 1);
  delete page;
  page = nullptr;
  releaseBuy.setValue();
  drainEvents();
}

// The shop wide and narrow with a highlighted plan, a rich HTML description,
// a feature list and long names, in three palettes and two languages.
// Built first, then put in the shell (as the shell does): it follows the
// shell's bottom bar, which its last 110 px of padding clear.
TEST_F(PlansPageTest, FollowsTheShellsBottomBar) {
  setPlans({panelPlan(1, "Basic", {{"month_price", 1500}})});
  window.resize(420, 800);
  auto *area = new QWidget(&window);
  area->setGeometry(window.rect());
  auto *chrome = new ShellChrome(area, true);
  page = new PlansPage(0);
  page->setParent(area);
  page->setGeometry(area->rect());
  window.show();
  area->show();
  page->show();
  ASSERT_TRUE(pumpUntil([this] { return !page->isLoading() && page->userInfo().has_value(); }));
  drainEvents();
  QWidget *body = page->scrollArea()->widget();
  const int withBar = body->height();
  chrome->setBottomBar(false);
  drainEvents();
  EXPECT_EQ(withBar - body->height(), 110 - 28);
  delete page;
  page = nullptr;
  delete area;
}

TEST_F(PlansPageTest, Pictures) {
  setPlans({
      panelPlan(1, "入门 Starter", {{"month_price", 1500}, {"year_price", 15000}},
                R"([{"feature":"全球 30+ 节点","support":true},{"feature":"流媒体解锁","support":true},)"
                R"({"feature":"BT 下载","support":false}])",
                100, 1),
      panelPlan(2, "旗舰专线 Flagship · 全球 IPLC 不限速 超长的套餐名称在第二行结束",
                {{"quarter_price", 9000}, {"year_price", 30000}}, kRichHtml, 500, 3),
      panelPlan(3, "Безлимитный тариф для всей семьи", {{"onetime_price", 99900}},
                "<p>Один платёж — <b>навсегда</b>.</p><hr><p><i class='fa-shield'></i>Шифрование и защита</p>", 2000,
                2),
      panelPlan(4, "停售", {{"month_price", nullptr}}, "", nullptr),
  });
  desktop.setAnimationsDisabled(true);
  for (const char *lang : {"zh", "ru"}) {
    setL(lookupAppLoc(AppLocale(QString::fromLatin1(lang))));
    for (const QSize size : {QSize(1100, 1500), QSize(420, 2400)}) {
      delete page;
      open(2, size);
      page->scrollArea()->verticalScrollBar()->setValue(0);
      const QString name = u"plans-%1-%2"_s.arg(size.width() >= 640 ? u"wide"_s : u"narrow"_s, QLatin1String(lang));
      EXPECT_TRUE(laidOut(&window)) << name.toStdString();
      shoot(&window, name, [this] { drainEvents(); });
    }
  }
}

}  // namespace
}  // namespace quillon
