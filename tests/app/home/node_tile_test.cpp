// The node row and its badges: colours and texts by latency, the flag or the
// server icon, the retest area's reveal, the keys between rows, plain names,
// what assistive technology reads.
#include "home/home_widgets.h"
#include "home/node_list.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "region_table.h"
#include "laid_out.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace quillon;
using namespace Qt::StringLiterals;
using quillon::testkit::drainEvents;

namespace {

// Fixture for a node list in a real window. A test calls rows() first, which builds the memo and
// the list; the helpers below it use both pointers without a check. Signals from the list are
// recorded as row numbers in `taps` and `retests`.
class NodeTileTest : public testkit::KitTest {
 protected:
  NodeTileTest() {
    area = QStringLiteral("home");
    setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
    QCursor::setPos(5000, 5000);  // no row starts hovered
  }
  ~NodeTileTest() override { setL(nullptr); }

  // A list of rows in a window, `width` wide; each row has its tap and retest
  // actions unless `keys` says otherwise.
  NodeListView *rows(const QList<NodeRowKey> &keys, int width = 360) {
    memo = new NodeTileMemo(&window);
    list = new NodeListView(memo, 4, &window);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(list);
    set(keys);
    // The list is also the context object, so these connections end when it is deleted.
    QObject::connect(list, &NodeListView::tapped, list, [this](int i) { taps.append(i); });
    QObject::connect(list, &NodeListView::retestAsked, list, [this](int i) { retests.append(i); });
    // Allows 68 pixels a row for at most 8 rows, plus 4 spare: three rows give 208. Longer lists
    // scroll.
    window.resize(width, static_cast<int>(std::min<qsizetype>(keys.size(), 8)) * 68 + 4);
    window.show();
    // Key and focus checks need an active window, because hasFocus() is false in an inactive one.
    QApplication::setActiveWindow(&window);
    drainEvents();
    return list;
  }
  // Replaces all rows. The memo asks for keys by index during the call, so the callback may refer
  // to the caller's list. Draining events lets the view catch up before a test looks at it.
  void set(const QList<NodeRowKey> &keys) {
    memo->update(static_cast<int>(keys.size()), memo, [&](int i) { return keys[i]; });
    drainEvents();
  }
  // The last two flags give the row its tap action and its retest action. The region code is left
  // empty.
  static NodeRowKey key(const QString &name, std::optional<int> delay = std::nullopt, bool selected = false) {
    return NodeTileMemo::keyOf(name, QString(), selected, delay, false, false, true, true);
  }
  // Aims 20 pixels in from the row's top left corner, away from the retest area, so that only the
  // hover reveals it.
  void hover(int row) {
    QTest::mouseMove(list->viewport(), list->rowRect(row).topLeft() + QPoint(20, 20));
    drainEvents();
  }
  // Moving the pointer cannot take it out of the viewport, so it goes to the far corner and a
  // Leave event is then sent by hand to end the hover.
  void unhover() {
    QTest::mouseMove(list->viewport(), QPoint(list->viewport()->width() - 1, list->viewport()->height() - 1));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &leave);
    drainEvents();
  }
  // Sends the key straight to the list, whatever has the focus, and tells whether the list used
  // it. A false result means the key was left for others to handle.
  bool press(int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(list, &e);
    return e.isAccepted();
  }
  // An empty rectangle is how the list says that the retest area is hidden.
  bool retestShown(int row) const { return !list->retestRect(row).isEmpty(); }
  // The check mark has no widget to ask, so the row's layout is worked out again from the same
  // key, rectangle and revealed state.
  bool checkShown(int row) const {
    return !nodeRowParts(memo->key(row), list->rowRect(row), list->revealed(row)).check.isEmpty();
  }
  // Null when the list has no accessible interface or the row does not exist; callers rely on the
  // second case to test the end of the list.
  QAccessibleInterface *accessibleRow(int row) {
    QAccessibleInterface *l = QAccessible::queryAccessibleInterface(list);
    return l != nullptr ? l->child(row) : nullptr;
  }

