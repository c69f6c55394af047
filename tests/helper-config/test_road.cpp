// The real helper as root through its socket, with the stand-in kernel and
// tools on a simulated machine: connect, stop, a kernel that ignores TERM,
// an unasked crash, the system-proxy mode, callers that may not drive the
// tunnel, and the shutdown on TERM.

#include "restore_kit.h"
#include "standin_kit.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

using fakesys::json;
using fakesys::Machine;
using namespace std::chrono_literals;

namespace {

// One request as uid (a child drops root to be that user), the reply line.
std::string ask(uid_t uid, const std::string &sock, const json &request) {
  const std::string req = request.dump();
  int p[2];
  if (::pipe(p) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) _exit(4);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(p[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

json parsed(const std::string &reply) {
  json j = json::parse(reply, nullptr, false);
  return j.is_discarded() ? json{{"unparsed", reply}} : j;
}

class Road : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  fakesys::Root root{tmp.path("sys")};
  std::string support, runDir, snap, bin, helperBin, console, helperLog, sock;
  std::string appDoc;
  pid_t helper = -1;
  Machine before;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    ::mkdir(tmp.path("sys").c_str(), 0755);
    support = tmp.path("root/Library/Application Support");
    runDir = support + "/Quillon/run";
    std::filesystem::create_directories(support);
    for (const std::string &d : {tmp.path("root"), tmp.path("root/Library"), support}) ::chmod(d.c_str(), 0755);
    snap = runDir + "/state/tun-routes-darwin.json";
    sock = runDir + "/helper.sock";
    bin = tmp.path("bin");
    ::mkdir(bin.c_str(), 0755);
    helperBin = bin + "/vesk-helper";
    std::filesystem::copy_file(VESK_HELPER_TESTBUILD, helperBin);
    std::filesystem::copy_file(QUILLON_CORE_BIN, bin + "/quillon-core");
    ::chmod(helperBin.c_str(), 0755);
    ::chmod((bin + "/quillon-core").c_str(), 0755);
    console = tmp.path("console");
    restorekit::writeFile(console, "", 0644);
    helperLog = tmp.path("helper.log");
    root.save(fakesys::typicalMac());
    before = root.load();
    appDoc = restorekit::readFile(VESK_WL_DATA "/app_kernel_config.json");
    ASSERT_FALSE(appDoc.empty());
    startHelper();
  }
  void TearDown() override {
    if (helper > 0) {
      ::kill(helper, SIGKILL);
      kit::waitExit(helper);
    }
    for (const json &l : root.coreLaunches()) {
      if (l.contains("pid") && l["pid"].is_number_integer()) ::kill(l["pid"].get<int>(), SIGKILL);
    }
    if (HasFailure()) std::fprintf(stderr, "%s\n", log().c_str());
  }

  void startHelper() {
    helper = kit::spawnTestHelper(helperBin, root.dir(), support, FAKESYS_TOOL_DIR, console, helperLog);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(kit::waitFor([&] { return log().find("小助手就绪") != std::string::npos; }, 30s)) << log();
  }
  std::string log() { return kit::slurp(helperLog); }
  bool logHas(const std::string &s) { return log().find(s) != std::string::npos; }

  json cmd(const json &request, uid_t uid = 0) { return parsed(ask(uid, sock, request)); }
  json start(const std::string &config, uid_t uid = 0) {
    return cmd({{"cmd", "start"}, {"config", config}, {"client", "Quillon"}}, uid);
  }
  json status(uid_t uid = 0) { return cmd({{"cmd", "status"}}, uid); }
  bool waitStatus(const std::string &word, uid_t uid = 0, std::chrono::milliseconds limit = 20s) {
    return kit::waitFor([&] { return status(uid).value("status", "") == word; }, limit);
  }
  bool waitReady(uid_t uid = 0) {
    return kit::waitFor([&] { return status(uid).value("phase", "") == "ready"; }, 20s);
  }
  // The simulated machine as the user sees it, without the interfaces' volatile owner fields.
  bool machineBack() {
    return kit::waitFor([&] { return root.load() == before; }, 10s);
  }
  void consoleIs(uid_t uid) {
    ASSERT_EQ(::chown(console.c_str(), uid, uid), 0);
    ASSERT_TRUE(
        kit::waitFor([&] { return logHas("管理 socket 属主已跟随控制台用户 uid=" + std::to_string(uid)); }, 5s));
  }
};

TEST_F(Road, ConnectRunsTheAppsDocumentAndStopLetsTheKernelUndoItself) {
  EXPECT_EQ(ask(0, sock, {{"cmd", "start"}, {"config", appDoc}, {"client", "Quillon"}}),
            "{\"ok\":true,\"status\":\"running\"}\n");
  ASSERT_TRUE(waitReady()) << status().dump();
  json st = status();
  EXPECT_EQ(st,
            (json{{"ok", true}, {"status", "running"}, {"phase", "ready"}, {"helper", "37"}, {"owner", "Quillon"}}));
  EXPECT_NE(root.load(), before) << "the kernel took over routes and DNS";
  EXPECT_TRUE(logHas("配置白名单:业务配置里的 geo_dir 已被丢弃:")) << "the app's document provokes its two refusals";
  EXPECT_TRUE(logHas("配置白名单:业务配置里的 tun_mtu 已被丢弃:TUN 的 MTU 由小助手决定"));

  // The kernel got the filtered document and the snapshot path of the trusted state folder.
  const std::vector<json> launches = root.coreLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["tun_state"], snap);
  const json cfg = json::parse(restorekit::readFile(root.dir() + "/core-1-config.json"));
  EXPECT_EQ(cfg["tun_mtu"], 9000);
  EXPECT_EQ(cfg["geo_dir"], support + "/Quillon/geo");
  EXPECT_EQ(cfg["dns"]["fake_ip_state_path"], runDir + "/state/fakeip");
  EXPECT_EQ(cfg["external_controller_unix"], runDir + "/control.sock");
  EXPECT_EQ(cfg["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(log().find(cfg["secret"].get<std::string>()), std::string::npos) << "the secret is never logged";

  // The controller verbs reach the kernel with its secret.
  EXPECT_EQ(cmd({{"cmd", "switchNode"}, {"arg", "US Reality"}}).value("ok", false), true);
  EXPECT_EQ(cmd({{"cmd", "setMode"}, {"arg", "global"}}).value("ok", false), true);
  const json stats = cmd({{"cmd", "stats"}});
  EXPECT_EQ(stats.value("ok", false), true);
  EXPECT_NE(stats.value("data", "").find(','), std::string::npos) << stats.dump();
  int authorized = 0;
  for (const json &r : root.coreRequests()) {
    EXPECT_EQ(r["auth"], "ok") << r.dump();
    ++authorized;
  }
  EXPECT_GE(authorized, 3);

  EXPECT_EQ(ask(0, sock, {{"cmd", "stop"}, {"client", "Quillon"}}), "{\"ok\":true,\"status\":\"stopping\"}\n");
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(logHas("vesk-core 已优雅停止"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_EQ(status(), (json{{"ok", true}, {"status", "stopped"}, {"helper", "37"}}));
}

TEST_F(Road, AKernelThatIgnoresTermIsKilledAndTheHelperRestoresTheMachine) {
  root.setCoreScript({{"ignore_term", true}});
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  ASSERT_NE(root.load(), before);
  EXPECT_EQ(cmd({{"cmd", "stop"}}).value("status", ""), "stopping");
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(logHas("vesk-core 优雅停止超时(2.5s),强杀 + 兜底清理"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_EQ(status().value("lastExit", ""), "") << "a kernel the helper killed is no unasked exit";
}

TEST_F(Road, AnUnaskedCrashIsReportedToItsStarterAndCleanedUp) {
  consoleIs(65534);
  ::chmod(sock.c_str(), 0666);  // the stranger below must reach the socket to be refused by uid
  root.setCoreScript({{"exit_at", "ready"}, {"exit_after_ms", 300}, {"signal", 9}});
  ASSERT_EQ(start(appDoc, 65534).value("ok", false), true);
  ASSERT_TRUE(kit::waitFor([&] { return logHas("清理上一次内核崩溃残留的路由/DNS"); }, 20s));
  ASSERT_TRUE(waitStatus("stopped", 65534));  // the crash cleanup has given the gate back
  json mine = status(65534);
  EXPECT_EQ(mine.value("status", ""), "stopped");
  EXPECT_EQ(mine.value("lastExit", ""), "core_killed");
  EXPECT_EQ(mine.value("lastExitOwner", ""), "Quillon");
  EXPECT_NE(mine.value("lastExitMsg", "").find("信号 9 killed"), std::string::npos) << mine.dump();
  EXPECT_FALSE(status(0).contains("lastExit")) << "only the uid that started it sees it";
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  // A stranger at another uid is refused before anything runs.
  json stranger = cmd({{"cmd", "start"}, {"config", appDoc}}, 65533);
  EXPECT_EQ(stranger.value("code", ""), "unauthorized");
  EXPECT_EQ(root.coreLaunches().size(), 1u);
}

TEST_F(Road, RootStopsATunnelWhoseOwnerLeftTheConsole) {
  consoleIs(65534);
  ASSERT_EQ(start(appDoc, 65534).value("ok", false), true);
  ASSERT_TRUE(waitReady(65534));
  consoleIs(65533);  // another user logs in; the owner is no longer at the console
  ::chmod(sock.c_str(), 0666);
  EXPECT_EQ(cmd({{"cmd", "stop"}}, 65534).value("code", ""), "unauthorized");
  EXPECT_EQ(cmd({{"cmd", "stop"}}, 65533).value("code", ""), "foreign_owner");
  EXPECT_EQ(cmd({{"cmd", "stop"}}, 0), (json{{"ok", true}, {"status", "stopping"}}));
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_EQ(start(appDoc, 65533).value("ok", false), true) << "the new console user may connect now";
}

TEST_F(Road, SystemProxyModePointsTheProxiesAtTheKernelAndGivesThemBack) {
  json doc = json::parse(appDoc);
  doc["listen"] = "127.0.0.1:17890";
  ASSERT_EQ(start(doc.dump()).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  Machine m = root.load();
  const fakesys::Service *wifi = m.service("Wi-Fi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->web.server, "127.0.0.1");
  EXPECT_TRUE(wifi->web.enabled);
  EXPECT_TRUE(logHas("(模式=代收点)"));
  EXPECT_EQ(m.routes4, before.routes4) << "no TUN in this mode";
  ASSERT_EQ(cmd({{"cmd", "stop"}}).value("ok", false), true);
  ASSERT_TRUE(waitStatus("stopped"));
  const Machine after = root.load();
  for (const fakesys::Service &s : after.services) {
    EXPECT_FALSE(s.web.enabled) << s.name;
    EXPECT_FALSE(s.secure.enabled) << s.name;
  }
}

TEST_F(Road, TermToTheHelperStopsTheKernelAndExitsZero) {
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  ::kill(helper, SIGTERM);
  const int st = kit::waitExit(helper, 10s);
  helper = -1;
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(logHas("收到退出信号,停子进程并清理"));
  EXPECT_TRUE(logHas("vesk-core 已优雅停止"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
}

}  // namespace
