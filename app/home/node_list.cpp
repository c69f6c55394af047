/*
 * Shows a list of nodes as painted rows in one item view, without a widget per row. NodeTileMemo
 * holds a key per row, compares it with the newly asked one and signals the rows that differ; the
 * view turns those signals into repaints and new geometry. nodeRowParts() places the pieces of a
 * row, and painting, hit testing, the moving dots and accessibility all go through it, so they
 * have to agree on whether the row is revealed. Mouse, keys and accessible actions end in
 * activate(), which emits a signal and leaves the keys alone. Hover, press, ripples and accessible
 * children are held by row number and are dropped when their rows go.
 */
#include "home/node_list.h"

#include "home/formatters.h"
#include "home/home_widgets.h"
#include "l10n/loc.h"
#include "region_table.h"
#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/perf.h"
#include "ui/text.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace quillon {

namespace {

constexpr Millis kSpread{280};
constexpr Millis kFade{300};
constexpr qreal kRowRadius = 6;
constexpr qreal kRetestRadius = 4;

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }
TextStyle nameStyle(bool selected) { return TextStyle{14, selected ? 700 : 500}; }
TextStyle currentStyle() { return TextStyle{11, 400, 0, 0, kAccent}; }
// The line heights of the row's texts, measured once.
int nameHeight(bool selected) {
  static const int plain = static_cast<int>(std::ceil(nameStyle(false).lineBox()));
  static const int bold = static_cast<int>(std::ceil(nameStyle(true).lineBox()));
  return selected ? bold : plain;
}
int currentHeight() {
  static const int height = static_cast<int>(std::ceil(currentStyle().lineBox()));
  return height;
}

// The smaller vertical padding makes up for the 44 px retest area; see nodeRowHeight() for the
// sums.
QMargins rowPadding(bool hasRetest) { return hasRetest ? QMargins(10, 8, 8, 8) : QMargins(10, 10, 14, 10); }

// Tests whether a delay is present, not its value: a delay of 0 or a negative one counts as
// measured.
bool unmeasured(const NodeRowKey &key) { return !key.delay && !key.pending; }

// Has to follow the same choice as paintRow(): the check pill for an unmeasured row, else the
// delay or the dots. A running retest keeps the size of the content it covers.
QSize retestContentSize(const NodeRowKey &key) {
  if (unmeasured(key)) return pillSize(L()->retestCheck());
  return DelayBadge::sizeFor(key.delay, key.pending, false);
}

}  // namespace

// ================================================================ NodeTileMemo

NodeTileMemo::NodeTileMemo(QObject *parent) : QAbstractListModel(parent) {}

// Takes the rows' new keys and tells the view the least it can. With the same owner, rows are cut
// from or added to the end and the kept ones are compared by position. Another owner means another
// list, so the model is reset, which also drops the view's current row, press and ripples. builds_
// counts the keys stored, fresh_ only those stored for new rows.
void NodeTileMemo::update(int count, Owner owner, const KeyAt &keyAt) {
  count = std::max(0, count);
  if (owner != owner_) {
    beginResetModel();
    owner_ = owner;
    keys_.clear();
    keys_.reserve(count);
    for (int i = 0; i < count; ++i) keys_.append(keyAt(i));
    builds_ += count;
    fresh_ += count;
    endResetModel();
    return;
  }
  // From 5 rows to 3, rows 3 and 4 are removed and 0 to 2 compared; from 3 to 5, rows 0 to 2 are
  // compared and 3 and 4 inserted.
  const int kept = std::min(count, size());
  if (count < size()) {
    // The removal is announced while the old keys are still there, as the model contract asks; the
    // view drops its state for these rows during this call.
    beginRemoveRows({}, count, size() - 1);
    keys_.resize(count);
    endRemoveRows();
  }
  // Neighbouring changed rows are told in one range.
  int first = -1;
  // Runs one step past the kept rows, where nothing counts as changed, to close a range that
  // reaches the end. With 4 kept rows and changes in 2 and 3, the signal for 2 to 3 is sent at i =
  // 4.
  for (int i = 0; i <= kept; ++i) {
    bool changed = false;
    if (i < kept) {
      NodeRowKey key = keyAt(i);
      if (!(key == keys_[i])) {
        // Stored before dataChanged goes out, since the view reads the key back from the memo when
        // it repaints.
        keys_[i] = std::move(key);
        changed = true;
        ++builds_;
      }
    }
    if (changed && first < 0) first = i;
    if (!changed && first >= 0) {
      Q_EMIT dataChanged(index(first), index(i - 1));
      first = -1;
    }
  }
  if (count > kept) {
    beginInsertRows({}, kept, count - 1);
    for (int i = kept; i < count; ++i) keys_.append(keyAt(i));
    builds_ += count - kept;
    fresh_ += count - kept;
    endInsertRows();
  }
}

NodeRowKey NodeTileMemo::keyOf(const QString &name, const std::optional<QString> &region, bool selected,
                               std::optional<int> delay, bool pending, bool retesting, bool tappable, bool hasRetest) {
  // The palette's address and the locale name belong to the key, so a switch of either makes the
  // rows differ and repaint though no node changed. The region's presence is kept apart from its
  // text: a known empty region means no flag, an unknown one is taken from the name.
  return NodeRowKey{name,
                    region.value_or(QString()),
                    region.has_value(),
                    selected,
                    delay,
                    pending,
                    retesting,
                    tappable,
                    hasRetest,
                    &kPalette(),
                    L()->localeName};
}

// A flat list: a valid parent is a row, and rows have no children.
int NodeTileMemo::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : size(); }

// Serves text to generic readers of the model; the delegate takes the whole key from the memo
// instead.
QVariant NodeTileMemo::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= size()) return {};
  const NodeRowKey &k = keys_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return nodeDisplayName(k.name);
    case Qt::AccessibleDescriptionRole: return nodeRowDescription(k);
    default: return {};
  }
}

