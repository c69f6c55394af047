/*
 * Shows the sheet in which a server is picked and works out the region codes its rows carry.
 * nodeSheetInputsFor wraps the controller in closures; NodeSheet reads them afresh on every
 * refresh, and taps and header buttons go out through them as coroutines. Changes of the
 * controller, palette, language or region codes all lead to refresh, which hands the memo one key
 * per row. The codes live in one shared object that works through a long list in slices on the
 * event loop and signals when it is done.
 */
#include "home/node_picker.h"

#include "home/home_widgets.h"
#include "l10n/loc.h"
#include "node_regions.h"
#include "region_table.h"
#include "services/vpn_controller.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/ink.h"
#include "ui/icons.h"
#include "ui/progress.h"
#include "ui/text.h"
#include "ui/wrap_layout.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include <cmath>

namespace quillon {

namespace {
Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }
}  // namespace

// ---------------------------------------------------------------- RegionCodes

RegionCodes::RegionCodes(QObject *parent) : QObject(parent) {}

// The application owns the object. The QPointer turns null when it is destroyed, so a later call
// makes a new one instead of returning a dangling reference.
RegionCodes &RegionCodes::shared() {
  static QPointer<RegionCodes> instance;
  if (!instance) instance = new RegionCodes(QCoreApplication::instance());
  return *instance;
}

// Lists are told apart by buffer address and size, not by content. That holds because for_ keeps a
// share: the buffer cannot be freed and reused, and a write to the caller's list moves it to a new
// buffer, which starts a new run. A list of 400 is answered in this call; one of 401 gives none
// now and ready() later.
std::optional<QStringList> RegionCodes::of(const QList<ProxyNode> &nodes) {
  // Before the first run for_ is an empty list, so an empty `nodes` could match it and get none
  // for good, with no builder to finish the job.
  if (runs_ > 0 || builder_) {
    if (nodes.constData() == for_.constData() && nodes.size() == for_.size()) {
      if (!codes_) work();
      return codes_;
    }
  }
  for_ = nodes;
  codes_.reset();
  builder_ = std::make_unique<RegionCodesBuilder>(nodes);
  if (nodes.size() <= kSlice) {
    // The codes are read straight after, so this one budget has to cover the whole build: 400
    // nodes give 1203.
    builder_->step(nodes.size() * 3 + 3);
    codes_ = builder_->codes();
    builder_.reset();
    ++runs_;
    // The caller has the codes in hand, so ready() stays silent; NodeSheet::refresh asks from
    // within itself and the signal would enter it again.
    return codes_;
  }
  work();
  return codes_;
}

// The node's own name is tried first, which spares working through the list. An empty string can
// mean a bad index, no region, or codes still being worked out.
QString RegionCodes::codeAt(const QList<ProxyNode> &nodes, qsizetype index) {
  if (index < 0 || index >= nodes.size()) return {};
  const QString own = regionCodeOf(nodes[index].name);
  if (!own.isEmpty()) return own;
  const std::optional<QStringList> codes = of(nodes);
  return codes ? codes->value(index) : QString();
}

std::optional<QString> RegionCodes::forRow(const std::optional<QStringList> &codes, qsizetype rows, qsizetype index,
                                           const QString &name) {
  if (!codes) return std::nullopt;
  // Codes of another list could give a row the wrong region, so the sizes must agree: with 5 rows
  // and 4 codes every row falls back to its own name.
  if (codes->size() == rows && index >= 0 && index < rows) return (*codes)[index];
  return regionCodeOf(name);
}

// At most one turn is booked at a time. If of() takes a new list while a turn is waiting, that
// turn simply goes on with the new builder.
void RegionCodes::work() {
  if (scheduled_ || !builder_) return;
  scheduled_ = true;
  Timer::singleShot(Millis(0), this, [this] {
    scheduled_ = false;
    // A short list may have come in since the turn was booked; of() finishes it at once and leaves
    // no builder.
    if (!builder_) return;
    if (!builder_->step(kSlice)) {
      work();
      return;
    }
    codes_ = builder_->codes();
    builder_.reset();
    ++runs_;
    Q_EMIT ready();
  });
}

