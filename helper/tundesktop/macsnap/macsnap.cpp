/*
 * Undoes the routes and DNS settings recorded in a snapshot, touching the machine only where it
 * still shows what the record describes. CleanupFile drives one round: it takes the lock, loads
 * the state, hands it to Cleanup, then removes, saves back or renames the file by what is left.
 * Cleanup checks each route record, looks it up in netstat's table and deletes it, then has
 * cleanupDNS do the same kind of work through networksetup. A command that fails is noted and its
 * record kept for a later round, while the remaining records are still tried. Encode and Decode
 * turn the same state into JSON and back.
 */
#include "tundesktop/macsnap/macsnap.h"

#include "base/files.h"
#include "base/json_out.h"
#include "base/netstat.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace vesk::macsnap {

const char *const kErrBusy = "macsnap: 残留快照锁被另一个内核持有";
const char *const kErrCorrupt = "macsnap: 残留快照损坏或不是本内核写的";
const char *const kErrNewer = "macsnap: 残留快照来自更新的内核";
const char *const kErrUntrusted = "macsnap: 残留快照的来路不可信";

bool Error::Is(Kind k) const { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

Error MakeError(std::string text) { return Error{std::move(text), {}}; }
Error Wrap(Kind kind, std::string text) { return Error{std::move(text), {kind}}; }

// The first failure becomes the base and later ones add their text and kinds, so Is still finds
// Corrupt after a failed rename has been joined to it.
Err JoinErrs(const std::vector<Err> &errs) {
  Err out;
  for (const Err &e : errs) {
    if (!e) continue;
    if (!out) {
      out = *e;
      continue;
    }
    out->text += "\n" + e->text;
    out->kinds.insert(out->kinds.end(), e->kinds.begin(), e->kinds.end());
  }
  return out;
}

// ---- format ----

std::string Encode(const State &st) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the key
  // order in the text. Zero numbers and empty fields are left out, and Decode gets them back as
  // the defaults of State.
  nlohmann::ordered_json j;
  j["version"] = st.version;
  j["kernel"] = st.kernel;
  if (st.pid != 0) j["pid"] = st.pid;
  if (st.startedAt != 0) j["started_at"] = st.startedAt;
  if (!st.tunName.empty()) j["tun_name"] = st.tunName;
  if (!st.dnsAddr.empty()) j["dns_addr"] = st.dnsAddr;
  if (!st.routes.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const Route &r : st.routes) {
      nlohmann::ordered_json o;
      o["kind"] = r.kind;
      o["dest"] = r.dest;
      if (!r.gateway.empty()) o["gateway"] = r.gateway;
      if (!r.iface.empty()) o["iface"] = r.iface;
      if (r.v6) o["v6"] = true;
      arr.push_back(o);
    }
    j["routes"] = arr;
  }
  if (!st.dns.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const DNSBackup &d : st.dns) {
      nlohmann::ordered_json o;
      o["service"] = d.service;
      // A record without this key decodes to an empty server list, which cleanupDNS restores by
      // clearing the service's manual servers.
      if (!d.servers.empty()) o["servers"] = d.servers;
      arr.push_back(o);
    }
    j["dns"] = arr;
  }
  if (st.cleanupAttempts != 0) j["cleanup_attempts"] = st.cleanupAttempts;
  return DumpOrdered(j, 2);
}

namespace {

using nlohmann::json;

// Each reader leaves the field as it is for an absent or null key and fails on another type.
void getInt(const json &o, const char *key, int64_t *out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  // A value such as 3.0 is refused too, because the parser stores it as a floating-point number.
  if (!it->is_number_integer()) throw std::runtime_error(std::string("json: 字段 ") + key + " 不是整数");
  *out = it->get<int64_t>();
}
void getStr(const json &o, const char *key, std::string *out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error(std::string("json: 字段 ") + key + " 不是文本");
  *out = it->get<std::string>();
}
void getBool(const json &o, const char *key, bool *out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::runtime_error(std::string("json: 字段 ") + key + " 不是布尔值");
  *out = it->get<bool>();
}
// Null stands for an absent or null key. The pointer leads into the given object, so it can be
// used only while the parsed document lives.
const json *getArr(const json &o, const char *key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::runtime_error(std::string("json: 字段 ") + key + " 不是数组");
  return &*it;
}
void needObject(const json &o) {
  if (!o.is_object()) throw std::runtime_error("json: 记录不是对象");
}

}  // namespace