Qt::ItemFlags NodeTileMemo::flags(const QModelIndex &index) const {
  if (!index.isValid() || index.row() >= size()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemNeverHasChildren;
  // A row that cannot be picked stays in the list but is neither enabled nor selectable.
  if (keys_[index.row()].tappable) f |= Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  return f;
}

QString nodeRowDescription(const NodeRowKey &key) {
  QStringList parts;
  if (key.selected) parts << L()->homeNodeCurrent();
  // A running test replaces the delay, so an old value is not read out as if it were current.
  if (key.pending || key.retesting) {
    parts << L()->homeTesting();
  } else if (const QString delay = delayText(key.delay); !delay.isEmpty()) {
    parts << delay;
  }
  return parts.join(QStringLiteral(", "));
}

// ================================================================ row geometry

bool nodeRowRetestShown(const NodeRowKey &key, bool revealed) {
  // The area is missing in one case among rows that have a retest: nothing measured, no retest
  // running, and the row neither hovered nor holding focus on its area.
  return key.hasRetest && !(unmeasured(key) && !key.retesting && !revealed);
}

bool nodeRowCheckShown(const NodeRowKey &key, bool revealed) {
  // On a selected row without a measurement the check mark gives up its place to the pill while
  // the row is revealed, and returns afterwards.
  return key.selected && !(key.hasRetest && unmeasured(key) && revealed);
}

// Measured with the bold name and the second line, whatever the row's state, so that selecting a
// row does not change its height. While the names fit, both kinds come to 60: 8 + 44 + 8 with a
// retest, 10 + 40 + 10 without. One height for the list is what lets rowAt() find a row by
// division.
int nodeRowHeight(bool hasRetest) {
  const QMargins pad = rowPadding(hasRetest);
  const int names = nameHeight(true) + 2 + currentHeight();
  const int side = hasRetest ? 44 : LatencyDots::sizeFor(true).height();
  return pad.top() + pad.bottom() + std::max({40, names, side});
}

// Places the parts from the right edge inwards and leaves the rest to the names. In a box 300 wide
// at x = 0, selected, with a retest pill of 50, the content ends at 292, the check takes 272 to
// 292, the retest area starts at 214, and the names get 214 - 8 - 62 = 144 px from x = 62.
NodeRowParts nodeRowParts(const NodeRowKey &key, const QRect &box, bool revealed) {
  NodeRowParts parts;
  parts.box = box;
  const QRect content = box.marginsRemoved(rowPadding(key.hasRetest));
  // As a box layout centres an item of its own height.
  const auto top = [&](int height) { return content.top() + (content.height() - height) / 2; };
  parts.region = QRect(content.left(), top(40), 40, 40);
  // Left plus width, because QRect::right() lies one pixel short of the real edge.
  int right = content.left() + content.width();
  if (nodeRowCheckShown(key, revealed)) {
    right -= 8 + 20;
    parts.check = QRect(right + 8, top(20), 20, 20);
  }
  if (nodeRowRetestShown(key, revealed)) {
    const QSize c = retestContentSize(key);
    // The area that takes clicks is at least 44 px each way, even where the pill drawn in it is
    // smaller.
    const QSize area(std::max(44, c.width()), std::max(44, c.height()));
    right -= area.width();
    parts.retest = QRect(QPoint(right, top(area.height())), area);
    // At the end, so that the badges of a list line up on their right edges.
    parts.retestContent = QRect(
        QPoint(parts.retest.left() + area.width() - c.width(), parts.retest.top() + (area.height() - c.height()) / 2),
        c);
  } else if (!key.hasRetest && (key.pending || key.delay)) {
    const QSize b = DelayBadge::sizeFor(key.delay, key.pending, false);
    right -= b.width();
    parts.badge = QRect(QPoint(right, top(b.height())), b);
  }
  parts.nameHeight = nameHeight(key.selected);
  const int height = parts.nameHeight + (key.selected ? 2 + currentHeight() : 0);
  const int left = parts.region.left() + 40 + 12;
  // A very narrow box would give a negative width here; it is held at 0.
  parts.names = QRect(left, top(height), std::max(0, right - 8 - left), height);
  return parts;
}

// ================================================================ delegate

// Paints a row as the node row looks: the glass panel (accent when selected)
// with its ink, the region badge, the names, the delay pill or the
// retest area, the check mark; at half strength when it cannot be picked.
class NodeRowDelegate : public QAbstractItemDelegate {
 public:
  explicit NodeRowDelegate(NodeListView *view) : QAbstractItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
    return {option.rect.width(), view_->rowHeight_};
  }

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    const int row = index.row();
    if (row < 0 || row >= view_->rowCount()) return;
    const NodeRowKey &key = view_->memo_->key(row);
    if (key.tappable) {
      paintRow(*painter, row, key, option.rect);
      return;
    }
    // Faded as one layer, as the eye expects: the fill under the badges does
    // not show through them.
    const QRectF area(option.rect);
    const qreal dpr = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    // The layer is made in device pixels: a 300 x 60 row at a ratio of 2 needs 600 x 120, and is
    // still drawn at 300 x 60. Without the ratio the faded rows would look blurred beside the
    // others.
    QPixmap layer((area.size() * dpr).toSize());
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
      // The block ends this painter before the layer is drawn below. The translation moves the
      // row's own coordinates to the layer's origin, so paintRow() works the same in both cases.
      QPainter lp(&layer);
      lp.translate(-area.topLeft());
      paintRow(lp, row, key, option.rect);
    }
    painter->save();
    painter->setOpacity(painter->opacity() * 0.5);
    painter->drawPixmap(area.topLeft(), layer);
    painter->restore();
  }

  // Whether the row shows moving dots (a round measures it, or a retest runs).
  static bool showsDots(const NodeRowKey &key, const NodeRowParts &parts) {
    // Painting asks this to start the dots and the view's timer asks it to stop them, so both must
    // use the same answer. A pending row counts only if it has a place to draw the dots.
    return key.retesting || (key.pending && (!parts.retest.isEmpty() || !parts.badge.isEmpty()));
  }

 private:
  void paintRow(QPainter &p, int row, const NodeRowKey &key, const QRect &rect) const {
    const NodeRowParts parts = nodeRowParts(key, rect, view_->revealed(row));
    const QRectF box(rect);
    // A glass panel without its shadow: in a list of many rows the border
    // draws the row's edge.
    BoxDecoration panel;
    panel.fill = AppPerf::fill(key.selected ? kAccentSoft() : kGlassFill());
    panel.radius = kRowRadius;
    paintDecoration(p, box, panel);
    view_->paintInk(p, row, false, box, kRowRadius);
    // The panel is drawn in two passes with the ink between them. If the fill stayed set, the
    // second pass would cover the hover tint and the ripples.
    panel.fill.reset();
    panel.border = key.selected ? withOpacity(kAccent(), 0.45) : kGlassStroke();
    paintDecoration(p, box, panel);

    // The same rule as in RegionBadge::setNode(): a given region wins even when empty, otherwise
    // the name decides.
    const QString region = key.regionKnown ? key.region : regionCodeOf(key.name);
    RegionBadge::paint(p, parts.region.topLeft(), RegionBadge::flagFor(region),
                       key.selected ? kGlassFill() : kGlassFillStrong(), 5, inkSoft()());
    paintText(p, parts.names.topLeft(), parts.names.width(), nodeDisplayName(key.name), nameStyle(key.selected));
    if (key.selected)
      paintText(p, parts.names.topLeft() + QPoint(0, parts.nameHeight + 2), parts.names.width(), L()->homeNodeCurrent(),
                currentStyle());

    // With reduced motion the dots are drawn at value 0, which is their resting place.
    const qreal dots = Motion::reduceOf(view_) ? 0 : view_->dots_->value();
    if (!parts.badge.isEmpty()) paintDelay(p, parts.badge, key, dots);
    if (!parts.retest.isEmpty()) {
      view_->paintInk(p, row, true, QRectF(parts.retest), kRetestRadius);
      if (key.retesting) {
        // The content keeps its place unseen, under a soft pill with the dots.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(kPalette().inkSoft, 0.12));
        p.drawRoundedRect(QRectF(parts.retestContent), 8, 8);
        p.restore();
        const QSize d = LatencyDots::sizeFor(false);
        const QRect at(parts.retestContent.center() - QPoint(d.width() / 2, d.height() / 2), d);
        LatencyDots::paint(p, QRectF(at), false, dots);
      } else if (unmeasured(key)) {
        paintPill(p, QRectF(parts.retestContent), L()->retestCheck(), kAccent());
      } else {
        paintDelay(p, parts.retestContent, key, dots);
      }
    }
    if (!parts.check.isEmpty()) IconPainter::paint(p, QRectF(parts.check), icons::checkCircle, kAccent());
    // Painting a row with dots is what starts the loop, so nothing else has to watch for a test
    // beginning. The handler in the view's constructor stops it once no row on screen shows dots.
    if (showsDots(key, parts)) view_->followDots(true);
  }

  static void paintDelay(QPainter &p, const QRect &box, const NodeRowKey &key, qreal dots) {
    if (key.pending) {
      LatencyDots::paint(p, QRectF(box), true, dots);
    } else {
      DelayBadge::paintDelay(p, QRectF(box), key.delay, false);
    }
  }

  NodeListView *view_;
};

