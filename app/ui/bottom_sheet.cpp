#include "ui/bottom_sheet.h"

#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/motion.h"
#include "ui/perf.h"
#include "ui/surface_effect.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace quillon {

// ---------------------------------------------------------------- SheetSurface

SheetSurface::SheetSurface(QWidget *content, qreal radius, QWidget *parent)
    : QWidget(parent), content_(content), radius_(radius) {
  setObjectName(QStringLiteral("sheetSurface"));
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
    : OverlayRoute(parent), options_(options), slide_(new KitAnimation(this, kEnter)) {
  setObjectName(QStringLiteral("sheetRoute"));
  setBarrier(kScrim);
  setDismissible(options.dismissible);
  setBarrierStrength(0);
  connect(slide_, &KitAnimation::valueChanged, this, [this](qreal v) {
    setBarrierStrength(v);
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
  const int y = height() - static_cast<int>(std::lround(h * up));
  c->setGeometry((width() - w) / 2, y, w, h);
}

void SheetRoute::setHeightFraction(qreal fraction) {
  if (options_.dragRange) fraction = std::clamp(fraction, options_.dragRange->first, options_.dragRange->second);
  options_.heightFraction = std::clamp(fraction, 0.0, 1.0);
  layoutContent();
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
  if (r == nullptr || !r->options().dragRange || !r->heightFraction() || r->height() <= 0) return;
  startY_ = event->globalPosition().y();
  startFraction_ = *r->heightFraction();
  raw_ = startFraction_;
  event->accept();
}

void SheetDragHandle::mouseMoveEvent(QMouseEvent *event) {
  SheetRoute *r = route();
  if (!startY_ || r == nullptr) return;
  raw_ = startFraction_ + (*startY_ - event->globalPosition().y()) / r->height();
  r->setHeightFraction(raw_);
}

void SheetDragHandle::mouseReleaseEvent(QMouseEvent *) {
  SheetRoute *r = route();
  if (!startY_ || r == nullptr) return;
  startY_.reset();
  // Flung well past the lowest height: the user wants it gone.
  if (r->isDismissible() && raw_ < r->options().dragRange->first * 0.75) r->dismiss();
}

OverlayRoute *makeSheetRoute(QWidget *content, SheetOptions options) {
  auto *route = new SheetRoute(options);
  route->setContent(new SheetSurface(content, options.radius));
  return route;
}

}  // namespace quillon