// Parser and reader exceptions end in the one handler below, so a bad field anywhere gives no
// state at all, not a partly filled one. Unknown keys are ignored, and the version number is read
// but not judged here.
std::optional<State> Decode(const std::string &text, std::string *err) {
  try {
    json j = json::parse(text);
    // Looking up a key in a non-object finds nothing instead of failing, so without this test a
    // text such as [] would decode as an empty state.
    needObject(j);
    State st;
    getInt(j, "version", &st.version);
    getStr(j, "kernel", &st.kernel);
    getInt(j, "pid", &st.pid);
    getInt(j, "started_at", &st.startedAt);
    getStr(j, "tun_name", &st.tunName);
    getStr(j, "dns_addr", &st.dnsAddr);
    getInt(j, "cleanup_attempts", &st.cleanupAttempts);
    if (const json *a = getArr(j, "routes")) {
      for (const json &o : *a) {
        needObject(o);
        Route r;
        getStr(o, "kind", &r.kind);
        getStr(o, "dest", &r.dest);
        getStr(o, "gateway", &r.gateway);
        getStr(o, "iface", &r.iface);
        getBool(o, "v6", &r.v6);
        st.routes.push_back(r);
      }
    }
    if (const json *a = getArr(j, "dns")) {
      for (const json &o : *a) {
        needObject(o);
        DNSBackup d;
        getStr(o, "service", &d.service);
        if (const json *s = getArr(o, "servers")) {
          for (const json &v : *s) {
            if (!v.is_string()) throw std::runtime_error("json: servers 里有不是文本的值");
            d.servers.push_back(v.get<std::string>());
          }
        }
        st.dns.push_back(d);
      }
    }
    return st;
  } catch (const std::exception &e) {
    *err = e.what();
    return std::nullopt;
  }
}

// ---- records ----

std::string Route::Key() const { return Join({kind, dest, gateway, iface, v6 ? "true" : "false"}, "|"); }

std::string Route::Describe() const {
  return FormatRecord({{"Kind", kind}, {"Dest", dest}, {"Gateway", gateway}, {"Iface", iface}, {"V6", BoolText(v6)}});
}

// Cuts a zone before parsing, so fe80::1%en0 is read as fe80::1. Without a percent sign the whole
// text is taken.
std::optional<IPAddr> gatewayIP(const std::string &text) {
  return IPAddr::Parse(std::string_view(text).substr(0, text.find('%')));
}

// Accepts 1 to 15 ASCII letters and digits, and never the loopback lo0. As a dash is refused, a
// recorded name cannot be taken for an option when DeleteArgs puts it on the command line.
bool validIface(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "lo0") return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Checks the parts common to all kinds first, then those of the record's own kind. DeleteArgs uses
// the recorded texts unchecked, so this must have succeeded before its result is run.
std::optional<Prefix> Route::target(std::string *why) const {
  if (!gateway.empty()) {
    auto g = gatewayIP(gateway);
    // The v6 flag picks both the table to read and the -inet6 argument, so a gateway of the other
    // family would never fit. IPv4-mapped addresses are refused as well.
    if (!g || g->v6 != v6 || g->Is4In6()) {
      *why = Fmt("网关 %q 不是合法的同族 IP", {gateway});
      return std::nullopt;
    }
  }
  if (!iface.empty() && !validIface(iface)) {
    *why = Fmt("出接口 %q 不合法", {iface});
    return std::nullopt;
  }
  if (kind == "net") {
    auto p = Prefix::Parse(dest);
    if (!p || !p->Valid() || p->addr.v6 != v6 || p->addr.Is4In6()) {
      *why = Fmt("网段 %q 不合法", {dest});
      return std::nullopt;
    }
    // A zero length would equal the target of a default route, so an ordinary record could lead to
    // deleting the machine's own default.
    if (p->bits == 0) {
      *why = Fmt("网段 %q 是默认路由,不是排除路由", {dest});
      return std::nullopt;
    }
    // With neither part DeleteArgs would end in -interface and an empty name.
    if (gateway.empty() && iface.empty()) {
      *why = "既没有网关也没有出接口";
      return std::nullopt;
    }
    return p->Masked();
  }
  if (kind == "host") {
    auto a = IPAddr::Parse(dest);
    // An IPv4 address fills just the first 4 bytes of the array, so only those are tested for
    // zero; IPv6 uses all 16.
    bool unspecified =
        a && std::all_of(a->b.begin(), a->b.begin() + (a->v6 ? 16 : 4), [](uint8_t x) { return x == 0; });
    if (!a || a->v6 != v6 || a->Is4In6() || unspecified) {
      *why = Fmt("主机地址 %q 不合法", {dest});
      return std::nullopt;
    }
    if (gateway.empty() && iface.empty()) {
      *why = "既没有网关也没有出接口";
      return std::nullopt;
    }
    // A host is a prefix of full length, 32 or 128, the same form parseNetstatDest gives a host
    // row without a length.
    return Prefix{*a, a->BitLen()};
  }
  if (kind == "scoped-default") {
    if (dest != "default" || gateway.empty() || iface.empty()) {
      *why = "作用域默认路由必须带网关和出接口";
      return std::nullopt;
    }
    // The zero prefix is what parseNetstatDest returns for the word default. The interface and
    // gateway required above are what tell this route from other defaults.
    IPAddr zero;
    zero.v6 = v6;
    return Prefix{zero, 0};
  }
  *why = Fmt("不认识的类别 %q", {kind});
  return std::nullopt;
}

