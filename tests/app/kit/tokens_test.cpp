// Palettes and tokens, the easing curves, the tonal scheme and the icon paths.
#include "kit_fixture.h"

#include "theme.h"
#include "ui/easing.h"
#include "ui/icons.h"
#include "ui/text.h"

#include <QFontInfo>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

class TokensTest : public KitTest {};

TEST_F(TokensTest, GlowOpacityFollowsTheKindOfPalette) {
  struct Case {
    const AppPalette *palette;
    qreal strength;
    qreal alpha;
  };
  for (const Case &c :
       {Case{&nightPalette(), 0.22, 0.11}, Case{&kraftPalette(), 0.22, 0.132}, Case{&creamPalette(), 0.35, 0.21}}) {
    paletteNotifier().setValue(*c.palette);
    const ShadowList glow = c.strength == 0.22 ? kGlow(kAccent()) : kGlow(kAccent(), c.strength);
    ASSERT_EQ(glow.size(), 1);
    EXPECT_NEAR(glow[0].color.alphaF(), c.alpha, 1.0 / 255) << c.palette->id.toStdString();
    EXPECT_EQ(glow[0].color.rgb(), kAccent().rgb());
    EXPECT_EQ(glow[0].offset, QPointF(0, 2));
    EXPECT_EQ(glow[0].blur, 6);
    EXPECT_EQ(glow[0].spread, -2);
  }
}

TEST_F(TokensTest, TokensReadThePaletteInForceAndTheNotifierSpeaksOnlyOfChanges) {
  QSignalSpy spy(&paletteNotifier(), &PaletteNotifier::changed);
  paletteNotifier().setValue(kraftPalette());
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(kInk().rgba(), 0xFF2A241Cu);
  paletteNotifier().setValue(nightPalette());
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(kInk().rgba(), 0xFFEFE3C4u);
  EXPECT_EQ(kGlassShadow()[0].color.rgba(), 0x40000000u);  // the hairline of a dark palette
  EXPECT_EQ(kGradientGlass().start.alpha(), 204);
  EXPECT_EQ(&paletteById(QStringLiteral("cream")), &creamPalette());
  EXPECT_EQ(&paletteById(QStringLiteral("Night")), &kraftPalette());
  // Every palette has its 35 slots, and night is the only dark one.
  for (const AppPalette *p : allPalettes()) {
    EXPECT_EQ(p->slots().size(), 35u);
    EXPECT_EQ(p->dark, p == &nightPalette());
  }
}

TEST(EasingTest, CubicCurvesMatchTheirKnownValuesAndMayOvershoot) {
  EXPECT_DOUBLE_EQ(Curves::ease(0), 0);
  EXPECT_DOUBLE_EQ(Curves::ease(1), 1);
  EXPECT_NEAR(Curves::ease(0.5), 0.8024, 1e-3);  // CSS "ease" at half time
  EXPECT_NEAR(Curves::linear(0.3), 0.3, 1e-6);
  EXPECT_NEAR(Curves::easeInOut(0.5), 0.5, 1e-6);
  // The drop curve of the page entrance peaks near 1.06 shortly before its end.
  const CubicBezier drop(0.2, 0.9, 0.3, 1.2);
  qreal peak = 0, peakAt = 0;
  for (int i = 0; i <= 1000; ++i) {
    const qreal v = drop(i / 1000.0);
    if (v > peak) peak = v, peakAt = i / 1000.0;
  }
  EXPECT_NEAR(peak, 1.06, 0.02);
  EXPECT_GT(peakAt, 0.5);
  EXPECT_LT(peakAt, 1.0);
  const Interval part{0.25, 0.75, Curves::linear};
  EXPECT_EQ(part.transform(0.1), 0);
  EXPECT_NEAR(part.transform(0.5), 0.5, 1e-6);
  EXPECT_EQ(part.transform(0.9), 1);
}

