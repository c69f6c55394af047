#pragma once

// IP addresses and prefixes with masking and overlap tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes

  // Dotted IPv4 or IPv6 text; a zone ("%en0") is not accepted.
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes(const uint8_t *bytes, bool v6);

  int BitLen() const { return v6 ? 128 : 32; }
  bool Is4In6() const;
  IPAddr Unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d; others unchanged
  IPAddr Masked(int bits) const;
  std::string String() const;
  bool operator==(const IPAddr &o) const { return v6 == o.v6 && b == o.b; }
};

struct Prefix {
  IPAddr addr;
  int bits = -1;

  // "address/length"; the address is kept as written (not masked).
  static std::optional<Prefix> Parse(std::string_view text);
  bool Valid() const { return bits >= 0 && bits <= addr.BitLen(); }
  Prefix Masked() const { return {addr.Masked(bits), bits}; }
  bool Contains(const IPAddr &a) const;
  // Either network contains the other.
  bool Overlaps(const Prefix &o) const;
  std::string String() const;
};

// Prefix length of a netmask's leading one bits; a mask that is not contiguous gives 0.
int MaskLength(const uint8_t *mask, size_t len);

}  // namespace vesk