// ================================================================ accessibility

namespace {

// A part of a row (the row or its retest area): what the two have alike.
class NodePartAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  NodePartAccessible(NodeListView *view, int row, bool retest) : view_(view), row_(row), retest_(retest) {}
  bool isValid() const override {
    // An accessible object can outlive what it describes: the view may be gone, the row cut off,
    // or the retest area no longer shown. The methods that read the key check this first, because
    // key() itself does not check the row.
    return view_ && row_ < view_->rowCount() && (!retest_ || !view_->retestRect(row_).isEmpty());
  }
  QObject *object() const override { return nullptr; }
  QWindow *window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = retest_ ? view_->retestRect(row_) : view_->rowRect(row_);
    // Row rectangles are in viewport coordinates, while accessibility expects screen coordinates.
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  void *interface_cast(QAccessible::InterfaceType type) override {
    // The action interface is a second base class at another address, so the cast has to happen
    // before the pointer becomes void *.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
  }
  void doAction(const QString &name) override {
    // Goes the same way as a click, so a row that cannot be picked or a retest already running
    // stays without effect.
    if (name == pressAction() && isValid()) view_->activate(row_, retest_);
  }
  QStringList keyBindingsForAction(const QString &) const override { return {}; }

 protected:
  const NodeRowKey &key() const { return view_->memo()->key(row_); }
  QPointer<NodeListView> view_;
  int row_;
  bool retest_;
};

// The retest area of a row: a button named after the node.
class NodeRetestAccessible : public NodePartAccessible {
 public:
  NodeRetestAccessible(NodeListView *view, int row) : NodePartAccessible(view, row, true) {}
  QAccessibleInterface *parent() const override;
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) return L()->retestSemantics(nodeDisplayName(key().name));
    if (t == QAccessible::Description) return L()->retestTooltip();
    return {};
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.focusable = true;
    s.focused = isValid() && view_->retestFocused() && view_->currentRow() == row_;
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
};

