// The controller against the tunnel model: connect, failures, switches,
// disconnects, drops and the automatic reconnect, all on virtual time.
#include "controller_fixture.h"

#include "mac_strings.h"
#include "native_text.h"

using namespace quillon;
using namespace quillon::testkit;

namespace {

QString s(const char *t) { return QString::fromUtf8(t); }

// Adds nothing to the fixture; it only names the suite. Every test gets its own store, fake host
// and tunnel model, and reads the controller's underscore members directly, so renaming one of
// those breaks tests here.
class Controller : public ControllerTest {};

// The rule files are expected before any connect: make() starts the controller and lets 10 ms
// pass, and that alone must have sent them to the host. The rest follows one user connect through
// its later steps in time.
TEST_F(Controller, ConnectComesUpAndWritesTheRuleFiles) {
  VpnController &c = make();
  EXPECT_EQ(tunnel.ruleFiles().size(), 9) << "all nine rule files go through the host";
  // value() gives an empty string for a name that is absent, so this one check covers both that
  // the file was sent and that it has content.
  EXPECT_EQ(tunnel.ruleFiles().value(s("geosite-r1-cn.txt")).isEmpty(), false);
  EXPECT_FALSE(c._rulesetDir.isEmpty());

  const ConnectResult r = run(c.connect());
  EXPECT_EQ(r.kind, ConnectResult::Kind::started);
  EXPECT_EQ(c.messageKind, MsgKind::connecting);
  advance(Millis(2000));
  EXPECT_EQ(c.status, u"connected");
  EXPECT_EQ(c.messageKind, MsgKind::connected);
  EXPECT_EQ(c.message, L()->connected());
  EXPECT_FALSE(c.busy);
  // Set while a start is pending and cleared once the tunnel is up. The watchdog test checks the
  // other side, where it stays set.
  EXPECT_FALSE(c._connectStartedAt.has_value());
  EXPECT_TRUE(tunnel.mineUp());
  EXPECT_FALSE(host.lastCall(host::kVpnChannel, vpn::start)->arg(vpn::arg::autoReconnect).toBool());
  EXPECT_TRUE(prefs->data.contains(s("running_snapshot"))) << "written at the first connected tick";
  EXPECT_GE(host.callCount(host::kVpnChannel, vpn::setMode), 1) << "the mode is sent again once up";
  // With the 2 s above this makes 5 s since the connect, well past the 2.5 s mark, so the exact
  // count of 1 also shows that the re-select does not repeat.
  advance(Millis(3000));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::switchNode), 1) << "the re-select 2.5 s after the start";
}

// Two connects overlap while the first is stopped in its clock check. One start must go out, and
// the second call must still get an ordinary answer.
TEST_F(Controller, DoubleClickSendsOneStart) {
  VpnController &c = make();
  // The clock check holds the first connect before busy is set.
  Promise<std::optional<qint64>> gate;
  // The hook holds a copy of the gate, and setValue() on the local one below releases it, so the
  // test decides when the clock check ends.
  VpnController::setClockMeasureForTesting(
      [gate]() -> QCoro::Task<std::optional<qint64>> { co_return co_await gate.future(); });
  bool firstDone = false;
  // The lambda needs a name: a coroutine lambda's captures live in the closure object, which must
  // outlast the suspended coroutine.
  auto first = [&]() -> QCoro::Task<> {
    co_await c.connect();
    firstDone = true;
  };
  QCoro::Task<> pending = first();
  drainEvents();
  // busy is still false here, so busy alone could not turn the second connect away; something set
  // earlier in connect() has to.
  EXPECT_FALSE(c.busy);
  // run() comes back while the gate is still shut, so the second call did not wait for the first.
  // It answers started although it sent nothing.
  const ConnectResult second = run(c.connect());
  EXPECT_EQ(second.kind, ConnectResult::Kind::started);
  gate.setValue(std::nullopt);
  advance(Millis(100));
  EXPECT_TRUE(firstDone);
  EXPECT_EQ(starts(), 1);
}

