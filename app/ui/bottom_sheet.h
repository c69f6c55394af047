// The modal bottom sheet: a surface in the dialog fill with rounded top
// corners that slides up from the window's bottom edge over 250 ms (at once
// with reduced motion) over the scrim, and slides away when it ends.
//
//   std::optional<QString> period = co_await guarded(this, showBottomSheet<QString>(this,
//       [&](RouteHandle<QString> h) { return buildPicker(h); }, {.heightFraction = 0.7}));
#pragma once

#include "core/clock.h"
#include "ui/navigator.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <utility>
#include <optional>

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

 protected:
  void layoutContent() override;
  void entered() override;
  void leave(std::function<void()> gone) override;

 private:
  SheetOptions options_;
  KitAnimation *slide_;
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

// The grip at the top of a resizable sheet's content: a drag moves the sheet's
// height within its dragRange; letting go well below the lowest height
// dismisses a dismissible sheet.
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
  qreal raw_ = 0;
};

OverlayRoute *makeSheetRoute(QWidget *content, SheetOptions options);

template <typename T>
QCoro::Task<std::optional<T>> showBottomSheet(QWidget *context, std::function<QWidget *(RouteHandle<T>)> builder,
                                              SheetOptions options = {}) {
  auto *route = new SheetRoute(options);
  route->setContent(new SheetSurface(builder(RouteHandle<T>(route)), options.radius));
  const OverlayRoute::Outcome outcome = co_await pushRoute(context, route);
  co_return outcomeAs<T>(outcome);
}

}  // namespace quillon
