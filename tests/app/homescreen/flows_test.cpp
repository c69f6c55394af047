// The home screen's flows against a scripted controller: the toggle from the
// button and from the menu bar, the connect reports, the node-list recovery,
// the subscription update's reports and its disconnect-and-retry, and the page
// going away in every kind of wait.
#include "home_fixture.h"

#include "plan_alert_dialog.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

namespace quillon::testkit {
namespace {

using namespace std::chrono_literals;

// Runs the page's coroutines step by step against a script whose steps can answer at once, wait at
// a gate, or raise an error. A typical test sets up the controller and script, opens the page,
// starts a flow by a click, the menu bar or the registered update hook, and then reads call
// counts, dialogs and the controller's message. Steps are held before the flow starts and released
// afterwards, with drainEvents letting the coroutines move on. Table tests replace the script and
// delete page and controller in each round, so no counter or waiting flow carries over.
class HomeFlows : public HomeTest {
 protected:
  // Every dialog the flow shows, title and body, answering each with the
  // button labelled `answer` when it has one, else closing it.
  QStringList drainDialogs(const QString &answer = {}) {
    QStringList seen;
    // The limit of ten turns a dialog that will not close, or a flow that keeps showing new ones,
    // into a failed expectation instead of a hang.
    for (int guard = 0; guard < 10 && routes() > 0; ++guard) {
      seen << dialogTexts().join(u" | ");
      if (answer.isEmpty() || !pressDialogButton(answer)) {
        if (!pressDialogButton(L()->ok())) closeTopDialog();
      }
      // The flow resumes only when events run; without this a follow-up dialog would not be up yet
      // when the loop tests routes().
      drainEvents();
    }
    return seen;
  }
  static bool any(const QStringList &seen, const QString &part) {
    for (const QString &s : seen)
      if (s.contains(part)) return true;
    return false;
  }
  // Looks through all recorded calls, not just the last one, so a single "not ready" keeps it true
  // until the host's calls are cleared. A call without a boolean ready value does not count.
  bool sentNotReady() {
    for (const FakeCall &call : host.calls(host::kMenubarChannel, host::menubar::setState)) {
      const HostValue ready = call.args.value(host::menubar::arg::ready);
      if (ready.isBool() && !ready.toBool()) return true;
    }
    return false;
  }
};

// ---------------------------------------------------------------- toggle

TEST_F(HomeFlows, ToggleDecidesByStatusFromTheButtonAndTheMenuBar) {
  // The rows also fix which condition wins: a retry's flag only blocks the toggle while the tunnel
  // is down, since "retry while up" still disconnects. The plan is re-checked before a connect,
  // and a blocking answer ends in the plan dialog with no connect.
  struct Case {
    const char *name;
    QString status;
    bool reconnecting;
    int nodes;
    bool blocked;
    QString message;  // the message line afterwards ("" unchanged)
    int disconnects, connects, loads, blockedShown;
  };
  const QString none;
  const Case cases[] = {
      {"disconnecting", QStringLiteral("disconnecting"), false, 2, false, L()->homeDisconnectingWait(), 0, 0, 0, 0},
      {"retry between stop and start", QStringLiteral("disconnected"), true, 2, false, L()->homeSubReconnecting(), 0, 0,
       0, 0},
      {"retry while up", QStringLiteral("connected"), true, 2, false, none, 1, 0, 0, 0},
      {"connected", QStringLiteral("connected"), false, 2, false, none, 1, 0, 0, 0},
      {"connecting", QStringLiteral("connecting"), false, 2, false, none, 1, 0, 0, 0},
      {"plan blocks", QStringLiteral("disconnected"), false, 2, true, none, 0, 0, 0, 1},
      {"no nodes", QStringLiteral("disconnected"), false, 0, false, L()->homeNoServersAvailable(), 0, 0, 1, 0},
      {"connects", QStringLiteral("disconnected"), false, 2, false, none, 0, 1, 0, 0},
  };
  // Both entrances must give the same counts for every row, so the table runs once for each.
  for (const bool viaMenu : {false, true}) {
    for (const Case &k : cases) {
      const std::string at = std::string(k.name) + (viaMenu ? " (menu bar)" : " (button)");
      script = Script();
      HomePage::setOpsForTesting(script.ops());
      VpnController &c = scripted(panelBrand(), k.nodes);
      c.status = k.status;
      c.setReconnecting(k.reconnecting);
      if (k.blocked) {
        // The re-check answers with an expired plan, which is what turns the tap into the blocked
        // dialog.
        auto status = std::make_shared<PlanStatus>();
        status->alert = PlanAlert::expired;
        script.recheck.fallback = status;
      }
      open(&c);
      if (viaMenu) {
        menuToggle();
      } else {
        click(named("connect-button"));
      }
      // The no-nodes row ends in a dialog, and its flow is not over until that is answered.
      drainDialogs();
      EXPECT_EQ(script.disconnect.calls, k.disconnects) << at;
      EXPECT_EQ(script.connect.calls, k.connects) << at;
      EXPECT_EQ(script.loadNodes.calls, k.loads) << at;
      EXPECT_EQ(script.blockedShown, k.blockedShown) << at;
      if (!k.message.isEmpty()) {
        EXPECT_EQ(c.message, k.message) << at;
      }
      // The page goes before the controller it was opened with. The pointer is then cleared so
      // that no deleted controller stays reachable in the next round.
      delete page;
      drainEvents();
      delete ctl;
      ctl = nullptr;
    }
  }
}

// A second click or a menu-bar toggle while the first connect is still in its
// plan re-check starts nothing more.
TEST_F(HomeFlows, AConnectOnItsWayIsNotQueuedTwice) {
  VpnController &c = scripted();
  // The first click stops in the plan re-check, before the controller's own connect is entered.
  // The page must therefore remember by itself that a connect is on its way.
  script.recheck.hold = true;
  open(&c);
  click(named("connect-button"));
  click(named("connect-button"));
  menuToggle();
  EXPECT_EQ(script.recheck.calls, 1);
  // Hold goes off before the release, so the re-checks of later toggles answer at once.
  script.recheck.hold = false;
  script.recheck.release();
  drainEvents();
  EXPECT_EQ(script.connect.calls, 1);

  // Nor while the controller's own connect is under way.
  c._connectEntered = true;
  menuToggle();
  EXPECT_EQ(script.recheck.calls, 1);
  // With the flag down the toggle runs in full again: the second re-check, then the second
  // connect.
  c._connectEntered = false;
  menuToggle();
  EXPECT_EQ(script.connect.calls, 2);

  // An automatic attempt that has not sent its start is the tap's to take
  // over: straight to the controller's connect, which re-checks the plan in it.
  c._connectEntered = true;
  // The flag pair marks an automatic attempt still in preparation. The click adds a connect but no
  // re-check of the page's own, so the counts go to 3 and stay at 2.
  c._connectAutoPreparing = true;
  click(named("connect-button"));
  drainEvents();
  EXPECT_EQ(script.recheck.calls, 2);
  EXPECT_EQ(script.connect.calls, 3);
}

// Feeds each connect result straight into the reporting step. A failure with the second argument
// true shows its text as it is, one with false gets the advice to try again, and a failure after
// an update's retry has its own title and body.
TEST_F(HomeFlows, ConnectReports) {
  struct Case {
    const char *name;
    ConnectResult result;
    bool fromReconnect;
    QString title, body;
    int blocked;
  };
  auto blockedStatus = std::make_shared<PlanStatus>();
  blockedStatus->alert = PlanAlert::trafficExhausted;
  const Case cases[] = {
      {"started", ConnectResult::started(), false, {}, {}, 0},
      {"host failure", ConnectResult::failed(QStringLiteral("The helper stopped"), true, QStringLiteral("x")), false,
       L()->homeConnectFailedTitle(), QStringLiteral("The helper stopped"), 0},
      {"configuration error", ConnectResult::failed(QStringLiteral("Bad rules"), false, QStringLiteral("config_error")),
       false, L()->homeConnectFailedTitle(), L()->homeConnectFailedRetry(QStringLiteral("Bad rules")), 0},
      {"after an update's retry", ConnectResult::failed(QStringLiteral("timeout"), true, {}), true,
       L()->homeSubReconnectFailedTitle(), L()->homeSubReconnectFailedBody(QStringLiteral("timeout")), 0},
      {"plan blocked", ConnectResult::planBlocked(blockedStatus), false, {}, {}, 1},
  };
  VpnController &c = scripted();
  open(&c);
  for (const Case &k : cases) {
    script.connect.answers = {k.result};
    // One page serves all rows, so the count has to start at 0 in each; otherwise an earlier row's
    // dialog would be counted again.
    script.blockedShown = 0;
    // The page and the flag are passed as parameters because a coroutine keeps copies of those in
    // its frame. Captures would live in the temporary lambda, which is gone before a suspended
    // coroutine resumes.
    spawn(HomePage::runLogged(QStringLiteral("t"), [](HomePage *p, bool r) -> QCoro::Task<> {
      co_await p->_connectAndReport(r);
    }(page, k.fromReconnect)));
    drainEvents();
    const QStringList seen = drainDialogs();
    if (k.title.isEmpty()) {
      EXPECT_TRUE(seen.isEmpty()) << k.name;
    } else {
      // Stops here on a wrong count, since the next lines index the first dialog.
      ASSERT_EQ(seen.size(), 1) << k.name;
      EXPECT_TRUE(seen[0].contains(k.title)) << k.name;
      EXPECT_TRUE(seen[0].contains(k.body)) << k.name;
    }
    EXPECT_EQ(script.blockedShown, k.blocked) << k.name;
  }
  // Checks the English wording itself; the rows above compare with the same localized texts the
  // page uses.
  EXPECT_TRUE(connectFailedBodyFor(QStringLiteral("x"), false).endsWith(u"Please try again in a moment."));
}

// No nodes after an update's reconnect: the retry's flag goes before the recovery.
TEST_F(HomeFlows, NoNodesFromAReconnectClearsTheRetryFlag) {
  VpnController &c = scripted();
  open(&c);
  c.setReconnecting(true);
  script.connect.answers = {ConnectResult::noNodes()};
  // The flag is read at the moment the load begins. A check after the flow would also pass if the
  // flag were cleared too late.
  script.loadNodes.onCall = [&] { EXPECT_FALSE(c.reconnecting()); };
  // Starts as true, so the false below shows that the coroutine ran to its end and wrote its
  // answer.
  bool answer = true;
  spawn([](HomePage *p, bool &out) -> QCoro::Task<> { out = co_await p->_connectAndReport(true); }(page, answer));
  drainEvents();
  drainDialogs();
  EXPECT_FALSE(answer);
  EXPECT_EQ(script.loadNodes.calls, 1);
}

// ---------------------------------------------------------------- node-list recovery

TEST_F(HomeFlows, RecoveryWaitsUndismissablyThenConnectsWithoutAnotherTap) {
  VpnController &c = scripted(panelBrand(), 0);
  script.loadNodes.hold = true;
  // The list appears only when the held load is released, so the dialog is seen while there are
  // still no nodes.
  script.loadNodes.onAnswer = [&] {
    c.nodes = {node(QStringLiteral("A"), QStringLiteral("1.1.1.1")),
               node(QStringLiteral("B"), QStringLiteral("2.2.2.2"))};
  };
  open(&c);
  click(named("connect-button"));
  ASSERT_EQ(routes(), 1);
  EXPECT_TRUE(dialogShows(L()->homeLoadingServersTitle()));
  // Escape and the scrim leave it.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(nav()->top(), &esc);
  // A point in the corner lies on the scrim, outside the dialog.
  QTest::mouseClick(nav()->top(), Qt::LeftButton, {}, QPoint(3, 3));
  drainEvents();
  EXPECT_EQ(routes(), 1);
  // A second toggle from the menu bar only says to wait.
  menuToggle();
  EXPECT_EQ(c.message, L()->homeLoadingServersHint());
  EXPECT_EQ(script.loadNodes.calls, 1);

  script.loadNodes.release();
  drainEvents();
  EXPECT_EQ(routes(), 0);
  EXPECT_EQ(c.message, L()->homeGotServers(2));
  // The tap from before the wait is carried through to the connect; nothing clicks again after the
  // load.
  EXPECT_EQ(script.connect.calls, 1);
}

TEST_F(HomeFlows, RecoveryGivesUpAfter45Seconds) {
  VpnController &c = scripted(panelBrand(), 0);
  script.loadNodes.hold = true;
  open(&c);
  click(named("connect-button"));
  // 44 s is just inside the limit, and the next 1.1 s brings it to 45.1 s, just past it.
  advance(44s);
  EXPECT_TRUE(dialogShows(L()->homeLoadingServersTitle()));
  advance(1100ms);
  EXPECT_FALSE(dialogShows(L()->homeLoadingServersTitle()));
  EXPECT_EQ(c.message, L()->homeNoServersAvailable());
  EXPECT_TRUE(any(drainDialogs(), L()->homeLoadServersFailedBody()));
  EXPECT_EQ(script.connect.calls, 0);
  // The load answers after the flow has given up; the late result must open no dialog.
  script.loadNodes.release();
  drainEvents();
  EXPECT_EQ(routes(), 0);
}

// An empty list alone does not prove that the account has no plan. Only a session that says so,
// confirmed by a refresh, gives the no-plan dialog; otherwise the text stays with the missing
// servers.
TEST_F(HomeFlows, RecoveryExplainsAnEmptyList) {
  struct Case {
    const char *name;
    NodeError error;
    bool noPlan;      // the session says: no plan, and a refresh confirms it
    QString expect;   // a part of the dialog
  };
  const Case cases[] = {
      {"network", NodeError::network, false, L()->homeLoadServersFailedBody()},
      {"locked", NodeError::locked, false, L()->homeLoadServersFailedTitle()},
      {"empty, plan unsure", NodeError::empty, false, L()->homeAccountNoServersBody()},
      {"empty, no plan", NodeError::empty, true, L()->homeNoPlanTitle()},
  };
  for (const Case &k : cases) {
    script = Script();
    HomePage::setOpsForTesting(script.ops());
    VpnController &c = scripted(panelBrand(), 0);
    c.nodeError = k.error;
    if (k.noPlan) {
      AirportSession none;
      // A known plan id with no id set is how a session says there is no plan.
      none.planIdKnown = true;
      c.session = std::make_shared<AirportSession>(none);
      script.refreshNow.fallback = true;
    }
    open(&c);
    click(named("node-card"));  // the card with no list loads instead of opening the sheet
    const QStringList seen = drainDialogs();
    EXPECT_TRUE(any(seen, k.expect)) << k.name << ": " << seen.join(u" // ").toStdString();
    EXPECT_EQ(c.message, L()->homeNoServersAvailable()) << k.name;
    // The refresh is made only to confirm a missing plan, so the other rows must not ask for one.
    EXPECT_EQ(script.refreshNow.calls, k.noPlan ? 1 : 0) << k.name;
    EXPECT_EQ(script.sheetsOpened, 0) << k.name;
    delete page;
    drainEvents();
    delete ctl;
    ctl = nullptr;
  }
}

// The first tap loads and goes on to the sheet by itself. The second finds the list in place, so
// the sheets count 2 while the loads stay at 1, and neither tap connects.
TEST_F(HomeFlows, TheNodeCardLoadsThenOpensTheSheet) {
  VpnController &c = scripted(panelBrand(), 0);
  script.loadNodes.onAnswer = [&] { c.nodes = {node(QStringLiteral("A"), QStringLiteral("1.1.1.1"))}; };
  open(&c);
  click(named("node-card"));
  EXPECT_EQ(script.sheetsOpened, 1);
  EXPECT_EQ(script.connect.calls, 0);
  click(named("node-card"));
  EXPECT_EQ(script.sheetsOpened, 2);
  EXPECT_EQ(script.loadNodes.calls, 1);
}

TEST_F(HomeFlows, WithoutAPanelAnEmptyListAsksForTheUrl) {
  open(nullptr, BrandConfig{}, false);
  VpnController *c = page->controller();
  // The page made this controller itself, so its list can only be emptied after the page is open.
  c->nodes.clear();
  click(named("connect-button"));
  EXPECT_EQ(c->message, L()->homeEnterSubUrlFirst());
  const QStringList seen = drainDialogs();
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].contains(L()->homeNoServersTitle()));
  EXPECT_EQ(script.loadNodes.calls, 0);
}

