#pragma once

// Small aids shared by the helper's tests.

#include "base/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesk::testkit {

// Catches the helper's log lines for as long as it lives.
class LogCatcher {
 public:
  LogCatcher() {
    prev_ = SetLogSink([this](const std::string &line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCatcher() { SetLogSink(prev_); }
  // Messages without the date, time and prefix.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto &l : lines_) {
      auto at = l.find("[vesk-helper] ");
      std::string m = at == std::string::npos ? l : l.substr(at + 14);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  bool Has(const std::string &message) {
    for (const auto &m : Messages())
      if (m == message) return true;
    return false;
  }
  bool HasPrefix(const std::string &prefix) {
    for (const auto &m : Messages())
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vesk::testkit
