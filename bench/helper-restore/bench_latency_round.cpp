// A latency round of 200 nodes against the stand-in kernel, every probe taking 100 ms: with ten
// probes in flight the floor is 200 / 10 x 100 ms = 2 s. Reports the time and its ratio to that floor.

#include "cmd/vesk-helper/control_one.h"
#include "fakesys_state.h"
#include "standin_kit.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

constexpr int kNodes = 200;
constexpr int kProbeMs = 100;
// Used in the kernel's config and in the callback given to ControlVerbs, so both sides hold the
// same value.
const char *kSecret = "9a1ea643898cd9fb54f98d9ee3ab8e2e";

// Owns the directory and the child process: the constructor returns after waiting for the ready
// line, and the destructor ends the child before deleting its files.
struct Kernel {
  std::string dir, sock, log;
  pid_t pid = -1;
  Kernel() {
    char tmpl[] = "/tmp/vb-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/sys").c_str(), 0755);
    fakesys::Root root(dir + "/sys");
    root.save(fakesys::typicalMac());
    std::vector<std::string> names;
    fakesys::json outbounds = fakesys::json::array();
    for (int i = 0; i < kNodes; ++i) {
      names.push_back("node-" + std::to_string(i));
      outbounds.push_back({{"type", "trojan"}, {"name", names.back()}, {"server", "203.0.113.10"}, {"port", 443}});
    }
    sock = dir + "/control.sock";
    log = dir + "/core.log";
    fakesys::json cfg = {{"outbounds", outbounds},
                         {"groups", {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", names}}}},
                         {"secret", kSecret},
                         {"listen", "127.0.0.1:0"},
                         {"external_controller_unix", sock}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the kernel is spawned.
    std::ofstream(dir + "/cfg.json") << cfg.dump();
    // The sleep comes from the same constant as the floor, so changing kProbeMs moves both.
    root.setCoreScript({{"probe_sleep_ms", kProbeMs}, {"bind_inbounds", false}});
    pid = kit::spawnLogged(QUILLON_CORE_BIN, {"-c", dir + "/cfg.json"}, kit::envWith({"VESK_FAKESYS=" + root.dir()}),
                           log);
    kit::waitFor([this] { return kit::slurp(log).find("[phase] ready\n") != std::string::npos; });
  }
  ~Kernel() {
    // With pid still at -1, kill would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      kit::waitExit(pid);
    }
    std::filesystem::remove_all(dir);
  }
};

void BM_LatencyRound200(benchmark::State &state) {
  Kernel k;
  // Declared after `k`, hence destroyed first, while the kernel is still running.
  vesk::ControlVerbs verbs(k.sock, vesk::Timings{}, [] { return std::string(kSecret); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The round runs in the background, so its end is found by polling; the 1 ms sleep adds about
    // that much to a round.
    verbs.ControlOne("urltest", "", "", 0);
    while (verbs.BackgroundTestRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    total += secs;
    // Comes after the time is taken, so it doesn't count towards the round.
    verbs.CancelBackgroundTest();
  }
  const double floor = static_cast<double>(kNodes) / 10 * kProbeMs / 1000.0;
  // Mean round time over the floor: rounds averaging 2.1 s against 2.0 s give 1.05.
  state.counters["ratio_to_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["results"] = static_cast<double>(nlohmann::json::parse(verbs.ControlOne("delays", "", "", 0)).size());
}
// Manual time makes the report use the seconds set above. The count is fixed at three because each
// round lasts about two seconds at best.
BENCHMARK(BM_LatencyRound200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
