/*
 * Decides when two spellings of a JSON key count as the same, and finds, reads or replaces map
 * entries under that rule. Both lookupFolded and SetControlled rest on foldedKeys, which compares
 * the FoldKey form of each key in the map with that of the wanted key.
 */
#include "desktop/helpercfg/keyfold.h"

#include "base/text.h"

#include <algorithm>
#include <iterator>

namespace vesk::helpercfg {

namespace {

struct FoldEntry {
  char32_t cp;
  char32_t min;
};

// Sorted by code point.
constexpr FoldEntry kFold[] = {
#include "desktop/helpercfg/fold_table.inc"
};

// 'k' gives 'K' by subtraction; a non-ASCII character is searched for in kFold and stays itself
// when it has no entry.
char32_t smallestInOrbit(char32_t cp) {
  // ASCII first: the common case in keys.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
  auto it =
      std::lower_bound(std::begin(kFold), std::end(kFold), cp, [](const FoldEntry &e, char32_t c) { return e.cp < c; });
  return (it != std::end(kFold) && it->cp == cp) ? it->min : cp;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    Rune r = DecodeRune(key, i);
    i += r.len;
    const char32_t cp = r.valid ? r.cp : 0xFFFD;
    if (cp == '_' || cp == '-') continue;
    AppendUtf8(out, smallestInOrbit(cp));
  }
  return out;
}

std::vector<std::string> foldedKeys(const nlohmann::json &m, std::string_view key) {
  std::vector<std::string> out;
  if (!m.is_object()) return out;
  const std::string want = FoldKey(key);
  // The map iterates its keys in byte order already.
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (FoldKey(it.key()) == want) out.push_back(it.key());
  }
  return out;
}

// Of "PATH" and "path" the latter wins, as lower case sorts later. The pointer leads into m, so it
// is lost once that entry is erased.
const nlohmann::json *lookupFolded(const nlohmann::json &m, std::string_view key) {
  std::vector<std::string> keys = foldedKeys(m, key);
  if (keys.empty()) return nullptr;
  return &m.find(keys.back()).value();
}

void SetControlled(nlohmann::json &m, const std::string &key, nlohmann::json value) {
  for (const std::string &k : foldedKeys(m, key)) m.erase(k);
  m[key] = std::move(value);
}

}  // namespace vesk::helpercfg
