// Latency rounds, the latency cache and the round's log lines, on virtual time
// against the tunnel model, with the host's latency calls scripted where a
// test needs results to arrive at chosen moments.
#include "controller_fixture.h"

#include "diag_log.h"
#include "kernel_config.h"

#include <QSignalSpy>

// Drives a controller's latency measurement and checks what it leaves in its fields, the
// preferences, the host's call counts and the log. A test usually builds the controller with
// quiet(), starts a round with startRound() or run() and moves the clock with advance(); between
// steps it edits ScriptedLatency, whose handlers read the new values at the next poll. Without
// attach() the tunnel model answers instead. connectUp() must come before the round when the
// tunnel-up kind is wanted. The function here stands outside the namespaces because
// Q_INIT_RESOURCE declares an external symbol and cannot be used inside one.
void initControllerResources() { Q_INIT_RESOURCE(quillon_rulesets); }

using namespace quillon;
using namespace quillon::testkit;

namespace {

QString s(const char *t) { return QString::fromUtf8(t); }

// The host's latency answers, changed by the test as time goes on.
struct ScriptedLatency {
  // Delay by node tag, with -1 for a node that was measured and failed. A tag left out has no
  // result yet, which is how a test keeps a node pending.
  QHash<QString, int> results;
  QHash<QString, QString> reasons;
  // The two end signals differ by kind of round: the tunnel-up round ends when this string turns
  // to "0", the round without a tunnel when `done` turns true.
  QString running = QStringLiteral("1");
  bool done = false;

  // Joins the text without escaping, so tags must hold no quotes or backslashes. An empty map
  // gives "{}"; the order of members follows the hash and is not fixed.
  static QString json(const QHash<QString, int> &m) {
    QStringList parts;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
      parts.append(u'"' + it.key() + QStringLiteral("\":") + QString::number(it.value()));
    return u'{' + parts.join(u',') + u'}';
  }
  static QString json(const QHash<QString, QString> &m) {
    QStringList parts;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
      parts.append(u'"' + it.key() + QStringLiteral("\":\"") + it.value() + u'"');
    return u'{' + parts.join(u',') + u'}';
  }

  // The handlers capture `this` and read the fields at call time, so a test may change them after
  // attaching, and this object must outlive the last host call. Both result calls answer from the
  // same map, so either kind of round is scripted the same way.
  void attach(FakeHost &host) {
    const QStringView ch = host::kVpnChannel;
    host.on(ch, vpn::delays,
            FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(json(results)); }));
    host.on(ch, vpn::urltestConfigResults,
            FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(json(results)); }));
    host.on(ch, vpn::urltestConfigReasons,
            FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(json(reasons)); }));
    host.on(ch, vpn::urltestRunning,
            FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(running); }));
    host.on(ch, vpn::urltestConfigDone,
            FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(done); }));
  }
};

class Latency : public ControllerTest {
 protected:
  // A controller without its one-second tick and without the launch pick, so
  // that every notification and host call counted comes from the round.
  VpnController &quiet(const QList<ProxyNode> &list, bool tick = false) {
    // A second call within a test replaces the controller, so references from an earlier quiet()
    // are dead afterwards. dispose() comes before delete.
    if (ctl) {
      ctl->dispose();
      delete ctl;
      ctl = nullptr;
    }
    VpnController &c = make(list);
    // The tests that call connectUp() pass true and keep the tick.
    if (!tick) c._tickTimer->stop();
    return c;
  }
  static QList<ProxyNode> many(int n) {
    QList<ProxyNode> list;
    for (int i = 0; i < n; ++i)
      list.append(node(QStringLiteral("HK %1").arg(i), QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1)));
    return list;
  }
  void connectUp(VpnController &c) {
    run(c.connect());
    advance(Millis(2000));
    // ASSERT_EQ returns from the function it stands in, so this helper has to stay void.
    ASSERT_EQ(c.status, u"connected");
  }
  // Starts a round without waiting for it; `finished` turns true at its end.
  void startRound(VpnController &c) {
    // Reset first, because one test may start several rounds on the same flag.
    finished = false;
    // The pointers are parameters and not captures: parameters are copied into the coroutine
    // frame, while captures would die with `body` when startRound() returns and the round is still
    // suspended.
    auto body = [](VpnController *c, bool *done) -> QCoro::Task<> {
      co_await c->speedTest();
      *done = true;
    };
    spawn(body(&c, &finished));
    // Lets the round run to its first wait, so that callers can check speedTesting and the pending
    // markers straight away.
    drainEvents();
  }
  // Takes the last match because the log still holds the lines of earlier rounds. The text may
  // stand anywhere in the line; no match gives an empty string.
  QString lastLine(const QString &prefix) const {
    QString found;
    for (const QString &l : DiagLog::lines())
      if (l.contains(prefix)) found = l;
    return found;
  }
  bool finished = false;
  ScriptedLatency script;
};