  QWidget window;
  NodeTileMemo *memo = nullptr;
  NodeListView *list = nullptr;
  QList<int> taps;
  QList<int> retests;
};

// The colour changes exactly at 200 and 500. A timeout shares the colour of a slow node but has
// its own text, and testing drops both the colour and the text of the delay it covers.
TEST_F(NodeTileTest, DelayBadgeColoursAndTextsFollowTheLatencyBands) {
  const struct {
    std::optional<int> delay;
    bool testing;
    QColor tint;
    QString text;
    bool shows;
  } cases[] = {
      {199, false, kGood(), u"199ms"_s, true},
      {200, false, kWarn(), u"200ms"_s, true},
      {499, false, kWarn(), u"499ms"_s, true},
      {500, false, kDanger(), u"500ms"_s, true},
      {-1, false, kDanger(), L()->homeTimeout(), true},
      {std::nullopt, false, QColor::fromRgba(kPalette().inkSoft), u""_s, false},
      {80, true, QColor::fromRgba(kPalette().inkSoft), u""_s, true},
  };
  QWidget host;
  auto *badge = new DelayBadge(false, &host);
  // isVisible() is true only when the parents are visible too, so the host must be shown before
  // the loop.
  host.show();
  // One badge goes through all the cases, so each one also checks that nothing is left over from
  // the state before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.delay.value_or(-99));
    EXPECT_EQ(DelayBadge::tintFor(c.delay, c.testing), c.tint);
    badge->setState(c.delay, c.testing);
    EXPECT_EQ(badge->text(), c.text);
    EXPECT_EQ(badge->shows(), c.shows);
    EXPECT_EQ(badge->isVisible(), c.shows);
    // A badge with nothing to show must also ask for no space, or the row would keep a gap.
    EXPECT_EQ(badge->sizeHint().isEmpty(), !c.shows);
    // The dots stand in for any delay while testing.
    auto *dots = badge->findChild<LatencyDots *>();
    EXPECT_EQ(dots->isVisible(), c.testing);
  }
}

TEST_F(NodeTileTest, LatencyDotsBounceInTurn) {
  // Dot 0 peaks at v = 0.21, dot 1 0.16 later; a dot rests for the rest of the loop.
  EXPECT_NEAR(LatencyDots::dotAt(0.21, 0).raise, 3, 1e-9);
  // Opacity goes with height: 1 at the top of the bounce and 0.45 at rest.
  EXPECT_NEAR(LatencyDots::dotAt(0.21, 0).opacity, 1, 1e-9);
  // Dot 1 at 0.37 is at 0.37 - 0.16 = 0.21 of its own loop, the same point as dot 0 above.
  EXPECT_NEAR(LatencyDots::dotAt(0.37, 1).raise, 3, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.6, 0).raise, 0, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.6, 0).opacity, 0.45, 1e-9);
  // Dot 2 at v = 0.05 is (0.05 - 0.32) mod 1 = 0.73 into its loop: resting.
  EXPECT_NEAR(LatencyDots::dotAt(0.05, 2).raise, 0, 1e-9);
  QWidget host;
  auto *dots = new LatencyDots(true, &host);
  host.show();
  drainEvents();
  EXPECT_TRUE(dots->running());
  dots->hide();
  // A hidden animation must stop, otherwise it would go on waking the application for nothing
  // visible.
  EXPECT_FALSE(dots->running());
}

