// Roads where the machine must come back exactly as it was, as root through the
// socket with the stand-in kernel and tools: a helper that dies while its kernel
// is still starting or runs the system proxy, a kernel that dies while undoing
// its changes on a stop, and a snapshot that a failed cleanup left behind.

#include "road_kit.h"

using namespace roadkit;

namespace {

class RestoreRoad : public Road {
 protected:
  std::string coreRecord() { return runDir + "/vesk-core-pid.json"; }
  // The kernel of launch n, as the stand-in journals it.
  int kernelPid(size_t n) {
    const auto launches = root.coreLaunches();
    return launches.size() >= n ? launches[n - 1].value("pid", 0) : 0;
  }
  static bool alive(int pid) { return pid > 0 && fakesys::processStart(pid).has_value(); }
  void killHelper() {
    ::kill(helper, SIGKILL);
    kit::waitExit(helper);
    helper = -1;
  }
};

TEST_F(RestoreRoad, AKernelStillStartingWhenItsHelperDiesIsEndedByTheNextHelper) {
  // The kernel has taken its lock and brought its utun up, but its snapshot does not name it yet.
  root.setCoreScript({{"hold_at", "resolve-servers"}}, 1);
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(kit::waitFor([&] {
    return kit::slurp(runDir + "/vesk-core.log").find("[core] holding at resolve-servers") != std::string::npos;
  }));
  const int pid = kernelPid(1);
  EXPECT_FALSE(restorekit::exists(snap));
  EXPECT_NE(root.load(), before);
  killHelper();
  ASSERT_TRUE(alive(pid)) << "the kernel outlives its helper";

  startHelper();
  EXPECT_TRUE(logHas("发现上一个小助手留下、仍在运行的内核(pid=" + std::to_string(pid)));
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_FALSE(restorekit::exists(coreRecord()));
  EXPECT_EQ(status(), (json{{"ok", true}, {"status", "stopped"}, {"helper", "37"}}));
  // Nothing of it is in the way of the next connect, and its stop puts everything back.
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(waitReady()) << status().dump();
  ASSERT_EQ(cmd({{"cmd", "stop"}}).value("ok", false), true);
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
}

TEST_F(RestoreRoad, ASystemProxyKernelLeftByADeadHelperIsEndedAndTheProxiesComeBack) {
  root.update([](Machine &m) { m.service("Wi-Fi")->web = {"proxy.corp.example", "3128", true}; });
  before = root.load();
  json doc = json::parse(appDoc);
  doc["listen"] = "127.0.0.1:17890";
  ASSERT_EQ(start(doc.dump()).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  const Machine taken = root.load();
  ASSERT_EQ(taken.services[0].web.server, "127.0.0.1");
  const std::string port = taken.services[0].web.port;
  const int pid = kernelPid(1);
  killHelper();
  ASSERT_TRUE(alive(pid));

  startHelper();
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(logHas("发现上一个小助手留下、仍在运行的内核(pid=" + std::to_string(pid)));
  EXPECT_FALSE(restorekit::exists(coreRecord()));
  // The user's own proxies are back; where they had none, ours stays filled in, switched off.
  Machine want = before;
  for (auto &svc : want.services) {
    if (!svc.enabled) continue;
    for (fakesys::Proxy *p : {&svc.web, &svc.secure}) {
      if (p->server.empty()) *p = {"127.0.0.1", port, false};
    }
  }
  EXPECT_EQ(root.load(), want) << root.load().pretty();
  EXPECT_FALSE(restorekit::exists(runDir + "/proxy-ours.json"));
}

// A user's stop, and the kernel dies while it undoes its changes: killed after
// its routes, failing after its routes, or exiting 0 without undoing anything.
TEST_F(RestoreRoad, AKernelThatDiesWhileUndoingOnAStopIsCleanedUpAfterIt) {
  const json faults[] = {{{"undo", "routes"}, {"signal", 9}},
                         {{"undo", "routes"}, {"exit_code", 1}},
                         {{"undo", "none"}, {"exit_code", 0}}};
  int launch = 0;
  for (const json &f : faults) {
    SCOPED_TRACE(f.dump());
    root.setCoreScript({{"term_fault", f}}, ++launch);
    ASSERT_EQ(start(appDoc).value("ok", false), true);
    ASSERT_TRUE(waitReady());
    ASSERT_NE(root.load(), before);
    ASSERT_EQ(cmd({{"cmd", "stop"}}).value("ok", false), true);
    ASSERT_TRUE(waitStatus("stopped"));
    EXPECT_TRUE(machineBack()) << root.load().pretty();
    EXPECT_FALSE(restorekit::exists(snap));
    EXPECT_EQ(status().value("lastExit", ""), "") << "an asked stop is no unasked exit";
  }
  EXPECT_FALSE(logHas("vesk-core 已优雅停止"));
  EXPECT_TRUE(logHas("⚠️ vesk-core 停止时没有正常退出(signal: killed),它自己的路由/DNS 可能没撤完,兜底清理"));
  EXPECT_TRUE(logHas("⚠️ vesk-core 已停止,但残留快照还在(它没撤完自己的路由/DNS),兜底清理"));
}

// The sweep must give up on a hanging tool within the test build's short budget.
class HangingToolRoad : public RestoreRoad {
 protected:
  std::vector<std::string> helperEnv() const override { return {}; }
};

TEST_F(HangingToolRoad, ASnapshotLeftByAFailedCleanupIsRetriedAndNeverOverwritten) {
  // The kernel crashes, and setting DNS servers hangs: the crash cleanup cannot put them back.
  root.setCoreScript({{"exit_at", "ready"}, {"exit_after_ms", 300}, {"signal", 9}}, 1);
  fakesys::Fault hang;
  hang.tool = "networksetup";
  hang.args = {"-setdnsservers"};
  hang.sleepMs = -1;
  root.addFault(hang);
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(kit::waitFor([&] { return logHas("清理上一次内核崩溃残留的路由/DNS"); }));
  ASSERT_TRUE(waitStatus("stopped"));
  ASSERT_TRUE(restorekit::exists(snap));
  const json leftover = json::parse(kit::slurp(snap));
  EXPECT_EQ(leftover.value("cleanup_attempts", 0), 1);
  const json originals = leftover["dns"];
  EXPECT_NE(originals.dump().find("\"servers\":[\"192.168.1.1\",\"8.8.8.8\"]"), std::string::npos) << originals.dump();

  // Still hanging: the start is refused, no kernel runs, the originals stay recorded.
  const json refused = start(appDoc);
  EXPECT_EQ(refused.value("code", ""), "restore_pending") << refused.dump();
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(root.coreLaunches().size(), 1u);
  EXPECT_EQ(json::parse(kit::slurp(snap))["dns"], originals);
  EXPECT_EQ(status().value("status", ""), "stopped");

  // The tool answers again: the next start puts the machine back first, then connects.
  root.clearFaults();
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  ASSERT_EQ(cmd({{"cmd", "stop"}}).value("ok", false), true);
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_FALSE(restorekit::exists(snap));
}

}  // namespace
