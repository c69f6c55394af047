// The node picker sheet, and the row cache it shares with the nodes page: a
// row is touched only when what it shows changes, so a latency round that
// fills in one result updates one row; a new palette or language makes every
// row anew.
//
//   co_await showNodeSheet(this, nodeSheetInputsFor(this, controller, latencyPortOf(controller), update),
//                          controller);
#pragma once

#include "home/retest_feedback.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/tokens.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace quillon {

class VpnController;
class TextView;
class WrapLayout;
class InkResponse;
class SheetControl;

// What one row shows; palette and language are part of it, so a change of
// either rebuilds every row.
struct NodeRowKey {
  QString name;
  QString region;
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

class NodeTile;

// A node row for `key` with its actions: `reuse` updated in place when given,
// else a new one.
NodeTile *nodeRow(const NodeRowKey &key, std::function<void()> onTap, std::function<void()> onRetest,
                  NodeTile *reuse = nullptr);

class NodeTileMemo {
 public:
  using Owner = const void *;
  // Makes a row view; `stale` is the index's earlier view when only the row's
  // values changed (palette and language as before), to update in place.
  using Build = std::function<QWidget *(QWidget *stale)>;
  // The cached view of `index` while its key is unchanged, else the one from
  // `build`. A different owner empties the cache first.
  QWidget *row(int index, const Build &build, const NodeRowKey &key, Owner owner);
  // Forgets the rows from `count` on, after the list got shorter.
  void trim(int count);
  // The key of a row, with the palette and language in force.
  static NodeRowKey keyOf(const QString &name, const QString &region, bool selected, std::optional<int> delay,
                          bool pending, bool retesting, bool tappable, bool hasRetest);
  int size() const { return static_cast<int>(map_.size()); }
  std::optional<NodeRowKey> keyAt(int index) const {
    auto it = map_.constFind(index);
    return it == map_.constEnd() ? std::nullopt : std::optional(it->key);
  }
  // How often a row was built or updated, and how many of those made a new view.
  int builds() const { return builds_; }
  int fresh() const { return fresh_; }

 private:
  struct Entry {
    NodeRowKey key;
    QPointer<QWidget> view;
  };
  QHash<int, Entry> map_;
  Owner owner_ = nullptr;
  int builds_ = 0;
  int fresh_ = 0;
};

// A see-through scrolling list for node rows, 8 px apart and `bottomGap` px
// after the last; `*rows` is the layout to hand to placeRows().
QScrollArea *nodeRowList(QVBoxLayout **rows, int bottomGap, QWidget *parent);

// Places `rows` in `layout` in order (before its trailing stretch, if any);
// views no longer listed are deleted.
void placeRows(QVBoxLayout *layout, const QList<QWidget *> &rows);

struct SheetRow {
  std::optional<int> delay;
  QString name;
};

// The sheet's readers and actions, as the home screen hands them over.
struct NodeSheetInputs {
  std::function<bool(int)> pickNeedsReconnect;
  std::function<QCoro::Task<>(int, bool)> select;
  std::function<QCoro::Task<>(QWidget *, int)> retest;  // optional
  std::function<QCoro::Task<>()> speed;
  std::function<QCoro::Task<>(std::function<void()>)> update;  // optional: with the sheet's close action
  std::function<bool(int)> pending;
  std::function<QStringList()> regionCodes;
  std::function<bool(int)> retesting;
  std::function<QList<SheetRow>()> rows;
  std::function<int()> selected;
  std::function<bool()> testing;
  std::function<bool()> updateBlocked;
  std::function<bool()> subBusy;
};

// The readers and actions of the controller, as the home screen passes them;
// `context` is the screen that asks (its dialogs, its lifetime).
NodeSheetInputs nodeSheetInputsFor(QWidget *context, VpnController *controller, LatencyPort port,
                                   std::function<QCoro::Task<>(std::function<void()>)> update = {});

// A user subscription update or a node load is under way.
bool subscriptionBusy(const VpnController &controller);

// The sheet's content.
class NodeSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kInitial = 0.7;
  static constexpr qreal kMin = 0.4;
  static constexpr qreal kMax = 0.92;

  NodeSheet(NodeSheetInputs inputs, VpnController *controller, RouteHandle<bool> route, QWidget *parent = nullptr);

  void refresh();
  QCoro::Task<> pick(int index);
  // Closes this sheet when it is still open, wherever it stands.
  void close() const { route_.dismiss(); }
  bool isOpen() const { return route_.isActive(); }
  const NodeTileMemo &memo() const { return memo_; }
  int builds() const { return builds_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QCoro::Task<> runControl(std::function<QCoro::Task<>()> action);
  void fitTitle();

  NodeSheetInputs in_;
  QPointer<VpnController> controller_;
  RouteHandle<bool> route_;
  NodeTileMemo memo_;
  int builds_ = 0;
  TextView *title_;
  QWidget *header_;
  SheetControl *update_ = nullptr;
  SheetControl *speed_;
  TextView *empty_;
  QScrollArea *scroll_;
  QVBoxLayout *list_;
};

// Opens the sheet; completes when it is closed.
QCoro::Task<> showNodeSheet(QWidget *context, NodeSheetInputs inputs, VpnController *controller);

// A text control of the sheet's header: icon or spinner, and a label of up to
// two lines.
class SheetControl : public QAbstractButton {
  Q_OBJECT
 public:
  SheetControl(Icon icon, QWidget *parent = nullptr);
  void setState(const QString &label, bool busy, bool enabled);
  QString label() const;
  bool busy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Icon icon_;
  bool busy_ = false;
  QWidget *spinner_;
  QWidget *iconView_;
  TextView *text_;
  InkResponse *ring_;  // the keyboard focus ring only
};

}  // namespace quillon
