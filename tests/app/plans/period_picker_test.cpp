// The plan period picker: its rows and their order, the marked last period,
// every way of closing it, and the one-price rule shared by buying and renewing.
#include "kit_fixture.h"

#include "l10n/loc.h"
#include "ui/glass.h"
#include "ui/navigator.h"
#include "ui/period_picker.h"
#include "ui/text.h"

#include <QTest>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

// Drives the sheet in which a person picks a plan's paid period, from the list of rows to the
// answer the coroutine gives. periodPickerRows is checked alone; showPlanPeriodPicker opens the
// sheet, while choosePlanPeriod may answer without it. Each picker call is spawned through
// collect, the test then clicks or presses a key, and after drainEvents the answer stands in a
// local variable. The tests close one sheet before they open the next, since they share the
// fixture's window.
Plan planWith(std::vector<std::pair<QString, qint64>> prices, qint64 id = 7, QString name = QStringLiteral("Pro")) {
  Plan p;
  p.id = id;
  p.name = std::move(name);
  p.prices = std::move(prices);
  return p;
}

// The two layers of optional say different things: the outer one is empty until the picker has
// answered, the inner one when it answered with no choice. `out` points at a local of the test, so
// the picker must have ended before that goes out of scope.
QCoro::Task<> collect(QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>> *out) {
  *out = co_await task;
}

TEST(PeriodRowsTest, PricedPeriodsInTheFixedOrderWithALastPeriodFirst) {
  // The prices stand out of order, year before month, so the expected month, quarter, year can't
  // simply come from the input.
  const Plan plan = planWith({{QStringLiteral("year_price"), 24000},
                              {QStringLiteral("month_price"), 2500},
                              {QStringLiteral("two_year_price"), 0},
                              {QStringLiteral("quarter_price"), 7000}});
  // `last` moves to the front only if it is a period on offer. An empty or unknown key changes
  // nothing, and neither does the two-year period, whose price of 0 keeps it off the list.
  const struct {
    const char *last;
    std::vector<const char *> rows;
  } cases[] = {
      {"", {"month_price", "quarter_price", "year_price"}},
      {"year_price", {"year_price", "month_price", "quarter_price"}},
      {"two_year_price", {"month_price", "quarter_price", "year_price"}},  // priced at 0: not offered
      {"weekly", {"month_price", "quarter_price", "year_price"}},
  };
  for (const auto &c : cases) {
    QStringList expected;
    for (const char *key : c.rows) expected << QString::fromLatin1(key);
    EXPECT_EQ(periodPickerRows(plan, QString::fromLatin1(c.last)), expected) << c.last;
  }
}

class PeriodPickerTest : public KitTest {
 public:
  PeriodPickerTest() {
    area = QStringLiteral("plans");
    // With animations off, one drainEvents is enough for a sheet to be open or gone.
    desktop.setAnimationsDisabled(true);
    window.resize(420, 640);
    window.show();
  }
  // Undoes the setL of the picture test, so its language does not carry over into later tests.
  ~PeriodPickerTest() override { setL(nullptr); }

  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  QWidget *sheet() {
    OverlayRoute *r = nav() ? nav()->top() : nullptr;
    return r ? r->content() : nullptr;
  }
  QList<QWidget *> rows() {
    QList<QWidget *> out;
    if (QWidget *s = sheet())
      for (QWidget *w : s->findChildren<QWidget *>())
        if (w->objectName().startsWith(u"planPeriodChoice:")) out << w;
    // findChildren follows the object tree, not the screen. Sorting by y makes r[0] the top row.
    std::sort(out.begin(), out.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    return out;
  }
  static QStringList texts(QWidget *w) {
    QStringList out;
    for (TextView *t : w->findChildren<TextView *>()) out << t->text();
    return out;
  }

  QWidget window;
  Plan plan = planWith({{QStringLiteral("month_price"), 1999},
                        {QStringLiteral("quarter_price"), 5000},
                        {QStringLiteral("year_price"), 20000}});
};

TEST_F(PeriodPickerTest, ListsPricesAndMarksTheLastPeriod) {
  std::optional<std::optional<QString>> result;
  spawn(collect(showPlanPeriodPicker(&window, plan, QStringLiteral("续费 Pro"), QStringLiteral("选择续费时长"),
                                     QStringLiteral("year_price")),
                &result));
  drainEvents();
  const QList<QWidget *> r = rows();
  ASSERT_EQ(r.size(), 3);
  // The last period leads and the others follow in the fixed order. The 7 in the names is
  // planWith's default id.
  EXPECT_EQ(r[0]->objectName(), QStringLiteral("planPeriodChoice:7:year_price"));
  EXPECT_EQ(r[1]->objectName(), QStringLiteral("planPeriodChoice:7:month_price"));
  EXPECT_EQ(r[2]->objectName(), QStringLiteral("planPeriodChoice:7:quarter_price"));
  EXPECT_TRUE(texts(r[0]).contains(L()->meRenewSameAsLast()));
  // Prices are in hundredths and drop empty decimals: 20000 reads ¥200, 1999 reads ¥19.99.
  EXPECT_TRUE(texts(r[0]).contains(QStringLiteral("¥200")));
  EXPECT_FALSE(texts(r[1]).contains(L()->meRenewSameAsLast()));
  EXPECT_TRUE(texts(r[1]).contains(QStringLiteral("¥19.99")));
  EXPECT_TRUE(texts(r[2]).contains(QStringLiteral("¥50")));
  EXPECT_EQ(sheet()->findChild<TextView *>(QStringLiteral("planPeriodTitle"))->text(), QStringLiteral("续费 Pro"));
  shoot(&window, QStringLiteral("period-picker-renew"));

  QTest::mouseClick(r[1], Qt::LeftButton, {}, QPoint(20, 10));
  drainEvents();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("month_price")));
}

