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

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

#include <cmath>

namespace quillon {

namespace {
Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }
}  // namespace

NodeTile *nodeRow(const NodeRowKey &key, std::function<void()> onTap, std::function<void()> onRetest, NodeTile *reuse) {
  NodeTile *tile = reuse;
  if (tile == nullptr) {
    tile = new NodeTile;
    tile->setObjectName(QStringLiteral("nodeRow"));
    tile->retestArea()->setObjectName(QStringLiteral("nodeRetest"));
  }
  tile->setOnTap(std::move(onTap));
  tile->setOnRetest(std::move(onRetest));
  tile->setModel({.name = key.name,
                  .regionCode = key.region,
                  .selected = key.selected,
                  .delayMs = key.delay,
                  .testing = key.pending,
                  .retesting = key.retesting});
  return tile;
}

// ---------------------------------------------------------------- NodeTileMemo

QWidget *NodeTileMemo::row(int index, const Build &build, const NodeRowKey &key, Owner owner) {
  if (owner != owner_) {
    map_.clear();
    owner_ = owner;
  }
  QWidget *stale = nullptr;
  auto it = map_.find(index);
  if (it != map_.end() && it->view) {
    if (it->key == key) return it->view;
    if (it->key.palette == key.palette && it->key.locale == key.locale) stale = it->view;
  }
  QWidget *view = build(stale);
  ++builds_;
  if (view != stale) ++fresh_;
  map_.insert(index, Entry{key, view});
  return view;
}

