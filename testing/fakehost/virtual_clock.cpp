/*
 * Runs timers on a simulated time that starts at zero and moves only in fireNext and advance. A
 * callback waits in entries_, sorted by due time and then id, while deadlines_ maps its id back to
 * the due time so that a cancel can rebuild the key; the two must change together. advance
 * alternates between firing the earliest entry and letting posted events and background work
 * finish, so what a callback sets off is dealt with before time moves again.
 */
#include "virtual_clock.h"

#include "core/worker.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace quillon::testkit {

void drainEvents() {
  QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
  for (int round = 0; round < 100000; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const bool more = dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents);
    if (!more) return;
  }
  ADD_FAILURE() << "the event queue never ran dry";
}

VirtualClock::VirtualClock(qint64 wallStartMs) : wallBaseMs_(wallStartMs) { before_ = Clock::install(this); }

VirtualClock::~VirtualClock() {
  // Hands back only while this clock is still the installed one; a clock installed later stays in
  // place. The earlier clock may itself be gone by now, and then none is passed.
  if (&Clock::current() == this) Clock::install(Clock::isAlive(before_) ? before_ : nullptr);
  // Dropping the callbacks may end waits with Cancelled; that happens on a
  // later turn of the event loop.
  auto entries = std::move(entries_);
  entries_.clear();
  deadlines_.clear();
  for (auto &[key, entry] : entries) QObject::disconnect(entry.contextWatch);
}

Clock::TimerId VirtualClock::callAfter(Millis delay, QObject *context, std::function<void()> fn) {
  const TimerId id = nextTimerId();
  const qint64 due = nowMs_ + std::max<qint64>(0, delay.count());
  Entry entry;
  entry.fn = std::move(fn);
  if (context != nullptr) entry.contextWatch = QObject::connect(context, &QObject::destroyed, [this, id] { drop(id); });
  entries_.emplace(Key{due, id}, std::move(entry));
  deadlines_.insert(id, due);
  return id;
}

void VirtualClock::cancel(TimerId id) { drop(id); }

void VirtualClock::drop(TimerId id) {
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  auto node = entries_.extract(Key{it.value(), id});
  deadlines_.erase(it);
  if (!node.empty()) QObject::disconnect(node.mapped().contextWatch);
  // The callback is destroyed here, uncalled.
}

std::optional<qint64> VirtualClock::nextDeadlineMs() const {
  if (entries_.empty()) return std::nullopt;
  return kMonotonicOriginMs + entries_.begin()->first.first;
}

bool VirtualClock::fireNext() {
  if (entries_.empty()) return false;
  // The entry leaves both containers before its callback runs, so the callback may set new timers
  // or cancel its own id without disturbing the loop.
  auto node = entries_.extract(entries_.begin());
  deadlines_.remove(node.key().second);
  QObject::disconnect(node.mapped().contextWatch);
  nowMs_ = std::max(nowMs_, node.key().first);
  std::function<void()> fn = std::move(node.mapped().fn);
  fn();
  return true;
}

bool VirtualClock::settleWorker() {
  if (!workerTakesNoTime_) return false;
  bool any = false;
  for (QThreadPool &pool = backgroundWorker(); pool.activeThreadCount() > 0;) {
    if (!pool.waitForDone(60000)) {
      ADD_FAILURE() << "the background worker did not finish in 60 s (a WorkerHold still held?)";
      return any;
    }
    drainEvents();  // its results, which may give it more
    any = true;
  }
  return any;
}

void VirtualClock::advance(Millis delay) {
  const qint64 target = nowMs_ + std::max<qint64>(0, delay.count());
  drainEvents();
  settleWorker();
  int fired = 0;
  // The target is fixed but the entries are read afresh on each pass: in advance(100) from 0, a
  // callback due at 30 that sets another for 50 later sees it fire at 80, within the same call.
  while (!entries_.empty() && entries_.begin()->first.first <= target) {
    if (++fired > 1'000'000) {
      ADD_FAILURE() << "timers keep falling due without time moving";
      break;
    }
    fireNext();
    drainEvents();
    settleWorker();
  }
  nowMs_ = std::max(nowMs_, target);
  drainEvents();
}

}  // namespace quillon::testkit
