// The helper's command road: reading a command, writing replies and kernel
// documents, one in-process round trip, and the TUN address pick.

#include "base/json_out.h"
#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/lifecycle.h"
#include "cmd/vesk-helper/protocol.h"
#include "cmd/vesk-helper/startup.h"
#include "tundesktop/tunaddr.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace vesk;

nlohmann::json kernelDocument(int nodes) {
  nlohmann::json doc;
  doc["mode"] = "rule";
  doc["tun_mtu"] = 1280;
  for (int i = 0; i < nodes; ++i) {
    doc["outbounds"].push_back({{"name", "香港 " + std::to_string(i) + " <IPLC>"},
                                {"type", "vless"},
                                {"server", "hk" + std::to_string(i) + ".example.com"},
                                {"port", 443},
                                {"uuid", "5f0e1c8a-0000-4000-8000-00000000000" + std::to_string(i % 10)},
                                {"tls", {{"enabled", true}, {"server_name", "cdn.example.com"}}}});
  }
  doc["rules"] = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) doc["rules"].push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".cn,DIRECT");
  return doc;
}

void BM_ParseStartCommand(benchmark::State &state) {
  const std::string config = kernelDocument(static_cast<int>(state.range(0))).dump(2);
  const std::string request = nlohmann::json{{"cmd", "start"}, {"config", config}, {"client", "Quillon"}}.dump();
  for (auto _ : state) {
    std::string err;
    auto c = ParseCommand(request, &err);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_ParseStartCommand)->Arg(50)->Arg(1000);

void BM_DumpSortedKernelDocument(benchmark::State &state) {
  const nlohmann::json doc = kernelDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DumpSorted(doc));
}
BENCHMARK(BM_DumpSortedKernelDocument)->Arg(50)->Arg(1000);

void BM_EncodeStatusReply(benchmark::State &state) {
  Reply r{true, "running", "", "", "", "ready", "37", "Quillon", "", "", "", false, true};
  for (auto _ : state) benchmark::DoNotOptimize(EncodeReply(r));
}
BENCHMARK(BM_EncodeStatusReply);

// One connection served in-process: credentials, caller check, read, dispatch, reply.
void BM_VersionRoundTrip(benchmark::State &state) {
  Config cfg;
  Sys sys;
  sys.peerCred = [](int) { return PeerCred{501, 1, ""}; };
  sys.consoleUser = [] { return ConsoleUser{501, ""}; };
  Daemon d(cfg, sys);
  const std::string request = R"({"cmd":"version"})";
  char buf[256];
  for (auto _ : state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    (void)!::send(sv[1], request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(sv[1], SHUT_WR);
    d.ServeConnection(sv[0]);
    benchmark::DoNotOptimize(::read(sv[1], buf, sizeof buf));
    ::close(sv[1]);
  }
}
BENCHMARK(BM_VersionRoundTrip);

// ---- the socket round trip: the helper's status beside a bare echo ----
//
// Both run the same client (connect, send the request, half-close, read the
// reply to the end) against a Unix socket in the same process run; only the
// server differs. Their ratio is the figure: what the helper adds to the
// cheapest possible exchange on this machine.

const std::string kStatusRequest = R"({"cmd":"status"})";

int listenOn(const std::string &path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange as the host makes it; false when the reply was empty.
bool exchange(const std::string &path, const std::string &request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[1024];
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return got > 0;
}

struct SocketDir {
  std::string dir;
  SocketDir() {
    char t[] = "/tmp/vbench-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~SocketDir() { std::filesystem::remove_all(dir); }
};

// The bare echo: one thread accepts, reads the request to its end, writes it back, closes.
void BM_RoundTripBareEcho(benchmark::State &state) {
  SocketDir tmp;
  const std::string path = tmp.dir + "/echo.sock";
  const int lfd = listenOn(path);
  if (lfd < 0) return state.SkipWithError("cannot listen");
  std::atomic<bool> stop{false};
  std::thread server([lfd, &stop] {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop.load()) return;
        continue;
      }
      std::string in;
      char buf[1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
      (void)!::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  for (auto _ : state) {
    if (!exchange(path, kStatusRequest)) state.SkipWithError("no echo");
  }
  stop.store(true);
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
}
BENCHMARK(BM_RoundTripBareEcho)->UseRealTime();

// The helper's road for `status`: its accept loop and connection tasks, real
// credentials and console check, the reader, the life cycle's status reply.
void BM_RoundTripHelperStatus(benchmark::State &state) {
  SocketDir tmp;
  Config cfg;
  cfg.paths = BuildPaths(tmp.dir, "Quillon", "quillon-core", tmp.dir + "/vesk-helper");
  cfg.consolePath = tmp.dir + "/console";
  std::ofstream(cfg.consolePath) << "";
  ::chown(cfg.consolePath.c_str(), ::geteuid(), ::getegid());
  Daemon d(cfg, RealSys(cfg));
  InstallLifecycle(d);
  const std::string path = tmp.dir + "/helper.sock";
  const int lfd = listenOn(path);
  if (lfd < 0) return state.SkipWithError("cannot listen");
  std::atomic<bool> stop{false};
  std::thread server([&d, lfd, &stop] { AcceptLoop(d, lfd, &stop); });
  for (auto _ : state) {
    if (!exchange(path, kStatusRequest)) state.SkipWithError("no reply");
  }
  stop.store(true);
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
  // Connection tasks still closing hold no reference beyond the daemon's life.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
BENCHMARK(BM_RoundTripHelperStatus)->UseRealTime();

void BM_PickPairBusyMachine(benchmark::State &state) {
  std::vector<tunaddr::Occupied> occ;
  for (int i = 0; i < state.range(0); ++i) {
    occ.push_back({Prefix::Parse("10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24"), true, ""});
  }
  occ.push_back({Prefix::Parse("198.51.100.0/24"), true, ""});
  for (auto _ : state) benchmark::DoNotOptimize(tunaddr::PickPair(occ));
}
BENCHMARK(BM_PickPairBusyMachine)->Arg(100)->Arg(2000);

}  // namespace
