// The nodes page: every node of the controller with region, latency and
// selection, the pick-the-fastest-at-launch switch, "test all", and the
// subscription update when the shell passes one. The controller owns the
// nodes, the selection, the latencies and the flags; the page shows them.
#pragma once

#include "home/node_picker.h"
#include "home/retest_feedback.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace quillon {

class VpnController;
class PageHeader;
class Switch;
class TextView;
class OutlineButton;

class NodesPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWide = 640;

  NodesPage(std::function<void()> goHome, VpnController *controller, std::function<QCoro::Task<>()> update = {},
            QWidget *parent = nullptr);

  // Scripted latency calls in place of the controller's.
  void setLatencyPort(LatencyPort port);
  const NodeTileMemo &memo() const { return *memo_; }
  NodeListView *list() const { return list_; }
  // How often region codes were worked out.
  int regionRuns() const { return RegionCodes::shared().runs(); }

  void pick(int index);
  QCoro::Task<> runTest();
  QCoro::Task<> updateSub();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void onChanged();
  void applyWidth();
  void placeEmptyText();

  std::function<void()> goHome_;
  QPointer<VpnController> controller_;
  std::function<QCoro::Task<>()> update_;
  LatencyPort port_;
  NodeTileMemo *memo_;
  bool shownOnce_ = false;

  QVBoxLayout *root_;
  QWidget *wideHeader_;
  PageHeader *header_;
  QWidget *narrowHeader_;
  TextView *narrowTitle_;
  TextView *narrowSub_;
  OutlineButton *updateButton_ = nullptr;
  OutlineButton *testButton_;
  TextView *autoTitle_;
  TextView *autoSub_;
  Switch *autoSwitch_;
  TextView *listTitle_;
  TextView *latencyLabel_;
  TextView *empty_;
  NodeListView *list_;
  QWidget *stamp_;
  TextView *stampText_;
};

// An outlined button 44 px high whose label may be faint.
class OutlineButton : public QAbstractButton {
  Q_OBJECT
 public:
  OutlineButton(Icon icon, QWidget *parent = nullptr);
  void setState(const QString &label, bool enabled, bool faint);
  bool faint() const { return faint_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Icon icon_;
  bool faint_ = false;
};

}  // namespace quillon
