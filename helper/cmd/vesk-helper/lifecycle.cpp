/*
 * Starts, watches and stops the kernel process for the helper's callers, and sweeps routes and DNS
 * after a kernel that left them behind. A start takes the gate, stops a previous kernel, filters
 * the config, launches the new process held, records it on disk, lets it run and hands it to a
 * detached watcher. The watcher normally reaps the process and fires its done signal, which the
 * stopping paths wait on. A sweep still owed is kept in needCleanup_ until drainCleanup takes it.
 * Shared state sits under d_.rec.mu, released before waiting for a process or sweeping.
 */
#include "cmd/vesk-helper/lifecycle.h"

#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/run.h"
#include "base/text.h"
#include "cmd/vesk-helper/corerec.h"
#include "desktop/phase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <thread>

extern char **environ;

namespace vesk {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char *const kStarting = "starting";
const char *const kStopping = "stopping";
const char *const kCleanup = "cleanup";

std::string pidText(pid_t pid) { return std::to_string(pid); }

// Negative once the deadline has passed, so callers clamp it or test for a positive count before
// using it as a wait.
milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null; callers
// pass std::current_exception() from inside a catch block.
std::string faultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void OneShot::Fire() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter cannot test the flag and then fall asleep past the
    // notification. Firing twice is harmless, which the catch block in watch relies on.
    fired_ = true;
  }
  cv_.notify_all();
}

bool OneShot::Fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::WaitFor(milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a signal fired before the wait began: then this
  // returns true at once.
  return cv_.wait_for(lock, wait, [this] { return fired_; });
}

void CoreChild::Signal(int sig) {
  std::lock_guard lock(procMu);
  // Holding procMu across the test and the kill keeps WaitEnd from reaping in between. The pid > 0
  // test matters because kill treats 0 and -1 as groups of processes.
  if (!reaped && pid > 0) ::kill(pid, sig);
}

std::optional<int> CoreChild::WaitEnd() {
  siginfo_t info{};
  int rc;
  // Waiting without reaping keeps the pid ours until Signal can no longer use it.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(procMu);
  // Set even when waitid failed: with no hold on the process any more, the pid must not be
  // signalled again.
  reaped = true;
  if (rc != 0) return std::nullopt;
  int status = 0;
  pid_t r;
  // The process has already ended here, so this returns promptly and procMu is held only briefly.
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return std::nullopt;
  return status;
}

std::vector<std::string> coreEnv(const std::vector<std::string> &env, bool stateTrusted,
                                 const std::string &tunStatePath) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string &e : env) {
    // An entry without '=' makes find return npos, so the whole entry counts as the key.
    const std::string key = e.substr(0, e.find('='));
    if (key == "VESK_DARWIN_TUN_STATE" || key == "RIMO_DARWIN_TUN_STATE") continue;
    out.push_back(e);
  }
  if (stateTrusted) out.push_back("VESK_DARWIN_TUN_STATE=" + tunStatePath);
  return out;
}

// ---- the gate ----

KernelLifecycle::GateRef KernelLifecycle::acquireGateLocked(std::unique_lock<std::mutex> &lk, const std::string &kind,
                                                            milliseconds wait, Waiter *waiter, Outcome *failure) {
  // Fixed once, so wakeups that find the gate taken again do not lengthen the wait.
  const auto deadline = Clock::now() + wait;
  while (gate_) {
    if (waiter != nullptr && waiter->canceled) {
      *failure = Failure::Coded(codes::kCanceled, "已取消:连接过程中收到了断开请求");
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      *failure = Failure::Plain("上一步(" + gateKind_ + ")还在收尾,已等 " + FormatDuration(wait) + ",请稍后再试");
      return nullptr;
    }
    // The wait releases lk, so gate and cancel flag may both have changed on return. The loop
    // tests them again, because another waiter may have taken the gate first.
    gateCv_.wait_until(lk, deadline);
  }
  // The loop ends without looking at the flag when the gate is free. A stop can cancel this waiter
  // just before the holder releases the gate, and without this second test the start would go
  // ahead.
  if (waiter != nullptr && waiter->canceled) {
    *failure = Failure::Coded(codes::kCanceled, "已取消:连接过程中收到了断开请求");
    return nullptr;
  }
  gate_ = std::make_shared<Gate>();
  gateKind_ = kind;
  return gate_;
}

