// The tunnel road as root, from the app's calls down to the simulated machine:
// what reached the kernel, what the machine looked like while the tunnel was up,
// and that it is back to its starting state after each road.

#include "e2e_kit.h"

#include "core/host_methods.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using e2e::Answer;
using e2e::waitUntil;
using quillon::HostValue;
namespace vpn = quillon::host::vpn;

namespace {

// Each test calls up() with its own kernel script, drives the tunnel through HostSide, and
// compares the simulated machine with the snapshot taken in SetUp.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    // Taken before the helper starts, so it holds the seeded state that machineBack() expects to
    // see again.
    before = stack.machine().load();
  }
  void up(const fakesys::json &script) {
    // The script is in place before the helper runs, so the first kernel launch already follows
    // it.
    stack.machine().setCoreScript(script);
    std::string log;
    ASSERT_TRUE(stack.start(&log)) << log;
    host = std::make_unique<e2e::HostSide>(QString::fromStdString(stack.socketPath()));
  }
  QString text(QStringView method, const HostValue &args = {}) {
    const Answer a = host->call(method, args);
    // An expectation, not an assertion: after an error answer the test goes on with whatever text
    // the value gives.
    EXPECT_TRUE(a.isValue()) << method.toString().toStdString() << ": " << a;
    return a.value.toString();
  }
  bool reaches(const QString &state, QStringList *seen) {
    return waitUntil([&] {
      const QString s = text(vpn::status);
      // Records changes only: polls reading A, A, B leave [A, B]. A state that comes and goes
      // between two polls is not recorded. The list is not cleared here, so a caller reusing it
      // keeps the earlier states.
      if (seen->isEmpty() || seen->last() != s) seen->append(s);
      return s == state;
    });
  }
  // The kernel's control requests with this method and target, as answered.
  std::vector<fakesys::json> requests(const std::string &method, const std::string &target) {
    std::vector<fakesys::json> out;
    for (const auto &r : stack.machine().coreRequests())
      if (r.value("method", "") == method && r.value("target", "") == target) out.push_back(r);
    return out;
  }
  bool machineBack() {
    // Compares the whole machine, so one leftover route, adapter or DNS entry is enough to keep
    // this false. It polls because the clean-up may still be running after the status has changed.
    return waitUntil([&] { return stack.machine().load() == before; }, 20000);
  }
  std::string diag() {
    return "\nmachine:\n" + stack.machine().load().pretty() + "\nhelper log:\n" + stack.helperLog();
  }

  e2e::Stack stack;
  fakesys::Machine before;
  std::unique_ptr<e2e::HostSide> host;
};

TEST_F(Road, ConnectSwitchReadRatesAndDisconnect) {
  // An ASSERT inside up() only returns from up(). This wrapper ends the test as well, before
  // `host` is used while still null.
  ASSERT_NO_FATAL_FAILURE(
      up({{"traffic", {{"up", 1000}, {"down", 5000}}}, {"traffic_step", {{"up", 3000}, {"down", 9000}}}}));
  const Answer started = host->call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig(1)}}));
  ASSERT_TRUE(started.isValue()) << started << diag();
  // Answered once the helper had launched the kernel; the kernel journals its
  // launch itself, a moment later.
  EXPECT_TRUE(waitUntil([&] { return stack.machine().coreLaunches().size() == 1u; }, 5000)) << diag();
  QStringList seen;
  ASSERT_TRUE(reaches(vpn::state::connected.toString(), &seen)) << seen.join(u' ').toStdString() << diag();
  // The tunnel must not fall back to disconnected on its way up, even if it connects in the end.
  EXPECT_FALSE(seen.contains(vpn::state::disconnected.toString())) << seen.join(u' ').toStdString();

  const fakesys::Machine during = stack.machine().load();
  EXPECT_NE(during, before) << "the tunnel's adapter, routes and DNS";
  bool utun = false;
  // rfind with position 0 matches at the start of the name only, so this is a prefix test.
  for (const auto &i : during.interfaces) utun = utun || i.name.rfind("utun", 0) == 0;
  EXPECT_TRUE(utun) << during.pretty();

  EXPECT_EQ(text(vpn::switchNode, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}})), u"ok");
  const auto puts = requests("PUT", "/proxies/proxy");
  ASSERT_FALSE(puts.empty());
  // The last PUT is checked, as earlier ones for the same target may be in the journal.
  EXPECT_EQ(puts.back().value("body", ""), R"({"name":"HK 1"})");
  EXPECT_EQ(puts.back().value("auth", ""), "ok");
  EXPECT_EQ(text(vpn::setMode, HostValue::map({{vpn::arg::mode, QStringLiteral("Global")}})), u"ok");
  const auto patches = requests("PATCH", "/configs");
  ASSERT_FALSE(patches.empty());
  // The app's "Global" reaches the kernel as lower-case "global".
  EXPECT_EQ(patches.back().value("body", ""), R"({"mode":"global"})");

  // Rates from two samples of the kernel's counters.
  text(vpn::stats);
  // A rate needs two samples some time apart; the first stats call only supplies the starting one,
  // so its text is dropped.
  QTest::qWait(300);
  const QStringList rates = text(vpn::stats).split(u',');
  ASSERT_EQ(rates.size(), 2);
  EXPECT_GT(rates[0].toLongLong(), 0);
  // The script steps the counters by 3000 up and 9000 down, so swapped fields would fail here.
  EXPECT_GT(rates[1].toLongLong(), rates[0].toLongLong()) << "upload first, then download";

  EXPECT_TRUE(text(vpn::neLog).contains(QStringLiteral("[phase] ready")));

  const Answer stopped = host->call(vpn::stop);
  EXPECT_TRUE(stopped.isValue()) << stopped;
  // Cleared so that the list covers the way down only.
  seen.clear();
  ASSERT_TRUE(reaches(vpn::state::disconnected.toString(), &seen)) << diag();
  EXPECT_TRUE(machineBack()) << diag();
  const int pid = stack.kernelPid();
  // Signal 0 sends nothing and only tests whether the pid exists. An ended process that is not yet
  // reaped still counts as existing, so this also waits for the reaping.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 10000)) << "the kernel has ended";
}

