/*
 * Shows the panel's plans as cards under an account balance, and starts a purchase from a tap.
 * load() fetches the plans, showLoaded() turns them into PlanCards inside a PlansList, and
 * loadUserInfo() then fills the balance card. A tap on a card spawns buyPlan(), which gets a
 * period chosen and hands it to the function held in buyerSlot(). The page owns the state (plans,
 * highlight, account, buying), so a list rebuilt by retranslate() has to be fed from it again.
 * Answers can come late or after the page is gone, hence the QPointer and Generation checks after
 * a co_await.
 */
#include "plans_page.h"

#include "airport_api.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "plan_content_view.h"
#include "purchase_flow.h"
#include "ui/animation.h"
#include "ui/controls.h"
#include "ui/empty_view.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/period_picker.h"
#include "ui/shadow.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace quillon {

namespace {

constexpr int kGap = 16;
// PlanCard::paintEvent uses this padding too, to step from the tear line out to the card's edges.
// A different margin set in the layout alone would pull the notches off the border.
constexpr int kCardPadding = 18;
// Together with kGap this fixes the breakpoints of columnsFor(): two columns need 2 * 316 + 16 =
// 648 px, three need 3 * 316 + 2 * 16 = 980 px.
constexpr qreal kMinColumn = 316;

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Blends channel by channel, alpha included: t = 0 gives a, t = 1 gives b. Keep t within 0 to 1,
// or a channel may leave the range of a colour.
QColor mix(const QColor &a, const QColor &b, qreal t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

PlansPage::Buyer defaultBuyer() { return &PurchaseFlow::buy; }

// One slot shared by the whole program and filled on first use. buyPlan() reads it at purchase
// time, so a replaced buyer also counts for pages that are already open.
PlansPage::Buyer &buyerSlot() {
  static PlansPage::Buyer buyer = defaultBuyer();
  return buyer;
}

// ---------------------------------------------------------------- card parts

// The price and the period's label on one baseline.
class PriceLine : public QWidget {
 public:
  PriceLine(const QString &price, const QString &period, QWidget *parent = nullptr)
      : QWidget(parent), price_(price), period_(period) {
    setObjectName(QStringLiteral("planPrice"));
    // Both texts are painted by hand, not held by child labels, so the accessible name has to
    // carry them.
    setAccessibleName(price + u' ' + period);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QString price() const { return price_; }
  QString period() const { return period_; }
  // Needs the same fonts and the same 6 px gap as paintEvent, or the period would be elided even
  // at the preferred width. Rounding up keeps the cast from dropping a fraction of a pixel.
  QSize sizeHint() const override {
    const QFontMetricsF big(appFont(32, 900));
    const QFontMetricsF small(appFont(13, 600));
    return {static_cast<int>(std::ceil(big.horizontalAdvance(price_) + 6 + small.horizontalAdvance(period_))),
            static_cast<int>(std::ceil(big.ascent() + big.descent()))};
  }
  QSize minimumSizeHint() const override { return {60, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont bigFont = appFont(32, 900);
    const QFontMetricsF big(bigFont);
    const qreal baseline = big.ascent();
    p.setFont(bigFont);
    p.setPen(kInk());
    const QString price = elideLine(this, big, price_, width(), "price");
    p.drawText(QPointF(0, baseline), price);
    // Measured from the price as drawn, after eliding, so the period follows it directly and gets
    // whatever width is left.
    const qreal x = big.horizontalAdvance(price) + 6;
    const QFont smallFont = appFont(13, 600);
    p.setFont(smallFont);
    p.setPen(inkSoft()());
    p.drawText(QPointF(x, baseline), elideLine(this, QFontMetricsF(smallFont), period_, width() - x, "period"));
  }

 private:
  QString price_;
  QString period_;
};

// The 24 px icon starts at 10, which centres it in the fixed 44 px square (10 + 24 + 10). Change
// the size and the icon's rectangle together.
class PremiumSquare : public QWidget {
 public:
  PremiumSquare(bool priced, QWidget *parent = nullptr) : QWidget(parent), priced_(priced) { setFixedSize(44, 44); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(priced_ ? kAccentSoft() : kGlassFillStrong());
    p.drawRoundedRect(QRectF(rect()), 5, 5);
    IconPainter::paint(p, QRectF(10, 10, 24, 24), icons::workspacePremium, priced_ ? kAccent() : kInkFaint());
  }

 private:
  bool priced_;
};

// Dashes across the middle; the card paints the two notches over its borders.
class TicketTear : public QWidget {
 public:
  explicit TicketTear(QWidget *parent = nullptr) : QWidget(parent) {
    setFixedHeight(24);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgba(kPalette().ruleLine), 1.6);
    // Flat caps keep a dash at its 4 px. Square or round ones would add half the pen width, 0.8
    // px, at both ends and narrow the gaps.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    const qreal y = height() / 2.0;
    // Dashes of 4 px start every 8 px, with 4 px left free at either side. At a width of 27 they
    // run 4 to 8, 12 to 16 and 20 to 23, the last one clipped at 27 - 4.
    for (qreal x = 4; x < width() - 4; x += 8) p.drawLine(QPointF(x, y), QPointF(std::min(x + 4, width() - 4.0), y));
  }
};

// One plan drawn as a ticket. The button and a click on the card both lead to tapped(), which
// holds the conditions for buying. A plan without a priced period still gets a card, but a muted
// one with its button disabled.
class PlanCard : public QWidget {
 public:
  PlanCard(const Plan &plan, bool highlighted, std::function<void()> onBuy, QWidget *parent = nullptr)
      : QWidget(parent), planId_(plan.id), highlighted_(highlighted), onBuy_(std::move(onBuy)) {
    setObjectName(QStringLiteral("planCard:%1").arg(plan.id));
    setAccessibleName(plan.name);
    const QString period = firstPeriodOf(plan);
    priced_ = !period.isEmpty();
    if (priced_) setCursor(Qt::PointingHandCursor);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    column->setSpacing(0);

    auto *header = new QHBoxLayout();
    header->setSpacing(0);
    header->addWidget(new PremiumSquare(priced_), 0, Qt::AlignVCenter);
    header->addSpacing(12);
    auto *name = new TextView(plan.name, TextStyle{17, 800, 0, 0, priced_ ? Tone(kInk) : inkSoft()});
    name->setObjectName(QStringLiteral("planName"));
    name->setMaxLines(2);
    header->addWidget(name, 1, Qt::AlignVCenter);
    if (plan.transferEnable) {
      header->addSpacing(8);
      auto *traffic = new TintBadge(trafficBadgeText(*plan.transferEnable, planResetOf(plan)), kAccent,
                                    {.weight = 800, .padding = {16, 6}, .tint = 0.10});
      traffic->setObjectName(QStringLiteral("planTraffic"));
      header->addWidget(traffic, 0, Qt::AlignVCenter);
    }
    column->addLayout(header);
    column->addSpacing(14);

    if (priced_) {
      // The dereference rests on period having come from pricedPeriods() of this same plan, with
      // the empty case ruled out by priced_. Keep it inside this branch.
      const PriceBlockText text = priceBlockText(*pricedCents(plan, period), period);
      column->addWidget(new PriceLine(text.price, text.period));
      if (text.perMonth) {
        auto *perMonth = new TextView(*text.perMonth, TextStyle{12.5, 600, 0, 0, inkSoft()});
        perMonth->setObjectName(QStringLiteral("planPerMonth"));
        column->addSpacing(2);
        column->addWidget(perMonth);
      }
    } else {
      auto *none = new TextView(L()->shopNoPricedPeriod(), TextStyle{14, 600, 0, 0, kInkFaint});
      none->setObjectName(QStringLiteral("planNoPrice"));
      column->addWidget(none);
    }
    if (!plan.content.trimmed().isEmpty()) {
      column->addSpacing(16);
      auto *divider = new QWidget();
      divider->setFixedHeight(1);
      divider->setObjectName(QStringLiteral("planDivider"));
      // The divider is a plain widget that just reserves the place. paintEvent fills its
      // rectangle, so its colour follows the highlight; the pointer stays null for a plan without
      // a description.
      dividerView_ = divider;
      column->addWidget(divider);
      column->addSpacing(14);
      column->addWidget(new PlanContent(plan.content));
    }
    // Takes up the spare height when placeGrid() stretches this card to the tallest in its row, so
    // tear lines and buttons line up across the row.
    column->addStretch(1);
    tear_ = new TicketTear();
    column->addWidget(tear_);
    buy_ = new AccentButton(L()->shopBuyPlan(),
                            {.fontSize = 16, .fontWeight = 800, .height = 48, .width = 380, .minWidth = 80});
    buy_->setObjectName(QStringLiteral("planBuy:%1").arg(plan.id));
    buy_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buy_->setMaximumWidth(380);
    QObject::connect(buy_, &QAbstractButton::clicked, this, [this] { tapped(); });
    column->addWidget(buy_, 0, Qt::AlignHCenter);
    // Gives the button its first enabled state, so it must come after buy_ is made and priced_ is
    // known.
    setBuying(false);
  }

  QAbstractButton *buyButton() const { return buy_; }
  qint64 planId() const { return planId_; }
  bool priced() const { return priced_; }
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) {
    if (highlighted == highlighted_) return;
    highlighted_ = highlighted;
    update();
  }

  void setBuying(bool buying) {
    buying_ = buying;
    buy_->setEnabled(priced_ && !buying);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = highlighted_ ? 1.8 : 1;
    // A pen is centred on its path. Moving the box in by half the stroke (0.9 px when highlighted)
    // keeps the whole border inside the widget.
    const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    p.setPen(QPen(highlighted_ ? kAccent() : kGlassStroke(), stroke));
    p.setBrush(highlighted_ ? mix(kGlassFill(), kAccentSoft(), 0.5) : kGlassFill());
    p.drawRoundedRect(box, 6, 6);
    if (dividerView_ != nullptr) {
      const QRect d = dividerView_->geometry();
      p.fillRect(d, highlighted_ ? withOpacity(kAccent(), 0.2) : kGlassStrokeSoft());
    }
    // The ticket's punched notches sit on the borders, level with the tear line.
    const qreal y = tear_->geometry().center().y() + 0.5;
    p.setPen(Qt::NoPen);
    p.setBrush(kBgDeep());
    // The tear line fills the width between the paddings, so one padding further out is the card's
    // edge: 18 - 18 = 0 on the left. QRect::right() is one less than the true edge, hence the + 1
    // below. The outer half of both circles is clipped, which leaves the notch.
    p.drawEllipse(QPointF(tear_->x() - kCardPadding, y), 9, 9);
    p.drawEllipse(QPointF(tear_->geometry().right() + 1 + kCardPadding, y), 9, 9);
  }
  void mousePressEvent(QMouseEvent *event) override { pressed_ = event->button() == Qt::LeftButton; }
  // A click counts when the left button went down on the card and comes up inside it, so dragging
  // off cancels. The flag is cleared before tapped() runs, leaving no old press behind.
  void mouseReleaseEvent(QMouseEvent *event) override {
    const bool inside = pressed_ && rect().contains(event->position().toPoint());
    pressed_ = false;
    if (inside) tapped();
  }

 private:
  // setBuying() disables the button but not the card, which still receives clicks, so the
  // conditions are checked here again.
  void tapped() {
    if (priced_ && !buying_ && onBuy_) onBuy_();
  }

  qint64 planId_;
  bool highlighted_;
  bool priced_ = false;
  bool buying_ = false;
  bool pressed_ = false;
  std::function<void()> onBuy_;
  QWidget *dividerView_ = nullptr;
  TicketTear *tear_ = nullptr;
  AccentButton *buy_ = nullptr;
};

// ---------------------------------------------------------------- page parts

class BalanceCard : public DecoratedBox {
 public:
  BalanceCard(QWidget *parent = nullptr) : DecoratedBox([] { return accentDeco(6); }, parent) {
    setObjectName(QStringLiteral("plansBalance"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 18);
    column->setSpacing(4);
    title_ = new TextView(L()->shopBalanceTitle(), TextStyle{13, 600, 0, 0, fixedTone(QColor(255, 255, 255, 178))});
    column->addWidget(title_);
    amount_ = new TextView(QString(), TextStyle{34, 900, 0, 0, fixedTone(Qt::white)});
    amount_->setObjectName(QStringLiteral("plansBalanceAmount"));
    amount_->setMaxLines(1);
    column->addWidget(amount_);
  }
  // A missing or negative balance becomes a message in a smaller, lighter style. The style is set
  // along with the text each time, so a readable amount that follows gets its large figures back.
  void setBalance(std::optional<qint64> cents) {
    const bool readable = cents && *cents >= 0;
    amount_->setText(readable ? yuanText(*cents) : L()->shopAmountUnreadable());
    amount_->setStyle(TextStyle{readable ? 34.0 : 15.0, readable ? 900 : 600, 0, 0, fixedTone(Qt::white)});
  }
  QString amountText() const { return amount_->text(); }

 private:
  TextView *title_;
  TextView *amount_;
};

class OnePlanNotice : public QWidget {
 public:
  explicit OnePlanNotice(QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("plansOnePlanNotice"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    auto *iconColumn = new QVBoxLayout();
    iconColumn->addWidget(new IconView(icons::warning, 22, kWarn));
    // Holds the icon at the top, beside the title, when the body text wraps over several lines.
    iconColumn->addStretch(1);
    row->addLayout(iconColumn);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(6);
    texts->addWidget(new TextView(L()->shopOnePlanTitle(), TextStyle{15, 900, 0, 0, kWarn}));
    texts->addWidget(new TextView(L()->shopOnePlanBody(), TextStyle{13, 400, 0, 1.55, kInk}));
    row->addLayout(texts, 1);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withOpacity(kWarn(), 0.45), 1));
    p.setBrush(withOpacity(kWarn(), 0.13));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }
};

QWidget *makeEmptyView(const QString &message, bool failed, const std::function<void()> &retry) {
  auto *again = new TextButton(L()->shopRefresh());
  again->setObjectName(QStringLiteral("plansEmptyRetry"));
  // The function is copied into the slot, because the click comes long after the reference
  // parameter has ended.
  QObject::connect(again, &QAbstractButton::clicked, again, [retry] { retry(); });
  return new EmptyView(QStringLiteral("plansEmpty"), failed ? icons::wifiOff : icons::inbox,
                       message.isEmpty() ? L()->shopNoPlansHint() : message, failed, again);
}

}  // namespace

// ---------------------------------------------------------------- the list

// The scrolling content, laid out against its width: the header (wide or
// narrow), the balance card, the notice, the section title and the grid.
class PlansList : public PageBody {
 public:
  explicit PlansList(std::function<void()> refresh)
      : PageBody(WideBy::body, PlansPage::kWideFrom), refresh_(std::move(refresh)) {
    setObjectName(QStringLiteral("plansList"));
    // A widget can have just one place, so the wide and the narrow header get a button each. Both
    // share an object name and run the same refresh.
    auto *wideRefresh = new IconButton(icons::refresh, L()->shopRefresh());
    wideRefresh->setObjectName(QStringLiteral("plansRefresh"));
    connect(wideRefresh, &QAbstractButton::clicked, this, [this] { refresh_(); });
    auto *narrowRefresh = new IconButton(icons::refresh, L()->shopRefresh());
    narrowRefresh->setObjectName(QStringLiteral("plansRefresh"));
    connect(narrowRefresh, &QAbstractButton::clicked, this, [this] { refresh_(); });
    buildHeader(L()->shopPlansTitle(), L()->shopPlansSubtitle(), wideRefresh, narrowRefresh);

    balance_ = new BalanceCard(this);
    balance_->hide();
    notice_ = new OnePlanNotice(this);
    section_ = new TextView(L()->shopSectionChoosePlan(), TextStyle{12, 800, 0.5, 0, inkSoft()}, this);
  }

