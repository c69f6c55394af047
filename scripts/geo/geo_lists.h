// The rule lists' building blocks: address ranges merged into the fewest CIDR
// prefixes, and the checks every domain-suffix list passes. Used by the
// geo-lists tool (scripts/collect-geo.sh) and by the tests of the shipped files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace geo {

using u128 = unsigned __int128;

enum class Family { v4, v6 };

inline int bitsOf(Family f) { return f == Family::v4 ? 32 : 128; }

struct Address {
  Family family = Family::v4;
  u128 value = 0;
  friend bool operator==(const Address &, const Address &) = default;
};

// An inclusive range of addresses of one family.
struct Range {
  Family family = Family::v4;
  u128 first = 0, last = 0;
};

struct Prefix {
  Family family = Family::v4;
  u128 address = 0;  // host bits clear
  int length = 0;
  friend bool operator==(const Prefix &, const Prefix &) = default;
};

// Dotted IPv4 or IPv6 text; nothing for anything else (zones, blanks, ...).
std::optional<Address> parseAddress(std::string_view text);
// IPv4 dotted, IPv6 in its compressed lower-case form.
std::string formatAddress(const Address &a);

// "address/length" with every bit after the length clear; `error` says why not.
std::optional<Prefix> parsePrefix(std::string_view text, std::string *error = nullptr);
std::string formatPrefix(const Prefix &p);

Range rangeOf(const Prefix &p);
bool contains(const Prefix &p, const Address &a);

// The union of the ranges (each with first <= last) as the fewest prefixes
// that cover exactly it: IPv4 before IPv6, each family by address.
std::vector<Prefix> toPrefixes(std::vector<Range> ranges);

// A domain suffix: lower-case ASCII labels of letters, digits and inner
// hyphens, 1 to 63 characters each, 253 at most in all; one label ("cn") is a
// suffix too.
bool isDomainSuffix(std::string_view text);
// True when `domain` is `suffix` or lies under it.
bool underSuffix(std::string_view domain, std::string_view suffix);

// One domain list in rule order: its name and entries.
struct DomainList {
  std::string name;
  std::vector<std::string> entries;
};

// The faults that make a set of domain lists unfit to ship, as messages: an
// invalid entry, a duplicate, an entry another entry of the same list already
// covers, and an entry that can never match because a list before it (the
// rules are tried in list order) covers it.
std::vector<std::string> domainListFaults(const std::vector<DomainList> &lists);

}  // namespace geo