std::vector<std::string> Route::DeleteArgs() const {
  std::vector<std::string> a = {"-n", "delete"};
  if (v6) a.push_back("-inet6");
  if (kind == "scoped-default") {
    // The scope ties the deletion to this interface's default route; without it the command would
    // aim at the machine's unscoped default.
    a.insert(a.end(), {"-ifscope", iface, "default", gateway});
    return a;
  }
  a.push_back(kind == "host" ? "-host" : "-net");
  a.push_back(dest);
  if (!gateway.empty()) {
    a.push_back(gateway);
  } else {
    a.insert(a.end(), {"-interface", iface});
  }
  return a;
}

// Keeps the first of equal records, in order. Cleanup reads each table once, so a duplicate would
// still match the old row, run a second delete for a route already gone and be kept as a failure.
std::vector<Route> DedupRoutes(const std::vector<Route> &routes) {
  std::vector<Route> out;
  std::set<std::string> seen;
  for (const Route &r : routes) {
    if (seen.insert(r.Key()).second) out.push_back(r);
  }
  return out;
}

// The first record of a service wins and records without a service name are dropped. Sorting by
// name makes the order of the commands independent of the order in the snapshot.
std::vector<DNSBackup> DedupDNS(const std::vector<DNSBackup> &dns) {
  std::vector<DNSBackup> out;
  std::set<std::string> seen;
  for (const DNSBackup &d : dns) {
    if (d.service.empty() || !seen.insert(d.service).second) continue;
    out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DNSBackup &a, const DNSBackup &b) { return a.service < b.service; });
  return out;
}

// ---- route table ----