// ---------------------------------------------------------------- subscription update

TEST_F(HomeFlows, UpdateReports) {
  // Each expected entry is one dialog, so the length of the list matters as much as its texts:
  // "updated, node gone" needs two dialogs when down, but one when up. For an empty subscription
  // the plan decides: without fresh data the general failure text stays, an ended or missing plan
  // gets the no-plan text, and a plan in order gets the no-servers text.
  struct Case {
    const char *name;
    SubUpdateResult result;
    bool up;
    bool listDiffers;
    QStringList expect;  // parts of each dialog, in order
    bool noPlanSession = false;  // the session says no plan
    bool fresh = false;          // and a refresh confirms it
    std::optional<PlanAlert> plan = std::nullopt;  // a session with a plan in this state
  };
  auto result = [](SubUpdateKind kind, int count, NodeError error = NodeError::none,
                   std::optional<QString> lost = std::nullopt) {
    // Every result names "Node 2", but a dialog should mention it only when a lost node is given
    // too.
    return SubUpdateResult{kind, count, error, lost, QStringLiteral("Node 2")};
  };
  const QString lost = QStringLiteral("Old node");
  const Case cases[] = {
      {"updated", result(SubUpdateKind::updated, 5), false, false, {L()->homeSubUpdatedBody(5)}},
      {"updated, node gone",
       result(SubUpdateKind::updated, 5, NodeError::none, lost),
       false,
       false,
       {L()->homeSubUpdatedBody(5), L()->homeSubNodeGoneBody(lost, QStringLiteral("Node 2"))}},
      {"updated while up, new list",
       result(SubUpdateKind::updated, 5),
       true,
       true,
       {L()->homeSubUpdatedNextConnBody(5)}},
      {"updated while up, node gone",
       result(SubUpdateKind::updated, 5, NodeError::none, lost),
       true,
       true,
       {L()->homeSubNodeGoneConnectedBody(lost, QStringLiteral("Node 2"))}},
      {"unchanged", result(SubUpdateKind::unchanged, 4), false, false, {L()->homeSubUnchangedBody(4)}},
      {"busy", result(SubUpdateKind::busy, 0), false, false, {L()->homeSubBusyBody()}},
      {"not airport", result(SubUpdateKind::notAirport, 0), false, false, {}},
      {"locked", result(SubUpdateKind::failed, 0, NodeError::locked), false, false, {L()->homeSubUpdateFailedTitle()}},
      {"failed, down",
       result(SubUpdateKind::failed, 0, NodeError::network),
       false,
       false,
       {L()->homeSubUpdateFailedBody()}},
      {"failed, up",
       result(SubUpdateKind::failed, 0, NodeError::network),
       true,
       false,
       {L()->homeSubFailedWhileConnectedBody()}},
      {"empty, unsure, down",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       false,
       false,
       {L()->homeCheckingPlanHint(), L()->homeSubUpdateFailedBody()},
       true},
      {"empty, unsure, up",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       true,
       false,
       {L()->homeCheckingPlanHint(), L()->homeSubFailedWhileConnectedBody()},
       true},
      {"empty, no plan",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       true,
       false,
       {L()->homeCheckingPlanHint(), L()->homeSubNoPlanBody()},
       true,
       true},
      {"empty, no session",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       false,
       false,
       {L()->homeSubUpdateFailedBody()}},
      // An empty subscription of a plan that ended, or of a plan in order.
      {"empty, plan expired",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       true,
       false,
       {L()->homeCheckingPlanHint(), L()->homeSubNoPlanBody()},
       false,
       true,
       PlanAlert::expired},
      {"empty, traffic used up",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       false,
       false,
       {L()->homeCheckingPlanHint(), L()->homeSubNoPlanBody()},
       false,
       true,
       PlanAlert::trafficExhausted},
      {"empty, plan in order",
       result(SubUpdateKind::failed, 0, NodeError::empty),
       false,
       false,
       {L()->homeCheckingPlanHint(), L()->homeAccountNoServersBody()},
       false,
       true,
       PlanAlert::none},
  };
  for (const Case &k : cases) {
    script = Script();
    HomePage::setOpsForTesting(script.ops());
    script.subNodes.fallback = k.result;
    script.subNodes.hold = false;
    VpnController &c = scripted();
    c.status = k.up ? QStringLiteral("connected") : QStringLiteral("disconnected");
    // Makes the list the tunnel runs with differ from the current one, which calls for the text
    // about the next connection.
    if (k.listDiffers) c._runNodesFp = QStringLiteral("another list");
    if (k.noPlanSession) {
      AirportSession none;
      none.planIdKnown = true;
      c.session = std::make_shared<AirportSession>(none);
    }
    if (k.plan) {
      AirportSession has;
      has.planId = 3;
      has.planIdKnown = true;
      c.session = std::make_shared<AirportSession>(has);
      PlanStatus status;
      status.alert = *k.plan;
      c.planStatus = std::make_shared<PlanStatus>(status);
    }
    // False means the refresh brought no new data, so the session's claim of having no plan stays
    // unconfirmed.
    script.refreshNow.fallback = k.fresh;
    open(&c);
    // Hold the plan refresh so the busy dialog can be seen.
    script.refreshNow.hold = true;
    ASSERT_TRUE(hook) << k.name;
    spawn(hook([] {}));
    drainEvents();
    QStringList seen;
    // The busy dialog closes by itself once the refresh answers, so its text is noted first and
    // only then is the gate opened.
    if (routes() > 0 && dialogShows(L()->homeCheckingPlanHint())) {
      seen << dialogTexts().join(u" | ");
      script.refreshNow.release();
      drainEvents();
    }
    // Opened for the other rows too: a successful update refreshes the plan figures without
    // showing the busy dialog, and would otherwise stay at the gate.
    script.refreshNow.hold = false;
    script.refreshNow.release();
    drainEvents();
    seen << drainDialogs();
    ASSERT_EQ(seen.size(), k.expect.size()) << k.name << ": " << seen.join(u" // ").toStdString();
    for (int i = 0; i < k.expect.size(); ++i) EXPECT_TRUE(seen[i].contains(k.expect[i])) << k.name << " #" << i;
    // The plan figures follow a new or same list.
    const bool refreshed = k.result.kind == SubUpdateKind::updated || k.result.kind == SubUpdateKind::unchanged;
    // One refresh for a list that arrived, or one for an empty list checked against a session.
    // "updated" gives 1 + 0, "empty, plan expired" 0 + 1, and "busy" or "empty, no session" 0.
    EXPECT_EQ(script.refreshAwaitClock.count(false), (refreshed ? 1 : 0) + (k.noPlanSession || k.plan ? 1 : 0))
        << k.name;
    delete page;
    drainEvents();
    delete ctl;
    ctl = nullptr;
  }
}

