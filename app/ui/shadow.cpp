/*
 * Paints box shadows by blurring a rounded mask in software, keeping the coloured result in a
 * process-wide cache and copying its pixels from then on. ShadowPainter::paint works out the shape
 * in device pixels and picks one of two forms: a nine-patch that serves any larger size, or an
 * image of the exact size when the shape is too small for that. Shadows without blur are filled as
 * plain paths and skip the cache. The cache has no lock, so painting and clearing must stay on one
 * thread.
 */
#include "ui/shadow.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPaintDevice>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillon {

namespace {

// A blurred rounded box: either a nine-patch (corner size c, the centre one
// pixel wide) or an exact-size image.
struct Blurred {
  bool ninePatch = false;
  int corner = 0;   // device pixels
  int pad = 0;      // how far the blur reaches beyond the shape, device pixels
  QImage whole;     // exact-size form
  QImage tl, tr, bl, br;
  QImage top, left, right, bottom;  // edge strips, laid end to end along the edge
  QColor centre;
  quint64 lastUse = 0;
};

// The colour belongs to the key because the stored images are already coloured. Equality and qHash
// must cover the same fields.
struct Key {
  int radius;  // radius, sigma and size in 1/64 device pixels
  int sigma;
  int width;   // 0 for a nine-patch
  int height;
  QRgb color;
  bool operator==(const Key &) const = default;
};

size_t qHash(const Key &k, size_t seed = 0) { return qHashMulti(seed, k.radius, k.sigma, k.width, k.height, k.color); }

constexpr int kMaxEntries = 160;
constexpr int kStrip = 128;

struct Cache {
  QHash<Key, Blurred> entries;
  quint64 clock = 0;
  quint64 blurs = 0;
};
Cache &cache() {
  static Cache c;
  return c;
}

// 2.5 becomes 160. Values that round to the same 1/64 pixel share one cached image.
int fixed(qreal v) { return static_cast<int>(std::lround(v * 64)); }

// Three box blurs in each direction approximate a Gaussian of `sigma`.
std::vector<int> boxSizes(qreal sigma) {
  const int n = 3;
  const qreal ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  // Odd widths keep a box centred on its pixel; an even one would shift the blur by half a pixel.
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  // Works out how many passes take the narrower width so that the total spread comes close to
  // sigma. For sigma 4 the ideal width is about 8.06, giving 7 and 9; mIdeal is 1.5, m is 2 and
  // the sizes are 7, 7, 9.
  const qreal mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = static_cast<int>(std::lround(mIdeal));
  std::vector<int> sizes;
  for (int i = 0; i < n; ++i) sizes.push_back(i < m ? wl : wu);
  return sizes;
}

// Slides a running sum along each row or column, so the cost doesn't grow with r. Pixels beyond
// the edge count as zero, because the divisor stays 2r + 1. The buffers must be different: a value
// is still read from `in` after the same place in `out` has been written.
void boxPass(const std::vector<float> &in, std::vector<float> &out, int w, int h, int r, bool horizontal) {
  const int lines = horizontal ? h : w;
  const int len = horizontal ? w : h;
  const int step = horizontal ? 1 : w;
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  for (int line = 0; line < lines; ++line) {
    const int base = horizontal ? line * w : line;
    float sum = 0;
    for (int i = 0; i <= r && i < len; ++i) sum += in[base + i * step];
    for (int i = 0; i < len; ++i) {
      out[base + i * step] = sum * scale;
      const int add = i + r + 1;
      const int drop = i - r;
      if (add < len) sum += in[base + add * step];
      if (drop >= 0) sum -= in[base + drop * step];
    }
  }
}

// The rounded shape (w x h device pixels, radius r) at `pad` inside an image
// blurred with `sigma`, coloured.
QImage blurredShape(qreal shapeW, qreal shapeH, qreal radius, qreal sigma, int pad, const QColor &color) {
  const int w = static_cast<int>(std::ceil(shapeW)) + 2 * pad;
  const int h = static_cast<int>(std::ceil(shapeH)) + 2 * pad;
  QImage mask(w, h, QImage::Format_Alpha8);
  mask.fill(0);
  {
    // The painter has its own block so that it has finished with the mask before the pixels are
    // read.
    QPainter mp(&mask);
    mp.setRenderHint(QPainter::Antialiasing);
    mp.setPen(Qt::NoPen);
    mp.setBrush(Qt::black);
    mp.drawRoundedRect(QRectF(pad, pad, shapeW, shapeH), radius, radius);
  }
  std::vector<float> a(static_cast<size_t>(w) * h);
  std::vector<float> b(a.size());
  for (int y = 0; y < h; ++y) {
    // Read row by row, since QImage may pad its rows while the float buffer has no gaps.
    const uchar *line = mask.constScanLine(y);
    for (int x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = line[x];
  }
  for (int size : boxSizes(sigma)) {
    const int r = (size - 1) / 2;
    // A width of 1 changes nothing. With sigma 0.5 all three sizes are 1 and the shape keeps its
    // plain antialiased edge. The two passes go from a to b and back, so the result is in `a`
    // either way.
    if (r <= 0) continue;
    boxPass(a, b, w, h, r, true);
    boxPass(b, a, w, h, r, false);
  }
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  const QRgb rgb = color.rgba();
  const float ca = static_cast<float>(qAlpha(rgb)) / 255.0f;
  for (int y = 0; y < h; ++y) {
    auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // The clamp absorbs rounding drift from the running sums before the coverage is multiplied
      // by the colour's own alpha.
      const float alpha = std::clamp(a[static_cast<size_t>(y) * w + x] / 255.0f, 0.0f, 1.0f) * ca;
      const int al = static_cast<int>(std::lround(alpha * 255));
      line[x] = qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), al));
    }
  }
  ++cache().blurs;
  return out;
}

