// The app tests' kit itself: the fake host's scripting and records, and a
// runUntilDone that fails instead of hanging.
#include "app_test.h"
#include "core/host_methods.h"
#include "fake_tunnel.h"

#include <gtest/gtest-spi.h>
#include <gmock/gmock.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using ::testing::HasSubstr;

namespace {

// Drives the fake host through real method channels and checks what the kit promises: which
// scripted answer wins, what is recorded about a call, and how virtual time moves. A call made
// with vpn.invoke reaches `host`, which answers it from a script or holds it, while `run` advances
// `clock` until the task is done and throws StuckTask if that cannot happen. Statements that are
// expected to record failures run under a CapturedFailures, whose text is then searched. Call
// records, indexes and elapsed time build up within a test, so the order of the calls matters.
class TestKitTest : public AppTest {
 protected:
  MethodChannel vpn{host::kVpnChannel};

  // Makes a real host call, so it uses up one queued answer and adds to the call count.
  QString status() { return run(vpn.invoke(host::vpn::status)).value().toString(); }
};

// Collects the failures a statement records instead of failing this test.
struct CapturedFailures {
  ::testing::TestPartResultArray results;
  ::testing::ScopedFakeTestPartResultReporter reporter{
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results};
  std::string text() const {
    std::string out;
    // message() is a plain C string, so the newline has to be a std::string for + to join them.
    for (int i = 0; i < results.size(); ++i) out += results.GetTestPartResult(i).message() + std::string("\n");
    return out;
  }
};

}  // namespace

