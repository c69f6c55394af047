// Conformance of the stand-in kernel: start phases, the liveness lock and the snapshot, the
// changes it makes to the machine and undoes on TERM, the fixed exit statuses, and the control
// API's status codes and bodies, spoken to with libcurl over the Unix socket as the helper does.
#include "standin_kit.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using fakesys::json;
using fakesys::Machine;

namespace {

// Runs the kernel binary as a child process against a machine model kept in a temporary directory,
// and compares that model before, during and after the run. The fixture prepares the directories,
// a typical machine and a config; a test may then add a script that changes the child's behaviour,
// which has to be in place before start. Progress is read from the child's log, and API requests
// are sent once the ready phase shows there. Whoever waits for the child's end sets pid back to
// -1, so that TearDown does not signal a process that is gone.
const char *kSecret = "3f8bd1fde7f857349d0b33aafc26b197";

// One server is an IPv4 address, one a host name and one an IPv6 address. Just the two literal
// addresses become exclusion routes, one for each family, and the route lists and counts expected
// below depend on that. Tests that need another config change the copy returned here.
json baseConfig(const std::string &dir) {
  return {
      {"outbounds",
       {{{"type", "trojan"}, {"name", "HK 1"}, {"server", "203.0.113.10"}, {"port", 443}},
        {{"type", "vless"}, {"name", "JP/2"}, {"server", "jp.example"}, {"port", 443}},
        {{"type", "anytls"}, {"name", "US 3"}, {"server", "2001:db8::7"}, {"port", 443}}}},
      {"groups",
       {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", {"HK 1", "JP/2", "US 3"}}, {"default", "HK 1"}}}},
      {"mode", "rule"},
      {"auto_detect_interface", true},
      {"tun_mtu", 9000},
      {"secret", kSecret},
      {"external_controller_unix", dir + "/run/control.sock"},
      {"tun",
       {{"name", "utun"},
        {"address", "198.51.100.73/30"},
        {"address_v6", "fdd8:5c1e:6b34::1/126"},
        {"auto_route", true},
        {"stack", "gvisor"},
        {"dns_hijack", "198.51.100.73"}}},
  };
}

// It has default routes of both families, so exclusion routes of both appear.
Machine startMachine() { return fakesys::typicalMac(); }

// Write callback for libcurl. It appends because a body may arrive in several pieces, and returns
// the full byte count because any other number would abort the transfer. The out pointer must be
// the std::string set as CURLOPT_WRITEDATA.
size_t collect(char *p, size_t s, size_t n, void *out) {
  static_cast<std::string *>(out)->append(p, s * n);
  return s * n;
}

// If no HTTP answer arrives, status stays 0 and rc gives the reason.
struct Reply {
  long status = 0;
  std::string body;
  CURLcode rc = CURLE_OK;
};

// Looks after one child at a time. A pid above zero means that TearDown still has to kill and reap
// it; a test that starts a second kernel must wait for that one itself.
class Kernel : public ::testing::Test {
 protected:
  // Can be called again within a test to put back the machine and the config: the results of mkdir
  // are ignored, so existing directories do no harm. It does not clear the log.
  void SetUp() override {
    mkdir((tmp.dir + "/run").c_str(), 0755);
    mkdir((tmp.dir + "/run/state").c_str(), 0700);
    tmp.root().save(startMachine());
    snap = tmp.dir + "/run/state/tun-routes-darwin.json";
    cfgPath = tmp.dir + "/run/vesk-config.json";
    logPath = tmp.dir + "/run/vesk-core.log";
    writeConfig(baseConfig(tmp.dir));
  }
  // Uses KILL because a child scripted to ignore TERM would never end and the wait would hang.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      kit::waitExit(pid);
    }
  }
  void writeConfig(const json &cfg) { std::ofstream(cfgPath) << cfg.dump(); }
  // Only launches the child, so the caller must go on with a wait for a log line or for the exit.
  // The assertion leaves this method on failure, not the calling test.
  void start(bool withSnapshot = true) {
    std::vector<std::string> env = {"VESK_FAKESYS=" + tmp.dir};
    if (withSnapshot) env.push_back("VESK_DARWIN_TUN_STATE=" + snap);
    pid = kit::spawnLogged(QUILLON_CORE_BIN, {"-c", cfgPath}, kit::envWith(env), logPath);
    ASSERT_GT(pid, 0);
  }
  bool logHas(const std::string &text) { return kit::slurp(logPath).find(text) != std::string::npos; }
  void waitReady() {
    // The line feed is part of the search text, so a half-written line does not count, nor does
    // raw text that merely begins with the same words.
    ASSERT_TRUE(kit::waitFor([&] { return logHas("[phase] ready\n"); })) << kit::slurp(logPath);
  }
  // Returns the raw wait status, which callers take apart with WIFEXITED, WEXITSTATUS or
  // WIFSIGNALED. It blocks until the child has ended, so it does not suit a signal that the child
  // ignores.
  int stop(int sig = SIGTERM) {
    kill(pid, sig);
    int st = kit::waitExit(pid);
    pid = -1;
    return st;
  }
  // Whether some live process holds the liveness lock.
  bool lockHeld() {
    // Opened without O_CREAT, so a missing lock file reads as not held and the probe does not
    // create one.
    int fd = open((snap + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes flock fail with EWOULDBLOCK when another process has the lock, instead of
    // waiting for it. If the probe gets the lock itself, the close below releases it again.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }
  // Keeps what follows the last phase mark of each line. The mark is 8 characters long, hence the
  // offset, and anything logged before it on the line drops out.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    std::istringstream in(kit::slurp(logPath));
    std::string line;
    while (std::getline(in, line))
      if (auto p = line.rfind("[phase] "); p != std::string::npos) out.push_back(line.substr(p + 8));
    return out;
  }
  // Sends one request over a new connection. The socket path decides where it goes, so the host in
  // the URL is just a name. An empty secret leaves out the Authorization header, which is how a
  // missing one is tested, and an empty body sends no content type.
  Reply call(const std::string &method, const std::string &path, const std::string &body = "",
             const std::string &secret = kSecret) {
    Reply r;
    CURL *c = curl_easy_init();
    std::string sock = tmp.dir + "/run/control.sock";
    std::string url = "http://vesk-core" + path;
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Replaces the method word only. Setting POSTFIELDS below would otherwise turn a PUT or PATCH
    // into a POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_slist *h = nullptr;
    if (!secret.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + secret).c_str());
    if (!body.empty()) {
      h = curl_slist_append(h, "Content-Type: application/json");
      // libcurl keeps the pointer and does not copy the text, so body has to outlive the transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    r.rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The list stays in use during the transfer, so it can be freed only after curl_easy_perform
    // has returned.
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return r;
  }

  kit::TempRoot tmp;
  std::string snap, cfgPath, logPath;
  pid_t pid = -1;
};

// The environment adds no VESK_FAKESYS, and the kernel must then end with status 1, name the
// variable in its log and leave the machine as it was.
TEST_F(Kernel, RefusesWithoutATestRoot) {
  pid = kit::spawnLogged(QUILLON_CORE_BIN, {"-c", cfgPath}, kit::envWith({}), logPath);
  int st = kit::waitExit(pid);
  pid = -1;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_TRUE(logHas("VESK_FAKESYS")) << kit::slurp(logPath);
  EXPECT_EQ(tmp.root().load(), startMachine());
}

TEST_F(Kernel, StartsInPhasesWritesItsSnapshotAndUndoesEverythingOnTerm) {
  Machine before = tmp.root().load();
  start();
  waitReady();
  EXPECT_EQ(phases(), (std::vector<std::string>{"load-config", "prepare", "create-adapter", "resolve-servers",
                                                "install-routes", "ready"}));
  EXPECT_TRUE(lockHeld());

  // The snapshot: two-space JSON in its key order, mode 0600, owned by the kernel's user.
  struct stat st {};
  // lstat does not follow symbolic links, so the check below shows that the path itself is a
  // regular file.
  ASSERT_EQ(lstat(snap.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::string text = kit::slurp(snap);
  // ordered_json keeps the keys in file order, whereas nlohmann's default type sorts them. Both
  // the comparison with the dumped text and the list of keys need the file's order.
  auto s = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, s.dump(2) + "\n");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kernel", "pid", "started_at", "tun_name", "dns_addr", "routes",
                                            "dns"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["kernel"], "vesk-darwin-tun");
  EXPECT_EQ(s["pid"], pid);
  EXPECT_EQ(s["tun_name"], "utun0");
  EXPECT_EQ(s["dns_addr"], "198.51.100.73");
  // The server given by host name has no route here. The IPv6 gateway is a link-local address,
  // which is valid on one link only, so it carries the interface as %en0.
  EXPECT_EQ(
      s["routes"].dump(),
      R"([{"kind":"host","dest":"203.0.113.10","gateway":"192.168.1.1","iface":"en0"},)"
      R"({"kind":"host","dest":"2001:db8::7","gateway":"fe80::a691:b1ff:fe2c:3d4e%en0","iface":"en0","v6":true}])");
  // Wi-Fi had no servers of its own, so its record has no servers key, and undoing it means
  // clearing the list. The other service records the two servers to put back.
  EXPECT_EQ(s["dns"].dump(),
            R"([{"service":"Wi-Fi"},{"service":"USB 10/100/1000 LAN","servers":["192.168.1.1","8.8.8.8"]}])");
  for (const auto &e : std::filesystem::directory_iterator(tmp.dir + "/run/state"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";

  // What the machine shows while it runs.
  Machine up = tmp.root().load();
  const fakesys::Interface *tun = up.interface("utun0");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->inet, (std::vector<fakesys::Inet4>{{"198.51.100.73", 30, "198.51.100.73", ""}}));
  EXPECT_EQ(tun->inet6, (std::vector<fakesys::Inet6>{{"fdd8:5c1e:6b34::1", 126}}));
  EXPECT_EQ(tun->mtu, 9000);
  // Compares whole route records, so a wrong flag, gateway or interface counts as a missing route.
  auto has = [&](const std::vector<fakesys::Route> &t, fakesys::Route r) {
    return std::find(t.begin(), t.end(), r) != t.end();
  };
  EXPECT_TRUE(has(up.routes4, {"0.0.0.0/1", "utun0", "USc", "utun0", ""}));
  EXPECT_TRUE(has(up.routes4, {"128.0.0.0/1", "utun0", "USc", "utun0", ""}));
  EXPECT_TRUE(has(up.routes6, {"::/1", "utun0", "USc", "utun0", ""}));
  EXPECT_TRUE(has(up.routes6, {"8000::/1", "utun0", "USc", "utun0", ""}));
  // A /32 is more specific than the /1 pair, so traffic to the proxy server leaves through en0 and
  // does not loop back into the tunnel.
  EXPECT_TRUE(has(up.routes4, {"203.0.113.10/32", "192.168.1.1", "UGHS", "en0", ""}));
  EXPECT_EQ(up.services[0].dns, std::vector<std::string>{"198.51.100.73"});
  EXPECT_EQ(up.services[1].dns, std::vector<std::string>{"198.51.100.73"});
  EXPECT_EQ(up.services[2].dns, std::vector<std::string>{}) << "a disabled service keeps its DNS";

  int status = stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tmp.root().load(), before) << tmp.root().load().pretty();
  EXPECT_FALSE(std::filesystem::exists(snap));
  // A lock belongs to the file, not to its name. If the file were deleted and made anew, two
  // kernels could each lock a different file under the same path.
  EXPECT_TRUE(std::filesystem::exists(snap + ".lock")) << "the lock file stays";
  EXPECT_FALSE(lockHeld());
  EXPECT_FALSE(std::filesystem::exists(tmp.dir + "/run/control.sock"));
}

// After a KILL the utun goes with its process, as on macOS; the exclusion routes and the DNS
// servers stay, and the snapshot tells exactly how to undo them with the tools.
TEST_F(Kernel, KillLeavesWhatTheSnapshotRecordsAndTheToolsCanUndoIt) {
  Machine before = tmp.root().load();
  start();
  waitReady();
  int status = stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The system drops the lock when its holder dies. A snapshot without a held lock is thus the
  // sign of a run that ended without undoing its changes.
  EXPECT_FALSE(lockHeld());
  ASSERT_TRUE(std::filesystem::exists(snap));
  Machine after = tmp.root().load();
  EXPECT_FALSE(after.interface("utun0"));
  for (const auto *t : {&after.routes4, &after.routes6})
    for (const auto &r : *t) EXPECT_NE(r.netif, "utun0") << r.dest;
  EXPECT_EQ(after.services[0].dns, std::vector<std::string>{"198.51.100.73"});

  // Undo with the arguments the helper's cleanup derives from each record.
  auto env = kit::envWith({"VESK_FAKESYS=" + tmp.dir});
  auto tool = [&](const std::string &name, std::vector<std::string> args) {
    return kit::run(std::string(FAKESYS_TOOL_DIR) + "/" + name, std::move(args), env, tmp.dir);
  };
  json s = json::parse(kit::slurp(snap));
  for (const auto &r : s["routes"]) {
    std::vector<std::string> args = {"-n", "delete"};
    if (r.value("v6", false)) args.push_back("-inet6");
    // The defaults cover keys that a record may lack, such as gateway on a route that goes
    // straight to an interface.
    std::string kind = r["kind"], gw = r.value("gateway", ""), iface = r.value("iface", "");
    if (kind == "scoped-default") {
      args.insert(args.end(), {"-ifscope", iface, "default", gw});
    } else {
      args.insert(args.end(), {kind == "host" ? "-host" : "-net", r["dest"].get<std::string>()});
      if (!gw.empty()) args.push_back(gw);
      else args.insert(args.end(), {"-interface", iface});
    }
    auto res = tool("route", args);
    EXPECT_EQ(res.exitCode(), 0) << res.out << res.err;
  }
  for (const auto &d : s["dns"]) {
    std::string svc = d["service"];
    // Before the restore, the service must still show the kernel's own DNS address; putting back
    // old servers over some other value would undo a later change.
    EXPECT_EQ(tool("networksetup", {"-getdnsservers", svc}).out, s["dns_addr"].get<std::string>() + "\n");
    std::vector<std::string> args = {"-setdnsservers", svc};
    auto servers = d.value("servers", std::vector<std::string>{});
    // networksetup clears the list when given the word Empty in place of addresses.
    if (servers.empty()) args.push_back("Empty");
    args.insert(args.end(), servers.begin(), servers.end());
    EXPECT_EQ(tool("networksetup", args).exitCode(), 0);
  }
  EXPECT_EQ(tmp.root().load(), before) << tmp.root().load().pretty();
}

TEST_F(Kernel, ScriptedRoutesAreRecordedAsAdded) {
  tmp.root().setCoreScript(
      {{"routes",
        {{{"kind", "net"}, {"dest", "10.8.0.0/16"}, {"gateway", "192.168.1.1"}, {"iface", "en0"}},
         {{"kind", "scoped-default"}, {"dest", "default"}, {"gateway", "192.168.1.1"}, {"iface", "en0"}},
         {{"kind", "net"}, {"dest", "fd00:1::/64"}, {"iface", "en0"}, {"v6", true}}}},
       {"hijack_dns", false}});
  Machine before = tmp.root().load();
  start();
  waitReady();
  auto rows =
      kit::run(std::string(FAKESYS_TOOL_DIR) + "/netstat", {"-rn"}, kit::envWith({"VESK_FAKESYS=" + tmp.dir}), tmp.dir)
          .out;
  EXPECT_NE(rows.find("\n10.8/16            192.168.1.1        UGSc"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\ndefault            192.168.1.1        UGScI"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\nfd00:1::/64                             en0                                     USc"),
            std::string::npos)
      << rows;
  json s = json::parse(kit::slurp(snap));
  EXPECT_EQ(s["routes"].size(), 5u) << "two servers given as addresses, three scripted";
  EXPECT_FALSE(s.contains("dns"));
  EXPECT_EQ(tmp.root().load().services, before.services);
  EXPECT_EQ(WEXITSTATUS(stop()), 0);
  EXPECT_EQ(tmp.root().load(), before);
}

// The hold comes after the adapter is made and before the routes are installed, so TERM meets a
// half-changed machine and must undo just that part.
TEST_F(Kernel, TermUndoesAnUnfinishedStartToo) {
  tmp.root().setCoreScript({{"hold_at", "resolve-servers"}});
  Machine before = tmp.root().load();
  start();
  ASSERT_TRUE(kit::waitFor([&] { return logHas("holding at resolve-servers"); }));
  EXPECT_TRUE(tmp.root().load().interface("utun0"));
  EXPECT_EQ(WEXITSTATUS(stop(SIGTERM)), 0);
  EXPECT_EQ(tmp.root().load(), before);
}

TEST_F(Kernel, SecondKernelOnTheSameSnapshotIsRefused) {
  start();
  waitReady();
  std::string log2 = tmp.dir + "/second.log";
  json cfg = baseConfig(tmp.dir);
  // A socket of its own rules out a clash over the control socket, so the shared snapshot path is
  // what the second kernel is refused for.
  cfg["external_controller_unix"] = tmp.dir + "/run/control2.sock";
  std::ofstream(tmp.dir + "/cfg2.json") << cfg.dump();
  pid_t p2 = kit::spawnLogged(QUILLON_CORE_BIN, {"-c", tmp.dir + "/cfg2.json"},
                              kit::envWith({"VESK_FAKESYS=" + tmp.dir, "VESK_DARWIN_TUN_STATE=" + snap}), log2);
  // This child has to be reaped here, since TearDown knows only the first one.
  int st = kit::waitExit(p2);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(kit::slurp(log2).find("is held by another kernel"), std::string::npos) << kit::slurp(log2);
  EXPECT_TRUE(std::filesystem::exists(snap)) << "the refused kernel must not touch the live one's snapshot";
  EXPECT_TRUE(lockHeld());
}

// Ends the kernel at a chosen phase by status or by signal. At ready, status 0 undoes the changes,
// while status 2 and signal 11 leave routes and DNS behind. The ends before the routes are
// installed leave the machine as it was.
TEST_F(Kernel, ScriptedEndsGiveTheFixedStatuses) {
  struct Case {
    json script;
    std::string lastPhase;
    int exit;    // -1: ended by `signal`
    int signal;
    bool machineChanged;
  };
  const std::vector<Case> cases = {
      {{{"exit_at", "create-adapter"}, {"exit_code", 75}}, "create-adapter", 75, 0, false},
      {{{"exit_at", "prepare"}, {"exit_code", 1}}, "prepare", 1, 0, false},
      {{{"exit_at", "ready"}, {"exit_code", 2}}, "ready", 2, 0, true},
      {{{"exit_at", "ready"}, {"signal", 11}}, "ready", -1, 11, true},
      {{{"exit_at", "ready"}, {"exit_code", 0}}, "ready", 0, 0, false},
      // Dying before its routes, it leaves nothing: the utun goes with the process.
      {{{"exit_at", "install-routes"}, {"signal", 9}}, "install-routes", -1, 9, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script.dump());
    // Gives each row an unchanged machine to start from, because some rows leave changes behind.
    SetUp();
    Machine before = tmp.root().load();
    tmp.root().setCoreScript(c.script);
    start();
    // No signal is sent here: the script itself brings the kernel to its end.
    int st = kit::waitExit(pid);
    pid = -1;
    if (c.exit >= 0) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.exit);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), c.signal);
    }
    EXPECT_EQ(phases().back(), c.lastPhase);
    EXPECT_EQ(tmp.root().load() != before, c.machineChanged);
    // The phases are read from this file, so the next row must not find the lines of this one.
    std::filesystem::remove(logPath);
  }
}