// One controller goes through eight failing connects, four codes in two languages. Each round
// therefore also shows that the failure before it left the controller ready to connect again.
TEST_F(Controller, HostErrorsBecomeMessagesInEachLanguage) {
  struct Case {
    const char *code;
    const char *hostText;
  };
  const Case cases[] = {
      {"helper_not_installed", "小助手没有安装"},
      {"busy", "busy: 同时在线的连接已达上限 64"},
      {"foreign_owner", "隧道正归另一个登录用户使用"},
      {"odd_code", "出了点怪事"},
  };
  VpnController &c = make();
  for (const char *lang : {"en", "zh"}) {
    useLanguage(s(lang));
    for (const Case &k : cases) {
      // Arms one failure only, so it has to be repeated before each connect.
      tunnel.failNextStart(s(k.code), s(k.hostText));
      const ConnectResult r = run(c.connect());
      ASSERT_EQ(r.kind, ConnectResult::Kind::failed) << k.code;
      EXPECT_EQ(r.code, s(k.code));
      EXPECT_TRUE(r.raw);
      EXPECT_EQ(r.message, MacStrings::failure(s(k.code), s(k.hostText)));
      // Two layers of text: the result carries the bare reason, and the controller's message wraps
      // that same reason in its "start failed" sentence.
      EXPECT_EQ(c.message, L()->vpnStartFailedWhy(r.message));
      // All the host texts in the table contain Chinese, so any Han character in the English
      // message would mean that a host text leaked through. In Chinese they are allowed, hence the
      // condition.
      if (s(lang) == u"en") {
        EXPECT_FALSE(NativeText::hasHan(c.message)) << k.code;
      }
      EXPECT_FALSE(c.busy);
      EXPECT_FALSE(c._runNodesFp.has_value()) << "a failed start forgets its snapshot";
    }
  }
  // What the interface may hide has to stay findable: the log keeps the host's own words together
  // with the code.
  EXPECT_TRUE(logged(s("macOS 连接失败原话(code=odd_code):出了点怪事")));
}

// A start the host never answers, first left to run out, then stopped by the user. Only the first
// may be reported as a failure.
TEST_F(Controller, StartTimeoutAndStopWhileStartIsOutstanding) {
  VpnController &c = make();
  host.once(host::kVpnChannel, vpn::start, FakeAnswer::hold());
  ConnectResult r = run(c.connect());
  EXPECT_EQ(r.code, u"start_timeout");
  EXPECT_EQ(r.message, L()->vpnStartTimeoutMobile(90));

  host.once(host::kVpnChannel, vpn::start, FakeAnswer::hold());
  std::optional<ConnectResult> late;
  auto go = [&]() -> QCoro::Task<> { late = co_await c.connect(); };
  QCoro::Task<> pending = go();
  advance(Millis(1000));
  run(c.disconnect());
  // The stop came 1 s into the start, so this reaches 92 s, past the 90 s limit. The held start
  // really times out, after the user has already disconnected.
  advance(Millis(91000));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, ConnectResult::Kind::started) << "a stop during the start reports no failure";
  // The result says started, yet the snapshot must be gone, as after a failed start, because
  // nothing runs with that configuration.
  EXPECT_FALSE(c._runNodesFp.has_value());
  EXPECT_TRUE(logged(s("start 随后超时")));
  EXPECT_NE(c.messageKind, MsgKind::failed);
}

// select() in three situations: tunnel down, tunnel up, and an index the list does not have.
TEST_F(Controller, SwitchNodeWhileUpAndWhileDown) {
  VpnController &c = make();
  run(c.select(1));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::switchNode), 0) << "down: the next start carries it";
  EXPECT_EQ(c.selected, 1);
  run(c.connect());
  // Four seconds lets the automatic re-select at 2.5 s go out first. Otherwise it would land after
  // the count below is taken and look like a send made by select().
  advance(Millis(4000));
  const int before = host.callCount(host::kVpnChannel, vpn::switchNode);
  run(c.select(0));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::switchNode), before + 1);
  EXPECT_EQ(tunnel.node(), u"HK 1");
  EXPECT_EQ(c.message, L()->vpnSwitchedToNode(s("HK 1")));
  // The record of what the tunnel runs follows a live switch; staleness checks would otherwise
  // compare against the old node.
  EXPECT_EQ(c._runSelName, s("HK 1"));
  // An index outside the list changes nothing on the host.
  run(c.select(7));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::switchNode), before + 1);
}

