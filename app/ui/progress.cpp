/*
 * Draws the spinner and the linear bar from a repeating animation each widget owns. The follow
 * methods decide whether it runs: showing the widget, a change of the motion setting and, for the
 * bar, a new value lead there, while hiding stops it directly. Painting reads the animation's
 * current value, or draws a fixed shape when it is stopped.
 */
#include "ui/progress.h"

#include "theme.h"
#include "ui/animation.h"
#include "ui/easing.h"
#include "ui/motion.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace quillon {

namespace {
// A loop holds four cycles, which advance the arc by 4 x 0.75 = 3 turns, and two turns of kTurnMs.
// Both are whole numbers, so the loop restarts without a jump; changing one constant alone can
// break that.
constexpr qreal kCycleMs = 1200;
constexpr qreal kTurnMs = 2400;
constexpr qreal kMaxSweep = 0.75;
constexpr qreal kMinSweep = 0.06;
constexpr qreal kStillSweep = 0.33;
}  // namespace

// ---------------------------------------------------------------- Spinner

Spinner::Spinner(qreal size, qreal stroke, QWidget *parent)
    : QWidget(parent), size_(size), stroke_(stroke), loop_(new KitAnimation(this, kLoop)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
  connect(loop_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  connect(&Motion::changes(), &MotionSignals::changed, this, [this] { follow(); });
}

void Spinner::setTone(Tone tone) {
  tone_ = std::move(tone);
  update();
}

QSize Spinner::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

bool Spinner::isSpinning() const { return loop_->isRunning(); }

// The head grows in the first half of a cycle and the tail catches up in the second. At phase
// 0.125, t is 600 ms and f is 0.5: the head is at 0.75, the tail at 0 and the start at 600 / 2400
// = 0.25, so the arc spans 0.75.
std::pair<qreal, qreal> Spinner::arcAt(qreal phase) {
  const qreal t = std::clamp<qreal>(phase, 0, 1) * static_cast<qreal>(kLoop.count());
  const qreal cycles = std::floor(t / kCycleMs);
  const qreal f = (t - cycles * kCycleMs) / kCycleMs;
  const qreal head = Curves::fastOutSlowIn(std::min<qreal>(1, 2 * f)) * kMaxSweep;
  const qreal tail = Curves::fastOutSlowIn(std::max<qreal>(0, 2 * f - 1)) * kMaxSweep;
  const qreal start = std::fmod(cycles * kMaxSweep + t / kTurnMs + tail, 1.0);
  // Head and tail meet at the ends of a cycle; the minimum keeps a short arc visible there.
  return {start, std::max(kMinSweep, head - tail)};
}

void Spinner::showEvent(QShowEvent *) { follow(); }

void Spinner::hideEvent(QHideEvent *) { loop_->stop(); }

void Spinner::follow() {
  if (!isVisible() || Motion::reduceOf(this)) {
    loop_->stop();
    update();
    return;
  }
  if (!loop_->isRunning()) loop_->repeat();
}

void Spinner::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool still = !loop_->isRunning();
  const auto [start, sweep] = still ? std::pair<qreal, qreal>{0, kStillSweep} : arcAt(loop_->value());
  // The pen straddles its path, so half the stroke is kept free on each side to stay inside the
  // widget.
  const qreal inset = stroke_ / 2;
  const QRectF box(inset, inset, size_ - stroke_, size_ - stroke_);
  QPen pen(tone_ ? tone_() : kAccent(), stroke_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Qt's angles: 1/16 degree, counter-clockwise from three o'clock.
  const int from = static_cast<int>(std::lround((90 - start * 360) * 16));
  // Negative spans run clockwise in Qt: a sweep of 0.75 becomes -4320.
  const int span = static_cast<int>(std::lround(-sweep * 360 * 16));
  p.drawArc(box, from, span);
}

// ---------------------------------------------------------------- LinearProgress

LinearProgress::LinearProgress(QWidget *parent) : QWidget(parent), slide_(new KitAnimation(this, kSlide)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(4);
  connect(slide_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  connect(&Motion::changes(), &MotionSignals::changed, this, [this] { follow(); });
}

void LinearProgress::setValue(std::optional<qreal> value) {
  if (value) value = std::clamp<qreal>(*value, 0, 1);
  value_ = value;
  follow();
  update();
}

void LinearProgress::showEvent(QShowEvent *) { follow(); }

void LinearProgress::hideEvent(QHideEvent *) { slide_->stop(); }

void LinearProgress::follow() {
  // A known value needs no motion, so the slide runs only for an unknown amount.
  if (value_ || !isVisible() || Motion::reduceOf(this)) {
    slide_->stop();
    return;
  }
  if (!slide_->isRunning()) slide_->repeat();
}

void LinearProgress::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  const qreal r = box.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::scheme().secondaryContainer);
  p.drawRoundedRect(box, r, r);
  qreal from = 0, to = 0;
  if (value_) {
    to = *value_;
  } else if (slide_->isRunning()) {
    // The segment is 0.4 wide and travels from -0.4, just off the left end, to 1.0, just off the
    // right; the limits below cut it at the edges. Midway it covers 0.3 to 0.7, the same place
    // where it rests when motion is reduced.
    const qreal x = -0.4 + 1.4 * Curves::easeInOut(slide_->value());
    from = std::max<qreal>(0, x);
    to = std::min<qreal>(1, x + 0.4);
  } else {
    from = 0.3;
    to = 0.7;
  }
  // At value 0, or with the segment fully outside, only the track is drawn.
  if (to <= from) return;
  p.setBrush(kAccent());
  p.drawRoundedRect(QRectF(box.left() + from * box.width(), box.top(), (to - from) * box.width(), box.height()), r, r);
}

}  // namespace quillon
