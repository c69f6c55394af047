/*
 * Derives the helper's file layout from a root and two names, checks those names, and rescales the
 * timings. BuildPaths joins the names as they are given, so CheckBuildNames has to come first if a
 * bad name is to be rejected before it becomes part of a path. Nothing here touches the file
 * system.
 */
#include "cmd/vesk-helper/config.h"

#include "base/files.h"
#include "base/text.h"

#include <cmath>

namespace vesk {

Paths BuildPaths(const std::string &supportRoot, const std::string &supportDirName, const std::string &coreBinName,
                 const std::string &helperExe) {
  Paths p;
  p.supportDirName = supportDirName;
  p.coreBinName = coreBinName;
  p.helperExe = helperExe;
  // The kernel is expected beside the helper's own executable, not under the support root:
  // "/opt/x/helper" with the name "core" gives "/opt/x/core".
  p.coreBin = JoinPath(DirName(helperExe), coreBinName);
  p.supportDir = JoinPath(supportRoot, supportDirName);
  p.runDir = p.supportDir + "/run";
  p.sockPath = p.runDir + "/helper.sock";
  p.controlSock = p.runDir + "/control.sock";
  p.cfgPath = p.runDir + "/vesk-config.json";
  p.logPath = p.runDir + "/vesk-core.log";
  p.providersDir = p.runDir + "/providers";
  p.geoDir = p.supportDir + "/geo";
  p.stateDir = p.runDir + "/state";
  p.fakeIPStateBase = p.stateDir + "/fakeip";
  p.tunStatePath = p.stateDir + "/tun-routes-darwin.json";
  p.proxyBackupPath = p.runDir + "/proxy-backup.json";
  p.proxyBypassBackupPath = p.runDir + "/proxy-bypass-backup.json";
  p.proxyOwnPath = p.runDir + "/proxy-ours.json";
  p.proxyLegacyMigratedPath = p.runDir + "/proxy-legacy-migrated";
  // This must keep the same tail as tunStatePath, with "*" in place of the folder name. It
  // therefore matches our own snapshot too, which the reader of the list has to skip.
  p.foreignTunSnapshotGlob = JoinPath(supportRoot, "*/run/state/tun-routes-darwin.json");
  p.coreRecordPath = p.runDir + "/vesk-core-pid.json";
  return p;
}

// A chosen subset in a fixed order: a field added to Paths does not show up here by itself.
std::vector<std::pair<std::string, std::string>> PrintablePaths(const Paths &p) {
  return {{"helperVersion", kHelperVersion},
          {"supportDirName", p.supportDirName},
          {"coreBinName", p.coreBinName},
          {"coreBin", p.coreBin},
          {"runDir", p.runDir},
          {"sockPath", p.sockPath},
          {"controlSock", p.controlSock},
          {"cfgPath", p.cfgPath},
          {"logPath", p.logPath},
          {"providersDir", p.providersDir},
          {"geoDir", p.geoDir},
          {"stateDir", p.stateDir},
          {"fakeIPStateBase", p.fakeIPStateBase},
          {"tunStatePath", p.tunStatePath},
          {"proxyBackupPath", p.proxyBackupPath}};
}

Timings Timings::Scaled(double f) const {
  // Rounds to the nearest millisecond, so a small factor can bring a timing to zero: 300 ms times
  // 0.001 is 0.3 and becomes 0.
  auto s = [f](ms v) { return ms(static_cast<long long>(std::llround(static_cast<double>(v.count()) * f))); };
  Timings t = *this;
  // A new timing has to be added to this list as well; left out, it would keep its unscaled value
  // in the copy.
  for (ms *v : {&t.gateWait,         &t.cleanupGateWait,     &t.termWait,
                &t.killWait,         &t.sweepBudget,         &t.shutdownBudget,
                &t.shutdownReserve,  &t.shutdownGateWaitCap, &t.shutdownMinTermWait,
                &t.shutdownKillWait, &t.requestRead,         &t.replyWrite,
                &t.busyWrite,        &t.ownerRefresh,        &t.netstat,
                &t.networksetup,     &t.networksetupList,    &t.portProbe,
                &t.controlShort,     &t.controlLong,         &t.controlIdle}) {
    *v = s(*v);
  }
  return t;
}

namespace {
// Compares ASCII ranges directly, so the answer doesn't change with the locale as that of isalnum
// can.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ValidSupportDirName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (alnum(c)) continue;
    // Punctuation is barred from the first place, which rules out ".", ".." and names that look
    // like options. As "/" is not accepted anywhere, the name stays a single path level: "a.b"
    // passes, ".a" fails.
    if (i > 0 && (c == '-' || c == '.' || c == '_')) continue;
    return false;
  }
  return true;
}

// Narrower than the folder rule: capitals, dots and underscores are refused, so "core-1" passes
// while "Core" and "core.1" fail.
bool ValidCoreBinName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (i > 0 && c == '-') continue;
    return false;
  }
  return true;
}

// Only the first failure is reported; when both names are bad, the kernel name's fault shows up
// after the folder name is corrected.
std::string CheckBuildNames(const std::string &supportDirName, const std::string &coreBinName) {
  std::string why;
  if (!ValidSupportDirName(supportDirName)) {
    why = "supportDirName=" + Quote(supportDirName) +
          " 不合法:只许一层 ASCII 名字(字母数字开头,其余字母数字或 . _ -,最长 64)";
  } else if (!ValidCoreBinName(coreBinName)) {
    why = "coreBinName=" + Quote(coreBinName) + " 不合法:只许小写字母、数字和 -(字母数字开头,最长 64)";
  }
  if (why.empty()) return "";
  return "编译期品牌参数不合法,拒绝启动: " + why;
}

}  // namespace vesk