TEST_F(PeriodPickerTest, EveryWayOutAnswersNothing) {
  // The cancel button, Escape, and a click on the route outside the sheet. The lambdas reach the
  // fixture through a reference to the base class, which works because its members are public;
  // protected ones would be refused.
  const std::function<void(PeriodPickerTest &)> ways[] = {
      [](PeriodPickerTest &t) {
        QTest::mouseClick(t.sheet()->findChild<QWidget *>(QStringLiteral("planPeriodCancel")), Qt::LeftButton);
      },
      [](PeriodPickerTest &t) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &t.window, Qt::Key_Escape);
      },
      [](PeriodPickerTest &t) { QTest::mouseClick(t.nav()->top(), Qt::LeftButton, {}, QPoint(200, 20)); },
  };
  for (const auto &way : ways) {
    std::optional<std::optional<QString>> result;
    spawn(collect(showPlanPeriodPicker(&window, plan), &result));
    drainEvents();
    ASSERT_EQ(rows().size(), 3);
    EXPECT_EQ(sheet()->findChild<TextView *>(QStringLiteral("planPeriodTitle"))->text(), QStringLiteral("Pro"));
    EXPECT_EQ(sheet()->findChild<TextView *>(QStringLiteral("planPeriodSubtitle"))->text(), L()->shopPickPeriod());
    way(*this);
    drainEvents();
    ASSERT_TRUE(result.has_value()) << "way " << (&way - ways);
    // The outer optional was just found filled, so this says the inner one is empty: an answer
    // came, and it named no period.
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(nav()->isVisible());
  }
}

TEST_F(PeriodPickerTest, AYearlyPriceAloneSkipsTheSheetAndNoPriceAnswersNothing) {
  std::optional<std::optional<QString>> yearly;
  spawn(collect(choosePlanPeriod(&window, planWith({{QStringLiteral("year_price"), 900}})), &yearly));
  drainEvents();
  EXPECT_EQ(*yearly, std::optional<QString>(QStringLiteral("year_price")));
  // With no sheet opened so far the window may have no navigator at all, so null is accepted as
  // well as hidden.
  EXPECT_TRUE(nav() == nullptr || !nav()->isVisible());
  // Any other single price is still offered in the sheet.
  for (const char *key : {"month_price", "onetime_price"}) {
    std::optional<std::optional<QString>> result;
    spawn(collect(choosePlanPeriod(&window, planWith({{QString::fromLatin1(key), 900}})), &result));
    drainEvents();
    // Still waiting: a single monthly or one-time price has to be confirmed in the sheet, unlike a
    // yearly one.
    EXPECT_FALSE(result.has_value()) << key;
    ASSERT_EQ(rows().size(), 1) << key;
    QTest::mouseClick(rows()[0], Qt::LeftButton, {}, QPoint(20, 10));
    drainEvents();
    EXPECT_EQ(*result, std::optional<QString>(QString::fromLatin1(key)));
  }
  std::optional<std::optional<QString>> none;
  spawn(collect(choosePlanPeriod(&window, planWith({})), &none));
  drainEvents();
  EXPECT_EQ(*none, std::nullopt);

  std::optional<std::optional<QString>> two;
  spawn(collect(choosePlanPeriod(&window, plan), &two));
  drainEvents();
  EXPECT_FALSE(two.has_value());
  EXPECT_EQ(rows().size(), 3);
  // Ends the open picker, so that `two` is written while it still exists.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
  drainEvents();
  EXPECT_EQ(*two, std::nullopt);
}

// Many rows scroll inside a sheet that stays within the window; long and
// non-Latin texts wrap or end in an ellipsis.
TEST_F(PeriodPickerTest, Pictures) {
  // All seven periods have a price, which gives the longest list in these tests to hold against
  // the window's height of 640.
  const Plan all = planWith({{QStringLiteral("month_price"), 2500},
                             {QStringLiteral("quarter_price"), 7000},
                             {QStringLiteral("half_year_price"), 13000},
                             {QStringLiteral("year_price"), 24000},
                             {QStringLiteral("two_year_price"), 45000},
                             {QStringLiteral("three_year_price"), 63001},
                             {QStringLiteral("onetime_price"), 99900}},
                            9, QStringLiteral("旗舰专线 · 全球节点 IPLC 不限设备 超长的套餐名称会在第二行结束"));
  for (const char *lang : {"zh", "ru"}) {
    setL(lookupAppLoc(AppLocale(QString::fromLatin1(lang))));
    std::optional<std::optional<QString>> result;
    spawn(collect(showPlanPeriodPicker(&window, all, {}, {}, QStringLiteral("half_year_price")), &result));
    drainEvents();
    ASSERT_EQ(rows().size(), 7);
    EXPECT_LE(sheet()->height(), window.height());
    shoot(&window, QStringLiteral("period-picker-%1").arg(QLatin1String(lang)));
    QTest::mouseClick(sheet()->findChild<QWidget *>(QStringLiteral("planPeriodCancel")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(*result, std::nullopt);
  }
}

}  // namespace
}  // namespace quillon