void KernelLifecycle::releaseGateLocked(const GateRef &g) {
  // Compares the token itself, so a late or repeated release by an earlier holder cannot open a
  // gate that someone else has taken since.
  if (g && gate_ == g) {
    gate_.reset();
    gateKind_.clear();
  }
  // Waiting starts and crash cleanups share this condition with Shutdown, which waits for
  // something different, so waking just one could wake the wrong one.
  gateCv_.notify_all();
}

void KernelLifecycle::releaseGate(const GateRef &g) {
  std::lock_guard lock(d_.rec.mu);
  releaseGateLocked(g);
}

void KernelLifecycle::setGateKind(const std::string &kind) {
  std::lock_guard lock(d_.rec.mu);
  if (gate_) gateKind_ = kind;
}

// The current kernel and its control secret (the verbs send it) change together.
void KernelLifecycle::setCurrentLocked(std::shared_ptr<CoreChild> c) {
  child_ = std::move(c);
  d_.rec.controlSecret = child_ ? child_->secret : std::string();
}

std::shared_ptr<CoreChild> KernelLifecycle::takeCurrentLocked() {
  std::shared_ptr<CoreChild> c = std::move(child_);
  // Goes through the setter so that the control secret is cleared along with the kernel it belongs
  // to.
  setCurrentLocked(nullptr);
  return c;
}

void KernelLifecycle::clearOwnerLocked() {
  d_.rec.hasOwner = false;
  d_.rec.ownerUID = 0;
  d_.rec.ownerClient.clear();
}

// ---- tasks ----

bool KernelLifecycle::spawnTask(std::function<void()> fn) {
  {
    // Counted before the thread exists, so WaitTasks cannot see zero while a task is about to
    // begin.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  // The detached thread may outlive its caller, so the task keeps a reference to this object. That
  // requires the object to be owned by a shared_ptr, as InstallLifecycle makes it.
  auto self = shared_from_this();
  auto done = [self] {
    {
      std::lock_guard lock(self->tasksMu_);
      --self->tasks_;
    }
    self->tasksCv_.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done] {
      // Nothing here catches what fn throws, and an exception leaving a thread ends the process.
      // Tasks must handle their own, as watch and stopTask do around their work.
      fn();
      done();
    }).detach();
    return true;
  } catch (...) {
    // The thread could not be created: the count is taken back, and false tells the caller to do
    // the work itself or give up.
    done();
    return false;
  }
}

bool KernelLifecycle::WaitTasks(milliseconds limit) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, limit, [this] { return tasks_ == 0; });
}

pid_t KernelLifecycle::CurrentPid() {
  std::lock_guard lock(d_.rec.mu);
  return child_ ? child_->pid : -1;
}

bool KernelLifecycle::CleanupPending() {
  std::lock_guard lock(d_.rec.mu);
  return needCleanup_;
}

// ---- launch, watch, stop ----