// One row: a list item named after its node.
class NodeRowAccessible : public NodePartAccessible {
 public:
  NodeRowAccessible(NodeListView *view, int row) : NodePartAccessible(view, row, false) {}
  ~NodeRowAccessible() override {
    // The registered child belongs to Qt's accessibility cache and would stay there if the row did
    // not remove it. An id of 0 means that none was made.
    if (retestId_ != 0) QAccessible::deleteAccessibleInterface(retestId_);
  }
  QAccessibleInterface *parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  // Can change between calls, as the retest area of an unmeasured row comes and goes with hover
  // and focus.
  int childCount() const override { return isValid() && !view_->retestRect(row_).isEmpty() ? 1 : 0; }
  QAccessibleInterface *child(int index) const override {
    if (index != 0 || childCount() == 0) return nullptr;
    // Made at the first request and kept by id, so repeated calls return the same object. The id
    // is mutable because child() is const.
    if (retestId_ == 0) retestId_ = QAccessible::registerAccessibleInterface(new NodeRetestAccessible(view_, row_));
    return QAccessible::accessibleInterface(retestId_);
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    return retestId_ != 0 && child == QAccessible::accessibleInterface(retestId_) ? 0 : -1;
  }
  QAccessibleInterface *childAt(int x, int y) const override {
    QAccessibleInterface *c = child(0);
    return c != nullptr && c->rect().contains(x, y) ? c : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    if (t == QAccessible::Name) return nodeDisplayName(key().name);
    if (t == QAccessible::Description) return nodeRowDescription(key());
    return {};
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    // Checked before the rest, since key() would read a row that is no longer there.
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.focusable = key().tappable;
    s.disabled = !key().tappable;
    s.selectable = key().tappable;
    s.selected = key().selected;
    s.focused = view_->hasFocus() && !view_->retestFocused() && view_->currentRow() == row_;
    s.offscreen = !view_->viewport()->rect().intersects(view_->rowRect(row_));
    return s;
  }
  QStringList actionNames() const override {
    return isValid() && key().tappable ? QStringList{pressAction()} : QStringList();
  }

 private:
  mutable QAccessible::Id retestId_ = 0;
};

}  // namespace

// The list: its rows are its children, made when asked for and forgotten
// when the rows change shape.
class NodeListAccessible : public QAccessibleWidget {
 public:
  explicit NodeListAccessible(NodeListView *view) : QAccessibleWidget(view, QAccessible::List), view_(view) {
    // Lets the view reach the row objects already made, without creating any; the destructor
    // clears it if the view is still alive.
    view->accessible_ = this;
  }
  ~NodeListAccessible() override {
    if (view_) view_->accessible_ = nullptr;
    forget();
  }
  int childCount() const override { return view_ ? view_->rowCount() : 0; }
  QAccessibleInterface *child(int index) const override {
    if (!view_ || index < 0 || index >= view_->rowCount()) return nullptr;
    // Row objects are made on demand, so a long list costs nothing until a reader asks for its
    // rows.
    auto it = rows_.constFind(index);
    if (it == rows_.constEnd())
      it = rows_.insert(index, QAccessible::registerAccessibleInterface(new NodeRowAccessible(view_, index)));
    return QAccessible::accessibleInterface(*it);
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    for (auto it = rows_.constBegin(); it != rows_.constEnd(); ++it)
      if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
    return -1;
  }
  QAccessibleInterface *childAt(int x, int y) const override {
    if (!view_) return nullptr;
    const int row = view_->rowAt(view_->viewport()->mapFromGlobal(QPoint(x, y)));
    return row >= 0 ? child(row) : nullptr;
  }
  QAccessibleInterface *focusChild() const override {
    if (!view_ || !view_->hasFocus() || view_->currentRow() < 0) return nullptr;
    QAccessibleInterface *row = child(view_->currentRow());
    // Focus on the retest area is reported as the row's child, but only while that area exists;
    // otherwise the row itself stands in.
    if (row != nullptr && view_->retestFocused() && row->childCount() > 0) return row->child(0);
    return row;
  }
  // The interface of `row` when one was made.
  QAccessibleInterface *madeRow(int row) const {
    auto it = rows_.constFind(row);
    return it == rows_.constEnd() ? nullptr : QAccessible::accessibleInterface(*it);
  }
  void forget() {
    // Deleting a row's object also removes its retest child, through the destructor of
    // NodeRowAccessible.
    for (const QAccessible::Id id : std::as_const(rows_)) QAccessible::deleteAccessibleInterface(id);
    rows_.clear();
  }

 private:
  QPointer<NodeListView> view_;
  mutable QHash<int, QAccessible::Id> rows_;
};

namespace {

QAccessibleInterface *nodeListFactory(const QString &, QObject *object) {
  if (auto *view = qobject_cast<NodeListView *>(object)) return new NodeListAccessible(view);
  // Null lets Qt go on to the other factories for objects of other classes.
  return nullptr;
}

QAccessibleInterface *NodeRetestAccessible::parent() const {
  auto *list = view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  // Fetched through the list, which gives the cached row object and not a second one for the same
  // row.
  return list != nullptr ? list->child(row_) : nullptr;
}

}  // namespace

// ================================================================ NodeListView

// A spreading, fading ripple where a row or its retest area was pressed.
struct NodeListView::Ripple {
  int row;
  bool retest;
  // Kept relative to the part, so the ripple moves with its row when the list scrolls.
  QPointF origin;  // from the pressed part's top left
  KitAnimation *spread;
  // Starts at 1, full strength, and runs to 0 after release.
  KitAnimation *fade;
  // True while the button is down. The handler for the end of the fade removes a ripple only once
  // this is false.
  bool held = true;
  Ripple(int row, bool retest, QPointF origin, QObject *owner)
      : row(row),
        retest(retest),
        origin(origin),
        spread(new KitAnimation(owner, kSpread)),
        fade(new KitAnimation(owner, kFade, 1)) {}
  ~Ripple() {
    // Possibly from inside one of their own signals.
    for (KitAnimation *a : {spread, fade}) {
      // The connected lambdas hold a raw pointer to this ripple, so the connections are cut before
      // stop() can emit anything.
      QObject::disconnect(a, nullptr, nullptr, nullptr);
      a->stop();
      a->deleteLater();
    }
  }
  // A copy would stop and delete the same two animations a second time.
  Ripple(const Ripple &) = delete;
  Ripple &operator=(const Ripple &) = delete;
};

