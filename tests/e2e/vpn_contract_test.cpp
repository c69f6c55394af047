// What the app relies on of bridge/vpn, run against the fake host's tunnel
// model (Fake/*) and against quillon-host's relay with the real helper, kernel
// stand-in and simulated machine (Real/*, as root), so the model the app tests
// trust cannot drift from the real road.

#include "app_test.h"
#include "e2e_kit.h"
#include "fake_host.h"
#include "fake_tunnel.h"

#include "core/host_methods.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using e2e::Answer;
using e2e::waitUntil;
using quillon::HostValue;
namespace vpn = quillon::host::vpn;

namespace {

// Both suites run the same test bodies through this interface, so a test may use only what is
// declared here. `setUp` comes before everything else, since each rig creates its app or host side
// there. The hooks at the end have default bodies, because each of them is of use to one rig only.
class Rig {
 public:
  virtual ~Rig() = default;
  // Empty when ready, else why the suite cannot run here.
  virtual std::string setUp() = 0;
  // The default for `args` lives here and not in the overrides. C++ takes default arguments from
  // the static type, so a call with only a method name compiles through a `Rig` pointer but not on
  // a concrete rig.
  virtual Answer call(QStringView method, const HostValue &args = {}) = 0;
  // Calls without waiting; the answer fills in when it comes.
  virtual std::shared_ptr<Answer> send(QStringView method, const HostValue &args = {}) = 0;
  virtual void crash() = 0;  // the running kernel ends unasked
  // Another app of this user (or another user at this Mac) brings its tunnel
  // up, and stops it again.
  virtual void startForeign(bool anotherUser) = 0;
  virtual void stopForeign() = 0;
  // From here on the app's side finds no helper to talk to. No call on this interface undoes it,
  // so a test that needs a tunnel has to bring it up first or do without.
  virtual void removeHelper() = 0;
  // Every connection slot of the helper taken, so it refuses with `busy`.
  virtual void setHelperBusy(bool busy) = 0;
  // The app quits and opens again; the helper runs on.
  virtual void reopenApp() = 0;
  // Fixes the outcome of dialling one node. The real rig keeps this empty body because it dials
  // real sockets, so a test has to arrange the same outcome with real ports as well.
  virtual void setDial(const QString &, qint64, const QString &) {}
  // True at once for a rig with no simulated machine, so tests can check it in both suites. The
  // real rig overrides it with an actual comparison.
  virtual bool machineBack() { return true; }
  virtual std::string diagnostics() { return {}; }
};

// The host and the tunnel model live as long as the rig, while the app side can be replaced in
// between. Member order matters: `tunnel_` is built on `host_`, and `app_` comes last so that it
// is destroyed before the two it talks to.
class FakeRig : public Rig {
 public:
  std::string setUp() override {
    app_ = std::make_unique<quillon::hosttest::AppSide>(host_.endpoint());
    return {};
  }
  Answer call(QStringView method, const HostValue &args) override {
    return app_->call(quillon::host::kVpnChannel, method, args, 5000);
  }
  std::shared_ptr<Answer> send(QStringView method, const HostValue &args) override {
    return app_->send(quillon::host::kVpnChannel, method, args);
  }
  void crash() override { tunnel_.crash(); }
  void startForeign(bool anotherUser) override {
    tunnel_.startForeign(anotherUser ? quillon::testkit::FakeTunnel::Foreign::User
                                     : quillon::testkit::FakeTunnel::Foreign::App);
  }
  void stopForeign() override { tunnel_.stopForeign(); }
  void removeHelper() override { tunnel_.setHelperInstalled(false); }
  void setHelperBusy(bool busy) override { tunnel_.setHelperBusy(busy); }
  // The old app side is gone before the model hears of the reopening, and the new one connects to
  // the same endpoint afterwards. `tunnel_` itself is not rebuilt, so a tunnel that was up is
  // still there for the new app.
  void reopenApp() override {
    app_.reset();
    tunnel_.reopenApp();
    app_ = std::make_unique<quillon::hosttest::AppSide>(host_.endpoint());
  }
  void setDial(const QString &tag, qint64 ms, const QString &reason) override { tunnel_.setDial(tag, ms, reason); }

