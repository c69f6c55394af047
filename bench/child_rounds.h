// What the benchmarks that run their rounds on the real clock, each in a
// child process, share: turning the event loop until something is done, and
// the spread of the rounds' figures.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <functional>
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

}  // namespace quillon::bench
