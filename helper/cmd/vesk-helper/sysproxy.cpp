#include "cmd/vesk-helper/sysproxy.h"

#include "base/log.h"
#include "base/text.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace vesk {

namespace {

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

// Reports success in every case: failures inside are logged, and the records on disk stay for the
// next attempt.
Outcome SysProxy::ClearSystemProxy() {
  clearSystemProxy();
  return std::nullopt;
}

Outcome SysProxy::SetSystemProxy(int port) {
  std::string err = setSystemProxy(port);
  if (err.empty()) return std::nullopt;
  return Failure{err, "", ""};
}

// Calls fn once per listed service and returns an error just for the listing itself; fn is then
// not called at all. Failures inside fn have to be noted by the caller.
std::string SysProxy::forEachNetworkService(bool includeDisabled, const std::function<void(const std::string &)> &fn) {
  ToolOut r = networksetupFn({"-listallnetworkservices"});
  if (!r.error.empty()) return r.error;
  auto lines = splitLines(r.out);
  // Starts at 1 because networksetup prints an explanatory heading first. A leading asterisk marks
  // a disabled service and is not part of its name: "*Wi-Fi" becomes "Wi-Fi".
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string name = TrimSpace(lines[i]);
    if (!name.empty() && name[0] == '*') {
      if (!includeDisabled) continue;
      name = TrimSpace(name.substr(1));
    }
    if (name.empty()) continue;
    fn(name);
  }
  return "";
}

// Collects the user's settings of the enabled services, writes them to the backup files and
// returns the services that may be changed. An entry that isOurs recognises is never saved as the
// user's; the record from the earlier backup is kept in its place, so setting the proxy twice does
// not lose the original. On failure *err is set and the plan is empty.
std::vector<ProxyPlanItem> SysProxy::saveUserProxy(
    const std::function<bool(const std::string &, const std::string &)> &isOurs, std::string *err) {
  const auto earlier = loadBackupIndex(files);
  std::vector<UserProxy> fresh;
  std::vector<ProxyPlanItem> plan;
  auto carry = [&earlier](const std::string &service, const std::string &kind, std::vector<UserProxy> *to) {
    auto it = earlier.find(service + "|" + kind);
    if (it != earlier.end()) to->push_back(it->second);
  };
  const std::string listErr = forEachNetworkService(false, [&](const std::string &service) {
    // Gathered apart from fresh, so that a service whose second read fails leaves no half-made
    // backup behind.
    std::vector<UserProxy> mine;
    static const std::pair<const char *, const char *> kinds[] = {{"web", "-getwebproxy"},
                                                                  {"secure", "-getsecurewebproxy"}};
    for (const auto &[kind, getter] : kinds) {
      ToolOut r = networksetupFn({getter, service});
      if (!r.error.empty()) {
        Log(Fmt("⚠️ 代收点:读 %s 的代理设置失败(%v),这个网络服务这次不改(没备份的不覆盖)", {service, r.error}));
        // The service gets no plan item and stays unchanged, but records from an earlier run are
        // kept, as they may still be needed for a restore.
        for (const char *k : {"web", "secure", "bypass"}) carry(service, k, &fresh);
        return;
      }
      ProxySetting p = parseProxyOutput(r.out);
      // With no server there is nothing to write back; clearSystemProxy later just switches the
      // helper's entry off.
      if (p.server.empty()) continue;
      if (isOurs(p.server, p.port)) {
        carry(service, kind, &mine);
      } else {
        mine.push_back(UserProxy{service, kind, p.server, p.port, p.enabled, {}, {}});
      }
    }
    ProxyPlanItem item{service, {}};
    ToolOut b = networksetupFn({"-getproxybypassdomains", service});
    if (!b.error.empty()) {
      Log(Fmt("⚠️ 代收点:读 %s 的绕过表失败(%v),这个服务不加局域网绕过(代理照常设)", {service, b.error}));
    } else {
      const auto current = parseBypassOutput(b.out);
      auto it = earlier.find(service + "|bypass");
      // The list is still the one written earlier, so the old record with the user's original
      // domains stays valid. item.bypass remains empty, which tells setSystemProxy to leave the
      // list alone.
      if (it != earlier.end() && sameBypass(current, it->second.set)) {
        mine.push_back(it->second);
      } else {
        auto want = mergeBypass(current, kLanBypass);
        // Saves and plans a change only if the merge adds something. The record holds both lists:
        // current to restore, want to recognise later whether someone has edited it.
        if (!sameBypass(want, current)) {
          mine.push_back(UserProxy{service, "bypass", "", "", false, current, want});
          item.bypass = want;
        }
      }
    }
    fresh.insert(fresh.end(), mine.begin(), mine.end());
    plan.push_back(item);
  });
  if (!listErr.empty()) {
    *err = Fmt("列不出网络服务: %w", {listErr});
    return {};
  }
  std::vector<UserProxy> proxies, bypass;
  for (const UserProxy &u : fresh) (u.kind == "bypass" ? bypass : proxies).push_back(u);
  std::string e1 = writeBackupFile(files.backupPath, proxies, !plan.empty());
  std::string e2 = writeBackupFile(files.bypassBackupPath, bypass, !plan.empty());
  // One failed file is enough to stop: without a complete backup the caller must not touch any
  // service.
  if (!e1.empty() || !e2.empty()) {
    *err = !e1.empty() ? e1 : e2;
    return {};
  }
  if (!fresh.empty()) {
    Log(Fmt("代收点:已备份用户原有的代理设置 %d 条、绕过表 %d 条(断开时还原)",
            {std::to_string(proxies.size()), std::to_string(bypass.size())}));
  }
  return plan;
}

