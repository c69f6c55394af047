// The longest the event loop was away between two of its turns, in real time:
// a timer every 2 ms notes each gap while it runs. For the responsiveness
// checks (best of three against kTurnMs) and the freeze benchmarks.
//
//   LoopGaps gaps;                 // measures from here
//   ... the heavy step, with the event loop running ...
//   EXPECT_LE(gaps.longestMs(), kTurnMs);
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace quillon::testkit {

// What a turn may take at most: a frame or two is what the eye forgives,
// 100 ms, and twice that for a machine busy with other work.
constexpr qint64 kTurnMs = 2 * 100;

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
    restart();
  }
  // Forgets what was measured and measures from now.
  void restart() {
    clock_.start();
    last_ = 0;
    longest_ = 0;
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
