// The node picker sheet, its row cache and the latency feedback.
#include "nodes_fixture.h"

#include "drag_fixture.h"

#include "home/home_cards.h"
#include "home/home_widgets.h"
#include "region_table.h"
#include "ui/bottom_sheet.h"
#include "ui/tokens.h"
#include "laid_out.h"

#include <QScrollBar>

#include <gtest/gtest.h>

// Opens the node sheet over a test window, drives it with clicks, drags and pointer moves, and
// checks the controller's selection, the row memo, the dialogs and the route count. The controller
// holds the nodes, while a scripted latency port can refuse, hold or annotate a retest. Changed
// inputs reach an open sheet through refresh() or the controller's _emit(), and drainEvents() lets
// spawned tasks and pending closes run before the checks. The resource call sits at global scope
// because Q_INIT_RESOURCE does not work inside a namespace.
void initControllerResources() { Q_INIT_RESOURCE(quillon_rulesets); }

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::node;

class NodeSheetTest : public testkit::NodesTest {
 protected:
  // The home screen's inputs, with the latency calls scripted.
  NodeSheetInputs inputs(VpnController &c, bool withUpdate = false) {
    // Left empty unless asked for: an empty function means there is no panel, and the sheet then
    // builds no update control.
    std::function<QCoro::Task<>(std::function<void()>)> update;
    if (withUpdate) {
      update = [this](std::function<void()> close) {
        ++updates;
        // The close action is kept so that a test can call it later, even after the sheet has
        // gone.
        closeSheet = std::move(close);
        return sleepFor(Millis(0));
      };
    }
    return nodeSheetInputsFor(&window, &c, latency.port(), update);
  }
  NodeSheet *open(NodeSheetInputs in, VpnController &c) {
    // Spawned and not awaited, because the test has to act while the sheet is up.
    spawn(showNodeSheet(&window, std::move(in), &c));
    drainEvents();
    return sheet();
  }
  // Looked up on each call, since tests close and reopen the sheet. It is null once the sheet is
  // gone, so control(), which dereferences it, needs an open one.
  NodeSheet *sheet() { return window.findChild<NodeSheet *>(); }
  QList<testkit::ListRow> rows() { return rowsOf(sheet(), "sheetList"); }
  SheetControl *control(const char *name) { return sheet()->findChild<SheetControl *>(QString::fromLatin1(name)); }

  // Notes whether the sheet stood when the switch began, then waits for `held`.
  QCoro::Task<> heldSelect(VpnController &c, int i, bool byUser) {
    // Read before the first co_await, so it shows the sheet as it was when the pick called select,
    // not after the switch.
    openAtSelect = sheet() != nullptr && sheet()->isOpen();
    EXPECT_TRUE(byUser);
    co_await held.future();
    co_await c.select(i, byUser);
  }

  int updates = 0;
  std::function<void()> closeSheet;
  bool openAtSelect = false;
  // Resolving it lets heldSelect go on to the real select. A resolved promise holds nothing back,
  // so each pass needs a new one.
  Promise<> held;
};

