/*
 * Shows the plan, its traffic, the sync stamp and the account on one page, and runs the loads and
 * actions behind them. State flows one way: the coroutines and the controller's change signal
 * alter the page's members, apply() gathers these into a View, and SubsBody writes a changed View
 * into its widgets and lays them out again. Loads share a single flight, so callers that overlap
 * wait for the same result. Stored data is shown first and network answers replace it. Coroutines
 * hold a QPointer to the page and test it after a wait, because the page may be destroyed while
 * they are suspended.
 */
#include "subscription_page.h"

#include "diag_log.h"
#include "home/home_widgets.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "store.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/progress.h"
#include "ui/seal.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace quillon {

// ---------------------------------------------------------------- view model

TrafficCardModel trafficCardModel(const std::optional<AirportSession> &session, int serverCount) {
  // Without a session just the server count is filled in; the other fields keep their defaults,
  // and the card hides the part that would show them.
  TrafficCardModel m;
  m.servers = L()->subServerCountValue(serverCount);
  if (!session) return m;
  const AirportSession &s = *session;
  m.hasSession = true;
  const bool none = planHasNone(s);
  m.plan = none ? L()->mePlanNone() : s.planName.isEmpty() ? L()->meSubscribePlan() : s.planName;
  // The percentage needs both figures, while the used figure below needs its own value alone. With
  // a known use and an unknown total the card shows the number but a dash for the share.
  const bool known = trafficKnown(s.used) && trafficKnown(s.total);
  // The figure; the card writes the unit apart.
  m.used = trafficKnown(s.used) ? formatGbCompact(s.used).chopped(2) : QStringLiteral("—");
  m.allowance = formatPlanGb(s.total);
  // Use beyond the allowance is capped, so the bar and the percentage stop at full. 120 of 100
  // gives 1.0 and "100.0%"; 95 of 100 gives 0.95, "95.0%" and the warning colour.
  m.ratio = std::min(usedShare(s.used, s.total), 1.0);
  m.warn = m.ratio >= 0.9;
  m.remaining = formatPlanGb(s.remaining());
  m.usedShare = known ? QString::number(m.ratio * 100, 'f', 1) + u'%' : QStringLiteral("—");
  m.expiry = none ? QStringLiteral("—") : formatPlanDate(s.expiredAt);
  return m;
}

// Presence decides, not the value: a plan id of 0 held by the user info is returned as it is, and
// the session is not asked.
qint64 subscriptionPlanId(const std::optional<UserInfo> &info, const std::optional<AirportSession> &session) {
  if (info && info->planId) return *info->planId;
  if (session && session->planId) return *session->planId;
  return 0;
}

// The limit of 1 matches the one in SubscriptionPage::renew(), so the button reads "renew" exactly
// when a press would start a renewal and not open the plans. Change both together.
QString renewLabel(qint64 planId, bool renewing) {
  if (renewing) return L()->shopPlacingOrder();
  return planId >= 1 ? L()->meRenewCurrentPlan() : L()->meSubscribePlan();
}

// ---------------------------------------------------------------- parts

namespace {

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Taken off the traffic card's top padding and given back as spacing inside its content: 18 - 8 =
// 10 of padding plus 8 of spacing keeps the heading 18 px below the edge.
constexpr int kPillRoom = 8;

// One line of text, scaled down as a whole when it does not fit.
class FitLine : public QWidget {
 public:
  // Mouse events pass through to whatever lies beneath, so the line can sit on a clickable parent.
  FitLine(TextStyle style, QWidget *parent = nullptr) : QWidget(parent), style_(std::move(style)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setText(const QString &text) {
    // An unchanged text asks for neither a layout nor a repaint.
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetricsF fm(style_.font());
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_))), static_cast<int>(std::ceil(fm.height()))};
  }
  // The small minimum width lets a layout squeeze the line below its natural width; paintEvent()
  // then shrinks the text to match. With the natural width as minimum, a long value would force
  // its card wider.
  QSize minimumSizeHint() const override { return {10, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont f = style_.font();
    const QFontMetricsF fm(f);
    const qreal natural = fm.horizontalAdvance(text_);
    // A text 200 px wide in a 150 px widget gets a scale of 0.75; a text that fits is never
    // enlarged.
    const qreal scale = natural > width() && natural > 0 ? width() / natural : 1;
    // The offset is applied before the scale, so it is in widget pixels. A 20 px high font at
    // scale 0.75 takes 15 px, and in a 20 px widget it starts 2.5 px down, centred.
    p.translate(0, (height() - fm.height() * scale) / 2);
    p.scale(scale, scale);
    p.setFont(f);
    p.setPen(style_.color());
    p.drawText(QPointF(0, fm.ascent()), text_);
  }

 private:
  TextStyle style_;
  QString text_;
};

