// A finger and a touchpad on a widget, for tests of what drags.
#pragma once

#include "core/clock.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <functional>

namespace quillon::testkit {

// Presses at `at`, moves `dy` px (down positive) in `steps` steps with the
// button held, and lets go there; `during` runs before letting go. The finger
// moves on the screen, whatever the widget under it does.
inline void dragOn(QWidget *w, QPoint at, int dy, int steps = 6, const std::function<void()> &during = {}) {
  const QPointF start = w->mapToGlobal(QPointF(at));
  QTest::mousePress(w, Qt::LeftButton, {}, at);
  QPointF local;
  for (int i = 1; i <= steps; ++i) {
    const QPointF global = start + QPointF(0, dy * i / steps);
    local = w->mapFromGlobal(global);
    QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(w, &move);
  }
  if (during) during();
  QTest::mouseRelease(w, Qt::LeftButton, {}, w->mapFromGlobal(start + QPointF(0, dy)).toPoint());
}

// Two fingers on a touchpad over `w`: a scroll of `dy` px (the content
// following the fingers, down positive) in phases, `steps` updates.
inline void swipeOn(QWidget *w, QPoint at, int dy, int steps = 6) {
  const auto send = [&](Qt::ScrollPhase phase, int delta) {
    QWheelEvent e(QPointF(at), w->mapToGlobal(QPointF(at)), QPoint(0, delta), QPoint(0, delta * 3), Qt::NoButton,
                  Qt::NoModifier, phase, false);
    QApplication::sendEvent(w, &e);
  };
  send(Qt::ScrollBegin, 0);
  for (int i = 0; i < steps; ++i) send(Qt::ScrollUpdate, dy / steps);
  send(Qt::ScrollEnd, 0);
}

// A mouse wheel's notches over `w` (up positive), without phases; sent to `w`
// alone (where a real wheel event would have come to after its propagation).
inline void wheelOn(QWidget *w, QPoint at, int notches) {
  QWheelEvent e(QPointF(at), w->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, notches * 120), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

}  // namespace quillon::testkit