TEST_F(HomeFlows, TheRegisteredUpdateDoesNothingWhileBlockedOrBusy) {
  VpnController &c = scripted();
  open(&c);
  c.refreshingSub = true;
  spawn(hook([] {}));
  drainEvents();
  EXPECT_EQ(script.subNodes.calls, 0);
  c.refreshingSub = false;
  c.speedTesting = true;  // a latency round blocks updates
  // Makes sure the latency round really blocks updates; otherwise the zero below could have
  // another cause.
  ASSERT_TRUE(c.subUpdateBlocked());
  spawn(hook([] {}));
  drainEvents();
  EXPECT_EQ(script.subNodes.calls, 0);
  c.speedTesting = false;
  // The same hook with both flags down fetches once, so the zeros above came from the flags.
  spawn(hook([] {}));
  drainEvents();
  drainDialogs();
  EXPECT_EQ(script.subNodes.calls, 1);
}

// Brings each test to the same point: the tunnel is up, the first fetch has failed, and the
// question whether to disconnect and try again is open. One fetch is therefore already counted
// when a test body starts.
class HomeRetry : public HomeFlows {
 protected:
  void SetUp() override {
    VpnController &c = scripted();
    c.status = QStringLiteral("connected");
    // Answers are used in order: the failure here in the setup, the seven nodes for the retry.
    script.subNodes.answers = {SubUpdateResult{SubUpdateKind::failed, 0, NodeError::network, {}, {}},
                               SubUpdateResult{SubUpdateKind::updated, 7, NodeError::none, {}, {}}};
    script.confirmDown.fallback = true;
    // The status changes only when the stop is confirmed, so a test that holds this step sees the
    // tunnel still up.
    script.confirmDown.onAnswer = [&c] { c.status = QStringLiteral("disconnected"); };
    open(&c);
    spawn(hook([this] { ++befores; }));
    drainEvents();
    // If the question is not open, the fatal failure here keeps the test body from running.
    ASSERT_TRUE(dialogShows(L()->homeSubFailedWhileConnectedBody()));
  }
  // Counts the runs of the callback given to the hook: once when the user agrees to the retry, not
  // at all when the question is dismissed.
  int befores = 0;
};

