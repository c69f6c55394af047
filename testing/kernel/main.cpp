// quillon-core stand-in: started as "quillon-core -c <config>".
//
// It behaves as the helper expects of the proxy kernel, on the simulated machine under
// $VESK_FAKESYS only: start phases as log lines, the liveness lock and the route and DNS
// snapshot at $VESK_DARWIN_TUN_STATE, a utun interface with split routes and the DNS of the
// network services pointed at the TUN DNS address, the HTTP control API on the configured Unix
// socket, and on TERM the undoing of all of it. A per-launch script in $VESK_FAKESYS changes
// its behaviour (see testing/README.md).
#include "fakesys_state.h"
#include "unix_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using fakesys::json;
using fakesys::Prefix;
using fakesys::Root;

namespace {

// run() compares these names with prepare, create-adapter and install-routes to start the matching
// step; the others are only logged. The script's exit_at, hold_at and raw_log entries refer to
// them too, so a renamed phase loses its step and its script entries.
const std::vector<std::string> kTunPhases = {"load-config",     "prepare",        "create-adapter",
                                             "resolve-servers", "install-routes", "ready"};
const std::vector<std::string> kProxyPhases = {"load-config", "prepare", "resolve-servers", "ready"};

std::mutex logMu;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes straight to descriptor 1, so nothing sits in a stdio buffer when finish() or crash() ends
// the process. The mutex keeps the lines of different threads whole, and the loop carries on after
// a partial write; on an error the rest is dropped.
void writeOut(const std::string &s) {
  std::lock_guard<std::mutex> l(logMu);
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Stamps are UTC with milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
void logLine(const char *level, const std::string &msg) {
  int64_t ms = nowMs();
  time_t secs = time_t(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  writeOut(std::string(stamp) + " " + level + " " + msg + "\n");
}

// One change the kernel recorded in its snapshot (route or DNS backup).
struct SnapRoute {
  // An empty gateway means that the route points at iface itself; kind selects the flags and the
  // destination form in flagsFor and destFor.
  std::string kind, dest, gateway, iface;
  bool v6 = false;
};

// One launch of the kernel. The main thread goes through run(), API requests enter at handle(),
// and the signal thread calls only requestStop(). run() does not return: finish() or crash() ends
// the process.
class Core {
 public:
  Core(Root root, int launch, json script, json cfg)
      : root_(std::move(root)), launch_(launch), script_(std::move(script)), cfg_(std::move(cfg)) {}

  int run();
  void requestStop();

 private:
  // Start steps.
  bool prepare();
  void createAdapter();
  void installRoutes();
  // Everything, or (routesOnly) the routes and the utun but not the DNS and the snapshot.
  void undo(bool routesOnly = false);
  void writeSnapshot();
  void bindInbounds();
  [[noreturn]] void finish(int code, bool undoFirst);
  [[noreturn]] void crash(int sig);
  bool sleepOrStop(int64_t ms);  // true when a stop arrived
  void waitForStop();
  void rawLogsAt(const std::string &at);

  // Control API.
  core::Response handle(const core::Request &req);
  core::Response route(const core::Request &req, const std::vector<std::string> &seg);
  core::Response delay(const std::string &name, const core::Request &req);
  json groupMembers(const std::string &group) const;
  bool isGroup(const std::string &name) const;
  const json *outbound(const std::string &name) const;

  Root root_;
  int launch_;
  json script_;
  json cfg_;
  int lockFd_ = -1;
  std::string snapPath_;
  std::string controlPath_;
  core::UnixHttpServer http_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  bool adapterUp_ = false;
  std::string tunName_, dnsAddr_;
  std::vector<SnapRoute> routes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> dnsBackup_;
  std::map<std::string, std::string> selected_;  // group -> member or "auto"
  // Milliseconds of the last successful probe, or -1 after a failed one.
  std::map<std::string, int> lastDelay_;
  std::string mode_;
  int trafficCalls_ = 0;
};

// ---- start ------------------------------------------------------------------------------

bool Core::sleepOrStop(int64_t ms) {
  // With no time to wait it still reports a stop that has already come. The predicate is tested
  // before sleeping, so a stop between two calls is not missed.
  std::unique_lock<std::mutex> l(mu_);
  if (ms <= 0) return stop_;
  cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_; });
  return stop_;
}

void Core::waitForStop() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return stop_; });
}

