// TUN address choice against sample macOS netstat and ifconfig outputs.

#include "cmd/vesk-helper/sys.h"
#include "cmd/vesk-helper/tunpick.h"
#include "kit.h"
#include "tundesktop/tunaddr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>

namespace vesk {
namespace {

using tunaddr::Occupied;

// Returns a value, so it cannot use the fatal ASSERT macros. An unreadable file is reported with
// its name and then read as empty text, and the calling test goes on.
std::string fixture(const std::string &name) {
  std::ifstream in(std::string(VESK_MACOS_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Occupied iface(const std::string &prefix, const std::string &name) {
  return {Prefix::Parse(prefix)->Masked(), false, "(网卡 " + name + ")"};
}
// The same for a route, marked true. With no interface given the label stays empty, so messages
// show the bare prefix.
Occupied route(const std::string &prefix, const std::string &via = "") {
  return {Prefix::Parse(prefix)->Masked(), true, via.empty() ? "" : "(经 " + via + ")"};
}

TEST(TunAddr, PickTable) {
  struct Case {
    const char *name;
    std::vector<Occupied> occ;
    std::string v4, v6;
    size_t skipped4, skipped6;
  } cases[] = {
      {"nothing in the way", {}, "198.51.100.73/30", "fdd8:5c1e:6b34::1/126", 0, 0},
      {"interface in the first network",
       {iface("198.51.100.74/30", "utun5")},
       "203.0.113.73/30",
       "fdd8:5c1e:6b34::1/126",
       1,
       0},
      {"route /24 blocks the first and the fourth",
       {route("198.51.100.0/24"), route("203.0.113.0/24")},
       "192.0.2.73/30",
       "fdd8:5c1e:6b34::1/126",
       2,
       0},
      {"split routes block nothing",
       {route("0.0.0.0/1"), route("128.0.0.0/1"), route("::/1"), route("8000::/1"), route("fc00::/7")},
       "198.51.100.73/30",
       "fdd8:5c1e:6b34::1/126",
       0,
       0},
      {"a /32 in IPv6 counts", {route("fdd8:5c1e::/32")}, "198.51.100.73/30", "fd2f:94a7:c35e::1/126", 0, 1},
      {"mapped addresses never count",
       {iface("::ffff:198.51.100.73/126", "en0")},
       "198.51.100.73/30",
       "fdd8:5c1e:6b34::1/126",
       0,
       0},
      {"a host route counts",
       {route("192.0.2.74/32"), route("198.51.100.73/32"), route("203.0.113.75/32")},
       "198.51.100.137/30",
       "fdd8:5c1e:6b34::1/126",
       3,
       0},
  };
  for (const auto &c : cases) {
    auto pair = tunaddr::PickPair(c.occ);
    EXPECT_EQ(pair.v4.addr, c.v4) << c.name;
    EXPECT_EQ(pair.v6.addr, c.v6) << c.name;
    EXPECT_EQ(pair.v4.skipped.size(), c.skipped4) << c.name;
    EXPECT_EQ(pair.v6.skipped.size(), c.skipped6) << c.name;
    // The flag must stay clear as long as one candidate is free, however many were skipped.
    EXPECT_FALSE(pair.v4.allConflict || pair.v6.allConflict) << c.name;
  }
}

// Three /24 routes cover the six candidates, two each. The caller still gets an address to try,
// and the flag tells it that the address collides.
TEST(TunAddr, EveryCandidateTakenStillAnswersTheFirst) {
  auto c =
      tunaddr::Pick(tunaddr::Candidates4, {route("198.51.100.0/24"), route("203.0.113.0/24"), route("192.0.2.0/24")});
  EXPECT_TRUE(c.allConflict);
  EXPECT_EQ(c.addr, "198.51.100.73/30");
  ASSERT_EQ(c.skipped.size(), 6u);
  // The warning pairs each skipped candidate with the entry that blocked it, in candidate order,
  // so a reader can see which route to look at.
  EXPECT_EQ(describeChoice("IPv4", c),
            "⚠️ utun IPv4 网段:候选全都与本机网卡/路由冲突,只好用第一个 198.51.100.73/30(冲突:198.51.100.73/30(与路由 "
            "198.51.100.0/24 重叠);203.0.113.73/30(与路由 203.0.113.0/24 重叠);192.0.2.73/30(与路由 192.0.2.0/24 "
            "重叠);198.51.100.137/30(与路由 198.51.100.0/24 重叠);203.0.113.137/30(与路由 203.0.113.0/24 "
            "重叠);192.0.2.137/30(与路由 192.0.2.0/24 重叠))");
  // With no candidates there is no first one to fall back on, so the address is empty.
  EXPECT_EQ(tunaddr::Pick({}, {}).addr, "");
}

TEST(TunAddr, DescribeChoiceForms) {
  EXPECT_EQ(describeChoice("IPv6", tunaddr::Pick(tunaddr::Candidates6, {})),
            "utun IPv6 网段用 fdd8:5c1e:6b34::1/126(与本机网卡/路由都不冲突)");
  auto c = tunaddr::Pick(tunaddr::Candidates4, {iface("198.51.100.74/30", "utun5")});
  EXPECT_EQ(describeChoice("IPv4", c),
            "utun IPv4 网段用 203.0.113.73/30(跳过了与本机冲突的:198.51.100.73/30(与网卡地址 198.51.100.72/30 (网卡 "
            "utun5) 重叠))");
}

TEST(TunAddr, HostKnownPrefixesAndKnownAddr) {
  EXPECT_EQ(tunaddr::Host(" 198.51.100.73/30 "), "198.51.100.73");
  EXPECT_EQ(tunaddr::Host("fdd8:5c1e:6b34::1/126"), "fdd8:5c1e:6b34::1");
  // Text without a prefix length is not accepted and gives an empty host.
  EXPECT_EQ(tunaddr::Host("198.51.100.73"), "");
  ASSERT_EQ(tunaddr::KnownPrefixes(false).size(), 7u);
  EXPECT_EQ(tunaddr::KnownPrefixes(false)[0].String(), "172.18.0.1/30");
  EXPECT_EQ(tunaddr::KnownPrefixes(true).size(), 5u);
  // Surrounding blanks are trimmed and IPv4-mapped addresses are unwrapped before the comparison.
  for (const char *yes :
       {"172.18.0.1", "192.0.2.137", "::ffff:192.0.2.73", "fd61:3e8b:d72::1", " 203.0.113.73\n", "fdfe:dcba:9876::1"}) {
    EXPECT_TRUE(tunaddr::KnownAddr(yes)) << yes;
  }
  for (const char *no :
       {"198.51.100.74", "fe80::1%lo0", "fd61:3e8b:d72::1%utun3", "not an address", "", "172.18.0.2"}) {
    EXPECT_FALSE(tunaddr::KnownAddr(no)) << no;
  }
}

TEST(Netstat, DestinationsIncludingTheShortForms) {
  struct Case {
    const char *dest;
    bool v6;
    const char *want;  // nullptr: ignored
  } cases[] = {
      {"127", false, "127.0.0.0/8"},
      {"169.254", false, "169.254.0.0/16"},
      {"192.168.1", false, "192.168.1.0/24"},
      {"192.168.1.23", false, "192.168.1.23/32"},
      {"224.0.0/4", false, "224.0.0.0/4"},
      {"0/1", false, "0.0.0.0/1"},
      {"128.0/1", false, "128.0.0.0/1"},
      {"192.0.2", false, "192.0.2.0/24"},
      {"192.0.2.300", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"10.0.0.0/33", false, nullptr},
      {"fe80::1", false, nullptr},
      {"link#6", false, nullptr},
      {"fe80::%utun3/64", true, "fe80::/64"},
      {"fe80::1%lo0", true, "fe80::1/128"},
      {"fdd8:5c1e::/32", true, "fdd8:5c1e::/32"},
      {"::/1", true, "::/1"},
      {"ff00::/129", true, nullptr},
      {"192.0.2.1", true, nullptr},
  };
  for (const auto &c : cases) {
    auto p = parseNetstatDest(c.dest, c.v6);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.dest;
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(p) << c.dest;
      EXPECT_EQ(p->String(), c.want) << c.dest;
    }
  }
}

TEST(Netstat, FixtureTablesParse) {
  auto home = parseNetstatRoutes(fixture("netstat-inet-home.txt"), false);
  ASSERT_EQ(home.size(), 10u);  // headings and "default" fall out
  EXPECT_EQ(home[0].Describe(), "127.0.0.0/8 (经 lo0)");
  auto vpn = parseNetstatRoutes(fixture("netstat-inet-vpn.txt"), false);
  std::vector<std::string> seen;
  for (const auto &o : vpn) seen.push_back(o.prefix->String());
  // The parser keeps the half-space routes and the broadcast address; leaving wide routes out is
  // the picker's job, as PickTable shows.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"0.0.0.0/1", "127.0.0.0/8", "127.0.0.1/32", "128.0.0.0/1", "192.0.2.0/24",
                                      "192.168.1.0/24", "192.168.1.1/32", "198.51.100.0/24", "255.255.255.255/32"}));
  auto v6 = parseNetstatRoutes(fixture("netstat-inet6-vpn.txt"), true);
  ASSERT_EQ(v6.size(), 7u);
  EXPECT_EQ(v6[5].Describe(), "fe80::/64 (经 utun3)");
}

// Releases before macOS 11.3 print Refs and Use before Netif: the interface
// comes from the header, in both layouts alike.
TEST(Netstat, InterfaceColumnFollowsTheHeader) {
  for (const char *layout : {"", "-pre11.3"}) {
    // Both rounds run the same checks, so the trace tells which layout failed.
    SCOPED_TRACE(layout);
    std::vector<std::string> seen;
    for (const auto &o : parseNetstatRoutes(fixture(std::string("netstat-inet-tunnel") + layout + ".txt"), false))
      seen.push_back(o.Describe());
    EXPECT_EQ(seen.front(), "127.0.0.0/8 (经 lo0)");
    EXPECT_EQ(seen.back(), "203.0.113.10/32 (经 en0)");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "128.0.0.0/1 (经 utun4)"), seen.end());
    auto v6 = parseNetstatRoutes(fixture(std::string("netstat-inet6-tunnel") + layout + ".txt"), true);
    EXPECT_EQ(v6.back().Describe(), "8000::/1 (经 utun4)");
  }
  // Without a header the fourth field is the interface, as before.
  auto bare = parseNetstatRoutes("10.8/16 192.168.1.1 UGSc en0\n", false);
  // The short form 10.8/16 is filled up to four octets here as well.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Describe(), "10.8.0.0/16 (经 en0)");
}

