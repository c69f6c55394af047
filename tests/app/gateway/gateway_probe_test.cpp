// The parallel probe against the panel stand-in on three bases (hanging,
// refusing, answering late): which base wins and when, in virtual time. Real
// socket events are let in without moving the clock; the clock moves only
// where the test says, so the moments below are exact.
#include "gateway_fixture.h"

#include <algorithm>
#include <functional>
#include <iterator>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using panel::Fault;
using panel::Panel;

// A base whose probe is held until the test releases it; then it answers,
// or, with thenFail, answers an empty 502 (a failed probe).
Fault heldSite(const std::string &base, bool thenFail) {
  Fault f;
  f.base = base;
  f.route = "site";
  f.hold = true;
  if (thenFail) {
    f.status = 502;
    f.body = "";
  }
  return f;
}

class GatewayProbe : public GatewayTest {
 protected:
  // Waits (real time) until probe #n has been logged.
  void awaitProbe(int n) {
    const QString part = u"探活 #%1 "_s.arg(n);
    ASSERT_TRUE(pumpUntil([&] { return loggedAt(part) >= 0; })) << part.toStdString();
  }
  void awaitDecision() {
    ASSERT_TRUE(pumpUntil([&] { return loggedAt(u"选定接口"_s) >= 0 || loggedAt(u"探活未选出"_s) >= 0; }));
  }

  Panel panel;
};

struct Step {
  Millis at;             // virtual time of the step
  std::function<void(Panel &)> act;
  int awaitProbe;        // then wait for this probe's line (0: none)
};

struct ProbeCase {
  const char *name;
  std::vector<std::string> hosts;  // per base: "127.0.0.1" (5 s limit) or "localhost" (10 s)
  std::function<void(Panel &)> setup;
  std::vector<Step> steps;
  int active;
  QString line;          // the decision line, without "网关: "
  qint64 decidedAt;      // virtual ms
};

