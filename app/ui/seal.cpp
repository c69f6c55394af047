/*
 * Draws the seal as vector paths in a 1000-unit square and animates it in a widget that follows a
 * connection status. Outline tables become paths once, are cached by glyph, size and position, and
 * are then mapped onto a target box by SealPainter::paint, which both widgets use. In
 * ConnectionSeal a new status goes through setStatus, sync brings the spin and stamp animations in
 * line with it, and each animation tick asks for a repaint. With reduced motion the animations are
 * put straight to their resting values.
 */
#include "ui/seal.h"

#include "ui/icons.h"
#include "ui/motion.h"
#include "ui/shadow.h"
#include "ui/tokens.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillon {

qreal sealInkOpacity(SealMood mood) {
  switch (mood) {
    case SealMood::idle: return 0.42;
    case SealMood::waiting: return 0.7;
    case SealMood::logo:
    case SealMood::stamped: return 1.0;
  }
  return 1.0;
}

QString sealFirstGlyph() { return QStringLiteral("羽"); }
QString sealSecondGlyph() { return QStringLiteral("笺"); }

// ---------------------------------------------------------------- glyphs

QPainterPath sealOutlinePath(const SealGlyphOutline &outline, qreal size, qreal yc) {
  const double cx = (outline.box[0] + outline.box[2]) / 2;
  const double cy = (outline.box[1] + outline.box[3]) / 2;
  const double k = size / 1000;
  // Centres the box on (500, yc) and flips y, since outlines count upward and Qt downward: at size
  // 400 (k = 0.4) a point 100 units above the box's centre lands at yc - 40.
  const auto at = [&](double x, double y) { return QPointF((x - cx) * k + 500, yc - (y - cy) * k); };
  QPainterPath path;
  // With the winding rule, overlapping strokes of the same direction stay filled; holes need
  // contours that run the other way.
  path.setFillRule(Qt::WindingFill);
  const std::span<const double> ops = outline.ops;
  std::size_t i = 0;
  const auto has = [&](std::size_t n) { return i + n <= ops.size(); };
  while (i < ops.size()) {
    const int op = static_cast<int>(ops[i++]);
    switch (op) {
      case 0:
        // A truncated list ends the walk here, before any read past the span, and keeps what was
        // built so far.
        if (!has(2)) return path;
        path.moveTo(at(ops[i], ops[i + 1]));
        i += 2;
        break;
      case 1:
        if (!has(2)) return path;
        path.lineTo(at(ops[i], ops[i + 1]));
        i += 2;
        break;
      case 2:
        if (!has(4)) return path;
        path.quadTo(at(ops[i], ops[i + 1]), at(ops[i + 2], ops[i + 3]));
        i += 4;
        break;
      case 3:
        if (!has(6)) return path;
        path.cubicTo(at(ops[i], ops[i + 1]), at(ops[i + 2], ops[i + 3]), at(ops[i + 4], ops[i + 5]));
        i += 6;
        break;
      default: path.closeSubpath(); break;
    }
  }
  return path;
}

namespace {

int glyphBuilds = 0;

// Integers keep a ".0", as the cache's keys always wrote them.
QString keyNumber(qreal v) {
  // Seventeen significant digits tell any two doubles apart, so different sizes don't share a
  // cache entry. 400 becomes "400.0"; exponents, nan and inf are left as they are.
  QString s = QString::number(v, 'g', 17);
  if (!s.contains(u'.') && !s.contains(u'e') && !s.contains(u'n') && !s.contains(u'i')) s += QStringLiteral(".0");
  return s;
}

}  // namespace

QPainterPath sealGlyphPath(const QString &glyph, qreal yc, qreal size) {
  // Painting happens on the UI thread only; the cache lives for the process.
  static QHash<QString, QPainterPath> cache;
  // The key puts size before yc, the reverse of the parameters. The 500 is the fixed horizontal
  // centre that sealOutlinePath uses, so a call with yc 295 and size 400 ends in
  // "|400.0|500.0|295.0".
  const QString key = glyph + u'|' + keyNumber(size) + u'|' + keyNumber(500) + u'|' + keyNumber(yc);
  if (const auto it = cache.constFind(key); it != cache.cend()) return *it;
  const SealGlyphOutline *outline = sealGlyphOutline(glyph);
  Q_ASSERT_X(outline != nullptr, "sealGlyphPath", "glyph missing from the seal's outline table");
  // Where asserts are compiled out, an unknown glyph draws nothing; it is neither cached nor
  // counted as a build.
  if (outline == nullptr) return {};
  ++glyphBuilds;
  QPainterPath path = sealOutlinePath(*outline, size, yc);
  cache.insert(key, path);
  return path;
}