TEST(Ifconfig, FixtureInterfacesParse) {
  InterfaceList l = ParseIfconfig(fixture("ifconfig-vpn.txt"));
  ASSERT_EQ(l.addrs.size(), 8u);
  EXPECT_EQ(l.addrs[0].name, "lo0");
  EXPECT_EQ(l.addrs[0].addr, "127.0.0.1");
  EXPECT_EQ(l.addrs[0].netmask, "255.0.0.0");
  EXPECT_EQ(l.addrs[2].addr, "fe80::1%lo0");
  EXPECT_EQ(l.addrs[6].name, "utun5");
  EXPECT_EQ(l.addrs[6].addr, "198.51.100.74");
  EXPECT_EQ(l.addrs[6].netmask, "255.255.255.252");
  EXPECT_EQ(l.addrs[7].netmask, "ffff:ffff:ffff:ffff::");
}

// The whole gathering with the tools replaced by the fixture outputs.
struct Machine {
  std::string ifconfig, inet, inet6;
  // When not empty, reading the inet table fails with this text; the inet6 table is unaffected.
  std::string failInet;
  // One entry per tool run: the program, its arguments, then the time limit in milliseconds.
  std::vector<std::vector<std::string>> calls;
};

// The returned functions refer to m, so the Machine must outlive the Sys. In return a test can
// read the recorded calls afterwards and change the outputs between runs.
Sys machineSys(Machine &m, const Config &cfg) {
  Sys s;
  s.listInterfaces = [&m] { return ParseIfconfig(m.ifconfig); };
  s.runTool = [&m, cfg](const std::string &prog, const std::vector<std::string> &args, std::chrono::milliseconds t) {
    std::vector<std::string> call{prog};
    call.insert(call.end(), args.begin(), args.end());
    call.push_back(std::to_string(t.count()));
    m.calls.push_back(call);
    // The third argument is the address family, as in -rn -f inet. The size check keeps the index
    // in range for other calls.
    if (args.size() == 3 && args[2] == "inet" && !m.failInet.empty()) return RunResult{"", m.failInet};
    return RunResult{args.size() == 3 && args[2] == "inet6" ? m.inet6 : m.inet, ""};
  };
  return s;
}

