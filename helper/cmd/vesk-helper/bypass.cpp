/*
 * Parses the printed output of proxy queries and merges or compares bypass lists. The functions
 * work on their arguments alone and keep no state. Comparison ignores case, while merged results
 * keep the spelling of whichever entry came first.
 */
#include "cmd/vesk-helper/bypass.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vesk {

const std::vector<std::string> kLanBypass = {"localhost",     "127.0.0.0/8",    "10.0.0.0/8",
                                             "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                             "*.local",       "*.lan",          "*.home.arpa"};

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

ProxySetting parseProxyOutput(const std::string &out) {
  ProxySetting p;
  for (const std::string &line : splitLines(out)) {
    // Cutting at the first colon keeps later ones in the value, so "Server: fe80::1" yields
    // "fe80::1".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = TrimSpace(line.substr(0, colon));
    const std::string val = TrimSpace(line.substr(colon + 1));
    if (key == "Server") {
      p.server = val;
    } else if (key == "Port") {
      p.port = val;
    } else if (key == "Enabled") {
      p.enabled = lower(val) == "yes";
    }
  }
  return p;
}

std::vector<std::string> parseBypassOutput(const std::string &out) {
  std::vector<std::string> entries;
  for (const std::string &line : splitLines(out)) {
    const std::string t = TrimSpace(line);
    if (t.empty()) continue;
    // The notice means an empty list, so it must not be stored as an entry; both the straight and
    // the curly apostrophe are matched.
    if (t.rfind("There aren't any bypass domains", 0) == 0 || t.rfind("There aren\u2019t any bypass domains", 0) == 0) {
      return {};
    }
    entries.push_back(t);
  }
  return entries;
}

// For example, cur {" A.lan ", "a.lan"} with add {"A.LAN", "*.lan"} gives {"A.lan", "*.lan"}.
std::vector<std::string> mergeBypass(const std::vector<std::string> &cur, const std::vector<std::string> &add) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto has = [&seen](const std::string &s) { return std::find(seen.begin(), seen.end(), lower(s)) != seen.end(); };
  for (const std::string &c : cur) {
    const std::string t = TrimSpace(c);
    if (t.empty() || has(t)) continue;
    out.push_back(t);
    seen.push_back(lower(t));
  }
  for (const std::string &a : add) {
    if (has(a)) continue;
    out.push_back(a);
    seen.push_back(lower(a));
  }
  return out;
}

// Order counts: the same entries in another sequence are reported as different.
bool sameBypass(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(TrimSpace(a[i])) != lower(TrimSpace(b[i]))) return false;
  }
  return true;
}

}  // namespace vesk
