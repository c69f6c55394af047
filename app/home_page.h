// The home screen: where the user connects. With a panel the shell builds it
// as its Home tab with the shell's controller; without one the root gate shows
// it alone and it owns (starts and disposes) a controller of its own. It holds
// view state only: the controller owns the tunnel, the nodes and the plan.
//
//   new HomePage(config, openPlans, controller, registerHook, openSubscription);   // the shell
//   new HomePage(config);                                                          // no panel
//
// Every flow waits tied to the page: when the page goes, the flow unwinds
// (Cancelled) and shows nothing; flags it set on a controller that lives on are
// cleared through a QPointer. Flows started by clicks, timers and the menu bar
// log their errors instead of letting them escape.
#pragma once

#include "brand_config.h"
#include "home/home_layout.h"
#include "services/macos_menubar.h"
#include "services/vpn_controller.h"
#include "shell_types.h"
#include "ui/navigator.h"
#include "update/update_flow.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QLineEdit;
class QVBoxLayout;

namespace quillon {

class BottomOverhang;
class CenteredScroll;
class BoundedWidth;
class HeaderPill;
class MiniGradientButton;
class NoticeBar;
class PageHeader;
class ShellChrome;
class TextView;
class Timer;
class UpdateSubChip;
struct HomeParts;
struct PlanStatus;
class HomeInfoLine;
class HomePage;

// The controller calls and outside services the flows wait for. Empty members
// use the real ones; tests script them.
struct HomeOps {
  std::function<QCoro::Task<ConnectResult>(VpnController *)> connect;
  std::function<QCoro::Task<>(VpnController *)> disconnect;
  std::function<QCoro::Task<bool>(VpnController *)> disconnectAndConfirmDown;
  std::function<QCoro::Task<std::shared_ptr<const PlanStatus>>(VpnController *)> planBlockAfterRecheck;
  std::function<QCoro::Task<bool>(VpnController *)> loadNodes;  // joining a load under way
  std::function<QCoro::Task<SubUpdateResult>(VpnController *)> refreshSubscriptionNodes;
  std::function<QCoro::Task<bool>(VpnController *, bool awaitClock)> refreshSubscriptionNow;
  std::function<QCoro::Task<std::optional<qint64>>()> measureClock;  // skew in seconds
  // The clean-up after an in-app update, then whether to reconnect.
  std::function<QCoro::Task<bool>(QString runningVersion)> launchSteps;
  std::function<QCoro::Task<>(QWidget *, BrandConfig, InAppUpdate::ConnectedTest)> updateCheck;
  std::function<QCoro::Task<>()> loadNotices;
  std::function<QCoro::Task<>(QWidget *, std::function<void()>, PlanStatus)> showBlocked;
  std::function<QCoro::Task<bool>(QWidget *, std::function<void()>, PlanStatus)> maybeShowPlanAlert;
  std::function<QCoro::Task<>(HomePage *)> openNodeSheet;
  std::function<QCoro::Task<>(HomePage *)> openRules;
};

class HomePage : public QWidget {
  Q_OBJECT
 public:
  // `controller` none: the page stands alone and owns its own controller.
  HomePage(const BrandConfig &config, std::function<void()> onOpenPlans = {}, VpnController *controller = nullptr,
           RegisterSubUpdateHook registerUpdateHook = {}, std::function<void()> onOpenSubscription = {},
           QWidget *parent = nullptr);
  ~HomePage() override;

  VpnController *controller() const { return _c.data(); }
  bool ownsController() const { return _ownsController; }
  const HomeLayout &layoutState() const { return layout_; }
  HomeParts &parts() const { return *parts_; }

  // ---- flows (each waits tied to the page)
  QCoro::Task<> _toggle();
  QCoro::Task<bool> _connectAndReport(bool fromReconnect = false);
  QCoro::Task<> _recoverNoNodes(bool thenConnect = true);
  QCoro::Task<> _updateSubscription(std::function<void()> beforeReconnect);
  void _updateSubFromHome();
  QCoro::Task<> _reportSubFailed(SubUpdateResult result, bool wasUp, std::function<void()> beforeReconnect);
  QCoro::Task<> _subRetryAfterDisconnect(std::function<void()> beforeReconnect);
  QCoro::Task<> _afterSubUpdated(SubUpdateResult result);
  QCoro::Task<bool> _disconnectForReconnect(QString busyTitle, QString busyHint, QString failTitle);
  QCoro::Task<bool> _sayNoPlanOrVague(bool vagueIfUnsure = true);
  QCoro::Task<bool> _looksLikeNoPlan();
  // What an empty subscription says of the account, judged on fresh data:
  // no plan, a plan that ended (expired or used up), a plan in order whose
  // list is empty, or nothing certain.
  enum class EmptyCause { noPlan, planEnded, listEmpty, unknown };
  QCoro::Task<EmptyCause> _whyEmpty();
  QCoro::Task<> _tellNoPlan(std::optional<QString> body = std::nullopt);
  QCoro::Task<> _remeasureClock();
  QCoro::Task<> _openNodeSheet();
  QCoro::Task<> _openRules();
  QCoro::Task<std::optional<bool>> _askUser(QString title, QString body, QString agree);
  QCoro::Task<> _tellUser(QString title, QString body);
  std::function<void()> _showBusy(const QString &title, const QString &hint);
  std::function<QWidget *(RouteHandle<bool>)> track(std::function<QWidget *(RouteHandle<bool>)> builder);

