// The crash cleanup sweep: its budget, the live-kernel test, split routes and the DNS decisions.

#include "restore_kit.h"

#include "../helper/kit.h"
#include "base/log.h"
#include "cmd/vesk-helper/cleanup_routes.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

using namespace vesk;
using restorekit::exists;
using restorekit::writeFile;

namespace {

// The directory /t is made up and nothing needs to exist there, because the tests replace whatever
// would start a program. The scripted runner records a call by the last part of the path, so
// /t/route shows up below as "route ...".
Tools testTools() {
  Tools t;
  t.networksetup = "/t/networksetup";
  t.route = "/t/route";
  t.netstat = "/t/netstat";
  t.ifconfig = "/t/ifconfig";
  return t;
}

// Three functions read the same networksetup output: whether the DNS is hijacked by us, whether it
// names one of our tunnel addresses, and which foreign snapshot claims it.
TEST(Sweep, DnsHijackDecisions) {
  const std::set<std::string> live = {"192.168.1.23", "198.51.100.73"};
  const std::map<std::string, std::string> foreign = {
      {"203.0.113.73", "/x/a"}, {"172.18.0.1", "/x/b"}, {"fd2f:94a7:c35e::1", "/x/c"}};
  // The two flags differ on purpose. ours looks at the address alone, while hijacked also weighs a
  // live kernel, the addresses interfaces carry and the foreign claims.
  struct Case {
    std::string out;
    bool alive;
    bool hijacked, ours;
    std::string foreignPath;
  };
  const std::vector<Case> cases = {
      {"198.51.100.73\n", true, true, true, ""},             // our kernel alive: always ours
      {"198.51.100.73\n", false, false, true, ""},           // an interface carries it, no kernel of ours
      {"203.0.113.73\n", false, false, true, "/x/a"},        // another product's snapshot claims it
      {"192.0.2.73\n", false, true, true, ""},               // unclaimed, not carried
      {"172.18.0.1\n", false, true, true, "/x/b"},           // the legacy address is ours even when claimed
      {"fdd8:5c1e:6b34::1\n", false, true, true, ""},        // IPv6: live addresses hold IPv4 only
      {"fd2f:94a7:c35e::1\n", false, false, true, "/x/c"},   // claimed IPv6
      {"192.168.1.1\n192.0.2.73\n", false, true, true, ""},  // one line is enough
      {"192.168.1.1\n8.8.8.8\n", true, false, false, ""},
      {"There aren't any DNS Servers set on Wi-Fi.\n", true, false, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dnsOutputHijackedByUs(c.out, c.alive, live, foreign), c.hijacked);
    EXPECT_EQ(dnsOutputHasOurTunAddr(c.out), c.ours);
    EXPECT_EQ(foreignSnapshotFor(c.out, foreign), c.foreignPath);
  }
  // The inet6 line adds nothing, and the point-to-point line gives one entry because both of its
  // ends are the same address.
  EXPECT_EQ(liveInterfaceV4("en0: flags=8863<UP>\n\tinet 192.168.1.23 netmask 0xffffff00\n\tinet6 fe80::1%en0 "
                            "prefixlen 64\nutun4: flags=8051<UP>\n\tinet 198.51.100.73 --> 198.51.100.73\n"),
            (std::set<std::string>{"192.168.1.23", "198.51.100.73"}));
}

// A tun name is returned only when three things hold: the snapshot loads, its name is a valid utun
// name, and the lock is busy. The busy lock is the evidence of life; the snapshot alone may be
// left over from a crash.
TEST(Sweep, LiveKernelOnlyWithAValidTunNameAndAHeldLock) {
  using macsnap::Err;
  struct Case {
    std::string tun;
    bool loadFails, lockBusy, lockFails;
    std::string want;
  };
  // The last two rows sit on the length limit: "utun" plus 11 digits makes 15 characters and
  // passes, one digit more makes 16 and is refused. An interface name has 16 bytes including its
  // closing null.
  const std::vector<Case> cases = {
      {"utun4", false, true, false, "utun4"},
      {"utun4", false, false, false, ""},
      {"utun4", false, false, true, ""},
      {"utun4", true, true, false, ""},
      {"tun4", false, true, false, ""},
      {"utun123456789012", false, true, false, ""},  // 16 characters
      {"utun12345678901", false, true, false, "utun12345678901"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tun);
    bool released = false;
    auto load = [&c](Err *e) -> std::optional<macsnap::State> {
      if (c.loadFails) {
        *e = macsnap::Wrap(macsnap::Kind::Corrupt, "bad");
        return std::nullopt;
      }
      macsnap::State st;
      st.tunName = c.tun;
      return st;
    };
    // Busy and "open failed" must stay distinct. Busy tells that somebody holds the lock; a failed
    // open tells nothing, so it must not be read as a live kernel.
    auto lock = [&](Err *e) -> macsnap::Release {
      if (c.lockBusy) *e = macsnap::Wrap(macsnap::Kind::Busy, macsnap::kErrBusy);
      if (c.lockFails) *e = macsnap::MakeError("open failed");
      // Both kinds of failure hand back a null release, since nothing was taken.
      if (*e) return nullptr;
      return [&released] { released = true; };
    };
    EXPECT_EQ(liveCoreTun(load, lock), c.want);
    // Only the second row gets here. The lock was free, so the check itself took it and has to
    // give it back, or a kernel starting later would find it held.
    if (!c.lockBusy && !c.lockFails && !c.loadFails && c.tun == "utun4") {
      EXPECT_TRUE(released);
    }
  }
}

TEST(Sweep, SplitRoutesOfTheLiveKernelGoOnceOthersAreLoggedOncePerInterface) {
  restorekit::Script s;
  s.answers["netstat -rn -f inet"] = {
      "Destination Gateway Flags Netif Expire\n"
      "0/1 utun4 USc utun4\n128.0/1 utun4 USc utun4\n0.0.0.0/1 utun4 USc utun4\n"
      "0/1 utun7 USc utun7\n128.0/1 utun7 USc utun7\n0/1 192.168.1.1 UGSc en0\n",
      ""};
  s.answers["netstat -rn -f inet6"] = {"::/1 utun4 USc utun4\n8000::/1 utun4 USc utun4\n", ""};
  // The address on this interface is what confirms that utun4 is the kernel's; the name alone is
  // not enough, as the third part of the test shows.
  s.answers["ifconfig utun4"] = {"utun4: flags=8051<UP>\n\tinet 198.51.100.73 --> 198.51.100.73 netmask 0xfffffffc\n",
                                 ""};
  // The delete of 8000::/1 is left out of the answers, so the script fails it with exit status 1
  // and the error log can be checked.
  for (const char *ok :
       {"route -n delete -net 0.0.0.0/1 -interface utun4", "route -n delete -net 128.0.0.0/1 -interface utun4",
        "route -n delete -inet6 -net ::/1 -interface utun4"})
    s.answers[ok] = {"", ""};
  CleanupSweep sweep;
  sweep.tools = testTools();
  std::vector<std::string> lines;
  sweep.logf = [&lines](const std::string &l) { lines.push_back(l); };
  sweep.cleanupSplitDefaultRoutes(s.runner(), "utun4");
  std::vector<std::string> routeCalls;
  // Five rows name utun4, three in inet and two in inet6, yet its addresses are to be looked up
  // once.
  int ifconfigs = 0;
  for (const auto &c : s.calls) {
    if (c.rfind("route ", 0) == 0) routeCalls.push_back(c);
    ifconfigs += c.rfind("ifconfig ", 0) == 0;
  }
  // The comparison covers order and number too: inet before inet6, the double spelling deleted
  // once, and the failing delete tried once.
  EXPECT_EQ(routeCalls, (std::vector<std::string>{"route -n delete -net 0.0.0.0/1 -interface utun4",
                                                  "route -n delete -net 128.0.0.0/1 -interface utun4",
                                                  "route -n delete -inet6 -net ::/1 -interface utun4",
                                                  "route -n delete -inet6 -net 8000::/1 -interface utun4"}));
  EXPECT_EQ(ifconfigs, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "兜底清理:utun7 上的拆分默认路由不是仍活着的本核内核的(另一款 VPN,或本核内核已退出),不动"),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "兜底清理本核 inet6 路由 8000::/1(utun4)失败:exit status 1"),
            lines.end());

  // With no live kernel nothing is deleted.
  restorekit::Script s2;
  // The new script starts with an empty call list but the same answers, so a delete would succeed
  // if it were tried.
  s2.answers = s.answers;
  sweep.cleanupSplitDefaultRoutes(s2.runner(), "");
  // This asks for more than the absence of deletes: without a live tun name no ifconfig call is
  // made either.
  for (const auto &c : s2.calls) EXPECT_NE(c.rfind("netstat", 0), std::string::npos) << c;

  // A utun that carries no known address is not the kernel's.
  restorekit::Script s3;
  s3.answers = s.answers;
  s3.answers["ifconfig utun4"] = {"utun4: flags=8051<UP>\n\tinet 10.9.0.2 --> 10.9.0.2\n", ""};
  sweep.cleanupSplitDefaultRoutes(s3.runner(), "utun4");
  for (const auto &c : s3.calls) EXPECT_NE(c.rfind("route", 0), 0u) << c;
}

