// What a widget paints around and over itself: shadows and decorations that
// reach beyond its rectangle, and the entrance and press motions (opacity,
// offset, scale) of the whole subtree. One effect per widget carries all of
// them, so a glass panel that drops into place and shrinks under the pointer
// is still one effect.
//
// At rest (opacity 1, no offset, no scale) the widget is drawn straight onto
// the window's backing store after its shadows: no offscreen copy. While it
// moves, and whenever it is rendered elsewhere (QWidget::render), its picture
// is taken and drawn moved.
//
//   SurfaceEffect::of(panel)->setShadows([] { return kGlassShadow(); }, 6);
//   SurfaceEffect::of(card)->setMotion(opacity, QPointF(0, -dy), 1.0);
#pragma once

#include "ui/shadow.h"
#include "ui/tokens.h"

#include <QGraphicsEffect>
#include <QMarginsF>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quillon {

class SurfaceEffect : public QGraphicsEffect {
  Q_OBJECT
 public:
  using ShadowSource = std::function<ShadowList()>;
  using Decorator = std::function<void(QPainter &p, const QRectF &box)>;

  // The widget's effect, made and installed on first use.
  static SurfaceEffect *of(QWidget *widget);
  // The widget's effect if it has one.
  static SurfaceEffect *find(const QWidget *widget);

  // Shadows of the widget's rectangle rounded by `radius`, read at every paint.
  // `opaque` tells (at paint time) whether the widget covers its rounded
  // rectangle fully: the shadow under it is then not painted.
  void setShadows(ShadowSource source, qreal radius, std::function<bool()> opaque = {});
  void clearShadows();
  // Painting after (in front of) the widget, allowed to reach `reach` beyond
  // its rectangle.
  void setInFront(Decorator decorator, QMarginsF reach);

  // The whole subtree at `opacity`, moved by `offset`, scaled about its centre.
  void setMotion(qreal opacity, QPointF offset, qreal scale);
  void setOpacity(qreal opacity) { setMotion(opacity, offset_, scale_); }
  void setOffset(QPointF offset) { setMotion(opacity_, offset, scale_); }
  void setScale(qreal scale) { setMotion(opacity_, offset_, scale); }
  qreal opacity() const { return opacity_; }
  QPointF offset() const { return offset_; }
  qreal scale() const { return scale_; }
  bool atRest() const { return opacity_ >= 1 && offset_.isNull() && scale_ == 1; }

 protected:
  QRectF boundingRectFor(const QRectF &rect) const override;
  void draw(QPainter *painter) override;

 private:
  explicit SurfaceEffect(QWidget *widget);
  QMarginsF reach() const;
  ShadowPainter::Cover cover() const;
  bool paintsWindow(const QPainter *painter) const;
  QPixmap picture(const QPainter *painter) const;
  // Shadows and decorations, the widget's picture, what goes in front.
  void paintLayer(QPainter &p, const QRectF &box) const;
  void repaintArea();

  QPointer<QWidget> widget_;
  ShadowSource shadows_;
  std::function<bool()> opaque_;
  qreal radius_ = 0;
  Decorator inFront_;
  QMarginsF frontReach_;
  qreal opacity_ = 1;
  QPointF offset_;
  qreal scale_ = 1;
};

}  // namespace quillon
