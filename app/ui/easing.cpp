#include "ui/easing.h"

#include <algorithm>
#include <cmath>

namespace quillon {

namespace {
// One coordinate of the curve at parameter s, and its derivative.
qreal coord(qreal a, qreal b, qreal s) {
  const qreal u = 1 - s;
  return 3 * a * u * u * s + 3 * b * u * s * s + s * s * s;
}
qreal slope(qreal a, qreal b, qreal s) {
  const qreal u = 1 - s;
  return 3 * a * u * u + 6 * (b - a) * u * s + 3 * (1 - b) * s * s;
}
}  // namespace

qreal CubicBezier::operator()(qreal t) const {
  t = std::clamp<qreal>(t, 0, 1);
  if (t == 0 || t == 1) return t;
  // Solve x(s) = t: Newton from s = t, falling back to bisection (x is
  // monotonic for control x in 0..1).
  qreal s = t;
  for (int i = 0; i < 8; ++i) {
    const qreal err = coord(x1_, x2_, s) - t;
    if (std::abs(err) < 1e-7) return coord(y1_, y2_, s);
    const qreal d = slope(x1_, x2_, s);
    if (std::abs(d) < 1e-6) break;
    s -= err / d;
    if (s < 0 || s > 1) break;
  }
  qreal lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60; ++i) {
    const qreal x = coord(x1_, x2_, s);
    if (std::abs(x - t) < 1e-7) break;
    if (x < t) {
      lo = s;
    } else {
      hi = s;
    }
    s = (lo + hi) / 2;
  }
  return coord(y1_, y2_, s);
}

qreal Interval::transform(qreal t) const {
  if (t <= begin) return 0;
  if (t >= end) return 1;
  return curve((t - begin) / (end - begin));
}

}  // namespace quillon
