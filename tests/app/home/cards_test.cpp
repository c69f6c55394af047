// The information cards from their view models: device states, the usage
// bar, the subscription title row, the sparkline, the chip, the segments,
// the info dialog; and that updates change widgets in place.
#include "home/home_cards.h"
#include "home/pickers.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "ui/glass_dialog.h"
#include "ui/progress.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QToolTip>

#include <cmath>
#include <limits>

using namespace quillon;
using namespace Qt::StringLiterals;
using quillon::testkit::drainEvents;

namespace {

// Checks the home screen's information cards in two ways: plain functions such as usageBar and
// titleRowPlan are fed tables of inputs, and real widgets are given models, then clicked or
// measured. The fixture installs the English localisation before a test body runs and clears it
// afterwards, since expected texts are English literals or come from L(). Tests that measure
// layout build the children, show the window and drain events before they look at geometry. Where
// a check follows setModel with no drain between, the change has to be immediate.
class CardsTest : public testkit::KitTest {
 protected:
  CardsTest() {
    area = QStringLiteral("home");
    setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
  }
  // Runs after a failed ASSERT too, so no test hands its language on, not even the one below that
  // installs Chinese over the English set here.
  ~CardsTest() override { setL(nullptr); }
};

TEST_F(CardsTest, DeviceCardSaysCountStateAndLimit) {
  const struct {
    int online;
    // Both nullopt and 0 mean no limit: the count stays a bare number and full stays false.
    std::optional<int> limit;
    const char *count;
    const char *state;
    const char *limitText;
    // Set once online reaches the limit and kept beyond it, so 3 of 3 and 5 of 3 are both full.
    // Below the limit the state text gives what is left: 1 of 3 leaves 3 - 1 = 2 more.
    bool full;
  } cases[] = {
      {2, std::nullopt, "2", "2 signed in", "No device limit", false},
      {2, 0, "2", "2 signed in", "No device limit", false},
      {3, 3, "3 / 3", "Device limit reached", "Limit 3", true},
      {5, 3, "5 / 3", "Device limit reached", "Limit 3", true},
      {1, 3, "1 / 3", "Room for 2 more", "Limit 3", false},
      {0, std::nullopt, "0", "0 signed in", "No device limit", false},
  };
  for (const auto &c : cases) {
    const DeviceView v = deviceView(c.online, c.limit);
    SCOPED_TRACE(c.count);
    EXPECT_EQ(v.count, QString::fromUtf8(c.count));
    EXPECT_EQ(v.state, QString::fromUtf8(c.state));
    EXPECT_EQ(v.limit, QString::fromUtf8(c.limitText));
    EXPECT_EQ(v.full, c.full);
  }
}

// The drawn part is clamped to 0..1, while the warning starts at 0.9 inclusive: 1.5 draws as 1 and
// still warns. NaN has to become 0 without a warning; a clamp made only of < and > tests would let
// it through, because those comparisons are false for NaN.
TEST_F(CardsTest, UsageBarClampsAndWarnsFromNinetyPercent) {
  const struct {
    double fraction;
    qreal filled;
    bool warn;
  } cases[] = {{0.89, 0.89, false}, {0.9, 0.9, true}, {1.5, 1, true},
               {-0.2, 0, false},    {0, 0, false},    {std::nan(""), 0, false}};
  for (const auto &c : cases) {
    const UsageBar bar = usageBar(c.fraction);
    EXPECT_DOUBLE_EQ(bar.filled, c.filled) << c.fraction;
    EXPECT_EQ(bar.warn, c.warn) << c.fraction;
  }
}

// The row gives up space in two steps. In full it needs 100 + 60 + 120 + 18 = 298; one pixel less
// and the chip shrinks to 26, which lowers the need to 204; below that the manage text goes too.
// Both bounds are inclusive. Without an update the chip takes no room, so 100 + 60 + 18 = 178 fits
// in 180.
TEST_F(CardsTest, TitleRowGoesCompactThenDropsTheManageText) {
  // T 100, M 60 (+8 inside), C 120, D 18.
  const struct {
    qreal w;
    bool hasUpdate;
    // The first value is whether the chip is compact, the second whether the manage text is shown.
    TitleRowPlan plan;
  } cases[] = {
      {300, true, {false, true}},   // 298 fits
      {297, true, {true, true}},    // compact chip: 100 + 26 + 60 + 18 = 204 fits
      {204, true, {true, true}},
      {203, true, {true, false}},   // too narrow even so: manage text goes, the chevron stays
      {180, false, {false, true}},  // no chip: never compact
  };
  for (const auto &c : cases) {
    EXPECT_EQ(titleRowPlan(c.w, 100, 60, c.hasUpdate ? 120 : 0, 18, c.hasUpdate), c.plan) << c.w;
  }
  // A full chip is its label plus 30 px. A label of 132 px still counts, but 132.5 gives an
  // infinite width, which no finite row can hold. That is how a 140 px label stays compact even in
  // a row a million pixels wide.
  EXPECT_EQ(UpdateSubChip::fullWidthFor(100), 130);
  EXPECT_EQ(UpdateSubChip::fullWidthFor(132), 162);
  EXPECT_TRUE(std::isinf(UpdateSubChip::fullWidthFor(132.5)));
  EXPECT_TRUE(titleRowPlan(1e6, 100, 60, UpdateSubChip::fullWidthFor(140), 18, true).compact);
}

// Takes a laid out card through the same steps: at 420 px the chip is full and the manage text
// shows, at 150 px neither is so. The label's length matters here, as one over the chip's limit
// would be compact at both widths.
TEST_F(CardsTest, SubscriptionCardFitsItsTitleRowToTheWidth) {
  setL(lookupAppLoc(AppLocale(u"zh"_s)));  // a chip label short enough to show
  QWidget window;
  auto *card = new HomeSubCard(&window);
  card->setOnUpdate([] {});
  card->setOnManage([] {});
  card->setModel({.planTitle = QStringLiteral("<i>Pro</i>"),
                  .used = u"1.0 GB"_s,
                  .total = u"100.0 GB"_s,
                  .usedFraction = 0.01,
                  .serverCount = 12,
                  .expiryLine = QStringLiteral("Expires 2027-01-01"),
                  .autoUpdateOn = true});
  card->resize(420, card->sizeHint().height());
  window.show();
  drainEvents();
  EXPECT_FALSE(card->chip()->compact());
  EXPECT_TRUE(card->manageShown());
  card->resize(150, card->height());
  drainEvents();
  EXPECT_TRUE(card->chip()->compact());
  EXPECT_FALSE(card->manageShown());
  // Plan names are plain text.
  bool found = false;
  // The title has to come back with its tags intact. A QLabel detects such text as rich text by
  // default and would draw it in italics, so the card must also contain no QLabel.
  for (auto *t : card->findChildren<TextView *>()) found = found || t->text() == QStringLiteral("<i>Pro</i>");
  EXPECT_TRUE(found);
  EXPECT_TRUE(card->findChildren<QLabel *>().isEmpty());
}

// Samples are spread evenly over the width and scaled to the largest one, with y growing
// downwards. In a 100 by 20 box three samples stand 100 / 2 = 50 apart, and 50 out of 100 lands at
// 20 - 10 = 10. A single sample or a zero width gives an empty path.
TEST_F(CardsTest, SparklinePointsAndWhenItIsDrawn) {
  EXPECT_TRUE(sparklinePath({5}, 100, 26).isEmpty());
  EXPECT_TRUE(sparklinePath({1, 2}, 0, 26).isEmpty());
  // With only zeros the largest sample is 0 and cannot serve as a divisor; the points lie on the
  // bottom edge instead.
  const QPainterPath flat = sparklinePath({0, 0, 0}, 100, 26);
  ASSERT_EQ(flat.elementCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(flat.elementAt(i).y, 26);
  const QPainterPath line = sparklinePath({0, 50, 100}, 100, 20);
  EXPECT_EQ(QPointF(line.elementAt(0)), QPointF(0, 20));
  EXPECT_EQ(QPointF(line.elementAt(1)), QPointF(50, 10));
  EXPECT_EQ(QPointF(line.elementAt(2)), QPointF(100, 0));
  EXPECT_EQ(sparklinePath({0, 50, 100}, 100, 20, true).elementCount(), 5);  // back down to (0, h), the start

  QWidget window;
  auto *cards = new SpeedCards(&window);
  cards->resize(360, 200);
  window.show();
  // Packed: the sparkline only with two samples, and only when wide.
  cards->setModel({.downText = u"1.0 KB/s"_s, .upText = u"0 B/s"_s, .downHistory = {7}, .wide = true});
  drainEvents();
  EXPECT_FALSE(cards->downLine()->isVisible());
  cards->setModel(
      {.downText = u"1.0 KB/s"_s, .upText = u"0 B/s"_s, .downHistory = {7, 9}, .upHistory = {1, 2}, .wide = false});
  // Two samples would be enough, but a narrow card overrules them: the line is hidden and its
  // history emptied within setModel itself.
  EXPECT_FALSE(cards->downLine()->isVisible());
  EXPECT_TRUE(cards->downLine()->history().isEmpty());
  // Filled: always there, at least 26 px, even with nothing to draw.
  cards->setModel({.downText = u"1.0 KB/s"_s, .upText = u"0 B/s"_s, .wide = true, .fill = true});
  drainEvents();
  EXPECT_TRUE(cards->downLine()->isVisible());
  EXPECT_GE(cards->downLine()->height(), 26);
}

TEST_F(CardsTest, UpdateChipActsOnlyWhenEnabledAndIdle) {
  QWidget window;
  auto *chip = new UpdateSubChip(&window);
  int taps = 0;
  chip->setOnTap([&] { ++taps; });
  window.show();
  chip->resize(chip->sizeHint());
  const struct {
    bool busy;
    bool enabled;
    bool acts;
  } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}, {true, false, false}};
  for (const auto &c : cases) {
    chip->setState(c.busy, c.enabled);
    chip->resize(chip->sizeHint());
    // The counter runs on over the whole table, so a row is judged by the difference.
    const int before = taps;
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_EQ(taps - before, c.acts ? 1 : 0) << c.busy << c.enabled;
    EXPECT_EQ(chip->cursor().shape(), c.acts ? Qt::PointingHandCursor : Qt::ArrowCursor);
    EXPECT_EQ(chip->isEnabled(), c.acts);
    EXPECT_EQ(chip->accessibleName(), c.busy ? L()->homeUpdatingSub() : L()->homeUpdateSub());
    // A widget counts as visible only if its parents are, so this check needs the window shown
    // beforehand. findChild returns the spinner even while it is hidden.
    EXPECT_EQ(chip->findChild<Spinner *>()->isVisible(), c.busy);
  }
  // The compact chip keeps its label available through the tooltip.
  chip->setCompact(true);
  EXPECT_EQ(chip->toolTip(), chip->label());
}

