// The glass dialog, its text buttons, and the busy dialog around a job.
//
//   std::optional<bool> sure = co_await guarded(this, showGlassDialog<bool>(this, [](RouteHandle<bool> h) {
//     return new GlassDialog(L()->logoutTitle(), GlassDialog::text(L()->logoutBody()),
//                            {new GlassDialogAction(L()->cancel(), [h] { h.close(false); }),
//                             new GlassDialogAction(L()->meLogout(), [h] { h.close(true); }, {.danger = true})});
//   }));
//   if (sure.value_or(false)) ...                       // none: dismissed
//
//   Order order = co_await guarded(this, runWithBusy(this, L()->shopReordering(), [=] { return reorder(); },
//                                                    L()->shopReorderingSub(), 100s));
#pragma once

#include "core/async.h"
#include "ui/controls.h"
#include "ui/navigator.h"
#include "ui/text.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <stdexcept>
#include <type_traits>

class QScrollArea;

namespace quillon {

class WrapLayout;

struct ActionFlags {
  bool primary = false;
  bool danger = false;
};

// A dialog's text button: danger colour, else accent when primary, else soft
// ink; 14 px, weight 800 when primary or danger, else 600.
class GlassDialogAction : public TextButton {
  Q_OBJECT
 public:
  GlassDialogAction(const QString &label, std::function<void()> onPressed, ActionFlags flags = {},
                    QWidget *parent = nullptr);
  ActionFlags flags() const { return flags_; }

 private:
  ActionFlags flags_;
};

class GlassDialog : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 420;
  static constexpr qreal kRadius = 8;

  // Takes ownership of `content` and the actions.
  GlassDialog(const QString &title, QWidget *content, QList<QWidget *> actions = {}, QWidget *parent = nullptr);
  // No title.
  GlassDialog(QWidget *content, QList<QWidget *> actions, QWidget *parent = nullptr);

  // A body text: soft ink, 14 px, line height 1.55, wrapping.
  static TextView *text(const QString &text);

  // Updated in place (a dialog that follows a flow's state).
  void setTitle(const QString &title);  // "" removes it
  void setContent(QWidget *content);
  void setActions(QList<QWidget *> actions);
  QWidget *content() const { return content_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  struct Parts {
    int titleH;
    int contentH;  // the content's own height, paddings included
    int actionsH;  // paddings included
  };
  Parts measure(int width) const;
  QMargins contentPadding() const;
  void relayout();
  void placeBody();

  TextView *title_;
  QScrollArea *scroll_;
  QWidget *body_;  // the content with its padding, in the scroll area
  QPointer<QWidget> content_;
  QWidget *actionsBox_;
  WrapLayout *actions_;
};

// Shows the dialog `builder` makes over the scrim; taps on the scrim and Escape
// close it when `barrierDismissible`. Answers the value it was closed with, or
// none when dismissed.
template <typename T>
QCoro::Task<std::optional<T>> showGlassDialog(QWidget *context, std::function<QWidget *(RouteHandle<T>)> builder,
                                              bool barrierDismissible = true);

// A busy dialog that the user cannot close; close() removes it wherever it
// stands, and does nothing once it is gone.
class BusyDialog {
 public:
  static BusyDialog show(QWidget *context, const QString &title, const QString &message);
  void close() const;
  bool isActive() const { return route_ && route_->isActive(); }
  OverlayRoute *route() const { return route_; }

 private:
  QPointer<OverlayRoute> route_;
};

// The job outlived runWithBusy's limit: the busy dialog is gone, the job runs on.
struct BusyTimeout : std::runtime_error {
  BusyTimeout() : std::runtime_error("busy job outlived its limit") {}
};

// Runs `job()` under a busy dialog and answers its result, or rethrows its
// error, after the dialog is removed. `limit` bounds how long the dialog may
// stay: past it the dialog goes and BusyTimeout is thrown while the job runs
// on. Each job should end well within its limit on its own.
template <typename F, typename Task = std::invoke_result_t<F>>
Task runWithBusy(QWidget *context, QString title, F job, QString message, Millis limit);

// ---------------------------------------------------------------- templates

QCoro::Task<OverlayRoute::Outcome> showDialogRoute(QWidget *context, OverlayRoute *route);
OverlayRoute *makeGlassDialogRoute(bool barrierDismissible);

template <typename T>
QCoro::Task<std::optional<T>> showGlassDialog(QWidget *context, std::function<QWidget *(RouteHandle<T>)> builder,
                                              bool barrierDismissible) {
  OverlayRoute *route = makeGlassDialogRoute(barrierDismissible);
  route->setContent(builder(RouteHandle<T>(route)));
  const OverlayRoute::Outcome outcome = co_await showDialogRoute(context, route);
  co_return outcomeAs<T>(outcome);
}

namespace detail {
template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
  using type = T;
};
}  // namespace detail

template <typename F, typename Task>
Task runWithBusy(QWidget *context, QString title, F job, QString message, Millis limit) {
  using T = typename detail::TaskValue<Task>::type;
  const BusyDialog busy = BusyDialog::show(context, title, message);
  try {
    if constexpr (std::is_void_v<T>) {
      const bool done = co_await withTimeout(job(), limit);
      busy.close();
      if (!done) throw BusyTimeout();
    } else {
      std::optional<T> value = co_await withTimeout(job(), limit);
      busy.close();
      if (!value) throw BusyTimeout();
      co_return std::move(*value);
    }
  } catch (...) {
    busy.close();
    throw;
  }
}

}  // namespace quillon