TEST(TunPick, HomeMachineTakesTheFirstCandidates) {
  testkit::LogCatcher logs;
  Config cfg;
  cfg.tools.netstat = "/tools/netstat";
  Machine m{fixture("ifconfig-home.txt"), fixture("netstat-inet-home.txt"), fixture("netstat-inet6-home.txt"), "", {}};
  auto [v4, v6] = pickTunAddrs(machineSys(m, cfg), cfg);
  EXPECT_EQ(v4, "198.51.100.73/30");
  EXPECT_EQ(v6, "fdd8:5c1e:6b34::1/126");
  // Compares the whole log, so any extra line fails: one message per family, IPv4 first.
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"utun IPv4 网段用 198.51.100.73/30(与本机网卡/路由都不冲突)",
                                      "utun IPv6 网段用 fdd8:5c1e:6b34::1/126(与本机网卡/路由都不冲突)"}));
  ASSERT_EQ(m.calls.size(), 2u);
  // Both tables are read with the configured program and a limit of 3000 ms each, inet before
  // inet6.
  EXPECT_EQ(m.calls[0], (std::vector<std::string>{"/tools/netstat", "-rn", "-f", "inet", "3000"}));
  EXPECT_EQ(m.calls[1], (std::vector<std::string>{"/tools/netstat", "-rn", "-f", "inet6", "3000"}));
}

