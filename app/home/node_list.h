// The node lists of the node sheet and the nodes page, on model/view: the
// row cache is a list model of the rows' keys (a row changes only when its key
// changes, and then only that row is reported changed), one delegate paints a
// row, and the view holds the pointer, the keys and the focus of the rows and
// of their retest areas. Nothing is built per node, so a list of 20,000 nodes
// costs its keys and the rows on screen.
//
//   auto *memo = new NodeTileMemo(this);
//   auto *list = new NodeListView(memo, /*bottomGap*/ 24, this);
//   connect(list, &NodeListView::tapped, this, [this](int i) { pick(i); });
//   connect(list, &NodeListView::retestAsked, this, [this](int i) { retest(i); });
//   memo->update(count, owner, [&](int i) { return NodeTileMemo::keyOf(...); });
//
// Keys: Tab and Backtab step through the rows, Up and Down move to the row
// above or below, Right moves to a shown retest area and Left back, Enter and
// Space activate what has the focus. Every row is an accessible list item named
// by its node (its state in the description) with the retest button as child.
#pragma once

#include "ui/tokens.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

class KitAnimation;
class NodeListAccessible;

// What one row shows; palette and language are part of it, so a change of
// either repaints every row.
struct NodeRowKey {
  QString name;
  QString region;
  bool regionKnown = true;  // false: the row takes its own from its name when painted
  bool selected = false;
  std::optional<int> delay;
  bool pending = false;
  bool retesting = false;
  bool tappable = false;
  bool hasRetest = false;
  const AppPalette *palette = nullptr;
  QString locale;
  bool operator==(const NodeRowKey &) const = default;
};

// The row cache as a list model.
class NodeTileMemo : public QAbstractListModel {
  Q_OBJECT
 public:
  using Owner = const void *;
  using KeyAt = std::function<NodeRowKey(int)>;

  explicit NodeTileMemo(QObject *parent = nullptr);

  // Makes the list `count` rows long with the keys `keyAt` gives. A different
  // owner starts afresh; otherwise rows come or go at the end, and a row whose
  // key changed is reported changed (neighbouring changes in one range).
  void update(int count, Owner owner, const KeyAt &keyAt);
  // The key of a row, with the palette and language in force; `region` none:
  // not known yet.
  static NodeRowKey keyOf(const QString &name, const std::optional<QString> &region, bool selected,
                          std::optional<int> delay, bool pending, bool retesting, bool tappable, bool hasRetest);

  int size() const { return static_cast<int>(keys_.size()); }
  const NodeRowKey &key(int row) const { return keys_[row]; }
  std::optional<NodeRowKey> keyAt(int row) const {
    return row >= 0 && row < size() ? std::optional(keys_[row]) : std::nullopt;
  }
  // Rows painted anew because their key changed or they came; of those, the
  // rows that came (a new owner, a longer list).
  int builds() const { return builds_; }
  int fresh() const { return fresh_; }

  int rowCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;

 private:
  QList<NodeRowKey> keys_;
  Owner owner_ = nullptr;
  int builds_ = 0;
  int fresh_ = 0;
};

// The state words of a row for assistive technology: "in use", the latency
// or that it is being tested.
QString nodeRowDescription(const NodeRowKey &key);

// Where the parts of a row stand inside its panel `box`, as the row lays them
// out: padding, the 40 px region badge, 12 px, the names, 8 px, then the delay
// pill (without a retest action) or the retest area, and the check mark.
struct NodeRowParts {
  QRect box;
  QRect region;
  QRect names;        // the name and, when selected, the "in use" line
  int nameHeight = 0;
  QRect badge;        // the delay pill; empty when there is none
  QRect retest;       // the retest area (at least 44 x 44); empty when hidden
  QRect retestContent;
  QRect check;        // the check mark; empty when hidden
};
// The pointer is over the row or its retest area has the focus.
bool nodeRowRetestShown(const NodeRowKey &key, bool revealed);
bool nodeRowCheckShown(const NodeRowKey &key, bool revealed);
NodeRowParts nodeRowParts(const NodeRowKey &key, const QRect &box, bool revealed);
int nodeRowHeight(bool hasRetest);

class NodeListView : public QAbstractItemView {
  Q_OBJECT
 public:
  static constexpr int kGap = 8;     // between rows
  static constexpr int kRight = 4;   // beside the scroll bar

  NodeListView(NodeTileMemo *memo, int bottomGap, QWidget *parent = nullptr);
  ~NodeListView() override;

  NodeTileMemo *memo() const { return memo_; }
  int rowCount() const { return memo_->size(); }
  // A row's panel in viewport coordinates (it may lie outside the viewport).
  QRect rowRect(int row) const;
  // Its retest area while shown, else empty.
  QRect retestRect(int row) const;
  int rowAt(QPoint point) const;
  bool revealed(int row) const;
  int hoveredRow() const { return hover_; }
  int currentRow() const;
  // The focus is on the current row's retest area (not the row).
  bool retestFocused() const { return retestFocus_ && hasFocus(); }
  // The keyboard focus ring shows on the current row (or its retest area).
  bool focusRingShown() const { return keyboard_ && hasFocus(); }
  // Moves the focus to `row` (or its retest area), as the keys do.
  void focusRow(int row, bool retest = false, Qt::FocusReason reason = Qt::TabFocusReason);
  // What a click on the row or its retest area does.
  void activate(int row, bool retest);

  QRect visualRect(const QModelIndex &index) const override;
  void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint &point) const override;

 Q_SIGNALS:
  void tapped(int row);
  void retestAsked(int row);

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override { return 0; }
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex &) const override { return false; }
  void setSelection(const QRect &, QItemSelectionModel::SelectionFlags) override {}
  QRegion visualRegionForSelection(const QItemSelection &) const override { return {}; }
  void updateGeometries() override;
  void scrollContentsBy(int dx, int dy) override;
  void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = {}) override;
  void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
  void reset() override;
  void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

  void paintEvent(QPaintEvent *event) override;
  bool viewportEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class NodeRowDelegate;
  friend class NodeListAccessible;
  struct Ripple;
  struct Press {
    int row = -1;
    bool retest = false;
  };

  bool tappable(int row) const { return row >= 0 && row < rowCount() && memo_->key(row).tappable; }
  void updateRows(int first, int last);
  void setHover(QPoint at);
  void clearHover();
  void startRipple(int row, bool retest, QPointF at);
  void releaseRipples();
  void paintInk(QPainter &p, int row, bool retest, const QRectF &box, qreal radius) const;
  void followDots(bool shown);
  void focusChanged();
  void forgetRows();

  NodeTileMemo *memo_;
  int bottomGap_;
  int rowHeight_;
  int hover_ = -1;
  bool hoverRetest_ = false;
  std::optional<QPoint> pointer_;
  Press press_;
  bool retestFocus_ = false;
  bool keyboard_ = false;
  bool moving_ = false;  // focusRow() gives the list the focus
  std::vector<std::unique_ptr<Ripple>> ripples_;
  KitAnimation *dots_;
  NodeListAccessible *accessible_ = nullptr;
};

}  // namespace quillon
