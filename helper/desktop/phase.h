#pragma once

// The kernel's start phases as its log reports them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::phase {

extern const std::vector<std::string> All;
inline constexpr const char *kReady = "ready";

// The phase a log line names after its last "[phase] ", or empty.
std::string Parse(std::string_view line);

struct Scan {
  std::string phase;  // last phase among the complete lines, or empty
  int64_t consumed = 0;  // bytes up to and including the last line feed
};
Scan ScanPhases(std::string_view chunk);

}  // namespace vesk::phase
