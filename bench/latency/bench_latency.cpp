// The controller's bookkeeping while a latency round's results arrive: one
// poll's offer (the whole result map so far, one more result than the poll
// before), the pending markers every row asks for, and the filtering of the
// running tunnel's results to the current list. Each step is linear in the
// node count: compare the time per node at 1,000 and 10,000 nodes.
//
// The round's steps that run on the background worker for a long list, at
// 20,000 nodes: its settings and inventory line at the start, reading one
// poll's results, and the latency cache's text at the end.
//
//   build/bench/latency/bench_latency --benchmark_filter=Worker
#include "services/vpn_controller.h"

#include "services/vpn_bridge.h"

#include "core/host_methods.h"
#include "kernel_config.h"
#include "subscription.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

using namespace quillon;

QList<ProxyNode> nodes(int n, const char *hostPrefix) {
  QList<ProxyNode> list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) {
    const QString name = QStringLiteral("HK %1").arg(i);
    list.append({name, QStringLiteral("trojan://pw@%1-%2.example:443#").arg(QLatin1String(hostPrefix)).arg(i) + name});
  }
  return list;
}

// A controller in the middle of a round over n nodes, older than the hold.
struct Round {
  explicit Round(int n) : c(BrandConfig{}) {
    c.nodes = nodes(n, "a");
    tags = c.nodeTags();
    c._roundBegin();
    c._round.startedAt = Clock::current().monotonicMs() - 1000;
    c.speedTesting = true;
    for (int i = 0; i < n / 2; ++i) results.insert(tags[i], 40 + i % 100);
  }
  VpnController c;
  QStringList tags;
  QHash<QString, int> results;
};

void BM_OfferOnePoll(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Round r(n);
  int next = n / 2;
  for (auto _ : state) {
    r.results.insert(r.tags[next % n], 77);
    r.c._roundOffer(r.results, r.c._delaysGen);
    next = next + 1 < n ? next + 1 : n / 2;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OfferOnePoll)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMicrosecond);

void BM_PendingMarkersOfAllRows(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Round r(n);
  r.c._roundOffer(r.results, r.c._delaysGen);
  for (auto _ : state) {
    int pending = 0;
    for (int i = 0; i < n; ++i) pending += r.c.isLatencyPending(i) ? 1 : 0;
    benchmark::DoNotOptimize(pending);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PendingMarkersOfAllRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The running tunnel was started with another list of the same size, so every
// tag looks its machine up among the running ones (the worst case).
void BM_FilterRunningResults(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Round r(n);
  r.c.status = host::vpn::state::connected.toString();
  r.c._runNodesFp = QStringLiteral("other");
  const QList<ProxyNode> running = nodes(n, "b");
  const QStringList runTags = KernelConfig::tagsFor(running);
  for (int i = 0; i < n; ++i) r.c._runTagKeys.insert(runTags[i], Subscription::connKeyOf(running[(i + 1) % n].link));
  for (auto _ : state) benchmark::DoNotOptimize(r.c._dropStaleRunningDelays(r.results));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FilterRunningResults)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WorkerRoundSetup(benchmark::State &state) {
  const QList<ProxyNode> list = nodes(static_cast<int>(state.range(0)), "a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(KernelConfig::buildMulti(list, 0, QStringLiteral("/rules")));
    benchmark::DoNotOptimize(VpnController::_nodeInventoryLine(list));
  }
}
BENCHMARK(BM_WorkerRoundSetup)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_WorkerReadOnePoll(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const QStringList tags = KernelConfig::tagsFor(nodes(n, "a"));
  QString text = QStringLiteral("{");
  for (int i = 0; i < n; ++i)
    text += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + tags[i] + QStringLiteral("\":") +
            QString::number(40 + i % 900);
  text += u'}';
  for (auto _ : state) benchmark::DoNotOptimize(VpnBridge::_parseIntMap(text));
}
BENCHMARK(BM_WorkerReadOnePoll)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_WorkerCacheText(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const QList<ProxyNode> list = nodes(n, "a");
  VpnController::LatencyCacheRows rows;
  rows.tags = KernelConfig::tagsFor(list);
  for (int i = 0; i < n; ++i) {
    rows.delays.insert(rows.tags[i], 40 + i % 900);
    rows.keys.insert(rows.tags[i], Subscription::connKeyOf(list[i].link));
  }
  rows.now = 1'800'000'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(VpnController::_latencyCacheText(rows));
}
BENCHMARK(BM_WorkerCacheText)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
