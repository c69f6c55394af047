// The three palettes, the palette in force and the design tokens.
//
// Views read colours through the token getters at the moment they paint and
// never keep a copy: a palette change is then a repaint.
//
//   void Card::paintEvent(QPaintEvent *) {
//     QPainter p(this);
//     p.fillRect(rect(), kGlassFill());            // read now, not in the constructor
//     p.setPen(kPalette().inkSoft);                // slots without a getter
//   }
//   connect(&paletteNotifier(), &PaletteNotifier::changed, this, ...);  // rarely needed
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <functional>

namespace quillon {

// One palette: an id, whether it is dark, and 35 colours in a fixed order.
// The three palettes are constants; compare them by address.
struct AppPalette {
  QString id;
  bool dark = false;

  QRgb bgDeep, bgSoft, auroraCoral, spare4, spare5, auroraRust, accentSoft, glassFill, glassFillStrong, glassStroke,
      glassStrokeSoft, dialogFill, scrim, ink, inkSoft, inkFaint, accent, good, warn, danger, spare21, accentFill,
      gradientStart, gradientEnd, spare25, spare26, shadowSoft, shadowSegment, shadowDialog, ruleLine, toastError,
      toastSuccess, toastInfo, systemBar, spare35;

  static constexpr int kSlotCount = 35;
  // The colours in slot order (slot 1 first).
  std::array<QRgb, kSlotCount> slots() const;
};

const AppPalette &kraftPalette();
const AppPalette &creamPalette();
const AppPalette &nightPalette();
// kraft, cream, night.
const std::array<const AppPalette *, 3> &allPalettes();
// The palette with exactly this id, else kraft.
const AppPalette &paletteById(const QString &id);

// Holds the palette in force; tells listeners when another palette is put in.
class PaletteNotifier : public QObject {
  Q_OBJECT
 public:
  const AppPalette &value() const { return *palette_; }
  // Notifies only when `palette` is another palette than the one in force.
  void setValue(const AppPalette &palette);

 Q_SIGNALS:
  void changed(const quillon::AppPalette &palette);

 private:
  friend PaletteNotifier &paletteNotifier();
  PaletteNotifier();
  const AppPalette *palette_;
};

// The process-wide notifier, made on first use with kraft.
PaletteNotifier &paletteNotifier();

// A box shadow: colour, offset, blur radius and spread, in logical pixels.
struct BoxShadow {
  QColor color;
  QPointF offset;
  qreal blur = 0;
  qreal spread = 0;
  bool operator==(const BoxShadow &) const = default;
};
using ShadowList = QList<BoxShadow>;

// A two-stop gradient from the top-left to the bottom-right corner of a box.
struct BoxGradient {
  QColor start;
  QColor end;
  QLinearGradient over(const QRectF &box) const;
  bool operator==(const BoxGradient &) const = default;
};

// ---- Tokens: each reads the palette in force when called.
const AppPalette &kPalette();
QColor kBgDeep();
QColor kBgSoft();
QColor kAuroraCoral();
QColor kAuroraRust();
QColor kAccentSoft();
QColor kGlassFill();
QColor kGlassFillStrong();
QColor kGlassStroke();
QColor kGlassStrokeSoft();
QColor kDialogFill();
QColor kScrim();
QColor kInk();
QColor kInkFaint();
QColor kAccent();
QColor kGood();
QColor kWarn();
QColor kDanger();
QColor kAccentFill();
BoxGradient kGradient();
// kGradient with both colours at opacity 0.8.
BoxGradient kGradientGlass();
// A hairline under the box, then a soft shadow.
ShadowList kGlassShadow();
// One glow shadow of `color` at `strength` (0.22 by default).
ShadowList kGlow(const QColor &color, qreal strength = 0.22);

// `color` with its alpha set to `opacity` (0..1).
QColor withOpacity(QColor color, qreal opacity);

// A colour read when it is painted: a token (`kInk`), a palette slot without a
// getter (`paletteTone(&AppPalette::inkSoft)`) or a fixed colour (`fixedTone`).
// Widgets keep tones, never colours.
using Tone = std::function<QColor()>;
Tone paletteTone(QRgb AppPalette::*slot);
Tone fixedTone(QColor color);
// A tone at a fraction of its opacity.
Tone fadedTone(Tone tone, qreal opacity);

}  // namespace quillon
