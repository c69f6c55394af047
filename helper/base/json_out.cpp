/*
 * Serialises nlohmann JSON values to text with its own rules for escaping, numbers and key order.
 * The public dump functions differ only in the flags they hand to one recursive writer, which
 * appends to a single output string. Strings and object keys share one escaper, and integers and
 * floats share one number format. Sorted output is compact and does not depend on insertion order,
 * while ordered output keeps that order and can be indented.
 */
#include "base/json_out.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vesk {

void AppendJsonString(std::string &out, std::string_view s) {
  static const char *hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // Each undecodable step yields one replacement character and skips a single byte, so
      // decoding resumes at the next byte and the loop always advances.
      out += "\\ufffd";
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // JSON allows these three characters as they are; escaping them keeps the text from being
      // read as markup when it is embedded in HTML.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // The line and paragraph separators are legal in JSON strings, but older JavaScript treats
      // them as line ends.
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += hex[cp >> 4];
          out += hex[cp & 0xF];
        } else {
          out.append(s.substr(i, r.len));
        }
    }
    i += r.len;
  }
  out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string FormatJsonNumber(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded so that it prints as 0 and not in exponent form. The bounds also keep fixed
  // notation short enough for the buffer.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the shortest form reads elsewhere.
    const size_t n = out.size();
    // Only a two-digit negative exponent with a leading zero matches: 1e-07 loses its 0, while
    // 1e-10 and 1e+21 stay as they are.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

namespace {

// Works for both the sorted and the insertion-ordered JSON type. The level counts nesting depth
// and only affects indentation.
template <class J>
void dumpValue(std::string &out, const J &v, bool sortKeys, int indent, int level) {
  auto newline = [&](int lvl) {
    // Without an indent no line breaks are written at all, which gives the compact form.
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Pointers to the keys inside the value, so sorting moves no strings and leaves the value
      // itself untouched.
      std::vector<const std::string *> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      if (sortKeys) {
        std::sort(keys.begin(), keys.end(),
                  [](const std::string *a, const std::string *b) { return std::string_view(*a).compare(*b) < 0; });
        // unique drops only neighbouring duplicates, so it has to follow the sort.
        keys.erase(std::unique(keys.begin(), keys.end(), [](auto *a, auto *b) { return *a == *b; }), keys.end());
      }
      if (keys.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const std::string *k : keys) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        AppendJsonString(out, *k);
        out += indent > 0 ? ": " : ":";
        dumpValue(out, v.find(*k).value(), sortKeys, indent, level + 1);
      }
      // The closing brace returns to the parent's depth: with indent 2 at level 1, members sit at
      // 4 spaces and the brace at 2.
      newline(level);
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto &e : v) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        dumpValue(out, e, sortKeys, indent, level + 1);
      }
      newline(level);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string: AppendJsonString(out, v.template get_ref<const std::string &>()); break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
      out += FormatJsonNumber(static_cast<double>(v.template get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += FormatJsonNumber(static_cast<double>(v.template get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float: out += FormatJsonNumber(v.template get<double>()); break;
    // Null itself and the remaining kinds, such as binary, are written as null.
    default: out += "null";
  }
}

}  // namespace

std::string DumpSorted(const nlohmann::json &value) {
  std::string out;
  dumpValue(out, value, true, 0, 0);
  return out;
}

// Gives the same bytes for two documents that differ only in the order of their object members;
// array order still counts.
std::string DumpSorted(const nlohmann::ordered_json &value) {
  std::string out;
  dumpValue(out, value, true, 0, 0);
  return out;
}

std::string DumpOrdered(const nlohmann::ordered_json &value, int indent) {
  std::string out;
  dumpValue(out, value, false, indent, 0);
  return out;
}

}  // namespace vesk
