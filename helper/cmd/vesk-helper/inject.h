#pragma once

// The mode choice and the injection around the whitelist: the helper parses
// the caller's document, filters it, and adds what it decides itself (TUN
// section or loopback listener, MTU, control socket and secret, geographic
// folder, fake-IP state path), written compact with sorted keys.

#include "cmd/vesk-helper/daemon.h"
#include "desktop/helpercfg/sanitize.h"

#include <memory>
#include <string>

namespace vesk {

// Documents nested deeper than this are refused by the reader: the filter
// and the writer walk the tree recursively on a connection thread's stack.
inline constexpr int kMaxConfigDepth = 512;
inline constexpr int kLocalPortBase = 12450;
inline constexpr const char *kLoopback = "127.0.0.1";

struct MacDirs {
  helpercfg::Dirs dirs;
  std::string FakeIPState;
};

// The controlled folders that are trusted right now.
MacDirs macControlledDirs(const Daemon &d);

// The document as one JSON object, or a failure with the reader's text
// ("配置为空" for null).
Outcome parseBusiness(const std::string &text, helpercfg::Json *out);

helpercfg::Result sanitizeBusiness(const Daemon &d, const helpercfg::Json &biz);

bool isFastMode(const std::string &text);

// The port of a listen value: the decimal number after its last ":", else 0.
int portOf(const helpercfg::Json &value);

// The first of ten loopback ports from `wanted` (12450 when wanted lies
// outside 1024..65535) that a listener can open; 0 when none. The range
// tried is reported through first/last.
int pickLocalPort(const Daemon &d, int wanted, int *first = nullptr, int *last = nullptr);

Outcome injectDesktopConfig(const Daemon &d, const std::string &text, const std::string &secret, FilteredConfig *out);
Outcome injectFastConfig(const Daemon &d, const std::string &text, const std::string &secret, FilteredConfig *out);

// The ConfigFilter stage of the daemon.
class WhitelistFilter : public ConfigFilter {
 public:
  explicit WhitelistFilter(const Daemon &d) : d_(d) {}
  bool IsFastMode(const std::string &config) override { return isFastMode(config); }
  Outcome InjectDesktopConfig(const std::string &config, const std::string &secret, FilteredConfig *out) override {
    return injectDesktopConfig(d_, config, secret, out);
  }
  Outcome InjectFastConfig(const std::string &config, const std::string &secret, FilteredConfig *out) override {
    return injectFastConfig(d_, config, secret, out);
  }

 private:
  const Daemon &d_;
};

void InstallConfigFilter(Daemon &d);

}  // namespace vesk