int sealGlyphBuildCount() { return glyphBuilds; }

// ---------------------------------------------------------------- seal

void SealPainter::paint(QPainter &p, const QRectF &box) const {
  const qreal side = std::min(box.width(), box.height());
  // Written as a negation so that a NaN side is turned away along with zero and negative ones.
  if (!(side > 0)) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // These calls apply to a point in reverse order: centre (500, 500) on the origin, scale, tilt,
  // then move to the box. The factor 0.9 leaves room for the tilt: a square turned by 5 degrees
  // spans about 1.083 of its side, and 0.9 * 1.083 is about 0.975 of the box.
  p.translate(box.center());
  p.rotate(-5);
  p.scale(0.9 * side / 1000, 0.9 * side / 1000);
  p.translate(-500, -500);

  const QRectF square(25, 25, 950, 950);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kSealPaper));
  p.drawRoundedRect(square, 95, 95);

  QColor ink = QColor::fromRgba(kSealInk);
  ink.setAlphaF(static_cast<float>(sealInkOpacity(mood)));
  p.setBrush(ink);
  // The 50-unit frame along the square, as the ring it strokes: filled, it
  // needs no stroker at each paint.
  static const QPainterPath frame = [square] {
    QPainterPath ring;
    ring.addRoundedRect(square.adjusted(-25, -25, 25, 25), 95 + 25, 95 + 25);
    ring.addRoundedRect(square.adjusted(25, 25, -25, -25), 95 - 25, 95 - 25);
    // Even-odd filling leaves the inner rounded rectangle hollow, so the ring covers 0 to 1000
    // outside and 50 to 950 inside.
    ring.setFillRule(Qt::OddEvenFill);
    return ring;
  }();
  p.drawPath(frame);

  if (singleGlyph) {
    p.drawPath(sealGlyphPath(sealFirstGlyph(), 500, 640));
  } else {
    // One path, so the two glyphs' ink never overlaps itself at partial opacity.
    static const QPainterPath both = [] {
      // The centres lie 205 units either side of 500. A glyph a full em high would span 95 to 495
      // in the upper place and 505 to 905 in the lower, so the two stay apart.
      QPainterPath path = sealGlyphPath(sealFirstGlyph(), 295, 400);
      path.addPath(sealGlyphPath(sealSecondGlyph(), 705, 400));
      return path;
    }();
    p.drawPath(both);
  }
  p.restore();
}

SealLogo::SealLogo(qreal size, SealMood mood, bool singleGlyph, QWidget *parent)
    : QWidget(parent), size_(size), painter_{mood, singleGlyph} {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(sizeHint());
}

QSize SealLogo::sizeHint() const { return QSize(qCeil(size_), qCeil(size_)); }

void SealLogo::paintEvent(QPaintEvent *) {
  QPainter p(this);
  painter_.paint(p, QRectF(rect()));
}

// ---------------------------------------------------------------- connection seal

namespace {
constexpr CubicBezier kStampCurve(0.2, 1.4, 0.4, 1.0);
constexpr qreal kArcSweep = 2.0734511513692637;  // 0.33 of a turn

// Multiplies the alpha the colour already has instead of replacing it, so a translucent palette
// colour stays in proportion.
QColor withAlpha(QColor c, qreal opacity) {
  c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
  return c;
}

QColor mix(const QColor &a, const QColor &b, qreal t) {
  const auto m = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
  return QColor::fromRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()), m(a.blueF(), b.blueF()),
                          m(a.alphaF(), b.alphaF()));
}
}  // namespace

// The seal drops from scale 1.28 to 0.96 while v runs to 0.7, then grows back to 1; opacity rises
// from 0.4 to 1 in the first part alone. The clamps cut off the curve's overshoot (its control
// point lies at 1.4), which would otherwise push the scale below 0.96 and the opacity above 1.
StampPose stampPose(qreal v) {
  const qreal a = std::clamp<qreal>(Interval{0, 0.7, kStampCurve}.transform(v), 0, 1);
  const qreal b = std::clamp<qreal>(Interval{0.7, 1, kStampCurve}.transform(v), 0, 1);
  return {v < 0.7 ? 1.28 - 0.32 * a : 0.96 + 0.04 * b, 0.4 + 0.6 * a};
}

