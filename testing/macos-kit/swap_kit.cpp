/*
 * Builds a throwaway folder tree with fake app bundles and a prepared copy of the swap script,
 * runs the script and the apps as child processes, and reads back what they did. Sandbox lays out
 * the folders, makeBundle fills bundles, and start or startApp hands a Spawn to Procs. One
 * background thread in Procs collects the exits of all children into a map under a mutex, which
 * wait() and ended() consult; a waitpid elsewhere in the process would compete with it for
 * statuses. What apps and tools did comes from the journals in the state folder, so children get
 * its path in their environment.
 */
#include "swap_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace swapkit {

namespace fs = std::filesystem;

std::string kitBinDir() { return MACOS_KIT_BIN_DIR; }
std::string kitProgram() { return MACOS_KIT_PROGRAM; }
std::string fakeAppPath() { return MACOS_KIT_FAKE_APP; }
std::string swapScriptPath() { return QUILLON_SWAP_SCRIPT; }

// A missing file and an empty one look the same here; Sandbox::file keeps them apart.
std::string readText(const std::string &path) { return macoskit::readFile(path).value_or(""); }

void writeText(const std::string &path, const std::string &text, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so an error such as a full disk shows in the
  // stream's state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

std::string sha256Hex(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 gives index 10, "a", then 7.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- child processes ----

struct Procs::Impl {
  std::mutex m;
  std::condition_variable cv;
  // Raw wait status by pid. Entries stay after a wait, so asking again for the same pid is
  // answered at once.
  std::map<pid_t, int> done;
};

// The object is left undestroyed on purpose: a plain static would be torn down at exit while the
// detached thread still uses it.
Procs &Procs::get() {
  static Procs *p = new Procs();  // lives as long as the process: its thread never stops
  return *p;
}

// As a subreaper this process adopts descendants whose own parent has ended, such as an app left
// behind by the script, so their exits reach reapLoop as well.
Procs::Procs() : impl_(new Impl) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::thread([this] { reapLoop(); }).detach();
}

// waitpid blocks outside the lock, so wait() and ended() can go on meanwhile. With no children it
// returns at once with ECHILD, and the short sleep keeps the loop from spinning.
void Procs::reapLoop() {
  for (;;) {
    int status = 0;
    pid_t p = ::waitpid(-1, &status, 0);
    if (p > 0) {
      std::lock_guard lock(impl_->m);
      impl_->done[p] = status;
      impl_->cv.notify_all();
    } else if (errno == ECHILD) {
      std::this_thread::sleep_for(2ms);
    }
  }
}

pid_t Procs::spawn(const Spawn &s) {
  std::vector<std::string> argv = s.argv;
  std::string program = s.program.empty() ? argv[0] : s.program;
  // setpriv changes the user and then executes the rest of the arguments, so the pid stays that of
  // the program. It takes the program to run from its arguments, hence argv[0] is replaced by the
  // path, and a different argv[0] works only without a uid.
  if (s.uid) {
    argv[0] = program;
    std::string id = std::to_string(*s.uid);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  std::vector<std::string> env = s.env;
  std::vector<char *> av, ev;
  // The pointers lead into argv and env, so neither vector may change from here until posix_spawn
  // returns.
  for (auto &a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto &e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto addOut = [&](int fd, const std::string &path) {
    posix_spawn_file_actions_addopen(&fa, fd, path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0666);
  };
  // The child opens these before setpriv runs, so output files are created as the calling user
  // even for a run under another uid.
  addOut(1, s.stdoutPath);
  addOut(2, s.stderrPath);
  // Start with default signal handling, as a program started by the app would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The empty mask matters as much as the handlers: signals blocked in the calling thread would
  // otherwise stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // There is no search in PATH, so the program must be given as a path.
  int rc = posix_spawn(&pid, s.uid ? av[0] : program.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// None means the time ran out. The condition is checked before any waiting, so a child that has
// already ended returns immediately.
std::optional<int> Procs::wait(pid_t pid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->done.count(pid) > 0; })) return std::nullopt;
  return impl_->done[pid];
}

bool Procs::ended(pid_t pid) {
  std::lock_guard lock(impl_->m);
  return impl_->done.count(pid) > 0;
}

// A process ended by a signal gives -1, which no exit status can equal.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// ---- bundles ----

void makeBundle(const std::string &path, const BundleSpec &spec) {
  fs::create_directories(path + "/Contents/MacOS");
  fs::create_directories(path + "/Contents/Resources");
  ordered_json plist = {{"CFBundleDevelopmentRegion", "en"}, {"CFBundleExecutable", spec.exe},
                        {"CFBundleIdentifier", spec.id},     {"CFBundleName", spec.name},
                        {"CFBundlePackageType", "APPL"},     {"CFBundleShortVersionString", spec.shortVersion},
                        {"CFBundleVersion", spec.build}};
  // Left out when unset, which gives a bundle without a minimum system version.
  if (spec.minSystem) plist["LSMinimumSystemVersion"] = *spec.minSystem;
  writeText(path + "/Contents/Info.plist", macoskit::writePlist(plist));
  if (spec.withExecutable) {
    std::string exe = path + "/Contents/MacOS/" + spec.exe;
    // Has to be a copy, not a link: the fake app finds its kit-bundle.json from the resolved path
    // of its own executable.
    fs::copy_file(fakeAppPath(), exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
  }
  json app = {{"label", spec.label}, {"ignore_term", spec.ignoreTerm}};
  // A negative value leaves the key out, and the app then has no time limit.
  if (spec.exitAfterMs >= 0) app["exit_after_ms"] = spec.exitAfterMs;
  if (!spec.exitOnFile.empty()) app["exit_on_file"] = spec.exitOnFile;
  if (!spec.twin.is_null()) app["twin"] = spec.twin;
  json fixture = {{"archs", spec.archs},
                  {"signature", spec.signature},
                  {"authority", spec.authority},
                  {"leaf", spec.leaf},
                  {"app", app}};
  // The app reads this once when it starts, so a later change affects only later starts.
  writeText(path + "/Contents/kit-bundle.json", fixture.dump(2) + "\n");
  writeText(path + "/Contents/Resources/build.txt", spec.build + "\n");
}

void setPlistKey(const std::string &bundle, const std::string &key, const std::optional<std::string> &value) {
  std::string p = bundle + "/Contents/Info.plist";
  ordered_json plist = macoskit::parsePlist(readText(p));
  if (value) plist[key] = *value;
  else plist.erase(key);
  writeText(p, macoskit::writePlist(plist));
}

// ---- the sandbox ----

static std::string shQuote(const std::string &s) {
  // A single quote cannot appear inside single quotes, so it closes them, adds an escaped quote
  // and opens them again: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// create_directories is subject to the umask, so the exact mode is set afterwards, on the last
// folder only.
static void mkdirMode(const std::string &p, unsigned mode) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
}

Sandbox::Sandbox(const std::string &dirName, const std::string &appName) {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/swap-kit-XXXXXX";
  // mkdtemp creates the folder for its owner alone; the mode is then widened so that runs under
  // another uid can reach what is inside.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  ::chmod(tmpl, 0755);
  root = std::string(tmpl) + "/" + dirName;
  mkdirMode(root, 0755);
  stateDir = root + "/kit-state";
  // Open to all, as tools under another uid create the lock, the journals and temporary files
  // here.
  mkdirMode(stateDir, 0777);
  appsDir = root + "/Applications";
  mkdirMode(appsDir, 0755);
  target = appsDir + "/" + appName;
  std::string home = root + "/home";
  logDir = home + "/Library/Logs/Quillon";
  log = logDir + "/update-swap.log";
  resultFile = logDir + "/update-swap.result";
  stage = home + "/Library/Caches/com.quillon.app/update-stage/swap-k1t";
  mkdirMode(home, 0755);
  mkdirMode(stage, 0700);
  adminTmp = root + "/private-tmp";
  // World-writable with the sticky bit, like a system's temporary folder.
  mkdirMode(adminTmp, 01777);
  scratch = root + "/scratch";
  mkdirMode(scratch, 0777);
  kit().saveSettings(macoskit::Settings{});
  // Comes last because it writes into stage and puts adminTmp into the script.
  installScript();
}

Sandbox::~Sandbox() {
  for (pid_t p : started_) {
    // A pid that has been collected may already belong to another process, so only those not yet
    // ended are signalled.
    if (!Procs::get().ended(p)) ::kill(p, SIGKILL);
  }
  // The fake apps of this sandbox, by pid, only while the pid is still that app.
  std::vector<pid_t> apps;
  for (const auto &e : appEvents()) {
    if (e.value("event", "") != "start") continue;
    pid_t p = e.value("pid", 0);
    auto cmd = macoskit::readFile("/proc/" + std::to_string(p) + "/cmdline");
    // Apps launched by the script are known only from the journal. The command line must start
    // with this sandbox's root, so a reused pid is left alone, and p > 0 matters because kill with
    // 0 would hit the test's own process group.
    if (p > 0 && cmd && cmd->rfind(root, 0) == 0) {
      ::kill(p, SIGKILL);
      apps.push_back(p);
    }
  }
  // Waits for the killed processes to be gone, so that they no longer write into the folder being
  // removed.
  for (pid_t p : started_) Procs::get().wait(p, 5s);
  for (pid_t p : apps) Procs::get().wait(p, 5s);
  std::error_code ec;
  // root lies one level below the folder mkdtemp made, so its parent is removed. The error code
  // form keeps the destructor from throwing.
  fs::remove_all(fs::path(root).parent_path(), ec);
}

// Replaces the text between the two markers with the sandbox's own paths and timings and keeps
// both markers. It starts from the source script each time, so it can be called again with other
// timings.
std::string Sandbox::installScript(const Timings &t) {
  std::string text = readText(swapScriptPath());
  const std::string begin = "# ---- tools and timings: begin ----\n", end = "# ---- tools and timings: end ----\n";
  auto b = text.find(begin), e = text.find(end);
  if (b == std::string::npos || e == std::string::npos) throw std::runtime_error("swap.sh has no marked block");
  std::string block = begin;
  // The kit's folder comes first, so its tools are found before system tools of the same name.
  block += "PATH=" + shQuote(kitBinDir()) + ":/usr/bin:/bin:/usr/sbin:/sbin\n";
  block += "PLISTBUDDY=" + shQuote(kitBinDir() + "/PlistBuddy") + "\n";
  block += "BASH_BIN=/bin/bash\n";
  block += "ADMIN_TMP=" + shQuote(adminTmp) + "\n";
  block += "STEP=" + t.step + "\n";
  block += "LAUNCH_LOOKS=" + std::to_string(t.launchLooks) + "\n";
  block += "ALIVE_LOOKS=" + std::to_string(t.aliveLooks) + "\n";
  block += "ALIVE_SECS=" + std::to_string(t.aliveSecs) + "\n";
  block += "KILL_GRACE=" + t.killGrace + "\n";
  text = text.substr(0, b) + block + text.substr(e);
  writeText(stage + "/swap.sh", text, 0600);
  // Computed over the changed text, which is what swapArgs passes on; the staged script must not
  // be edited afterwards if the two are to agree.
  scriptSha = sha256Hex(text);
  return scriptSha;
}

void Sandbox::installOld(const BundleSpec &spec) { makeBundle(target, spec); }

std::string Sandbox::stageNew(const BundleSpec &spec, const std::string &name) {
  std::string p = stage + "/new/" + name;
  fs::create_directories(stage + "/new");
  makeBundle(p, spec);
  return p;
}

// Call it after the bundles and the script are in place, since files created later belong to their
// creator. lchown changes a symbolic link itself and not what it points to, and the iterator
// leaves out home, hence the separate call.
void Sandbox::giveTo(uid_t uid, gid_t gid) {
  std::string home = root + "/home";
  ::lchown(home.c_str(), uid, gid);
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
    ::lchown(it->path().c_str(), uid, gid);
}

// This is the child's whole environment; nothing is inherited from the test.
std::vector<std::string> Sandbox::env() const {
  std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + root + "/home", "MACOS_KIT_STATE=" + stateDir,
                                "LANG=C.UTF-8"};
  return e;
}

std::vector<std::string> Sandbox::shared(const std::string &version) const {
  return {"--target",
          target,
          "--stage",
          stage,
          "--expect-version",
          version,
          "--log",
          log,
          "--admin-prompt",
          "Quillon 需要管理员权限来完成更新。"};
}

std::vector<std::string> Sandbox::swapArgs(pid_t appPid, const std::string &version) const {
  std::vector<std::string> a = {"swap", "--pid", std::to_string(appPid)};
  auto s = shared(version);
  a.insert(a.end(), s.begin(), s.end());
  a.insert(a.end(), {"--script-sha256", scriptSha});
  return a;
}

pid_t Sandbox::start(const std::vector<std::string> &args, std::optional<uid_t> uid) {
  Spawn s;
  s.argv = {"/bin/bash", stage + "/swap.sh"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = env();
  // The number gives each run its own output files, and runOf_ lets finish() find them by pid.
  int n = ++runs_;
  s.stdoutPath = scratch + "/run-" + std::to_string(n) + ".out";
  s.stderrPath = scratch + "/run-" + std::to_string(n) + ".err";
  s.uid = uid;
  pid_t pid = Procs::get().spawn(s);
  started_.push_back(pid);
  runOf_[pid] = n;
  return pid;
}

// On a timeout only this process is killed, and the status keeps its default. Output written up to
// then is still returned.
RunResult Sandbox::finish(pid_t pid, std::chrono::milliseconds timeout) {
  RunResult r;
  auto st = Procs::get().wait(pid, timeout);
  if (!st) {
    ::kill(pid, SIGKILL);
    Procs::get().wait(pid, 5s);
  } else {
    r.status = *st;
  }
  // A pid from startApp has no run number and takes index 0.
  int index = runOf_.count(pid) ? runOf_[pid] : 0;
  r.out = readText(scratch + "/run-" + std::to_string(index) + ".out");
  r.err = readText(scratch + "/run-" + std::to_string(index) + ".err");
  return r;
}

RunResult Sandbox::run(const std::vector<std::string> &args, std::optional<uid_t> uid,
                       std::chrono::milliseconds timeout) {
  return finish(start(args, uid), timeout);
}

// Returns only once the app has journaled its start. It blocks its signals before that line, so a
// TERM sent after this call is taken and journaled.
pid_t Sandbox::startApp(const std::string &bundle, std::optional<uid_t> uid) {
  auto exe = macoskit::bundleKey(bundle, "CFBundleExecutable");
  if (!exe) throw std::runtime_error("no executable in " + bundle);
  Spawn s;
  s.argv = {bundle + "/Contents/MacOS/" + *exe};
  s.env = env();
  s.uid = uid;
  pid_t pid = Procs::get().spawn(s);
  started_.push_back(pid);
  // Started: its journal line is written once it runs.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &e : appEvents())
      if (e.value("event", "") == "start" && e.value("pid", 0) == pid) return pid;
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("the fake app did not start: " + bundle);
}

// Runs the bundle's executable under another argv[0], so its command line shows commandPath while
// the journal still names the real file.
pid_t Sandbox::startAppAs(const std::string &bundle, const std::string &commandPath) {
  auto exe = macoskit::bundleKey(bundle, "CFBundleExecutable");
  if (!exe) throw std::runtime_error("no executable in " + bundle);
  Spawn s;
  s.program = bundle + "/Contents/MacOS/" + *exe;
  s.argv = {commandPath};
  s.env = env();
  pid_t pid = Procs::get().spawn(s);
  started_.push_back(pid);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &e : appEvents())
      if (e.value("event", "") == "start" && e.value("pid", 0) == pid) return pid;
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("the fake app did not start: " + bundle);
}

// TERM comes first so the app can journal its end. One that ignores it is killed after five
// seconds and leaves no "exit" line.
void Sandbox::endApp(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!Procs::get().wait(pid, 5s)) {
    ::kill(pid, SIGKILL);
    Procs::get().wait(pid, 5s);
  }
}

bool Sandbox::waitForFile(const std::string &path, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look, for a file that appeared during the last sleep or for a timeout of zero.
  return fs::exists(path);
}

std::optional<std::string> Sandbox::file(const std::string &path) const { return macoskit::readFile(path); }

std::string Sandbox::logText() const { return readText(log); }

std::vector<std::string> Sandbox::logMessages() const {
  // Captures what follows the timestamp and a bracket such as [swap 42]. A line of another form is
  // kept whole.
  static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[^ \]]+ \d+\] (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(logText());
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) out.push_back(std::regex_match(l, m, line) ? m[1].str() : l);
  return out;
}