// While down, a mode change is only stored. While up, a host that does not implement the call must
// be treated like one that answered fail, which starts a limited series of repeats.
TEST_F(Controller, ModeSwitchTreatsNoAnswerAsFailure) {
  VpnController &c = make();
  run(c.setMode(s("Global")));
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::setMode), 0) << "down: nothing is sent";
  EXPECT_EQ(prefs->data.value(s("pref_mode")).toString(), u"Global");
  run(c.connect());
  advance(Millis(5000));
  // on() keeps answering this way, unlike once(), so every repeat fails too and the series runs to
  // its limit.
  host.on(host::kVpnChannel, vpn::setMode, FakeAnswer::notImplemented());
  const int sent = host.callCount(host::kVpnChannel, vpn::setMode);
  run(c.setMode(s("Rule")));
  EXPECT_EQ(c._modeSyncLeft, 3) << "a missing answer arms the re-sending like fail";
  advance(Millis(30000));
  // The user's own send, 3 armed repeats and 10 further ones make 14 in all. Thirty seconds is
  // long enough to show that the sending stops there.
  EXPECT_EQ(host.callCount(host::kVpnChannel, vpn::setMode), sent + 1 + 3 + 10) << "3 sends and at most 10 more";
  EXPECT_EQ(c.message, L()->vpnSwitchedToMode(L()->homeModeRule()));
}

// The plain case of the chain: the drop is noticed at a tick, the first attempt waits 5 s, and its
// start brings the tunnel back up.
TEST_F(Controller, DropReconnectsAfterFiveSeconds) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  ASSERT_EQ(c.status, u"connected");
  tunnel.crash();
  // Long enough for a tick to see the drop, but short of the 5 s delay: the attempt is armed and
  // no second start has gone out yet.
  advance(Millis(1500));
  EXPECT_EQ(c.messageKind, MsgKind::autoReconnect);
  EXPECT_EQ(c._autoAttempt, 1);
  EXPECT_TRUE(MacMenuBar::reconnectWork());
  EXPECT_EQ(starts(), 1);
  advance(Millis(5000));
  EXPECT_EQ(starts(), 2);
  // An automatic start must not make the host install its helper, since no user asked for it.
  EXPECT_TRUE(host.lastCall(host::kVpnChannel, vpn::start)->arg(vpn::arg::noInstall).toBool());
  advance(Millis(3000));
  EXPECT_EQ(c.status, u"connected");
  EXPECT_EQ(c.messageKind, MsgKind::connected);
}

// A status the host read just before the kernel was launched can answer
// "disconnected" after the start was sent or accepted: the start is still
// coming up, so its line stays until "Connected" replaces it.
TEST_F(Controller, ADisconnectedAnsweredDuringTheStartKeepsTheConnectingLine) {
  VpnController &c = make();
  bool armed = false;
  int lateAnswers = 0;
  // Plants one stale answer at the exact moment the connecting line appears, so the next status
  // call reads "disconnected" during a start that is under way. Clearing armed first limits it to
  // one answer per arming.
  QObject::connect(&c, &VpnController::changed, &c, [&] {
    if (!armed || c.messageKind != MsgKind::connecting) return;
    armed = false;
    ++lateAnswers;
    host.once(host::kVpnChannel, vpn::status, FakeAnswer::value(s("disconnected")));
  });

  armed = true;
  run(c.connect());
  advance(Millis(600));
  EXPECT_EQ(c.message, L()->vpnConnectingNode(s("HK 1"))) << "the user's connect";
  advance(Millis(1500));
  ASSERT_EQ(c.status, u"connected");
  EXPECT_EQ(c.messageKind, MsgKind::connected);
  EXPECT_EQ(c.message, L()->connected());

  // The automatic reconnect after a crash goes the same road.
  advance(Millis(1000));
  tunnel.crash();
  advance(Millis(1500));
  ASSERT_EQ(c.messageKind, MsgKind::autoReconnect);
  // Armed while the message is still the reconnect countdown, so the hook waits until the attempt
  // itself switches to the connecting line.
  armed = true;
  advance(Millis(5000));
  ASSERT_EQ(starts(), 2);
  advance(Millis(3000));
  ASSERT_EQ(c.status, u"connected");
  EXPECT_EQ(c.messageKind, MsgKind::connected) << "the automatic reconnect";
  EXPECT_EQ(c.message, L()->connected());
  // Proves the hook fired on both roads. Without this the test could pass with no stale answer
  // ever given.
  EXPECT_EQ(lateAnswers, 2);
}

