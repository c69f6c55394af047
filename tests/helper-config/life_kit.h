#pragma once

// The life cycle in-process: a real daemon record and filter, a shell-script
// kernel whose behaviour each test scripts, and latched stand-ins for the
// crash cleanup, the system proxy and the verbs.

#include "base/run.h"
#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/inject.h"
#include "cmd/vesk-helper/lifecycle.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::lifetest {

using namespace std::chrono_literals;

// Stops a stage where it is until the test lets it go.
class Latch {
 public:
  void Arm() {
    std::lock_guard l(mu_);
    armed_ = true;
    reached_ = false;
    released_ = false;
  }
  void Hit() {
    std::unique_lock l(mu_);
    if (!armed_) return;
    armed_ = false;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return released_; });
  }
  bool WaitReached(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [this] { return reached_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, reached_ = false, released_ = false;
};

class FakeProxy : public SystemProxy {
 public:
  Latch clearLatch, setLatch;
  Outcome setResult;
  std::mutex mu;
  std::vector<std::string> calls;
  Outcome ClearSystemProxy() override {
    clearLatch.Hit();
    std::lock_guard l(mu);
    calls.push_back("clear");
    return std::nullopt;
  }
  Outcome SetSystemProxy(int port) override {
    setLatch.Hit();
    std::lock_guard l(mu);
    calls.push_back("set:" + std::to_string(port));
    return setResult;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class FakeVerbs : public VerbHandler {
 public:
  std::atomic<int> cancels{0};
  std::atomic<bool> running{false};
  std::string ControlOne(const std::string &, const std::string &, const std::string &, int64_t) override { return ""; }
  void CancelBackgroundTest() override { ++cancels; }
  bool BackgroundTestRunning() override { return running.load(); }
};

// The scripted kernel: mode "run" (ready, then waits; TERM ends it with status 0),
// "exit:<code>:<delay>" (exits after the delay), "kill9:<delay>" (kills itself), "ignore-term"
// (only KILL ends it), "term-exit:<code>" and "term-signal:<sig>" (TERM ends it with that
// exit code, or by that signal, as a kernel that dies while undoing its changes).
// Every launch copies the helper's kernel record as it finds it, writes its environment,
// its configuration and then its pid next to itself.
inline const char *kKernelScript = R"(#!/bin/sh
D=$(dirname "$0")
n=$LIFETEST_LAUNCH
mode=$(cat "$D/mode-$n" 2>/dev/null || cat "$D/mode" 2>/dev/null || echo run)
cp "$(dirname "$2")/vesk-core-pid.json" "$D/record-$n" 2>/dev/null
env > "$D/env-$n"; cp "$2" "$D/config-$n"; echo $$ > "$D/pid-$n"
echo "2026 INFO [phase] load-config"
case "$mode" in
  run) trap 'exit 0' TERM; echo "2026 INFO [phase] ready"; while :; do sleep 0.05; done;;
  exit:*) c=${mode#exit:}; d=${c#*:}; c=${c%%:*}; echo "2026 INFO [phase] prepare"; sleep $d; exit $c;;
  kill9:*) echo "2026 INFO [phase] ready"; sleep ${mode#kill9:}; kill -9 $$;;
  ignore-term) trap '' TERM; echo "2026 INFO [phase] ready"; while :; do sleep 0.05; done;;
  term-exit:*) trap "exit ${mode#term-exit:}" TERM; echo "2026 INFO [phase] ready"; while :; do sleep 0.05; done;;
  term-signal:*) trap "kill -${mode#term-signal:} \$\$" TERM; echo "2026 INFO [phase] ready"; while :; do sleep 0.05; done;;
esac
)";

struct LifeFixture {
  std::string tmp, bin;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<KernelLifecycle> life;
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();
  std::shared_ptr<FakeVerbs> verbs = std::make_shared<FakeVerbs>();
  Latch spawnLatch, cleanupLatch;
  std::atomic<int> cleanups{0};
  std::atomic<int> spawns{0};
  std::mutex budgetsMu;
  std::vector<std::chrono::milliseconds> budgets;
  std::function<void()> onCleanup;  // what the crash sweep does, when set
  std::mutex spawnedMu;
  std::vector<pid_t> spawned;  // every kernel launched (the watchers reap them)

