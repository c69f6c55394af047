#pragma once

// The daemon: its record, the interfaces later stages plug into, and the road
// of one connection (credentials, caller check, read, owner check, dispatch,
// reply).

#include "cmd/vesk-helper/auth.h"
#include "cmd/vesk-helper/config.h"
#include "cmd/vesk-helper/protocol.h"
#include "cmd/vesk-helper/sys.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class Daemon;

// The kernel's life cycle: start, stop, status and the shutdown on a signal.
// Until one is plugged in, start, stop and status answer a failure.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // The `start` command. The owner pre-check has passed; the claim of the
  // tunnel is the life cycle's own (it re-checks the owner under the lock).
  virtual Outcome StartWithOpts(const Caller &caller, const std::string &config, const std::string &client,
                                bool onlyIfIdle) = 0;
  // The `stop` command: sets *skipped when onlyIfOwner made it do nothing.
  virtual Outcome StopWith(const Caller &caller, const std::string &client, bool onlyIfOwner, bool *skipped) = 0;
  // "running", "stopped" or "stopping".
  virtual std::string StatusStr() = 0;
  // Fills status, helper, owner, last exit, phase and urltesting for the viewer.
  virtual void StatusReply(const Caller &viewer, Reply &reply) = 0;
  // After TERM or INT: stop the kernel and clean up within the budget; the
  // process exits with status 0 when this returns.
  virtual void Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// The kernel controller verbs (stats, delays, exitIP, urltest, urltestOne,
// currentProxy, urltestCancel, urltestOneCancel, and the owner verbs setMode,
// switchNode, unfixNode). Never fails: a failed verb answers its fallback text.
class VerbHandler {
 public:
  virtual ~VerbHandler() = default;
  virtual std::string ControlOne(const std::string &cmd, const std::string &arg, const std::string &oneKey,
                                 int64_t seq) = 0;
  // The stop cancels the background latency test (called with the record's
  // mutex held: the tracker's lock comes after it); the status reply reports
  // whether one runs (called without the record's mutex).
  virtual void CancelBackgroundTest() = 0;
  virtual bool BackgroundTestRunning() = 0;
};

// The configuration whitelist and injection, called by the start while it
// holds the operation gate.
struct FilteredConfig {
  std::string bytes;                  // the document for the kernel
  int port = 0;                       // system-proxy mode: the loopback port
  std::vector<std::string> warnings;  // each logged as "配置白名单:%s"
};
class ConfigFilter {
 public:
  virtual ~ConfigFilter() = default;
  // System-proxy mode: the document names a top-level "listen".
  virtual bool IsFastMode(const std::string &config) = 0;
  // TUN mode. A failure without a code of its own becomes bad_config.
  virtual Outcome InjectDesktopConfig(const std::string &config, const std::string &secret, FilteredConfig *out) = 0;
  // System-proxy mode; port_exhausted when no loopback port is free.
  virtual Outcome InjectFastConfig(const std::string &config, const std::string &secret, FilteredConfig *out) = 0;
};

// The system proxy takeover and restore.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Outcome ClearSystemProxy() = 0;
  virtual Outcome SetSystemProxy(int port) = 0;
};

// The daemon record: one mutex guards every field; the life cycle adds its
// own state beside it and takes the same mutex.
struct HelperRecord {
  std::mutex mu;
  uint32_t ownerUID = 0;
  bool hasOwner = false;
  std::string ownerClient;
  bool shutdown = false;
  std::string coreBin;
  // The running kernel's control secret, empty without one: the life cycle
  // sets it at launch and clears it when the kernel is taken out; the verbs
  // send it with every control request.
  std::string controlSecret;
};

class Daemon {
 public:
  Daemon(Config cfg, Sys sys);

  const Config cfg;
  Sys sys;
  HelperRecord rec;
  std::atomic<uint32_t> socketOwner{0};

  std::shared_ptr<Lifecycle> life;
  std::shared_ptr<VerbHandler> verbs;
  std::shared_ptr<SystemProxy> sysproxy;
  std::shared_ptr<ConfigFilter> filter;

  // Serves one accepted connection and closes it (nonBlocking: it was accepted so).
  void ServeConnection(int fd, bool nonBlocking = false);
  // The reply to a connection beyond the slots: written without reading, then closed.
  void BusyReply(int fd);
  // One command of a caller who passed the caller check.
  Reply Dispatch(const Caller &caller, const Command &cmd);

  // The owner tests: a refusal when another uid owns the tunnel.
  Outcome RequireOwner(const Caller &caller);
  Outcome RecheckOwner(const Caller &caller);

  static bool IsChangingCommand(const std::string &cmd);

 private:
  Reply serve(int fd);
  Reply verbReply(const std::string &cmd, const std::string &arg, const std::string &oneKey, int64_t seq);
  Reply ownerVerb(const Caller &caller, const Command &cmd);
};

// The failure that a missing stage answers.
Failure NotBuiltYet(const std::string &what);

}  // namespace vesk