namespace {

std::vector<std::string> fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Takes plain digits only, without sign or blank. The limit of three characters keeps the sum far
// from overflow, and the output is left alone on failure.
bool decimal(const std::string &s, int lo, int hi, int *out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<Prefix> parseNetstatDest(const std::string &text, bool host, bool v6) {
  if (text == "default") {
    IPAddr zero;
    zero.v6 = v6;
    return Prefix{zero, 0};
  }
  const auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  const bool hasLen = slash != std::string::npos;
  const std::string lenText = hasLen ? text.substr(slash + 1) : "";
  if (v6) {
    // The length was split off at the slash before, so fe80::%en0/64 leaves fe80::%en0 here and
    // becomes fe80::/64.
    addr = addr.substr(0, addr.find('%'));
    auto a = IPAddr::Parse(addr);
    if (!a || !a->v6) return std::nullopt;
    int len = 128;
    if (hasLen && !decimal(lenText, 0, 128, &len)) return std::nullopt;
    return Prefix{a->Masked(len), len};
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto dot = addr.find('.', start);
    // Empty parts are kept, so 10. or 10..1 reaches decimal with an empty text and is refused.
    parts.push_back(addr.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    int v = 0;
    if (!decimal(parts[i], 0, 255, &v)) return std::nullopt;
    b[i] = static_cast<uint8_t>(v);
  }
  int len = 0;
  if (hasLen) {
    if (!decimal(lenText, 0, 32, &len)) return std::nullopt;
  } else if (host) {
    len = 32;
  } else {
    len = b[0] < 128 ? 8 : b[0] < 192 ? 16 : 24;
  }
  IPAddr a = IPAddr::V4(b[0], b[1], b[2], b[3]);
  return Prefix{a.Masked(len), len};
}

std::vector<TableEntry> parseNetstat(const std::string &out, bool v6) {
  std::vector<TableEntry> rows;
  // One object serves the whole output because the interface column is located from a heading that
  // comes before the rows it describes.
  NetstatColumns cols;
  for (const std::string &l : lines(out)) {
    auto f = fields(l);
    // The size test also makes the fixed columns 0 to 2 (destination, gateway, flags) available
    // below. A row that cannot be read is skipped, so it can never be matched and deleted.
    if (cols.Header(f) || f.size() < 4) continue;
    const std::string *netif = cols.Netif(f);
    if (netif == nullptr) continue;
    auto dest = parseNetstatDest(f[0], f[2].find('H') != std::string::npos, v6);
    if (!dest) continue;
    rows.push_back({*dest, f[1], f[2], *netif});
  }
  return rows;
}

// A row has to pass every test: same prefix, flags fitting the kind, static, same gateway and same
// interface where one is recorded. A host record with a gateway takes a UGHS row but not a UGHWI
// one. The result points into the table and lives no longer than it.
const TableEntry *match(const Route &r, const Prefix &target, const std::vector<TableEntry> &table) {
  const auto has = [](const std::string &flags, char c) { return flags.find(c) != std::string::npos; };
  const auto recGw = r.gateway.empty() ? std::nullopt : gatewayIP(r.gateway);
  for (const TableEntry &row : table) {
    if (!(row.dest.addr == target.addr) || row.dest.bits != target.bits) continue;
    if (row.netif == "lo0") continue;
    const bool H = has(row.flags, 'H'), I = has(row.flags, 'I'), G = has(row.flags, 'G');
    if (r.kind == "net" && (H || I)) continue;
    if (r.kind == "host" && (!H || I)) continue;
    if (r.kind == "scoped-default" && !I) continue;
    // S marks routes added by hand or by a program, so entries the system created by itself are
    // left alone.
    if (!has(row.flags, 'S')) continue;
    const auto rowGw = gatewayIP(row.gateway);
    if (!r.gateway.empty()) {
      // Gateways are compared as parsed addresses without zones, so different spellings of one
      // address still agree.
      if (!G || !rowGw || !recGw || !(*rowGw == *recGw)) continue;
    } else if (G || rowGw) {
      // A record without a gateway describes a route straight to an interface, where netstat shows
      // a link entry, so a row with a real gateway belongs to somebody else.
      continue;
    }
    if (!r.iface.empty() && row.netif != r.iface) continue;
    return &row;
  }
  return nullptr;
}

// True only for exactly one non-blank line holding this address. A sentence saying that no servers
// are set is not an address and gives false, as does a second server.
bool onlyServer(const std::string &out, const IPAddr &addr) {
  int count = 0;
  for (const std::string &l : lines(out)) {
    const std::string t = TrimSpace(l);
    if (t.empty()) continue;
    auto a = IPAddr::Parse(t);
    if (!a || !(*a == addr)) return false;
    ++count;
  }
  return count == 1;
}

// ---- undoing ----

namespace {

void logTo(const Logger &logf, const std::string &line) {
  // An empty std::function throws when called, so a caller without a logger depends on this test.
  if (logf) logf(line);
}

// Returns the records worth another round. A record is dropped when its case is settled (service
// gone, servers changed, record unusable) and kept when a command failed.
std::vector<DNSBackup> cleanupDNS(const State &st, const Runner &run, const Logger &logf, const ToolPaths &tools,
                                  std::vector<Err> *errs) {
  std::vector<DNSBackup> left;
  const auto recs = DedupDNS(st.dns);
  if (recs.empty()) return left;
  const auto dnsAddr = IPAddr::Parse(st.dnsAddr);
  // Without this address there is no way to tell whether a service's current server is the one set
  // by the dead kernel, so no service is touched.
  if (!dnsAddr) {
    logTo(logf, Fmt("残留快照:记录的 DNS 接管地址 %q 不合法,不还原 DNS(交给按地址匹配的兜底)", {st.dnsAddr}));
    return left;
  }
  RunOut list = run(tools.networksetup, {"-listallnetworkservices"});
  if (!list.error.empty()) {
    errs->push_back(MakeError(Fmt("列网络服务: %w", {list.error})));
    // Nothing has been tried yet, so all records stay for the next round.
    return recs;
  }
  std::set<std::string> existing;
  auto ls = lines(list.out);
  // The first line of the listing is an explanatory heading. A leading asterisk marks a disabled
  // service and is not part of its name.
  for (size_t i = 1; i < ls.size(); ++i) {
    std::string n = TrimSpace(ls[i]);
    if (!n.empty() && n[0] == '*') n = TrimSpace(n.substr(1));
    if (!n.empty()) existing.insert(n);
  }
  for (const DNSBackup &d : recs) {
    if (!existing.count(d.service)) {
      logTo(logf, Fmt("残留快照:网络服务 %q 已不存在,不还原", {d.service}));
      continue;
    }
    bool valid = true;
    for (const std::string &s : d.servers) {
      // One bad server rules out the whole record, since restoring only some of them would set a
      // list the service never had.
      if (!IPAddr::Parse(s)) valid = false;
    }
    if (!valid) {
      logTo(logf, Fmt("残留快照:%q 记录的原 DNS %v 不合法,不按它还原(交给按地址匹配的兜底)",
                      {d.service, FormatList(d.servers)}));
      continue;
    }
    RunOut cur = run(tools.networksetup, {"-getdnsservers", d.service});
    if (!cur.error.empty()) {
      errs->push_back(MakeError(Fmt("读 %q 的 DNS: %w", {d.service, cur.error})));
      left.push_back(d);
      continue;
    }
    // Other servers here mean somebody has changed the setting since, and writing back the old
    // ones would undo that choice.
    if (!onlyServer(cur.out, *dnsAddr)) {
      logTo(logf, Fmt("残留快照:%q 当前 DNS 不是(只是)我们的 %s,不动", {d.service, st.dnsAddr}));
      continue;
    }
    std::vector<std::string> args = {"-setdnsservers", d.service};
    if (d.servers.empty()) {
      // networksetup takes this word as the request to clear the manually set servers.
      args.push_back("Empty");
    } else {
      args.insert(args.end(), d.servers.begin(), d.servers.end());
    }
    RunOut set = run(tools.networksetup, args);
    if (!set.error.empty()) {
      errs->push_back(MakeError(Fmt("还原 %q 的 DNS: %w", {d.service, set.error})));
      left.push_back(d);
      continue;
    }
    logTo(logf, Fmt("残留快照:已还原 %q 的 DNS → %v", {d.service, FormatList(d.servers)}));
  }
  return left;
}

}  // namespace

// The result starts with the snapshot's identity fields but no routes or DNS records, and only
// failed ones are added. The attempt count is copied unchanged because CleanupFile does the
// counting.
State Cleanup(const State &st, const Runner &run, const Logger &logf, Err *err, const ToolPaths &tools) {
  State left;
  left.version = st.version;
  left.kernel = st.kernel;
  left.pid = st.pid;
  left.startedAt = st.startedAt;
  left.tunName = st.tunName;
  left.dnsAddr = st.dnsAddr;
  left.cleanupAttempts = st.cleanupAttempts;
  std::vector<Err> errs;
  struct Table {
    bool read = false;
    bool failed = false;
    std::vector<TableEntry> rows;
  };
  // Holds one table per address family, read when the first valid record of that family needs it,
  // so netstat runs at most twice.
  std::map<bool, Table> tables;
  for (const Route &r : DedupRoutes(st.routes)) {
    std::string why;
    auto target = r.target(&why);
    if (!target) {
      logTo(logf, Fmt("残留快照:跳过一条不合法的记录 %v:%v", {r.Describe(), why}));
      continue;
    }
    Table &t = tables[r.v6];
    if (!t.read) {
      // Set before the command runs, so a failed read is reported once and not repeated for each
      // further record.
      t.read = true;
      const std::string fam = r.v6 ? "inet6" : "inet";
      RunOut o = run(tools.netstat, {"-rn", "-f", fam});
      if (!o.error.empty()) {
        t.failed = true;
        errs.push_back(MakeError(Fmt("读取 %s 路由表: %w", {fam, o.error})));
      } else {
        t.rows = parseNetstat(o.out, r.v6);
      }
    }
    if (t.failed) {
      // Without a table it is unknown whether the route still exists, so the record is kept and
      // nothing is deleted blindly.
      left.routes.push_back(r);
      continue;
    }
    // A missing route counts as done: the record is dropped without an error and will not be
    // retried.
    if (match(r, *target, t.rows) == nullptr) {
      logTo(logf, Fmt("残留快照:%s %s 已不在(或已不是我们装的那条),不动", {r.kind, r.dest}));
      continue;
    }
    const auto args = r.DeleteArgs();
    RunOut o = run(tools.route, args);
    if (!o.error.empty()) {
      errs.push_back(MakeError(Fmt("route %s: %v: %s", {Join(args, " "), o.error, TrimSpace(o.out)})));
      left.routes.push_back(r);
      continue;
    }
    logTo(logf, Fmt("残留快照:已撤销 %s %s(%s%s)", {r.kind, r.dest, r.gateway, r.iface}));
  }
  // Runs even when routes have failed, because the two kinds of leftovers do not depend on each
  // other.
  left.dns = cleanupDNS(st, run, logf, tools, &errs);
  *err = JoinErrs(errs);
  return left;
}

Err CleanupFile(const std::string &path, const Runner &run, const Logger &logf, const ToolPaths &tools) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  // A missing snapshot ends here, before any lock is taken. Other failures go on, to be reported
  // by the later steps, and lstat sees a dangling link as present.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  Err lockErr;
  Release release = AcquireLock(path, &lockErr);
  if (lockErr) {
    // A live owner is a normal situation and not a failure, since its routes and DNS are still in
    // use.
    if (lockErr->Is(Kind::Busy)) {
      logTo(logf, Fmt("残留快照 %s 的存活锁被持有:上一个内核还活着,不清理", {path}));
      return std::nullopt;
    }
    return lockErr;
  }
  // Releases the lock on each return below, after the return value has been computed, so saving,
  // removing or renaming still happens under it.
  struct Unlock {
    Release r;
    ~Unlock() {
      if (r) r();
    }
  } unlock{release};
  Err loadErr;
  std::optional<State> snap = Load(path, &loadErr);
  if (loadErr) {
    if (loadErr->Is(Kind::Newer)) {
      logTo(logf, Fmt("残留快照 %s 由更新的内核写成,保留给它自己清", {path}));
      return std::nullopt;
    }
    // The file is moved aside so that later rounds do not meet it again. The load failure is still
    // returned, joined with that of the rename if there is one.
    if (loadErr->Is(Kind::Corrupt) || loadErr->Is(Kind::Untrusted)) {
      Err mv;
      const std::string to = path + ".rejected";
      if (::rename(path.c_str(), to.c_str()) != 0)
        mv = MakeError("rename " + path + " " + to + ": " + ErrnoText(errno));
      return JoinErrs({loadErr, mv});
    }
    return loadErr;
  }
  if (!snap) return std::nullopt;
  Err attempt;
  State left = Cleanup(*snap, run, logf, &attempt, tools);
  if (left.Empty()) return JoinErrs({attempt, Remove(path)});
  // With a limit of 3, a stored count of 0 or 1 is saved back as 1 or 2, while a stored 2 becomes
  // 3 and ends the attempts.
  left.cleanupAttempts = snap->cleanupAttempts + 1;
  if (left.cleanupAttempts < kMaxAttempts) return JoinErrs({attempt, Save(path, &left)});
  logTo(logf, Fmt("⚠️ 残留快照 %s 已试 %d 轮仍有 %d 条路由、%d 个 DNS 撤不掉,放弃(移到 .gaveup,请人工核对)",
                  {path, std::to_string(left.cleanupAttempts), std::to_string(left.routes.size()),
                   std::to_string(left.dns.size())}));
  Err mv;
  const std::string to = path + ".gaveup";
  // The state is not saved first, so the renamed file holds the records and count from before this
  // round; the new numbers appear only in the log line.
  if (::rename(path.c_str(), to.c_str()) != 0) mv = MakeError("rename " + path + " " + to + ": " + ErrnoText(errno));
  return JoinErrs({attempt, mv});
}

}  // namespace vesk::macsnap
