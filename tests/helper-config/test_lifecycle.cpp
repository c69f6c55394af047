// The kernel's life cycle in-process: stop before and after the launch, a
// stop while a start waits for the gate, restart, unasked exits, gate
// time-outs and the shutdown. The kernel is a scripted child process; the
// crash cleanup, the system proxy and the verbs are latched stand-ins.

#include "kit.h"
#include "life_kit.h"

#include "base/proc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace vesk {
namespace {

using namespace lifetest;

std::string enc(const Reply &r) { return EncodeReply(r); }

// The message is `want` with "{up}", where present, standing for whole seconds ("0s", "12s").
bool withUptime(const std::string &msg, const std::string &want) {
  const size_t at = want.find("{up}");
  if (at == std::string::npos) return msg == want;
  const std::string head = want.substr(0, at), tail = want.substr(at + 4);
  if (msg.size() < head.size() + tail.size() + 2 || msg.compare(0, head.size(), head) != 0 ||
      msg.compare(msg.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string up = msg.substr(head.size(), msg.size() - head.size() - tail.size());
  return up.back() == 's' && up.find_first_not_of("0123456789") == up.size() - 1;
}

class Life : public ::testing::Test {
 protected:
  testkit::LogCatcher logs;
  LifeFixture fx;
  void TearDown() override {
    if (HasFailure()) {
      for (const auto &m : logs.Messages()) std::fprintf(stderr, "  helper: %s\n", m.c_str());
      std::fprintf(stderr, "  kernel log: %s\n", fx.File("../Q/run/vesk-core.log").c_str());
    }
  }
};

TEST_F(Life, StartRunsTheKernelWithTheFilteredDocumentAndStopEndsIt) {
  EXPECT_EQ(enc(fx.Start(501)), "{\"ok\":true,\"status\":\"running\"}\n");
  const int pid = fx.KernelPid(1);
  ASSERT_TRUE(LifeFixture::Alive(pid));
  EXPECT_EQ(fx.life->CurrentPid(), pid);
  EXPECT_TRUE(logs.Has("已拉起 vesk-core pid=" + std::to_string(pid) + "(模式=虚拟网卡)"));
  // The kernel got the filtered document, its snapshot path and a private configuration file.
  const Paths &p = fx.d->cfg.paths;
  EXPECT_NE(fx.File("config-1").find("\"tun_mtu\":9000"), std::string::npos);
  EXPECT_NE(fx.File("env-1").find("VESK_DARWIN_TUN_STATE=" + p.tunStatePath + "\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(p.cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The phase follows the kernel's log; the owner sees its client name.
  ASSERT_TRUE(Eventually([&] { return fx.Status(501).phase == "ready"; }));
  EXPECT_EQ(enc(fx.Status(501)),
            "{\"ok\":true,\"status\":\"running\",\"phase\":\"ready\",\"helper\":\"37\",\"owner\":\"Quillon\"}\n");
  EXPECT_EQ(enc(fx.Status(502)), "{\"ok\":true,\"status\":\"running\",\"phase\":\"ready\",\"helper\":\"37\"}\n");
  fx.verbs->running = true;
  EXPECT_TRUE(fx.Status(502).urltesting);
  fx.verbs->running = false;

  // Another user may not stop it; its owner may, and the stop does not wait.
  EXPECT_EQ(fx.Stop(502).code, "foreign_owner");
  EXPECT_EQ(enc(fx.Stop(501)), "{\"ok\":true,\"status\":\"stopping\"}\n");
  EXPECT_EQ(fx.verbs->cancels.load(), 1);
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_FALSE(LifeFixture::Alive(pid));
  EXPECT_TRUE(logs.Has("vesk-core 已优雅停止"));
  EXPECT_EQ(fx.cleanups.load(), 0) << "the kernel undid its own changes";
  EXPECT_EQ(fx.proxy->Calls(), (std::vector<std::string>{"clear", "clear"}));  // TUN start, stop task
  EXPECT_EQ(enc(fx.Status(501)), "{\"ok\":true,\"status\":\"stopped\",\"helper\":\"37\"}\n");
  // A stop with nothing running clears nothing more and says so.
  EXPECT_EQ(enc(fx.Stop(501)), "{\"ok\":true,\"status\":\"stopped\"}\n");
}

TEST_F(Life, StopBeforeTheLaunchCancelsTheStart) {
  fx.spawnLatch.Arm();
  auto start = std::async(std::launch::async, [&] { return fx.Start(501); });
  ASSERT_TRUE(fx.spawnLatch.WaitReached());
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
  EXPECT_EQ(enc(fx.Stop(501)), "{\"ok\":true,\"status\":\"stopping\"}\n");
  fx.spawnLatch.Release();
  EXPECT_EQ(enc(start.get()), "{\"ok\":false,\"error\":\"已取消:连接过程中收到了断开请求\",\"code\":\"canceled\"}\n");
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_FALSE(LifeFixture::Alive(fx.KernelPid(1)));
  EXPECT_TRUE(logs.HasPrefix("刚拉起内核就收到断开/退出请求,立刻停掉(pid="));
  EXPECT_EQ(enc(fx.Status(501)), "{\"ok\":true,\"status\":\"stopped\",\"helper\":\"37\"}\n");
}

TEST_F(Life, StopAfterTheLaunchCancelsTheStartAndSweepsTheProxyItSet) {
  fx.proxy->setLatch.Arm();
  auto start =
      std::async(std::launch::async, [&] { return fx.Start(501, "Quillon", R"({"listen":"127.0.0.1:7890"})"); });
  ASSERT_TRUE(fx.proxy->setLatch.WaitReached());
  EXPECT_EQ(enc(fx.Stop(501)), "{\"ok\":true,\"status\":\"running\"}\n");
  fx.proxy->setLatch.Release();
  EXPECT_EQ(start.get().code, "canceled");
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_FALSE(LifeFixture::Alive(fx.KernelPid(1)));
  EXPECT_EQ(fx.proxy->Calls(), (std::vector<std::string>{"set:7890", "clear"}));
  EXPECT_TRUE(logs.HasPrefix("连接刚建立就收到断开请求,立刻停掉(pid="));
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
}

// A start that still waits for the gate when the stop comes is canceled at
// once and launches nothing (the stop used to be answered and then dropped).
TEST_F(Life, StopWhileAStartIsQueuedForTheGateCancelsIt) {
  fx.Mode("ignore-term");
  ASSERT_TRUE(fx.Start(501).ok);
  ASSERT_TRUE(fx.WaitReady(501));
  // The stop task holds the gate while the kernel ignores TERM.
  EXPECT_EQ(fx.Stop(501).status, "stopping");
  auto queued = std::async(std::launch::async, [&] { return fx.Start(501); });
  ASSERT_TRUE(Eventually([&] { return queued.wait_for(0s) != std::future_status::ready && fx.spawns.load() == 1; }));
  std::this_thread::sleep_for(50ms);  // the start is waiting for the gate
  EXPECT_EQ(enc(fx.Stop(501)), "{\"ok\":true,\"status\":\"stopping\"}\n");
  ASSERT_EQ(queued.wait_for(2s), std::future_status::ready) << "canceled without waiting for the gate";
  EXPECT_EQ(queued.get().code, "canceled");
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_EQ(fx.spawns.load(), 1);
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
  EXPECT_EQ(fx.cleanups.load(), 1) << "the killed kernel is cleaned up after";
  EXPECT_TRUE(logs.Has("vesk-core 优雅停止超时(1.25s),强杀 + 兜底清理"));
  EXPECT_EQ(fx.Status(501).lastExit, "") << "a kernel the helper stopped leaves no last exit";
}

TEST_F(Life, AStartOverARunningKernelReplacesIt) {
  ASSERT_TRUE(fx.Start(501).ok);
  const int old = fx.KernelPid(1);
  fx.proxy->clearLatch.Arm();
  auto second = std::async(std::launch::async, [&] { return fx.Start(501, "Other"); });
  ASSERT_TRUE(fx.proxy->clearLatch.WaitReached());
  EXPECT_EQ(fx.life->StatusStr(), "stopping");
  fx.proxy->clearLatch.Release();
  EXPECT_EQ(enc(second.get()), "{\"ok\":true,\"status\":\"running\"}\n");
  EXPECT_FALSE(LifeFixture::Alive(old));
  EXPECT_EQ(fx.life->CurrentPid(), fx.KernelPid(2));
  EXPECT_EQ(fx.Status(501).owner, "Other");
  EXPECT_EQ(fx.Status(501).lastExit, "");
  EXPECT_EQ(fx.cleanups.load(), 0);
  // An automatic reconnect does not take over a running tunnel.
  Reply r = fx.Start(501, "Quillon", "{}", true);
  EXPECT_EQ(enc(r),
            "{\"ok\":false,\"error\":\"已有隧道在跑(另一款 App 刚连上),自动重连不接管\",\"code\":"
            "\"tunnel_occupied\",\"owner\":\"Other\"}\n");
  EXPECT_TRUE(logs.Has("自动重连的 start 被拒:已有隧道在跑(发起方=\"Quillon\",现任=\"Other\"),不接管"));
  EXPECT_EQ(fx.life->CurrentPid(), fx.KernelPid(2));
  // onlyIfOwner from another client changes nothing, not even the latency test.
  const int cancels = fx.verbs->cancels.load();
  EXPECT_EQ(enc(fx.Stop(501, "Quillon", true)), "{\"ok\":true,\"status\":\"running\",\"skipped\":true}\n");
  EXPECT_EQ(fx.verbs->cancels.load(), cancels);
  EXPECT_EQ(fx.Stop(501, "Other", true).status, "stopping");
}

TEST_F(Life, UnaskedExitsAreRecordedForTheStarterAndCleanedUp) {
  struct Case {
    const char *mode;
    const char *code;
    const char *msg;  // the whole message; the uptime is whatever the machine's load made it
  } cases[] = {{"exit:75:0.2", "tun_create_stuck",
                "建虚拟网卡卡住了(退出码 75):多半是有别的软件正在装 / 卸虚拟网卡,等它装完或重启电脑再连"},
               {"kill9:0.2", "core_killed",
                "内核被别的程序结束了(信号 9 killed,运行中,已运行 {up}):多半是在「活动监视器」里被强制退出、"
                "被安全软件结束,或者系统内存不足把它关掉了"}};
  int launch = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ++launch;
    fx.Mode(c.mode, launch);
    const int before = fx.cleanups.load();
    ASSERT_TRUE(fx.Start(501, "App" + std::to_string(launch)).ok);
    ASSERT_TRUE(Eventually([&] { return fx.cleanups.load() == before + 1; }));
    Reply mine = fx.Status(501);
    EXPECT_EQ(mine.status, "stopped");
    EXPECT_EQ(mine.lastExit, c.code);
    EXPECT_TRUE(withUptime(mine.lastExitMsg, c.msg)) << mine.lastExitMsg;
    EXPECT_EQ(mine.lastExitOwner, "App" + std::to_string(launch));
    EXPECT_EQ(mine.owner, "");
    EXPECT_EQ(fx.Status(502).lastExit, "");
    EXPECT_EQ(fx.Status(0).lastExit, "");
    EXPECT_TRUE(logs.Has("⚠️ vesk-core 异常退出,准备兜底清理网络"));
    EXPECT_TRUE(logs.Has("清理上一次内核崩溃残留的路由/DNS"));
  }
  // The next start claims the tunnel and forgets the last exit.
  ASSERT_TRUE(fx.Start(501).ok);
  EXPECT_EQ(fx.Status(501).lastExit, "");
  EXPECT_EQ(fx.cleanups.load(), 2);
}

TEST_F(Life, GateTimeOuts) {
  // A second start waits for the gate as long as it may, then gives up naming the holder.
  fx.spawnLatch.Arm();
  auto first = std::async(std::launch::async, [&] { return fx.Start(501); });
  ASSERT_TRUE(fx.spawnLatch.WaitReached());
  EXPECT_EQ(enc(fx.Start(501)),
            "{\"ok\":false,\"error\":\"上一步(starting)还在收尾,已等 2.75s,请稍后再试\",\"code\":\"helper_busy\"}\n");
  fx.spawnLatch.Release();
  ASSERT_TRUE(first.get().ok);
  ASSERT_TRUE(fx.WaitReady(501));  // its TERM handler is in place
  ASSERT_TRUE(fx.Stop(501).ok);
  ASSERT_TRUE(fx.life->WaitTasks(10s));

  // A kernel that dies while a start holds the gate: its cleanup cannot get
  // the gate in time, stays pending and is run by the next holder.
  fx.Mode("exit:1:0.1", 2);
  fx.proxy->setLatch.Arm();
  auto held = std::async(std::launch::async, [&] { return fx.Start(501, "Quillon", R"({"listen":":7890"})"); });
  ASSERT_TRUE(fx.proxy->setLatch.WaitReached());
  EXPECT_TRUE(Eventually([&] { return logs.HasPrefix("兜底清理没等到闸门(上一步(starting)还在收尾,已等 3.5s"); }));
  EXPECT_TRUE(fx.life->CleanupPending());
  EXPECT_EQ(fx.Status(501).lastExit, "core_refused");
  fx.proxy->setLatch.Release();
  held.get();
  EXPECT_EQ(fx.cleanups.load(), 0);
  ASSERT_TRUE(fx.Start(501).ok);
  EXPECT_EQ(fx.cleanups.load(), 1);
  EXPECT_FALSE(fx.life->CleanupPending());
}

TEST_F(Life, ShutdownStopsTheKernelWithinItsBudget) {
  ASSERT_TRUE(fx.Start(501).ok);
  const int pid = fx.KernelPid(1);
  ASSERT_TRUE(fx.WaitReady(501));  // a TERM before its handler is in place is not a graceful stop
  const auto budget = fx.d->cfg.timings.shutdownBudget;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  fx.life->Shutdown(deadline);
  EXPECT_LE(std::chrono::steady_clock::now(), deadline);
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_FALSE(LifeFixture::Alive(pid));
  EXPECT_EQ(fx.cleanups.load(), 0);
  EXPECT_TRUE(logs.Has("vesk-core 已优雅停止"));
  EXPECT_EQ(fx.life->StatusStr(), "stopping");
  EXPECT_EQ(enc(fx.Start(501)), "{\"ok\":false,\"error\":\"小助手正在退出,请稍后重试\",\"code\":\"helper_exiting\"}\n");
  EXPECT_EQ(fx.Stop(501).status, "stopping");
}

TEST_F(Life, ShutdownKillsAKernelThatIgnoresTermAndCleansUpWithWhatIsLeft) {
  fx.Mode("ignore-term");
  ASSERT_TRUE(fx.Start(501).ok);
  ASSERT_TRUE(fx.WaitReady(501));
  const int pid = fx.KernelPid(1);
  const auto budget = fx.d->cfg.timings.shutdownBudget;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  fx.life->Shutdown(deadline);
  EXPECT_FALSE(LifeFixture::Alive(pid));
  EXPECT_TRUE(logs.HasPrefix("退出时内核 "));
  ASSERT_EQ(fx.cleanups.load(), 1);
  std::lock_guard l(fx.budgetsMu);
  EXPECT_GT(fx.budgets.back().count(), 0);
  EXPECT_LE(fx.budgets.back(), budget);
}

TEST_F(Life, RootMayStopAnotherUsersTunnel) {
  ASSERT_TRUE(fx.Start(501).ok);
  EXPECT_EQ(fx.Stop(502).code, "foreign_owner");
  EXPECT_EQ(fx.Start(0).code, "foreign_owner") << "root may stop it, not take it over";
  EXPECT_EQ(enc(fx.Stop(0)), "{\"ok\":true,\"status\":\"stopping\"}\n");
  EXPECT_TRUE(logs.Has("root 断开了 uid=501(\"Quillon\")的隧道"));
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_FALSE(LifeFixture::Alive(fx.KernelPid(1)));
}

TEST_F(Life, FailuresBeforeTheLaunchGiveTheGateAndTheClaimBack) {
  Reply r = fx.Start(501, "Quillon", "[]");
  EXPECT_EQ(r.code, "bad_config");
  r = fx.Start(501, "Quillon", R"({"listen":"127.0.0.1:1"})");
  EXPECT_TRUE(r.ok);  // port 1 is out of range: 12450 is used
  ASSERT_TRUE(fx.Stop(501).ok);
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  fx.proxy->setResult = Failure::Plain("disk full");
  r = fx.Start(501, "Quillon", R"({"listen":":7890"})");
  EXPECT_EQ(r.code, "sysproxy_failed");
  EXPECT_TRUE(logs.HasPrefix("⚠️ 代收点:系统代理没设上,按连接失败收尾(停内核 pid="));
  EXPECT_EQ(fx.life->CurrentPid(), -1);
  fx.d->sys.spawnChild = [](const SpawnSpec &, std::string *err) {
    *err = "fork/exec x: permission denied";
    return pid_t(-1);
  };
  EXPECT_EQ(enc(fx.Start(502)),
            "{\"ok\":false,\"error\":\"fork/exec x: permission denied\",\"code\":\"core_launch_failed\"}\n");
  // Every failure gave back the gate and the claim: another user may start now.
  EXPECT_EQ(fx.Status(502).owner, "");
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
}

// The record of the launched kernel exists before the kernel runs anything
// of its own, names its pid and program, and goes when the kernel is reaped.
TEST_F(Life, TheKernelIsRecordedBeforeItRunsAndForgottenWhenReaped) {
  const Paths &p = fx.d->cfg.paths;
  ASSERT_TRUE(fx.Start(501).ok);
  const int pid = fx.KernelPid(1);
  const auto seen = nlohmann::json::parse(fx.File("record-1"), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << "the kernel found no record when it began: " << fx.File("record-1");
  EXPECT_EQ(seen["pid"], pid);
  EXPECT_EQ(seen["exe"], fx.bin + "/quillon-core");
  EXPECT_EQ(seen["start"].get<uint64_t>(), ProcessStartTime(pid).value_or(0));
  struct stat st {};
  ASSERT_EQ(::stat(p.coreRecordPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fx.Stop(501).ok);
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  EXPECT_NE(::stat(p.coreRecordPath.c_str(), &st), 0) << "a reaped kernel leaves no record";
  // An unasked end forgets it too.
  fx.Mode("kill9:0.2", 2);
  ASSERT_TRUE(fx.Start(501).ok);
  ASSERT_TRUE(Eventually([&] { return fx.cleanups.load() == 1; }));
  EXPECT_NE(::stat(p.coreRecordPath.c_str(), &st), 0);
}

TEST_F(Life, AKernelThatCannotBeRecordedNeverRuns) {
  const Paths &p = fx.d->cfg.paths;
  ASSERT_EQ(::mkdir(p.coreRecordPath.c_str(), 0700), 0);  // the record cannot be renamed into place
  const Reply r = fx.Start(501);
  EXPECT_EQ(r.code, "core_launch_failed");
  EXPECT_EQ(r.error.rfind("记不下内核进程记录", 0), 0u) << r.error;
  EXPECT_EQ(fx.spawns.load(), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fx.File("pid-1"), "") << "the held kernel must exit without running";
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
  EXPECT_EQ(fx.Status(501).owner, "");
  ::rmdir(p.coreRecordPath.c_str());
  // A program that cannot be run is reported as the launch failure it is.
  ::chmod((fx.bin + "/quillon-core").c_str(), 0644);
  const Reply r2 = fx.Start(501);
  EXPECT_EQ(r2.code, "core_launch_failed");
  EXPECT_EQ(r2.error, "fork/exec " + fx.bin + "/quillon-core: permission denied");
  struct stat st {};
  EXPECT_NE(::stat(p.coreRecordPath.c_str(), &st), 0);
}

// A user's stop: the kernel ends on TERM, but only an exit with status 0 and no
// snapshot left means it undid its own routes and DNS. Anything else is swept.
TEST_F(Life, AKernelThatDoesNotUndoItselfOnStopIsSweptAfterIt) {
  struct Case {
    std::string mode;
    bool leaveSnapshot;
    int sweeps;
    std::string line;
  };
  const Case cases[] = {
      {"run", false, 0, "vesk-core 已优雅停止"},
      {"term-exit:1", false, 1, "⚠️ vesk-core 停止时没有正常退出(exit status 1),它自己的路由/DNS 可能没撤完,兜底清理"},
      {"term-signal:11", false, 1,
       "⚠️ vesk-core 停止时没有正常退出(signal: segmentation fault),它自己的路由/DNS 可能没撤完,兜底清理"},
      {"term-signal:9", false, 1,
       "⚠️ vesk-core 停止时没有正常退出(signal: killed),它自己的路由/DNS 可能没撤完,兜底清理"},
      {"run", true, 1, "⚠️ vesk-core 已停止,但残留快照还在(它没撤完自己的路由/DNS),兜底清理"},
  };
  const std::string snap = fx.d->cfg.paths.tunStatePath;
  fx.onCleanup = [snap] { ::unlink(snap.c_str()); };
  int launch = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode + (c.leaveSnapshot ? " with a snapshot left" : ""));
    fx.Mode(c.mode, ++launch);
    const int before = fx.cleanups.load();
    ASSERT_TRUE(fx.Start(501).ok);
    ASSERT_TRUE(fx.WaitReady(501));
    if (c.leaveSnapshot) std::ofstream(snap) << "{}";
    ASSERT_TRUE(fx.Stop(501).ok);
    ASSERT_TRUE(fx.life->WaitTasks(10s));
    EXPECT_EQ(fx.cleanups.load() - before, c.sweeps);
    EXPECT_TRUE(logs.Has(c.line));
    EXPECT_EQ(fx.Status(501).lastExit, "") << "an asked stop is no unasked exit";
    EXPECT_FALSE(fx.life->CleanupPending());
  }
}

// The helper's own exit judges the kernel's end the same way.
TEST_F(Life, ShutdownSweepsAfterAKernelThatDiedWhileUndoing) {
  fx.Mode("term-signal:11");
  ASSERT_TRUE(fx.Start(501).ok);
  ASSERT_TRUE(fx.WaitReady(501));
  fx.life->Shutdown(std::chrono::steady_clock::now() + fx.d->cfg.timings.shutdownBudget);
  EXPECT_EQ(fx.cleanups.load(), 1);
  EXPECT_FALSE(logs.Has("vesk-core 已优雅停止"));
}

// A snapshot left by a cleanup that failed holds the user's settings: a TUN
// start sweeps it again first, and refuses while it stays rather than let the
// new kernel record the dead tunnel's DNS as the original.
TEST_F(Life, ATunStartRetriesALeftoverSnapshotAndRefusesWhileItStays) {
  const std::string snap = fx.d->cfg.paths.tunStatePath;
  std::ofstream(snap) << "{}";
  Reply r = fx.Start(501);
  EXPECT_EQ(r.code, "restore_pending");
  EXPECT_NE(r.error.find("为了不把你原来的 DNS 设置覆盖掉"), std::string::npos) << r.error;
  EXPECT_EQ(fx.cleanups.load(), 1);
  EXPECT_EQ(fx.spawns.load(), 0);
  EXPECT_TRUE(logs.Has("⛔ 残留快照仍然撤不掉,这次不启动新内核(它会把快照里记着的原始 DNS 覆盖成隧道地址)"));
  EXPECT_EQ(fx.Status(501).owner, "");
  EXPECT_EQ(fx.life->StatusStr(), "stopped");
  // The system-proxy mode gives its kernel no snapshot path: it may start.
  r = fx.Start(501, "Quillon", R"({"listen":"127.0.0.1:7890"})");
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(fx.Stop(501).ok);
  ASSERT_TRUE(fx.life->WaitTasks(10s));
  // Once the sweep can put the machine back, the TUN start goes ahead.
  fx.onCleanup = [snap] { ::unlink(snap.c_str()); };
  r = fx.Start(501);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(logs.Has("上一次清理没撤完的残留快照还在,先按它再清理一次,再启动新内核"));
}

TEST(CoreEnv, DropsInheritedSnapshotPathsAndAddsItsOwnOnlyWhenTrusted) {
  const std::vector<std::string> env = {"PATH=/bin",
                                        "VESK_DARWIN_TUN_STATE=/tmp/evil",
                                        "RIMO_DARWIN_TUN_STATE=/x",
                                        "VESK_DARWIN_TUN_STATE",
                                        "VESK_DARWIN_TUN_STATEX=1",
                                        "A=b=c"};
  EXPECT_EQ(coreEnv(env, false, "/s/t.json"),
            (std::vector<std::string>{"PATH=/bin", "VESK_DARWIN_TUN_STATEX=1", "A=b=c"}));
  EXPECT_EQ(coreEnv(env, true, "/s/t.json"), (std::vector<std::string>{"PATH=/bin", "VESK_DARWIN_TUN_STATEX=1", "A=b=c",
                                                                       "VESK_DARWIN_TUN_STATE=/s/t.json"}));
}

}  // namespace
}  // namespace vesk
