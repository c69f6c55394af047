// The nodes page against a real controller.
#include "nodes_fixture.h"

#include "nodes_page.h"
#include "ui/controls.h"
#include "ui/ink.h"
#include "ui/page_header.h"
#include "laid_out.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::node;

// Each test builds its own controller, then makePage, then changes state either through real
// clicks or by setting controller fields and calling _emit, which is what makes the page read them
// again. The page's two callbacks only record: updates counts calls, and goneHome keeps the
// selection as it stood at the moment of the call.
class NodesPageTest : public testkit::NodesTest {
 protected:
  // The page is a child of the window, so the window deletes it if a test has not. The helpers
  // below look only at the latest page; a test that wants another one deletes the old page first,
  // or both would stand in the window.
  NodesPage *makePage(VpnController &c, bool withUpdate = true) {
    std::function<QCoro::Task<>()> update;
    // Without an update callback the std::function stays empty, and the page then builds no update
    // button.
    if (withUpdate)
      update = [this] {
        ++updates;
        return sleepFor(Millis(0));
      };
    // The selection is read inside the callback, not after the click, so a test can tell whether
    // going home came before or after the switch. It is -1 when there is no controller.
    page = new NodesPage([this] { goneHome.append(ctl ? ctl->selected : -1); }, &c, update, &window);
    // The port's lambdas point into the fixture's latency, which is declared before the window and
    // so outlives the window and its pages.
    page->setLatencyPort(latency.port());
    // The window has no layout to size the page, so it takes the window's size here. A test that
    // wants another width resizes the window before it calls makePage.
    page->resize(window.size());
    page->show();
    drainEvents();
    return page;
  }
  OutlineButton *button(const char *name) { return page->findChild<OutlineButton *>(QString::fromLatin1(name)); }
  QList<testkit::ListRow> rows() { return rowsOf(page, "nodesList"); }

  NodesPage *page = nullptr;
  int updates = 0;
  QList<int> goneHome;  // the selection at each go-home call
};

// A button that is off because of its own work looks different from one that is blocked. During a
// round the test button is disabled but not faint, while a refresh alone makes it faint. With both
// on, the round wins: "testing" label, not faint. The update button is faint in each case where it
// is off.
TEST_F(NodesPageTest, ButtonsFollowRoundBusyAndBlocked) {
  VpnController &c = make();
  makePage(c);
  struct Case {
    bool round;
    bool loading;
    bool refreshing;
    bool updateOn;
    QString updateLabel;
    bool updateFaint;
    bool testOn;
    QString testLabel;
    bool testFaint;
  };
  const QList<Case> cases = {
      {false, false, false, true, L()->homeUpdateSub(), false, true, L()->nodesTestLatency(), false},
      {true, false, false, false, L()->homeUpdateSub(), true, false, L()->homeTesting(), false},
      {false, false, true, false, L()->homeUpdatingSub(), true, false, L()->nodesTestLatency(), true},
      {true, false, true, false, L()->homeUpdatingSub(), true, false, L()->homeTesting(), false},
  };
  for (const Case &k : cases) {
    // The fields are set directly, so no real round or refresh runs and nothing but _emit tells
    // the page of the change.
    c.speedTesting = k.round;
    c.refreshingSub = k.refreshing;
    c._emit();
    SCOPED_TRACE(testing::Message() << "round " << k.round << " refreshing " << k.refreshing);
    EXPECT_EQ(button("nodesUpdate")->isEnabled(), k.updateOn);
    EXPECT_EQ(button("nodesUpdate")->text(), k.updateLabel);
    EXPECT_EQ(button("nodesUpdate")->faint(), k.updateFaint);
    EXPECT_EQ(button("nodesTest")->isEnabled(), k.testOn);
    EXPECT_EQ(button("nodesTest")->text(), k.testLabel);
    EXPECT_EQ(button("nodesTest")->faint(), k.testFaint);
    // Only a refresh takes the rows away from the user; during a round alone they can still be
    // picked.
    for (const auto &row : rows()) EXPECT_EQ(row.focusable(), !k.refreshing);
  }
  // Both flags go back first, since a disabled button would swallow the clicks below.
  c.speedTesting = false;
  c.refreshingSub = false;
  c._emit();
  click(button("nodesUpdate"));
  EXPECT_EQ(updates, 1);
  click(button("nodesTest"));
  EXPECT_EQ(latency.rounds, 1);

  // The old page has to go before the one without an update callback is built; the lookup then
  // runs on the new page alone.
  delete page;
  makePage(c, false);
  EXPECT_EQ(button("nodesUpdate"), nullptr);
}