TEST_F(Kernel, TakenTunAddressExitsWith76) {
  tmp.root().update([](Machine &m) { m.interfaces[1].inet.push_back({"198.51.100.74", 30, "", ""}); });
  // Taken after the address was added, so the comparison at the end expects that address to
  // remain.
  Machine before = tmp.root().load();
  start();
  int st = kit::waitExit(pid);
  pid = -1;
  EXPECT_EQ(WEXITSTATUS(st), 76);
  EXPECT_EQ(phases().back(), "create-adapter");
  EXPECT_EQ(tmp.root().load(), before);
}

TEST_F(Kernel, IgnoreTermNeedsKill) {
  tmp.root().setCoreScript({{"ignore_term", true}});
  start();
  waitReady();
  // Sent directly, because stop would wait for an exit that does not come.
  kill(pid, SIGTERM);
  // The log line proves that the signal has arrived. Without this wait, the next check could pass
  // just because the child had not handled it yet.
  ASSERT_TRUE(kit::waitFor([&] { return logHas("ignoring signal 15"); }));
  // A result of -1 means that the time ran out with the child still alive.
  EXPECT_EQ(kit::waitExit(pid, std::chrono::milliseconds(200)), -1);
  EXPECT_TRUE(WIFSIGNALED(stop(SIGKILL)));
}

