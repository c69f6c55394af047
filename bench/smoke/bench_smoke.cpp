/*
 * Times QString::trimmed on a short string with spaces at both ends.
 */
#include <benchmark/benchmark.h>

#include <QString>

static void BM_QStringTrimmed(benchmark::State &state) {
  const QString s = QStringLiteral("  node  ");
  for (auto _ : state) benchmark::DoNotOptimize(s.trimmed());
}
BENCHMARK(BM_QStringTrimmed);
