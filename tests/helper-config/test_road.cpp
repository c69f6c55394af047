// The real helper as root through its socket, with the stand-in kernel and
// tools on a simulated machine: connect, stop, a kernel that ignores TERM,
// an unasked crash, the system-proxy mode, callers that may not drive the
// tunnel, and the shutdown on TERM.

#include "road_kit.h"

using namespace roadkit;

namespace {

// The start and stop replies are compared as raw text with their closing newline, so key order and
// framing count here; most other checks go through parsed JSON.
TEST_F(Road, ConnectRunsTheAppsDocumentAndStopLetsTheKernelUndoItself) {
  EXPECT_EQ(ask(0, sock, {{"cmd", "start"}, {"config", appDoc}, {"client", "Quillon"}}),
            "{\"ok\":true,\"status\":\"running\"}\n");
  ASSERT_TRUE(waitReady()) << status().dump();
  json st = status();
  // The whole object is compared, so one extra field, such as a stale lastExit, fails the test
  // too.
  EXPECT_EQ(st,
            (json{{"ok", true}, {"status", "running"}, {"phase", "ready"}, {"helper", "37"}, {"owner", "Quillon"}}));
  EXPECT_NE(root.load(), before) << "the kernel took over routes and DNS";
  EXPECT_TRUE(logHas("配置白名单:业务配置里的 geo_dir 已被丢弃:")) << "the app's document provokes its two refusals";
  EXPECT_TRUE(logHas("配置白名单:业务配置里的 tun_mtu 已被丢弃:TUN 的 MTU 由小助手决定"));

  // The kernel got the filtered document and the snapshot path of the trusted state folder.
  const std::vector<json> launches = root.coreLaunches();
  // The single launch is also what ties core-1-config.json below to this start.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["tun_state"], snap);
  const json cfg = json::parse(restorekit::readFile(root.dir() + "/core-1-config.json"));
  // The log lines above show the app's own tun_mtu and geo_dir being dropped, so the values found
  // here must be the helper's replacements.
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
  // The count keeps the loop from passing on an empty request list: switchNode, setMode and stats
  // must leave at least three authorized requests.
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
  // Equality with the bare object also proves that phase and owner are gone after the stop and
  // that an asked stop leaves no lastExit.
  EXPECT_EQ(status(), (json{{"ok", true}, {"status", "stopped"}, {"helper", "37"}}));
}

// A killed kernel cannot undo its own routes and DNS, so machineBack() here tests the helper's
// fallback cleanup, where the connect test tests the kernel's own.
TEST_F(Road, AKernelThatIgnoresTermIsKilledAndTheHelperRestoresTheMachine) {
  root.setCoreScript({{"ignore_term", true}});
  ASSERT_EQ(start(appDoc).value("ok", false), true);
  ASSERT_TRUE(waitReady());
  ASSERT_NE(root.load(), before);
  // The stop is answered with "stopping" before the 2.5 s grace period is over; the end has to be
  // awaited separately.
  EXPECT_EQ(cmd({{"cmd", "stop"}}).value("status", ""), "stopping");
  ASSERT_TRUE(waitStatus("stopped"));
  EXPECT_TRUE(logHas("vesk-core 优雅停止超时(2.5s),强杀 + 兜底清理"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
  EXPECT_EQ(status().value("lastExit", ""), "") << "a kernel the helper killed is no unasked exit";
}

TEST_F(Road, AnUnaskedCrashIsReportedToItsStarterAndCleanedUp) {
  // Uid 65534 becomes the console user, which is what lets a caller other than root start the
  // tunnel here.
  consoleIs(65534);
  ::chmod(sock.c_str(), 0666);  // the stranger below must reach the socket to be refused by uid
  // The kernel dies 300 ms after it is ready, so the test waits for the cleanup's log line;
  // polling for "ready" could miss that short window.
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
  // Still one launch, the crashed one: the refused start never got as far as running a kernel.
  EXPECT_EQ(root.coreLaunches().size(), 1u);
}

// The three stops differ only in the caller. The old owner fails because it has left the console,
// the new console user fails because the tunnel belongs to uid 65534, and root passes both checks.
// The order matters, since the root stop ends the tunnel the first two are tried against.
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
  // A text listen is what selects the system-proxy mode; without it the same document would start
  // a TUN.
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
  // Only the enabled flags are checked, not equality with the earlier machine: a service that had
  // no proxy may keep the helper's address filled in, switched off.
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
  // The pid has been reaped, so the field is cleared to keep later code from signalling or waiting
  // for it again.
  helper = -1;
  // WEXITSTATUS means something only after a normal exit. A helper that simply died of the TERM
  // would fail here, before its code is read.
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(logHas("收到退出信号,停子进程并清理"));
  EXPECT_TRUE(logHas("vesk-core 已优雅停止"));
  EXPECT_TRUE(machineBack()) << root.load().pretty();
}

}  // namespace