TEST_F(Kernel, RawLogAndPhaseOverrides) {
  tmp.root().setCoreScript(
      {{"phases", {"load-config", "prepare"}},
       {"raw_log",
        {{{"at", "start"}, {"text", "x"}, {"repeat", 1000}}, {{"at", "prepare"}, {"text", "INFO [phase] ready"}}}},
       {"hold_at", "prepare"}});
  start();
  ASSERT_TRUE(kit::waitFor([&] { return logHas("holding at prepare"); }));
  std::string log = kit::slurp(logPath);
  // The start text comes ahead of the kernel's own first line, so the 1000 repeated characters
  // fill the beginning of the log.
  EXPECT_EQ(log.substr(0, 1000), std::string(1000, 'x'));
  // The digits belong to the next thing logged, which runs on in the same line. A reader that
  // looks for the phase without its line end would take this for a real ready.
  EXPECT_NE(log.find("INFO [phase] ready20"), std::string::npos) << "the raw text has no line feed of its own";
  stop();
}

// Tries text that is not valid JSON, JSON that is not an object, and an object without
// auto_detect_interface. All three stop in the first phase, before anything on the machine is
// changed.
TEST_F(Kernel, RefusedConfigurationEndsAfterLoadConfig) {
  json noDetect = baseConfig(tmp.dir);
  noDetect.erase("auto_detect_interface");
  for (std::string text : {std::string("[1,2"), std::string("[]"), noDetect.dump()}) {
    // Written directly because writeConfig takes parsed JSON, which cannot hold the cut-off text.
    std::ofstream(cfgPath) << text;
    std::filesystem::remove(logPath);
    start();
    int st = kit::waitExit(pid);
    pid = -1;
    EXPECT_EQ(WEXITSTATUS(st), 1) << text;
    EXPECT_EQ(phases(), std::vector<std::string>{"load-config"}) << text;
  }
  EXPECT_EQ(tmp.root().load(), startMachine());
}