namespace {
// Coroutines of their own, so no closure has to outlive the call that made it.
QCoro::Task<> selectOn(QPointer<VpnController> c, int index, bool byUser) {
  if (c) co_await c->select(index, byUser);
}
QCoro::Task<> retestFrom(QPointer<QWidget> sheet, LatencyPort port, int index) {
  // The sheet is the retest's context: a note that comes after it closed is dropped.
  if (sheet) co_await retestWithFeedback(sheet, std::move(port), index);
}
QCoro::Task<> speedFrom(QPointer<QWidget> screen, LatencyPort port) {
  if (screen) co_await speedTestWithFeedback(screen, std::move(port));
}
}  // namespace

// The closures hold QPointers, so they can still be called once the controller or the screen is
// gone; the readers then answer false, -1 or an empty list.
NodeSheetInputs nodeSheetInputsFor(QWidget *context, VpnController *controller, LatencyPort port,
                                   std::function<QCoro::Task<>(std::function<void()>)> update) {
  QPointer<VpnController> c(controller);
  QPointer<QWidget> ctx(context);
  NodeSheetInputs in;
  in.pickNeedsReconnect = [c](int i) { return c && c->pickNeedsReconnect(i); };
  in.select = [c](int i, bool byUser) { return selectOn(c, i, byUser); };
  in.retest = [port](QWidget *sheet, int i) { return retestFrom(sheet, port, i); };
  // Tied to the screen, not to the sheet as a retest is, so closing the sheet does not take its
  // context away.
  in.speed = [ctx, port] { return speedFrom(ctx, port); };
  in.update = std::move(update);
  in.pending = port.isLatencyPending;
  // Worked out once per node list: the sheet asks at every change.
  in.regionCodes = [c]() -> std::optional<QStringList> {
    // Without a controller the answer is an empty list, because none would mean that codes are
    // still to come.
    return c ? RegionCodes::shared().of(c->nodes) : QStringList();
  };
  in.retesting = port.isRetesting;
  in.rows = [c] {
    QList<SheetRow> rows;
    if (!c) return rows;
    const QStringList tags = c->nodeTags();
    // Read only: a write access would copy the controller's list (shared
    // with its caches) at every change.
    const QList<ProxyNode> &nodes = c->nodes;
    rows.reserve(nodes.size());
    for (qsizetype i = 0; i < nodes.size(); ++i) {
      // Delays are kept by tag. A node without a tag or a result still gets its row, so row
      // numbers stay equal to node indexes.
      std::optional<int> delay;
      if (i < tags.size()) {
        auto it = c->delays.constFind(tags[i]);
        if (it != c->delays.constEnd()) delay = *it;
      }
      rows.append(SheetRow{delay, nodes[i].name});
    }
    return rows;
  };
  in.selected = [c] { return c ? c->selected : -1; };
  in.testing = [c] { return c && c->speedTesting; };
  in.updateBlocked = [c] { return c && c->subUpdateBlocked(); };
  in.subBusy = [c] { return c && c->subBusy(); };
  return in;
}

// ---------------------------------------------------------------- SheetControl