// The order of the two effects is the point: leaving the page must happen while the old node is
// still selected.
TEST_F(NodesPageTest, APickThatNeedsAReconnectGoesHomeFirst) {
  VpnController &c = make();
  // The tunnel has to be up before the longer list is saved. Connecting afterwards would include
  // the third node, and no pick would need a reconnect.
  run(c.connect());
  advance(Millis(2000));
  ASSERT_EQ(c.status, u"connected");
  // A later list holds a node the running tunnel has never seen.
  run(Store::saveNodes(
      {node(QStringLiteral("HK 1"), QStringLiteral("1.1.1.1")), node(QStringLiteral("JP 2"), QStringLiteral("2.2.2.2")),
       node(QStringLiteral("US 3"), QStringLiteral("3.3.3.3"))},
      Store::accountEpoch()));
  run(c.loadNodes(true));
  makePage(c);
  ASSERT_FALSE(c.pickNeedsReconnect(1));
  ASSERT_TRUE(c.pickNeedsReconnect(2));

  // The tunnel already knows row 1, so the pick switches in place and the page stays.
  click(rows()[1]);
  EXPECT_TRUE(goneHome.isEmpty());
  EXPECT_EQ(c.selected, 1);

  click(rows()[2]);
  ASSERT_EQ(goneHome.size(), 1);
  EXPECT_EQ(goneHome[0], 1) << "home first, then the switch";
  EXPECT_EQ(c.selected, 2);
  advance(Millis(10000));
}

// Both counters are compared with their values after the first build, so the test does not depend
// on what that build cost.
TEST_F(NodesPageTest, RegionCodesAndRowsFollowTheListObject) {
  VpnController &c = make();
  makePage(c);
  const int runs = page->regionRuns();
  const int fresh = page->memo().fresh();
  c._emit();
  c._emit();
  EXPECT_EQ(page->regionRuns(), runs);
  EXPECT_EQ(page->memo().fresh(), fresh) << "the same list keeps its rows";

  // Two nodes, so two fresh rows are expected but only one more region run, as regions are worked
  // out once per list and not once per row. The flag in the first name is what gives JP.
  run(Store::saveNodes({node(QStringLiteral("🇯🇵 Tokyo"), QStringLiteral("1.1.1.1")),
                        node(QStringLiteral("HK 1"), QStringLiteral("1.1.1.1"))},
                       Store::accountEpoch()));
  run(c.loadNodes(true));
  drainEvents();
  EXPECT_EQ(page->regionRuns(), runs + 1);
  EXPECT_EQ(page->memo().fresh(), fresh + 2) << "a new list empties the row cache";
  EXPECT_EQ(page->memo().keyAt(0)->region, u"JP");
  c._emit();
  EXPECT_EQ(page->regionRuns(), runs + 1);
}

TEST_F(NodesPageTest, EmptyListStampAndAutoSwitch) {
  VpnController &c = make({});
  makePage(c);
  EXPECT_TRUE(page->findChild<QWidget *>(QStringLiteral("nodesEmpty"))->isVisible());
  EXPECT_EQ(page->findChild<TextView *>(QStringLiteral("nodesListTitle"))->text(),
            L()->nodesAllServers() + QStringLiteral(" · 0"));
  // With a reason set, the click must end in a dialog that names it, and the round must not start.
  latency.speedBlocked = L()->vpnSpeedTestNoNodesHint();
  click(button("nodesTest"));
  EXPECT_TRUE(dialogTexts().contains(L()->homeCannotTestNow()));
  EXPECT_TRUE(dialogTexts().contains(L()->vpnSpeedTestNoNodesHint()));
  EXPECT_EQ(latency.rounds, 0);
  closeTopDialog();

  QWidget *stamp = page->findChild<QWidget *>(QStringLiteral("nodesStamp"));
  EXPECT_FALSE(stamp->isVisible());
  // The time is built as local time and shown as local time, so the expected text holds in
  // whatever time zone the test runs.
  c.delaysAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6)).toMSecsSinceEpoch();
  c._emit();
  EXPECT_TRUE(stamp->isVisible());
  EXPECT_EQ(stamp->findChild<TextView *>()->text(), L()->nodesDelayStamp(QStringLiteral("2026-03-04 05:06")));
  c.delaysAt.reset();
  c._emit();
  EXPECT_FALSE(stamp->isVisible());

  auto *sw = page->findChild<Switch *>(QStringLiteral("nodesAutoSwitch"));
  EXPECT_EQ(sw->isChecked(), c.autoFastest);
  const bool was = c.autoFastest;
  click(sw);
  EXPECT_EQ(c.autoFastest, !was);
}