// Runs on the thread that sits in sigwait and not in a signal handler, which is why it may lock a
// mutex.
void Core::requestStop() {
  std::lock_guard<std::mutex> l(mu_);
  stop_ = true;
  cv_.notify_all();
}

void Core::rawLogsAt(const std::string &at) {
  // An entry without a position belongs to "start". Repeats are joined and written in one call, so
  // no log line lands between them; "ab" with repeat 3 goes out as "ababab", with no newline
  // added.
  for (const auto &r : script_.value("raw_log", json::array())) {
    if (r.value("at", "start") != at) continue;
    std::string text = r.value("text", "");
    int repeat = r.value("repeat", 1);
    std::string all;
    for (int i = 0; i < repeat; ++i) all += text;
    writeOut(all);
  }
}

// _exit skips destructors, which matters because detached threads and API calls may still use this
// object. undo() locks mu_, so the caller must not hold it when undoFirst is true.
[[noreturn]] void Core::finish(int code, bool undoFirst) {
  if (undoFirst) undo();
  logLine("INFO", "[core] exit " + std::to_string(code));
  ::_exit(code);
}

// Dies from the signal itself, so the parent sees a signal death and not an exit code. The default
// action is restored and the signal unblocked, because main() blocks TERM and INT; a core size
// limit of 0 prevents a core file. The final _exit is reached only if the default action does not
// end the process.
[[noreturn]] void Core::crash(int sig) {
  logLine("ERROR", "[core] crashing with signal " + std::to_string(sig));
  struct rlimit none {
    0, 0
  };
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

bool Core::prepare() {
  // The liveness lock: held for the whole life, dropped by the system when the process dies.
  if (const char *s = std::getenv("VESK_DARWIN_TUN_STATE"); s && *s) {
    std::string lockPath = std::string(s) + ".lock";
    // The lock has its own file: writeSnapshot renames a new file over the snapshot, and a flock
    // stays with the inode it was taken on. The descriptor is kept open, since closing it would
    // give up the lock.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
      logLine("ERROR", "open liveness lock " + lockPath + ": " + std::strerror(errno));
      return false;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      logLine("ERROR", "liveness lock " + lockPath + " is held by another kernel");
      return false;
    }
    snapPath_ = s;  // ours from here on, so undo may remove it
  }
  if (std::string path = cfg_.value("external_controller_unix", ""); !path.empty()) {
    if (auto err = http_.listen(path); !err.empty()) {
      logLine("ERROR", "control API: " + err);
      return false;
    }
    // Set only after listen() succeeded, so undo() does not remove a socket that this process
    // failed to take. Once started, handle() can run beside the remaining phases.
    controlPath_ = path;
    http_.start([this](const core::Request &r) { return handle(r); });
    logLine("INFO", "control API listening on " + controlPath_);
  }
  if (script_.value("bind_inbounds", true)) bindInbounds();
  return true;
}

// Collects the top-level listen and those of the inbounds, and binds the loopback ones. A listener
// that fails only causes a warning. No proxying happens: an accepted connection is closed at once.
void Core::bindInbounds() {
  std::vector<std::string> listens;
  if (cfg_.contains("listen") && cfg_["listen"].is_string()) listens.push_back(cfg_["listen"]);
  for (const auto &in : cfg_.value("inbounds", json::array()))
    if (in.is_object() && in.contains("listen") && in["listen"].is_string()) listens.push_back(in["listen"]);
  for (const auto &l : listens) {
    auto colon = l.rfind(':');
    std::string host = l.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(l.c_str() + colon + 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (host != "127.0.0.1" || port <= 0 || port > 65535) {
      logLine("WARN", "inbound " + l + " is not a loopback address; not bound");
      continue;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      logLine("WARN", "inbound " + l + " could not be bound: " + std::strerror(errno));
      if (fd >= 0) ::close(fd);
      continue;
    }
    logLine("INFO", "inbound listening on " + l);
    std::thread([fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
        else if (errno != EINTR) return;
      }
    }).detach();
  }
}

