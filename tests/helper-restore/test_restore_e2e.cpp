// The main road as root: a kernel dies without undoing its changes (or is left running by an
// earlier helper), and a helper that starts puts the simulated machine back.

#include "restore_kit.h"
#include "standin_kit.h"

#include "cmd/vesk-helper/sysproxy.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

using fakesys::json;
using fakesys::Machine;
using restorekit::exists;
using namespace std::chrono_literals;

namespace {

// Lays out a support folder and a simulated machine under one temporary root. The kernel and the
// helper run as real processes that share that machine, so a test compares its saved state before
// and after.
class RestoreRoad : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  fakesys::Root root{tmp.path("sys")};
  std::string support, runDir, stateDir, snap, bin, coreBin, helperBin, console, cfgPath, coreLog, helperLog;
  // A test that has already reaped a process sets its pid back to -1. Otherwise TearDown would
  // signal a number the system may have given to another process.
  pid_t core = -1, helper = -1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    ::mkdir(tmp.path("sys").c_str(), 0755);
    support = tmp.path("root/Library/Application Support");
    runDir = support + "/Quillon/run";
    stateDir = runDir + "/state";
    std::filesystem::create_directories(stateDir);
    // Modes are set explicitly because those from create_directories depend on the umask. Only the
    // state folder is closed to others.
    for (const std::string &d : {tmp.path("root"), tmp.path("root/Library"), support, support + "/Quillon", runDir})
      ::chmod(d.c_str(), 0755);
    ::chmod(stateDir.c_str(), 0700);
    snap = stateDir + "/tun-routes-darwin.json";
    bin = tmp.path("bin");
    ::mkdir(bin.c_str(), 0755);
    helperBin = bin + "/vesk-helper";
    // The path matters: a kernel started from here counts as the helper's own, while the same
    // program run from its build path does not.
    coreBin = bin + "/quillon-core";
    std::filesystem::copy_file(VESK_HELPER_TESTBUILD, helperBin);
    std::filesystem::copy_file(QUILLON_CORE_BIN, coreBin);
    ::chmod(helperBin.c_str(), 0755);
    ::chmod(coreBin.c_str(), 0755);
    console = tmp.path("console");
    restorekit::writeFile(console, "", 0644);
    cfgPath = runDir + "/vesk-config.json";
    coreLog = runDir + "/vesk-core.log";
    helperLog = tmp.path("helper.log");
    root.save(fakesys::typicalMac());
  }
  void TearDown() override {
    for (pid_t p : {core, helper}) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        kit::waitExit(p);
      }
    }
  }

  // Writes the config and the script before the spawn, then waits for the ready line, so the
  // caller can inspect the snapshot and the machine at once. The program is a parameter so that a
  // test can run the kernel from a foreign path.
  void startKernel(const std::string &program, const json &script) {
    json cfg = {{"outbounds",
                 {{{"type", "trojan"}, {"name", "HK 1"}, {"server", "203.0.113.10"}, {"port", 443}},
                  {{"type", "anytls"}, {"name", "US 3"}, {"server", "2001:db8::7"}, {"port", 443}}}},
                {"groups", {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", {"HK 1", "US 3"}}}}},
                {"mode", "rule"},
                {"auto_detect_interface", true},
                {"tun_mtu", 1280},
                {"secret", "5e7f0b8324211fc9caa782cb4070405c"},
                {"external_controller_unix", runDir + "/control.sock"},
                {"tun",
                 {{"name", "utun"},
                  {"address", "198.51.100.73/30"},
                  {"address_v6", "fdd8:5c1e:6b34::1/126"},
                  {"auto_route", true},
                  {"stack", "gvisor"},
                  {"dns_hijack", "198.51.100.73"}}}};
    std::ofstream(cfgPath) << cfg.dump();
    root.setCoreScript(script);
    // Both variables tie the kernel to the test: one names the simulated machine it changes, the
    // other puts its snapshot where the helper will look for it.
    core = kit::spawnLogged(program, {"-c", cfgPath},
                            kit::envWith({"VESK_FAKESYS=" + root.dir(), "VESK_DARWIN_TUN_STATE=" + snap}), coreLog);
    ASSERT_GT(core, 0);
    ASSERT_TRUE(kit::waitFor([&] { return kit::slurp(coreLog).find("[phase] ready\n") != std::string::npos; }))
        << kit::slurp(coreLog);
  }

  // Starts the helper and waits until it serves, so its start-up sweep is over.
  void startHelper() {
    // The whole restore is checked: a loaded machine must not cut the sweep short.
    helper = kit::spawnTestHelper(helperBin, root.dir(), support, FAKESYS_TOOL_DIR, console, helperLog,
                                  {"VESK_TEST_SWEEP_BUDGET_MS=20000"});
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(kit::waitFor([&] { return log().find("小助手就绪") != std::string::npos; }, 30s)) << log();
  }
  std::string log() { return kit::slurp(helperLog); }
  // With WNOHANG, waitpid returns 0 while the child still runs. Once it has ended, this call reaps
  // it, so the pid must not be used afterwards.
  bool alive(pid_t p) {
    int st = 0;
    return ::waitpid(p, &st, WNOHANG) == 0;
  }
};

// The same roads on a Mac whose netstat prints the layout of releases before 11.3.
class RestoreRoadLayouts : public RestoreRoad, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    RestoreRoad::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this check the update would run on a
    // machine that was never saved.
    if (IsSkipped()) return;
    root.update([](Machine &m) { m.netstatLayout = GetParam(); });
  }
};

