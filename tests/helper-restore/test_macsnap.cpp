// The route and DNS snapshot: trust rules, route matching, DNS decisions, the attempt counter.

#include "restore_kit.h"

#include "base/log.h"
#include "base/text.h"

#include "../helper/kit.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

using namespace vesk;
using namespace vesk::macsnap;
using restorekit::exists;
using restorekit::readFile;
using restorekit::writeFile;

namespace {

const char *kNetstat4 =
    "Routing tables\n\nInternet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0\n"
    "default            192.168.1.1        UGScIg                en0\n"
    "10.8               192.168.1.1        UGSc                  en0\n"
    "203.0.113.10       192.168.1.1        UGHS                  en0\n"
    "203.0.113.11       192.168.1.1        UGH                   en0\n"
    "203.0.113.12       192.168.1.9        UGHS                  en0\n"
    "198.51.100.0/24    utun4              USc                 utun4\n"
    "127                127.0.0.1          UCS                   lo0\n";

// Has the version and tag that Load accepts but no routes or DNS records, so a cleanup of it has
// nothing to undo and succeeds even when no tool answers.
State minimal() {
  State st;
  st.version = 1;
  st.kernel = kKernelTag;
  return st;
}

// Gives each test a fresh state folder with mode 0700. The folder's own mode counts too: once it
// is made group-writable, cleanup is refused before the snapshot is looked at.
class Snapshot : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  std::string state, snap;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the snapshot's trust rules need root";
    // After a skip these paths stay empty, and the test body does not run.
    state = tmp.path("state");
    ::mkdir(state.c_str(), 0700);
    snap = state + "/tun-routes-darwin.json";
  }
  State sample() {
    State st;
    st.version = 1;
    st.kernel = kKernelTag;
    st.pid = 4242;
    st.startedAt = 1765900000123;
    st.tunName = "utun4";
    st.dnsAddr = "198.51.100.73";
    // One route has no interface and one DNS entry has no servers, so the encoded text shows that
    // empty fields are left out instead of written as empty values.
    st.routes = {{"net", "10.8.0.0/16", "192.168.1.1", "", false},
                 {"host", "203.0.113.10", "192.168.1.1", "en0", false}};
    st.dns = {{"Wi-Fi", {}}, {"USB LAN", {"192.168.1.1", "8.8.8.8"}}};
    return st;
  }
};