 private:
  quillon::testkit::FakeHost host_;
  quillon::testkit::FakeTunnel tunnel_{host_, QStringLiteral("Quillon")};
  std::unique_ptr<quillon::hosttest::AppSide> app_;
};

class RealRig : public Rig {
 public:
  std::string setUp() override {
    // Without root the suite is skipped, which is an expected outcome. A helper that fails to
    // start is different: the failure is recorded before the reason is returned, and googletest
    // counts a test with a recorded failure as failed even if it then skips.
    if (::geteuid() != 0) return "the helper runs as root";
    // Taken before the stack starts, so `machineBack` compares with a machine the helper has not
    // touched yet.
    before_ = stack_.machine().load();
    std::string log;
    if (!stack_.start(&log)) {
      ADD_FAILURE() << "the helper did not come up:\n" << log;
      return "no helper";
    }
    host_ = std::make_unique<e2e::HostSide>(QString::fromStdString(stack_.socketPath()), rules_.path());
    return {};
  }
  Answer call(QStringView method, const HostValue &args) override { return host_->call(method, args); }
  std::shared_ptr<Answer> send(QStringView method, const HostValue &args) override { return host_->send(method, args); }
  void crash() override {
    const int pid = stack_.kernelPid();
    // This guard has to stay in front of `kill`: a pid of 0 would signal this test's whole process
    // group, and -1 every process that root may signal.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGUSR1);  // no handler, no core file: a crash to the helper
  }
  // Bypasses `host_` and sends the start under another client name, so the helper sees a tunnel
  // that this app did not start. A failed assertion leaves only this method, so a caller that must
  // not go on wraps the call in `ASSERT_NO_FATAL_FAILURE`.
  void startForeign(bool anotherUser) override {
    // Reset on each call because one test starts a same-user tunnel and another user's tunnel on
    // one rig, and `stopForeign` reads this value later.
    foreignUid_ = 0;
    if (anotherUser) {
      // That user sits at the console now; the helper follows within its
      // owner refresh.
      stack_.setConsoleUser(kOtherUid);
      ASSERT_TRUE(waitUntil([this] {
        return e2e::helperCommand(stack_.socketPath(), R"({"cmd":"version"})", kOtherUid).find("\"ok\":true") !=
               std::string::npos;
      })) << report();
      // Set only once the helper has answered this uid, so the start below is not sent while the
      // helper would still turn that user away.
      foreignUid_ = kOtherUid;
    }
    const QJsonObject c{{QStringLiteral("cmd"), QStringLiteral("start")},
                        {QStringLiteral("config"), e2e::appConfig()},
                        {QStringLiteral("client"), QStringLiteral("other-app")}};
    const std::string reply = e2e::helperCommand(
        stack_.socketPath(), QJsonDocument(c).toJson(QJsonDocument::Compact).toStdString(), foreignUid_);
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // Uses the uid and client name of the matching start. With other values it would be a stranger
  // stopping the tunnel, and the tests that expect a stop by the owner would check something else.
  void stopForeign() override {
    const std::string reply =
        e2e::helperCommand(stack_.socketPath(), R"({"cmd":"stop","client":"other-app"})", foreignUid_);
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // Only the host side changes: it now looks for a different socket name in the stack's folder.
  // The stack and its helper are not stopped.
  void removeHelper() override {
    host_ = std::make_unique<e2e::HostSide>(QString::fromStdString(stack_.dir() + "/none.sock"), rules_.path());
  }
  // Taking the slots is a fatal assertion, because the refusals a test expects next would mean
  // nothing with a slot left. Freeing them waits until the helper answers a plain command again,
  // so the caller's next call is not refused by slots still being released.
  void setHelperBusy(bool busy) override {
    if (busy) {
      ASSERT_TRUE(stack_.takeAllSlots()) << report();
    } else {
      stack_.freeSlots();
      EXPECT_TRUE(waitUntil([this] {
        return e2e::helperCommand(stack_.socketPath(), R"({"cmd":"version"})").find("\"ok\":true") != std::string::npos;
      }));
    }
  }
  void reopenApp() override {
    // The explicit reset ends the old host side first. A plain assignment would build the new one
    // while the old one still existed, which is not how an app quits and opens again.
    host_.reset();
    host_ = std::make_unique<e2e::HostSide>(QString::fromStdString(stack_.socketPath()), rules_.path());
  }
  // Polls rather than comparing once, since the machine may be restored a little after the status
  // already says "disconnected". The whole state has to equal the snapshot, so a single leftover
  // change makes this false.
  bool machineBack() override {
    return waitUntil([this] { return stack_.machine().load() == before_; }, 20000);
  }
  std::string diagnostics() override { return report(); }

 private:
  static constexpr uid_t kOtherUid = 65534;
  std::string report() {
    return "machine now:\n" + stack_.machine().load().pretty() + "\nhelper log:\n" + stack_.helperLog();
  }

  uid_t foreignUid_ = 0;
  e2e::Stack stack_;
  QTemporaryDir rules_;
  fakesys::Machine before_;
  // Declared last so that it is destroyed first, while the helper's stack and the rules folder it
  // was given still exist.
  std::unique_ptr<e2e::HostSide> host_;
};

// Each test runs once per parameter, with a new fixture and so a new rig, and no tunnel or exit
// record carries over. The helpers below reach the host only through `rig`. Those that poll keep
// the list of states they saw, so a test can judge the road as well as the end.
class VpnContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "fake") rig = std::make_unique<FakeRig>();
    else rig = std::make_unique<RealRig>();
    const std::string why = rig->setUp();
    // A skip during `SetUp` keeps the test body from running, so no test has to check for a rig
    // that is not ready.
    if (!why.empty()) GTEST_SKIP() << why;
  }

