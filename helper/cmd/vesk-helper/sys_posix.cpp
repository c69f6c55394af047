/*
 * Supplies the POSIX and macOS operations behind the helper's replaceable function values, with
 * RealSys as the place where they are put together. Plain system calls are wrapped so that most
 * failures come back as error text in the result. Tool runs pass through a guard that checks the
 * configured tool list first, and the interface listing off macOS uses that same guarded runner.
 * RealSys fills the table in order, because the TUN address choice works on a copy of what has
 * been set up to that point.
 */
#include "base/files.h"
#include "base/ipnet.h"
#include "base/text.h"
#include "cmd/vesk-helper/sys.h"
#include "cmd/vesk-helper/tunpick.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __APPLE__
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ucred.h>
#endif

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace vesk {

namespace {

ConsoleUser readConsoleOwner(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, PathError("stat", path, errno)};
  return {static_cast<uint32_t>(st.st_uid), ""};
}

// Reads the caller's identity from the kernel, not from anything the caller sends. When error is
// set, uid still holds its default 0, which is root's number, so test error before using uid.
PeerCred readPeerCred(int fd) {
  PeerCred pc;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // The family check comes first because the peer options below have meaning just for Unix-domain
  // sockets.
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 || ss.ss_family != AF_UNIX) {
    pc.error = "不是 Unix 域 socket 连接";
    return pc;
  }
#ifdef __APPLE__
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0 || cred.cr_version != XUCRED_VERSION) {
    pc.error = "getsockopt LOCAL_PEERCRED: " + ErrnoText(errno);
    return pc;
  }
  pc.uid = cred.cr_uid;
  pid_t pid = 0;
  len = sizeof pid;
  // A pid that cannot be read is no error: it stays 0 and the uid still counts.
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0) pc.pid = pid;
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    pc.error = "getsockopt SO_PEERCRED: " + ErrnoText(errno);
    return pc;
  }
  pc.uid = cred.uid;
  pc.pid = cred.pid;
#endif
  return pc;
}

std::string chownRetrying(const std::string &path, uint32_t uid) {
  for (;;) {
    // A group of -1 tells chown to leave the group as it is. A call broken off by a signal is
    // tried again; other errors return as text.
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0) return "";
    if (errno != EINTR) return PathError("chown", path, errno);
  }
}

// Tests the port by really binding and listening on 127.0.0.1. The socket is closed before
// returning, so the answer describes that moment and reserves nothing.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

#ifdef __APPLE__
InterfaceList systemInterfaces() {
  InterfaceList list;
  ifaddrs *ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) {
    list.error = "getifaddrs: " + ErrnoText(errno);
    return list;
  }
  for (ifaddrs *p = ifa; p != nullptr; p = p->ifa_next) {
    // getifaddrs may leave either pointer null, and both are read below.
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr) continue;
    const int fam = p->ifa_addr->sa_family;
    // Other families, such as link-layer entries, use a different address structure and must not
    // reach the casts below.
    if (fam != AF_INET && fam != AF_INET6) continue;
    char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
    const void *ap = fam == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(p->ifa_addr)->sin_addr)
                                    : &reinterpret_cast<sockaddr_in6 *>(p->ifa_addr)->sin6_addr;
    const void *mp = fam == AF_INET
                         ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(p->ifa_netmask)->sin_addr)
                         : &reinterpret_cast<sockaddr_in6 *>(p->ifa_netmask)->sin6_addr;
    if (!inet_ntop(fam, ap, a, sizeof a) || !inet_ntop(fam, mp, m, sizeof m)) continue;
    list.addrs.push_back({p->ifa_name, a, m});
  }
  ::freeifaddrs(ifa);
  return list;
}
#endif

}  // namespace

void CleanupSweepNotBuiltYet(std::chrono::milliseconds) {}