// Checks the TUN addresses against the interfaces already there, then adds a utun and its host
// route. An IPv4 prefix is required; an IPv6 one is optional and is dropped when it is not IPv6.
void Core::createAdapter() {
  const json &tun = cfg_["tun"];
  auto p4 = fakesys::parsePrefix(tun.value("address", ""));
  auto p6 = fakesys::parsePrefix(tun.value("address_v6", ""));
  if (!p4 || p4->v6) {
    logLine("ERROR", "tun.address is not an IPv4 prefix");
    finish(1, false);
  }
  if (p6 && !p6->v6) p6.reset();
  std::string conflict;
  // The overlap check, the choice of a name and the insertion share one update, so they judge the
  // same state. A conflict leaves the callback before anything is changed.
  root_.update([&](fakesys::Machine &m) {
    for (const auto &in : m.interfaces) {
      for (const auto &a : in.inet) {
        auto q = fakesys::parsePrefix(a.addr + "/" + std::to_string(a.prefixlen));
        if (q && q->overlaps(*p4)) conflict = p4->text() + " overlaps " + a.addr + " on " + in.name;
      }
      for (const auto &a : in.inet6) {
        auto q = fakesys::parsePrefix(a.addr + "/" + std::to_string(a.prefixlen));
        if (q && p6 && q->overlaps(*p6)) conflict = p6->text() + " overlaps " + a.addr + " on " + in.name;
      }
    }
    if (!conflict.empty()) return;
    // Takes the lowest free number: with utun0 and utun1 present the new one is utun2.
    for (int n = 0;; ++n) {
      std::string name = "utun" + std::to_string(n);
      if (!m.interface(name)) {
        tunName_ = name;
        break;
      }
    }
    fakesys::Interface in;
    in.name = tunName_;
    in.flags = "8051<UP,POINTOPOINT,RUNNING,MULTICAST>";
    in.mtu = cfg_.value("tun_mtu", 1500);
    in.ownerPid = int(::getpid());
    in.ownerStart = fakesys::processStart(in.ownerPid).value_or(0);
    std::string host = p4->addrText();
    in.inet.push_back({host, p4->len, host, ""});
    if (p6) in.inet6.push_back({p6->addrText(), p6->len});
    m.interfaces.push_back(in);
    m.routes4.push_back({host + "/32", host, "UH", tunName_, ""});
    std::lock_guard<std::mutex> l(mu_);
    // Until this is set, undo() leaves the interface list alone.
    adapterUp_ = true;
  });
  if (!conflict.empty()) {
    logLine("ERROR", "create-adapter: every TUN address is taken: " + conflict);
    // Ends with 76 where a malformed address ends with 1, so the caller can tell the two apart.
    finish(76, false);
  }
  logLine("INFO", "created " + tunName_ + " with " + p4->text() + (p6 ? " and " + p6->text() : ""));
}

std::string flagsFor(const SnapRoute &r) {
  if (r.kind == "host") return r.gateway.empty() ? "UHS" : "UGHS";
  if (r.kind == "scoped-default") return "UGScI";
  return r.gateway.empty() ? "USc" : "UGSc";
}

std::string destFor(const SnapRoute &r) {
  if (r.kind == "scoped-default") return r.v6 ? "::/0" : "0.0.0.0/0";
  auto p = fakesys::parsePrefix(r.dest);
  if (!p) return r.dest;
  return p->masked().text();
}

