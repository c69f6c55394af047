/*
 * Restores routes and DNS after a kernel that died or was abandoned, and ends kernels that
 * outlived their helper. MakeCleanupSweep wires a CleanupSweep to the real tools; cleanupNetwork
 * then turns its budget into one deadline, handles the snapshot, the split default routes and each
 * service's DNS, and finishes with the proxy. Both halves read the lock on the snapshot file as
 * the sign of a living kernel. EndOrphanKernel is a separate entry point, and it belongs before
 * the sweep, because a kernel still holding that lock makes the sweep treat its tunnel as live.
 */
#include "cmd/vesk-helper/cleanup_routes.h"

#include "base/files.h"
#include "base/log.h"
#include "base/netstat.h"
#include "base/proc.h"
#include "base/text.h"
#include "cmd/vesk-helper/corerec.h"
#include "tundesktop/tunaddr.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vesk {

namespace {

// A trailing carriage return is dropped so that comparisons on whole lines still match. Empty
// lines are kept, which preserves the line positions that the service loop depends on.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

}  // namespace

// The deadline is shared by all commands run through the result, so each one shortens the time of
// the next: with a 20 s budget and 15 s used, the next command gets at most 5 s. The tool runner
// is captured by value, so the returned function doesn't depend on the argument's lifetime.
macsnap::Runner BudgetRunner(const ToolRunner &runTool, std::chrono::steady_clock::time_point deadline) {
  return [runTool, deadline](const std::string &program, const std::vector<std::string> &args) -> macsnap::RunOut {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond truncates to zero and counts as expired. The caller sees an
    // ordinary command error.
    if (left.count() <= 0) return {"", kDeadlineExceeded};
    RunResult r = runTool(program, args, left);
    return {r.out, r.error};
  };
}

// The snapshot supplies the name and the lock supplies the proof of life. A snapshot alone proves
// nothing, since a crashed kernel leaves one behind.
std::string liveCoreTun(const std::function<std::optional<macsnap::State>(macsnap::Err *)> &load,
                        const std::function<macsnap::Release(macsnap::Err *)> &lock) {
  macsnap::Err err;
  auto st = load(&err);
  // The limit of 15 characters is what a BSD interface name can hold beside its terminating zero.
  // Anything else in the snapshot is treated as no live tunnel.
  if (err || !st || st->tunName.rfind("utun", 0) != 0 || st->tunName.size() >= 16) return "";
  macsnap::Err lockErr;
  macsnap::Release release = lock(&lockErr);
  // Only Busy means that another holder is alive. Other lock failures prove nothing, so they give
  // an empty name.
  if (lockErr) return lockErr->Is(macsnap::Kind::Busy) ? st->tunName : "";
  // Getting the lock shows that nobody held it; it is given back at once because this was only a
  // probe.
  if (release) release();
  return "";
}

// Expects ifconfig output for a single interface; given several, it would answer for the group as
// a whole. The exact match on "inet" leaves "inet6" lines out.
bool helperOwnsTunInterface(const std::string &ifconfigOut) {
  for (const std::string &l : splitLines(ifconfigOut)) {
    auto f = fields(l);
    if (f.size() >= 2 && f[0] == "inet" && tunaddr::KnownAddr(f[1])) return true;
  }
  return false;
}

bool dnsOutputHasOurTunAddr(const std::string &out) {
  for (const std::string &l : splitLines(out)) {
    if (tunaddr::KnownAddr(TrimSpace(l))) return true;
  }
  return false;
}

bool dnsOutputHijackedByUs(const std::string &out, bool ourCoreAlive, const std::set<std::string> &liveAddrs,
                           const std::map<std::string, std::string> &foreign) {
  for (const std::string &l : splitLines(out)) {
    const std::string a = TrimSpace(l);
    if (!tunaddr::KnownAddr(a)) continue;
    if (ourCoreAlive) return true;
    if (!liveAddrs.count(a) && (a == kLegacyTunDNSAddr || !foreign.count(a))) return true;
  }
  return false;
}

// The first line with a match decides, even if later lines belong to other snapshots.
std::string foreignSnapshotFor(const std::string &out, const std::map<std::string, std::string> &foreign) {
  for (const std::string &l : splitLines(out)) {
    auto it = foreign.find(TrimSpace(l));
    if (it != foreign.end()) return it->second;
  }
  return "";
}