  // Deletes the old cards, so a pointer got from cardFor() does not outlive this call. New cards
  // start with buying off and without a position: the caller has to follow with setBuying() and a
  // layout.
  void setPlans(const QList<Plan> &plans, qint64 highlight, bool failed, const QString &message,
                const std::function<void(const Plan &)> &buy) {
    qDeleteAll(cards_);
    cards_.clear();
    setEmptyView(plans.isEmpty() ? makeEmptyView(message, failed, refresh_) : nullptr, 0.5);
    int index = 0;
    for (const Plan &plan : plans) {
      // The plan is captured by value, since the caller's list may be replaced by a reload before
      // the tap.
      auto *card = new PlanCard(
          plan, plan.id == highlight, [buy, plan] { buy(plan); }, this);
      new PaperDrop(card, index++);
      // A child added to a parent that is already on screen stays hidden until it is shown.
      card->show();
      cards_.append(card);
    }
    notice_->setVisible(!plans.isEmpty());
    section_->setVisible(!plans.isEmpty());
    balance_->setVisible(!plans.isEmpty() && hasBalance_);
  }

  // Remembers whether a balance is known, so setPlans() can reveal the card if the plans come
  // later. In both methods the card gives way to the empty view.
  void setUserInfo(const std::optional<UserInfo> &info) {
    hasBalance_ = info.has_value();
    if (info) balance_->setBalance(info->balance);
    balance_->setVisible(hasBalance_ && emptyView() == nullptr);
  }

