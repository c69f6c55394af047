#pragma once

// The kernel's life cycle: the operation gate that serialises start, stop
// task and crash cleanup; the start (filter, launch, answer as soon as the
// kernel runs); one watcher per kernel that turns an end nobody asked for
// into a last exit and a crash cleanup; the stop with its background task
// and the graceful stop (TERM, then KILL); the status; the shutdown.
//
// Every field below lives beside the daemon record and is guarded by its
// mutex (d.rec.mu), which is never held while waiting for a process, a timer
// or the gate (condition waits release it).

#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/lastexit.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// A one-shot signal: fired once, waited on by any number of waiters.
class OneShot {
 public:
  void Fire();
  bool Fired();
  // True when fired within the wait.
  bool WaitFor(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One launched kernel process.
struct CoreChild {
  pid_t pid = -1;
  OneShot done;
  std::atomic<bool> stopAsked{false};  // set before every signal the helper sends
  std::string client;
  uint32_t uid = 0;
  std::chrono::steady_clock::time_point startedAt;
  std::string secret;  // never logged
  PhaseTracker phase;
  int logFd = -1;
  // The wait status, set by the watcher before `done` fires; none when the
  // process could not be waited for.
  std::optional<int> status;

  // Sends a signal unless the process has been reaped (its pid may be reused).
  void Signal(int sig);
  // Waits for the end without reaping, then reaps under procMu; the wait
  // status, or none when the process could not be waited for.
  std::optional<int> WaitEnd();

 private:
  std::mutex procMu;
  bool reaped = false;
};

// The environment for the kernel: the helper's own without any
// VESK_DARWIN_TUN_STATE or RIMO_DARWIN_TUN_STATE entry; with a trusted state
// folder the snapshot path is added at the end.
std::vector<std::string> coreEnv(const std::vector<std::string> &env, bool stateTrusted,
                                 const std::string &tunStatePath);

class KernelLifecycle : public Lifecycle, public std::enable_shared_from_this<KernelLifecycle> {
 public:
  explicit KernelLifecycle(Daemon &d) : d_(d) {}

  Outcome StartWithOpts(const Caller &caller, const std::string &config, const std::string &client,
                        bool onlyIfIdle) override;
  Outcome StopWith(const Caller &caller, const std::string &client, bool onlyIfOwner, bool *skipped) override;
  std::string StatusStr() override;
  void StatusReply(const Caller &viewer, Reply &reply) override;
  void Shutdown(std::chrono::steady_clock::time_point deadline) override;

  // Waits until no watcher or stop task runs (tests, before the daemon goes).
  bool WaitTasks(std::chrono::milliseconds limit);
  // The pid of the current kernel, or -1 (tests).
  pid_t CurrentPid();
  bool CleanupPending();

 private:
  struct Gate {};
  using GateRef = std::shared_ptr<Gate>;
  // A start waiting for the gate; a stop that arrives meanwhile cancels it.
  struct Waiter {
    bool canceled = false;
  };

  // With lk held on d_.rec.mu.
  GateRef acquireGateLocked(std::unique_lock<std::mutex> &lk, const std::string &kind, std::chrono::milliseconds wait,
                            Waiter *waiter, Outcome *failure);
  void releaseGate(const GateRef &g);
  void releaseGateLocked(const GateRef &g);
  void setGateKind(const std::string &kind);
  void clearOwnerLocked();
  void setCurrentLocked(std::shared_ptr<CoreChild> c);
  std::shared_ptr<CoreChild> takeCurrentLocked();

  Outcome launchCore(const std::string &doc, pid_t *pid, int *logFd);
  void reaped(CoreChild &c, std::optional<int> status);
  void watch(std::shared_ptr<CoreChild> c);
  void stopTask(std::shared_ptr<CoreChild> c, GateRef g);
  void drainCleanup();
  void gracefulStop(CoreChild &c);
  // After a kernel ended on TERM: true when it undid its own changes (exit
  // status 0 and no snapshot left); else the crash sweep ran within the budget.
  bool afterStopped(CoreChild &c, std::chrono::milliseconds budget);
  bool snapshotOnDisk();
  // Before a TUN kernel: a snapshot left by a failed cleanup is swept again;
  // a failure when it still cannot be (the new kernel would overwrite it).
  Outcome retryLeftoverSnapshot();
  std::string statusStrLocked();
  bool spawnTask(std::function<void()> fn);

  Daemon &d_;
  std::shared_ptr<CoreChild> child_;
  GateRef gate_;
  std::string gateKind_;
  std::condition_variable gateCv_;
  bool startInFlight_ = false;
  bool stopRequested_ = false;
  bool needCleanup_ = false;
  std::optional<ExitRecord> lastExit_;
  std::set<Waiter *> waiting_;

  std::mutex recordMu_;  // the kernel record: written at launch, removed when reaped

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

void InstallLifecycle(Daemon &d);

}  // namespace vesk
