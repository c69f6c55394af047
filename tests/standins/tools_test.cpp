// Conformance of the stand-in macOS tools: the exact output forms the helper's parsers read,
// the changes the setters make, route's "not in table", scripted faults, the call journal and
// safe concurrent use.
#include "standin_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using fakesys::Machine;
using fakesys::Prefix;

namespace {

std::string toolPath(const std::string &tool) { return std::string(FAKESYS_TOOL_DIR) + "/" + tool; }

// A string of nothing but blanks has no first non-blank character, so `a` is npos and the result
// is empty. Without that test, substr(npos) would throw.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Blank lines stay as empty elements, so tests can address netstat's heading lines by index. The
// final newline adds no element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Runs of spaces and tabs count as one separator, so an empty column leaves no field behind. A
// route row without an expiry is therefore one field shorter than the heading line.
std::vector<std::string> fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Gives each test its own machine in a temporary directory. The tools run as separate processes
// and share nothing with the test but that directory: a test prepares state through tmp.root(),
// runs a tool, then reloads the state to see what changed.
class Tools : public ::testing::Test {
 protected:
  // Also called by hand inside a test to put the typical machine back between cases.
  void SetUp() override { tmp.root().save(fakesys::typicalMac()); }
  // Waits for the tool to end. The captured output goes through fixed file names in tmp.dir that
  // each call truncates, so two of these calls must not overlap; the tests that need a tool in the
  // background use kit::spawnLogged instead.
  kit::RunResult run(const std::string &tool, std::vector<std::string> args) {
    return kit::run(toolPath(tool), std::move(args), kit::envWith({"VESK_FAKESYS=" + tmp.dir}), tmp.dir);
  }
  // Gives a snapshot read anew from the directory. Editing it changes nothing for the tools until
  // it is saved through tmp.root().
  Machine machine() { return tmp.root().load(); }
  kit::TempRoot tmp;
};

// ---- readers written from what the helper expects of the real tools ---------------------

std::vector<std::string> serviceNames(const std::string &out, bool includeDisabled) {
  std::vector<std::string> names;
  auto ls = lines(out);
  // Starts at 1 because the first line is an explanatory heading and not a service. Empty output
  // has no lines, so the loop does not run.
  for (size_t i = 1; i < ls.size(); ++i) {
    std::string n = trim(ls[i]);
    // A leading star marks a disabled service. It is cut off and the rest trimmed again, so the
    // name comes out the same with or without a space after the star.
    if (!n.empty() && n[0] == '*') {
      if (!includeDisabled) continue;
      n = trim(n.substr(1));
    }
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

fakesys::Proxy readProxy(const std::string &out) {
  fakesys::Proxy p;
  // Drops whatever port a new Proxy starts with, so that output without a "Port" line reads as an
  // empty port.
  p.port = "";
  for (const auto &l : lines(out)) {
    // Splits at the first colon only, so a value that itself holds colons, such as an IPv6
    // address, stays whole.
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string k = trim(l.substr(0, colon)), v = trim(l.substr(colon + 1));
    // Keys must match as a whole. A line such as "Authenticated Proxy Enabled: 0" has a different
    // key and so cannot overwrite the state read from "Enabled".
    if (k == "Server") p.server = v;
    if (k == "Port") p.port = v;
    if (k == "Enabled") p.enabled = v == "Yes" || v == "yes" || v == "YES";
  }
  return p;
}

std::vector<std::string> readBypass(const std::string &out) {
  std::vector<std::string> entries;
  for (const auto &l : lines(out)) {
    std::string t = trim(l);
    // The tool reports an empty list as a sentence. Without this check the sentence would itself
    // be returned as a bypass entry.
    if (t.rfind("There aren't any bypass domains", 0) == 0) return {};
    if (!t.empty()) entries.push_back(t);
  }
  return entries;
}

// The DNS servers as the snapshot restore reads them: every non-blank line must be an address.
std::optional<std::vector<std::string>> readDns(const std::string &out) {
  std::vector<std::string> servers;
  for (const auto &l : lines(out)) {
    std::string t = trim(l);
    if (t.empty()) continue;
    // One line that is not an address rejects the whole output. That nullopt is distinct from an
    // empty list, which is the result for output with blank lines only.
    if (!fakesys::isIp(t)) return std::nullopt;
    servers.push_back(t);
  }
  return servers;
}

// The snapshot cleanup's reading of a destination: no length means /32 on host rows, else the
// class of the first octet.
std::optional<Prefix> destByClass(const std::string &d, bool host, bool v6) {
  // The word "default" carries no address to parse. A new Prefix already equals the zero-length
  // route, so only the address family has to be set.
  if (d == "default") {
    Prefix p;
    p.v6 = v6;
    return p;
  }
  if (v6) {
    std::string t = d;
    auto pct = t.find('%'), slash = t.find('/');
    // Cuts out the zone but keeps the length after it. In "fe80::%utun3/64" the percent sign is at
    // 6 and the slash at 12, so six characters go and "fe80::/64" is left. With no slash,
    // everything from the percent sign on goes.
    if (pct != std::string::npos) t.erase(pct, slash == std::string::npos ? std::string::npos : slash - pct);
    auto p = fakesys::parsePrefix(t);
    if (!p || !p->v6) return std::nullopt;
    return p->masked();
  }
  auto p = fakesys::parseShortV4(d);
  if (!p) return std::nullopt;
  if (d.find('/') == std::string::npos) p->len = host ? 32 : p->addr[0] < 128 ? 8 : p->addr[0] < 192 ? 16 : 24;
  // Masking clears the bits beyond the length, so the result compares equal to a prefix parsed
  // from its full form.
  return p->masked();
}

// The TUN address pick's reading: no length means 8 bits per part given.
std::optional<Prefix> destByParts(const std::string &d) {
  auto p = fakesys::parseShortV4(d);
  if (!p) return std::nullopt;
  // Parts are dots plus one: "192.168.1" has two dots, hence 3 * 8 = 24, and "127" has none, hence
  // 8. Unlike destByClass this reader has no case for "default", so callers must skip that row.
  if (d.find('/') == std::string::npos) p->len = 8 * int(std::count(d.begin(), d.end(), '.') + 1);
  return p->masked();
}

// The first four columns of a netstat row. The fourth is the interface only in a table without the
// Refs and Use columns.
struct Row {
  std::string dest, gateway, flags, netif;
};

std::vector<Row> netstatRows(const std::string &out) {
  std::vector<Row> rows;
  for (const auto &l : lines(out)) {
    auto f = fields(l);
    // Title lines have at most two words and blank lines none, so the field count drops them; the
    // heading line is long enough and has to be recognised by its first word. Rows come back in
    // printed order, which lets tests compare them by index.
    if (f.size() < 4 || f[0] == "Destination") continue;
    rows.push_back({f[0], f[1], f[2], f[3]});
  }
  return rows;
}

// ---- tests ------------------------------------------------------------------------------

TEST(ToolsSafety, RefusesWithoutAnAbsoluteTestRoot) {
  kit::TempRoot tmp;
  // The three ways to have no usable root: the variable unset, a relative path, and an absolute
  // path to a directory that does not exist.
  for (std::vector<std::string> env : {kit::envWith({}), kit::envWith({"VESK_FAKESYS=relative/dir"}),
                                       kit::envWith({"VESK_FAKESYS=" + tmp.dir + "/missing"})}) {
    for (std::string tool : {"networksetup", "route", "netstat", "ifconfig"}) {
      // The argument suits networksetup only and is passed to each tool alike. As the error must
      // name VESK_FAKESYS, a mere complaint about an unknown option would not pass.
      auto r = kit::run(toolPath(tool), {"-listallnetworkservices"}, env, tmp.dir);
      EXPECT_NE(r.exitCode(), 0) << tool;
      EXPECT_EQ(r.out, "") << tool;
      EXPECT_NE(r.err.find("VESK_FAKESYS"), std::string::npos) << r.err;
    }
  }
  // Without a seeded machine the tools fail rather than invent one.
  auto r = kit::run(toolPath("netstat"), {"-rn", "-f", "inet"}, kit::envWith({"VESK_FAKESYS=" + tmp.dir}), tmp.dir);
  EXPECT_NE(r.exitCode(), 0);
  EXPECT_NE(r.err.find("no simulated machine"), std::string::npos) << r.err;
}

// Compares each tool's standard output byte for byte with a fixture file, after optional setter
// calls that bring the machine into the state the fixture shows.
TEST_F(Tools, OutputsMatchTheSharedFixtures) {
  struct Case {
    std::string fixture;
    std::vector<std::vector<std::string>> before;  // networksetup calls that prepare the machine
    std::string tool;
    std::vector<std::string> args;
    int exit;
  };
  const std::vector<Case> cases = {
      {"networksetup-listallnetworkservices.txt", {}, "networksetup", {"-listallnetworkservices"}, 0},
      {"networksetup-getdnsservers-empty.txt", {}, "networksetup", {"-getdnsservers", "Wi-Fi"}, 0},
      {"networksetup-getdnsservers-servers.txt", {}, "networksetup", {"-getdnsservers", "USB 10/100/1000 LAN"}, 0},
      {"networksetup-getwebproxy-unset.txt", {}, "networksetup", {"-getwebproxy", "Wi-Fi"}, 0},
      {"networksetup-getwebproxy-on.txt",
       {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "12450"}},
       "networksetup",
       {"-getwebproxy", "Wi-Fi"},
       0},
      {"networksetup-getsecurewebproxy-off.txt",
       {{"-setsecurewebproxy", "Wi-Fi", "proxy.example", "8443"}, {"-setsecurewebproxystate", "Wi-Fi", "off"}},
       "networksetup",
       {"-getsecurewebproxy", "Wi-Fi"},
       0},
      {"networksetup-getproxybypassdomains-empty.txt",
       {},
       "networksetup",
       {"-getproxybypassdomains", "USB 10/100/1000 LAN"},
       0},
      {"networksetup-getproxybypassdomains-list.txt", {}, "networksetup", {"-getproxybypassdomains", "Wi-Fi"}, 0},
      {"route-delete-not-in-table.txt", {}, "route", {"-n", "delete", "-net", "10.8.0.0/16", "192.168.1.1"}, 1},
  };
  for (const auto &c : cases) {
    // Reseeds the machine, since proxy settings made by one case's `before` calls would otherwise
    // show up in the next case.
    SetUp();
    for (const auto &b : c.before) ASSERT_EQ(run("networksetup", b).exitCode(), 0);
    auto r = run(c.tool, c.args);
    EXPECT_EQ(r.exitCode(), c.exit) << c.fixture;
    // slurp() gives an empty string for a file it cannot read, so a misplaced fixture shows up
    // here as a text mismatch and not as a file error.
    EXPECT_EQ(r.out, kit::slurp(std::string(FIXTURES_DIR) + "/" + c.fixture)) << c.fixture;
  }
  // A deletion that succeeds.
  tmp.root().update([](Machine &m) { m.routes4.push_back({"203.0.113.0/24", "192.168.1.1", "UGSc", "en0", ""}); });
  auto r = run("route", {"-n", "delete", "-net", "203.0.113.0/24", "192.168.1.1"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, kit::slurp(std::string(FIXTURES_DIR) + "/route-delete-net.txt"));
}

// A typical Mac with a tunnel of ours up: the shared route table and
// interface fixtures, in both netstat layouts. The helper's parser tests read
// the same files.
Machine tunnelMac(const std::string &netstatLayout) {
  Machine m = fakesys::typicalMac();
  // The two /1 routes together cover the whole IPv4 range. Both are more specific than the /0
  // default, so they win over it while the default row stays in the table. The IPv6 pair below
  // does the same.
  m.routes4.push_back({"0.0.0.0/1", "utun4", "USc", "utun4", ""});
  m.routes4.push_back({"128.0.0.0/1", "utun4", "USc", "utun4", ""});
  m.routes4.push_back({"198.51.100.73/32", "198.51.100.73", "UH", "utun4", ""});
  // A /32 through the LAN gateway is more specific than the /1 routes, so traffic to this one
  // address stays on en0 and outside the tunnel.
  m.routes4.push_back({"203.0.113.10/32", "192.168.1.1", "UGHS", "en0", ""});
  m.routes6.push_back({"::/1", "utun4", "USc", "utun4", ""});
  m.routes6.push_back({"8000::/1", "utun4", "USc", "utun4", ""});
  fakesys::Interface u;
  u.name = "utun4";
  u.flags = "8051<UP,POINTOPOINT,RUNNING,MULTICAST>";
  u.mtu = 9000;
  u.inet = {{"198.51.100.73", 30, "198.51.100.73", ""}};
  u.inet6 = {{"fdd8:5c1e:6b34::1", 126}};
  m.interfaces.push_back(u);
  m.netstatLayout = netstatLayout;
  return m;
}

TEST_F(Tools, RouteTablesAndInterfacesMatchTheSharedFixtures) {
  struct Case {
    std::string fixture, layout, tool;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"netstat-inet-tunnel.txt", "", "netstat", {"-rn", "-f", "inet"}},
      {"netstat-inet6-tunnel.txt", "", "netstat", {"-rn", "-f", "inet6"}},
      {"netstat-inet-tunnel-pre11.3.txt", "refs-use", "netstat", {"-rn", "-f", "inet"}},
      {"netstat-inet6-tunnel-pre11.3.txt", "refs-use", "netstat", {"-rn", "-f", "inet6"}},
      {"ifconfig-tunnel.txt", "", "ifconfig", {"-a"}},
  };
  for (const Case &c : cases) {
    // Saving replaces the whole machine, so no case sees the layout or routes of the one before.
    tmp.root().save(tunnelMac(c.layout));
    auto r = run(c.tool, c.args);
    EXPECT_EQ(r.exitCode(), 0) << c.fixture;
    EXPECT_EQ(r.out, kit::slurp(std::string(FIXTURES_DIR) + "/" + c.fixture)) << c.fixture;
  }
  // Releases before 11.3 put Refs and Use before Netif in the IPv4 table only.
  tmp.root().save(tunnelMac("refs-use"));
  // Index 3 is the column heading line, after the title, a blank line and the address family line.
  EXPECT_EQ(fields(lines(run("netstat", {"-rn", "-f", "inet"}).out)[3]),
            (std::vector<std::string>{"Destination", "Gateway", "Flags", "Refs", "Use", "Netif", "Expire"}));
  EXPECT_EQ(fields(lines(run("netstat", {"-rn", "-f", "inet6"}).out)[3]),
            (std::vector<std::string>{"Destination", "Gateway", "Flags", "Netif", "Expire"}));
  // Rows without an expiry keep the blank Expire column.
  for (const auto &l : lines(run("netstat", {"-rn", "-f", "inet"}).out)) {
    // In this layout six fields mean a row with no expiry: destination, gateway, flags, refs, use
    // and netif. Six fields need at least eleven characters, so the subtraction below cannot wrap.
    // The heading line has seven fields and is passed over.
    if (fields(l).size() == 6) {
      EXPECT_EQ(l.substr(l.size() - 7), "       ") << l;
    }
  }
  // The layout is part of the machine.
  EXPECT_EQ(tmp.root().load().netstatLayout, "refs-use");
  auto bad = tunnelMac("refs-use").toJson();
  // A layout name the simulation does not know must be refused on reading, not quietly treated as
  // the default one.
  bad["netstat_layout"] = "bsd";
  EXPECT_THROW(Machine::fromJson(bad), std::runtime_error);
}

TEST_F(Tools, NetworksetupReadsBackWhatTheParsersExpect) {
  Machine m = machine();
  // The services are given different states on purpose: one disabled, proxies that are on, and one
  // that is off but still has a server and port, so a mixed-up service or proxy kind would show.
  m.services[1].enabled = false;
  m.services[0].web = {"10.0.0.5", "3128", true};
  m.services[0].secure = {"127.0.0.1", "12455", false};
  m.services[2].socks = {"socks.example", "1080", true};
  tmp.root().save(m);

  // Only Wi-Fi is left although just services[1] was switched off above: the third service is
  // already disabled in the typical machine.
  EXPECT_EQ(serviceNames(run("networksetup", {"-listallnetworkservices"}).out, false),
            (std::vector<std::string>{"Wi-Fi"}));
  EXPECT_EQ(serviceNames(run("networksetup", {"-listallnetworkservices"}).out, true),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
  for (const auto &s : m.services) {
    EXPECT_EQ(readProxy(run("networksetup", {"-getwebproxy", s.name}).out), s.web) << s.name;
    EXPECT_EQ(readProxy(run("networksetup", {"-getsecurewebproxy", s.name}).out), s.secure) << s.name;
    EXPECT_EQ(readProxy(run("networksetup", {"-getsocksfirewallproxy", s.name}).out), s.socks) << s.name;
    EXPECT_EQ(readBypass(run("networksetup", {"-getproxybypassdomains", s.name}).out), s.bypass) << s.name;
    auto dnsOut = run("networksetup", {"-getdnsservers", s.name}).out;
    if (s.dns.empty()) {
      // An empty list is printed as a sentence, so readDns() must give nullopt here and not an
      // empty vector.
      EXPECT_FALSE(readDns(dnsOut)) << "the no-servers sentence must not read as an address";
    } else {
      EXPECT_EQ(readDns(dnsOut), s.dns);
    }
  }
}

TEST_F(Tools, NetworksetupSettersChangeOnlyWhatTheyName) {
  struct Step {
    std::vector<std::string> args;
    int exit;
    // Makes on the expected machine the same change that the call should make on the simulated
    // one; a refused call or a pure read leaves it empty.
    std::function<void(Machine &)> expect;
  };
  const std::vector<Step> steps = {
      // Setting a proxy also switches it on; switching it off keeps server and port.
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "12450"},
       0,
       [](Machine &m) {
         m.services[0].web = {"127.0.0.1", "12450", true};
       }},
      {{"-setwebproxystate", "Wi-Fi", "off"}, 0, [](Machine &m) { m.services[0].web.enabled = false; }},
      {{"-setsecurewebproxy", "Thunderbolt Bridge", "h", "443"},
       0,
       [](Machine &m) {
         m.services[2].secure = {"h", "443", true};
       }},
      {{"-setsecurewebproxystate", "Thunderbolt Bridge", "off"},
       0,
       [](Machine &m) { m.services[2].secure.enabled = false; }},
      {{"-setproxybypassdomains", "Wi-Fi", "localhost", "*.lan"},
       0,
       [](Machine &m) {
         m.services[0].bypass = {"localhost", "*.lan"};
       }},
      {{"-setproxybypassdomains", "Wi-Fi", "Empty"}, 0, [](Machine &m) { m.services[0].bypass = {}; }},
      {{"-setdnsservers", "Wi-Fi", "198.51.100.73"}, 0, [](Machine &m) { m.services[0].dns = {"198.51.100.73"}; }},
      {{"-setdnsservers", "USB 10/100/1000 LAN", "Empty"}, 0, [](Machine &m) { m.services[1].dns = {}; }},
      {{"-setnetworkserviceenabled", "Wi-Fi", "off"}, 0, [](Machine &m) { m.services[0].enabled = false; }},
      // Refusals change nothing.
      {{"-setdnsservers", "Wi-Fi", "not-an-ip"}, 4, [](Machine &) {}},
      {{"-setwebproxy", "Wi-Fi", "h"}, 4, [](Machine &) {}},
      {{"-setwebproxy", "Wi-Fi", "h", "70000"}, 4, [](Machine &) {}},
      {{"-setwebproxystate", "Wi-Fi", "maybe"}, 4, [](Machine &) {}},
      {{"-setdnsservers", "Ethernet 9", "1.1.1.1"}, 4, [](Machine &) {}},
      {{"-getwebproxy", "Ethernet 9"}, 4, [](Machine &) {}},
      {{"-nosuchoption"}, 1, [](Machine &) {}},
  };
  Machine want = machine();
  for (const auto &s : steps) {
    auto r = run("networksetup", s.args);
    EXPECT_EQ(r.exitCode(), s.exit) << s.args[0] << " " << r.out << r.err;
    s.expect(want);
    EXPECT_EQ(machine(), want) << s.args[0] << "\n" << machine().pretty();
  }
  // The refusal is expected on standard output, where a caller that ignores the exit status would
  // read it as data.
  EXPECT_EQ(run("networksetup", {"-getdnsservers", "Ethernet 9"}).out,
            "Ethernet 9 is not a recognized network service.\n** Error: The parameters were not valid.\n");
}

TEST_F(Tools, NetstatPrintsMacShortDestinationsThatBothReadersUnderstand) {
  struct Case {
    std::string dest;  // stored prefix
    std::string flags;
    std::string printed;
  };
  const std::vector<Case> v4 = {
      {"0.0.0.0/0", "UGScg", "default"},
      {"0.0.0.0/1", "USc", "0/1"},
      {"128.0.0.0/1", "USc", "128.0/1"},
      {"10.0.0.0/8", "UGSc", "10"},
      {"10.8.0.0/16", "UGSc", "10.8/16"},
      {"127.0.0.0/8", "UCS", "127"},
      {"169.254.0.0/16", "UCS", "169.254"},
      {"172.16.0.0/12", "UGSc", "172.16/12"},
      {"192.168.1.0/24", "UCS", "192.168.1"},
      {"1.2.3.0/24", "UGSc", "1.2.3/24"},
      {"198.51.100.72/30", "UGSc", "198.51.100.72/30"},
      {"192.168.1.1/32", "UCS", "192.168.1.1/32"},
      {"203.0.113.10/32", "UGHS", "203.0.113.10"},
      {"224.0.0.0/4", "UmCS", "224.0.0/4"},
  };
  // The stored link-local prefix has no zone; the printed one carries the zone of the row's
  // interface, which the reader has to cut out again.
  const std::vector<Case> v6 = {
      {"::/0", "UGcg", "default"},
      {"::/1", "USc", "::/1"},
      {"8000::/1", "USc", "8000::/1"},
      {"::1/128", "UHL", "::1"},
      {"fe80::/64", "UCI", "fe80::%utun3/64"},
      {"fdd8:5c1e:6b34::/126", "UGSc", "fdd8:5c1e:6b34::/126"},
  };
  Machine m = machine();
  // The seeded routes are removed so that printed row i belongs to table entry i.
  m.routes4.clear();
  m.routes6.clear();
  for (const auto &c : v4) m.routes4.push_back({c.dest, "192.168.1.1", c.flags, "en0", ""});
  for (const auto &c : v6) m.routes6.push_back({c.dest, "fe80::1%utun3", c.flags, "utun3", ""});
  tmp.root().save(m);

  auto r4 = run("netstat", {"-rn", "-f", "inet"});
  ASSERT_EQ(r4.exitCode(), 0);
  auto ls = lines(r4.out);
  // Stops the test here if the output is too short, since the checks below index into it.
  ASSERT_GE(ls.size(), 4u);
  EXPECT_EQ(ls[0], "Routing tables");
  EXPECT_EQ(ls[1], "");
  EXPECT_EQ(ls[2], "Internet:");
  EXPECT_EQ(fields(ls[3]), (std::vector<std::string>{"Destination", "Gateway", "Flags", "Netif", "Expire"}));
  auto rows = netstatRows(r4.out);
  ASSERT_EQ(rows.size(), v4.size());
  for (size_t i = 0; i < v4.size(); ++i) {
    EXPECT_EQ(rows[i].dest, v4[i].printed);
    EXPECT_EQ(rows[i].flags, v4[i].flags);
    EXPECT_EQ(rows[i].netif, "en0");
    bool host = v4[i].flags.find('H') != std::string::npos;
    auto want = fakesys::parsePrefix(v4[i].dest);
    EXPECT_EQ(destByClass(rows[i].dest, host, false), want) << rows[i].dest;
    if (!host && rows[i].dest != "default") {
      EXPECT_EQ(destByParts(rows[i].dest), want) << rows[i].dest;
    }
  }

  auto r6 = run("netstat", {"-rn", "-f", "inet6"});
  ASSERT_EQ(r6.exitCode(), 0);
  EXPECT_EQ(lines(r6.out)[2], "Internet6:");
  rows = netstatRows(r6.out);
  ASSERT_EQ(rows.size(), v6.size());
  for (size_t i = 0; i < v6.size(); ++i) {
    EXPECT_EQ(rows[i].dest, v6[i].printed);
    EXPECT_EQ(rows[i].gateway, "fe80::1%utun3");
    // The host argument has no effect for IPv6: a printed address without a length, such as "::1",
    // already parses as a full-length prefix.
    EXPECT_EQ(destByClass(rows[i].dest, false, true), fakesys::parsePrefix(v6[i].dest)) << rows[i].dest;
  }
  EXPECT_NE(run("netstat", {"-rn", "-f", "link"}).exitCode(), 0);
  EXPECT_NE(run("netstat", {"-an"}).exitCode(), 0);
}

TEST_F(Tools, RouteDeletesTheMatchingRowOrSaysNotInTable) {
  Machine m = machine();
  // The host row lies inside the /24 added next, so a deletion that matched by containment instead
  // of by exact prefix and kind would take the wrong one.
  m.routes4.push_back({"203.0.113.10/32", "192.168.1.1", "UGHS", "en0", ""});
  m.routes4.push_back({"203.0.113.0/24", "192.168.1.1", "UGSc", "en0", ""});
  m.routes4.push_back({"0.0.0.0/1", "utun3", "USc", "utun3", ""});
  m.routes6.push_back({"8000::/1", "utun3", "USc", "utun3", ""});
  m.routes6.push_back({"2001:db8::5/128", "fe80::1%en0", "UGHS", "en0", ""});
  tmp.root().save(m);
  struct Case {
    std::vector<std::string> args;
    bool removes;
    std::string gone;  // dest of the row that goes
  };
  // The cases run in order against one machine. The first two must be refused while similar rows
  // still exist, and the last repeats the deletion before it, which must now fail because its row
  // is gone.
  const std::vector<Case> cases = {
      // A network deletion never takes the host row of the same address, nor the reverse.
      {{"-n", "delete", "-net", "203.0.113.10/32", "192.168.1.1"}, false, ""},
      {{"-n", "delete", "-host", "203.0.113.0", "192.168.1.1"}, false, ""},
      {{"-n", "delete", "-host", "203.0.113.10", "192.168.1.1"}, true, "203.0.113.10/32"},
      {{"-n", "delete", "-net", "203.0.113.0/24", "192.168.1.1"}, true, "203.0.113.0/24"},
      {{"-n", "delete", "-net", "0.0.0.0/1", "-interface", "utun3"}, true, "0.0.0.0/1"},
      {{"-n", "delete", "-inet6", "-net", "8000::/1", "-interface", "utun3"}, true, "8000::/1"},
      {{"-n", "delete", "-inet6", "-host", "2001:db8::5", "fe80::1%en0"}, true, "2001:db8::5/128"},
      // The scoped default goes only with -ifscope, and the unscoped one never with it.
      {{"-n", "delete", "-ifscope", "en5", "default", "192.168.1.1"}, false, ""},
      {{"-n", "delete", "-ifscope", "en0", "default", "192.168.1.1"}, true, "0.0.0.0/0"},
      {{"-n", "delete", "-ifscope", "en0", "default", "192.168.1.1"}, false, ""},
  };
  for (const auto &c : cases) {
    Machine before = machine();
    auto r = run("route", c.args);
    Machine after = machine();
    std::string said = r.out;
    if (c.removes) {
      EXPECT_EQ(r.exitCode(), 0) << said;
      EXPECT_EQ(said.find("not in table"), std::string::npos);
      // Counting both address families together shows that one row went and that nothing was
      // removed from the other table as a side effect.
      EXPECT_EQ(after.routes4.size() + after.routes6.size() + 1, before.routes4.size() + before.routes6.size());
    } else {
      EXPECT_EQ(r.exitCode(), 1) << said;
      EXPECT_NE(said.find(": not in table"), std::string::npos) << said;
      // The failure is reported on both streams, with the wording differing between them, and the
      // machine has to stay exactly as it was.
      EXPECT_EQ(r.err, "route: writing to routing socket: not in table\n");
      EXPECT_EQ(after, before);
    }
  }
  // The unscoped default route stays.
  auto rows = netstatRows(run("netstat", {"-rn", "-f", "inet"}).out);
  EXPECT_EQ(rows[0].dest, "default");
  EXPECT_EQ(rows[0].flags, "UGScg");
  // A malformed address and an unsupported verb each have their own exit code, so neither can be
  // taken for the 1 that means the row was not found.
  EXPECT_EQ(run("route", {"-n", "delete", "-net", "not-an-address"}).exitCode(), 68);
  EXPECT_EQ(run("route", {"-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}).exitCode(), 64);
}

TEST_F(Tools, IfconfigListsInterfaceBlocks) {
  tmp.root().update([](Machine &m) {
    fakesys::Interface u;
    u.name = "utun4";
    u.flags = "8051<UP,POINTOPOINT,RUNNING,MULTICAST>";
    u.mtu = 9000;
    u.inet = {{"198.51.100.73", 30, "198.51.100.73", ""}};
    u.inet6 = {{"fdd8:5c1e:6b34::1", 126}};
    m.interfaces.push_back(u);
  });
  auto one = run("ifconfig", {"utun4"});
  EXPECT_EQ(one.exitCode(), 0);
  // The prefix length 30 appears as a hexadecimal mask: thirty one bits and two zero bits make
  // 0xfffffffc. The inet6 line ends in a space, which is part of the expected text.
  EXPECT_EQ(one.out,
            "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000\n"
            "\tinet 198.51.100.73 --> 198.51.100.73 netmask 0xfffffffc\n"
            "\tinet6 fdd8:5c1e:6b34::1 prefixlen 126 \n");
  auto all = run("ifconfig", {"-a"});
  std::vector<std::string> inet;
  for (const auto &l : lines(all.out)) {
    auto f = fields(l);
    // Compares the whole first field, so "inet6" lines are not collected as IPv4 addresses.
    if (f.size() >= 2 && f[0] == "inet") inet.push_back(f[1]);
  }
  EXPECT_EQ(inet, (std::vector<std::string>{"127.0.0.1", "192.168.1.23", "198.51.100.73"}));
  EXPECT_NE(
      all.out.find("en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n\tether a4:83:e7:10:20:30\n"
                   "\tinet6 fe80::1c2b:3a4d:5e6f:7081%en0 prefixlen 64 scopeid 0x2 \n"
                   "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"),
      std::string::npos)
      << all.out;
  // Names come in the order in which the machine holds its interfaces, so the one added above is
  // last.
  EXPECT_EQ(run("ifconfig", {"-l"}).out, "lo0 en0 en5 bridge0 utun4\n");
  auto missing = run("ifconfig", {"utun9"});
  EXPECT_EQ(missing.exitCode(), 1);
  EXPECT_EQ(missing.err, "ifconfig: interface utun9 does not exist\n");
}

TEST_F(Tools, FaultsFailOrHangByToolAndArgumentPrefix) {
  auto root = tmp.root();
  fakesys::Fault fail;
  fail.tool = "networksetup";
  // Faults match on leading arguments; a call may have more after them, as the route deletions
  // further down do.
  fail.args = {"-getdnsservers", "Wi-Fi"};
  fail.exit = 7;
  fail.out = "partial\n";
  fail.err = "boom\n";
  fail.times = 1;
  root.addFault(fail);
  auto r = run("networksetup", {"-getdnsservers", "Wi-Fi"});
  EXPECT_EQ(r.exitCode(), 7);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "boom\n");
  EXPECT_EQ(run("networksetup", {"-getdnsservers", "Wi-Fi"}).exitCode(), 0) << "times=1 hits once";
  EXPECT_EQ(run("networksetup", {"-getdnsservers", "USB 10/100/1000 LAN"}).exitCode(), 0) << "prefix must match";

  // A failing setter changes nothing.
  fakesys::Fault refuse;
  refuse.tool = "route";
  refuse.args = {"-n", "delete"};
  refuse.exit = 1;
  root.addFault(refuse);
  root.update([](Machine &m) { m.routes4.push_back({"203.0.113.0/24", "192.168.1.1", "UGSc", "en0", ""}); });
  // Taken after the route was added, so the comparison below proves that the row outlived the
  // failed deletion.
  Machine before = machine();
  EXPECT_EQ(run("route", {"-n", "delete", "-net", "203.0.113.0/24", "192.168.1.1"}).exitCode(), 1);
  EXPECT_EQ(machine(), before);
  root.clearFaults();

  // A hang lasts until the caller kills it.
  fakesys::Fault hang;
  hang.tool = "netstat";
  hang.sleepMs = -1;
  root.addFault(hang);
  auto env = kit::envWith({"VESK_FAKESYS=" + tmp.dir});
  // Started in the background because kit::run() waits without a limit and would hang together
  // with the tool.
  pid_t pid = kit::spawnLogged(toolPath("netstat"), {"-rn", "-f", "inet"}, env, tmp.dir + "/hang.log");
  ASSERT_GT(pid, 0);
  // Here -1 means that the child was still running after 300 ms. It has not been reaped, so its
  // pid is still valid for the kill that follows.
  EXPECT_EQ(kit::waitExit(pid, std::chrono::milliseconds(300)), -1) << "a hanging tool must not end";
  kill(pid, SIGKILL);
  // Collects the killed child, which also leaves no zombie behind, and shows that it ended by the
  // signal and not by itself.
  int st = kit::waitExit(pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  root.clearFaults();

  // A sleep without an exit status acts normally afterwards.
  fakesys::Fault slow;
  slow.tool = "ifconfig";
  slow.sleepMs = 50;
  root.addFault(slow);
  EXPECT_EQ(run("ifconfig", {"lo0"}).exitCode(), 0);
}

TEST_F(Tools, JournalHoldsEveryCallsArguments) {
  // Empties the journal so that the comparison covers just the calls below.
  tmp.root().clearCalls();
  run("networksetup", {"-setdnsservers", "USB 10/100/1000 LAN", "Empty"});
  run("route", {"-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun3"});
  run("netstat", {"-rn", "-f", "inet"});
  run("ifconfig", {"-a"});
  run("networksetup", {"-getwebproxy", "No Such Service"});
  // The calls run one after another, so their order is fixed. Arguments with spaces must come back
  // as single entries, and the last call is recorded even though its service does not exist.
  EXPECT_EQ(tmp.root().calls(), (std::vector<std::vector<std::string>>{
                                    {"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "Empty"},
                                    {"route", "-n", "delete", "-inet6", "-net", "::/1", "-interface", "utun3"},
                                    {"netstat", "-rn", "-f", "inet"},
                                    {"ifconfig", "-a"},
                                    {"networksetup", "-getwebproxy", "No Such Service"},
                                }));
}

TEST_F(Tools, ConcurrentSettersLoseNoUpdate) {
  Machine m = machine();
  m.services.clear();
  for (int i = 0; i < 16; ++i) {
    fakesys::Service s;
    s.name = "svc " + std::to_string(i);
    m.services.push_back(s);
  }
  tmp.root().save(m);
  auto env = kit::envWith({"VESK_FAKESYS=" + tmp.dir});
  std::vector<pid_t> pids;
  // Starts the whole batch before waiting for any of it, so that the processes can overlap. They
  // share one log file, which spawnLogged() opens for appending, so they do not overwrite each
  // other's output.
  for (int i = 0; i < 16; ++i)
    pids.push_back(kit::spawnLogged(toolPath("networksetup"),
                                    {"-setdnsservers", "svc " + std::to_string(i), "10.0.0." + std::to_string(i + 1)},
                                    env, tmp.dir + "/par.log"));
  // A child that does not end in time gives -1, whose exit status reads as 255, so a timeout fails
  // this check as well.
  for (pid_t p : pids) EXPECT_EQ(WEXITSTATUS(kit::waitExit(p)), 0);
  Machine after = machine();
  // If two tools read the same state and saved one after the other, the later save would wipe out
  // the earlier change and leave a service without its server. Service 15, for example, must hold
  // 10.0.0.16.
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(after.services[i].dns, std::vector<std::string>{"10.0.0." + std::to_string(i + 1)}) << i;
  EXPECT_EQ(tmp.root().calls().size(), 16u);
}

TEST(FakesysState, MachineRoundTripsAndRejectsBadShapes) {
  Machine m = fakesys::typicalMac();
  EXPECT_EQ(Machine::fromJson(m.toJson()), m);
  // A service without a name is refused, and so is an IPv6 destination in the IPv4 table below.
  EXPECT_THROW(Machine::fromJson(fakesys::json::parse(R"({"services":[{"enabled":true}]})")), std::runtime_error);
  EXPECT_THROW(Machine::fromJson(fakesys::json::parse(R"({"routes":{"inet":[{"dest":"fe80::/64"}]}})")),
               std::runtime_error);
  kit::TempRoot tmp;
  auto root = tmp.root();
  EXPECT_FALSE(root.hasMachine());
  EXPECT_THROW(root.load(), std::runtime_error);
  root.save(m);
  root.update([](Machine &x) { x.services[0].dns = {"1.1.1.1"}; });
  EXPECT_EQ(root.load().services[0].dns, std::vector<std::string>{"1.1.1.1"});
}

TEST(FakesysState, UtunOfAnEndedProcessGoesWithItsRoutes) {
  kit::TempRoot tmp;
  auto root = tmp.root();
  // The pipe holds the child alive until the test lets it go: the child blocks in read() and gets
  // end of file once no write end is open any more.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    // The child has to close its own copy of the write end. Otherwise its read() would not see end
    // of file when the parent closes the other copy, and the waitpid() further down would block
    // forever.
    close(gate[1]);
    (void)!read(gate[0], &c, 1);
    // Leaves without running exit handlers or flushing output buffers copied from the parent, and
    // without going on into the rest of the test.
    _exit(0);
  }
  close(gate[0]);
  // Read while the child is certainly still running. The start time goes with the pid because the
  // system can give a pid to a new process later.
  auto start = fakesys::processStart(child);
  ASSERT_TRUE(start);
  Machine m = fakesys::typicalMac();
  Machine withTuns = m;
  // One tunnel belongs to the child, the other to this test process, which is still running at the
  // end. Both get a route to the same destination, so only the interface tells the two rows apart.
  for (auto [name, pid, st] : {std::tuple{"utun3", int(child), *start},
                               std::tuple{"utun4", int(getpid()), *fakesys::processStart(getpid())}}) {
    fakesys::Interface u;
    u.name = name;
    u.ownerPid = pid;
    u.ownerStart = st;
    withTuns.interfaces.push_back(u);
    withTuns.routes4.push_back({"0.0.0.0/1", name, "USc", name, ""});
  }
  root.save(withTuns);
  EXPECT_EQ(root.load(), withTuns) << "the owner still runs";
  close(gate[1]);
  // Reaps the child before the reload, so that it is fully gone and not a zombie still listed
  // under its pid.
  waitpid(child, nullptr, 0);
  Machine after = root.load();
  EXPECT_FALSE(after.interface("utun3"));
  EXPECT_TRUE(after.interface("utun4"));
  // Of the two added routes just the one through utun4 is left, so loading removed the dead
  // tunnel's route along with its interface.
  EXPECT_EQ(after.routes4.size(), m.routes4.size() + 1);
}

}  // namespace