std::set<std::string> liveInterfaceV4(const std::string &ifconfigOut) {
  std::set<std::string> out;
  for (const std::string &l : splitLines(ifconfigOut)) {
    auto f = fields(l);
    if (f.size() >= 2 && f[0] == "inet") out.insert(f[1]);
  }
  return out;
}

namespace {

// Works on the text alone, without resolving links or needing the path to exist. "/a/./b//../c"
// becomes "/a/c": "." and the empty segment are skipped, and ".." removes "b". A ".." with nothing
// left to remove is dropped.
std::string cleanPath(const std::string &p) {
  std::vector<std::string> parts;
  std::istringstream in(p);
  for (std::string seg; std::getline(in, seg, '/');) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  return (p.rfind('/', 0) == 0 ? "/" : "") + Join(parts, "/");
}

}  // namespace

// Files that can't be read or parsed are passed over one by one, so a bad snapshot doesn't hide
// the others. When two files name the same address, the later one in glob order wins.
std::map<std::string, std::string> foreignSnapshotDNSAddrs(const std::string &pattern, const std::string &ownPath) {
  std::map<std::string, std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    ::globfree(&g);
    return out;
  }
  const std::string own = cleanPath(ownPath);
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const std::string path = g.gl_pathv[i];
    // The pattern can match our own snapshot as well. If it stayed in, our own leftover DNS
    // address would look foreign and would not be reset.
    if (cleanPath(path) == own) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > macsnap::kMaxFileBytes) continue;
    // The path may change between lstat and open. O_NOFOLLOW makes the open fail if the last
    // component has become a symlink, and O_NONBLOCK keeps it from hanging on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    bool bad = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bad = true;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The size is tested again on the bytes read, because the file can grow after lstat reported
      // its size.
      if (static_cast<int64_t>(data.size()) > macsnap::kMaxFileBytes) {
        bad = true;
        break;
      }
    }
    ::close(fd);
    if (bad) continue;
    try {
      auto j = nlohmann::json::parse(data);
      if (!j.is_object()) continue;
      auto it = j.find("dns_addr");
      if (it == j.end() || !it->is_string()) continue;
      const std::string addr = TrimSpace(it->get<std::string>());
      if (!addr.empty()) out[addr] = path;
    } catch (...) {
    }
  }
  ::globfree(&g);
  return out;
}

void CleanupSweep::log(const std::string &line) const {
  if (logf) logf(line);
}

// A standard exception in the route and DNS part is logged and stops there, so the proxy sweep
// below still runs. That sweep also runs when the budget is used up, as it is not given the
// deadline.
void CleanupSweep::cleanupNetwork(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  try {
    cleanupRoutesAndDNS(BudgetRunner(runTool, deadline), deadline);
  } catch (const std::exception &e) {
    log(Fmt("⚠️ 兜底清理路由/DNS 异常(已拦下): %v", {e.what()}));
  }
  if (clearSystemProxyFn) clearSystemProxyFn();
}

void CleanupSweep::cleanupRoutesAndDNS(const macsnap::Runner &run, std::chrono::steady_clock::time_point deadline) {
  // Read before the snapshot cleanup, which works on the same file and may rewrite it; the name
  // found here serves both the route and the DNS steps.
  const std::string liveTun = liveCoreTunFn ? liveCoreTunFn() : "";
  if (snapshotCleanupFn) {
    // An error here is only logged: the steps below look at the system's present state and don't
    // need the snapshot cleanup to have succeeded.
    if (macsnap::Err e = snapshotCleanupFn(paths.tunStatePath, run, logf)) {
      log(Fmt("⚠️ 按残留快照清理没有完全成功(剩下的已写回快照,下次再试): %v", {e->text}));
    }
  }
  cleanupSplitDefaultRoutes(run, liveTun);
  macsnap::RunOut ifc = run(tools.ifconfig, {"-a"});
  const std::set<std::string> live = ifc.error.empty() ? liveInterfaceV4(ifc.out) : std::set<std::string>{};
  const auto foreign = foreignSnapshotDNSAddrs(paths.foreignTunSnapshotGlob, paths.tunStatePath);
  macsnap::RunOut list = run(tools.networksetup, {"-listallnetworkservices"});
  if (!list.error.empty()) return;
  const auto lines = splitLines(list.out);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Once the deadline has passed, every further command would fail and each service would be
    // skipped silently. Stopping here leaves one log line that says so.
    if (std::chrono::steady_clock::now() >= deadline) {
      log("兜底清理超出时限,余下的网络服务留给下次启动时再扫");
      return;
    }
    const std::string &service = lines[i];
    // The first line of this listing is an explanatory note, not a service, and an asterisk marks
    // a disabled service.
    if (i == 0 || service.empty() || service[0] == '*') continue;
    macsnap::RunOut dns = run(tools.networksetup, {"-getdnsservers", service});
    if (!dns.error.empty()) continue;
    if (dnsOutputHijackedByUs(dns.out, !liveTun.empty(), live, foreign)) {
      log(Fmt("还原被劫持的 DNS:%s", {service}));
      // "Empty" is the networksetup keyword that removes the manually set servers, so the service
      // falls back to those its network supplies.
      run(tools.networksetup, {"-setdnsservers", service, "Empty"});
    } else if (dnsOutputHasOurTunAddr(dns.out)) {
      const std::string path = foreignSnapshotFor(dns.out, foreign);
      if (!path.empty()) {
        log(Fmt("兜底清理:%s 的 DNS 是别家小助手的残留(快照 %s 记着),留给它按快照精确还原 —— 不动", {service, path}));
      } else {
        log(Fmt("兜底清理:%s 的 DNS 是候选地址,但此刻正被别的网卡(别家隧道)拿着、我们的内核不在 —— 不动", {service}));
      }
    }
  }
}