TEST_F(GatewayProbe, EarliestBaseInListOrderWinsOnceEveryEarlierOneFailed) {
  const std::vector<ProbeCase> cases = {
      {"a later base answering first waits for the earlier one to fail",
       {"localhost", "127.0.0.1", "127.0.0.1"},
       [](Panel &p) {
         p.addFault(heldSite("a", true));
         p.addFault(heldSite("b", false));
         p.updateKnobs("c", [](panel::Knobs &k) { k.down = true; });
       },
       {{1s, [](Panel &p) { p.releaseHeld("b"); }, 2}, {8s, [](Panel &p) { p.releaseHeld("a"); }, 1}},
       1,
       u"选定接口 #2 %1(主地址不通,退到备用)"_s,
       8000},
      {"a base that never answers holds the decision until its 10 s limit",
       {"localhost", "127.0.0.1", "127.0.0.1"},
       [](Panel &p) { p.updateKnobs("a", [](panel::Knobs &k) { k.hang = true; }); },
       {{10s, nullptr, 1}},
       1,
       u"选定接口 #2 %1(主地址不通,退到备用)"_s,
       10000},
      {"a literal IPv4 base gets 5 s",
       {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
       [](Panel &p) {
         p.updateKnobs("a", [](panel::Knobs &k) { k.hang = true; });
         p.updateKnobs("b", [](panel::Knobs &k) { k.down = true; });
       },
       {{5s, nullptr, 1}},
       2,
       u"选定接口 #3 %1(主地址不通,退到备用)"_s,
       5000},
      {"the first base answering late beats a later one that answered at once",
       {"127.0.0.1", "localhost", "127.0.0.1"},
       [](Panel &p) { p.addFault(heldSite("a", false)); },
       {{3s, [](Panel &p) { p.releaseHeld("a"); }, 1}},
       0,
       u"选定接口 #1 %1(主地址)"_s,
       3000},
      {"every base refusing keeps the active one",
       {"127.0.0.1", "localhost", "127.0.0.1"},
       [](Panel &p) { p.updateKnobs("", [](panel::Knobs &k) { k.down = true; }); },
       {},
       0,
       u"探活未选出(全不通/超时),沿用 #1"_s,
       0},
  };
  for (const ProbeCase &c : cases) {
    SCOPED_TRACE(c.name);
    AirportGateway::resetForTesting();
    closeEngines();  // no connection of the case before is reused
    diagLog.clear();
    timedLog.clear();
    panel.clearFaults();
    panel.clearJournal();
    panel.updateKnobs("", [](panel::Knobs &k) { k = panel::Knobs{}; });
    QStringList bases;
    const char *names[] = {"a", "b", "c"};
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      if (panel.bases().size() <= i) panel.addBase(names[i]);
      const panel::BaseInfo info = panel.bases().at(i);
      bases.append(u"http://%1:%2"_s.arg(q(c.hosts[i])).arg(info.port));
    }
    c.setup(panel);
    size_t reachable = 0;
    for (size_t i = 0; i < c.hosts.size(); ++i) reachable += panel.knobs(names[i]).down ? 0 : 1;
    const qint64 start = clock.elapsed().count();
    gw().setBases(bases);
    // Every probe that can arrive has arrived before the clock moves.
    ASSERT_TRUE(pumpUntil([&] { return panel.journal("site").size() == reachable; }));
    // ... and every answer that went out has been read: one still on its way
    // when the clock jumps would be judged late.
    ASSERT_TRUE(pumpUntil([&] {
      for (const panel::JournalEntry &e : panel.journal("site")) {
        if (e.outcome != "answered") continue;
        const int n = static_cast<int>(std::find(std::begin(names), std::end(names), e.base) - std::begin(names)) + 1;
        if (countLines(u"探活 #%1 "_s.arg(n)) == 0) return false;
      }
      return true;
    }));
    qint64 last = 0;
    for (const Step &s : c.steps) {
      advance(Millis(s.at.count() - last));
      last = s.at.count();
      if (s.act) s.act(panel);
      if (s.awaitProbe > 0) awaitProbe(s.awaitProbe);
    }
    awaitDecision();
    EXPECT_EQ(gw().activeIndex(), c.active);
    EXPECT_EQ(gw().baseUrl(), bases.at(c.active));
    const QString line = c.line.contains(u'%') ? c.line.arg(bases.at(c.active)) : c.line;
    EXPECT_TRUE(gatewayLines().contains(line)) << gatewayLines().join(u'\n').toStdString();
    EXPECT_EQ(loggedAt(line) - start, c.decidedAt);
    // One probe line per base, with the base's host and the probed path, never more.
    for (int i = 1; i <= 3; ++i) {
      pumpUntil([&] { return countLines(u"探活 #%1 "_s.arg(i)) > 0; }, 2000ms);
      EXPECT_EQ(countLines(u"探活 #%1 "_s.arg(i)), 1) << i;
    }
    EXPECT_EQ(panel.journal("site").size(), reachable);
    panel.releaseHeld();
  }
}

TEST_F(GatewayProbe, ProbeLinesNameHostAndPathAndTheTimeTaken) {
  panel.addBase("a");
  panel.addBase("b");
  panel.addFault(heldSite("b", false));
  const QStringList bases{q(panel.baseUrl("a")), q(panel.baseUrl("b"))};
  gw().setBases(bases);
  awaitProbe(1);
  ASSERT_TRUE(pumpUntil([&] { return panel.journal("site").size() == 2; }));  // b's probe is held
  advance(1500ms);
  panel.releaseHeld("b");
  awaitProbe(2);
  awaitDecision();
  EXPECT_EQ(gatewayLines().value(0), u"探活 #1 通 0ms ← 127.0.0.1"_s);
  EXPECT_EQ(gatewayLines().value(1), u"选定接口 #1 %1(主地址)"_s.arg(bases[0]));
  EXPECT_EQ(gatewayLines().value(2), u"探活 #2 通 1500ms ← 127.0.0.1"_s);
}