// The used figure large and "GB / allowance" small on one baseline, scaled
// down together when the card is narrow.
// The card's heading with the status pill at the row's end; when both do not
// fit one row, the pill stands under the heading, still at the end, so
// neither loses its words.
class HeadingRow : public QWidget {
 public:
  // Both widgets are reparented, so the row owns them and deletes them with itself. They are
  // placed by hand, without a layout.
  HeadingRow(TextView *heading, HeaderPill *pill, QWidget *parent = nullptr)
      : QWidget(parent), heading_(heading), pill_(pill) {
    heading->setParent(this);
    pill->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  // Makes its choice through oneRow(), as place() does. If the two disagreed, the reserved height
  // would not match the arrangement, and the pill could be cut off or leave a gap.
  int heightForWidth(int width) const override {
    const QSize pill = pill_->sizeHint();
    if (oneRow(width)) return std::max(heightForWidthOf(heading_, width - kGap - pill.width()), pill.height());
    return heightForWidthOf(heading_, width) + kGap + pill.height();
  }
  QSize sizeHint() const override {
    // The preferred width is exactly the one-row width, so oneRow() holds for it and the height
    // comes from the side-by-side case.
    const int w = heading_->sizeHint().width() + kGap + pill_->sizeHint().width();
    return {w, heightForWidth(w)};
  }
  QSize minimumSizeHint() const override {
    // When stacked, the two don't share a row, so the wider one alone sets the least width.
    return {std::max(heading_->minimumSizeHint().width(), pill_->sizeHint().width()), pill_->sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent *) override { place(); }
  bool event(QEvent *event) override {
    // A child whose text changed posts this event, as the row has no layout to tell.
    // updateGeometry() passes the new size upward, and place() is still needed here because an
    // unchanged row size brings no resizeEvent().
    if (event->type() == QEvent::LayoutRequest) {
      updateGeometry();
      place();
    }
    return QWidget::event(event);
  }

 private:
  static constexpr int kGap = 8;
  void place() {
    const QSize pill = pill_->sizeHint();
    if (oneRow(width())) {
      const int textW = width() - kGap - pill.width();
      const int h = height();
      const int textH = heightForWidthOf(heading_, textW);
      heading_->setGeometry(0, (h - textH) / 2, textW, textH);
      pill_->setGeometry(width() - pill.width(), (h - pill.height()) / 2, pill.width(), pill.height());
    } else {
      const int textH = heightForWidthOf(heading_, width());
      heading_->setGeometry(0, 0, width(), textH);
      pill_->setGeometry(width() - pill.width(), textH + kGap, pill.width(), pill.height());
    }
  }
  // The limit is inclusive: a heading of 120 and a pill of 60 need 120 + 8 + 60 = 188 px, so 188
  // is one row and 187 is two.
  bool oneRow(int width) const { return heading_->sizeHint().width() + kGap + pill_->sizeHint().width() <= width; }
  TextView *heading_;
  HeaderPill *pill_;
};

// Paints two runs of text on a shared baseline and scales them as one, so the figure and its unit
// keep their proportions in a narrow card.
class UsageFigure : public QWidget {
 public:
  explicit UsageFigure(QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("subs-usage"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height comes from the large font at full scale and stays fixed, so the widgets below do
    // not move when the text has to shrink.
    setFixedHeight(static_cast<int>(std::ceil(big().height())));
  }
  void set(const QString &used, const QString &allowance) {
    used_ = used;
    tail_ = QStringLiteral("GB / ") + allowance;
    setAccessibleName(used_ + u' ' + tail_);
    update();
  }
  // Reads back the accessible name, which set() builds from the same two strings that are painted.
  QString text() const { return accessibleName(); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont bigFont = appFont(38, 800);
    const QFont smallFont = appFont(15, 600);
    const QFontMetricsF b(bigFont);
    const QFontMetricsF s(smallFont);
    const qreal natural = b.horizontalAdvance(used_) + 8 + s.horizontalAdvance(tail_);
    const qreal scale = natural > width() && natural > 0 ? width() / natural : 1;
    // Shrunk text sits on the bottom edge rather than in the middle, which keeps its distance to
    // the bar below nearly constant.
    p.translate(0, height() - b.height() * scale);
    p.scale(scale, scale);
    p.setFont(bigFont);
    p.setPen(kInk());
    p.drawText(QPointF(0, b.ascent()), used_);
    p.setFont(smallFont);
    p.setPen(QColor::fromRgba(kPalette().inkSoft));
    // Uses the large font's ascent, not the small one's: that is what puts both runs on one
    // baseline.
    p.drawText(QPointF(b.horizontalAdvance(used_) + 8, b.ascent()), tail_);
  }

 private:
  static QFontMetricsF big() { return QFontMetricsF(appFont(38, 800)); }
  QString used_;
  QString tail_;
};

class UsageBar : public QWidget {
 public:
  explicit UsageBar(QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("subs-usage-bar"));
    setFixedHeight(7);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void set(qreal ratio, bool warn) {
    ratio_ = ratio;
    warn_ = warn;
    update();
  }
  qreal ratio() const { return ratio_; }
  bool warn() const { return warn_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // At the fixed height of 7 this gives 3.5, half the height, so the ends are full half circles.
    const qreal r = std::min<qreal>(5, height() / 2.0);
    p.setBrush(kGlassFillStrong());
    p.drawRoundedRect(QRectF(rect()), r, r);
    // At zero just the track is drawn; the minimum width below would otherwise show a dot for no
    // use at all.
    if (ratio_ <= 0) return;
    p.setBrush(warn_ ? kWarn() : kAccent());
    // The fill is at least as wide as it is high, so a tiny share still has round ends. In a 300
    // px bar a ratio of 0.01 would be 3 px and is drawn 7 px wide.
    p.drawRoundedRect(QRectF(0, 0, std::max<qreal>(height(), width() * ratio_), height()), r, r);
  }

 private:
  qreal ratio_ = 0;
  bool warn_ = false;
};

// The sync card's full-width buttons: the accent one (update) and the soft one (renew).
AccentButton::Style cardButtonStyle(bool soft) {
  return {.radius = 4, .fontSize = 15, .height = 46, .padding = 32, .minWidth = 60, .soft = soft};
}

// The refresh button, or an 18 px spinner in its place while loading.
class RefreshControl : public QWidget {
 public:
  RefreshControl(std::function<void()> onRefresh, QWidget *parent = nullptr) : QWidget(parent) {
    // Fixed, so the header does not shift when the button and the spinner trade places.
    setFixedSize(sizeHint());
    button_ = new IconButton(icons::refresh, L()->shopRefresh(), this);
    button_->setObjectName(QStringLiteral("subs-refresh"));
    button_->setGeometry(rect());
    connect(button_, &QAbstractButton::clicked, this, std::move(onRefresh));
    spinner_ = new Spinner(18, 2, this);
    // Centres the spinner: (40 - 18) / 2 = 11.
    spinner_->move(11, 11);
    spinner_->hide();
  }
  QSize sizeHint() const override { return {40, 40}; }
  // Also sets the tooltip again, because a language change reaches this control through the same
  // call from SubsBody::apply().
  void setLoading(bool loading) {
    button_->setEnabled(!loading);
    button_->setVisible(!loading);
    spinner_->setVisible(loading);
    button_->setToolTip(L()->shopRefresh());
  }

 private:
  IconButton *button_;
  Spinner *spinner_;
};

// A caption over a value. The value is a FitLine, so a long date or number shrinks to its half of
// the card and is not cut.
class Field : public QWidget {
 public:
  explicit Field(const QString &name, QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(name);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    label_ = new TextView(QString(), TextStyle{12, 400, 0, 0, inkSoft()});
    label_->setMaxLines(1);
    value_ = new FitLine(TextStyle{17, 700, 0, 0, kInk});
    column->addWidget(label_);
    column->addWidget(value_);
  }
  void set(const QString &label, const QString &value) {
    label_->setText(label);
    value_->setText(value);
  }
  QString value() const { return value_->text(); }

 private:
  TextView *label_;
  FitLine *value_;
};

// A whole row acting as one button; its texts and chevron are plain children that let the mouse
// through.
class StoreEntryRow : public KitButton {
 public:
  StoreEntryRow(const QString &name, Icon icon, QWidget *parent = nullptr) : KitButton(parent) {
    setObjectName(name);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    ink()->setShape(InkResponse::rounded(6));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 12, 14);
    row->setSpacing(14);
    row->addWidget(new IconSquare(icon, 42, 20, 5), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    title_ = new TextView(QString(), TextStyle{15, 700, 0, 0, kInk});
    title_->setMaxLines(1);
    subtitle_ = new TextView(QString(), TextStyle{12, 400, 0, 1.35, inkSoft()});
    subtitle_->setMaxLines(2);
    // Without this the labels would be the widgets under the pointer, and a press on the words
    // might not reach the button.
    for (QWidget *w : {static_cast<QWidget *>(title_), static_cast<QWidget *>(subtitle_)})
      w->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    auto *chevron = new IconView(icons::chevronRight, 22, inkSoft());
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron, 0, Qt::AlignVCenter);
  }
  void set(const QString &title, const QString &subtitle) {
    title_->setText(title);
    subtitle_->setText(subtitle);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
  }
  bool hasHeightForWidth() const override { return true; }
  // The subtitle may wrap to two lines, so the height depends on the width. A button does not take
  // this from its layout by itself, hence the two overrides.
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ink()->paint(p, QRectF(rect()));
  }

 private:
  TextView *title_;
  TextView *subtitle_;
};

// With a null parent the widget has no owner yet; the callers hand such a column to a BrandCard as
// its content.
QWidget *column(QWidget *parent, QVBoxLayout **layout) {
  auto *w = new QWidget(parent);
  auto *l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  *layout = l;
  return w;
}

}  // namespace

