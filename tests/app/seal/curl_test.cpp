// The page curl: its fold geometry as numbers and the painter's frames as
// pixels, in the wide (book) and narrow forms, with pictures of a turn.
#include "kit_fixture.h"
#include "ui/page_curl.h"
#include "ui/text.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

using namespace quillon;
using namespace quillon::testkit;

namespace {

TEST(CurlGeometryTest, FlatAtTheStartAndForNonsense) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t, w, h;
  } cases[] = {{0, 400, 600}, {nan, 400, 600}, {inf, 400, 600}, {0.5, nan, 600}, {0.5, 400, -inf},
               {0.5, 0, 600}, {0.5, 400, 0},   {0.5, -10, 600}, {1e-9, 400, 600}};
  for (const Case &c : cases) EXPECT_FALSE(CurlGeometry::at(c.t, c.w, c.h)) << c.t << " " << c.w << "x" << c.h;
}

TEST(CurlGeometryTest, HalfwayOnAPortraitPage) {
  const auto g = CurlGeometry::at(0.5, 400, 600);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->corner.x(), 0, 1e-9);
  EXPECT_NEAR(g->corner.y(), 504, 1e-9);
  EXPECT_NEAR(g->travel, std::hypot(400.0, 96.0), 1e-9);
  EXPECT_NEAR(g->diagonal, std::hypot(400.0, 600.0), 1e-9);
  // The fold bisects C and P: both lie at the same distance from it.
  const auto side = [&](QPointF x) { return x.x() * g->normal.x() + x.y() * g->normal.y() - g->offset; };
  EXPECT_NEAR(side(QPointF(400, 600)), -side(g->corner), 1e-9);
  // The flap transform takes the mirrored flap onto the page: the mirrored
  // corner C' = (0, 600) lands on P.
  EXPECT_LT(QLineF(g->flapTransform().map(QPointF(0, 600)), g->corner).length(), 1e-9);
  // Front and back split the page: their areas add up to it.
  const auto area = [](const std::vector<QPointF> &pts) {
    double s = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const QPointF a = pts[i], b = pts[(i + 1) % pts.size()];
      s += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(s) / 2;
  };
  EXPECT_NEAR(area(g->front) + area(g->back), 400.0 * 600, 1e-6);
  EXPECT_EQ(g->shade, 1);  // travel is far past 0.12 w, q = 0.5
}

TEST(CurlGeometryTest, TurnedOverAtTheEnd) {
  const auto g = CurlGeometry::at(1, 400, 600);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->corner.x(), -400, 1e-9);  // on both circles: it stays
  EXPECT_NEAR(g->corner.y(), 600, 1e-9);
  EXPECT_NEAR(g->offset, 0, 1e-9);  // the fold is the left edge
  EXPECT_TRUE(CurlGeometry::polygonPath(g->front).isEmpty() ||
              CurlGeometry::polygonPath(g->front).boundingRect().width() < 1e-9);
  EXPECT_EQ(g->shade, 0);
  // The flap lies exactly over x = -w..0.
  const QRectF flap = g->flapTransform().map(g->backPath()).boundingRect();
  EXPECT_NEAR(flap.left(), -400, 1e-9);
  EXPECT_NEAR(flap.right(), 0, 1e-9);
  EXPECT_NEAR(flap.top(), 0, 1e-9);
  EXPECT_NEAR(flap.bottom(), 600, 1e-9);
}

TEST(CurlGeometryTest, ATallNarrowPageKeepsTheCornerWithinReach) {
  // w = 100, h = 1000: at t = 0.5 the raw corner (0, 920) is 80 from (0, h),
  // inside; at t = 0.3 (40, 870.6...) is 140 away: pulled onto radius w.
  const auto g = CurlGeometry::at(0.3, 100, 1000);
  ASSERT_TRUE(g);
  EXPECT_NEAR(QLineF(g->corner, QPointF(0, 1000)).length(), 100, 1e-9);
  const double rawY = 1000 - 160 * std::sin(std::numbers::pi * 0.3);
  const QPointF raw(40, rawY);
  // Along the ray from (0, h) through the raw point.
  const QPointF dir = (raw - QPointF(0, 1000)) / QLineF(QPointF(0, 1000), raw).length();
  EXPECT_NEAR(g->corner.x(), 100 * dir.x(), 1e-9);
}