TEST_F(NodeSheetTest, ControlsFollowTheControllerFlags) {
  VpnController &c = make();
  // Three input flags, then the two expected enabled states. A blocked update alone leaves the
  // speed test usable; busy or testing turns both controls off.
  struct Case {
    bool busy;
    bool testing;
    bool blocked;
    bool updateOn;
    bool speedOn;
  };
  bool busy = false;
  bool testing = false;
  bool blocked = false;
  NodeSheetInputs in = inputs(c, true);
  // The inputs capture the locals by reference, so setting a flag and calling refresh() is enough
  // to change the open sheet. The locals must outlive it.
  in.subBusy = [&] { return busy; };
  in.testing = [&] { return testing; };
  in.updateBlocked = [&] { return blocked; };
  NodeSheet *s = open(in, c);
  for (const Case &k : {Case{false, false, false, true, true}, Case{true, false, false, false, false},
                        Case{false, true, false, false, false}, Case{false, false, true, false, true},
                        Case{true, true, true, false, false}}) {
    busy = k.busy;
    testing = k.testing;
    blocked = k.blocked;
    s->refresh();
    SCOPED_TRACE(testing::Message() << "busy " << k.busy << " testing " << k.testing << " blocked " << k.blocked);
    EXPECT_EQ(control("sheetUpdate")->isEnabled(), k.updateOn);
    EXPECT_EQ(control("sheetSpeed")->isEnabled(), k.speedOn);
    // The label follows busy alone: an update that is off because of testing or a block keeps its
    // usual text.
    EXPECT_EQ(control("sheetUpdate")->label(), k.busy ? L()->homeUpdatingSub() : L()->homeUpdateSub());
    EXPECT_EQ(control("sheetUpdate")->busy(), k.busy);
    EXPECT_EQ(control("sheetSpeed")->label(), k.testing ? L()->homeTesting() : L()->homeSpeedTest());
    for (const auto &row : rows()) EXPECT_EQ(row.focusable(), !k.busy) << "rows ignore taps while busy";
  }

  // While busy a row's retest still answers, with the controller's reason.
  busy = true;
  // Scripts a refusal for node 1. The reason is shown without a retest starting, which is why
  // latency.retests stays empty below.
  latency.blocked.insert(1, L()->retestBusySub());
  s->refresh();
  // A tap on the row itself is ignored while busy, so the selection stays at 0.
  click(rows()[1]);
  EXPECT_EQ(c.selected, 0);
  // Holds the whole rectangle, so the comparison below catches a moved row as well as a taller
  // one.
  const QRect height = rows()[1].rect();
  QTest::mouseMove(rows()[1].list->viewport(),
                   rows()[1].center());  // an unmeasured row shows its retest while pointed at
  drainEvents();
  EXPECT_FALSE(rows()[1].list->retestRect(1).isEmpty());
  EXPECT_EQ(rows()[1].rect(), height) << "the rows below stay put";
  clickRetest(rows()[1]);
  EXPECT_TRUE(dialogTexts().contains(L()->retestBusySub()));
  EXPECT_TRUE(latency.retests.isEmpty());
  closeTopDialog();

  // Without a panel there is no update control.
  s->close();
  // The closed sheet leaves during event processing. Without this, the lookup after reopening
  // could still find the old one.
  drainEvents();
  open(inputs(c, false), c);
  EXPECT_EQ(control("sheetUpdate"), nullptr);
}

TEST_F(NodeSheetTest, WithNoNodesTheSheetSaysSoAndTheSpeedControlExplains) {
  VpnController &c = make({});
  // Uses the controller's own latency port in place of the scripted one, so the explanation
  // checked below comes from the controller.
  NodeSheet *s = open(nodeSheetInputsFor(&window, &c, latencyPortOf(&c)), c);
  EXPECT_TRUE(s->findChild<QWidget *>(QStringLiteral("sheetEmpty"))->isVisible());
  EXPECT_EQ(routes(), 1);
  EXPECT_EQ(s->findChild<TextView *>(QStringLiteral("sheetTitle"))->text(), L()->homeNodeSheetTitle(0));
  for (const QString &lang : {QStringLiteral("zh"), QStringLiteral("en")}) {
    useLanguage(lang);
    s->refresh();
    shoot(&window, QStringLiteral("sheet-empty"), {}, lang);
  }
  // With an empty list the control stays clickable and opens a dialog with the reason.
  click(control("sheetSpeed"));
  EXPECT_TRUE(dialogTexts().contains(L()->homeCannotTestNow()));
  EXPECT_TRUE(dialogTexts().contains(L()->vpnSpeedTestNoNodesHint()));
  shoot(&window, QStringLiteral("sheet-empty-speed"));
}

