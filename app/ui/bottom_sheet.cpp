/*
 * Works out where a bottom sheet stands and turns animation, handle drags and list gestures into
 * that position. SheetRoute::layoutContent combines the sheet's height, the progress of slide_,
 * and pull_, the pixels it hangs below its lowest height. SheetDragHandle and SheetScrollDrag find
 * the route by walking up their parents, start from dragPosition, send absolute window fractions
 * to dragTo and finish with endDrag, which dismisses the sheet or lets settle_ bring pull_ back to
 * 0. SheetSurface paints the panel and stretches the content over it.
 */
#include "ui/bottom_sheet.h"

#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/motion.h"
#include "ui/perf.h"
#include "ui/surface_effect.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace quillon {

// ---------------------------------------------------------------- SheetSurface

SheetSurface::SheetSurface(QWidget *content, qreal radius, QWidget *parent)
    : QWidget(parent), content_(content), radius_(radius) {
  setObjectName(QStringLiteral("sheetSurface"));
  // A press the content leaves unhandled stops here instead of travelling on to the route, which
  // owns the barrier behind the panel.
  setAttribute(Qt::WA_NoMousePropagation);
  if (content != nullptr) content->setParent(this);
  SurfaceEffect::of(this)->setShadows(
      [] {
        return ShadowList{BoxShadow{QColor::fromRgba(kPalette().shadowDialog), QPointF(0, -4), 24, 0}};
      },
      radius);
}

int SheetSurface::heightForWidth(int width) const { return heightForWidthOf(content_, width); }

QSize SheetSurface::sizeHint() const { return content_ != nullptr ? content_->sizeHint() : QSize(); }

void SheetSurface::resizeEvent(QResizeEvent *) {
  if (content_ != nullptr) content_->setGeometry(rect());
}

bool SheetSurface::event(QEvent *event) {
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

void SheetSurface::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  // Rounded at the top only: the bottom edge sits on the window's edge.
  QPainterPath shape;
  // Extending the box by radius_ pushes the lower rounded corners outside the widget: at 300 px
  // tall and radius 12 the shape ends at 312.
  shape.addRoundedRect(box.adjusted(0, 0, 0, radius_), radius_, radius_);
  p.fillPath(shape, AppPerf::fill(kDialogFill()));
  p.setPen(QPen(kGlassStroke(), 1));
  p.setBrush(Qt::NoBrush);
  QPainterPath edge;
  edge.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, radius_), radius_ - 0.5, radius_ - 0.5);
  p.setClipRect(box);
  p.drawPath(edge);
}

// ---------------------------------------------------------------- SheetRoute

SheetRoute::SheetRoute(SheetOptions options, QWidget *parent)
    : OverlayRoute(parent),
      options_(options),
      slide_(new KitAnimation(this, kEnter)),
      settle_(new KitAnimation(this, kSettle)) {
  setObjectName(QStringLiteral("sheetRoute"));
  setBarrier(kScrim);
  setDismissible(options.dismissible);
  setBarrierStrength(0);
  connect(slide_, &KitAnimation::valueChanged, this, [this](qreal v) {
    setBarrierStrength(v);
    layoutContent();
  });
  connect(settle_, &KitAnimation::valueChanged, this, [this](qreal v) {
    pull_ = settleFrom_ * (1 - v);
    layoutContent();
  });
}

qreal SheetRoute::shown() const { return slide_->value(); }

void SheetRoute::layoutContent() {
  QWidget *c = content();
  if (c == nullptr) return;
  const int w = std::min(width(), options_.maxWidth);
  int h = 0;
  if (options_.heightFraction) {
    h = static_cast<int>(std::lround(height() * *options_.heightFraction));
  } else {
    h = std::min(heightForWidthOf(c, w), static_cast<int>(std::lround(height() * options_.maxHeightFraction)));
  }
  h = std::clamp(h, 0, height());
  const qreal up = slide_->value();
  // Only the top edge moves during the slide; the height stays whole, so the content isn't
  // squeezed. In a 1000 px window, h = 700 at up = 0.5 gives y = 650.
  const int y = height() - static_cast<int>(std::lround(h * up)) + static_cast<int>(std::lround(pull_));
  c->setGeometry((width() - w) / 2, y, w, h);
}

void SheetRoute::setHeightFraction(qreal fraction) {
  if (options_.dragRange) fraction = std::clamp(fraction, options_.dragRange->first, options_.dragRange->second);
  options_.heightFraction = std::clamp(fraction, 0.0, 1.0);
  layoutContent();
}