TEST_F(Road, AKilledKernelIsReportedAndTheHelperPutsTheMachineBack) {
  ASSERT_NO_FATAL_FAILURE(up(fakesys::json::object()));
  ASSERT_TRUE(host->call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}})).isValue()) << diag();
  QStringList seen;
  ASSERT_TRUE(reaches(vpn::state::connected.toString(), &seen)) << diag();
  ::kill(stack.kernelPid(), SIGKILL);  // nothing is undone by the kernel itself
  ASSERT_TRUE(reaches(vpn::state::disconnected.toString(), &seen)) << diag();
  const QJsonObject exit = e2e::parseObject(text(vpn::lastExit));
  // The kernel had no chance to report anything itself, so the exit record has to come from what
  // was seen of its death.
  EXPECT_EQ(exit.value(QStringLiteral("crashed")).toBool(), true);
  EXPECT_EQ(exit.value(QStringLiteral("code")).toString(), u"core_killed");
  EXPECT_EQ(exit.value(QStringLiteral("mine")).toBool(), true);
  EXPECT_TRUE(machineBack()) << diag();
}

TEST_F(Road, AStuckAdapterNeverShowsAsConnected) {
  // The kernel leaves with code 75 while creating its adapter, 200 ms after reaching that point.
  // The expected result is the code tun_create_stuck.
  ASSERT_NO_FATAL_FAILURE(up({{"exit_at", "create-adapter"}, {"exit_code", 75}, {"exit_after_ms", 200}}));
  const Answer started = host->call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}}));
  // The start still succeeds, because it is answered once the kernel is launched; the failure
  // shows up later, in the status and in lastExit.
  ASSERT_TRUE(started.isValue()) << started << diag();
  QStringList seen;
  ASSERT_TRUE(reaches(vpn::state::disconnected.toString(), &seen)) << diag();
  EXPECT_FALSE(seen.contains(vpn::state::connected.toString())) << seen.join(u' ').toStdString();
  const QJsonObject exit = e2e::parseObject(text(vpn::lastExit));
  EXPECT_EQ(exit.value(QStringLiteral("code")).toString(), u"tun_create_stuck");
  EXPECT_EQ(exit.value(QStringLiteral("mine")).toBool(), true);
  EXPECT_TRUE(machineBack()) << diag();
}

TEST_F(Road, AnotherHostsCancelLeavesThisHostsProbeAlone) {
  // Probes of 400 ms are meant to be still running when the cancel arrives.
  ASSERT_NO_FATAL_FAILURE(up({{"probe_sleep_ms", 400}}));
  ASSERT_TRUE(host->call(vpn::start, HostValue::map({{vpn::arg::config, e2e::appConfig()}})).isValue()) << diag();
  QStringList seen;
  ASSERT_TRUE(reaches(vpn::state::connected.toString(), &seen)) << diag();
  // Two apps on one helper, as two users (or two copies) would run them.
  e2e::HostSide other(QString::fromStdString(stack.socketPath()));
  // send() does not wait for the answer, so both probes are under way before the other host
  // cancels.
  const auto mine = host->send(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}}));
  const auto theirs = other.send(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("JP 2")}}));
  EXPECT_TRUE(other.call(vpn::urltestOneCancel).isValue());
  // A kind of -1 means not answered yet. Both answers are awaited, since a cancelled probe is
  // answered too.
  ASSERT_TRUE(waitUntil([&] { return mine->kind != -1 && theirs->kind != -1; })) << diag();
  EXPECT_EQ(e2e::parseObject(theirs->value.toString()).value(QStringLiteral("reason")).toString(), u"CANCELLED");
  const QJsonObject kept = e2e::parseObject(mine->value.toString());
  // A missing delay reads as -2 and fails this check just as a negative delay would.
  EXPECT_GE(kept.value(QStringLiteral("delay")).toInteger(-2), 0) << mine->value.toString().toStdString();
  EXPECT_FALSE(kept.contains(QStringLiteral("reason")));
  host->call(vpn::stop);
  EXPECT_TRUE(machineBack()) << diag();
}

}  // namespace