TEST_F(HomeRetry, DisconnectsUpdatesAndReconnects) {
  // Holding the stop makes the middle of the retry visible: the callback has run, the flag is set
  // and the hint is up, all before the tunnel is confirmed down.
  script.confirmDown.hold = true;
  script.subNodes.hold = false;
  pressDialogButton(L()->homeSubRetryAfterDisconnect());
  EXPECT_EQ(befores, 1);
  EXPECT_TRUE(ctl->reconnecting());
  EXPECT_TRUE(dialogShows(L()->homeSubRetryHint()));
  script.confirmDown.release();
  drainEvents();
  const QStringList seen = drainDialogs();
  // The update is reported, while the successful connect adds no dialog of its own.
  ASSERT_EQ(seen.size(), 1) << seen.join(u" // ").toStdString();
  EXPECT_TRUE(seen[0].contains(L()->homeSubUpdatedBody(7)));
  EXPECT_EQ(script.connect.calls, 1);
  EXPECT_FALSE(ctl->reconnecting());
}

TEST_F(HomeRetry, AUserStopMeanwhileCancelsTheReconnect) {
  // The first fetch was answered in the setup, so this holds the retry's fetch, with the tunnel
  // already down.
  script.subNodes.hold = true;
  pressDialogButton(L()->homeSubRetryAfterDisconnect());
  EXPECT_TRUE(dialogShows(L()->homeSubPullingHint()));
  // The menu bar between the stop and the start: only the message.
  menuToggle();
  EXPECT_EQ(ctl->message, L()->homeSubReconnecting());
  EXPECT_EQ(script.connect.calls, 0);
  // The fetch still succeeds afterwards, but the changed count must drop both the reconnect and
  // the update's report.
  ++ctl->userStopGen;  // the user stopped the tunnel meanwhile
  script.subNodes.release();
  drainEvents();
  EXPECT_TRUE(drainDialogs().isEmpty());
  EXPECT_EQ(script.connect.calls, 0);
  EXPECT_FALSE(ctl->reconnecting());
}

