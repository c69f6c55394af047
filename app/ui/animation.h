// Animations on the app's clock: a value that moves over time, driven by one
// shared frame ticker (about 60 frames a second) on Clock::current(), so tests
// step them in virtual time. An animation only moves a number; the widget that
// owns it repaints on valueChanged and reads value() in paintEvent.
//
//   anim_ = new KitAnimation(this, 220ms);
//   connect(anim_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
//   if (Motion::reduceOf(this)) anim_->setValue(1); else anim_->forward(0);
//   ...paintEvent: qreal t = Curves::ease(anim_->value());
#pragma once

#include "core/clock.h"
#include "ui/easing.h"

#include <QObject>

#include <optional>

namespace quillon {

class KitAnimation : public QObject {
  Q_OBJECT
 public:
  static constexpr Millis kFrame{16};

  explicit KitAnimation(QObject *parent = nullptr, Millis duration = Millis(200), qreal value = 0);
  ~KitAnimation() override;

  qreal value() const { return value_; }
  Millis duration() const { return duration_; }
  void setDuration(Millis duration) { duration_ = duration; }
  bool isRunning() const { return running_; }

  // Stops and jumps to `value` (notifies when it changed).
  void setValue(qreal value);
  void stop();
  // Runs linearly to 1 (or 0) at the pace of `duration` for the whole range.
  void forward(std::optional<qreal> from = std::nullopt);
  void reverse(std::optional<qreal> from = std::nullopt);
  // Moves from the current value to `target` in `duration` along `curve`.
  void animateTo(qreal target, Millis duration, CubicBezier curve = Curves::linear);
  // 0 to 1 again and again, one turn per `duration`, from the current value.
  void repeat();

  // Advances to monotonic time `nowMs` (the ticker calls this).
  void tick(qint64 nowMs);
  // Until the current run ends; 0 when not running or repeating.
  qint64 msLeft(qint64 nowMs) const;

 Q_SIGNALS:
  void valueChanged(qreal value);
  // A run reached its target (not sent by stop or setValue).
  void finished();

 private:
  void begin(qreal target, Millis duration, CubicBezier curve, bool repeating);
  void apply(qreal value);

  Millis duration_;
  qreal value_;
  bool running_ = false;
  bool repeating_ = false;
  qreal from_ = 0;
  qreal to_ = 0;
  qint64 startMs_ = 0;
  Millis runFor_{0};
  CubicBezier curve_ = Curves::linear;
};

}  // namespace quillon
