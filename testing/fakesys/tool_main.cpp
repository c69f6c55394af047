// fakesys-tool: the stand-in for macOS networksetup, route, netstat and ifconfig, chosen by the
// name it is started under (or by its first argument when started as fakesys-tool). It only
// ever acts on the simulated machine under $VESK_FAKESYS.
#include "fakesys_state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace fakesys;
using Args = std::vector<std::string>;

namespace {

// Each command handler returns one of these rather than printing, so main alone writes the two
// streams and sets the exit status. A default Result is silent success, which the setters rely on.
// The text constructor is not explicit, so handlers can write return {text} for success or return
// {out, err, code} for failure.
struct Result {
  Result() = default;
  Result(std::string o, std::string e = "", int c = 0) : out(std::move(o)), err(std::move(e)), code(c) {}
  std::string out;
  std::string err;
  int code = 0;
};

// networksetup reports bad parameters on standard output and with a non-zero status.
constexpr int kNetworksetupError = 4;

// The length check comes first because the three-iterator std::equal would read past the end of a
// shorter b. The casts matter too: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Both pad helpers set a minimum width and never cut, so an over-long value pushes the later
// columns right instead of losing characters.
std::string padRight(const std::string &s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }
std::string padLeft(const std::string &s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

// ---- networksetup -----------------------------------------------------------------------

Proxy Service::*proxyOf(const std::string &cmd) {
  if (cmd.find("securewebproxy") != std::string::npos) return &Service::secure;
  if (cmd.find("socksfirewallproxy") != std::string::npos) return &Service::socks;
  return &Service::web;
}

// Works in two halves: listing and getters read a snapshot through root.load(), while setters
// change the machine inside root.update() so that the read and the write happen under one lock.
// Argument counts that don't depend on the service are checked before the state is touched.
Result networksetup(const Root &root, const Args &a) {
  const Result invalid{"** Error: The parameters were not valid.\n", "", kNetworksetupError};
  if (a.empty()) return {"", "Usage: networksetup -<command> <args>\n", 1};
  const std::string &cmd = a[0];
  auto unknown = [&](const std::string &svc) {
    return Result{svc + " is not a recognized network service.\n" + invalid.out, "", kNetworksetupError};
  };

  if (cmd == "-listallnetworkservices") {
    if (a.size() != 1) return invalid;
    Machine m = root.load();
    Result r{"An asterisk (*) denotes that a network service is disabled.\n"};
    for (const auto &s : m.services) r.out += (s.enabled ? "" : "*") + s.name + "\n";
    return r;
  }

  bool getter = cmd == "-getdnsservers" || cmd == "-getwebproxy" || cmd == "-getsecurewebproxy" ||
                cmd == "-getsocksfirewallproxy" || cmd == "-getproxybypassdomains";
  if (getter) {
    if (a.size() != 2) return invalid;
    Machine m = root.load();
    const Service *s = m.service(a[1]);
    if (!s) return unknown(a[1]);
    Result r;
    if (cmd == "-getdnsservers") {
      if (s->dns.empty()) r.out = "There aren't any DNS Servers set on " + s->name + ".\n";
      for (const auto &d : s->dns) r.out += d + "\n";
    } else if (cmd == "-getproxybypassdomains") {
      if (s->bypass.empty()) r.out = "There aren't any bypass domains set on " + s->name + ".\n";
      for (const auto &d : s->bypass) r.out += d + "\n";
    } else {
      // The member pointer picks the slot out of this service; server and port are printed as
      // stored even when the proxy is off.
      const Proxy &p = s->*proxyOf(cmd);
      r.out = std::string("Enabled: ") + (p.enabled ? "Yes" : "No") + "\nServer: " + p.server + "\nPort: " + p.port +
              "\nAuthenticated Proxy Enabled: 0\n";
    }
    return r;
  }

  bool setter = cmd == "-setdnsservers" || cmd == "-setwebproxy" || cmd == "-setsecurewebproxy" ||
                cmd == "-setsocksfirewallproxy" || cmd == "-setwebproxystate" || cmd == "-setsecurewebproxystate" ||
                cmd == "-setsocksfirewallproxystate" || cmd == "-setproxybypassdomains" ||
                cmd == "-setnetworkserviceenabled";
  if (!setter) return {"", cmd + ": unknown option for the simulated networksetup\n", 1};
  if (a.size() < 3) return invalid;

  // Filled in by the callback through its reference capture. A setter that succeeds leaves it
  // alone, and so prints nothing and returns 0.
  Result r;
  root.update([&](Machine &m) {
    Service *s = m.service(a[1]);
    if (!s) {
      r = unknown(a[1]);
      return;
    }
    // Everything after the command and the service name. The size check above guarantees at least
    // one value here.
    Args values(a.begin() + 2, a.end());
    if (cmd == "-setdnsservers" || cmd == "-setproxybypassdomains") {
      bool empty = values.size() == 1 && iequals(values[0], "Empty");
      if (cmd == "-setdnsservers") {
        // All values are checked before the list is assigned, so one bad address leaves the
        // service's previous DNS servers in place.
        for (const auto &v : values) {
          if (!empty && !isIp(v)) {
            r = {v + " is not a valid IP address.\n" + invalid.out, "", kNetworksetupError};
            return;
          }
        }
        s->dns = empty ? Args{} : values;
      } else {
        s->bypass = empty ? Args{} : values;
      }
    } else if (cmd == "-setwebproxy" || cmd == "-setsecurewebproxy" || cmd == "-setsocksfirewallproxy") {
      // networksetup -setwebproxy <service> <domain> <port> [authenticated username password]
      const std::string &port = values.size() >= 2 ? values[1] : std::string();
      // Limiting the port to one to five ASCII digits keeps std::stoi below from throwing or
      // overflowing: the largest input it can see is 99999, which the range check then refuses.
      bool digits = !port.empty() && port.size() <= 5 &&
                    std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (values.size() < 2 || !digits || std::stoi(port) > 65535) {
        r = invalid;
        return;
      }
      Proxy &p = s->*proxyOf(cmd);
      p.server = values[0];
      // Going through an integer drops leading zeros, so "08080" is stored as "8080".
      p.port = std::to_string(std::stoi(port));
      p.enabled = true;  // setting a proxy also turns it on
    } else {
      // The remaining setters are on/off switches: exactly one value, in any letter case. Turning
      // a proxy off keeps its server and port.
      if (values.size() != 1 || !(iequals(values[0], "on") || iequals(values[0], "off"))) {
        r = invalid;
        return;
      }
      bool on = iequals(values[0], "on");
      if (cmd == "-setnetworkserviceenabled") s->enabled = on;
      else (s->*proxyOf(cmd)).enabled = on;
    }
  });
  return r;
}

// ---- route ------------------------------------------------------------------------------

Result route(const Root &root, const Args &a) {
  const Result usage{"", "usage: route [-dnqtv] command [[modifiers] args]\n", 64};
  bool v6 = false, host = false, net = false, viaInterface = false;
  std::string scope;
  Args pos;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string &x = a[i];
    if (x == "-n") continue;
    if (x == "-inet6") v6 = true;
    else if (x == "-inet") v6 = false;
    else if (x == "-host") host = true;
    else if (x == "-net") net = true;
    else if (x == "-interface") viaInterface = true;
    else if (x == "-ifscope" && i + 1 < a.size()) scope = a[++i];
    else if (!x.empty() && x[0] == '-') return usage;
    else pos.push_back(x);
  }
  if (pos.empty()) return usage;
  if (pos[0] != "delete") return {"", "route: " + pos[0] + ": not supported by the simulated machine\n", 64};
  if (pos.size() < 2 || pos.size() > 3 || (host && net)) return usage;
  const std::string &destText = pos[1];
  const std::string gateway = pos.size() == 3 ? pos[2] : "";
  if (viaInterface && gateway.empty()) return usage;

  std::optional<Prefix> dest;
  if (destText == "default") {
    dest = Prefix{};
    dest->v6 = v6;
    host = false;
  } else {
    bool hasLen = destText.find('/') != std::string::npos;
    if (!net && !host) host = !hasLen;
    dest = v6 ? parsePrefix(destText) : parseShortV4(destText);
    // Drops a destination whose family differs from the selected one, such as an IPv4 address
    // given with -inet6; it is then reported as a bad address.
    if (dest && dest->v6 != v6) dest.reset();
    if (dest && !hasLen && net) {
      if (v6) dest->len = 64;
      else {
        // A network without a length takes the width of its non-zero octets.
        int n = 4;
        while (n > 1 && dest->addr[n - 1] == 0) --n;
        dest->len = n * 8;
      }
    }
  }
  if (!dest) return {"", "route: bad address: " + destText + "\n", 68};
  // With -interface the gateway is an interface name, so it is exempt from the address check.
  if (!gateway.empty() && !viaInterface && !isIp(gateway, true))
    return {"", "route: bad address: " + gateway + "\n", 68};

  std::string said = std::string("delete ") + (host ? "host " : "net ") + destText;
  if (!gateway.empty()) said += ": gateway " + gateway;
  bool removed = false;
  root.update([&](Machine &m) {
    auto &table = m.routes(v6);
    Prefix want = dest->masked();
    for (auto it = table.begin(); it != table.end(); ++it) {
      auto rowDest = parsePrefix(it->dest);
      if (!rowDest || !(rowDest->masked() == want)) continue;
      bool rowHost = it->flags.find('H') != std::string::npos;
      bool rowScoped = it->flags.find('I') != std::string::npos;
      // A /32 net row and a host row for the same address have equal prefixes; only the H flag
      // tells them apart.
      if (rowHost != host) continue;
      if (scope.empty() ? rowScoped : (!rowScoped || it->netif != scope)) continue;
      // Erasing invalidates the iterator, so the callback must return here instead of continuing
      // the loop.
      table.erase(it);
      removed = true;
      return;
    }
  });
  if (!removed) return {said + ": not in table\n", "route: writing to routing socket: not in table\n", 1};
  return {said + "\n"};
}

// ---- netstat ----------------------------------------------------------------------------

// Columns as macOS prints them. Every row carries the Expire column, blank or
// not, so rows without an expiry end in blanks. Releases before 11.3 print Refs
// and Use before Netif in the IPv4 table, and a narrower IPv6 gateway column.
std::string netstatTable(const std::vector<Route> &rows, bool v6, bool refsUse) {
  const size_t dw = v6 ? 39 : 18;
  const size_t gw = v6 && refsUse ? 31 : dw;
  const bool counts = refsUse && !v6;
  const size_t fw = refsUse ? 10 : 16;
  const size_t nw = counts ? 7 : 8;
  auto line = [&](const std::string &dest, const std::string &gateway, const std::string &flags,
                  const std::string &refs, const std::string &use, const std::string &netif, const std::string &expire,
                  bool header) {
    std::string l = padRight(dest, dw) + " " + padRight(gateway, gw) + " " + padRight(flags, fw) + " ";
    if (counts) l += padLeft(refs, 6) + " " + padLeft(use, 8) + " ";
    l += padLeft(netif, nw) + " " + (header ? expire : padLeft(expire, 6));
    return l + "\n";
  };
  std::string out = std::string(v6 ? "Internet6:\n" : "Internet:\n");
  out += line("Destination", "Gateway", "Flags", "Refs", "Use", "Netif", "Expire", true);
  for (const auto &r : rows) {
    auto p = parsePrefix(r.dest);
    if (!p) continue;
    bool hostRow = r.flags.find('H') != std::string::npos;
    Prefix d = p->masked();
    // Link-local destinations carry the interface as their zone.
    if (v6 && d.addr[0] == 0xfe && (d.addr[1] & 0xc0) == 0x80) d.zone = r.netif;
    out += line(netstatDest(d, hostRow), r.gateway, r.flags, "0", "0", r.netif, r.expire, false);
  }
  return out;
}

// Accepts -r and -n together or apart, in either order, but insists on -r. A -f without a value
// reaches the letter loop, where 'f' is refused with the usage text. Without a family both tables
// are printed, IPv4 first.
Result netstat(const Root &root, const Args &a) {
  const Result usage{"", "usage: netstat -rn [-f address_family]\n", 64};
  bool r = false;
  std::string family;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string &x = a[i];
    if (x == "-f" && i + 1 < a.size()) {
      family = a[++i];
      continue;
    }
    if (x.size() < 2 || x[0] != '-') return usage;
    for (char c : x.substr(1)) {
      if (c == 'r') r = true;
      else if (c != 'n') return usage;
    }
  }
  if (!r) return usage;
  if (!family.empty() && family != "inet" && family != "inet6")
    return {"", "netstat: " + family + ": unknown address family\n", 1};
  Machine m = root.load();
  Result res{"Routing tables\n"};
  const bool refsUse = m.netstatLayout == "refs-use";
  if (family.empty() || family == "inet") res.out += "\n" + netstatTable(m.routes4, false, refsUse);
  if (family.empty() || family == "inet6") res.out += "\n" + netstatTable(m.routes6, true, refsUse);
  return res;
}

