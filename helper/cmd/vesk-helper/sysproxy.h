#pragma once

// The system proxy takeover (point the web and secure web proxies of every
// enabled service at the kernel's loopback port) and its release (write the
// user's settings back, switch off what is still ours).

#include "cmd/vesk-helper/bypass.h"
#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/proxyown.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk {

struct ProxyPlanItem {
  std::string service;
  std::vector<std::string> bypass;  // empty: the service's bypass list stays as it is
};

class SysProxy : public SystemProxy {
 public:
  struct ToolOut {
    std::string out;
    std::string error;  // empty on success
  };
  using PortAlive = std::function<bool(const std::string &host, const std::string &port)>;

  ProxyFiles files;
  // "networksetup" with its own limits (5 s, 8 s for the service list).
  std::function<ToolOut(const std::vector<std::string> &args)> networksetupFn;
  // One TCP connection attempt within 300 ms.
  PortAlive proxyPortAliveFn;

  Outcome ClearSystemProxy() override;
  Outcome SetSystemProxy(int port) override;

  // Empty on success, else the failure; nothing was changed when it fails.
  std::string setSystemProxy(int port);
  // Never fails; whatever stays undone keeps the ownership record for the next release.
  void clearSystemProxy();

  // Writes the backed-up settings back: whether there were entries; *failed
  // when some entry could not be written back (its backup stays).
  bool restoreUserProxy(bool *failed);
  std::vector<ProxyPlanItem> saveUserProxy(const std::function<bool(const std::string &, const std::string &)> &isOurs,
                                           std::string *err);
  std::string forEachNetworkService(bool includeDisabled, const std::function<void(const std::string &)> &fn);

 private:
  bool restoreBypass(const UserProxy &u);
  bool restoreEnabled(const UserProxy &u, const PortAlive &alive);
};

// A memo over an alive test: each host and port is asked once.
SysProxy::PortAlive memoPortAlive(const SysProxy::PortAlive &inner);

// One TCP connection attempt within the limit (a host with ":" in brackets).
bool ProxyPortAlive(const std::string &host, const std::string &port, std::chrono::milliseconds limit);

// The real takeover for this configuration, its tool runs through runTool.
std::shared_ptr<SysProxy> MakeSysProxy(const Config &cfg, const ToolRunner &runTool);

}  // namespace vesk