// Deletes the two half-size default routes of each family, but only on the tunnel of a kernel that
// is alive and whose interface carries a known address. With an empty liveTun no route passes the
// interface test, so nothing is deleted.
void CleanupSweep::cleanupSplitDefaultRoutes(const macsnap::Runner &run, const std::string &liveTun) {
  std::set<std::string> loggedForeign, deleted;
  // Remembers the ifconfig verdict for each interface, so both halves and both address families
  // cost one command.
  std::map<std::string, bool> owned;
  for (const std::string fam : {"inet", "inet6"}) {
    macsnap::RunOut t = run(tools.netstat, {"-rn", "-f", fam});
    if (!t.error.empty()) continue;
    NetstatColumns cols;
    for (const std::string &l : splitLines(t.out)) {
      auto f = fields(l);
      if (cols.Header(f) || f.size() < 4) continue;
      const std::string *netif = cols.Netif(f);
      if (netif == nullptr) continue;
      std::string dest;
      if (fam == "inet") {
        if (f[0] == "0/1" || f[0] == "0.0.0.0/1") dest = "0.0.0.0/1";
        if (f[0] == "128.0/1" || f[0] == "128.0.0.0/1") dest = "128.0.0.0/1";
      } else if (f[0] == "::/1" || f[0] == "8000::/1") {
        dest = f[0];
      }
      const std::string &iface = *netif;
      if (dest.empty() || iface.rfind("utun", 0) != 0) continue;
      if (iface != liveTun) {
        // insert reports whether the name is new, which limits this message to one per interface
        // for the whole call.
        if (loggedForeign.insert(iface).second) {
          log(Fmt("兜底清理:%s 上的拆分默认路由不是仍活着的本核内核的(另一款 VPN,或本核内核已退出),不动", {iface}));
        }
        continue;
      }
      auto it = owned.find(iface);
      if (it == owned.end()) {
        macsnap::RunOut o = run(tools.ifconfig, {iface});
        it = owned.emplace(iface, o.error.empty() && helperOwnsTunInterface(o.out)).first;
      }
      if (!it->second) continue;
      // A route listed twice is deleted once. The key is stored before the attempt, so a failed
      // delete is not repeated in this pass either.
      if (!deleted.insert(fam + "|" + dest + "|" + iface).second) continue;
      // With -n, route prints numbers and does no name lookups, which could stall while DNS is
      // broken. IPv6 has to be named because route assumes IPv4, and -interface ties the deletion
      // to this tunnel.
      std::vector<std::string> args = {"-n", "delete"};
      if (fam == "inet6") args.push_back("-inet6");
      args.insert(args.end(), {"-net", dest, "-interface", iface});
      macsnap::RunOut d = run(tools.route, args);
      if (!d.error.empty()) {
        log(Fmt("兜底清理本核 %s 路由 %s(%s)失败:%v", {fam, dest, iface, d.error}));
      } else {
        log(Fmt("兜底清理:删掉仍活着却已放弃的本核内核在 %s 上的 %s", {iface, dest}));
      }
    }
  }
}

