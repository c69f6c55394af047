/*
 * Keeps a simulated Mac's network settings, planned tool faults, call log and core scripts as
 * files in one folder, so that separate processes can share them. A Root finds the folder, a Lock
 * on it serializes the changes, and machine.json is read into a Machine, altered in memory and
 * written back whole. Interfaces may belong to a process, and they and their routes are removed on
 * the next load or update after that process ends. Address helpers parse prefixes and print
 * destinations in the short forms of netstat. Failures to read, parse or write the state mostly
 * surface as std::runtime_error.
 */
#include "fakesys_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fakesys {

namespace {

std::runtime_error sysError(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Takes plain decimal digits only, with no sign or blanks. The limit of three characters keeps v
// at 999 or less, so the sum cannot overflow; out is left alone on failure.
bool parseDec(std::string_view s, int lo, int hi, int &out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// ---- prefixes ---------------------------------------------------------------------------

Prefix Prefix::masked() const {
  // Clears the bits after the prefix length, byte by byte. With len 20, bytes 0 and 1 have keep at
  // 20 and 12 and stay whole, byte 2 has keep 4 and is masked with 0xf0, and the rest become zero.
  // An IPv4 prefix runs through the same loop, which also zeroes the bytes it does not use.
  Prefix p = *this;
  for (int i = 0; i < 16; ++i) {
    int keep = len - i * 8;
    if (keep >= 8) continue;
    p.addr[i] = keep <= 0 ? 0 : static_cast<unsigned char>(p.addr[i] & (0xff << (8 - keep)));
  }
  return p;
}

std::string Prefix::addrText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

bool Prefix::contains(const Prefix &o) const {
  if (v6 != o.v6 || o.len < len) return false;
  Prefix a = masked();
  Prefix b = o;
  b.len = len;
  return a.addr == b.masked().addr;
}

bool isIp(std::string_view text, bool allowZone) {
  std::string s(text);
  // Without a '%' the find gives npos, and substr then keeps the whole text.
  if (allowZone) s = s.substr(0, s.find('%'));
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Reads an address with an optional zone and length, such as fe80::1%lo0/64. The length is split
// off first, as it follows the zone. Host bits are kept as given; use masked() for the network
// address.
std::optional<Prefix> parsePrefix(std::string_view text) {
  std::string addr(text), lenText;
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    lenText = addr.substr(slash + 1);
    addr.resize(slash);
  }
  Prefix p;
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    p.zone = addr.substr(pct + 1);
    addr.resize(pct);
  }
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    // A zone is accepted on IPv6 addresses only.
    if (!p.zone.empty()) return std::nullopt;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  p.len = p.bits();
  if (!lenText.empty() || text.find('/') != std::string_view::npos) {
    if (!parseDec(lenText, 0, p.bits(), p.len)) return std::nullopt;
  }
  return p;
}

// Reads IPv4 text that may leave out trailing octets, as bypass lists do: "169.254/16" fills the
// first two octets and takes length 16. The length comes from the slash alone, so without one it
// is 32 however few octets are given.
std::optional<Prefix> parseShortV4(std::string_view text) {
  std::string addr(text), lenText;
  bool hasLen = false;
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    lenText = addr.substr(slash + 1);
    addr.resize(slash);
    hasLen = true;
  }
  Prefix p;
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = addr.find('.', start);
    std::string part = addr.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int v = 0;
    // The count is tested before the store below, so a fifth part is refused and never written
    // past the fourth octet. An empty part, as in "10..1" or "10.", fails in parseDec.
    if (parts == 4 || !parseDec(part, 0, 255, v)) return std::nullopt;
    p.addr[parts++] = static_cast<unsigned char>(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  p.len = 32;
  if (hasLen && !parseDec(lenText, 0, 32, p.len)) return std::nullopt;
  return p;
}

// Prints a destination as netstat's routing table shows it. Host rows get the full address with no
// length; a zero address with length 0 becomes "default" unless it is a host row; IPv6 networks
// keep their length, after the zone if there is one.
std::string netstatDest(const Prefix &dest, bool hostRow) {
  if (dest.len == 0 && !hostRow) {
    bool zero = true;
    for (int i = 0; i < (dest.v6 ? 16 : 4); ++i) zero = zero && dest.addr[i] == 0;
    if (zero) return "default";
  }
  if (dest.v6) {
    std::string a = dest.addrText();
    if (!dest.zone.empty()) a += "%" + dest.zone;
    return hostRow ? a : a + "/" + std::to_string(dest.len);
  }
  const auto &b = dest.addr;
  if (hostRow) return dest.addrText();
  // The short forms: trailing zero octets are left out down to the address's natural class,
  // and the length is printed only when it is not that class's length.
  uint32_t i = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  int natural = b[0] < 128 ? 8 : b[0] < 192 ? 16 : 24;
  std::string line;
  auto octets = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? "." : "") + std::to_string(b[k]);
    return s;
  };
  if (natural == 8 && (i & 0x00ffffffu) == 0) line = octets(1);
  else if (natural <= 16 && (i & 0x0000ffffu) == 0) line = octets(2);
  else if ((i & 0x000000ffu) == 0) line = octets(3);
  else line = octets(4);
  if (dest.len != natural) line += "/" + std::to_string(dest.len);
  return line;
}