// ---- ifconfig ---------------------------------------------------------------------------

std::string netmaskHex(int len) {
  // A length of 24 gives 1u << 8 = 256, minus 1 is 0xff, inverted 0xffffff00. Lengths of 0 or
  // below and above 32 need their own cases because the shift count would fall outside 0 to 31,
  // which is undefined.
  uint32_t mask = len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mask);
  return buf;
}

// The addresses in the order the system assigned them: a hardware interface
// has its IPv6 link-local address from link-up, before DHCP gives it IPv4;
// loopback and tunnels get IPv4 first. IPv6 lines end in a blank, as macOS prints them.
std::string ifconfigBlock(const Interface &in, size_t index) {
  std::string out = in.name + ": flags=" + in.flags + " mtu " + std::to_string(in.mtu) + "\n";
  if (!in.ether.empty()) out += "\tether " + in.ether + "\n";
  std::string v4, v6;
  for (const auto &a : in.inet) {
    v4 += "\tinet " + a.addr;
    if (!a.peer.empty()) v4 += " --> " + a.peer;
    v4 += " netmask " + netmaskHex(a.prefixlen);
    if (!a.broadcast.empty()) v4 += " broadcast " + a.broadcast;
    v4 += "\n";
  }
  for (const auto &a : in.inet6) {
    v6 += "\tinet6 " + a.addr + " prefixlen " + std::to_string(a.prefixlen) + " ";
    if (a.addr.find('%') != std::string::npos) {
      char buf[32];
      // The scope is the interface's one-based position in the machine's list, in hex: the twelfth
      // prints 0xc. Reordering or removing interfaces therefore changes the scopeid of those after
      // them.
      std::snprintf(buf, sizeof buf, "0x%zx", index);
      v6 += std::string("scopeid ") + buf + " ";
    }
    v6 += "\n";
  }
  // The presence of a hardware address is what distinguishes the two orders here.
  out += in.ether.empty() ? v4 + v6 : v6 + v4;
  if (!in.status.empty()) out += "\tstatus: " + in.status + "\n";
  return out;
}

