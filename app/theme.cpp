/*
 * Derives a colour scheme from one seed colour, lays the current palette's colours over part of
 * it, and applies the result as the application's palette, font and style. The seed goes from sRGB
 * to Lab, where its hue is kept; toneColor() brings chosen tones of that hue back to sRGB,
 * tonalScheme() assigns them to roles and appTheme() overrides some. Theme::install() stores the
 * seed in a shared state and connects the palette and locale notifiers, which later run
 * applyTheme() or followLanguage(). KitStyle changes Fusion's line edits, scroll bars and tool
 * tips, reading the palette as it paints.
 */
#include "theme.h"

#include "l10n/loc.h"
#include "ui/text.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace quillon {

// ---------------------------------------------------------------- tonal scheme

namespace {

// CIE Lab: l runs from 0 (black) to 100 (white). The angle of (a, b) is the hue and its length the
// chroma, the form toneColor() works in.
struct Lab {
  qreal l, a, b;
};

// The D65 white point. The rows of the matrix in toLab() add up to these values, so white comes
// out as l = 100 with a and b practically 0; change one and the other must follow.
constexpr qreal kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// Where labF() passes from its straight piece to the cube root. Both pieces give 6/29 at t =
// (6/29)^3, so the curve has no step.
constexpr qreal kDelta = 6.0 / 29.0;

// The sRGB transfer curve and, below, its inverse. The matrices hold for linear light, so channels
// must pass through here before any of them is applied.
qreal toLinear(qreal c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
qreal fromLinear(qreal c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
qreal labF(qreal t) { return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0; }
// Inverts labF(), so it switches at kDelta itself: that is labF()'s value at its own threshold.
qreal labFInv(qreal t) { return t > kDelta ? t * t * t : 3 * kDelta * kDelta * (t - 4.0 / 29.0); }

// Alpha is ignored.
Lab toLab(QRgb rgb) {
  const qreal r = toLinear(qRed(rgb) / 255.0), g = toLinear(qGreen(rgb) / 255.0), b = toLinear(qBlue(rgb) / 255.0);
  const qreal x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const qreal y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const qreal z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const qreal fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Linear RGB of a Lab colour; false when it lies outside sRGB.
bool labToLinear(const Lab &lab, qreal out[3]) {
  const qreal fy = (lab.l + 16) / 116;
  const qreal x = kXn * labFInv(fy + lab.a / 500);
  const qreal y = kYn * labFInv(fy);
  const qreal z = kZn * labFInv(fy - lab.b / 200);
  out[0] = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  out[1] = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  out[2] = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  // Rounding can put a colour on the edge of sRGB slightly past 0 or 1; the tolerance keeps it
  // inside. `out` is filled even when the answer is false.
  constexpr qreal eps = 1e-7;
  return std::all_of(out, out + 3, [](qreal c) { return c >= -eps && c <= 1 + eps; });
}

QColor fromLinearRgb(const qreal c[3]) {
  const auto channel = [](qreal v) {
    // Clamped first because labToLinear() accepts values a hair outside the range. Linear 0.5
    // becomes about 0.735 and is stored as 188.
    return std::clamp(static_cast<int>(std::lround(fromLinear(std::clamp<qreal>(v, 0, 1)) * 255)), 0, 255);
  };
  return QColor(channel(c[0]), channel(c[1]), channel(c[2]));
}

// A hue and chroma with the tone left open, so that p(40) and p(90) are two lightnesses of one
// colour.
struct Tonal {
  qreal hue;
  qreal chroma;
  QColor operator()(qreal tone) const { return toneColor(hue, chroma, tone); }
};

}  // namespace

// The tone is used directly as Lab lightness. A chroma too high for sRGB is lowered while hue and
// tone stay, so contrast between two tones doesn't depend on the hue.
QColor toneColor(qreal hue, qreal chroma, qreal tone) {
  // At both ends nothing but black or white fits, whatever the hue, so the search is skipped.
  if (tone <= 0) return QColor(0, 0, 0);
  if (tone >= 100) return QColor(255, 255, 255);
  const qreal h = qDegreesToRadians(hue);
  const auto at = [&](qreal c, qreal rgb[3]) { return labToLinear({tone, c * std::cos(h), c * std::sin(h)}, rgb); };
  qreal rgb[3];
  if (at(chroma, rgb)) return fromLinearRgb(rgb);
  // The most colourful colour of this tone and hue that sRGB holds.
  qreal lo = 0, hi = chroma;
  // Bisects the chroma: `lo` fits sRGB and `hi` doesn't. Zero chroma is a grey, which fits, so the
  // search has a valid start. For chroma 84, 32 halvings leave a gap of about 2e-8.
  for (int i = 0; i < 32; ++i) {
    const qreal mid = (lo + hi) / 2;
    if (at(mid, rgb)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The last probe may have been one that didn't fit, so rgb is computed again for `lo`.
  at(lo, rgb);
  return fromLinearRgb(rgb);
}

// Just the seed's hue counts; its lightness and chroma are not used, so a pale and a strong seed
// of the same hue give the same scheme.
ColorScheme tonalScheme(QRgb seed, bool dark) {
  const Lab lab = toLab(seed);
  qreal hue = qRadiansToDegrees(std::atan2(lab.b, lab.a));
  // atan2 gives -180 to 180 degrees; -90 becomes 270. The companion hue then wraps with fmod: 330
  // + 60 gives 30.
  if (hue < 0) hue += 360;
  // The tonal-spot scheme: a calm primary, two quieter companions.
  const Tonal p{hue, 36}, s{hue, 16}, t{std::fmod(hue + 60, 360), 24}, n{hue, 6}, nv{hue, 8}, e{25, 84};
  ColorScheme c;
  c.dark = dark;
  if (!dark) {
    // Text is kept readable by tone distance: 40 against 100 on the strong colours, 90 against 10
    // on the containers.
    c.primary = p(40), c.onPrimary = p(100), c.primaryContainer = p(90), c.onPrimaryContainer = p(10);
    c.secondary = s(40), c.onSecondary = s(100), c.secondaryContainer = s(90), c.onSecondaryContainer = s(10);
    c.tertiary = t(40), c.onTertiary = t(100), c.tertiaryContainer = t(90), c.onTertiaryContainer = t(10);
    c.error = e(40), c.onError = e(100), c.errorContainer = e(90), c.onErrorContainer = e(10);
    c.surface = n(98), c.onSurface = n(10), c.surfaceVariant = nv(90), c.onSurfaceVariant = nv(30);
    c.surfaceContainerLowest = n(100), c.surfaceContainerLow = n(96), c.surfaceContainer = n(94);
    c.surfaceContainerHigh = n(92), c.surfaceContainerHighest = n(90), c.surfaceDim = n(87), c.surfaceBright = n(98);
    c.outline = nv(50), c.outlineVariant = nv(80), c.inverseSurface = n(20), c.onInverseSurface = n(95);
    c.inversePrimary = p(80);
  } else {
    // The dark scheme turns the tones round: light accents of tone 80 carry text of tone 20, and
    // containers of tone 30 carry text of tone 90.
    c.primary = p(80), c.onPrimary = p(20), c.primaryContainer = p(30), c.onPrimaryContainer = p(90);
    c.secondary = s(80), c.onSecondary = s(20), c.secondaryContainer = s(30), c.onSecondaryContainer = s(90);
    c.tertiary = t(80), c.onTertiary = t(20), c.tertiaryContainer = t(30), c.onTertiaryContainer = t(90);
    c.error = e(80), c.onError = e(20), c.errorContainer = e(30), c.onErrorContainer = e(90);
    c.surface = n(6), c.onSurface = n(90), c.surfaceVariant = nv(30), c.onSurfaceVariant = nv(80);
    c.surfaceContainerLowest = n(4), c.surfaceContainerLow = n(10), c.surfaceContainer = n(12);
    c.surfaceContainerHigh = n(17), c.surfaceContainerHighest = n(22), c.surfaceDim = n(6), c.surfaceBright = n(24);
    c.outline = nv(60), c.outlineVariant = nv(30), c.inverseSurface = n(90), c.onInverseSurface = n(20);
    c.inversePrimary = p(40);
  }
  c.shadow = QColor(0, 0, 0);
  c.scrim = QColor(0, 0, 0);
  c.surfaceTint = c.primary;
  return c;
}

// ---------------------------------------------------------------- theme

OverlayStyle overlayStyleFor(const AppPalette &palette) {
  OverlayStyle s;
  s.statusBarColor = Qt::transparent;
  // A dark palette puts dark behind the system bars, so their icons have to be light.
  s.statusBarDark = palette.dark;
  s.statusBarIconsLight = palette.dark;
  s.navigationBarIconsLight = palette.dark;
  s.navigationBarColor = QColor::fromRgba(palette.systemBar);
  return s;
}

AppTheme appTheme(QRgb seed) {
  const AppPalette &pal = kPalette();
  AppTheme t;
  t.dark = pal.dark;
  ColorScheme &c = t.scheme;
  c = tonalScheme(seed, pal.dark);
  const QColor ink = QColor::fromRgba(pal.ink);
  const QColor bgSoft = QColor::fromRgba(pal.bgSoft);
  const QColor bgDeep = QColor::fromRgba(pal.bgDeep);
  // From here the palette replaces seed colours. Roles not assigned below, such as the containers
  // of the accents, keep their tonal value; surfaceTint was copied earlier and so stays the tonal
  // primary, not this accent.
  c.primary = QColor::fromRgba(pal.accent);
  c.onPrimary = pal.dark ? bgDeep : QColor(Qt::white);
  c.surface = bgSoft;
  c.surfaceContainerLowest = bgSoft;
  c.surfaceContainerLow = bgDeep;
  // The three upper container levels share one colour, so they can't be told apart by fill alone.
  c.surfaceContainer = c.surfaceContainerHigh = c.surfaceContainerHighest = bgSoft;
  c.onSurface = ink;
  c.onSurfaceVariant = QColor::fromRgba(pal.inkSoft);
  c.outline = c.outlineVariant = QColor::fromRgba(pal.glassStroke);
  c.error = QColor::fromRgba(pal.danger);

  t.fontFamilies = appFontFamilies();
  t.pageBackground = bgDeep;
  t.canvas = Qt::transparent;
  t.splash = withOpacity(ink, 0.07);
  t.highlight = withOpacity(ink, 0.04);
  t.focus = withOpacity(c.primary, 0.38);
  t.font = appFont(14);
  t.overlay = overlayStyleFor(pal);

  QPalette &q = t.palette;
  const QColor disabled = withOpacity(ink, 0.38);
  // QPalette stores its roles per group, so all three are filled. Disabled differs in the three
  // text roles alone, where the ink is faded to 0.38.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = g == QPalette::Disabled;
    q.setColor(g, QPalette::Window, bgDeep);
    q.setColor(g, QPalette::WindowText, off ? disabled : ink);
    q.setColor(g, QPalette::Base, c.surface);
    q.setColor(g, QPalette::AlternateBase, c.surfaceContainerLow);
    q.setColor(g, QPalette::Text, off ? disabled : ink);
    q.setColor(g, QPalette::PlaceholderText, QColor::fromRgba(pal.inkFaint));
    q.setColor(g, QPalette::Button, bgSoft);
    q.setColor(g, QPalette::ButtonText, off ? disabled : ink);
    q.setColor(g, QPalette::BrightText, c.onPrimary);
    q.setColor(g, QPalette::Highlight, withOpacity(c.primary, 0.4));
    q.setColor(g, QPalette::HighlightedText, ink);
    q.setColor(g, QPalette::Link, c.primary);
    q.setColor(g, QPalette::LinkVisited, c.primary);
    q.setColor(g, QPalette::ToolTipBase, c.inverseSurface);
    q.setColor(g, QPalette::ToolTipText, c.onInverseSurface);
    q.setColor(g, QPalette::Light, bgSoft);
    q.setColor(g, QPalette::Midlight, QColor::fromRgba(pal.glassStrokeSoft));
    q.setColor(g, QPalette::Mid, QColor::fromRgba(pal.glassStroke));
    q.setColor(g, QPalette::Dark, QColor::fromRgba(pal.ruleLine));
    q.setColor(g, QPalette::Shadow, QColor::fromRgba(pal.shadowDialog));
  }
  return t;
}

namespace {
// Shared by the Theme functions and the notifier handlers; the seed here holds until install()
// sets another.
struct ThemeState {
  bool installed = false;
  QRgb seed = 0xFFA8321F;
  OverlayStyle overlay;
  QStringList families;  // those of the application font now
};
ThemeState &themeState() {
  static ThemeState s;
  return s;
}

void applyTheme() {
  const AppTheme t = appTheme(themeState().seed);
  // Recorded at the moment the font is applied, so followLanguage() can later recognise the fonts
  // that came from the app's family.
  themeState().families = t.fontFamilies;
  QApplication::setPalette(t.palette);
  QApplication::setFont(t.font);
}

// After a language change the family may stand for another face: the
// application font takes it, and so does every font a widget was given in the
// app's family (line edits, labels), keeping its size and weight.
void followLanguage() {
  const QStringList families = appFontFamilies();
  // A copy, because applyTheme() at the end overwrites the recorded list.
  const QStringList before = themeState().families;
  if (families == before) return;
  for (QWidget *w : QApplication::allWidgets()) {
    // Widgets without a font of their own follow the application font and need nothing here. Those
    // set to another family, such as a monospace one, are left alone.
    if (!w->testAttribute(Qt::WA_SetFont) || w->font().families() != before) continue;
    QFont f = w->font();
    f.setFamilies(families);
    w->setFont(f);
  }
  // Comes last and also records the new families, which the next language change compares with.
  applyTheme();
}
}  // namespace

// May be called again with another seed: the colours are reapplied, but style and connections are
// made once, since a second connection would run the handlers twice per change.
void Theme::install(QRgb seed) {
  ThemeState &s = themeState();
  s.seed = seed;
  // Registered before applyTheme() below asks for the application font.
  registerAppFonts();
  if (!s.installed) {
    s.installed = true;
    QApplication::setStyle(new KitStyle());  // the application owns it
    QObject::connect(&paletteNotifier(), &PaletteNotifier::changed, qApp, [] { applyTheme(); });
    // Queued: the root view sets the new catalogue in its own handler, and the
    // face follows the catalogue's language.
    QObject::connect(
        &localeNotifier(), &LocaleNotifier::changed, qApp, [] { followLanguage(); }, Qt::QueuedConnection);
  }
  applyTheme();
}

QRgb Theme::seed() { return themeState().seed; }

const ColorScheme &Theme::scheme() {
  struct Memo {
    QRgb seed = 0;
    const AppPalette *palette = nullptr;
    ColorScheme scheme;
  };
  static Memo memo;
  // Compares the palette's address, not its contents, so a palette changed in place under the same
  // address would not be noticed. The returned reference shows new colours after a later call
  // rebuilds the memo; copy the scheme to keep it.
  if (memo.palette != &kPalette() || memo.seed != seed()) {
    memo.scheme = appTheme(seed()).scheme;
    memo.palette = &kPalette();
    memo.seed = seed();
  }
  return memo.scheme;
}

void Theme::setSystemOverlayStyle(const OverlayStyle &style) { themeState().overlay = style; }

// ---------------------------------------------------------------- KitStyle

namespace {
constexpr int kScrollBarExtent = 10;
constexpr qreal kScrollThumb = 6;
constexpr int kLineEditPadV = 12;

// False for a null widget, so callers that want to treat "no widget" as a line edit test for null
// themselves.
bool isLineEdit(const QWidget *w) { return qobject_cast<const QLineEdit *>(w) != nullptr; }
}  // namespace

KitStyle::KitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const {
  // In this switch `return` means the element is finished, perhaps with nothing drawn, while
  // `break` hands it to Fusion.
  switch (element) {
    case PE_PanelLineEdit: {
      if (widget != nullptr && !isLineEdit(widget)) break;
      // Frameless: whatever holds the edit draws its box.
      if (const auto *edit = qobject_cast<const QLineEdit *>(widget); edit != nullptr && !edit->hasFrame()) return;
      // Focused, the underline darkens to ink and thickens so that it reads.
      const bool focused = (option->state & State_HasFocus) != 0;
      QColor c = focused ? kInk() : QColor::fromRgba(kPalette().ruleLine);
      if ((option->state & State_Enabled) == 0) c = withOpacity(c, 0.5);
      // A QRectF's bottom is its lower edge (a QRect's is the last row inside).
      const QRectF r(option->rect);
      const qreal line = focused ? 2.5 : 1.5;
      // In a field 40 px high the focused line covers 37.5 to 40 and the idle one 38.5 to 40. It
      // grows upwards, so the text doesn't move.
      painter->fillRect(QRectF(r.left(), r.bottom() - line, r.width(), line), c);
      return;
    }
    case PE_FrameLineEdit:
      // The underline is all a line edit shows; Fusion's frame would put a box round it.
      if (widget == nullptr || isLineEdit(widget)) return;
      break;
    case PE_FrameFocusRect: return;  // kit controls draw their own focus rings
    case PE_PanelTipLabel: {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(Qt::NoPen);
      painter->setBrush(option->palette.color(QPalette::ToolTipBase));
      painter->drawRoundedRect(QRectF(option->rect), 4, 4);
      painter->restore();
      return;
    }
    default: break;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const {
  if (control == CC_ScrollBar) {
    const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (bar == nullptr) return;
    // The same rectangle serves mouse hits, so what is drawn and what can be dragged stay
    // together.
    const QRect slider = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
    // Nothing to scroll, nothing drawn.
    if (slider.isEmpty() || bar->maximum == bar->minimum) return;
    qreal strength = 0.22;
    // The pressed state is tested first, because a thumb being dragged is usually under the mouse
    // as well.
    if ((bar->state & State_Sunken) && (bar->activeSubControls & SC_ScrollBarSlider)) {
      strength = 0.45;
    } else if ((bar->state & State_MouseOver) && (bar->activeSubControls & SC_ScrollBarSlider)) {
      strength = 0.34;
    }
    const bool horizontal = bar->orientation == Qt::Horizontal;
    QRectF thumb(slider);
    if (horizontal) {
      // The painted thumb is 6 px thick, centred across the bar and 2 px short at both ends; the
      // area that takes the mouse remains the whole slider rectangle.
      thumb = QRectF(thumb.left() + 2, thumb.center().y() - kScrollThumb / 2, thumb.width() - 4, kScrollThumb);
    } else {
      thumb = QRectF(thumb.center().x() - kScrollThumb / 2, thumb.top() + 2, kScrollThumb, thumb.height() - 4);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(withOpacity(kInk(), strength));
    painter->drawRoundedRect(thumb, kScrollThumb / 2, kScrollThumb / 2);
    painter->restore();
    return;
  }
  QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QRect KitStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sc,
                               const QWidget *widget) const {
  if (control != CC_ScrollBar) return QProxyStyle::subControlRect(control, option, sc, widget);
  const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
  if (bar == nullptr) return {};
  const QRect r = bar->rect;
  const bool horizontal = bar->orientation == Qt::Horizontal;
  const int length = horizontal ? r.width() : r.height();
  const int range = bar->maximum - bar->minimum;
  const int minimum = pixelMetric(PM_ScrollBarSliderMin, bar, widget);
  int sliderLength = length;
  if (range > 0) {
    // The slider's share of the bar is the page's share of the content: length 300, page 100 and
    // range 500 give 50 px. With range 2900 it would be 10, and the minimum raises it to 32. The
    // product is 64-bit so that long documents can't overflow it.
    const qint64 share = static_cast<qint64>(bar->pageStep) * length / (range + bar->pageStep);
    // The inner min keeps clamp's lower bound from passing the upper one on a bar shorter than the
    // minimum.
    sliderLength = std::clamp(static_cast<int>(share), std::min(minimum, length), length);
  }
  // The slider can travel length minus its own size. With 300 and 50 that is 250 px, so the middle
  // value starts it at 125.
  const int start =
      sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - sliderLength, bar->upsideDown);
  const auto span = [&](int from, int len) {
    return horizontal ? QRect(r.left() + from, r.top(), len, r.height())
                      : QRect(r.left(), r.top() + from, r.width(), len);
  };
  QRect out;
  // Sub page, slider and add page join without gap or overlap, so a press anywhere along the bar
  // meets one of them.
  switch (sc) {
    case SC_ScrollBarGroove: out = r; break;
    case SC_ScrollBarSlider: out = span(start, sliderLength); break;
    case SC_ScrollBarSubPage: out = span(0, start); break;
    case SC_ScrollBarAddPage: out = span(start + sliderLength, length - start - sliderLength); break;
    default: return {};  // no arrow buttons
  }
  // Mirrors the result for right-to-left layouts; the positions above are computed left to right.
  return visualRect(bar->direction, r, out);
}

QRect KitStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const {
  if (element == SE_LineEditContents && (widget == nullptr || isLineEdit(widget))) {
    const QRect r = option->rect;
    const int text = option->fontMetrics.height();
    // Centres the text with at most 12 px above and below: height 41 and text 17 give 12, height
    // 27 gives 5. A field lower than its text gets 0 instead of a negative pad.
    const int pad = std::clamp((r.height() - text) / 2, 0, kLineEditPadV);
    // No room at the sides: the line edit keeps 2 px itself (for the caret at
    // either end), so the text stands 2 px in and scrolls only when it does
    // not fit the width the field shows.
    return r.adjusted(0, pad, 0, -pad);
  }
  return QProxyStyle::subElementRect(element, option, widget);
}

// Works as a pair with subElementRect(): a 17 px text asks with 19, becomes 19 - 2 + 24 = 41, and
// there yields a pad of 12 again. Change the padding in one and the text leaves its place.
QSize KitStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const {
  if (type == CT_LineEdit && (widget == nullptr || isLineEdit(widget))) {
    // The line edit asks with its text height plus one pixel above and below.
    return {size.width(), size.height() - 2 + 2 * kLineEditPadV};
  }
  return QProxyStyle::sizeFromContents(type, option, size, widget);
}

int KitStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const {
  switch (metric) {
    case PM_ScrollBarExtent: return kScrollBarExtent;
    case PM_ScrollBarSliderMin: return 32;
    case PM_ToolTipLabelFrameWidth: return 6;
    case PM_DefaultFrameWidth:
      // The underline needs no frame width, and a nonzero one would count as extra space in the
      // field. Without a widget Fusion's value applies, since this metric is asked for other
      // controls too.
      if (widget != nullptr && isLineEdit(widget)) return 0;
      break;
    default: break;
  }
  return QProxyStyle::pixelMetric(metric, option, widget);
}

int KitStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                        QStyleHintReturn *returnData) const {
  switch (hint) {
    case SH_ScrollBar_ContextMenu: return 0;
    case SH_ToolTipLabel_Opacity: return 255;
    case SH_UnderlineShortcut: return 0;
    case SH_LineEdit_PasswordCharacter: return 0x2022;  // "•"
    default: break;
  }
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void KitStyle::polish(QWidget *widget) {
  QProxyStyle::polish(widget);
  // A scroll area is a container, no Tab stop of its own: the controls in it
  // take the keyboard, and it scrolls to the one that has it.
  if (qobject_cast<QScrollArea *>(widget) != nullptr) widget->setFocusPolicy(Qt::NoFocus);
  // Makes Qt repaint the bar when the mouse enters or leaves, which the hover strength in
  // drawComplexControl() relies on.
  if (qobject_cast<QScrollBar *>(widget) != nullptr) widget->setAttribute(Qt::WA_Hover);
}

void KitStyle::unpolish(QWidget *widget) { QProxyStyle::unpolish(widget); }

}  // namespace quillon