// A given code wins over the name. Without one the code is read from the name, as with the Hong
// Kong flag. An empty code is an answer of its own, meaning no region, and differs from nullopt.
TEST_F(NodeTileTest, RegionBadgeShowsAFlagOnlyForCodesWithAnImage) {
  RegionBadge badge(kGlassFill, 5, kInk);
  const struct {
    QString name;
    std::optional<QString> code;
    QString shownCode;
    bool flag;
  } cases[] = {
      {u"Tokyo 01"_s, QString(u"JP"_s), u"JP"_s, true},   {u"🇭🇰 Hong Kong"_s, std::nullopt, u"HK"_s, true},
      {u"Somewhere"_s, QString(u"ZZ"_s), u"ZZ"_s, false}, {u"Somewhere"_s, QString(u""_s), u""_s, false},
      {u"Plain name"_s, std::nullopt, u""_s, false},
  };
  for (const auto &c : cases) {
    // The badge is reused, so ZZ after HK also proves that the earlier flag is dropped.
    badge.setNode(c.name, c.code);
    EXPECT_EQ(badge.code(), c.shownCode) << c.name.toStdString();
    EXPECT_EQ(badge.showsFlag(), c.flag) << c.name.toStdString();
  }
  // A code from a node name never becomes a path unless it has a flag.
  EXPECT_TRUE(RegionBadge::flagFor(QStringLiteral("../x")).isNull());
}

// A leading flag is taken off the name, since the badge shows it, but a name that is only a flag
// keeps it so that the row is not blank. Markup stays literal text, both in the model and for
// assistive technology.
TEST_F(NodeTileTest, RowShowsNamesWholeAndPlain) {
  const QString hostile = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
  rows({key(QStringLiteral("🇯🇵")), key(QStringLiteral("🇯🇵 Tokyo")), key(hostile)});
  const QStringList shown = {QStringLiteral("🇯🇵"), QStringLiteral("Tokyo"), hostile};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(memo->index(i).data().toString(), shown[i]) << i;
    // The next lines use the pointer, so a null must end the test here.
    ASSERT_NE(accessibleRow(i), nullptr);
    EXPECT_EQ(accessibleRow(i)->text(QAccessible::Name), shown[i]) << i;
    EXPECT_EQ(accessibleRow(i)->role(), QAccessible::ListItem);
  }
}

// For an unmeasured row the retest pill and the check mark take turns. Either hover or focus on
// the retest area is enough to reveal the pill, so each has to end before the check mark returns.
TEST_F(NodeTileTest, RetestPillReplacesTheCheckMarkWhileThePointerIsOver) {
  rows({key(QStringLiteral("HK 01"), std::nullopt, true), key(QStringLiteral("JP 02"))});
  unhover();
  EXPECT_TRUE(checkShown(0));
  EXPECT_FALSE(retestShown(0));
  hover(0);
  EXPECT_TRUE(retestShown(0));
  EXPECT_FALSE(checkShown(0));
  // The retest area is the row's only accessible child and exists only while it is shown.
  EXPECT_EQ(accessibleRow(0)->childCount(), 1);
  EXPECT_EQ(accessibleRow(0)->child(0)->text(QAccessible::Name), QStringLiteral("Test latency of HK 01 again"));
  EXPECT_EQ(accessibleRow(0)->child(0)->role(), QAccessible::Button);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->retestRect(0).center());
  drainEvents();
  EXPECT_EQ(retests, QList<int>{0});
  // The click must not reach the row as well, which would pick the node.
  EXPECT_TRUE(taps.isEmpty());
  EXPECT_TRUE(list->retestFocused());  // the click gave it the focus
  EXPECT_EQ(QAccessible::queryAccessibleInterface(list)->focusChild()->role(), QAccessible::Button);
  unhover();
  EXPECT_TRUE(retestShown(0));  // still focused
  // Moves the focus from the retest area back to the row itself. With the hover already gone,
  // nothing reveals the pill any more.
  list->focusRow(0);
  EXPECT_TRUE(checkShown(0));
  EXPECT_FALSE(retestShown(0));
  EXPECT_EQ(accessibleRow(0)->childCount(), 0) << "hidden, also from assistive technology";

  // Measured: the delay is the retest area, shown at all times, beside the check.
  set({key(QStringLiteral("HK 01"), 88, true), key(QStringLiteral("JP 02"))});
  EXPECT_TRUE(retestShown(0));
  EXPECT_TRUE(checkShown(0));
  EXPECT_FALSE(retestShown(1)) << "unmeasured and not pointed at";
  EXPECT_EQ(accessibleRow(0)->text(QAccessible::Description),
            L()->homeNodeCurrent() + QStringLiteral(", ") + QStringLiteral("88ms"));
  EXPECT_TRUE(accessibleRow(0)->state().selected);
  // Assistive technology takes the same paths as the mouse: the child's press asks for a retest
  // and the row's press is a tap. Hence `retests` holds row 0 twice, once from the earlier click
  // and once from here.
  accessibleRow(0)->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  accessibleRow(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(retests, (QList<int>{0, 0}));
  EXPECT_EQ(taps, QList<int>{1});
}