// ---- machine JSON -----------------------------------------------------------------------

namespace {

json proxyJson(const Proxy &p) { return {{"server", p.server}, {"port", p.port}, {"enabled", p.enabled}}; }
// A missing proxy arrives here as null and yields a default one. The port is held as text, so a
// JSON number in its place raises a type error, which Machine::fromJson turns into its own.
Proxy proxyFrom(const json &j) {
  Proxy p;
  if (j.is_null()) return p;
  p.server = j.value("server", "");
  p.port = j.value("port", "0");
  p.enabled = j.value("enabled", false);
  return p;
}

}  // namespace

// Gives the first match, or null. The pointer goes into the services vector, so adding or removing
// services can make it invalid.
Service *Machine::service(std::string_view name) {
  for (auto &s : services)
    if (s.name == name) return &s;
  return nullptr;
}

// The result points into the interfaces vector and must not be kept across changes to it,
// reapDeadInterfaces included.
Interface *Machine::interface(std::string_view name) {
  for (auto &i : interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

// Writes the layout that fromJson reads; a field added to one must be added to the other, or it is
// lost on the next load and save.
json Machine::toJson() const {
  json j = json::object();
  j["services"] = json::array();
  for (const auto &s : services) {
    j["services"].push_back({{"name", s.name},
                             {"enabled", s.enabled},
                             {"dns", s.dns},
                             {"web", proxyJson(s.web)},
                             {"secure", proxyJson(s.secure)},
                             {"socks", proxyJson(s.socks)},
                             {"bypass", s.bypass}});
  }
  auto routesJson = [](const std::vector<Route> &rs) {
    json a = json::array();
    for (const auto &r : rs)
      a.push_back(
          {{"dest", r.dest}, {"gateway", r.gateway}, {"flags", r.flags}, {"netif", r.netif}, {"expire", r.expire}});
    return a;
  };
  j["routes"] = {{"inet", routesJson(routes4)}, {"inet6", routesJson(routes6)}};
  j["interfaces"] = json::array();
  for (const auto &i : interfaces) {
    json in = json::array(), in6 = json::array();
    for (const auto &a : i.inet)
      in.push_back({{"addr", a.addr}, {"prefixlen", a.prefixlen}, {"peer", a.peer}, {"broadcast", a.broadcast}});
    for (const auto &a : i.inet6) in6.push_back({{"addr", a.addr}, {"prefixlen", a.prefixlen}});
    json ij = {{"name", i.name}, {"flags", i.flags}, {"mtu", i.mtu},      {"ether", i.ether},
               {"inet", in},     {"inet6", in6},     {"status", i.status}};
    // Pid 0 means the interface has no owner and is never reaped, so the pair is left out and
    // fromJson restores the zeros.
    if (i.ownerPid) {
      ij["owner_pid"] = i.ownerPid;
      ij["owner_start"] = i.ownerStart;
    }
    j["interfaces"].push_back(ij);
  }
  if (!netstatLayout.empty()) j["netstat_layout"] = netstatLayout;
  return j;
}

// Names, route destinations and interface addresses are required, while other fields fall back to
// defaults, so a hand-written seed can be short. JSON errors are rethrown as std::runtime_error,
// leaving callers a single kind to handle.
Machine Machine::fromJson(const json &j) {
  try {
    Machine m;
    for (const auto &s : j.value("services", json::array())) {
      Service sv;
      sv.name = s.at("name").get<std::string>();
      sv.enabled = s.value("enabled", true);
      sv.dns = s.value("dns", std::vector<std::string>{});
      sv.web = proxyFrom(s.value("web", json()));
      sv.secure = proxyFrom(s.value("secure", json()));
      sv.socks = proxyFrom(s.value("socks", json()));
      sv.bypass = s.value("bypass", std::vector<std::string>{});
      m.services.push_back(std::move(sv));
    }
    json routes = j.value("routes", json::object());
    for (const char *fam : {"inet", "inet6"}) {
      for (const auto &r : routes.value(fam, json::array())) {
        Route rt{r.at("dest").get<std::string>(), r.value("gateway", ""), r.value("flags", ""), r.value("netif", ""),
                 r.value("expire", "")};
        // The destination must parse and belong to the family it is listed under; "::/0" under
        // "inet" is an error. This lets the prefix's own family pick the route list below.
        auto p = parsePrefix(rt.dest);
        if (!p || p->v6 != (std::string(fam) == "inet6"))
          throw std::runtime_error("route destination " + rt.dest + " is no " + fam + " prefix");
        m.routes(p->v6).push_back(std::move(rt));
      }
    }
    for (const auto &i : j.value("interfaces", json::array())) {
      Interface in;
      in.name = i.at("name").get<std::string>();
      in.flags = i.value("flags", in.flags);
      in.mtu = i.value("mtu", 1500);
      in.ether = i.value("ether", "");
      in.status = i.value("status", "");
      in.ownerPid = i.value("owner_pid", 0);
      in.ownerStart = i.value("owner_start", 0ull);
      for (const auto &a : i.value("inet", json::array()))
        in.inet.push_back(
            {a.at("addr").get<std::string>(), a.value("prefixlen", 32), a.value("peer", ""), a.value("broadcast", "")});
      for (const auto &a : i.value("inet6", json::array()))
        in.inet6.push_back({a.at("addr").get<std::string>(), a.value("prefixlen", 128)});
      m.interfaces.push_back(std::move(in));
    }
    m.netstatLayout = j.value("netstat_layout", "");
    // A layout name that is not known stops the load, so a typing mistake in a seed does not pass
    // unnoticed.
    if (!m.netstatLayout.empty() && m.netstatLayout != "refs-use")
      throw std::runtime_error("netstat_layout " + m.netstatLayout + " is neither empty nor refs-use");
    return m;
  } catch (const json::exception &e) {
    throw std::runtime_error(std::string("bad machine state: ") + e.what());
  }
}

// Gives a process's start time, which together with the pid identifies it even after the pid is
// reused. Nothing is returned when the process is gone, or when no /proc entry can be read.
std::optional<unsigned long long> processStart(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // pid (comm) state ppid ... starttime is field 22; comm may hold blanks and parentheses.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  // Splitting starts after the name, so f[0] is field 3, the state, and field 22 is f[19]. Zombies
  // and dead processes still have an entry but count as ended.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  return std::stoull(f[19]);
}

// An owner is alive only if its pid exists with the recorded start time; a new process under the
// same pid does not keep the interface. Names are collected first because erasing would upset the
// loop over interfaces. The result tells load whether there is anything to write back.
bool Machine::reapDeadInterfaces() {
  std::vector<std::string> dead;
  for (const auto &i : interfaces)
    if (i.ownerPid && processStart(i.ownerPid) != std::optional<unsigned long long>(i.ownerStart))
      dead.push_back(i.name);
  for (const auto &name : dead) {
    std::erase_if(interfaces, [&](const Interface &i) { return i.name == name; });
    for (auto *t : {&routes4, &routes6}) std::erase_if(*t, [&](const Route &r) { return r.netif == name; });
  }
  return !dead.empty();
}

Machine typicalMac() {
  Machine m;
  auto service = [](std::string name, bool enabled) {
    Service s;
    s.name = std::move(name);
    s.enabled = enabled;
    return s;
  };
  Service wifi = service("Wi-Fi", true);
  wifi.bypass = {"*.local", "169.254/16"};
  Service usb = service("USB 10/100/1000 LAN", true);
  usb.dns = {"192.168.1.1", "8.8.8.8"};
  Service tb = service("Thunderbolt Bridge", false);
  m.services = {wifi, usb, tb};

  m.routes4 = {
      {"0.0.0.0/0", "192.168.1.1", "UGScg", "en0", ""},
      {"0.0.0.0/0", "192.168.1.1", "UGScIg", "en0", ""},
      {"127.0.0.0/8", "127.0.0.1", "UCS", "lo0", ""},
      {"127.0.0.1/32", "127.0.0.1", "UH", "lo0", ""},
      {"169.254.0.0/16", "link#6", "UCS", "en0", "!"},
      {"192.168.1.0/24", "link#6", "UCS", "en0", "!"},
      {"192.168.1.1/32", "a4:91:b1:2c:3d:4e", "UHLWIir", "en0", "1185"},
      {"192.168.1.23/32", "link#6", "UCS", "en0", "!"},
      {"224.0.0.0/4", "link#6", "UmCS", "en0", "!"},
      {"255.255.255.255/32", "link#6", "UCS", "en0", "!"},
  };
  m.routes6 = {
      {"::/0", "fe80::a691:b1ff:fe2c:3d4e%en0", "UGcg", "en0", ""},
      {"::1/128", "::1", "UHL", "lo0", ""},
      {"fe80::/64", "fe80::1%lo0", "UcI", "lo0", ""},
      {"fe80::/64", "link#6", "UCI", "en0", ""},
      {"ff02::/16", "::1", "UmCI", "lo0", ""},
  };
  auto iface = [](std::string name, std::string flags, int mtu, std::string ether, std::string status) {
    Interface i;
    i.name = std::move(name);
    // Empty flags keep the default that Interface sets, as for en0 and en5.
    if (!flags.empty()) i.flags = std::move(flags);
    i.mtu = mtu;
    i.ether = std::move(ether);
    i.status = std::move(status);
    return i;
  };
  Interface lo = iface("lo0", "8049<UP,LOOPBACK,RUNNING,MULTICAST>", 16384, "", "");
  lo.inet = {{"127.0.0.1", 8, "", ""}};
  lo.inet6 = {{"::1", 128}, {"fe80::1%lo0", 64}};
  Interface en0 = iface("en0", "", 1500, "a4:83:e7:10:20:30", "active");
  en0.inet = {{"192.168.1.23", 24, "", "192.168.1.255"}};
  en0.inet6 = {{"fe80::1c2b:3a4d:5e6f:7081%en0", 64}};
  Interface en5 = iface("en5", "", 1500, "00:e0:4c:68:01:02", "inactive");
  Interface br = iface("bridge0", "8822<BROADCAST,SMART,SIMPLEX,MULTICAST>", 1500, "36:a1:b2:c3:d4:e5", "inactive");
  m.interfaces = {lo, en0, en5, br};
  return m;
}

// ---- faults -----------------------------------------------------------------------------

json Fault::toJson() const {
  json j = {{"tool", tool}, {"args", args}, {"sleep_ms", sleepMs}, {"times", times}};
  // Output is stored only along with an exit code; a fault without one loses its out and err texts
  // when written.
  if (exit) {
    j["exit"] = *exit;
    j["stdout"] = out;
    j["stderr"] = err;
  }
  return j;
}

// Only the tool is required. A missing or null exit leaves the code unset, and times defaults to
// -1, which takeFault treats as no limit.
Fault Fault::fromJson(const json &j) {
  Fault f;
  f.tool = j.at("tool").get<std::string>();
  f.args = j.value("args", std::vector<std::string>{});
  if (j.contains("exit") && !j["exit"].is_null()) f.exit = j["exit"].get<int>();
  f.out = j.value("stdout", "");
  f.err = j.value("stderr", "");
  f.sleepMs = j.value("sleep_ms", 0);
  f.times = j.value("times", -1);
  return f;
}

// ---- root -------------------------------------------------------------------------------

std::optional<std::string> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nothing, which callers can tell from an empty file's empty
  // string.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until this process holds the folder's exclusive lock. A separate .lock file is used
// because the data files are replaced by rename, and a lock on one of them would stay with the
// replaced file. A second Lock on the same folder in one thread would wait for itself forever,
// hence the Unlocked methods for code that already holds it.
Lock::Lock(const std::string &root) {
  std::string p = root + "/.lock";
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock.
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw sysError("open " + p);
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; only other errors end it.
    if (errno != EINTR) {
      ::close(fd_);
      throw sysError("flock " + p);
    }
  }
}

Lock::~Lock() {
  // Closing the descriptor gives up the lock; the file itself stays for the next user.
  if (fd_ >= 0) ::close(fd_);
}

Root::Root(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

// There is no default folder: an unset, empty or relative path, or one that is no folder, throws,
// so a tool run outside a test setup stops here.
Root Root::fromEnv() {
  const char *v = std::getenv("VESK_FAKESYS");
  if (!v || !*v) throw std::runtime_error("VESK_FAKESYS is not set: refusing to act without a simulated machine");
  if (v[0] != '/') throw std::runtime_error(std::string("VESK_FAKESYS must be an absolute path: ") + v);
  struct stat st {};
  if (::stat(v, &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error(std::string("VESK_FAKESYS is not a folder: ") + v);
  return Root(v);
}

// Checks only that the state file exists, not that it can be parsed.
bool Root::hasMachine() const {
  struct stat st {};
  return ::stat(path("machine.json").c_str(), &st) == 0;
}

// Writes a temporary file beside the target and renames it over, so a reader without the lock sees
// the old text or the new, never a part. Being in the same folder keeps the rename within one file
// system. The pid separates processes but not threads; within a process, callers rely on the Lock.
void Root::writeFileAtomic(const std::string &target, const std::string &text) const {
  std::string tmp = target + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sysError("create " + tmp);
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so the loop goes on from off until all of it is out.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close and unlink, which may overwrite errno.
      auto e = sysError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw e;
    }
    off += size_t(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = sysError("rename " + tmp);
    ::unlink(tmp.c_str());
    throw e;
  }
}

// The caller must hold the Lock. Parsing runs without exceptions, so broken JSON comes back as
// discarded and gets the same error as a value that is not an object.
Machine Root::loadUnlocked() const {
  auto text = readFile(path("machine.json"));
  if (!text) throw std::runtime_error("no simulated machine at " + path("machine.json") + " (seed it first)");
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error("machine state is not a JSON object");
  return Machine::fromJson(j);
}

void Root::saveUnlocked(const Machine &m) const { writeFileAtomic(path("machine.json"), m.pretty() + "\n"); }

Machine Root::load() const {
  Lock l(dir_);
  Machine m = loadUnlocked();
  // Loading can write: dead interfaces are removed from the file too, but an unchanged machine is
  // not rewritten.
  if (m.reapDeadInterfaces()) saveUnlocked(m);
  return m;
}

// Replaces the whole state whatever is there now. Between a separate load and save another process
// may write, and its change would be lost; use update to alter what exists.
void Root::save(const Machine &m) const {
  Lock l(dir_);
  saveUnlocked(m);
}

// Reads, changes and writes under one lock. If fn throws, nothing is saved and the lock is
// released. fn must not call methods of the same Root that take the lock, or it waits forever.
void Root::update(const std::function<void(Machine &)> &fn) const {
  Lock l(dir_);
  Machine m = loadUnlocked();
  // Done before fn, so it does not find interfaces or routes of ended processes.
  m.reapDeadInterfaces();
  fn(m);
  saveUnlocked(m);
}

void Root::addFault(const Fault &f) const {
  Lock l(dir_);
  json all = json::array();
  if (auto t = readFile(path("faults.json"))) {
    all = json::parse(*t, nullptr, false);
    // A fault file that does not hold an array is replaced by a new list here, whereas takeFault
    // throws on it.
    if (!all.is_array()) all = json::array();
  }
  all.push_back(f.toJson());
  writeFileAtomic(path("faults.json"), all.dump(2) + "\n");
}

void Root::clearFaults() const {
  Lock l(dir_);
  ::unlink(path("faults.json").c_str());
}

// Finds the first fault for this tool whose arguments begin the call's: {"-n", "delete"} matches
// {"-n", "delete", "default"}. Faults are tried in the order they were added, so an earlier broad
// one hides a later narrow one.
std::optional<Fault> Root::takeFault(const std::string &tool, const std::vector<std::string> &args) const {
  Lock l(dir_);
  auto t = readFile(path("faults.json"));
  if (!t) return std::nullopt;
  json all = json::parse(*t, nullptr, false);
  if (!all.is_array()) throw std::runtime_error("faults.json is not a JSON array");
  for (auto &j : all) {
    Fault f = Fault::fromJson(j);
    // The size test must precede std::equal, which would otherwise read past the end of a shorter
    // args.
    if (f.tool != tool || f.times == 0 || f.args.size() > args.size()) continue;
    if (!std::equal(f.args.begin(), f.args.end(), args.begin())) continue;
    // A fault with times 2 is stored as 1, then 0, and is skipped from then on while staying in
    // the file. Negative counts are never lowered. The returned copy holds the count from before
    // this use.
    if (f.times > 0) {
      j["times"] = f.times - 1;
      writeFileAtomic(path("faults.json"), all.dump(2) + "\n");
    }
    return f;
  }
  return std::nullopt;
}

void Root::appendJsonLine(std::string_view file, const json &line) const {
  std::string p = path(file);
  // Bytes that are not valid UTF-8 are replaced, since dump would throw on them by default. Line
  // breaks inside strings are escaped, so each value stays on one line.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw sysError("open " + p);
  // The line goes out in a single write to a file opened for appending, so it lands at the current
  // end; a short write counts as failure.
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != ssize_t(text.size())) throw sysError("append " + p);
}

// A missing file reads as no lines, and lines that do not parse are skipped. No lock is taken.
std::vector<json> Root::readJsonLines(std::string_view file) const {
  std::vector<json> out;
  auto t = readFile(path(file));
  if (!t) return out;
  std::istringstream in(*t);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Logs the tool name followed by its arguments as one array, the form that calls() reads back.
void Root::appendCall(const std::string &tool, const std::vector<std::string> &args) const {
  json line = json::array({tool});
  for (const auto &a : args) line.push_back(a);
  Lock l(dir_);
  appendJsonLine("calls.jsonl", line);
}

std::vector<std::vector<std::string>> Root::calls() const {
  std::vector<std::vector<std::string>> out;
  for (const auto &j : readJsonLines("calls.jsonl")) out.push_back(j.get<std::vector<std::string>>());
  return out;
}

void Root::clearCalls() const {
  Lock l(dir_);
  ::unlink(path("calls.jsonl").c_str());
}

// A positive launch number sets the script for that launch alone; zero or less sets the one used
// by launches without their own.
void Root::setCoreScript(const json &script, int launch) const {
  Lock l(dir_);
  std::string name = launch > 0 ? "core-script-" + std::to_string(launch) + ".json" : "core-script.json";
  writeFileAtomic(path(name), script.dump(2) + "\n");
}

// For launch 2, core-script-2.json is tried first, then core-script.json, and with neither the
// result is an empty object. A numbered file that is not an object throws; it does not fall back
// to the common one.
json Root::coreScript(int launch) const {
  for (std::string name : {"core-script-" + std::to_string(launch) + ".json", std::string("core-script.json")}) {
    if (auto t = readFile(path(name))) {
      json j = json::parse(*t, nullptr, false);
      if (!j.is_object()) throw std::runtime_error(name + " is not a JSON object");
      return j;
    }
  }
  return json::object();
}

// Counts launches from 1 in a file, so that the numbering carries on across processes. Reading and
// writing under one lock gives two simultaneous launches different numbers.
int Root::nextCoreLaunch() const {
  Lock l(dir_);
  int n = 0;
  if (auto t = readFile(path("core-launch-count"))) n = std::atoi(t->c_str());
  ++n;
  writeFileAtomic(path("core-launch-count"), std::to_string(n) + "\n");
  return n;
}

}  // namespace fakesys
