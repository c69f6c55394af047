/*
 * Shows the account's orders as cards and lets an unpaid one be cancelled or paid. An order
 * becomes a model, which a card lays out inside the list; the card's buttons call back into cancel
 * and pay on the page. A payment or a successful cancel ends in a reload, which stores the answer,
 * picks a message and has the list build new cards. A ticket lets only the newest load write its
 * result, and two flags hold back outside reloads while the page works on an order itself. After a
 * wait the coroutines check that the page still exists.
 */
#include "orders_page.h"

#include "airport_api.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "purchase_flow.h"
#include "ui/controls.h"
#include "ui/empty_view.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/icons.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/text.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace quillon {

// ---------------------------------------------------------------- pure parts

QString orderDate(std::optional<qint64> epochSeconds) {
  // A time of 0 counts as none; formatted, it would read as the start of the Unix epoch.
  if (!epochSeconds || *epochSeconds == 0) return QString();
  return formatStamp(QDateTime::fromSecsSinceEpoch(*epochSeconds));
}

Tone orderStatusTone(qint64 status) {
  switch (status) {
    case 0: return kWarn;
    case 1: return kAccent;
    case 3: return kGood;
    default: return paletteTone(&AppPalette::inkSoft);
  }
}

// Leaves amount and date unset when the order has none, so the card can tell a missing value from
// an empty one. Only status 0 is pending, and that alone decides whether the card offers its two
// buttons.
OrderCardModel orderCardModel(const Order &order) {
  OrderCardModel m;
  m.plan = order.planName;
  m.status = order.statusText();
  m.statusCode = order.status;
  if (order.totalAmount) m.amount = yuanText(*order.totalAmount);
  if (order.createdAt) m.date = orderDate(order.createdAt);
  m.tradeNo = order.tradeNo;
  m.pending = order.status == 0;
  return m;
}

namespace {

OrdersPage::Payer defaultPayer() { return &PurchaseFlow::payOrder; }

// One slot for the whole program: setPayer changes the payment of every page, also of pages
// already open, from their next payment on. The static inside the function is set up at first use,
// so no order of start-up matters.
OrdersPage::Payer &payerSlot() {
  static OrdersPage::Payer payer = defaultPayer();
  return payer;
}

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// "Amount" and the total (or the unreadable note) on one baseline.
class AmountLine : public QWidget {
 public:
  // The label is read in the language of the moment and kept, with a blank at its end that serves
  // as the gap before the amount. A change of language is met by building new cards, not by
  // updating this widget.
  AmountLine(const std::optional<QString> &amount, QWidget *parent = nullptr) : QWidget(parent), amount_(amount) {
    setObjectName(QStringLiteral("orderAmount"));
    label_ = L()->shopAmountLabel() + u' ';
    setAccessibleName(label_ + text());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QString text() const { return amount_ ? *amount_ : L()->shopAmountUnreadable(); }
  QSize sizeHint() const override {
    const QFontMetricsF big(valueFont());
    // Rounded up, because a width short by a fraction of a pixel would make paintEvent elide the
    // amount.
    return {static_cast<int>(
                std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(label_) + big.horizontalAdvance(text()))),
            static_cast<int>(std::ceil(big.height()))};
  }
  QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF big(valueFont());
    // The line is centred by the value's font, and both texts share its baseline. At the hinted
    // height, rounding aside, the first term is 0 and the baseline is just the ascent.
    const qreal baseline = (height() - big.height()) / 2 + big.ascent();
    p.setFont(labelFont());
    p.setPen(QColor::fromRgba(kPalette().inkSoft));
    p.drawText(QPointF(0, baseline), label_);
    const qreal x = QFontMetricsF(labelFont()).horizontalAdvance(label_);
    p.setFont(valueFont());
    p.setPen(amount_ ? kInk() : QColor::fromRgba(kPalette().inkSoft));
    p.drawText(QPointF(x, baseline), elideLine(this, big, text(), width() - x));
  }

 private:
  static QFont labelFont() { return appFont(13, 400); }
  QFont valueFont() const { return amount_ ? appFont(19, 800) : appFont(13, 600); }
  std::optional<QString> amount_;
  QString label_;
};

