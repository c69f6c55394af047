/*
 * Builds a Daemon whose system hooks answer from plain fields, so a test changes what the daemon
 * sees by editing a set or a pair. The hooks hold one shared mutex while they read, and the port
 * hook also records each port asked about, in order.
 */
#pragma once

// A daemon whose folders, ports and TUN pick are scripted, for the filter.

#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/inject.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::wltest {

inline const char *kSupportRoot = "/Library/Application Support";

struct FilterFixture {
  std::set<std::string> trusted;
  std::set<int> busy;
  std::vector<int> tried;
  std::pair<std::string, std::string> tun{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"};
  std::mutex mu;
  // Declared last so that it is destroyed first, while the sets, the pair and the mutex its hooks
  // reach through this still exist.
  Daemon d;

  FilterFixture() : d(makeConfig(), Sys{}) {
    d.sys.trustedRootDir = [this](const std::string &p) {
      std::lock_guard lock(mu);
      return trusted.count(p) != 0;
    };
    d.sys.loopbackPortFree = [this](int port) {
      std::lock_guard lock(mu);
      tried.push_back(port);
      return busy.count(port) == 0;
    };
    d.sys.pickTunAddrs = [this] {
      std::lock_guard lock(mu);
      return tun;
    };
    TrustAll();
  }
  static Config makeConfig() {
    Config c;
    c.paths = BuildPaths(kSupportRoot, "Quillon", "quillon-core", "/Library/PrivilegedHelperTools/vesk-helper");
    return c;
  }
  void TrustAll() {
    const Paths &p = d.cfg.paths;
    trusted = {p.providersDir, p.geoDir, p.stateDir};
  }
  const Paths &paths() const { return d.cfg.paths; }
};

}  // namespace vesk::wltest
