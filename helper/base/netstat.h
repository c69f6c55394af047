#pragma once

// The columns of `netstat -rn`. macOS 11.3 and later print Destination,
// Gateway, Flags, Netif and Expire; earlier releases print Refs and Use before
// Netif. The header line of each table says where Netif is; without one, the
// interface is the fourth field.

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

class NetstatColumns {
 public:
  // Takes a line's fields: true when it was a table's header line, which
  // sets the interface column for the rows after it.
  bool Header(const std::vector<std::string> &fields);
  // The interface of a row, or nullptr when the row is too short to have one.
  const std::string *Netif(const std::vector<std::string> &fields) const;
  size_t NetifIndex() const { return netif_; }

 private:
  size_t netif_ = 3;
};

// A line split at blanks and tabs.
std::vector<std::string> Fields(const std::string &line);

}  // namespace vesk