// Phase 0 starts at the top (-pi/2) and phase 0.25 at the right (0), one clockwise turn per unit
// of phase.
SpinArc spinArc(qreal phase) { return {2 * std::numbers::pi * phase - std::numbers::pi / 2, kArcSweep}; }

ConnectionSeal::ConnectionSeal(qreal size, QWidget *parent)
    : QWidget(parent),
      size_(size),
      stamp_(new KitAnimation(this, kStamp, 1)),
      badge_(new KitAnimation(this, kBadge, 0)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(sizeHint());
  connect(stamp_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  connect(badge_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  connect(&Motion::changes(), &MotionSignals::changed, this, &ConnectionSeal::settingsChanged);
  settingsChanged();
}

// The animations are children and outlive this destructor until the base class deletes them;
// stopping them here keeps a late tick from reaching a half-destroyed widget.
ConnectionSeal::~ConnectionSeal() {
  stamp_->stop();
  badge_->stop();
  if (spin_ != nullptr) spin_->stop();
}

bool ConnectionSeal::connected() const { return status_ == host::vpn::state::connected; }
bool ConnectionSeal::busy() const { return host::vpn::state::busy(status_); }

SealMood ConnectionSeal::mood() const {
  if (connected()) return SealMood::stamped;
  return busy() ? SealMood::waiting : SealMood::idle;
}

qreal ConnectionSeal::stampValue() const { return stamp_->value(); }
qreal ConnectionSeal::spinPhase() const { return reduced_ || spin_ == nullptr ? 0 : spin_->value(); }
bool ConnectionSeal::spinning() const { return spin_ != nullptr && spin_->isRunning(); }
qreal ConnectionSeal::badgeValue() const { return badge_->value(); }
// A side of 200 gives 44, held to 42; 150 gives 33; 100 gives 22, raised to 26.
qreal ConnectionSeal::badgeDiameter() const { return std::clamp<qreal>(0.22 * size_, 26, 42); }
QSize ConnectionSeal::sizeHint() const { return QSize(qCeil(size_), qCeil(size_)); }

void ConnectionSeal::setSide(qreal size) {
  if (size == size_) return;
  size_ = size;
  setFixedSize(sizeHint());
  update();
}

void ConnectionSeal::settingsChanged() {
  reduced_ = Motion::reduceOf(this);
  sync();
  // Without motion the badge jumps to its end value, also when the setting changes in the middle
  // of a fade.
  if (reduced_) badge_->setValue(connected() ? 1 : 0);
  update();
}

void ConnectionSeal::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // What the tree around it says may differ from what it read when made.
  if (reduced_ != Motion::reduceOf(this)) settingsChanged();
}

void ConnectionSeal::setStatus(const QString &status) {
  const bool reduced = Motion::reduceOf(this);
  const QString previous = status_;
  const bool changed = reduced != reduced_ || status != status_;
  reduced_ = reduced;
  status_ = status;
  if (changed) sync();
  // Must come after sync, which can put the stamp at rest. The stamp plays on the change into
  // connected, so reporting "connected" again doesn't replay it.
  if (!reduced_ && previous != host::vpn::state::connected && connected()) stamp_->forward(0);
  const qreal badge = connected() ? 1 : 0;
  if (reduced_) {
    badge_->setValue(badge);
  } else if (badge_->value() != badge) {
    badge_->animateTo(badge, kBadge, Curves::ease);
  }
  update();
}

void ConnectionSeal::sync() {
  if (busy() && !reduced_) {
    if (spin_ == nullptr) {
      spin_ = new KitAnimation(this, kSpin, 0);
      connect(spin_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }
    // The running check lets the ring turn on without a jump when one busy status follows another.
    if (!spin_->isRunning()) spin_->repeat();
  } else if (spin_ != nullptr) {
    spin_->setValue(0);
  }
  // Outside a moving, connected state the stamp rests at 1; otherwise a stamp cut short would
  // leave the seal enlarged and faint.
  if (!(connected() && !reduced_)) stamp_->setValue(1);
}

void ConnectionSeal::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(QPointF(0, 0), QSizeF(size_, size_));
  paintDisc(p, box);

  const StampPose pose = stampPose(stamp_->value());
  // Scaling the side about the box's centre keeps the stamp in place: at size 200 it is 112 at
  // rest and about 143 at the start.
  const qreal side = 0.56 * size_ * pose.scale;
  p.save();
  p.setOpacity(pose.opacity);
  SealPainter{mood(), false}.paint(p, QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)));
  p.restore();

  if (busy()) {
    paintSpin(p, box);
  } else {
    paintBadge(p, box);
  }
}