// While a retest runs the area stays where it was, so the row does not shift, but a second click
// must not start another test.
TEST_F(NodeTileTest, RetestingCoversTheBadgeAndIgnoresClicks) {
  NodeRowKey k = key(QStringLiteral("SG"), 321);
  rows({k});
  // Taken before the state changes, as the reference for the layout comparison below.
  const QRect before = nodeRowParts(k, list->rowRect(0), false).retestContent;
  k.retesting = true;
  set({k});
  EXPECT_TRUE(retestShown(0));
  EXPECT_EQ(nodeRowParts(k, list->rowRect(0), false).retestContent, before);  // kept in place, invisibly
  EXPECT_EQ(accessibleRow(0)->text(QAccessible::Description), L()->homeTesting());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->retestRect(0).center());
  drainEvents();
  EXPECT_TRUE(retests.isEmpty());
  shoot(&window, QStringLiteral("node-tile-retesting"));
}

TEST_F(NodeTileTest, WithoutATapActionTheRowIsHalfSeenAndInert) {
  // The row starts with a tap action and without a retest action, so the only thing that changes
  // between the two pictures is `tappable`.
  NodeRowKey k = NodeTileMemo::keyOf(QStringLiteral("US 1"), QString(), false, std::nullopt, false, false, true, false);
  rows({k}, 300);
  const QPoint inside = list->rowRect(0).topLeft() + QPoint(100, 30);
  // Samples the background at the right edge of the viewport, one pixel down, where the row does
  // not paint its own fill.
  const QColor ground =
      at(picture(&window), list->viewport()->mapTo(&window, QPoint(list->viewport()->width() - 1, 1)));
  // Must be read before `tappable` is cleared, as it is the full-strength colour that the faded
  // one is compared with.
  const QColor live = at(picture(&window), list->viewport()->mapTo(&window, inside));
  k.tappable = false;
  set({k});
  const QColor faded = at(picture(&window), list->viewport()->mapTo(&window, inside));
  // Half of the row over what lies under it.
  for (const auto &[f, l, g] :
       {std::tuple{faded.red(), live.red(), ground.red()}, std::tuple{faded.green(), live.green(), ground.green()},
        std::tuple{faded.blue(), live.blue(), ground.blue()}})
    EXPECT_NEAR(f, (l + g) / 2.0, 2) << "faded " << faded.name().toStdString();
  // With no row to pick, the list also leaves the Tab order.
  EXPECT_FALSE(list->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(memo->flags(memo->index(0)) & Qt::ItemIsEnabled);
  EXPECT_TRUE(accessibleRow(0)->state().disabled);
  // Same point as the later click that does count, so the lack of a tap here comes from the state
  // and not from the position.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, inside);
  EXPECT_TRUE(taps.isEmpty());
  k.tappable = true;
  set({k});
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, inside);
  list->focusRow(0);
  QTest::keyClick(list, Qt::Key_Space);
  // One tap from the click and one from Space.
  EXPECT_EQ(taps, (QList<int>{0, 0}));
}

