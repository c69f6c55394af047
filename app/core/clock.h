// The app's one source of time: wall time, monotonic time and timers.
//
// Every timer and clock read of the app goes through Clock::current(), so a
// test can install a virtual clock (testing/fakehost/virtual_clock.h) and run
// minutes of the app's time in milliseconds. Everything here runs on the UI
// thread.
#pragma once

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>

namespace quillon {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

class Clock {
 public:
  using TimerId = quint64;

  Clock();
  virtual ~Clock();
  Clock(const Clock &) = delete;
  Clock &operator=(const Clock &) = delete;

  // Wall time in milliseconds since the Unix epoch; may jump (user, NTP).
  virtual qint64 wallMs() const = 0;
  // Milliseconds since an arbitrary origin; never goes back. For durations.
  virtual qint64 monotonicMs() const = 0;
  // Runs `fn` once, `delay` from now, on the UI thread. When `context` (if
  // given) is destroyed first, or the timer is cancelled, or the clock goes
  // away, `fn` is dropped without being called.
  virtual TimerId callAfter(Millis delay, QObject *context, std::function<void()> fn) = 0;
  // Drops a pending callback; unknown or fired ids are ignored.
  virtual void cancel(TimerId id) = 0;

  QDateTime wallTime() const { return QDateTime::fromMSecsSinceEpoch(wallMs()); }

  // The clock of the process: the system clock unless a test installed another.
  static Clock &current();
  // Installs `clock` (nullptr = the system clock); answers the one before.
  static Clock *install(Clock *clock);
  // Whether `clock` still exists (timers keep the clock they were armed on).
  static bool isAlive(const Clock *clock);

 protected:
  static TimerId nextTimerId();
};

// Real time: QDateTime for the wall, a steady clock, QTimer for callbacks.
class SystemClock final : public Clock {
 public:
  static SystemClock &instance();

  qint64 wallMs() const override;
  qint64 monotonicMs() const override;
  TimerId callAfter(Millis delay, QObject *context, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  SystemClock();
  ~SystemClock() override;
  struct Impl;
  Impl *d_;
};

// A QTimer-like timer driven by Clock::current(): single-shot or repeating.
class Timer : public QObject {
  Q_OBJECT
 public:
  explicit Timer(QObject *parent = nullptr);
  ~Timer() override;

  void setSingleShot(bool singleShot) { singleShot_ = singleShot; }
  bool isSingleShot() const { return singleShot_; }
  void setInterval(Millis interval) { interval_ = interval; }
  Millis interval() const { return interval_; }
  bool isActive() const { return id_ != 0; }

  // (Re)starts the timer: the first timeout comes `interval` from now.
  void start(Millis interval);
  void start() { start(interval_); }
  void stop();

  // Calls `fn` once after `delay` unless `context` is destroyed first.
  static void singleShot(Millis delay, QObject *context, std::function<void()> fn);

 Q_SIGNALS:
  void timeout();

 private:
  void arm();
  void fire();

  Clock *clock_ = nullptr;
  Clock::TimerId id_ = 0;
  Millis interval_{0};
  bool singleShot_ = false;
};

}  // namespace quillon