NodeListView::NodeListView(NodeTileMemo *memo, int bottomGap, QWidget *parent)
    : QAbstractItemView(parent),
      memo_(memo),
      bottomGap_(bottomGap),
      rowHeight_(nodeRowHeight(true)),
      dots_(new KitAnimation(this, Millis(LatencyDots::kLoopMs))) {
  // The factory serves the whole process, so it is installed with the first list and not again.
  static const bool factory = [] {
    QAccessible::installFactory(&nodeListFactory);
    return true;
  }();
  (void)factory;
  setObjectName(QStringLiteral("nodeList"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The selected node comes from the key. Qt's current index serves here as the focus position
  // alone, which is why the index is set with NoUpdate throughout.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAutoScroll(false);
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  setItemDelegate(new NodeRowDelegate(this));
  // Called before the connections below, so the base view's own slots run first: on a model reset,
  // reset() has cleared the old state by the time shaped() runs.
  setModel(memo_);
  connect(dots_, &KitAnimation::valueChanged, this, [this] {
    // Only the dots move: repaint them on the rows on screen that show them,
    // and stop when there are none.
    bool any = false;
    const int slot = rowHeight_ + kGap;
    const int height = viewport()->height();
    // Starts at the row under the top edge and ends at the first row below the viewport. A hidden
    // view finds no row at all, which stops the loop.
    for (int r = std::max(0, verticalOffset() / slot); isVisible() && r < rowCount() && rowRect(r).top() < height;
         ++r) {
      const NodeRowKey &k = memo_->key(r);
      const NodeRowParts parts = nodeRowParts(k, rowRect(r), revealed(r));
      if (!NodeRowDelegate::showsDots(k, parts)) continue;
      any = true;
      // Repaints the small area with the dots and not the whole row, as this runs on each step of
      // the animation.
      viewport()->update(parts.retest.isEmpty() ? parts.badge : parts.retestContent);
    }
    if (!any) followDots(false);
  });
  connect(&Motion::changes(), &MotionSignals::changed, this, [this] { viewport()->update(); });
  const auto shaped = [this] {
    forgetRows();
    // Row 0 speaks for the list: its key decides the height of all rows, so the rows of one list
    // need the same hasRetest. The height must be set before updateGeometries(), which computes
    // the scroll range from it.
    rowHeight_ = nodeRowHeight(rowCount() == 0 || memo_->key(0).hasRetest);
    // Click focus keeps the list out of the Tab order while it is empty or its first row cannot be
    // picked.
    setFocusPolicy(rowCount() > 0 && memo_->key(0).tappable ? Qt::StrongFocus : Qt::ClickFocus);
    updateGeometries();
    viewport()->update();
    // The rows may have moved under a pointer that stands still, so the hover is looked up again.
    if (pointer_) setHover(*pointer_);
  };
  connect(memo_, &QAbstractItemModel::rowsInserted, this, shaped);
  connect(memo_, &QAbstractItemModel::rowsRemoved, this, shaped);
  connect(memo_, &QAbstractItemModel::modelReset, this, shaped);
  // The memo may hold rows already, and no signal will come for those.
  shaped();
}

NodeListView::~NodeListView() = default;

QRect NodeListView::rowRect(int row) const {
  // In viewport coordinates, so it changes with scrolling. With rows of 60 and a gap of 8, say,
  // row 3 starts at 204, or at 104 when scrolled by 100.
  return QRect(0, row * (rowHeight_ + kGap) - verticalOffset(), std::max(0, viewport()->width() - kRight), rowHeight_);
}

int NodeListView::rowAt(QPoint point) const {
  const int y = point.y() + verticalOffset();
  // The negative test is needed because integer division rounds towards zero: -5 / 68 is 0 and
  // would hit the first row.
  if (y < 0 || point.x() < 0 || point.x() >= viewport()->width() - kRight) return -1;
  const int row = y / (rowHeight_ + kGap);
  // The second test leaves out the gap: with rows of 60 in steps of 68, y = 64 lies below row 0
  // and belongs to no row.
  if (row >= rowCount() || y - row * (rowHeight_ + kGap) >= rowHeight_) return -1;
  return row;
}

// The keyboard counts as well, otherwise the retest area of an unmeasured row would vanish while
// it holds the focus.
bool NodeListView::revealed(int row) const { return hover_ == row || (retestFocused() && currentRow() == row); }

QRect NodeListView::retestRect(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return nodeRowParts(memo_->key(row), rowRect(row), revealed(row)).retest;
}

int NodeListView::currentRow() const {
  const QModelIndex c = currentIndex();
  return c.isValid() ? c.row() : -1;
}

int NodeListView::verticalOffset() const { return verticalScrollBar()->value(); }

QRect NodeListView::visualRect(const QModelIndex &index) const {
  return index.isValid() && index.row() < rowCount() ? rowRect(index.row()) : QRect();
}

QModelIndex NodeListView::indexAt(const QPoint &point) const {
  const int row = rowAt(point);
  return row >= 0 ? memo_->index(row) : QModelIndex();
}

void NodeListView::scrollTo(const QModelIndex &index, ScrollHint hint) {
  if (!index.isValid() || index.row() >= rowCount()) return;
  const QRect r = rowRect(index.row());
  const int height = viewport()->height();
  QScrollBar *bar = verticalScrollBar();
  switch (hint) {
    // The rectangle already includes the scroll offset, so its top is the distance still to go.
    // The scroll bar limits the result to its range.
    case PositionAtTop: bar->setValue(bar->value() + r.top()); break;
    case PositionAtBottom: bar->setValue(bar->value() + r.bottom() + 1 - height); break;
    case PositionAtCenter: bar->setValue(bar->value() + r.center().y() - height / 2); break;
    case EnsureVisible:
      if (r.top() < 0) {
        bar->setValue(bar->value() + r.top());
      } else if (r.bottom() >= height) {
        // QRect::bottom() is the last pixel inside, hence the + 1. The minimum favours the top of
        // a row taller than the view: with a height of 50 and a row from 10 to 69 it scrolls by
        // 10, not 20.
        bar->setValue(bar->value() + std::min(r.top(), r.bottom() + 1 - height));
      }
      break;
  }
}

QModelIndex NodeListView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const int count = rowCount();
  if (count == 0) return {};
  const int current = currentRow();
  // A view lower than one row would give 0, and the page keys would not move at all.
  const int page = std::max(1, viewport()->height() / (rowHeight_ + kGap));
  int row = current;
  switch (action) {
    case MoveUp:
    case MovePrevious: row = current - 1; break;
    case MoveDown:
    case MoveNext: row = current + 1; break;
    case MovePageUp: row = current - page; break;
    case MovePageDown: row = current + page; break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = count - 1; break;
    default: break;
  }
  // Without a current row, current is -1: down leads to row 0, and up gives -2, which is clamped
  // to 0 too.
  return memo_->index(std::clamp(row, 0, count - 1));
}

void NodeListView::updateGeometries() {
  const int count = rowCount();
  // There is no gap after the last row; bottomGap_ takes its place. Three rows of 60 with gaps of
  // 8 make 204 - 8 = 196 plus bottomGap_.
  const int content = count > 0 ? count * (rowHeight_ + kGap) - kGap + bottomGap_ : 0;
  QScrollBar *bar = verticalScrollBar();
  bar->setSingleStep(20);
  bar->setPageStep(viewport()->height());
  bar->setRange(0, std::max(0, content - viewport()->height()));
  QAbstractItemView::updateGeometries();
}

void NodeListView::scrollContentsBy(int, int dy) {
  // Moves the pixels already painted, so only the uncovered strip needs painting.
  viewport()->scroll(0, dy);
  if (pointer_) setHover(*pointer_);
}

void NodeListView::updateRows(int first, int last) {
  // Clamped here, so callers may pass a row number that the model has since dropped.
  first = std::max(first, 0);
  last = std::min(last, rowCount() - 1);
  if (first > last) return;
  const QRect area = rowRect(first).united(rowRect(last)).intersected(viewport()->rect());
  if (!area.isEmpty()) viewport()->update(area);
}

void NodeListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &) {
  if (!topLeft.isValid() || !bottomRight.isValid()) return;
  const int first = topLeft.row();
  const int last = bottomRight.row();
  // Whether row 0 can be picked may change without the number of rows changing, so shaped() alone
  // would miss it.
  setFocusPolicy(rowCount() > 0 && memo_->key(0).tappable ? Qt::StrongFocus : Qt::ClickFocus);
  updateRows(first, last);
  if (!QAccessible::isActive() || accessible_ == nullptr) return;
  for (int r = first; r <= last; ++r) {
    if (QAccessibleInterface *row = accessible_->madeRow(r)) {
      QAccessibleEvent named(row, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&named);
      QAccessibleEvent described(row, QAccessible::DescriptionChanged);
      QAccessible::updateAccessibility(&described);
    }
  }
}

void NodeListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) {
  // The memo removes rows from its end only, so everything from start onwards goes and no
  // remaining row number has to shift.
  std::erase_if(ripples_, [start](const std::unique_ptr<Ripple> &r) { return r->row >= start; });
  if (press_.row >= start) press_ = {};
  if (hover_ >= start) clearHover();
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
}

void NodeListView::reset() {
  QAbstractItemView::reset();
  ripples_.clear();
  press_ = {};
  retestFocus_ = false;
  // pointer_ is kept on purpose: shaped() runs next and uses it to find the hover among the new
  // rows.
  clearHover();
}

void NodeListView::forgetRows() {
  if (accessible_ != nullptr) accessible_->forget();
}

void NodeListView::currentChanged(const QModelIndex &current, const QModelIndex &previous) {
  // The focus ring leaves one row and appears on another, so both are repainted.
  if (previous.isValid()) updateRows(previous.row(), previous.row());
  if (current.isValid()) updateRows(current.row(), current.row());
  focusChanged();
}

void NodeListView::focusChanged() {
  if (!QAccessible::isActive() || !hasFocus() || currentRow() < 0) return;
  QAccessibleInterface *list = QAccessible::queryAccessibleInterface(this);
  // The event names the row or its retest area, not the list, so that a reader announces the node.
  QAccessibleInterface *focus = list != nullptr ? list->focusChild() : nullptr;
  if (focus == nullptr) return;
  QAccessibleEvent event(focus, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

// ---------------------------------------------------------------- painting

void NodeListView::paintEvent(QPaintEvent *event) {
  QPainter p(viewport());
  const QRect dirty = event->rect();
  const int slot = rowHeight_ + kGap;
  // The rows are computed from the damaged area, so the cost follows what is visible and not the
  // length of the list.
  const int first = std::max(0, (dirty.top() + verticalOffset()) / slot);
  const int last = std::min(rowCount() - 1, (dirty.bottom() + verticalOffset()) / slot);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  for (int r = first; r <= last; ++r) {
    option.rect = rowRect(r);
    // The damage may touch just the gap at either end of the range; such a row is skipped.
    if (option.rect.intersects(dirty)) itemDelegate()->paint(&p, option, memo_->index(r));
  }
}

void NodeListView::followDots(bool shown) {
  // The loop runs only if dots are shown, the view is visible and motion is not reduced. It can be
  // called from every paint, since a loop in the right state is left as it is.
  const bool run = shown && isVisible() && !Motion::reduceOf(this);
  if (run && !dots_->isRunning()) dots_->repeat();
  if (!run && dots_->isRunning()) dots_->stop();
}

void NodeListView::paintInk(QPainter &p, int row, bool retest, const QRectF &box, qreal radius) const {
  // The retest area takes input even on a row that cannot be picked.
  const bool enabled = retest || tappable(row);
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  const QColor base = kInk();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Over the retest area both the row and the area are tinted; over the rest of the row, the row
  // alone.
  const bool hovered = hover_ == row && (!retest || hoverRetest_);
  const bool pressed = press_.row == row && press_.retest == retest;
  if (enabled && (hovered || pressed)) p.fillPath(shape, withOpacity(base, base.alphaF() * 0.04));
  for (const auto &r : ripples_) {
    if (r->row != row || r->retest != retest) continue;
    const qreal strength = r->fade->value();
    if (strength <= 0) continue;
    const QPointF o = box.topLeft() + r->origin;
    // The distance to the farthest corner is the radius at which the circle covers the whole part.
    // Pressed in the middle of 300 x 60 it is about 153, so the ripple grows from about 46 to 153.
    const qreal far = std::max(
        {std::hypot(o.x() - box.left(), o.y() - box.top()), std::hypot(o.x() - box.right(), o.y() - box.top()),
         std::hypot(o.x() - box.left(), o.y() - box.bottom()), std::hypot(o.x() - box.right(), o.y() - box.bottom())});
    const qreal reach = far * (0.3 + 0.7 * r->spread->value());
    QPainterPath ripple;
    ripple.addEllipse(o, reach, reach);
    // Cut to the rounded shape, because the full circle reaches well beyond the part.
    p.fillPath(ripple.intersected(shape), withOpacity(base, base.alphaF() * 0.07 * strength));
  }
  if (focusRingShown() && currentRow() == row && retestFocus_ == retest) {
    constexpr qreal ring = 2;
    // The kit's ring: the accent at full strength, as every other control.
    p.setPen(QPen(kAccent(), ring));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen width, so the whole ring lies inside the part and is not cut by the
    // repaint area of the row.
    const QRectF inner = box.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2);
    p.drawRoundedRect(inner, radius, radius);
  }
  p.restore();
}

// ---------------------------------------------------------------- pointer

void NodeListView::startRipple(int row, bool retest, QPointF at) {
  const QRect part = retest ? retestRect(row) : rowRect(row);
  auto ripple = std::make_unique<Ripple>(row, retest, at - QPointF(part.topLeft()), this);
  Ripple *r = ripple.get();
  // Holds the raw pointer, which stays good after the move into ripples_ below, since that moves
  // the ownership and not the object. ~Ripple() cuts these connections.
  const auto repaint = [this, r] { updateRows(r->row, r->row); };
  connect(r->spread, &KitAnimation::valueChanged, this, repaint);
  connect(r->fade, &KitAnimation::valueChanged, this, repaint);
  connect(r->fade, &KitAnimation::finished, this, [this, r] {
    // Erasing destroys the ripple from inside its own animation's signal, which is why ~Ripple()
    // uses deleteLater().
    if (!r->held) std::erase_if(ripples_, [r](const auto &x) { return x.get() == r; });
  });
  if (Motion::reduceOf(this)) {
    r->spread->setValue(1);
  } else {
    r->spread->animateTo(1, kSpread, Curves::decelerate);
  }
  ripples_.push_back(std::move(ripple));
  updateRows(row, row);
}

void NodeListView::releaseRipples() {
  const bool reduce = Motion::reduceOf(this);
  for (auto &r : ripples_) {
    // A ripple released earlier is already fading and must not start over.
    if (!r->held) continue;
    r->held = false;
    updateRows(r->row, r->row);
    // The ripple finishes spreading while it fades.
    if (!reduce && r->spread->value() < 1) r->spread->animateTo(1, kFade, Curves::decelerate);
    if (!reduce) r->fade->animateTo(0, kFade, Curves::easeOut);
  }
  // With reduced motion there is no fade whose end would remove the ripples, so they go at once,
  // after the loop has finished with the container.
  if (reduce) std::erase_if(ripples_, [](const auto &r) { return !r->held; });
}

void NodeListView::setHover(QPoint at) {
  const int row = rowAt(at);
  // Showing the retest area moves the check mark: look where the area stands
  // with the row revealed.
  const bool onRetest =
      row >= 0 && nodeRowParts(memo_->key(row), rowRect(row), true).retest.contains(at) && memo_->key(row).hasRetest;
  // Mouse moves within the same part end here and cause no repaint.
  if (row == hover_ && onRetest == hoverRetest_) return;
  const int before = hover_;
  hover_ = row;
  hoverRetest_ = onRetest;
  if (before >= 0) updateRows(before, before);
  if (row >= 0) updateRows(row, row);
  viewport()->setCursor(onRetest || tappable(row) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void NodeListView::clearHover() {
  if (hover_ < 0) return;
  const int before = hover_;
  hover_ = -1;
  hoverRetest_ = false;
  updateRows(before, before);
}

bool NodeListView::viewportEvent(QEvent *event) {
  switch (event->type()) {
    case QEvent::Leave:
    case QEvent::HoverLeave:
      // Cleared as well as the hover, or the next scroll or change of rows would bring the hover
      // back at the old place.
      pointer_.reset();
      clearHover();
      break;
    case QEvent::ToolTip: {
      const QPoint at = static_cast<QHelpEvent *>(event)->pos();
      const int row = rowAt(at);
      const QRect area = retestRect(row);
      if (!area.isEmpty() && area.contains(at)) {
        QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), L()->retestTooltip(), viewport(), area);
      } else {
        QToolTip::hideText();
      }
      // Handled completely here, so the base view does not look for a tooltip of its own.
      return true;
    }
    default: break;
  }
  return QAbstractItemView::viewportEvent(event);
}

void NodeListView::mousePressEvent(QMouseEvent *event) {
  const QPoint at = event->position().toPoint();
  pointer_ = at;
  // Comes before the hit test: a press may arrive without a move before it, and retestRect() gives
  // an unmeasured row's area only once the row is hovered.
  setHover(at);
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const int row = rowAt(at);
  if (row < 0) return;
  const bool retest = retestRect(row).contains(at);
  if (!retest && !tappable(row)) return;
  press_ = {row, retest};
  keyboard_ = false;
  // Set before the current index, since currentChanged() reports the focus and needs to know which
  // part has it.
  retestFocus_ = retest;
  selectionModel()->setCurrentIndex(memo_->index(row), QItemSelectionModel::NoUpdate);
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  startRipple(row, retest, at);
  // If the row was current already, currentChanged() does not run, so a step between the row and
  // its retest area is told here.
  focusChanged();
}

void NodeListView::mouseMoveEvent(QMouseEvent *event) {
  pointer_ = event->position().toPoint();
  setHover(*pointer_);
  event->accept();
}

void NodeListView::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton || press_.row < 0) return;
  const Press press = press_;
  // Copied and cleared before anything is emitted, because a slot behind activate() may change the
  // rows and with them this state.
  press_ = {};
  releaseRipples();
  updateRows(press.row, press.row);
  const QPoint at = event->position().toPoint();
  // Releasing outside the pressed part cancels the action, though the ripple still fades out.
  const bool inside = press.retest ? retestRect(press.row).contains(at) : rowAt(at) == press.row;
  if (inside) activate(press.row, press.retest);
}

