#pragma once

// Following the kernel's start phase in its log, and turning an end that
// nobody asked for into a last-exit code and message.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vesk {

// The last kernel exit that no stop asked for; only its starter's uid sees it.
struct ExitRecord {
  std::string Code;
  std::string Msg;
  std::string Owner;
  uint32_t UID = 0;
};

// Start-phase state of one launched kernel.
struct PhaseTracker {
  std::mutex phaseMu;
  std::string phase;   // "load-config" from the launch when the log is open
  int64_t logOff = 0;  // complete lines read up to here
};

// The current phase after reading what the log gained since the last call
// (at most 16 rounds of 256 KiB per call; tracking stops at "ready").
std::string readPhase(PhaseTracker &t, const std::string &logPath);

struct ExitClass {
  std::string code;
  std::string msg;
};

// waitStatus: the raw wait status, or none when it could not be read.
ExitClass classifyExit(std::optional<int> waitStatus, bool ready, std::chrono::nanoseconds uptime);

namespace lastexit {
inline constexpr const char *kCoreKilled = "core_killed";
inline constexpr const char *kCoreCrashed = "core_crashed";
inline constexpr const char *kCoreRefused = "core_refused";
inline constexpr const char *kTunCreateStuck = "tun_create_stuck";
inline constexpr const char *kTunAddressConflict = "tun_address_conflict";
}  // namespace lastexit

}  // namespace vesk