TEST_F(NodeSheetTest, OneNewResultUpdatesOneRowInPlaceAPaletteOrLanguageChangeMakesAllAnew) {
  VpnController &c = make({node(QStringLiteral("🇯🇵 Tokyo 1"), QStringLiteral("1.1.1.1")),
                           node(QStringLiteral("Hong Kong 2"), QStringLiteral("2.2.2.2")),
                           node(QStringLiteral("新加坡 3"), QStringLiteral("3.3.3.3"))});
  NodeSheet *s = open(inputs(c), c);
  const QList<testkit::ListRow> before = rows();
  ASSERT_EQ(before.size(), 3);
  NodeListView *list = s->list();
  list->focusRow(1);
  // The rows the list is told changed, each time.
  QList<QPair<int, int>> changed;
  QObject::connect(list->model(), &QAbstractItemModel::dataChanged, list,
                   [&](const QModelIndex &a, const QModelIndex &b) {
                     changed.append({a.row(), b.row()});
                   });
  int resets = 0;
  QObject::connect(list->model(), &QAbstractItemModel::modelReset, list, [&] { ++resets; });
  // The two counters tell an update from a new row: one new delay must raise builds by one and
  // leave fresh alone.
  const int builds = s->memo().builds();
  const int fresh = s->memo().fresh();
  // Delays are keyed by node tag, not by row. Writing the map tells nobody; _emit() does.
  c.delays.insert(c.nodeTags()[1], 88);
  c._emit();
  EXPECT_EQ(rows(), before) << "the same rows";
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{1, 1}})) << "one row repainted";
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(s->memo().builds(), builds + 1);
  EXPECT_EQ(s->memo().fresh(), fresh);
  EXPECT_EQ(list->memo()->key(1).delay, std::optional<int>(88));
  EXPECT_TRUE(list->hasFocus() && list->currentRow() == 1) << "a new result keeps the focus where it was";
  EXPECT_EQ(s->memo().keyAt(1)->delay, std::optional<int>(88));

  // A new look repaints every row.
  changed.clear();
  paletteNotifier().setValue(nightPalette());
  drainEvents();
  // One signal spanning rows 0 to 2, not three signals of one row each.
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{0, 2}}));
  // The key holds the palette's address, so this compares identity, not colours.
  EXPECT_EQ(s->memo().keyAt(0)->palette, &nightPalette());
  changed.clear();
  paletteNotifier().setValue(kraftPalette());
  drainEvents();
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{0, 2}}));
  changed.clear();
  useLanguage(QStringLiteral("zh"));
  s->refresh();  // as the app's language switch does
  drainEvents();
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{0, 2}}));
  EXPECT_EQ(s->memo().fresh(), fresh) << "repainted, not made anew";
  EXPECT_EQ(s->memo().keyAt(0)->locale, L()->localeName);
  const QString description = list->model()->index(0, 0).data(Qt::AccessibleDescriptionRole).toString();
  EXPECT_TRUE(description.contains(L()->homeNodeCurrent())) << description.toStdString();
  useLanguage(QStringLiteral("en"));

  // Region codes of another length than the rows: each row reads its own name.
  NodeSheetInputs in = inputs(c);
  // One code for three nodes cannot be matched by position. Using it anyway would label the first
  // row US, whatever its name says.
  in.regionCodes = [] { return QStringList{QStringLiteral("US")}; };
  s->close();
  drainEvents();
  s = open(in, c);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->memo().keyAt(i)->region, regionCodeOf(c.nodes[i].name)) << i;
}

TEST_F(NodeSheetTest, APickThatNeedsAReconnectClosesFirstOtherwiseAfterTheSwitch) {
  VpnController &c = make();
  for (const bool reconnect : {true, false}) {
    NodeSheetInputs in = inputs(c);
    openAtSelect = false;
    held = Promise<>();
    in.pickNeedsReconnect = [reconnect](int) { return reconnect; };
    in.select = [this, &c](int i, bool byUser) { return heldSelect(c, i, byUser); };
    open(in, c);
    click(rows()[1]);
    // When a reconnect is needed the sheet has already closed as select begins, so no route is
    // left. Otherwise it stays, one route, until held resolves.
    EXPECT_EQ(openAtSelect, !reconnect);
    EXPECT_EQ(routes(), reconnect ? 0 : 1) << "the sheet waits for the switch";
    held.setValue();
    drainEvents();
    EXPECT_EQ(routes(), 0);
    EXPECT_EQ(c.selected, 1);
    // Back to node 0, so that the click on row 1 in the next pass is a real change again.
    run(c.select(0));
  }
}