TEST_F(Latency, RoundCapFollowsTheNodeCount) {
  // The pairs sit around both limits: up to 92 nodes the cap stays at 330 s, 93 nodes already get
  // 342 s, and 1097 and 5000 nodes both stop at 3600 s.
  const std::pair<int, qint64> cases[] = {{0, 330},   {1, 330},     {92, 330},   {93, 342},
                                          {200, 680}, {1097, 3600}, {5000, 3600}};
  for (const auto &[n, sec] : cases) EXPECT_EQ(VpnController::roundCapMs(n), sec * 1000) << n;
}

TEST_F(Latency, NoNodesStartsNoRound) {
  VpnController &c = quiet({});
  EXPECT_EQ(c.speedTestBlockedReason(), L()->vpnSpeedTestNoNodesHint());
  // The call has to return without a clock step: it sets the message, leaves speedTesting false
  // and sends the host no start call.
  run(c.speedTest());
  EXPECT_EQ(c.message, L()->vpnNoNodesYet());
  EXPECT_FALSE(c.speedTesting);
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestConfigStart), 0);
}

// Results never show before the round is 500 ms old, a short round still lasts
// 500 ms and applies what it held, and changes within 80 ms notify once.
TEST_F(Latency, LibraryRoundHoldsEarlyResultsAndCoalescesNotifications) {
  VpnController &c =
      quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2")), node(s("SG 3"), s("3.3.3.3"))});
  script.attach(host);
  const QStringList tags = c.nodeTags();
  // Set before the round starts, so that the very first polls already have a result to hold back.
  script.results = {{tags[0], 40}};
  QList<qint64> emits;
  QObject::connect(&c, &VpnController::changed, [&] { emits.append(clock.elapsed().count()); });
  startRound(c);
  ASSERT_TRUE(c.speedTesting);
  EXPECT_TRUE(c.isLatencyPending(0));
  advance(Millis(400));  // polls at 180 and 360 offered a result: held
  EXPECT_TRUE(c.delays.isEmpty());
  EXPECT_TRUE(c.isLatencyPending(0));
  // Added at 400 ms, after the poll at 360, so the round first sees it at 540.
  script.results.insert(tags[1], 55);
  // Drops the notifications of the round's start, leaving only those from 400 ms on to be counted.
  emits.clear();
  // Stops at 520 ms, between the end of the hold and the next poll: the first delay is out and the
  // second is not yet known.
  advance(Millis(120));  // the hold ends at 500 and the poll at 540 brings another change
  EXPECT_EQ(c.delays.value(tags[0]), 40);
  EXPECT_FALSE(c.isLatencyPending(0));
  // Now at 620 ms. The change at 500 opened a window of 80 ms, until 580, and the change at 540
  // fell inside it, hence the single notification.
  advance(Millis(100));
  EXPECT_EQ(c.delays.value(tags[1]), 55);
  EXPECT_EQ(emits.size(), 1) << "the change at 500 ms and the one at 540 ms share one notification";

  // A failure is a result too: -1 is stored, counts towards the three entries and clears the
  // node's pending marker.
  script.results.insert(tags[2], -1);
  script.done = true;
  advance(Millis(400));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(c.speedTesting);
  EXPECT_EQ(c.delays.size(), 3);
  EXPECT_EQ(c.delays.value(tags[2]), -1);
  EXPECT_TRUE(c.delaysAt.has_value());
  EXPECT_FALSE(c.isLatencyPending(2));
  EXPECT_TRUE(prefs->data.contains(s("latency_cache")));

  // A round the host ends at once still lasts 500 ms and applies its result.
  script.results = {{tags[0], 70}};
  // script.done is still true from the round above, which is what makes the host report the end at
  // once.
  const qint64 start = clock.elapsed().count();
  startRound(c);
  EXPECT_TRUE(c.delays.isEmpty()) << "a round starts from nothing";
  advance(Millis(200));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(c.delays.isEmpty());
  // 200 + 350 = 550 ms, just past the minimum length.
  advance(Millis(350));
  EXPECT_TRUE(finished);
  EXPECT_GE(clock.elapsed().count() - start, 500);
  EXPECT_EQ(c.delays.value(tags[0]), 70);
}

