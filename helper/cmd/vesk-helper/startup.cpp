/*
 * Takes the helper from process start to answering on its admin socket. HelperMain blocks the exit
 * signals, checks settings, root rights, run directories and the core binary, cleans up the
 * network, and only then opens the socket. Those early checks end the process with status 1, while
 * trouble with the provider, state and geo directories is logged and startup goes on. One Daemon
 * on HelperMain's stack is shared by the accept threads, the socket owner refresh and the signal
 * waiter, which are detached; the process then ends through the signal waiter, since the accept
 * loop gets no stop flag.
 */
#include "cmd/vesk-helper/startup.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/vesk-helper/control_one.h"
#include "cmd/vesk-helper/inject.h"
#include "cmd/vesk-helper/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

namespace vesk {

// SeedGeoFiles uses this list only to warn about absent names; copying takes whatever regular
// files the source directory holds.
const std::vector<std::string> kGeoSeedFiles = {
    "geosite-r1-ai.txt",          "geosite-r1-appleproxy.txt", "geosite-r1-intl.txt", "geosite-r1-vendorcn.txt",
    "geosite-r1-appledirect.txt", "geosite-r1-notcn.txt",      "geosite-r1-cn.txt",   "geoip-r1-cn.txt",
    "geoip-r1-telegram.txt"};

namespace {

// The umask belongs to the whole process. Without the lock, two overlapping calls could save each
// other's temporary mask and leave 077 in force.
std::mutex umaskMu;

bool fatal(const std::string &msg) {
  Log(msg);
  return false;
}

}  // namespace

// True only when the final trust check accepts the directory; a failed permission change alone is
// logged and does not decide the result.
bool PrepareControlledDir(const std::string &path, mode_t mode, const std::string &label, const Sys &sys) {
  struct stat st {};
  // Checked before MakeDirs so that nothing is created through a link. A path that does not exist
  // yet passes and is created below.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Log(Fmt("⚠️ %s目录 %s 是一个符号链接(有人预置的):不建、不改权限,对应配置字段会被丢弃,请人工检查这个路径",
            {label, path}));
    return false;
  }
  if (std::string e = MakeDirs(path, mode); !e.empty()) {
    Log(Fmt("⚠️ 建%s目录 %s 失败: %v", {label, path, e}));
    return false;
  }
  // The mode is set through a descriptor opened without following links, so a path swapped after
  // the lstat cannot redirect the change. It also corrects a directory that already existed with
  // another mode.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fchmod(fd, mode & 07777) != 0) {
    const std::string e = PathError(fd < 0 ? "open" : "chmod", path, errno);
    Log(Fmt("⚠️ 收紧%s目录 %s 的权限失败(不跟符号链接): %v", {label, path, e}));
  }
  if (fd >= 0) ::close(fd);
  if (sys.trustedRootDir(path)) return true;
  Log(Fmt("⚠️ %s目录 %s 不可信(不是 root 所有 / 别人可写 / 是符号链接):对应配置字段会被丢弃,请人工检查这个目录",
          {label, path}));
  return false;
}

namespace {

// Copies the regular files of src that dst lacks; the first failure ends it.
std::string copySeeds(const std::string &src, const std::string &dst, std::vector<std::string> *copied) {
  DIR *dir = ::opendir(src.c_str());
  if (dir == nullptr) {
    // No source directory means there is nothing to seed, which counts as success.
    if (errno == ENOENT) return "";
    return PathError("open", src, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent *e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return PathError("readdirent", src, readErr);
  // Directory order is arbitrary; sorting makes the copy order, the logged names and the first
  // failure repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string from = JoinPath(src, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return PathError("open", from, errno);
    // The source is read completely before the target is created, so a read error leaves no new
    // file in dst.
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(in);
        return PathError("read", from, err);
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(in);
    const std::string to = JoinPath(dst, name);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      if (errno == EEXIST) continue;  // never overwritten
      return PathError("open", to, errno);
    }
    std::string err;
    // The umask may have stripped bits at creation, so the mode is set again explicitly.
    if (::fchmod(out, 0644) != 0) err = PathError("chmod", to, errno);
    if (err.empty() && !WriteAll(out, data.data(), data.size())) err = PathError("write", to, errno);
    // close can report a delayed write error. An earlier error is kept in preference, and the name
    // joins copied only after a clean close.
    if (::close(out) != 0 && err.empty()) err = PathError("close", to, errno);
    if (!err.empty()) return err;
    copied->push_back(name);
  }
  return "";
}

}  // namespace