// ---------------------------------------------------------------- the body

// Everything inside the scroll view, laid out against its width: the header
// (wide or narrow), the traffic and sync cards side by side or stacked, the
// account card and the store entries.
class SubsBody : public PageBody {
 public:
  SubsBody(bool withUpdate, const std::function<void()> &refresh, const std::function<void()> &update,
           const std::function<void()> &renew, const std::function<void()> &plans, const std::function<void()> &orders)
      : PageBody(WideBy::page, SubscriptionPage::kWideFrom), withUpdate_(withUpdate) {
    setObjectName(QStringLiteral("subsBody"));
    // The header takes one control for each of its two forms, and a widget can have just one
    // parent. apply() drives both, so switching form in the middle of a load still shows the right
    // state.
    wideRefresh_ = new RefreshControl(refresh);
    narrowRefresh_ = new RefreshControl(refresh);
    buildHeader(QString(), QString(), wideRefresh_, narrowRefresh_, false);

    buildTraffic();
    buildSync(update, renew);
    buildAccount();
    buildEntries(plans, orders);
    // Must come after the build calls, which fill these pointers; until then they are null.
    new PaperDrop(traffic_, 0);
    new PaperDrop(sync_, 1);
    new PaperDrop(account_, 2);
    new PaperDrop(entries_, 3);
  }