  Answer call(QStringView method, const HostValue &args = {}) { return rig->call(method, args); }
  // An error answer is recorded as a failure, but the test goes on with whatever the value
  // converts to. `status` and `lastExit` go through here too, so a test that expects an error has
  // to use `call` directly, as the busy-helper test does for the status.
  QString text(QStringView method, const HostValue &args = {}) {
    const Answer a = call(method, args);
    EXPECT_TRUE(a.isValue()) << method.toString().toStdString() << ": " << a;
    return a.value.toString();
  }
  QString status() { return text(vpn::status); }

  // Starts this app's tunnel and waits for "connected"; every state seen on
  // the way is "connecting" or "connected".
  void connect() {
    // A null answer means only that the start was accepted. Whether the tunnel is up shows in the
    // status, which is why the polling follows.
    const Answer a = call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}}));
    // The skip returns from this helper only, and `ASSERT_NO_FATAL_FAILURE` does not notice it.
    // Callers therefore check `IsSkipped()` right afterwards, or they would go on without a
    // tunnel.
    if (a.isError() && a.message.contains(QStringLiteral("尚未接入")))
      GTEST_SKIP() << "this helper has no tunnel life cycle yet: " << a;
    ASSERT_TRUE(a.isValue() && a.value.isNull()) << a << rig->diagnostics();
    QStringList seen;
    const bool up = waitUntil([&] {
      const QString s = status();
      // Repeats in a row are folded: polls of connecting, connecting, connected leave two entries.
      // A short state can fall between two polls, so the checks only say which states may appear
      // and never demand "connecting".
      if (seen.isEmpty() || seen.last() != s) seen.append(s);
      return s == vpn::state::connected;
    });
    ASSERT_TRUE(up) << seen.join(u' ').toStdString() << rig->diagnostics();
    for (const QString &s : seen)
      EXPECT_TRUE(s == vpn::state::connecting || s == vpn::state::connected) << s.toStdString();
  }
  // Waits for "disconnected"; the states on the way are all among `allowed`.
  void waitDown(const QStringList &allowed) {
    QStringList seen;
    const bool down = waitUntil([&] {
      const QString s = status();
      if (seen.isEmpty() || seen.last() != s) seen.append(s);
      return s == vpn::state::disconnected;
    });
    ASSERT_TRUE(down) << seen.join(u' ').toStdString() << rig->diagnostics();
    // Polling ends on "disconnected", which is therefore always the last entry, so `allowed` has
    // to contain it. Callers also list "connected", because the first polls may come before the
    // tunnel begins to go down.
    for (const QString &s : seen) EXPECT_TRUE(allowed.contains(s)) << s.toStdString();
  }
  QJsonObject lastExit() { return e2e::parseObject(text(vpn::lastExit)); }
  // Waits for the answer. A probe that has to be overtaken by a cancel must go through `rig->send`
  // instead.
  QJsonObject probe(const QString &tag) {
    return e2e::parseObject(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, tag}})));
  }
  // The answer to the stop is not looked at here; `waitDown` decides whether it worked. The first
  // test checks the answer itself.
  void disconnect() {
    call(vpn::stop);
    waitDown(
        {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
  }

  std::unique_ptr<Rig> rig;
};

TEST_P(VpnContract, ConnectSwitchMeasureAndDisconnect) {
  EXPECT_EQ(status(), vpn::state::disconnected);
  ASSERT_NO_FATAL_FAILURE(connect());
  if (IsSkipped()) return;
  EXPECT_EQ(lastExit().value(QStringLiteral("tunnelMine")).toBool(), true);
  EXPECT_FALSE(lastExit().contains(QStringLiteral("crashed"))) << "no exit while the tunnel is up";

  EXPECT_EQ(text(vpn::switchNode, HostValue::map({{vpn::arg::tag, QStringLiteral("JP 2")}})), u"ok");
  // An unknown node or mode comes back as the value "fail", not as an error answer, so `text` can
  // read it without recording a failure.
  EXPECT_EQ(text(vpn::switchNode, HostValue::map({{vpn::arg::tag, QStringLiteral("nowhere")}})), u"fail");
  EXPECT_EQ(text(vpn::setMode, HostValue::map({{vpn::arg::mode, QStringLiteral("Global")}})), u"ok");
  EXPECT_EQ(text(vpn::setMode, HostValue::map({{vpn::arg::mode, QStringLiteral("sideways")}})), u"fail");
  // Two unsigned whole numbers with a comma and no space, as in "120,4500".
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+,\\d+$")).match(text(vpn::stats)).hasMatch());

  // A round in the tunnel shows as running from the moment it is accepted.
  text(vpn::urltest);
  // Asked once, without waiting: a rig that set the flag only when the first node is dialled would
  // fail here.
  EXPECT_EQ(text(vpn::urltestRunning), u"1");
  QJsonObject delays;
  EXPECT_TRUE(waitUntil([&] {
    delays = e2e::parseObject(text(vpn::delays));
    return delays.size() == 2;
  })) << QJsonDocument(delays).toJson().toStdString();
  for (const QString &tag : {QStringLiteral("HK 1"), QStringLiteral("JP 2")})
    EXPECT_GE(delays.value(tag).toInteger(-2), 0) << tag.toStdString();
  EXPECT_TRUE(waitUntil([&] { return text(vpn::urltestRunning) == u"0"; }));

  const QJsonObject one =
      e2e::parseObject(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}})));
  EXPECT_GE(one.value(QStringLiteral("delay")).toInteger(-2), 0);
  EXPECT_FALSE(one.contains(QStringLiteral("reason")));
  const QJsonObject none =
      e2e::parseObject(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("nowhere")}})));
  // Read without a default, so a missing "delay" becomes 0 and fails against -1. The checks for
  // success use -2 as the default for the same purpose: a missing key (-2) and a failed
  // measurement (-1) both fall below 0.
  EXPECT_EQ(none.value(QStringLiteral("delay")).toInteger(), -1);
  EXPECT_EQ(none.value(QStringLiteral("reason")).toString(), u"NOT_FOUND");
  // With no probe on its way there is nothing to cancel, and the call still has to succeed.
  EXPECT_TRUE(call(vpn::urltestOneCancel).isValue());

  // Taken once the round has finished and while the tunnel is still up, to be compared with what
  // is readable after the stop.
  const QJsonObject measured = e2e::parseObject(text(vpn::delays));
  const Answer stopped = call(vpn::stop);
  ASSERT_TRUE(stopped.isValue()) << stopped;
  EXPECT_TRUE(stopped.value.isNull() || stopped.value.toBool());
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
  // Stopped on request: no record, or one that says it did not crash.
  const QJsonObject after = lastExit();
  if (after.contains(QStringLiteral("crashed"))) {
    EXPECT_FALSE(after.value(QStringLiteral("crashed")).toBool());
  }
  // `toBool()` gives false for a missing key too, so this accepts a record without "tunnelMine".
  // The test on another owner's stop compares with `QJsonValue(false)` instead, where the key has
  // to be present.
  EXPECT_FALSE(after.value(QStringLiteral("tunnelMine")).toBool());
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
  // The helper's last round stays readable after the stop, until the next one begins.
  EXPECT_EQ(e2e::parseObject(text(vpn::delays)), measured);

  // Without a tunnel the probe has nothing to measure with.
  const QJsonObject down =
      e2e::parseObject(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}})));
  EXPECT_EQ(down.value(QStringLiteral("reason")).toString(), u"NOT_RUNNING");
}

