// The simulated machine that the stand-in macOS tools and the stand-in kernel act on.
//
// Everything lives in one folder (the test root named by VESK_FAKESYS):
//   machine.json          the machine state (services, routing tables, interfaces)
//   .lock                 flock'ed for every read-modify-write of the folder's files
//   faults.json           scripted failures and hangs of the tools
//   calls.jsonl           journal: one JSON array per tool call, [tool, arg1, ...]
//   core-script.json      script for every kernel launch; core-script-<n>.json for launch n only
//   core-launches.jsonl   journal: one object per kernel launch
//   core-<n>-config.json  copy of the configuration kernel launch n was given
//   core-requests.jsonl   journal: one object per control API request
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakesys {

using nlohmann::json;

// ---- addresses and prefixes -------------------------------------------------------------

struct Prefix {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};  // IPv4 uses the first 4 bytes
  int len = 0;
  std::string zone;  // IPv6 zone ("lo0" of fe80::%lo0/64), kept for printing only

  int bits() const { return v6 ? 128 : 32; }
  Prefix masked() const;
  std::string addrText() const;                       // without zone
  std::string text() const { return addrText() + "/" + std::to_string(len); }
  bool contains(const Prefix &o) const;                // o lies inside this
  bool overlaps(const Prefix &o) const { return contains(o) || o.contains(*this); }
  bool operator==(const Prefix &o) const { return v6 == o.v6 && addr == o.addr && len == o.len; }
};

// "1.2.3.4", "1.2.3.0/24", "fe80::1%en0", "fe80::%lo0/64"; no length means a host prefix.
std::optional<Prefix> parsePrefix(std::string_view text);
// IPv4 in netstat's short forms too ("10.8" is 10.8.0.0); no length means the host prefix.
std::optional<Prefix> parseShortV4(std::string_view text);
bool isIp(std::string_view text, bool allowZone = false);

// The destination as macOS netstat -rn prints it: "default", "127", "10.8/16", "0/1",
// "128.0/1", "192.168.1.1/32", host rows as the plain address, "fe80::%lo0/64", "::/1".
std::string netstatDest(const Prefix &dest, bool hostRow);

// ---- the machine ------------------------------------------------------------------------

struct Proxy {
  std::string server;
  std::string port = "0";
  bool enabled = false;
  bool operator==(const Proxy &) const = default;
};

struct Service {
  std::string name;
  bool enabled = true;
  std::vector<std::string> dns;  // empty: "There aren't any DNS Servers set on ..."
  Proxy web, secure, socks;
  std::vector<std::string> bypass;
  bool operator==(const Service &) const = default;
};

// One row of a routing table. dest is the masked prefix text with its length ("10.8.0.0/16",
// "0.0.0.0/0" for default, "1.2.3.4/32" for a host row whose flags hold "H").
struct Route {
  std::string dest;
  std::string gateway;  // an address, "link#N", an interface name or a hardware address
  std::string flags;    // netstat's letters, such as "UGSc"
  std::string netif;
  std::string expire;
  bool operator==(const Route &) const = default;
};

struct Inet4 {
  std::string addr;
  int prefixlen = 32;
  std::string peer;       // point-to-point peer ("-->"), or empty
  std::string broadcast;  // or empty
  bool operator==(const Inet4 &) const = default;
};

struct Inet6 {
  std::string addr;  // link-local ones carry their zone: fe80::1%lo0
  int prefixlen = 128;
  bool operator==(const Inet6 &) const = default;
};

struct Interface {
  std::string name;
  std::string flags = "8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST>";
  int mtu = 1500;
  std::string ether;
  std::vector<Inet4> inet;
  std::vector<Inet6> inet6;
  std::string status;  // "active", "inactive" or empty (no status line)
  // A utun lives only as long as the process that opened it; 0 for hardware interfaces.
  int ownerPid = 0;
  unsigned long long ownerStart = 0;  // the owner's start time, so a reused pid does not count
  bool operator==(const Interface &) const = default;
};

