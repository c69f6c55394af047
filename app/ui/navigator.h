// Dialogs and sheets are routes on one overlay navigator per window: each
// route covers the window with its barrier (the scrim) and holds its content.
// A push answers when the route ends: with the value it was closed with, or
// none when it was dismissed (scrim tap or Escape where its rule allows, or
// removed). A route is closed by its identity, never "whatever is on top", and
// keyboard focus stays inside the top route.
//
//   RouteHandle<int> handle = ...;           // given to a dialog's builder
//   handle.close(3);                         // ends the route with 3
//   handle.setDismissible(false);            // Escape and the scrim do nothing now
//   if (handle.isCurrent()) ...              // nothing stands above it
//
// Screens use showGlassDialog / showBottomSheet (glass_dialog.h,
// bottom_sheet.h), which build on this.
#pragma once

#include "core/async.h"
#include "ui/tokens.h"

#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <any>
#include <optional>

namespace quillon {

class OverlayNavigator;

class OverlayRoute : public QWidget {
  Q_OBJECT
 public:
  using Outcome = std::optional<std::any>;  // none: dismissed

  explicit OverlayRoute(QWidget *parent = nullptr);
  ~OverlayRoute() override;

  // Takes `content` as the route's child.
  void setContent(QWidget *content);
  QWidget *content() const { return content_; }
  // Scrim taps and Escape dismiss the route only while this holds.
  void setDismissible(bool dismissible) { dismissible_ = dismissible; }
  bool isDismissible() const { return dismissible_; }
  // The barrier's colour; none: no barrier drawn (taps are still caught).
  void setBarrier(Tone barrier);

  // Pushed and not ended.
  bool isActive() const { return active_; }
  // Active, with no route above it.
  bool isCurrent() const;
  // Ends the route with `value`, or dismissed; removes it wherever it stands.
  void close(std::any value);
  void dismiss();
  // The outcome, when the route ends.
  Future<Outcome> finished() const { return done_.future(); }

 Q_SIGNALS:
  void ended();

 protected:
  friend class OverlayNavigator;
  // Places the content in the route's rectangle.
  virtual void layoutContent() = 0;
  // The route was pushed: may animate in. The default shows at once.
  virtual void entered() {}
  // The route ended: may animate out, then calls `gone`; the default at once.
  virtual void leave(std::function<void()> gone) { gone(); }
  // How strongly the barrier shows (0..1): routes that fade in and out set it.
  void setBarrierStrength(qreal strength);

  bool event(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void end(Outcome outcome);
  void takeFocus();

  QPointer<QWidget> content_;
  QPointer<OverlayNavigator> navigator_;
  Tone barrier_;
  qreal barrierStrength_ = 1;
  bool dismissible_ = true;
  bool active_ = false;
  bool barrierPress_ = false;
  Promise<Outcome> done_;
};

// A route whose content is centred, kept `inset` from the window's edges.
class DialogRoute : public OverlayRoute {
  Q_OBJECT
 public:
  explicit DialogRoute(QMargins inset = QMargins(28, 26, 28, 26), QWidget *parent = nullptr);

 protected:
  void layoutContent() override;

 private:
  QMargins inset_;
};

class OverlayNavigator : public QWidget {
  Q_OBJECT
 public:
  // The navigator of `context`'s window, made on first use; none without one.
  static OverlayNavigator *of(QWidget *context);
  // The window's navigator if it has one already.
  static OverlayNavigator *find(const QWidget *context);

  // Shows `route` on top and takes ownership.
  void push(OverlayRoute *route);
  // Ends `route` (dismissed) wherever it stands; false when it is not here.
  bool remove(OverlayRoute *route);
  QList<OverlayRoute *> routes() const;
  OverlayRoute *top() const;
  // Keeps `message`, a child of the window, above the routes: a short message
  // stays readable over a dialog or a sheet.
  static void keepAbove(QWidget *message);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  explicit OverlayNavigator(QWidget *window);
  friend class OverlayRoute;
  void routeEnded(OverlayRoute *route);
  void settle();
  void raiseOverWindow();

  QList<QPointer<OverlayRoute>> routes_;
  QPointer<QWidget> focusBefore_;  // where the keyboard was before the first route
};

// Pushes `route` on `context`'s navigator and waits for its outcome; none
// when there is no window (the route is then deleted).
QCoro::Task<OverlayRoute::Outcome> pushRoute(QWidget *context, OverlayRoute *route);

// A typed handle on a route, for the code inside it.
template <typename T>
class RouteHandle {
 public:
  RouteHandle() = default;
  explicit RouteHandle(OverlayRoute *route) : route_(route) {}

  void close(T value) const {
    if (route_) route_->close(std::any(std::move(value)));
  }
  void dismiss() const {
    if (route_) route_->dismiss();
  }
  void setDismissible(bool on) const {
    if (route_) route_->setDismissible(on);
  }
  bool isActive() const { return route_ && route_->isActive(); }
  bool isCurrent() const { return route_ && route_->isCurrent(); }
  OverlayRoute *route() const { return route_; }

 private:
  QPointer<OverlayRoute> route_;
};

// The outcome as a T; none when dismissed or of another type.
template <typename T>
std::optional<T> outcomeAs(const OverlayRoute::Outcome &outcome) {
  if (!outcome || !outcome->has_value()) return std::nullopt;
  if (const T *v = std::any_cast<T>(&*outcome)) return *v;
  return std::nullopt;
}

}  // namespace quillon