TEST_F(NodeTileTest, ArrowKeysMoveBetweenRowsAndTheirRetestAreas) {
  // Lives on the stack, so it is destroyed before the fixture's window and takes itself out of
  // that window's children. It gives Tab somewhere to go after the list.
  QPushButton after(QStringLiteral("after"), &window);
  rows({key(QStringLiteral("unmeasured")), key(QStringLiteral("measured"), 140), key(QStringLiteral("next"), 600)});
  window.layout()->addWidget(&after);
  unhover();

  list->focusRow(0);
  // The key is not accepted, so the list does not swallow it when there is nothing to move to.
  EXPECT_FALSE(press(Qt::Key_Right));  // its retest area is hidden
  EXPECT_FALSE(list->retestFocused());
  EXPECT_TRUE(list->focusRingShown());

  list->focusRow(1);
  EXPECT_TRUE(press(Qt::Key_Right));
  EXPECT_TRUE(list->retestFocused());
  EXPECT_TRUE(list->revealed(1));
  EXPECT_TRUE(press(Qt::Key_Left));
  EXPECT_FALSE(list->retestFocused());
  EXPECT_EQ(list->currentRow(), 1);
  // Goes back onto the retest area so that Down is tried from there. Up and Down always land on
  // the row itself, even when the next row has a retest area showing.
  press(Qt::Key_Right);
  EXPECT_TRUE(press(Qt::Key_Down));
  EXPECT_EQ(list->currentRow(), 2);
  EXPECT_FALSE(list->retestFocused());
  press(Qt::Key_Right);
  EXPECT_TRUE(press(Qt::Key_Up));
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_FALSE(list->retestFocused());
  // Enter on a retest area retests; on a row it picks.
  press(Qt::Key_Right);
  press(Qt::Key_Return);
  press(Qt::Key_Left);
  press(Qt::Key_Return);
  // Return was pressed twice, and each press led to just one signal, on the same row.
  EXPECT_EQ(retests, QList<int>{1});
  EXPECT_EQ(taps, QList<int>{1});
  // Tab steps through the rows, never to a retest area, then out of the list.
  press(Qt::Key_Right);
  // Starts from the retest area of row 1: Tab goes on to row 2 instead of first returning to row
  // 1.
  QTest::keyClick(list, Qt::Key_Tab);
  EXPECT_EQ(list->currentRow(), 2);
  EXPECT_FALSE(list->retestFocused());
  EXPECT_TRUE(list->hasFocus());
  QTest::keyClick(list, Qt::Key_Tab);
  EXPECT_TRUE(after.hasFocus());
  // And back in at the last row.
  QTest::keyClick(&after, Qt::Key_Backtab);
  EXPECT_TRUE(list->hasFocus());
  EXPECT_EQ(list->currentRow(), 2);
  EXPECT_TRUE(list->focusRingShown());
}

