/*
 * Runs animations as numbers moved by one shared timer on the current clock. Starting a run
 * records its start value, target and start time and enters it in the ticker's list; each frame
 * then computes the value from the time elapsed, so a late frame loses no ground. The ticker arms
 * itself again while the list holds anything, and stopping or destroying an animation takes it
 * off.
 */
#include "ui/animation.h"

#include <QList>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quillon {

namespace {

// One timer for every running animation.
class FrameTicker {
 public:
  static FrameTicker &instance() {
    static FrameTicker *ticker = new FrameTicker();  // clocks may outlive static destruction
    return *ticker;
  }

  void add(KitAnimation *a) {
    if (!active_.contains(a)) active_.append(a);
    arm();
  }
  void remove(KitAnimation *a) { active_.removeAll(a); }

 private:
  void arm() {
    Clock &clock = Clock::current();
    // One pending timer serves the whole list. If Clock::current() has changed, a new timer is
    // armed there and the new armSeq_ disowns the old one.
    if (timer_ != 0 && clock_ == &clock) return;
    clock_ = &clock;
    const quint64 seq = ++armSeq_;
    // A clock that goes away (tests swap clocks) drops its callbacks unfired;
    // the token notices and lets the next animation arm the ticker again.
    auto token = std::shared_ptr<void>(nullptr, [this, seq](void *) {
      // The token also dies after an ordinary frame. If that frame armed the next one, armSeq_ has
      // moved on and the new timer_ is left alone.
      if (seq == armSeq_) timer_ = 0;
    });
    timer_ = clock.callAfter(nextDelay(clock.monotonicMs()), nullptr, [this, seq, token] { frame(seq); });
  }

  // A frame every 16 ms, and one exactly when a run ends.
  Millis nextDelay(qint64 now) const {
    qint64 delay = KitAnimation::kFrame.count();
    for (const KitAnimation *a : active_) {
      const qint64 left = a->msLeft(now);
      // With 5 ms left in one run and 40 ms in another, the next frame comes after 5 ms, not 16.
      // Repeating runs report 0 and do not shorten the wait.
      if (left > 0) delay = std::min(delay, left);
    }
    return Millis(std::max<qint64>(1, delay));
  }

  void frame(quint64 seq) {
    if (seq != armSeq_) return;  // a timer left on a clock that was swapped out
    timer_ = 0;
    const qint64 now = Clock::current().monotonicMs();
    // Slots may start, stop or delete animations and so change active_ during the loop. The frame
    // walks a copy whose guarded pointers turn null on deletion, and isRunning() skips those
    // stopped earlier in the frame.
    QList<QPointer<KitAnimation>> running;
    running.reserve(active_.size());
    for (KitAnimation *a : active_) running.append(a);
    for (const QPointer<KitAnimation> &a : running)
      if (a && a->isRunning()) a->tick(now);
    if (!active_.isEmpty()) arm();
  }

  QList<KitAnimation *> active_;
  Clock *clock_ = nullptr;
  Clock::TimerId timer_ = 0;
  quint64 armSeq_ = 0;
};

}  // namespace

KitAnimation::KitAnimation(QObject *parent, Millis duration, qreal value)
    : QObject(parent), duration_(duration), value_(value) {}

KitAnimation::~KitAnimation() { FrameTicker::instance().remove(this); }

void KitAnimation::apply(qreal value) {
  if (value == value_) return;
  value_ = value;
  Q_EMIT valueChanged(value_);
}

void KitAnimation::setValue(qreal value) {
  stop();
  apply(value);
}

void KitAnimation::stop() {
  running_ = false;
  repeating_ = false;
  FrameTicker::instance().remove(this);
}

void KitAnimation::forward(std::optional<qreal> from) {
  if (from) apply(*from);
  // At 0.25 with a duration of 200 ms, 0.75 is left and the run takes 150 ms. At 1 nothing is
  // left, and begin() finishes at once.
  const qreal left = std::max<qreal>(0, 1 - value_);
  begin(1, Millis(std::llround(static_cast<double>(duration_.count()) * left)), Curves::linear, false);
}

void KitAnimation::reverse(std::optional<qreal> from) {
  if (from) apply(*from);
  const qreal left = std::max<qreal>(0, value_);
  begin(0, Millis(std::llround(static_cast<double>(duration_.count()) * left)), Curves::linear, false);
}

void KitAnimation::animateTo(qreal target, Millis duration, CubicBezier curve) {
  begin(target, duration, curve, false);
}

void KitAnimation::repeat() {
  const qreal start = value_ >= 1 ? 0 : value_;
  apply(start);
  begin(1, Millis(std::llround(static_cast<double>(duration_.count()) * (1 - start))), Curves::linear, true);
}

void KitAnimation::begin(qreal target, Millis duration, CubicBezier curve, bool repeating) {
  from_ = value_;
  to_ = target;
  curve_ = curve;
  repeating_ = repeating;
  runFor_ = duration;
  startMs_ = Clock::current().monotonicMs();
  if (duration.count() <= 0) {
    if (repeating) {
      // A turn of no length cannot repeat; stand still at the start.
      stop();
      return;
    }
    // Here finished is sent before begin() returns, so callers must connect to it before they
    // start the run.
    stop();
    apply(target);
    Q_EMIT finished();
    return;
  }
  running_ = true;
  FrameTicker::instance().add(this);
}

qint64 KitAnimation::msLeft(qint64 nowMs) const {
  if (!running_ || repeating_) return 0;
  return startMs_ + runFor_.count() - nowMs;
}

void KitAnimation::tick(qint64 nowMs) {
  if (!running_) return;
  const qreal t = static_cast<qreal>(nowMs - startMs_) / static_cast<qreal>(runFor_.count());
  if (repeating_) {
    if (t >= 1) {
      // Later turns run the whole range at the animation's own pace.
      const qreal turnMs = static_cast<qreal>(duration_.count());
      const qreal past = static_cast<qreal>(nowMs - startMs_ - runFor_.count());
      // With a 1000 ms duration and a first turn of 600 ms, a frame at 1610 ms is 1010 ms past
      // that turn: phase is 0.01, and startMs_ moves to 10 ms ago, where the current turn began.
      const qreal phase = std::fmod(past, turnMs) / turnMs;
      startMs_ = nowMs - static_cast<qint64>(phase * turnMs);
      runFor_ = duration_;
      from_ = 0;
      apply(phase);
      return;
    }
    apply(from_ + (to_ - from_) * t);
    return;
  }
  if (t >= 1) {
    // Stopping comes before the signals, so a run started from a slot is not cancelled here.
    stop();
    apply(to_);
    Q_EMIT finished();
    return;
  }
  apply(from_ + (to_ - from_) * curve_(t));
}

}  // namespace quillon
