/*
 * Holds the three constant palettes and the getters through which views read colours. The notifier
 * points at one palette; kPalette() follows that pointer, and the named colours, the gradients,
 * the shadows and the palette tones go through kPalette() on each call, so a value fetched after
 * setValue() comes from the new palette. Palettes are function-local statics told apart by
 * address, so pass references to them around and not copies. The usual path is paletteById() to
 * turn an id into a palette, then setValue() to put it in force.
 */
#include "ui/tokens.h"

#include <algorithm>

namespace quillon {

// Repeats the declaration order of the fields by hand, so slot n lands at index n - 1: scrim is
// slot 13 and comes out at index 12. A field added or moved in the struct has to move here too.
// The compiler rejects a surplus entry but does not notice two swapped ones.
std::array<QRgb, AppPalette::kSlotCount> AppPalette::slots() const {
  return {bgDeep,     bgSoft,       auroraCoral,     spare4,        spare5,          auroraRust,
          accentSoft, glassFill,    glassFillStrong, glassStroke,   glassStrokeSoft, dialogFill,
          scrim,      ink,          inkSoft,         inkFaint,      accent,          good,
          warn,       danger,       spare21,         accentFill,    gradientStart,   gradientEnd,
          spare25,    spare26,      shadowSoft,      shadowSegment, shadowDialog,    ruleLine,
          toastError, toastSuccess, toastInfo,       systemBar,     spare35};
}

// The values fill the struct by position: id, dark, then the colours in declaration order. Each is
// 0xAARRGGBB, so the scrim 0x4D2A241C has alpha 77 of 255, about 30 %. Leaving one out would shift
// the later ones by a slot and leave the last at 0.
const AppPalette &kraftPalette() {
  static const AppPalette p{QStringLiteral("kraft"),
                            false,
                            0xFFE3D2A6,
                            0xFFF6EBCB,
                            0xFFA8321F,
                            0xFFBF5640,
                            0xFFF0DCBD,
                            0xFF7E2416,
                            0xFFF0DCBD,
                            0xFFF6EBCB,
                            0xFFEFE0BA,
                            0xFFD6C399,
                            0xFFE2D1A6,
                            0xFFF6EBCB,
                            0x4D2A241C,
                            0xFF2A241C,
                            0xFF574A38,
                            0xFF75664D,
                            0xFFA8321F,
                            0xFF3D5A45,
                            0xFF8F5B14,
                            0xFF9E2B1E,
                            0xFF8F5B14,
                            0xFF2A241C,
                            0xFF2A241C,
                            0xFF2A241C,
                            0xFFEFE0BA,
                            0xFFE9D8AE,
                            0x2446320F,
                            0x2946320F,
                            0x4D46320F,
                            0xFFC2AD7E,
                            0xFF8E2A1A,
                            0xFF3D5A45,
                            0xFF2A241C,
                            0xFFF6EBCB,
                            0xFFE6D7AE};
  return p;
}

// Shares kraft's inks, accent and toast colours; the backgrounds are lighter and the shadows
// fainter, with shadowSoft at alpha 0x1F against 0x24.
const AppPalette &creamPalette() {
  static const AppPalette p{QStringLiteral("cream"),
                            false,
                            0xFFEADFC3,
                            0xFFFAF4E4,
                            0xFFA8321F,
                            0xFFBF5640,
                            0xFFF3E2D0,
                            0xFF7E2416,
                            0xFFF3E2D0,
                            0xFFFAF4E4,
                            0xFFF5ECD6,
                            0xFFDDCDA6,
                            0xFFE8DCBC,
                            0xFFFAF4E4,
                            0x4D2A241C,
                            0xFF2A241C,
                            0xFF574A38,
                            0xFF75664D,
                            0xFFA8321F,
                            0xFF3D5A45,
                            0xFF8F5B14,
                            0xFF9E2B1E,
                            0xFF8F5B14,
                            0xFF2A241C,
                            0xFF2A241C,
                            0xFF2A241C,
                            0xFFF5ECD6,
                            0xFFEFE3C6,
                            0x1F46320F,
                            0x2446320F,
                            0x4046320F,
                            0xFFCDBB92,
                            0xFF8E2A1A,
                            0xFF3D5A45,
                            0xFF2A241C,
                            0xFFFAF4E4,
                            0xFFE8DCBC};
  return p;
}

// The dark flag set here also picks the hairline in kGlassShadow() and the factor in kGlow().
// accent is a light tone while accentFill stays deep, so one cannot stand in for the other.
const AppPalette &nightPalette() {
  static const AppPalette p{QStringLiteral("night"),
                            true,
                            0xFF1B1813,
                            0xFF26221B,
                            0xFFE07A62,
                            0xFFEBA08B,
                            0xFF3A251C,
                            0xFFF0A48F,
                            0xFF3A251C,
                            0xFF26221B,
                            0xFF201C16,
                            0xFF3B3428,
                            0xFF302A21,
                            0xFF26221B,
                            0x99000000,
                            0xFFEFE3C4,
                            0xFFBFB091,
                            0xFF948670,
                            0xFFE07A62,
                            0xFF86B891,
                            0xFFD9A653,
                            0xFFF08A78,
                            0xFFD9A653,
                            0xFFA8321F,
                            0xFFA8321F,
                            0xFFA8321F,
                            0xFF3A251C,
                            0xFF33211A,
                            0x33000000,
                            0x33000000,
                            0x66000000,
                            0xFF4A4237,
                            0xFFA8321F,
                            0xFF3D6B4A,
                            0xFF5A4A36,
                            0xFF26221B,
                            0xFF3A3226};
  return p;
}

// Holds pointers to the same statics the getters return, so an entry can be compared by address
// with the notifier's value().
const std::array<const AppPalette *, 3> &allPalettes() {
  static const std::array<const AppPalette *, 3> all{&kraftPalette(), &creamPalette(), &nightPalette()};
  return all;
}

// The match is case-sensitive: "night" finds the night palette, while "Night" or an unknown id
// ends at kraft, so the caller has no failure to handle.
const AppPalette &paletteById(const QString &id) {
  for (const AppPalette *p : allPalettes())
    if (p->id == id) return *p;
  return kraftPalette();
}

// Starting at kraft keeps palette_ non-null, which value() relies on when it dereferences without
// a check.
PaletteNotifier::PaletteNotifier() : palette_(&kraftPalette()) {}

// Only the address is kept, so the argument must live as long as it is in force. A copy with equal
// colours would count as a change.
void PaletteNotifier::setValue(const AppPalette &palette) {
  if (&palette == palette_) return;
  // Stored before the signal, so a listener that calls kPalette() already reads the new palette.
  palette_ = &palette;
  Q_EMIT changed(palette);
}

// Never deleted, so colours can still be read while other statics are destroyed at exit.
PaletteNotifier &paletteNotifier() {
  static PaletteNotifier *notifier = new PaletteNotifier();  // lives for the process
  return *notifier;
}

// The end points are the corners of this very box, so a gradient made for one box does not fit
// another place or size.
QLinearGradient BoxGradient::over(const QRectF &box) const {
  QLinearGradient g(box.topLeft(), box.bottomRight());
  g.setColorAt(0, start);
  g.setColorAt(1, end);
  return g;
}

// Replaces the alpha the colour had, where fadedTone() scales it.
QColor withOpacity(QColor color, qreal opacity) {
  color.setAlphaF(static_cast<float>(std::clamp<qreal>(opacity, 0, 1)));
  return color;
}

// Captures which slot to read, not its colour, so a stored tone follows a palette change.
Tone paletteTone(QRgb AppPalette::*slot) {
  return [slot] { return QColor::fromRgba(kPalette().*slot); };
}

Tone fixedTone(QColor color) {
  return [color] { return color; };
}

Tone fadedTone(Tone tone, qreal opacity) {
  return [tone = std::move(tone), opacity] {
    QColor c = tone();
    // Multiplies the tone's own alpha: the kraft scrim, at about 0.30, faded by 0.5 comes out at
    // about 0.15.
    c.setAlphaF(static_cast<float>(c.alphaF() * std::clamp<qreal>(opacity, 0, 1)));
    return c;
  };
}

const AppPalette &kPalette() { return paletteNotifier().value(); }

// fromRgba keeps the alpha byte here and in the getters below; the plain QColor(QRgb) constructor
// drops it, which would make the scrim opaque.
QColor kBgDeep() { return QColor::fromRgba(kPalette().bgDeep); }
QColor kBgSoft() { return QColor::fromRgba(kPalette().bgSoft); }
QColor kAuroraCoral() { return QColor::fromRgba(kPalette().auroraCoral); }
QColor kAuroraRust() { return QColor::fromRgba(kPalette().auroraRust); }
QColor kAccentSoft() { return QColor::fromRgba(kPalette().accentSoft); }
QColor kGlassFill() { return QColor::fromRgba(kPalette().glassFill); }
QColor kGlassFillStrong() { return QColor::fromRgba(kPalette().glassFillStrong); }
QColor kGlassStroke() { return QColor::fromRgba(kPalette().glassStroke); }
QColor kGlassStrokeSoft() { return QColor::fromRgba(kPalette().glassStrokeSoft); }
QColor kDialogFill() { return QColor::fromRgba(kPalette().dialogFill); }
QColor kScrim() { return QColor::fromRgba(kPalette().scrim); }
QColor kInk() { return QColor::fromRgba(kPalette().ink); }
QColor kInkFaint() { return QColor::fromRgba(kPalette().inkFaint); }
QColor kAccent() { return QColor::fromRgba(kPalette().accent); }
QColor kGood() { return QColor::fromRgba(kPalette().good); }
QColor kWarn() { return QColor::fromRgba(kPalette().warn); }
QColor kDanger() { return QColor::fromRgba(kPalette().danger); }
QColor kAccentFill() { return QColor::fromRgba(kPalette().accentFill); }

// Both stops are equal in each of the three palettes, so the fill looks flat until a palette gives
// them different values.
BoxGradient kGradient() {
  const AppPalette &p = kPalette();
  return {QColor::fromRgba(p.gradientStart), QColor::fromRgba(p.gradientEnd)};
}

BoxGradient kGradientGlass() {
  const BoxGradient g = kGradient();
  return {withOpacity(g.start, 0.8), withOpacity(g.end, 0.8)};
}

ShadowList kGlassShadow() {
  const AppPalette &p = kPalette();
  // The hairline is a shadow without blur, moved down 1 px: black at about 25 % on a dark palette,
  // an opaque tan on a light one.
  const QColor hairline = p.dark ? QColor::fromRgba(0x40000000) : QColor::fromRgba(0xFFC9B282);
  return {BoxShadow{hairline, QPointF(0, 1), 0, 0}, BoxShadow{QColor::fromRgba(p.shadowSoft), QPointF(0, 12), 26, -16}};
}

ShadowList kGlow(const QColor &color, qreal strength) {
  // At the default strength of 0.22 this gives 0.132 on a light palette and 0.11 on the dark one.
  const qreal opacity = strength * (kPalette().dark ? 0.5 : 0.6);
  return {BoxShadow{withOpacity(color, opacity), QPointF(0, 2), 6, -2}};
}

}  // namespace quillon
