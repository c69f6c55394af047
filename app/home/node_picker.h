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
#include <optional>

namespace quillon {

class VpnController;
class TextView;
class WrapLayout;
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
  std::function<QStringList()> regionCodes;
  std::function<bool(int)> retesting;
  std::function<QList<SheetRow>()> rows;
  std::function<int()> selected;
  std::function<bool()> testing;
  std::function<bool()> updateBlocked;
  std::function<bool()> subBusy;
};

// The region codes of a node list, worked out again only for another list
// (a list object of its own: it holds a share of the one it was made for).
class RegionCodesMemo {
 public:
  const QStringList &of(const QList<ProxyNode> &nodes);
  int runs() const { return runs_; }

 private:
  QList<ProxyNode> for_;
  QStringList codes_;
  int runs_ = 0;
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
  const NodeTileMemo &memo() const { return *memo_; }
  NodeListView *list() const { return list_; }
  int builds() const { return builds_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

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
};

}  // namespace quillon
