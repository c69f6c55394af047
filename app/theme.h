// The app theme: a colour scheme made from the brand's seed colour with the
// palette's own roles laid over it, the serif family, and the look of the stock
// widgets the screens use (line edits, scroll bars, tool tips). Built afresh
// from the palette in force; Theme::install keeps the application's palette,
// font and style in step with every palette change, and the fonts in the face
// of the interface language (see serifFaceFor) after a language change.
//
//   Theme::install(config.themeColorValue);    // the root view, once
#pragma once

#include "ui/tokens.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>
#include <QStringList>

namespace quillon {

// Material Design 3 colour roles.
struct ColorScheme {
  bool dark = false;
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest,
      surfaceDim, surfaceBright;
  QColor outline, outlineVariant, inverseSurface, onInverseSurface, inversePrimary, shadow, scrim, surfaceTint;
};

// The tonal scheme of a seed colour: tones are CIELAB lightness (L*), hue and
// chroma are taken in CIELAB LCh, kept inside sRGB.
ColorScheme tonalScheme(QRgb seed, bool dark);
// The sRGB colour of tone 0..100 at a hue (degrees) and, at most, a chroma.
QColor toneColor(qreal hue, qreal chroma, qreal tone);

// How the platform's status and navigation bars look over the app. Nothing on
// this desktop reads it; the app still hands it over on every palette change.
struct OverlayStyle {
  QColor statusBarColor;
  bool statusBarDark = false;        // the status bar's brightness
  bool statusBarIconsLight = false;
  bool navigationBarIconsLight = false;
  QColor navigationBarColor;
  bool operator==(const OverlayStyle &) const = default;
};
OverlayStyle overlayStyleFor(const AppPalette &palette);

struct AppTheme {
  bool dark = false;
  ColorScheme scheme;
  QStringList fontFamilies;
  QColor pageBackground;
  QColor canvas;
  QColor splash;     // ink responses
  QColor highlight;  // pressed or hovered surfaces
  QColor focus;      // focus rings
  QPalette palette;  // the stock widgets' colours
  QFont font;        // the app font, 14 px
  OverlayStyle overlay;
};

// The theme for the seed (ARGB) and the palette in force.
AppTheme appTheme(QRgb seed);

class Theme {
 public:
  Theme() = delete;

  // Applies appTheme(seed) to the application now and on every palette change.
  static void install(QRgb seed);
  static QRgb seed();
  // appTheme(seed()).scheme for the palette in force, made once per palette.
  static const ColorScheme &scheme();
  // Where the overlay style goes (recorded; no platform bar here).
  static void setSystemOverlayStyle(const OverlayStyle &style);
};

// The stock widgets' look, read from the tokens at every paint: underlined
// line edits, slim rounded scroll bars without arrows, rounded tool tips.
class KitStyle : public QProxyStyle {
  Q_OBJECT
 public:
  KitStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                          const QWidget *widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sc,
                       const QWidget *widget = nullptr) const override;
  QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                         const QWidget *widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                QStyleHintReturn *returnData = nullptr) const override;
  void polish(QWidget *widget) override;
  void unpolish(QWidget *widget) override;
  using QProxyStyle::polish;
  using QProxyStyle::unpolish;
};

}  // namespace quillon