// Collects routes and DNS backups from a loaded copy of the machine, records them, and only then
// changes the tables. undo() works from routes_ and dnsBackup_, so both are filled before the
// first change.
void Core::installRoutes() {
  dnsAddr_ = cfg_["tun"].value("dns_hijack", "");
  std::vector<SnapRoute> routes;
  std::vector<std::pair<std::string, std::vector<std::string>>> backups;
  fakesys::Machine m = root_.load();
  // Exclusion routes: the servers given as addresses keep going out through the old default.
  for (bool v6 : {false, true}) {
    // The unscoped default route of this family, if it has an IP gateway. A family without one
    // gets no exclusion routes from the outbounds.
    const fakesys::Route *def = nullptr;
    for (const auto &r : m.routes(v6)) {
      auto p = fakesys::parsePrefix(r.dest);
      if (p && p->len == 0 && r.flags.find('I') == std::string::npos && fakesys::isIp(r.gateway, true)) {
        def = &r;
        break;
      }
    }
    if (!def) continue;
    std::set<std::string> seen;
    for (const auto &o : cfg_.value("outbounds", json::array())) {
      std::string server = o.is_object() ? o.value("server", "") : "";
      // A server given as a host name does not parse and gets no route; outbounds with the same
      // server text share one.
      auto p = fakesys::parsePrefix(server);
      if (!p || p->v6 != v6 || !seen.insert(server).second) continue;
      routes.push_back({"host", p->addrText(), def->gateway, def->netif, v6});
    }
  }
  for (const auto &r : script_.value("routes", json::array()))
    routes.push_back({r.value("kind", "net"), r.value("dest", ""), r.value("gateway", ""), r.value("iface", ""),
                      r.value("v6", false)});
  // Only enabled services are redirected, and their present servers are kept, even an empty list.
  // With hijack_dns false no service is touched.
  if (!dnsAddr_.empty() && script_.value("hijack_dns", true))
    for (const auto &s : m.services)
      if (s.enabled) backups.push_back({s.name, s.dns});
  {
    // The lock ends before writeSnapshot, which on failure calls finish() and through it undo();
    // that locks mu_ again, and std::mutex is not recursive.
    std::lock_guard<std::mutex> l(mu_);
    routes_ = routes;
    dnsBackup_ = backups;
  }
  // Recorded first, so that a kernel dying half-way still leaves a complete record.
  writeSnapshot();
  root_.update([&](fakesys::Machine &mm) {
    for (const auto &r : routes)
      mm.routes(r.v6).push_back({destFor(r), r.gateway.empty() ? r.iface : r.gateway, flagsFor(r), r.iface, ""});
    for (const auto &[svc, servers] : backups)
      if (auto *s = mm.service(svc)) s->dns = {dnsAddr_};
    auto *tun = mm.interface(tunName_);
    if (!tun) return;
    mm.routes4.push_back({"0.0.0.0/1", tunName_, "USc", tunName_, ""});
    mm.routes4.push_back({"128.0.0.0/1", tunName_, "USc", tunName_, ""});
    if (!tun->inet6.empty()) {
      mm.routes6.push_back({"::/1", tunName_, "USc", tunName_, ""});
      mm.routes6.push_back({"8000::/1", tunName_, "USc", tunName_, ""});
    }
  });
  logLine("INFO", "installed " + std::to_string(routes.size()) + " exclusion routes, DNS of " +
                      std::to_string(backups.size()) + " services -> " + dnsAddr_);
}

// Writes a complete new file and renames it over the old one, so a reader sees either the old or
// the new snapshot. Empty values are left out, and without a state path nothing is written.
void Core::writeSnapshot() {
  if (snapPath_.empty()) return;
  nlohmann::ordered_json st;
  st["version"] = 1;
  st["kernel"] = "vesk-darwin-tun";
  st["pid"] = int(::getpid());
  st["started_at"] = script_.value("started_at", nowMs());
  if (!tunName_.empty()) st["tun_name"] = tunName_;
  if (!dnsAddr_.empty()) st["dns_addr"] = dnsAddr_;
  if (!routes_.empty()) {
    st["routes"] = nlohmann::ordered_json::array();
    for (const auto &r : routes_) {
      nlohmann::ordered_json j;
      j["kind"] = r.kind;
      j["dest"] = r.dest;
      if (!r.gateway.empty()) j["gateway"] = r.gateway;
      if (!r.iface.empty()) j["iface"] = r.iface;
      if (r.v6) j["v6"] = true;
      st["routes"].push_back(j);
    }
  }
  if (!dnsBackup_.empty()) {
    st["dns"] = nlohmann::ordered_json::array();
    for (const auto &[svc, servers] : dnsBackup_) {
      nlohmann::ordered_json j;
      j["service"] = svc;
      if (!servers.empty()) j["servers"] = servers;
      st["dns"].push_back(j);
    }
  }
  std::string text = st.dump(2) + "\n";
  // The temporary file goes beside the snapshot, as rename does not cross file systems.
  // "/run/x/state" gives "/run/x/"; without a slash, npos plus 1 wraps to 0 and the empty
  // directory means the current one.
  std::string dir = snapPath_.substr(0, snapPath_.rfind('/') + 1);
  std::string tmp = dir + ".tun-routes-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which mkstemps needs to find the X's before it. The data is
  // synced before the rename gives it the final name.
  int fd = ::mkstemps(tmp.data(), 4);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0 &&
            ::fchmod(fd, 0600) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(tmp.c_str(), snapPath_.c_str()) != 0) {
    logLine("ERROR", "writing snapshot " + snapPath_ + ": " + std::strerror(errno));
    if (fd >= 0) ::unlink(tmp.c_str());
    finish(1, true);
  }
}