Outcome KernelLifecycle::launchCore(const std::string &doc, pid_t *pid, int *logFd) {
  const Paths &p = d_.cfg.paths;
  std::string err;
  // The document holds the control secret: root only. Written in place, never
  // through a link.
  int cfd = OpenForWriteNoFollow(p.cfgPath, 0600, true, &err);
  if (cfd < 0) return Failure::Plain(err);
  // A mode given at creation does not change a file that already exists, so the bits are tightened
  // before the secret is written.
  if (::fchmod(cfd, 0600) != 0 || !WriteAll(cfd, doc.data(), doc.size())) {
    // Built before close, which may overwrite errno.
    err = PathError("write", p.cfgPath, errno);
    ::close(cfd);
    return Failure::Plain(err);
  }
  // A write error can surface as late as close; going on would let the kernel read an incomplete
  // config.
  if (::close(cfd) != 0) return Failure::Plain(PathError("close", p.cfgPath, errno));

  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env = coreEnv(env, d_.sys.trustedRootDir(p.stateDir), p.tunStatePath);

  std::string logErr;
  // A log that cannot be opened does not stop the launch: lfd stays negative and later steps skip
  // it.
  int lfd = OpenForWriteNoFollow(p.logPath, 0644, true, &logErr);
  int hold = -1;
  SpawnSpec spec{d_.rec.coreBin, {"-c", p.cfgPath}, &env, lfd, lfd, &hold};
  std::string spawnErr;
  pid_t child = d_.sys.spawnChild(spec, &spawnErr);
  if (child < 0) {
    if (lfd >= 0) ::close(lfd);
    return Failure::Plain(spawnErr);
  }
  // No CoreChild or watcher exists yet, so the failure paths below must reap the child themselves
  // or leave a zombie.
  auto reapHeld = [child] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  // The kernel is recorded while it is still held, before it can change
  // anything: a helper that dies from here on leaves a kernel the next one
  // can name and end.
  std::string recErr;
  // Stored beside the pid because pids are reused: the pid alone could later name an unrelated
  // process.
  const std::optional<uint64_t> start = ProcessStartTime(child);
  if (!start) {
    recErr = "读不到它的启动时间";
  } else {
    std::lock_guard lock(recordMu_);
    recErr = SaveCoreRecord(p.coreRecordPath, CoreRecord{child, *start, d_.rec.coreBin});
  }
  if (!recErr.empty()) {
    // The held child must be ended before reapHeld, whose waitpid blocks until the child is gone.
    AbortHeld(hold);
    reapHeld();
    if (lfd >= 0) ::close(lfd);
    return Failure::Plain("记不下内核进程记录(小助手崩溃后会认不出它),不启动内核: " + recErr);
  }
  std::string execErr;
  // A failure here comes after the record was saved, so the record is removed again once the child
  // is reaped.
  if (!ReleaseHeld(hold, &execErr)) {
    reapHeld();
    {
      std::lock_guard lock(recordMu_);
      RemoveCoreRecord(p.coreRecordPath, child);
    }
    if (lfd >= 0) ::close(lfd);
    return Failure::Plain("fork/exec " + d_.rec.coreBin + ": " + execErr);
  }
  *pid = child;
  *logFd = lfd;
  // No value means success. From here the caller owns the log descriptor, which passes into
  // CoreChild and is closed in reaped.
  return std::nullopt;
}

// The process has been reaped: its record goes, then everyone waiting learns how it ended.
void KernelLifecycle::reaped(CoreChild &c, std::optional<int> status) {
  {
    std::lock_guard lock(recordMu_);
    RemoveCoreRecord(d_.cfg.paths.coreRecordPath, c.pid);
  }
  if (c.logFd >= 0) {
    ::close(c.logFd);
    c.logFd = -1;
  }
  // Stored before done fires, so anyone whose WaitFor returned true can read it without a further
  // lock.
  c.status = status;
  c.done.Fire();
}

