// The node picker sheet. Its list (node_list.h, shared with the nodes page)
// repaints a row only when what it shows changes, so a latency round that
// fills in one result repaints one row; a new palette or language repaints
// every row.
//
//   co_await showNodeSheet(this, nodeSheetInputsFor(this, controller, latencyPortOf(controller), update),
//                          controller);
#pragma once

#include "home/node_list.h"
#include "home/retest_feedback.h"
#include "node.h"
#include "node_regions.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/tokens.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class VpnController;
class TextView;
class WrapLayout;
class InkResponse;
class SheetControl;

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
  std::function<std::optional<QStringList>()> regionCodes;  // none: not known yet
  std::function<bool(int)> retesting;
  std::function<QList<SheetRow>()> rows;
  std::function<int()> selected;
  std::function<bool()> testing;
  std::function<bool()> updateBlocked;
  std::function<bool()> subBusy;
};

// The region codes of the controller's node list, for the node lists and
// the node card: worked out once per list object (it holds a share of the
// list it works on), a slice at a time between other work when the list is
// long (20,000 nodes take a few hundred milliseconds), at once when short.
class RegionCodes : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kSlice = 400;  // nodes per turn of the event loop
  static RegionCodes &shared();

  // The codes of `nodes` once worked out; none until then (the work starts).
  std::optional<QStringList> of(const QList<ProxyNode> &nodes);
  // The code of node `index`: its own at once; one borrowed through its
  // endpoint once the list's codes are known.
  QString codeAt(const QList<ProxyNode> &nodes, qsizetype index);
  // The region code of row `index` of a node list of `rows` rows named `name`,
  // from the list's `codes` (of()): the row's entry when the codes fit the
  // rows, else the name's own; none while the codes are worked out (the row
  // then works out its own when painted).
  static std::optional<QString> forRow(const std::optional<QStringList> &codes, qsizetype rows, qsizetype index,
                                       const QString &name);
  // How many lists were worked out.
  int runs() const { return runs_; }

 Q_SIGNALS:
  // The codes of a long list are known.
  void ready();

 private:
  explicit RegionCodes(QObject *parent);
  void work();

  QList<ProxyNode> for_;
  std::unique_ptr<RegionCodesBuilder> builder_;
  std::optional<QStringList> codes_;
  bool scheduled_ = false;
  int runs_ = 0;
};

// The readers and actions of the controller, as the home screen passes them;
// `context` is the screen that asks (its dialogs, its lifetime).
NodeSheetInputs nodeSheetInputsFor(QWidget *context, VpnController *controller, LatencyPort port,
                                   std::function<QCoro::Task<>(std::function<void()>)> update = {});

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
  const NodeTileMemo &memo() const { return *memo_; }
  NodeListView *list() const { return list_; }
  int builds() const { return builds_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QCoro::Task<> runControl(std::function<QCoro::Task<>()> action);
  void fitTitle();

  NodeSheetInputs in_;
  QPointer<VpnController> controller_;
  RouteHandle<bool> route_;
  NodeTileMemo *memo_;
  int builds_ = 0;
  TextView *title_;
  QWidget *header_;
  SheetControl *update_ = nullptr;
  SheetControl *speed_;
  TextView *empty_;
  NodeListView *list_;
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