TEST(TunPick, MachineWithAnotherVpnSkipsWhatIsTaken) {
  testkit::LogCatcher logs;
  Config cfg;
  Machine m{fixture("ifconfig-vpn.txt"), fixture("netstat-inet-vpn.txt"), fixture("netstat-inet6-vpn.txt"), "", {}};
  auto [v4, v6] = pickTunAddrs(machineSys(m, cfg), cfg);
  EXPECT_EQ(v4, "203.0.113.73/30");
  EXPECT_EQ(v6, "fd61:3e8b:d72::1/126");
  EXPECT_EQ(
      logs.Messages(),
      (std::vector<std::string>{
          "utun IPv4 网段用 203.0.113.73/30(跳过了与本机冲突的:198.51.100.73/30(与网卡地址 198.51.100.72/30 (网卡 "
          "utun5) 重叠))",
          "utun IPv6 网段用 fd61:3e8b:d72::1/126(跳过了与本机冲突的:fdd8:5c1e:6b34::1/126(与路由 fdd8:5c1e::/32 "
          "(经 utun5) 重叠);fd2f:94a7:c35e::1/126(与网卡地址 fd2f:94a7:c35e::/64 (网卡 utun5) 重叠))"}));
}

TEST(TunPick, AFailedTableLeavesTheInterfaces) {
  testkit::LogCatcher logs;
  Config cfg;
  // The empty inet6 output is a successful read without routes; only the inet read fails.
  Machine m{fixture("ifconfig-vpn.txt"), fixture("netstat-inet-vpn.txt"), "", "time-out after 3s, killed", {}};
  auto [v4, v6] = pickTunAddrs(machineSys(m, cfg), cfg);
  EXPECT_EQ(v4, "203.0.113.73/30");  // only the interface blocks now
  EXPECT_TRUE(logs.Has("⚠️ 挑 utun 网段:读 inet 路由表失败(time-out after 3s, killed),只按网卡地址判断"));
  Sys s = machineSys(m, cfg);
  s.listInterfaces = [] { return InterfaceList{{}, "getifaddrs: permission denied"}; };
  auto [w4, w6] = pickTunAddrs(s, cfg);
  // The inet table still fails as well, so nothing is known to be taken and the first candidate
  // wins. A failed lookup is logged and does not stop the choice.
  EXPECT_EQ(w4, "198.51.100.73/30");
  EXPECT_TRUE(logs.Has("⚠️ 挑 utun 网段:读网卡地址失败(getifaddrs: permission denied)"));
}

}  // namespace
}  // namespace vesk