// Qt sends a double click in place of the second press; treated as a press, two quick clicks count
// as two.
void NodeListView::mouseDoubleClickEvent(QMouseEvent *event) { mousePressEvent(event); }

// The common end of mouse, keys and accessible actions. It checks the row and the part again,
// since not every caller has done so.
void NodeListView::activate(int row, bool retest) {
  if (row < 0 || row >= rowCount()) return;
  if (retest) {
    // While its retest runs the area does nothing.
    if (!memo_->key(row).hasRetest || memo_->key(row).retesting) return;
    Q_EMIT retestAsked(row);
    return;
  }
  if (tappable(row)) Q_EMIT tapped(row);
}

// ---------------------------------------------------------------- keys and focus

void NodeListView::focusRow(int row, bool retest, Qt::FocusReason reason) {
  if (row < 0 || row >= rowCount()) return;
  keyboard_ = keyboardFocus(reason);
  retestFocus_ = retest;
  const int before = currentRow();
  selectionModel()->setCurrentIndex(memo_->index(row), QItemSelectionModel::NoUpdate);
  if (!hasFocus()) {
    // Tells focusInEvent() that the row is already chosen; otherwise a focus reason from the
    // keyboard would send it to the first or last row.
    moving_ = true;
    setFocus(reason);
    moving_ = false;
  }
  scrollTo(memo_->index(row));
  updateRows(row, row);
  // A new row was reported by currentChanged(); a move between a row and its retest area leaves
  // the index alone and is reported here.
  if (before == row) focusChanged();
}