// Puts the machine back as it was before this kernel: its routes, its interface (whose routes
// go with it), the DNS servers it replaced (only where they are still its own), the snapshot.
void Core::undo(bool routesOnly) {
  // The state is copied under the lock and the lock released before the update: createAdapter
  // takes mu_ inside an update, and the opposite order here could deadlock. Steps that never ran
  // left their fields empty, so this can be called after an early failure too.
  std::vector<SnapRoute> routes;
  std::vector<std::pair<std::string, std::vector<std::string>>> backups;
  std::string tun, dns;
  {
    std::lock_guard<std::mutex> l(mu_);
    routes = routes_;
    backups = dnsBackup_;
    tun = adapterUp_ ? tunName_ : "";
    dns = dnsAddr_;
  }
  root_.update([&](fakesys::Machine &m) {
    for (const auto &r : routes) {
      auto &table = m.routes(r.v6);
      // Rebuilt just as installRoutes built it. Only the first equal row is erased, so an
      // identical second one survives, and a route that is not there is passed over.
      fakesys::Route row{destFor(r), r.gateway.empty() ? r.iface : r.gateway, flagsFor(r), r.iface, ""};
      for (auto it = table.begin(); it != table.end(); ++it)
        if (*it == row) {
          table.erase(it);
          break;
        }
    }
    if (!tun.empty()) {
      // Removing by interface also covers the host route and the /1 halves, which routes_ does not
      // list.
      std::erase_if(m.interfaces, [&](const fakesys::Interface &i) { return i.name == tun; });
      for (bool v6 : {false, true})
        std::erase_if(m.routes(v6), [&](const fakesys::Route &r) { return r.netif == tun; });
    }
    if (routesOnly) return;
    for (const auto &[svc, servers] : backups)
      if (auto *s = m.service(svc); s && s->dns == std::vector<std::string>{dns}) s->dns = servers;
  });
  if (routesOnly) {
    logLine("INFO", "[core] routes removed");
    return;
  }
  if (!snapPath_.empty()) ::unlink(snapPath_.c_str());
  if (!controlPath_.empty()) ::unlink(controlPath_.c_str());
  logLine("INFO", "[core] routes and DNS restored");
}

// Goes through the phases and then waits for a stop. In a phase the log line comes first, then raw
// logs, a scripted exit or hold, and last the step itself, so exit_at "prepare" ends the process
// before the lock is taken.
int Core::run() {
  bool tunMode = cfg_.contains("tun") && cfg_["tun"].is_object();
  std::vector<std::string> phases = tunMode ? kTunPhases : kProxyPhases;
  if (script_.contains("phases")) phases = script_["phases"].get<std::vector<std::string>>();
  for (const auto &g : cfg_.value("groups", json::array())) {
    if (!g.is_object()) continue;
    std::string def = g.value("default", "");
    // Filled before prepare() starts the control API, so no lock is needed. A group without a
    // default starts on "auto".
    selected_[g.value("name", "")] = def.empty() ? "auto" : def;
  }
  mode_ = cfg_.value("mode", "rule");
  std::string exitAt = script_.value("exit_at", "");
  std::string holdAt = script_.value("hold_at", "");
  int64_t phaseDelay = script_.value("phase_delay_ms", 0);

  rawLogsAt("start");
  for (const auto &ph : phases) {
    logLine("INFO", "[phase] " + ph);
    rawLogsAt(ph);
    if (ph == exitAt) {
      // A stop that comes during this wait wins over the scripted exit and leads to the shutdown
      // below.
      if (sleepOrStop(script_.value("exit_after_ms", 0))) break;
      if (script_.contains("signal")) crash(script_["signal"].get<int>());
      int code = script_.value("exit_code", 1);
      // Code 0 undoes the changes as a regular end does; another code leaves them behind unless
      // undo_on_exit is set.
      finish(code, code == 0 || script_.value("undo_on_exit", false));
    }
    if (ph == holdAt) {
      logLine("INFO", "[core] holding at " + ph);
      waitForStop();
      break;
    }
    if (ph == "prepare" && !prepare()) finish(1, true);
    if (ph == "create-adapter" && tunMode) createAdapter();
    if (ph == "install-routes" && tunMode) installRoutes();
    if (sleepOrStop(phaseDelay)) break;
  }
  waitForStop();
  logLine("INFO", "[core] TERM received, stopping");
  std::this_thread::sleep_for(std::chrono::milliseconds(script_.value("term_delay_ms", 0)));
  if (script_.contains("term_fault")) {
    // Dies while undoing: after its routes, or before anything.
    const json f = script_["term_fault"];
    // By default the routes and the interface go while the DNS and the snapshot stay; another
    // value of undo leaves everything in place.
    if (f.value("undo", "routes") == "routes") undo(true);
    if (f.contains("signal")) crash(f["signal"].get<int>());
    finish(f.value("exit_code", 1), false);
  }
  finish(0, true);
}

