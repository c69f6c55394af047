// The seal: its glyph table and cache, its geometry in a box, the connection
// seal's stamp, spin and badge over status changes, and its pictures.
#include "kit_fixture.h"
#include "ui/seal.h"
#include "laid_out.h"

#include <QHBoxLayout>
#include <QPainter>

#include <cmath>
#include <numbers>

using namespace quillon;
using namespace quillon::testkit;

namespace {

class SealTest : public KitTest {};

TEST(SealPure, StampPoseAtItsTurningPoints) {
  struct Case {
    qreal v, scale, opacity;
  } cases[] = {{0, 1.28, 0.4}, {0.7, 0.96, 1.0}, {1, 1.0, 1.0}};
  for (const Case &c : cases) {
    const StampPose pose = stampPose(c.v);
    EXPECT_NEAR(pose.scale, c.scale, 1e-9) << c.v;
    EXPECT_NEAR(pose.opacity, c.opacity, 1e-9) << c.v;
  }
  // The curve overshoots; the clamps keep the press within 0.96..1.28 and
  // the opacity within 0.4..1.
  for (int i = 0; i <= 100; ++i) {
    const StampPose pose = stampPose(i / 100.0);
    EXPECT_GE(pose.scale, 0.96 - 1e-9);
    EXPECT_LE(pose.scale, 1.28 + 1e-9);
    EXPECT_LE(pose.opacity, 1.0 + 1e-9);
  }
}

TEST(SealPure, SpinArcStartsAtTheTopAndTurnsClockwise) {
  EXPECT_DOUBLE_EQ(spinArc(0).start, -std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(spinArc(0.25).start, 0);
  EXPECT_DOUBLE_EQ(spinArc(0.5).start, std::numbers::pi / 2);
  EXPECT_NEAR(spinArc(0).sweep, 0.33 * 2 * std::numbers::pi, 1e-12);
}

TEST(SealPure, OutlineOpsMapAndStopSafely) {
  // A unit square in outline units, with a fractional op code, a quad and the close op 4.
  const double ops[] = {0.7, 0, 0, 1, 100, 0, 2.9, 100, 50, 100, 100, 1, 0, 100, 4};
  const SealGlyphOutline outline{{0, 0, 100, 100}, ops};
  const QPainterPath path = sealOutlinePath(outline, 1000, 500);
  // Centre (50, 50) lands on (500, 500); y turns downward; 1000 units map 1:1.
  EXPECT_EQ(path.elementAt(0), QPointF(450, 550));
  EXPECT_EQ(path.elementAt(1), QPointF(550, 550));
  EXPECT_EQ(path.boundingRect(), QRectF(450, 450, 100, 100));
  EXPECT_EQ(path.fillRule(), Qt::WindingFill);
  // A list cut short inside a command ends the path there.
  const double cut[] = {0, 0, 0, 1, 100};
  EXPECT_EQ(sealOutlinePath({{0, 0, 100, 100}, cut}, 1000, 500).elementCount(), 1);
}

TEST(SealPure, BothBrandGlyphsAreInTheTable) {
  for (const QString &g : {sealFirstGlyph(), sealSecondGlyph()}) {
    const SealGlyphOutline *o = sealGlyphOutline(g);
    ASSERT_NE(o, nullptr);
    const QRectF box = sealGlyphPath(g, 500, 640).boundingRect();
    // The glyph's box is centred on (500, 500) and about 640 units tall.
    EXPECT_NEAR(box.center().x(), 500, 1);
    EXPECT_NEAR(box.center().y(), 500, 1);
    EXPECT_NEAR(box.width(), 0.64 * (o->box[2] - o->box[0]), 1);
    EXPECT_NEAR(box.height(), 0.64 * (o->box[3] - o->box[1]), 1);
  }
  EXPECT_EQ(sealGlyphOutline(QStringLiteral("x")), nullptr);
}

TEST(SealPure, TheGlyphCacheBuildsOnce) {
  const int before = sealGlyphBuildCount();
  const QPainterPath a = sealGlyphPath(sealSecondGlyph(), 123.5, 77);
  EXPECT_EQ(sealGlyphBuildCount(), before + 1);
  const QPainterPath b = sealGlyphPath(sealSecondGlyph(), 123.5, 77);
  EXPECT_EQ(sealGlyphBuildCount(), before + 1);
  EXPECT_EQ(a, b);
  sealGlyphPath(sealSecondGlyph(), 123.5, 78);  // another size is another entry
  EXPECT_EQ(sealGlyphBuildCount(), before + 2);
}

// Red ink only inside the 18 px square tilted 5 degrees, centred in 30 x 20.
TEST_F(SealTest, ASealInAWideBoxIsNinetyPercentOfItsShorterSideTilted) {
  QImage img(30, 20, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    SealPainter{SealMood::logo, false}.paint(p, QRectF(0, 0, 30, 20));
  }
  const QPointF c(15, 10);
  const qreal a = 5 * std::numbers::pi / 180;
  int red = 0;
  qreal minX = 99, maxX = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor px = img.pixelColor(x, y);
      if (px.alpha() == 0) continue;
      // Undo the tilt (counter-clockwise on screen) around the centre.
      const QPointF d = QPointF(x + 0.5, y + 0.5) - c;
      const QPointF u(d.x() * std::cos(a) - d.y() * std::sin(a), d.x() * std::sin(a) + d.y() * std::cos(a));
      EXPECT_LE(std::abs(u.x()), 9.75) << x << "," << y;
      EXPECT_LE(std::abs(u.y()), 9.75) << x << "," << y;
      if (px.red() > 120 && px.green() < 90 && px.alpha() > 200) {
        ++red;
        minX = std::min<qreal>(minX, x);
        maxX = std::max<qreal>(maxX, x);
      }
    }
  }
  EXPECT_GT(red, 15);
  EXPECT_GE(minX, 5);  // (30 - 18) / 2 = 6, less the tilt's reach
  EXPECT_LE(maxX, 24);
  // Tilted counter-clockwise: the top-right corner rises, so the top row's
  // ink leans right.
  const auto inkIn = [&](int y, int x0, int x1) {
    int n = 0;
    for (int x = x0; x < x1; ++x) n += img.pixelColor(x, y).alpha() > 128;
    return n;
  };
  EXPECT_GT(inkIn(1, 15, 30), inkIn(1, 0, 15));
}

