// The page curl: its fold geometry as numbers and the painter's frames as
// pixels, in the wide (book) and narrow forms, with pictures of a turn.
#include "kit_fixture.h"
#include "ui/page_curl.h"
#include "ui/text.h"

#include <QPainter>

#include <cmath>
#include <limits>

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
