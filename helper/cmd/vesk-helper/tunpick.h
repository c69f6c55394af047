#pragma once

// Gathering the machine's addresses and routes for the TUN address choice,
// and logging the choice.

#include "cmd/vesk-helper/config.h"
#include "cmd/vesk-helper/sys.h"
#include "tundesktop/tunaddr.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// One destination of "netstat -rn" (short IPv4 forms: 192.0.2 is 192.0.2.0/24).
std::optional<Prefix> parseNetstatDest(const std::string &dest, bool v6);
std::vector<tunaddr::Occupied> parseNetstatRoutes(const std::string &output, bool v6);

// Interface addresses first, then the IPv4 routes, then the IPv6 routes.
std::vector<tunaddr::Occupied> localOccupied(const Sys &sys, const Config &cfg);

std::string describeChoice(const std::string &family, const tunaddr::Choice &c);

// Picks and logs the IPv4 and the IPv6 prefix.
std::pair<std::string, std::string> pickTunAddrs(const Sys &sys, const Config &cfg);

}  // namespace vesk