// The same tunnel in both route-table layouts: only its split routes go.
TEST(Sweep, SplitRoutesAreFoundInBothRouteTableLayouts) {
  // The suffix picks the fixture, for example netstat-inet-tunnel.txt and then
  // netstat-inet-tunnel-pre11.3.txt.
  for (const char *layout : {"", "-pre11.3"}) {
    SCOPED_TRACE(layout);
    restorekit::Script s;
    s.answers["netstat -rn -f inet"] = {
        restorekit::readFile(std::string(VESK_MACOS_FIXTURES) + "/netstat-inet-tunnel" + layout + ".txt"), ""};
    s.answers["netstat -rn -f inet6"] = {
        restorekit::readFile(std::string(VESK_MACOS_FIXTURES) + "/netstat-inet6-tunnel" + layout + ".txt"), ""};
    s.answers["ifconfig utun4"] = {
        "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000\n"
        "\tinet 198.51.100.73 --> 198.51.100.73 netmask 0xfffffffc\n\tinet6 fdd8:5c1e:6b34::1 prefixlen 126 \n",
        ""};
    CleanupSweep sweep;
    sweep.tools = testTools();
    sweep.cleanupSplitDefaultRoutes(s.runner(), "utun4");
    std::vector<std::string> routeCalls;
    for (const auto &c : s.calls)
      if (c.rfind("route ", 0) == 0) routeCalls.push_back(c);
    // No delete has an answer in this script, so all of them fail, and the full list shows that
    // one failure does not stop the next attempt.
    EXPECT_EQ(routeCalls, (std::vector<std::string>{"route -n delete -net 0.0.0.0/1 -interface utun4",
                                                    "route -n delete -net 128.0.0.0/1 -interface utun4",
                                                    "route -n delete -inet6 -net ::/1 -interface utun4",
                                                    "route -n delete -inet6 -net 8000::/1 -interface utun4"}));
  }
}

