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

// The bar over a page: 16 px from its sides and B + 10 px above its bottom,
// where B clears the shell's bottom bar when one is shown.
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
  // The bar's rectangle on a page of `pageSize`.
  QRect placeFor(QSize pageSize) const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void place();

  QPointer<QWidget> page_;
  std::optional<ToastMsg> message_;
  TextView *text_;
  QMetaObject::Connection chrome_;
};

}  // namespace quillon
