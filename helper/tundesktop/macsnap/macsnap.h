#pragma once

// The kernel's route and DNS snapshot: its format, the trust rules for
// reading it, the liveness lock, and undoing what a dead kernel left behind.
// Runs no command itself: the caller hands in a runner and a logger.

#include "base/ipnet.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::macsnap {

inline constexpr int kVersion = 1;
inline constexpr const char *kKernelTag = "vesk-darwin-tun";
inline constexpr int64_t kMaxFileBytes = 1 << 20;
inline constexpr uint32_t kTrustedUID = 0;
inline constexpr int kMaxAttempts = 3;

// Sentinel kinds that callers test by identity.
enum class Kind { Busy, Corrupt, Newer, Untrusted, NotExist };

extern const char *const kErrBusy;
extern const char *const kErrCorrupt;
extern const char *const kErrNewer;
extern const char *const kErrUntrusted;

// A failure: its text and the sentinels it wraps (a joined failure carries
// those of every part).
struct Error {
  std::string text;
  std::vector<Kind> kinds;
  bool Is(Kind k) const;
};
using Err = std::optional<Error>;

Error MakeError(std::string text);
Error Wrap(Kind kind, std::string text);
// Joined with line feeds; none when every part is none.
Err JoinErrs(const std::vector<Err> &errs);

struct Route {
  std::string kind;  // "net", "host", "scoped-default"
  std::string dest;
  std::string gateway;
  std::string iface;
  bool v6 = false;

  std::string Key() const;
  // The prefix to look for in the route table, or the reason the record is refused.
  std::optional<Prefix> target(std::string *why) const;
  std::vector<std::string> DeleteArgs() const;
  std::string Describe() const;  // the record with its field names
  bool operator==(const Route &) const = default;
};

struct DNSBackup {
  std::string service;
  std::vector<std::string> servers;
  bool operator==(const DNSBackup &) const = default;
};

struct State {
  int64_t version = 0;
  std::string kernel;
  int64_t pid = 0;
  int64_t startedAt = 0;
  std::string tunName;
  std::string dnsAddr;
  std::vector<Route> routes;
  std::vector<DNSBackup> dns;
  int64_t cleanupAttempts = 0;

  bool Empty() const { return routes.empty() && dns.empty(); }
  bool operator==(const State &) const = default;
};

// The snapshot's text (two-space indentation, keys in the format's order).
std::string Encode(const State &st);
// Decodes the text; the decoder's failure otherwise.
std::optional<State> Decode(const std::string &text, std::string *err);

// The command runner: program and arguments in, standard output and an error
// (empty on success) out. Never through a shell.
struct RunOut {
  std::string out;
  std::string error;
};
using Runner = std::function<RunOut(const std::string &program, const std::vector<std::string> &args)>;
using Logger = std::function<void(const std::string &line)>;

// The programs the cleanup runs.
struct ToolPaths {
  std::string netstat = "/usr/sbin/netstat";
  std::string route = "/sbin/route";
  std::string networksetup = "/usr/sbin/networksetup";
};

// ---- files (file_darwin) ----

// Trust test of a folder; a folder that cannot be examined gives that error (NotExist when missing).
Err verifyDir(const std::string &dir);
// None and no error when there is no snapshot (or no state folder).
std::optional<State> Load(const std::string &path, Err *err);
Err Save(const std::string &path, const State *st);
Err Remove(const std::string &path);
// The release operation, or Busy while a live process holds the lock.
using Release = std::function<void()>;
Release AcquireLock(const std::string &path, Err *err);

// ---- cleanup ----

std::vector<Route> DedupRoutes(const std::vector<Route> &routes);
std::vector<DNSBackup> DedupDNS(const std::vector<DNSBackup> &dns);
bool validIface(const std::string &name);

struct TableEntry {
  Prefix dest;
  std::string gateway, flags, netif;
};
std::optional<Prefix> parseNetstatDest(const std::string &text, bool host, bool v6);
std::vector<TableEntry> parseNetstat(const std::string &out, bool v6);
std::optional<IPAddr> gatewayIP(const std::string &text);
// The first row that is the record's route, or none.
const TableEntry *match(const Route &r, const Prefix &target, const std::vector<TableEntry> &table);

bool onlyServer(const std::string &out, const IPAddr &addr);

// Undoes what the state records as far as the machine still shows it; the
// leftover state and this attempt's errors.
State Cleanup(const State &st, const Runner &run, const Logger &logf, Err *err, const ToolPaths &tools = {});
// The whole cleanup of one snapshot file (lock, trust tests, write-back).
Err CleanupFile(const std::string &path, const Runner &run, const Logger &logf, const ToolPaths &tools = {});

}  // namespace vesk::macsnap