class SweepOnDisk : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  Paths paths;
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests never see the paths left
    // unfilled.
    if (::geteuid() != 0) GTEST_SKIP() << "the snapshot's trust rules need root";
    paths = BuildPaths(tmp.path("support"), "Quillon", "quillon-core", tmp.path("bin/vesk-helper"));
    // The mode of a newly made directory depends on the umask, so 0700 is set explicitly
    // afterwards.
    std::filesystem::create_directories(paths.stateDir);
    ::chmod(paths.stateDir.c_str(), 0700);
  }
};

// The sweep goes through its real snapshot cleanup with no time left. Commands are refused before
// they start, the snapshot is written back, and clearing the system proxy does not depend on the
// budget.
TEST_F(SweepOnDisk, ASpentBudgetStartsNoCommandButTheProxySweepStillRuns) {
  macsnap::State st;
  st.dnsAddr = "198.51.100.73";
  st.routes = {{"host", "203.0.113.10", "192.168.1.1", "en0", false}};
  st.dns = {{"Wi-Fi", {}}};
  ASSERT_FALSE(macsnap::Save(paths.tunStatePath, &st));
  std::vector<std::string> started;
  std::mutex mu;
  CleanupSweep sweep;
  sweep.paths = paths;
  sweep.tools = testTools();
  // The mutex keeps the record correct should commands be started from several threads.
  sweep.runTool = [&](const std::string &p, const std::vector<std::string> &, std::chrono::milliseconds) {
    std::lock_guard lock(mu);
    started.push_back(p);
    return RunResult{"", ""};
  };
  std::vector<std::string> lines;
  sweep.logf = [&lines](const std::string &l) { lines.push_back(l); };
  sweep.liveCoreTunFn = [] { return std::string(); };
  // The real CleanupFile runs with the sweep's own runner and logger, so the file checked below is
  // what production code wrote back.
  sweep.snapshotCleanupFn = [](const std::string &path, const macsnap::Runner &run, const macsnap::Logger &logf) {
    return macsnap::CleanupFile(path, run, logf);
  };
  bool proxySwept = false;
  sweep.clearSystemProxyFn = [&proxySwept] { proxySwept = true; };
  sweep.cleanupNetwork(std::chrono::milliseconds(0));
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(proxySwept);
  macsnap::Err err;
  auto back = macsnap::Load(paths.tunStatePath, &err);
  ASSERT_TRUE(back);
  // The attempt is counted while routes and DNS stay complete, so a later sweep can still undo
  // them.
  EXPECT_EQ(back->cleanupAttempts, 1);
  EXPECT_EQ(back->routes, st.routes);
  EXPECT_EQ(back->dns, st.dns);
  ASSERT_FALSE(lines.empty());
  // One entry carries both failures joined by a newline, the route table and the service list,
  // which is why the text spans two lines.
  EXPECT_EQ(lines[0],
            "⚠️ 按残留快照清理没有完全成功(剩下的已写回快照,下次再试): 读取 inet 路由表: context deadline exceeded\n"
            "列网络服务: context deadline exceeded");
  // No service list was obtained, so there are no remaining services to report as postponed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "兜底清理超出时限,余下的网络服务留给下次启动时再扫"), 0);
}