SheetControl::SheetControl(Icon icon, QWidget *parent)
    : QAbstractButton(parent), icon_(icon), ring_(new InkResponse(this)) {
  setCursor(Qt::PointingHandCursor);
  ring_->setShape(InkResponse::rounded(6));
  ring_->setColor(kAccent, 0, 0);
  auto *h = new QHBoxLayout(this);
  h->setContentsMargins(8, 6, 10, 6);
  h->setSpacing(6);
  auto *spin = new Spinner(14, 2, this);
  spinner_ = spin;
  iconView_ = new IconView(
      icon, 16, [this] { return isEnabled() ? kAccent() : kInkFaint(); }, this);
  text_ = new TextView(QString(), TextStyle{13, 600, 0, 0, [this] { return isEnabled() ? kAccent() : kInkFaint(); }});
  // One line at its whole width: the header's controls wrap to another row
  // before a label is cut.
  text_->setMaxLines(1);
  text_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  // The children let the mouse through, so that hover and clicks reach the button itself.
  for (QWidget *w : {spinner_, iconView_, static_cast<QWidget *>(text_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  h->addWidget(spinner_);
  h->addWidget(iconView_);
  h->addWidget(text_);
  spinner_->hide();
}

// `busy` and `enabled` are separate: the speed control is disabled during a subscription update
// without showing a spinner of its own.
void SheetControl::setState(const QString &label, bool busy, bool enabled) {
  busy_ = busy;
  text_->setText(label);
  setAccessibleName(label);
  spinner_->setVisible(busy);
  iconView_->setVisible(!busy);
  setEnabled(enabled);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

QString SheetControl::label() const { return text_->text(); }

QSize SheetControl::sizeHint() const { return layout()->sizeHint(); }

void SheetControl::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  ring_->paint(p, QRectF(rect()));
  if (!underMouse() || !isEnabled()) return;
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(kAccent(), 0.08));
  p.drawRoundedRect(QRectF(rect()), 6, 6);
}

// ---------------------------------------------------------------- NodeSheet

NodeSheet::NodeSheet(NodeSheetInputs inputs, VpnController *controller, RouteHandle<bool> route, QWidget *parent)
    : QWidget(parent), in_(std::move(inputs)), controller_(controller), route_(route) {
  setObjectName(QStringLiteral("nodeSheet"));
  auto *v = new QVBoxLayout(this);
  v->setContentsMargins(16, 0, 16, 12);
  v->setSpacing(8);
  v->addWidget(new SheetDragHandle(this));

  auto *panel = new GlassPanel(this);
  auto *pv = new QVBoxLayout(panel);
  pv->setContentsMargins(12, 12, 12, 12);
  pv->setSpacing(10);
  auto *header = new QWidget(panel);
  header_ = header;
  // The title's room follows the header's own width, which the layout sets
  // after the sheet's resize.
  header_->installEventFilter(this);
  auto *hh = new QHBoxLayout(header);
  hh->setContentsMargins(0, 0, 0, 0);
  hh->setSpacing(8);
  title_ = new TextView(QString(), TextStyle{16, 800});
  title_->setObjectName(QStringLiteral("sheetTitle"));
  title_->setMaxLines(2);  // the count at its end stays in view
  hh->addWidget(title_, 1, Qt::AlignVCenter);
  auto *controls = new QWidget(header);
  auto *wrap = new WrapLayout(Qt::AlignRight, 2, 2, controls);
  if (in_.update) {
    update_ = new SheetControl(icons::cloudDownload, controls);
    update_->setObjectName(QStringLiteral("sheetUpdate"));
    wrap->addWidget(update_);
    connect(update_, &QAbstractButton::clicked, this, [this] {
      // Route and action are copied out of the sheet, since the update can close it and then go on
      // running.
      const RouteHandle<bool> route = route_;
      auto update = in_.update;
      spawn(runControl([update, route] { return update([route] { route.dismiss(); }); }));
    });
  }
  speed_ = new SheetControl(icons::speed, controls);
  speed_->setObjectName(QStringLiteral("sheetSpeed"));
  wrap->addWidget(speed_);
  connect(speed_, &QAbstractButton::clicked, this, [this] { spawn(runControl(in_.speed)); });
  hh->addWidget(controls, 0, Qt::AlignVCenter);
  pv->addWidget(header);

  empty_ = new TextView(QString(), TextStyle{14, 400, 0, 0, inkSoft()});
  empty_->setObjectName(QStringLiteral("sheetEmpty"));
  empty_->setAlignment(Qt::AlignHCenter);
  pv->addWidget(empty_, 1, Qt::AlignVCenter);
  memo_ = new NodeTileMemo(this);
  list_ = new NodeListView(memo_, 4, panel);
  list_->setObjectName(QStringLiteral("sheetList"));
  pv->addWidget(list_, 1);
  v->addWidget(panel, 1);
  new SheetScrollDrag(list_);
  connect(list_, &NodeListView::tapped, this, [this](int i) { spawn(pick(i)); });
  connect(list_, &NodeListView::retestAsked, this, [this](int i) {
    if (in_.retest) spawn(in_.retest(this, i));
  });

  if (controller_) connect(controller_, &VpnController::changed, this, &NodeSheet::refresh);
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, &NodeSheet::refresh);
  connect(&localeNotifier(), &LocaleNotifier::changed, this, &NodeSheet::refresh);
  connect(&RegionCodes::shared(), &RegionCodes::ready, this, &NodeSheet::refresh);
  // Fills the texts left empty above. It touches every widget, so it has to come after all of them
  // are made.
  refresh();
}

void NodeSheet::refresh() {
  ++builds_;
  const QList<SheetRow> rows = in_.rows();
  const std::optional<QStringList> codes = in_.regionCodes();
  const bool testing = in_.testing();
  const bool blocked = in_.updateBlocked();
  const bool busy = in_.subBusy();
  const int selected = in_.selected();

  title_->setText(L()->homeNodeSheetTitle(rows.size()));
  // The two controls lock each other out: a running test disables the update and a running update
  // disables the test. updateBlocked holds back the update alone.
  if (update_)
    update_->setState(busy ? L()->homeUpdatingSub() : L()->homeUpdateSub(), busy, !busy && !testing && !blocked);
  speed_->setState(testing ? L()->homeTesting() : L()->homeSpeedTest(), testing, !testing && !busy);
  fitTitle();

  empty_->setText(L()->homeNoServersAvailable());
  empty_->setVisible(rows.isEmpty());
  list_->setVisible(!rows.isEmpty());

  const bool hasRetest = static_cast<bool>(in_.retest);
  // The cache is this opening's own: never emptied while the sheet is open.
  memo_->update(static_cast<int>(rows.size()), this, [&](int i) {
    const SheetRow &r = rows[i];
    // All that a row shows must be part of this key, or a change to it would not repaint the row.
    // A missing pending or retesting reader counts as false.
    return NodeTileMemo::keyOf(r.name, RegionCodes::forRow(codes, rows.size(), i, r.name), i == selected, r.delay,
                               in_.pending && in_.pending(i), in_.retesting && in_.retesting(i), !busy, hasRetest);
  });
}

bool NodeSheet::eventFilter(QObject *watched, QEvent *event) {
  if (watched == header_ && event->type() == QEvent::Resize) fitTitle();
  return QWidget::eventFilter(watched, event);
}

// The title keeps its whole text up to 3/5 of the header; the controls wrap
// under each other beside it instead. The widest control keeps its whole
// label: past that the title takes a second line.
void NodeSheet::fitTitle() {
  const int full = static_cast<int>(std::ceil(measureTextWidth(title_, title_->text(), title_->style())));
  int controls = speed_->minimumSizeHint().width();
  if (update_) controls = std::max(controls, update_->minimumSizeHint().width());
  // The 8 is the header's spacing. With a header of 360, a text of 250 and a widest control of 120
  // this is min(250, 216, 232) = 216, so the title wraps. The outer max keeps a very narrow header
  // from giving a negative width.
  const int width = std::max(0, std::min({full, header_->width() * 3 / 5, header_->width() - 8 - controls}));
  if (width != title_->minimumWidth()) title_->setMinimumWidth(width);
}

// A pick that needs a reconnect closes the sheet first and does not wait for the outcome in it.
// Otherwise the sheet stays until the selection is through. `select` is a local copy because the
// sheet may be gone while the coroutine still runs.
QCoro::Task<> NodeSheet::pick(int index) {
  auto select = in_.select;
  if (in_.pickNeedsReconnect(index)) {
    close();
    co_await select(index, true);
    co_return;
  }
  co_await guarded(this, select(index, true));
  if (!isOpen()) co_return;
  refresh();
  close();
}

// A QCoro task starts running when it is called, so the refresh right after it already shows the
// busy state set before the task's first wait. The second refresh is skipped once the sheet is
// closed.
QCoro::Task<> NodeSheet::runControl(std::function<QCoro::Task<>()> action) {
  QCoro::Task<> task = action();
  refresh();
  co_await guarded(this, std::move(task));
  if (isOpen()) refresh();
}

QCoro::Task<> showNodeSheet(QWidget *context, NodeSheetInputs inputs, VpnController *controller) {
  SheetOptions options;
  options.heightFraction = NodeSheet::kInitial;
  options.dragRange = {{NodeSheet::kMin, NodeSheet::kMax}};
  // The closure keeps its own copy of the inputs, and passes on the route handle through which the
  // sheet later closes itself.
  std::function<QWidget *(RouteHandle<bool>)> build = [inputs, controller](RouteHandle<bool> h) -> QWidget * {
    return new NodeSheet(inputs, controller, h);
  };
  co_await showBottomSheet<bool>(context, std::move(build), options);
}

}  // namespace quillon
