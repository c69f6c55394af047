/*
 * Gives a host widget hover, ripple and focus ring feedback by watching its events, without
 * consuming them. The event filter turns them into flags and drives two animations, one for the
 * ripple's spread and one for its strength; changes ask the host to repaint. Nothing is drawn
 * until paint, or paintFeedback and paintRing separately, is called with a painter and a box in
 * the host's coordinates. A second, application-wide filter remembers whether a key or the pointer
 * was used last, which decides whether gaining focus shows the ring.
 */
#include "ui/ink.h"

#include "ui/animation.h"
#include "ui/motion.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace quillon {

namespace {
constexpr Millis kSpread{280};
// Also times the rest of the spread after a release, so ripple growth and fading end together.
constexpr Millis kFade{300};
constexpr qreal kFocusRing = 2;

// Whether the user's latest input came from the keyboard.
class LastInput : public QObject {
 public:
  // The watcher is made on the first call and sees only later events, so the application object
  // must exist by then.
  static bool keyboard() {
    static LastInput *watcher = [] {
      auto *w = new LastInput;
      QCoreApplication::instance()->installEventFilter(w);
      return w;
    }();
    return watcher->keyboard_;
  }

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    switch (event->type()) {
      case QEvent::KeyPress: keyboard_ = true; break;
      // Qt sends a double-click in place of the second press, so both count as pointer use.
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin: keyboard_ = false; break;
      default: break;
    }
    return false;
  }

 private:
  LastInput() : QObject(QCoreApplication::instance()) {}
  bool keyboard_ = true;  // until the pointer is used
};
}  // namespace

// Code can pass a tab reason to setFocus too, so the reason counts only when the latest input was
// a key.
bool keyboardFocus(Qt::FocusReason reason) {
  return (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && LastInput::keyboard();
}

InkResponse::Shape InkResponse::rounded(qreal radius) {
  return [radius](const QRectF &box) {
    QPainterPath p;
    p.addRoundedRect(box, radius, radius);
    return p;
  };
}

// Ignores the box's size and uses only its centre, so the circle may reach outside the box.
InkResponse::Shape InkResponse::circle(qreal radius) {
  return [radius](const QRectF &box) {
    QPainterPath p;
    p.addEllipse(box.center(), radius, radius);
    return p;
  };
}

InkResponse::Shape InkResponse::stadium() {
  return [](const QRectF &box) {
    // Half the shorter side makes the ends full half circles: a 100 x 40 box gets radius 20.
    const qreal r = std::min(box.width(), box.height()) / 2;
    QPainterPath p;
    p.addRoundedRect(box, r, r);
    return p;
  };
}

// The host must not be null; it becomes the parent, so this object goes with it. The fade starts
// at 0, which means no ripple.
InkResponse::InkResponse(QWidget *host)
    : QObject(host),
      host_(host),
      shape_(rounded(0)),
      color_(kInk),
      spread_(new KitAnimation(this, kSpread)),
      fade_(new KitAnimation(this, kFade, 0)) {
  host->installEventFilter(this);
  // Without this attribute Qt sends the host no hover events.
  host->setAttribute(Qt::WA_Hover);
  LastInput::keyboard();  // watching from now on
  const auto repaint = [this] {
    if (host_) host_->update();
  };
  connect(spread_, &KitAnimation::valueChanged, this, repaint);
  connect(fade_, &KitAnimation::valueChanged, this, repaint);
}

// Both factors multiply the tone's own alpha when painting, so a translucent tone gives fainter
// feedback.
void InkResponse::setColor(Tone color, qreal highlight, qreal splash) {
  color_ = std::move(color);
  highlight_ = highlight;
  splash_ = splash;
  if (host_) host_->update();
}

// An empty tone falls back to the accent, an empty shape to the ripple's own shape.
void InkResponse::setRing(Tone tone, qreal inset, Shape shape) {
  ring_ = std::move(tone);
  ringInset_ = inset;
  ringShape_ = std::move(shape);
  if (host_) host_->update();
}

// Disabling drops the feedback at once, without a fade. Enabling does not restore the hover; that
// waits for the next enter event.
void InkResponse::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    pressed_ = false;
    hovered_ = false;
    fade_->setValue(0);
  }
  if (host_) host_->update();
}