// A returned error means that no network service was changed, since each error return comes before
// the loop that writes.
std::string SysProxy::setSystemProxy(int port) {
  // Read before the new port overwrites it. If the port moves from 7001 to 7002, entries left at
  // 7001 must still count as the helper's and not as the user's.
  const int prev = loadProxyOwnPort(files);
  // Saved before any service is changed, so that a helper that dies midway can still find its own
  // entries at the next clearing.
  if (std::string e = saveProxyOwnPort(files, port); !e.empty()) {
    Log(Fmt("⚠️ 代收点:记不下我们设的代理端口(%v),不改系统代理", {e}));
    return Fmt("记不下我们设的代理端口: %w", {e});
  }
  auto isOurs = [port, prev](const std::string &server, const std::string &p) {
    return proxyEntryIsOurs(server, p, port, false) || (prev > 0 && proxyEntryIsOurs(server, p, prev, false));
  };
  std::string err;
  const auto plan = saveUserProxy(isOurs, &err);
  if (!err.empty()) {
    Log(Fmt("⚠️ 代收点:备份用户原来的代理设置失败(%v),一个网络服务都不改", {err}));
    return err;
  }
  if (plan.empty()) {
    Log("⚠️ 代收点:列出了网络服务,但一个服务的代理设置都没读出来,一个都不改");
    return "一个网络服务的代理设置都没读出来";
  }
  const std::string ps = std::to_string(port);
  for (const ProxyPlanItem &item : plan) {
    networksetupFn({"-setwebproxy", item.service, "127.0.0.1", ps});
    networksetupFn({"-setsecurewebproxy", item.service, "127.0.0.1", ps});
    networksetupFn({"-setwebproxystate", item.service, "on"});
    networksetupFn({"-setsecurewebproxystate", item.service, "on"});
    // An empty list means no change is wanted here. A failure to set it is logged and the proxy
    // stays in place.
    if (!item.bypass.empty()) {
      std::vector<std::string> args = {"-setproxybypassdomains", item.service};
      args.insert(args.end(), item.bypass.begin(), item.bypass.end());
      ToolOut r = networksetupFn(args);
      if (!r.error.empty()) {
        Log(Fmt("⚠️ 代收点:%s 的局域网绕过表没设上(%v),局域网在全局模式下可能会走线路", {item.service, r.error}));
      }
    }
  }
  Log(Fmt("代收点:系统代理已指向 %s:%d(%d 个网络服务)", {"127.0.0.1", ps, std::to_string(plan.size())}));
  return "";
}

// Decides whether a restored proxy is switched on again. One on another host returns as it was,
// without a probe; one on this machine must have a listener, because a dead local proxy would cut
// off the user's web traffic.
bool SysProxy::restoreEnabled(const UserProxy &u, const PortAlive &alive) {
  if (!u.enabled) return false;
  if (!isLoopbackProxyHost(u.server)) return true;
  std::string host = TrimSpace(u.server);
  // Takes the brackets off an IPv6 literal, "[::1]" to "::1", since the address lookup expects the
  // bare form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return alive(host, TrimSpace(u.port));
}

// True means the record is settled and may be dropped, which includes a list edited in the
// meantime and therefore left alone. False keeps the record for another try.
bool SysProxy::restoreBypass(const UserProxy &u) {
  ToolOut r = networksetupFn({"-getproxybypassdomains", u.service});
  if (!r.error.empty()) {
    Log(Fmt("⚠️ 代收点:读 %s 的绕过表失败(%v),不还原(宁可少还)", {u.service, r.error}));
    return false;
  }
  const auto current = parseBypassOutput(r.out);
  if (!sameBypass(current, u.set)) {
    Log(Fmt("代收点:%s 的绕过表在连着期间被改过(现在 %v),不动", {u.service, FormatList(current)}));
    return true;
  }
  std::vector<std::string> args = {"-setproxybypassdomains", u.service};
  if (u.domains.empty()) {
    // networksetup takes the word "Empty" as the order to clear the list; the user had no domains
    // before.
    args.push_back("Empty");
  } else {
    args.insert(args.end(), u.domains.begin(), u.domains.end());
  }
  ToolOut s = networksetupFn(args);
  if (!s.error.empty()) {
    Log(Fmt("⚠️ 代收点:还原 %s 的绕过表失败(%v)", {u.service, s.error}));
    return false;
  }
  return true;
}