// After the crash the record has to tell two things apart: "mine" says the tunnel that ended was
// this app's, while "tunnelMine" speaks of the present and is already false. The second connect
// then shows that a new start clears the crash.
TEST_P(VpnContract, AnUnaskedKernelEndIsReportedThroughLastExit) {
  ASSERT_NO_FATAL_FAILURE(connect());
  if (IsSkipped()) return;
  rig->crash();
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
  const QJsonObject exit = lastExit();
  EXPECT_EQ(exit.value(QStringLiteral("crashed")).toBool(), true) << QJsonDocument(exit).toJson().toStdString();
  EXPECT_EQ(exit.value(QStringLiteral("code")).toString(), u"core_crashed");
  EXPECT_EQ(exit.value(QStringLiteral("mine")).toBool(), true);
  EXPECT_EQ(exit.value(QStringLiteral("tunnelMine")).toBool(), false);
  EXPECT_FALSE(exit.value(QStringLiteral("detail")).toString().isEmpty());
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();

  // The next start forgets it.
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_FALSE(lastExit().contains(QStringLiteral("crashed")));
  call(vpn::stop);
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
}

TEST_P(VpnContract, AStartOverARunningTunnelReplacesItWithoutAnExit) {
  ASSERT_NO_FATAL_FAILURE(connect());
  if (IsSkipped()) return;
  const Answer again = call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig(1)}}));
  ASSERT_TRUE(again.isValue() && again.value.isNull()) << again << rig->diagnostics();
  // Watches from the moment the second start is accepted until the first "connected". A
  // "disconnected" seen in between would look to the app like a lost tunnel, so it must not show
  // up while one kernel replaces the other.
  QStringList seen;
  EXPECT_TRUE(waitUntil([&] {
    const QString s = status();
    if (seen.isEmpty() || seen.last() != s) seen.append(s);
    return s == vpn::state::connected;
  })) << seen.join(u' ').toStdString();
  EXPECT_FALSE(seen.contains(vpn::state::disconnected.toString())) << seen.join(u' ').toStdString();
  const QJsonObject exit = lastExit();
  EXPECT_FALSE(exit.contains(QStringLiteral("crashed"))) << "the replaced kernel was stopped on request";
  EXPECT_TRUE(exit.value(QStringLiteral("tunnelMine")).toBool());
  call(vpn::stop);
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
}