// Runs on its own thread for the life of one kernel. It reaps the process, then decides whether
// the end was asked for. If it was not, the end is noted for the owner, a sweep is marked as owed,
// and the sweep runs as soon as the gate can be had. Exceptions stop here because nothing above
// would catch them.
void KernelLifecycle::watch(std::shared_ptr<CoreChild> c) {
  try {
    std::optional<int> status = c->WaitEnd();
    reaped(*c, status);
    const bool ready = readPhase(c->phase, d_.cfg.paths.logPath) == phase::kReady;
    const bool asked = c->stopAsked.load();
    {
      std::lock_guard lock(d_.rec.mu);
      // A kernel that a stop or a newer start has already taken out of child_ leaves no last exit,
      // even if it died before stopAsked was set.
      if (!asked && child_ == c) {
        ExitClass ec = classifyExit(status, ready, Clock::now() - c->startedAt);
        lastExit_ = ExitRecord{ec.code, ec.msg, c->client, c->uid};
        Log(Fmt("⚠️ 记下内核退出原因:%s(%s),隧道发起方=%q uid=%d",
                {ec.code, ec.msg, c->client, std::to_string(c->uid)}));
      }
      if (child_ == c) {
        takeCurrentLocked();
        clearOwnerLocked();
      }
      // Marked whether or not the kernel was still current, since its routes and DNS may remain in
      // both cases.
      if (!asked) needCleanup_ = true;
    }
    if (!asked) {
      Log("⚠️ vesk-core 异常退出,准备兜底清理网络");
      Outcome failure;
      GateRef g;
      {
        std::unique_lock lk(d_.rec.mu);
        // The sweep needs the gate so that it does not run alongside a start or a stop task. The
        // null waiter means a stop request does not cancel it.
        g = acquireGateLocked(lk, kCleanup, d_.cfg.timings.cleanupGateWait, nullptr, &failure);
      }
      if (g) {
        try {
          drainCleanup();
        } catch (...) {
          // Released on the way out of a failure too; a gate left closed would make later starts
          // time out.
          releaseGate(g);
          throw;
        }
        releaseGate(g);
      } else {
        Log(Fmt("兜底清理没等到闸门(%v),标记留着,由下一个拿到闸门的人处理", {failure->text}));
      }
    }
  } catch (...) {
    Log("⚠️ 内核监视协程异常(已拦下): " + faultText(std::current_exception()));
    // Fires again in case the exception came before reaped did, so that a stopper is not left
    // waiting out its full time limits.
    c->done.Fire();
  }
}

void KernelLifecycle::drainCleanup() {
  bool pending;
  {
    std::lock_guard lock(d_.rec.mu);
    pending = needCleanup_;
    // Cleared before the sweep, not after, so a crash marked while the sweep runs is kept for the
    // next drain.
    needCleanup_ = false;
  }
  if (!pending) return;
  Log("清理上一次内核崩溃残留的路由/DNS");
  d_.sys.cleanupNetwork(d_.cfg.timings.sweepBudget);
}

bool KernelLifecycle::snapshotOnDisk() {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present. An error of any kind counts
  // as absent.
  return ::lstat(d_.cfg.paths.tunStatePath.c_str(), &st) == 0;
}

bool KernelLifecycle::afterStopped(CoreChild &c, milliseconds budget) {
  // Three things must hold: a status was read, the process exited by itself, and with code 0. A
  // kernel killed by SIGTERM without handling it fails the second test and gets the sweep.
  const bool exitedZero = c.status && WIFEXITED(*c.status) && WEXITSTATUS(*c.status) == 0;
  if (exitedZero && !snapshotOnDisk()) {
    Log("vesk-core 已优雅停止");
    return true;
  }
  if (!exitedZero) {
    Log(Fmt("⚠️ vesk-core 停止时没有正常退出(%s),它自己的路由/DNS 可能没撤完,兜底清理",
            {c.status ? WaitStatusText(*c.status) : "读不到退出状态"}));
  } else {
    Log("⚠️ vesk-core 已停止,但残留快照还在(它没撤完自己的路由/DNS),兜底清理");
  }
  {
    std::lock_guard lock(d_.rec.mu);
    needCleanup_ = false;  // this sweep covers a pending one
  }
  d_.sys.cleanupNetwork(budget);
  return false;
}

void KernelLifecycle::gracefulStop(CoreChild &c) {
  const Timings &t = d_.cfg.timings;
  // Must come before the signal: the watcher reads this flag after the end, and a late store would
  // turn a requested stop into a recorded crash.
  c.stopAsked.store(true);
  c.Signal(SIGTERM);
  if (c.done.WaitFor(t.termWait)) {
    afterStopped(c, t.sweepBudget);
    return;
  }
  Log(Fmt("vesk-core 优雅停止超时(%s),强杀 + 兜底清理", {FormatDuration(t.termWait)}));
  c.Signal(SIGKILL);
  if (!c.done.WaitFor(t.killWait)) Log("⚠️ 强杀后 5 秒仍未回收(进程可能卡在内核态),继续收尾");
  // A killed kernel had no chance to undo its own changes, so the sweep runs without looking at
  // the exit status.
  d_.sys.cleanupNetwork(t.sweepBudget);
}

