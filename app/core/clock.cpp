/*
 * Supplies time and delayed callbacks through a replaceable current clock, with a system clock on
 * QTimer as the default. SystemClock keeps each pending callback in a table under its id; an entry
 * leaves it by firing, by cancel() or when its context object dies, whichever comes first. Timer
 * builds on this, asking the current clock for one callback at a time and remembering which clock
 * holds it.
 */
#include "core/clock.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

#include <set>

namespace quillon {

namespace {

Clock *g_current = nullptr;

std::set<const Clock *> &liveClocks() {
  static std::set<const Clock *> clocks;
  return clocks;
}

}  // namespace

Clock::Clock() { liveClocks().insert(this); }

Clock::~Clock() {
  liveClocks().erase(this);
  if (g_current == this) g_current = nullptr;
}

Clock &Clock::current() { return g_current != nullptr ? *g_current : SystemClock::instance(); }

// Returns the clock installed before, so a caller can put it back; null selects the system clock
// again. The pointer is not owned.
Clock *Clock::install(Clock *clock) {
  Clock *before = g_current;
  g_current = clock;
  return before;
}

bool Clock::isAlive(const Clock *clock) { return clock != nullptr && liveClocks().count(clock) != 0; }

Clock::TimerId Clock::nextTimerId() {
  // Unique across clocks, so an id cancelled on the wrong clock is harmless.
  static TimerId next = 0;
  // The first id is 1, which leaves 0 free for Timer to mean that nothing is pending.
  return ++next;
}

// ---- SystemClock

struct SystemClock::Impl {
  struct Entry {
    QTimer *timer = nullptr;
    std::function<void()> fn;
    QMetaObject::Connection contextWatch;
  };
  QHash<TimerId, Entry> entries;

  void drop(TimerId id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    Entry entry = std::move(it.value());
    entries.erase(it);
    QObject::disconnect(entry.contextWatch);
    entry.timer->stop();
    entry.timer->deleteLater();
    // `entry.fn` is destroyed here, uncalled.
  }

  void fire(TimerId id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    Entry entry = std::move(it.value());
    // The entry leaves the table before fn runs, so fn may cancel its own id or schedule more
    // callbacks without disturbing this one. The QTimer is deleted later because its timeout
    // signal is still being delivered.
    entries.erase(it);
    QObject::disconnect(entry.contextWatch);
    entry.timer->deleteLater();
    entry.fn();
  }
};

SystemClock::SystemClock() : d_(new Impl) {}

SystemClock::~SystemClock() { delete d_; }

SystemClock &SystemClock::instance() {
  // Never destroyed: timers may still reach it while the process exits.
  static SystemClock *clock = new SystemClock;
  return *clock;
}

qint64 SystemClock::wallMs() const { return QDateTime::currentMSecsSinceEpoch(); }

qint64 SystemClock::monotonicMs() const {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Clock::TimerId SystemClock::callAfter(Millis delay, QObject *context, std::function<void()> fn) {
  const TimerId id = nextTimerId();
  auto *timer = new QTimer;
  timer->setSingleShot(true);
  timer->setTimerType(delay < 2s ? Qt::PreciseTimer : Qt::CoarseTimer);
  Impl::Entry entry;
  entry.timer = timer;
  entry.fn = std::move(fn);
  if (context != nullptr)
    entry.contextWatch = QObject::connect(context, &QObject::destroyed, timer, [this, id] { d_->drop(id); });
  d_->entries.emplace(id, std::move(entry));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id] { d_->fire(id); });
  // A negative delay is raised to 0 and fires on a later event-loop turn, not inside this call.
  timer->start(std::max(delay, Millis(0)));
  return id;
}

void SystemClock::cancel(TimerId id) { d_->drop(id); }

// ---- Timer

Timer::Timer(QObject *parent) : QObject(parent) {}

Timer::~Timer() { stop(); }

void Timer::start(Millis interval) {
  stop();
  interval_ = interval;
  arm();
}

void Timer::stop() {
  if (id_ == 0) return;
  const Clock::TimerId id = id_;
  id_ = 0;
  // The clock may have been destroyed since arm(), so the pointer is checked against the live set
  // before use.
  if (Clock::isAlive(clock_)) clock_->cancel(id);
  clock_ = nullptr;
}

void Timer::arm() {
  clock_ = &Clock::current();
  id_ = clock_->callAfter(interval_, this, [this] { fire(); });
}

void Timer::fire() {
  id_ = 0;
  clock_ = nullptr;
  // Rearming comes before the signal, so a slot that calls stop() cancels the next round too. The
  // signal goes last, after which no member is touched. Each interval counts from the actual
  // firing, so delays add up.
  if (!singleShot_) arm();
  Q_EMIT timeout();
}

void Timer::singleShot(Millis delay, QObject *context, std::function<void()> fn) {
  Clock::current().callAfter(delay, context, std::move(fn));
}

}  // namespace quillon