TEST_F(HomeRetry, NotConfirmedDownExplains) {
  script.confirmDown.fallback = false;
  // Without the setup's callback the status stays "connected", in line with a stop that was not
  // confirmed.
  script.confirmDown.onAnswer = {};
  pressDialogButton(L()->homeSubRetryAfterDisconnect());
  const QStringList seen = drainDialogs();
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].contains(L()->homeSubNotDownBody()));
  EXPECT_FALSE(ctl->reconnecting());
  // Only the setup's fetch; the retry does not fetch again while the tunnel may still be up.
  EXPECT_EQ(script.subNodes.calls, 1);
}

TEST_F(HomeRetry, AnErrorIsLoggedAndCleansUp) {
  // Only the retry's fetch raises, at a point where the flag is set and a busy dialog is open, so
  // both have to be cleaned up on the error path.
  script.subNodes.raise = QStringLiteral("socket exploded");
  pressDialogButton(L()->homeSubRetryAfterDisconnect());
  drainEvents();
  EXPECT_EQ(routes(), 0);  // the busy dialogs are gone
  EXPECT_FALSE(ctl->reconnecting());
  EXPECT_TRUE(logged(QStringLiteral("socket exploded")));
  EXPECT_FALSE(page.isNull());
}

TEST_F(HomeRetry, AnExplicitNoDoesNothing) {
  closeTopDialog();  // dismissed: counts as no
  EXPECT_EQ(script.confirmDown.calls, 0);
  EXPECT_EQ(befores, 0);
  EXPECT_FALSE(ctl->reconnecting());
}

