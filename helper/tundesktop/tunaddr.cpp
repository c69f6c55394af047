/*
 * Chooses a TUN address for each family by walking a fixed list and taking the first candidate
 * whose network overlaps no occupied entry that counts. If all collide, Pick still returns the
 * first one and sets allConflict, leaving the decision to the caller. KnownAddr works the other
 * way round and recognises an address from these lists or the legacy prefixes.
 */
#include "tundesktop/tunaddr.h"

#include "base/text.h"

namespace vesk::tunaddr {

const std::vector<std::string> Candidates4 = {"198.51.100.73/30",  "203.0.113.73/30",  "192.0.2.73/30",
                                              "198.51.100.137/30", "203.0.113.137/30", "192.0.2.137/30"};
const std::vector<std::string> Candidates6 = {"fdd8:5c1e:6b34::1/126", "fd2f:94a7:c35e::1/126", "fd61:3e8b:d72::1/126",
                                              "fdb4:7c9:e1a6::1/126"};

bool Occupied::Counts() const {
  if (!prefix || !prefix->Valid()) return false;
  if (prefix->addr.Is4In6()) return false;
  if (!route) return true;
  return prefix->bits >= (prefix->addr.v6 ? 16 : 8);
}

std::string Occupied::Describe() const {
  std::string d = prefix ? prefix->String() : "invalid Prefix";
  if (!IsBlank(what)) d += " " + what;
  return d;
}

Choice Pick(const std::vector<std::string> &candidates, const std::vector<Occupied> &occupied) {
  Choice c;
  for (const std::string &cand : candidates) {
    auto p = Prefix::Parse(cand);
    if (!p) {
      c.skipped.push_back(Fmt("%s(候选写错了:%v)", {cand, "netip.ParsePrefix(" + Quote(cand) + "): invalid prefix"}));
      continue;
    }
    const Prefix net = p->Masked();
    const Occupied *hit = nullptr;
    for (const Occupied &o : occupied) {
      // Counts must come first, because it rules out entries without a prefix before the prefix is
      // read.
      if (!o.Counts() || o.prefix->addr.v6 != net.addr.v6) continue;
      if (o.prefix->Overlaps(net)) {
        hit = &o;
        break;
      }
    }
    if (hit == nullptr) {
      c.addr = cand;
      return c;
    }
    c.skipped.push_back(Fmt("%s(与%s %s 重叠)", {cand, hit->route ? "路由" : "网卡地址", hit->Describe()}));
  }
  // An empty candidate list also ends here, with an empty address and the conflict flag set.
  c.addr = candidates.empty() ? "" : candidates.front();
  c.allConflict = true;
  return c;
}

ChoicePair PickPair(const std::vector<Occupied> &occupied) {
  return {Pick(Candidates4, occupied), Pick(Candidates6, occupied)};
}

std::string Host(const std::string &prefix) {
  auto p = Prefix::Parse(TrimSpace(prefix));
  return p ? p->addr.String() : "";
}

std::vector<Prefix> KnownPrefixes(bool v6) {
  std::vector<Prefix> out;
  std::vector<std::string> texts = {v6 ? kLegacyPrefix6 : kLegacyPrefix4};
  const auto &cands = v6 ? Candidates6 : Candidates4;
  texts.insert(texts.end(), cands.begin(), cands.end());
  for (const std::string &t : texts) {
    if (auto p = Prefix::Parse(t)) out.push_back(*p);
  }
  return out;
}

bool KnownAddr(const std::string &text) {
  const std::string t = TrimSpace(text);
  if (t.find('%') != std::string::npos) return false;
  auto a = IPAddr::Parse(t);
  if (!a) return false;
  // Turns an IPv4-mapped IPv6 address into plain IPv4 so that it can equal an IPv4 entry.
  const IPAddr addr = a->Unmap();
  for (bool v6 : {false, true}) {
    for (const Prefix &p : KnownPrefixes(v6)) {
      if (p.addr == addr) return true;
    }
  }
  return false;
}

}  // namespace vesk::tunaddr