TEST_P(VpnContract, AnAutomaticStartNeverTakesOverATunnel) {
  rig->startForeign(false);
  EXPECT_TRUE(waitUntil([&] { return status() == vpn::state::connected; }));
  // The two flags make this an automatic start. The same map is used against both kinds of running
  // tunnel: another app's gives "tunnel_occupied", this app's own gives "tunnel_occupied_mine".
  const auto autoStart = HostValue::map(
      {{vpn::arg::config, e2e::appConfig()}, {vpn::arg::autoReconnect, true}, {vpn::arg::noInstall, true}});
  Answer a = call(vpn::start, autoStart);
  if (a.isError() && a.message.contains(QStringLiteral("尚未接入"))) GTEST_SKIP() << a;
  EXPECT_TRUE(a.isError() && a.code == u"tunnel_occupied") << a;
  EXPECT_FALSE(lastExit().value(QStringLiteral("tunnelMine")).toBool());
  // The last error is one string with the code in front of a "|". Checking the prefix with the bar
  // keeps "tunnel_occupied" from also matching "tunnel_occupied_mine".
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"tunnel_occupied|"));
  rig->stopForeign();
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});

  ASSERT_NO_FATAL_FAILURE(connect());
  a = call(vpn::start, autoStart);
  EXPECT_TRUE(a.isError() && a.code == u"tunnel_occupied_mine") << a;
  EXPECT_EQ(status(), vpn::state::connected) << "the refused start left the tunnel alone";
  call(vpn::stop);
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
}

TEST_P(VpnContract, ARefusedConfigurationFailsTheStart) {
  const Answer a = call(vpn::start, HostValue::map({{vpn::arg::config, QStringLiteral("{not json")}}));
  if (a.isError() && a.message.contains(QStringLiteral("尚未接入"))) GTEST_SKIP() << a;
  EXPECT_TRUE(a.isError() && a.code == u"bad_config") << a;
  EXPECT_FALSE(a.message.isEmpty());
  // Checked once without waiting: a refused configuration must not bring the tunnel through any
  // other state first.
  EXPECT_EQ(status(), vpn::state::disconnected);
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"bad_config|"));
}

TEST_P(VpnContract, WithoutAHelperTheStartSaysWhatIsNeeded) {
  rig->removeHelper();
  // A missing helper reads as a plain "disconnected", while a busy one makes the same call an
  // error. The app can thus show its idle state before anything is installed.
  EXPECT_EQ(status(), vpn::state::disconnected);
  Answer a = call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}}));
  // The code depends on who asks: a start by the user gets "helper_not_installed", while an
  // automatic one, which may not install anything, gets "helper_install_needed".
  EXPECT_TRUE(a.isError() && a.code == u"helper_not_installed") << a;
  a = call(vpn::start,
           HostValue::map(
               {{vpn::arg::config, e2e::appConfig()}, {vpn::arg::autoReconnect, true}, {vpn::arg::noInstall, true}}));
  EXPECT_TRUE(a.isError() && a.code == u"helper_install_needed") << a;
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"helper_install_needed|"));
  const Answer stop = call(vpn::stop);
  EXPECT_TRUE(stop.isValue() && (stop.value.isNull() || stop.value.toBool())) << stop;
}