TEST_F(Latency, SecondCallerJoinsTheRunningRound) {
  VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))});
  script.attach(host);
  const QStringList tags = c.nodeTags();
  startRound(c);
  // Goes past the 500 ms hold first, so that the result set next shows at the following poll.
  advance(Millis(600));
  script.results = {{tags[0], 30}};
  advance(Millis(200));
  ASSERT_EQ(c.delays.value(tags[0]), 30);
  bool joined = false;
  auto second = [](VpnController *c, bool *done) -> QCoro::Task<> {
    co_await c->speedTest();
    *done = true;
  };
  // The joining call gets its own flag, because `finished` belongs to the first caller. Both must
  // turn true when the one round ends, with a single start call on the host.
  spawn(second(&c, &joined));
  drainEvents();
  EXPECT_TRUE(logged(s("测速: 已有一轮在跑,直接等它")));
  EXPECT_EQ(c.delays.value(tags[0]), 30) << "joining clears nothing";
  script.results.insert(tags[1], 31);
  script.done = true;
  advance(Millis(400));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(joined);
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestConfigStart), 1);
}

// The tunnel-up round's four ways to end.
TEST_F(Latency, TunnelRoundEndsByResultsByTheHelperByQuietAndByCap) {
  // `reason` is the tail of the round's closing log line; minMs and maxMs bound its length on the
  // virtual clock. The 500 ms of slack covers the polling interval and the 100 ms steps of the
  // loop below. The 330000 of the last case is roundCapMs() for two nodes.
  struct Case {
    const char *name;
    const char *reason;
    qint64 minMs, maxMs;
  };
  const Case cases[] = {
      {"all", "该测的都有结果了", 0, 1000},
      {"helper", "小助手说这一轮测完了", 0, 1000},
      {"quiet", "15 秒没有新结果", 15000, 15500},
      {"cap", "到上限了", 330000, 330500},
  };
  VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))}, true);
  connectUp(c);
  // Attached after connecting, so the connect itself runs against the tunnel model alone.
  script.attach(host);
  const QStringList tags = c.nodeTags();
  // Declared outside the loop because the handler of the "cap" case holds a reference to it.
  int polls = 0;
  for (const Case &k : cases) {
    const QString name = s(k.name);
    script.results.clear();
    script.running = s("1");
    if (name == u"all") script.results = {{tags[0], 10}, {tags[1], 20}};
    if (name == u"helper") {
      script.results = {{tags[0], 10}};
      script.running = s("0");
    }
    if (name == u"quiet") script.results = {{tags[0], 10}};
    // Odd polls report one result and even polls none, so the count goes 1, 0, 1, 0 and the 15 s
    // of quiet never pass. This replaces the answer attach() gave for vpn::delays and nothing puts
    // it back, so the case has to stay last.
    if (name == u"cap") {
      // A count that changes at every poll is never quiet; one node never answers.
      host.on(
          host::kVpnChannel, vpn::delays, FakeAnswer::compute([&polls, tags](const FakeCall &) {
            return FakeAnswer::value(++polls % 2 ? QStringLiteral("{\"%1\":10}").arg(tags[0]) : QStringLiteral("{}"));
          }));
    }
    const qint64 start = clock.elapsed().count();
    startRound(c);
    // At most 4000 steps of 100 ms, or 400 s, which is more than the 330 s cap: a round that does
    // not end fails the assertion below and does not hang the test.
    for (int i = 0; i < 4000 && !finished; ++i) advance(Millis(100));
    ASSERT_TRUE(finished) << k.name;
    const qint64 took = clock.elapsed().count() - start;
    EXPECT_TRUE(lastLine(s("测速(连接中): 拿到")).endsWith(s(k.reason)))
        << k.name << lastLine(s("测速(连接中): 拿到")).toStdString();
    EXPECT_GE(took, k.minMs) << k.name;
    EXPECT_LE(took, k.maxMs) << k.name;
    EXPECT_FALSE(c.speedTesting);
    // Markers go at the end of every round, also for a node without an answer, such as the second
    // one in the "helper" case.
    EXPECT_FALSE(c.isLatencyPending(0));
    EXPECT_FALSE(c.isLatencyPending(1));
  }
  // One helper call for each of the four cases.
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltest), 4);
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestConfigStart), 0) << "with a tunnel the helper measures";
}