TEST(CurlGeometryTest, ShadeGrowsWithTravelAndFadesAtTheEnd) {
  // A tiny turn: d below 0.12 w gives a proportional shade.
  const auto early = CurlGeometry::at(0.01, 400, 600);
  ASSERT_TRUE(early);
  EXPECT_NEAR(early->shade, early->travel / 48, 1e-9);
  EXPECT_EQ(CurlGeometry::smoothstep(0.86), 0);
  EXPECT_EQ(CurlGeometry::smoothstep(1), 1);
  EXPECT_NEAR(CurlGeometry::smoothstep(0.93), 0.5, 1e-12);
}

TEST(CurlStripTest, DarkPalettesDimOnlyTheHighlights) {
  const CurlStrip &light = CurlStrip::backShading(false);
  const CurlStrip &dark = CurlStrip::backShading(true);
  ASSERT_EQ(light.colors.size(), 6u);
  const float expected[] = {0.34f, 0.14f, 0.175f, 0.042f, 0.06f, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(dark.colors[i].alphaF(), expected[i], 0.004) << i;
    EXPECT_EQ(dark.colors[i].rgb(), light.colors[i].rgb());
  }
  // A strip at strength 0.01 or less draws nothing.
  QImage img(40, 40, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  PageCurlPainter::strip(p, QPointF(0, 20), CurlStrip::castShadow(), 0, 30, 40, 0.01, {});
  PageCurlPainter::strip(p, QPointF(0, 20), CurlStrip::castShadow(), 0, 0, 40, 1, {});
  p.end();
  EXPECT_EQ(img.pixelColor(2, 20), QColor(Qt::white));
}

double cross(QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); }

double area(const std::vector<QPointF> &poly) {
  double twice = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) twice += cross(poly[i], poly[(i + 1) % poly.size()]);
  return std::abs(twice) / 2;
}

// Whether `p` lies in the convex polygon (either winding), within `slack`.
bool inside(QPointF p, const std::vector<QPointF> &poly, double slack) {
  double sign = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const QPointF a = poly[i], edge = poly[(i + 1) % poly.size()] - a;
    const double len = std::hypot(edge.x(), edge.y());
    if (len < 1e-12) continue;
    const double side = cross(edge, p - a) / len;
    if (std::abs(side) <= slack) continue;
    if (sign == 0) sign = side;
    if (side * sign < 0) return false;
  }
  return true;
}

