// Pull-to-refresh over a vertical scroll view. While the view stands at its
// top, dragging its content down (pointer) or scrolling further up (wheel or
// touchpad) pulls a round indicator out from under the top edge; letting go
// past kTrigger runs the refresh and the indicator spins until it ends. A
// view shorter than its viewport can be pulled as well.
//
//   new PullToRefresh(scroll, [this]() -> QCoro::Task<> { co_await load(); });
#pragma once

#include "core/clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

class QScrollArea;

namespace quillon {

class KitAnimation;
class Timer;
class PullIndicator;

class PullToRefresh : public QObject {
  Q_OBJECT
 public:
  static constexpr qreal kTrigger = 64;  // pull distance that refreshes on release
  static constexpr qreal kMax = 110;
  static constexpr Millis kWheelIdle{220};  // a wheel without phases lets go after this pause
  static constexpr Millis kSettle{200};

  using Refresh = std::function<QCoro::Task<>()>;
  PullToRefresh(QScrollArea *scroll, Refresh onRefresh, qreal stroke = 2.5);

  qreal pull() const { return pull_; }
  bool isRefreshing() const { return refreshing_; }
  QWidget *indicator() const;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  bool atTop() const;
  void setPull(qreal pull);
  void release();
  QCoro::Task<> run();

  QPointer<QScrollArea> scroll_;
  Refresh onRefresh_;
  PullIndicator *indicator_;
  KitAnimation *settle_;
  Timer *wheelIdle_;
  qreal pull_ = 0;
  qreal settleFrom_ = 0;
  bool refreshing_ = false;
  bool dragging_ = false;
  qreal dragStart_ = 0;
};

}  // namespace quillon