  void setBuying(bool buying) {
    for (PlanCard *card : cards_) card->setBuying(buying);
  }

  void setHighlight(qint64 id) {
    for (PlanCard *card : cards_) card->setHighlighted(card->planId() == id);
  }

  PlanCard *cardFor(qint64 id) const {
    for (PlanCard *card : cards_)
      if (card->planId() == id) return card;
    return nullptr;
  }

 protected:
  // With apply false this measures and returns the bottom edge; with apply true it also sets the
  // geometry. Both modes share one path, so the measured height matches what is placed.
  int placeContent(const PageMargins &margins, bool /*wide*/, int y, bool apply) override {
    const auto put = [&](QWidget *view, int gapAfter) {
      // isHidden() reports an explicit hide. isVisible() would also be false while the page itself
      // is off screen, and the list would then be measured too short.
      if (view->isHidden()) return;
      const int h = heightForWidthOf(view, margins.inner);
      if (apply) view->setGeometry(margins.side, y, margins.inner, h);
      y += h + gapAfter;
    };
    put(balance_, 20);
    put(notice_, 20);
    put(section_, 12);
    return y + placeGrid(margins.side, y, margins.inner, apply);
  }

 private:
  // Lays the cards out row by row and returns the height used. Columns never outnumber cards: two
  // cards at a width of 1000 become two columns of 492 px, while seven get three columns of about
  // 322.67 px.
  int placeGrid(int x0, int y0, int width, bool apply) {
    if (cards_.isEmpty()) return 0;
    const int columns = std::clamp(columnsFor(width), 1, static_cast<int>(cards_.size()));
    const qreal cardWidth = (width - (columns - 1) * qreal(kGap)) / columns;
    int y = y0;
    for (qsizetype first = 0; first < cards_.size(); first += columns) {
      const qsizetype count = std::min<qsizetype>(columns, cards_.size() - first);
      // Heights are measured at the width rounded down (322 for 322.67). The placed width is never
      // less than that, so text does not wrap further than measured.
      int rowHeight = 0;
      for (qsizetype i = 0; i < count; ++i)
        rowHeight = std::max(rowHeight, cards_[first + i]->heightForWidth(static_cast<int>(cardWidth)));
      // Centres a last row that is not full: one card of 322.67 px in 1000 px starts at about
      // 338.67. For full rows the result is zero but for floating point noise, which the next line
      // drops.
      qreal lead = (width - (count * cardWidth + (count - 1) * qreal(kGap))) / 2;
      if (lead <= 0.5) lead = 0;
      if (apply) {
        for (qsizetype i = 0; i < count; ++i) {
          const qreal x = x0 + lead + i * (cardWidth + kGap);
          // Both edges are rounded, not the width, so errors do not add up along the row. At a
          // width of 1000 the three cards cover 0 to 323, 339 to 661 and 677 to 1000.
          const int left = static_cast<int>(std::lround(x));
          const int right = static_cast<int>(std::lround(x + cardWidth));
          cards_[first + i]->setGeometry(left, y, right - left, rowHeight);
        }
      }
      y += rowHeight + kGap;
    }
    // The loop adds a gap after the last row too; it is taken off here.
    return y - kGap - y0;
  }

