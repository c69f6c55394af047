/*
 * Stores the records of a system proxy takeover and judges from them which proxy entries belong to
 * the helper. A saved port, when there is one, settles ownership alone; the legacy port range
 * matters only without it. Reading is forgiving: a missing, malformed or wrongly typed record
 * comes back as 0 or an empty list, while the functions that write return an error text that is
 * empty on success. Nothing is cached or locked here, so a call sees the files as they are at that
 * moment.
 */
#include "cmd/vesk-helper/proxyown.h"

#include "base/files.h"
#include "base/ipnet.h"
#include "base/json_out.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>

namespace vesk {

namespace {

bool readSmallFile(const std::string &path, std::string *out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symlink at the last component. The type check then uses the open descriptor, so it judges the
  // very file that gets read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[65536];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Bounds memory: reading stops once more than 16 MiB is held, and the call still reports
    // success.
    if (out->size() > (16u << 20)) break;
  }
  ::close(fd);
  return true;
}

}  // namespace

int loadProxyOwnPort(const ProxyFiles &f) {
  std::string text;
  if (!readSmallFile(f.ownPath, &text)) return 0;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return 0;
    auto it = j.find("port");
    if (it == j.end() || !it->is_number_integer()) return 0;
    // Compared as 64 bits before narrowing, so 4294967297 gives 0 instead of wrapping to port 1.
    const int64_t p = it->get<int64_t>();
    return p >= 1 && p <= 65535 ? static_cast<int>(p) : 0;
  } catch (...) {
    return 0;
  }
}

std::string saveProxyOwnPort(const ProxyFiles &f, int port) {
  nlohmann::ordered_json j;
  j["port"] = port;
  if (std::string e = WriteFileAtomic(f.ownPath, DumpOrdered(j), 0600); !e.empty()) return e;
  // The loader maps a port outside 1-65535 to 0, so saving 70000 writes the file but returns the
  // mismatch text.
  const int back = loadProxyOwnPort(f);
  if (back != port) {
    return Fmt("记录写完读回来不对(读到 %d,应为 %d)", {std::to_string(back), std::to_string(port)});
  }
  return "";
}

void clearProxyOwnPort(const ProxyFiles &f) { ::unlink(f.ownPath.c_str()); }

bool proxyLegacyMigrated(const ProxyFiles &f) {
  struct stat st {};
  // Only the name's presence counts; the content is not read, and lstat accepts even a dangling
  // link.
  return ::lstat(f.legacyMigratedPath.c_str(), &st) == 0;
}

std::string markProxyLegacyMigrated(const ProxyFiles &f) {
  std::string err;
  int fd = OpenForWriteNoFollow(f.legacyMigratedPath, 0600, true, &err);
  if (fd < 0) return err;
  ::fchmod(fd, 0600);
  if (!WriteAll(fd, "1\n", 2)) err = PathError("write", f.legacyMigratedPath, errno);
  ::close(fd);
  return err;
}

int parsePortText(const std::string &port) {
  const std::string t = TrimSpace(port);
  // Nine digits at most, so the largest value, 999999999, fits an int and the loop cannot
  // overflow. The port range is not checked: "70000" gives 70000, and "+80" gives -1.
  if (t.empty() || t.size() > 9) return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool proxyEntryIsOurs(const std::string &server, const std::string &port, int ownPort, bool legacy) {
  if (TrimSpace(server) != "127.0.0.1") return false;
  const int p = parsePortText(port);
  if (p < 0) return false;
  // A known port excludes the legacy range: with ownPort 7890, an entry on 12455 is not ours even
  // when legacy is true.
  if (ownPort > 0) return p == ownPort;
  return legacy && p >= kLegacyPortLow && p <= kLegacyPortHigh;
}

bool proxyEntryToClear(const std::string &server, const std::string &port, int ownPort, bool legacy,
                       const std::function<bool(const std::string &, const std::string &)> &alive) {
  if (proxyEntryIsOurs(server, port, ownPort, legacy)) return true;
  if (ownPort != 0 || legacy) return false;
  if (TrimSpace(server) != "127.0.0.1") return false;
  const int p = parsePortText(port);
  if (p < kLegacyPortLow || p > kLegacyPortHigh) return false;
  return !alive("127.0.0.1", std::to_string(p));
}

bool isLoopbackProxyHost(const std::string &server) {
  std::string s = TrimSpace(server);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "localhost") return true;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  auto a = IPAddr::Parse(s);
  if (!a) return false;
  const IPAddr u = a->Unmap();
  if (!u.v6) return u.b[0] == 127;
  IPAddr one;
  one.v6 = true;
  one.b[15] = 1;
  return u == one;
}

