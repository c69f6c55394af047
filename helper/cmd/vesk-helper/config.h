#pragma once

// What the helper is built with: its names, the paths that follow from them,
// the tools it may run, and its timings.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

inline constexpr const char *kHelperVersion = "37";
inline constexpr int kMaxConcurrentConns = 64;
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

// The helper's files, all derived from the support root and the build-time names.
struct Paths {
  std::string supportDirName;
  std::string coreBinName;
  std::string helperExe;
  std::string coreBin;
  std::string supportDir;
  std::string runDir;
  std::string sockPath;
  std::string controlSock;
  std::string cfgPath;
  std::string logPath;
  std::string providersDir;
  std::string geoDir;
  std::string stateDir;
  std::string fakeIPStateBase;
  std::string tunStatePath;
  std::string proxyBackupPath;
  std::string proxyBypassBackupPath;
  std::string proxyOwnPath;
  std::string proxyLegacyMigratedPath;
  std::string foreignTunSnapshotGlob;
  // The kernel this helper launched (pid and what identifies that process),
  // written before the kernel runs, so a helper that dies never loses it.
  std::string coreRecordPath;
};

inline constexpr const char *kLegacyTunDNSAddr = "172.18.0.1";

Paths BuildPaths(const std::string &supportRoot, const std::string &supportDirName, const std::string &coreBinName,
                 const std::string &helperExe);

// The lines -print-paths writes, in order.
std::vector<std::pair<std::string, std::string>> PrintablePaths(const Paths &p);

// The macOS tools; every path the helper may run. A build may have them
// switched off (the production build on a system that lacks them).
struct Tools {
  std::string networksetup;
  std::string route;
  std::string netstat;
  std::string ifconfig;
  bool enabled = true;
  std::string disabledReason;
  bool Lists(const std::string &program) const {
    return program == networksetup || program == route || program == netstat || program == ifconfig;
  }
};

struct Timings {
  using ms = std::chrono::milliseconds;
  ms gateWait{55000};            // a start waits this long for the gate
  ms cleanupGateWait{70000};     // the crash cleanup after an unasked end
  ms termWait{25000};            // graceful stop: TERM, then KILL
  ms killWait{5000};
  ms sweepBudget{20000};         // crash cleanup budget
  ms shutdownBudget{38000};
  ms shutdownReserve{20000};
  ms shutdownGateWaitCap{8000};
  ms shutdownMinTermWait{2000};
  ms shutdownKillWait{1500};
  ms requestRead{15000};
  ms replyWrite{10000};
  ms busyWrite{2000};
  ms ownerRefresh{2000};
  ms netstat{3000};
  ms networksetup{5000};
  ms networksetupList{8000};
  ms portProbe{300};
  ms controlShort{8000};
  ms controlLong{90000};
  ms controlIdle{30000};

  // Every timing multiplied by f (tests run the long waits faster).
  Timings Scaled(double f) const;
};

struct Config {
  Paths paths;
  Tools tools;
  std::string consolePath;
  Timings timings;
};

// A folder name: 1-64 characters of A-Z a-z 0-9, and - . _ except first.
bool ValidSupportDirName(const std::string &name);
// A file name: 1-64 characters of a-z 0-9, and - except first.
bool ValidCoreBinName(const std::string &name);
// Empty when both names pass, else the fatal message.
std::string CheckBuildNames(const std::string &supportDirName, const std::string &coreBinName);

}  // namespace vesk