  std::function<void()> refresh_;
  BalanceCard *balance_;
  OnePlanNotice *notice_;
  TextView *section_;
  QList<PlanCard *> cards_;
  bool hasBalance_ = false;
};

// ---------------------------------------------------------------- free functions

PlanReset planResetOf(const Plan &plan) {
  // A plan that names no method counts as monthly. A number not listed below becomes unknown
  // instead, and trafficBadgeText() then shows the amount without a period.
  if (!plan.resetTrafficMethod) return PlanReset::monthly;
  switch (*plan.resetTrafficMethod) {
    case 0:
    case 1: return PlanReset::monthly;
    case 2: return PlanReset::never;
    case 3:
    case 4: return PlanReset::yearly;
    default: return PlanReset::unknown;
  }
}

QString trafficBadgeText(qint64 gb, PlanReset reset) {
  // Gigabytes that cannot be an allowance (negative, or past 2^53 bytes) are unknown.
  const QString n = gb >= 0 && gb <= (qint64(1) << 23) ? QString::number(gb) : QStringLiteral("—");
  switch (reset) {
    case PlanReset::monthly: return L()->shopTrafficPerMonth(n);
    case PlanReset::yearly: return L()->shopTrafficPerYear(n);
    case PlanReset::never: return L()->shopTrafficTotal(n);
    case PlanReset::unknown: break;
  }
  return n + QStringLiteral("GB");
}

// Tries three columns first, then two. At a width of 700, three would be about 222.67 px each and
// too narrow, two are 342 px, so the answer is 2.
int columnsFor(qreal width) {
  for (int n = 3; n >= 2; --n)
    if ((width - (n - 1) * qreal(kGap)) / n >= kMinColumn) return n;
  return 1;
}

QString firstPeriodOf(const Plan &plan) {
  const QStringList periods = pricedPeriods(plan);
  return periods.isEmpty() ? QString() : periods.first();
}

// Examples: 2000 over 3 is 666 with 2 left, and 2 >= 3 - 2 rounds up to 667; 1000 over 3 stays
// 333. For 9 over 2 the half gives 5, and for -9 it gives -5. A month count of zero or less
// returns the cents unchanged, which also avoids a division by zero.
qint64 perMonthCents(qint64 cents, int months) {
  if (months <= 0) return cents;
  const qint64 q = cents / months;
  const qint64 r = cents % months;
  // |r| * 2 >= months, without overflow: a half rounds away from zero.
  const qint64 ar = r < 0 ? -r : r;
  if (ar >= months - ar) return cents < 0 ? q - 1 : q + 1;
  return q;
}

PriceBlockText priceBlockText(qint64 cents, const QString &period) {
  PriceBlockText t{yuanText(cents), periodLabel(period), std::nullopt};
  const int months = monthsOfPeriod(period);
  if (months > 1) t.perMonth = L()->shopPerMonthApprox(yuanText(perMonthCents(cents, months)));
  return t;
}

// ---------------------------------------------------------------- the page

PlansPage::PlansPage(qint64 highlightPlanId, QWidget *parent)
    : PageFrame(QStringLiteral("plans"), parent), highlight_(highlightPlanId) {
  setObjectName(QStringLiteral("plansPage"));
  setBody(list_ = new PlansList([this] { spawn(load()); }));
  scrollAnim_ = new KitAnimation(this, Millis(kScrollMs));
  // The animation's value is a share of the way, and the position is worked out here from
  // scrollFrom_ and scrollTo_. That lets keepInPlace() shift both ends under a running animation.
  connect(scrollAnim_, &KitAnimation::valueChanged, this, [this](qreal t) {
    scrollArea()->verticalScrollBar()->setValue(
        static_cast<int>(std::lround(scrollFrom_ + (scrollTo_ - scrollFrom_) * t)));
  });
  layOut();
  // A payment from the balance (here or on Orders) leaves the balance card
  // behind: it is asked again now, or when the page is next shown.
  connect(&V2Board::ordersChanged(), &OrdersChangedSignal::changed, this,
          [this] { whenShown([this] { spawn(loadUserInfo()); }); });
  // Last, because a QCoro task runs at once up to its first suspension, and load() already lays
  // the page out there.
  spawn(load());
}

void PlansPage::setBuyer(Buyer buyer) { buyerSlot() = std::move(buyer); }

void PlansPage::resetForTesting() { buyerSlot() = defaultBuyer(); }

QWidget *PlansPage::cardFor(qint64 planId) const { return list_->cardFor(planId); }

bool PlansPage::isHighlighted(qint64 planId) const {
  const PlanCard *card = list_->cardFor(planId);
  return card != nullptr && card->highlighted();
}

void PlansPage::setHighlightPlanId(qint64 planId) {
  if (planId == highlight_) return;
  highlight_ = planId;
  list_->setHighlight(planId);
}

// The list takes its texts when it is built, so a new language means a new list. Plans go in
// before the account, since setUserInfo() checks for the empty view, and buying goes last, onto
// the new cards. During a load the plans are left for load() to show.
void PlansPage::retranslate() {
  setBody(list_ = new PlansList([this] { spawn(load()); }));
  if (!loading_) showLoaded();
  list_->setUserInfo(userInfo_);
  list_->setBuying(buying_);
}

void PlansPage::showLoaded() {
  message_ = failed_ ? L()->shopPlansLoadFailed() : plans_.isEmpty() ? L()->shopNoPlansHint() : QString();
  list_->setPlans(plans_, highlight_, failed_, message_, [this](const Plan &plan) { spawn(buyPlan(plan)); });
}

// Each call takes a new ticket, and an older answer is dropped in favour of the newest one. The
// dropped call leaves loading_ set for its successor to clear. An exception and an answer without
// a list both count as failed; an empty list does not.
QCoro::Task<> PlansPage::load() {
  const QPointer<PlansPage> self(this);
  const Generation::Ticket ticket = loads_.advance();
  loading_ = true;
  message_.clear();
  layOut();
  // Each task is made in a statement of its own: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  std::optional<QList<Plan>> list;
  try {
    QCoro::Task<std::optional<QList<Plan>>> fetch = V2Board::fetchPlansOrNull();
    list = co_await fetch;
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("套餐页: 拉套餐列表失败 ") + QString::fromUtf8(e.what()));
  }
  if (!self || !loads_.isCurrent(ticket)) co_return;
  failed_ = !list.has_value();
  plans_ = list.value_or(QList<Plan>());
  loading_ = false;
  showLoaded();
  // showLoaded() has just made new cards with buying off, though a purchase may still be under
  // way.
  list_->setBuying(buying_);
  layOut();
  scrollToHighlighted();
  QCoro::Task<> info = loadUserInfo();
  co_await info;
}