void KernelLifecycle::stopTask(std::shared_ptr<CoreChild> c, GateRef g) {
  try {
    // Cleared while the kernel still runs, so the system is not left pointing at a proxy port that
    // has just closed.
    if (d_.sysproxy) d_.sysproxy->ClearSystemProxy();
    gracefulStop(*c);
    drainCleanup();
  } catch (...) {
    Log("⚠️ 断开协程异常(已拦下): " + faultText(std::current_exception()));
  }
  // Outside the try block, so the gate opens whether or not the stop threw.
  releaseGate(g);
}

// ---- start ----

Outcome KernelLifecycle::retryLeftoverSnapshot() {
  // Without a trusted state folder the kernel gets no snapshot path and cannot overwrite one.
  if (!d_.sys.trustedRootDir(d_.cfg.paths.stateDir) || !snapshotOnDisk()) return std::nullopt;
  Log("上一次清理没撤完的残留快照还在,先按它再清理一次,再启动新内核");
  d_.sys.cleanupNetwork(d_.cfg.timings.sweepBudget);
  // Whether the snapshot file is gone decides if the sweep worked; only then may a new kernel
  // start and write its own.
  if (!snapshotOnDisk()) return std::nullopt;
  Log("⛔ 残留快照仍然撤不掉,这次不启动新内核(它会把快照里记着的原始 DNS 覆盖成隧道地址)");
  return Failure::Coded(
      codes::kRestorePending,
      "连接没有开始:上次断开后路由/DNS 还没还原成功(多半是系统的网络设置工具没有响应),为了不把你原来的 DNS "
      "设置覆盖掉,这次先不连接。请稍后再试;反复出现的话请重启电脑后再连");
}

