// One frame of the page turn: the page's bottom-right corner lifted and folded
// over a straight line, the page beneath showing where it lifted, the flap's
// back, and three shading strips. CurlGeometry is the fold's arithmetic.
//
//   PageCurlPainter{t, frontImage, underImage, kGlassFillStrong(), kPalette().dark}.paint(p, size());
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>
#include <QTransform>

#include <array>
#include <optional>
#include <vector>

class QPainter;

namespace quillon {

// The fold of a w x h page at progress t (0 flat, 1 turned over to the left).
// Logical pixels, y downward; angles clockwise on screen.
struct CurlGeometry {
  QPointF corner;  // P, where the bottom-right corner went
  QPointF normal;  // n, unit, from the corner C toward P
  QPointF mid;     // M = (C + P) / 2, on the fold line
  double offset;   // g = M . n: the fold is every X with X . n = g
  double travel;   // d = |P - C|, at least 0.5
  double diagonal;
  std::vector<QPointF> front;  // the part that stays, clockwise
  std::vector<QPointF> back;   // the flap, mirrored within the page (x -> w - x)
  std::array<double, 16> flapMatrix;  // column-major 4 x 4, mirrored flap -> page
  double shade;

  // None when the page lies flat, and for a page without area or any input
  // that is not a number.
  static std::optional<CurlGeometry> at(double t, double w, double h);

  QTransform flapTransform() const;
  QPainterPath frontPath() const { return polygonPath(front); }
  QPainterPath backPath() const { return polygonPath(back); }

  // The page rectangle's part on one side of the line X . n = g: the side the
  // normal points away from for sign +1.
  static std::vector<QPointF> clipRect(double w, double h, QPointF n, double g, double sign);
  // Empty for fewer than 3 points.
  static QPainterPath polygonPath(const std::vector<QPointF> &points);
  // The part of the convex polygon `subject` inside the convex polygon `clip`
  // (either winding); empty when they do not overlap or `clip` has no area.
  static std::vector<QPointF> clipConvex(const std::vector<QPointF> &subject, const std::vector<QPointF> &clip);
  // p moved onto the circle when farther from `centre` than `radius`.
  static QPointF clampCircle(QPointF p, QPointF centre, double radius);
  static double smoothstep(double q);
};

// One strip's gradient: stops and colours (opacity folded into the colour).
struct CurlStrip {
  std::vector<qreal> stops;
  std::vector<QColor> colors;

  static const CurlStrip &castShadow();
  static const CurlStrip &frontCurvature();
  static const CurlStrip &backShading(bool dark);
};

// One shading strip of a frame, in the turning page's coordinates (the back
// shading in the flap's mirrored space), cut to the convex `within`.
struct CurlStripPlan {
  const CurlStrip *colors = nullptr;
  QPointF origin;
  double angle = 0;
  double width = 0;
  double halfLength = 0;
  double strength = 0;
  std::vector<QPointF> within;
};

// Paints a frame from two whole-view snapshots. The wide form (W >= 760) is an
// open book whose right page turns; the narrow form turns the whole view.
struct PageCurlPainter {
  static constexpr qreal kWideFrom = 760;

  qreal t = 0;
  QImage front;  // the page that curls
  QImage under;  // the page beneath
  QColor backColor;
  bool dark = false;

  void paint(QPainter &p, QSizeF view) const;

  // The frame's strips over a turning page of w x h: the cast shadow on the
  // page beneath, the front's curvature, the back's shading.
  static std::array<CurlStripPlan, 3> strips(const CurlGeometry &g, double w, double h, bool dark);

  // A gradient strip at `origin` turned by `angle`, `width` across and
  // 2 x `halfLength` along, its colours' opacity times `strength`, filled only
  // inside the convex polygon `within` (everywhere when it is empty). Nothing
  // for strength <= 0.01 or width <= 0. Filled with the painter's own hints.
  static void strip(QPainter &p, QPointF origin, const CurlStrip &colors, double angle, double width, double halfLength,
                    double strength, const std::vector<QPointF> &within);
  static void strip(QPainter &p, const CurlStripPlan &plan) {
    strip(p, plan.origin, *plan.colors, plan.angle, plan.width, plan.halfLength, plan.strength, plan.within);
  }
  // The strip's shape: its band cut to `within`, as strip() fills it.
  static std::vector<QPointF> stripShape(QPointF origin, double angle, double width, double halfLength,
                                         const std::vector<QPointF> &within);
};

}  // namespace quillon