// Has its own ticket counter, because an order change can ask for the balance while load() is
// asking too. A failed ask returns early and leaves the shown balance alone.
QCoro::Task<> PlansPage::loadUserInfo() {
  const QPointer<PlansPage> self(this);
  const Generation::Ticket ticket = infos_.advance();
  std::optional<UserInfo> info;
  try {
    QCoro::Task<std::optional<UserInfo>> ask = V2Board::userInfo();
    info = co_await ask;
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("套餐页: 拉用户信息失败 ") + QString::fromUtf8(e.what()));
  }
  // A later ask answers for the balance as it is now.
  if (!self || !info || !infos_.isCurrent(ticket)) co_return;
  userInfo_ = std::move(info);
  // The balance card lands above the grid and pushes the cards down: a view
  // scrolled to a card stays on it; one at the top stays at the top.
  const QWidget *anchor = plans_.isEmpty() ? nullptr : list_->cardFor(plans_.first().id);
  const int before = anchor != nullptr ? anchor->y() : 0;
  list_->setUserInfo(userInfo_);
  layOut();
  if (anchor != nullptr) keepInPlace(anchor->y() - before);
}

// Call it after layOut(): the bar clamps to its maximum, which must already include the added
// height. If the first card moved from 200 to 320, a bar at 500 goes to 620. A running animation
// has both ends shifted as well, so that it does not undo the move.
void PlansPage::keepInPlace(int pushedBy) {
  QScrollBar *bar = scrollArea()->verticalScrollBar();
  if (pushedBy == 0 || (bar->value() == 0 && !scrollAnim_->isRunning())) return;
  scrollFrom_ += pushedBy;
  scrollTo_ += pushedBy;
  bar->setValue(bar->value() + pushedBy);
}