TEST_F(Latency, TunnelRoundThroughTheModelMeasuresEveryNode) {
  VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))}, true);
  connectUp(c);
  const QStringList tags = c.nodeTags();
  // Only the second node is scripted to fail; the 80 expected for the first is the model's answer
  // for a tag the test leaves alone.
  tunnel.setDelay(tags[1], -1, s("TIMEOUT"));
  run(c.speedTest());
  EXPECT_EQ(c.delays.value(tags[0]), 80);
  EXPECT_EQ(c.delays.value(tags[1]), -1);
}

// A list replaced during the round with a node on another machine voids it.
TEST_F(Latency, MachineChangeMidRoundVoidsTheRound) {
  VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))});
  script.attach(host);
  const QStringList tags = c.nodeTags();
  // Removed now, so that its absence at the end proves the void round saved nothing.
  prefs->data.remove(s("latency_cache"));
  startRound(c);
  advance(Millis(600));
  script.results = {{tags[0], 30}};
  advance(Millis(200));
  ASSERT_EQ(c.delays.value(tags[0]), 30);
  const int gen = c._delaysGen;
  // The old tag-to-machine map must be taken before the list is replaced, since the drop below
  // compares it with the new list.
  const QHash<QString, QString> before = c._tagToConnKey();
  // The names stay the same and one address changes, so exactly one line counts as moved and the
  // generation goes up by one.
  c.nodes = {node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("9.9.9.9"))};
  c._dropDelaysOfReplacedMachines(before);
  EXPECT_EQ(c._delaysGen, gen + 1);
  EXPECT_TRUE(logged(s("测速: 1 条线路换了机器,那几条的旧成绩已作废")));
  advance(Millis(200));
  EXPECT_FALSE(c.isLatencyPending(1)) << "the markers go";
  // The tag now belongs to the new machine while this round measured the old one; stored, the 44
  // would be shown for a machine nobody measured.
  script.results.insert(tags[1], 44);
  script.done = true;
  advance(Millis(400));
  EXPECT_TRUE(finished);
  // Counted and not just searched for, because the round polls on after the change and must report
  // the voiding once.
  int voidLines = 0;
  for (const QString &l : DiagLog::lines())
    if (l.endsWith(u"测速: 这一轮结果作废 —— 期间线路换过了")) ++voidLines;
  EXPECT_EQ(voidLines, 1);
  EXPECT_TRUE(logged(s("测速: 这一轮作废,提前收工")));
  EXPECT_FALSE(c.delays.contains(tags[1])) << "no result of the void round lands";
  EXPECT_FALSE(prefs->data.contains(s("latency_cache")));
}

TEST_F(Latency, RunningResultsAreFilteredToTheCurrentMachines) {
  // The running tunnel was started with A at t0, B at t1; the list now has B at
  // t0 and a new machine C at t1.
  VpnController &c = quiet({node(s("A"), s("1.1.1.1")), node(s("B"), s("2.2.2.2"))}, true);
  connectUp(c);
  const QStringList tags = c.nodeTags();
  // Tags go by place in the list, so the old tags now name other machines. Taken as they are, A's
  // 11 would show on B2 and B's 22 on C. Matched by machine, 22 moves to the first tag and 11 is
  // dropped, because A has left the list.
  c.nodes = {node(s("B2"), s("2.2.2.2")), node(s("C"), s("3.3.3.3"))};
  c.selected = 1;
  const QStringList now = c.nodeTags();
  const QHash<QString, int> measured = {{tags[0], 11}, {tags[1], 22}};
  const QHash<QString, int> kept = c._dropStaleRunningDelays(measured);
  EXPECT_EQ(kept.value(now[0]), 22) << "B's result follows its machine to its new tag";
  EXPECT_FALSE(kept.contains(now[1])) << "C was not in the running tunnel";
  EXPECT_EQ(c.linesNotInRunning(), 1);
  EXPECT_EQ(VpnController::tagsNotInRunning(c._runTagKeys, c._tagToConnKey()), QSet<QString>{now[1]});
}

// A controller deleted while a round and a retest wait touches nothing after.
TEST_F(Latency, DeletedMidRoundAndMidRetestEndsQuietly) {
  // Runs once without and once with a tunnel, as the two kinds of round wait on different host
  // calls.
  for (bool up : {false, true}) {
    VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))}, up);
    if (up) connectUp(c);
    // The outer optional stays empty until the retest returns; the inner one is retestOne()'s own
    // answer.
    std::optional<std::optional<QString>> note;
    auto retest = [](VpnController *c, std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
      *out = co_await c->retestOne(1);
    };
    spawn(retest(&c, &note));
    advance(Millis(100));
    startRound(c);
    advance(Millis(250));
    ctl->dispose();
    delete ctl;
    // Cleared so that quiet() does not delete the controller again on the next pass.
    ctl = nullptr;
    // Any timer or host answer still aimed at the deleted controller would come due in this time.
    advance(Millis(70000));
    EXPECT_FALSE(finished) << "the round's caller never resumes on a dead controller";
  }
}

