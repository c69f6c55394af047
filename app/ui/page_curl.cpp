#include "ui/page_curl.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillon {

namespace {

double dot(QPointF a, QPointF b) { return a.x() * b.x() + a.y() * b.y(); }
double length(QPointF v) { return std::hypot(v.x(), v.y()); }

QColor tint(int r, int g, int b, qreal opacity) {
  QColor c(r, g, b);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}
QColor umber(qreal o) { return tint(40, 26, 6, o); }
QColor sepia(qreal o) { return tint(42, 30, 12, o); }
QColor ivory(qreal o) { return tint(255, 251, 238, o); }

}  // namespace

// ---------------------------------------------------------------- geometry

QPointF CurlGeometry::clampCircle(QPointF p, QPointF centre, double radius) {
  const QPointF v = p - centre;
  const double r = length(v);
  if (!(r > radius)) return p;  // inside, on the circle
  return centre + v * (radius / r);
}

double CurlGeometry::smoothstep(double q) {
  const double u = std::clamp((q - 0.86) / 0.14, 0.0, 1.0);
  return u * u * (3 - 2 * u);
}

std::vector<QPointF> CurlGeometry::clipRect(double w, double h, QPointF n, double g, double sign) {
  const QPointF corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  std::vector<QPointF> out;
  out.reserve(5);
  for (int i = 0; i < 4; ++i) {
    const QPointF ci = corners[i];
    const QPointF cj = corners[(i + 1) % 4];
    const double ei = (dot(ci, n) - g) * sign;
    const double ej = (dot(cj, n) - g) * sign;
    if (ei >= 0) out.push_back(ci);
    if ((ei >= 0) != (ej >= 0)) out.push_back(ci + (cj - ci) * (ei / (ei - ej)));
  }
  return out;
}

std::vector<QPointF> CurlGeometry::clipConvex(const std::vector<QPointF> &subject, const std::vector<QPointF> &clip) {
  if (subject.size() < 3 || clip.size() < 3) return {};
  const auto cross = [](QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); };
  double twiceArea = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) twiceArea += cross(clip[i], clip[(i + 1) % clip.size()]);
  if (!(std::abs(twiceArea) > 1e-9)) return {};
  const double inward = twiceArea > 0 ? 1 : -1;
  // Sutherland-Hodgman: the subject cut by each edge's half-plane in turn.
  std::vector<QPointF> out = subject;
  std::vector<QPointF> in;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    const QPointF a = clip[i];
    const QPointF edge = clip[(i + 1) % clip.size()] - a;
    in.swap(out);
    out.clear();
    for (std::size_t j = 0; j < in.size(); ++j) {
      const QPointF u = in[j];
      const QPointF v = in[(j + 1) % in.size()];
      const double eu = cross(edge, u - a) * inward;
      const double ev = cross(edge, v - a) * inward;
      if (eu >= 0) out.push_back(u);
      if ((eu >= 0) != (ev >= 0)) out.push_back(u + (v - u) * (eu / (eu - ev)));
    }
    if (out.size() < 3) return {};
  }
  return out;
}

QPainterPath CurlGeometry::polygonPath(const std::vector<QPointF> &points) {
  QPainterPath path;
  if (points.size() < 3) return path;
  path.moveTo(points[0]);
  for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
  path.closeSubpath();
  return path;
}