void PlansPage::scrollToHighlighted() {
  if (highlight_ <= 0) return;
  // Queued, so it runs once control is back in the event loop. The card is looked up then, since
  // the list may have been rebuilt, and the call is dropped if the page is gone by that time.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (QWidget *card = list_->cardFor(highlight_)) ensureVisible(card);
      },
      Qt::QueuedConnection);
}

// Example: with a view of 600 px at position 300, a card from 700 to 1000 ends below 900, so the
// target is 1000 - 600 = 400. A card taller than the view is aligned by its top.
void PlansPage::ensureVisible(QWidget *card) {
  QScrollBar *bar = scrollArea()->verticalScrollBar();
  const int view = scrollArea()->viewport()->height();
  const int top = card->mapTo(list_, QPoint(0, 0)).y();
  const int bottom = top + card->height();
  // During an animation the place it is heading for counts, not the one it is passing.
  const int current = scrollAnim_->isRunning() ? scrollTo_ : bar->value();
  int target = current;
  if (top < current || card->height() > view) {
    target = top;
  } else if (bottom > current + view) {
    target = bottom - view;
  }
  target = std::clamp(target, bar->minimum(), bar->maximum());
  if (target == bar->value()) return;
  scrollFrom_ = bar->value();
  scrollTo_ = target;
  if (Motion::reduceOf(this)) {
    scrollAnim_->setValue(1);
    // Set directly, so the jump does not depend on the animation reporting a change of value.
    bar->setValue(target);
    return;
  }
  scrollAnim_->setValue(0);
  scrollAnim_->animateTo(1, Millis(kScrollMs), Curves::ease);
}