// Without a tun section the adapter and route phases drop out and no snapshot appears. The lock is
// still taken, so it shows a live kernel in this mode too.
TEST_F(Kernel, ProxyModeHasNoAdapterRoutesOrSnapshot) {
  json cfg = baseConfig(tmp.dir);
  cfg.erase("tun");
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener.
  cfg["listen"] = "127.0.0.1:0";
  writeConfig(cfg);
  Machine before = tmp.root().load();
  start();
  waitReady();
  EXPECT_EQ(phases(), (std::vector<std::string>{"load-config", "prepare", "resolve-servers", "ready"}));
  EXPECT_EQ(tmp.root().load(), before);
  EXPECT_FALSE(std::filesystem::exists(snap));
  EXPECT_TRUE(lockHeld());
  EXPECT_EQ(call("GET", "/traffic").status, 200);
  EXPECT_EQ(WEXITSTATUS(stop()), 0);
}

// The rows run in order against one kernel, and later rows read back what earlier ones set, so
// their order matters. The two refused requests do not advance the traffic counters: the first
// accepted one gets the starting values, and the second adds one step, 1000 + 2048 = 3048 up and
// 5000 + 1024 = 6024 down.
TEST_F(Kernel, ControlApiAnswersAsTheHelperExpects) {
  tmp.root().setCoreScript({{"traffic", {{"up", 1000}, {"down", 5000}}},
                            {"traffic_step", {{"up", 2048}, {"down", 1024}}},
                            {"delays", {{"JP/2", 120}, {"US 3", "timeout"}}},
                            {"delay_default_ms", 60}});
  start();
  waitReady();
  // The inner URL is percent-encoded so that its own punctuation does not break the query. HK 1
  // has no scripted delay and gets the default of 60, JP/2 gets its 120, and US 3 is scripted to
  // time out, which gives 504.
  const std::string probe = "/delay?timeout=10000&url=http%3A%2F%2Fprobe.example%2Fgenerate_204";
  struct Case {
    std::string method, path, body, secret;
    long status;
    std::string reply;  // exact body; "" for none
  };
  // The slash in JP/2 travels as %2F, or it would split the path. Choosing a node fills both fixed
  // and now, while choosing auto or sending DELETE empties fixed and sets now to auto. A delay
  // request without a timeout gets 400.
  const std::vector<Case> cases = {
      {"GET", "/traffic", "", "", 401, R"({"message":"Unauthorized"})"},
      {"GET", "/traffic", "", "wrong", 401, R"({"message":"Unauthorized"})"},
      {"GET", "/traffic", "", kSecret, 200, "{\"down\":5000,\"up\":1000}\n"},
      {"GET", "/traffic", "", kSecret, 200, "{\"down\":6024,\"up\":3048}\n"},
      {"GET", "/group/proxy", "", kSecret, 200, R"({"all":["HK 1","JP/2","US 3","auto"]})"},
      {"GET", "/group/other", "", kSecret, 404, R"({"message":"Resource not found"})"},
      {"GET", "/proxies/proxy", "", kSecret, 200,
       R"({"all":["HK 1","JP/2","US 3"],"fixed":"HK 1","name":"proxy","now":"HK 1","type":"Selector"})"},
      {"PUT", "/proxies/proxy", R"({"name":"JP/2"})", kSecret, 204, ""},
      {"GET", "/proxies/proxy", "", kSecret, 200,
       R"({"all":["HK 1","JP/2","US 3"],"fixed":"JP/2","name":"proxy","now":"JP/2","type":"Selector"})"},
      {"PUT", "/proxies/proxy", R"({"name":"Nowhere"})", kSecret, 400,
       R"({"message":"Selector update error: proxy not exist"})"},
      {"PUT", "/proxies/proxy", R"({"nom":"x"})", kSecret, 400, R"({"message":"Body invalid"})"},
      {"PUT", "/proxies/proxy", R"({"name":"auto"})", kSecret, 204, ""},
      {"GET", "/proxies/proxy", "", kSecret, 200,
       R"({"all":["HK 1","JP/2","US 3"],"fixed":"","name":"proxy","now":"auto","type":"Selector"})"},
      {"PUT", "/proxies/proxy", R"({"name":"US 3"})", kSecret, 204, ""},
      {"DELETE", "/proxies/proxy", "", kSecret, 204, ""},
      {"GET", "/proxies/proxy", "", kSecret, 200,
       R"({"all":["HK 1","JP/2","US 3"],"fixed":"","name":"proxy","now":"auto","type":"Selector"})"},
      {"PATCH", "/configs", R"({"mode":"global"})", kSecret, 204, ""},
      {"GET", "/configs", "", kSecret, 200, R"({"mode":"global"})"},
      {"PATCH", "/configs", R"({"mode":"sideways"})", kSecret, 400, R"({"message":"Body invalid"})"},
      {"GET", "/proxies/HK%201" + probe, "", kSecret, 200, R"({"delay":60})"},
      {"GET", "/proxies/JP%2F2" + probe, "", kSecret, 200, R"({"delay":120})"},
      {"GET", "/proxies/US%203" + probe, "", kSecret, 504, R"({"message":"Timeout"})"},
      {"GET", "/proxies/Nowhere" + probe, "", kSecret, 404, R"({"message":"Resource not found"})"},
      {"GET", "/proxies/HK%201/delay?url=http%3A%2F%2Fp%2Fgenerate_204", "", kSecret, 400,
       R"({"message":"Body invalid"})"},
      {"GET", "/proxies/auto", "", kSecret, 200,
       R"({"all":["HK 1","JP/2","US 3"],"fixed":"","name":"auto","now":"HK 1","type":"URLTest"})"},
      {"GET", "/nothing", "", kSecret, 404, R"({"message":"Resource not found"})"},
  };
  for (const auto &c : cases) {
    auto r = call(c.method, c.path, c.body, c.secret);
    EXPECT_EQ(r.rc, CURLE_OK) << c.method << " " << c.path;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
  }
  // Every request is journalled, the secret itself never.
  auto journal = tmp.root().coreRequests();
  // The indexes below are row numbers of the table: 7 is the first PUT and 20 the JP/2 probe. A
  // row added before them shifts them.
  ASSERT_EQ(journal.size(), cases.size());
  EXPECT_EQ(journal[0]["auth"], "missing");
  EXPECT_EQ(journal[1]["auth"], "wrong");
  EXPECT_EQ(journal[2]["auth"], "ok");
  EXPECT_EQ(journal[7]["method"], "PUT");
  EXPECT_EQ(journal[7]["target"], "/proxies/proxy");
  EXPECT_EQ(journal[7]["body"], R"({"name":"JP/2"})");
  EXPECT_EQ(journal[20]["target"], "/proxies/JP%2F2" + probe);
  // Searches the raw journal file, so the secret would be found in whichever field it ended up.
  EXPECT_EQ(kit::slurp(tmp.dir + "/core-requests.jsonl").find(kSecret), std::string::npos);
  stop();
}