  // Everything the page can change in the body. The defaulted comparison takes in new fields by
  // itself, but texts that apply() reads straight from the catalogue are not part of it, which is
  // why a language change has to be forced.
  struct View {
    bool loading = false;
    TrafficCardModel traffic;
    QString syncBody;
    bool syncStamped = false;
    QString updateLabel;
    bool updateEnabled = false;
    QString renewLabel;
    bool renewEnabled = true;
    QString email;
    QString service;
    bool operator==(const View &) const = default;
  };

  // `force`: the language changed, so the catalogue's texts are read again.
  void apply(const View &v, bool force = false) {
    // The controller notifies many times a second: only a change is laid out.
    if (!force && shown_ && *shown_ == v) return;
    // Empty until the first call, so the first View is always written out.
    shown_ = v;
    setHeaderTexts(L()->homeMySub(), L()->subSubtitle());
    wideRefresh_->setLoading(v.loading);
    narrowRefresh_->setLoading(v.loading);

    const TrafficCardModel &t = v.traffic;
    trafficNone_->setText(L()->mePlanNone());
    // Exactly one of the two parts is visible. The texts of the hidden one are still set, so it is
    // ready when it appears.
    trafficNone_->setVisible(!t.hasSession);
    trafficFull_->setVisible(t.hasSession);
    traffic_->setPadding(t.hasSession ? QMargins(22, 18 - kPillRoom, 22, 20) : QMargins(22, 22, 22, 22));
    heading_->setText(L()->homeMySub());
    synced_->setText(L()->subSynced());
    plan_->setText(t.plan);
    autoNote_->setText(L()->subAutoUpdateNote());
    periodLabel_->setText(L()->subPeriodTraffic());
    figure_->set(t.used, t.allowance);
    bar_->set(t.ratio, t.warn);
    remaining_->setText(L()->meStatRemaining() + u' ' + t.remaining);
    usedShare_->setText(L()->meStatUsed() + u' ' + t.usedShare);
    expiry_->set(L()->meStatExpire(), t.expiry);
    servers_->set(L()->subServerCount(), t.servers);

    syncTitle_->setText(L()->subSyncTitle());
    syncBody_->setText(v.syncBody);
    // The stamp is kept to a single line, while the text shown before any sync gets a taller line
    // height.
    syncBody_->setStyle(TextStyle{12.5, 400, 0, v.syncStamped ? 0.0 : 1.5, inkSoft()});
    syncBody_->setMaxLines(v.syncStamped ? 1 : 0);
    // Null when the page was given no update hook, as buildSync() then creates no button.
    if (update_ != nullptr) {
      update_->setText(v.updateLabel);
      update_->setEnabled(v.updateEnabled);
    }
    renew_->setText(v.renewLabel);
    renew_->setEnabled(v.renewEnabled);

    email_->setText(v.email);
    service_->setText(v.service);
    service_->setVisible(!v.service.isEmpty());

    plans_->set(L()->navPlans(), L()->subPlansSub());
    orders_->set(L()->navOrders(), L()->subOrdersSub());
    // New texts can change a card's height at the same page width, and no resize would follow from
    // that, so the cards are placed again here.
    relayout(width());
  }

  BrandCard *traffic_ = nullptr;
  QWidget *sync_ = nullptr;
  QWidget *account_ = nullptr;
  QWidget *entries_ = nullptr;
  AccentButton *update_ = nullptr;
  AccentButton *renew_ = nullptr;
  TextView *syncBody_ = nullptr;
  TextView *plan_ = nullptr;
  UsageFigure *figure_ = nullptr;
  UsageBar *bar_ = nullptr;
  TextView *remaining_ = nullptr;
  TextView *usedShare_ = nullptr;
  Field *expiry_ = nullptr;
  Field *servers_ = nullptr;
  TextView *email_ = nullptr;
  TextView *service_ = nullptr;