TEST_F(SweepOnDisk, ForeignSnapshotsAreReadOnlyForTheirDnsAddressAndBadOnesIgnored) {
  // Calling this again for the same product is harmless, because create_directories accepts a
  // directory that exists; the expectation below relies on that.
  auto snapOf = [this](const std::string &product) {
    const std::string dir = tmp.path("support/" + product + "/run/state");
    std::filesystem::create_directories(dir);
    return dir + "/tun-routes-darwin.json";
  };
  writeFile(paths.tunStatePath, R"({"dns_addr":"192.0.2.73"})");
  // The address is trimmed before it becomes a key, and the open 0666 mode does not exclude a file
  // from which only the address is taken.
  writeFile(snapOf("Alpha"), R"({"dns_addr":" 203.0.113.73 ","kernel":"x"})", 0666);
  // This is valid JSON, but the padding of 1,048,576 spaces pushes it past 1 MiB, so size alone
  // rules it out. Gamma fails on cut-off JSON and Delta on being a symlink, although its target
  // would parse.
  writeFile(snapOf("Beta"), "{\"dns_addr\":\"203.0.113.137\"" + std::string(1 << 20, ' ') + "}");
  writeFile(snapOf("Gamma"), "{\"dns_addr\":");
  writeFile(tmp.path("elsewhere.json"), R"({"dns_addr":"198.51.100.137"})");
  ::symlink(tmp.path("elsewhere.json").c_str(), snapOf("Delta").c_str());
  const auto got = foreignSnapshotDNSAddrs(paths.foreignTunSnapshotGlob, paths.tunStatePath);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"203.0.113.73", snapOf("Alpha")}}));
}

}  // namespace