// A click reports the segment's value and leaves the selection alone. Rule is reported although it
// is already selected, and after the click on Global the bar still says Rule until setSelected is
// called.
TEST_F(CardsTest, SegmentsCallBackEvenForTheSelectedOne) {
  QWidget window;
  auto *bar = new SegmentedBar(kModeSegments(), 1, &window);
  QStringList calls;
  bar->setOnChange([&](const QString &v) { calls << v; });
  bar->setSelected(QStringLiteral("Rule"));
  bar->resize(300, bar->heightForWidth(300));
  window.show();
  drainEvents();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->segmentRect(0).center().toPoint());
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->segmentRect(1).center().toPoint());
  EXPECT_EQ(calls, (QStringList{u"Rule"_s, u"Global"_s}));
  EXPECT_EQ(bar->selected(), QStringLiteral("Rule"));  // the owner decides
}

// A one-line label cut with "…" shows whole in its segment's tooltip; a
// label drawn whole shows none.
TEST_F(CardsTest, ACutModeLabelShowsWholeInItsTooltip) {
  QWidget window;
  const QString longLabel = u"Глобальный режим маршрутизации"_s;
  auto *bar = new SegmentedBar({{icons::altRoute, u"Умный"_s, u"Rule"_s}, {icons::publicGlobe, longLabel, u"Global"_s}},
                               1, &window);
  bar->resize(300, bar->heightForWidth(300));
  window.show();
  drainEvents();
  // Renders the bar synchronously, so the tooltips below are asked for after at least one paint.
  bar->grab();
  // Sends the help event directly instead of waiting out the hover delay, and returns an empty
  // string when no tooltip is up.
  const auto tipAt = [&](int segment) {
    const QPoint at = bar->segmentRect(segment).center().toPoint();
    QHelpEvent help(QEvent::ToolTip, at, bar->mapToGlobal(at));
    QApplication::sendEvent(bar, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  // The uncut label goes first: the tooltip is shared by the whole application, and one still
  // showing for the long label could be mistaken for this segment's.
  EXPECT_EQ(tipAt(0), QString());
  EXPECT_EQ(tipAt(1), longLabel);
  // For the same reason the tooltip is taken down before the next test.
  QToolTip::hideText();
}

TEST_F(CardsTest, ModeBlockShowsTheRulesRowOrTheGlobalDescription) {
  QWidget window;
  auto *mode = new ModeChoice(&window);
  QStringList changes;
  int rules = 0, help = 0;
  mode->setOnChange([&](const QString &v) { changes << v; });
  mode->setOnRules([&] { ++rules; });
  mode->setOnHelp([&] { ++help; });
  mode->setModel({.label = L()->homeRoutingLabel(), .mode = u"Rule"_s, .rulesValue = L()->homeRulesValueCustomN(4)});
  // heightForWidth gives -1 when the height does not depend on the width, in which case the size
  // hint is used.
  mode->resize(360, mode->heightForWidth(360) > 0 ? mode->heightForWidth(360) : mode->sizeHint().height());
  window.show();
  drainEvents();
  EXPECT_TRUE(mode->rulesRow()->isVisible());
  EXPECT_FALSE(mode->description()->isVisible());
  EXPECT_EQ(mode->rulesRow()->value(), u"Custom · 4"_s);
  EXPECT_EQ(mode->helpButton()->accessibleName(), L()->homeRoutingLabel() + u"说明"_s);
  mode->rulesRow()->click();
  mode->helpButton()->click();
  EXPECT_EQ(rules, 1);
  EXPECT_EQ(help, 1);
  // The same block switches over within setModel: the rules row goes, the description comes, and
  // the bar follows the model's mode.
  mode->setModel(
      {.label = L()->homeRoutingLabel(), .mode = u"Global"_s, .globalDescription = L()->homeModeGlobalDesc()});
  EXPECT_FALSE(mode->rulesRow()->isVisible());
  EXPECT_TRUE(mode->description()->isVisible());
  EXPECT_EQ(mode->bar()->selected(), u"Global"_s);
}

TEST_F(CardsTest, InfoDialogDefaultsItsButtonToOk) {
  QWidget window;
  window.resize(600, 500);
  window.show();
  bool done = false;
  // The window and the flag are passed as parameters because a coroutine copies those into its
  // frame. Captures would live in the temporary lambda, which is gone by the time the dialog
  // closes and the coroutine resumes.
  spawn([](QWidget *w, bool *flag) -> QCoro::Task<> {
    co_await showInfoDialog(w, QStringLiteral("Title"), QStringLiteral("Body"));
    *flag = true;
  }(&window, &done));
  drainEvents();
  const auto actions = window.findChildren<GlassDialogAction *>();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), L()->ok());
  EXPECT_TRUE(actions[0]->flags().primary);
  QTest::mouseClick(actions[0], Qt::LeftButton);
  // The flag is set only after the awaited dialog has finished, so the test lets 400 ms pass after
  // the click before reading it.
  advance(std::chrono::milliseconds(400));
  drainEvents();
  EXPECT_TRUE(done);
}

