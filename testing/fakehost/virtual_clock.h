// A clock whose time moves only when the test moves it.
#pragma once

#include "core/clock.h"

#include <QHash>
#include <QPointer>

#include <map>
#include <optional>

namespace quillon::testkit {

// Runs posted events and deferred deletions until nothing more is waiting.
void drainEvents();

class VirtualClock final : public Clock {
 public:
  // 2026-03-02 09:00:00 UTC: a Monday, any fixed day would do.
  static constexpr qint64 kDefaultWallStartMs = 1772442000000;

  // Installs itself as the process clock; the one before comes back when it
  // goes. Its pending callbacks are dropped then.
  explicit VirtualClock(qint64 wallStartMs = kDefaultWallStartMs);
  ~VirtualClock() override;

  qint64 wallMs() const override { return wallBaseMs_ + nowMs_; }
  qint64 monotonicMs() const override { return kMonotonicOriginMs + nowMs_; }
  TimerId callAfter(Millis delay, QObject *context, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Moves time forward by `delay`, firing every callback that falls due on the
  // way, in order of their time (ties: the order they were set), and draining
  // the event queue after each.
  void advance(Millis delay);
  // Jumps to the next callback's time and fires it (without draining events).
  // False when nothing is pending.
  bool fireNext();
  // The next callback's time on the monotonic scale, if any.
  std::optional<qint64> nextDeadlineMs() const;
  int pendingCount() const { return static_cast<int>(entries_.size()); }
  // Time moved since the clock was made.
  Millis elapsed() const { return Millis(nowMs_); }
  // Jumps the wall clock only (the user or NTP set it); timers keep their time.
  void setWallMs(qint64 wallMs) { wallBaseMs_ = wallMs - nowMs_; }

  // Work given to the app's background worker (long lists, large answers)
  // takes no virtual time: before time moves on, it is waited for in real
  // time and its results delivered. A test that measures the event loop in
  // real time turns that off.
  void setWorkerTakesNoTime(bool on) { workerTakesNoTime_ = on; }
  // Waits for that work (when on); true when there was any.
  bool settleWorker();

 private:
  static constexpr qint64 kMonotonicOriginMs = 5'000'000;
  struct Entry {
    std::function<void()> fn;
    QMetaObject::Connection contextWatch;
  };
  using Key = std::pair<qint64, TimerId>;

  void drop(TimerId id);

  Clock *before_ = nullptr;
  bool workerTakesNoTime_ = true;
  qint64 nowMs_ = 0;
  qint64 wallBaseMs_ = 0;
  std::map<Key, Entry> entries_;
  QHash<TimerId, qint64> deadlines_;
};

}  // namespace quillon::testkit