TEST(TonalSchemeTest, TonesAreLightnessAndStayInsideSrgb) {
  const auto lightness = [](const QColor &c) {
    const auto lin = [](qreal v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const qreal y = 0.2126729 * lin(c.redF()) + 0.7151522 * lin(c.greenF()) + 0.0721750 * lin(c.blueF());
    return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : y * 24389.0 / 27;
  };
  for (qreal hue : {0.0, 40.0, 140.0, 260.0})
    for (qreal tone : {10.0, 40.0, 80.0, 95.0}) EXPECT_NEAR(lightness(toneColor(hue, 60, tone)), tone, 0.6);
  EXPECT_EQ(toneColor(30, 40, 0), QColor(0, 0, 0));
  EXPECT_EQ(toneColor(30, 40, 100), QColor(255, 255, 255));
  const ColorScheme light = tonalScheme(0xFFA8321F, false);
  const ColorScheme dark = tonalScheme(0xFFA8321F, true);
  EXPECT_LT(lightness(light.primary), lightness(light.primaryContainer));
  EXPECT_GT(lightness(dark.primary), lightness(dark.primaryContainer));
  // The theme lays the palette's own roles over the generated ones.
  paletteNotifier().setValue(nightPalette());
  const AppTheme theme = appTheme(0xFFA8321F);
  EXPECT_EQ(theme.scheme.primary.rgba(), nightPalette().accent);
  EXPECT_EQ(theme.scheme.onPrimary.rgba(), nightPalette().bgDeep);
  EXPECT_EQ(theme.palette.color(QPalette::Window).rgba(), nightPalette().bgDeep);
  EXPECT_EQ(theme.palette.color(QPalette::PlaceholderText).rgba(), nightPalette().inkFaint);
  EXPECT_TRUE(theme.overlay.statusBarIconsLight);
  paletteNotifier().setValue(kraftPalette());
}

TEST(TypeTest, TheSerifAliasResolvesToNotoWithItsHeavyFaces) {
  EXPECT_EQ(QFontInfo(appFont(14)).family(), QStringLiteral("Noto Serif CJK SC"));
  EXPECT_EQ(resolvedWeight(700), 700);
  EXPECT_EQ(resolvedWeight(800), 900);  // no ExtraBold face: the next heavier one
  EXPECT_EQ(resolvedWeight(650), 700);
  EXPECT_EQ(QFontInfo(appFont(17, 800)).styleName(), QStringLiteral("Black"));
  EXPECT_EQ(QFontInfo(appFont(26, 900)).styleName(), QStringLiteral("Black"));
  EXPECT_EQ(QFontInfo(appFont(14, 600)).styleName(), QStringLiteral("SemiBold"));
}

TEST(IconTest, EveryNamedIconLoadsAndPathsParse) {
  for (const Icon &icon : icons::all()) EXPECT_TRUE(IconPainter::exists(icon)) << icon.name.toString().toStdString();
  EXPECT_FALSE(IconPainter::exists(Icon{u"no-such-icon"}));

  bool ok = false;
  // Relative moves and lines, implicit line-tos, H/V, smooth quadratics, close.
  const QPainterPath p = IconPainter::parseSvgPath(u"m2 3l1 1 1-1h2v2q1 1 2 0t2 0z", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.elementAt(0), QPointF(2, 3));
  EXPECT_EQ(p.currentPosition(), QPointF(2, 3));  // closed back to the start
  EXPECT_EQ(p.boundingRect().right(), 10);
  // Compact numbers: ".5.25" is two numbers, "-.5" one.
  const QPainterPath q = IconPainter::parseSvgPath(u"M.5.25L-.5 1e1", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(q.elementAt(0), QPointF(0.5, 0.25));
  EXPECT_EQ(q.elementAt(1), QPointF(-0.5, 10));
  for (QStringView bad : {u"M1 2A3 3 0 0 1 4 4", u"1 2 3", u"M1", u"Mx"}) {
    IconPainter::parseSvgPath(bad, &ok);
    EXPECT_FALSE(ok) << bad.toString().toStdString();
  }
}

}  // namespace
}  // namespace quillon