void ConnectionSeal::paintDisc(QPainter &p, const QRectF &box) const {
  const qreal s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  // The 2 pixel margin holds the outer half (1.25) of the 2.5 wide connected ring inside the
  // widget.
  const qreal r = std::max<qreal>(0, s / 2 - 2);
  if (r <= 0) return;
  const QRectF disc(c - QPointF(r, r), QSizeF(2 * r, 2 * r));
  // A normal blur of sigma 0.045 S, in the shadow painter's blur measure.
  const qreal blur = std::max<qreal>(0, (0.045 * s - 0.5) / 0.57735);
  // For s = 200 the sigma is 9, which makes the blur (9 - 0.5) / 0.57735, about 14.7, and the
  // offset 2.4 downward.
  ShadowPainter::paint(p, disc, r, BoxShadow{QColor::fromRgba(kPalette().shadowSoft), QPointF(0, 0.012 * s), blur, 0});
  p.setPen(Qt::NoPen);
  p.setBrush(kBgDeep());
  p.drawEllipse(disc);
  const qreal inner = std::max<qreal>(0, r - 9);
  p.setBrush(kAccentSoft());
  p.drawEllipse(c, inner, inner);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kGlassStroke(), 1));
  p.drawEllipse(c, r, r);
  if (connected()) {
    p.setPen(QPen(withAlpha(kAccent(), 0.6), 2.5));
    p.drawEllipse(c, r, r);
  }
}

void ConnectionSeal::paintSpin(QPainter &p, const QRectF &box) const {
  const qreal s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  const qreal r = std::max<qreal>(0, s / 2 - 2);
  const QRectF ring(c - QPointF(r, r), QSizeF(2 * r, 2 * r));
  QPen pen(withAlpha(kAccent(), 0.14), 2.4, Qt::SolidLine, Qt::RoundCap);
  p.setBrush(Qt::NoBrush);
  p.setPen(pen);
  p.drawEllipse(ring);
  // Qt's angles are degrees counter-clockwise; ours are radians clockwise.
  const SpinArc arc = spinArc(spinPhase());
  // Negating turns clockwise into Qt's direction: phase 0 gives a start of 90 degrees, the top,
  // and the sweep becomes -118.8 degrees.
  const qreal start = -arc.start * 180 / std::numbers::pi;
  const qreal sweep = -arc.sweep * 180 / std::numbers::pi;
  QPainterPath path;
  // Without this move, arcTo would first draw a line from the path's origin to the ring.
  path.arcMoveTo(ring, start);
  path.arcTo(ring, start, sweep);
  pen.setColor(kAccent());
  p.setPen(pen);
  p.drawPath(path);
}

void ConnectionSeal::paintBadge(QPainter &p, const QRectF &box) const {
  const qreal d = badgeDiameter();
  const qreal s = std::min(box.width(), box.height());
  // Set in from the lower right corner: with s = 200 and d = 42 the badge's top left is (147,
  // 149).
  const QRectF badge(box.left() + s - 0.055 * s - d, box.top() + s - 0.045 * s - d, d, d);
  const qreal b = std::clamp<qreal>(badge_->value(), 0, 1);
  ShadowPainter::paint(p, badge, d / 2, BoxShadow{QColor::fromRgba(kPalette().shadowSoft), QPointF(0, 2), 8, 0});
  p.setPen(Qt::NoPen);
  p.setBrush(kGlassFill());
  p.drawEllipse(badge);
  p.setBrush(mix(kGlassFill(), QColor::fromRgba(kPalette().toastSuccess), b));
  p.drawEllipse(badge.adjusted(3, 3, -3, -3));
  const qreal icon = 0.53 * d;
  const QRectF iconBox(badge.center() - QPointF(icon / 2, icon / 2), QSizeF(icon, icon));
  // The icon switches with the status at once, while the colour beneath it fades with the badge
  // value.
  if (connected()) {
    IconPainter::paint(p, iconBox, icons::check, Qt::white);
  } else {
    IconPainter::paint(p, iconBox, icons::powerSettings, kAccent());
  }
}

}  // namespace quillon