// ---------------------------------------------------------------- removal

// The page goes while a flow waits: nothing is shown afterwards, busy dialogs
// go with it, the retry's flag is cleared on the shell's controller, and the
// menu bar hears that the toggle is gone.
TEST_F(HomeFlows, RemovalInEveryKindOfWait) {
  struct Case {
    // arrange decides where the flow gets stuck and start how it is reached. Rows that need the
    // disconnect question first let one fetch fail while the tunnel is up.
    const char *name;
    std::function<void(Script &, VpnController &)> arrange;
    std::function<void(HomeFlows &)> start;
  };
  auto viaToggle = [](HomeFlows &t) { t.click(t.named("connect-button")); };
  auto viaUpdate = [](HomeFlows &t) {
    spawn(t.hook([] {}));
    drainEvents();
  };
  auto retry = [](HomeFlows &t) {
    spawn(t.hook([] {}));
    drainEvents();
    t.pressDialogButton(L()->homeSubRetryAfterDisconnect());
  };
  const Case cases[] = {
      {"plan re-check", [](Script &s, VpnController &) { s.recheck.hold = true; }, viaToggle},
      {"connect", [](Script &s, VpnController &) { s.connect.hold = true; }, viaToggle},
      {"disconnect",
       [](Script &s, VpnController &c) {
         c.status = QStringLiteral("connected");
         s.disconnect.hold = true;
       },
       viaToggle},
      {"node load",
       [](Script &s, VpnController &c) {
         c.nodes.clear();
         s.loadNodes.hold = true;
       },
       viaToggle},
      {"connect-failed dialog",
       [](Script &s, VpnController &) { s.connect.fallback = ConnectResult::failed(QStringLiteral("x"), true, {}); },
       viaToggle},
      {"update fetch", [](Script &s, VpnController &) { s.subNodes.hold = true; }, viaUpdate},
      {"no-plan check",
       [](Script &s, VpnController &c) {
         AirportSession none;
         none.planIdKnown = true;
         c.session = std::make_shared<AirportSession>(none);
         s.subNodes.fallback = SubUpdateResult{SubUpdateKind::failed, 0, NodeError::empty, {}, {}};
         s.refreshNow.hold = true;
       },
       viaUpdate},
      {"question",
       [](Script &s, VpnController &c) {
         c.status = QStringLiteral("connected");
         s.subNodes.fallback = SubUpdateResult{SubUpdateKind::failed, 0, NodeError::network, {}, {}};
       },
       viaUpdate},
      {"retry's stop",
       [](Script &s, VpnController &c) {
         c.status = QStringLiteral("connected");
         s.subNodes.fallback = SubUpdateResult{SubUpdateKind::failed, 0, NodeError::network, {}, {}};
         s.confirmDown.hold = true;
       },
       retry},
      {"retry's fetch",
       [](Script &s, VpnController &c) {
         c.status = QStringLiteral("connected");
         s.subNodes.answers = {SubUpdateResult{SubUpdateKind::failed, 0, NodeError::network, {}, {}}};
         // The first fetch has to answer for the question to appear; only the second, the retry's
         // own, is held.
         s.subNodes.onCall = [&s] { s.subNodes.hold = s.subNodes.calls > 1; };
         s.confirmDown.fallback = true;
       },
       retry},
      {"retry's connect",
       [](Script &s, VpnController &c) {
         c.status = QStringLiteral("connected");
         s.subNodes.answers = {SubUpdateResult{SubUpdateKind::failed, 0, NodeError::network, {}, {}},
                               SubUpdateResult{SubUpdateKind::updated, 2, NodeError::none, {}, {}}};
         s.confirmDown.fallback = true;
         s.connect.hold = true;
       },
       retry},
  };
  for (const Case &k : cases) {
    script = Script();
    VpnController &c = scripted();
    k.arrange(script, c);
    HomePage::setOpsForTesting(script.ops());
    open(&c);
    k.start(*this);
    // A flow that had already finished would pass the checks below without proving anything, so
    // each row must be at a gate or behind a dialog here.
    const bool waiting = !script.recheck.gates.isEmpty() || !script.connect.gates.isEmpty() ||
                         !script.disconnect.gates.isEmpty() || !script.loadNodes.gates.isEmpty() ||
                         !script.subNodes.gates.isEmpty() || !script.refreshNow.gates.isEmpty() ||
                         !script.confirmDown.gates.isEmpty() || routes() > 0;
    EXPECT_TRUE(waiting) << k.name;
    delete page;
    drainEvents();
    // The gates open only after the page is gone, so each suspended flow resumes without it and
    // has to end quietly.
    for (Step<Unit> *s : {&script.disconnect}) s->release();
    script.recheck.release();
    script.connect.release();
    script.loadNodes.release();
    script.subNodes.release();
    script.refreshNow.release();
    script.confirmDown.release();
    // Goes beyond the 45 s limit of the node load, so a timer left running would have fired by
    // now.
    advance(50s);
    EXPECT_EQ(routes(), 0) << k.name;
    // The shell's controller outlives the page; a flag left set would make later toggles wait for
    // a retry that no longer exists.
    EXPECT_FALSE(c.reconnecting()) << k.name;
    EXPECT_TRUE(sentNotReady()) << k.name;
    // Otherwise this row's "not ready" would satisfy the check in every later row.
    host.clearCalls();
    delete ctl;
    ctl = nullptr;
  }
}