void SeedGeoFiles(const std::string &src, const std::string &dst, const Sys &sys) {
  if (!sys.trustedRootDir(dst)) {
    Log(Fmt("⚠️ geo 目录 %s 不可信,跳过名单播种(绝不以 root 往一个不可信的目录里写文件)", {dst}));
    return;
  }
  std::vector<std::string> copied;
  const std::string err = copySeeds(src, dst, &copied);
  if (!err.empty()) {
    Log(Fmt("⚠️ 播种 geo 名单失败: %v", {err}));
  } else if (!copied.empty()) {
    Log(Fmt("已把随包的 geo 名单播种进 %s:%s", {dst, Join(copied, "、")}));
  }
  // Runs even after a failed copy, because it looks at what dst holds now. Presence of the name is
  // enough; size and content are not examined.
  std::vector<std::string> missing;
  for (const std::string &name : kGeoSeedFiles) {
    struct stat st {};
    if (::lstat(JoinPath(dst, name).c_str(), &st) != 0) missing.push_back(name);
  }
  if (!missing.empty()) {
    Log(Fmt(
        "⚠️⚠️ geo 目录 %s 里缺 %s:对应的 r1 直连/代理名单规则(GEOSITE,r1-* / GEOIP,r1-*)【不会命中】,缺国内名单时国内网站会全部走节点,内核不报错。发布清单:打包时把 scripts/collect-geo.sh 产出的 geo/ 原样放到 vesk-helper 旁边(%s),小助手启动会把它播种进来",
        {dst, Join(missing, "、"), src}));
  }
}

// Returns a listening descriptor that the caller owns, or -1 with *err set. The old path is
// unlinked first because bind fails on an existing name, even one left by a dead process.
int CreateAdminSocket(const std::string &path, std::string *err) {
  ::unlink(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating NUL has to fit too, hence >=: with a 104-byte sun_path the longest accepted
  // path has 103 bytes.
  if (path.size() >= sizeof sa.sun_path) {
    *err = "listen unix " + path + ": path too long";
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = -1;
  {
    std::lock_guard lock(umaskMu);
    // bind creates the socket file under this mask, so group and others have no access even in the
    // moment before the chmod to 0600.
    const mode_t old = ::umask(077);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *err = "socket: " + ErrnoText(errno);
    } else if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
      *err = "listen unix " + path + ": " + ErrnoText(errno);
      ::close(fd);
      fd = -1;
    }
    ::umask(old);
  }
  if (fd < 0) return -1;
  if (::chmod(path.c_str(), 0600) != 0) {
    *err = "收紧管理 socket 权限失败: " + PathError("chmod", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void GiveSocketToConsoleUser(Daemon &d) {
  ConsoleUser cu = d.sys.consoleUser();
  // Without a console user the socket goes to root.
  const uint32_t uid = cu.ok() ? cu.uid : 0;
  if (uid == d.socketOwner.load()) return;
  const std::string err = d.sys.chownSocket(d.cfg.paths.sockPath, uid);
  if (err.empty()) {
    // Stored only after the chown worked, so a failed change is tried again on the next refresh.
    d.socketOwner.store(uid);
    Log(Fmt("管理 socket 属主已跟随控制台用户 uid=%d", {std::to_string(uid)}));
  } else {
    Log(Fmt("⚠️ 改管理 socket 属主为 uid=%d 失败: %v", {std::to_string(uid), err}));
  }
}

namespace {

// The accept loop, run by several threads at once. Starting a thread costs
// more than a whole status exchange, and handing a connection to a waiting
// thread costs a second wake-up, so a thread that accepts a connection while
// another thread is accepting serves it itself, then goes back to accepting.
// The last accepting thread never serves: it starts a thread for the
// connection (which joins the acceptors when it is done) and goes on
// accepting, so the connection beyond the slots gets its busy reply at once.
// Every connection has a task of its own; at most one thread more than slots.
class Acceptors : public std::enable_shared_from_this<Acceptors> {
 public:
  // d must outlive every thread started here, since they hold a plain reference to it. stop may be
  // null, and then Run does not return.
  Acceptors(Daemon &d, int listenFd, const std::atomic<bool> *stop) : d_(d), listenFd_(listenFd), stop_(stop) {}

  // Returns when *stop is set and the listener is shut down.
  void Run() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        ++accepting_;
      }
      // Close-on-exec is set by the accept itself, leaving no gap in which another thread could
      // start a child that inherits the connection.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      bool last;
      {
        std::lock_guard lock(mu_);
        // Count and test share one lock, so two threads returning together cannot both think the
        // other is still accepting. With A and B waiting, A returns and leaves 1, so it serves; B
        // then leaves 0 and is last.
        last = --accepting_ == 0;
      }
      if (fd < 0) {
        // The flag is looked at only after a failed accept. Setting it alone does not wake a
        // thread blocked there, which is why the listener must be shut down as well.
        if (stop_ != nullptr && stop_->load()) return;
        if (errno == EINTR) continue;
        Log(Fmt("accept 出错(继续): %v", {"accept: " + ErrnoText(errno)}));
        continue;
      }
      // Takes the slot before choosing who serves. With 64 connections in service, the next one
      // gets its busy reply on a separate thread so that accepting is not held up; if that thread
      // cannot start, the connection is just closed.
      if (!slots_.try_acquire()) {
        try {
          std::thread([&d = d_, fd] { d.BusyReply(fd); }).detach();
        } catch (...) {
          ::close(fd);
        }
        continue;
      }
      if (last) {
        try {
          // The shared pointer keeps this object alive for the detached thread, which serves first
          // and then becomes an acceptor itself.
          std::thread([self = shared_from_this(), fd] {
            self->serve(fd);
            self->Run();
          }).detach();
          continue;
        } catch (...) {
          // No thread to be had: served here, and accepting waits until it is done.
        }
      }
      serve(fd);
    }
  }

 private:
  // Gives back the slot taken in Run. The handed-over, the fallback and the direct path each come
  // through here once per connection.
  void serve(int fd) {
    d_.ServeConnection(fd, true);
    slots_.release();
  }

  Daemon &d_;
  const int listenFd_;
  const std::atomic<bool> *stop_;
  std::counting_semaphore<kMaxConcurrentConns> slots_{kMaxConcurrentConns};
  std::mutex mu_;
  int accepting_ = 0;  // threads in accept right now
};

}  // namespace

