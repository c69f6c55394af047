#pragma once

// Output parsers and bypass-list helpers of the system proxy takeover.

#include <string>
#include <vector>

namespace vesk {

// The entries added to every bypass list during a takeover.
extern const std::vector<std::string> kLanBypass;

struct ProxySetting {
  std::string server;
  std::string port;
  bool enabled = false;
};

ProxySetting parseProxyOutput(const std::string &out);
std::vector<std::string> parseBypassOutput(const std::string &out);
// cur trimmed, without empty entries or repeats (ignoring case), then each entry of add not yet there.
std::vector<std::string> mergeBypass(const std::vector<std::string> &cur, const std::vector<std::string> &add);
bool sameBypass(const std::vector<std::string> &a, const std::vector<std::string> &b);

}  // namespace vesk