void evictIfFull() {
  Cache &c = cache();
  if (c.entries.size() < kMaxEntries) return;
  // Drop the least recently used quarter.
  std::vector<quint64> uses;
  uses.reserve(c.entries.size());
  for (const Blurred &b : std::as_const(c.entries)) uses.push_back(b.lastUse);
  // Places the stamp of rank 40 at index 40. Each lookup takes a fresh clock tick, so stamps are
  // distinct and the `<=` below drops 41 of 160 entries, leaving 119.
  std::nth_element(uses.begin(), uses.begin() + kMaxEntries / 4, uses.end());
  const quint64 cut = uses[kMaxEntries / 4];
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it->lastUse <= cut) {
      it = c.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// The returned reference points into the hash, so it must be used before the next lookup, which
// may insert or evict.
const Blurred &ninePatch(qreal radius, qreal sigma, const QColor &color) {
  Cache &c = cache();
  const Key key{fixed(radius), fixed(sigma), 0, 0, color.rgba()};
  auto it = c.entries.find(key);
  if (it == c.entries.end()) {
    // Evicting before the insertion keeps the new entry, which has no use stamp yet, from being
    // the first to go.
    evictIfFull();
    Blurred b;
    b.ninePatch = true;
    b.pad = static_cast<int>(std::ceil(3 * sigma));
    // A corner holds the outer pad, the radius and another pad inward, where the blur still bends
    // the edge. For radius 12 and sigma 4 the pad is 12, the corner 36, the image 73 and the shape
    // in it 49.
    b.corner = static_cast<int>(std::ceil(radius)) + 2 * b.pad;
    const int size = 2 * b.corner + 1;
    const qreal shape = size - 2 * b.pad;
    const QImage img = blurredShape(shape, shape, radius, sigma, b.pad, color);
    const int k = b.corner;
    b.tl = img.copy(0, 0, k, k);
    b.tr = img.copy(k + 1, 0, k, k);
    b.bl = img.copy(0, k + 1, k, k);
    b.br = img.copy(k + 1, k + 1, k, k);
    // The edges are one pixel across; widened so tiling fills spans fast.
    const auto strip = [&img](int x, int y, int w, int h, bool horizontal) {
      const QImage one = img.copy(x, y, w, h);
      return horizontal ? one.scaled(kStrip, h) : one.scaled(w, kStrip);
    };
    b.top = strip(k, 0, 1, k, true);
    b.bottom = strip(k, k + 1, 1, k, true);
    b.left = strip(0, k, k, 1, false);
    b.right = strip(k + 1, k, k, 1, false);
    b.centre = img.pixelColor(k, k);
    it = c.entries.emplace(key, std::move(b));
  }
  it->lastUse = ++c.clock;
  return *it;
}

// The size is part of the key here, so a small box that is being resized blurs a new image for
// each size it passes through.
const Blurred &exact(qreal w, qreal h, qreal radius, qreal sigma, const QColor &color) {
  Cache &c = cache();
  const Key key{fixed(radius), fixed(sigma), fixed(w), fixed(h), color.rgba()};
  auto it = c.entries.find(key);
  if (it == c.entries.end()) {
    evictIfFull();
    Blurred b;
    b.pad = static_cast<int>(std::ceil(3 * sigma));
    b.whole = blurredShape(w, h, radius, sigma, b.pad, color);
    it = c.entries.emplace(key, std::move(b));
  }
  it->lastUse = ++c.clock;
  return *it;
}

qreal ratioOf(const QPainter &p) {
  const QPaintDevice *d = p.device();
  const qreal device = d != nullptr ? d->devicePixelRatioF() : 1.0;
  // A painter that scales (a snapshot, a pressed control) needs more pixels.
  const QTransform &t = p.worldTransform();
  // The root of the determinant is the scale averaged over both axes, unaffected by rotation. A
  // ratio of 2 with a scale of 1.5 gives 3; scaling down to 0.5 stays at 2.
  const qreal scale = std::sqrt(std::abs(t.determinant()));
  return std::max<qreal>(1.0, device * std::max<qreal>(scale, 1.0));
}

}  // namespace