void AcceptLoop(Daemon &d, int listenFd, const std::atomic<bool> *stop) {
  // Stops the build when the slot count moves away from 64, so such a change has to be made here
  // too.
  static_assert(kMaxConcurrentConns == 64);
  // shared_from_this needs an object owned by a shared_ptr, so this cannot be a local variable.
  // The calling thread becomes the first acceptor.
  std::make_shared<Acceptors>(d, listenFd, stop)->Run();
}

// Paths and names are fixed at build time; unlike TestBuildSettings, this reads nothing from the
// environment.
BuildSettings ProductionSettings() {
  BuildSettings s;
  s.supportRoot = VESK_SUPPORT_ROOT;
  s.supportDirName = VESK_SUPPORT_DIR_NAME;
  s.coreBinName = VESK_CORE_BIN_NAME;
  s.consolePath = VESK_CONSOLE_PATH;
  s.tools.networksetup = VESK_TOOL_NETWORKSETUP;
  s.tools.route = VESK_TOOL_ROUTE;
  s.tools.netstat = VESK_TOOL_NETSTAT;
  s.tools.ifconfig = VESK_TOOL_IFCONFIG;
#if defined(__APPLE__) || VESK_STANDIN_TOOLS
  s.tools.enabled = true;
#else
  s.tools.enabled = false;
  s.tools.disabledReason =
      "这个构建不在 macOS 上,macOS 网络工具一律不运行(同名的本机工具会改这台机器的网络);要运行替身工具,请用 "
      "VESK_STANDIN_TOOLS=ON 和指向替身的工具路径重新配置";
#endif
  return s;
}