TEST_P(VpnContract, ACancelReachesOnlyProbesSentBeforeItAndNeverAReopenedApp) {
  ASSERT_NO_FATAL_FAILURE(connect());
  if (IsSkipped()) return;
  // `send` is needed here: `call` would wait for the result, and the cancel would come after the
  // probe was already over.
  const auto inFlight = rig->send(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}}));
  EXPECT_TRUE(call(vpn::urltestOneCancel).isValue());
  // `kind` stays -1 until an answer arrives. This is fatal because the next lines read the
  // answer's value.
  ASSERT_TRUE(waitUntil([&] { return inFlight->kind != -1; })) << "the cancelled probe never answered";
  const QJsonObject cancelled = e2e::parseObject(inFlight->value.toString());
  EXPECT_EQ(cancelled.value(QStringLiteral("delay")).toInteger(), -1);
  EXPECT_EQ(cancelled.value(QStringLiteral("reason")).toString(), u"CANCELLED");
  EXPECT_GE(probe(QStringLiteral("JP 2")).value(QStringLiteral("delay")).toInteger(-2), 0) << "a later probe counts";

  // The app quits and opens again while the helper keeps its cancel marks.
  rig->reopenApp();
  // "HK 1" is the tag cancelled before, so it would show a mark that wrongly outlived the old app
  // side; "JP 2" was measured normally.
  for (const QString &tag : {QStringLiteral("HK 1"), QStringLiteral("JP 2")}) {
    const QJsonObject one = probe(tag);
    EXPECT_GE(one.value(QStringLiteral("delay")).toInteger(-2), 0) << QJsonDocument(one).toJson().toStdString();
    EXPECT_FALSE(one.contains(QStringLiteral("reason")));
  }
  disconnect();
}

TEST_P(VpnContract, AProbeTheHelperRefusesWasNeverMeasured) {
  ASSERT_NO_FATAL_FAILURE(connect());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(rig->setHelperBusy(true));
  // The refusal reaches the app as a value with a reason of its own, so it is not taken for a slow
  // or dead node. The status call below meets the same busy helper and gives an error instead.
  const QJsonObject refused = probe(QStringLiteral("HK 1"));
  EXPECT_EQ(refused.value(QStringLiteral("delay")).toInteger(), -1);
  EXPECT_EQ(refused.value(QStringLiteral("reason")).toString(), u"NO_SERVICE");
  const Answer s = call(vpn::status);
  EXPECT_TRUE(s.isError() && s.code == u"busy") << s;
  rig->setHelperBusy(false);
  EXPECT_GE(probe(QStringLiteral("HK 1")).value(QStringLiteral("delay")).toInteger(-2), 0);
  disconnect();
}

TEST_P(VpnContract, AnotherTunnelStoppedByItsOwnerIsAStopNotACrash) {
  // Both kinds of owner run on one rig, one after the other, so the second pass also shows that
  // nothing of the first is left. The trace names the pass in a failure message.
  for (const bool anotherUser : {false, true}) {
    SCOPED_TRACE(anotherUser ? "another user's tunnel" : "another app's tunnel");
    ASSERT_NO_FATAL_FAILURE(rig->startForeign(anotherUser));
    EXPECT_TRUE(waitUntil([&] { return status() == vpn::state::connected; }));
    EXPECT_FALSE(lastExit().contains(QStringLiteral("crashed")));
    EXPECT_FALSE(lastExit().value(QStringLiteral("tunnelMine")).toBool());
    rig->stopForeign();
    waitDown(
        {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});
    // Known and not crashed: the app stays silent whatever tick saw the drop.
    const QJsonObject exit = lastExit();
    EXPECT_EQ(exit.value(QStringLiteral("crashed")), QJsonValue(false)) << QJsonDocument(exit).toJson().toStdString();
    EXPECT_EQ(exit.value(QStringLiteral("code")).toString(), u"stopped");
    EXPECT_EQ(exit.value(QStringLiteral("mine")), QJsonValue(false));
    EXPECT_EQ(exit.value(QStringLiteral("tunnelMine")), QJsonValue(false));
    EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
  }
}