// Works in phases: claim the gate and ownership under the lock, stop the old kernel, build the
// config, launch, publish the kernel as current, then set the system proxy in fast mode. Shutdown
// and stop requests can arrive during the unlocked stretches, so both are tested after the launch,
// and a stop again at the very end.
Outcome KernelLifecycle::StartWithOpts(const Caller &caller, const std::string &config, const std::string &client,
                                       bool onlyIfIdle) {
  GateRef g;
  std::shared_ptr<CoreChild> old;
  {
    std::unique_lock lk(d_.rec.mu);
    Waiter me;
    // The set holds a pointer to a local variable, so it must be erased under this same lock
    // before the block ends.
    waiting_.insert(&me);
    Outcome failure;
    g = acquireGateLocked(lk, kStarting, d_.cfg.timings.gateWait, &me, &failure);
    waiting_.erase(&me);
    if (!g) {
      if (me.canceled) {
        Log("排队等闸门的 start 收到了断开请求,取消,不再拉起内核");
        return failure;
      }
      return Failure::Coded(codes::kHelperBusy, failure->text);
    }
    // Tested after the wait, because a shutdown may have begun while this start was queued.
    if (d_.rec.shutdown) {
      releaseGateLocked(g);
      return Failure::Coded(codes::kHelperExiting, "小助手正在退出,请稍后重试");
    }
    if (onlyIfIdle && (child_ || d_.rec.hasOwner)) {
      // The occupying client's name is given only to a caller with the same uid; others get an
      // empty owner.
      const std::string owner = (d_.rec.hasOwner && caller.uid == d_.rec.ownerUID) ? d_.rec.ownerClient : "";
      releaseGateLocked(g);
      Log(Fmt("自动重连的 start 被拒:已有隧道在跑(发起方=%q,现任=%q),不接管", {client, owner}));
      return Failure::Coded(codes::kTunnelOccupied, "已有隧道在跑(另一款 App 刚连上),自动重连不接管", owner);
    }
    if (d_.rec.hasOwner && d_.rec.ownerUID != caller.uid) {
      const uint32_t owner = d_.rec.ownerUID;
      releaseGateLocked(g);
      return Failure::Plain(std::string(codes::kForeignOwner) + ": " + OwnerRefusal(owner, caller.uid));
    }
    // Ownership is claimed before the lock is dropped, so a stop arriving during the launch is
    // already checked against the new owner.
    d_.rec.ownerUID = caller.uid;
    d_.rec.hasOwner = true;
    d_.rec.ownerClient = client;
    startInFlight_ = true;
    stopRequested_ = false;
    lastExit_.reset();
    old = takeCurrentLocked();
  }

  // The closing step: every way out of the start gives the gate back.
  bool closed = false;
  auto closeLocked = [&] {
    startInFlight_ = false;
    // A failed start leaves no current kernel, so the ownership it claimed is dropped; a
    // successful one keeps it.
    if (!child_) clearOwnerLocked();
    releaseGateLocked(g);
    closed = true;
  };
  // Runs on each return and on exceptions. Locks taken further down live in inner scopes and are
  // gone by then, so locking d_.rec.mu here cannot block on this thread's own lock.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{[&] {
    if (closed) return;
    std::lock_guard lock(d_.rec.mu);
    closeLocked();
  }};

  if (old) {
    setGateKind(kStopping);
    if (d_.sysproxy) d_.sysproxy->ClearSystemProxy();
    gracefulStop(*old);
    setGateKind(kStarting);
  }
  // Has to precede the launch: a sweep run later could take away the routes and DNS of the new
  // kernel.
  drainCleanup();

  const std::string secret = d_.sys.newControlSecret();
  if (!d_.filter) return NotBuiltYet("配置白名单");
  FilteredConfig fc;
  const bool fast = d_.filter->IsFastMode(config);
  Outcome f;
  if (fast) {
    f = d_.filter->InjectFastConfig(config, secret, &fc);
  } else {
    f = retryLeftoverSnapshot();
    if (!f) {
      if (d_.sysproxy) d_.sysproxy->ClearSystemProxy();
      f = d_.filter->InjectDesktopConfig(config, secret, &fc);
    }
  }
  if (f) {
    // Keeps a code already set, such as kRestorePending from the snapshot check; failures without
    // one are reported as a bad config.
    if (f->code.empty()) f->code = codes::kBadConfig;
    return f;
  }
  for (const std::string &w : fc.warnings) Log("配置白名单:" + w);

  pid_t pid = -1;
  int logFd = -1;
  if (Outcome lf = launchCore(fc.bytes, &pid, &logFd)) return Failure::Coded(codes::kCoreLaunchFailed, lf->text);

  auto c = std::make_shared<CoreChild>();
  c->pid = pid;
  c->client = client;
  c->uid = caller.uid;
  c->startedAt = Clock::now();
  c->secret = secret;
  c->logFd = logFd;
  if (logFd >= 0) c->phase.phase = "load-config";

  bool cancel = false, exiting = false;
  {
    std::lock_guard lock(d_.rec.mu);
    // A stop or shutdown may have come in during the launch. The kernel is then never made
    // current, so status does not report it as running.
    exiting = d_.rec.shutdown;
    if (exiting || stopRequested_) {
      stopRequested_ = false;
      c->stopAsked.store(true);
      cancel = true;
    } else {
      setCurrentLocked(c);
    }
  }
  // Started even for a canceled launch, because gracefulStop below waits on the done signal that
  // the watcher fires.
  if (!spawnTask([self = shared_from_this(), c] { self->watch(c); })) {
    // Without a watcher nobody would reap it or notice its end.
    Log("⚠️ 内核监视协程起不来,停掉刚拉起的内核(pid=" + pidText(pid) + ")");
    c->stopAsked.store(true);
    c->Signal(SIGKILL);
    reaped(*c, c->WaitEnd());
    std::lock_guard lock(d_.rec.mu);
    if (child_ == c) takeCurrentLocked();
    return Failure::Coded(codes::kCoreLaunchFailed, "内核监视协程起不来");
  }

  if (cancel) {
    Log(Fmt("刚拉起内核就收到断开/退出请求,立刻停掉(pid=%d)", {pidText(pid)}));
    setGateKind(kStopping);
    gracefulStop(*c);
    if (exiting) return Failure::Coded(codes::kHelperExiting, "小助手正在退出,请稍后重试");
    return Failure::Coded(codes::kCanceled, "已取消:连接过程中收到了断开请求");
  }

  if (fast && fc.port > 0) {
    Outcome sp = d_.sysproxy ? d_.sysproxy->SetSystemProxy(fc.port) : Outcome(NotBuiltYet("系统代理"));
    if (sp) {
      Log(Fmt("⚠️ 代收点:系统代理没设上,按连接失败收尾(停内核 pid=%d): %v", {pidText(pid), sp->text}));
      {
        std::lock_guard lock(d_.rec.mu);
        // The watcher may have removed a crashed kernel already, so child_ is touched only if it
        // is still this one.
        if (child_ == c) {
          takeCurrentLocked();
          clearOwnerLocked();
        }
      }
      setGateKind(kStopping);
      gracefulStop(*c);
      return Failure::Coded(
          codes::kSysproxyFailed,
          "连接没成功:系统代理设不上(读不到网络设置,或者电脑的磁盘满了写不进文件)。请稍后再试;反复出现的话请清理一些磁盘空间");
    }
  }

  {
    std::lock_guard lock(d_.rec.mu);
    // Tested under the same lock that closes the start. A stop either sets the flag in time to be
    // seen here, or finds startInFlight_ false and takes the kernel down itself.
    if (!stopRequested_) {
      closeLocked();
      Log(Fmt("已拉起 vesk-core pid=%d(模式=%s)", {pidText(pid), fast ? "代收点" : "虚拟网卡"}));
      return std::nullopt;
    }
    stopRequested_ = false;
    if (child_ == c) {
      takeCurrentLocked();
      clearOwnerLocked();
    }
  }
  Log(Fmt("连接刚建立就收到断开请求,立刻停掉(pid=%d)", {pidText(pid)}));
  setGateKind(kStopping);
  if (fast && d_.sysproxy) d_.sysproxy->ClearSystemProxy();
  gracefulStop(*c);
  return Failure::Coded(codes::kCanceled, "已取消:连接过程中收到了断开请求");
}