  LifeFixture() {
    char t[] = "/tmp/vlc-XXXXXX";
    tmp = ::mkdtemp(t);
    ::chmod(tmp.c_str(), 0755);
    bin = tmp + "/bin";
    ::mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/quillon-core") << kKernelScript;
    ::chmod((bin + "/quillon-core").c_str(), 0755);
    Config cfg;
    cfg.paths = BuildPaths(tmp, "Q", "quillon-core", bin + "/vesk-helper");
    cfg.timings = Timings().Scaled(0.05);
    std::system(
        ("mkdir -p '" + cfg.paths.stateDir + "' '" + cfg.paths.providersDir + "' '" + cfg.paths.geoDir + "'").c_str());
    Sys s;
    s.trustedRootDir = [](const std::string &) { return true; };
    s.loopbackPortFree = [](int) { return true; };
    s.pickTunAddrs = [] { return std::pair<std::string, std::string>{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"}; };
    s.newControlSecret = NewControlSecret;
    // Launches are numbered here, so a kernel stopped before its first line still counts.
    s.spawnChild = [this](const SpawnSpec &spec, std::string *err) {
      spawnLatch.Hit();
      std::vector<std::string> env = spec.env != nullptr ? *spec.env : std::vector<std::string>{};
      env.push_back("LIFETEST_LAUNCH=" + std::to_string(++spawns));
      SpawnSpec numbered = spec;
      numbered.env = &env;
      const pid_t pid = SpawnChild(numbered, err);
      std::lock_guard l(spawnedMu);
      if (pid > 0) spawned.push_back(pid);
      return pid;
    };
    s.cleanupNetwork = [this](std::chrono::milliseconds budget) {
      cleanupLatch.Hit();
      {
        std::lock_guard l(budgetsMu);
        budgets.push_back(budget);
      }
      if (onCleanup) onCleanup();
      ++cleanups;
    };
    d = std::make_unique<Daemon>(cfg, s);
    InstallConfigFilter(*d);
    InstallLifecycle(*d);
    life = std::static_pointer_cast<KernelLifecycle>(d->life);
    d->sysproxy = proxy;
    d->verbs = verbs;
  }

  ~LifeFixture() {
    // Nothing of ours may outlive the test, not even a kernel that has not written its pid yet.
    {
      std::lock_guard l(spawnedMu);
      for (pid_t pid : spawned) {
        // Only a child still running and not reaped: a reaped pid may belong to anyone now.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
          ::kill(pid, SIGKILL);
        }
      }
    }
    life->WaitTasks(10s);
    std::system(("rm -rf '" + tmp + "'").c_str());
  }

  void Mode(const std::string &m, int launch = 0) {
    std::ofstream(bin + (launch > 0 ? "/mode-" + std::to_string(launch) : std::string("/mode"))) << m;
  }
  // The pid the launch wrote (it writes it just after it starts).
  int KernelPid(int launch) {
    int pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
      std::ifstream in(bin + "/pid-" + std::to_string(launch));
      if (!(in >> pid)) {
        pid = 0;
        std::this_thread::sleep_for(10ms);
      }
    }
    return pid;
  }
  std::string File(const std::string &name) {
    std::ifstream in(bin + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  Reply Do(uint32_t uid, Command c) { return d->Dispatch(Caller{uid, 100 + static_cast<int32_t>(uid)}, c); }
  Reply Start(uint32_t uid, const std::string &client = "Quillon", const std::string &config = "{\"mode\":\"rule\"}",
              bool onlyIfIdle = false) {
    Command c;
    c.cmd = "start";
    c.client = client;
    c.config = config;
    c.onlyIfIdle = onlyIfIdle;
    return Do(uid, c);
  }
  // The kernel has logged "ready" (a scripted kernel has set up its traps).
  bool WaitReady(uint32_t uid) {
    for (int i = 0; i < 500; ++i) {
      if (d->life->StatusStr() == "running") {
        Reply r;
        d->life->StatusReply(Caller{uid, 1}, r);
        if (r.phase == "ready") return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Reply Stop(uint32_t uid, const std::string &client = "Quillon", bool onlyIfOwner = false) {
    Command c;
    c.cmd = "stop";
    c.client = client;
    c.onlyIfOwner = onlyIfOwner;
    return Do(uid, c);
  }
  Reply Status(uint32_t uid) {
    Command c;
    c.cmd = "status";
    return Do(uid, c);
  }
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace vesk::lifetest
