// A test kit for the update's swap script against the macOS stand-ins: a sandbox that holds an
// installed app bundle, a stage with the new one, a log folder and the kit's state; the script
// copy whose marked block points at the stand-ins; and child processes reaped by the test
// itself (nothing on the machine reaps orphans reliably, and a zombie would pass for a running
// app).
#pragma once

#include "kit_state.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace swapkit {

using namespace std::chrono_literals;
using macoskit::json;
using macoskit::ordered_json;

std::string kitBinDir();       // the stand-ins, one link per tool
std::string kitProgram();      // the multi-call program behind them
std::string fakeAppPath();     // the executable copied into every bundle
std::string swapScriptPath();  // app/update/swap.sh

std::string readText(const std::string &path);
void writeText(const std::string &path, const std::string &text, unsigned mode = 0644);
std::string sha256Hex(const std::string &bytes);

// ---- child processes ----

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is the program's path, unless `program` is set
  std::string program;
  std::vector<std::string> env;
  std::string stdoutPath, stderrPath;  // empty: /dev/null
  std::optional<uid_t> uid;            // run as this user (and its group), through setpriv
};

// The test process becomes the reaper of every process it starts and of their orphans, so the
// kit's opened apps are reaped too. One thread does every wait.
class Procs {
 public:
  static Procs &get();
  pid_t spawn(const Spawn &s);
  // The raw wait status once the process ended, or nothing after the timeout.
  std::optional<int> wait(pid_t pid, std::chrono::milliseconds timeout);
  bool ended(pid_t pid);

 private:
  Procs();
  void reapLoop();
  struct Impl;
  Impl *impl_;
};

int exitCodeOf(int status);  // -1 for a signal

// ---- bundles ----

struct BundleSpec {
  std::string id = "com.quillon.app";
  std::string exe = "Quillon";
  std::string name = "Quillon";
  std::string shortVersion = "1.2.0";
  std::string build = "120";
  std::optional<std::string> minSystem;
  std::vector<std::string> archs = {"x86_64", "arm64"};
  std::string signature = "developer-id";  // "adhoc", "unsigned", "invalid"
  std::string authority = "Developer ID Application: Quillon Test (QTEST12345)";
  std::string leaf = "quillon leaf certificate";
  // What the fake app does (see fake_app.cpp).
  std::string label;
  long exitAfterMs = -1;
  bool ignoreTerm = false;
  std::string exitOnFile;  // ends once this file exists
  json twin;  // a second process of the app: {"ignore_term": true}, ...
  bool withExecutable = true;
};

// Writes a bundle: Info.plist, Contents/MacOS/<exe> (the fake app), Contents/kit-bundle.json
// and a resource file.
void makeBundle(const std::string &path, const BundleSpec &spec);
void setPlistKey(const std::string &bundle, const std::string &key, const std::optional<std::string> &value);

// ---- the sandbox ----

// Shortened for tests; generous where a loaded machine could stretch a look.
struct Timings {
  std::string step = "0.05";
  int launchLooks = 60;
  int aliveLooks = 6;
  int aliveSecs = 3;
  std::string killGrace = "0.3";
};

struct RunResult {
  int status = -1;  // raw wait status; -1 when it did not end in time
  std::string out, err;
  int exitCode() const { return status < 0 ? -1 : exitCodeOf(status); }
};

class Sandbox {
 public:
  // `dirName` becomes part of every path (blanks, quotes and "$(...)" test argument safety).
  explicit Sandbox(const std::string &dirName = "box", const std::string &appName = "Quillon.app");
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  std::string root;      // everything lives below
  std::string stateDir;  // MACOS_KIT_STATE
  std::string appsDir;   // the target's folder
  std::string target;    // appsDir/<appName>
  std::string logDir, log, resultFile;
  std::string stage;     // holds swap.sh and new/
  std::string adminTmp;  // the script's root-only temporary folder
  std::string scratch;
  macoskit::State kit() const { return macoskit::State(stateDir); }

  // The script copy in the stage with the test block; answers its SHA-256.
  std::string installScript(const Timings &t = {});
  std::string scriptSha;

  // Installs the old bundle at the target and a new one in stage/new/<name>.
  void installOld(const BundleSpec &spec);
  std::string stageNew(const BundleSpec &spec, const std::string &name = "Quillon.app");
  // The stage and log folder, and the kit's journals, are given to `uid` (an unprivileged user).
  void giveTo(uid_t uid, gid_t gid);

  std::vector<std::string> env() const;
  // The app's arguments: --target, --stage, --expect-version, --log, --admin-prompt.
  std::vector<std::string> shared(const std::string &version = "1.2.1") const;
  std::vector<std::string> swapArgs(pid_t appPid, const std::string &version = "1.2.1") const;

  // Runs "/bin/bash stage/swap.sh <args>" to its end (or the timeout).
  RunResult run(const std::vector<std::string> &args, std::optional<uid_t> uid = std::nullopt,
                std::chrono::milliseconds timeout = 300s);
  pid_t start(const std::vector<std::string> &args, std::optional<uid_t> uid = std::nullopt);
  RunResult finish(pid_t pid, std::chrono::milliseconds timeout = 300s);

  // Starts a bundle's executable as the app the script waits for.
  pid_t startApp(const std::string &bundle, std::optional<uid_t> uid = std::nullopt);
  // Starts the fake app of `bundle` so that ps names it `commandPath` (its argv[0]).
  pid_t startAppAs(const std::string &bundle, const std::string &commandPath);
  void endApp(pid_t pid);  // TERM and reap

  bool waitForFile(const std::string &path, std::chrono::milliseconds timeout = 120s) const;
  std::optional<std::string> file(const std::string &path) const;

  std::string logText() const;
  // The messages of the log, without date and [mode pid].
  std::vector<std::string> logMessages() const;
  bool logged(const std::string &message) const;
  // The app journal's entries.
  std::vector<json> appEvents() const;
  // Fake apps of this sandbox that run now, by label.
  std::vector<pid_t> runningApps(const std::string &label) const;
  // Every argument list osascript was called with.
  std::vector<std::vector<std::string>> osascriptCalls() const;

 private:
  std::vector<pid_t> started_;
  std::map<pid_t, int> runOf_;  // a script run's number, which names its output files
  int runs_ = 0;
};

}  // namespace swapkit