TEST_P(VpnContract, AnotherUsersTunnelIsTheirsAlone) {
  ASSERT_NO_FATAL_FAILURE(rig->startForeign(true));
  EXPECT_TRUE(waitUntil([&] { return status() == vpn::state::connected; }));
  const auto config = HostValue::map({{vpn::arg::config, e2e::appConfig()}});
  Answer a = call(vpn::start, config);
  if (a.isError() && a.message.contains(QStringLiteral("尚未接入"))) GTEST_SKIP() << a;
  // Another app of the same user gives "tunnel_occupied" and only to an automatic start; another
  // user's tunnel refuses the user's own start as well.
  EXPECT_TRUE(a.isError() && a.code == u"foreign_owner") << a;
  EXPECT_FALSE(a.message.isEmpty());
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"foreign_owner|"));
  a = call(vpn::start,
           HostValue::map(
               {{vpn::arg::config, e2e::appConfig()}, {vpn::arg::autoReconnect, true}, {vpn::arg::noInstall, true}}));
  EXPECT_TRUE(a.isError() && a.code == u"foreign_owner") << a;
  // With a tunnel of its own the app gets "ok" or "fail" as a value here. Against another user's
  // tunnel the call has to be an error with the owner's code.
  a = call(vpn::switchNode, HostValue::map({{vpn::arg::tag, QStringLiteral("JP 2")}}));
  EXPECT_TRUE(a.isError() && a.code == u"foreign_owner") << a;
  EXPECT_EQ(status(), vpn::state::connected) << "the refused calls left the tunnel alone";
  EXPECT_FALSE(lastExit().value(QStringLiteral("tunnelMine")).toBool());
  // (A host running as root may stop it; the app's host is not root.)
  rig->stopForeign();
  waitDown(
      {vpn::state::connected.toString(), vpn::state::disconnecting.toString(), vpn::state::disconnected.toString()});

  ASSERT_NO_FATAL_FAILURE(connect());
  disconnect();
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
}

TEST_P(VpnContract, AnAutomaticStartWhileOurStartIsOnItsWayIsKeptAsTheLastError) {
  // Sent without waiting, so the automatic start below arrives while this one may still be under
  // way. If it has already finished, the code is the same, as an automatic start over this app's
  // running tunnel is also refused with "tunnel_occupied_mine".
  const auto first = rig->send(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}}));
  const Answer a = call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()},
                                                    {vpn::arg::autoReconnect, true},
                                                    {vpn::arg::noInstall, true}}));
  EXPECT_TRUE(a.isError() && a.code == u"tunnel_occupied_mine") << a;
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"tunnel_occupied_mine|")) << text(vpn::lastError).toStdString();
  ASSERT_TRUE(waitUntil([&] { return first->kind != -1; }));
  if (first->isError() && first->message.contains(QStringLiteral("尚未接入"))) GTEST_SKIP() << *first;
  ASSERT_TRUE(first->isValue() && first->value.isNull()) << *first;
  EXPECT_TRUE(waitUntil([&] { return status() == vpn::state::connected; }));
  disconnect();
  EXPECT_TRUE(rig->machineBack()) << rig->diagnostics();
}

