#pragma once

// The helper's JSON output form: compact, HTML characters and U+2028/2029
// escaped, invalid UTF-8 replaced, numbers as doubles in their shortest
// round-trip decimal form, object keys of documents in byte order.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vesk {

void AppendJsonString(std::string &out, std::string_view s);
std::string JsonString(std::string_view s);

// Shortest round-trip decimal; exponent form below 1e-6 and from 1e21; no ".0".
std::string FormatJsonNumber(double v);

// Compact, keys byte-sorted at every level, every number written as a double.
std::string DumpSorted(const nlohmann::json &value);
std::string DumpSorted(const nlohmann::ordered_json &value);

// Keys in the value's own order (records with a fixed key order); indent 0 is
// compact, else that many blanks per level with ": " after keys, "[]" and "{}"
// for empty lists and objects.
std::string DumpOrdered(const nlohmann::ordered_json &value, int indent = 0);

}  // namespace vesk