std::string NewControlSecret() {
  unsigned char b[16];
  // Throws rather than returning a guessable secret, so callers must be ready for an exception. On
  // success each byte gives two digits: 0xA7 becomes "a7", and 16 bytes give 32.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// The returned function owns copies of tools and inner, so it may outlive both arguments. A
// refusal comes back as a RunResult with error text, which callers handle like a failed run.
ToolRunner GuardedToolRunner(const Tools &tools, ToolRunner inner) {
  return [tools, inner = std::move(inner)](const std::string &program, const std::vector<std::string> &args,
                                           std::chrono::milliseconds timeout) -> RunResult {
    if (!tools.enabled) return {"", "拒绝运行 " + program + ":" + tools.disabledReason};
    if (!tools.Lists(program)) return {"", "拒绝运行 " + program + ":不是这个构建配置的工具"};
    return inner(program, args, timeout);
  };
}

InterfaceList ParseIfconfig(const std::string &output) {
  InterfaceList list;
  std::istringstream in(output);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A line that starts in the first column opens a new interface, and the indented lines after
    // it belong to that name. Without a colon the name is emptied, and its address lines are then
    // skipped.
    if (line[0] != ' ' && line[0] != '\t') {
      auto colon = line.find(':');
      current = colon == std::string::npos ? "" : line.substr(0, colon);
      continue;
    }
    std::istringstream fl(line);
    std::vector<std::string> f;
    for (std::string w; fl >> w;) f.push_back(w);
    if (f.size() < 2 || current.empty()) continue;
    if (f[0] == "inet") {
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] != "netmask") continue;
        const std::string &hex = f[i + 1];
        if (hex.size() != 10 || hex.rfind("0x", 0) != 0) break;
        uint32_t m = static_cast<uint32_t>(std::stoul(hex.substr(2), nullptr, 16));
        in_addr ma{};
        ma.s_addr = htonl(m);
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ma, buf, sizeof buf);
        list.addrs.push_back({current, f[1], buf});
        break;
      }
    } else if (f[0] == "inet6") {
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] != "prefixlen") continue;
        int len = 0;
        try {
          len = std::stoi(f[i + 1]);
        } catch (...) {
          break;
        }
        if (len < 0 || len > 128) break;
        IPAddr mask;
        mask.v6 = true;
        for (int k = 0; k < 16; ++k) {
          // Number of mask bits that fall in byte k, held between 0 and 8. For prefix length 20,
          // bytes 0 and 1 get 8 bits (0xFF), byte 2 gets 4 (0xF0) and the rest get 0.
          int keep = std::max(0, std::min(8, len - k * 8));
          mask.b[k] = static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
        }
        std::string addr = f[1];
        list.addrs.push_back({current, addr, mask.String()});
        break;
      }
    }
  }
  return list;
}

Sys RealSys(const Config &cfg) {
  Sys s;
  const std::string console = cfg.consolePath;
  s.consoleUser = [console] { return readConsoleOwner(console); };
  s.peerCred = readPeerCred;
  s.chownSocket = chownRetrying;
  s.runTool = GuardedToolRunner(cfg.tools, RunProgram);
  s.loopbackPortFree = portFree;
  s.spawnChild = SpawnChild;
  s.verifyCoreBin = UntrustedExecutableReason;
  s.trustedRootDir = TrustedRootDir;
  s.cleanupNetwork = CleanupSweepNotBuiltYet;
#ifdef __APPLE__
  s.listInterfaces = systemInterfaces;
#else
  // Off macOS the interfaces are those the configured ifconfig reports (the
  // stand-in's simulated machine), never this machine's own.
  Tools tools = cfg.tools;
  auto run = s.runTool;
  auto timeout = cfg.timings.netstat;
  s.listInterfaces = [tools, run, timeout] {
    RunResult r = run(tools.ifconfig, {"-a"}, timeout);
    if (!r.ok()) return InterfaceList{{}, r.error};
    return ParseIfconfig(r.out);
  };
#endif
  // The lambda keeps its own copy, as a reference to the local s would dangle after the return.
  // The copy is taken after listInterfaces is set; pickTunAddrs and newControlSecret are still
  // empty in it.
  Sys probe = s;
  s.pickTunAddrs = [probe, cfg] { return pickTunAddrs(probe, cfg); };
  s.newControlSecret = NewControlSecret;
  return s;
}

}  // namespace vesk