// The whole message must be equal; a part of it is not enough.
bool Sandbox::logged(const std::string &message) const {
  for (const auto &m : logMessages())
    if (m == message) return true;
  return false;
}

std::vector<json> Sandbox::appEvents() const { return kit().readJsonLines("apps.jsonl"); }

// Checks each journaled start against /proc, so apps that have ended drop out. A twin has its own
// label and is counted separately.
std::vector<pid_t> Sandbox::runningApps(const std::string &label) const {
  std::vector<pid_t> out;
  for (const auto &e : appEvents()) {
    if (e.value("event", "") != "start" || e.value("label", "") != label) continue;
    pid_t p = e.value("pid", 0);
    auto stat = macoskit::readFile("/proc/" + std::to_string(p) + "/stat");
    auto cmd = macoskit::readFile("/proc/" + std::to_string(p) + "/cmdline");
    if (!stat || !cmd || cmd->empty()) continue;
    // The name in parentheses may itself hold spaces or ")", so the last ")" is the one to count
    // from: in "12 (a) b) S 1" the state S is two characters after it.
    auto close = stat->rfind(')');
    if (close == std::string::npos || (*stat)[close + 2] == 'Z') continue;
    // Arguments are separated by NUL, so this compares only argv[0] with the root.
    if (cmd->substr(0, cmd->find('\0')).rfind(root, 0) == 0) out.push_back(p);
  }
  return out;
}

std::vector<std::vector<std::string>> Sandbox::osascriptCalls() const {
  std::vector<std::vector<std::string>> out;
  for (const auto &c : kit().calls("osascript")) out.push_back(c.args);
  return out;
}

}  // namespace swapkit