// ---- stop ----

Outcome KernelLifecycle::StopWith(const Caller &caller, const std::string &client, bool onlyIfOwner, bool *skipped) {
  std::shared_ptr<CoreChild> k;
  GateRef g;
  {
    std::lock_guard lock(d_.rec.mu);
    // Root may stop any tunnel: an owner who left the console could
    // otherwise keep it up until the helper itself is stopped.
    if (d_.rec.hasOwner && d_.rec.ownerUID != caller.uid && caller.uid != 0) {
      return Failure::Plain(std::string(codes::kForeignOwner) + ": " + OwnerRefusal(d_.rec.ownerUID, caller.uid));
    }
    if (onlyIfOwner && d_.rec.hasOwner && client != d_.rec.ownerClient) {
      Log(Fmt("stop(onlyIfOwner):隧道是 %q 起的,不是 %q 的,不动", {d_.rec.ownerClient, client}));
      if (skipped != nullptr) *skipped = true;
      return std::nullopt;
    }
    if (d_.rec.hasOwner && d_.rec.ownerUID != caller.uid) {
      Log(Fmt("root 断开了 uid=%d(%q)的隧道", {std::to_string(d_.rec.ownerUID), d_.rec.ownerClient}));
    }
    if (d_.verbs) d_.verbs->CancelBackgroundTest();
    // Shutdown takes the kernel down on its own, so the stop is answered as done.
    if (d_.rec.shutdown) return std::nullopt;
    // A start still waiting for the gate would otherwise bring the tunnel
    // up after this stop was answered: it ends as canceled instead.
    if (!waiting_.empty()) {
      for (Waiter *w : waiting_) w->canceled = true;
      gateCv_.notify_all();
    }
    if (startInFlight_) {
      // The running start owns the gate and sees this flag at its next check, then stops its own
      // kernel.
      stopRequested_ = true;
    } else if (gate_) {
      // A stop task or a crash cleanup holds it; nothing more to do.
    } else {
      k = takeCurrentLocked();
      clearOwnerLocked();
      if (k) {
        // Taken in the same locked section that removes the kernel, so no start can slip in before
        // the stop task has finished.
        gate_ = std::make_shared<Gate>();
        gateKind_ = kStopping;
        g = gate_;
      }
    }
  }
  if (k && !spawnTask([self = shared_from_this(), k, g] { self->stopTask(k, g); })) {
    // Without a thread the stop runs here, and the caller waits for it instead of getting an
    // immediate answer.
    stopTask(k, g);
  }
  return std::nullopt;
}