// Ticks held up by slow answers must not be mistaken for a sleeping machine. The drop still counts
// as fresh, and the log has no line about a gap in the ticks.
TEST_F(Controller, DropWithASlowHostStillReconnects) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  // The helper is busy cleaning up: every status takes 2.5 s.
  for (int i = 0; i < 6; ++i)
    host.once(host::kVpnChannel, vpn::status, FakeAnswer::value(s("disconnected")).after(Millis(2500)));
  // The first slow answer arrives within about 3.5 s, which arms attempt 1. Its 5 s delay is not
  // over at 6 s, so the number is still 1.
  advance(Millis(6000));
  EXPECT_EQ(c._autoAttempt, 1);
  EXPECT_FALSE(logged(s("心跳断过一截")));
}

// The counterpart of the slow host: here the ticks themselves stop for 10 s. A drop found after
// such a gap is logged and left alone, with no attempt armed.
TEST_F(Controller, APauseOfTheTickArmsNothing) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  c._tickTimer->stop();  // the machine sleeps
  advance(Millis(10000));
  c._tickTimer->start();
  advance(Millis(1500));
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_TRUE(logged(s("心跳断过一截")));
}

// Ownership is checked twice: when a drop is judged, and again when a waiting attempt is about to
// start.
TEST_F(Controller, ForeignTunnelIsLeftAlone) {
  VpnController &c = make();
  // Another app's tunnel crashes under us: its exit is not ours.
  tunnel.startForeign();
  advance(Millis(2000));
  ASSERT_EQ(c.status, u"connected");
  tunnel.crash();
  advance(Millis(2000));
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_TRUE(logged(s("但这条隧道不是本 App 起的,不重连")));

  // Another app connects while our chain waits for its attempt.
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  advance(Millis(1500));
  ASSERT_EQ(c._autoAttempt, 1);
  // With the ticks stopped, no status poll can reveal the other tunnel, so the attempt has to find
  // it by itself when its timer fires.
  c._tickTimer->stop();  // the other tunnel comes up between two ticks
  tunnel.startForeign();
  advance(Millis(6000));
  c._tickTimer->start();
  EXPECT_EQ(starts(), 1) << "no start over another app's tunnel";
  EXPECT_EQ(c.message, L()->vpnAutoReconnectTunnelBusy());
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_FALSE(c._autoTimer->isActive());
}

// A failed attempt moves the chain on with a longer wait: 5 s before the first attempt, 15 s
// before the second.
TEST_F(Controller, FailedAutomaticStartContinuesTheChain) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  advance(Millis(1500));
  // Has to be armed after the drop and before the attempt fires, so that it hits the automatic
  // start and not the user's.
  tunnel.failNextStart(s("helper_busy"), s("上一发还在收尾"));
  advance(Millis(5000));
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(c._autoAttempt, 2) << "a retryable failure arms the next attempt";
  EXPECT_EQ(c.messageKind, MsgKind::autoReconnect);
  advance(Millis(16000));
  EXPECT_EQ(starts(), 3);
  advance(Millis(3000));
  EXPECT_EQ(c.status, u"connected");
}