// A net route and a default scoped to en1, so that the cleanup has both kinds of record to undo.
const json kExtraRoutes = {
    {"routes",
     {{{"kind", "net"}, {"dest", "10.99.0.0/16"}, {"gateway", "192.168.1.1"}, {"iface", "en0"}},
      {{"kind", "scoped-default"}, {"dest", "default"}, {"gateway", "192.168.1.1"}, {"iface", "en1"}}}}};

// Covers a crash of both processes: the proxy is taken over first, then a kernel changes routes
// and DNS and is killed without a chance to undo them. One start of the helper has to reverse it
// all.
TEST_P(RestoreRoadLayouts, AHelperRestartedAfterACrashPutsTheMachineBack) {
  // This proxy belongs to the user, so it is set before the state to return to is captured.
  root.update([](Machine &m) { m.service("Wi-Fi")->web = {"proxy.corp.example", "3128", true}; });
  const Machine before = root.load();

  // The crashed helper had taken over the system proxy too.
  vesk::SysProxy sp;
  sp.files = {runDir + "/proxy-ours.json", runDir + "/proxy-backup.json", runDir + "/proxy-bypass-backup.json",
              runDir + "/proxy-legacy-migrated"};
  auto runner = restorekit::FakesysRunner(root.dir());
  sp.networksetupFn = [runner](const std::vector<std::string> &a) {
    vesk::RunResult r = runner("/usr/sbin/networksetup", a, 5s);
    return vesk::SysProxy::ToolOut{r.out, r.error};
  };
  // An empty string means success.
  ASSERT_EQ(sp.setSystemProxy(17890), "");

  startKernel(coreBin, {{"routes", kExtraRoutes["routes"]}});
  ASSERT_TRUE(exists(snap));
  EXPECT_NE(root.load(), before);
  ::kill(core, SIGKILL);
  kit::waitExit(core);
  core = -1;
  EXPECT_NE(root.load(), before) << "a killed kernel leaves its routes and DNS behind";

  startHelper();
  // Every setting the user had is back; where they had no proxy, ours stays filled in, switched off.
  Machine want = before;
  for (auto &svc : want.services) {
    if (!svc.enabled) continue;
    for (fakesys::Proxy *p : {&svc.web, &svc.secure}) {
      if (p->server.empty()) *p = {"127.0.0.1", "17890", false};
    }
  }
  EXPECT_EQ(root.load(), want) << root.load().pretty() << log();
  EXPECT_FALSE(exists(snap));
  EXPECT_FALSE(exists(snap + ".rejected"));
  EXPECT_FALSE(exists(runDir + "/proxy-ours.json"));
  EXPECT_FALSE(exists(runDir + "/proxy-backup.json"));
  // The log must not say that the sweep ran out of time, so the match above comes from a complete
  // run.
  EXPECT_EQ(log().find("兜底清理超出时限"), std::string::npos) << log();
  EXPECT_NE(log().find("残留快照:已撤销 net 10.99.0.0/16"), std::string::npos) << log();
  ::kill(helper, SIGTERM);
  // On SIGTERM the helper has to exit by itself with status 0, not die from the signal.
  const int st = kit::waitExit(helper);
  helper = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The kernel ignores SIGTERM, so the helper must go on to a forced kill before it cleans up. The
// system proxy was not touched here, so the machine has to equal the earlier state exactly.
TEST_F(RestoreRoad, AKernelLeftRunningByAnEarlierHelperIsEndedThenCleanedUp) {
  const Machine before = root.load();
  startKernel(coreBin, {{"ignore_term", true}, {"routes", kExtraRoutes["routes"]}});
  startHelper();
  EXPECT_FALSE(alive(core));
  core = -1;
  EXPECT_EQ(root.load(), before) << root.load().pretty() << log();
  EXPECT_FALSE(exists(snap));
  const std::string l = log();
  EXPECT_NE(l.find("发现上一个小助手留下、仍在运行的内核"), std::string::npos) << l;
  EXPECT_NE(l.find("强杀"), std::string::npos) << l;
}

TEST_P(RestoreRoadLayouts, ALockHolderThatIsNotOurKernelIsNeverEnded) {
  // The same stand-in, but run from another path: not the helper's kernel.
  startKernel(QUILLON_CORE_BIN, json::object());
  const std::string snapText = kit::slurp(snap);
  // Read from the snapshot, since the config gives only "utun" and not the full interface name.
  const std::string tun = json::parse(snapText)["tun_name"];
  auto splitRoutes = [&] {
    int n = 0;
    const Machine m = root.load();
    for (bool v6 : {false, true}) {
      for (const auto &r : v6 ? m.routes6 : m.routes4) {
        n += r.netif == tun &&
             (r.dest == "0.0.0.0/1" || r.dest == "128.0.0.0/1" || r.dest == "::/1" || r.dest == "8000::/1");
      }
    }
    return n;
  };
  ASSERT_EQ(splitRoutes(), 4);
  startHelper();
  // The process and its snapshot must come through the helper's start unchanged; only its split
  // routes are removed.
  EXPECT_TRUE(alive(core));
  EXPECT_EQ(kit::slurp(snap), snapText);
  const std::string l = log();
  EXPECT_NE(l.find("不是本小助手的内核"), std::string::npos) << l;
  EXPECT_NE(l.find("的存活锁被持有:上一个内核还活着,不清理"), std::string::npos) << l;
  // The kernel that holds our lock is alive but nobody manages it: its split routes go.
  EXPECT_EQ(splitRoutes(), 0) << root.load().pretty() << l;
  EXPECT_NE(l.find("兜底清理:删掉仍活着却已放弃的本核内核在 " + tun + " 上的 128.0.0.0/1"), std::string::npos) << l;
}

// Test names may hold only letters, digits and underscores and can't be empty, so neither "" nor
// "refs-use" could serve as a name directly.
INSTANTIATE_TEST_SUITE_P(Netstat, RestoreRoadLayouts, ::testing::Values("", "refs-use"),
                         [](const auto &info) { return std::string(*info.param ? "Before11_3" : "Current"); });

}  // namespace
