// Palettes and tokens, the easing curves, the tonal scheme and the icon paths.
#include "kit_fixture.h"

#include "l10n/loc.h"
#include "theme.h"
#include "ui/easing.h"
#include "ui/icons.h"
#include "ui/text.h"

#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>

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

// The interface language in force, as the root view sets it; back to the
// unset catalogue (Simplified Chinese) at the end of a test.
class LanguageTest : public KitTest {
 protected:
  ~LanguageTest() override {
    localeNotifier().setValue(std::nullopt);
    setL(nullptr);
    drainEvents();
  }
  static void useLanguage(const QString &tag) {
    localeNotifier().setValue(AppLocale::parse(tag));
    setL(lookupAppLoc(AppLocale::parse(tag)));
    drainEvents();
  }
};

// Chinese keeps its full-width quotes; every other language draws them at
// the width of a Latin apostrophe, in the face its own script wants.
TEST_F(LanguageTest, TheSerifAliasStandsForTheFaceOfTheInterfaceLanguage) {
  const QString sc = QStringLiteral("Noto Serif CJK SC");
  const QString jp = QStringLiteral("Noto Serif CJK JP");
  struct Case {
    const char *tag;
    QString face;
  };
  for (const Case &c : {Case{"zh", sc}, Case{"zh-Hant", QStringLiteral("Noto Serif CJK TC")}, Case{"ja", jp},
                        Case{"ko", QStringLiteral("Noto Serif CJK KR")}, Case{"en", jp}, Case{"ru", jp}, Case{"de", jp},
                        Case{"es", jp}}) {
    const QString tag = QString::fromLatin1(c.tag);
    SCOPED_TRACE(c.tag);
    useLanguage(tag);
    const QFont font = appFont(14);
    EXPECT_EQ(QFontInfo(font).family(), c.face);
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), c.face);
    EXPECT_EQ(font.families().first(), c.face);
    // The Simplified Chinese face stays the next fallback.
    const QStringList behind = QFont::substitutes(kSerifFamily.toString());  // kept in lower case
    const QStringList expected = c.face == sc ? QStringList{sc.toLower()} : QStringList{c.face.toLower(), sc.toLower()};
    EXPECT_EQ(behind, expected);
    EXPECT_TRUE(font.families().contains(kSerifFamily.toString()));

    const QFontMetricsF fm(font);
    const qreal curly = fm.horizontalAdvance(QStringLiteral("You\u2019re \u201CCustom\u201D"));
    const qreal straight = fm.horizontalAdvance(QStringLiteral("You're \"Custom\""));
    if (tag.startsWith(u"zh")) {
      EXPECT_NEAR(fm.horizontalAdvance(QChar(0x2019)), 14, 0.5);
      EXPECT_GT(curly, straight + 3 * 14 * 0.6);
    } else {
      EXPECT_LT(fm.horizontalAdvance(QChar(0x2019)), 14 * 0.3);
      EXPECT_NEAR(curly, straight, 14 * 0.2);
    }
    // Latin and Cyrillic letters and the line box are those of the Chinese face.
    QFont chinese = font;
    chinese.setFamilies({sc});
    const QFontMetricsF base(chinese);
    const QString letters = QStringLiteral("default rules \u041F\u0440\u0430\u0432\u0438\u043B\u0430");
    EXPECT_DOUBLE_EQ(fm.horizontalAdvance(letters), base.horizontalAdvance(letters));
    EXPECT_DOUBLE_EQ(fm.ascent() + fm.descent(), base.ascent() + base.descent());
  }
}

TEST_F(LanguageTest, TheHeavyWeightsResolveAsCssMatchingDoes) {
  for (const char *tag : {"zh", "en"}) {
    SCOPED_TRACE(tag);
    useLanguage(QString::fromLatin1(tag));
    EXPECT_EQ(resolvedWeight(700), 700);
    EXPECT_EQ(resolvedWeight(800), 900);  // no ExtraBold face: the next heavier one
    EXPECT_EQ(resolvedWeight(650), 700);
    EXPECT_EQ(QFontInfo(appFont(17, 800)).styleName(), QStringLiteral("Black"));
    EXPECT_EQ(QFontInfo(appFont(26, 900)).styleName(), QStringLiteral("Black"));
    EXPECT_EQ(QFontInfo(appFont(14, 600)).styleName(), QStringLiteral("SemiBold"));
  }
}

// The rightmost inked column of a picture, in logical pixels.
int inkRight(const QImage &img) {
  const QColor ground = img.pixelColor(0, 0);
  for (int x = img.width() - 1; x >= 0; --x)
    for (int y = 0; y < img.height(); ++y)
      if (img.pixelColor(x, y) != ground) return static_cast<int>(x / img.devicePixelRatio());
  return -1;
}

// Texts already on screen when the language changes take the new face: a
// view whose words stay the same, a line edit given the app's font, and the
// laid texts a list paints.
TEST_F(LanguageTest, ALanguageChangeLaysExistingTextsOutInTheNewFace) {
  useLanguage(QStringLiteral("zh"));
  const QString quoted = QStringLiteral("Switch to \u201CCustom\u201D, it won\u2019t delete them");
  const TextStyle style{14, 400};
  QWidget stage;
  stage.resize(480, 120);
  auto *view = new TextView(quoted, style, &stage);
  view->setMaxLines(1);
  view->setGeometry(0, 0, 460, 30);
  auto *edit = new QLineEdit(quoted, &stage);
  edit->setFont(appFont(15, 500));
  edit->setGeometry(0, 40, 460, 30);
  stage.show();
  drainEvents();
  const int wide = view->sizeHint().width();
  const auto painted = [&] {
    QImage img(QSize(480, 24) * 2, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(2);
    img.fill(Qt::white);
    QPainter p(&img);
    paintText(p, {0, 0}, 470, quoted, style);
    p.end();
    return inkRight(img);
  };
  const int paintedWide = painted();
  EXPECT_EQ(QFontInfo(edit->font()).family(), QStringLiteral("Noto Serif CJK SC"));

  useLanguage(QStringLiteral("en"));
  const QString jp = QStringLiteral("Noto Serif CJK JP");
  EXPECT_EQ(view->sizeHint().width(), TextView(quoted, style).sizeHint().width());
  EXPECT_LT(view->sizeHint().width(), wide - 20);
  EXPECT_LT(painted(), paintedWide - 20);
  EXPECT_EQ(QFontInfo(edit->font()).family(), jp);
  EXPECT_EQ(edit->font().pixelSize() > 0 ? edit->font().pixelSize() : qRound(edit->font().pointSizeF() / 0.75), 15);
  EXPECT_EQ(edit->font().weight(), appFont(15, 500).weight());

  // And back: the Chinese face again.
  useLanguage(QStringLiteral("zh"));
  EXPECT_EQ(view->sizeHint().width(), wide);
  EXPECT_EQ(painted(), paintedWide);
  EXPECT_EQ(QFontInfo(edit->font()).family(), QStringLiteral("Noto Serif CJK SC"));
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
