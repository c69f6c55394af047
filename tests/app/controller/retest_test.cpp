// Single retests and the launch pick, on virtual time against the tunnel model.
#include "controller_fixture.h"

#include "kernel_config.h"
#include "model_text.h"

using namespace quillon;
using namespace quillon::testkit;

namespace {

// Drives a VpnController through single-node retests and through the node pick it makes at launch,
// on a virtual clock against a simulated tunnel. A Retest test takes a connected controller from
// up() or an unconnected one from down(), starts retests with ask(), moves time with advance(),
// and then reads the answer slots, the stored delays, the recorded host calls and the log.
// LaunchPick stores its nodes before it creates the controller, so that starting it leads straight
// into the measuring round. Tests that use several controllers in turn dispose of one and clear
// shared state before the next.
QString s(const char *t) { return QString::fromUtf8(t); }

// Tests address these nodes by position, so index 0 is "HK 1" and nodeTags()[0] is its tag.
const QList<ProxyNode> kThree = {node(QStringLiteral("HK 1"), QStringLiteral("1.1.1.1")),
                                 node(QStringLiteral("JP 2"), QStringLiteral("2.2.2.2")),
                                 node(QStringLiteral("SG 3"), QStringLiteral("3.3.3.3"))};

class Retest : public ControllerTest {
 protected:
  // Returns with the connection up: the 3000 ms let the connect run to its end. The status check
  // is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  VpnController &up(const QList<ProxyNode> &list = kThree) {
    VpnController &c = make(list);
    run(c.connect());
    advance(Millis(3000));
    EXPECT_EQ(c.status, u"connected");
    return c;
  }
  // Leaves out the connect, so a retest has to measure with a configuration of its own instead of
  // the running tunnel.
  VpnController &down(const QList<ProxyNode> &list = kThree) { return make(list); }
  // Asks for a retest without waiting; the answer lands in answers[slot].
  void ask(VpnController &c, int index, int slot) {
    // Controller, index and target are parameters, not captures: parameters are copied into the
    // coroutine's frame, while a closure would be gone once ask() returns and the retest still
    // waits.
    auto body = [](VpnController *c, int index, std::optional<std::optional<QString>> *out) -> QCoro::Task<> {
      *out = co_await c->retestOne(index);
    };
    spawn(body(&c, index, &answers[slot]));
    drainEvents();
  }
  // Keeps the order of the host calls and any repeats, so a request that failed to join a running
  // one would show up as an extra tag.
  QStringList probedTags() const {
    QStringList out;
    for (const FakeCall &call : host.calls(host::kVpnChannel, vpn::urltestOne))
      out.append(call.arg(vpn::arg::tag).toString());
    return out;
  }
  // The outer optional is empty while the retest runs. The inner one is the result: a note for the
  // user, or nullopt when there is nothing to say.
  std::optional<std::optional<QString>> answers[4];
};

TEST_F(Retest, QueueMeasuresOneAfterAnotherAndSharesAnAnswer) {
  VpnController &c = up();
  const QStringList t = c.nodeTags();
  tunnel.setDelay(t[0], 120);
  tunnel.setDelay(t[1], -1, s("NOT_FOUND"));
  tunnel.setDelay(t[2], -1, s("TIMEOUT"));
  ask(c, 1, 0);
  ask(c, 1, 1);  // a second tap on the same row joins
  ask(c, 0, 2);
  ask(c, 2, 3);
  EXPECT_TRUE(c.isRetesting(0));
  EXPECT_TRUE(c.isRetesting(1));
  EXPECT_TRUE(c.isRetesting(2));
  advance(Millis(5000));
  // Four requests give three probes, in the order of asking (1, 0, 2) and not of the rows.
  EXPECT_EQ(probedTags(), (QStringList{t[1], t[0], t[2]}));
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(*answers[0], L()->retestNodeUnusable()) << "the tunnel has the node and is this app's";
  EXPECT_EQ(*answers[1], *answers[0]);
  ASSERT_TRUE(answers[2]);
  EXPECT_EQ(*answers[2], std::nullopt);
  EXPECT_EQ(c.delays.value(t[0]), 120);
  // NOT_FOUND says nothing about the node's speed, so no value is stored; TIMEOUT is a measurement
  // that failed and is stored as -1.
  EXPECT_FALSE(c.delays.contains(t[1]));
  EXPECT_EQ(c.delays.value(t[2]), -1);
  EXPECT_TRUE(logged(s("单条测速: 「") + t[2] + s("」→ 超时 reason=TIMEOUT 走=macOS连接中·小助手单测")));
  EXPECT_FALSE(c.isRetesting(0));
  EXPECT_TRUE(run(Store::getLatencyCache()).contains(t[0])) << "a value is cached at once";
}

