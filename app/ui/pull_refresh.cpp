/*
 * Turns left-button drags and wheel motion over a scroll area's viewport into one pull distance,
 * shown by a round badge that slides in from the top edge. The event filter feeds that distance
 * through setPull, which clamps it and places the badge. Letting go passes through release, which
 * either takes the pull back to zero or starts the refresh coroutine. While the refresh runs,
 * refreshing_ pins the badge at the trigger position and turns away new presses and wheel steps.
 */
#include "ui/pull_refresh.h"

#include "core/async.h"
#include "ui/animation.h"
#include "ui/motion.h"
#include "ui/progress.h"
#include "ui/shadow.h"
#include "ui/tokens.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace quillon {

namespace {
constexpr int kSize = 40;
constexpr qreal kResistance = 0.5;  // the indicator follows the finger at half its pace
constexpr qreal kWheelStep = 40;    // px of pull per wheel notch, before resistance
}  // namespace

// The round badge: an arc that grows with the pull, a spinner while refreshing.
class PullIndicator : public QWidget {
 public:
  PullIndicator(qreal stroke, QWidget *parent) : QWidget(parent), stroke_(stroke) {
    setObjectName(QStringLiteral("pullIndicator"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kSize + 8, kSize + 8);  // room for the shadow
    spinner_ = new Spinner(20, stroke, this);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    spinner_->hide();
    hide();
  }
  void setProgress(qreal progress, bool refreshing) {
    progress_ = progress;
    spinner_->setVisible(refreshing);
    refreshing_ = refreshing;
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(4, 3, kSize, kSize);
    ShadowPainter::paint(p, disc, kSize / 2.0, kGlassShadow());
    p.setPen(QPen(kGlassStroke(), 1));
    p.setBrush(kDialogFill());
    p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
    if (refreshing_) return;
    // The caller divides by the trigger distance, so a full pull of 110 over 64 arrives as about
    // 1.72 and is capped here.
    const qreal t = std::clamp<qreal>(progress_, 0, 1);
    QColor arc = kAccent();
    arc.setAlphaF(0.35 + 0.65 * t);
    QPen pen(arc, stroke_);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF ring = disc.adjusted(10, 10, -10, -10);
    // Qt counts sixteenths of a degree, counter-clockwise from three o'clock.
    const int start = static_cast<int>((90 - t * 270) * 16);
    // Negative spans run clockwise. The floor of 0.04 turn (14.4 degrees) keeps a short dash at
    // the start of a pull; at t = 1 the arc covers 288 degrees.
    const int span = static_cast<int>(-std::max<qreal>(0.04, t * 0.8) * 360 * 16);
    p.drawArc(ring, start, span);
  }

 private:
  qreal stroke_;
  qreal progress_ = 0;
  bool refreshing_ = false;
  Spinner *spinner_;
};

PullToRefresh::PullToRefresh(QScrollArea *scroll, Refresh onRefresh, qreal stroke)
    : QObject(scroll), scroll_(scroll), onRefresh_(std::move(onRefresh)) {
  indicator_ = new PullIndicator(stroke, scroll);
  settle_ = new KitAnimation(this, kSettle);
  connect(settle_, &KitAnimation::valueChanged, this, [this](qreal v) { setPull(settleFrom_ * (1 - v)); });
  wheelIdle_ = new Timer(this);
  wheelIdle_->setSingleShot(true);
  connect(wheelIdle_, &Timer::timeout, this, [this] { release(); });
  scroll->viewport()->installEventFilter(this);
  scroll->installEventFilter(this);
}

QWidget *PullToRefresh::indicator() const { return indicator_; }

// A view too short to scroll has its bar resting at the minimum, so it counts as being at the top.
bool PullToRefresh::atTop() const {
  const QScrollBar *bar = scroll_->verticalScrollBar();
  return bar->value() <= bar->minimum();
}

void PullToRefresh::setPull(qreal pull) {
  pull_ = std::clamp<qreal>(pull, 0, kMax);
  const bool shown = pull_ > 0 || refreshing_;
  indicator_->setVisible(shown);
  if (!shown) return;
  const qreal reach = refreshing_ ? kTrigger : pull_;
  // The badge is 48 high, so at the trigger its top is 64 * 0.75 - 48 = 0 and it is fully out;
  // smaller pulls leave it partly above the edge.
  indicator_->move((scroll_->width() - indicator_->width()) / 2,
                   static_cast<int>(std::lround(reach * 0.75 - indicator_->height())));
  indicator_->raise();
  indicator_->setProgress(pull_ / kTrigger, refreshing_);
}

void PullToRefresh::release() {
  wheelIdle_->stop();
  dragging_ = false;
  if (refreshing_ || pull_ <= 0) return;
  if (pull_ >= kTrigger) {
    spawn(run());
    return;
  }
  // Recorded before the animation restarts, because its handler derives each pull from it: from
  // 40, a value of 0.5 gives 20.
  settleFrom_ = pull_;
  if (Motion::reduceOf(scroll_)) {
    setPull(0);
    return;
  }
  settle_->setValue(0);
  settle_->animateTo(1, kSettle, Curves::easeOut);
}

QCoro::Task<> PullToRefresh::run() {
  // The scroll area, and this object as its child, may be destroyed while the job is awaited; the
  // guarded pointer tells the resumed coroutine to leave the members alone.
  const QPointer<PullToRefresh> self(this);
  settle_->stop();
  refreshing_ = true;
  setPull(kTrigger);
  if (onRefresh_) {
    QCoro::Task<> job = onRefresh_();
    co_await job;
  }
  if (!self) co_return;
  // Cleared before setPull(0), which would otherwise keep the badge visible at the trigger.
  refreshing_ = false;
  setPull(0);
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event) {
  if (scroll_ == nullptr) return false;
  if (watched == scroll_) {
    if (event->type() == QEvent::Resize) setPull(pull_);
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto *e = static_cast<QMouseEvent *>(event);
      if (e->button() != Qt::LeftButton || refreshing_ || !atTop()) return false;
      settle_->stop();
      dragging_ = true;
      // Backdated so that a drag catching a half-settled badge carries on without a jump: with a
      // pull of 20 at y = 100 the start is 60, and y = 110 then gives 25.
      dragStart_ = e->position().y() - pull_ / kResistance;
      return false;
    }
    case QEvent::MouseMove: {
      auto *e = static_cast<QMouseEvent *>(event);
      if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return false;
      const qreal dy = e->position().y() - dragStart_;
      if (dy <= 0 && pull_ <= 0) return false;
      setPull(dy * kResistance);
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!dragging_) return false;
      release();
      return false;
    case QEvent::Wheel: {
      auto *e = static_cast<QWheelEvent *>(event);
      if (refreshing_) return false;
      // A plain wheel notch of 120 becomes 40, then 20 after resistance, so four notches (80) pass
      // the trigger.
      const qreal dy = !e->pixelDelta().isNull() ? e->pixelDelta().y() : e->angleDelta().y() / 120.0 * kWheelStep;
      if (e->phase() == Qt::ScrollEnd) {
        release();
        return pull_ > 0;
      }
      // Pulling starts at the top by the user's own scroll, never by a fling's
      // momentum; once out, both directions move the pull.
      if (pull_ <= 0 && (dy <= 0 || !atTop() || e->phase() == Qt::ScrollMomentum)) return false;
      settle_->stop();
      setPull(pull_ + dy * kResistance);
      // Also for phased scrolls: a ScrollEnd that never comes must not leave it out.
      wheelIdle_->start(kWheelIdle);
      return true;
    }
    default: return false;
  }
}

}  // namespace quillon