// Writes the backed-up settings back and keeps the records that could not be written. The result
// is false when there was no backup to work through; *failed tells whether records remain, and
// that is what clearSystemProxy acts on.
bool SysProxy::restoreUserProxy(bool *failed) {
  *failed = false;
  bool read1 = false, read2 = false;
  auto proxies = readBackupFile(files.backupPath, &read1);
  auto bypass = readBackupFile(files.bypassBackupPath, &read2);
  if (!read1 && !read2) return false;
  std::vector<UserProxy> all = proxies;
  all.insert(all.end(), bypass.begin(), bypass.end());
  if (all.empty()) {
    ::unlink(files.backupPath.c_str());
    ::unlink(files.bypassBackupPath.c_str());
    return false;
  }
  auto alive = memoPortAlive(proxyPortAliveFn);
  std::vector<UserProxy> keptProxies, keptBypass;
  for (const UserProxy &u : all) {
    if (u.kind == "bypass") {
      if (!restoreBypass(u)) keptBypass.push_back(u);
      continue;
    }
    const bool secure = u.kind == "secure";
    const bool on = restoreEnabled(u, alive);
    if (u.enabled && !on) {
      Log(Fmt("代收点:%s 原来的本机代理 %s:%s 已经没人在听,只写回地址、不打开(宁可少还,不许误伤)",
              {u.service, u.server, u.port}));
    }
    // Address first, state second: setting the address also turns the proxy on, so the reverse
    // order would leave a proxy on that should be off.
    ToolOut set = networksetupFn({secure ? "-setsecurewebproxy" : "-setwebproxy", u.service, u.server, u.port});
    ToolOut state =
        networksetupFn({secure ? "-setsecurewebproxystate" : "-setwebproxystate", u.service, on ? "on" : "off"});
    if (!set.error.empty() || !state.error.empty()) {
      // Keep the backup: a later release writes it back.
      Log(Fmt("⚠️ 代收点:%s 的 %s 代理没写回去(%v),备份留着,下次断开或兜底时再还",
              {u.service, u.kind, !set.error.empty() ? set.error : state.error}));
      keptProxies.push_back(u);
    }
  }
  if (!keptProxies.empty()) {
    // A service that is gone can never take its settings back: its backup goes.
    std::set<std::string> listed;
    // Disabled services are listed too, so one that is merely switched off keeps its backup. If
    // the listing fails, no record is dropped.
    const std::string e = forEachNetworkService(true, [&listed](const std::string &s) { listed.insert(s); });
    if (e.empty()) {
      std::erase_if(keptProxies, [&listed](const UserProxy &u) {
        if (listed.count(u.service)) return false;
        Log(Fmt("代收点:网络服务 %q 已不存在,它的代理备份作废", {u.service}));
        return true;
      });
    }
  }
  const size_t kept = keptProxies.size() + keptBypass.size();
  if (kept == 0) {
    ::unlink(files.backupPath.c_str());
    ::unlink(files.bypassBackupPath.c_str());
  } else {
    *failed = true;
    // Rewrites the files with just the unsettled records, so the next attempt does not repeat
    // those already restored. With 5 records and 1 kept, the log below reports 4.
    std::string e1 = writeBackupFile(files.backupPath, keptProxies, true);
    std::string e2 = writeBackupFile(files.bypassBackupPath, keptBypass, true);
    if (!e1.empty() || !e2.empty()) {
      Log(Fmt("⚠️ 代收点:没还成的 %d 条备份写不回去(%v),原备份文件保持不动",
              {std::to_string(kept), !e1.empty() ? e1 : e2}));
    }
  }
  Log(Fmt("代收点:已还原用户原有的代理设置 %d 条", {std::to_string(all.size() - kept)}));
  return true;
}

