// The plan reminder (at most once a day per kind of alert) and the dialog that
// explains a connection refused because the plan is used up or expired. Both
// are opened by the home screen with itself as context.
//
//   bool shown = co_await PlanAlertDialog::maybeShow(this, [this] { renew(); }, status);
//   co_await PlanAlertDialog::showBlocked(this, {}, status);   // no renew button
#pragma once

#include "airport_api.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace quillon {

class PlanAlertDialog {
 public:
  PlanAlertDialog() = delete;

  // True when a reminder was shown and has closed. Does nothing (false) for
  // no alert, while another reminder runs, when this alert was shown today or
  // when the context went away before the dialog.
  static QCoro::Task<bool> maybeShow(QWidget *context, std::function<void()> renew, PlanStatus status);
  // Completes when the dialog has closed, or at once while another one is open.
  static QCoro::Task<> showBlocked(QWidget *context, std::function<void()> renew, PlanStatus status);

  // Used up, or expired by a clock that was checked: the reminder only closes
  // through its buttons.
  static bool isBlocking(const PlanStatus &status);
  static QString _title(const PlanStatus &status);
  static QString _body(const PlanStatus &status);
  // "2026-03-07" in local time.
  static QString _date(qint64 expiry);
  static bool reminderRunning();
  static bool blockedRunning();

 private:
  static QCoro::Task<bool> _maybeShowLocked(QPointer<QWidget> context, std::function<void()> renew, PlanStatus status);
  static QCoro::Task<> _showBlockedLocked(QPointer<QWidget> context, std::function<void()> renew, PlanStatus status);
  static QCoro::Task<bool> alreadyShownToday(const PlanStatus &status, QDateTime now);
  static QCoro::Task<> markShownToday(const PlanStatus &status, QDateTime now);
};

}  // namespace quillon
