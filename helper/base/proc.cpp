/*
 * Reads a process's start time and program path, through libproc on macOS and through /proc
 * elsewhere. The start time is in microseconds since the epoch on macOS and in clock ticks since
 * boot on Linux, so values compare only with others from the same system and, on Linux, the same
 * boot.
 */
#include "base/proc.h"

#include <unistd.h>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#else
#include <climits>
#include <fstream>
#include <sstream>
#endif

namespace vesk {

#ifdef __APPLE__

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  proc_bsdinfo info{};
  // The call returns the number of bytes filled in; anything but the full size means there is no
  // usable record.
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  if (info.pbi_status == SZOMB) return std::nullopt;
  return static_cast<uint64_t>(info.pbi_start_tvsec) * 1000000u + static_cast<uint64_t>(info.pbi_start_tvusec);
}

std::string ProcessExePath(pid_t pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, buf, sizeof buf) <= 0) return "";
  return buf;
}

#else

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream f(stat.substr(close + 1));
  std::string state;
  f >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // state is field 3; the start time is field 22.
  for (int i = 4; i <= 22; ++i) {
    // i is the number of the field being read, so after the last pass field holds number 22.
    if (!(f >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::string ProcessExePath(pid_t pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating zero; its return value is the length of the path.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

#endif

}  // namespace vesk