TEST_F(Retest, ALateReplyStillTakesHalfASecond) {
  VpnController &c = up();
  // The probe is back after 100 ms, yet the answer is held until half a second has passed: still
  // empty at 450 ms, there at 550 ms.
  tunnel.timing.probe = Millis(100);
  const qint64 start = clock.elapsed().count();
  ask(c, 0, 0);
  advance(Millis(450));
  EXPECT_FALSE(answers[0]);
  advance(Millis(100));
  ASSERT_TRUE(answers[0]);
  EXPECT_GE(clock.elapsed().count() - start, 500);
}

TEST_F(Retest, SelectAndDisconnectCancelEverything) {
  for (const char *how : {"select", "disconnect"}) {
    VpnController &c = up();
    // Calls and log lines from connecting or from the previous pass would spoil the counts and the
    // log check below.
    host.clearCalls();
    DiagLog::resetForTesting();
    ask(c, 0, 0);
    ask(c, 1, 1);
    ask(c, 2, 2);
    advance(Millis(100));  // the first probe is on its way
    if (s(how) == u"select") {
      run(c.select(1));
    } else {
      run(c.disconnect());
    }
    drainEvents();
    const QString note = s(how) == u"select" ? s("切线路") : s("断开");
    EXPECT_TRUE(logged(s("单条测速: 作废 3 条 —— ") + note)) << how;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(answers[i]) << how;
      // A cancelled retest ends without a note, whether it was being probed or still queued.
      EXPECT_EQ(*answers[i], std::nullopt) << how;
    }
    // One cancel is enough for three retests, since just the first had reached the host.
    EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestOneCancel), 1) << how;
    EXPECT_FALSE(c.isRetesting(0));
    advance(Millis(1000));
    EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestOne), 1) << "nothing queued runs after a cancel";
    EXPECT_TRUE(c.delays.isEmpty()) << "the late answer is dropped";
    // The slots, the controller and its leftover timers are cleared here, so the second pass
    // starts like the first.
    for (auto &a : answers) a.reset();
    ctl->dispose();
    delete ctl;
    ctl = nullptr;
    advance(Millis(10000));
  }
}

// A host that never answers the probe must not hold the queue forever.
TEST_F(Retest, AProbeThatNeverAnswersEndsAfterTheAppsLimit) {
  VpnController &c = up();
  const QStringList t = c.nodeTags();
  // Holds just the first probe; the one for row 1 gets a normal answer from the tunnel model.
  host.once(host::kVpnChannel, vpn::urltestOne, FakeAnswer::hold());
  ask(c, 0, 0);
  ask(c, 1, 1);
  advance(Millis(64000));
  EXPECT_FALSE(answers[0]);
  // Brings the wait from 64 s to 65.5 s, so the limit must fall between the two.
  advance(Millis(1500));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], L()->retestNoResult());
  EXPECT_TRUE(logged(s("reason=APP_TIMEOUT")));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestOneCancel), 1) << "the host is told to drop it";
  advance(Millis(1000));
  ASSERT_TRUE(answers[1]) << "the queue goes on";
  // No delay was set for this tag, so 80 is the tunnel model's default.
  EXPECT_EQ(c.delays.value(t[1]), 80);
  host.releaseAll(host::kVpnChannel, vpn::urltestOne, FakeAnswer::value(s("{\"delay\":5}")));
}