void PlansPage::setBuying(bool buying) {
  buying_ = buying;
  list_->setBuying(buying);
}

// The plan is taken by value because the coroutine outlives the tap and the card that passed it.
// buying_ is set before the first co_await, so a second tap finds it set and ends here.
QCoro::Task<> PlansPage::buyPlan(Plan plan) {
  if (buying_ || pricedPeriods(plan).isEmpty()) co_return;
  const QPointer<PlansPage> self(this);
  setBuying(true);
  // Cleared however the purchase ends, also when it throws.
  struct ClearBuying {
    // A QPointer, since the page may be destroyed while the purchase is still waiting.
    QPointer<PlansPage> page;
    ~ClearBuying() {
      if (page) page->setBuying(false);
    }
  } clear{self};
  QCoro::Task<std::optional<QString>> choice = choosePlanPeriod(this, plan);
  const std::optional<QString> period = co_await choice;
  // Ends here if the page is gone, the choice was closed without a period, or the chosen period
  // has no price in this plan.
  if (!self || !period || !pricedCents(plan, *period)) co_return;
  // A copy, because the slot may be replaced while the purchase waits, and a coroutine made from a
  // lambda still uses that lambda's captures.
  const Buyer buyer = buyerSlot();
  if (!buyer) co_return;
  const QPointer<QWidget> context(this);
  const PageMessage message = messages();
  QCoro::Task<> purchase = buyer(context, *period, plan, message);
  co_await purchase;
}

}  // namespace quillon
