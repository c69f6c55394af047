/*
 * Opens two dialogs about the user's plan: a reminder, and a notice that a connection was refused.
 * Each show call takes a running flag, held until its dialog has closed and the renew callback has
 * returned, so a second call during that time leaves at once. The reminder then asks the stored
 * settings whether it was shown today, marks the day and only afterwards opens. Texts and buttons
 * come from the status by shared helpers; a dialog closes with true for renew and false or nothing
 * otherwise, and renew is called after it has closed.
 */
#include "plan_alert_dialog.h"

#include "core/async.h"
#include "core/clock.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "store.h"
#include "ui/glass_dialog.h"
#include "ui/text.h"

#include <QVBoxLayout>

namespace quillon {

namespace {

// One flag per dialog, so a reminder does not keep the blocked notice from opening. They are plain
// bools without a lock, so both entries belong on the GUI thread.
bool g_reminderRunning = false;
bool g_blockedRunning = false;

// Set for the life of one operation, cleared on every way out.
class FlagHold {
 public:
  explicit FlagHold(bool &flag) : flag_(flag) { flag_ = true; }
  ~FlagHold() { flag_ = false; }
  // A copy would clear the flag at its own end, while the operation still runs.
  FlagHold(const FlagHold &) = delete;
  FlagHold &operator=(const FlagHold &) = delete;