qreal SheetRoute::dragPosition() const {
  // Mirrors dragTo: a lowest height of 0.4 with a 100 px pull in a 1000 px window gives 0.3, so a
  // new drag starts where the sheet stands, even in mid-settle.
  return options_.heightFraction.value_or(0) - (height() > 0 ? pull_ / height() : 0);
}

void SheetRoute::dragTo(qreal raw) {
  if (!draggable() || height() <= 0) return;
  // A settle still running would keep writing pull_ against the finger.
  settle_->stop();
  raw_ = raw;
  const qreal lowest = options_.dragRange->first;
  // A request below the lowest height becomes a downward shift: with lowest 0.4 and 1000 px, raw =
  // 0.3 gives pull_ = 100 while the height stays at 0.4. pull_ is set first because
  // setHeightFraction lays out with it.
  pull_ = std::max<qreal>(0, (lowest - raw) * height());
  setHeightFraction(raw);
}

void SheetRoute::endDrag() {
  if (!draggable()) return;
  // Let go well below the lowest height: the user wants it gone.
  if (isDismissible() && raw_ < options_.dragRange->first * kDismissBelow) {
    dismiss();
    return;
  }
  raw_ = *options_.heightFraction;
  if (pull_ <= 0) return;
  settleFrom_ = pull_;
  if (Motion::reduceOf(this)) {
    pull_ = 0;
    layoutContent();
    return;
  }
  // An earlier settle may have left the value at 1. With settleFrom_ already set, v = 0 reproduces
  // the current pull.
  settle_->setValue(0);
  settle_->animateTo(1, kSettle, Curves::easeOut);
}

void SheetRoute::entered() {
  if (Motion::reduceOf(this)) {
    slide_->setValue(1);
  } else {
    slide_->animateTo(1, kEnter, Curves::decelerate);
  }
  layoutContent();
}

void SheetRoute::leave(std::function<void()> gone) {
  // With nothing to slide, gone runs at once. Otherwise it waits for finished, and the single-shot
  // connection keeps a later animation from calling it again.
  if (Motion::reduceOf(this) || slide_->value() <= 0) {
    gone();
    return;
  }
  connect(
      slide_, &KitAnimation::finished, this, [gone] { gone(); }, Qt::SingleShotConnection);
  slide_->animateTo(0, kLeave, Curves::easeIn);
}

// ---------------------------------------------------------------- SheetDragHandle

SheetDragHandle::SheetDragHandle(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sheetDragHandle"));
  setCursor(Qt::SizeVerCursor);
  setMinimumHeight(20);
}

SheetRoute *SheetDragHandle::route() const {
  for (QWidget *w = parentWidget(); w != nullptr; w = w->parentWidget())
    if (auto *r = qobject_cast<SheetRoute *>(w)) return r;
  return nullptr;
}

void SheetDragHandle::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF grip(width() / 2.0 - 18, height() / 2.0 - 2, 36, 4);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kPalette().ruleLine));
  p.drawRoundedRect(grip, 2, 2);
}

void SheetDragHandle::mousePressEvent(QMouseEvent *event) {
  SheetRoute *r = route();
  if (r == nullptr || !r->draggable() || r->height() <= 0) return;
  // startY_ doubles as the flag for a drag in progress: moves and releases are ignored while it is
  // empty. Global coordinates are needed because the handle travels with the sheet.
  startY_ = event->globalPosition().y();
  startFraction_ = r->dragPosition();
  event->accept();
}

void SheetDragHandle::mouseMoveEvent(QMouseEvent *event) {
  SheetRoute *r = route();
  if (!startY_ || r == nullptr) return;
  // Up is positive: from 0.5, a finger 100 px higher in a 1000 px window asks for 0.6.
  r->dragTo(startFraction_ + (*startY_ - event->globalPosition().y()) / r->height());
}

void SheetDragHandle::mouseReleaseEvent(QMouseEvent *) {
  SheetRoute *r = route();
  if (!startY_ || r == nullptr) return;
  startY_.reset();
  r->endDrag();
}

// ---------------------------------------------------------------- SheetScrollDrag

SheetScrollDrag::SheetScrollDrag(QAbstractScrollArea *list) : QObject(list), list_(list) {
  // The press may land on any widget inside the list (its rows): the
  // application's filter sees it before them.
  qApp->installEventFilter(this);
}

SheetScrollDrag::~SheetScrollDrag() { qApp->removeEventFilter(this); }

SheetRoute *SheetScrollDrag::route() const {
  for (QWidget *w = list_ ? list_->parentWidget() : nullptr; w != nullptr; w = w->parentWidget())
    if (auto *r = qobject_cast<SheetRoute *>(w)) return r;
  return nullptr;
}