bool InkResponse::focusRingShown() const { return keyboardFocus_ && host_ && host_->hasFocus(); }

bool InkResponse::eventFilter(QObject *watched, QEvent *event) {
  if (watched != host_) return false;
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
      hovered_ = enabled_;
      host_->update();
      break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
      hovered_ = false;
      host_->update();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto *m = static_cast<QMouseEvent *>(event);
      if (m->button() == Qt::LeftButton && enabled_) press(m->position());
      break;
    }
    case QEvent::MouseButtonRelease:
      if (pressed_) release();
      break;
    // A widget hidden during a press may get no release or leave event, so both states end here.
    case QEvent::Hide:
      if (pressed_) release();
      hovered_ = false;
      break;
    case QEvent::FocusIn: {
      const auto reason = static_cast<QFocusEvent *>(event)->reason();
      keyboardFocus_ = keyboardFocus(reason);
      host_->update();
      break;
    }
    case QEvent::FocusOut:
      keyboardFocus_ = false;
      host_->update();
      break;
    default: break;
  }
  return false;
}

// The strength jumps to full while the spread restarts from 0, so a quick second press begins a
// new ripple at its own point.
void InkResponse::press(QPointF at) {
  pressed_ = true;
  origin_ = at;
  fade_->setValue(1);
  if (Motion::reduceOf(host_)) {
    spread_->setValue(1);
  } else {
    spread_->setValue(0);
    spread_->animateTo(1, kSpread, Curves::decelerate);
  }
  host_->update();
}

void InkResponse::release() {
  pressed_ = false;
  if (Motion::reduceOf(host_)) {
    fade_->setValue(0);
    spread_->setValue(0);
  } else {
    // The ripple finishes spreading while it fades.
    if (spread_->value() < 1) spread_->animateTo(1, kFade, Curves::decelerate);
    fade_->animateTo(0, kFade, Curves::easeOut);
  }
  if (host_) host_->update();
}

// Plays a ripple from the centre without a pointer press; ignored when disabled.
void InkResponse::flash() {
  if (!host_ || !enabled_) return;
  press(QRectF(host_->rect()).center());
  release();
}

QPainterPath InkResponse::ringPath(const QRectF &box) const {
  // A shape wider than the box (a round ripple) rings the box itself.
  const qreal in = ringInset_ + kFocusRing / 2;
  const QRectF ringBox = box.adjusted(in, in, -in, -in);
  QPainterPath bounds;
  bounds.addRect(ringBox);
  return (ringShape_ ? ringShape_ : shape_)(ringBox).intersected(bounds);
}

void InkResponse::paint(QPainter &p, const QRectF &box) const {
  paintFeedback(p, box);
  paintRing(p, box);
}

void InkResponse::paintFeedback(QPainter &p, const QRectF &box) const {
  const QPainterPath shape = shape_(box);
  const QColor base = color_ ? color_() : kInk();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (enabled_ && (hovered_ || pressed_)) p.fillPath(shape, withOpacity(base, base.alphaF() * highlight_));
  const qreal strength = fade_->value();
  if (strength > 0) {
    const QPointF o = origin_;
    // The distance to the farthest corner, so a full spread covers the box from any origin.
    // Pressed at the centre of a 100 x 40 box it is about 53.9, and the radius grows from about
    // 16.2 to that.
    const qreal far = std::max(
        {std::hypot(o.x() - box.left(), o.y() - box.top()), std::hypot(o.x() - box.right(), o.y() - box.top()),
         std::hypot(o.x() - box.left(), o.y() - box.bottom()), std::hypot(o.x() - box.right(), o.y() - box.bottom())});
    const qreal r = far * (0.3 + 0.7 * spread_->value());
    QPainterPath ripple;
    ripple.addEllipse(o, r, r);
    // Intersected as paths, so the edge along the shape stays smooth.
    p.fillPath(ripple.intersected(shape), withOpacity(base, base.alphaF() * splash_ * strength));
  }
  p.restore();
}

void InkResponse::paintRing(QPainter &p, const QRectF &box) const {
  if (!focusRingShown()) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // At full strength, so it reads at a glance on any card.
  p.setPen(QPen(ring_ ? ring_() : kAccent(), kFocusRing));
  p.setBrush(Qt::NoBrush);
  p.drawPath(ringPath(box));
  p.restore();
}

}  // namespace quillon