// Checks that a large list stays cheap: no widgets per row, and work only for the rows whose keys
// differ.
TEST_F(NodeTileTest, OnlyRowsWhoseKeyChangedAreRepainted) {
  QList<NodeRowKey> keys;
  for (int i = 0; i < 20000; ++i) keys.append(key(QStringLiteral("node %1").arg(i)));
  rows(keys.mid(0, 3));
  // Counted with three rows, so any widget made per row would show up when the list grows to
  // 20000.
  const qsizetype widgets = list->findChildren<QWidget *>().size();
  set(keys);
  EXPECT_EQ(list->findChildren<QWidget *>().size(), widgets) << "no widgets per row";
  QList<QPair<int, int>> changed;
  // Connected after the list has grown, so only the changes made below are recorded.
  QObject::connect(memo, &QAbstractItemModel::dataChanged, list, [&](const QModelIndex &a, const QModelIndex &b) {
    changed.append({a.row(), b.row()});
  });
  keys[7].delay = 42;
  keys[8].delay = 50;
  keys[19999].pending = true;
  set(keys);
  // Neighbours 7 and 8 are reported as one range, and 19999 as its own, so the rows between are
  // left alone.
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{7, 8}, {19999, 19999}}));
  // Counts rows that were added: 3 at first, then 19997 more. Changed rows do not count.
  EXPECT_EQ(memo->fresh(), 20000);
  // Counts built rows: the 20000 added ones plus the three whose keys changed. Rows with an equal
  // key are not built again.
  EXPECT_EQ(memo->builds(), 20003);
  // Shorter, then longer: rows go and come at the end only.
  keys.resize(10);
  set(keys);
  EXPECT_EQ(list->rowCount(), 10);
  keys.append(key(QStringLiteral("new")));
  set(keys);
  // Cutting the list to 10 rows adds nothing to the count; the one appended row does.
  EXPECT_EQ(memo->fresh(), 20001);
  EXPECT_EQ(memo->key(10).name, u"new");
  EXPECT_EQ(accessibleRow(10)->text(QAccessible::Name), u"new");
  EXPECT_EQ(accessibleRow(11), nullptr);
}

// Saves pictures of typical and awkward rows in three languages at two widths, and checks that
// they fit.
TEST_F(NodeTileTest, Pictures) {
  for (const QString &lang : {u"en"_s, u"zh"_s, u"ru"_s}) {
    setL(lookupAppLoc(AppLocale(lang)));
    const struct {
      QString name;
      bool selected;
      std::optional<int> delay;
      bool testing;
      bool retest;
    } models[] = {
        {QStringLiteral("🇭🇰 香港 01 | IPLC 专线"), true, 42, false, false},
        {QStringLiteral("🇯🇵 Tokyo 东京 02"), false, 260, false, true},
        {QStringLiteral("🇺🇸 United States Los Angeles premium very long node name for testing ellipsis 03"), false, -1,
         false, false},
        {QStringLiteral("🇸🇬 Singapore"), false, std::nullopt, true, true},
        {QStringLiteral("Россия Москва"), true, std::nullopt, false, true},
        {QStringLiteral("<b>x</b><img src=x>"), false, 900, false, true},
    };
    QList<NodeRowKey> keys;
    for (const auto &m : models)
      keys.append(
          NodeTileMemo::keyOf(m.name, regionCodeOf(m.name), m.selected, m.delay, m.testing, false, true, m.retest));
    // Has neither a tap nor a retest action, so the faded look is in the pictures too.
    const QString inert = QStringLiteral("🇩🇪 Frankfurt (no tap)");
    keys.append(NodeTileMemo::keyOf(inert, regionCodeOf(inert), false, 150, false, false, false, false));
    rows(keys);
    for (int width : {340, 560}) {
      window.resize(width, window.height());
      // A hovered row would swap its check mark for the retest pill and fail the check below.
      unhover();
      drainEvents();
      // Every row whole in the window; the selected ones checked, the others not.
      EXPECT_TRUE(testkit::laidOut(&window)) << lang.toStdString() << " " << width;
      ASSERT_EQ(list->model()->rowCount(), keys.size());
      for (int i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(window.rect().contains(list->viewport()->mapTo(&window, list->rowRect(i).bottomRight()))) << i;
        // Rows 0 and 4 are the selected ones. Row 0 is measured and row 4 is not, so both layouts
        // with a check mark are covered.
        EXPECT_EQ(checkShown(i), i == 0 || i == 4) << i;
      }
      shoot(&window, QStringLiteral("node-tiles-%1-%2").arg(width > 400 ? u"wide"_s : u"narrow"_s, lang));
    }
    // A widget can hold only one layout, so both must go before rows() sets up the next language.
    // `list` dangles until that call replaces it.
    delete list;
    delete window.layout();
  }
}

}  // namespace