// The closures hold copies of the paths they need rather than a reference to cfg, so the sweep can
// outlive the configuration it was made from.
std::shared_ptr<CleanupSweep> MakeCleanupSweep(const Config &cfg, const ToolRunner &runTool,
                                               std::function<void()> clearSystemProxy) {
  auto s = std::make_shared<CleanupSweep>();
  s->paths = cfg.paths;
  s->tools = cfg.tools;
  s->runTool = runTool;
  s->logf = [](const std::string &line) { Log(line); };
  const std::string snap = cfg.paths.tunStatePath;
  s->liveCoreTunFn = [snap] {
    return liveCoreTun([snap](macsnap::Err *e) { return macsnap::Load(snap, e); },
                       [snap](macsnap::Err *e) { return macsnap::AcquireLock(snap, e); });
  };
  macsnap::ToolPaths tp{cfg.tools.netstat, cfg.tools.route, cfg.tools.networksetup};
  s->snapshotCleanupFn = [tp](const std::string &path, const macsnap::Runner &run, const macsnap::Logger &logf) {
    return macsnap::CleanupFile(path, run, logf, tp);
  };
  s->clearSystemProxyFn = std::move(clearSystemProxy);
  return s;
}

// ---- a kernel left running by an earlier helper ----

OrphanOps RealOrphanOps() {
  OrphanOps ops;
  ops.exePath = [](int pid) { return ProcessExePath(pid); };
  ops.startTime = [](int pid) { return ProcessStartTime(pid); };
  // True means only that the signal was sent, not that the process has ended.
  ops.signal = [](int pid, int sig) { return ::kill(pid, sig) == 0; };
  return ops;
}

