// Start phases from the kernel log and the classification of unasked ends.

#include "cmd/vesk-helper/lastexit.h"
#include "desktop/phase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vesk {
namespace {

using namespace std::chrono;

// The last marker in a line decides, with no fall back to an earlier one: "ready" followed by an
// unknown "bogus" gives nothing. The phase must be a known lower-case word, set off from the
// marker by a blank and ended by white space or the end of the line, so "ready\r" counts while
// "ready." and "readyx" do not.
TEST(Phase, ParseTable) {
  struct Case {
    const char *line, *want;
  } cases[] = {
      {"2026/01/01 INFO [phase] load-config", "load-config"},
      {"[phase] ready", "ready"},
      {"[phase] prepare [phase] create-adapter extra", "create-adapter"},
      {"[phase] ready.", ""},
      {"[phase] readyx", ""},
      {"[phase] ready\r", "ready"},
      {"[phase] install-routes\tok", "install-routes"},
      {"[phase]ready", ""},
      {"[phase] Ready", ""},
      {"[phase] ready [phase] bogus", ""},
      {"no marker", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(phase::Parse(c.line), c.want) << c.line;
}

TEST(Phase, ScanCountsOnlyCompleteLines) {
  auto s = phase::ScanPhases("x [phase] prepare\ny [phase] create-adapter\nz [phase] ready");
  EXPECT_EQ(s.phase, "create-adapter");
  // The first line takes 18 bytes and the second 25, line feeds included. The unfinished third
  // line is left for a later scan, so its phase is not reported yet.
  EXPECT_EQ(s.consumed, 43);
  s = phase::ScanPhases("[phase] ready");
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.consumed, 0);
}

class ReadPhase : public ::testing::Test {
 protected:
  std::string dir, log;
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-phase-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/vesk-core.log";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Opens and closes the file on each call, so the bytes are in the file before the next readPhase
  // looks at it.
  void append(const std::string &s) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << s;
  }
};

TEST_F(ReadPhase, FollowsTheLogIncrementally) {
  PhaseTracker t;
  t.phase = "load-config";
  // A log that does not exist yet leaves the tracker's phase as it was.
  EXPECT_EQ(readPhase(t, dir + "/missing.log"), "load-config");
  append("INFO [phase] load-config\nINFO [phase] prepare\n");
  EXPECT_EQ(readPhase(t, log), "prepare");
  append("INFO [phase] create-adapter");  // no line feed yet
  EXPECT_EQ(readPhase(t, log), "prepare");
  append("\n");
  EXPECT_EQ(readPhase(t, log), "create-adapter");
  // A truncated log starts again from its beginning.
  { std::ofstream trunc(log, std::ios::trunc); }
  // The log held 74 bytes in three lines and now holds 24, less than what was already read.
  // Continuing from the old offset would miss this line.
  append("[phase] resolve-servers\n");
  EXPECT_EQ(readPhase(t, log), "resolve-servers");
  append("[phase] install-routes\n[phase] ready\n");
  EXPECT_EQ(readPhase(t, log), "ready");
  append("[phase] prepare\n");
  EXPECT_EQ(readPhase(t, log), "ready");  // tracking stops at ready
}

TEST_F(ReadPhase, ALongLineWithoutLineFeedIsSkippedInTheSameCall) {
  PhaseTracker t;
  // At 300 KiB the line is longer than one read buffer of 256 KiB, so no line feed turns up in the
  // first one. The reader has to move past it rather than wait.
  append(std::string(300 * 1024, 'x'));
  append("\n2026 INFO [phase] ready\n");
  EXPECT_EQ(readPhase(t, log), "ready");
}

TEST_F(ReadPhase, OneCallReadsAtMostSixteenBuffers) {
  PhaseTracker t;
  std::string chunk(256 * 1024 - 1, 'y');
  chunk += '\n';
  for (int i = 0; i < 17; ++i) append(chunk);
  append("[phase] ready\n");
  EXPECT_EQ(readPhase(t, log), "");
  // Each chunk fills one buffer exactly, line feed included. The first call stops after 16 of the
  // 17 chunks, at offset 4194304, and the second reaches the phase line.
  EXPECT_EQ(t.logOff, 16 * 256 * 1024);
  EXPECT_EQ(readPhase(t, log), "ready");
}

// Builds a wait status as the system lays it out: the exit code in bits 8 to 15 and zero in the
// low bits, so 75 becomes 0x4B00.
int exited(int code) { return (code & 0xff) << 8; }

// Expected texts also fix the rounding to whole seconds, halves upwards: 59.5 s reads 1m0s, 500 ms
// reads 1s and 499 ms reads 0s. Exit code 1 depends on readiness, being a refusal before it and a
// crash after it. The 0x80 bit is the core dump flag and must not disturb the signal number; a
// stopped status is neither an exit nor a death by signal and shows as -1.
TEST(ClassifyExit, Table) {
  struct Case {
    std::optional<int> status;
    bool ready;
    nanoseconds up;
    const char *code;
    const char *msg;
  } cases[] = {
      {SIGKILL, true, seconds(45), "core_killed",
       "内核被别的程序结束了(信号 9 killed,运行中,已运行 45s):多半是在「活动监视器」里被强制退出、被安全软件结束,或者系统内存不足把它关掉了"},
      {SIGTERM, false, milliseconds(59500), "core_killed",
       "内核被别的程序结束了(信号 15 terminated,启动阶段,已运行 1m0s):多半是在「活动监视器」里被强制退出、被安全软件结束,或者系统内存不足把它关掉了"},
      {SIGHUP, true, seconds(1), "core_killed",
       "内核被别的程序结束了(信号 1 hangup,运行中,已运行 1s):多半是在「活动监视器」里被强制退出、被安全软件结束,或者系统内存不足把它关掉了"},
      {SIGSEGV | 0x80, true, seconds(3723), "core_crashed",
       "内核崩溃了(信号 11 segmentation fault,运行中,已运行 1h2m3s)"},
      {exited(0), true, seconds(240), "core_killed",
       "内核自己有序关停了,可不是我们让它停的(运行中,已运行 4m0s):多半是别的程序给它发了结束信号"},
      {exited(2), false, seconds(3), "core_crashed", "内核崩溃了(退出码 2,内核运行时出错,启动阶段,已运行 3s)"},
      {exited(75), false, seconds(3), "tun_create_stuck",
       "建虚拟网卡卡住了(退出码 75):多半是有别的软件正在装 / 卸虚拟网卡,等它装完或重启电脑再连"},
      {exited(76), true, seconds(3), "tun_address_conflict",
       "虚拟网卡要用的地址全被别的网卡占了(退出码 76):多半是别的 VPN / 加速器开着,先断开它再连"},
      {exited(1), false, seconds(2), "core_refused",
       "内核没就绪就退出了(退出码 1):多半是配置或系统环境不满足,原话见内核日志"},
      {exited(1), true, milliseconds(2400), "core_crashed", "内核意外退出(退出码 1,运行中,已运行 2s)"},
      {0x7f | (SIGSTOP << 8), false, seconds(5), "core_refused",
       "内核没就绪就退出了(退出码 -1):多半是配置或系统环境不满足,原话见内核日志"},
      {std::nullopt, true, milliseconds(500), "core_crashed", "内核意外退出(运行中,读不到退出状态,已运行 1s)"},
      {std::nullopt, false, milliseconds(499), "core_crashed", "内核意外退出(启动阶段,读不到退出状态,已运行 0s)"},
  };
  for (const auto &c : cases) {
    ExitClass e = classifyExit(c.status, c.ready, c.up);
    EXPECT_EQ(e.code, c.code) << c.msg;
    EXPECT_EQ(e.msg, c.msg);
  }
}

}  // namespace
}  // namespace vesk
