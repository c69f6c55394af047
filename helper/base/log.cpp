/*
 * Formats one timestamped line for each message and hands it to a replaceable sink. A single mutex
 * covers both the delivery and the swap, so lines from several threads do not mix and a sink is
 * not replaced while it runs.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vesk {

namespace {

std::mutex sinkMu;

void writeStderr(const std::string &line) {
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogSink &sink() {
  static LogSink s = writeStderr;
  return s;
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += " [vesk-helper] ";
  line += message;
  line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  // The sink runs with the mutex held, so it must not call Log or SetLogSink itself.
  std::lock_guard lock(sinkMu);
  sink()(line);
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  LogSink old = std::move(sink());
  sink() = s ? std::move(s) : LogSink(writeStderr);
  return old;
}

}  // namespace vesk
