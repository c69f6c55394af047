// The panel's account, shop, notice and version calls, decoded into records.
//
//   std::optional<QList<Plan>> plans = co_await V2Board::fetchPlansOrNull();
//   OrderCreation made = co_await V2Board::createOrder(planId, u"month_price"_s, coupon);
//   CheckoutResult r = co_await V2Board::checkout(*tradeNo, methodId);
//
// Nothing here raises for transport or panel trouble: none, an empty list,
// false or a failure text, with one diagnostic line per shop call.
#pragma once

#include "model_text.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace quillon {

struct Plan {
  // Longer names are cut: a card shows two lines of it.
  static constexpr qsizetype kNameMaxChars = 120;
  qint64 id = 0;
  QString name;
  QString content;
  std::optional<qint64> transferEnable;  // GB
  std::vector<std::pair<QString, qint64>> prices;  // period key -> cents, in the fixed period order
  std::optional<qint64> resetTrafficMethod;
  static Plan fromJson(const Json &j);
};

struct Order {
  QString tradeNo;
  QString planName;
  std::optional<qint64> totalAmount;  // cents
  qint64 status = 0;                  // 0 unpaid, 1 activating, 2 cancelled, 3 completed
  QString period;
  std::optional<qint64> createdAt;
  std::optional<qint64> planId;
  static Order fromJson(const Json &j);
  QString statusText() const;
};

struct UserInfo {
  QString email;
  std::optional<qint64> balance;
  std::optional<qint64> planId;
  static UserInfo fromJson(const Json &j);
};

struct Notice {
  // What a notice keeps: a title for one line, the content up to what is
  // read (past 30000 it is never rendered as Markdown anyway), and its text.
  static constexpr qsizetype kTitleMaxChars = 200;
  static constexpr qsizetype kContentMaxChars = 32 * 1024;
  static constexpr qsizetype kTextMaxChars = 4000;
  QString title;
  QString text;     // plain text of the content
  QString content;  // as the panel sent it, trimmed
  static Notice fromJson(const Json &j);
};

struct OrderCreation {
  std::optional<QString> tradeNo;
  QString message;  // the panel's, when it refused
  // No trade number, yet the panel may hold the order: no answer came after
  // the request may have reached it, a page came, or a success (2xx, data
  // neither false nor 0) without a number to read. The new order is looked
  // for among the unpaid ones.
  bool maybeMade = false;
};

enum class CheckoutKind { paid, url, scheme, qr, failed };
QString checkoutKindName(CheckoutKind kind);

struct CheckoutResult {
  CheckoutKind kind = CheckoutKind::failed;
  qint64 type = -999;
  QString url;
  QString message;
  QString tail;  // what the answer's data looked like, for the log
  // No JSON answer came (none at all, or a page) after the request may have
  // reached the panel: the payment may have gone through all the same, so the
  // order's status is asked before anything else.
  bool answerLost = false;
  static CheckoutResult fromJson(const std::optional<Json> &answer, int status);
  static QString _tail(const Json &answer);
};

// Raised when this app changed the account's orders: an order made, paid
// (from the balance too) or cancelled. Pages that show orders or the balance
// follow it.
class OrdersChangedSignal : public QObject {
  Q_OBJECT
 public:
  void raise();

 Q_SIGNALS:
  void changed();
};

class V2Board {
 public:
  V2Board() = delete;
  static constexpr qint64 kOrdersCacheMs = 90000;

  static QCoro::Task<std::optional<UserInfo>> userInfo(bool background = false);
  static QCoro::Task<std::optional<QList<Plan>>> fetchPlansOrNull();
  static QCoro::Task<std::optional<QList<Order>>> fetchOrdersOrNull(bool force = false);
  static QCoro::Task<QList<Order>> fetchOrders();
  static QCoro::Task<QList<Order>> pendingOrders();
  static QCoro::Task<std::optional<qint64>> orderStatus(QString tradeNo);
  static QCoro::Task<QList<Json>> paymentMethods();
  // Only a text or an integer counts as a trade number.
  static QCoro::Task<OrderCreation> createOrder(qint64 planId, QString period, QString couponCode);
  static QCoro::Task<CheckoutResult> checkout(QString tradeNo, QString method);
  static QCoro::Task<std::pair<bool, QString>> checkCoupon(QString code, qint64 planId, QString period);
  static QCoro::Task<bool> cancelOrder(QString tradeNo);
  static QCoro::Task<QString> lastPeriodOfPlan(qint64 planId);
  static QString pickLastPeriod(const QList<Order> &orders, qint64 planId);
  static QCoro::Task<QList<Notice>> fetchNotices();
  // (version, download URL); the URL carries the token and is never logged.
  static QCoro::Task<std::pair<QString, QString>> appVersion(QString token);

  static std::optional<qint64> _asInt(const Json &value);
  static QString _head60(const QString &text);
  static QString _couponText(const Json &data);
  static OrdersChangedSignal &ordersChanged();
  static void resetForTesting();
};

std::optional<qint64> centsOrNull(const Json &value, const QString &field);
QString yuanText(qint64 cents);
QString htmlToPlainText(const QString &html);

}  // namespace quillon
