#pragma once

// What the system proxy takeover keeps on disk: the port it owns, the user's
// backed-up settings, and the marker that ends the legacy port range.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk {

inline constexpr int kLegacyPortLow = 12450;
inline constexpr int kLegacyPortHigh = 12459;

struct ProxyFiles {
  std::string ownPath;             // proxy-ours.json
  std::string backupPath;          // proxy-backup.json
  std::string bypassBackupPath;    // proxy-bypass-backup.json
  std::string legacyMigratedPath;  // proxy-legacy-migrated
};

// One backed-up setting of a network service.
struct UserProxy {
  std::string service;
  std::string kind;  // "web", "secure" or "bypass"
  std::string server;
  std::string port;
  bool enabled = false;
  std::vector<std::string> domains;  // the user's bypass list before the takeover
  std::vector<std::string> set;      // the bypass list the helper installed
  std::string Key() const { return service + "|" + kind; }
  bool operator==(const UserProxy &) const = default;
};

// The owned port; 0 when there is no readable record or its port is outside 1-65535.
int loadProxyOwnPort(const ProxyFiles &f);
// Writes the record and reads it back; empty or the error text.
std::string saveProxyOwnPort(const ProxyFiles &f, int port);
void clearProxyOwnPort(const ProxyFiles &f);
bool proxyLegacyMigrated(const ProxyFiles &f);
std::string markProxyLegacyMigrated(const ProxyFiles &f);

// A decimal port text (trimmed); -1 when it is none.
int parsePortText(const std::string &port);
bool proxyEntryIsOurs(const std::string &server, const std::string &port, int ownPort, bool legacy);
// Ours, or (no record, legacy off) 127.0.0.1 on a legacy port that nothing listens on.
bool proxyEntryToClear(const std::string &server, const std::string &port, int ownPort, bool legacy,
                       const std::function<bool(const std::string &host, const std::string &port)> &alive);
bool isLoopbackProxyHost(const std::string &server);

// Entries, and whether the file could be read (one that does not decode counts as read).
std::vector<UserProxy> readBackupFile(const std::string &path, bool *read);
std::string writeBackupFile(const std::string &path, const std::vector<UserProxy> &entries, bool readSomething);
std::map<std::string, UserProxy> loadBackupIndex(const ProxyFiles &f);
std::string encodeBackup(const std::vector<UserProxy> &entries);

}  // namespace vesk
