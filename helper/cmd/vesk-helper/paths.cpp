/*
 * Builds the helper's file locations by joining a few base names with slashes, without touching
 * the disk, and lists a selection of them as name and value pairs for printing.
 */
#include "cmd/vesk-helper/paths.h"

namespace vesk {

namespace {
// Cuts at the last slash: "/a/b/helper" gives "/a/b", "/helper" gives "/", and a bare "helper"
// gives ".".
std::string dirOf(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

Paths BuildPaths(const std::string &supportRoot, const std::string &supportDirName,
                 const std::string &coreBinName, const std::string &helperExe) {
  Paths p;
  p.supportDirName = supportDirName;
  p.coreBinName = coreBinName;
  // The kernel binary is expected beside the helper's own executable, not under the support
  // folder: "/a/b/helper" with the name "core" gives "/a/b/core".
  p.coreBin = dirOf(helperExe) + "/" + coreBinName;
  p.supportDir = supportRoot + "/" + supportDirName;
  p.runDir = p.supportDir + "/run";
  p.sockPath = p.runDir + "/helper.sock";
  p.controlSock = p.runDir + "/control.sock";
  p.cfgPath = p.runDir + "/vesk-config.json";
  p.logPath = p.runDir + "/vesk-core.log";
  p.providersDir = p.runDir + "/providers";
  p.geoDir = p.supportDir + "/geo";
  // The order of assignments matters, as later paths extend earlier ones: stateDir must be set
  // before the two paths below.
  p.stateDir = p.runDir + "/state";
  p.fakeIPStateBase = p.stateDir + "/fakeip";
  p.tunStatePath = p.stateDir + "/tun-routes-darwin.json";
  p.proxyBackupPath = p.runDir + "/proxy-backup.json";
  p.proxyBypassBackupPath = p.runDir + "/proxy-bypass-backup.json";
  p.proxyOwnPath = p.runDir + "/proxy-ours.json";
  p.proxyLegacyMigratedPath = p.runDir + "/proxy-legacy-migrated";
  return p;
}

std::vector<std::pair<std::string, std::string>> PrintablePaths(const Paths &p) {
  return {{"helperVersion", kHelperVersion}, {"supportDirName", p.supportDirName},
          {"coreBinName", p.coreBinName},    {"coreBin", p.coreBin},
          {"runDir", p.runDir},              {"sockPath", p.sockPath},
          {"controlSock", p.controlSock},    {"cfgPath", p.cfgPath},
          {"logPath", p.logPath},            {"providersDir", p.providersDir},
          {"geoDir", p.geoDir},              {"stateDir", p.stateDir},
          {"fakeIPStateBase", p.fakeIPStateBase}, {"tunStatePath", p.tunStatePath},
          {"proxyBackupPath", p.proxyBackupPath}};
}

}  // namespace vesk
