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
  QImage tl, top, tr, left, right, bl, bottom, br;
  QColor centre;
  quint64 lastUse = 0;
};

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

struct Cache {
  QHash<Key, Blurred> entries;
  quint64 clock = 0;
  quint64 blurs = 0;
};
Cache &cache() {
  static Cache c;
  return c;
}

int fixed(qreal v) { return static_cast<int>(std::lround(v * 64)); }

// Three box blurs in each direction approximate a Gaussian of `sigma`.
std::vector<int> boxSizes(qreal sigma) {
  const int n = 3;
  const qreal ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const qreal mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = static_cast<int>(std::lround(mIdeal));
  std::vector<int> sizes;
  for (int i = 0; i < n; ++i) sizes.push_back(i < m ? wl : wu);
  return sizes;
}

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
    QPainter mp(&mask);
    mp.setRenderHint(QPainter::Antialiasing);
    mp.setPen(Qt::NoPen);
    mp.setBrush(Qt::black);
    mp.drawRoundedRect(QRectF(pad, pad, shapeW, shapeH), radius, radius);
  }
  std::vector<float> a(static_cast<size_t>(w) * h);
  std::vector<float> b(a.size());
  for (int y = 0; y < h; ++y) {
    const uchar *line = mask.constScanLine(y);
    for (int x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = line[x];
  }
  for (int size : boxSizes(sigma)) {
    const int r = (size - 1) / 2;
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

const Blurred &ninePatch(qreal radius, qreal sigma, const QColor &color) {
  Cache &c = cache();
  const Key key{fixed(radius), fixed(sigma), 0, 0, color.rgba()};
  auto it = c.entries.find(key);
  if (it == c.entries.end()) {
    evictIfFull();
    Blurred b;
    b.ninePatch = true;
    b.pad = static_cast<int>(std::ceil(3 * sigma));
    b.corner = static_cast<int>(std::ceil(radius)) + 2 * b.pad;
    const int size = 2 * b.corner + 1;
    const qreal shape = size - 2 * b.pad;
    const QImage img = blurredShape(shape, shape, radius, sigma, b.pad, color);
    const int k = b.corner;
    b.tl = img.copy(0, 0, k, k);
    b.top = img.copy(k, 0, 1, k);
    b.tr = img.copy(k + 1, 0, k, k);
    b.left = img.copy(0, k, k, 1);
    b.right = img.copy(k + 1, k, k, 1);
    b.bl = img.copy(0, k + 1, k, k);
    b.bottom = img.copy(k, k + 1, 1, k);
    b.br = img.copy(k + 1, k + 1, k, k);
    b.centre = img.pixelColor(k, k);
    it = c.entries.insert(key, std::move(b));
  }
  it->lastUse = ++c.clock;
  return *it;
}

const Blurred &exact(qreal w, qreal h, qreal radius, qreal sigma, const QColor &color) {
  Cache &c = cache();
  const Key key{fixed(radius), fixed(sigma), fixed(w), fixed(h), color.rgba()};
  auto it = c.entries.find(key);
  if (it == c.entries.end()) {
    evictIfFull();
    Blurred b;
    b.pad = static_cast<int>(std::ceil(3 * sigma));
    b.whole = blurredShape(w, h, radius, sigma, b.pad, color);
    it = c.entries.insert(key, std::move(b));
  }
  it->lastUse = ++c.clock;
  return *it;
}

qreal ratioOf(const QPainter &p) {
  const QPaintDevice *d = p.device();
  const qreal device = d != nullptr ? d->devicePixelRatioF() : 1.0;
  // A painter that scales (a snapshot, a pressed control) needs more pixels.
  const QTransform &t = p.worldTransform();
  const qreal scale = std::sqrt(std::abs(t.determinant()));
  return std::max<qreal>(1.0, device * std::max<qreal>(scale, 1.0));
}

}  // namespace

void ShadowPainter::paint(QPainter &p, const QRectF &box, qreal radius, const ShadowList &shadows) {
  for (const BoxShadow &s : shadows) paint(p, box, radius, s);
}

void ShadowPainter::paint(QPainter &p, const QRectF &box, qreal radius, const BoxShadow &shadow) {
  if (shadow.color.alpha() == 0) return;
  const QRectF shape =
      box.translated(shadow.offset).adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread);
  if (shape.width() <= 0 || shape.height() <= 0) return;
  const qreal r = std::max<qreal>(0, std::min({radius + shadow.spread, shape.width() / 2, shape.height() / 2}));
  p.save();
  if (shadow.blur <= 0) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow.color);
    p.drawRoundedRect(shape, r, r);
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
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);

  const int pad = static_cast<int>(std::ceil(3 * sigma));
  const int corner = static_cast<int>(std::ceil(rd)) + 2 * pad;
  const qreal minShape = 2 * corner + 1 - 2 * pad;
  if (wd < minShape || hd < minShape) {
    const Blurred &b = exact(wd, hd, rd, sigma, shadow.color);
    const qreal padL = b.pad / dpr;
    const QRectF target(s.left() - padL, s.top() - padL, b.whole.width() / dpr, b.whole.height() / dpr);
    p.drawImage(target, b.whole);
    p.restore();
    return;
  }
  const Blurred &b = ninePatch(rd, sigma, shadow.color);
  const qreal padL = b.pad / dpr;
  const qreal k = b.corner / dpr;
  const QRectF t = s.adjusted(-padL, -padL, padL, padL);
  const qreal midW = t.width() - 2 * k;
  const qreal midH = t.height() - 2 * k;
  p.drawImage(QRectF(t.left(), t.top(), k, k), b.tl);
  p.drawImage(QRectF(t.left() + k, t.top(), midW, k), b.top);
  p.drawImage(QRectF(t.right() - k, t.top(), k, k), b.tr);
  p.drawImage(QRectF(t.left(), t.top() + k, k, midH), b.left);
  p.drawImage(QRectF(t.right() - k, t.top() + k, k, midH), b.right);
  p.drawImage(QRectF(t.left(), t.bottom() - k, k, k), b.bl);
  p.drawImage(QRectF(t.left() + k, t.bottom() - k, midW, k), b.bottom);
  p.drawImage(QRectF(t.right() - k, t.bottom() - k, k, k), b.br);
  if (midW > 0 && midH > 0) p.fillRect(QRectF(t.left() + k, t.top() + k, midW, midH), b.centre);
  p.restore();
}

QMarginsF ShadowPainter::extent(const ShadowList &shadows) {
  QMarginsF m;
  for (const BoxShadow &s : shadows) {
    const qreal reach = std::ceil(3 * sigmaFor(s.blur)) + s.spread + 1;
    if (reach <= 0) continue;
    m.setLeft(std::max(m.left(), reach - s.offset.x()));
    m.setRight(std::max(m.right(), reach + s.offset.x()));
    m.setTop(std::max(m.top(), reach - s.offset.y()));
    m.setBottom(std::max(m.bottom(), reach + s.offset.y()));
  }
  return m;
}

int ShadowPainter::cachedCount() { return static_cast<int>(cache().entries.size()); }

quint64 ShadowPainter::blurCount() { return cache().blurs; }

void ShadowPainter::clearCache() { cache().entries.clear(); }

}  // namespace quillon
