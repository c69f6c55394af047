/*
 * Parses, masks, compares and prints IP addresses and networks of both families. Text goes through
 * inet_pton into a fixed 16-byte array, and Prefix pairs such an address with a length. Contains
 * and Overlaps reduce to masking two addresses to the same length and comparing them. That
 * comparison covers the whole array, so the bytes an IPv4 address does not use must stay zero.
 */
#include "base/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vesk {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPAddr a;
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) != 1) return std::nullopt;
  return a;
}

IPAddr IPAddr::V4(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
  IPAddr a;
  a.b[0] = a0;
  a.b[1] = a1;
  a.b[2] = a2;
  a.b[3] = a3;
  return a;
}

// The caller must supply 16 readable bytes for IPv6 and 4 for IPv4.
IPAddr IPAddr::FromBytes(const uint8_t *bytes, bool v6) {
  IPAddr a;
  a.v6 = v6;
  std::memcpy(a.b.data(), bytes, v6 ? 16 : 4);
  return a;
}

bool IPAddr::Is4In6() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(b[12], b[13], b[14], b[15]);
}

IPAddr IPAddr::Masked(int bits) const {
  IPAddr m = *this;
  const int total = BitLen();
  bits = std::clamp(bits, 0, total);
  for (int i = 0; i < total / 8; ++i) {
    // Number of leading bits to keep in this byte. With bits = 20, bytes 0 and 1 keep 8, byte 2
    // keeps 4 (mask 0xF0) and byte 3 keeps 0.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    m.b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  return m;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf) == nullptr) return "invalid IP";
  return buf;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  // A lone "0" is a valid length, but padded forms such as "08" are refused.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return Prefix{*addr, bits};
}

bool Prefix::Contains(const IPAddr &a) const {
  if (a.v6 != addr.v6 || !Valid()) return false;
  return a.Masked(bits) == addr.Masked(bits);
}

bool Prefix::Overlaps(const Prefix &o) const {
  if (!Valid() || !o.Valid() || addr.v6 != o.addr.v6) return false;
  const int shorter = std::min(bits, o.bits);
  return addr.Masked(shorter) == o.addr.Masked(shorter);
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

int MaskLength(const uint8_t *mask, size_t len) {
  int ones = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xFF; ++i) ones += 8;
  if (i < len) {
    uint8_t m = mask[i];
    int k = 0;
    while (k < 8 && (m & (0x80 >> k))) ++k;
    if (static_cast<uint8_t>((m << k) & 0xFF) != 0) return 0;
    ones += k;
    for (++i; i < len; ++i)
      if (mask[i] != 0) return 0;
  }
  return ones;
}

}  // namespace vesk
