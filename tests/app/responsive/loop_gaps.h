// The longest the event loop was away between two of its turns, in real time:
// a timer every 2 ms notes each gap while it runs.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace quillon::testkit {

class LoopGaps : public QObject {
 public:
  LoopGaps() {
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(2);
    QObject::connect(&tick_, &QTimer::timeout, this, [this] {
      const qint64 now = clock_.elapsed();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    clock_.start();
    tick_.start();
  }
  qint64 longestMs() const { return std::max(longest_, clock_.elapsed() - last_); }

 private:
  QTimer tick_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

}  // namespace quillon::testkit