std::optional<CurlGeometry> CurlGeometry::at(double t, double w, double h) {
  // A page without area, or anything not a number, has no fold to draw.
  if (!std::isfinite(t) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) return std::nullopt;
  const double diagonal = std::hypot(w, h);
  const QPointF c(w, h);
  QPointF p(std::min(w - 2 * w * t, w), std::min(h - 0.16 * h * std::sin(std::numbers::pi * t), h));
  // Paper held along its left edge: the corner stays within reach of both
  // left corners.
  p = clampCircle(p, QPointF(0, h), w);
  p = clampCircle(p, QPointF(0, 0), diagonal);
  const QPointF v = p - c;
  const double d = length(v);
  if (!(d >= 0.5)) return std::nullopt;

  CurlGeometry geo;
  geo.corner = p;
  geo.normal = v / d;
  geo.mid = (p + c) / 2;
  geo.offset = dot(geo.mid, geo.normal);
  geo.travel = d;
  geo.diagonal = diagonal;
  geo.front = clipRect(w, h, geo.normal, geo.offset, 1);
  geo.back = clipRect(w, h, geo.normal, geo.offset, -1);
  for (QPointF &q : geo.back) q.setX(w - q.x());

  const double nx = geo.normal.x(), ny = geo.normal.y(), g = geo.offset;
  geo.flapMatrix = {};
  geo.flapMatrix[0] = -(1 - 2 * nx * nx);
  geo.flapMatrix[1] = 2 * nx * ny;
  geo.flapMatrix[4] = -2 * nx * ny;
  geo.flapMatrix[5] = 1 - 2 * ny * ny;
  geo.flapMatrix[10] = 1;
  geo.flapMatrix[12] = (1 - 2 * nx * nx) * w + 2 * g * nx;
  geo.flapMatrix[13] = -2 * w * nx * ny + 2 * g * ny;
  geo.flapMatrix[15] = 1;

  const double q = std::clamp((w - p.x()) / (2 * w), 0.0, 1.0);
  geo.shade = std::clamp(d / (0.12 * w), 0.0, 1.0) * (1 - smoothstep(q));
  return geo;
}

QTransform CurlGeometry::flapTransform() const {
  const auto &m = flapMatrix;
  return QTransform(m[0], m[1], m[4], m[5], m[12], m[13]);
}

// ---------------------------------------------------------------- strips

const CurlStrip &CurlStrip::castShadow() {
  static const CurlStrip s{{0, 0.35, 1}, {umber(0.42), umber(0.16), umber(0)}};
  return s;
}

const CurlStrip &CurlStrip::frontCurvature() {
  static const CurlStrip s{{0, 1}, {sepia(0.22), sepia(0)}};
  return s;
}

const CurlStrip &CurlStrip::backShading(bool dark) {
  static const CurlStrip light{{0, 0.05, 0.16, 0.34, 0.62, 1},
                               {sepia(0.34), sepia(0.14), ivory(0.5), ivory(0.12), sepia(0.06), sepia(0)}};
  // A dark palette dims only the light highlights.
  static const CurlStrip darkened = [] {
    CurlStrip s = light;
    for (QColor &c : s.colors) {
      if (c.redF() > 0.9f) c.setAlphaF(c.alphaF() * 0.35f);
    }
    return s;
  }();
  return dark ? darkened : light;
}

std::vector<QPointF> PageCurlPainter::stripShape(QPointF origin, double angle, double width, double halfLength,
                                                 const std::vector<QPointF> &within) {
  const QPointF along(std::cos(angle), std::sin(angle));
  const QPointF across(-along.y(), along.x());
  const std::vector<QPointF> band = {origin - across * halfLength, origin + along * width - across * halfLength,
                                     origin + along * width + across * halfLength, origin + across * halfLength};
  return within.empty() ? band : CurlGeometry::clipConvex(band, within);
}

void PageCurlPainter::strip(QPainter &p, QPointF origin, const CurlStrip &colors, double angle, double width,
                            double halfLength, double strength, const std::vector<QPointF> &within) {
  if (strength <= 0.01 || width <= 0) return;
  const std::vector<QPointF> shape = stripShape(origin, angle, width, halfLength, within);
  if (shape.size() < 3) return;
  const QPointF along(std::cos(angle), std::sin(angle));
  QLinearGradient gradient(origin, origin + along * width);
  for (std::size_t i = 0; i < colors.stops.size(); ++i) {
    QColor c = colors.colors[i];
    c.setAlphaF(static_cast<float>(c.alphaF() * std::min(strength, 1.0)));
    gradient.setColorAt(colors.stops[i], c);
  }
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawPolygon(shape.data(), static_cast<int>(shape.size()));
  p.restore();
}

// ---------------------------------------------------------------- frame

namespace {

// Draws the view-coordinate part `source` of a whole-view snapshot into `target`.
void drawPart(QPainter &p, const QImage &image, QSizeF view, const QRectF &source, const QRectF &target) {
  if (image.isNull() || view.isEmpty()) return;
  const qreal sx = image.width() / view.width();
  const qreal sy = image.height() / view.height();
  p.drawImage(target, image, QRectF(source.x() * sx, source.y() * sy, source.width() * sx, source.height() * sy));
}

// A texture brush showing the snapshot's view coordinates through `place`
// (view -> painter). The brush works in the image's logical size.
QBrush snapshotBrush(const QImage &image, QSizeF view, const QTransform &place) {
  QBrush brush(image);
  const QSizeF logical = image.deviceIndependentSize();
  brush.setTransform(QTransform::fromScale(view.width() / logical.width(), view.height() / logical.height()) * place);
  return brush;
}

}  // namespace