TEST_F(NodeSheetTest, QuickPicksDuringARoundAndARetestEndOnTheLastPick) {
  VpnController &c =
      make({node(QStringLiteral("A"), QStringLiteral("1.1.1.1")), node(QStringLiteral("B"), QStringLiteral("2.2.2.2")),
            node(QStringLiteral("C"), QStringLiteral("3.3.3.3"))});
  // Set by hand to stand for a running round; nothing else would end it, so the test clears it at
  // the end.
  c.speedTesting = true;  // a round runs
  latency.pending = {0, 1, 2};
  latency.retesting = {2};
  c._emit();
  NodeSheet *s = open(inputs(c), c);
  EXPECT_FALSE(control("sheetSpeed")->isEnabled());
  EXPECT_TRUE(s->memo().keyAt(0)->pending);
  EXPECT_TRUE(s->memo().keyAt(2)->retesting);
  const QList<testkit::ListRow> r = rows();
  QWidget *viewport = r[1].list->viewport();
  // Both clicks go out with no drain between them and use rows fetched beforehand, so the second
  // arrives while the first pick is still under way.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, r[1].rect().topLeft() + QPoint(10, 10));
  QTest::mouseClick(viewport, Qt::LeftButton, {},
                    r[2].rect().topLeft() + QPoint(10, 10));  // before the first switch ends
  drainEvents();
  EXPECT_EQ(c.selected, 2);
  EXPECT_EQ(routes(), 0);
  c.speedTesting = false;
}

TEST_F(NodeSheetTest, AnUpdateThatDropsTheSelectedNodeRedrawsTheOpenSheet) {
  VpnController &c =
      make({node(QStringLiteral("A"), QStringLiteral("1.1.1.1")), node(QStringLiteral("B"), QStringLiteral("2.2.2.2")),
            node(QStringLiteral("C"), QStringLiteral("3.3.3.3"))});
  run(c.select(2));
  NodeSheet *s = open(inputs(c, true), c);
  ASSERT_EQ(rows().size(), 3);
  // The saved list keeps only A, so the selected index 2 no longer exists. loadNodes reads it back
  // and the open sheet follows without a refresh() from the test.
  run(Store::saveNodes({node(QStringLiteral("A"), QStringLiteral("1.1.1.1"))}, Store::accountEpoch()));
  run(c.loadNodes(true));
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(s->findChild<TextView *>(QStringLiteral("sheetTitle"))->text(), L()->homeNodeSheetTitle(1));
  // Ties the row's mark to the controller's selection, whichever index that falls back to.
  EXPECT_EQ(s->memo().keyAt(0)->selected, c.selected == 0);
  click(rows()[0]);
  EXPECT_EQ(c.selected, 0);
  EXPECT_EQ(routes(), 0);
}

TEST_F(NodeSheetTest, AListThatShrinksAndGrowsBeforeTheEventLoopRunsKeepsEveryRow) {
  VpnController &c = make();
  QList<SheetRow> list = {{std::nullopt, QStringLiteral("A")}, {45, QStringLiteral("B")}, {-1, QStringLiteral("C")}};
  qsizetype shown = list.size();
  NodeSheetInputs in = inputs(c);
  // Returns the first `shown` rows at each call, so changing the number and refreshing shrinks or
  // grows the list.
  in.rows = [&] { return list.mid(0, shown); };
  in.regionCodes = [] { return QStringList(); };
  NodeSheet *s = open(in, c);
  ASSERT_EQ(rows().size(), 3);
  // No events run between the two refreshes, so the removal of rows 1 and 2 is still unfinished
  // when they are wanted again.
  shown = 1;
  s->refresh();
  shown = 3;
  s->refresh();  // the rows dropped a moment ago are on their way out
  drainEvents();
  ASSERT_EQ(rows().size(), 3);
  EXPECT_TRUE(s->list()->isVisible());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows()[i].key().name, list[i].name) << i;
    // A row can exist and yet lie outside the viewport, so its place is checked too.
    EXPECT_TRUE(s->list()->viewport()->rect().contains(rows()[i].rect())) << i;
  }
}

