// Process helpers for the stand-in tests: a temporary test root, running a tool, starting the
// kernel with its output in a log file.
#pragma once

#include "fakesys_state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kit {

struct TempRoot {
  std::string dir;
  TempRoot() {
    char tmpl[] = "/tmp/fakesys-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(dir); }
  fakesys::Root root() const { return fakesys::Root(dir); }
};

struct RunResult {
  int status = -1;  // raw wait status
  std::string out, err;
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// The current environment without VESK_FAKESYS and VESK_DARWIN_TUN_STATE, plus `extra`.
inline std::vector<std::string> envWith(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("VESK_FAKESYS=", 0) == 0 || s.rfind("VESK_DARWIN_TUN_STATE=", 0) == 0) continue;
    env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char *> cstrs(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline std::string slurp(const std::string &path) { return fakesys::readFile(path).value_or(""); }

// Runs a program to its end with stdout and stderr captured through files.
inline RunResult run(const std::string &prog, std::vector<std::string> args, std::vector<std::string> env,
                     const std::string &scratch) {
  args.insert(args.begin(), prog);
  std::string outPath = scratch + "/.run-out", errPath = scratch + "/.run-err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argv = cstrs(args);
  auto envp = cstrs(env);
  pid_t pid = -1;
  RunResult r;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) waitpid(pid, &r.status, 0);
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// Starts a program in the background with stdout and stderr appended to `logPath`.
inline pid_t spawnLogged(const std::string &prog, std::vector<std::string> args, std::vector<std::string> env,
                         const std::string &logPath) {
  args.insert(args.begin(), prog);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto argv = cstrs(args);
  auto envp = cstrs(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls `done` every 10 ms for at most `limit`; a safety net against hangs, not a measurement.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits for the child to end (at most `limit`) and gives its raw wait status, or -1.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int status = -1;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  return ended ? status : -1;
}

// Starts the helper's test build against the tool stand-ins (timings scaled by
// 0.1, `extraEnv` added) with its output appended to `logPath`; -1 when it
// could not be started.
inline pid_t spawnTestHelper(const std::string &helperBin, const std::string &fakesysDir,
                             const std::string &supportRoot, const std::string &toolDir, const std::string &console,
                             const std::string &logPath, const std::vector<std::string> &extraEnv = {}) {
  std::vector<std::string> env = {"VESK_FAKESYS=" + fakesysDir, "VESK_TEST_SUPPORT_ROOT=" + supportRoot,
                                  "VESK_TEST_TOOL_DIR=" + toolDir, "VESK_TEST_CONSOLE=" + console,
                                  "VESK_TEST_TIME_SCALE=0.1"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return spawnLogged(helperBin, {}, envWith(env), logPath);
}

}  // namespace kit