std::string encodeBackup(const std::vector<UserProxy> &entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const UserProxy &u : entries) {
    nlohmann::ordered_json o;
    o["service"] = u.service;
    o["kind"] = u.kind;
    // Fields at their default are left out; readBackupFile fills in the same defaults for absent
    // keys.
    if (!u.server.empty()) o["server"] = u.server;
    if (!u.port.empty()) o["port"] = u.port;
    if (u.enabled) o["enabled"] = true;
    if (!u.domains.empty()) o["domains"] = u.domains;
    if (!u.set.empty()) o["set"] = u.set;
    arr.push_back(o);
  }
  return DumpOrdered(arr);
}

std::vector<UserProxy> readBackupFile(const std::string &path, bool *read) {
  std::string text;
  *read = readSmallFile(path, &text);
  if (!*read) return {};
  std::vector<UserProxy> out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    // Absent and null both mean empty, but a wrong type throws. The outer catch then drops the
    // whole list, so one bad entry also discards the good ones before it.
    auto str = [](const nlohmann::json &o, const char *k) -> std::string {
      auto it = o.find(k);
      if (it == o.end() || it->is_null()) return "";
      if (!it->is_string()) throw std::runtime_error("bad field");
      return it->get<std::string>();
    };
    auto list = [](const nlohmann::json &o, const char *k) {
      std::vector<std::string> v;
      auto it = o.find(k);
      if (it == o.end() || it->is_null()) return v;
      if (!it->is_array()) throw std::runtime_error("bad field");
      for (const auto &x : *it) {
        if (!x.is_string()) throw std::runtime_error("bad field");
        v.push_back(x.get<std::string>());
      }
      return v;
    };
    for (const auto &o : j) {
      if (!o.is_object()) throw std::runtime_error("bad entry");
      UserProxy u;
      u.service = str(o, "service");
      u.kind = str(o, "kind");
      u.server = str(o, "server");
      u.port = str(o, "port");
      auto en = o.find("enabled");
      if (en != o.end() && !en->is_null()) {
        if (!en->is_boolean()) throw std::runtime_error("bad field");
        u.enabled = en->get<bool>();
      }
      u.domains = list(o, "domains");
      u.set = list(o, "set");
      out.push_back(u);
    }
  } catch (...) {
    return {};
  }
  return out;
}

std::string writeBackupFile(const std::string &path, const std::vector<UserProxy> &entries, bool readSomething) {
  if (entries.empty()) {
    // With nothing to keep, the file is removed only if the caller had read it; otherwise it stays
    // untouched.
    if (readSomething) ::unlink(path.c_str());
    return "";
  }
  std::string text;
  try {
    // Encoding finishes before the write starts, so an exception here leaves the old file as it
    // was.
    text = encodeBackup(entries);
  } catch (const std::exception &e) {
    return Fmt("备份编码失败: %w", {e.what()});
  }
  if (std::string e = WriteFileAtomic(path, text, 0600); !e.empty()) return Fmt("备份写不进去: %w", {e});
  return "";
}

std::map<std::string, UserProxy> loadBackupIndex(const ProxyFiles &f) {
  std::map<std::string, UserProxy> idx;
  for (const std::string &p : {f.backupPath, f.bypassBackupPath}) {
    bool read = false;
    // On equal keys the later entry wins, so the bypass file overrides the main backup. A file
    // that cannot be read adds nothing.
    for (const UserProxy &u : readBackupFile(p, &read)) idx[u.Key()] = u;
  }
  return idx;
}

}  // namespace vesk