// The same button is clicked before and after it gets an action, so the single tap at the end also
// shows that the earlier click was not kept for later.
TEST_F(CardsTest, GradientButtonWithoutActionIsInert) {
  QWidget window;
  auto *button = new MiniGradientButton(L()->homeUpdate(), &window);
  window.show();
  button->resize(button->sizeHint());
  EXPECT_FALSE(button->tappable());
  QTest::mouseClick(button, Qt::LeftButton);  // nothing to run, nothing breaks
  int taps = 0;
  button->setOnTap([&] { ++taps; });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
}

// A leading flag is dropped from the name when text follows it, but kept when it is all there is,
// so the name is never left blank. While a test is pending its word replaces the latency word,
// even though 230 ms is still in the model.
TEST_F(CardsTest, NodeCardShowsFlagOnlyNamesAndTheLatencyWord) {
  NodeCard card;
  card.setModel(
      {.header = L()->homeCurrentServer(), .nodeName = QStringLiteral("🇸🇬"), .delayMs = 230, .detailed = true});
  EXPECT_EQ(card.shownName(), QStringLiteral("🇸🇬"));
  EXPECT_EQ(card.delayWordShown(), L()->homeDelayMid());
  card.setModel({.header = L()->homeCurrentServer(),
                 .nodeName = QStringLiteral("🇸🇬 SG"),
                 .delayMs = 230,
                 .pending = true,
                 .detailed = true});
  EXPECT_EQ(card.shownName(), QStringLiteral("SG"));
  EXPECT_EQ(card.delayWordShown(), L()->homeTesting());
}