// Uses the same helper_busy code that the chain retries, so the difference lies in who started the
// connect, not in the code. Twenty seconds passes both the 5 s and the 15 s wait.
TEST_F(Controller, UsersOwnFailedStartStartsNoChain) {
  VpnController &c = make();
  tunnel.failNextStart(s("helper_busy"), s("x"));
  run(c.connect());
  advance(Millis(20000));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(c._autoAttempt, 0);
}

// The controller is destroyed while a coroutine is suspended at each kind of wait, and the answers
// arrive afterwards. There are no expectations in the body: it passes when no late continuation
// crashes.
TEST_F(Controller, DisposeDuringEveryWaitTouchesNothing) {
  const char *const waits[] = {"start", "stop", "status", "clock"};
  for (const char *what : waits) {
    VpnController &c = make();
    Promise<std::optional<qint64>> gate;
    if (s(what) == u"clock") {
      VpnController::setClockMeasureForTesting(
          [gate]() -> QCoro::Task<std::optional<qint64>> { co_return co_await gate.future(); });
    } else if (s(what) == u"start") {
      host.once(host::kVpnChannel, vpn::start, FakeAnswer::hold());
    } else if (s(what) == u"stop") {
      host.once(host::kVpnChannel, vpn::stop, FakeAnswer::hold());
    } else {
      // The ticks ask for the status again and again, so each call must be held, not just the next
      // one.
      host.on(host::kVpnChannel, vpn::status, FakeAnswer::hold());
    }
    // The controller comes in as a parameter because parameters are copied into the coroutine's
    // frame. Cancelled is caught so that a wait cut short does not end the coroutine with an
    // exception.
    auto go = [](VpnController *ctl, bool stop) -> QCoro::Task<> {
      try {
        if (stop) {
          co_await ctl->disconnect();
        } else {
          co_await ctl->connect();
        }
      } catch (const Cancelled &) {
      }
    };
    QCoro::Task<> pending = go(&c, s(what) == u"stop");
    advance(Millis(1500));
    c.dispose();
    delete ctl;
    // The fixture's destructor disposes and deletes whatever ctl points to, so it must be null
    // once the controller is deleted here.
    ctl = nullptr;
    // Released only after the delete; that order is the point of the test, since the answers must
    // find nobody waiting.
    gate.setValue(std::nullopt);
    host.releaseAll(host::kVpnChannel, vpn::start, FakeAnswer::value());
    host.releaseAll(host::kVpnChannel, vpn::stop, FakeAnswer::value(true));
    host.releaseAll(host::kVpnChannel, vpn::status, FakeAnswer::value(s("connected")));
    // Longer than the 90 s start timeout, so timers left behind by the dead controller would fire
    // here too.
    advance(Millis(100000));
    // The gated clock and the held status would otherwise carry over into the next round and block
    // its controller.
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    host.on(host::kVpnChannel, vpn::status, FakeAnswer::value(s("disconnected")));
  }
}