// ------------------------------------------------------------ latency cache

TEST_F(Latency, CacheComesBackWithinThirtyMinutesForTheSameMachines) {
  const QList<ProxyNode> list = {node(s("HK 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2"))};
  VpnController &c = quiet(list);
  const QStringList tags = c.nodeTags();
  // Without a tunnel the model answers from its dial values, not from those set with setDelay().
  tunnel.setDial(tags[0], 33);
  tunnel.setDial(tags[1], -1, s("DIAL_TIMEOUT"));
  run(c.speedTest());
  ASSERT_EQ(c.delays.value(tags[0]), 33);
  const QString text = run(Store::getLatencyCache());
  ASSERT_FALSE(text.isEmpty());
  EXPECT_TRUE(text.startsWith(s("{\"v\":1,\"roundAt\":"))) << text.toStdString();
  // Compact JSON, its members in the list's order.
  EXPECT_EQ(text, QString::fromStdString(Json::parse(text.toStdString()).dump()));
  EXPECT_LT(text.indexOf(tags[0]), text.indexOf(tags[1]));

  // Stands for closing the app and opening it after a pause. The new controller is handed no node
  // list, so what it shows comes from storage, and references to the previous one are dead.
  auto relaunch = [&](Millis after) -> VpnController & {
    ctl->dispose();
    delete ctl;
    ctl = nullptr;
    advance(after);
    ctl = new VpnController(BrandConfig{});
    ctl->start();
    settle();
    return *ctl;
  };
  VpnController &again = relaunch(Millis(10 * 60 * 1000));
  EXPECT_EQ(again.delays.value(tags[0]), 33);
  EXPECT_EQ(again.delays.value(tags[1]), -1);
  EXPECT_TRUE(again.delaysAt.has_value());
  EXPECT_TRUE(logged(s("测速: 读回上次的 2 条成绩(30 分钟内、机器没换)")));
  run(again.loadNodes());
  EXPECT_EQ(again.delays.size(), 2) << "restored once per controller";

  // The pauses add up: 10 + 21 = 31 minutes since the round, one more than the limit.
  VpnController &late = relaunch(Millis(21 * 60 * 1000));
  EXPECT_TRUE(late.delays.isEmpty()) << "31 minutes old";
}

TEST_F(Latency, CacheEntriesAreCheckedOneByOne) {
  const qint64 now = 1'800'000'000'000;
  const QString fpA = VpnController::_machineFp(s("trojan:a:443"));
  const QString fpB = VpnController::_machineFp(s("trojan:b:443"));
  EXPECT_EQ(fpA.size(), 24);
  EXPECT_NE(fpA, fpB);
  const QHash<QString, QString> fps = {{s("a"), fpA}, {s("b"), fpA}, {s("c"), fpA},
                                       {s("d"), fpA}, {s("e"), fpA}, {s("f"), fpA}};
  // Builds one member of the cache: the tag, then an array of delay, time stamp in ms and machine
  // fingerprint.
  auto entry = [&](const char *tag, const QString &value) -> QString {
    return u'"' + s(tag) + QStringLiteral("\":") + value;
  };
  const QString at = QString::number(now - 60000);
  // Each entry stands or falls alone: "b" is 31 minutes old, "c" lies 2 minutes ahead, "d" carries
  // another fingerprint, "e" lacks one and "g" is not in `fps`. "f" is kept, its -7 turned into
  // -1, the one value for a failure.
  const QString text = u"{\"v\":1,\"roundAt\":" + at + u",\"e\":{" +
                       QStringList{entry("a", u"[12," + at + u",\"" + fpA + u"\"]"),
                                   entry("b", u"[12," + QString::number(now - 31 * 60000) + u",\"" + fpA + u"\"]"),
                                   entry("c", u"[12," + QString::number(now + 2 * 60000) + u",\"" + fpA + u"\"]"),
                                   entry("d", u"[12," + at + u",\"" + fpB + u"\"]"),
                                   entry("e", u"[12," + at + u"]"),
                                   entry("f", u"[-7," + at + u",\"" + fpA + u"\"]"),
                                   entry("g", u"[5," + at + u",\"" + fpA + u"\"]"),
                                   entry("h", u"[1.5," + at + u",\"" + fpA + u"\"]")}
                           .join(u',') +
                       u"}}";
  const auto parsed = VpnController::parseLatencyCache(text, fps, now);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->delays, (QHash<QString, int>{{s("a"), 12}, {s("f"), -1}}))
      << "31 min old, 2 min ahead, another machine, two items, a tag not in the list and a float are skipped";
  EXPECT_EQ(parsed->roundAt, now - 60000);
  EXPECT_EQ(parsed->stampMs.value(s("a")), now - 60000);

  // The round time is judged apart from the entries: 1 ms after the epoch is far too old and is
  // left empty, while the cache itself is still accepted.
  const auto stale = VpnController::parseLatencyCache(
      u"{\"v\":1,\"roundAt\":1,\"e\":{" + entry("a", u"[12," + at + u",\"" + fpA + u"\"]") + u"}}", fps, now);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->roundAt) << "a round time outside the window";
  // Faults of the whole text reject it outright: another version, no JSON, no object, no "e"
  // member, a version given as a string.
  for (const char *bad : {"{\"v\":2,\"e\":{}}", "not json", "[]", "{\"v\":1}", "{\"v\":\"1\",\"e\":{}}"})
    EXPECT_FALSE(VpnController::parseLatencyCache(s(bad), fps, now)) << bad;
}