 protected:
  // Works in two modes: with `apply` false it just measures, with true it also moves the cards.
  // Both must advance y alike, or the measured height would not fit the placed content. The result
  // is the lower edge of the last card, without the bottom margin.
  int placeContent(const PageMargins &margins, bool wide, int y, bool apply) override {
    const auto [side, top, bottom, inner] = margins;
    if (wide) {
      const int tw = static_cast<int>(std::lround((inner - 18) * 0.6));
      // The remainder, not a second rounding, so the widths and the gap add up exactly. An inner
      // width of 818 gives 480 and 320 with 18 between them.
      const int sw = inner - 18 - tw;
      // Side by side, both cards take the height of the taller one; the stretches at the end of
      // their columns absorb the surplus.
      const int h = std::max(heightForWidthOf(traffic_, tw), heightForWidthOf(sync_, sw));
      if (apply) {
        traffic_->setGeometry(side, y, tw, h);
        sync_->setGeometry(side + tw + 18, y, sw, h);
      }
      y += h;
    } else {
      const int th = heightForWidthOf(traffic_, inner);
      if (apply) traffic_->setGeometry(side, y, inner, th);
      y += th + 14;
      const int sh = heightForWidthOf(sync_, inner);
      if (apply) sync_->setGeometry(side, y, inner, sh);
      y += sh;
    }
    for (QWidget *card : {account_, entries_}) {
      // The gap goes before a card, so nothing is added after the last one.
      y += 14;
      const int h = heightForWidthOf(card, inner);
      if (apply) card->setGeometry(side, y, inner, h);
      y += h;
    }
    return y;
  }

 private:
  void buildTraffic() {
    QVBoxLayout *outer = nullptr;
    QWidget *content = column(nullptr, &outer);
    trafficNone_ = new TextView(QString(), TextStyle{15, 600, 0, 0, inkSoft()});
    trafficNone_->setAlignment(Qt::AlignHCenter);
    outer->addWidget(trafficNone_);
    QVBoxLayout *c = nullptr;
    trafficFull_ = column(content, &c);
    outer->addWidget(trafficFull_);

    // The pill is tilted: its corners need room above and beside its box.
    c->addSpacing(kPillRoom);
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 3, 0);
    heading_ = new TextView(QString(), TextStyle{14, 800});
    heading_->setMaxLines(2);
    synced_ = new HeaderPill(QString(), true);
    top->addWidget(new HeadingRow(heading_, synced_));
    c->addLayout(top);
    c->addSpacing(10);
    plan_ = new TextView(QString(), TextStyle{21, 800});
    plan_->setObjectName(QStringLiteral("subs-plan"));
    plan_->setMaxLines(1);
    c->addWidget(plan_);
    c->addSpacing(4);
    autoNote_ = new TextView(QString(), TextStyle{12, 400, 0, 0, inkSoft()});
    autoNote_->setMaxLines(2);  // its end holds the refresh interval
    c->addWidget(autoNote_);
    c->addSpacing(16);
    periodLabel_ = new TextView(QString(), TextStyle{12, 400, 0, 0, inkSoft()});
    periodLabel_->setMaxLines(1);
    c->addWidget(periodLabel_);
    c->addSpacing(2);
    figure_ = new UsageFigure;
    c->addWidget(figure_);
    c->addSpacing(10);
    bar_ = new UsageBar;
    c->addWidget(bar_);
    c->addSpacing(10);
    auto *stats = new QHBoxLayout;
    stats->setSpacing(12);
    remaining_ = new TextView(QString(), TextStyle{12.5, 600, 0, 0, inkSoft()});
    remaining_->setObjectName(QStringLiteral("subs-remaining"));
    remaining_->setMaxLines(1);
    usedShare_ = new TextView(QString(), TextStyle{12.5, 600, 0, 0, inkSoft()});
    usedShare_->setObjectName(QStringLiteral("subs-used-share"));
    usedShare_->setMaxLines(1);
    usedShare_->setAlignment(Qt::AlignRight);
    // The stretch gives the spare width to the left text, which leaves the share at its natural
    // width against the right edge.
    stats->addWidget(remaining_, 1);
    stats->addWidget(usedShare_, 0);
    c->addLayout(stats);
    c->addSpacing(16);
    c->addWidget(new Divider(nullptr, kGlassStrokeSoft));
    c->addSpacing(14);
    auto *fields = new QHBoxLayout;
    fields->setSpacing(16);
    expiry_ = new Field(QStringLiteral("subs-expiry"));
    servers_ = new Field(QStringLiteral("subs-servers"));
    fields->addWidget(expiry_, 1);
    fields->addWidget(servers_, 1);
    c->addLayout(fields);
    // Takes up the extra height when the card is made as tall as the sync card, so the content
    // stays together at the top.
    c->addStretch(1);
    outer->addStretch(1);
    traffic_ = new BrandCard(content, QMargins(22, 18 - kPillRoom, 22, 20), {}, this);
    traffic_->setObjectName(QStringLiteral("subs-traffic"));
  }

  void buildSync(const std::function<void()> &update, const std::function<void()> &renew) {
    QVBoxLayout *c = nullptr;
    QWidget *content = column(nullptr, &c);
    c->addWidget(new IconSquare(icons::sync, 46, 22, 5), 0, Qt::AlignLeft);
    c->addSpacing(14);
    syncTitle_ = new TextView(QString(), TextStyle{18, 800});
    c->addWidget(syncTitle_);
    c->addSpacing(6);
    syncBody_ = new TextView(QString(), TextStyle{12.5, 400, 0, 1.5, inkSoft()});
    syncBody_->setObjectName(QStringLiteral("subs-sync-body"));
    c->addWidget(syncBody_);
    // The button is left out, not disabled, when there is no hook, so code that uses update_ has
    // to test it for null.
    if (withUpdate_) {
      c->addSpacing(18);
      update_ = new AccentButton(QString(), cardButtonStyle(false));
      update_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      update_->setObjectName(QStringLiteral("subs-update"));
      connect(update_, &QAbstractButton::clicked, this, update);
      c->addWidget(update_);
    }
    // The first button stands 18 px below the text and a second one 10 px below the first, so
    // renew's gap depends on whether update exists.
    c->addSpacing(withUpdate_ ? 10 : 18);
    renew_ = new AccentButton(QString(), cardButtonStyle(true));
    renew_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    renew_->setObjectName(QStringLiteral("subs-renew"));
    connect(renew_, &QAbstractButton::clicked, this, renew);
    c->addWidget(renew_);
    c->addStretch(1);
    sync_ = new BrandCard(content, QMargins(20, 18, 20, 20), {}, this);
    sync_->setObjectName(QStringLiteral("subs-sync"));
  }

  void buildAccount() {
    auto *card = new GlassPanel(this);
    card->setObjectName(QStringLiteral("subs-account"));
    card->setRadius(6);
    card->setStroke(kGlassStrokeSoft);
    card->setGradient(kGradientGlass);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(14);
    auto *seal = new SealLogo(54, SealMood::logo);
    // The seal is decoration beside the email, so its accessible name is emptied.
    seal->setAccessibleName(QString());
    row->addWidget(seal, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    // Fixed colours rather than palette tones: the text lies on the card's own gradient and must
    // not turn dark with the palette. The second line is the same white at 184 of 255, about 72
    // percent.
    email_ = new TextView(QString(), TextStyle{17, 800, 0, 0, fixedTone(Qt::white)});
    email_->setObjectName(QStringLiteral("subs-email"));
    email_->setMaxLines(1);
    service_ = new TextView(QString(), TextStyle{13, 400, 0, 0, fixedTone(QColor(255, 255, 255, 184))});
    service_->setMaxLines(1);
    texts->addWidget(email_);
    texts->addWidget(service_);
    row->addLayout(texts, 1);
    account_ = card;
  }

  void buildEntries(const std::function<void()> &plans, const std::function<void()> &orders) {
    QVBoxLayout *c = nullptr;
    QWidget *content = column(nullptr, &c);
    plans_ = new StoreEntryRow(QStringLiteral("subs-plans"), icons::cardMembership);
    connect(plans_, &QAbstractButton::clicked, this, plans);
    orders_ = new StoreEntryRow(QStringLiteral("subs-orders"), icons::receiptLong);
    connect(orders_, &QAbstractButton::clicked, this, orders);
    c->addWidget(plans_);
    c->addWidget(new Divider(nullptr, kGlassStrokeSoft));
    c->addWidget(orders_);
    // No padding, so a row's press effect reaches the card's edges; the rows bring their own
    // margins.
    entries_ = new BrandCard(content, QMargins(0, 0, 0, 0), {}, this);
    entries_->setObjectName(QStringLiteral("subs-entries"));
  }

  bool withUpdate_;
  std::optional<View> shown_;
  RefreshControl *wideRefresh_;
  RefreshControl *narrowRefresh_;
  TextView *trafficNone_ = nullptr;
  QWidget *trafficFull_ = nullptr;
  TextView *heading_ = nullptr;
  HeaderPill *synced_ = nullptr;
  TextView *autoNote_ = nullptr;
  TextView *periodLabel_ = nullptr;
  TextView *syncTitle_ = nullptr;
  StoreEntryRow *plans_ = nullptr;
  StoreEntryRow *orders_ = nullptr;
};