TEST_F(Retest, WithoutATunnelAOneNodeConfigurationIsMeasured) {
  VpnController &c = down();
  const QStringList t = c.nodeTags();
  // Before connecting, the model answers with the dial time; setDelay is for probes through a
  // running tunnel.
  tunnel.setDial(t[1], 42);
  ask(c, 1, 0);
  advance(Millis(2000));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], std::nullopt);
  EXPECT_EQ(c.delays.value(t[1]), 42);
  const auto started = host.lastCall(host::kVpnChannel, vpn::urltestConfigStart);
  ASSERT_TRUE(started);
  const Json doc = Json::parse(started->arg(vpn::arg::config).toString().toStdString());
  // The configuration must hold the chosen node alone, as outbound, as group member and as
  // default, or other nodes would be measured too.
  ASSERT_EQ(doc["outbounds"].size(), 1u);
  EXPECT_EQ(doc["outbounds"][0]["name"], t[1].toStdString());
  EXPECT_EQ(doc["groups"][0]["outbounds"], Json::array({t[1].toStdString()}));
  EXPECT_EQ(doc["groups"][0]["default"], t[1].toStdString());
  EXPECT_TRUE(logged(s("走=连接前·内核库")));
}

TEST_F(Retest, LibraryProbeOutcomes) {
  // In results and reasons, "T" stands for the node's real tag, which fill() puts in once the
  // controller exists.
  struct Case {
    const char *name;
    const char *results, *reasons;
    bool done;
    std::optional<int> stored;  // none: nothing stored
    bool unusable, noResult;
  };
  // A finished probe without a value for the node counts as failed (-1), but a skipped node or a
  // probe that never finishes stores nothing. With both flags false the note is not checked.
  const Case cases[] = {
      {"skipped", "{}", "{\"T\":\"SKIPPED\"}", true, std::nullopt, true, false},
      {"missing", "{}", "{}", true, -1, false, false},
      {"failed", "{\"T\":-1}", "{\"T\":\"DIAL_REFUSED\"}", true, -1, false, false},
      {"never done", "{}", "{}", false, std::nullopt, false, true},
  };
  for (const Case &k : cases) {
    VpnController &c = down();
    const QString tag = c.nodeTags()[0];
    // Leaves contains() below to speak of this case alone.
    c.delays.clear();
    auto fill = [&](const char *text) { return FakeAnswer::value(s(text).replace(s("\"T\""), u'"' + tag + u'"')); };
    host.on(host::kVpnChannel, vpn::urltestConfigResults, fill(k.results));
    host.on(host::kVpnChannel, vpn::urltestConfigReasons, fill(k.reasons));
    host.on(host::kVpnChannel, vpn::urltestConfigDone, FakeAnswer::value(k.done));
    answers[0].reset();
    ask(c, 0, 0);
    // A probe that never reports done ends just by the app's limit, which has to run out within
    // these 51 s.
    advance(Millis(k.done ? 2000 : 51000));
    ASSERT_TRUE(answers[0]) << k.name;
    EXPECT_EQ(c.delays.contains(tag), k.stored.has_value()) << k.name;
    if (k.stored) {
      EXPECT_EQ(c.delays.value(tag), *k.stored) << k.name;
    }
    if (k.unusable) {
      EXPECT_EQ(*answers[0], L()->retestNodeUnusable()) << k.name;
    }
    if (k.noResult) {
      EXPECT_EQ(*answers[0], L()->retestNoResult()) << k.name;
    }
    if (k.noResult) {
      EXPECT_TRUE(logged(s("reason=APP_TIMEOUT"))) << k.name;
    }
  }
}

