#pragma once

// TUN address choice: fixed candidate prefixes, the first one that overlaps
// no interface address and no route of the machine.

#include "base/ipnet.h"

#include <string>
#include <vector>

namespace vesk::tunaddr {

extern const std::vector<std::string> Candidates4;
extern const std::vector<std::string> Candidates6;
inline constexpr const char *kLegacyPrefix4 = "172.18.0.1/30";
inline constexpr const char *kLegacyPrefix6 = "fdfe:dcba:9876::1/126";

// One address or route in use.
struct Occupied {
  std::optional<Prefix> prefix;  // the network, masked
  bool route = false;
  std::string what;  // for the log, may be empty

  // Whether the entry takes part in the pick: no valid prefix or a mapped
  // IPv4 address never counts; interface addresses always; routes from /8
  // (IPv4) or /16 (IPv6) on, so default and split routes never block.
  bool Counts() const;
  std::string Describe() const;
};

struct Choice {
  std::string addr;
  std::vector<std::string> skipped;
  bool allConflict = false;
};

Choice Pick(const std::vector<std::string> &candidates, const std::vector<Occupied> &occupied);

struct ChoicePair {
  Choice v4;
  Choice v6;
};
ChoicePair PickPair(const std::vector<Occupied> &occupied);

// The address part of a prefix text, or empty when it is none.
std::string Host(const std::string &prefix);

// The prefixes of one family the helper's kernels use or used: the legacy one first.
std::vector<Prefix> KnownPrefixes(bool v6);

// Whether the text is the address of one of the known prefixes.
bool KnownAddr(const std::string &text);

}  // namespace vesk::tunaddr