TEST_F(NodeSheetTest, CloseActionTakesOnlyTheSheetEvenUnderADialog) {
  VpnController &c = make();
  NodeSheetInputs in = inputs(c, true);
  NodeSheet *s = open(in, c);
  ASSERT_NE(s, nullptr);
  // The scripted update runs on this click and hands over the close action.
  click(control("sheetUpdate"));
  ASSERT_TRUE(closeSheet);
  spawn(showInfoDialog(&window, QStringLiteral("above"), QStringLiteral("a dialog over the sheet")));
  drainEvents();
  ASSERT_EQ(routes(), 2);
  // The dialog is now the top route. Popping the top would take it and leave the sheet; the action
  // must remove the sheet beneath, bringing two routes to one.
  closeSheet();
  drainEvents();
  EXPECT_EQ(routes(), 1);
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("above")));
  closeSheet();  // gone already: nothing
  drainEvents();
  EXPECT_EQ(routes(), 1);
}

TEST_F(NodeSheetTest, RetestFeedbackByOutcome) {
  make();
  // What the port answers, whether the asking widget dies before the answer, and the text expected
  // in a dialog, if there is one.
  struct Case {
    std::optional<QString> blocked;
    std::optional<QString> note;
    bool contextGone;
    std::optional<QString> shown;
  };
  const QList<Case> cases = {
      {L()->retestBusyAll(), std::nullopt, false, L()->retestBusyAll()},
      {L()->retestWaitConn(), std::nullopt, true, L()->retestWaitConn()},  // known at once: shown anyway
      {std::nullopt, L()->retestNoResult(), false, L()->retestNoResult()},
      {std::nullopt, L()->retestUnsupported(), true, std::nullopt},
      {std::nullopt, std::nullopt, false, std::nullopt},  // measured: the row shows it
  };
  for (const Case &k : cases) {
    latency = {};
    if (k.blocked) latency.blocked.insert(0, *k.blocked);
    if (k.note) latency.notes.insert(0, *k.note);
    // Keeps the retest unanswered until releaseAll(), which leaves a gap in which the screen can
    // be deleted.
    latency.holdRetest = true;
    auto *screen = new QWidget(&window);
    screen->show();
    spawn(retestWithFeedback(screen, latency.port(), 0));
    drainEvents();
    if (k.contextGone) delete screen;
    latency.releaseAll();
    drainEvents();
    SCOPED_TRACE(k.shown.value_or(QStringLiteral("-")).toStdString());
    // A refusal is known before anything is measured, so no retest is recorded and its dialog is
    // already up when the screen goes. A note arrives only on release, and a deleted screen then
    // gets none.
    EXPECT_EQ(latency.retests.size(), k.blocked ? 0 : 1);
    if (k.shown) {
      EXPECT_TRUE(dialogTexts().contains(L()->homeCannotTestNow()));
      EXPECT_TRUE(dialogTexts().contains(*k.shown));
    } else {
      EXPECT_EQ(routes(), 0);
    }
    closeTopDialog();
    if (!k.contextGone) delete screen;
  }
}

// A retest asked from the sheet has the sheet as its context: its note opens
// over the sheet while that stands, and nowhere once the sheet was closed,
// also while the closed sheet is still leaving the screen.
TEST_F(NodeSheetTest, ARetestNoteAfterTheSheetClosedOpensNoDialog) {
  VpnController &c = make();
  // `leaving` has had close() called but no events run since; `closed` has been drained as well.
  // The note must open nothing in either state.
  enum class Sheet { open, closed, leaving };
  for (const Sheet when : {Sheet::open, Sheet::closed, Sheet::leaving}) {
    SCOPED_TRACE(static_cast<int>(when));
    latency = {};
    latency.notes.insert(1, L()->retestNoResult());
    latency.holdRetest = true;
    NodeSheet *s = open(inputs(c), c);
    ASSERT_NE(s, nullptr);
    clickRetest(rows()[1]);
    ASSERT_EQ(latency.retests, QList<int>{1});
    if (when != Sheet::open) s->close();
    if (when == Sheet::closed) drainEvents();
    latency.releaseAll();
    drainEvents();
    if (when == Sheet::open) {
      ASSERT_EQ(routes(), 2) << "the note stands over the sheet";
      EXPECT_TRUE(dialogTexts().contains(L()->homeCannotTestNow()));
      EXPECT_TRUE(dialogTexts().contains(L()->retestNoResult()));
      closeTopDialog();
      // Removes the sheet in the open case too, so the route check below holds for all three
      // states.
      sheet()->close();
      drainEvents();
    }
    EXPECT_EQ(routes(), 0) << "no dialog over the home screen";
  }
}