std::array<CurlStripPlan, 3> PageCurlPainter::strips(const CurlGeometry &g, double w, double h, bool dark) {
  const double nx = g.normal.x(), ny = g.normal.y(), d = g.travel;
  return {{
      // From the fold toward the uncovered corner, over the page beneath.
      {&CurlStrip::castShadow(),
       g.mid,
       std::atan2(-ny, -nx),
       std::min(0.4 * d, 0.5 * w) + 12,
       g.diagonal,
       g.shade,
       {{0, 0}, {w, 0}, {w, h}, {0, h}}},
      // Into the part that stays.
      {&CurlStrip::frontCurvature(), g.mid, std::atan2(ny, nx), std::min(0.22 * d, 0.2 * w) + 8, g.diagonal, g.shade,
       g.front},
      // Across the flap: in the mirrored space the flap transform turns this
      // into the direction from the fold across the flap.
      {&CurlStrip::backShading(dark), QPointF(w - g.mid.x(), g.mid.y()), std::atan2(-ny, nx),
       std::clamp(0.55 * d, std::min(30.0, w), w), g.diagonal, std::clamp(d / (0.08 * w), 0.0, 1.0), g.back},
  }};
}

void PageCurlPainter::paint(QPainter &p, QSizeF view) const {
  const double W = view.width(), H = view.height();
  if (!(W > 0) || !(H > 0) || front.isNull() || under.isNull()) return;
  p.save();
  // Fills are aliased, which keeps the image fills on their fast paths; every
  // slanted edge of a frame lies on the flap's outline, which is stroked
  // anti-aliased with the flap's own fill.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::SmoothPixmapTransform);  // bilinear, never better
  p.setPen(Qt::NoPen);

  const bool wide = W >= kWideFrom;
  const double a = wide ? W / 2 : 0;
  const double w = W - a;
  const std::optional<CurlGeometry> geo = CurlGeometry::at(t, w, H);

  if (wide) drawPart(p, front, view, QRectF(0, 0, a, H), QRectF(0, 0, a, H));
  drawPart(p, under, view, QRectF(a, 0, w, H), QRectF(a, 0, w, H));

  p.translate(a, 0);
  if (!geo) {
    drawPart(p, front, view, QRectF(a, 0, w, H), QRectF(0, 0, w, H));
    p.restore();
    return;
  }
  const CurlGeometry &g = *geo;
  const std::array<CurlStripPlan, 3> shading = strips(g, w, H, dark);

  // The flap's shadow on the page beneath.
  strip(p, shading[0]);

  // The part that stays, and its curvature toward the fold.
  if (g.front.size() >= 3) {
    p.setBrush(snapshotBrush(front, view, QTransform::fromTranslate(-a, 0)));
    p.drawPolygon(g.front.data(), static_cast<int>(g.front.size()));
    strip(p, shading[1]);
  }

  // The flap's back, drawn in its mirrored space.
  if (g.back.size() >= 3) {
    p.save();
    p.setTransform(g.flapTransform(), true);
    // Wide: the next left page, the under page's left half.
    const QBrush fill = wide ? snapshotBrush(under, view, QTransform::fromScale(w / a, 1)) : QBrush(backColor);
    const int corners = static_cast<int>(g.back.size());
    p.setBrush(fill);
    p.drawPolygon(g.back.data(), corners);
    if (!wide) {
      // The page's own print, mirrored, faint through the paper.
      p.setOpacity(0.075);
      p.setBrush(snapshotBrush(front, view, QTransform(-1, 0, 0, 1, w, 0)));
      p.drawPolygon(g.back.data(), corners);
      p.setOpacity(1);
    }
    QPen outline(fill, 1);
    outline.setCosmetic(true);  // one device pixel
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(g.back.data(), corners);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    strip(p, shading[2]);
    p.restore();
  }
  p.restore();
}

}  // namespace quillon
