/*
 * Takes a chosen plan and period from confirmation to payment. buy() shows the confirmation sheet,
 * creates the order, deals with an older unpaid order that stands in the way, and passes the order
 * number to payOrder(). payOrder() checks the order's status, lets the user pick a method and acts
 * on the checkout's answer, trying another method after a failure. The last order number is shared
 * through lastTrade() and bound to the account that made it. Steps that wait check that the
 * calling widget still exists before they go on. Where an outcome is unknown, the code looks the
 * order up and does not assume failure, because a blind repeat could charge twice.
 */
#include "purchase_flow.h"

#include "airport_api.h"
#include "airport_gateway.h"
#include "core/async.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "store.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/icons.h"
#include "ui/sheet_rows.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "website_entry.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>

namespace quillon {

using namespace std::chrono_literals;

namespace {

// An order number with the account epoch it was stored in. lastTradeNo() compares the epochs, so a
// number does not carry over to another account.
struct LastTrade {
  QString tradeNo;
  Store::Epoch epoch = 0;
};

std::optional<LastTrade> &lastTrade() {
  static std::optional<LastTrade> t;
  return t;
}

bool alive(const QPointer<QWidget> &context) { return !context.isNull(); }

// Stays silent when the widget is gone or no message function was given, so callers can report
// without testing first.
void tell(const QPointer<QWidget> &context, const PageMessage &message, const QString &text, MessageFlags flags = {}) {
  if (alive(context) && message) message(text, flags);
}
void info(const QPointer<QWidget> &c, const PageMessage &m, const QString &t) { tell(c, m, t); }
void error(const QPointer<QWidget> &c, const PageMessage &m, const QString &t) { tell(c, m, t, {.error = true}); }
void success(const QPointer<QWidget> &c, const PageMessage &m, const QString &t) { tell(c, m, t, {.success = true}); }

// An order being opened, cancelled or in a state of no known code needs no
// payment: says so and answers true. Unpaid, done and unknown stay unsaid.
bool toldOrderSettled(const QPointer<QWidget> &c, const PageMessage &m, std::optional<qint64> status) {
  // An empty optional equals no number, so an unknown status passes both tests and ends in false,
  // as 0 and 3 do.
  if (status == 1) {
    success(c, m, L()->shopOrderActivating());
    return true;
  }
  if (status && *status != 0 && *status != 3) {
    error(c, m, L()->shopOrderCanceledReorder());
    return true;
  }
  return false;
}

// Payment apps a checkout may hand over to.
constexpr std::array<QStringView, 7> kPaymentSchemes = {u"alipays", u"alipay", u"weixin", u"wechat",
                                                        u"mqqapi",  u"upwrp",  u"paypal"};

// A port that is not written counts as the scheme's default, so an http address with port 80
// spelled out matches the same host without it. Scheme and host are compared without regard to
// case.
bool sameOrigin(const QUrl &a, const QUrl &b) {
  return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
         a.port(a.scheme().toLower() == u"https" ? 443 : 80) == b.port(b.scheme().toLower() == u"https" ? 443 : 80);
}

// The confirmation sheet's content.
class ConfirmSheet : public QWidget {
 public:
  ConfirmSheet(RouteHandle<QString> handle, Plan plan, QString period)
      : handle_(handle), plan_(std::move(plan)), period_(std::move(period)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(22, 20, 22, 20);
    column->setSpacing(14);
    column->addWidget(new TextView(L()->shopConfirmOrderTitle(), TextStyle{18, 800}, this));
    column->addWidget(planPriceRow(plan_, period_, this));

    auto *couponRow = new QHBoxLayout;
    couponRow->setSpacing(8);
    coupon_ = new QLineEdit(this);
    coupon_->setObjectName(QStringLiteral("coupon"));
    coupon_->setPlaceholderText(L()->shopCouponLabel());
    coupon_->setAccessibleName(L()->shopCouponLabel());
    couponRow->addWidget(coupon_, 1);
    verify_ = new TextButton(L()->shopVerify(), this);
    verify_->setObjectName(QStringLiteral("verify"));
    QObject::connect(verify_, &QAbstractButton::clicked, this, [this] { onVerify(); });
    couponRow->addWidget(verify_);
    column->addLayout(couponRow);

    couponMessage_ = new TextView(QString(), TextStyle{13, 500}, this);
    couponMessage_->setObjectName(QStringLiteral("couponMessage"));
    couponMessage_->hide();
    column->addWidget(couponMessage_);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto *cancel = new TextButton(L()->cancel(), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel, &QAbstractButton::clicked, this, [this] { handle_.dismiss(); });
    auto *go = new FilledButton(L()->shopGoPay(), this);
    go->setObjectName(QStringLiteral("goPay"));
    // Closes with the code as typed, checked or not. An empty string means an order without a
    // coupon, which differs from a dismissed sheet: buy() goes on with the first and stops when
    // there is no value.
    QObject::connect(go, &QAbstractButton::clicked, this, [this] { handle_.close(text::trimmed(coupon_->text())); });
    buttons->addWidget(cancel, 1);
    buttons->addWidget(go, 2);
    column->addLayout(buttons);
  }