// Write callback that keeps the chunk and returns 0 once a line feed has come. libcurl treats the
// short count as an error and ends the transfer, which is how a reader gets out of an endless
// answer.
size_t firstLineOnly(char *p, size_t s, size_t n, void *out) {
  auto *body = static_cast<std::string *>(out);
  body->append(p, s * n);
  return body->find('\n') == std::string::npos ? s * n : 0;  // stop at the first line
}

// Keeps one curl handle for all its requests, since call makes a new handle, and so a new
// connection, each time.
TEST_F(Kernel, ConnectionsStayOpenAndTrafficCanStream) {
  tmp.root().setCoreScript({{"traffic_stream", true}, {"traffic", {{"up", 7}, {"down", 9}}}});
  start();
  waitReady();
  std::string sock = tmp.dir + "/run/control.sock";
  std::string auth = std::string("Authorization: Bearer ") + kSecret;
  curl_slist *h = curl_slist_append(nullptr, auth.c_str());
  CURL *c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  for (int i = 0; i < 3; ++i) {
    // collect appends, so the previous answer has to be cleared first.
    body.clear();
    curl_easy_setopt(c, CURLOPT_URL, "http://vesk-core/group/proxy");
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    long fresh = -1;
    // Counts the connections opened for the last transfer: 1 for the first request, then 0 as long
    // as the kernel keeps the connection open.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &fresh);
    EXPECT_EQ(fresh, i == 0 ? 1 : 0) << "request " << i << " should reuse the open connection";
  }
  // A streamed /traffic sends one line per sample and never ends on its own.
  body.clear();
  curl_easy_setopt(c, CURLOPT_URL, "http://vesk-core/traffic");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, firstLineOnly);
  // The write error is the expected end, caused by the callback. If no full line came, the
  // time-out would end the transfer with a different code.
  EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
  EXPECT_EQ(body, "{\"down\":9,\"up\":7}\n");
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  stop();
}