// Feeds five cards 220 changing models and expects the object tree to stop growing after the first
// 20. Later rounds still reach new values: the usage fraction gets to 0.9 at i = 180 and passes 1
// at i = 201, and the history fills up to its cap of 40.
TEST_F(CardsTest, UpdatesChangeWidgetsInPlace) {
  QWidget window;
  auto *node = new NodeCard(&window);
  auto *sub = new HomeSubCard(&window);
  auto *devices = new DeviceCard([] {}, &window);
  auto *speed = new SpeedCards(&window);
  auto *mode = new ModeChoice(&window);
  window.show();
  drainEvents();
  QList<qint64> history;
  qsizetype before = 0;
  qsizetype widgetsBefore = 0;
  for (int i = 0; i < 220; ++i) {
    if (i == 20) {  // every state has been seen once: nothing is made from here on
      before = window.findChildren<QObject *>().size();
      widgetsBefore = window.findChildren<QWidget *>().size();
    }
    // Gives a repeatable zigzag below 1000: i = 27 yields 999 and i = 28 yields 1036 - 1000 = 36.
    history.append(i * 37 % 1000);
    if (history.size() > 40) history.removeFirst();
    node->setModel({.nodeName = QStringLiteral("HK %1").arg(i % 7),
                    .delayMs = i % 3 ? std::optional<int>(i) : std::nullopt,
                    .pending = i % 5 == 0,
                    .detailed = i % 2 == 0});
    sub->setModel({.busy = i % 4 == 0,
                   .planTitle = u"Pro"_s,
                   .used = QString::number(i),
                   .total = u"100"_s,
                   .usedFraction = i / 200.0,
                   .serverCount = i,
                   .expiryLine = i % 3 ? std::optional<QString>(u"x"_s) : std::nullopt});
    devices->setModel({.online = i % 4, .limit = i % 2 ? std::optional<int>(3) : std::nullopt, .detailed = i % 3 == 0});
    speed->setModel({.downText = QString::number(i),
                     .upText = u"0"_s,
                     .downHistory = history,
                     .upHistory = history,
                     .wide = true,
                     .fill = i % 2 == 0});
    mode->setModel({.label = u"Routing"_s,
                    .mode = i % 2 ? u"Rule"_s : u"Global"_s,
                    .globalDescription = i % 2 ? std::nullopt : std::optional<QString>(u"d"_s),
                    .rulesValue = i % 2 ? std::optional<QString>(u"Default"_s) : std::nullopt});
    drainEvents();
  }
  // The first count includes layouts, animations and other non-widget children. The second keeps a
  // lost widget from being hidden by a gained plain object.
  EXPECT_EQ(window.findChildren<QObject *>().size(), before);
  EXPECT_EQ(window.findChildren<QWidget *>().size(), widgetsBefore);
}

}  // namespace