TEST_F(SealTest, ConnectingToConnectedStampsOnceAndSwapsTheRing) {
  ConnectionSeal seal(200);
  seal.show();
  seal.setStatus(QStringLiteral("connecting"));
  EXPECT_EQ(seal.mood(), SealMood::waiting);
  EXPECT_TRUE(seal.spinning());
  advance(Millis(550));
  EXPECT_NEAR(seal.spinPhase(), 0.25, 0.02);
  EXPECT_EQ(seal.stampValue(), 1);

  seal.setStatus(QStringLiteral("connected"));
  EXPECT_EQ(seal.mood(), SealMood::stamped);
  EXPECT_FALSE(seal.spinning());
  EXPECT_EQ(seal.spinPhase(), 0);
  EXPECT_LT(seal.stampValue(), 0.05);  // the stamp starts
  advance(Millis(260));
  EXPECT_NEAR(seal.stampValue(), 0.5, 0.05);
  EXPECT_EQ(seal.badgeValue(), 1);  // the badge's 260 ms are over
  advance(Millis(300));
  EXPECT_EQ(seal.stampValue(), 1);

  seal.setStatus(QStringLiteral("connected"));  // a rebuild plays nothing
  EXPECT_EQ(seal.stampValue(), 1);

  // A change away from connected during a stamp puts it at rest at once.
  seal.setStatus(QStringLiteral("disconnected"));
  seal.setStatus(QStringLiteral("connected"));
  advance(Millis(100));
  ASSERT_LT(seal.stampValue(), 1);
  seal.setStatus(QStringLiteral("disconnecting"));
  EXPECT_EQ(seal.stampValue(), 1);
  EXPECT_TRUE(seal.spinning());
}

TEST_F(SealTest, ReducedMotionShowsEndStates) {
  desktop.setAnimationsDisabled(true);
  ConnectionSeal seal(200);
  seal.setStatus(QStringLiteral("connecting"));
  EXPECT_FALSE(seal.spinning());
  advance(Millis(500));
  EXPECT_EQ(seal.spinPhase(), 0);  // a still arc from the top
  seal.setStatus(QStringLiteral("connected"));
  EXPECT_EQ(seal.stampValue(), 1);
  EXPECT_EQ(seal.badgeValue(), 1);  // at once
  seal.setStatus(QStringLiteral("disconnected"));
  EXPECT_EQ(seal.badgeValue(), 0);
}

TEST_F(SealTest, TheReduceSettingFollowsWhileBusy) {
  ConnectionSeal seal(120);
  seal.setStatus(QStringLiteral("connecting"));
  advance(Millis(300));
  ASSERT_TRUE(seal.spinning());
  desktop.setAnimationsDisabled(true);
  EXPECT_FALSE(seal.spinning());
  EXPECT_EQ(seal.spinPhase(), 0);
  desktop.setAnimationsDisabled(false);
  EXPECT_TRUE(seal.spinning());
  advance(Millis(1100));
  EXPECT_NEAR(seal.spinPhase(), 0.5, 0.02);
  advance(Millis(1400));  // it loops
  EXPECT_LT(seal.spinPhase(), 0.2);
  EXPECT_TRUE(seal.spinning());
}

TEST_F(SealTest, BadgeSizeIsClamped) {
  EXPECT_EQ(ConnectionSeal(80).badgeDiameter(), 26);
  EXPECT_EQ(ConnectionSeal(150).badgeDiameter(), 33);
  EXPECT_EQ(ConnectionSeal(300).badgeDiameter(), 42);
}

TEST_F(SealTest, Pictures) {
  // The seal at each size in every mood, both forms.
  QWidget sheet;
  auto *row = new QHBoxLayout(&sheet);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(14);
  for (qreal size : {24, 30, 46, 88}) {
    for (SealMood mood : {SealMood::idle, SealMood::waiting, SealMood::logo, SealMood::stamped}) {
      row->addWidget(new SealLogo(size, mood, false), 0, Qt::AlignVCenter);
    }
    row->addWidget(new SealLogo(size, SealMood::logo, true), 0, Qt::AlignVCenter);
  }
  sheet.show();
  drainEvents();
  EXPECT_TRUE(laidOut(&sheet));
  shoot(&sheet, QStringLiteral("seal-sizes"));

  QWidget states;
  auto *line = new QHBoxLayout(&states);
  line->setContentsMargins(16, 16, 16, 16);
  line->setSpacing(20);
  QList<ConnectionSeal *> seals;
  for (const char *s : {"disconnected", "connecting", "connected", "disconnecting"}) {
    auto *seal = new ConnectionSeal(180);
    seal->setStatus(QString::fromLatin1(s));
    line->addWidget(seal);
    seals << seal;
  }
  states.show();
  advance(Millis(600));
  EXPECT_TRUE(laidOut(&states));
  const SealMood moods[] = {SealMood::idle, SealMood::waiting, SealMood::stamped, SealMood::waiting};
  for (int i = 0; i < seals.size(); ++i) EXPECT_EQ(seals[i]->mood(), moods[i]) << i;
  shoot(&states, QStringLiteral("connection-seal"), [&] { advance(Millis(600)); });
}

}  // namespace
