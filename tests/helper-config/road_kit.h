#pragma once

// The real helper as root through its socket, with the stand-in kernel and
// tools on a simulated machine: requests as any uid, and a fixture that starts
// the helper on a typical Mac and reads its status.

#include "restore_kit.h"
#include "standin_kit.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

namespace roadkit {

using fakesys::json;
using fakesys::Machine;
using namespace std::chrono_literals;

// One request as uid (a child drops root to be that user), the reply line.
inline std::string ask(uid_t uid, const std::string &sock, const json &request) {
  const std::string req = request.dump();
  int p[2];
  if (::pipe(p) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) _exit(4);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(p[1], buf, static_cast<size_t>(n));
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

inline json parsed(const std::string &reply) {
  json j = json::parse(reply, nullptr, false);
  return j.is_discarded() ? json{{"unparsed", reply}} : j;
}

class Road : public ::testing::Test {
 protected:
  restorekit::TempDir tmp;
  fakesys::Root root{tmp.path("sys")};
  std::string support, runDir, snap, bin, helperBin, console, helperLog, sock;
  std::string appDoc;
  pid_t helper = -1;
  Machine before;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    ::mkdir(tmp.path("sys").c_str(), 0755);
    support = tmp.path("root/Library/Application Support");
    runDir = support + "/Quillon/run";
    std::filesystem::create_directories(support);
    for (const std::string &d : {tmp.path("root"), tmp.path("root/Library"), support}) ::chmod(d.c_str(), 0755);
    snap = runDir + "/state/tun-routes-darwin.json";
    sock = runDir + "/helper.sock";
    bin = tmp.path("bin");
    ::mkdir(bin.c_str(), 0755);
    helperBin = bin + "/vesk-helper";
    std::filesystem::copy_file(VESK_HELPER_TESTBUILD, helperBin);
    std::filesystem::copy_file(QUILLON_CORE_BIN, bin + "/quillon-core");
    ::chmod(helperBin.c_str(), 0755);
    ::chmod((bin + "/quillon-core").c_str(), 0755);
    console = tmp.path("console");
    restorekit::writeFile(console, "", 0644);
    helperLog = tmp.path("helper.log");
    root.save(fakesys::typicalMac());
    before = root.load();
    appDoc = restorekit::readFile(VESK_WL_DATA "/app_kernel_config.json");
    ASSERT_FALSE(appDoc.empty());
    startHelper();
  }
  void TearDown() override {
    if (helper > 0) {
      ::kill(helper, SIGKILL);
      kit::waitExit(helper);
    }
    for (const json &l : root.coreLaunches()) {
      if (l.contains("pid") && l["pid"].is_number_integer()) ::kill(l["pid"].get<int>(), SIGKILL);
    }
    if (HasFailure()) std::fprintf(stderr, "%s\n", log().c_str());
  }

  // The roads check whole restores: a loaded machine must not cut a sweep short.
  // A road whose tools hang wants the short budget back.
  virtual std::vector<std::string> helperEnv() const { return {"VESK_TEST_SWEEP_BUDGET_MS=20000"}; }

  void startHelper() {
    // A helper started again appends to the same log: wait for its own ready line.
    const size_t readyBefore = readyLines();
    helper = kit::spawnTestHelper(helperBin, root.dir(), support, FAKESYS_TOOL_DIR, console, helperLog, helperEnv());
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(kit::waitFor([&] { return readyLines() > readyBefore; }, 30s)) << log();
  }
  std::string log() { return kit::slurp(helperLog); }
  size_t readyLines() {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find("小助手就绪"); at != std::string::npos; at = l.find("小助手就绪", at + 1)) ++n;
    return n;
  }
  bool logHas(const std::string &s) { return log().find(s) != std::string::npos; }

  json cmd(const json &request, uid_t uid = 0) { return parsed(ask(uid, sock, request)); }
  json start(const std::string &config, uid_t uid = 0) {
    return cmd({{"cmd", "start"}, {"config", config}, {"client", "Quillon"}}, uid);
  }
  json status(uid_t uid = 0) { return cmd({{"cmd", "status"}}, uid); }
  bool waitStatus(const std::string &word, uid_t uid = 0, std::chrono::milliseconds limit = 20s) {
    return kit::waitFor([&] { return status(uid).value("status", "") == word; }, limit);
  }
  bool waitReady(uid_t uid = 0) {
    return kit::waitFor([&] { return status(uid).value("phase", "") == "ready"; }, 20s);
  }
  // The simulated machine as the user sees it, without the interfaces' volatile owner fields.
  bool machineBack() {
    return kit::waitFor([&] { return root.load() == before; }, 10s);
  }
  void consoleIs(uid_t uid) {
    ASSERT_EQ(::chown(console.c_str(), uid, uid), 0);
    ASSERT_TRUE(
        kit::waitFor([&] { return logHas("管理 socket 属主已跟随控制台用户 uid=" + std::to_string(uid)); }, 5s));
  }
};

}  // namespace roadkit
