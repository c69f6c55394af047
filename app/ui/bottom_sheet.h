// The modal bottom sheet: a surface in the dialog fill with rounded top
// corners that slides up from the window's bottom edge over 250 ms (at once
// with reduced motion) over the scrim, and slides away when it ends. A sheet
// with a drag range moves by its handle and by the drag of its list.
//
//   std::optional<QString> period = co_await guarded(this, showBottomSheet<QString>(this,
//       [&](RouteHandle<QString> h) { return buildPicker(h); }, {.heightFraction = 0.7}));
//   new SheetScrollDrag(list);                  // a QAbstractScrollArea in the sheet
#pragma once

#include "core/clock.h"
#include "ui/navigator.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>
#include <utility>

class QAbstractScrollArea;

namespace quillon {

class KitAnimation;

struct SheetOptions {
  bool dismissible = true;                // scrim taps and Escape
  std::optional<qreal> heightFraction;    // of the window; none: as tall as the content
  qreal maxHeightFraction = 9.0 / 16.0;   // without heightFraction, the content's cap
  int maxWidth = 640;
  qreal radius = 12;
  // With heightFraction: the lowest and highest fraction a SheetDragHandle may
  // drag the sheet to; none: the height is fixed.
  std::optional<std::pair<qreal, qreal>> dragRange;
};

class SheetRoute : public OverlayRoute {
  Q_OBJECT
 public:
  static constexpr Millis kEnter{250};
  static constexpr Millis kLeave{200};

  explicit SheetRoute(SheetOptions options, QWidget *parent = nullptr);
  const SheetOptions &options() const { return options_; }
  // 0 hidden below the window .. 1 fully up.
  qreal shown() const;
  // The sheet's height as a fraction of the window, kept within dragRange.
  std::optional<qreal> heightFraction() const { return options_.heightFraction; }
  void setHeightFraction(qreal fraction);

  // A drag lets go below this share of the lowest height: the sheet goes.
  static constexpr qreal kDismissBelow = 0.75;
  static constexpr Millis kSettle{200};
  // A drag of a resizable sheet (by its handle or its list) to `raw`, the
  // fraction of the window the finger asks for: within dragRange the sheet
  // takes that height; below it the sheet, at its lowest height, follows the
  // finger down.
  void dragTo(qreal raw);
  // The drag let go: below kDismissBelow a dismissible sheet is dismissed,
  // otherwise it settles back into its range.
  void endDrag();
  bool draggable() const { return options_.dragRange.has_value() && options_.heightFraction.has_value(); }
  // How far (px) the sheet stands below its place while pulled down.
  qreal pulled() const { return pull_; }
  // Where its top stands, as a drag would ask for it (below the lowest
  // height while pulled down).
  qreal dragPosition() const;

 protected:
  void layoutContent() override;
  void entered() override;
  void leave(std::function<void()> gone) override;

 private:
  SheetOptions options_;
  KitAnimation *slide_;
  KitAnimation *settle_;
  qreal raw_ = 0;
  qreal pull_ = 0;
  qreal settleFrom_ = 0;
};

// The surface that holds a sheet's content.
class SheetSurface : public QWidget {
  Q_OBJECT
 public:
  SheetSurface(QWidget *content, qreal radius, QWidget *parent = nullptr);
  QWidget *content() const { return content_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool event(QEvent *event) override;

 private:
  QWidget *content_;
  qreal radius_;
};

// The grip at the top of a resizable sheet's content: a drag moves the sheet
// (SheetRoute::dragTo).
class SheetDragHandle : public QWidget {
  Q_OBJECT
 public:
  explicit SheetDragHandle(QWidget *parent = nullptr);
  QSize sizeHint() const override { return {48, 20}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  SheetRoute *route() const;
  std::optional<qreal> startY_;
  qreal startFraction_ = 0;
};

// Lets the list in a resizable sheet move the sheet, as a finger on it
// expects: a drag down while the list stands at its top pulls the sheet down
// (and dismisses it when let go past SheetRoute::kDismissBelow); a drag up
// grows a sheet below its highest height before the list scrolls. Pointer
// drags (a touch comes as one) and touchpad scrolls count; a mouse wheel only
// scrolls the list. A press that turns into a drag is taken back from the
// widget under it, so nothing is tapped.
class SheetScrollDrag : public QObject {
  Q_OBJECT
 public:
  explicit SheetScrollDrag(QAbstractScrollArea *list);
  ~SheetScrollDrag() override;
  bool dragging() const { return state_ == State::dragging; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  enum class State { idle, pressed, dragging };
  SheetRoute *route() const;
  bool inList(QObject *watched) const;
  // Moves the sheet and the list by a finger's `dy` px (down positive).
  void follow(qreal dy);
  void begin(SheetRoute *route);
  void end();

  QPointer<QAbstractScrollArea> list_;
  QPointer<QWidget> pressed_;
  State state_ = State::idle;
  qreal pressY_ = 0;
  qreal lastY_ = 0;
  qreal raw_ = 0;
  bool cancelling_ = false;
};

template <typename T>
QCoro::Task<std::optional<T>> showBottomSheet(QWidget *context, std::function<QWidget *(RouteHandle<T>)> builder,
                                              SheetOptions options = {}) {
  auto *route = new SheetRoute(options);
  route->setContent(new SheetSurface(builder(RouteHandle<T>(route)), options.radius));
  const OverlayRoute::Outcome outcome = co_await pushRoute(context, route);
  co_return outcomeAs<T>(outcome);
}

}  // namespace quillon
