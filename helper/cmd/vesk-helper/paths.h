/*
 * Declares the set of paths the helper works with, the function that fills it from four strings,
 * and the version text reported in status replies.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vesk {

// The helper's files, all derived from the build-time names.
struct Paths {
  std::string supportDirName;
  std::string coreBinName;
  // Lies in the folder of the helper's executable; the folders and files below it hang under
  // supportDir.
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
};

Paths BuildPaths(const std::string &supportRoot, const std::string &supportDirName,
                 const std::string &coreBinName, const std::string &helperExe);

// The lines -print-paths writes, in order.
std::vector<std::pair<std::string, std::string>> PrintablePaths(const Paths &p);

inline constexpr const char *kHelperVersion = "37";

}  // namespace vesk