// With no nodes, none yet or still loading, the list's area keeps its place:
// the auto-select card stands under the buttons as it does with a list, at its
// own height, and the text stands in the middle of the area the list fills.
TEST_F(NodesPageTest, WithoutNodesTheCardKeepsItsPlaceAndTheTextStandsInTheListsMiddle) {
  VpnController &c = make();
  const QList<ProxyNode> list = c.nodes;
  struct Place {
    int cardGap = 0;  // from the buttons' bottom to the card's top
    int cardHeight = 0;
    QRect list;  // the list, where it stands
  };
  // Places are taken in the page's coordinates, since the widgets may have different parents.
  // QRect::bottom() is one less than top plus height, so cardGap is one more than the visible gap;
  // that cancels out because gaps are only compared with each other.
  const auto placeOf = [&] {
    const auto in = [&](const QWidget *w) { return QRect(w->mapTo(page, QPoint(0, 0)), w->size()); };
    Place p;
    const QRect buttons = in(button("nodesTest")->parentWidget());
    const QRect card = in(page->findChild<QWidget *>(QStringLiteral("nodesAutoCard")));
    p.cardGap = card.top() - buttons.bottom();
    p.cardHeight = card.height();
    p.list = in(page->list());
    return p;
  };
  // One width on each side of NodesPage::kWide. The controller is shared by both passes, so the
  // nodes emptied in the first are put back before the next page is built.
  for (const QSize size : {QSize(420, 760), QSize(1000, 760)}) {
    SCOPED_TRACE(size.width());
    window.resize(size);
    c.nodes = list;
    c.nodesLoad.reset();
    makePage(c);
    ASSERT_TRUE(page->list()->isVisible());
    const Place withList = placeOf();

    // This promise is never fulfilled, so its future keeps the list loading for as long as the
    // check needs. "No nodes" runs first because nothing clears nodesLoad between the two.
    Promise<bool> loading;
    for (const bool stillLoading : {false, true}) {
      SCOPED_TRACE(stillLoading ? "loading" : "no nodes");
      c.nodes.clear();
      if (stillLoading) c.nodesLoad = loading.future();
      c._emit();
      drainEvents();
      auto *empty = page->findChild<TextView *>(QStringLiteral("nodesEmpty"));
      ASSERT_TRUE(empty->isVisible());
      EXPECT_EQ(page->list()->rowCount(), 0);
      EXPECT_FALSE(page->list()->focusPolicy() & Qt::TabFocus) << "no Tab stop without rows";
      const Place without = placeOf();
      EXPECT_EQ(without.cardGap, withList.cardGap);
      EXPECT_EQ(without.cardHeight, withList.cardHeight);
      EXPECT_EQ(without.list, withList.list) << "the list's area stays";
      // In the middle of where the list stands when there is one.
      const QRect text(empty->mapTo(page, QPoint(0, 0)), empty->size());
      // One pixel of slack, because QRect::center() rounds to whole pixels.
      EXPECT_LE(std::abs(text.center().y() - withList.list.center().y()), 1) << "the text in the list's middle";
      EXPECT_LE(std::abs(text.center().x() - withList.list.center().x()), 1);
      EXPECT_EQ(empty->text(), L()->homeNoServersAvailable());
      shoot(page, QStringLiteral("page-empty") + (stillLoading ? QStringLiteral("-loading-") : QStringLiteral("-")) +
                      (size.width() < NodesPage::kWide ? QStringLiteral("narrow") : QStringLiteral("wide")));
    }
    // The controller lets go of the future before the promise behind it ends with this pass.
    c.nodesLoad.reset();
    delete page;
    page = nullptr;
  }
  c.nodes = list;
}