// ---- control API ------------------------------------------------------------------------

core::Response jsonResponse(int status, const json &body) { return {status, body.dump()}; }
core::Response message(int status, const std::string &text) { return jsonResponse(status, {{"message", text}}); }

// Returns a pointer into cfg_ itself. value(), as used in isGroup, returns a copy, and a pointer
// into that would dangle.
const json *Core::outbound(const std::string &name) const {
  auto it = cfg_.find("outbounds");
  if (it == cfg_.end() || !it->is_array()) return nullptr;
  for (const auto &o : *it)
    if (o.is_object() && o.value("name", "") == name) return &o;
  return nullptr;
}

bool Core::isGroup(const std::string &name) const {
  for (const auto &g : cfg_.value("groups", json::array()))
    if (g.is_object() && g.value("name", "") == name) return true;
  return false;
}

json Core::groupMembers(const std::string &group) const {
  for (const auto &g : cfg_.value("groups", json::array()))
    if (g.is_object() && g.value("name", "") == group) return g.value("outbounds", json::array());
  return json::array();
}

// Checks the bearer secret, splits the path, lets route() answer and journals the request, refused
// ones included. For a streamed answer end_ms is taken before the stream is written, as route()
// only hands back the function that writes it.
core::Response Core::handle(const core::Request &req) {
  int64_t start = nowMs();
  std::string secret = cfg_.value("secret", "");
  std::string auth = req.header("authorization");
  std::string authState = secret.empty()               ? "none-required"
                          : auth.empty()               ? "missing"
                          : auth == "Bearer " + secret ? "ok"
                                                       : "wrong";
  core::Response res;
  if (authState == "missing" || authState == "wrong") {
    res = message(401, "Unauthorized");
  } else {
    std::vector<std::string> seg;
    size_t pos = 1;
    while (pos <= req.path.size()) {
      size_t slash = req.path.find('/', pos);
      // Decoding comes after the split, so an encoded slash does not cut a name:
      // /proxies/a%2Fb/delay gives "proxies", "a/b" and "delay". A trailing slash adds an empty
      // segment, so /configs/ is not /configs.
      seg.push_back(
          core::percentDecode(req.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos)));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    res = route(req, seg);
  }
  // The secret itself never reaches the journal: only whether the request carried it.
  try {
    root_.appendJsonLine("core-requests.jsonl", {{"launch", launch_},
                                                 {"pid", int(::getpid())},
                                                 {"method", req.method},
                                                 {"target", req.target},
                                                 {"auth", authState},
                                                 {"body", req.body},
                                                 {"status", res.status},
                                                 {"start_ms", start},
                                                 {"end_ms", nowMs()}});
  } catch (const std::exception &e) {
    logLine("WARN", std::string("request journal: ") + e.what());
  }
  return res;
}

