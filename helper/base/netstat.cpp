/*
 * Learns the interface column from a table's header line and picks that field from the rows after
 * it, so Header has to see the header before Netif is asked about its rows.
 */
#include "base/netstat.h"

#include <sstream>

namespace vesk {

bool NetstatColumns::Header(const std::vector<std::string> &fields) {
  if (fields.empty() || fields[0] != "Destination") return false;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i] == "Netif") {
      netif_ = i;
      return true;
    }
  }
  // Goes back to the default, so the column of an earlier table does not carry over.
  netif_ = 3;
  return true;
}

const std::string *NetstatColumns::Netif(const std::vector<std::string> &fields) const {
  return netif_ < fields.size() ? &fields[netif_] : nullptr;
}

std::vector<std::string> Fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

}  // namespace vesk
