/*
 * Turns address text into integers, merges integer ranges into CIDR prefixes, formats them back to
 * text, and checks lists of domain suffixes. Both address families use one 128-bit value beside a
 * family tag, so they share the arithmetic and differ in width. Ranges are sorted and joined into
 * runs, then each run is cut into aligned blocks. The domain checks stand apart from the address
 * code.
 */
#include "geo_lists.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>

namespace geo {

namespace {

// All ones in the low `bits` bits.
u128 lowMask(int bits) { return bits >= 128 ? ~u128(0) : (u128(1) << bits) - 1; }

int trailingZeros(u128 v, int width) {
  // Zero is aligned to every block size; without this case the loop below would never end.
  if (v == 0) return width;
  int n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return std::min(n, width);
}

// Appends the fewest prefixes that cover [lo, hi] exactly.
void splitRange(Family family, u128 lo, u128 hi, std::vector<Prefix> &out) {
  const int width = bitsOf(family);
  for (;;) {
    // The block at lo can be no larger than lo's alignment allows, and then shrinks until it fits
    // before hi. For IPv4 values 1 to 6 this gives 1/32, 2/31, 4/31 and 6/32.
    int k = trailingZeros(lo, width);
    while (k > 0 && lowMask(k) > hi - lo) --k;
    out.push_back({family, lo, width - k});
    const u128 end = lo + lowMask(k);
    // Tested before stepping on: when hi is the highest IPv6 address, end + 1 would wrap to 0 and
    // the loop would start over.
    if (end >= hi) return;
    lo = end + 1;
  }
}

std::string hex(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Runs at least once, so a zero group prints as "0".
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
  const std::string s(text);
  // Zones and blanks are refused here, so the result does not depend on how inet_pton treats them.
  if (s.empty() || s.find_first_of("% \t\r\n") != std::string::npos) return std::nullopt;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return Address{Family::v4, ntohl(a.s_addr)};
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  u128 v = 0;
  for (unsigned char byte : a.s6_addr) v = (v << 8) | byte;
  return Address{Family::v6, v};
}

std::string formatAddress(const Address &a) {
  if (a.family == Family::v4) {
    const auto v = static_cast<unsigned>(a.value);
    return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 255) + '.' + std::to_string((v >> 8) & 255) +
           '.' + std::to_string(v & 255);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>((a.value >> (16 * (7 - i))) & 0xffff);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // bestLen starts at 1, so a lone zero group is never shortened.
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // Skips the rest of the run; the loop's own ++i takes the last step.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(groups[i]);
  }
  return out;
}

std::optional<Prefix> parsePrefix(std::string_view text, std::string *error) {
  auto fail = [error](const std::string &why) -> std::optional<Prefix> {
    if (error) *error = why;
    return std::nullopt;
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail("no /length");
  const std::optional<Address> a = parseAddress(text.substr(0, slash));
  if (!a) return fail("not an IPv4 or IPv6 address");
  const std::string_view len = text.substr(slash + 1);
  // Three digits at most keep std::stoi below from overflowing.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("the length is not a number");
  const int length = std::stoi(std::string(len));
  const int width = bitsOf(a->family);
  if (length > width) return fail("the length is longer than the address");
  if ((a->value & lowMask(width - length)) != 0) return fail("bits are set after the length");
  return Prefix{a->family, a->value, length};
}

std::string formatPrefix(const Prefix &p) {
  return formatAddress({p.family, p.address}) + '/' + std::to_string(p.length);
}

Range rangeOf(const Prefix &p) { return {p.family, p.address, p.address | lowMask(bitsOf(p.family) - p.length)}; }

bool contains(const Prefix &p, const Address &a) {
  const Range r = rangeOf(p);
  return a.family == p.family && a.value >= r.first && a.value <= r.last;
}

std::vector<Prefix> toPrefixes(std::vector<Range> ranges) {
  // Sorted order lets a single open run suffice: a range that does not join it proves that nothing
  // later will.
  std::sort(ranges.begin(), ranges.end(), [](const Range &x, const Range &y) {
    return x.family != y.family ? x.family < y.family : x.first < y.first;
  });
  std::vector<Prefix> out;
  std::optional<Range> run;
  // Touching is tested as r.first - 1, which cannot wrap because r.first is above run->last by
  // then; run->last + 1 could wrap at the highest IPv6 address.
  for (const Range &r : ranges) {
    // Overlapping or touching ranges join.
    if (run && run->family == r.family && (r.first <= run->last || r.first - 1 == run->last)) {
      // A range may lie wholly inside the run, so the end must not move back.
      run->last = std::max(run->last, r.last);
      continue;
    }
    if (run) splitRange(run->family, run->first, run->last, out);
    run = r;
  }
  if (run) splitRange(run->family, run->first, run->last, out);
  return out;
}

bool isDomainSuffix(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // A leading, trailing or doubled dot leaves an empty label, so "cn." and "a..b" fail here.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool underSuffix(std::string_view domain, std::string_view suffix) {
  if (domain == suffix) return true;
  // The dot before the suffix keeps "notexample.com" from counting as under "example.com".
  return domain.size() > suffix.size() && domain.ends_with(suffix) && domain[domain.size() - suffix.size() - 1] == '.';
}

std::vector<std::string> domainListFaults(const std::vector<DomainList> &lists) {
  std::vector<std::string> faults;
  // Every entry of the lists seen so far, with the list that holds it.
  std::map<std::string, std::string, std::less<>> earlier;
  for (const DomainList &list : lists) {
    // Filled before the checks, so a covering entry is found even when it stands later in the
    // list.
    const std::set<std::string, std::less<>> own(list.entries.begin(), list.entries.end());
    std::set<std::string, std::less<>> seen;
    for (const std::string &e : list.entries) {
      const std::string where = list.name + ": " + e;
      if (!isDomainSuffix(e)) {
        faults.push_back(where + " is not a lower-case domain suffix");
        continue;
      }
      if (!seen.insert(e).second) {
        faults.push_back(where + " is listed twice");
        continue;
      }
      // The entry itself and each suffix above it.
      for (std::string_view s = e;;) {
        if (auto it = earlier.find(s); it != earlier.end())
          faults.push_back(where + " can never match: " + it->second + " comes first and holds " + std::string(s));
        else if (s != e && own.count(s)) faults.push_back(where + " is already covered by " + std::string(s));
        // Drops the leftmost label each turn: "a.b.cn" is looked up as itself, then "b.cn", then
        // "cn".
        const size_t dot = s.find('.');
        if (dot == std::string_view::npos) break;
        s = s.substr(dot + 1);
      }
    }
    // Added only after the whole list is checked, so overlaps within it are reported as covered
    // rather than as never matching. emplace keeps the first list that held an entry.
    for (const std::string &e : list.entries) earlier.emplace(e, list.name);
  }
  return faults;
}

}  // namespace geo
