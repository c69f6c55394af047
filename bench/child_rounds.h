// What the benchmarks that run their rounds on the real clock, each in a
// child process, share: turning the event loop until something is done, and
// the rounds' figures (the numbers of the JSON object a round prints) with
// their spread.
#pragma once

#include <QCoreApplication>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <vector>

namespace quillon::bench {

// Turns the event loop until `done` or `realMs` have passed; false on the limit.
inline bool pumpUntil(const std::function<bool()> &done, int realMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > realMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

struct Spread {
  double median = -1, min = -1, max = -1;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// Every round's figures, by name.
using Figures = std::map<QString, std::vector<double>>;

inline void gather(Figures &figures, const QJsonObject &round) {
  for (auto it = round.begin(); it != round.end(); ++it)
    if (it.value().isDouble()) figures[it.key()].push_back(it.value().toDouble());
}

// Each figure's median as a counter, its min and max beside it.
inline void report(benchmark::State &state, const Figures &figures) {
  for (const auto &[name, values] : figures) {
    const Spread s = spread(values);
    state.counters[name.toStdString()] = s.median;
    state.counters[name.toStdString() + "_min"] = s.min;
    state.counters[name.toStdString() + "_max"] = s.max;
  }
}

}  // namespace quillon::bench
