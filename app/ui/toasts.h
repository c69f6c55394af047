// A page's short messages: a controller that holds the current message and
// hides it after 3 s (5 s for an error), and the bar that shows it over the
// page, clear of the shell's bottom bar. No animation.
//
//   toasts_ = new ToastController([this] { toastBar_->setMessage(toasts_->current()); });
//   toastBar_ = new ToastBar(this);                 // a child of the page, over its content
//   toasts_->show(L()->shopOrderCancelled(), ToastKind::success);
//   ~Page: toasts_->dispose();
#pragma once

#include "core/clock.h"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class TextView;

enum class ToastKind { info, success, error };

struct ToastMsg {
  QString text;
  ToastKind kind = ToastKind::info;
  bool operator==(const ToastMsg &) const = default;
};

class ToastController {
 public:
  static constexpr Millis kShort{3000};
  static constexpr Millis kLong{5000};  // errors

  explicit ToastController(std::function<void()> onChange);
  ~ToastController();
  ToastController(const ToastController &) = delete;
  ToastController &operator=(const ToastController &) = delete;

  // Replaces the current message and restarts the full time.
  void show(const QString &text, ToastKind kind);
  // Stops the timer; the change callback is not called again.
  void dispose();

  const std::optional<ToastMsg> &current() const { return current_; }
  bool hasPendingTimer() const { return timer_ != 0; }

 private:
  void cancelTimer();

  std::function<void()> onChange_;
  std::optional<ToastMsg> current_;
  Clock *clock_ = nullptr;
  Clock::TimerId timer_ = 0;
};

// Where a message `height` high goes over `area` (window coordinates): 16 px
// from its sides and `clearance` + 10 px above its bottom, moved above (or
// else below) `avoid`, the control that raised it, when it would cover it.
QRect placeMessage(const QRect &area, int height, qreal clearance, const QRect &avoid);
// The control the user just used in `window`, in window coordinates: the
// keyboard focus when it is a control rather than a page; none otherwise.
QRect raiserIn(const QWidget *window);
// The part of `widget` that its parents leave in view, in `window`'s coordinates.
QRect shownRectIn(const QWidget *window, const QWidget *widget);

// The bar over a page: 16 px from its sides and B + 10 px above its bottom,
// where B clears the shell's bottom bar when one is shown. While it shows it
// stands in the window above every dialog and sheet, off the control that
// raised its message.
class ToastBar : public QWidget {
  Q_OBJECT
 public:
  explicit ToastBar(QWidget *page);

  void setMessage(const std::optional<ToastMsg> &message);
  std::optional<ToastMsg> message() const { return message_; }

  // B: the bottom inset, or 64 plus (the inset less 8 when above 0) with a bottom bar.
  static qreal bottomClearance(bool bottomBar, qreal bottomInset);
  // The window's bottom safe-area inset: its "quillonSafeAreaBottom" property, 0 without.
  static qreal bottomInsetOf(const QWidget *view);
  // The bar's rectangle on a page of `pageSize`, in the page's coordinates.
  QRect placeFor(QSize pageSize) const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void place();

  void follow(QWidget *window);

  QPointer<QWidget> page_;
  QPointer<QWidget> window_;  // the window it stands in while it shows
  QRect raiser_;              // the control that raised the message, in the window
  std::optional<ToastMsg> message_;
  TextView *text_;
  QMetaObject::Connection chrome_;
};

}  // namespace quillon
