#include "e2e_kit.h"

#include "core/host_methods.h"
#include "kernel_config.h"
#include "node.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace e2e {

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls with WNOHANG because waitpid has no timeout of its own. A true result also means the child
// has been reaped, so its pid must not be signalled afterwards.
bool waitExit(pid_t pid, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

namespace {

// A connected socket to the helper, or -1.
int connectTo(const std::string &socketPath) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for the closing NUL, so it is refused here instead
  // of being cut to a different path.
  if (socketPath.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one line and reads everything up to the helper's close into `out`
// (a string or a pipe), using only system calls: it also runs in a forked child.
void exchange(int fd, const std::string &line, std::string *reply, int pipeOut) {
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  // The half-close above marks the end of the request. The loop then runs until the peer closes,
  // so it blocks for as long as the helper keeps the connection open.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (reply != nullptr) reply->append(buf, static_cast<size_t>(n));
    if (pipeOut >= 0) (void)!::write(pipeOut, buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string helperCommand(const std::string &socketPath, const std::string &json, uid_t asUid) {
  // Built before the fork, so the child allocates nothing: connectTo and exchange use only the
  // stack and system calls when `reply` is null.
  const std::string line = json + "\n";
  if (asUid == 0) {
    const int fd = connectTo(socketPath);
    if (fd < 0) return {};
    std::string reply;
    exchange(fd, line, &reply, -1);
    ::close(fd);
    return reply;
  }
  // The helper reads the caller's uid from the socket: connect from a child
  // that has dropped to that user.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go first, since after setresuid the process may no longer change them. Any
    // failure exits, so the command is never sent under root's identity by mistake.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(asUid, asUid, asUid) != 0 || ::setresuid(asUid, asUid, asUid) != 0)
      _exit(3);
    const int fd = connectTo(socketPath);
    if (fd < 0) _exit(4);
    exchange(fd, line, nullptr, p[1]);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(0);
  }
  ::close(p[1]);
  // With the parent's write end closed, the read below sees end of file once the child exits.
  // After a failed fork it sees it at once, and the reply is empty.
  std::string reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
  return reply;
}

QJsonObject parseObject(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

Stack::Stack() {
  char tmpl[] = "/tmp/qe-XXXXXX";
  // mkdtemp creates the directory with mode 0700. The chmod opens it so that a helperCommand child
  // running as another user can pass through to the socket.
  dir_ = ::mkdtemp(tmpl);
  ::chmod(dir_.c_str(), 0755);
  namespace fs = std::filesystem;
  support_ = dir_ + "/r/Library/Application Support";
  fs::create_directories(support_);
  // create_directories is subject to the umask, so each level gets its mode set explicitly.
  for (const std::string &d : {dir_ + "/r", dir_ + "/r/Library", support_}) ::chmod(d.c_str(), 0755);
  bin_ = dir_ + "/bin";
  fs::create_directories(bin_);
  ::chmod(bin_.c_str(), 0755);
  fs::copy_file(VESK_HELPER_TESTBUILD, bin_ + "/vesk-helper");
  fs::copy_file(QUILLON_CORE_BIN, bin_ + "/quillon-core");
  ::chmod((bin_ + "/vesk-helper").c_str(), 0755);
  ::chmod((bin_ + "/quillon-core").c_str(), 0755);
  fs::create_directories(dir_ + "/sys");
  ::chmod((dir_ + "/sys").c_str(), 0755);
  std::ofstream(dir_ + "/console").flush();
  root_ = std::make_unique<fakesys::Root>(dir_ + "/sys");
  root_->save(fakesys::typicalMac());
  // Probes take a while, so a round in the tunnel is seen running.
  root_->setCoreScript({{"probe_sleep_ms", 300}});
}

Stack::~Stack() {
  freeSlots();
  // Has to precede remove_all: stopHelper finds the last kernel's pid through root_, whose folder
  // lies inside dir_.
  stopHelper();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Stack::start(std::string *error) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string s(*e);
    // Drops VESK_ settings inherited from the caller's shell, so the helper sees just the ones
    // added below.
    if (s.rfind("VESK_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("VESK_FAKESYS=" + dir_ + "/sys");
  env.push_back("VESK_TEST_SUPPORT_ROOT=" + support_);
  env.push_back(std::string("VESK_TEST_TOOL_DIR=") + FAKESYS_TOOL_DIR);
  env.push_back("VESK_TEST_CONSOLE=" + dir_ + "/console");
  env.push_back("VESK_TEST_TIME_SCALE=0.2");
  // envp points into the strings of env, so env must be complete first: another push_back could
  // move them.
  std::vector<char *> envp;
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = bin_ + "/vesk-helper";
  char *argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir_ + "/helper.log";
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so fd 1 is already the log when it is copied to
  // fd 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Stored before the wait, so a helper that never gets ready is still ended by stopHelper.
  helperPid_ = pid;
  const bool up = pid > 0 && waitUntil([this] { return helperLog().find("小助手就绪") != std::string::npos; }, 30000);
  if (!up && error != nullptr) *error = helperLog();
  return up;
}

void Stack::stopHelper() {
  if (helperPid_ <= 0) return;
  ::kill(helperPid_, SIGTERM);
  if (!waitExit(helperPid_, 20000)) {
    ::kill(helperPid_, SIGKILL);
    waitExit(helperPid_, 5000);
  }
  helperPid_ = -1;
  // A kernel the helper could not end must not outlive the test.
  const int core = kernelPid();
  // The `core > 0` test matters: kernelPid() gives -1 when nothing was launched, and kill(-1, ...)
  // would signal every process root can reach.
  if (core > 0 && ::kill(core, 0) == 0) ::kill(core, SIGKILL);
}

std::string Stack::helperLog() const { return slurp(dir_ + "/helper.log"); }

void Stack::setConsoleUser(uid_t uid) { (void)!::chown((dir_ + "/console").c_str(), uid, uid); }

bool Stack::takeAllSlots() {
  // The helper holds each connection until its request comes or its read
  // deadline passes; 64 are all it serves at once.
  while (slots_.size() < 64) {
    // On failure the connections taken so far stay in slots_ until freeSlots().
    const int fd = connectTo(socketPath());
    if (fd < 0) return false;
    slots_.push_back(fd);
  }
  // connect() succeeds as soon as the connection is queued, before the helper accepts it, so the
  // busy answer is polled for rather than expected at once.
  return waitUntil(
      [this] {
        return helperCommand(socketPath(), R"({"cmd":"version"})").find("\"code\":\"busy\"") != std::string::npos;
      },
      2000);
}

void Stack::freeSlots() {
  for (int fd : slots_) ::close(fd);
  slots_.clear();
}

int Stack::kernelPid() const {
  const fakesys::json launches = root_->coreLaunches();
  if (!launches.is_array() || launches.empty()) return -1;
  return launches.back().value("pid", -1);
}

std::vector<std::string> Stack::kernelRequests() const {
  std::vector<std::string> out;
  for (const auto &r : root_->coreRequests()) out.push_back(r.dump());
  return out;
}

HostSide::HostSide(const QString &socketPath, const QString &rulesetDir) {
  quillon::VpnRelayOptions o;
  o.helperSocket = socketPath;
  o.clientName = QStringLiteral("Quillon");
  o.rulesetDir = rulesetDir;
  // The same factor the helper gets in VESK_TEST_TIME_SCALE; change the two together.
  o.scale(0.2);
  standIn.appVersionName = QStringLiteral("0.1.0");
  standIn.appVersionCode = 100;
  quillon::installStandInServices(endpoint, standIn);
  // The relay and the app side are given endpoint and standIn, which are declared before them and
  // so are destroyed after them.
  relay = std::make_unique<quillon::VpnRelay>(endpoint, o, &standIn);
  app = std::make_unique<quillon::hosttest::AppSide>(endpoint);
}

Answer HostSide::call(QStringView method, const HostValue &args, int timeoutMs) {
  return app->call(quillon::host::kVpnChannel, method, args, timeoutMs);
}

std::shared_ptr<Answer> HostSide::send(QStringView method, const HostValue &args) {
  return app->send(quillon::host::kVpnChannel, method, args);
}

QString appConfig(int selected) {
  // The road tests switch to and probe these nodes by name, so renaming one here breaks them.
  const QList<quillon::ProxyNode> nodes{
      {QStringLiteral("HK 1"), QStringLiteral("trojan://secret@192.0.2.10:8443?sni=hk.example#HK%201")},
      {QStringLiteral("JP 2"), QStringLiteral("trojan://secret@192.0.2.20:8444?sni=jp.example#JP%202")}};
  return quillon::KernelConfig::buildMulti(nodes, selected, QString());
}

}  // namespace e2e