// ---------------------------------------------------------------- the page

SubscriptionPage::SubscriptionPage(const BrandConfig &config, IntNotifier *tabTick, VpnController *controller,
                                   SubUpdateCallback onUpdateSubscription, RenewCallback onRenew,
                                   std::function<void()> onOpenPlans, std::function<void()> onOpenOrders,
                                   QWidget *parent)
    : PageFrame(QStringLiteral("subs"), parent),
      config_(config),
      tick_(tabTick),
      controller_(controller),
      onUpdate_(std::move(onUpdateSubscription)),
      onRenew_(std::move(onRenew)),
      onOpenPlans_(std::move(onOpenPlans)),
      onOpenOrders_(std::move(onOpenOrders)) {
  setObjectName(QStringLiteral("subscriptionPage"));
  // The hooks are reached through the page's own coroutines, started with spawn() because a click
  // has nobody to await them. The body learns just whether an update hook exists.
  body_ = new SubsBody(
      static_cast<bool>(onUpdate_), [this] { spawn(manualRefresh()); }, [this] { spawn(updateSubscription()); },
      [this] { spawn(renew()); },
      [this] {
        if (onOpenPlans_) onOpenPlans_();
      },
      [this] {
        if (onOpenOrders_) onOpenOrders_();
      });
  setBody(body_);
  setPullToRefresh([this]() -> QCoro::Task<> { return manualRefresh(); });

  // `this` as context ends the connection with the page. The controller is held in a QPointer and
  // tested before use, so it may be absent or go first.
  if (controller_) connect(controller_, &VpnController::changed, this, [this] { apply(); });
  if (tick_) connect(tick_, &IntNotifier::changed, this, [this] { onTick(); });
  // Paints the empty state before any data arrives, then starts the reads. The first automatic
  // load is made here and sets lastAuto_, so a tab tick right after construction does not load
  // again.
  apply();
  spawn(loadNodesAt());
  autoRefresh();
}