void NodeListView::keyPressEvent(QKeyEvent *event) {
  const int row = currentRow();
  const int key = event->key();
  if (row < 0) {
    event->ignore();
    return;
  }
  switch (key) {
    case Qt::Key_Right:
      // An unmeasured row without hover shows no retest area, so there is nothing to step into and
      // the key is passed on.
      if (retestFocus_ || retestRect(row).isEmpty()) break;
      focusRow(row, true);
      return;
    case Qt::Key_Left:
      if (!retestFocus_) break;
      focusRow(row, false);
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: {
      CursorAction action = MoveUp;
      if (key == Qt::Key_Down) action = MoveDown;
      if (key == Qt::Key_PageUp) action = MovePageUp;
      if (key == Qt::Key_PageDown) action = MovePageDown;
      if (key == Qt::Key_Home) action = MoveHome;
      if (key == Qt::Key_End) action = MoveEnd;
      // Moving to another row puts the focus on the row itself, even if it was on a retest area
      // before.
      focusRow(moveCursor(action, event->modifiers()).row(), false);
      return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      const QRect part = retestFocus_ ? retestRect(row) : rowRect(row);
      if (!retestFocus_ && !tappable(row)) break;
      startRipple(row, retestFocus_, QRectF(part).center());
      // A key has no release handled here, so the ripple starts in the middle of the part and
      // fades at once.
      releaseRipples();
      activate(row, retestFocus_);
      return;
    }
    default: break;
  }
  // Keys that led to no action are left to the parent.
  event->ignore();
}

void NodeListView::focusInEvent(QFocusEvent *event) {
  // Skips QAbstractItemView's handler, so the current row is chosen here and nowhere else.
  QAbstractScrollArea::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  keyboard_ = keyboardFocus(reason);
  // Tabbing in from before the list starts at its first row, from after it
  // at its last, as when every row was a stop of its own.
  if (!moving_ && keyboard_ && rowCount() > 0) {
    retestFocus_ = false;
    const int row = reason == Qt::TabFocusReason ? 0 : rowCount() - 1;
    selectionModel()->setCurrentIndex(memo_->index(row), QItemSelectionModel::NoUpdate);
    scrollTo(memo_->index(row));
  }
  if (currentRow() >= 0) updateRows(currentRow(), currentRow());
  focusChanged();
}

void NodeListView::focusOutEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusOutEvent(event);
  // Repaints the row so that its focus ring can go; the current row is kept for when the focus
  // returns.
  if (currentRow() >= 0) updateRows(currentRow(), currentRow());
}

bool NodeListView::focusNextPrevChild(bool next) {
  const int row = currentRow();
  const int target = row + (next ? 1 : -1);
  // Tab steps from row to row (never to a retest area); past the ends it
  // leaves the list.
  if (hasFocus() && row >= 0 && target >= 0 && target < rowCount() && tappable(target)) {
    focusRow(target, false, next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  // Also reached when the neighbouring row cannot be picked. The retest focus is dropped, so the
  // list does not come back with it.
  retestFocus_ = false;
  return QAbstractScrollArea::focusNextPrevChild(next);
}

}  // namespace quillon