  // ---- background work (with a panel)
  QCoro::Task<> _checkPlanHealth();
  QCoro::Task<> _showPlanAlertIfAny();
  QCoro::Task<> _afterInAppUpdate();
  QCoro::Task<> _trayConnect();
  bool _wantsReconnect() const;
  bool planChecking() const { return _planChecking; }
  int planRetries() const { return _planRetries; }
  bool planTimerArmed() const;

  // Runs a flow from a click, a timer or the menu bar: logs what it raises.
  static QCoro::Task<> runLogged(QString what, QCoro::Task<> flow);
  // Empty members keep the real calls; applies to pages made afterwards.
  static void setOpsForTesting(HomeOps ops);

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  // A wait tied to the page: Cancelled instead of resuming once it is gone.
  // (Not a coroutine: the QPointer must not be built inside a co_await.)
  template <typename T>
  QCoro::Task<T> tied(QCoro::Task<T> task) {
    return held<T>(QPointer<QObject>(this), std::move(task));
  }
  void buildView();
  void buildParts();
  void buildHeader(bool notices);
  void onControllerChanged();
  void rebuild();
  void arrange();
  void syncSubUrlField();
  void startBackground();
  void onAppStateChanged(Qt::ApplicationState state);
  void armPlanTimer(Millis delay);
  void runUpdateCheck();
  bool subBusy() const;
  bool connectInProgress() const;

  const BrandConfig config_;
  const std::function<void()> onOpenPlans_;
  const std::function<void()> onOpenSubscription_;
  HomeOps ops_;
  QPointer<VpnController> _c;
  bool _ownsController = false;
  bool _loadingNodes = false;
  bool _clockMeasured = false;
  bool connectFlow_ = false;  // a toggle's connect is on its way (re-check to answer)
  QString subUrlTaken_;
  MacMenuBar::Toggle toggle_;
  QList<RouteHandle<bool>> dialogs_;  // the page's dialogs, closed with it

  // background work
  Timer *_planTimer = nullptr;
  std::optional<qint64> _planOkAt;     // monotonic ms
  std::optional<qint64> _planTriedAt;  // monotonic ms
  bool _planChecking = false;
  int _planRetries = 0;
  bool backgroundStarted_ = false;
  bool leftForeground_ = false;  // the app went to the background since the last return

  HomeLayout layout_;
  std::optional<HomeLayout> arranged_;
  std::unique_ptr<HomeParts> parts_;
  CenteredScroll *scroll_ = nullptr;
  BoundedWidth *width_ = nullptr;
  QWidget *column_ = nullptr;
  QVBoxLayout *columnLayout_ = nullptr;
  QWidget *wideHeader_ = nullptr;
  PageHeader *header_ = nullptr;
  HeaderPill *pill_ = nullptr;
  NoticeBar *compactNotices_ = nullptr;
  bool headerNotices_ = false;
  QWidget *topBar_ = nullptr;
  QWidget *brandMark_ = nullptr;
  TextView *appName_ = nullptr;
  UpdateSubChip *chip_ = nullptr;
  NoticeBar *fullNotices_ = nullptr;
  QWidget *row_ = nullptr;
  QWidget *right_ = nullptr;
  QVBoxLayout *rightLayout_ = nullptr;
  QWidget *subRow_ = nullptr;
  QLineEdit *subUrl_ = nullptr;
  MiniGradientButton *subApply_ = nullptr;
  HomeInfoLine *devicesLine_ = nullptr;
  HomeInfoLine *planLine_ = nullptr;
  TextView *footer_ = nullptr;
  QWidget *footerBox_ = nullptr;
  BottomOverhang *footerOverhang_ = nullptr;
  Timer *longPress_ = nullptr;
  QPointer<ShellChrome> chrome_;
};

// The connect-failed dialog's body: the text alone when it is complete in
// itself, else with the sentence that asks to try again.
QString connectFailedBodyFor(const QString &text, bool raw);

}  // namespace quillon