// ---- status ----

std::string KernelLifecycle::statusStrLocked() {
  if (d_.rec.shutdown) return "stopping";
  if (child_) return "running";
  // A gate held by a plain start has the kind "starting" and falls through to "stopped", until the
  // kernel becomes current and the test above says "running".
  if (gate_ && (gateKind_ == kStopping || gateKind_ == kCleanup || stopRequested_)) return "stopping";
  return "stopped";
}

std::string KernelLifecycle::StatusStr() {
  std::lock_guard lock(d_.rec.mu);
  return statusStrLocked();
}

void KernelLifecycle::StatusReply(const Caller &viewer, Reply &r) {
  std::shared_ptr<CoreChild> cur;
  {
    std::lock_guard lock(d_.rec.mu);
    r.ok = true;
    r.status = statusStrLocked();
    r.helper = kHelperVersion;
    if (d_.rec.hasOwner && viewer.uid == d_.rec.ownerUID) r.owner = d_.rec.ownerClient;
    // Shown only to the uid whose kernel ended, and kept until the next accepted start resets it.
    if (r.status != "running" && lastExit_ && lastExit_->UID == viewer.uid) {
      r.lastExit = lastExit_->Code;
      r.lastExitMsg = lastExit_->Msg;
      r.lastExitOwner = lastExit_->Owner;
    }
    if (r.status == "running") cur = child_;
  }
  // Read after the lock is released, since it involves the log file; the shared_ptr keeps the
  // kernel object alive meanwhile.
  if (cur) r.phase = readPhase(cur->phase, d_.cfg.paths.logPath);
  r.urltesting = d_.verbs ? d_.verbs->BackgroundTestRunning() : false;
}

// ---- shutdown ----

void KernelLifecycle::Shutdown(Clock::time_point deadline) {
  const Timings &t = d_.cfg.timings;
  GateRef held;
  {
    std::lock_guard lock(d_.rec.mu);
    d_.rec.shutdown = true;
    held = gate_;  // starts still waiting fail with helper_exiting once they get the gate
  }
  if (held) {
    // At most a quarter of the remaining time goes to the operation in flight: with 8 s left that
    // is 2 s, or less if the cap is lower.
    const milliseconds wait = std::min(leftUntil(deadline) / 4, t.shutdownGateWaitCap);
    if (wait.count() > 0) {
      std::unique_lock lk(d_.rec.mu);
      if (!gateCv_.wait_for(lk, wait, [&] { return gate_ != held; })) {
        Log(Fmt("退出:在途的操作没能在 %s 内走完,继续", {FormatDuration(wait)}));
      }
    }
  }
  std::shared_ptr<CoreChild> k;
  {
    std::lock_guard lock(d_.rec.mu);
    k = takeCurrentLocked();
    clearOwnerLocked();
  }
  if (!k) {
    drainCleanup();
    return;
  }
  k->stopAsked.store(true);
  k->Signal(SIGTERM);
  // Leaves the reserve for killing and sweeping, but never waits less than the minimum. With 10 s
  // left and a 3 s reserve, the kernel would get 7 s.
  const milliseconds wait = std::max(leftUntil(deadline) - t.shutdownReserve, t.shutdownMinTermWait);
  if (k->done.WaitFor(wait)) {
    // True means no sweep ran, so one owed from an earlier crash is still due; false means the
    // sweep just made covered it.
    if (afterStopped(*k, std::max(leftUntil(deadline), milliseconds(0)))) drainCleanup();
    return;
  }
  Log(Fmt("退出时内核 %s 内没收尾完,强杀", {FormatDuration(wait)}));
  k->Signal(SIGKILL);
  k->done.WaitFor(t.shutdownKillWait);
  d_.sys.cleanupNetwork(std::max(leftUntil(deadline), milliseconds(0)));
}

void InstallLifecycle(Daemon &d) { d.life = std::make_shared<KernelLifecycle>(d); }

}  // namespace vesk