 private:
  bool &flag_;
};

TextView *smallLine(const QString &text, const QString &name) {
  auto *line = new TextView(text, TextStyle{12, 400, 0, 0, paletteTone(&AppPalette::inkSoft)});
  line->setObjectName(name);
  return line;
}

QString usageLine(const PlanStatus &s) { return L()->planAlertUsage(formatPlanGb(s.used), formatPlanGb(s.total)); }

// The body, then the usage and expiry lines the status calls for.
QWidget *content(const QString &body, const PlanStatus &s, bool withExpiry) {
  auto *box = new QWidget();
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  TextView *bodyText = GlassDialog::text(body);
  bodyText->setObjectName(QStringLiteral("planAlertBody"));
  column->addWidget(bodyText);
  // The gap is added only when a line follows it. A total of 0 has no usage line.
  if (s.total > 0 || withExpiry) column->addSpacing(12);
  if (s.total > 0) column->addWidget(smallLine(usageLine(s), QStringLiteral("planAlertUsage")));
  if (withExpiry) {
    if (s.total > 0) column->addSpacing(4);
    // expiredAt is read without a test: withExpiry may be true only for a status with a date,
    // which _maybeShowLocked checks through expiryKind.
    column->addWidget(
        smallLine(L()->planAlertExpireAt(PlanAlertDialog::_date(*s.expiredAt)), QStringLiteral("planAlertExpireAt")));
  }
  return box;
}

QList<QWidget *> actions(RouteHandle<bool> h, const QString &closeLabel, bool withRenew) {
  // The close button comes first; the two names are set by position, so the order of the list
  // matters.
  QList<QWidget *> out{new GlassDialogAction(closeLabel, [h] { h.close(false); })};
  out.first()->setObjectName(QStringLiteral("planAlertClose"));
  if (withRenew) {
    out.append(new GlassDialogAction(L()->planAlertRenew(), [h] { h.close(true); }, {.primary = true}));
    out.last()->setObjectName(QStringLiteral("planAlertRenew"));
  }
  return out;
}

}  // namespace

bool PlanAlertDialog::reminderRunning() { return g_reminderRunning; }
bool PlanAlertDialog::blockedRunning() { return g_blockedRunning; }

bool PlanAlertDialog::isBlocking(const PlanStatus &s) {
  // An expiry seen by an unconfirmed clock does not block, because the clock may be wrong and the
  // plan still valid.
  return s.alert == PlanAlert::trafficExhausted || (s.alert == PlanAlert::expired && s.clockTrusted);
}

QString PlanAlertDialog::_title(const PlanStatus &s) {
  switch (s.alert) {
    case PlanAlert::trafficExhausted: return L()->planAlertTitleExhausted();
    case PlanAlert::expired: return s.clockTrusted ? L()->planAlertTitleExpired() : L()->planAlertTitleMaybeExpired();
    case PlanAlert::trafficLow: return L()->planAlertTitleTrafficLow();
    case PlanAlert::expiringSoon:
      return s.clockTrusted ? L()->planAlertTitleExpiring() : L()->planAlertTitleMaybeExpiring();
    case PlanAlert::none: break;
  }
  return {};
}

QString PlanAlertDialog::_body(const PlanStatus &s) {
  switch (s.alert) {
    case PlanAlert::trafficExhausted: return L()->planAlertBodyExhausted();
    case PlanAlert::expired: return s.clockTrusted ? L()->planAlertBodyExpired() : L()->planAlertBodyMaybeExpired();
    case PlanAlert::trafficLow: return L()->planAlertBodyTrafficLow(formatPlanGb(s.remaining().value_or(0)));
    case PlanAlert::expiringSoon:
      // The clock is tested first: a count of days from an unconfirmed clock would not be worth
      // naming. With 3 days left the text names 3; with 0 or no count it says today.
      if (!s.clockTrusted) return L()->planAlertBodyMaybeExpiring();
      if (s.daysLeft && *s.daysLeft > 0) return L()->planAlertBodyExpiring(*s.daysLeft);
      return L()->planAlertBodyExpiringToday();
    case PlanAlert::none: break;
  }
  return {};
}

QString PlanAlertDialog::_date(qint64 expiry) {
  return QDateTime::fromSecsSinceEpoch(expiry).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

QCoro::Task<bool> PlanAlertDialog::maybeShow(QWidget *context, std::function<void()> renew, PlanStatus status) {
  // Nothing is awaited between this test and the hold, so two calls on one thread cannot both
  // pass.
  if (status.alert == PlanAlert::none || g_reminderRunning) co_return false;
  const FlagHold hold(g_reminderRunning);
  co_return co_await _maybeShowLocked(QPointer<QWidget>(context), std::move(renew), status);
}

QCoro::Task<bool> PlanAlertDialog::alreadyShownToday(const PlanStatus &status, QDateTime now) {
  const std::shared_ptr<PrefsBackend> prefs = Store::backend();
  co_await prefs->ready();
  const QVariant stored = co_await prefs->value(pref::planAlertShown.toString());
  co_return stored.isValid() && stored.toString() == status.dayKey(now);
}

QCoro::Task<> PlanAlertDialog::markShownToday(const PlanStatus &status, QDateTime now) {
  const std::shared_ptr<PrefsBackend> prefs = Store::backend();
  co_await prefs->ready();
  co_await prefs->setValue(pref::planAlertShown.toString(), status.dayKey(now));
}

QCoro::Task<bool> PlanAlertDialog::_maybeShowLocked(QPointer<QWidget> context, std::function<void()> renew,
                                                    PlanStatus s) {
  // Read once, so the test and the mark use the same day even when midnight falls between them.
  const QDateTime now = Clock::current().wallTime().toLocalTime();
  const QString name = planAlertName(s.alert);
  if (co_await alreadyShownToday(s, now)) {
    DiagLog::add(QStringLiteral("套餐提醒: ") + name + QStringLiteral(" 今天已经提醒过,不重复弹"));
    co_return false;
  }
  // The context may be gone after a wait. Leaving here keeps the day unmarked, so the reminder can
  // still come later that day.
  if (!context) co_return false;
  // Marked before the dialog, so the day counts as reminded whichever way it closes.
  co_await markShownToday(s, now);
  if (!context) co_return false;

  QString line = QStringLiteral("套餐提醒: 弹窗 ") + name;
  if (!s.clockTrusted) line += QStringLiteral("(时钟未确认)");
  line += QStringLiteral("(已用 ") + formatPlanGb(s.used) + u'/' + formatPlanGb(s.total);
  if (s.clockTrusted && s.daysLeft)
    line += QStringLiteral(",剩 ") + QString::number(*s.daysLeft) + QStringLiteral(" 天");
  line += u')';
  DiagLog::add(line);

  // A traffic reminder under an unconfirmed clock shows no date; a reminder about the expiry
  // itself shows it either way.
  const bool withExpiry = expiryKind(s.expiredAt) == ExpiryKind::date &&
                          (s.clockTrusted || s.alert == PlanAlert::expired || s.alert == PlanAlert::expiringSoon);
  const bool withRenew = static_cast<bool>(renew);
  const std::function<QWidget *(RouteHandle<bool>)> builder = [s, withExpiry, withRenew](RouteHandle<bool> h) {
    auto *dialog =
        new GlassDialog(_title(s), content(_body(s), s, withExpiry), actions(h, L()->planAlertNotToday(), withRenew));
    dialog->setObjectName(QStringLiteral("planAlertDialog"));
    return dialog;
  };
  // A blocking status passes false, so the dialog closes only through its buttons. Closed
  // otherwise, it gives no value, which counts as not renewing.
  const std::optional<bool> choice = co_await showGlassDialog<bool>(context, builder, !isBlocking(s));
  if (choice.value_or(false) && renew) renew();
  co_return true;
}

QCoro::Task<> PlanAlertDialog::showBlocked(QWidget *context, std::function<void()> renew, PlanStatus status) {
  if (g_blockedRunning) co_return;
  const FlagHold hold(g_blockedRunning);
  co_await _showBlockedLocked(QPointer<QWidget>(context), std::move(renew), status);
}

QCoro::Task<> PlanAlertDialog::_showBlockedLocked(QPointer<QWidget> context, std::function<void()> renew,
                                                  PlanStatus s) {
  const bool expired = s.alert == PlanAlert::expired;
  DiagLog::add(QStringLiteral("套餐提醒: 连接被拦,弹说明框 ") + planAlertName(s.alert));
  if (!context) co_return;
  const bool withRenew = static_cast<bool>(renew);
  const std::function<QWidget *(RouteHandle<bool>)> builder = [s, expired, withRenew](RouteHandle<bool> h) {
    // A status other than expired gets the used-up text, so the caller must pass one of these two.
    auto *dialog = new GlassDialog(expired ? L()->planAlertTitleExpired() : L()->planAlertTitleExhausted(),
                                   content(expired ? L()->planBlockExpired() : L()->planBlockExhausted(), s, false),
                                   actions(h, L()->confirm(), withRenew));
    dialog->setObjectName(QStringLiteral("planBlockedDialog"));
    return dialog;
  };
  const std::optional<bool> choice = co_await showGlassDialog<bool>(context, builder, false);
  if (choice.value_or(false) && renew) renew();
}

}  // namespace quillon
