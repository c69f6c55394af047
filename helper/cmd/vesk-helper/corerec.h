#pragma once

// The record of the kernel this helper launched: its pid, its start time and
// the program it runs. Written (atomically, root only) while the kernel is
// still held before it runs, removed when the kernel has been reaped; a helper
// that starts and finds it can end a kernel that an earlier helper left
// behind, whatever mode it ran in and however far its start had come.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

struct CoreRecord {
  int64_t pid = 0;
  uint64_t start = 0;  // the process's start time (ProcessStartTime)
  std::string exe;     // the program launched
  bool operator==(const CoreRecord &) const = default;
};

// Empty on success, else the error text.
std::string SaveCoreRecord(const std::string &path, const CoreRecord &rec);
// None and no error when there is no record; *err when one cannot be read.
std::optional<CoreRecord> LoadCoreRecord(const std::string &path, std::string *err);
// Removes the record when it names this pid (or, with pid 0, whatever it names).
void RemoveCoreRecord(const std::string &path, int64_t pid = 0);

}  // namespace vesk