namespace {

// Waits until nobody holds the snapshot's lock; true when it fell.
bool waitLockFree(const std::string &snap, std::chrono::milliseconds limit) {
  // The lock is tried at least once, even with a limit of zero, and then about every 20 ms. An
  // error other than Busy ends the wait as a failure, since it doesn't show that the holder has
  // gone.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    macsnap::Err e;
    macsnap::Release r = macsnap::AcquireLock(snap, &e);
    if (!e) {
      if (r) r();
      return true;
    }
    if (!e->Is(macsnap::Kind::Busy)) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the process that started at `start` is gone; true when it is.
bool waitGone(const OrphanOps &ops, int pid, uint64_t start, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An absent start time differs from any value, so a vanished process counts as gone; so does a
    // pid that has been reused by a later process.
    if (ops.startTime(pid) != start) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A path that can't be resolved, such as that of a deleted program, is returned unchanged and can
// still match by its text.
std::string realPath(const std::string &p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// The process runs the kernel: the program recorded at its launch, or this helper's kernel.
bool runsKernel(const OrphanOps &ops, int pid, const std::string &recorded, const std::string &coreBin) {
  const std::string exe = ops.exePath(pid);
  // An unknown program is never taken for the kernel, so it gets no signal.
  if (exe.empty()) return false;
  const std::string real = realPath(exe);
  return real == realPath(recorded) || real == realPath(coreBin);
}

// The kernel the record names, when it is still running: ended, and the record removed.
bool endRecordedKernel(const Config &cfg, const OrphanOps &ops) {
  // A record is removed once it proves unreadable, stale or finished with. It stays only when the
  // kernel outlives SIGKILL, so a later call can try again.
  const std::string &path = cfg.paths.coreRecordPath;
  std::string err;
  const std::optional<CoreRecord> rec = LoadCoreRecord(path, &err);
  if (!rec) {
    if (!err.empty()) {
      Log(Fmt("⚠️ 内核进程记录读不出来(%v),删掉它", {err}));
      RemoveCoreRecord(path);
    }
    return false;
  }
  // kill gives zero and negative pids a wider meaning, such as a whole process group; a value
  // above INT_MAX would be changed by the cast below; and our own pid would end this helper.
  if (rec->pid <= 0 || rec->pid > INT_MAX || rec->pid == ::getpid()) {
    RemoveCoreRecord(path);
    return false;
  }
  const int pid = static_cast<int>(rec->pid);
  // Gone, or the pid now belongs to another process: nothing to end.
  if (ops.startTime(pid) != rec->start) {
    RemoveCoreRecord(path);
    return false;
  }
  if (!runsKernel(ops, pid, rec->exe, cfg.paths.coreBin)) {
    Log(Fmt("⚠️ 内核进程记录里的 pid=%d 现在跑的不是本小助手的内核(%s),不动它",
            {std::to_string(pid), ops.exePath(pid).empty() ? "查不到它的可执行文件" : ops.exePath(pid)}));
    RemoveCoreRecord(path);
    return false;
  }
  Log(Fmt("发现上一个小助手留下、仍在运行的内核(pid=%d,%s):先停掉它,再清理网络", {std::to_string(pid), rec->exe}));
  ops.signal(pid, SIGTERM);
  // The result of the signal is ignored because the wait decides: a process that ended just
  // beforehand also counts as stopped.
  if (waitGone(ops, pid, rec->start, cfg.timings.termWait)) {
    Log(Fmt("遗留内核 pid=%d 已停止", {std::to_string(pid)}));
    RemoveCoreRecord(path);
    return true;
  }
  // Up to termWait has passed, so the identity is tested again: SIGKILL goes only to the same
  // process, still running the kernel.
  if (ops.startTime(pid) == rec->start && runsKernel(ops, pid, rec->exe, cfg.paths.coreBin)) {
    Log(Fmt("⚠️ 遗留内核 pid=%d 在 %s 内没退出,强杀", {std::to_string(pid), FormatDuration(cfg.timings.termWait)}));
    ops.signal(pid, SIGKILL);
  }
  if (waitGone(ops, pid, rec->start, cfg.timings.killWait)) {
    RemoveCoreRecord(path);
    return true;
  }
  Log(Fmt("⚠️ 强杀遗留内核 pid=%d 后它仍没退出,按仍活着的内核处理", {std::to_string(pid)}));
  return false;
}

// A kernel without a record (launched by a helper that kept none): found by its snapshot.
bool endSnapshotKernel(const Config &cfg, const OrphanOps &ops) {
  // Here the lock stands in for the start time that a record would give. A free lock means there
  // is no kernel to end, and a busy one makes the snapshot's pid worth testing.
  const std::string snap = cfg.paths.tunStatePath;
  macsnap::Err lockErr;
  macsnap::Release release = macsnap::AcquireLock(snap, &lockErr);
  if (!lockErr) {
    if (release) release();
    return false;
  }
  if (!lockErr->Is(macsnap::Kind::Busy)) return false;
  macsnap::Err loadErr;
  auto st = macsnap::Load(snap, &loadErr);
  if (loadErr || !st || st->pid <= 0 || st->pid > INT_MAX || st->pid == ::getpid()) {
    Log("⚠️ 残留快照的存活锁被持有,但认不出持有它的进程(快照里没有可用的 pid),不动它");
    return false;
  }
  const int pid = static_cast<int>(st->pid);
  const std::string exe = ops.exePath(pid);
  // There is no recorded program to compare with, so only the configured kernel binary is
  // accepted, which is stricter than runsKernel.
  if (exe.empty() || realPath(exe) != realPath(cfg.paths.coreBin)) {
    Log(Fmt("⚠️ 残留快照的存活锁被持有,但快照里的 pid=%d 不是本小助手的内核(%s),不动它",
            {std::to_string(pid), exe.empty() ? "查不到它的可执行文件" : exe}));
    return false;
  }
  Log(Fmt("发现上一个小助手留下、仍在运行的内核(pid=%d,%s):先停掉它,再清理网络", {std::to_string(pid), exe}));
  ops.signal(pid, SIGTERM);
  // Success is judged by the lock falling free, not by the pid disappearing.
  if (waitLockFree(snap, cfg.timings.termWait)) {
    Log(Fmt("遗留内核 pid=%d 已停止", {std::to_string(pid)}));
    return true;
  }
  // Still the same kernel? Only then the KILL.
  if (realPath(ops.exePath(pid)) != realPath(cfg.paths.coreBin)) return false;
  Log(Fmt("⚠️ 遗留内核 pid=%d 在 %s 内没退出,强杀", {std::to_string(pid), FormatDuration(cfg.timings.termWait)}));
  ops.signal(pid, SIGKILL);
  if (waitLockFree(snap, cfg.timings.killWait)) return true;
  Log(Fmt("⚠️ 强杀遗留内核 pid=%d 后它的存活锁仍被持有,按仍活着的内核处理", {std::to_string(pid)}));
  return false;
}

}  // namespace

bool EndOrphanKernel(const Config &cfg, const OrphanOps &ops) {
  const bool recorded = endRecordedKernel(cfg, ops);
  // Kept as a statement of its own so that it runs even when the record already led to a kernel;
  // inside the || below it would be skipped.
  const bool bySnapshot = endSnapshotKernel(cfg, ops);
  return recorded || bySnapshot;
}

}  // namespace vesk
