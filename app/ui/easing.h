// Easing curves: a cubic Bézier from (0, 0) to (1, 1) through two control
// points, as CSS and the design's motion specs write them. The output may leave
// 0..1 (overshoot) when a control point's y does.
//
//   const CubicBezier drop(0.2, 0.9, 0.3, 1.2);
//   qreal y = drop(0.5);                           // eased progress
//   qreal t = Interval(0.25, 0.75, Curves::ease).transform(x);
#pragma once

#include <QtGlobal>

namespace quillon {

class CubicBezier {
 public:
  constexpr CubicBezier(qreal x1, qreal y1, qreal x2, qreal y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

  // The curve's y where its x equals `t`; t is clamped to 0..1.
  qreal operator()(qreal t) const;
  qreal transform(qreal t) const { return (*this)(t); }

  constexpr bool operator==(const CubicBezier &) const = default;

 private:
  qreal x1_, y1_, x2_, y2_;
};

namespace Curves {
inline constexpr CubicBezier linear(0, 0, 1, 1);
inline constexpr CubicBezier ease(0.25, 0.1, 0.25, 1.0);
inline constexpr CubicBezier easeIn(0.42, 0, 1.0, 1.0);
inline constexpr CubicBezier easeOut(0, 0, 0.58, 1.0);
inline constexpr CubicBezier easeInOut(0.42, 0, 0.58, 1.0);
// Material's deceleration (sheets coming in).
inline constexpr CubicBezier decelerate(0, 0, 0.2, 1.0);
// Material's standard curve.
inline constexpr CubicBezier fastOutSlowIn(0.4, 0, 0.2, 1.0);
}  // namespace Curves

// A curve over a part of 0..1: 0 up to `begin`, 1 from `end` on, the curve
// stretched over the part between.
struct Interval {
  qreal begin;
  qreal end;
  CubicBezier curve = Curves::linear;

  qreal transform(qreal t) const;
};

}  // namespace quillon
