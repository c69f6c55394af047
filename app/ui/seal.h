// The brand's red seal: the two brand glyphs (or the first alone) in a tilted
// rounded square, drawn from a built-in outline table at any size.
//
//   auto *logo = new SealLogo(46, SealMood::logo, /*single*/ false, this);
//   SealPainter{SealMood::idle, true}.paint(p, box);     // custom painting
//   auto *seal = new ConnectionSeal(this);                 // the home card's seal
//   seal->setStatus(host::vpn::state::connecting.toString());
#pragma once

#include "core/host_methods.h"
#include "ui/animation.h"

#include <QPainterPath>
#include <QString>
#include <QWidget>

#include <array>
#include <span>

namespace quillon {

class KitAnimation;

enum class SealMood { idle, waiting, logo, stamped };

// The ink's opacity in each mood.
qreal sealInkOpacity(SealMood mood);

// Fixed in every palette.
inline constexpr QRgb kSealInk = 0xFFA8321F;
inline constexpr QRgb kSealPaper = 0xFFF6EBCB;

// The brand glyphs, top to bottom.
QString sealFirstGlyph();
QString sealSecondGlyph();

// A glyph's outline: its bounding box x0, y0, x1, y1 and a flat op list
// (0 move x y, 1 line x y, 2 quad x1 y1 x y, 3 cubic x1 y1 x2 y2 x y, any other
// close), y upward, 1000 units to the em.
struct SealGlyphOutline {
  std::array<double, 4> box;
  std::span<const double> ops;
};

// The built-in table (generated; see scripts/seal-glyphs); null when absent.
const SealGlyphOutline *sealGlyphOutline(const QString &glyph);

// The outline scaled to `size` per 1000 units, its box's centre on (500, yc),
// y turned downward. Stops at an op that lacks its numbers.
QPainterPath sealOutlinePath(const SealGlyphOutline &outline, qreal size, qreal yc);

// The glyph's path in seal units, built once per (glyph, size, yc) for the
// process. A glyph not in the table is a programming error: it asserts in
// debug builds and answers an empty path.
QPainterPath sealGlyphPath(const QString &glyph, qreal yc, qreal size);
// How many glyph paths have been built since the start.
int sealGlyphBuildCount();

// Paints the seal in the square of the box's shorter side, centred, tilted 5
// degrees counter-clockwise.
struct SealPainter {
  SealMood mood = SealMood::logo;
  bool singleGlyph = false;

  void paint(QPainter &p, const QRectF &box) const;
};

class SealLogo : public QWidget {
  Q_OBJECT
 public:
  SealLogo(qreal size, SealMood mood, bool singleGlyph = false, QWidget *parent = nullptr);

  SealMood mood() const { return painter_.mood; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  qreal size_;
  SealPainter painter_;
};

// The stamp's scale and opacity at stamp value v (1 = at rest).
struct StampPose {
  qreal scale;
  qreal opacity;
};
StampPose stampPose(qreal v);

// The spin ring's arc at phase p: start angle in radians (0 right, -pi/2 up,
// clockwise on screen) and sweep.
struct SpinArc {
  qreal start;
  qreal sweep;
};
SpinArc spinArc(qreal phase);

// The home card's seal: a disc, the seal in the tunnel's mood, a spinning ring
// while busy, a status badge otherwise, and a stamp when it becomes connected.
class ConnectionSeal : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kStamp{520};
  static constexpr Millis kSpin{2200};
  static constexpr Millis kBadge{260};

  explicit ConnectionSeal(qreal size = 200, QWidget *parent = nullptr);
  ~ConnectionSeal() override;

  // "disconnected", "connecting", "connected" or "disconnecting".
  void setStatus(const QString &status);
  void setSide(qreal size);

  QString status() const { return status_; }
  bool connected() const;
  bool busy() const;
  SealMood mood() const;
  qreal stampValue() const;
  qreal spinPhase() const;  // 0 when reduced or stopped
  bool spinning() const;
  // 0 shows the idle badge, 1 the connected one.
  qreal badgeValue() const;
  qreal badgeDiameter() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void sync();
  void settingsChanged();
  void paintDisc(QPainter &p, const QRectF &box) const;
  void paintSpin(QPainter &p, const QRectF &box) const;
  void paintBadge(QPainter &p, const QRectF &box) const;

  qreal size_;
  QString status_ = host::vpn::state::disconnected.toString();
  bool reduced_ = false;
  bool settingsRead_ = false;
  KitAnimation *stamp_;
  KitAnimation *spin_ = nullptr;  // made when first needed
  KitAnimation *badge_;
};

}  // namespace quillon