// Save stamps its own version and kernel tag: the state passed in says 7 and "whatever", yet the
// file says 1 and the real tag. The whole text is compared byte for byte, so a change in field
// order, indentation or the missing final newline fails here.
TEST_F(Snapshot, SaveWritesTheFormatAndLoadReadsItBack) {
  State st = sample();
  st.kernel = "whatever";
  st.version = 7;
  ASSERT_FALSE(Save(snap, &st));
  struct stat sb {};
  ASSERT_EQ(::stat(snap.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(
      readFile(snap),
      "{\n  \"version\": 1,\n  \"kernel\": \"vesk-darwin-tun\",\n  \"pid\": 4242,\n  \"started_at\": 1765900000123,\n"
      "  \"tun_name\": \"utun4\",\n  \"dns_addr\": \"198.51.100.73\",\n  \"routes\": [\n    {\n      \"kind\": \"net\",\n"
      "      \"dest\": \"10.8.0.0/16\",\n      \"gateway\": \"192.168.1.1\"\n    },\n    {\n      \"kind\": \"host\",\n"
      "      \"dest\": \"203.0.113.10\",\n      \"gateway\": \"192.168.1.1\",\n      \"iface\": \"en0\"\n    }\n  ],\n"
      "  \"dns\": [\n    {\n      \"service\": \"Wi-Fi\"\n    },\n    {\n      \"service\": \"USB LAN\",\n"
      "      \"servers\": [\n        \"192.168.1.1\",\n        \"8.8.8.8\"\n      ]\n    }\n  ]\n}");
  Err err;
  auto back = Load(snap, &err);
  ASSERT_FALSE(err) << err->text;
  ASSERT_TRUE(back);
  // Compared with a fresh sample and not with st, whose version and tag were spoiled on purpose
  // above.
  State want = sample();
  EXPECT_EQ(*back, want);
  for (const auto &e : std::filesystem::directory_iterator(state))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  EXPECT_EQ(Save("", &st)->text, "macsnap: 快照路径或内容为空");
}

// Every case runs Load for its verdict and then CleanupFile on the same path. A damaged or
// untrusted file is moved to .rejected and reported as an error, a newer kernel's file stays in
// place without an error, and a good one is removed once its cleanup is done.
TEST_F(Snapshot, TrustRulesDecideWhatHappensToTheFile) {
  const std::string good = Encode(sample());
  // Trailing blanks are valid after a JSON value, so padding changes the size and nothing else.
  // The text must not be longer than size, because the unsigned subtraction would wrap to a huge
  // count.
  auto padded = [](std::string text, size_t size) {
    text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    // When this is empty the file must load; otherwise it is the kind of error Load has to report.
    std::optional<Kind> loadKind;  // none: loads
    std::string after;             // "kept", "rejected", "gone"
    bool cleanupErr;
  };
  const std::string snapPath = snap;
  // The size limit is inclusive: 1 << 20 is 1048576 bytes and loads, one byte more is refused.
  // Cases about size, links, mode and owner use well-formed content, so the refusal can't come
  // from the text itself.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", [&] { writeFile(snapPath, padded(Encode(minimal()), 1 << 20)); }, std::nullopt, "gone", false},
      {"1 MiB and one byte", [&] { writeFile(snapPath, padded(good, (1 << 20) + 1)); }, Kind::Corrupt, "rejected",
       true},
      {"own tag, newer version", [&] { writeFile(snapPath, R"({"version":2,"kernel":"vesk-darwin-tun"})"); },
       Kind::Newer, "kept", false},
      {"foreign tag, version 2", [&] { writeFile(snapPath, R"({"version":2,"kernel":"other"})"); }, Kind::Corrupt,
       "rejected", true},
      {"version 0", [&] { writeFile(snapPath, R"({"version":0,"kernel":"vesk-darwin-tun"})"); }, Kind::Corrupt,
       "rejected", true},
      {"not JSON", [&] { writeFile(snapPath, "{\"version\":"); }, Kind::Corrupt, "rejected", true},
      {"wrong type", [&] { writeFile(snapPath, R"({"version":"1","kernel":"vesk-darwin-tun"})"); }, Kind::Corrupt,
       "rejected", true},
      {"a link",
       [&] {
         // The target is a well-formed file with mode 0600, so it is the link alone that gets
         // refused.
         writeFile(snapPath + ".real", good);
         ::symlink((snapPath + ".real").c_str(), snapPath.c_str());
       },
       Kind::Untrusted, "rejected", true},
      {"group-writable", [&] { writeFile(snapPath, good, 0620); }, Kind::Untrusted, "rejected", true},
      {"another owner",
       [&] {
         // Content and mode stay good; only the owner differs from root.
         writeFile(snapPath, good);
         ASSERT_EQ(::chown(snapPath.c_str(), 65534, 65534), 0);
       },
       Kind::Untrusted, "rejected", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A .rejected file left by the case before would satisfy the check at the end of the loop, so
    // each case starts with an empty folder.
    std::filesystem::remove_all(state);
    ::mkdir(state.c_str(), 0700);
    c.setup();
    Err err;
    auto st = Load(snap, &err);
    if (c.loadKind) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(*c.loadKind)) << err->text;
      EXPECT_FALSE(st);
    } else {
      EXPECT_FALSE(err) << err->text;
      EXPECT_TRUE(st);
    }
    // With no scripted answers any tool call fails with "exit status 1". The good snapshot must
    // therefore be cleaned up without needing a tool's success.
    restorekit::Script script;
    Err ce = CleanupFile(snap, script.runner(), nullptr);
    EXPECT_EQ(bool(ce), c.cleanupErr) << (ce ? ce->text : "");
    // exists uses lstat, so for the link case it asks about the link itself and not about its
    // target.
    EXPECT_EQ(exists(snap), c.after == "kept");
    EXPECT_EQ(exists(snap + ".rejected"), c.after == "rejected");
  }
  // The exact texts of two refusals.
  writeFile(snap, padded(good, (1 << 20) + 1));
  Err err;
  Load(snap, &err);
  EXPECT_EQ(err->text, "macsnap: 残留快照损坏或不是本内核写的:文件超过 1048576 字节");
  writeFile(snap, R"({"version":3,"kernel":"vesk-darwin-tun"})");
  Load(snap, &err);
  EXPECT_EQ(err->text, "macsnap: 残留快照来自更新的内核:version=3 > 1");
}