void ShadowPainter::paint(QPainter &p, const QRectF &box, qreal radius, const ShadowList &shadows, Cover cover) {
  for (const BoxShadow &s : shadows) paint(p, box, radius, s, cover);
}

void ShadowPainter::paint(QPainter &p, const QRectF &box, qreal radius, const BoxShadow &shadow, Cover cover) {
  if (shadow.color.alpha() == 0) return;
  const QRectF shape =
      box.translated(shadow.offset).adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread);
  if (shape.width() <= 0 || shape.height() <= 0) return;
  // Limits the radius to half the shorter side, and to zero when a negative spread exceeds the
  // box's radius.
  const qreal r = std::max<qreal>(0, std::min({radius + shadow.spread, shape.width() / 2, shape.height() / 2}));
  const bool covered = cover == Cover::opaqueBox;
  p.save();
  if (shadow.blur <= 0) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow.color);
    QPainterPath path;
    path.addRoundedRect(shape, r, r);
    if (covered) {
      // Only the sliver the box leaves: shape and box filled even-odd (what
      // lies in both is left out; what the box alone holds, it paints over).
      path.addRoundedRect(box, radius, radius);
      path.setFillRule(Qt::OddEvenFill);
    }
    p.drawPath(path);
    p.restore();
    return;
  }
  const qreal dpr = ratioOf(p);
  const qreal sigma = sigmaFor(shadow.blur) * dpr;
  const qreal rd = r * dpr;
  // Snap to device pixels so the patches meet without seams.
  const auto snap = [dpr](qreal v) { return std::round(v * dpr) / dpr; };
  const QRectF s(QPointF(snap(shape.left()), snap(shape.top())), QPointF(snap(shape.right()), snap(shape.bottom())));
  const qreal wd = s.width() * dpr;
  const qreal hd = s.height() * dpr;

  // Everything below in device pixels from the shape's corner: images are
  // copied, never scaled, and nothing is clipped.
  p.translate(s.topLeft());
  p.scale(1 / dpr, 1 / dpr);
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // What the opaque box will hide (its straight parts), in the same pixels.
  QRegion hidden;
  if (covered) {
    const auto inward = [&](const QRectF &area) {
      const QRectF d((area.topLeft() - s.topLeft()) * dpr, area.size() * dpr);
      // Rounds inward so that a pixel the box covers in part still gets its shadow. QRect's corner
      // points are inclusive, hence the - 1: a right edge at 99.6 makes 98 the last hidden column.
      return QRect(QPoint(static_cast<int>(std::ceil(d.left())), static_cast<int>(std::ceil(d.top()))),
                   QPoint(static_cast<int>(std::floor(d.right())) - 1, static_cast<int>(std::floor(d.bottom())) - 1));
    };
    // Two overlapping bands form a cross that leaves out the rounded corners, where the shadow can
    // show through.
    hidden += inward(box.adjusted(0, radius, 0, -radius));
    hidden += inward(box.adjusted(radius, 0, -radius, 0));
  }
  // Copies `source` (from `from` in it) to `to`, leaving out what is hidden.
  const auto blit = [&p, &hidden](const QRect &to, const QImage &source, QPoint from) {
    if (to.isEmpty()) return;
    if (hidden.isEmpty() || !hidden.intersects(to)) {
      p.drawImage(to.topLeft(), source, QRect(from, to.size()));
      return;
    }
    for (const QRect &part : QRegion(to) - hidden)
      p.drawImage(part.topLeft(), source, QRect(from + (part.topLeft() - to.topLeft()), part.size()));
  };

  const int pad = static_cast<int>(std::ceil(3 * sigma));
  // Must match the pad and corner computed in ninePatch, or the size test below would no longer
  // fit the patches.
  const int corner = static_cast<int>(std::ceil(rd)) + 2 * pad;
  const qreal minShape = 2 * corner + 1 - 2 * pad;
  // Below this size opposite corners would overlap. With radius 12 and sigma 4 the limit is 49
  // device pixels in either direction.
  if (wd < minShape || hd < minShape) {
    const Blurred &b = exact(wd, hd, rd, sigma, shadow.color);
    blit(QRect(QPoint(-b.pad, -b.pad), b.whole.size()), b.whole, QPoint(0, 0));
    p.restore();
    return;
  }
  const Blurred &b = ninePatch(rd, sigma, shadow.color);
  const int kd = b.corner;
  const int w = static_cast<int>(std::lround(wd)) + 2 * b.pad;
  const int h = static_cast<int>(std::lround(hd)) + 2 * b.pad;
  const QPoint o(-b.pad, -b.pad);
  const int midW = w - 2 * kd;
  const int midH = h - 2 * kd;
  blit(QRect(o, QSize(kd, kd)), b.tl, QPoint(0, 0));
  blit(QRect(o + QPoint(w - kd, 0), QSize(kd, kd)), b.tr, QPoint(0, 0));
  blit(QRect(o + QPoint(0, h - kd), QSize(kd, kd)), b.bl, QPoint(0, 0));
  blit(QRect(o + QPoint(w - kd, h - kd), QSize(kd, kd)), b.br, QPoint(0, 0));
  // Edge strips copied end to end, the last one cut.
  const auto along = [&blit](QPoint at, int length, const QImage &strip, bool horizontal) {
    // A shape 200 wide with pad 12 and corner 36 has a middle of 224 - 72 = 152, laid as one strip
    // of 128 and one of 24.
    for (int done = 0; done < length; done += kStrip) {
      const int part = std::min(kStrip, length - done);
      if (horizontal) {
        blit(QRect(at + QPoint(done, 0), QSize(part, strip.height())), strip, QPoint(0, 0));
      } else {
        blit(QRect(at + QPoint(0, done), QSize(strip.width(), part)), strip, QPoint(0, 0));
      }
    }
  };
  if (midW > 0) {
    along(o + QPoint(kd, 0), midW, b.top, true);
    along(o + QPoint(kd, h - kd), midW, b.bottom, true);
  }
  if (midH > 0) {
    along(o + QPoint(0, kd), midH, b.left, false);
    along(o + QPoint(w - kd, kd), midH, b.right, false);
  }
  if (midW > 0 && midH > 0) {
    const QRect centre(o + QPoint(kd, kd), QSize(midW, midH));
    for (const QRect &part : QRegion(centre) - hidden) p.fillRect(part, b.centre);
  }
  p.restore();
}

QMarginsF ShadowPainter::extent(const ShadowList &shadows) {
  QMarginsF m;
  for (const BoxShadow &s : shadows) {
    // Three sigmas match the pad used when painting, and the extra 1 leaves room for snapping. A
    // reach of 10 with a y offset of 4 needs 6 above and 14 below; margins start at zero and don't
    // go negative.
    const qreal reach = std::ceil(3 * sigmaFor(s.blur)) + s.spread + 1;
    if (reach <= 0) continue;
    m.setLeft(std::max(m.left(), reach - s.offset.x()));
    m.setRight(std::max(m.right(), reach + s.offset.x()));
    m.setTop(std::max(m.top(), reach - s.offset.y()));
    m.setBottom(std::max(m.bottom(), reach + s.offset.y()));
  }
  return m;
}

quint64 ShadowPainter::blurCount() { return cache().blurs; }

// Drops the images but keeps the counters, so blurCount goes on rising as shadows are blurred
// again.
void ShadowPainter::clearCache() { cache().entries.clear(); }

}  // namespace quillon