// The returned layout and its widgets have no parent yet; they get one when the card adds the row
// to its column. A row that is not added would leak.
QHBoxLayout *metaRow(Icon icon, const QString &text, const QString &name) {
  auto *row = new QHBoxLayout;
  row->setSpacing(6);
  row->addWidget(new IconView(icon, 15, inkSoft()), 0, Qt::AlignVCenter);
  auto *label = new TextView(text, TextStyle{12.5, 400, 0, 0, inkSoft()});
  label->setObjectName(name);
  label->setMaxLines(1);
  row->addWidget(label, 1, Qt::AlignVCenter);
  return row;
}

class OrderCard : public GlassPanel {
 public:
  OrderCard(const OrderCardModel &m, std::function<void()> onCancel, std::function<void()> onPay,
            QWidget *parent = nullptr)
      : GlassPanel(parent) {
    setObjectName(QStringLiteral("order:") + m.tradeNo);
    setRadius(6);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *name = new TextView(m.plan, TextStyle{16, 800});
    name->setObjectName(QStringLiteral("orderPlan"));
    name->setMaxLines(2);
    header->addWidget(name, 1, Qt::AlignVCenter);
    auto *status = new TintBadge(m.status, orderStatusTone(m.statusCode), {});
    status->setObjectName(QStringLiteral("orderStatus"));
    header->addWidget(status, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addSpacing(10);
    column->addWidget(new AmountLine(m.amount));
    column->addSpacing(8);
    if (m.date) {
      column->addLayout(metaRow(icons::schedule, *m.date, QStringLiteral("orderDate")));
      column->addSpacing(4);
    }
    column->addLayout(metaRow(icons::sell, m.tradeNo, QStringLiteral("orderTradeNo")));
    if (m.pending) {
      column->addSpacing(12);
      auto *actions = new QHBoxLayout;
      actions->setSpacing(8);
      actions->addStretch(1);
      auto *cancel = new TextButton(L()->cancel());
      cancel->setPadding(QMargins(10, 10, 10, 10));
      cancel->setObjectName(QStringLiteral("orderCancel:") + m.tradeNo);
      cancel->setTone(inkSoft());
      connect(cancel, &QAbstractButton::clicked, this, std::move(onCancel));
      actions->addWidget(cancel, 0, Qt::AlignVCenter);
      pay_ = new AccentButton(L()->shopContinuePay(), {});
      pay_->setObjectName(QStringLiteral("orderPay:") + m.tradeNo);
      connect(pay_, &QAbstractButton::clicked, this, std::move(onPay));
      actions->addWidget(pay_, 0, Qt::AlignVCenter);
      column->addLayout(actions);
    }
  }
  void setPaying(bool paying) {
    if (pay_ != nullptr) pay_->setEnabled(!paying);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 private:
  AccentButton *pay_ = nullptr;
};

class Banner : public QWidget {
 public:
  explicit Banner(QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("ordersBanner"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new IconView(icons::infoOutline, 18, kAccent), 0, Qt::AlignTop);
    text_ = new TextView(QString(), TextStyle{13.5, 600, 0, 1.4, kAccent});
    row->addWidget(text_, 1);
  }
  void setText(const QString &text) { text_->setText(text); }
  QString text() const { return text_->text(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withOpacity(kAccent(), 0.3), 1));
    p.setBrush(withOpacity(kAccent(), 0.1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }

 private:
  TextView *text_;
};

}  // namespace

// ---------------------------------------------------------------- the list

// The header (by the window's width), then the empty view, or the banner and
// one card per order; laid out against the scroll view's width.
class OrdersList : public PageBody {
 public:
  explicit OrdersList(const std::function<void()> &refresh) : PageBody(WideBy::window, OrdersPage::kWideFrom) {
    setObjectName(QStringLiteral("ordersList"));
    auto *wideRefresh = new IconButton(icons::refresh, L()->shopRefresh());
    wideRefresh->setObjectName(QStringLiteral("orders-refresh"));
    connect(wideRefresh, &QAbstractButton::clicked, this, refresh);
    auto *narrowRefresh = new IconButton(icons::refresh, L()->shopRefresh());
    narrowRefresh->setObjectName(QStringLiteral("orders-refresh"));
    connect(narrowRefresh, &QAbstractButton::clicked, this, refresh);
    buildHeader(L()->shopOrdersTitle(), L()->shopOrdersSubtitle(), wideRefresh, narrowRefresh);

    banner_ = new Banner(this);
    new PaperDrop(banner_, 0);
  }

  void setOrders(const QList<Order> &orders, bool failed, const QString &message,
                 const std::function<void(const Order &)> &cancel, const std::function<void(const Order &)> &pay) {
    qDeleteAll(cards_);
    cards_.clear();
    setEmptyView(orders.isEmpty() ? makeEmptyView(message, failed) : nullptr, 0.6);
    banner_->setText(message);
    // With no orders the message stands in the empty view, so the banner would repeat it.
    banner_->setVisible(!orders.isEmpty() && !message.isEmpty());
    int index = 1;
    for (const Order &order : orders) {
      // Each handler keeps its own copy of the order, so it stays valid after the page replaces
      // its list.
      auto *card = new OrderCard(
          orderCardModel(order), [cancel, order] { cancel(order); }, [pay, order] { pay(order); }, this);
      new PaperDrop(card, index++);
      // A child made under a parent already on screen stays hidden until it is shown.
      card->show();
      cards_.append(card);
    }
  }

  void setPaying(bool paying) {
    for (OrderCard *card : cards_) card->setPaying(paying);
  }

 protected:
  // Called to measure or, with apply, to place; both run the same sums, so they cannot disagree.
  // Cards of 100 and 120 px from y = 80 move y to 194 and 328, and 314 is returned, without the
  // last gap.
  int placeContent(const PageMargins &margins, bool /*wide*/, int y, bool apply) override {
    const auto put = [&](QWidget *view) {
      const int h = heightForWidthOf(view, margins.inner);
      if (apply) view->setGeometry(margins.side, y, margins.inner, h);
      y += h + 14;
    };
    // isHidden asks for the banner's own flag, so the height is right even while the page is off
    // screen.
    if (!banner_->isHidden()) put(banner_);
    for (OrderCard *card : cards_) put(card);
    return y - 14;
  }

 private:
  static QWidget *makeEmptyView(const QString &message, bool failed) {
    auto *view = new EmptyView(QStringLiteral("ordersEmpty"), failed ? icons::wifiOff : icons::receiptLong,
                               message.isEmpty() ? L()->shopOrdersEmpty() : message, failed);
    view->badge()->setObjectName(failed ? QStringLiteral("ordersEmptyOffline") : QStringLiteral("ordersEmptyReceipt"));
    return view;
  }

  Banner *banner_;
  QList<OrderCard *> cards_;
};

// ---------------------------------------------------------------- the page

OrdersPage::OrdersPage(QWidget *parent) : PageFrame(QStringLiteral("orders"), parent) {
  setObjectName(QStringLiteral("ordersPage"));
  setBody(list_ = new OrdersList([this] { spawn(load()); }));
  setPullToRefresh([this]() -> QCoro::Task<> { return load(); });
  layOut();
  // An order made, paid or cancelled elsewhere in the app: the list shown is
  // the one from before it. Reloaded now, or when the page is next shown.
  // The page's own cancel and payment reload when they end.
  connect(&V2Board::ordersChanged(), &OrdersChangedSignal::changed, this, [this] {
    if (!paying_ && !cancelling_) whenShown([this] { spawn(load()); });
  });
  spawn(load());
}

void OrdersPage::setPayer(Payer payer) { payerSlot() = std::move(payer); }

void OrdersPage::resetForTesting() { payerSlot() = defaultPayer(); }

void OrdersPage::rebuild() {
  const QPointer<OrdersPage> self(this);
  list_->setOrders(
      orders_, failed_, message_,
      [self](const Order &o) {
        if (self) spawn(self->cancel(o));
      },
      [self](const Order &o) {
        if (self) spawn(self->pay(o));
      });
  // The cards are new and their pay buttons enabled, so a payment still running must be applied
  // again.
  list_->setPaying(paying_);
  layOut();
}

void OrdersPage::retranslate() {
  // The texts are fixed when the list is built, so a new language needs a new list. While a load
  // runs it is left empty, and the end of that load fills it.
  setBody(list_ = new OrdersList([this] { spawn(load()); }));
  if (!loading_) showLoaded();
}

void OrdersPage::showLoaded() {
  // A failed load keeps the former orders, so the failure text then stands in the banner above
  // them; with no orders it fills the empty view.
  message_ = failed_ ? L()->shopOrdersLoadFailed() : orders_.isEmpty() ? L()->shopOrdersEmpty() : QString();
  rebuild();
}

QCoro::Task<> OrdersPage::load() { return loadWith(false); }

QCoro::Task<> OrdersPage::loadWith(bool force) {
  const QPointer<OrdersPage> self(this);
  // Taking a ticket makes those of earlier loads stale. If load 1 answers after load 2 began, its
  // result is dropped and loading_ stays true until load 2 ends.
  const Generation::Ticket ticket = loads_.advance();
  loading_ = true;
  layOut();
  std::optional<QList<Order>> list;
  try {
    // A throw leaves the list unset, the same as an answer of none, and both count as failed
    // below.
    QCoro::Task<std::optional<QList<Order>>> fetch = V2Board::fetchOrdersOrNull(force);
    list = co_await fetch;
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("订单页: 加载失败 ") + QString::fromUtf8(e.what()));
  }
  // The page is tested first, because the ticket is checked in a member of it.
  if (!self || !loads_.isCurrent(ticket)) co_return;
  loading_ = false;
  failed_ = !list.has_value();
  if (list) orders_ = *list;
  showLoaded();
}

QCoro::Task<> OrdersPage::cancel(Order order) {
  const QPointer<OrdersPage> self(this);
  const QString tradeNo = order.tradeNo;
  std::function<QWidget *(RouteHandle<bool>)> builder = [tradeNo](RouteHandle<bool> h) -> QWidget * {
    auto *keep = new GlassDialogAction(L()->shopThinkAgain(), [h] { h.close(false); });
    keep->setObjectName(QStringLiteral("orderCancelKeep"));
    auto *sure = new GlassDialogAction(L()->shopCancelOrder(), [h] { h.close(true); }, {.danger = true});
    sure->setObjectName(QStringLiteral("orderCancelConfirm"));
    auto *dialog =
        new GlassDialog(L()->shopCancelOrder(), GlassDialog::text(L()->shopCancelOrderConfirm(tradeNo)), {keep, sure});
    dialog->setObjectName(QStringLiteral("orderCancelDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> asked = showGlassDialog<bool>(this, std::move(builder));
  const std::optional<bool> answer = co_await guarded(this, std::move(asked));
  // A dialog closed without a choice gives no value and counts as keeping the order.
  if (!answer.value_or(false)) co_return;
  bool done = false;
  {
    // Cleared however the request ends: a request that threw would leave the
    // page deaf to order changes made elsewhere.
    struct ClearCancelling {
      QPointer<OrdersPage> page;
      ~ClearCancelling() {
        if (page) page->cancelling_ = false;
      }
    } clear{self};
    // While set, the signal for changed orders starts no load; the reload below covers a success.
    cancelling_ = true;
    QCoro::Task<bool> cancelling = V2Board::cancelOrder(tradeNo);
    done = co_await cancelling;
  }
  if (!self) co_return;
  // Shown at once by rebuild. After a success the reload's showLoaded replaces this text, while a
  // failure text stays until the next load.
  message_ = done ? L()->shopCanceled() : L()->shopCancelFailed();
  rebuild();
  if (done) {
    QCoro::Task<> reload = load();
    co_await reload;
  }
}

QCoro::Task<> OrdersPage::pay(Order order) {
  // One payment at a time: a quick second tap would start a second flow for the same order.
  if (paying_) co_return;
  // Copied, so a payer replaced during the flow does not affect it. An empty payer leaves before
  // the flag is set.
  const Payer payer = payerSlot();
  if (!payer) co_return;
  const QPointer<OrdersPage> self(this);
  paying_ = true;
  list_->setPaying(true);
  {
    struct ClearPaying {
      QPointer<OrdersPage> page;
      ~ClearPaying() {
        if (page) {
          page->paying_ = false;
          // Goes through the page's current list, because retranslate may have replaced it during
          // the payment.
          page->list_->setPaying(false);
        }
      }
    } clear{self};
    const PageMessage message = messages();
    // An error is only logged; the reload still runs, since the order may have changed before it.
    try {
      QCoro::Task<> flow = payer(QPointer<QWidget>(this), message, order.tradeNo);
      co_await flow;
    } catch (const std::exception &e) {
      DiagLog::add(QStringLiteral("订单页: 支付流程出错 ") + QString::fromUtf8(e.what()));
    }
  }
  // The guard's scope has ended, so paying_ is already false and the cards built by the reload can
  // be paid.
  if (!self) co_return;
  // The payment may have changed the order: a list cached before it would show it unpaid.
  QCoro::Task<> reload = loadWith(true);
  co_await reload;
}

}  // namespace quillon
