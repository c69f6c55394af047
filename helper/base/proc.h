#pragma once

// What identifies a running process: its start time (so a reused pid never
// passes for it) and the program it runs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// The start time of a live process in the system's own unit; nothing when the
// process is gone or is a zombie.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// The path of the program a process runs; empty when it cannot be read.
std::string ProcessExePath(pid_t pid);

}  // namespace vesk
