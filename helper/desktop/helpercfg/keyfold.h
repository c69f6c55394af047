#pragma once

// Key folding: two spellings are the same key for the whitelist when their
// folded forms are equal, so a caller cannot slip a refused key past it as
// "Tun-MTU" or with a Kelvin sign.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::helpercfg {

// Every "_" and "-" removed, every other character (UTF-8; an invalid byte
// counts as U+FFFD) replaced by the smallest member of its simple
// case-folding orbit: ASCII letters become upper case, the Kelvin sign K.
std::string FoldKey(std::string_view key);

// Every key of the map whose folded form equals the key's, byte-wise sorted.
std::vector<std::string> foldedKeys(const nlohmann::json &m, std::string_view key);

// The value under the last of the folded matches, or nullptr.
const nlohmann::json *lookupFolded(const nlohmann::json &m, std::string_view key);

// Removes every folded match, then sets the value under the canonical key.
void SetControlled(nlohmann::json &m, const std::string &key, nlohmann::json value);

}  // namespace vesk::helpercfg