core::Response Core::route(const core::Request &req, const std::vector<std::string> &seg) {
  const std::string &m = req.method;
  // With exceptions off, bad JSON becomes a discarded value, which is not an object, so the checks
  // below answer it with 400 where a body is needed.
  json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);
  if (seg.size() == 1 && seg[0] == "traffic" && m == "GET") {
    json up = script_.value("traffic", json::object()), step = script_.value("traffic_step", json::object());
    auto sample = [this, up, step] {
      std::lock_guard<std::mutex> l(mu_);
      // One counter serves all callers: with up 100 and a step of 10 the first three samples say
      // 100, 110 and 120.
      int k = trafficCalls_++;
      return json{{"up", up.value("up", int64_t(0)) + step.value("up", int64_t(0)) * k},
                  {"down", up.value("down", int64_t(0)) + step.value("down", int64_t(0)) * k}}
                 .dump() +
             "\n";
    };
    if (script_.value("traffic_stream", false)) {
      core::Response r;
      r.stream = [sample](const core::ChunkWriter &w) {
        while (w(sample())) std::this_thread::sleep_for(std::chrono::seconds(1));
      };
      return r;
    }
    return {200, sample()};
  }
  if (seg.size() == 1 && seg[0] == "configs") {
    std::lock_guard<std::mutex> l(mu_);
    if (m == "GET") return jsonResponse(200, {{"mode", mode_}});
    if (m != "PATCH") return message(405, "Method Not Allowed");
    std::string mode = body.is_object() ? body.value("mode", "") : "";
    if (mode != "rule" && mode != "global" && mode != "direct") return message(400, "Body invalid");
    mode_ = mode;
    return {204, ""};
  }
  if (seg.size() == 2 && seg[0] == "group" && m == "GET") {
    if (!isGroup(seg[1])) return message(404, "Resource not found");
    json all = groupMembers(seg[1]);
    all.push_back("auto");
    return jsonResponse(200, {{"all", all}});
  }
  // Kept out of the locked part below, because delay() sleeps and then takes mu_ itself.
  if (seg.size() == 3 && seg[0] == "proxies" && seg[2] == "delay" && m == "GET") return delay(seg[1], req);
  if (seg.size() == 2 && seg[0] == "proxies") {
    const std::string &name = seg[1];
    std::lock_guard<std::mutex> l(mu_);
    if (name == "auto" && m == "GET") {
      // The automatic choice: the fastest measured member of the first group, else its first.
      json members = cfg_.value("groups", json::array()).empty() ? json::array()
                                                                 : groupMembers(cfg_["groups"][0].value("name", ""));
      // A measured member replaces the first one only if it beats the best so far, and -1 entries
      // are passed over. With a at -1, b at 120 and c at 80 the answer is c.
      std::string best = members.empty() ? "" : members[0].get<std::string>();
      int bestMs = -1;
      for (const auto &mem : members)
        if (auto it = lastDelay_.find(mem);
            it != lastDelay_.end() && it->second >= 0 && (bestMs < 0 || it->second < bestMs)) {
          bestMs = it->second;
          best = mem;
        }
      return jsonResponse(200, {{"name", "auto"}, {"type", "URLTest"}, {"now", best}, {"fixed", ""}, {"all", members}});
    }
    if (isGroup(name)) {
      std::string &sel = selected_[name];
      if (m == "GET")
        return jsonResponse(200, {{"name", name},
                                  {"type", "Selector"},
                                  {"now", sel},
                                  {"fixed", sel == "auto" ? "" : sel},
                                  {"all", groupMembers(name)}});
      if (m == "DELETE") {
        sel = "auto";
        return {204, ""};
      }
      if (m == "PUT") {
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
          return message(400, "Body invalid");
        std::string want = body["name"];
        if (want == "auto") {
          // Only the PUT is refused; DELETE still returns the group to "auto".
          if (script_.value("refuse_auto", false)) return message(400, "Selector update error: proxy not exist");
          sel = "auto";
          return {204, ""};
        }
        for (const auto &mem : groupMembers(name))
          if (mem == want) {
            sel = want;
            return {204, ""};
          }
        return message(400, "Selector update error: proxy not exist");
      }
      return message(405, "Method Not Allowed");
    }
    if (const json *o = outbound(name); o && m == "GET")
      return jsonResponse(200, {{"name", name}, {"type", o->value("type", "")}});
  }
  return message(404, "Resource not found");
}

