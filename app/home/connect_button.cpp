/*
 * Paints a button by hand from three animated values: the busy look, the focus ring and the press
 * scale, whose changes trigger a repaint. setState, setPressing and setFocusHighlight only set
 * targets; paintEvent reads the current values and blends the idle and busy looks. Mouse clicks
 * arrive through clicked, while activation keys go through activate, and both end in the onTap_
 * callback. Being busy changes the look and the press effect but does not hold back the callback
 * here.
 */
#include "home/connect_button.h"

#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/motion.h"
#include "ui/shadow.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "ui/ink.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>

namespace quillon {

namespace {

QColor mix(const QColor &a, const QColor &b, qreal t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

QFont labelFont() { return appFont(15, 700, 0.3); }

}  // namespace

ConnectButton::ConnectButton(QWidget *parent)
    : QAbstractButton(parent),
      busyLook_(new KitAnimation(this, kChange)),
      ring_(new KitAnimation(this, kChange)),
      scale_(new KitAnimation(this, kPressIn, 1)),
      press_(new PressDown(this)) {
  setObjectName(QStringLiteral("connect-button"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  for (KitAnimation *a : {busyLook_, ring_, scale_})
    connect(a, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!onTap_) return;
    // Runs a copy, since the callback may call setOnTap and so replace the function while it is
    // still running.
    const std::function<void()> tap = onTap_;
    tap();
  });
}

ConnectButton::~ConnectButton() = default;

void ConnectButton::setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

void ConnectButton::setState(const QString &label, bool busy) {
  if (label != text()) {
    setText(label);
    setAccessibleName(label);
    update();
  }
  // Comes after the label update, so a new label shows even when busy is unchanged, and a repeated
  // state does not restart the animation.
  if (busy == busy_) return;
  busy_ = busy;
  press_->setEnabled(!busy);
  animate(busyLook_, busy ? 1 : 0, kChange);
  // A button that turns busy while held returns to full size without waiting for the release.
  if (busy && pressing_) animate(scale_, 1, kPressOut);
}

qreal ConnectButton::scale() const { return scale_->value(); }
qreal ConnectButton::busyLook() const { return busyLook_->value(); }
qreal ConnectButton::ringLook() const { return ring_->value(); }

bool ConnectButton::isActivation(const QKeyEvent &event) {
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Select: break;
    default: return false;
  }
  // The keypad's Enter carries the keypad flag; Num Lock does not matter.
  const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
  // Any of these modifiers turns the key away, leaving combinations such as Ctrl+Enter to others.
  return (mods & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
}

QSize ConnectButton::sizeHint() const {
  const qreal w = QFontMetricsF(labelFont()).horizontalAdvance(text());
  // Leaves 24 px on each side of the label, more than paintEvent reserves, so it fits at this
  // width: a 60 px label gets a 108 px box, of which 84 px may hold text.
  return {int(std::ceil(w + 48 + 2 * kAround)), int(kBoxHeight + 2 * kAround)};
}

QSize ConnectButton::minimumSizeHint() const { return {int(2 * kAround + 40), int(kBoxHeight + 2 * kAround)}; }

void ConnectButton::animate(KitAnimation *anim, qreal target, Millis duration) {
  // With reduced motion the value jumps to its target at once.
  if (Motion::reduceOf(this)) {
    anim->setValue(target);
    return;
  }
  anim->animateTo(target, duration, Curves::ease);
}

void ConnectButton::activate() {
  // A key has no held phase here, so a short press is played for it; the callback below runs at
  // once and does not wait for the release.
  if (!busy_ && !Motion::reduceOf(this)) {
    setPressing(true);
    Timer::singleShot(kPressIn, this, [this] { setPressing(false); });
  }
  if (!onTap_) return;
  const std::function<void()> tap = onTap_;
  tap();
}

void ConnectButton::setPressing(bool pressing) {
  if (pressing == pressing_) return;
  pressing_ = pressing;
  // Only a press on an idle button shrinks it; releasing leads back to 1 even if the button turned
  // busy in between.
  const bool shrink = pressing_ && !busy_ && !Motion::reduceOf(this);
  if (Motion::reduceOf(this)) {
    scale_->setValue(1);
  } else {
    animate(scale_, shrink ? kPressedScale : 1, shrink ? kPressIn : kPressOut);
  }
}

void ConnectButton::setFocusHighlight(bool on) {
  if (on == focusHighlight_) return;
  focusHighlight_ = on;
  animate(ring_, on ? 1 : 0, kChange);
}

void ConnectButton::keyPressEvent(QKeyEvent *event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Select:
      if (isActivation(*event)) {
        event->accept();
        activate();
      } else {
        // Ignored so that a parent widget can still handle the combination.
        event->ignore();
      }
      return;
    default: QAbstractButton::keyPressEvent(event);
  }
}

void ConnectButton::keyReleaseEvent(QKeyEvent *event) {
  // These keys already acted when pressed; the base class would click on their release if the
  // button were down.
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
    event->ignore();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void ConnectButton::focusInEvent(QFocusEvent *event) {
  QAbstractButton::focusInEvent(event);
  const Qt::FocusReason r = event->reason();
  setFocusHighlight(keyboardFocus(r) || r == Qt::ShortcutFocusReason);
}

void ConnectButton::focusOutEvent(QFocusEvent *event) {
  QAbstractButton::focusOutEvent(event);
  setFocusHighlight(false);
}

void ConnectButton::mousePressEvent(QMouseEvent *event) {
  // A button that already has focus gets no new focus event from a click, so the ring is removed
  // here.
  setFocusHighlight(false);
  QAbstractButton::mousePressEvent(event);
}

void ConnectButton::showEvent(QShowEvent *event) {
  QAbstractButton::showEvent(event);
  // Takes the focus on the first show only, so a later show does not pull it from another widget.
  if (autofocused_) return;
  autofocused_ = true;
  setFocus(Qt::OtherFocusReason);
}

void ConnectButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF outer(rect());
  const QRectF box = outer.adjusted(kAround, kAround, -kAround, -kAround);
  const qreal s = scale_->value();
  if (s != 1) {
    const QPointF c = outer.center();
    // Moves the origin to the centre for the scaling, so the button shrinks evenly instead of
    // towards its top left corner.
    p.translate(c);
    p.scale(s, s);
    p.translate(-c);
  }
  const qreal b = busyLook_->value();
  // The ring: 2.5 px, radius 7, around 3 px of padding.
  if (ring_->value() > 0) {
    QColor ring = kAccent();
    ring.setAlphaF(ring.alphaF() * ring_->value());
    p.setPen(QPen(ring, 2.5));
    p.setBrush(Qt::NoBrush);
    // The inset is half the 2.5 px pen, which keeps the whole stroke inside the widget.
    p.drawRoundedRect(outer.adjusted(1.25, 1.25, -1.25, -1.25), 7, 7);
  }
  if (b < 1) {
    ShadowList glow = kGlow(kAccent());
    // The glow fades as the busy look grows: at b = 0.25 it keeps 75% of its alpha, and at 1 it is
    // not painted.
    for (BoxShadow &g : glow) g.color.setAlphaF(g.color.alphaF() * (1 - b));
    ShadowPainter::paint(p, box, 4, glow);
  }
  const BoxGradient g = kGradient();
  const QColor soft = kAccentSoft();
  BoxDecoration d;
  // Both ends move to the same soft colour, so the gradient is a flat fill once fully busy.
  d.gradient = BoxGradient{mix(g.start, soft, b), mix(g.end, soft, b)};
  d.radius = 4;
  paintDecoration(p, box, d);
  p.setPen(mix(QColor(Qt::white), kAuroraRust(), b));
  p.setFont(labelFont());
  const QString label = elideLine(this, QFontMetricsF(labelFont()), text(), box.width() - 24);
  p.drawText(box, Qt::AlignCenter, label);
}

}  // namespace quillon
