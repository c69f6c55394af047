// System proxy takeover and release against the stand-in networksetup on a simulated machine.

#include "restore_kit.h"

#include "../helper/kit.h"
#include "base/log.h"
#include "cmd/vesk-helper/sysproxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace vesk;
using fakesys::Machine;
using restorekit::exists;

namespace {

// A loopback listener on a free port for as long as it lives.
struct Listener {
  int fd = -1;
  int port = 0;
  // A connection completes out of the listen backlog without a call to accept, so a probe that
  // merely connects sees the port as served.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which lets the system pick a free one; getsockname then tells
    // which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // The port stops answering here, so a test must keep the object alive while it needs a served
  // port.
  ~Listener() { ::close(fd); }
};

// A loopback port that nothing listens on (bound and closed again).
int deadPort() {
  // The number is copied into the return value before the destructor closes the socket.
  Listener l;
  return l.port;
}

class SysProxyTest : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  // Members are built in declaration order and this one uses tmp, so it has to stay below it.
  fakesys::Root root{tmp.path("sys")};
  SysProxy sp;
  std::string run;

  void SetUp() override {
    ::mkdir(tmp.path("sys").c_str(), 0755);
    run = tmp.path("run");
    ::mkdir(run.c_str(), 0755);
    root.save(fakesys::typicalMac());
    // In order: the port we set, the user's proxies, the user's bypass lists, and the marker that
    // legacy ports have been dealt with.
    sp.files = ProxyFiles{run + "/proxy-ours.json", run + "/proxy-backup.json", run + "/proxy-bypass-backup.json",
                          run + "/proxy-legacy-migrated"};
    useLimit(std::chrono::seconds(5));
    // The probe is the real one with a short limit, so a Listener or a dead port decides the
    // answer.
    sp.proxyPortAliveFn = [](const std::string &h, const std::string &p) {
      return ProxyPortAlive(h, p, std::chrono::milliseconds(300));
    };
  }
  // Swaps the networksetup hook for one with another time limit. Runner and limit are captured by
  // value because the hook outlives this call.
  void useLimit(std::chrono::milliseconds limit) {
    auto runner = restorekit::FakesysRunner(root.dir());
    sp.networksetupFn = [runner, limit](const std::vector<std::string> &args) {
      RunResult r = runner("/usr/sbin/networksetup", args, limit);
      return SysProxy::ToolOut{r.out, r.error};
    };
  }
  // Loads the machine afresh, so it shows the state after the last command. It returns a copy
  // because the loaded machine is gone once the expression ends; the named service must exist.
  fakesys::Service svc(const std::string &name) { return *root.load().service(name); }
};

