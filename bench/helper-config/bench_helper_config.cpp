// The whitelist over a large document, and the `status` round trip through
// the real socket and accept loop with 1 and 32 clients at once.

#include "base/log.h"
#include "cmd/vesk-helper/inject.h"
#include "cmd/vesk-helper/lifecycle.h"
#include "cmd/vesk-helper/startup.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace vesk {
namespace {

// Only the paths are set and all other fields keep their defaults. The filter benchmark passes
// "/L" as the root, the socket benchmark its temporary directory.
Config benchConfig(const std::string &root) {
  Config c;
  c.paths = BuildPaths(root, "Quillon", "quillon-core", "/opt/h/vesk-helper");
  return c;
}

// Fixed answers stand in for these lookups, so the figures don't hang on the machine's users,
// ports or addresses. The peer and the console user both carry 501 and must be changed together.
Sys benchSys() {
  Sys s;
  s.trustedRootDir = [](const std::string &) { return true; };
  s.loopbackPortFree = [](int) { return true; };
  s.pickTunAddrs = [] { return std::pair<std::string, std::string>{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"}; };
  s.peerCred = [](int) { return PeerCred{501, 1, ""}; };
  s.consoleUser = [] { return ConsoleUser{501, ""}; };
  return s;
}

// Each name lands twice, in its outbound and in the one selector group, so both parts grow with
// `nodes`: 10000 gives "香港 0" to "香港 9999".
std::string bigDocument(int nodes) {
  nlohmann::ordered_json doc;
  nlohmann::ordered_json outs = nlohmann::ordered_json::array(), names = nlohmann::ordered_json::array();
  for (int i = 0; i < nodes; ++i) {
    const std::string name = "香港 " + std::to_string(i);
    outs.push_back({{"type", "trojan"},
                    {"name", name},
                    {"server", "hk" + std::to_string(i) + ".example"},
                    {"port", 443},
                    {"password", "pw"},
                    {"tls", true},
                    {"servername", "sni.example"},
                    {"skip_verify", false}});
    names.push_back(name);
  }
  doc["outbounds"] = outs;
  doc["tun_mtu"] = 1280;
  // The outer braces make a one-element array around the group. Without them the list of
  // string-keyed pairs would become a plain object.
  doc["groups"] = {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", names}}};
  doc["rules"] = {"DOMAIN-SUFFIX,example.cn,DIRECT", "MATCH,proxy"};
  doc["mode"] = "Rule";
  doc["geo_dir"] = "/x";
  doc["dns"] = {{"fake_ip", true}, {"servers", {{{"tag", "cn"}, {"address", "udp://223.5.5.5"}}}}};
  return doc.dump(2);
}

void BM_WhitelistFilter(benchmark::State &state) {
  SetLogSink([](const std::string &) {});
  Daemon d(benchConfig("/L"), benchSys());
  const std::string doc = bigDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FilteredConfig out;
    // `out` is new in every iteration, so no buffer is reused and its construction and destruction
    // are timed too.
    benchmark::DoNotOptimize(injectDesktopConfig(d, doc, "00112233445566778899aabbccddeeff", &out));
    benchmark::DoNotOptimize(out.bytes.data());
  }
  // Throughput counts the bytes of the indented input, not of the filtered output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_WhitelistFilter)->Arg(10000)->Unit(benchmark::kMillisecond);

// One helper serving on a real socket for the whole program.
struct Server {
  std::string dir, sock;
  Daemon *d = nullptr;
  Server() {
    SetLogSink([](const std::string &) {});
    char t[] = "/tmp/vbench-XXXXXX";
    dir = ::mkdtemp(t);
    sock = dir + "/helper.sock";
    // Never deleted, because the detached accept thread goes on using it. Both installs come
    // before that thread starts, so no connection is served without them.
    d = new Daemon(benchConfig(dir), benchSys());
    InstallConfigFilter(*d);
    InstallLifecycle(*d);
    std::string err;
    int fd = CreateAdminSocket(sock, &err);
    std::thread([this, fd] { AcceptLoop(*d, fd); }).detach();
  }
  ~Server() { std::filesystem::remove_all(dir); }
};

// Built on the first call. When 32 benchmark threads arrive together, one constructs it and the
// others wait.
Server &server() {
  static Server s;
  return s;
}

void BM_StatusRoundTrip(benchmark::State &state) {
  // Called ahead of the loop, so starting the helper is not part of the measured time.
  const std::string &sock = server().sock;
  const std::string request = R"({"cmd":"status"})";
  char buf[512];
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves the last zero of `sa{}` in place as the
    // terminator.
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      // SkipWithError only marks the run as failed; leaving the loop takes the break below.
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Reads until the helper closes its end, so an iteration covers the entire reply, even one
    // longer than `buf`.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}
// 32 clients stay within the 64 connection slots, so none gets the busy reply.
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
}  // namespace vesk
