#pragma once

// The crash cleanup sweep: undo what a dead kernel's snapshot records, delete
// split default routes of a live but unmanaged kernel of ours, reset DNS that
// still points at one of our TUN addresses, then sweep the system proxy.

#include "cmd/vesk-helper/config.h"
#include "cmd/vesk-helper/sys.h"
#include "tundesktop/macsnap/macsnap.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace vesk {

inline constexpr const char *kDeadlineExceeded = "context deadline exceeded";

// A runner bound to a deadline: each command gets the time left; none left, none started.
macsnap::Runner BudgetRunner(const ToolRunner &runTool, std::chrono::steady_clock::time_point deadline);

// The utun of a kernel of ours that is alive now (its lock held), else empty.
std::string liveCoreTun(const std::function<std::optional<macsnap::State>(macsnap::Err *)> &load,
                        const std::function<macsnap::Release(macsnap::Err *)> &lock);

bool helperOwnsTunInterface(const std::string &ifconfigOut);
bool dnsOutputHasOurTunAddr(const std::string &out);
bool dnsOutputHijackedByUs(const std::string &out, bool ourCoreAlive, const std::set<std::string> &liveAddrs,
                           const std::map<std::string, std::string> &foreign);
std::string foreignSnapshotFor(const std::string &out, const std::map<std::string, std::string> &foreign);
std::set<std::string> liveInterfaceV4(const std::string &ifconfigOut);
// dns_addr of other products' snapshots, to the file's path.
std::map<std::string, std::string> foreignSnapshotDNSAddrs(const std::string &glob, const std::string &ownPath);

class CleanupSweep {
 public:
  Paths paths;
  Tools tools;
  ToolRunner runTool;
  std::function<void(const std::string &)> logf;
  // Replaceable: the live kernel test, the snapshot cleanup and the proxy sweep.
  std::function<std::string()> liveCoreTunFn;
  std::function<macsnap::Err(const std::string &path, const macsnap::Runner &run, const macsnap::Logger &logf)>
      snapshotCleanupFn;
  std::function<void()> clearSystemProxyFn;

  // The whole sweep within the budget (the proxy part runs with its own limits).
  void cleanupNetwork(std::chrono::milliseconds budget);
  void cleanupRoutesAndDNS(const macsnap::Runner &run, std::chrono::steady_clock::time_point deadline);
  void cleanupSplitDefaultRoutes(const macsnap::Runner &run, const std::string &liveTun);

 private:
  void log(const std::string &line) const;
};

// The sweep wired to the real snapshot, tools and proxy release.
std::shared_ptr<CleanupSweep> MakeCleanupSweep(const Config &cfg, const ToolRunner &runTool,
                                               std::function<void()> clearSystemProxy);

// A kernel of ours left running by an earlier helper. The kernel record names
// it (pid, start time, program) from before it ran, in either mode; a kernel
// launched without one is still found by its snapshot (its lock held, its pid
// in the snapshot). Only a process whose program is the kernel's is ended
// (TERM, then KILL); any other is left alone.
struct OrphanOps {
  std::function<std::string(int pid)> exePath;  // the running program's path, empty when unknown
  std::function<std::optional<uint64_t>(int pid)> startTime;  // none when the process is gone
  std::function<bool(int pid, int sig)> signal;
};
OrphanOps RealOrphanOps();
// Whether a kernel was found and ended.
bool EndOrphanKernel(const Config &cfg, const OrphanOps &ops);

}  // namespace vesk
