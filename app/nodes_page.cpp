/*
 * Builds the server page once in the constructor and refills it in onChanged(), which runs when
 * the controller, palette, language or region codes signal a change. Input goes the other way:
 * clicks and taps start coroutines with spawn(), for the controller, the update function or the
 * latency port. The port is derived from the controller at first and can be replaced. Without a
 * controller the page still shows its fixed texts.
 */
#include "nodes_page.h"

#include "airport_api.h"
#include "core/async.h"
#include "core/clock.h"
#include "home/home_widgets.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"
#include "ui/wrap_layout.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace quillon {

namespace {
Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }
}  // namespace

// ---------------------------------------------------------------- OutlineButton

OutlineButton::OutlineButton(Icon icon, QWidget *parent) : QAbstractButton(parent), icon_(icon) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// Disabled and faint are separate: a button can refuse clicks and still keep the accent colour, as
// the test button does while a test runs.
void OutlineButton::setState(const QString &label, bool enabled, bool faint) {
  // Compared before setText() replaces the old label; only a new label changes sizeHint().
  const bool resized = label != text();
  setText(label);
  setAccessibleName(label);
  setEnabled(enabled);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  faint_ = faint;
  if (resized) updateGeometry();
  update();
}

QSize OutlineButton::sizeHint() const {
  // Must be the font paintEvent() draws with. A label 60 wide gives 60 + 16 + 18 + 8 + 16 = 118;
  // rounding up keeps a fraction of a pixel from being lost.
  const QFontMetricsF fm(appFont(14, 700));
  return {static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + 16 + 18 + 8 + 16, 44};
}

void OutlineButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, so that the one-pixel outline fills whole pixels instead of straddling
  // two.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (isEnabled() && (underMouse() || isDown())) {
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(kAccent(), isDown() ? 0.12 : 0.06));
    p.drawRoundedRect(box, 6, 6);
  }
  p.setPen(QPen(hasFocus() ? kAccent() : kGlassStroke(), hasFocus() ? 2 : 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box, 6, 6);
  const QColor ink = faint_ ? kInkFaint() : kAccent();
  IconPainter::paint(p, QRectF(16, (height() - 18) / 2.0, 18, 18), icon_, ink);
  p.setPen(ink);
  p.setFont(appFont(14, 700));
  // The right margin is 12 here but 16 in sizeHint(): at the hinted width of 118 a label 60 wide
  // has 64 to itself, so it is not elided by rounding.
  p.drawText(QRectF(16 + 18 + 8, 0, width() - 16 - 18 - 8 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft,
             elideLine(this, QFontMetricsF(p.font()), text(), width() - 16 - 18 - 8 - 12));
}

// ---------------------------------------------------------------- NodesPage

NodesPage::NodesPage(std::function<void()> goHome, VpnController *controller, std::function<QCoro::Task<>()> update,
                     QWidget *parent)
    : QWidget(parent),
      goHome_(std::move(goHome)),
      controller_(controller),
      update_(std::move(update)),
      port_(latencyPortOf(controller)) {
  setObjectName(QStringLiteral("nodesPage"));
  root_ = new QVBoxLayout(this);
  root_->setSpacing(14);

  // Both headers are built and kept filled; applyWidth() only chooses which one shows.
  wideHeader_ = new QWidget(this);
  auto *wh = new QVBoxLayout(wideHeader_);
  wh->setContentsMargins(0, 0, 0, PageHeader::kRuleReach);  // room for its double rule
  header_ = new PageHeader(QString(), QString(), nullptr, nullptr, wideHeader_);
  wh->addWidget(header_);
  root_->addWidget(wideHeader_);
  narrowHeader_ = new QWidget(this);
  auto *nh = new QVBoxLayout(narrowHeader_);
  nh->setContentsMargins(0, 0, 0, 0);
  nh->setSpacing(4);
  // Made without a parent: the layout of narrowHeader_ takes them over when they are added.
  narrowTitle_ = new TextView(QString(), TextStyle{22, 800});
  narrowTitle_->setMaxLines(1);
  narrowSub_ = new TextView(QString(), TextStyle{12.5, 400, 0, 0, inkSoft()});
  narrowSub_->setMaxLines(2);
  nh->addWidget(narrowTitle_);
  nh->addWidget(narrowSub_);
  root_->addWidget(narrowHeader_);

  auto *buttons = new QWidget(this);
  auto *wrap = new WrapLayout(Qt::AlignRight, 10, 8, buttons);
  // Without an update function there is no button, so onChanged() tests updateButton_ before using
  // it.
  if (update_) {
    updateButton_ = new OutlineButton(icons::cloudDownload, buttons);
    updateButton_->setObjectName(QStringLiteral("nodesUpdate"));
    wrap->addWidget(updateButton_);
    connect(updateButton_, &QAbstractButton::clicked, this, [this] { spawn(updateSub()); });
  }
  testButton_ = new OutlineButton(icons::speed, buttons);
  testButton_->setObjectName(QStringLiteral("nodesTest"));
  wrap->addWidget(testButton_);
  connect(testButton_, &QAbstractButton::clicked, this, [this] { spawn(runTest()); });
  root_->addWidget(buttons);

  auto *cardContent = new QWidget;
  auto *ch = new QHBoxLayout(cardContent);
  ch->setContentsMargins(0, 0, 0, 0);
  ch->setSpacing(12);
  ch->addWidget(new IconView(icons::signal, 22, kAccent), 0, Qt::AlignVCenter);
  auto *col = new QVBoxLayout;
  col->setSpacing(2);
  autoTitle_ = new TextView(QString(), TextStyle{15, 700});
  autoTitle_->setMaxLines(2);  // it alone says what the switch does
  autoSub_ = new TextView(QString(), TextStyle{12, 400, 0, 0, inkSoft()});
  autoSub_->setMaxLines(2);
  col->addWidget(autoTitle_);
  col->addWidget(autoSub_);
  ch->addLayout(col, 1);
  autoSwitch_ = new Switch(cardContent);
  autoSwitch_->setObjectName(QStringLiteral("nodesAutoSwitch"));
  ch->addWidget(autoSwitch_, 0, Qt::AlignVCenter);
  auto *card = new BrandCard(cardContent, {16, 14, 14, 14}, {}, this);
  card->setObjectName(QStringLiteral("nodesAutoCard"));
  // clicked, not toggled: onChanged() calls setChecked(), which emits toggled and would send the
  // controller's own state back to it as a new request.
  connect(autoSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
    if (controller_) spawn(controller_->setAutoFastest(on));
  });
  new PaperDrop(card, 0);
  root_->addWidget(card);

  auto *lh = new QHBoxLayout;
  lh->setContentsMargins(4, 4, 4, 0);
  listTitle_ = new TextView(QString(), TextStyle{13, 700, 0, 0, inkSoft()});
  listTitle_->setMaxLines(1);
  listTitle_->setObjectName(QStringLiteral("nodesListTitle"));
  latencyLabel_ = new TextView(QString(), TextStyle{12, 500, 0, 0, kInkFaint});
  latencyLabel_->setMaxLines(1);
  lh->addWidget(listTitle_, 1);
  lh->addWidget(latencyLabel_);
  // The row's layout had no widget until now; adding it here makes the page the parent of both
  // labels.
  root_->addLayout(lh);

  memo_ = new NodeTileMemo(this);
  list_ = new NodeListView(memo_, 24, this);
  list_->setObjectName(QStringLiteral("nodesList"));
  // The only stretch in the page's column, so the list takes the height the other parts leave.
  root_->addWidget(list_, 1);
  // An empty list keeps its place (nothing above it moves or stretches; with
  // no rows it takes no Tab stop) and shows the text in its middle.
  empty_ = new TextView(QString(), TextStyle{14, 400, 0, 0, inkSoft()}, list_->viewport());
  empty_->setObjectName(QStringLiteral("nodesEmpty"));
  empty_->setAlignment(Qt::AlignHCenter);
  // The empty text lies in the viewport outside any layout, so the page has to follow the
  // viewport's size itself.
  list_->viewport()->installEventFilter(this);
  connect(list_, &NodeListView::tapped, this, &NodesPage::pick);
  // port_ is read when the retest is asked for, so a port set later through setLatencyPort() is
  // the one used.
  connect(list_, &NodeListView::retestAsked, this, [this](int i) { spawn(retestWithFeedback(this, port_, i)); });

  stamp_ = new QWidget(this);
  stamp_->setObjectName(QStringLiteral("nodesStamp"));
  auto *sh = new QHBoxLayout(stamp_);
  sh->setContentsMargins(4, 0, 4, 0);
  sh->setSpacing(6);
  sh->addWidget(new IconView(icons::schedule, 14, kInkFaint));
  stampText_ = new TextView(QString(), TextStyle{12, 400, 0, 0, kInkFaint});
  stampText_->setMaxLines(1);
  sh->addWidget(stampText_, 1);
  root_->addWidget(stamp_);

  if (controller_) connect(controller_, &VpnController::changed, this, &NodesPage::onChanged);
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, &NodesPage::onChanged);
  connect(&localeNotifier(), &LocaleNotifier::changed, this, &NodesPage::onChanged);
  // Region codes can become ready after the rows were filled; this fills them again.
  connect(&RegionCodes::shared(), &RegionCodes::ready, this, &NodesPage::onChanged);
  applyWidth();
  // The first fill: the texts above were created empty.
  onChanged();
}

// Refills at once, because the pending and retesting marks of the rows are read from the port.
void NodesPage::setLatencyPort(LatencyPort port) {
  port_ = std::move(port);
  onChanged();
}

// Runs on every resize. A width of exactly kWide counts as wide. The bottom margin of 64 applies
// only where the shell has a bottom navigation.
void NodesPage::applyWidth() {
  const bool wide = width() >= kWide;
  wideHeader_->setVisible(wide);
  narrowHeader_->setVisible(!wide);
  const int bottom = ShellChrome::hasBottomNavOf(this) ? 64 : 0;
  if (wide) {
    root_->setContentsMargins(28, 22, 28, bottom);
  } else {
    root_->setContentsMargins(16, 12, 16, bottom);
  }
}