 private:
  // checking_ and the disabled button keep a second check from starting while one is waiting. The
  // old verdict is hidden, since it belonged to an earlier code.
  void onVerify() {
    const QString code = text::trimmed(coupon_->text());
    if (code.isEmpty() || checking_) return;
    checking_ = true;
    verify_->setText(L()->shopVerifying());
    verify_->setEnabled(false);
    couponMessage_->hide();
    spawn(check(code));
  }
  // The code is taken by value, so the coroutine keeps its own copy however the field is edited
  // meanwhile.
  QCoro::Task<> check(QString code) {
    const std::pair<bool, QString> answer = co_await guarded(this, V2Board::checkCoupon(code, plan_.id, period_));
    const bool valid = answer.first;
    const QString &text = answer.second;
    checking_ = false;
    verify_->setText(L()->shopVerify());
    verify_->setEnabled(true);
    couponMessage_->setText(text);
    couponMessage_->setStyle(TextStyle{13, 500, 0, 0, valid ? Tone(kGood) : Tone(kDanger)});
    couponMessage_->setVisible(!text.isEmpty());
  }

  RouteHandle<QString> handle_;
  Plan plan_;
  QString period_;
  QLineEdit *coupon_;
  TextButton *verify_;
  TextView *couponMessage_;
  bool checking_ = false;
};

// A 40 px disc in the good colour's tint with a check mark.
class PaidBadge : public QWidget {
 public:
  explicit PaidBadge(QWidget *parent) : QWidget(parent) { setFixedSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = kGood();
    tint.setAlphaF(0.16);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(rect());
    IconPainter::paint(p, QRectF(9, 9, 22, 22), icons::check, kGood());
  }
};

// A method that was already tried stays in the list, greyed and with a note. It gets no tap
// handler and is disabled, so it cannot be chosen twice for one order.
QWidget *methodRow(const Json &method, bool tried, const std::function<void()> &onTap, QWidget *parent) {
  auto *row = new GlassTappable(parent);
  row->setObjectName(paymentMethodId(method));
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(14, 12, 14, 12);
  line->setSpacing(12);
  line->addWidget(new IconView(icons::wallet, 22, tried ? Tone(kInkFaint) : Tone(kAccent), row), 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(
      new TextView(paymentMethodName(method), TextStyle{15, 600, 0, 0, tried ? Tone(kInkFaint) : kInk}, row));
  if (tried) texts->addWidget(new TextView(L()->shopMethodFailedJustNow(), TextStyle{12, 500, 0, 0, kDanger}, row));
  line->addLayout(texts, 1);
  if (!tried) row->setOnTap(onTap);
  row->setEnabled(!tried);
  return row;
}

// A function with value parameters, not a lambda: they live in the coroutine's own frame, so the
// work can carry on after the caller has stopped waiting for it.
QCoro::Task<OrderCreation> cancelAndReorder(qint64 planId, QString period, QString coupon) {
  co_await PurchaseFlow::cancelPendingOrdersBlocking();
  co_return co_await V2Board::createOrder(planId, period, coupon);
}

}  // namespace

// ---------------------------------------------------------------- helpers

QString paymentMethodId(const Json &method) {
  // Something that is not an object, or has no id, gives an empty string. A numeric id becomes
  // text, so ids of both kinds can be kept in the set of tried methods and compared there.
  if (!method.is_object()) return {};
  const auto it = method.find("id");
  if (it == method.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return text::jsonText(*it);
}

QString paymentMethodName(const Json &method) {
  if (method.is_object()) {
    const auto it = method.find("name");
    if (it != method.end() && !it->is_null()) {
      return it->is_string() ? QString::fromStdString(it->get<std::string>()) : text::jsonText(*it);
    }
  }
  return L()->shopPaymentFallbackName();
}

// Answers 0 for a period the plan does not price, so a caller that must tell this from a price of
// 0 has to check beforehand.
qint64 planPrice(const Plan &plan, const QString &period) {
  for (const auto &[key, cents] : plan.prices)
    if (key == period) return cents;
  return 0;
}

QString planPeriodLine(const Plan &plan, const QString &period) {
  const QString label = periodLabel(period);
  // A period without a label is shown by its raw key, so the line does not end in nothing.
  return plan.name + QStringLiteral("  ·  ") + (label.isEmpty() ? period : label);
}

QWidget *planPriceRow(const Plan &plan, const QString &period, QWidget *parent) {
  auto *row = new QWidget(parent);
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto *name = new TextView(planPeriodLine(plan, period), TextStyle{15, 600, 0, 1.4}, row);
  name->setMaxLines(2);
  line->addWidget(name, 1, Qt::AlignVCenter);
  auto *price = new TextView(yuanText(planPrice(plan, period)), TextStyle{26, 800, 0, 0, kAccent}, row);
  price->setObjectName(QStringLiteral("price"));
  line->addWidget(price, 0, Qt::AlignVCenter);
  return row;
}

// ---------------------------------------------------------------- last order

std::optional<QString> PurchaseFlow::lastTradeNo() {
  const std::optional<LastTrade> &t = lastTrade();
  // A number stored under another account epoch is treated as absent, though it stays in the slot
  // until it is replaced or cleared.
  if (!t || t->epoch != Store::accountEpoch()) return std::nullopt;
  return t->tradeNo;
}

void PurchaseFlow::setLastTradeNo(const QString &tradeNo) { lastTrade() = LastTrade{tradeNo, Store::accountEpoch()}; }

void PurchaseFlow::clearLastTradeNo() { lastTrade().reset(); }

void PurchaseFlow::resetForTesting() { lastTrade().reset(); }

// ---------------------------------------------------------------- links

bool PurchaseFlow::linkAllowed(const QString &url) {
  // Strict parsing refuses malformed text that the tolerant mode would repair. Relative addresses
  // are refused too, as they have no scheme to judge by.
  const QUrl parsed(text::trimmed(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return false;
  const QString scheme = parsed.scheme().toLower();
  if (scheme == u"https") return !parsed.host().isEmpty();
  if (scheme == u"http") {
    if (parsed.host().isEmpty()) return false;
    // Plain http is accepted for the gateway's own bases alone, matched on scheme, host and port.
    // The list is read at each call, so a change of bases counts at once.
    const QStringList bases = AirportGateway::instance().bases();
    return std::any_of(bases.begin(), bases.end(), [&](const QString &b) { return sameOrigin(parsed, QUrl(b)); });
  }
  return std::find(kPaymentSchemes.begin(), kPaymentSchemes.end(), QStringView(scheme)) != kPaymentSchemes.end();
}

QCoro::Task<bool> PurchaseFlow::launchExternal(QString url) {
  if (!linkAllowed(url)) {
    // The log gets the scheme and not the link itself.
    const QString scheme = QUrl(text::trimmed(url)).scheme().toLower();
    DiagLog::add(QStringLiteral("支付页: 拒绝打开 ") + (scheme.isEmpty() ? QStringLiteral("(无协议)") : scheme) +
                 QStringLiteral(" 链接"));
    co_return false;
  }
  // Trimmed in the same way as in linkAllowed(), so the text that was checked is the text that is
  // opened.
  co_return co_await WebsiteEntry::launchExternal(text::trimmed(url));
}

// ---------------------------------------------------------------- buying

bool PurchaseFlow::_isPendingConflict(const QString &message) {
  // Recognises the conflict by words in the panel's message: two ways of saying unpaid, and one
  // for an order being opened. A panel that words it differently ends in the general error of
  // buy().
  return message.contains(u"未付") || message.contains(u"未支付") || message.contains(u"开通中");
}

// A missing creation time counts as 0, and just a strictly later one replaces the candidate. With
// times 5, 9 and 9 the second order wins; with no times at all it is the first.
std::optional<QString> PurchaseFlow::_newestTradeNo(const QList<Order> &orders) {
  if (orders.isEmpty()) return std::nullopt;
  const Order *newest = &orders.first();
  for (const Order &o : orders)
    if (o.createdAt.value_or(0) > newest->createdAt.value_or(0)) newest = &o;
  return newest->tradeNo;
}

// The parameters are taken by value, because the coroutine outlives the call that started it and
// references could dangle across a co_await. The message function and the widget pointer are
// passed on to the payment steps in the same way.
QCoro::Task<> PurchaseFlow::buy(QPointer<QWidget> context, QString period, Plan plan, PageMessage message) {
  try {
    const std::optional<QString> coupon = co_await _confirmOrder(context, plan, period);
    if (!coupon || !alive(context)) co_return;
    info(context, message, L()->shopPlacingOrder());
    OrderCreation created = co_await V2Board::createOrder(plan.id, period, *coupon);
    // References into created, not copies: when the reorder below assigns a new result to created,
    // both names show the new number and message.
    std::optional<QString> &tradeNo = created.tradeNo;
    QString &panelMessage = created.message;
    if (!alive(context)) co_return;
    if ((!tradeNo || tradeNo->isEmpty()) && _isPendingConflict(panelMessage)) {
      const std::optional<bool> cancelOld = co_await _askCancelPending(context);
      if (!alive(context)) co_return;
      // Three answers: none means the dialog was closed and the old order stays, false means pay
      // the old order, true means cancel it and order again.
      if (!cancelOld) {
        info(context, message, L()->shopKeptOldOrder());
        co_return;
      }
      if (!*cancelOld) {
        co_await _resumePendingPayment(context, message);
        co_return;
      }
      try {
        const qint64 planId = plan.id;
        const QString coupon2 = *coupon;
        // Captures plain copies and not the widget, as the job may run on after the wait has
        // reached its limit.
        const auto job = [=] { return cancelAndReorder(planId, period, coupon2); };
        created =
            co_await runWithBusy(context.data(), L()->shopReordering(), job, L()->shopReorderingSub(), kReorderLimit);
      } catch (const std::exception &e) {
        // The wait ended, not the work: the cancel and the new order may
        // still land, so nothing is paid and nothing is called failed.
        DiagLog::add(QStringLiteral("下单: 取消旧单后重下没有结果: ") + QString::fromUtf8(e.what()));
        info(context, message, L()->shopOrderKeptInOrders());
        co_return;
      }
      if (!alive(context)) co_return;
    }
    if (tradeNo && !tradeNo->isEmpty()) {
      // Stored before paying, so that if the payment is broken off, a later conflict can be
      // resolved from this number without searching the orders.
      setLastTradeNo(*tradeNo);
      co_await payOrder(context, message, *tradeNo);
      co_return;
    }
    // No number came back, but the order may exist. It is looked up among the unpaid ones, because
    // placing it again could make a second order.
    if (created.maybeMade) {
      co_await _payOrderMaybeMade(context, message, plan.id, period);
      co_return;
    }
    error(context, message, panelMessage.isEmpty() ? L()->shopCreateOrderFailed() : panelMessage);
  } catch (const Cancelled &) {
  }
}

QCoro::Task<std::optional<QString>> PurchaseFlow::_confirmOrder(QPointer<QWidget> context, Plan plan, QString period) {
  if (!alive(context)) co_return std::nullopt;
  // Built apart from the co_await: GCC 12 destroys a capturing temporary there twice.
  const std::function<QWidget *(RouteHandle<QString>)> build = [plan, period](RouteHandle<QString> h) {
    return new ConfirmSheet(h, plan, period);
  };
  co_return co_await guarded(context.data(), showBottomSheet<QString>(context.data(), build));
}

QCoro::Task<std::optional<bool>> PurchaseFlow::_askCancelPending(QPointer<QWidget> context) {
  if (!alive(context)) co_return std::nullopt;
  const std::function<QWidget *(RouteHandle<bool>)> build = [](RouteHandle<bool> h) {
    return new GlassDialog(
        L()->shopPendingDialogTitle(), GlassDialog::text(L()->shopPendingDialogBody()),
        {new GlassDialogAction(L()->shopGoPayThatOne(), [h] { h.close(false); }),
         new GlassDialogAction(L()->shopCancelOldAndReorder(), [h] { h.close(true); }, {.danger = true})});
  };
  co_return co_await guarded(context.data(), showGlassDialog<bool>(context.data(), build));
}

QCoro::Task<> PurchaseFlow::cancelPendingOrdersBlocking() { co_await _cancelBlockingOrder(); }

// Tries the remembered number first, which saves reading the order history, and falls back to
// cancelling the pending orders if that fails. The number is forgotten in either case, so later
// steps do not return to it.
QCoro::Task<> PurchaseFlow::_cancelBlockingOrder() {
  if (const std::optional<QString> last = lastTradeNo()) {
    DiagLog::add(QStringLiteral("取消订单: 直接点名 ") + *last + QStringLiteral("(跳过拉全部订单)"));
    if (!co_await V2Board::cancelOrder(*last)) {
      DiagLog::add(QStringLiteral("取消订单: 点名没成功,改为翻全部订单历史(会慢)"));
      co_await cancelPendingOrders();
    }
  } else {
    co_await cancelPendingOrders();
  }
  clearLastTradeNo();
}

// Returns how many orders were cancelled, or 0 as soon as one cancel fails or an exception
// arrives. So 0 covers both nothing to cancel and a run that stopped partway, and some orders may
// be cancelled by then.
QCoro::Task<int> PurchaseFlow::cancelPendingOrders() {
  int cancelled = 0;
  try {
    const QList<Order> pending = co_await V2Board::pendingOrders();
    for (const Order &o : pending) {
      if (!co_await V2Board::cancelOrder(o.tradeNo)) co_return 0;
      ++cancelled;
    }
  } catch (const std::exception &) {
    co_return 0;
  }
  co_return cancelled;
}

// A timeout or an error gives an empty list, the same as having no unpaid orders, so callers
// should not take an empty result as proof that there is none.
QCoro::Task<QList<Order>> PurchaseFlow::_findPendingOrders(QPointer<QWidget> context) {
  QList<Order> pending;
  try {
    pending = co_await runWithBusy(
        context.data(), L()->shopFindingOrder(), [] { return V2Board::pendingOrders(); }, L()->shopFindingOrderSub(),
        kFindOrderLimit);
  } catch (const std::exception &) {
    // Not read in time, or not at all: none found.
  }
  co_return pending;
}

// Uses the remembered number if this account has one and searches the unpaid orders otherwise,
// paying the newest of them.
QCoro::Task<> PurchaseFlow::_resumePendingPayment(QPointer<QWidget> context, PageMessage message) {
  std::optional<QString> tradeNo = lastTradeNo();
  if (!tradeNo) {
    const QList<Order> pending = co_await _findPendingOrders(context);
    if (!alive(context)) co_return;
    tradeNo = _newestTradeNo(pending);
  }
  if (tradeNo) {
    DiagLog::add(QStringLiteral("未付订单: 用户选择去付 ") + *tradeNo);
    co_await payOrder(context, message, *tradeNo);
    co_return;
  }
  DiagLog::add(QStringLiteral("未付订单: 用户选了去付,但没找到单号"));
  error(context, message, L()->shopPendingOrderNotFound());
}

QCoro::Task<> PurchaseFlow::_payOrderMaybeMade(QPointer<QWidget> context, PageMessage message, qint64 planId,
                                               QString period) {
  DiagLog::add(QStringLiteral("下单: 没拿到能读的订单号(没回、回了网页或回执里没有),订单可能已建好,去未付订单里找"));
  const QList<Order> pending = co_await _findPendingOrders(context);
  if (!alive(context)) co_return;
  // Keeps the unpaid orders that fit this plan and period, so an older order for something else is
  // not paid by mistake. A plan or period the panel left out does not rule an order out.
  QList<Order> ours;
  for (const Order &o : pending)
    if ((!o.planId || *o.planId == planId) && (o.period.isEmpty() || o.period == period)) ours.append(o);
  if (const std::optional<QString> tradeNo = _newestTradeNo(ours)) {
    DiagLog::add(QStringLiteral("下单: 找到了刚建的未付订单 ") + *tradeNo);
    setLastTradeNo(*tradeNo);
    co_await payOrder(context, message, *tradeNo);
    co_return;
  }
  DiagLog::add(QStringLiteral("下单: 没找到刚建的订单,请用户到「订单」里看"));
  info(context, message, L()->shopOrderKeptInOrders());
}

// ---------------------------------------------------------------- paying

QCoro::Task<> PurchaseFlow::payOrder(QPointer<QWidget> context, PageMessage message, QString tradeNo) {
  try {
    // Both requests start now; the status may not hold up the sheet past its limit.
    QCoro::Task<std::optional<std::optional<qint64>>> statusTask =
        withTimeout(V2Board::orderStatus(tradeNo), kStatusLimit);
    QCoro::Task<QList<Json>> methodsTask = V2Board::paymentMethods();
    const QList<Json> methods = co_await methodsTask;
    const std::optional<std::optional<qint64>> statusAnswer = co_await statusTask;
    if (!alive(context)) co_return;
    // Two layers become one: the outer is empty when the limit ran out, the inner when the answer
    // held no status. Both mean unknown here, and the payment goes on.
    const std::optional<qint64> status = statusAnswer ? *statusAnswer : std::nullopt;

    // The order is already paid, so the number is forgotten and the user sees the dialog in place
    // of the payment methods.
    if (status == 3) {
      clearLastTradeNo();
      co_await _showPaidDialog(context);
      co_return;
    }
    if (toldOrderSettled(context, message, status)) co_return;
    // From here the order is unpaid or its status is unknown. Storing the number also covers calls
    // that did not come through buy().
    setLastTradeNo(tradeNo);
    if (methods.isEmpty()) {
      error(context, message, L()->shopNoPaymentMethods());
      co_return;
    }

    // Ids already used for this order. It greys their rows in the sheet and ends the loop once as
    // many ids were tried as there are methods.
    QSet<QString> tried;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const QString title = attempt == 0 ? L()->shopPickPaymentTitle() : L()->shopPickAnotherPayment();
      const std::optional<QString> id = co_await pickPaymentMethod(context, methods, tried, title);
      if (!alive(context)) co_return;
      // Closing the sheet ends the attempt but not the order. After a failed try the message
      // therefore says that the order is kept.
      if (!id || id->isEmpty()) {
        info(context, message, attempt == 0 ? L()->shopCanceled() : L()->shopOrderKeptInOrders());
        co_return;
      }
      tried.insert(*id);
      info(context, message, L()->shopCreatingPayment());
      const CheckoutResult result = co_await V2Board::checkout(tradeNo, *id);
      if (!alive(context)) co_return;

      QString failure;
      switch (result.kind) {
        case CheckoutKind::paid:
          clearLastTradeNo();
          success(context, message, L()->shopPaySuccessToast());
          // Spawned and not awaited: it needs neither the widget nor this coroutine, so the
          // refresh goes on when the page is closed.
          spawn(_refreshAfterPaid());
          co_return;
        case CheckoutKind::url: co_await openPayment(context, result.url, message); co_return;
        case CheckoutKind::scheme: {
          const bool opened = co_await launchExternal(result.url);
          DiagLog::add(QStringLiteral("支付页: 唤起支付App ") +
                       (opened ? QStringLiteral("成功") : QStringLiteral("失败")));
          if (!alive(context)) co_return;
          if (opened) {
            info(context, message, L()->shopPayAppOpened());
            co_return;
          }
          // No payment app opened, so this counts as a failed try: the loop goes on and offers the
          // other methods.
          failure = L()->shopPayAppOpenFailed();
          break;
        }
        case CheckoutKind::qr: failure = L()->shopQrNotSupported(); break;
        case CheckoutKind::failed:
          if (result.answerLost) {
            // The payment may have gone through though no answer to read came:
            // the order says so before anything is said or tried again.
            DiagLog::add(QStringLiteral("支付: 没拿到能读的回话(没回或回了网页),先查订单状态 ") + tradeNo);
            const std::optional<qint64> now = co_await _statusAfterLostAnswer(context, message, tradeNo);
            if (!alive(context)) co_return;
            if (now == 3) {
              clearLastTradeNo();
              success(context, message, L()->shopPaySuccessToast());
              spawn(_refreshAfterPaid());
              co_return;
            }
            // Paid was handled above, and this covers orders being opened or cancelled. A known
            // unpaid status passes both this and the next test, and the method is then treated as
            // failed.
            if (toldOrderSettled(context, message, now)) co_return;
            if (!now) {
              // Still not known: paying again, with this method or another,
              // could charge twice.
              DiagLog::add(QStringLiteral("支付: 一直查不到订单状态,请用户先到「订单」里看,不再提供别的支付方式"));
              info(context, message, L()->shopPaymentOutcomeUnknown());
              co_return;
            }
          }
          // The panel says in words that the order does not exist or is already paid. Another
          // method could not help, so the loop ends.
          if (result.message.contains(u"订单不存在") || result.message.contains(u"已支付")) {
            error(context, message, L()->shopOrderGone());
            co_return;
          }
          failure = result.message;
          break;
      }
      error(context, message, failure);
      if (tried.size() >= methods.size()) {
        error(context, message, L()->shopAllPaymentsFailed());
        co_return;
      }
      // The pause leaves the error on show for a moment before the next sheet opens; after the
      // last attempt there is nothing to wait for.
      if (attempt + 1 < kMaxAttempts) {
        co_await sleepFor(kRetryPause, context.data());
        if (!alive(context)) co_return;
      }
    }
  } catch (const Cancelled &) {
  }
}

QCoro::Task<std::optional<qint64>> PurchaseFlow::_statusAfterLostAnswer(QPointer<QWidget> context, PageMessage message,
                                                                        QString tradeNo) {
  // The deadline is taken from the monotonic clock, so setting the system time does not stretch or
  // cut the watch.
  const qint64 until = Clock::current().monotonicMs() + kLostAnswerWatch.count();
  for (int ask = 1;; ++ask) {
    const std::optional<std::optional<qint64>> checked =
        co_await withTimeout(V2Board::orderStatus(tradeNo), kLostAnswerStatusLimit);
    if (!alive(context)) co_return std::nullopt;
    const std::optional<qint64> status = checked ? *checked : std::nullopt;
    DiagLog::add(QStringLiteral("支付: 第 %1 次查订单状态=").arg(ask) +
                 (status ? QString::number(*status) : QStringLiteral("未知")));
    if (status) co_return status;
    // Stops when the next question would fall on or after the deadline. The test comes after the
    // first question, so the status is asked at least once.
    if (Clock::current().monotonicMs() + kLostAnswerPoll.count() >= until) co_return std::nullopt;
    info(context, message, L()->shopPaymentOutcomeUnknown());
    co_await sleepFor(kLostAnswerPoll, context.data());
    if (!alive(context)) co_return std::nullopt;
  }
}

QCoro::Task<std::optional<QString>> PurchaseFlow::pickPaymentMethod(QPointer<QWidget> context, QList<Json> methods,
                                                                    QSet<QString> tried, QString title) {
  QList<Json> untried;
  for (const Json &m : methods)
    if (!tried.contains(paymentMethodId(m))) untried.append(m);
  // A sole method is used without a sheet, but just on the first try. Once something has been
  // tried, the user sees the list and decides.
  if (untried.size() == 1 && tried.isEmpty()) co_return paymentMethodId(untried.first());
  if (!alive(context)) co_return std::nullopt;
  // Captures copies by value, so the builder does not depend on this function's variables. The
  // sheet closes with the id of the tapped row.
  const std::function<QWidget *(RouteHandle<QString>)> build = [=](RouteHandle<QString> h) -> QWidget * {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(18, 20, 18, 18);
    column->setSpacing(0);
    auto *heading = new TextView(title, TextStyle{18, 800}, box);
    column->addWidget(heading);
    column->addSpacing(12);
    // Many methods scroll rather than squeeze their names.
    auto *rows = new QWidget;
    auto *list = new QVBoxLayout(rows);
    list->setContentsMargins(2, 2, 2, 2);  // room for the rows' hairline shadows
    list->setSpacing(8);
    for (const Json &m : methods) {
      const QString id = paymentMethodId(m);
      list->addWidget(methodRow(
          m, tried.contains(id), [h, id] { h.close(id); }, rows));
    }
    column->addWidget(new SheetRows(rows, QStringLiteral("paymentMethodRows")), 1);
    return box;
  };
  co_return co_await guarded(context.data(), showBottomSheet<QString>(context.data(), build));
}

QCoro::Task<> PurchaseFlow::openPayment(QPointer<QWidget> context, QString url, PageMessage message) {
  // Tells a web page from an app link, because the two need different messages. The link is still
  // judged by linkAllowed() inside launchExternal().
  const bool web = url.startsWith(u"http");
  const bool opened = co_await launchExternal(url);
  if (web) {
    DiagLog::add(QStringLiteral("支付页: 交给系统浏览器 ") +
                 (opened ? QStringLiteral("已打开") : QStringLiteral("打不开")));
    if (!alive(context)) co_return;
    if (opened) {
      info(context, message, L()->shopBrowserOpened());
      // Waiting for the payment: the hint replaces the line at once.
      info(context, message, L()->shopPaidHint());
    } else {
      error(context, message, L()->shopBrowserOpenFailed());
    }
    co_return;
  }
  if (!alive(context)) co_return;
  if (opened) {
    info(context, message, L()->shopPaidHint());
  } else {
    error(context, message, L()->shopPayAppOpenFailedInstall());
  }
}

// Shows that the order is already paid. The dialog's answer is not used; the caller just waits
// until it closes.
QCoro::Task<> PurchaseFlow::_showPaidDialog(QPointer<QWidget> context) {
  if (!alive(context)) co_return;
  const std::function<QWidget *(RouteHandle<bool>)> build = [](RouteHandle<bool> h) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new PaidBadge(content), 0, Qt::AlignVCenter);
    row->addWidget(new TextView(L()->shopPaidDialogBody(), TextStyle{15, 600, 0, 1.45}, content), 1, Qt::AlignVCenter);
    column->addLayout(row);
    column->addWidget(
        new TextView(L()->shopPaidDialogSub(), TextStyle{13, 400, 0, 1.5, paletteTone(&AppPalette::inkSoft)}, content));
    return new GlassDialog(L()->shopPaidDialogTitle(), content,
                           {new GlassDialogAction(L()->shopGotIt(), [h] { h.close(true); }, {.primary = true})});
  };
  co_await guarded(context.data(), showGlassDialog<bool>(context.data(), build));
}

// Asks again after pauses of 2, 4 and 8 seconds, so at about 2, 6 and 14 seconds plus the time the
// requests take. It stops early once the session shows a usable plan.
QCoro::Task<> PurchaseFlow::_refreshAfterPaid() {
  static constexpr std::array<Millis, 3> kPauses{Millis(2000), Millis(4000), Millis(8000)};
  for (const Millis pause : kPauses) {
    co_await sleepFor(pause);
    std::optional<AirportSession> s;
    try {
      s = co_await SubscriptionRefresh::now();
    } catch (const std::exception &) {
    }
    // A failed refresh, or one without a session, uses up its turn and the next pause begins.
    if (!s) continue;
    const qint64 nowSec = Clock::current().wallMs() / 1000;
    // A total of zero or less sets no limit here. Otherwise the used amount must be below it: 100
    // of 100 means the old, used-up plan is still being reported.
    const bool trafficLeft = s->total <= 0 || s->used < s->total;
    // The expiry is compared in seconds, hence the division above. A missing one, or one of zero
    // or less, counts as not expired.
    const bool current = !s->expiredAt || *s->expiredAt <= 0 || nowSec < *s->expiredAt;
    if (trafficLeft && current) {
      DiagLog::add(QStringLiteral("支付: 套餐已刷新到位"));
      co_return;
    }
  }
  DiagLog::add(QStringLiteral("支付: 刷了几次套餐仍是旧状态,交给连接前复核兜底"));
}

}  // namespace quillon