TEST_F(Kernel, RefusedAutoAndProbeSleeps) {
  tmp.root().setCoreScript({{"refuse_auto", true}, {"delays", {{"JP/2", {{"delay", 30}, {"sleep_ms", 50}}}}}});
  start();
  waitReady();
  // With refuse_auto set, choosing auto by PUT is refused, while the DELETE below is still
  // accepted.
  EXPECT_EQ(call("PUT", "/proxies/proxy", R"({"name":"auto"})").status, 400);
  EXPECT_EQ(call("DELETE", "/proxies/proxy").status, 204);
  // The probe sleeps 50 ms, longer than the 20 ms allowed here. The next request allows 10000 ms
  // and gets the scripted delay of 30, not the time slept.
  auto r = call("GET", "/proxies/JP%2F2/delay?timeout=20&url=http%3A%2F%2Fp%2Fgenerate_204");
  EXPECT_EQ(r.status, 504) << "a probe slower than its time-out answers 504";
  r = call("GET", "/proxies/JP%2F2/delay?timeout=10000&url=http%3A%2F%2Fp%2Fgenerate_204");
  EXPECT_EQ(r.body, R"({"delay":30})");
  auto j = tmp.root().coreRequests();
  ASSERT_EQ(j.size(), 4u);
  // Index 3 is the second probe. Only a lower bound is checked, because a busy machine may take
  // longer.
  EXPECT_GE(j[3]["end_ms"].get<int64_t>() - j[3]["start_ms"].get<int64_t>(), 50) << "the scripted sleep happened";
  // Launches are journalled with the snapshot path they were given and a copy of the config.
  auto launches = tmp.root().coreLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["tun_state"], snap);
  EXPECT_EQ(kit::slurp(tmp.dir + "/core-1-config.json"), kit::slurp(cfgPath));
  stop();
}

}  // namespace