void NodesPage::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  applyWidth();
}

bool NodesPage::eventFilter(QObject *watched, QEvent *event) {
  // Only watches: the event goes on, so the viewport still handles its own resize.
  if (watched == list_->viewport() && event->type() == QEvent::Resize) placeEmptyText();
  return QWidget::eventFilter(watched, event);
}

void NodesPage::placeEmptyText() {
  const QWidget *area = list_->viewport();
  // Capped at the area's height, so the offset below is never negative: 40 in an area of 100
  // starts at 30, while a text too tall starts at 0.
  const int h = std::min(area->height(), empty_->heightForWidth(area->width()));
  empty_->setGeometry(0, (area->height() - h) / 2, area->width(), h);
}

void NodesPage::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A page is shown again each time it is returned to; the pruning is queued only the first time.
  if (shownOnce_) return;
  shownOnce_ = true;
  // After the first frame.
  Timer::singleShot(Millis(0), this, [this] {
    if (controller_) controller_->pruneExpiredLatency();
  });
}

// Safe to call at any time on the event loop, since it sets everything from current state and
// keeps nothing between calls but the row cache.
void NodesPage::onChanged() {
  VpnController *c = controller_;
  header_->setTitle(L()->nodesTitle());
  header_->setSubtitle(L()->nodesSub());
  narrowTitle_->setText(L()->nodesTitle());
  narrowSub_->setText(L()->nodesSub());
  autoTitle_->setText(L()->nodesAutoTitle());
  autoSub_->setText(L()->nodesAutoSub());
  latencyLabel_->setText(L()->nodesLatencyLabel());
  empty_->setText(L()->homeNoServersAvailable());
  // Comes after the fixed texts, so a page without a controller still follows a change of
  // language.
  if (c == nullptr) return;

  const bool busy = c->subBusy();
  const bool round = c->speedTesting;
  if (updateButton_) {
    const bool enabled = !busy && !c->subUpdateBlocked();
    updateButton_->setState(busy ? L()->homeUpdatingSub() : L()->homeUpdateSub(), enabled, !enabled);
  }
  // A running test wins over a running update: the label says testing and keeps its accent colour.
  // With only an update running, the usual label is shown faint. Either one disables the button.
  testButton_->setState(round ? L()->homeTesting() : L()->nodesTestLatency(), !round && !busy, busy && !round);
  autoSwitch_->setChecked(c->autoFastest);

  const QList<ProxyNode> &nodes = c->nodes;
  listTitle_->setText(L()->nodesAllServers() + QStringLiteral(" · ") + QString::number(nodes.size()));
  empty_->setVisible(nodes.isEmpty());
  placeEmptyText();

  // May hold nothing for this list yet; forRow() is given the row's name as well, and the ready
  // signal leads back here.
  const std::optional<QStringList> codes = RegionCodes::shared().of(nodes);
  const QStringList tags = c->nodeTags();
  // A new node list object starts the cache afresh.
  memo_->update(static_cast<int>(nodes.size()), nodes.constData(), [&](int i) {
    std::optional<int> delay;
    // A row beyond the tags, or one whose tag has no entry, keeps an empty delay, which is
    // distinct from a delay of 0.
    if (i < tags.size()) {
      auto it = c->delays.constFind(tags[i]);
      if (it != c->delays.constEnd()) delay = *it;
    }
    // Either function of the port may be empty; the row then counts as not pending or not
    // retesting.
    return NodeTileMemo::keyOf(nodes[i].name, RegionCodes::forRow(codes, nodes.size(), i, nodes[i].name),
                               i == c->selected, delay, port_.isLatencyPending && port_.isLatencyPending(i),
                               port_.isRetesting && port_.isRetesting(i), !busy, true);
  });

  // Hidden until there is a time to show; the value is in milliseconds since the epoch.
  stamp_->setVisible(c->delaysAt.has_value());
  if (c->delaysAt) stampText_->setText(L()->nodesDelayStamp(formatStamp(QDateTime::fromMSecsSinceEpoch(*c->delaysAt))));
}

void NodesPage::pick(int index) {
  if (!controller_) return;
  // Asked before select() starts, while the previous choice still stands. A missing goHome_ skips
  // only the change of page, not the selection.
  if (controller_->pickNeedsReconnect(index) && goHome_) goHome_();
  spawn(controller_->select(index, true));
}

QCoro::Task<> NodesPage::runTest() { co_await speedTestWithFeedback(this, port_); }

QCoro::Task<> NodesPage::updateSub() {
  if (!update_) co_return;
  // The copy lives in this coroutine's frame, so the function and its captures stay alive through
  // the await even if the page is destroyed meanwhile.
  auto update = update_;
  co_await update();
}

}  // namespace quillon