// Takes its settings from the environment. Problems do not stop it: the first one is kept in
// refusal, and HelperMain exits on that before it touches paths or the network.
BuildSettings TestBuildSettings() {
  BuildSettings s;
  auto need = [&s](const char *name) -> std::string {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] != '/') {
      if (s.refusal.empty()) s.refusal = std::string("测试构建拒绝启动:") + name + " 必须设成绝对路径";
      return "";
    }
    return v;
  };
  s.supportRoot = need("VESK_TEST_SUPPORT_ROOT");
  const std::string toolDir = need("VESK_TEST_TOOL_DIR");
  s.consolePath = need("VESK_TEST_CONSOLE");
  s.supportDirName = VESK_SUPPORT_DIR_NAME;
  s.coreBinName = VESK_CORE_BIN_NAME;
  if (const char *v = std::getenv("VESK_TEST_SUPPORT_DIR_NAME")) s.supportDirName = v;
  if (const char *v = std::getenv("VESK_TEST_CORE_BIN_NAME")) s.coreBinName = v;
  if (!toolDir.empty()) {
    s.tools.networksetup = JoinPath(toolDir, "networksetup");
    s.tools.route = JoinPath(toolDir, "route");
    s.tools.netstat = JoinPath(toolDir, "netstat");
    s.tools.ifconfig = JoinPath(toolDir, "ifconfig");
  } else {
    s.tools.enabled = false;
    s.tools.disabledReason = "没有设置 VESK_TEST_TOOL_DIR";
  }
  if (const char *v = std::getenv("VESK_TEST_TIME_SCALE"); v != nullptr && v[0] != '\0') {
    char *end = nullptr;
    const double f = std::strtod(v, &end);
    // Rejects text without a number, trailing characters as in "2x", and values above 100. Writing
    // !(f > 0) instead of f <= 0 also catches NaN.
    if (end == v || *end != '\0' || !(f > 0) || f > 100) {
      if (s.refusal.empty()) s.refusal = std::string("测试构建拒绝启动:VESK_TEST_TIME_SCALE=") + Quote(v) + " 不是正数";
    } else {
      s.timings = s.timings.Scaled(f);
    }
  }
  // A test that checks a whole restore on a loaded machine must not see the sweep cut short.
  if (const char *v = std::getenv("VESK_TEST_SWEEP_BUDGET_MS"); v != nullptr && v[0] != '\0') {
    char *end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    // An overflowing number comes back from strtoll as its maximum and so fails the upper bound.
    if (end == v || *end != '\0' || n <= 0 || n > 600000) {
      if (s.refusal.empty()) {
        s.refusal = std::string("测试构建拒绝启动:VESK_TEST_SWEEP_BUDGET_MS=") + Quote(v) + " 不是 1..600000 的毫秒数";
      }
    } else {
      // Set after the scaling above, so it is taken literally: with a scale of 0.1 and 30000 here,
      // the sweep budget is 30000 ms.
      s.timings.sweepBudget = std::chrono::milliseconds(n);
    }
  }
  return s;
}

// An argv0 with a slash is a path, and a relative one is joined to the current directory, so this
// must run before any chdir: "./bin/x" started in /opt gives /opt/bin/x. A bare name came from a
// PATH search, so the system is asked instead, and the name itself is the last resort.
std::string SelfPath(const char *argv0) {
  std::string a = argv0 != nullptr ? argv0 : "";
  if (a.find('/') != std::string::npos) {
    if (a[0] == '/') return a;
    while (a.rfind("./", 0) == 0) a.erase(0, 2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) return JoinPath(cwd, a);
    return a;
  }
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
#endif
  return a;
}

namespace {

void signalWaiter(Daemon *d, sigset_t set) {
  int sig = 0;
  // sigwait needs these signals blocked in all threads, which HelperMain arranges before it starts
  // any.
  while (::sigwait(&set, &sig) != 0) {
  }
  Log("收到退出信号,停子进程并清理");
  // The budget starts when the signal arrives, and Shutdown gets it as an absolute deadline.
  const auto deadline = std::chrono::steady_clock::now() + d->cfg.timings.shutdownBudget;
  try {
    if (d->life) d->life->Shutdown(deadline);
  } catch (const std::exception &e) {
    Log(std::string("⚠️ 退出流程异常(已拦下,直接退出): ") + e.what());
  } catch (...) {
    Log("⚠️ 退出流程异常(已拦下,直接退出): unknown exception");
  }
  // Ends at once without running static destructors, because other threads may still be using the
  // Daemon. The status is 0 even when the shutdown threw.
  std::_Exit(0);
}

}  // namespace

void InstallStages(Daemon &d) {
  InstallRestoreStages(d);
  InstallConfigFilter(d);
  InstallLifecycle(d);
}