// Every form works from one loaded snapshot and passes i + 1 as the index, so an interface shows
// the same scopeid whether listed alone or with all the others.
Result ifconfig(const Root &root, const Args &a) {
  Machine m = root.load();
  if (a.empty() || (a.size() == 1 && a[0] == "-a")) {
    Result r;
    for (size_t i = 0; i < m.interfaces.size(); ++i) r.out += ifconfigBlock(m.interfaces[i], i + 1);
    return r;
  }
  if (a.size() == 1 && a[0] == "-l") {
    Result r;
    for (size_t i = 0; i < m.interfaces.size(); ++i) r.out += (i ? " " : "") + m.interfaces[i].name;
    r.out += "\n";
    return r;
  }
  if (a.size() == 1 && !a[0].empty() && a[0][0] != '-') {
    for (size_t i = 0; i < m.interfaces.size(); ++i)
      if (m.interfaces[i].name == a[0]) return {ifconfigBlock(m.interfaces[i], i + 1)};
    return {"", "ifconfig: interface " + a[0] + " does not exist\n", 1};
  }
  return {"", "ifconfig: the simulated machine only lists interfaces (ifconfig [-a | -l | <interface>])\n", 1};
}

// write may accept only part of the buffer, as with a pipe, so the loop resumes from the offset
// reached. An error ends the output without changing the exit status.
void writeAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string tool = argv[0];
  // Keeps only the last path component, so the tool is recognised whether started by bare name or
  // by full path.
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool = tool.substr(slash + 1);
  Args args(argv + 1, argv + argc);
  if (tool == "fakesys-tool") {
    if (args.empty()) {
      std::fprintf(stderr, "usage: fakesys-tool networksetup|route|netstat|ifconfig [args...]\n");
      return 64;
    }
    tool = args[0];
    // After this, args looks the same as when started under the tool's own name, so the journal
    // and fault matching see no difference between the two ways.
    args.erase(args.begin());
  }
  if (tool != "networksetup" && tool != "route" && tool != "netstat" && tool != "ifconfig") {
    std::fprintf(stderr, "fakesys-tool: no stand-in named %s\n", tool.c_str());
    return 64;
  }
  try {
    Root root = Root::fromEnv();
    // Journalled before faults are looked up, so calls that are then made to hang or fail are
    // still on record.
    root.appendCall(tool, args);
    if (auto f = root.takeFault(tool, args)) {
      if (f->sleepMs < 0) {
        // pause returns after a handled signal, hence the loop; the process stays until something
        // ends it.
        for (;;) ::pause();
      }
      // Runs for plain failures as well, with a zero delay. A fault without an exit status only
      // slows the call, which then acts normally.
      std::this_thread::sleep_for(std::chrono::milliseconds(f->sleepMs));
      if (f->exit) {
        writeAll(1, f->out);
        writeAll(2, f->err);
        return *f->exit;
      }
    }
    Result r = tool == "networksetup" ? networksetup(root, args)
               : tool == "route"      ? route(root, args)
               : tool == "netstat"    ? netstat(root, args)
                                      : ifconfig(root, args);
    writeAll(1, r.out);
    writeAll(2, r.err);
    return r.code;
  } catch (const std::exception &e) {
    // Failures of the root itself end here too, such as VESK_FAKESYS being unset, because
    // Root::fromEnv is called inside the try block.
    std::fprintf(stderr, "%s (stand-in): %s\n", tool.c_str(), e.what());
    return 70;
  }
}