// Without a panel the page disposes its own controller while a connect waits.
TEST_F(HomeFlows, RemovalDisposesTheOwnedController) {
  script.connect.hold = true;
  open(nullptr, BrandConfig{}, false);
  // Becomes null when the controller is deleted, which is how the test sees that the page disposed
  // of it.
  QPointer<VpnController> owned(page->controller());
  // With an empty list the click would ask for the URL and never reach the connect.
  owned->nodes = {node(QStringLiteral("A"), QStringLiteral("1.1.1.1"))};
  click(named("connect-button"));
  ASSERT_EQ(script.connect.gates.size(), 1);
  delete page;
  drainEvents();
  EXPECT_TRUE(owned.isNull());
  // The held connect answers when both page and controller are gone; it must neither use them nor
  // show anything.
  script.connect.release();
  advance(5s);
  EXPECT_EQ(routes(), 0);
}

TEST_F(HomeFlows, TheMenuBarFollowsThePage) {
  VpnController &c = scripted();
  open(&c);
  menuToggle();
  EXPECT_EQ(script.connect.calls, 1);
  EXPECT_GE(host.callCount(host::kMenubarChannel, host::menubar::setState), 1);
  delete page;
  drainEvents();
  EXPECT_TRUE(sentNotReady());
  // The page's handler went with it, so the toggle reaches nobody and the count stays at 1.
  menuToggle();
  EXPECT_EQ(script.connect.calls, 1);
}

}  // namespace
}  // namespace quillon::testkit
