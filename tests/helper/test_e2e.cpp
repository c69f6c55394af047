// The real test build of the helper as root in a temporary root: start-up,
// the socket with its owner and caller checks, the connection slots and the
// refusals at start. Clients drop to other uids to be the console user or a
// stranger.

#include "kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program. env() walks the array up to its closing
// null pointer to copy the test's own environment.
extern char **environ;

namespace {

using namespace std::chrono_literals;

// SetUp writes a small file under each of these names into the geo folder beside the helper
// binary, and the first serving test expects the same names in the support folder after start-up.
const std::vector<std::string> kSeeds = {
    "geosite-r1-ai.txt",          "geosite-r1-appleproxy.txt", "geosite-r1-intl.txt", "geosite-r1-vendorcn.txt",
    "geosite-r1-appledirect.txt", "geosite-r1-notcn.txt",      "geosite-r1-cn.txt",   "geoip-r1-cn.txt",
    "geoip-r1-telegram.txt"};

std::string readFile(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of its statement,
// so the bytes are flushed and the file is closed before the mode is set. The separate chmod is
// needed because the umask would trim a mode given at creation, and it also applies to files that
// already exist.
void writeFile(const std::string &p, const std::string &s, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

void copyFile(const std::string &from, const std::string &to, mode_t mode) { writeFile(to, readFile(from), mode); }

// The single quotes carry the blanks in the temporary root and in "Application Support" through
// the shell. A path must therefore hold no single quote itself.
void mkdirs(const std::string &p) { std::system(("mkdir -p '" + p + "'").c_str()); }

// Result of runToEnd. The status stays -1 when the helper was ended by a signal, which keeps a
// killed run distinct from a refusal with status 1.
struct Exit {
  int status = -1;
  std::string out;
};

// Connects to the socket as uid (dropping root in a child), sends the request
// and returns the reply.
std::string clientAs(uid_t uid, const std::string &sock, const std::string &request) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Groups go first and the uid last: once setresuid has given up root, the process may no
    // longer change its groups. A client that kept root's groups would not be a true stranger to
    // the socket's file mode.
    if (uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated. The room is small (104 bytes on macOS), but the fixture's socket path takes 72
    // characters, which leaves space for slightly longer folder names.
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      // The failure travels through the same pipe as a reply would, so a test can look for
      // "connect failed" in the returned text. The exit status 4 is reaped by the parent but not
      // reported.
      const char *msg = "connect failed";
      (void)!::write(pipefd[1], msg, std::strlen(msg));
      _exit(4);
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      (void)!::write(pipefd[1], buf, static_cast<size_t>(n));
    }
    // _exit ends the forked copy without running exit handlers or flushing stdio buffers inherited
    // from the test process, which would otherwise print pending output twice.
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  // End of file arrives here once the child has gone, because the parent has already closed its
  // own write end; with that end open the loop would never finish. Reading comes before waitpid so
  // that a long reply cannot fill the pipe and leave the child blocked while the parent waits for
  // it.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

// Opens a connection and sends nothing, which is what the slot and deadline tests need. The caller
// owns the returned descriptor and must close it; -1 means the connection failed and nothing is
// left open.
int connectRoot(const std::string &sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds a fresh root folder per test and runs the helper inside it. startHelper records its child
// in pid, which stopHelper or TearDown then reaps, while runToEnd reaps its own child and leaves
// pid alone. Entries in extraEnv take effect at the next call of env(), so a test must fill it
// before starting the helper.
class HelperE2E : public ::testing::Test {
 protected:
  std::string tmp, supportRoot, toolDir, console, helperDir, helperBin, logPath, sock, runDir;
  std::vector<std::string> extraEnv;
  pid_t pid = -1;

  void SetUp() override {
    // The skip returns before a folder is made, so tmp stays empty and TearDown has nothing to
    // remove.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    char tmpl[] = "/tmp/vesk e2e-XXXXXX";  // a blank catches quoting faults
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the folder with mode 0700. It is opened to 0755 afterwards because clients
    // and helpers that run as uid 65534 or 65533 must be able to pass through it.
    tmp = tmpl;
    ::chmod(tmp.c_str(), 0755);
    supportRoot = tmp + "/Library/Application Support";
    mkdirs(supportRoot);
    runDir = supportRoot + "/Quillon/run";
    sock = runDir + "/helper.sock";
    toolDir = tmp + "/tools";
    mkdirs(toolDir);
    const std::string fx = VESK_MACOS_FIXTURES;
    writeFile(toolDir + "/netstat",
              "#!/bin/sh\ncase \"$3\" in inet6) exec cat '" + fx + "/netstat-inet6-home.txt';; *) exec cat '" + fx +
                  "/netstat-inet-home.txt';; esac\n",
              0755);
    writeFile(toolDir + "/ifconfig", "#!/bin/sh\nexec cat '" + fx + "/ifconfig-home.txt'\n", 0755);
    // These two tools print nothing and fail with status 1, so a test run neither reads nor
    // changes the routes or network settings of the real machine through them.
    for (const char *t : {"route", "networksetup"}) writeFile(toolDir + "/" + t, "#!/bin/sh\nexit 1\n", 0755);
    console = tmp + "/console";
    // The owner of this file stands for the user at the console. Created by root, it starts as uid
    // 0, the login window; tests move it with chown.
    writeFile(console, "");
    helperDir = tmp + "/helper";
    mkdirs(helperDir + "/geo");
    ::chmod(helperDir.c_str(), 0755);
    helperBin = helperDir + "/vesk-helper";
    copyFile(VESK_HELPER_TESTBUILD, helperBin, 0755);
    copyFile(VESK_KERNEL_PLACEHOLDER, helperDir + "/quillon-core", 0755);
    for (const auto &s : kSeeds) writeFile(helperDir + "/geo/" + s, "# " + s + "\n");
    logPath = tmp + "/helper.log";
  }

  // Also called by hand between the cases of the refusal test. A helper that is still running is
  // killed and reaped before its folder is deleted, so it cannot write into a tree that is being
  // removed.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!tmp.empty()) std::system(("rm -rf '" + tmp + "'").c_str());
  }

  // Drops inherited VESK_TEST_ variables so that the caller's shell cannot influence a run, then
  // adds the fixture's own. With scaled set, the helper's waits shrink to a tenth, for example 15
  // s to 1.5 s.
  std::vector<std::string> env(bool scaled = true) {
    std::vector<std::string> e;
    for (char **p = environ; *p != nullptr; ++p) {
      if (std::strncmp(*p, "VESK_TEST_", 10) != 0) e.push_back(*p);
    }
    std::vector<std::string> ours = {"VESK_TEST_SUPPORT_ROOT=" + supportRoot, "VESK_TEST_TOOL_DIR=" + toolDir,
                                     "VESK_TEST_CONSOLE=" + console};
    if (scaled) ours.push_back("VESK_TEST_TIME_SCALE=0.1");
    // A test's own value replaces the default of the same name.
    for (const auto &x : extraEnv) {
      // The key keeps its equals sign, so "VESK_TEST_TOOL_DIR=tools" removes just the default that
      // starts with "VESK_TEST_TOOL_DIR=" and not a longer name with the same beginning. An entry
      // must contain an equals sign: without one, npos + 1 wraps to 0, the key is empty and
      // matches all defaults.
      const std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(ours, [&key](const std::string &o) { return o.rfind(key, 0) == 0; });
    }
    e.insert(e.end(), ours.begin(), ours.end());
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }

  // Starts the helper with its standard error going to logPath.
  pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &environment, uid_t asUid = 0,
              int stdoutFd = -1) {
    // Truncated at each start, so log() shows the latest run alone. The file is opened before the
    // child drops root, which lets a helper running as an ordinary user still write to it.
    // O_CLOEXEC closes this descriptor at exec, while the copy that dup2 places at 2 stays open.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t child = ::fork();
    if (child == 0) {
      if (asUid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(asUid, asUid, asUid) != 0 ||
                         ::setresuid(asUid, asUid, asUid) != 0)) {
        // Statuses 99 and 98 tell a failed change of user and a failed exec apart from the
        // helper's own exit status when runToEnd reports them.
        _exit(99);
      }
      ::dup2(logFd, 2);
      if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
      std::vector<char *> argv{const_cast<char *>(helperBin.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char *> envp;
      for (const auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(helperBin.c_str(), argv.data(), envp.data());
      _exit(98);
    }
    ::close(logFd);
    return child;
  }

  // Runs the helper to its end; the exit status and its standard output.
  Exit runToEnd(const std::vector<std::string> &args, uid_t asUid = 0, bool scaled = true) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t child = spawn(args, env(scaled), asUid, p[1]);
    ::close(p[1]);
    // A helper that should have refused but serves instead must not hang the test.
    std::thread guard([child] {
      // 200 rounds of 50 ms allow about 10 s before the kill. Signal 0 only probes the process,
      // and it keeps succeeding on a zombie, so this thread returns early once the main thread has
      // reaped the child. The kill closes the helper's end of the pipe, which releases the read
      // loop below, and the status then comes out as -1.
      for (int i = 0; i < 200; ++i) {
        if (::kill(child, 0) != 0) return;
        std::this_thread::sleep_for(50ms);
      }
      ::kill(child, SIGKILL);
    });
    Exit e;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) e.out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    guard.join();
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return e;
  }

  std::string log() { return readFile(logPath); }

  // Searches the whole log of the current run, so a line written before the call matches at once.
  // To wait for a repeated event, the text must differ from that of the earlier one.
  bool waitForLog(const std::string &text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The ready line names both the socket and the kernel path, so waiting for it proves that the
  // helper works in this test's folders. pid is stored before the wait, which lets TearDown clean
  // up a helper that never became ready.
  void startHelper(bool scaled = true) {
    pid = spawn({}, env(scaled));
    ASSERT_TRUE(waitForLog("小助手就绪,监听 " + sock + "(内核 " + helperDir + "/quillon-core)")) << log();
  }

  // Waits without a time limit for the helper to finish its own shutdown. Resetting pid keeps
  // TearDown from signalling a process number that has been reaped and may belong to another
  // process.
  int stopHelper() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Uses lstat so that a link reports its own owner. The structure starts zeroed, so a path that
  // cannot be read comes out as uid 0.
  uid_t ownerOf(const std::string &p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  }
};

TEST_F(HelperE2E, PrintPathsAsAnOrdinaryUserTouchesNothing) {
  Exit e = runToEnd({"-print-paths"}, 65534);
  EXPECT_EQ(e.status, 0) << log();
  const std::string run = supportRoot + "/Quillon/run";
  EXPECT_EQ(e.out, "helperVersion=37\nsupportDirName=Quillon\ncoreBinName=quillon-core\ncoreBin=" + helperDir +
                       "/quillon-core\nrunDir=" + run + "\nsockPath=" + run + "/helper.sock\ncontrolSock=" + run +
                       "/control.sock\ncfgPath=" + run + "/vesk-config.json\nlogPath=" + run +
                       "/vesk-core.log\nprovidersDir=" + run + "/providers\ngeoDir=" + supportRoot +
                       "/Quillon/geo\nstateDir=" + run + "/state\nfakeIPStateBase=" + run +
                       "/state/fakeip\ntunStatePath=" + run + "/state/tun-routes-darwin.json\nproxyBackupPath=" + run +
                       "/proxy-backup.json\n");
  // A nonzero result means the folder does not exist: printing the paths must not create it.
  EXPECT_NE(::access((supportRoot + "/Quillon").c_str(), F_OK), 0);
  // With a further argument the call no longer counts as a request for the paths. It goes on to
  // the root check and fails there with an empty standard output.
  e = runToEnd({"-print-paths", "x"}, 65534);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_NE(log().find("[vesk-helper] 必须以 root 运行(由 LaunchDaemon 拉起)\n"), std::string::npos) << log();
}

TEST_F(HelperE2E, StartsServesFollowsTheConsoleAndStopsOnTerm) {
  // A list placed before the start must survive seeding: missing names are filled in, while an
  // existing file keeps its content.
  mkdirs(supportRoot + "/Quillon/geo");
  writeFile(supportRoot + "/Quillon/geo/geosite-r1-cn.txt", "the user's own list\n");
  startHelper();
  const std::string L = log();
  // Folders, seeds and the socket.
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ::lstat((runDir + "/providers").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::lstat((runDir + "/state").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto &s : kSeeds) EXPECT_EQ(::access((supportRoot + "/Quillon/geo/" + s).c_str(), F_OK), 0) << s;
  EXPECT_EQ(readFile(supportRoot + "/Quillon/geo/geosite-r1-cn.txt"), "the user's own list\n");
  EXPECT_EQ(L.find("⚠️⚠️ geo 目录"), std::string::npos);

  // Root is served whoever sits at the console.
  EXPECT_EQ(clientAs(0, sock, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");
  // The socket belongs to root with mode 0600, so the system itself turns this client away and the
  // helper never sees a request.
  EXPECT_NE(clientAs(65534, sock, R"({"cmd":"version"})").find("connect failed"), std::string::npos);

  // A user logs in at the console: the socket follows within about 2 s (0.2 s scaled).
  ASSERT_EQ(::chown(console.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(waitForLog("管理 socket 属主已跟随控制台用户 uid=65534", 3s)) << log();
  EXPECT_EQ(ownerOf(sock), 65534u);
  EXPECT_EQ(clientAs(65534, sock, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");

  // A stranger who can reach the socket (root opens it for the test) is refused by uid.
  ::chmod(sock.c_str(), 0666);
  std::string stranger = clientAs(65533, sock, R"({"cmd":"version"})");
  // The caller's pid differs on each run, so the reply is checked in two pieces, before and after
  // it.
  EXPECT_EQ(stranger.rfind("{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=65533(pid=", 0), 0u) << stranger;
  EXPECT_NE(
      stranger.find(
          "),而坐在这台机器跟前的是 uid=65534 —— 不是当前登录用户也不是 root,不许驱动隧道\",\"code\":\"unauthorized\"}\n"),
      std::string::npos)
      << stranger;

  // The login window: only root.
  ASSERT_EQ(::chown(console.c_str(), 0, 0), 0);
  ASSERT_TRUE(waitForLog("管理 socket 属主已跟随控制台用户 uid=0", 3s));
  ::chmod(sock.c_str(), 0666);
  std::string loginWindow = clientAs(65534, sock, R"({"cmd":"version"})");
  EXPECT_NE(loginWindow.find(
                "),但现在没有控制台登录用户(登录窗口/无人登录)—— 这种时候只接受 root\",\"code\":\"unauthorized\"}"),
            std::string::npos)
      << loginWindow;
  // The console cannot be read.
  ::unlink(console.c_str());
  std::string unreadable = clientAs(65534, sock, R"({"cmd":"version"})");
  EXPECT_NE(unreadable.find("而读不到当前控制台登录用户(stat " + console +
                            ": no such file or directory)—— 没法确认它是坐在这台机器跟前的人,这种时候只接受 root"),
            std::string::npos)
      << unreadable;
  EXPECT_EQ(clientAs(0, sock, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");

  // A document that is not an object is refused.
  std::string start = clientAs(0, sock, R"({"cmd":"start","config":"[]"})");
  // The request itself is well formed, with config given as a string. It is the text inside, an
  // array, that the start command turns down, after the command has been logged.
  EXPECT_EQ(start.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << start;
  EXPECT_TRUE(waitForLog("收到指令 start(调用方 uid=0 pid="));
  EXPECT_EQ(clientAs(0, sock, R"({"cmd":"nope"})"), "{\"ok\":false,\"error\":\"unknown cmd: nope\"}\n");

  // The debugging client says the same.
  FILE *ctl = ::popen(("'" + std::string(VESK_VESKCTL) + "' '" + sock + "' version").c_str(), "r");
  ASSERT_NE(ctl, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, ctl), nullptr);
  EXPECT_EQ(::pclose(ctl), 0);
  EXPECT_STREQ(line, "{\"ok\":true,\"data\":\"37\"}\n");

  EXPECT_EQ(stopHelper(), 0);
  EXPECT_NE(log().find("[vesk-helper] 收到退出信号,停子进程并清理\n"), std::string::npos);
}

TEST_F(HelperE2E, SixtyFourSlotsThenTheBusyReplyAtOnce) {
  startHelper();
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    int fd = connectRoot(sock);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // connect succeeds as soon as a connection is queued, before the helper accepts it. The pause
  // lets it take all 64; without it the next client might not meet a full house.
  std::this_thread::sleep_for(200ms);  // every silent connection holds its slot
  const auto t0 = std::chrono::steady_clock::now();
  int extra = connectRoot(sock);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(vesk::testkit::ReadAll(extra),
            "{\"ok\":false,\"error\":\"busy: 同时在线的连接已达上限 64,请稍后再试\",\"code\":\"busy\"}\n");
  // The scaled read deadline is 1.5 s, so an answer within 1 s cannot come from a silent client
  // having timed out and freed its slot.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ::close(extra);
  // The silent ones get their bad request when the (scaled) read deadline passes.
  std::string first = vesk::testkit::ReadAll(silent[0]);
  EXPECT_EQ(first.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << first;
  for (int fd : silent) ::close(fd);
  // The silent connections were opened at nearly the same moment, so their deadlines pass close
  // together. The pause gives the helper time to release the slots before a normal request is
  // tried.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clientAs(0, sock, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");
  EXPECT_EQ(stopHelper(), 0);
}

TEST_F(HelperE2E, RefusesToStartWhereRootWouldBeUnsafe) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::string message;  // {H}: the helper folder, {R}: the run folder
  } cases[] = {
      {"kernel missing", [this] { ::unlink((helperDir + "/quillon-core").c_str()); },
       "找不到同目录的 quillon-core({H}/quillon-core): lstat {H}/quillon-core: no such file or directory"},
      {"kernel writable by others", [this] { ::chmod((helperDir + "/quillon-core").c_str(), 0777); },
       "内核可执行文件 {H}/quillon-core 不可信,拒绝以 root 运行它: 组或其他用户可写"},
      {"kernel owned by a user", [this] { (void)!::chown((helperDir + "/quillon-core").c_str(), 65534, 0); },
       "内核可执行文件 {H}/quillon-core 不可信,拒绝以 root 运行它: 不是 root 所有(uid=65534)"},
      {"kernel is a link",
       [this] {
         ::rename((helperDir + "/quillon-core").c_str(), (helperDir + "/real-core").c_str());
         (void)!::symlink((helperDir + "/real-core").c_str(), (helperDir + "/quillon-core").c_str());
       },
       "内核可执行文件 {H}/quillon-core 不可信,拒绝以 root 运行它: 是符号链接"},
      {"kernel folder writable by others", [this] { ::chmod(helperDir.c_str(), 0777); },
       "内核可执行文件 {H}/quillon-core 不可信,拒绝以 root 运行它: 所在目录 {H} 不可信(不是 root 所有 / 别人可写 / 是符号链接)"},
      {"run folder writable by others",
       [this] {
         // SetUp leaves the run folder out, so it is made here before the start to meet the helper
         // with a mode open to others.
         mkdirs(runDir);
         ::chmod(runDir.c_str(), 0777);
       },
       "运行目录 {R} 不可信(不是 root 所有 / 别人可写 / 是符号链接),拒绝启动:小助手以 root 在里面写文件"},
      {"bad folder name", [this] { extraEnv = {"VESK_TEST_SUPPORT_DIR_NAME=-Quillon"}; },
       "编译期品牌参数不合法,拒绝启动: supportDirName=\"-Quillon\" 不合法:只许一层 ASCII "
       "名字(字母数字开头,其余字母数字或 . _ -,最长 64)"},
      {"bad kernel name", [this] { extraEnv = {"VESK_TEST_CORE_BIN_NAME=Quillon.core"}; },
       "编译期品牌参数不合法,拒绝启动: coreBinName=\"Quillon.core\" 不合法:只许小写字母、数字和 -(字母数字开头,最长 64)"},
      {"tool folder not absolute", [this] { extraEnv = {"VESK_TEST_TOOL_DIR=tools"}; },
       "测试构建拒绝启动:VESK_TEST_TOOL_DIR 必须设成绝对路径"},
  };
  // Each case gets a new folder tree, because arrange damages the one it works on. The order
  // matters: SetUp assigns new paths, extraEnv outlives it and is cleared by hand, and arrange
  // then reads the new paths through this.
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    extraEnv.clear();
    c.arrange();
    std::string message = c.message;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{H}", helperDir}, {"{R}", runDir}}) {
      // Repeats until the placeholder is gone, since a message can name the folder twice, as
      // "kernel missing" does. This runs after SetUp because the folder name changes with each
      // case.
      for (size_t at; (at = message.find(key)) != std::string::npos;) message.replace(at, key.size(), value);
    }
    Exit e = runToEnd({});
    EXPECT_EQ(e.status, 1) << c.name << "\n" << log();
    EXPECT_NE(log().find("[vesk-helper] " + message + "\n"), std::string::npos) << c.name << "\n" << log();
    // A refusal must come before the socket is created.
    EXPECT_NE(::access(sock.c_str(), F_OK), 0) << c.name;
  }
}

TEST_F(HelperE2E, AControlledFolderThatIsALinkIsLeftAlone) {
  mkdirs(runDir);
  ::chmod((supportRoot + "/Quillon").c_str(), 0755);
  // The link's target is open to everyone on purpose. Its mode must still be 0777 and it must hold
  // no seed file afterwards, which shows that the helper neither changed nor wrote anything
  // through the link, yet still serves requests.
  const std::string target = tmp + "/planted";
  mkdirs(target);
  ::chmod(target.c_str(), 0777);
  ASSERT_EQ(::symlink(target.c_str(), (supportRoot + "/Quillon/geo").c_str()), 0);
  startHelper();
  EXPECT_NE(log().find("⚠️ geo 名单目录 " + supportRoot + "/Quillon/geo 是一个符号链接(有人预置的)"), std::string::npos);
  EXPECT_NE(log().find("⚠️ geo 目录 " + supportRoot + "/Quillon/geo 不可信,跳过名单播种"), std::string::npos);
  struct stat st {};
  ::lstat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_NE(::access((target + "/geoip-r1-cn.txt").c_str(), F_OK), 0);
  EXPECT_EQ(clientAs(0, sock, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");
  EXPECT_EQ(stopHelper(), 0);
}

// With the real timings: a client that sends nothing is answered after 15 s.
TEST_F(HelperE2E, SilentClientIsAnsweredAfterTheRealReadDeadline) {
  startHelper(false);
  int fd = connectRoot(sock);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::string reply = vesk::testkit::ReadAll(fd);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << reply;
  // The helper's clock may start slightly before t0 is taken, so the bound sits one second below
  // the 15 s deadline.
  EXPECT_GE(waited, 14s);
  EXPECT_EQ(stopHelper(), 0);
}

}  // namespace
