// The end of the process a few milliseconds after a 20,000-node list was asked
// to be saved: the time from the application's quit (or SIGTERM) to the
// process's exit, which is the time the end waits for the list's sealing and
// its file write on the background worker (the next run reads the new list).
// Each figure is one child run of the store's end probe; "max_ms" is the
// longest of the iterations.
//
//   build/bench/store_end/bench_store_end
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>

namespace {

qint64 monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int kNodes = 20000;

// args: the end (0 quit, 1 SIGTERM), the delay after the ask in ms.
void BM_EndWhileSavingALongList(benchmark::State &state) {
  const QString end = state.range(0) == 0 ? QStringLiteral("quit") : QStringLiteral("term");
  const auto delay = QString::number(state.range(1));
  double longest = 0;
  for (auto _ : state) {
    QTemporaryDir dir;
    QProcess probe;
    probe.start(QStringLiteral(QUILLON_STORE_END_PROBE),
                {dir.path() + QStringLiteral("/Quillon.conf"), dir.path() + QStringLiteral("/keychain.ini"),
                 QStringLiteral("nodes"), end, delay, QString::number(kNodes)});
    if (!probe.waitForFinished(60000)) {
      state.SkipWithError("the probe did not end");
      return;
    }
    const qint64 exited = monotonicNs();
    qint64 began = 0;
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n'))
      if (line.startsWith("end ")) began = line.mid(4).toLongLong();
    if (began == 0) {
      state.SkipWithError("the probe never ended on its own");
      return;
    }
    const double seconds = static_cast<double>(exited - began) / 1e9;
    longest = std::max(longest, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["max_ms"] = longest * 1000;
  state.SetLabel(end.toStdString() + " " + delay.toStdString() + " ms after the ask");
}
BENCHMARK(BM_EndWhileSavingALongList)
    ->ArgsProduct({{0, 1}, {0, 5, 20, 50, 100, 200, 400}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