TEST_F(Latency, AnUnreadableCacheRestoresNothing) {
  // The JSON is cut off in the middle and stored before the controller starts, so its restore
  // meets it.
  run(Store::saveLatencyCache(s("{\"v\":1,\"e\":"), Store::accountEpoch()));
  VpnController &c = quiet({node(s("HK 1"), s("1.1.1.1"))});
  EXPECT_TRUE(c.delays.isEmpty());
  // Marks the attempt, not its success.
  EXPECT_TRUE(c._round.restoreTried);
}

TEST_F(Latency, OldResultsExpireAfterThirtyMinutes) {
  VpnController &c = quiet(
      {node(s("A"), s("1.1.1.1")), node(s("B"), s("2.2.2.2")), node(s("C"), s("3.3.3.3")), node(s("D"), s("4.4.4.4"))});
  const QStringList t = c.nodeTags();
  const qint64 now = clock.wallMs();
  const qint64 min = 60000;
  struct Case {
    const char *name;
    QList<qint64> ages;  // per tag, minutes; -1: no stamp
    int dropped;
    bool roundAtKept;
  };
  const Case cases[] = {
      {"31/29/10 drops two", {31, 29, 10, -1}, 2, false},
      {"29/10 drops nothing", {29, 10, -1, -1}, 0, true},
      {"all old", {31, 31, 40, 30}, 4, false},
  };
  for (const Case &k : cases) {
    c.delays.clear();
    c._round.stampMs.clear();
    for (int i = 0; i < 4; ++i) {
      c.delays.insert(t[i], 10 + i);
      // The extra millisecond puts an age of 30 just past the limit, so it expires, while 29
      // stays. A negative age writes no stamp, and such a result is kept: the first case drops 31
      // and 29 + nothing else than what its row says.
      if (k.ages[i] >= 0) c._round.stampMs.insert(t[i], now - k.ages[i] * min - 1);
    }
    c.delaysAt = now - 29 * min;
    DiagLog::resetForTesting();
    c.pruneExpiredLatency();
    EXPECT_EQ(c.delays.size(), 4 - k.dropped) << k.name;
    if (k.dropped > 0) {
      EXPECT_TRUE(logged(QStringLiteral("测速: %1 条成绩超过 30 分钟,不再显示").arg(k.dropped))) << k.name;
    }
    // delaysAt is 29 minutes old and within the limit by itself; it is cleared as soon as one
    // result is dropped.
    EXPECT_EQ(c.delaysAt.has_value(), k.roundAtKept) << k.name;
  }
}

