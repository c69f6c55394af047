// Diagnostic log: masking per line, DiagLog::add with the file, and a burst of
// 10,000 lines: how long the event loop is held at a time.
#include "diag_log.h"
#include "diag_log_file.h"
#include "home/diag_scrub.h"
#include "store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace quillon;

const QString kLines[] = {
    QStringLiteral("连接成功，用时 35 ms，当前节点 香港 01"),
    QStringLiteral("GET https://api.example.com/api/v1/client/subscribe?token=8f14e45fceea167a5a36dedd4bea2543 -> 200"),
    QStringLiteral("测速失败 203.0.113.7:443 2001:db8:85a3:0:0:8a2e:370:7334 超时"),
    QStringLiteral("{\"email\":\"user@example.com\",\"password\":\"p@ss w0rd!\",\"auth_data\":\"Bearer abc.def.ghi\"}"),
    QStringLiteral("导入 vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6NDQzfQ== 失败"),
};

void BM_Scrub(benchmark::State &state) {
  const QString &line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(scrubDiagnostics(line));
  state.SetLabel(line.left(24).toStdString());
}
BENCHMARK(BM_Scrub)->DenseRange(0, 4);

void BM_ScrubLong(benchmark::State &state) {
  QString line;
  while (line.size() < 4096) line += kLines[line.size() % 5] + u' ';
  for (auto _ : state) benchmark::DoNotOptimize(scrubDiagnostics(line));
  state.SetBytesProcessed(state.iterations() * line.size() * 2);
}
BENCHMARK(BM_ScrubLong);

// Text built to make the patterns backtrack: dotted digits, dotted words
// without a final part, long key runs without closing quotes, URLs whose user
// part never closes, URL-encoded keys, chained compressed IPv6.
void BM_ScrubHostile(benchmark::State &state) {
  QString line;
  switch (state.range(0)) {
    case 0: line = QStringLiteral("1.").repeated(5000); break;
    case 1: line = QStringLiteral("a.").repeated(5000) + QStringLiteral("1"); break;
    case 2: line = QStringLiteral("password=\\\"x").repeated(1000); break;
    case 3: line = QStringLiteral("1:").repeated(5000); break;
    case 4: line = QStringLiteral("h://u:p").repeated(2000) + QStringLiteral("@h"); break;
    case 5: line = QStringLiteral("password%3D%22x").repeated(1000); break;
    case 6: line = QStringLiteral("2001:db8::1:").repeated(1000); break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(scrubDiagnostics(line));
  state.SetLabel(std::to_string(line.size()) + " chars");
}
BENCHMARK(BM_ScrubHostile)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

struct Setup {
  QTemporaryDir home;
  Setup() {
    qputenv("HOME", home.path().toLocal8Bit());
    DiagLogFile::resetForTesting();
    DiagLogFile::setTestRunOverride(false);
    DiagLog::resetForTesting();
    DiagLog::setConsole([](const QString &) {});
    Store::setBackend(std::make_shared<SettingsPrefs>(home.path() + QStringLiteral("/prefs.ini")));
  }
  ~Setup() {
    DiagLogFile::flush();
    QCoreApplication::processEvents();
    DiagLogFile::resetForTesting();
    DiagLog::resetForTesting();
    Store::setBackend(nullptr);
  }
};

// One add as callers see it: masking, console, file queue (a synced append
// every 60 lines), buffer; the preference copy once per event-loop turn.
void BM_DiagLogAdd(benchmark::State &state) {
  Setup setup;
  int i = 0;
  for (auto _ : state) {
    DiagLog::add(kLines[i++ % 5]);
    if (i % 100 == 0) QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_DiagLogAdd);

// 10,000 lines in one go, then the event loop drains what they left.
void BM_Burst10k(benchmark::State &state) {
  for (auto _ : state) {
    Setup setup;
    QElapsedTimer total;
    total.start();
    qint64 worstAddNs = 0;
    for (int i = 0; i < 10000; ++i) {
      QElapsedTimer t;
      t.start();
      DiagLog::add(kLines[i % 5]);
      worstAddNs = std::max(worstAddNs, t.nsecsElapsed());
    }
    const qint64 burstNs = total.nsecsElapsed();
    QElapsedTimer drain;
    drain.start();
    QCoreApplication::processEvents();
    const qint64 drainNs = drain.nsecsElapsed();
    state.counters["burst_ms"] = static_cast<double>(burstNs) / 1e6;
    state.counters["worst_add_ms"] = static_cast<double>(worstAddNs) / 1e6;
    state.counters["after_burst_turn_ms"] = static_cast<double>(drainNs) / 1e6;
  }
}
BENCHMARK(BM_Burst10k)->Iterations(3)->Unit(benchmark::kMillisecond);

// 10,000 lines, one per event-loop turn (each turn rewrites the preference
// copy and syncs the settings file): the longest turn.
void BM_Spread10k(benchmark::State &state) {
  for (auto _ : state) {
    Setup setup;
    std::vector<qint64> turns;
    turns.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      QElapsedTimer t;
      t.start();
      DiagLog::add(kLines[i % 5]);
      QCoreApplication::processEvents();
      turns.push_back(t.nsecsElapsed());
    }
    std::sort(turns.begin(), turns.end());
    state.counters["turn_p50_ms"] = static_cast<double>(turns[turns.size() / 2]) / 1e6;
    state.counters["turn_p99_ms"] = static_cast<double>(turns[turns.size() * 99 / 100]) / 1e6;
    state.counters["turn_max_ms"] = static_cast<double>(turns.back()) / 1e6;
  }
}
BENCHMARK(BM_Spread10k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
