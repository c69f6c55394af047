#pragma once

// The whitelist of the kernel configuration: only top-level keys it knows
// reach the root-run kernel; keys that would open listeners, expose the
// controller, or read or write files the caller chose are dropped with a
// reason; provider paths are forced into the helper's own folder. Nothing is
// an error: every drop and note is one warning text.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk::helpercfg {

using Json = nlohmann::json;
using Warnings = std::vector<std::string>;

// The controlled folders; empty when that folder is not trusted.
struct Dirs {
  std::string Providers;
  std::string Geo;
};

using JoinFn = std::function<std::string(const std::string &dir, const std::string &name)>;
struct Options {
  JoinFn JoinPath;  // empty: join and clean the path
};

struct Tables {
  std::set<std::string> Allowed;
  std::set<std::string> GeoGated;
  std::set<std::string> ProviderKeys;
  std::set<std::string> HandledElsewhere;
  std::map<std::string, std::string> DropReasons;
  // Top-level key -> (sub-key -> reason).
  std::map<std::string, std::map<std::string, std::string>> NestedDrops;
  std::map<std::string, std::string> DNSHostsFileDrops;
  std::map<std::string, std::string> GuardedNested;
  std::map<std::string, std::string> ProviderItemDrops;
  // Folded form -> canonical key, over every key of the five top-level tables.
  std::map<std::string, std::string> canonical;
};

// Built once, read only afterwards.
const Tables &T();

struct Result {
  Json clean = Json::object();
  Warnings warnings;
};

// biz must be an object.
Result Sanitize(const Json &biz, const Dirs &dirs, const Options *opt = nullptr);

// <dir>/<first 32 hex digits of SHA-256 of the name>.cache; the file name
// cannot leave the folder whatever the name holds.
std::string ProviderCachePath(const std::string &dir, const std::string &name, const JoinFn &join = nullptr);

// The steps of Sanitize, for tests.
Json dropNested(const std::string &key, const Json &value, Warnings &w);
Json dropUnsafeXDrive(const std::string &loc, const Json &value, Warnings &w);
bool xdriveTemplateOnly(const Json &m);
Json dropDNSHostsFiles(const std::string &loc, const Json &value, bool serverItem, Warnings &w);
Json rewriteProviderPaths(const std::string &key, const Json &value, const std::string &providersDir,
                          const JoinFn &join, Warnings &w);

}  // namespace vesk::helpercfg