TEST_F(Latency, CacheLeavesOutResultsOfAnotherMachineInTheRunningTunnel) {
  VpnController &c = quiet({node(s("A"), s("1.1.1.1")), node(s("B"), s("2.2.2.2"))}, true);
  connectUp(c);
  const QStringList t = c.nodeTags();
  // A moves to another address while the tunnel still runs the old one, so a delay measured under
  // its tag belongs to the old machine and must not be saved.
  c.nodes = {node(s("A"), s("7.7.7.7")), node(s("B"), s("2.2.2.2"))};
  c.delays = {{t[0], 10}, {t[1], 20}};
  prefs->data.remove(s("latency_cache"));
  c._persistLatencyCache();
  drainEvents();
  const QString text = run(Store::getLatencyCache());
  // The quotes make this match the whole tag and not a part of a longer one.
  EXPECT_FALSE(text.contains(u'"' + t[0] + u'"')) << text.toStdString();
  EXPECT_TRUE(text.contains(u'"' + t[1] + u'"')) << text.toStdString();

  // Another account by now: nothing is written.
  prefs->data.remove(s("latency_cache"));
  run(Store::clearAccountNodes());
  c._persistLatencyCache();
  drainEvents();
  EXPECT_FALSE(prefs->data.contains(s("latency_cache")));
}

TEST_F(Latency, ADropAfterTheTunnelWentDownForgetsResultsOfChangedMachines) {
  VpnController &c = quiet({node(s("A"), s("1.1.1.1")), node(s("B"), s("2.2.2.2"))}, true);
  connectUp(c);
  const QStringList t = c.nodeTags();
  const int gen = c._delaysGen;
  // The generation moves only when a result is really dropped. That matters because a changed
  // generation voids a round in progress.
  c.nodes = {node(s("A"), s("1.1.1.1")), node(s("B"), s("2.2.2.2"))};
  c.delays = {{t[0], 10}, {t[1], 20}};
  c._dropDelaysOfChangedMachines();
  EXPECT_EQ(c._delaysGen, gen) << "same machines: nothing dropped";
  c.nodes = {node(s("A"), s("1.1.1.1")), node(s("B"), s("8.8.8.8"))};
  c._dropDelaysOfChangedMachines();
  EXPECT_EQ(c.delays, (QHash<QString, int>{{t[0], 10}}));
  EXPECT_EQ(c._delaysGen, gen + 1);
  const QHash<QString, QString> same = c._tagToConnKey();
  c._dropDelaysOfReplacedMachines(same);
  EXPECT_EQ(c._delaysGen, gen + 1) << "a replacement with the same keys keeps the generation";
}

// ------------------------------------------------------------ diagnostics

TEST_F(Latency, ReasonTexts) {
  // The code before the first "|" is translated; the parts after it are joined with spaces inside
  // brackets.
  EXPECT_EQ(VpnController::_whyText(s("DIAL_TIMEOUT|a|b")), s("连不上:节点没反应或太慢 [a b]"));
  EXPECT_EQ(VpnController::_whyText(s("DIAL_TIMEOUT|a")), s("连不上:节点没反应或太慢 [a]"));
  EXPECT_EQ(VpnController::_whyBase(s("OK_T3:alt")), s("第 1 个测速目标不通,靠第 3 个(alt)测通了"));
  EXPECT_EQ(VpnController::_whyBase(s("OK_T3")), s("第 1 个测速目标不通,靠第 3 个测通了"));
  EXPECT_EQ(VpnController::_whyBase(s("HTTP_403")),
            s("隧道通了,但目标回了 HTTP 403(正常该是 204) —— 多半被劫持或被门户页拦了"));
  // An unknown code is passed through as it is, so the log still shows it.
  EXPECT_EQ(VpnController::_whyBase(s("WEIRD")), s("WEIRD"));
  EXPECT_EQ(VpnController::_whyShort(s("OK_RETRY")), s("重测才通"));
  EXPECT_EQ(VpnController::_whyShort(s("OK_T2")), s("换目标才通"));
  EXPECT_EQ(VpnController::_whyShort(s("DIAL_RESET|x")), s("拨号被掐断"));
  EXPECT_EQ(VpnController::_whyShort(s("DNS_FAIL")), s("DNS_FAIL"));
}

TEST_F(Latency, ServerAndMethodNeverCarryCredentials) {
  struct Case {
    const char *link, *server, *method;
  };
  // For ss links the method is the part before the colon, whether the user part is plain or
  // base64, with or without padding. If it cannot be decoded the method stays empty and the server
  // is still found; a vmess link gives "?".
  const Case cases[] = {
      {"trojan://secretpw@hk.example:443?sni=x.example&allowInsecure=1#HK", "hk.example:443", ""},
      {"vmess://eyJhZGQiOiJoay5leGFtcGxlIiwiaWQiOiJ1dWlkIn0=", "?", ""},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0cHc@ss.example:8388#SS", "ss.example:8388", "aes-256-gcm"},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0cHc=@ss.example:8388#SS", "ss.example:8388", "aes-256-gcm"},
      {"ss://chacha20-ietf-poly1305:secretpw@ss2.example:1#P", "ss2.example:1", "chacha20-ietf-poly1305"},
      {"ss://!!!@ss3.example:1", "ss3.example:1", ""},
      {"vless://u-u-i-d@v.example:443?security=reality#V", "v.example:443", ""},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(VpnController::_serverOf(s(k.link)), s(k.server)) << k.link;
    EXPECT_EQ(VpnController::_methodOf(s(k.link)), s(k.method)) << k.link;
  }
}