TEST_F(SysProxyTest, TakeoverAndReleaseGiveTheUserTheirSettingsBack) {
  Listener alive;
  const int dead = deadPort();
  // Four kinds of proxy are set up: a remote one, a loopback one that is served, a loopback one
  // that is dead, and one on a service that takeover leaves out.
  root.update([&](Machine &m) {
    m.service("Wi-Fi")->web = {"proxy.corp.example", "3128", true};
    m.service("USB 10/100/1000 LAN")->web = {"127.0.0.1", std::to_string(alive.port), true};
    m.service("USB 10/100/1000 LAN")->secure = {"localhost", std::to_string(dead), true};
    m.service("Thunderbolt Bridge")->web = {"10.0.0.9", "8080", true};
  });
  // Taken after the edits above, since this is the state the user should get back.
  const Machine before = root.load();
  testkit::LogCatcher logs;

  ASSERT_EQ(sp.setSystemProxy(17890), "");
  const Machine during = root.load();
  for (const char *name : {"Wi-Fi", "USB 10/100/1000 LAN"}) {
    SCOPED_TRACE(name);
    const auto &s = *const_cast<Machine &>(during).service(name);
    EXPECT_EQ(s.web, (fakesys::Proxy{"127.0.0.1", "17890", true}));
    EXPECT_EQ(s.secure, (fakesys::Proxy{"127.0.0.1", "17890", true}));
  }
  EXPECT_EQ(const_cast<Machine &>(during).service("Wi-Fi")->bypass,
            (std::vector<std::string>{"*.local", "169.254/16", "localhost", "127.0.0.0/8", "10.0.0.0/8",
                                      "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "*.lan", "*.home.arpa"}));
  // "There aren't any bypass domains" became exactly the nine LAN entries.
  EXPECT_EQ(const_cast<Machine &>(during).service("USB 10/100/1000 LAN")->bypass, kLanBypass);
  EXPECT_EQ(*const_cast<Machine &>(during).service("Thunderbolt Bridge"),
            *const_cast<Machine &>(before).service("Thunderbolt Bridge"));
  EXPECT_EQ(restorekit::readFile(sp.files.ownPath), R"({"port":17890})");
  // The three proxies are Wi-Fi web, LAN web and LAN secure; Wi-Fi had no secure proxy to save.
  // The two bypass lists belong to the same two services.
  EXPECT_TRUE(logs.Has("代收点:已备份用户原有的代理设置 3 条、绕过表 2 条(断开时还原)"));
  EXPECT_TRUE(logs.Has("代收点:系统代理已指向 127.0.0.1:17890(2 个网络服务)"));

  sp.clearSystemProxy();
  // The expected state is written as the earlier one plus the deliberate differences, so a stray
  // change anywhere on the machine fails the comparison.
  Machine want = before;
  // A service without a proxy of its own keeps ours, switched off.
  want.service("Wi-Fi")->secure = {"127.0.0.1", "17890", false};
  // The user's loopback proxy that nobody serves comes back switched off.
  want.service("USB 10/100/1000 LAN")->secure.enabled = false;
  EXPECT_EQ(root.load(), want) << root.load().pretty();
  EXPECT_TRUE(logs.Has("代收点:USB 10/100/1000 LAN 原来的本机代理 localhost:" + std::to_string(dead) +
                       " 已经没人在听,只写回地址、不打开(宁可少还,不许误伤)"));
  // Five is the three proxies plus the two bypass lists. The dead loopback proxy counts too, since
  // its address was written back.
  EXPECT_TRUE(logs.Has("代收点:已还原用户原有的代理设置 5 条"));
  // The records go away only after a complete release; the marker stays, so later sweeps treat
  // legacy ports more carefully.
  EXPECT_FALSE(exists(sp.files.ownPath));
  EXPECT_FALSE(exists(sp.files.backupPath));
  EXPECT_FALSE(exists(sp.files.bypassBackupPath));
  EXPECT_EQ(restorekit::readFile(sp.files.legacyMigratedPath), "1\n");
}

TEST_F(SysProxyTest, BypassListsCompleteAlreadyOrEditedWhileConnectedAreLeftAlone) {
  root.update([](Machine &m) {
    // These are the nine LAN entries in another order and partly in other case. Comparison ignores
    // case, so nothing is missing and the list is neither rewritten nor backed up.
    m.service("Wi-Fi")->bypass = {"LOCALHOST",      "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                  "169.254.0.0/16", "*.Local",     "*.lan",      "*.home.arpa"};
  });
  const Machine before = root.load();
  ASSERT_EQ(sp.setSystemProxy(17890), "");
  EXPECT_EQ(svc("Wi-Fi").bypass, const_cast<Machine &>(before).service("Wi-Fi")->bypass);
  EXPECT_EQ(restorekit::readFile(sp.files.bypassBackupPath).find("Wi-Fi"), std::string::npos);
  // Takeover had put the nine LAN entries here. Release compares the present list with that
  // result, and a difference means the user edited it, so restoring the backup would destroy the
  // edit.
  root.update([](Machine &m) { m.service("USB 10/100/1000 LAN")->bypass = {"mine.example"}; });
  testkit::LogCatcher logs;
  sp.clearSystemProxy();
  EXPECT_EQ(svc("USB 10/100/1000 LAN").bypass, std::vector<std::string>{"mine.example"});
  EXPECT_TRUE(logs.Has("代收点:USB 10/100/1000 LAN 的绕过表在连着期间被改过(现在 [mine.example]),不动"));
}

TEST_F(SysProxyTest, ASecondTakeoverDoesNotBackUpOurOwnEntries) {
  root.update([](Machine &m) { m.service("Wi-Fi")->web = {"proxy.corp.example", "3128", true}; });
  const Machine before = root.load();
  ASSERT_EQ(sp.setSystemProxy(17890), "");
  // The backup is kept as text so that the second takeover can be checked to leave it byte for
  // byte the same.
  const std::string backup1 = restorekit::readFile(sp.files.backupPath);
  const std::string bypass1 = restorekit::readFile(sp.files.bypassBackupPath);
  ASSERT_EQ(sp.setSystemProxy(17891), "");
  EXPECT_EQ(restorekit::readFile(sp.files.backupPath), backup1);
  EXPECT_EQ(restorekit::readFile(sp.files.bypassBackupPath), bypass1);
  EXPECT_EQ(svc("Wi-Fi").web, (fakesys::Proxy{"127.0.0.1", "17891", true}));
  sp.clearSystemProxy();
  EXPECT_EQ(svc("Wi-Fi").web, (fakesys::Proxy{"proxy.corp.example", "3128", true}));
  EXPECT_EQ(svc("Wi-Fi").bypass, const_cast<Machine &>(before).service("Wi-Fi")->bypass);
}

TEST_F(SysProxyTest, LegacyPortsAreOursUntilTheMarkerThenOnlyWhenNobodyListens) {
  // Only the settings name the port; nothing binds it here.
  const int port = 12455;
  // The port lies between 12450, which counts as a legacy port below, and 12460, which does not.
  const std::string ps = std::to_string(port);
  root.update([&](Machine &m) {
    m.service("Wi-Fi")->web = {"127.0.0.1", ps, true};
    m.service("Thunderbolt Bridge")->secure = {"127.0.0.1", ps, true};
  });
  sp.clearSystemProxy();  // no record, no marker: switched off whatever listens
  EXPECT_FALSE(svc("Wi-Fi").web.enabled);
  EXPECT_FALSE(svc("Thunderbolt Bridge").secure.enabled);  // disabled services too
  EXPECT_TRUE(exists(sp.files.legacyMigratedPath));

  // The earlier release only switched the entry off, so its address is still there and switching
  // it on brings the old situation back, now with the marker present.
  root.update([&](Machine &m) { m.service("Wi-Fi")->web.enabled = true; });
  sp.proxyPortAliveFn = [](const std::string &, const std::string &) { return true; };
  sp.clearSystemProxy();
  EXPECT_TRUE(svc("Wi-Fi").web.enabled);  // someone serves it: not ours
  sp.proxyPortAliveFn = [](const std::string &, const std::string &) { return false; };
  sp.clearSystemProxy();
  EXPECT_FALSE(svc("Wi-Fi").web.enabled);

  // 70000 is above the highest port, 65535, so the record reads as 0, the value for no record.
  restorekit::writeFile(sp.files.ownPath, R"({"port":70000})");
  EXPECT_EQ(loadProxyOwnPort(sp.files), 0);
  // With no recorded port, 0, and legacy ports allowed, 12450 is ours even with blanks around it.
  // Once 17890 is recorded that port alone decides, and the host must be exactly 127.0.0.1.
  EXPECT_TRUE(proxyEntryIsOurs(" 127.0.0.1 ", " 12450 ", 0, true));
  EXPECT_FALSE(proxyEntryIsOurs("127.0.0.1", "12450", 17890, true));
  EXPECT_FALSE(proxyEntryIsOurs("127.0.0.2", "17890", 17890, false));
  EXPECT_FALSE(proxyEntryIsOurs("127.0.0.1", "12460", 0, true));
  // This test is wider than the one for our own entries: it takes all the 127.x.x.x addresses
  // shown, ignores case and blanks, and accepts IPv6 with or without brackets.
  for (const char *h : {"localhost", " LocalHost ", "127.0.0.1", "127.9.9.9", "[::1]", "::1"})
    EXPECT_TRUE(isLoopbackProxyHost(h)) << h;
  for (const char *h : {"10.0.0.1", "[::2]", "proxy.example", "::ffff:10.0.0.1"})
    EXPECT_FALSE(isLoopbackProxyHost(h)) << h;
}

TEST_F(SysProxyTest, AFailedOrHungWriteBackKeepsTheBackupForTheNextRelease) {
  root.update([](Machine &m) { m.service("Wi-Fi")->web = {"proxy.corp.example", "3128", true}; });
  ASSERT_EQ(sp.setSystemProxy(17890), "");
  struct Case {
    std::string name;
    fakesys::Fault fault;
  };
  fakesys::Fault fails;
  // This fault breaks the call that writes the address back; the other one blocks the call that
  // switches the proxy on or off.
  fails.tool = "networksetup";
  fails.args = {"-setwebproxy", "Wi-Fi"};
  fails.exit = 4;
  fails.out = "** Error: The parameters were not valid.\n";
  fails.times = 1;
  fakesys::Fault hangs;
  hangs.tool = "networksetup";
  hangs.args = {"-setwebproxystate", "Wi-Fi"};
  hangs.sleepMs = -1;
  hangs.times = 1;
  // A shorter limit than the fixture's five seconds keeps the hanging call from slowing the test.
  useLimit(std::chrono::milliseconds(500));
  // The rounds build on each other: the second release works from the records that survived the
  // first failure.
  for (const auto &f : {fails, hangs}) {
    SCOPED_TRACE(f.args[0]);
    root.addFault(f);
    sp.clearSystemProxy();
    root.clearFaults();
    // The port record has to survive together with the backup, because the next release needs it
    // to tell our entries from the user's.
    EXPECT_TRUE(exists(sp.files.ownPath));
    EXPECT_NE(restorekit::readFile(sp.files.backupPath).find("proxy.corp.example"), std::string::npos);
    // Ours is switched off meanwhile.
    EXPECT_FALSE(svc("Wi-Fi").secure.enabled);
  }
  sp.clearSystemProxy();
  EXPECT_EQ(svc("Wi-Fi").web, (fakesys::Proxy{"proxy.corp.example", "3128", true}));
  EXPECT_FALSE(exists(sp.files.backupPath));
  EXPECT_FALSE(exists(sp.files.ownPath));
}

TEST_F(SysProxyTest, TakeoverFailuresChangeNothing) {
  const Machine before = root.load();
  // Listing the services is part of the backup, which comes before changes to the machine, so a
  // failure here can still stop everything.
  fakesys::Fault f;
  f.tool = "networksetup";
  f.args = {"-listallnetworkservices"};
  f.exit = 1;
  root.addFault(f);
  testkit::LogCatcher logs;
  EXPECT_EQ(sp.setSystemProxy(17890), "列不出网络服务: exit status 1");
  EXPECT_EQ(root.load(), before);
  EXPECT_TRUE(logs.Has("⚠️ 代收点:备份用户原来的代理设置失败(列不出网络服务: exit status 1),一个网络服务都不改"));
  root.clearFaults();

  // The record cannot be written: nothing changes at all.
  SysProxy broken = sp;
  broken.files.ownPath = tmp.path("missing/proxy-ours.json");
  EXPECT_EQ(broken.setSystemProxy(17890).rfind("记不下我们设的代理端口: ", 0), 0u);
  EXPECT_EQ(root.load(), before);

  // No service readable: an empty plan.
  fakesys::Fault unreadable;
  unreadable.tool = "networksetup";
  // No service name follows the option, so the fault hits the read for all services, unlike the
  // tests that name one.
  unreadable.args = {"-getwebproxy"};
  unreadable.exit = 1;
  root.addFault(unreadable);
  EXPECT_EQ(sp.setSystemProxy(17890), "一个网络服务的代理设置都没读出来");
  EXPECT_EQ(root.load(), before);
}

TEST_F(SysProxyTest, AnUnreadableServiceKeepsItsEarlierBackup) {
  // The proxy is switched off, and that state belongs to the backup as well: it must come back
  // off.
  root.update([](Machine &m) { m.service("USB 10/100/1000 LAN")->web = {"proxy.lan", "8080", false}; });
  ASSERT_EQ(sp.setSystemProxy(17890), "");
  fakesys::Fault f;
  f.tool = "networksetup";
  f.args = {"-getwebproxy", "USB 10/100/1000 LAN"};
  f.exit = 1;
  f.times = 1;
  root.addFault(f);
  // One unreadable service does not fail the takeover. It is left at the earlier port 17890 while
  // the backup made for it the first time is carried over.
  ASSERT_EQ(sp.setSystemProxy(17891), "");
  EXPECT_NE(restorekit::readFile(sp.files.backupPath).find("proxy.lan"), std::string::npos);
  EXPECT_EQ(svc("USB 10/100/1000 LAN").web, (fakesys::Proxy{"127.0.0.1", "17890", true}));  // not changed this time
  sp.clearSystemProxy();
  // Although the last takeover used 17891, the entry still showing 17890 is given back to the
  // user.
  EXPECT_EQ(svc("USB 10/100/1000 LAN").web, (fakesys::Proxy{"proxy.lan", "8080", false}));
}

TEST(ProxyParsers, OutputsAndLists) {
  // The later Server line wins and is trimmed. The "Authenticated Proxy Enabled: 0" line contains
  // the word Enabled but must not switch the result off.
  auto p = parseProxyOutput(
      "Enabled: yes\nServer: a.example\nPort: 8080\nServer:  b.example \nAuthenticated Proxy Enabled: 0\n");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.server, "b.example");
  EXPECT_EQ(p.port, "8080");
  // The sentence is recognised with the curly apostrophe as well as the straight one, and it
  // empties the result even when an entry stands before it.
  EXPECT_TRUE(parseBypassOutput("There aren\u2019t any bypass domains set on Wi-Fi.\n").empty());
  EXPECT_TRUE(parseBypassOutput("*.local\nThere aren't any bypass domains set on Wi-Fi.\n").empty());
  EXPECT_EQ(parseBypassOutput(" *.local \n\n169.254/16\n"), (std::vector<std::string>{"*.local", "169.254/16"}));
  // " A " is trimmed to A, "a" repeats it, the empty entry is dropped, "B" repeats b, and c is
  // added. The first spelling is kept.
  EXPECT_EQ(mergeBypass({" A ", "a", "", "b"}, {"B", "c"}), (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_TRUE(sameBypass({"A", " b"}, {"a", "B "}));
  // Order counts: the same entries in another order are a different list.
  EXPECT_FALSE(sameBypass({"a", "b"}, {"b", "a"}));
}

}  // namespace