// Load returns nothing both for a missing file and for a refused one; only err tells them apart. A
// missing file, or a missing folder, leaves err empty, and cleanup then ends without running a
// tool.
TEST_F(Snapshot, NoFileOrNoFolderIsNoSnapshot) {
  Err err;
  EXPECT_FALSE(Load(snap, &err));
  EXPECT_FALSE(err);
  EXPECT_FALSE(Load(tmp.path("missing/tun-routes-darwin.json"), &err));
  EXPECT_FALSE(err);
  restorekit::Script script;
  EXPECT_FALSE(CleanupFile(snap, script.runner(), nullptr));
  EXPECT_TRUE(script.calls.empty());
}

// The snapshot itself is good here. The group-writable folder stops the cleanup, so the file is
// neither renamed nor deleted, and no route or DNS command runs.
TEST_F(Snapshot, AnUntrustedFolderFailsAtTheLockAndLeavesTheFile) {
  writeFile(snap, Encode(sample()));
  ::chmod(state.c_str(), 0770);
  restorekit::Script script;
  Err err = CleanupFile(snap, script.runner(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(Kind::Untrusted));
  EXPECT_TRUE(exists(snap));
  EXPECT_TRUE(script.calls.empty());
}

// The lock stands for a living kernel. A child process takes it, because flock conflicts between
// separate opens of the file, and the parent then tries to clean up and to lock.
TEST_F(Snapshot, ALiveHolderOfTheLockKeepsTheFileUntouched) {
  const std::string text = Encode(sample());
  writeFile(snap, text);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child writes its byte only after flock has returned, so the parent can't run ahead of
    // the lock. It then sleeps, holding the descriptor open until it is killed.
    int fd = ::open((snap + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    _exit(0);
  }
  // Blocks until the child reports that it holds the lock.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  testkit::LogCatcher logs;
  restorekit::Script script;
  // A held lock is no failure for CleanupFile: it logs the reason, changes nothing and returns no
  // error. AcquireLock, asked directly, reports Kind::Busy instead.
  EXPECT_FALSE(CleanupFile(snap, script.runner(), [](const std::string &l) { Log(l); }));
  EXPECT_EQ(readFile(snap), text);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(logs.Has("残留快照 " + snap + " 的存活锁被持有:上一个内核还活着,不清理"));
  Err err;
  EXPECT_FALSE(AcquireLock(snap, &err));
  EXPECT_TRUE(err && err->Is(Kind::Busy));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned, so the child is gone, its descriptor is closed and the lock is free.
  // Releasing our own lock leaves the lock file on disk.
  Release r = AcquireLock(snap, &err);
  EXPECT_FALSE(err);
  ASSERT_TRUE(r);
  r();
  EXPECT_TRUE(exists(snap + ".lock"));
}

// The table keeps showing the route and each deletion fails, so every round leaves the same
// leftover. Rounds 1 and 2 write the snapshot back with a raised counter; round 3 moves it to
// .gaveup, so a route that can't be removed is not retried forever.
TEST_F(Snapshot, FailingDeletionsCountAttemptsThenGiveUp) {
  State st = sample();
  // Without DNS records the single route is the only thing that can fail, which gives the final
  // log line its counts of 1 route and 0 DNS.
  st.dns.clear();
  st.routes = {{"host", "203.0.113.10", "192.168.1.1", "en0", false}};
  ASSERT_FALSE(Save(snap, &st));
  restorekit::Script script;
  script.answers["netstat -rn -f inet"] = {kNetstat4, ""};
  // The tool's text goes in the output and the status in the error. The message expected below
  // joins command, status and output, without the trailing newline.
  script.answers["route -n delete -host 203.0.113.10 192.168.1.1"] = {"route: writing to routing socket: boom\n",
                                                                      "exit status 1"};
  testkit::LogCatcher logs;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Err err = CleanupFile(snap, script.runner(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text,
              "route -n delete -host 203.0.113.10 192.168.1.1: exit status 1: route: writing to routing socket: boom");
    Err le;
    auto back = Load(snap, &le);
    ASSERT_TRUE(back);
    // Only the counter moves on: the route and the pid of the kernel that wrote the snapshot
    // survive the rewrite.
    EXPECT_EQ(back->cleanupAttempts, attempt);
    EXPECT_EQ(back->routes, st.routes);
    EXPECT_EQ(back->pid, 4242);
  }
  EXPECT_TRUE(CleanupFile(snap, script.runner(), [](const std::string &l) { Log(l); }));
  EXPECT_FALSE(exists(snap));
  EXPECT_TRUE(exists(snap + ".gaveup"));
  EXPECT_TRUE(
      logs.Has("⚠️ 残留快照 " + snap + " 已试 3 轮仍有 1 条路由、0 个 DNS 撤不掉,放弃(移到 .gaveup,请人工核对)"));
}

TEST(SnapshotRoutes, NetstatDestinationsIncludingClassfulShortForms) {
  struct Case {
    std::string text;
    bool host, v6;
    std::string want;  // empty: not a destination
  };
  const std::vector<Case> cases = {
      {"10.8", false, false, "10.0.0.0/8"},
      {"10.8/16", false, false, "10.8.0.0/16"},
      {"192.168.1", false, false, "192.168.1.0/24"},
      {"172.16", false, false, "172.16.0.0/16"},
      {"10.0.0.1", true, false, "10.0.0.1/32"},
      {"default", false, false, "0.0.0.0/0"},
      {"0/1", false, false, "0.0.0.0/1"},
      {"128.0/1", false, false, "128.0.0.0/1"},
      {"127", false, false, "127.0.0.0/8"},
      {"10.8.1.2/8", false, false, "10.0.0.0/8"},
      {"default", false, true, "::/0"},
      {"fe80::%lo0/64", false, true, "fe80::/64"},
      {"2001:db8::7", true, true, "2001:db8::7/128"},
      {"::/1", false, true, "::/1"},
      {"10.8/33", false, false, ""},
      {"256.1", false, false, ""},
      {"1.2.3.4.5", false, false, ""},
      {"Destination", false, false, ""},
      {"link#6", false, false, ""},
      {"10..1", false, false, ""},
  };
  for (const auto &c : cases) {
    auto p = parseNetstatDest(c.text, c.host, c.v6);
    EXPECT_EQ(p ? p->String() : "", c.want) << c.text;
  }
}

// Takes a record through its three steps: target checks it and gives the destination, match looks
// for its row in the table, and DeleteArgs builds the route command. A record that target refuses
// must not reach the other two.
TEST(SnapshotRoutes, ValidationMatchingAndDeleteArguments) {
  const auto table = parseNetstat(kNetstat4, false);
  struct Case {
    Route r;
    std::string why;      // refusal, or empty
    bool matches;
    std::string args;     // DeleteArgs joined
  };
  const std::vector<Case> cases = {
      {{"net", "10.8.0.0/16", "192.168.1.1", "", false}, "", false, "-n delete -net 10.8.0.0/16 192.168.1.1"},
      {{"net", "10.0.0.0/8", "192.168.1.1", "", false}, "", true, "-n delete -net 10.0.0.0/8 192.168.1.1"},
      {{"host", "203.0.113.10", "192.168.1.1", "en0", false}, "", true, "-n delete -host 203.0.113.10 192.168.1.1"},
      {{"host", "203.0.113.11", "192.168.1.1", "en0", false},
       "",
       false,
       "-n delete -host 203.0.113.11 192.168.1.1"},  // no S flag
      {{"host", "203.0.113.12", "192.168.1.1", "en0", false},
       "",
       false,
       "-n delete -host 203.0.113.12 192.168.1.1"},  // another gateway
      {{"net", "198.51.100.0/24", "", "utun4", false}, "", true, "-n delete -net 198.51.100.0/24 -interface utun4"},
      {{"scoped-default", "default", "192.168.1.1", "en0", false},
       "",
       true,
       "-n delete -ifscope en0 default 192.168.1.1"},
      {{"host", "2001:db8::7", "fe80::a691:b1ff:fe2c:3d4e%en0", "en0", true},
       "",
       false,
       "-n delete -inet6 -host 2001:db8::7 fe80::a691:b1ff:fe2c:3d4e%en0"},
      {{"net", "0.0.0.0/0", "192.168.1.1", "", false}, "网段 \"0.0.0.0/0\" 是默认路由,不是排除路由", false, ""},
      {{"host", "0.0.0.0", "192.168.1.1", "", false}, "主机地址 \"0.0.0.0\" 不合法", false, ""},
      {{"net", "10.8.0.0/16", "", "lo0", false}, "出接口 \"lo0\" 不合法", false, ""},
      {{"net", "10.8.0.0/16", "", "utun-4", false}, "出接口 \"utun-4\" 不合法", false, ""},
      {{"net", "10.8.0.0/16", "", "", false}, "既没有网关也没有出接口", false, ""},
      {{"net", "10.8.0.0/16", "::ffff:192.168.1.1", "", false},
       "网关 \"::ffff:192.168.1.1\" 不是合法的同族 IP",
       false,
       ""},
      {{"net", "10.8.0.0/16", "fe80::1", "", false}, "网关 \"fe80::1\" 不是合法的同族 IP", false, ""},
      {{"scoped-default", "default", "192.168.1.1", "", false}, "作用域默认路由必须带网关和出接口", false, ""},
      {{"bogus", "10.8.0.0/16", "192.168.1.1", "", false}, "不认识的类别 \"bogus\"", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.r.Describe());
    std::string why;
    auto target = c.r.target(&why);
    EXPECT_EQ(why, c.why);
    // For refused records the matches and args columns are not checked.
    if (!target) continue;
    // The sample table holds IPv4 rows only, so an IPv6 record is not looked up and its matches
    // column is false.
    const TableEntry *row = c.r.v6 ? nullptr : match(c.r, *target, table);
    EXPECT_EQ(row != nullptr, c.matches);
    EXPECT_EQ(Join(c.r.DeleteArgs(), " "), c.args);
  }
}

// Releases before macOS 11.3 print Refs and Use before Netif: the records of
// a kernel still match their rows in both layouts.
TEST(SnapshotRoutes, RecordsMatchTheirRowsInBothRouteTableLayouts) {
  // A recorded kernel route is a host route through a gateway, or half of the address space
  // through the tunnel interface with no gateway.
  const std::vector<Route> records = {
      {"host", "203.0.113.10", "192.168.1.1", "en0", false},
      {"net", "0.0.0.0/1", "", "utun4", false},
      {"net", "128.0.0.0/1", "", "utun4", false},
      {"net", "8000::/1", "", "utun4", true},
  };
  for (const char *layout : {"", "-pre11.3"}) {
    SCOPED_TRACE(layout);
    const std::string dir = VESK_MACOS_FIXTURES;
    const auto v4 = parseNetstat(restorekit::readFile(dir + "/netstat-inet-tunnel" + layout + ".txt"), false);
    const auto v6 = parseNetstat(restorekit::readFile(dir + "/netstat-inet6-tunnel" + layout + ".txt"), true);
    // Both layouts hold the same number of rows, so a parser that drops rows of one layout is
    // caught before any matching.
    ASSERT_EQ(v4.size(), 14u);
    ASSERT_EQ(v6.size(), 7u);
    // Netif is the fourth column in the newer layout and the sixth in the older. Reading a fixed
    // fourth column would give a Refs number here instead of an interface name.
    EXPECT_EQ(v4[0].netif, "en0");
    EXPECT_EQ(v4[2].netif, "lo0");
    for (const Route &r : records) {
      std::string why;
      auto target = r.target(&why);
      ASSERT_TRUE(target) << why;
      const TableEntry *row = match(r, *target, r.v6 ? v6 : v4);
      ASSERT_NE(row, nullptr) << r.Describe();
      EXPECT_EQ(row->netif, r.iface);
    }
  }
  // Rows too short for the header's interface column are no rows.
  EXPECT_TRUE(
      parseNetstat("Destination Gateway Flags Refs Use Netif Expire\n10.8/16 192.168.1.1 UGSc en0\n", false).empty());
}

// Each record ends in one of three ways: undone, skipped as invalid, or left alone because the
// machine no longer shows our change. None of these is a leftover, so the returned state is empty
// and err stays unset.
TEST(SnapshotCleanup, OneDeletionPerRecordAndDnsOnlyWhereItIsStillOurs) {
  State st;
  st.version = 1;
  st.kernel = kKernelTag;
  st.dnsAddr = "198.51.100.73";
  const Route host{"host", "203.0.113.10", "192.168.1.1", "en0", false};
  st.routes = {
      host, host, {"net", "0.0.0.0/0", "192.168.1.1", "", false}, {"host", "203.0.113.11", "192.168.1.1", "", false}};
  // Wi-Fi comes twice, and the first entry, with no servers, must win over 7.7.7.7. The entry
  // without a service name is dropped, and "Gone" is absent from the service list below.
  st.dns = {{"Wi-Fi", {}},
            {"USB LAN", {"192.168.1.1", "8.8.8.8"}},
            {"Thunderbolt Bridge", {"9.9.9.9"}},
            {"Mixed", {"1.1.1.1"}},
            {"Gone", {"1.1.1.1"}},
            {"BadServers", {"1.1.1.1%en0"}},
            {"Wi-Fi", {"7.7.7.7"}},
            {"", {"1.1.1.1"}}};
  restorekit::Script s;
  s.answers["netstat -rn -f inet"] = {kNetstat4, ""};
  s.answers["route -n delete -host 203.0.113.10 192.168.1.1"] = {"delete host 203.0.113.10: gateway 192.168.1.1\n", ""};
  // The first line is a notice and not a service. The asterisk marks a disabled service and is no
  // part of its name; such a service is still restored.
  s.answers["networksetup -listallnetworkservices"] = {
      "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nUSB LAN\n*Thunderbolt Bridge\nMixed\nBadServers\n",
      ""};
  s.answers["networksetup -getdnsservers Wi-Fi"] = {"198.51.100.73\n", ""};
  s.answers["networksetup -getdnsservers USB LAN"] = {"198.51.100.73\n", ""};
  s.answers["networksetup -getdnsservers Thunderbolt Bridge"] = {"198.51.100.73\n", ""};
  // Our address is there but not alone, so somebody has changed the list since and it must be left
  // as it is.
  s.answers["networksetup -getdnsservers Mixed"] = {"198.51.100.73\n1.1.1.1\n", ""};
  // A service that had no servers of its own is put back with the word Empty, which makes
  // networksetup clear the list.
  s.answers["networksetup -setdnsservers Wi-Fi Empty"] = {"", ""};
  s.answers["networksetup -setdnsservers USB LAN 192.168.1.1 8.8.8.8"] = {"", ""};
  s.answers["networksetup -setdnsservers Thunderbolt Bridge 9.9.9.9"] = {"", ""};
  std::vector<std::string> lines;
  Err err;
  State left = Cleanup(
      st, s.runner(), [&lines](const std::string &l) { lines.push_back(l); }, &err);
  EXPECT_FALSE(err) << err->text;
  EXPECT_TRUE(left.Empty());
  int deletions = 0, tables = 0;
  for (const auto &c : s.calls) {
    deletions += c.rfind("route ", 0) == 0;
    tables += c.rfind("netstat ", 0) == 0;
  }
  EXPECT_EQ(deletions, 1);
  // One read of the IPv4 table serves all the route records.
  EXPECT_EQ(tables, 1);
  for (const char *want :
       {"networksetup -setdnsservers Wi-Fi Empty", "networksetup -setdnsservers USB LAN 192.168.1.1 8.8.8.8",
        "networksetup -setdnsservers Thunderbolt Bridge 9.9.9.9"})
    EXPECT_TRUE(s.called(want)) << want;
  // The recorded servers are checked before the service is queried, so an invalid record costs no
  // tool call.
  EXPECT_FALSE(s.called("networksetup -getdnsservers BadServers"));
  // Routes are reported first, in the order of their records, then services in sorted order,
  // whatever order they were recorded in.
  const std::vector<std::string> want = {
      "残留快照:已撤销 host 203.0.113.10(192.168.1.1en0)",
      "残留快照:跳过一条不合法的记录 {Kind:net Dest:0.0.0.0/0 Gateway:192.168.1.1 Iface: V6:false}:网段 \"0.0.0.0/0\" 是默认路由,不是排除路由",
      "残留快照:host 203.0.113.11 已不在(或已不是我们装的那条),不动",
      "残留快照:\"BadServers\" 记录的原 DNS [1.1.1.1%en0] 不合法,不按它还原(交给按地址匹配的兜底)",
      "残留快照:网络服务 \"Gone\" 已不存在,不还原",
      "残留快照:\"Mixed\" 当前 DNS 不是(只是)我们的 198.51.100.73,不动",
      "残留快照:已还原 \"Thunderbolt Bridge\" 的 DNS → [9.9.9.9]",
      "残留快照:已还原 \"USB LAN\" 的 DNS → [192.168.1.1 8.8.8.8]",
      "残留快照:已还原 \"Wi-Fi\" 的 DNS → []",
  };
  EXPECT_EQ(lines, want);
}

// What couldn't be read can't be judged, so its records come back as leftovers for another
// attempt. Here the IPv4 table and the service list fail, while the IPv6 table reads as empty.
TEST(SnapshotCleanup, FailedReadsComeBackAsLeftoversAndABadDnsAddressLeavesDnsToTheSweep) {
  State st;
  st.dnsAddr = "198.51.100.73";
  st.routes = {{"host", "203.0.113.10", "192.168.1.1", "", false}, {"host", "2001:db8::7", "", "en0", true}};
  st.dns = {{"Wi-Fi", {"1.1.1.1"}}};
  restorekit::Script s;
  s.answers["netstat -rn -f inet6"] = {"", ""};
  Err err;
  State left = Cleanup(st, s.runner(), nullptr, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "读取 inet 路由表: exit status 1\n列网络服务: exit status 1");
  // The IPv4 record is kept. The IPv6 record is dropped, since an empty table that was read
  // without error shows its route is gone.
  EXPECT_EQ(left.routes.size(), 1u);
  EXPECT_EQ(left.dns, st.dns);

  // Without a valid address of ours no current DNS setting can be recognised, so the services
  // aren't even listed and the DNS records don't come back as leftovers.
  st.dnsAddr = "not an address";
  restorekit::Script s2;
  s2.answers["netstat -rn -f inet"] = {"", ""};
  s2.answers["netstat -rn -f inet6"] = {"", ""};
  left = Cleanup(st, s2.runner(), nullptr, &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(left.Empty());
  EXPECT_FALSE(s2.called("networksetup -listallnetworkservices"));
}

// The family flag is part of a route's identity, so three records become two. For services the
// nameless entry goes, and the first "b" wins over the later one with no servers.
TEST(SnapshotCleanup, DedupKeepsOrderForRoutesAndSortsServices) {
  const std::vector<Route> r = {{"net", "10.0.0.0/8", "1.1.1.1", "", false},
                                {"net", "10.0.0.0/8", "1.1.1.1", "", true},
                                {"net", "10.0.0.0/8", "1.1.1.1", "", false}};
  EXPECT_EQ(DedupRoutes(r).size(), 2u);
  const auto d = DedupDNS({{"b", {"1.1.1.1"}}, {"", {}}, {"a", {}}, {"b", {}}});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].service, "a");
  EXPECT_EQ(d[1].servers, std::vector<std::string>{"1.1.1.1"});
}

}  // namespace