bool SheetScrollDrag::inList(QObject *watched) const {
  auto *w = qobject_cast<QWidget *>(watched);
  if (w == nullptr || !list_) return false;
  QWidget *viewport = list_->viewport();
  return w == viewport || viewport->isAncestorOf(w);
}

void SheetScrollDrag::begin(SheetRoute *r) {
  state_ = State::dragging;
  raw_ = r->dragPosition();
}

void SheetScrollDrag::follow(qreal dy) {
  SheetRoute *r = route();
  if (r == nullptr || !list_ || dy == 0) return;
  QScrollBar *bar = list_->verticalScrollBar();
  const qreal height = r->height();
  const qreal highest = r->options().dragRange->second;
  if (dy < 0) {
    // Up: the sheet grows to its highest height first, then the list scrolls.
    const qreal grow = raw_ < highest ? std::min(-dy, (highest - raw_) * height) : 0;
    // With highest = 0.9, raw_ = 0.85 and 1000 px, dy = -80 grows the sheet by 50 px and leaves 30
    // for the list.
    raw_ += grow / height;
    const int rest = static_cast<int>(std::lround(-dy - grow));
    if (rest > 0) bar->setValue(bar->value() + rest);
  } else {
    // Down: the list scrolls back to its top first, then the sheet follows.
    const qreal back = std::min<qreal>(dy, bar->value() - bar->minimum());
    if (back > 0) bar->setValue(bar->value() - static_cast<int>(std::lround(back)));
    // With the list 20 px from its top, dy = 50 scrolls those 20 and lowers raw_ by the other 30
    // px. raw_ has no lower limit here; dragTo turns the excess into a pull.
    raw_ -= (dy - back) / height;
  }
  // Pulled below its lowest height, a finger going up brings it back first.
  r->dragTo(raw_);
}

void SheetScrollDrag::end() {
  // Read before the reset: a press that never became a drag must not reach endDrag.
  const bool wasDragging = state_ == State::dragging;
  state_ = State::idle;
  pressed_.clear();
  SheetRoute *r = route();
  if (wasDragging && r != nullptr) r->endDrag();
}

bool SheetScrollDrag::eventFilter(QObject *watched, QEvent *event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel: break;
    default: return false;
  }
  // The release sent below passes through this same filter; cancelling_ lets it go on to the
  // pressed widget.
  if (cancelling_ || !inList(watched)) return false;
  SheetRoute *r = route();
  if (r == nullptr || !r->isActive() || !r->draggable() || r->height() <= 0) return false;

  if (event->type() == QEvent::Wheel) {
    auto *e = static_cast<QWheelEvent *>(event);
    // A touchpad's two fingers are a finger on the list; a wheel's notches
    // and a fling's momentum only scroll it.
    switch (e->phase()) {
      case Qt::NoScrollPhase:
      case Qt::ScrollMomentum: return false;
      case Qt::ScrollBegin: begin(r); return true;
      case Qt::ScrollEnd: end(); return true;
      case Qt::ScrollUpdate: break;
    }
    if (e->pixelDelta().isNull()) return false;
    if (state_ != State::dragging) begin(r);
    follow(e->pixelDelta().y());
    return true;
  }

  auto *e = static_cast<QMouseEvent *>(event);
  const qreal y = e->globalPosition().y();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (e->button() != Qt::LeftButton) return false;
      state_ = State::pressed;
      pressed_ = static_cast<QWidget *>(watched);
      pressY_ = lastY_ = y;
      return false;
    case QEvent::MouseMove: {
      if (state_ == State::idle || !(e->buttons() & Qt::LeftButton)) return false;
      if (state_ == State::pressed) {
        if (std::abs(y - pressY_) < QApplication::startDragDistance()) return false;
        // A drag after all: the widget under the press lets go without a tap.
        if (pressed_) {
          // Far outside the widget, so the release lifts its pressed state without a click.
          // pressed_ is a QPointer because a row may be deleted meanwhile.
          const QPointF away(-1e6, -1e6);
          QMouseEvent cancel(QEvent::MouseButtonRelease, away, away, Qt::LeftButton, Qt::NoButton, e->modifiers());
          cancelling_ = true;
          QApplication::sendEvent(pressed_, &cancel);
          cancelling_ = false;
        }
        begin(r);
        // Rewinds to the press, so the distance spent on recognising the drag is applied too and
        // the sheet doesn't lag behind.
        lastY_ = pressY_;
      }
      follow(y - lastY_);
      lastY_ = y;
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (e->button() != Qt::LeftButton || state_ == State::idle) return false;
      // Saved because end() resets the state. A drag's release is swallowed, as the widget already
      // had one; a tap's goes through.
      const bool dragged = state_ == State::dragging;
      end();
      return dragged;
    }
    default: return false;
  }
}

}  // namespace quillon