TEST_F(Retest, ARoundStartedMidRetestVoidsIt) {
  VpnController &c = up();
  const QStringList t = c.nodeTags();
  // Gives the row an older number, which a voided retest must not replace with its own 10.
  c.delays = {{t[0], 999}};
  tunnel.setDelay(t[0], 10);
  ask(c, 0, 0);
  advance(Millis(100));
  bool roundDone = false;
  auto round = [](VpnController *c, bool *done) -> QCoro::Task<> {
    co_await c->speedTest();
    *done = true;
  };
  spawn(round(&c, &roundDone));
  drainEvents();
  EXPECT_EQ(c.retestBlockedReason(1), L()->retestBusyAll());
  // The caller is answered as soon as the round starts, without waiting for the probe already on
  // its way.
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], std::nullopt);
  EXPECT_TRUE(logged(s("单条测速: 作废 1 条 —— 整体测速开始")));
  advance(Millis(600));
  EXPECT_TRUE(logged(s("单条测速: 「") + t[0] + s("」作废(期间整体测速开了 / 线路或连接状态变了),恢复原数字")));
  advance(Millis(2000));
  EXPECT_TRUE(roundDone);
}

// A mode switch changes what goes through the tunnel, not a probe's way to the
// node: a retest measured across it keeps its value.
TEST_F(Retest, AModeSwitchLeavesRetestsRunning) {
  VpnController &c = up();
  const QStringList t = c.nodeTags();
  tunnel.setDelay(t[2], 66);
  ask(c, 2, 0);
  advance(Millis(100));
  run(c.setMode(s("Global")));
  advance(Millis(1000));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(c.delays.value(t[2]), 66);
  // The text stops before the count, so voiding any number of retests would fail this.
  EXPECT_FALSE(logged(s("单条测速: 作废")));
}

TEST_F(Retest, BlockedReasonsAndNotes) {
  VpnController &c = down();
  // An index past the three nodes is reported like an empty list.
  EXPECT_EQ(c.retestBlockedReason(7), L()->vpnSpeedTestNoNodesHint());
  EXPECT_EQ(c.retestBlockedReason(0), std::nullopt);
  // The flags are set by hand, one at a time, so that each reason is seen without another hiding
  // it.
  c.refreshingSub = true;
  EXPECT_EQ(c.retestBlockedReason(0), L()->retestBusySub());
  EXPECT_EQ(run(c.retestOne(0)), std::nullopt) << "answered at once";
  EXPECT_FALSE(c.isRetesting(0));
  c.refreshingSub = false;
  c.busy = true;
  EXPECT_EQ(c.retestBlockedReason(0), L()->retestWaitConn());
  c.busy = false;
  c.speedTesting = true;
  EXPECT_EQ(c.retestBlockedReason(0), L()->retestBusyAll());
  c.speedTesting = false;

  const std::pair<const char *, std::optional<QString>> notes[] = {
      {"CANCELLED", std::nullopt},
      {"UNSUPPORTED", L()->retestUnsupported()},
      {"NOT_FOUND", L()->retestNextConn()},
      {"SKIPPED", L()->retestNodeUnusable()},
      {"BRIDGE_ERROR", L()->retestNoResult()},
  };
  for (const auto &[reason, note] : notes) EXPECT_EQ(VpnController::retestNoResultNote(s(reason)), note) << reason;

  // Index 3 is one past the last node and -1 is before the first: neither gives a configuration.
  EXPECT_FALSE(VpnController::buildUrlTestOneConfig(kThree, 3, QString()));
  EXPECT_FALSE(VpnController::buildUrlTestOneConfig(kThree, -1, QString()));
}

TEST_F(Retest, NotFoundWithoutARunningSnapshotMeansNextConnection) {
  VpnController &c = up();
  const QStringList t = c.nodeTags();
  tunnel.setDelay(t[0], -1, s("NOT_FOUND"));
  // Without this snapshot the controller cannot tell that the tunnel was started with the node, so
  // NOT_FOUND now points to the next connection instead of calling the node unusable.
  c._runNodesFp.reset();
  c._runTagKeys.clear();
  ask(c, 0, 0);
  advance(Millis(1000));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], L()->retestNextConn());
}