void SysProxy::clearSystemProxy() {
  const int own = loadProxyOwnPort(files);
  // True when no port is recorded and the legacy marker is not set. It is worked out before the
  // sweep because a fully successful run sets the marker at the end.
  const bool legacy = own == 0 && !proxyLegacyMigrated(files);
  bool failed = false;
  // Goes before the sweep, which then meets the restored settings and deals with what still points
  // at the helper.
  restoreUserProxy(&failed);
  auto alive = memoPortAlive(proxyPortAliveFn);
  static const std::pair<const char *, const char *> pairs[] = {{"-getwebproxy", "-setwebproxystate"},
                                                                {"-getsecurewebproxy", "-setsecurewebproxystate"}};
  // Includes disabled services, since one may have been disabled while its proxy was set. A failed
  // read or switch-off is noted and the loop goes on with the rest.
  const std::string listErr = forEachNetworkService(true, [&](const std::string &service) {
    for (const auto &[getter, stater] : pairs) {
      ToolOut r = networksetupFn({getter, service});
      if (!r.error.empty()) {
        Log(Fmt("⚠️ 关系统代理:读 %s 的代理设置失败(%v)", {service, r.error}));
        failed = true;
        continue;
      }
      ProxySetting p = parseProxyOutput(r.out);
      if (!p.enabled || !proxyEntryToClear(p.server, p.port, own, legacy, alive)) continue;
      ToolOut off = networksetupFn({stater, service, "off"});
      if (!off.error.empty()) {
        Log(Fmt("⚠️ 关系统代理:关 %s 的 %s:%s 失败(%v)", {service, p.server, p.port, off.error}));
        failed = true;
      }
    }
  });
  if (!listErr.empty()) {
    Log(Fmt("⚠️ 关系统代理:列网络服务失败(%v)", {listErr}));
    failed = true;
  }
  // The recorded port is how the next run recognises the helper's entries, so it must outlive any
  // failure.
  if (failed) {
    Log(Fmt("⚠️ 系统代理有网络服务没读到 / 没关成,保留记录(我们的端口=%d),下次断开或兜底时重试", {std::to_string(own)}));
    return;
  }
  clearProxyOwnPort(files);
  if (!proxyLegacyMigrated(files)) markProxyLegacyMigrated(files);
}

// Wraps a probe so that a host and port already answered are not probed again. Copies of the
// returned function share one memo through the shared pointers. Answers do not expire, so make a
// new wrapper for each pass, as the callers here do.
SysProxy::PortAlive memoPortAlive(const SysProxy::PortAlive &inner) {
  auto memo = std::make_shared<std::map<std::string, bool>>();
  auto mu = std::make_shared<std::mutex>();
  return [inner, memo, mu](const std::string &host, const std::string &port) {
    // The separator keeps pairs apart that would otherwise join alike: "a1" with "2" and "a" with
    // "12".
    const std::string key = host + "\n" + port;
    {
      std::lock_guard lock(*mu);
      auto it = memo->find(key);
      if (it != memo->end()) return it->second;
    }
    // Runs without the lock, as a probe may block. Two threads may then probe the same pair, and
    // emplace keeps the first stored answer. A missing probe counts as not alive.
    const bool v = inner ? inner(host, port) : false;
    std::lock_guard lock(*mu);
    memo->emplace(key, v);
    return v;
  };
}

// Tries the resolved addresses in turn until one accepts a TCP connection. The limit is shared by
// the connection attempts, not granted to each: with 300 ms, a first attempt that takes 200 leaves
// 100 for the next.
bool ProxyPortAlive(const std::string &host, const std::string &port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (addrinfo *a = res; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A spent budget must not reach poll, where a negative timeout means waiting without end.
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // A refused connection also makes the socket writable, so the pending socket error decides
        // whether it really connected.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// Builds a SysProxy from the configured paths, tool and time limits. The lambdas hold copies, so
// they do not depend on cfg or runTool staying alive.
std::shared_ptr<SysProxy> MakeSysProxy(const Config &cfg, const ToolRunner &runTool) {
  auto sp = std::make_shared<SysProxy>();
  const Paths &p = cfg.paths;
  sp->files = ProxyFiles{p.proxyOwnPath, p.proxyBackupPath, p.proxyBypassBackupPath, p.proxyLegacyMigratedPath};
  const std::string tool = cfg.tools.networksetup;
  const auto shortLimit = cfg.timings.networksetup, listLimit = cfg.timings.networksetupList;
  sp->networksetupFn = [runTool, tool, shortLimit, listLimit](const std::vector<std::string> &args) {
    // Listing the services has its own time limit; the other commands share the general one.
    const auto limit = !args.empty() && args[0] == "-listallnetworkservices" ? listLimit : shortLimit;
    RunResult r = runTool(tool, args, limit);
    return SysProxy::ToolOut{r.out, r.error};
  };
  const auto probe = cfg.timings.portProbe;
  sp->proxyPortAliveFn = [probe](const std::string &host, const std::string &port) {
    return ProxyPortAlive(host, port, probe);
  };
  return sp;
}

}  // namespace vesk
