/*
 * Picks the latest known start phase out of raw log text, with ScanPhases splitting a chunk into
 * complete lines and Parse checking each against All.
 */
#include "desktop/phase.h"

#include <algorithm>

namespace vesk::phase {

const std::vector<std::string> All = {"load-config",     "prepare",        "create-adapter",
                                      "resolve-servers", "install-routes", "ready"};

std::string Parse(std::string_view line) {
  constexpr std::string_view marker = "[phase] ";
  const auto at = line.rfind(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + marker.size());
  const auto end = rest.find_first_of(" \t\r\n");
  const std::string_view name = end == std::string_view::npos ? rest : rest.substr(0, end);
  // A name outside the list is ignored, so "[phase] foo" gives an empty string.
  if (std::find(All.begin(), All.end(), name) == All.end()) return "";
  return std::string(name);
}

Scan ScanPhases(std::string_view chunk) {
  const auto lastLf = chunk.rfind('\n');
  // Without a line feed nothing is consumed, so the caller should offer the unfinished line again
  // with more text. For "a\nbc" consumed is 2.
  if (lastLf == std::string_view::npos) return {};
  Scan s;
  s.consumed = static_cast<int64_t>(lastLf) + 1;
  std::string_view body = chunk.substr(0, lastLf);
  size_t start = 0;
  for (;;) {
    const auto nl = body.find('\n', start);
    const std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string p = Parse(line);
    if (!p.empty()) s.phase = p;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return s;
}

}  // namespace vesk::phase