TEST_P(VpnContract, ALatencyRoundWithoutTunnelDialsEachServer) {
  // Listening is enough for a dial to succeed, since the system completes the TCP handshake
  // without the test accepting the connection.
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  QTcpServer closing;
  ASSERT_TRUE(closing.listen(QHostAddress::LocalHost, 0));
  // The port has to be read before `close()`, after which `serverPort()` returns 0. With the
  // listener gone, a dial to this port on the local machine is refused.
  const quint16 closed = closing.serverPort();
  closing.close();
  auto outbound = [](const QString &name, const QString &server, int port) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("trojan")},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("server"), server},
                       {QStringLiteral("port"), port}};
  };
  QJsonArray outbounds;
  outbounds.append(outbound(QStringLiteral("up"), QStringLiteral("127.0.0.1"), open.serverPort()));
  outbounds.append(outbound(QStringLiteral("down"), QStringLiteral("127.0.0.1"), closed));
  outbounds.append(outbound(QStringLiteral("blank"), QString(), 0));
  // A mieru node with only a port range: its low end is dialled.
  QJsonObject range = outbound(QStringLiteral("range"), QStringLiteral("127.0.0.1"), 0);
  range.remove(QStringLiteral("port"));
  range.insert(QStringLiteral("type"), QStringLiteral("mieru"));
  range.insert(QStringLiteral("mieru_ports"),
               QJsonArray{QStringLiteral("%1-%2").arg(open.serverPort()).arg(open.serverPort() + 3)});
  outbounds.append(range);
  const QJsonObject cfg{{QStringLiteral("outbounds"), outbounds}};
  // Gives the model the result the closed port produces for real. The check further down asks only
  // for the "DIAL_" prefix, so the two suites need not agree on the exact reason.
  rig->setDial(QStringLiteral("down"), -1, QStringLiteral("DIAL_REFUSED"));
  const Answer started = call(vpn::urltestConfigStart,
                              HostValue::map({{vpn::arg::config, QString::fromUtf8(QJsonDocument(cfg).toJson())}}));
  ASSERT_TRUE(started.isValue()) << started;
  EXPECT_TRUE(waitUntil([&] { return call(vpn::urltestConfigDone).value.toBool(); }));
  const QJsonObject results = e2e::parseObject(text(vpn::urltestConfigResults));
  const QJsonObject reasons = e2e::parseObject(text(vpn::urltestConfigReasons));
  EXPECT_GE(results.value(QStringLiteral("up")).toInteger(-2), 0);
  EXPECT_EQ(results.value(QStringLiteral("down")).toInteger(), -1);
  EXPECT_TRUE(reasons.value(QStringLiteral("down")).toString().startsWith(u"DIAL_"));
  // A skipped node has no result at all, only a reason, while a node that was dialled in vain has
  // -1 and a reason. Measured nodes have a delay and no reason.
  EXPECT_FALSE(results.contains(QStringLiteral("blank")));
  EXPECT_EQ(reasons.value(QStringLiteral("blank")).toString(), u"SKIPPED");
  EXPECT_FALSE(reasons.contains(QStringLiteral("up")));
  EXPECT_GE(results.value(QStringLiteral("range")).toInteger(-2), 0);
  EXPECT_FALSE(reasons.contains(QStringLiteral("range")));
  EXPECT_FALSE(text(vpn::urltestSetup).isEmpty());

  // Valid JSON, but an array where an object is needed, so the round is refused before it begins.
  // The app polls `urltestConfigDone` until it is true, so a refusal must not leave it false.
  const Answer bad = call(vpn::urltestConfigStart, HostValue::map({{vpn::arg::config, QStringLiteral("[]")}}));
  EXPECT_TRUE(bad.isError()) << bad;
  EXPECT_TRUE(call(vpn::urltestConfigDone).value.toBool()) << "a refused round never keeps the app polling";
}

TEST_P(VpnContract, RuleFilesOnlyUnderTheirOwnNames) {
  EXPECT_EQ(text(vpn::rulesetDir), QString()) << "no folder before the files are there";
  for (const QString &name : quillon::ruleSetFileNames()) {
    const Answer a = call(vpn::writeRuleSet,
                          HostValue::map({{vpn::arg::name, name}, {vpn::arg::bytes, QByteArray("DOMAIN,a.cn\n")}}));
    EXPECT_TRUE(a.isValue()) << name.toStdString() << ": " << a;
  }
  // The name has to match as a whole: a known name behind a parent folder, inside a subfolder or
  // with an extra ending is refused, and so are an absolute path and an empty name.
  for (const QString &bad : {QStringLiteral("../geoip-r1-cn.txt"), QStringLiteral("/tmp/x"),
                             QStringLiteral("sub/geoip-r1-cn.txt"), QStringLiteral("geoip-r1-cn.txt.bak"), QString()}) {
    const Answer a =
        call(vpn::writeRuleSet, HostValue::map({{vpn::arg::name, bad}, {vpn::arg::bytes, QByteArray("x")}}));
    EXPECT_TRUE(a.isError()) << bad.toStdString() << ": " << a;
  }
  EXPECT_FALSE(text(vpn::rulesetDir).isEmpty());
  EXPECT_EQ(call(vpn::isOnCellular).value, HostValue(false));
  const Answer v = call(vpn::appVersion);
  EXPECT_TRUE(v.value.value(vpn::key::name).isString() && v.value.value(vpn::key::code).isInt()) << v;
  const Answer log = call(vpn::neLog);
  EXPECT_TRUE(log.isValue() && (log.value.isNull() || log.value.isString())) << log;
  EXPECT_TRUE(call(vpn::readCrashLog).isValue());
}

INSTANTIATE_TEST_SUITE_P(Fake, VpnContract, ::testing::Values(std::string("fake")));
INSTANTIATE_TEST_SUITE_P(Real, VpnContract, ::testing::Values(std::string("real")));

}  // namespace
