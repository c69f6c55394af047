// The shop's purchase and payment dialogs: the confirmation sheet with its
// coupon check, order creation with the unpaid-order conflict, the payment
// method sheet (at most three attempts), opening the payment, the paid dialog
// and the session refresh after a payment.
//
//   co_await PurchaseFlow::buy(page, u"month_price"_s, plan, message);
//   co_await PurchaseFlow::payOrder(page, message, tradeNo);   // orders page
//
// Every step checks that `context` still exists and ends quietly when it is
// gone. Panel trouble reaches the user through `message`.
#pragma once

#include "core/clock.h"
#include "model_text.h"
#include "services/v2board.h"
#include "shell_types.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class PurchaseFlow {
 public:
  PurchaseFlow() = delete;

  static constexpr Millis kStatusLimit{3000};
  static constexpr Millis kRetryPause{1200};
  static constexpr Millis kReorderLimit{90000};
  static constexpr Millis kFindOrderLimit{30000};
  // A payment whose answer was lost (none, or a page): its order's status is
  // asked again and again, each ask given kLostAnswerStatusLimit and the next
  // one kLostAnswerPoll after it, until the status is known or
  // kLostAnswerWatch has passed. A minute is twice what the gateway gives one
  // request a person waits for, room for a panel or a proxy that takes its
  // time, and still what one looking at the page waits; 3 s apart keeps the
  // notice that the outcome is not known (a 3 s message) on screen, and asks
  // the panel no more than a score of light reads.
  static constexpr Millis kLostAnswerStatusLimit{10000};
  static constexpr Millis kLostAnswerPoll{3000};
  static constexpr Millis kLostAnswerWatch{60000};
  static constexpr int kMaxAttempts = 3;

  static QCoro::Task<> buy(QPointer<QWidget> context, QString period, Plan plan, PageMessage message);
  static QCoro::Task<> payOrder(QPointer<QWidget> context, PageMessage message, QString tradeNo);
  // The chosen method's id, or none (dismissed).
  static QCoro::Task<std::optional<QString>> pickPaymentMethod(QPointer<QWidget> context, QList<Json> methods,
                                                               QSet<QString> tried, QString title);
  static QCoro::Task<> openPayment(QPointer<QWidget> context, QString url, PageMessage message);
  // Opens a link the allow-list accepts with the system; false otherwise.
  static QCoro::Task<bool> launchExternal(QString url);
  // https, http on one of the panel's own bases, and the payment apps'
  // schemes; nothing else leaves the app (a forged checkout answer could
  // otherwise open file:, smb: or any app's scheme).
  static bool linkAllowed(const QString &url);
  static QCoro::Task<int> cancelPendingOrders();
  // Cancels the order that blocks a new one (by name, else every pending one).
  static QCoro::Task<> cancelPendingOrdersBlocking();

  // The order last created or found unpaid, within the account it belongs to.
  static std::optional<QString> lastTradeNo();
  static void setLastTradeNo(const QString &tradeNo);
  static void clearLastTradeNo();

  static bool _isPendingConflict(const QString &message);
  // The newest order by creation time (none counts as 0).
  static std::optional<QString> _newestTradeNo(const QList<Order> &orders);
  // Refreshes the session 2, 4 and 8 s apart until it shows a usable plan.
  static QCoro::Task<> _refreshAfterPaid();
  static QCoro::Task<std::optional<QString>> _confirmOrder(QPointer<QWidget> context, Plan plan, QString period);
  static QCoro::Task<> _showPaidDialog(QPointer<QWidget> context);

  static void resetForTesting();

 private:
  static QCoro::Task<std::optional<bool>> _askCancelPending(QPointer<QWidget> context);
  static QCoro::Task<> _cancelBlockingOrder();
  // The account's unpaid orders, read under the busy dialog; none when they
  // cannot be read within kFindOrderLimit.
  static QCoro::Task<QList<Order>> _findPendingOrders(QPointer<QWidget> context);
  static QCoro::Task<> _resumePendingPayment(QPointer<QWidget> context, PageMessage message);
  // An order the panel may have made without a trade number coming back:
  // the newest unpaid order of that plan and period is paid, else the user is
  // told it is kept in Orders.
  static QCoro::Task<> _payOrderMaybeMade(QPointer<QWidget> context, PageMessage message, qint64 planId,
                                          QString period);
  // The order's status after a payment whose answer was lost: asked until
  // known or kLostAnswerWatch has passed, telling the user meanwhile that the
  // outcome is not known. None when it stayed unknown.
  static QCoro::Task<std::optional<qint64>> _statusAfterLostAnswer(QPointer<QWidget> context, PageMessage message,
                                                                   QString tradeNo);
};

// A method's id and name as the sheet shows them.
QString paymentMethodId(const Json &method);
QString paymentMethodName(const Json &method);

// The plan's price for a period in cents; 0 when it has none.
qint64 planPrice(const Plan &plan, const QString &period);
// "name  ·  period label" (the key itself when it has no label).
QString planPeriodLine(const Plan &plan, const QString &period);

// A row of the plan and period (at most two lines) with the price beside it in
// large accent type; the confirmation sheet and the renew dialog show it.
QWidget *planPriceRow(const Plan &plan, const QString &period, QWidget *parent = nullptr);

}  // namespace quillon