// ------------------------------------------------------------ launch pick

class LaunchPick : public ControllerTest {
 protected:
  // dials[i] belongs to list[i] and may not be longer than the list; a negative value makes that
  // dial fail. Nodes are saved before the controller exists because its start reads them.
  VpnController &launch(const QList<ProxyNode> &list, const QList<int> &dials) {
    const QStringList tags = KernelConfig::tagsFor(list);
    for (int i = 0; i < dials.size(); ++i)
      tunnel.setDial(tags[i], dials[i], dials[i] < 0 ? s("DIAL_TIMEOUT") : QString());
    run(Store::saveNodes(list, Store::accountEpoch()));
    ctl = new VpnController(BrandConfig{});
    ctl->start();
    drainEvents();
    return *ctl;
  }
};

TEST_F(LaunchPick, PicksThePreferredRegionsFastestNode) {
  VpnController &c = launch({node(s("US 1"), s("1.1.1.1")), node(s("JP 2"), s("2.2.2.2")),
                             node(s("HK 3"), s("3.3.3.3")), node(s("HK 4"), s("4.4.4.4"))},
                            {10, 30, 50, 45});
  EXPECT_EQ(c.message, L()->vpnAutoPickTesting());
  advance(Millis(3000));
  // US 1 (10) and JP 2 (30) are faster, but the preferred region comes first; within it 45 beats
  // 50, which gives index 3.
  EXPECT_EQ(c.selected, 3);
  EXPECT_EQ(c.message, L()->vpnAutoPickedFastest(45, s("HK 4")));
  EXPECT_FALSE(c.userPicked);
  // Loading the nodes again must not set off a second round.
  run(c.loadNodes());
  advance(Millis(3000));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::urltestConfigStart), 1) << "once per controller";
}

TEST_F(LaunchPick, OutcomesThatSelectNothing) {
  struct Case {
    const char *name;
    QList<ProxyNode> list;
    QList<int> dials;
    // Runs in the middle of the round, to change something the pick depends on.
    std::function<void(VpnController &)> during;
    std::optional<QString> message;  // none: left as the round left it
  };
  const Case cases[] = {
      {"no result", kThree, {-1, -1, -1}, nullptr, L()->vpnNoDelayThisRound()},
      {"only info lines",
       {node(s("剩余流量：10 GB"), s("1.1.1.1")), node(s("官网 example.com"), s("2.2.2.2"))},
       {12, 14},
       nullptr,
       L()->vpnAutoPickOnlyInfo()},
      {"user picked", kThree, {30, 20, 10}, [this](VpnController &c) { run(c.select(0)); }, std::nullopt},
      {"switched off", kThree, {30, 20, 10}, [this](VpnController &c) { run(c.setAutoFastest(false)); }, std::nullopt},
      {"connected meanwhile", kThree, {30, 20, 10}, [this](VpnController &c) { run(c.connect()); }, std::nullopt},
  };
  for (const Case &k : cases) {
    VpnController &c = launch(k.list, k.dials);
    advance(Millis(200));
    // The round must still be going here, or the action below would come too late to interfere
    // with it.
    ASSERT_TRUE(c.speedTesting) << k.name;
    if (k.during) k.during(c);
    advance(Millis(3000));
    // Index 0 is also the starting selection. In the last three cases SG 3 is fastest with 10, so
    // a pick would have moved it to 2.
    EXPECT_EQ(c.selected, 0) << k.name;
    EXPECT_FALSE(c.speedTesting) << k.name;
    if (k.message) {
      EXPECT_EQ(c.message, *k.message) << k.name;
    }
    EXPECT_NE(c.message, L()->vpnAutoPickedFastest(10, s("SG 3"))) << k.name;
    ctl->dispose();
    delete ctl;
    ctl = nullptr;
    // The "switched off" case changes a stored setting, which would keep the next case's
    // controller from picking at all.
    run(Store::setAutoFastest(true));
    advance(Millis(1000));
  }
}

}  // namespace