void NodeTileMemo::trim(int count) {
  for (auto it = map_.begin(); it != map_.end();) {
    if (it.key() >= count) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

NodeRowKey NodeTileMemo::keyOf(const QString &name, const QString &region, bool selected, std::optional<int> delay,
                               bool pending, bool retesting, bool tappable, bool hasRetest) {
  return NodeRowKey{name,      region,   selected,  delay,       pending,
                    retesting, tappable, hasRetest, &kPalette(), L()->localeName};
}

QScrollArea *nodeRowList(QVBoxLayout **rows, int bottomGap, QWidget *parent) {
  auto *box = new QWidget;
  *rows = new QVBoxLayout(box);
  (*rows)->setContentsMargins(0, 0, 4, bottomGap);
  (*rows)->setSpacing(8);
  (*rows)->addStretch(1);
  return clearScroll(box, parent);
}

void placeRows(QVBoxLayout *layout, const QList<QWidget *> &rows) {
  const QSet<QWidget *> keep(rows.begin(), rows.end());
  for (int i = layout->count() - 1; i >= 0; --i) {
    QWidget *w = layout->itemAt(i)->widget();
    if (w != nullptr && !keep.contains(w)) {
      delete layout->takeAt(i);
      w->deleteLater();
      w->hide();
    }
  }
  for (int i = 0; i < rows.size(); ++i) {
    if (i < layout->count() && layout->itemAt(i)->widget() == rows[i]) continue;
    layout->removeWidget(rows[i]);
    layout->insertWidget(i, rows[i]);
    rows[i]->show();
  }
}

// ---------------------------------------------------------------- inputs

bool subscriptionBusy(const VpnController &c) { return c.refreshingSub || c.nodesLoad.has_value(); }

namespace {
// Coroutines of their own, so no closure has to outlive the call that made it.
QCoro::Task<> selectOn(QPointer<VpnController> c, int index, bool byUser) {
  if (c) co_await c->select(index, byUser);
}
QCoro::Task<> retestFrom(QPointer<QWidget> screen, QPointer<QWidget> sheet, LatencyPort port, int index) {
  // The dialogs belong to the screen that opened the sheet.
  QWidget *context = screen ? screen.data() : sheet.data();
  if (context != nullptr) co_await retestWithFeedback(context, std::move(port), index);
}
QCoro::Task<> speedFrom(QPointer<QWidget> screen, LatencyPort port) {
  if (screen) co_await speedTestWithFeedback(screen, std::move(port));
}
}  // namespace

NodeSheetInputs nodeSheetInputsFor(QWidget *context, VpnController *controller, LatencyPort port,
                                   std::function<QCoro::Task<>(std::function<void()>)> update) {
  QPointer<VpnController> c(controller);
  QPointer<QWidget> ctx(context);
  NodeSheetInputs in;
  in.pickNeedsReconnect = [c](int i) { return c && c->pickNeedsReconnect(i); };
  in.select = [c](int i, bool byUser) { return selectOn(c, i, byUser); };
  in.retest = [ctx, port](QWidget *sheet, int i) { return retestFrom(ctx, sheet, port, i); };
  in.speed = [ctx, port] { return speedFrom(ctx, port); };
  in.update = std::move(update);
  in.pending = port.isLatencyPending;
  in.regionCodes = [c] { return c ? nodeRegionCodes(c->nodes) : QStringList(); };
  in.retesting = port.isRetesting;
  in.rows = [c] {
    QList<SheetRow> rows;
    if (!c) return rows;
    const QStringList tags = c->nodeTags();
    for (qsizetype i = 0; i < c->nodes.size(); ++i) {
      std::optional<int> delay;
      if (i < tags.size()) {
        auto it = c->delays.constFind(tags[i]);
        if (it != c->delays.constEnd()) delay = *it;
      }
      rows.append(SheetRow{delay, c->nodes[i].name});
    }
    return rows;
  };
  in.selected = [c] { return c ? c->selected : -1; };
  in.testing = [c] { return c && c->speedTesting; };
  in.updateBlocked = [c] { return c && c->subUpdateBlocked(); };
  in.subBusy = [c] { return c && subscriptionBusy(*c); };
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
  for (QWidget *w : {spinner_, iconView_, static_cast<QWidget *>(text_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  h->addWidget(spinner_);
  h->addWidget(iconView_);
  h->addWidget(text_);
  spinner_->hide();
}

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
  scroll_ = nodeRowList(&list_, 4, panel);
  scroll_->setObjectName(QStringLiteral("sheetList"));
  pv->addWidget(scroll_, 1);
  v->addWidget(panel, 1);

  if (controller_) connect(controller_, &VpnController::changed, this, &NodeSheet::refresh);
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, &NodeSheet::refresh);
  connect(&localeNotifier(), &LocaleNotifier::changed, this, &NodeSheet::refresh);
  refresh();
}

void NodeSheet::refresh() {
  ++builds_;
  const QList<SheetRow> rows = in_.rows();
  const QStringList codes = in_.regionCodes();
  const bool testing = in_.testing();
  const bool blocked = in_.updateBlocked();
  const bool busy = in_.subBusy();
  const int selected = in_.selected();

  title_->setText(L()->homeNodeSheetTitle(rows.size()));
  if (update_)
    update_->setState(busy ? L()->homeUpdatingSub() : L()->homeUpdateSub(), busy, !busy && !testing && !blocked);
  speed_->setState(testing ? L()->homeTesting() : L()->homeSpeedTest(), testing, !testing && !busy);
  fitTitle();

  empty_->setText(L()->homeNoServersAvailable());
  empty_->setVisible(rows.isEmpty());
  scroll_->setVisible(!rows.isEmpty());

  QList<QWidget *> views;
  const bool codesFit = codes.size() == rows.size();
  const bool hasRetest = static_cast<bool>(in_.retest);
  for (int i = 0; i < rows.size(); ++i) {
    const SheetRow &r = rows[i];
    const QString region = codesFit ? codes[i] : regionCodeOf(r.name);
    const NodeRowKey key = NodeTileMemo::keyOf(r.name, region, i == selected, r.delay, in_.pending && in_.pending(i),
                                               in_.retesting && in_.retesting(i), !busy, hasRetest);
    views.append(memo_.row(
        i,
        [this, key, i](QWidget *stale) -> QWidget * {
          std::function<void()> tap;
          if (key.tappable) tap = [this, i] { spawn(pick(i)); };
          std::function<void()> retest;
          if (key.hasRetest) {
            auto action = in_.retest;
            QPointer<NodeSheet> self(this);
            retest = [action, self, i] {
              if (self) spawn(action(self, i));
            };
          }
          return nodeRow(key, tap, retest, qobject_cast<NodeTile *>(stale));
        },
        key, &memo_));
  }
  memo_.trim(static_cast<int>(rows.size()));
  placeRows(list_, views);
}

void NodeSheet::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  fitTitle();
}

// The title keeps its whole text up to 3/5 of the header; the controls wrap
// under each other beside it instead. The widest control keeps its whole
// label: past that the title takes a second line.
void NodeSheet::fitTitle() {
  const int full = static_cast<int>(std::ceil(measureTextWidth(title_, title_->text(), title_->style())));
  int controls = speed_->minimumSizeHint().width();
  if (update_) controls = std::max(controls, update_->minimumSizeHint().width());
  const int width = std::max(0, std::min({full, header_->width() * 3 / 5, header_->width() - 8 - controls}));
  if (width != title_->minimumWidth()) title_->setMinimumWidth(width);
}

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
  std::function<QWidget *(RouteHandle<bool>)> build = [inputs, controller](RouteHandle<bool> h) -> QWidget * {
    return new NodeSheet(inputs, controller, h);
  };
  co_await showBottomSheet<bool>(context, std::move(build), options);
}

}  // namespace quillon
