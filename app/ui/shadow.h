// Box shadows of rounded boxes, painted from pre-blurred images.
//
// A shadow's shape is the box moved by its offset and grown by its spread
// (corner radius too); its blur radius becomes a Gaussian of sigma
// blur x 0.57735 + 0.5. Each (radius, blur, spread, colour, device pixel
// ratio) is blurred once into a nine-patch and kept: painting it again is nine
// image blits and a fill, at any box size. Boxes too small for the patch are
// blurred at their exact size, kept the same way.
//
//   ShadowPainter::paint(p, box, 8, kGlassShadow());   // before the box itself
#pragma once

#include "ui/tokens.h"

#include <QMarginsF>
#include <QRectF>

class QPainter;

namespace quillon {

class ShadowPainter {
 public:
  ShadowPainter() = delete;

  static qreal sigmaFor(qreal blur) { return blur > 0 ? blur * 0.57735 + 0.5 : 0; }

  // Whether an opaque box is painted over the shadows afterwards: what it
  // will hide is then left out.
  enum class Cover { none, opaqueBox };

  // Paints the shadows in order, each under the rounded box `box`.
  static void paint(QPainter &p, const QRectF &box, qreal radius, const ShadowList &shadows, Cover cover = Cover::none);
  static void paint(QPainter &p, const QRectF &box, qreal radius, const BoxShadow &shadow, Cover cover = Cover::none);
  // How far the shadows reach beyond the box on each side.
  static QMarginsF extent(const ShadowList &shadows);

  // The cache, for tests and benchmarks.
  static quint64 blurCount();  // images blurred since the start
  static void clearCache();
};

}  // namespace quillon