// "Test latency" clicked: the round disables the button and the toolkit hands
// its focus on to the auto-select switch. That is no keyboard navigation, so
// no ring lights there; reached by Tab, the switch rings inside its own box.
TEST_F(NodesPageTest, TheAutoSwitchKeepsNoRingAfterAClickedTest) {
  VpnController &c = make();
  makePage(c);
  // Qt gives a widget real focus only in the active window, so the focus checks below need this.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto *sw = page->findChild<Switch *>(QStringLiteral("nodesAutoSwitch"));
  OutlineButton *test = button("nodesTest");
  latency.holdRound = true;
  click(test);
  ASSERT_EQ(latency.rounds, 1);
  // The scripted port never touches the controller, so the test sets the flag that a real round
  // would set.
  c.speedTesting = true;
  c._emit();
  drainEvents();
  ASSERT_FALSE(test->isEnabled());
  ASSERT_TRUE(sw->hasFocus()) << "the toolkit moved the focus on";
  EXPECT_FALSE(sw->ink()->focusRingShown());
  c.speedTesting = false;
  c._emit();
  latency.releaseAll();
  drainEvents();

  // Stepping back and forth brings the focus to the same switch, but this time by key, which is
  // what lights the ring.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(sw->hasFocus());
  EXPECT_TRUE(sw->ink()->focusRingShown());
  const QRectF ring = sw->ink()->ringPath(QRectF(sw->rect())).boundingRect();
  EXPECT_TRUE(QRectF(sw->rect()).adjusted(1, 1, -1, -1).contains(ring)) << "a whole ring, not a cut one";
}

// The click leaves the round suspended at its gate. Deleting the page and then opening the gate
// lets the rest run without its page, and no route, such as a dialog, may appear.
TEST_F(NodesPageTest, APageRemovedDuringItsRoundShowsNothingAfterwards) {
  VpnController &c = make();
  makePage(c);
  latency.holdRound = true;
  latency.missing = 3;
  click(button("nodesTest"));
  EXPECT_EQ(latency.rounds, 1);
  delete page;
  latency.releaseAll();
  drainEvents();
  EXPECT_EQ(routes(), 0);
}

// 639 and 640 are the last narrow and the first wide width, so an off-by-one in the comparison
// shows here.
TEST_F(NodesPageTest, HeaderSwitchesAtTheWideBreakpoint) {
  VpnController &c = make();
  makePage(c);
  for (const int w : {639, 640}) {
    page->resize(w, 700);
    drainEvents();
    EXPECT_EQ(page->findChild<PageHeader *>()->isVisible(), w >= NodesPage::kWide) << w;
  }
}

TEST_F(NodesPageTest, Pictures) {
  VpnController &c = make(testkit::pictureNodes(8));
  const QStringList tags = c.nodeTags();
  // Four rows have a recorded delay, the last of them -1, and the other four have none. Those
  // four, 4 to 7, are the ones set pending for the round pictures.
  c.delays = {{tags[0], 45}, {tags[1], 230}, {tags[2], 620}, {tags[3], -1}};
  c.delaysAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6)).toMSecsSinceEpoch();
  for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
    // The language is set before the page is built, so its texts are made in that language from
    // the start.
    useLanguage(lang);
    for (const QSize size : {QSize(420, 860), QSize(1000, 760)}) {
      const QString w = size.width() < 640 ? QStringLiteral("narrow") : QStringLiteral("wide");
      window.resize(size);
      makePage(c);
      parkPointer();
      EXPECT_TRUE(testkit::laidOut(page)) << w.toStdString() << " " << lang.toStdString();
      shoot(page, QStringLiteral("page-") + w, {}, lang);
      c.speedTesting = true;
      latency.pending = {4, 5, 6, 7};
      c._emit();
      EXPECT_TRUE(testkit::laidOut(page)) << "round " << w.toStdString() << " " << lang.toStdString();
      shoot(page, QStringLiteral("page-round-") + w, {}, lang);
      // The round is undone before the next page, or its plain picture would show it too.
      c.speedTesting = false;
      latency.pending.clear();
      delete page;
    }
  }
}

}  // namespace
}  // namespace quillon