// One row per reason for a drop. The host's exit and error records decide both the message and
// whether the automatic chain starts.
TEST_F(Controller, DropsAreJudgedFromTheExitAndErrorRecords) {
  struct Row {
    const char *what;
    const char *lastExit;   // nullptr: the model's own record
    const char *lastError;  // nullptr: the model's own
    QString message;
    bool chain;
  };
  // In the two rows with a chain, the numbers 5, 1, 3 read as: wait 5 s, attempt 1, of 3.
  const auto l = L();
  const Row rows[] = {
      {"stopped on request", R"({"crashed":false,"code":"stopped","mine":true})", nullptr, QString(), false},
      {"crashed, retryable", nullptr, nullptr, l->vpnAutoReconnectInWhy(l->vpnReconnectReasonCoreCrashed(), 5, 1, 3),
       true},
      {"crashed, refused", R"({"crashed":true,"code":"core_refused","mine":true})", nullptr,
       l->vpnConnectionLostWhy(l->macExitCoreRefused()), false},
      {"crashed, another app's", R"({"crashed":true,"code":"core_crashed","mine":false})", nullptr, QString(), false},
      {"account changed", "", "account_changed|x", l->vpnDisconnected(), false},
      {"revoked", "", "revoked|x", l->vpnConnectionLostWhy(l->vpnErrRevoked()), false},
      {"no reason", "", "", l->vpnAutoReconnectIn(5, 1, 3), true},
  };
  tunnel.timing.stopping = Millis(0);  // straight from connected to disconnected
  for (const Row &row : rows) {
    if (ctl) {
      ctl->dispose();
      delete ctl;
      ctl = nullptr;
      advance(Millis(16000));  // past the bridge's recent-stop window
    }
    VpnController &c = make();
    run(c.connect());
    advance(Millis(3000));
    ASSERT_EQ(c.status, u"connected") << row.what;
    // Queued once the tunnel is up and before the crash, so the tick that judges this drop is the
    // one to read them. The test is on the pointer: only nullptr leaves the model's own record in
    // place.
    if (row.lastExit) host.once(host::kVpnChannel, vpn::lastExit, FakeAnswer::value(s(row.lastExit)));
    if (row.lastError) host.once(host::kVpnChannel, vpn::lastError, FakeAnswer::value(s(row.lastError)));
    tunnel.crash();
    advance(Millis(1500));
    EXPECT_EQ(c.message, row.message) << row.what;
    EXPECT_EQ(c._autoAttempt, row.chain ? 1 : 0) << row.what;
    if (row.chain) {
      EXPECT_TRUE(logged(s("连接已中断")) || logged(s("Connection lost"))) << "the loss is logged first";
    }
    run(c.disconnect());
  }
}

// Two ways an accepted start never comes up: the tunnel stays connecting, or the host keeps saying
// disconnected. The first only changes the text, the second becomes a failure.
TEST_F(Controller, WatchdogReportsAStartThatNeverComesUp) {
  VpnController &c = make();
  // Far longer than the 20 s after which the message changes, so the start is still pending when
  // it is checked.
  tunnel.timing.connecting = Millis(60000);
  run(c.connect());
  advance(Millis(21500));
  EXPECT_EQ(c.message, L()->vpnStillTrying(20));
  EXPECT_TRUE(c._connectStartedAt.has_value()) << "the start stays pending";
  run(c.disconnect());

  // Accepted, but the kernel is gone before it was up: reported after 3 s.
  VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
  advance(Millis(16000));
  // The fake host accepts this start itself, so the tunnel model never launches anything.
  host.once(host::kVpnChannel, vpn::start, FakeAnswer::value());
  host.on(host::kVpnChannel, vpn::status, FakeAnswer::value(s("disconnected")));
  host.on(host::kVpnChannel, vpn::lastExit, FakeAnswer::value(s("")));
  host.on(host::kVpnChannel, vpn::lastError, FakeAnswer::value(s("core_start_failed|配置不对")));
  run(c.connect());
  advance(Millis(2200));
  EXPECT_NE(c.messageKind, MsgKind::failed) << "not yet reported at 2 s";
  advance(Millis(2000));
  EXPECT_EQ(c.messageKind, MsgKind::failed);
  // The record is a code and a detail joined by a bar. The code picks the sentence; the detail is
  // Chinese, so the English interface points to the diagnostics instead.
  EXPECT_EQ(c.message, L()->vpnConnectFailedWhy(L()->vpnKernelStartFailed(L()->nativeDetailSeeDiag())));
  EXPECT_EQ(c._autoAttempt, 0) << "the user's own failed start starts no chain";
}