int HelperMain(int argc, char **argv, const BuildSettings &settings) {
  // TERM and INT wait for the signal waiter; every thread inherits this mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!settings.refusal.empty()) return fatal(settings.refusal), 1;
  if (std::string bad = CheckBuildNames(settings.supportDirName, settings.coreBinName); !bad.empty()) {
    return fatal(bad), 1;
  }
  Config cfg;
  cfg.paths = BuildPaths(settings.supportRoot, settings.supportDirName, settings.coreBinName,
                         SelfPath(argc > 0 ? argv[0] : nullptr));
  cfg.tools = settings.tools;
  cfg.consolePath = settings.consolePath;
  cfg.timings = settings.timings;
  // Comes before the root check and any directory creation, so paths can be printed by an ordinary
  // user without changing the system.
  if (argc == 2 && std::strcmp(argv[1], "-print-paths") == 0) {
    std::string out;
    for (const auto &[k, v] : PrintablePaths(cfg.paths)) out += k + "=" + v + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (::geteuid() != 0) return fatal("必须以 root 运行(由 LaunchDaemon 拉起)"), 1;
  if (!cfg.tools.enabled) Log("⚠️ " + cfg.tools.disabledReason);

  const Paths &p = cfg.paths;
  // The directories must exist before the trust check, which would otherwise fail on a first
  // start.
  if (std::string e = MakeDirs(p.runDir, 0755); !e.empty()) return fatal(Fmt("建运行目录失败: %v", {e})), 1;
  // Root writes the socket, the kernel's configuration and its log here.
  for (const std::string &dir : {p.supportDir, p.runDir}) {
    if (!TrustedRootDir(dir)) {
      return fatal(Fmt("运行目录 %s 不可信(不是 root 所有 / 别人可写 / 是符号链接),拒绝启动:小助手以 root 在里面写文件",
                       {dir})),
             1;
    }
  }

  Daemon d(cfg, RealSys(cfg));
  InstallStages(d);
  {
    struct stat st {};
    // Checked apart from verifyCoreBin so that an absent binary gets its own message.
    if (::lstat(p.coreBin.c_str(), &st) != 0) {
      return fatal(Fmt("找不到同目录的 %s(%s): %v", {p.coreBinName, p.coreBin, PathError("lstat", p.coreBin, errno)})),
             1;
    }
    if (std::string why = d.sys.verifyCoreBin(p.coreBin); !why.empty()) {
      return fatal(Fmt("内核可执行文件 %s 不可信,拒绝以 root 运行它: %v", {p.coreBin, why})), 1;
    }
  }

  // Runs before the socket exists, so no client command can overlap with it.
  d.sys.cleanupNetwork(cfg.timings.sweepBudget);

  // The results are ignored on purpose of going on: a rejected directory has already been logged
  // and does not stop the start.
  PrepareControlledDir(p.providersDir, 0700, "provider 缓存", d.sys);
  PrepareControlledDir(p.stateDir, 0700, "内核状态持久化", d.sys);
  PrepareControlledDir(p.geoDir, 0755, "geo 名单", d.sys);
  // Has to follow the preparation of geoDir, since seeding refuses a directory that fails the
  // trust check. The source is the geo directory beside the helper executable.
  SeedGeoFiles(JoinPath(DirName(p.helperExe), "geo"), p.geoDir, d.sys);

  std::string err;
  int lfd = CreateAdminSocket(p.sockPath, &err);
  if (lfd < 0) return fatal(Fmt("监听管理 socket %s 失败: %v", {p.sockPath, err})), 1;

  // Done once before accepting, as the new socket still belongs to root with mode 0600; the thread
  // below repeats it to follow a change of console user.
  GiveSocketToConsoleUser(d);
  std::thread([&d] {
    for (;;) {
      std::this_thread::sleep_for(d.cfg.timings.ownerRefresh);
      GiveSocketToConsoleUser(d);
    }
  }).detach();

  Log(Fmt("小助手就绪,监听 %s(内核 %s)", {p.sockPath, p.coreBin}));
  // A TERM or INT that came earlier is not lost: being blocked, it stays pending until this thread
  // waits for it.
  std::thread(signalWaiter, &d, term).detach();
  AcceptLoop(d, lfd);
  return 0;
}

}  // namespace vesk