QString SubscriptionPage::displayEmail() const {
  // The account's live answer wins over the stored email; an empty one does not count.
  if (userInfo_ && !userInfo_->email.isEmpty()) return userInfo_->email;
  return email_;
}

TrafficCardModel SubscriptionPage::trafficModel() const {
  return trafficCardModel(session_, controller_ ? static_cast<int>(controller_->nodes.size()) : 0);
}

// Cheap to call after any change of state: it builds a complete View from the members and the
// controller, and the body drops it when nothing differs. Callers need not know which widget is
// affected.
void SubscriptionPage::apply(bool force) {
  SubsBody::View v;
  v.loading = loading_;
  v.traffic = trafficModel();
  // nodesAt_ is in milliseconds since the epoch, and 0 stands for no known sync.
  v.syncStamped = nodesAt_ >= 1;
  v.syncBody =
      v.syncStamped ? L()->subLastUpdated(formatStamp(QDateTime::fromMSecsSinceEpoch(nodesAt_))) : L()->subSyncBody();
  const bool subBusy = controller_ && controller_->subBusy();
  v.updateLabel = subBusy ? L()->homeUpdatingSub() : L()->homeUpdateSub();
  // Without a controller nothing can report busy or blocked, so the button stays enabled.
  v.updateEnabled = !subBusy && !(controller_ && controller_->subUpdateBlocked());
  v.renewLabel = renewLabel(planId(), renewing_);
  v.renewEnabled = !renewing_;
  const QString email = displayEmail();
  v.email = email.isEmpty() ? L()->meNotLoggedIn() : email;
  v.service = config_.airportName;
  body_->apply(v, force);
}

// ---------------------------------------------------------------- loading

QCoro::Task<bool> SubscriptionPage::load(bool background) {
  const QPointer<SubscriptionPage> self(this);
  if (flight_) {
    // A copy, because runLoad() empties flight_ before the waiters resume and a reference into it
    // would no longer be valid.
    const Flight waited = *flight_;
    const bool got = co_await waited.done;
    // Only a foreground caller that found a quiet load come back empty tries again.
    if (got || background || !waited.background || !self) co_return got;
  }
  // Reached with no load running, or after a quiet one brought nothing for a user who asked. If a
  // quiet load succeeds, a user who pressed refresh meanwhile takes its result and no second
  // request is made.
  QCoro::Task<bool> started = startLoad(background);
  co_return co_await started;
}

QCoro::Task<bool> SubscriptionPage::startLoad(bool background) {
  // Tested again because several foreground callers may wake from the same empty quiet load: the
  // first starts a new flight and the others join it.
  if (flight_) {
    const Future<bool> joined = flight_->done;
    co_return co_await joined;
  }
  Promise<bool> promise;
  const quint64 id = ++flights_;
  // Set before runLoad() is spawned, so that a caller arriving during the load finds it and the id
  // check at its end matches.
  flight_ = Flight{promise.future(), background, id};
  // Copied before the spawn, since a load that ends quickly may already have emptied flight_ by
  // the time it returns.
  const Future<bool> done = flight_->done;
  spawn(runLoad(background, promise, id));
  co_return co_await done;
}

// Takes the promise by value, so it lives in the coroutine's own frame and outlasts the page.
QCoro::Task<> SubscriptionPage::runLoad(bool background, Promise<bool> promise, quint64 id) {
  const QPointer<SubscriptionPage> self(this);
  bool got = false;
  try {
    QCoro::Task<bool> once = loadOnce(background);
    got = co_await once;
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("「我的」页刷新失败:") + QString::fromUtf8(e.what()));
  }
  // The slot is free before the waiters resume, so one of them may start the next load.
  if (self && self->flight_ && self->flight_->id == id) self->flight_.reset();
  // Also reached after a caught failure and when the page is gone; callers still suspended on the
  // future would otherwise never resume.
  promise.setValue(got);
}