// No connection is made: the script decides the status, the reported delay and the real sleep. The
// last two are separate, so 80 ms can be reported without waiting.
core::Response Core::delay(const std::string &name, const core::Request &req) {
  if (!core::hasQueryParam(req.query, "timeout") || !core::hasQueryParam(req.query, "url"))
    return message(400, "Body invalid");
  int timeoutMs = std::atoi(core::queryParam(req.query, "timeout").c_str());
  if (timeoutMs <= 0 || core::queryParam(req.query, "url").empty()) return message(400, "Body invalid");
  if (!outbound(name)) return message(404, "Resource not found");
  json d = script_.value("delays", json::object());
  json entry = d.contains(name) ? d[name] : json(script_.value("delay_default_ms", 80));
  int sleepMs = script_.value("probe_sleep_ms", 0);
  int status = 200, ms = 0;
  if (entry.is_number_integer()) {
    ms = entry.get<int>();
  } else if (entry.is_string()) {
    std::string kind = entry;
    status = kind == "timeout" ? 504 : kind == "notfound" ? 404 : 503;
  } else if (entry.is_object()) {
    ms = entry.value("delay", 0);
    status = entry.value("status", 200);
    sleepMs = entry.value("sleep_ms", sleepMs);
  }
  // With timeout 500 and a sleep of 2000 the call waits 500 ms and answers 504. The reported delay
  // is not held against the timeout.
  if (sleepMs > timeoutMs) {
    sleepMs = timeoutMs;
    status = 504;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  {
    // Locked only after the sleep, so a slow probe does not block other requests. A failure
    // overwrites an earlier good value, which takes the outbound out of the automatic choice.
    std::lock_guard<std::mutex> l(mu_);
    lastDelay_[name] = status == 200 ? ms : -1;
  }
  if (status == 200) return jsonResponse(200, {{"delay", ms}});
  if (status == 504) return message(504, "Timeout");
  if (status == 404) return message(404, "Resource not found");
  return message(status, "An error occurred in the delay test");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("quillon-core stand-in\n");
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "-c") != 0) {
    std::fprintf(stderr, "usage: quillon-core -c <config>\n");
    return 2;
  }
  // TERM and INT are taken by a waiting thread; the main thread runs the start.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before the first thread is started: threads inherit the mask, and a signal left
  // unblocked in one of them could end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<Root> root;
  try {
    root = Root::fromEnv();
  } catch (const std::exception &e) {
    logLine("ERROR", std::string("quillon-core stand-in: ") + e.what());
    return 1;
  }
  int launch = 0;
  json script, cfg;
  std::string cfgText;
  try {
    launch = root->nextCoreLaunch();
    script = root->coreScript(launch);
    // An unreadable file becomes empty text, which the parse below rejects. The launch is
    // journalled before that, so a bad configuration still leaves a record.
    cfgText = fakesys::readFile(argv[2]).value_or("");
    const char *state = std::getenv("VESK_DARWIN_TUN_STATE");
    root->appendJsonLine("core-launches.jsonl", {{"launch", launch},
                                                 {"pid", int(::getpid())},
                                                 {"config_path", argv[2]},
                                                 {"tun_state", state ? json(state) : json()}});
    fakesys::Lock l(root->dir());
    root->writeFileAtomic(root->path("core-" + std::to_string(launch) + "-config.json"), cfgText);
  } catch (const std::exception &e) {
    logLine("ERROR", std::string("quillon-core stand-in: ") + e.what());
    return 1;
  }

  static Core *theCore = nullptr;
  bool ignoreTerm = script.value("ignore_term", false);
  std::thread([set, ignoreTerm] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (ignoreTerm) {
        logLine("INFO", "[core] ignoring signal " + std::to_string(sig));
        continue;
      }
      // Before the Core exists no start step has run, so a stop can end the process at once.
      if (theCore) theCore->requestStop();
      else ::_exit(0);
    }
  }).detach();

  // load-config is logged before the configuration is read, as the real kernel does.
  cfg = json::parse(cfgText, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) {
    // Logged by hand, since run(), which logs the phases of a good configuration, is not reached.
    logLine("INFO", "[phase] load-config");
    logLine("ERROR", std::string("cannot read configuration ") + argv[2]);
    ::_exit(1);
  }
  // Routing everything through the TUN without following the outgoing interface would loop.
  if (cfg.contains("tun") && cfg["tun"].is_object() && cfg["tun"].value("auto_route", false) &&
      cfg.value("auto_detect_interface", false) != true) {
    logLine("INFO", "[phase] load-config");
    logLine("ERROR", "tun.auto_route needs auto_detect_interface: true");
    ::_exit(1);
  }
  Core core(*root, launch, script, cfg);
  theCore = &core;
  return core.run();
}