TEST_F(GatewayProbe, ANewerProbeVoidsTheOlderOne) {
  panel.addBase("a");
  panel.addBase("b");
  // The first probe of a hangs (and fails at its 5 s limit); the second answers.
  Fault first = heldSite("a", true);
  first.times = 1;
  panel.addFault(first);
  const QStringList bases{q(panel.baseUrl("a")), q(panel.baseUrl("b"))};
  gw().setBases(bases);
  awaitProbe(2);  // b answered: the first probe waits for a
  // a's first request must have reached the panel and taken the one held answer,
  // or under load the second probe's request would take it instead.
  ASSERT_TRUE(pumpUntil([&] { return panel.journal("site").size() == 2; }));
  advance(1s);
  gw().reprobe();
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"探活 #1 通"_s) == 1; }));
  awaitDecision();
  EXPECT_EQ(gw().activeIndex(), 0);
  advance(10s);  // the first probe's a fails now: stale, nothing follows
  EXPECT_EQ(gw().activeIndex(), 0);
  EXPECT_EQ(countLines(u"选定接口"_s), 1);
  EXPECT_EQ(countLines(u"探活 #1 不通"_s), 0);
  EXPECT_EQ(countLines(u"探活未选出"_s), 0);
  panel.releaseHeld();
}

TEST_F(GatewayProbe, BasesAreKeptAsGivenAndOneBaseIsNotProbed) {
  gw().setBases({u" "_s, u""_s});
  EXPECT_TRUE(gw().bases().isEmpty());
  EXPECT_EQ(gw().baseUrl(), QString());

  panel.addBase("a");
  const QString a = q(panel.baseUrl("a"));
  gw().setBases({u""_s, a, u"  "_s});
  EXPECT_EQ(gw().bases(), QStringList{a});
  // One base: no probe; a request goes straight there.
  const PanelAnswer answer = Pending(gw().request(PortalApi::site())).finish();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(panel.journal("site").size(), 1u);
  EXPECT_EQ(countLines(u"探活"_s), 0);

  // Blanks alone change nothing.
  gw().setBases({u"\t"_s});
  EXPECT_EQ(gw().bases(), QStringList{a});

  // The start-up's hand-off reaches the gateway, whether it is made before or after it.
  const QString other = u"http://127.0.0.1:1"_s;
  GatewayHandoff::setBases({other});
  EXPECT_EQ(gw().bases(), QStringList{other});
  AirportGateway::resetForTesting();
  EXPECT_EQ(gw().bases(), QStringList{other});
}

TEST_F(GatewayProbe, RequestsWaitForTheProbeAtMostTwoAndAHalfSeconds) {
  panel.addBase("a");
  panel.addBase("b");
  Fault slow = heldSite("a", false);
  slow.times = 1;
  panel.addFault(slow);
  gw().setBases({q(panel.baseUrl("a")), q(panel.baseUrl("b"))});
  awaitProbe(2);  // b answered; the decision waits for a

  Pending<PanelAnswer> first(gw().request(PortalApi::me()));
  pumpUntil([] { return false; }, 300ms);
  advance(2499ms);
  EXPECT_FALSE(first.done());
  EXPECT_TRUE(panel.journal("me").empty());
  advance(1ms);
  EXPECT_EQ(first.finish().status, 401);  // sent to a, still the active base
  ASSERT_EQ(panel.journal("me").size(), 1u);
  EXPECT_EQ(panel.journal("me")[0].base, "a");

  // The next request does not wait again.
  EXPECT_EQ(Pending(gw().request(PortalApi::me())).finish().status, 401);
  panel.releaseHeld("a");
  awaitDecision();
  EXPECT_EQ(gw().activeIndex(), 0);
}

}  // namespace