TEST_F(NodeSheetTest, SpeedFeedbackTellsAboutNodesTheTunnelLacks) {
  make();
  // Two nodes the tunnel lacks; the same number must appear in the dialog's text.
  latency.missing = 2;
  latency.holdRound = true;
  auto *screen = new QWidget(&window);
  spawn(speedTestWithFeedback(screen, latency.port()));
  drainEvents();
  EXPECT_EQ(latency.rounds, 1);
  latency.releaseAll();
  drainEvents();
  EXPECT_TRUE(dialogTexts().contains(L()->homeSpeedTestPartialTitle()));
  EXPECT_TRUE(dialogTexts().contains(L()->vpnSpeedTestNextConn(2)));
  closeTopDialog();

  spawn(speedTestWithFeedback(screen, latency.port()));
  drainEvents();
  // Deleted while the round is held, so its result comes back to a context that is gone and opens
  // no dialog.
  delete screen;
  latency.releaseAll();
  drainEvents();
  EXPECT_EQ(routes(), 0) << "the screen went during the round";
}

TEST_F(NodeSheetTest, TheListDragsTheSheetAndADragPicksNothing) {
  QList<ProxyNode> many;
  // Forty rows, so that there is something left to scroll once the sheet is at its highest.
  for (int i = 0; i < 40; ++i) many.append(node(QStringLiteral("Node %1").arg(i), QStringLiteral("10.0.1.%1").arg(i)));
  VpnController &c = make(many);
  NodeSheet *s = open(inputs(c), c);
  auto *route = qobject_cast<SheetRoute *>(nav()->top());
  ASSERT_NE(route, nullptr);
  NodeListView *list = s->list();
  QScrollBar *bar = list->verticalScrollBar();
  const int h = route->height();
  // Drags by a share of the route's height, negative for upward. It starts on row 1 as it lies at
  // that moment and reads `list` by reference.
  auto drag = [&](qreal share) {
    testkit::dragOn(list->viewport(), rows()[1].center(), static_cast<int>(std::lround(share * h)));
    drainEvents();
  };

  drag(-0.1);  // grows first
  EXPECT_NEAR(*route->heightFraction(), NodeSheet::kInitial + 0.1, 0.005);
  EXPECT_EQ(bar->value(), 0);
  drag(-0.3);  // to its highest height, then the list scrolls
  EXPECT_DOUBLE_EQ(*route->heightFraction(), NodeSheet::kMax);
  // The two drags add up to 0.4 of the height. The sheet takes kMax - kInitial of it and the list
  // scrolls the rest, within 3 pixels.
  EXPECT_NEAR(bar->value(), (0.4 - (NodeSheet::kMax - NodeSheet::kInitial)) * h, 3);
  // The first part of the distance undoes the scroll exactly; the remaining 0.1 then lowers the
  // sheet.
  drag(static_cast<qreal>(bar->value()) / h + 0.1);  // back to the top, then down
  EXPECT_EQ(bar->value(), 0);
  EXPECT_NEAR(*route->heightFraction(), NodeSheet::kMax - 0.1, 0.005);
  EXPECT_EQ(c.selected, 0) << "no drag picks the row it started on";
  EXPECT_TRUE(latency.retests.isEmpty());
  EXPECT_EQ(routes(), 1);

  // A tap still picks; a drag past the threshold dismisses.
  click(rows()[3]);
  EXPECT_EQ(c.selected, 3);
  EXPECT_EQ(routes(), 0);
  // The pick closed the old sheet, so `list` must point to the new view before drag() runs again.
  list = open(inputs(c), c)->list();
  // Takes the height from kInitial down to kDismissBelow of kMin and 0.02 further, just past the
  // point where letting go dismisses.
  drag(NodeSheet::kInitial - NodeSheet::kMin * SheetRoute::kDismissBelow + 0.02);
  EXPECT_EQ(routes(), 0);
  EXPECT_EQ(c.selected, 3);
}