// The start time of a live, non-zombie process (from /proc), or nothing when it is gone.
std::optional<unsigned long long> processStart(int pid);

struct Machine {
  std::vector<Service> services;
  std::vector<Route> routes4;
  std::vector<Route> routes6;
  std::vector<Interface> interfaces;
  // How netstat -rn lays out its tables: "" as macOS 11.3 and later print them,
  // "refs-use" as earlier releases do (Refs and Use columns before Netif).
  std::string netstatLayout;
  bool operator==(const Machine &) const = default;

  Service *service(std::string_view name);
  Interface *interface(std::string_view name);
  std::vector<Route> &routes(bool v6) { return v6 ? routes6 : routes4; }

  json toJson() const;
  static Machine fromJson(const json &j);  // throws std::runtime_error on a bad shape
  std::string pretty() const { return toJson().dump(2); }
  // Drops interfaces whose owner process has ended, with every route through them, as the
  // system does when the process holding a utun dies. Returns whether anything went.
  bool reapDeadInterfaces();
};

// A laptop on a home network: Wi-Fi (the default route), a USB Ethernet service with its own
// DNS server, a disabled Thunderbolt Bridge; lo0, en0, en5, bridge0.
Machine typicalMac();

// ---- the test root ----------------------------------------------------------------------

struct Fault {
  std::string tool;               // "networksetup", "route", "netstat", "ifconfig"
  std::vector<std::string> args;  // matches a call whose arguments start with these
  std::optional<int> exit;        // exit with this status without acting; none: act after the sleep
  std::string out;                // printed on stdout when exiting
  std::string err;                // printed on stderr when exiting
  int sleepMs = 0;                // -1: hang until killed
  int times = -1;                 // how many calls it hits; -1: every one
  json toJson() const;
  static Fault fromJson(const json &j);
};

// Exclusive flock on <root>/.lock for as long as it lives.
class Lock {
 public:
  explicit Lock(const std::string &root);
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  int fd_ = -1;
};

class Root {
 public:
  explicit Root(std::string dir);
  // The root named by VESK_FAKESYS; throws std::runtime_error when it is unset, relative or
  // not a folder, so nothing ever acts on the real machine by default.
  static Root fromEnv();

  const std::string &dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  bool hasMachine() const;
  Machine load() const;                // under the lock; interfaces of dead owners reaped
  void save(const Machine &m) const;   // under the lock, temp file + rename
  void update(const std::function<void(Machine &)> &fn) const;  // read-modify-write under the lock

  // Scripted tool failures.
  void addFault(const Fault &f) const;
  void clearFaults() const;
  std::optional<Fault> takeFault(const std::string &tool, const std::vector<std::string> &args) const;

  // Tool call journal.
  void appendCall(const std::string &tool, const std::vector<std::string> &args) const;
  std::vector<std::vector<std::string>> calls() const;
  void clearCalls() const;

  // Kernel scripting and journals. launch 0 means every launch.
  void setCoreScript(const json &script, int launch = 0) const;
  json coreScript(int launch) const;
  int nextCoreLaunch() const;  // 1, 2, ...
  void appendJsonLine(std::string_view file, const json &line) const;
  std::vector<json> readJsonLines(std::string_view file) const;
  std::vector<json> coreLaunches() const { return readJsonLines("core-launches.jsonl"); }
  std::vector<json> coreRequests() const { return readJsonLines("core-requests.jsonl"); }

  // Files written whole through a temporary file and a rename (callers hold the lock).
  void writeFileAtomic(const std::string &path, const std::string &text) const;

 private:
  Machine loadUnlocked() const;
  void saveUnlocked(const Machine &m) const;
  std::string dir_;
};

// Whole-file helpers.
std::optional<std::string> readFile(const std::string &path);

}  // namespace fakesys
