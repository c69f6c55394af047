// The reduce-motion rule every animation of the app asks where it starts, the
// staggered entrance of a page's cards, and the press feedback of controls.
//
//   if (Motion::reduceOf(this)) anim->setValue(1); else anim->forward(0);
//   new PaperDrop(card, 2);                     // the third card of its page
//   new PressDown(button);                      // shrinks 3 px at each end while pressed
//   p.setTransform(RenderPressShrink::transform(size(), amount), true);   // custom paint
#pragma once

#include "core/clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QTransform>
#include <QWidget>

namespace quillon {

class KitAnimation;

// The host's reduce-motion flag.
class ReduceMotionNotifier : public QObject {
  Q_OBJECT
 public:
  bool value() const { return value_; }
  void setValue(bool value);

 Q_SIGNALS:
  void changed(bool value);

 private:
  bool value_ = false;
};

// Tells when either input of Motion::reduceOf changed.
class MotionSignals : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};

class Motion {
 public:
  Motion() = delete;

  // How long a page's entrance runs: five steps of 60 ms plus 420 ms.
  static constexpr Millis pageEntrance{720};

  // True when the desktop asks for fewer animations, else the host's flag.
  static bool reduceOf(const QWidget *context);
  // Asks the host (bridge/menubar reduceMotion); a failed call changes nothing.
  static QCoro::Task<> refresh();
  // The pixel ratio page snapshots are taken at.
  static qreal snapshotRatio(qreal ratio);

  static ReduceMotionNotifier &nativeReduce();
  static MotionSignals &changes();
  static void resetForTesting();
};

// The progress of card `index` at entrance value `entrance` (0..1), eased;
// may pass 1 shortly before the end. Indexes are clamped to 0..5.
qreal paperDropProgress(int index, qreal entrance);

// Fades a card in while it drops 10 px into place, timed by the page's
// entrance (PageEntrance) and its index; at rest where there is none.
class PaperDrop : public QObject {
  Q_OBJECT
 public:
  PaperDrop(QWidget *card, int index);

  int index() const { return index_; }
  // The card's t at the entrance's value: 1 when reduced or complete.
  static qreal tFor(int index, qreal entrance, bool reduced);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void follow();
  void apply();

  QPointer<QWidget> card_;
  int index_;
  QPointer<QObject> marker_;  // the PageEntrance followed
  QMetaObject::Connection markerChange_;
  QPointer<KitAnimation> entrance_;
  QMetaObject::Connection tick_;
};

// The press shrink of a box of `size` at `amount` (0..1): its longest side L
// shrinks by 6 px at full amount; scale 1 for L <= 6 or no amount. Custom
// painted controls apply `transform` in their paintEvent; PressDown applies it
// to a whole subtree.
struct RenderPressShrink {
  static qreal scale(QSizeF size, qreal amount);
  // Scales about the box's centre.
  static QTransform transform(QSizeF size, qreal amount);
};

// Shrinks `target` (and what it holds) slightly while a pointer is down on it,
// when enabled and motion is not reduced: 110 ms in, 180 ms out.
class PressDown : public QObject {
  Q_OBJECT
 public:
  static constexpr Millis kIn{110};
  static constexpr Millis kOut{180};

  explicit PressDown(QWidget *target, bool enabled = true);

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isEnabled() const { return enabled_; }
  bool pressed() const { return pressed_; }
  qreal amount() const;

 Q_SIGNALS:
  void amountChanged(qreal amount);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void set(bool pressed);
  void apply();

  QPointer<QWidget> target_;
  bool enabled_;
  bool pressed_ = false;
  KitAnimation *amount_;
};

}  // namespace quillon