TEST_F(NodeSheetTest, ALongListShowsAtOnceItsRegionsComeAsTheyAreWorkedOut) {
  QList<ProxyNode> many;
  // Names without a region and a distinct address each: node 2999 gets 10.1.11.249. No region can
  // come from them by accident.
  for (int i = 0; i < 3000; ++i)
    many.append(node(QStringLiteral("Premium %1").arg(i), QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250)));
  many[1] = node(QStringLiteral("香港 01"), QStringLiteral("8.8.8.8"));
  // Its name gives no region, so HK can reach it only through the address it shares with node 1,
  // by a pass over the whole list.
  many[2] = node(QStringLiteral("Premium borrows"), QStringLiteral("8.8.8.8"));  // Hong Kong's endpoint
  VpnController &c = make(many);
  // The region cache is shared in the process, so runs are counted from here and not from zero.
  const int runs = RegionCodes::shared().runs();
  NodeSheet *s = open(inputs(c), c);
  ASSERT_EQ(rows().size(), 3000);
  EXPECT_EQ(RegionCodes::shared().runs(), runs) << "not before the first frame";
  EXPECT_FALSE(s->memo().keyAt(2)->regionKnown) << "a row on screen takes its own meanwhile";
  QList<QPair<int, int>> changed;
  QObject::connect(s->list()->model(), &QAbstractItemModel::dataChanged, s,
                   [&](const QModelIndex &a, const QModelIndex &b) {
                     changed.append({a.row(), b.row()});
                   });
  // Moves virtual time on so that the deferred pass runs: one run, reported as one change covering
  // rows 0 to 2999.
  advance(Millis(100));
  EXPECT_EQ(RegionCodes::shared().runs(), runs + 1);
  EXPECT_EQ(s->memo().keyAt(1)->region, u"HK");
  EXPECT_EQ(s->memo().keyAt(2)->region, u"HK");
  EXPECT_TRUE(s->memo().keyAt(2999)->regionKnown);
  EXPECT_EQ(changed, (QList<QPair<int, int>>{{0, 2999}}));
  s->close();
  drainEvents();
  // The same list opened again has its regions at once, with no second run.
  open(inputs(c), c);
  EXPECT_EQ(RegionCodes::shared().runs(), runs + 1) << "once per list";
  EXPECT_TRUE(sheet()->memo().keyAt(2)->regionKnown);
}

TEST_F(NodeSheetTest, Pictures) {
  VpnController &c = make(testkit::pictureNodes(10));
  const QStringList tags = c.nodeTags();
  for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
    useLanguage(lang);
    for (const QSize size : {QSize(420, 760), QSize(1000, 760)}) {
      const QString w = size.width() < 640 ? QStringLiteral("narrow") : QStringLiteral("wide");
      window.resize(size);
      // Only the first four rows have a result. Rows 4 to 9 are unmeasured, which the hover
      // picture and the pending set below depend on.
      c.delays = {{tags[0], 45}, {tags[1], 230}, {tags[2], 620}, {tags[3], -1}};
      c.speedTesting = false;
      latency = {};
      open(inputs(c, true), c);
      // Moves the pointer away so that no row shows its hover state in the plain pictures.
      parkPointer();
      EXPECT_TRUE(testkit::laidOut(&window)) << w.toStdString() << " " << lang.toStdString();
      ASSERT_EQ(rows().size(), 10);
      shoot(&window, QStringLiteral("sheet-many-") + w, {}, lang);
      // An unmeasured row under the pointer shows its retest control.
      shoot(
          &window, QStringLiteral("sheet-retest-hover-") + w,
          [this] { pointAt(rows()[4].list->viewport(), rows()[4].rect().topLeft() + QPoint(20, 20)); }, lang);
      parkPointer();
      c.speedTesting = true;
      latency.pending = {4, 5, 6, 7, 8, 9};
      c._emit();
      EXPECT_TRUE(testkit::laidOut(&window)) << "measuring " << w.toStdString() << " " << lang.toStdString();
      shoot(&window, QStringLiteral("sheet-measuring-") + w, {}, lang);
      c.speedTesting = false;
      // Ends the round and leaves a single retest on row 1, so this picture shows that state
      // alone.
      latency.pending.clear();
      latency.retesting = {1};
      c._emit();
      shoot(&window, QStringLiteral("sheet-retesting-") + w, {}, lang);
      closeTopDialog();
    }
  }
  c.speedTesting = false;
}

}  // namespace
}  // namespace quillon
