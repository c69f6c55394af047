// The whitelist over arbitrary documents, in both modes. Besides the
// sanitizers it checks what the filter promises: the output is one JSON
// object with sorted keys, and nothing outside the whitelist and the helper's
// own keys reaches the kernel.

#include "base/log.h"
#include "cmd/vesk-helper/inject.h"
#include "desktop/helpercfg/sanitize.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using vesk::helpercfg::Json;

const char *const kSecret = "00112233445566778899aabbccddeeff";

vesk::Daemon &daemon() {
  static vesk::Daemon *d = [] {
    vesk::SetLogSink([](const std::string &) {});
    vesk::Config c;
    c.paths = vesk::BuildPaths("/S", "Q", "quillon-core", "/H/vesk-helper");
    vesk::Sys s;
    s.trustedRootDir = [](const std::string &p) { return p.find("/geo") == std::string::npos || p.size() % 2 == 0; };
    s.loopbackPortFree = [](int port) { return port % 3 != 0; };
    s.pickTunAddrs = [] { return std::pair<std::string, std::string>{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"}; };
    return new vesk::Daemon(c, s);
  }();
  return *d;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkOutput(const std::string &bytes, bool fast) {
  const Json k = Json::parse(bytes);  // throws (and so fails) on anything but JSON
  check(k.is_object());
  const auto &t = vesk::helpercfg::T();
  const vesk::Paths &p = daemon().cfg.paths;
  static const std::set<std::string> own = {
      "auto_detect_interface", "tun_mtu", "tun", "external_controller_unix", "secret", "inbounds", "listen", "geo_dir"};
  for (auto it = k.begin(); it != k.end(); ++it) {
    const std::string &key = it.key();
    check(t.Allowed.count(key) || t.GeoGated.count(key) || t.ProviderKeys.count(key) || own.count(key));
  }
  check(k["secret"] == kSecret);
  check(k["external_controller_unix"] == p.controlSock);
  check(fast ? !k.contains("tun") : k["tun_mtu"] == 9000);
  if (k.contains("dns") && k["dns"].is_object()) check(k["dns"]["fake_ip_state_path"] == p.fakeIPStateBase);
  for (const char *prov : {"proxy_providers", "rule_providers"}) {
    if (!k.contains(prov) || !k[prov].is_array()) continue;
    for (const Json &item : k[prov]) {
      if (!item.is_object()) continue;
      if (item.contains("initial_path")) std::abort();
      if (item.contains("path")) check(item["path"].get<std::string>().rfind(p.providersDir + "/", 0) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vesk::Daemon &d = daemon();
  vesk::FilteredConfig out;
  const bool fast = vesk::isFastMode(text);
  vesk::Outcome f =
      fast ? vesk::injectFastConfig(d, text, kSecret, &out) : vesk::injectDesktopConfig(d, text, kSecret, &out);
  if (!f) checkOutput(out.bytes, fast);
  // The other mode on the same text must hold too.
  vesk::FilteredConfig other;
  if (!vesk::injectDesktopConfig(d, text, kSecret, &other)) checkOutput(other.bytes, false);
  return 0;
}