TEST_F(Latency, InventoryAndSummaryLines) {
  // S1 and S2 differ in port and password but share protocol, method and host, so they merge into
  // one item counted twice. V has no method and shows "-".
  const QList<ProxyNode> list = {
      {s("S1"), s("ss://YWVzLTEyOC1nY206cDE@s.example:1#S1")},
      {s("S2"), s("ss://YWVzLTEyOC1nY206cDI@s.example:2#S2")},
      {s("V"), s("vless://id@a.example:443?security=tls#V")},
  };
  VpnController &c = quiet(list);
  DiagLog::add(VpnController::_nodeInventoryLine(c.nodes));
  // Host names are masked by the log itself; the merge and the order are ours.
  EXPECT_TRUE(logged(s("节点清单: ss aes-128-gcm @ ***.example ×2 | vless - @ ***.example ×1")));

  // Ten nodes, none measured: nine handshake-type failures give the hint, eight do not.
  for (int handshakes : {9, 8}) {
    // Replaces the controller above, so `c` must not be used from here on.
    VpnController &ten = quiet(many(10));
    script.attach(host);
    const QStringList t = ten.nodeTags();
    ten.delays.clear();
    script.reasons.clear();
    // With 9, nodes 0 to 8 alternate between the two handshake codes and node 9 times out; with 8,
    // nodes 8 and 9 time out. Both groups are thus present in each pass.
    for (int i = 0; i < 10; ++i)
      script.reasons.insert(
          t[i], i < handshakes ? (i % 2 ? s("CONN_CLOSED") : s("TLS_HANDSHAKE_FAIL|x")) : s("DIAL_TIMEOUT"));
    DiagLog::resetForTesting();
    // The argument is the length in ms: 2345 is printed as 2.3s.
    run(ten._logSpeedTestSummary(2345));
    EXPECT_TRUE(logged(s("测速小结: 共 10 个,测出延迟 0 个,没结果 10 个,耗时 2.3s")));
    EXPECT_EQ(logged(s("★全部 10 条线路都挂在【握手】这一步")), handshakes == 9) << handshakes;
    EXPECT_TRUE(logged(s("测速失败(★但隧道是通的,节点多半能用): ")));
    EXPECT_TRUE(logged(s("测速失败(连不上节点): ")));
    ten.dispose();
  }
}

// A round with failures writes reasons, servers and methods, and never a
// password, a user id or a whole link.
TEST_F(Latency, RoundLogHoldsNoCredentials) {
  const QList<ProxyNode> list = {
      {s("T"), s("trojan://trojansecret@t.example:443?sni=t.example#T")},
      {s("S"), s("ss://YWVzLTI1Ni1nY206c3NzZWNyZXQ@s.example:8388#S")},
      {s("V"), s("vless://11111111-2222-3333-4444-555555555555@v.example:443?security=tls#V")},
  };
  VpnController &c = quiet(list);
  const QStringList t = c.nodeTags();
  tunnel.setDial(t[0], -1, s("DIAL_REFUSED"));
  tunnel.setDial(t[1], -1, s("DIAL_ERR:handshake"));
  run(c.speedTest());
  // These two lines prove that the failures were logged, without which the search below would pass
  // on an empty log.
  ASSERT_TRUE(logged(s("测速小结: 共 3 个")));
  ASSERT_TRUE(logged(s("测速失败(连不上节点): ")));
  for (const QString &line : DiagLog::lines()) {
    EXPECT_FALSE(line.contains(s("trojansecret@"))) << line.toStdString();
    EXPECT_FALSE(line.contains(s("sssecret"))) << line.toStdString();
    // The encoded user part is looked for as well, since it gives the password away as much as the
    // plain text.
    EXPECT_FALSE(line.contains(s("YWVzLTI1Ni1nY206c3NzZWNyZXQ"))) << line.toStdString();
    EXPECT_FALSE(line.contains(s("11111111-2222"))) << line.toStdString();
  }
}

}  // namespace
