/*
 * Collects the address ranges this machine already uses, from its interfaces and from "netstat
 * -rn", and has an IPv4 and an IPv6 TUN prefix chosen against them. pickTunAddrs drives it:
 * localOccupied builds one list, with parseNetstatRoutes and parseNetstatDest turning table text
 * into prefixes, then tunaddr::PickPair chooses and describeChoice words the log lines. A source
 * that cannot be read is logged and passed over, so the choice may rest on a partial list.
 */
#include "cmd/vesk-helper/tunpick.h"

#include "base/log.h"
#include "base/netstat.h"
#include "base/text.h"

#include <sstream>

namespace vesk {

namespace {

// Takes one to three ASCII digits, so v stays at or below 999 and cannot overflow; signs and
// spaces are refused. With max 255, "255" gives 255 and "256" gives nothing.
std::optional<int> decimal(const std::string &s, int max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Prefix> parseNetstatDest(const std::string &dest, bool v6) {
  std::string addr = dest, len;
  bool hasLen = false;
  if (auto slash = dest.find('/'); slash != std::string::npos) {
    addr = dest.substr(0, slash);
    len = dest.substr(slash + 1);
    hasLen = true;
  }
  // The length was split off first, so "fe80::%en0/64" keeps its 64 and loses just the zone.
  if (auto pct = addr.find('%'); pct != std::string::npos) addr = addr.substr(0, pct);
  if (v6) {
    auto a = IPAddr::Parse(addr);
    if (!a || !a->v6) return std::nullopt;
    int bits = 128;
    if (hasLen) {
      auto b = decimal(len, 128);
      if (!b) return std::nullopt;
      bits = *b;
    }
    return Prefix{a->Masked(bits), bits};
  }
  std::vector<std::string> parts;
  std::stringstream ss(addr);
  for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
  // getline yields no empty last part after a closing dot, so "10." would pass as "10"; the added
  // empty part makes decimal refuse it.
  if (!addr.empty() && addr.back() == '.') parts.push_back("");
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = decimal(parts[i], 255);
    if (!v) return std::nullopt;
    b[i] = static_cast<uint8_t>(*v);
  }
  int bits = 8 * static_cast<int>(parts.size());
  if (hasLen) {
    auto l = decimal(len, 32);
    if (!l) return std::nullopt;
    bits = *l;
  }
  IPAddr a = IPAddr::V4(b[0], b[1], b[2], b[3]);
  return Prefix{a.Masked(bits), bits};
}

std::vector<tunaddr::Occupied> parseNetstatRoutes(const std::string &output, bool v6) {
  std::vector<tunaddr::Occupied> out;
  std::istringstream in(output);
  NetstatColumns cols;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = Fields(line);
    // Runs before the filters because they drop the "Destination" heading line, which the column
    // tracker still has to see.
    cols.Header(f);
    if (f.size() < 2) continue;
    const std::string &dest = f[0];
    // The default route covers the whole address space, so as an occupied prefix it would overlap
    // every candidate.
    if (dest.empty() || dest == "default" || dest.rfind("Destination", 0) == 0 || dest.rfind("Internet", 0) == 0 ||
        dest.rfind("Routing", 0) == 0) {
      continue;
    }
    auto p = parseNetstatDest(dest, v6);
    if (!p) continue;
    const std::string *netif = f.size() >= 4 ? cols.Netif(f) : nullptr;
    out.push_back({p, true, netif != nullptr ? "(经 " + *netif + ")" : ""});
  }
  return out;
}

std::vector<tunaddr::Occupied> localOccupied(const Sys &sys, const Config &cfg) {
  std::vector<tunaddr::Occupied> out;
  InterfaceList ifs = sys.listInterfaces();
  if (!ifs.error.empty()) Log(Fmt("⚠️ 挑 utun 网段:读网卡地址失败(%v)", {ifs.error}));
  for (const InterfaceAddr &ia : ifs.addrs) {
    std::string a = ia.addr;
    if (auto pct = a.find('%'); pct != std::string::npos) a = a.substr(0, pct);
    auto addr = IPAddr::Parse(a);
    auto mask = IPAddr::Parse(ia.netmask);
    if (!addr || !mask) continue;
    const int len = MaskLength(mask->b.data(), mask->v6 ? 16 : 4);
    const IPAddr ip = addr->Unmap();
    // Unmap can leave an address shorter than its mask: a length of 64 cannot apply to a 32-bit
    // address, so the entry is skipped.
    if (len > ip.BitLen()) continue;
    out.push_back({Prefix{ip.Masked(len), len}, false, "(网卡 " + ia.name + ")"});
  }
  for (const char *family : {"inet", "inet6"}) {
    RunResult r = sys.runTool(cfg.tools.netstat, {"-rn", "-f", family}, cfg.timings.netstat);
    if (!r.ok()) {
      Log(Fmt("⚠️ 挑 utun 网段:读 %s 路由表失败(%v),只按网卡地址判断", {family, r.error}));
      continue;
    }
    auto routes = parseNetstatRoutes(r.out, std::string(family) == "inet6");
    out.insert(out.end(), routes.begin(), routes.end());
  }
  return out;
}

std::string describeChoice(const std::string &family, const tunaddr::Choice &c) {
  if (c.allConflict) {
    return "⚠️ utun " + family + " 网段:候选全都与本机网卡/路由冲突,只好用第一个 " + c.addr +
           "(冲突:" + Join(c.skipped, ";") + ")";
  }
  if (c.skipped.empty()) return "utun " + family + " 网段用 " + c.addr + "(与本机网卡/路由都不冲突)";
  return "utun " + family + " 网段用 " + c.addr + "(跳过了与本机冲突的:" + Join(c.skipped, ";") + ")";
}

// Both families are chosen from one snapshot. A pair comes back even when all candidates conflict;
// the log line is what tells the difference.
std::pair<std::string, std::string> pickTunAddrs(const Sys &sys, const Config &cfg) {
  tunaddr::ChoicePair pair = tunaddr::PickPair(localOccupied(sys, cfg));
  Log(describeChoice("IPv4", pair.v4));
  Log(describeChoice("IPv6", pair.v6));
  return {pair.v4.addr, pair.v6.addr};
}

}  // namespace vesk
