/*
 * Answers whether motion is reduced and runs two widget effects by that answer: the staggered drop
 * of a page's cards and the shrink of a pressed control. Each effect object filters its widget's
 * events, follows a KitAnimation and turns the animation's value into a fade and offset, or into a
 * scale. Both write to the widget's SurfaceEffect, so each must leave the other's part as it found
 * it. An effect is asked for only once there is something to show, so a widget that never moves is
 * not given one here.
 */
#include "ui/motion.h"

#include "core/host_methods.h"
#include "core/method_channel.h"
#include "ui/animation.h"
#include "ui/easing.h"
#include "ui/perf.h"
#include "ui/shell_chrome.h"
#include "ui/surface_effect.h"
#include "ui/system_appearance.h"

#include <QEvent>

#include <algorithm>

namespace quillon {

void ReduceMotionNotifier::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  Q_EMIT changed(value_);
}

ReduceMotionNotifier &Motion::nativeReduce() {
  static ReduceMotionNotifier *n = new ReduceMotionNotifier();  // lives for the process
  return *n;
}

MotionSignals &Motion::changes() {
  static MotionSignals *s = [] {
    auto *hub = new MotionSignals();
    QObject::connect(&nativeReduce(), &ReduceMotionNotifier::changed, hub, &MotionSignals::changed);
    QObject::connect(&SystemAppearance::relay(), &SystemAppearanceRelay::animationsDisabledChanged, hub,
                     &MotionSignals::changed);
    return hub;
  }();
  return *s;
}

bool Motion::reduceOf(const QWidget *) {
  if (SystemAppearance::current().animationsDisabled()) return true;
  return nativeReduce().value();
}

QCoro::Task<> Motion::refresh() {
  const MethodChannel channel(host::kMenubarChannel);
  const ChannelResult r = co_await channel.invoke(host::menubar::reduceMotion);
  if (!r.isValue()) co_return;  // a missing channel or method, or an error: keep the flag
  // An answer that is a value but no bool counts as false and clears the flag, unlike a failed
  // call.
  nativeReduce().setValue(r.value().isBool() && r.value().toBool());
}

qreal Motion::snapshotRatio(qreal ratio) { return AppPerf::isLow() ? std::min<qreal>(ratio, 1.25) : ratio; }

void Motion::resetForTesting() { nativeReduce().setValue(false); }

// ---------------------------------------------------------------- PaperDrop

namespace {
constexpr CubicBezier kDropCurve(0.2, 0.9, 0.3, 1.2);
}

qreal paperDropProgress(int index, qreal entrance) {
  const int i = std::clamp(index, 0, 5);
  // Card 2 runs from 2/12 to 9/12 of the entrance and card 5 from 5/12 to 12/12; over 720 ms that
  // is a 60 ms step and 420 ms per card.
  const qreal begin = i / 12.0;
  const qreal end = std::min(1.0, (i + 7) / 12.0);
  // Both ends return exact values without the curve, since apply() compares t with 1 to see that a
  // card has landed.
  if (entrance <= begin) return 0;
  if (entrance >= end) return 1;
  return kDropCurve((entrance - begin) / (end - begin));
}

qreal PaperDrop::tFor(int index, qreal entrance, bool reduced) {
  if (reduced || entrance >= 1) return 1;
  return paperDropProgress(index, entrance);
}

PaperDrop::PaperDrop(QWidget *card, int index) : QObject(card), card_(card), index_(index) {
  card->installEventFilter(this);
  follow();
}

bool PaperDrop::eventFilter(QObject *watched, QEvent *event) {
  // A card may be put into its page only after this object is made, so the marker is looked up
  // again on both events.
  if (watched == card_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) follow();
  return false;
}

void PaperDrop::follow() {
  // The shell hands a page's marker another animation on every tab change.
  PageEntrance *marker = card_ ? PageEntrance::of(card_) : nullptr;
  if (static_cast<QObject *>(marker) != marker_.data()) {
    disconnect(markerChange_);
    marker_ = marker;
    if (marker != nullptr) markerChange_ = connect(marker, &PageEntrance::animationChanged, this, [this] { follow(); });
  }
  KitAnimation *entrance = marker != nullptr ? marker->animation() : nullptr;
  if (entrance != entrance_) {
    disconnect(tick_);
    entrance_ = entrance;
    if (entrance != nullptr) tick_ = connect(entrance, &KitAnimation::valueChanged, this, [this] { apply(); });
  }
  apply();
}

void PaperDrop::apply() {
  if (!card_) return;
  const qreal entrance = entrance_ ? entrance_->value() : 1.0;
  const qreal t = tFor(index_, entrance, Motion::reduceOf(card_));
  SurfaceEffect *effect = SurfaceEffect::find(card_);
  if (t == 1 && (effect == nullptr || effect->atRest())) return;
  if (effect == nullptr) effect = SurfaceEffect::of(card_);
  // The curve can overshoot: at t = 1.05 the fade is held at 1 while the card sits 0.5 px below
  // its place. The scale is handed back unchanged because PressDown may have set it.
  effect->setMotion(std::clamp<qreal>(t, 0, 1), QPointF(0, -10 * (1 - t)), effect->scale());
}

// ---------------------------------------------------------------- press

qreal RenderPressShrink::scale(QSizeF size, qreal amount) {
  const qreal longest = std::max(size.width(), size.height());
  if (amount <= 0 || longest <= 6) return 1;
  // A 120 by 40 box at full amount gets 1 - 6/120 = 0.95, so its long side becomes 114.
  return 1 - amount * 6 / longest;
}

QTransform RenderPressShrink::transform(QSizeF size, qreal amount) {
  const qreal s = scale(size, amount);
  if (s == 1) return {};
  const QPointF c(size.width() / 2, size.height() / 2);
  return QTransform::fromTranslate(c.x(), c.y()).scale(s, s).translate(-c.x(), -c.y());
}

PressDown::PressDown(QWidget *target, bool enabled)
    : QObject(target), target_(target), enabled_(enabled), amount_(new KitAnimation(this, kIn)) {
  target->installEventFilter(this);
  connect(amount_, &KitAnimation::valueChanged, this, [this](qreal v) {
    apply();
    Q_EMIT amountChanged(v);
  });
}

qreal PressDown::amount() const { return amount_->value(); }

bool PressDown::eventFilter(QObject *watched, QEvent *event) {
  if (watched != target_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    // The second press of a double click arrives as this type, not as a press.
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
      if (enabled_ && !Motion::reduceOf(target_)) set(true);
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    // A control hidden or disabled while held may get no release, so these end the press too.
    case QEvent::Hide:
    case QEvent::EnabledChange: set(false); break;
    default: break;
  }
  return false;
}

void PressDown::set(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  if (pressed_) {
    amount_->animateTo(1, kIn, Curves::ease);
  } else if (Motion::reduceOf(target_)) {
    amount_->setValue(0);
  } else {
    amount_->animateTo(0, kOut, Curves::ease);
  }
}

void PressDown::apply() {
  if (!target_) return;
  const qreal s = RenderPressShrink::scale(QSizeF(target_->size()), amount_->value());
  SurfaceEffect *effect = SurfaceEffect::find(target_);
  if (s == 1 && effect == nullptr) return;
  if (effect == nullptr) effect = SurfaceEffect::of(target_);
  // Scale 1 is written as well once an effect exists, or the last shrink would remain.
  effect->setScale(s);
}

}  // namespace quillon