TEST_F(TestKitTest, QueuedAnswersComeBeforeTheStandingOne) {
  // Nothing is scripted yet, so the answer is "not implemented"; the call is recorded all the
  // same.
  EXPECT_TRUE(run(vpn.invoke(host::vpn::status)).isNotImplemented());
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"disconnected"));
  host.once(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connecting"));
  host.once(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  EXPECT_EQ(status(), u"connecting"_s);
  EXPECT_EQ(status(), u"connected"_s);
  EXPECT_EQ(status(), u"disconnected"_s);
  EXPECT_EQ(status(), u"disconnected"_s);
  host.setDefault(FakeAnswer::error(u"nope"_s));
  EXPECT_TRUE(run(vpn.invoke(host::vpn::stats)).isError());
  // One unscripted call and four through status() make 5; the stats call, answered by the default,
  // brings the full record to 6.
  EXPECT_EQ(host.callCount(host::kVpnChannel, host::vpn::status), 5);
  EXPECT_EQ(host.calls().size(), 6);
  host.clearCalls();
  EXPECT_TRUE(host.calls().isEmpty());
  run(vpn.invoke(host::vpn::stats));
  // Clearing drops the records but not the numbering: the six earlier calls had 0 to 5, so this
  // one gets 6.
  EXPECT_EQ(host.calls().first().index, 6);
}

TEST_F(TestKitTest, ComputedAnswersSeeTheCall) {
  int starts = 0;
  host.on(host::kVpnChannel, host::vpn::switchNode, FakeAnswer::compute([&starts](const FakeCall &call) {
            ++starts;
            const QString tag = call.arg(host::vpn::arg::tag).toString();
            if (tag.isEmpty()) return FakeAnswer::value(u"fail");
            // The delay depends on the argument: "香港 01" is five UTF-16 units, so this answer
            // comes after 5 * 100 = 500 ms, which run() advances through.
            return FakeAnswer::value(u"ok").after(Millis(100 * tag.size()));
          }));
  EXPECT_EQ(run(vpn.invoke(host::vpn::switchNode, HostValue::map({{host::vpn::arg::tag, u"香港 01"}}))).value(),
            HostValue(u"ok"));
  EXPECT_EQ(clock.elapsed(), 500ms);
  // Without the key the argument reads as an empty string, which takes the immediate "fail"
  // branch.
  EXPECT_EQ(run(vpn.invoke(host::vpn::switchNode, HostValue::map({}))).value(), HostValue(u"fail"));
  EXPECT_EQ(starts, 2);
}

TEST_F(TestKitTest, HeldCallsWaitForRelease) {
  host.on(host::kVpnChannel, host::vpn::stop, FakeAnswer::hold());
  auto first = vpn.invoke(host::vpn::stop);
  advance(3s);
  auto second = vpn.invoke(host::vpn::stop);
  advance(1h);
  EXPECT_FALSE(first.isReady());
  // This list is a snapshot, so its indexes can still be used after the calls in it have been
  // released.
  const QList<FakeCall> pending = host.pending();
  ASSERT_EQ(pending.size(), 2);
  EXPECT_TRUE(pending[0].held);
  EXPECT_EQ(pending[1].atMs - pending[0].atMs, 3000);
  EXPECT_THAT(host.describePending().toStdString(), HasSubstr("bridge/vpn stop"));

  EXPECT_TRUE(host.release(pending[1].index, FakeAnswer::error(u"canceled"_s).after(2s)));
  // A call can be released once. The first release already took this one, although its answer is
  // still 2 s away.
  EXPECT_FALSE(host.release(pending[1].index, FakeAnswer::value()));
  EXPECT_EQ(run(std::move(second)).errorCode(), u"canceled"_s);
  EXPECT_FALSE(first.isReady());
  EXPECT_EQ(host.releaseAll(host::kVpnChannel, host::vpn::stop, FakeAnswer::value(true)), 1);
  EXPECT_EQ(run(std::move(first)).value(), HostValue(true));
  EXPECT_TRUE(host.pending().isEmpty());
  // The first call was made at 0 and waited through 3 s, then 1 h, then the 2 s that run()
  // advanced for the second call's answer.
  EXPECT_EQ(host.calls()[0].answeredAtMs - host.calls()[0].atMs, 3600'000 + 3000 + 2000);
}

TEST_F(TestKitTest, ACallTheHostNeverAnswersFailsTheTestInsteadOfHanging) {
  host.on(host::kVpnChannel, host::vpn::start, FakeAnswer::hold());
  CapturedFailures failures;
  EXPECT_THROW(run(vpn.invoke(host::vpn::start, HostValue::map({{host::vpn::arg::config, u"{}"}}))), StuckTask);
  // The stuck run records one failure and also throws, so the code after it in a test does not go
  // on with a missing result.
  ASSERT_EQ(failures.results.size(), 1);
  EXPECT_THAT(failures.text(), HasSubstr("nothing is pending"));
  EXPECT_THAT(failures.text(), HasSubstr("bridge/vpn start"));
}

TEST_F(TestKitTest, EndlessTickersHitTheVirtualTimeLimit) {
  host.on(host::kVpnChannel, host::vpn::start, FakeAnswer::hold());
  Timer ticker;
  // With a timer always due, the run never finds itself out of work; only the limit on virtual
  // time can end it. Ten minutes are the 600000 ms named in the message.
  ticker.start(1s);
  CapturedFailures failures;
  EXPECT_THROW(run(vpn.invoke(host::vpn::start), RunLimits{.maxVirtual = 10min}), StuckTask);
  EXPECT_THAT(failures.text(), HasSubstr("600000 ms of virtual time"));
  EXPECT_LE(clock.elapsed(), 10min);
}

TEST_F(TestKitTest, StrictModeCatchesNamesOutsideTheContract) {
  {
    CapturedFailures failures;
    run(vpn.invoke(u"statuss"));
    run(vpn.invoke(host::vpn::switchNode, HostValue::map({{u"node", u"x"}})));
    run(vpn.invoke(host::vpn::switchNode, HostValue(u"x")));
    run(MethodChannel(host::kMenubarChannel).invoke(host::menubar::toggle));
    // One failure for each call above: an unknown method, an undeclared argument key, an argument
    // that is no map, and a method that goes from host to app.
    ASSERT_EQ(failures.results.size(), 4) << failures.text();
    EXPECT_THAT(failures.text(), HasSubstr("statuss"));
    EXPECT_THAT(failures.text(), HasSubstr("argument key node"));
    EXPECT_THAT(failures.text(), HasSubstr("not a map"));
    EXPECT_THAT(failures.text(), HasSubstr("only the host calls"));
  }
  {
    CapturedFailures failures;
    run(MethodChannel(host::kMenubarChannel)
            .invoke(host::menubar::labels, HostValue::map({{u"macMenuConnect", u"连接 {app}"}})));
    run(vpn.invoke(host::vpn::start, HostValue::map({{host::vpn::arg::config, u"{}"},
                                                     {host::vpn::arg::autoReconnect, true},
                                                     {host::vpn::arg::noInstall, true}})));
    EXPECT_EQ(failures.results.size(), 0) << failures.text();
  }
  // With strict mode off, even a channel outside the contract passes without a failure.
  host.setStrict(false);
  CapturedFailures failures;
  run(MethodChannel(u"test/echo").invoke(u"anything"));
  EXPECT_EQ(failures.results.size(), 0);
}

TEST_F(TestKitTest, TheContractTableIsConsistent) {
  QSet<QString> seen;
  for (const host::MethodSpec &spec : host::methodTable()) {
    const QString k = spec.channel.toString() + u' ' + spec.method.toString();
    EXPECT_FALSE(seen.contains(k)) << k.toStdString();
    seen.insert(k);
    // Compares addresses: the lookup must return the table's own entry, so a second entry with the
    // same names would fail here too.
    EXPECT_EQ(host::findMethod(spec.channel, spec.method), &spec);
  }
  EXPECT_EQ(host::findMethod(host::kVpnChannel, u"nope"), nullptr);
  // The sum, 39, has to be changed together with the table.
  EXPECT_EQ(seen.size(), 29 + 3 + 5 + 2);
}

// The tunnel model runs on virtual time as the controller's tests will use it:
// its held answers (a start until the kernel is launched, a probe) are timers
// that runUntilDone advances to.
TEST_F(TestKitTest, TheTunnelModelAnswersOnVirtualTime) {
  FakeTunnel tunnel(host, u"Quillon"_s);
  const QString config = uR"({"outbounds":[{"name":"HK 1"},{"name":"JP 2"}],"groups":[{"default":"JP 2"}]})"_s;
  auto started = vpn.invoke(host::vpn::start, HostValue::map({{host::vpn::arg::config, config}}));
  // This status call is answered without advancing to the start's timer, so the elapsed time
  // checked below is exactly `accept`.
  EXPECT_EQ(status(), u"connecting"_s) << "the start is on its way";
  EXPECT_TRUE(run(std::move(started)).isValue());
  EXPECT_EQ(clock.elapsed(), tunnel.timing.accept);
  // An accepted start is not yet a connection; the model needs this further time to become
  // connected.
  advance(tunnel.timing.connecting);
  EXPECT_EQ(status(), u"connected"_s);
  // The group's default decides the node, not the first outbound in the list.
  EXPECT_EQ(tunnel.node(), u"JP 2"_s);

  tunnel.setDelay(u"HK 1"_s, 42);
  auto probe = vpn.invoke(host::vpn::urltestOne, HostValue::map({{host::vpn::arg::tag, u"HK 1"_s}}));
  advance(tunnel.timing.probe / 2);
  EXPECT_FALSE(probe.isReady());
  EXPECT_EQ(run(std::move(probe)).value(), HostValue(u"{\"delay\":42}"_s));
  auto cancelled = vpn.invoke(host::vpn::urltestOne, HostValue::map({{host::vpn::arg::tag, u"JP 2"_s}}));
  // The cancel makes the waiting probe answer with delay -1 and a reason; it is not left pending.
  run(vpn.invoke(host::vpn::urltestOneCancel));
  EXPECT_EQ(run(std::move(cancelled)).value(), HostValue(u"{\"delay\":-1,\"reason\":\"CANCELLED\"}"_s));
}