QCoro::Task<bool> SubscriptionPage::loadOnce(bool background) {
  const QPointer<SubscriptionPage> self(this);
  // A plain flag is enough, as the flight lets just one of these loads run at a time, and none can
  // clear it for another.
  loading_ = true;
  apply();
  bool got = false;
  try {
    // The local store comes first, so the page has an email and a plan to show while the network
    // is asked.
    QCoro::Task<QString> emailRead = Store::getEmail();
    const QString email = co_await emailRead;
    QCoro::Task<std::optional<Json>> sessionRead = Store::getSession();
    const std::optional<Json> stored = co_await sessionRead;
    if (self) {
      email_ = email;
      // With nothing stored, the session already in memory is kept.
      if (stored) session_ = AirportSession::fromJson(*stored);
      apply();
    }
    // Both at once; user info that takes too long counts as none.
    QCoro::Task<std::optional<AirportSession>> refresh = SubscriptionRefresh::now(background);
    QCoro::Task<std::optional<UserInfo>> ask = V2Board::userInfo(background);
    // Two layers of optional: the outer one is empty when kUserInfoLimit ran out, the inner one
    // when the answer held no user.
    QCoro::Task<std::optional<std::optional<UserInfo>>> info = withTimeout(std::move(ask), kUserInfoLimit);
    const std::optional<AirportSession> fresh = co_await refresh;
    const std::optional<std::optional<UserInfo>> answered = co_await info;
    if (self) {
      const std::optional<UserInfo> user = answered ? *answered : std::nullopt;
      // An empty answer leaves the earlier value in place, so a failed refresh does not blank the
      // page.
      if (fresh) session_ = fresh;
      if (user) userInfo_ = user;
      // One of the two answers is enough for success; a refreshed session with timed-out user info
      // still counts.
      got = fresh.has_value() || user.has_value();
    }
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("「我的」页刷新失败:") + QString::fromUtf8(e.what()));
    got = false;
  }
  // Runs after success and failure alike, so the spinner cannot stay on after a caught error.
  if (self) {
    loading_ = false;
    apply();
  }
  co_return got;
}

// May join a quiet load already under way, but the user gets a toast in either case.
QCoro::Task<> SubscriptionPage::manualRefresh() {
  const QPointer<SubscriptionPage> self(this);
  QCoro::Task<bool> loading = load(false);
  const bool got = co_await loading;
  if (!self) co_return;
  if (got) {
    toast(L()->meRefreshDone(), {.success = true});
  } else {
    toast(L()->meRefreshFailed(), {.error = true});
  }
}

void SubscriptionPage::autoRefresh() {
  // Leaves lastAuto_ untouched, so an entry skipped because of a running load does not use up the
  // gap.
  if (loading_) return;
  const qint64 now = Clock::current().monotonicMs();
  // Measured on the monotonic clock, so a change of the system time cannot block or hasten a load.
  // After a load at 100000 ms, an entry at 129999 is skipped and one at 130000 loads.
  if (lastAuto_ && now - *lastAuto_ < autoRefreshMinGap.count()) return;
  // Stamped at the start and whatever the outcome, so a failing load is not repeated sooner. A
  // manual refresh does not set it.
  lastAuto_ = now;
  spawn(load(true));
}

void SubscriptionPage::onTick() {
  autoRefresh();
  // Not bound by the gap: the stamp is read from the local store, so a sync made elsewhere shows
  // as soon as the tab is entered.
  spawn(loadNodesAt());
}

QCoro::Task<> SubscriptionPage::loadNodesAt() {
  const QPointer<SubscriptionPage> self(this);
  QCoro::Task<qint64> read = Store::getNodesUpdatedAt();
  const qint64 at = co_await read;
  if (!self) co_return;
  nodesAt_ = at;
  apply();
}

// ---------------------------------------------------------------- actions

QCoro::Task<> SubscriptionPage::renew() {
  // A second press while an order is being placed is ignored; the disabled button alone would not
  // stop a call from code.
  if (renewing_) co_return;
  const qint64 id = planId();
  // No plan to renew: the user is sent to the plans, and the button never enters its busy state.
  if (id < 1) {
    if (onOpenPlans_) onOpenPlans_();
    co_return;
  }
  if (!onRenew_) co_return;
  const QPointer<SubscriptionPage> self(this);
  renewing_ = true;
  apply();
  // Cleared however the flow ends; its failure goes on to the caller.
  struct ClearRenewing {
    QPointer<SubscriptionPage> page;
    ~ClearRenewing() {
      if (page) {
        page->renewing_ = false;
        page->apply();
      }
    }
  } clear{self};
  const PageMessage message = messages();
  // Copied so that the callback and what it captured stay alive while the flow is suspended, even
  // if the page and its onRenew_ are destroyed.
  const RenewCallback hook = onRenew_;
  QCoro::Task<> flow = hook(id, message);
  co_await flow;
}

QCoro::Task<> SubscriptionPage::updateSubscription() {
  if (!onUpdate_) co_return;
  const QPointer<SubscriptionPage> self(this);
  // Busy state is not kept by the page here: apply() reads it from the controller, before and
  // after the run.
  apply();
  // Held locally for the same reason as in renew(): the page may go while the hook is still
  // running.
  const SubUpdateCallback hook = onUpdate_;
  QCoro::Task<> run = hook();
  co_await run;
  if (!self) co_return;
  apply();
  // The sync time is read again so the card shows the new stamp. If the hook throws, this is
  // skipped and the exception goes to the caller.
  QCoro::Task<> reread = loadNodesAt();
  co_await reread;
}

}  // namespace quillon
