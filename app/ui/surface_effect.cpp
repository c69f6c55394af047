#include "ui/surface_effect.h"

#include "ui/shadow.h"

#include <QBackingStore>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillon {

namespace {
QMarginsF maxMargins(const QMarginsF &a, const QMarginsF &b) {
  return {std::max(a.left(), b.left()), std::max(a.top(), b.top()), std::max(a.right(), b.right()),
          std::max(a.bottom(), b.bottom())};
}
}  // namespace

SurfaceEffect::SurfaceEffect(QWidget *widget) : QGraphicsEffect(widget), widget_(widget) {}

SurfaceEffect *SurfaceEffect::of(QWidget *widget) {
  if (SurfaceEffect *e = find(widget)) return e;
  auto *e = new SurfaceEffect(widget);
  widget->setGraphicsEffect(e);  // the widget owns it
  return e;
}

SurfaceEffect *SurfaceEffect::find(const QWidget *widget) {
  return widget != nullptr ? qobject_cast<SurfaceEffect *>(widget->graphicsEffect()) : nullptr;
}

void SurfaceEffect::setShadows(ShadowSource source, qreal radius, std::function<bool()> opaque) {
  shadows_ = std::move(source);
  opaque_ = std::move(opaque);
  radius_ = radius;
  updateBoundingRect();
  update();
}

void SurfaceEffect::clearShadows() { setShadows({}, 0); }

void SurfaceEffect::setInFront(Decorator decorator, QMarginsF reach) {
  inFront_ = std::move(decorator);
  frontReach_ = reach;
  updateBoundingRect();
  update();
}

void SurfaceEffect::setMotion(qreal opacity, QPointF offset, qreal scale) {
  opacity = std::clamp<qreal>(opacity, 0, 1);
  if (opacity == opacity_ && offset == offset_ && scale == scale_) return;
  const bool moved = offset != offset_ || scale != scale_;
  repaintArea();  // where it was
  opacity_ = opacity;
  offset_ = offset;
  scale_ = scale;
  if (moved) updateBoundingRect();
  repaintArea();  // where it is now
}

ShadowPainter::Cover SurfaceEffect::cover() const {
  return opaque_ && opaque_() ? ShadowPainter::Cover::opaqueBox : ShadowPainter::Cover::none;
}

QMarginsF SurfaceEffect::reach() const {
  QMarginsF m = frontReach_;
  if (shadows_) m = maxMargins(m, ShadowPainter::extent(shadows_()));
  return m;
}

QRectF SurfaceEffect::boundingRectFor(const QRectF &rect) const {
  QRectF r = rect + reach();
  if (scale_ > 1) {
    const QPointF c = rect.center();
    r = QRectF(c + (r.topLeft() - c) * scale_, c + (r.bottomRight() - c) * scale_);
  }
  // Moving the subtree moves what it paints.
  return r.united(r.translated(offset_)).toAlignedRect();
}

void SurfaceEffect::repaintArea() {
  if (!widget_) return;
  QWidget *parent = widget_->parentWidget();
  const QRect area = boundingRectFor(QRectF(widget_->rect())).toAlignedRect().adjusted(-1, -1, 1, 1);
  if (parent == nullptr) {
    widget_->update();
    return;
  }
  // Moving the subtree changes pixels beyond the widget's own rectangle.
  parent->update(area.translated(widget_->pos()));
}

bool SurfaceEffect::paintsWindow(const QPainter *painter) const {
  // Drawing the widget straight onto the painter is only right for the
  // window's own backing store: render() (snapshots, pictures) hands effects a
  // painter whose origin already includes the widget's offset, and the widget
  // would land twice as far from its place.
  if (!widget_) return false;
  QBackingStore *store = widget_->window()->backingStore();
  return store != nullptr && painter->device() == store->paintDevice();
}

void SurfaceEffect::draw(QPainter *painter) {
  if (opacity_ <= 0) return;
  const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
  if (atRest() && paintsWindow(painter)) {
    if (shadows_) ShadowPainter::paint(*painter, box, radius_, shadows_(), cover());
    QPaintDevice *device = painter->device();
    const QTransform at = painter->worldTransform();
    // The widget paints itself with painters of its own, and so do effects
    // below it: one painter per device at a time, so this one ends first.
    painter->end();
    drawSource(painter);
    if (inFront_) {
      QPainter front(device);
      front.setWorldTransform(at);
      inFront_(front, box);
    }
    return;
  }
  painter->save();
  painter->translate(offset_);
  if (scale_ != 1) {
    const QPointF c = box.center();
    painter->translate(c);
    painter->scale(scale_, scale_);
    painter->translate(-c);
  }
  painter->setRenderHint(QPainter::SmoothPixmapTransform, scale_ != 1);
  if (opacity_ >= 1) {
    paintLayer(*painter, box);
  } else {
    // Faded as one layer, as the eye expects: the shadow under the box does
    // not show through it.
    const QRectF area = box + reach();
    const QPaintDevice *device = painter->device();
    const qreal dpr = device != nullptr ? device->devicePixelRatioF() : 1.0;
    QPixmap layer((area.size() * dpr).toSize());
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
      QPainter lp(&layer);
      lp.translate(-area.topLeft());
      paintLayer(lp, box);
    }
    painter->setOpacity(painter->opacity() * opacity_);
    painter->drawPixmap(area.topLeft(), layer);
  }
  painter->restore();
}

void SurfaceEffect::paintLayer(QPainter &p, const QRectF &box) const {
  if (shadows_) ShadowPainter::paint(p, box, radius_, shadows_(), cover());
  const QPixmap shot = picture(&p);
  if (!shot.isNull()) p.drawPixmap(QPointF(0, 0), shot);
  if (inFront_) {
    p.save();
    inFront_(p, box);
    p.restore();
  }
}

QPixmap SurfaceEffect::picture(const QPainter *painter) const {
  // Taken with render() rather than the effect source's own picture, which
  // goes wrong when effects nest inside a render().
  if (!widget_ || widget_->size().isEmpty()) return {};
  const QPaintDevice *device = painter->device();
  const qreal dpr = device != nullptr ? device->devicePixelRatioF() : 1.0;
  QPixmap shot(widget_->size() * dpr);
  shot.setDevicePixelRatio(dpr);
  shot.fill(Qt::transparent);
  QPainter p(&shot);
  widget_->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  return shot;
}

}  // namespace quillon