// The whole chain with waits of 5, 15 and 45 s. The user's start plus three attempts makes the 4
// starts counted below, and then the chain gives up.
TEST_F(Controller, ThreeFailedAttemptsGiveUp) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  advance(Millis(1500));
  ASSERT_EQ(c._autoAttempt, 1);
  host.on(host::kVpnChannel, vpn::start, FakeAnswer::error(s("helper_no_reply"), s("小助手没有回应")));
  advance(Millis(5000));
  EXPECT_EQ(c._autoAttempt, 2);
  advance(Millis(15000));
  EXPECT_EQ(c._autoAttempt, 3);
  advance(Millis(45000));
  EXPECT_EQ(starts(), 4);
  EXPECT_EQ(c.message, L()->vpnAutoReconnectGaveUp());
  EXPECT_FALSE(MacMenuBar::reconnectWork());
  // A user connect ends the given-up chain.
  host.on(host::kVpnChannel, vpn::start, FakeAnswer::value());
  run(c.connect());
  EXPECT_EQ(c._autoAttempt, 0);
}

// The helper disappears while the attempt waits. The automatic start may not install it, so the
// host refuses; retrying cannot help, and the chain ends with a text that tells the user what is
// needed.
TEST_F(Controller, InstallNeededEndsTheChainWithTheInstallText) {
  VpnController &c = make();
  run(c.connect());
  advance(Millis(3000));
  tunnel.crash();
  advance(Millis(1500));
  tunnel.setHelperInstalled(false);
  advance(Millis(5000));
  EXPECT_EQ(c.message, L()->macErrHelperInstallNeeded());
  EXPECT_EQ(c._autoAttempt, 0);
  EXPECT_TRUE(host.lastCall(host::kVpnChannel, vpn::start)->arg(vpn::arg::noInstall).toBool());
}

TEST_F(Controller, TickBookkeeping) {
  VpnController &c = make();
  host.once(host::kVpnChannel, vpn::status, FakeAnswer::error(s("helper_no_reply")));
  int notices = 0;
  QObject::connect(&c, &VpnController::changed, [&] { ++notices; });
  const std::optional<qint64> before = c._lastTickAt;
  advance(Millis(1000));
  EXPECT_EQ(c.status, u"disconnected");
  EXPECT_EQ(notices, 1) << "a failed status call only notifies";
  // The tick time moves on even when the status call fails. Otherwise a run of failed calls would
  // look like a pause of the ticks.
  EXPECT_GT(c._lastTickAt, before);
  // More ticks than the histories have places, so the 40 below is their fixed size and not the
  // number of ticks so far.
  advance(Millis(45000));
  EXPECT_EQ(c.upHistory().size(), 40);
  EXPECT_EQ(c.downHistory().size(), 40);
}

// The snapshot and the mode are stored before make(), because the controller loads them when it
// starts. A foreign tunnel stands for the one still running from the earlier run.
TEST_F(Controller, StoredSnapshotAndModeAreReadBack) {
  // What an earlier run left while its tunnel is still up.
  run(Store::saveRunningSnapshot(
      Json::parse(R"({"nodesFp":"x","tagKeys":{"HK 1":"k1","JP 2":"k1"},"rulesFp":"","selName":"HK 1","selKey":7})"),
      Store::accountEpoch()));
  run(Store::saveMode(s("Global")));
  tunnel.startForeign();
  VpnController &c = make();
  advance(Millis(1000));
  EXPECT_EQ(c.mode, u"Global");
  EXPECT_EQ(c._runNodesFp, s("x"));
  EXPECT_EQ(c._runSelName, s("HK 1"));
  // selKey is the number 7 where text is expected. The fields read before it are kept, and this
  // one stays unset.
  EXPECT_FALSE(c._runSelKey.has_value()) << "a value of the wrong type ends the reading";
  // The stored fingerprint is just "x", which the present two-node list does not produce, so the
  // lists count as different.
  EXPECT_TRUE(c.runningListDiffers());
  // HK 1 and JP 2 both map to k1, so the key cannot say which of them is meant, and the lookup
  // gives nothing rather than picking one.
  EXPECT_FALSE(c._uniqueRunningTagFor(s("k1")).has_value()) << "two tags share the key";
  EXPECT_TRUE(c.pickNeedsReconnect(0));
}

}  // namespace
