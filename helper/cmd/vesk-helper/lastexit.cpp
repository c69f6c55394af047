/*
 * Follows the kernel's start phase by reading its log in steps, and sorts an unrequested exit into
 * a code and a message for the user. readPhase keeps its offset and phase in a PhaseTracker under
 * that tracker's mutex; classifyExit is stateless and works from the wait status, readiness and
 * uptime it is given.
 */
#include "cmd/vesk-helper/lastexit.h"

#include "base/text.h"
#include "desktop/phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk {

std::string readPhase(PhaseTracker &t, const std::string &logPath) {
  std::lock_guard lock(t.phaseMu);
  if (t.phase == phase::kReady) return t.phase;
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Failures to open, stat or read return the last known phase, so a log that is briefly
  // unavailable doesn't reset progress.
  if (fd < 0) return t.phase;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return t.phase;
  }
  const int64_t size = st.st_size;
  // A file shorter than the offset was truncated or replaced, so reading restarts at its
  // beginning.
  if (size < t.logOff) t.logOff = 0;
  constexpr int64_t kBuf = 256 * 1024;
  std::vector<char> buf(kBuf);
  for (int round = 0; round < 16 && t.logOff < size; ++round) {
    const int64_t want = std::min(size - t.logOff, kBuf);
    int64_t got = 0;
    // pread may return less than asked, so the loop fills the buffer until end of file; got then
    // tells a full buffer from a partial one.
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(want - got), t.logOff + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return t.phase;
      }
      if (n == 0) break;
      got += n;
    }
    phase::Scan s = phase::ScanPhases(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (s.consumed > 0) {
      // Advances past the consumed bytes alone, so an unfinished last line is read again on the
      // next call.
      t.logOff += s.consumed;
    } else if (got < kBuf) {
      break;  // the line is not complete yet
    } else {
      t.logOff += kBuf;  // a whole buffer without a line feed is skipped
    }
    if (!s.phase.empty()) {
      t.phase = s.phase;
      if (t.phase == phase::kReady) break;
    }
  }
  ::close(fd);
  return t.phase;
}

ExitClass classifyExit(std::optional<int> waitStatus, bool ready, std::chrono::nanoseconds uptime) {
  using namespace std::chrono;
  // Whole seconds, halves away from zero.
  const int64_t ns = uptime.count();
  // Adding half a second before dividing rounds: 1.5 s becomes 2 and 1.4 s becomes 1. Negative
  // values are mirrored.
  const int64_t secs = ns >= 0 ? (ns + 500000000) / 1000000000 : -((-ns + 500000000) / 1000000000);
  const std::string up = FormatDuration(seconds(secs));
  const std::string stage = ready ? "运行中" : "启动阶段";
  if (!waitStatus) return {lastexit::kCoreCrashed, Fmt("内核意外退出(%s,读不到退出状态,已运行 %v)", {stage, up})};
  const int ws = *waitStatus;
  // The low seven bits hold the terminating signal: 0 means a normal exit and 0x7f marks a stopped
  // process, so neither is treated as a signal death.
  const int s = ws & 0x7f;
  if (s != 0 && s != 0x7f) {
    const std::string num = std::to_string(s);
    // Hangup, interrupt, kill and terminate usually come from outside, so they count as killed;
    // other signals count as a crash.
    if (s == 1 || s == 2 || s == 9 || s == 15) {
      return {
          lastexit::kCoreKilled,
          Fmt("内核被别的程序结束了(信号 %d %s,%s,已运行 %v):多半是在「活动监视器」里被强制退出、被安全软件结束,或者系统内存不足把它关掉了",
              {num, SignalDescription(s), stage, up})};
    }
    return {lastexit::kCoreCrashed, Fmt("内核崩溃了(信号 %d %s,%s,已运行 %v)", {num, SignalDescription(s), stage, up})};
  }
  // The exit code sits in bits 8 to 15: status 0x4b00 gives 75. A stopped status becomes -1 and
  // lands in the default case.
  const int code = s == 0x7f ? -1 : (ws >> 8) & 0xff;
  const std::string num = std::to_string(code);
  switch (code) {
    case 0:
      return {lastexit::kCoreKilled,
              Fmt("内核自己有序关停了,可不是我们让它停的(%s,已运行 %v):多半是别的程序给它发了结束信号", {stage, up})};
    case 2: return {lastexit::kCoreCrashed, Fmt("内核崩溃了(退出码 %d,内核运行时出错,%s,已运行 %v)", {num, stage, up})};
    case 75:
      return {lastexit::kTunCreateStuck,
              Fmt("建虚拟网卡卡住了(退出码 %d):多半是有别的软件正在装 / 卸虚拟网卡,等它装完或重启电脑再连", {num})};
    case 76:
      return {lastexit::kTunAddressConflict,
              Fmt("虚拟网卡要用的地址全被别的网卡占了(退出码 %d):多半是别的 VPN / 加速器开着,先断开它再连", {num})};
    default:
      // Readiness decides unlisted codes: after ready it is a crash, before it a refusal to start.
      if (ready) return {lastexit::kCoreCrashed, Fmt("内核意外退出(退出码 %d,运行中,已运行 %v)", {num, up})};
      return {lastexit::kCoreRefused,
              Fmt("内核没就绪就退出了(退出码 %d):多半是配置或系统环境不满足,原话见内核日志", {num})};
  }
}

}  // namespace vesk
