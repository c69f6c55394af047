// The helper's command road: reading a command, writing replies and kernel
// documents, one in-process round trip, and the TUN address pick.

#include "base/json_out.h"
#include "cmd/vesk-helper/daemon.h"
#include "cmd/vesk-helper/protocol.h"
#include "tundesktop/tunaddr.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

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