// The intersection of two convex polygons found another way than the
// painter's: the convex hull of every corner of one inside the other and every
// crossing of their edges.
std::vector<QPointF> exactIntersection(const std::vector<QPointF> &a, const std::vector<QPointF> &b) {
  std::vector<QPointF> pts;
  for (QPointF p : a)
    if (inside(p, b, 1e-9)) pts.push_back(p);
  for (QPointF p : b)
    if (inside(p, a, 1e-9)) pts.push_back(p);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const QPointF p = a[i], r = a[(i + 1) % a.size()] - p;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const QPointF q = b[j], s = b[(j + 1) % b.size()] - q;
      // Parallel edges (a strip's edge lies on the fold): their shared ends
      // are corners inside the other shape already.
      const double denom = cross(r, s);
      if (std::abs(denom) <= 1e-9 * std::hypot(r.x(), r.y()) * std::hypot(s.x(), s.y())) continue;
      const double u = cross(q - p, s) / denom, v = cross(q - p, r) / denom;
      if (u >= 0 && u <= 1 && v >= 0 && v <= 1) pts.push_back(p + r * u);
    }
  }
  if (pts.size() < 3) return {};
  std::sort(pts.begin(), pts.end(),
            [](QPointF l, QPointF r) { return l.x() < r.x() || (l.x() == r.x() && l.y() < r.y()); });
  std::vector<QPointF> hull(2 * pts.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    while (k >= 2 && cross(hull[k - 1] - hull[k - 2], pts[i] - hull[k - 2]) <= 0) --k;
    hull[k++] = pts[i];
  }
  for (std::size_t i = pts.size() - 1, lower = k + 1; i > 0; --i) {
    while (k >= lower && cross(hull[k - 1] - hull[k - 2], pts[i - 1] - hull[k - 2]) <= 0) --k;
    hull[k++] = pts[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

// Every strip of every frame over a turn, in both forms and odd page shapes,
// cut exactly: the same area as the exact intersection, never empty where it
// has area, and inside both shapes.
TEST(CurlStripTest, StripsMatchAnExactClipOverATurn) {
  int drawn = 0;
  for (const QSizeF page : {QSizeF(640, 800), QSizeF(700, 800), QSizeF(400, 600), QSizeF(300, 900), QSizeF(1, 1)}) {
    for (int i = 0; i <= 480; ++i) {
      const double t = i / 480.0;
      const auto g = CurlGeometry::at(t, page.width(), page.height());
      if (!g) continue;
      for (const bool dark : {false, true}) {
        const auto plans = PageCurlPainter::strips(*g, page.width(), page.height(), dark);
        for (std::size_t k = 0; k < plans.size(); ++k) {
          const CurlStripPlan &plan = plans[k];
          if (plan.strength <= 0.01) continue;  // not drawn
          SCOPED_TRACE(::testing::Message() << page.width() << "x" << page.height() << " t=" << t << " strip " << k);
          const std::vector<QPointF> band =
              PageCurlPainter::stripShape(plan.origin, plan.angle, plan.width, plan.halfLength, {});
          const std::vector<QPointF> got =
              PageCurlPainter::stripShape(plan.origin, plan.angle, plan.width, plan.halfLength, plan.within);
          const std::vector<QPointF> want = exactIntersection(band, plan.within);
          const double scale = std::max(1.0, area(band));
          EXPECT_NEAR(area(got), area(want), 1e-9 * scale) << [&] {
            std::ostringstream o;
            for (const auto *poly : {&band, &plan.within, &got, &want}) {
              for (QPointF q : *poly) o << "(" << q.x() << "," << q.y() << ") ";
              o << "\n";
            }
            return o.str();
          }();
          if (area(want) > 1e-6 * scale) {
            EXPECT_GE(got.size(), 3u);
            ++drawn;
          }
          for (QPointF p : got) {
            EXPECT_TRUE(inside(p, band, 1e-6) && inside(p, plan.within, 1e-6)) << p.x() << "," << p.y();
          }
        }
      }
    }
  }
  EXPECT_GT(drawn, 5000);
}

// The clip on its own: windings, no overlap, a clip without area.
TEST(CurlStripTest, ConvexClipEdgeCases) {
  const std::vector<QPointF> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  std::vector<QPointF> reversed(square.rbegin(), square.rend());
  const std::vector<QPointF> diamond = {{5, -2}, {12, 5}, {5, 12}, {-2, 5}};
  for (const auto &clip : {square, reversed}) {
    EXPECT_NEAR(area(CurlGeometry::clipConvex(diamond, clip)), 100 - 4 * 4.5, 1e-9);
  }
  EXPECT_TRUE(CurlGeometry::clipConvex(square, {{20, 20}, {30, 20}, {30, 30}}).empty());
  EXPECT_TRUE(CurlGeometry::clipConvex(square, {{0, 0}, {5, 5}, {10, 10}}).empty());
  EXPECT_TRUE(CurlGeometry::clipConvex(square, {{0, 0}, {5, 5}}).empty());
  EXPECT_NEAR(area(CurlGeometry::clipConvex(square, square)), 100, 1e-9);
}

class CurlPaint : public KitTest {
 protected:
  // A page in two colours (left and right halves) with a mark, at ratio 2.
  static QImage page(QSize size, QColor left, QColor right) {
    QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(2);
    QPainter p(&img);
    p.fillRect(QRectF(0, 0, size.width() / 2.0, size.height()), left);
    p.fillRect(QRectF(size.width() / 2.0, 0, size.width() / 2.0, size.height()), right);
    p.fillRect(QRectF(20, 20, 60, 14), Qt::black);
    p.fillRect(QRectF(size.width() - 80, 20, 60, 14), Qt::black);
    return img;
  }
  static QImage frame(const PageCurlPainter &painter, QSize size) {
    QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(2);
    img.fill(Qt::magenta);
    QPainter p(&img);
    painter.paint(p, QSizeF(size));
    return img;
  }
};

TEST_F(CurlPaint, EndsShowTheRightPages) {
  const QColor fl(200, 40, 40), fr(240, 150, 150), ul(40, 40, 200), ur(150, 150, 240);
  for (const QSize size : {QSize(800, 500), QSize(600, 500)}) {
    const bool wide = size.width() >= 760;
    const QImage front = page(size, fl, fr), under = page(size, ul, ur);
    const QPointF probes[] = {
        {5, 5}, {size.width() * 0.25, 300}, {size.width() * 0.75, 300}, {size.width() - 3.0, size.height() - 3.0}};
    // t = 0: the front page alone, pixel for pixel.
    const QImage start = frame({0, front, under, Qt::green, false}, size);
    EXPECT_EQ(start, front) << size.width();
    // t = 1: narrow shows the under page; wide shows the under page's left
    // half on the left (the flap's back) and its right half on the right.
    const QImage end = frame({1, front, under, Qt::green, false}, size);
    for (const QPointF probe : probes) {
      const QColor want = under.pixelColor((probe * 2).toPoint());
      const QColor got = end.pixelColor((probe * 2).toPoint());
      if (wide && probe.x() < size.width() / 2.0) {
        // Under the back shading at full strength: darker or lighter, same hue family.
        EXPECT_GT(got.blue(), got.red() + 60) << probe.x();
      } else {
        EXPECT_EQ(got, want) << size.width() << " at " << probe.x();
      }
    }
    EXPECT_EQ(end.pixelColor(2, 2).alpha(), 255);  // nothing left unpainted
  }
}

TEST_F(CurlPaint, MidTurnHasTheFlapAndAntialiasedEdges) {
  const QSize size(600, 500);
  const QImage front = page(size, QColor(200, 40, 40), QColor(200, 40, 40));
  const QImage under = page(size, QColor(40, 40, 200), QColor(40, 40, 200));
  const QImage mid = frame({0.4, front, under, QColor(250, 250, 250), false}, size);
  // Top-left stays the front page; the bottom-right corner shows the page beneath.
  EXPECT_GT(mid.pixelColor(10, 100).red(), 150);
  EXPECT_GT(mid.pixelColor((size.width() - 4) * 2, (size.height() - 4) * 2).blue(), 120);
  // Along a row through the fold some pixels are blends (no jagged clip).
  int blended = 0;
  for (int x = 0; x < mid.width(); ++x) {
    const QColor c = mid.pixelColor(x, 2 * 450);
    if (c.red() > 60 && c.red() < 190 && c.blue() > 60 && c.blue() < 190) ++blended;
  }
  EXPECT_GT(blended, 0);
  EXPECT_EQ(mid.pixelColor(0, 0).alpha(), 255);
}

// The frame as it was drawn with every fill anti-aliased (the strips cut by
// the exact clip): what the aliased fills and the flap's anti-aliased outline
// must look like, but on the outline.
QImage antialiasedFrame(const PageCurlPainter &c, QSize size) {
  QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::magenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setPen(Qt::NoPen);
  const double W = size.width(), H = size.height();
  const bool wide = W >= PageCurlPainter::kWideFrom;
  const double a = wide ? W / 2 : 0, w = W - a;
  const auto part = [&](const QImage &image, QRectF source, QRectF target) {
    p.drawImage(target, image, QRectF(source.topLeft() * 2, source.size() * 2));
  };
  const auto brush = [](const QImage &image, const QTransform &place) {
    QBrush b(image);
    b.setTransform(place);
    return b;
  };
  if (wide) part(c.front, QRectF(0, 0, a, H), QRectF(0, 0, a, H));
  part(c.under, QRectF(a, 0, w, H), QRectF(a, 0, w, H));
  p.translate(a, 0);
  const auto g = CurlGeometry::at(c.t, w, H);
  if (!g) {
    part(c.front, QRectF(a, 0, w, H), QRectF(0, 0, w, H));
    return img;
  }
  const auto plans = PageCurlPainter::strips(*g, w, H, c.dark);
  PageCurlPainter::strip(p, plans[0]);
  p.fillPath(g->frontPath(), brush(c.front, QTransform::fromTranslate(-a, 0)));
  PageCurlPainter::strip(p, plans[1]);
  p.setTransform(g->flapTransform(), true);
  if (wide) {
    p.fillPath(g->backPath(), brush(c.under, QTransform::fromScale(w / a, 1)));
  } else {
    p.fillPath(g->backPath(), c.backColor);
    p.setOpacity(0.075);
    p.fillPath(g->backPath(), brush(c.front, QTransform(-1, 0, 0, 1, w, 0)));
    p.setOpacity(1);
  }
  PageCurlPainter::strip(p, plans[2]);
  return img;
}

double distanceToSegment(QPointF p, QPointF a, QPointF b) {
  const QPointF ab = b - a;
  const double len2 = ab.x() * ab.x() + ab.y() * ab.y();
  const double u = len2 > 0 ? std::clamp(((p - a).x() * ab.x() + (p - a).y() * ab.y()) / len2, 0.0, 1.0) : 0;
  const QPointF q = a + ab * u - p;
  return std::hypot(q.x(), q.y());
}

// Frames over a turn in both forms, from pages with text, stripes and marks:
// against the anti-aliased rendering, few pixels differ and every one of them
// lies on the flap's outline.
TEST_F(CurlPaint, MatchesTheAntialiasedFrameButOnTheFlapsOutline) {
  for (const QSize size : {QSize(900, 560), QSize(420, 560)}) {
    const bool wide = size.width() >= PageCurlPainter::kWideFrom;
    const auto drawn = [&](const QString &title, QColor ground, QColor band) {
      QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
      img.setDevicePixelRatio(2);
      img.fill(ground);
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QColor(40, 30, 20));
      p.setFont(appFont(28, 700));
      p.drawText(QRectF(24, 24, size.width() - 48, 40), title);
      for (int i = 0; i < 14; ++i) p.fillRect(QRectF(24, 90 + i * 30, size.width() - 48 - (i % 3) * 40, 10), band);
      return img;
    };
    const QImage front = drawn(QStringLiteral("登录 Sign in"), QColor(238, 226, 200), QColor(200, 120, 90));
    const QImage under = drawn(QStringLiteral("首页 Home"), QColor(220, 230, 238), QColor(90, 120, 200));
    for (const double t : {0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95}) {
      for (const bool dark : {false, true}) {
        SCOPED_TRACE(::testing::Message() << size.width() << " t=" << t << (dark ? " dark" : " light"));
        const PageCurlPainter painter{t, front, under, QColor(250, 246, 236), dark};
        const QImage got = frame(painter, size);
        const QImage want = antialiasedFrame(painter, size);
        const double a = wide ? size.width() / 2.0 : 0, w = size.width() - a;
        const auto g = CurlGeometry::at(t, w, size.height());
        ASSERT_TRUE(g);
        // The outline in device pixels.
        const QTransform toDevice = g->flapTransform() * QTransform::fromTranslate(a, 0) * QTransform::fromScale(2, 2);
        std::vector<QPointF> outline;
        for (QPointF q : g->back) outline.push_back(toDevice.map(q));
        int differing = 0;
        double farthest = 0;
        for (int y = 0; y < got.height(); ++y) {
          const auto *gl = reinterpret_cast<const QRgb *>(got.constScanLine(y));
          const auto *wl = reinterpret_cast<const QRgb *>(want.constScanLine(y));
          for (int x = 0; x < got.width(); ++x) {
            const QRgb u = gl[x], v = wl[x];
            const int diff = std::max({std::abs(qRed(u) - qRed(v)), std::abs(qGreen(u) - qGreen(v)),
                                       std::abs(qBlue(u) - qBlue(v)), std::abs(qAlpha(u) - qAlpha(v))});
            if (diff <= 3) continue;
            ++differing;
            double nearest = std::numeric_limits<double>::max();
            for (std::size_t i = 0; i < outline.size(); ++i)
              nearest = std::min(
                  nearest, distanceToSegment(QPointF(x + 0.5, y + 0.5), outline[i], outline[(i + 1) % outline.size()]));
            farthest = std::max(farthest, nearest);
          }
        }
        EXPECT_LE(differing, got.width() * got.height() / 200) << "differing pixels";
        EXPECT_LE(farthest, 2.0) << "a differing pixel this far (device pixels) from the flap's outline";
      }
    }
  }
}

TEST_F(CurlPaint, Pictures) {
  // Five frames of a turn in both forms, from pages drawn like the app's.
  const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + u"/kit";
  QDir().mkpath(dir);
  const AppPalette &before = kPalette();
  for (const AppPalette *palette : allPalettes()) {
    paletteNotifier().setValue(*palette);
    for (const QSize size : {QSize(900, 560), QSize(420, 560)}) {
      const auto drawn = [&](const QString &title, QColor band) {
        QImage img(size * 2, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(2);
        img.fill(kBgDeep());
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(kInk());
        p.setFont(appFont(28, 700));
        p.drawText(QRectF(24, 24, size.width() - 48, 40), title);
        p.setFont(appFont(14));
        for (int i = 0; i < 14; ++i) {
          p.fillRect(QRectF(24, 90 + i * 30, size.width() - 48 - (i % 3) * 40, 10), band);
        }
        return img;
      };
      const QImage front = drawn(QStringLiteral("登录 Sign in"), kAccentSoft());
      const QImage under = drawn(QStringLiteral("首页 Home"), kGlassStroke());
      const char *form = size.width() >= 760 ? "wide" : "narrow";
      for (const qreal t : {0.0, 0.2, 0.45, 0.7, 0.95}) {
        PageCurlPainter painter{t, front, under, kGlassFillStrong(), kPalette().dark};
        const QImage img = frame(painter, size);
        // The turn starts on the front page; no frame leaves a pixel unpainted.
        if (t == 0) EXPECT_EQ(img, front) << form;
        for (const QPoint corner : {QPoint(1, 1), QPoint(img.width() - 2, 1), QPoint(1, img.height() - 2),
                                    QPoint(img.width() - 2, img.height() - 2)})
          EXPECT_NE(img.pixelColor(corner), QColor(Qt::magenta)) << form << " " << t;
        EXPECT_TRUE(img.save(dir + QStringLiteral("/page-curl-%1-%2-%3.png")
                                       .arg(QLatin1String(form))
                                       .arg(qRound(t * 100), 2, 10, QLatin1Char('0'))
                                       .arg(kPalette().id)));
      }
    }
  }
  paletteNotifier().setValue(before);
}

}  // namespace
