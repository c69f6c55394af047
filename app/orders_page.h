// The Orders tab (tab 4): the account's orders as the panel lists them, each
// with its plan, status, amount, creation time and trade number; an unpaid
// order can be cancelled (after a confirmation) or paid through the shared
// pay-order flow. It loads when created and then when asked: the refresh
// button, pulling the list, after a cancel and after a payment, and when the
// app made, paid or cancelled an order elsewhere (at once, or when next shown).
//
//   auto *orders = new OrdersPage();
//
// objectNames: orders-refresh, order:<trade no>, orderCancel:<trade no>,
// orderPay:<trade no>, ordersEmpty, ordersBanner, ordersSpinner.
#pragma once

#include "core/async.h"
#include "services/v2board.h"
#include "shell_types.h"
#include "ui/page_frame.h"
#include "ui/tokens.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

namespace quillon {

class OrdersList;

// "2024-03-05 09:07" in local time; "" for none or 0.
QString orderDate(std::optional<qint64> epochSeconds);
// The tone of a status: warning, accent, soft ink, success; soft ink for any other.
Tone orderStatusTone(qint64 status);

// What an order's card shows.
struct OrderCardModel {
  QString plan;
  QString status;                 // statusText of the order
  qint64 statusCode = 0;
  std::optional<QString> amount;  // yuanText; none: shopAmountUnreadable is shown
  std::optional<QString> date;    // none: no clock line
  QString tradeNo;
  bool pending = false;           // cancel and pay are offered
  bool operator==(const OrderCardModel &) const = default;
};
OrderCardModel orderCardModel(const Order &order);

class OrdersPage : public PageFrame {
  Q_OBJECT
 public:
  // Pays an existing order; PurchaseFlow::payOrder unless a test replaces it.
  using Payer = std::function<QCoro::Task<>(QPointer<QWidget> context, PageMessage message, QString tradeNo)>;

  static constexpr int kWideFrom = 640;  // of the window's width

  explicit OrdersPage(QWidget *parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> cancel(Order order);
  QCoro::Task<> pay(Order order);

  bool isLoading() const { return loading_; }
  bool isFailed() const { return failed_; }
  bool isPaying() const { return paying_; }
  QString message() const { return message_; }
  const QList<Order> &orders() const { return orders_; }

  static void setPayer(Payer payer);
  static void resetForTesting();

 protected:
  bool showsSpinner() const override { return loading_; }
  void retranslate() override;

 private:
  QCoro::Task<> loadWith(bool force);
  // The loaded orders, or what stands in their place.
  void showLoaded();
  void rebuild();

  QList<Order> orders_;
  bool loading_ = true;
  bool failed_ = false;
  bool paying_ = false;
  bool cancelling_ = false;
  QString message_;
  Generation loads_;
  OrdersList *list_ = nullptr;
};

}  // namespace quillon
