// The Subscription tab (tab 2 in account mode): the plan with its traffic,
// expiry and server count, when the servers were last synced with the update
// button, renew, the signed-in account and the ways to the plans and orders
// tabs. It reloads the session and the user info when the tab is entered (at
// most every 30 s, quietly), when the user asks (refresh button or pulling
// the list, with a toast), and never otherwise.
//
//   auto *sub = new SubscriptionPage(config, shell->subTick(), controller, update, renew, goPlans, goOrders);
//
// objectNames: subs-refresh, subs-traffic, subs-sync, subs-update, subs-renew,
// subs-account, subs-plans, subs-orders.
#pragma once

#include "airport_api.h"
#include "brand_config.h"
#include "core/async.h"
#include "services/v2board.h"
#include "shell_types.h"
#include "ui/page_frame.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

namespace quillon {

class SubsBody;
class VpnController;

// What the traffic card shows of a session and a server count.
struct TrafficCardModel {
  bool hasSession = false;
  QString plan;       // the plan line
  QString used;       // used GiB with one decimal, without a unit
  QString allowance;  // formatPlanGb of the allowance
  qreal ratio = 0;    // used / allowance within 0..1; 0 without an allowance
  bool warn = false;  // from a ratio of 0.9
  QString remaining;  // formatPlanGb of what is left
  QString usedShare;  // the ratio in percent with one decimal and "%"
  QString expiry;     // "—" without a plan
  QString servers;    // subServerCountValue
  bool operator==(const TrafficCardModel &) const = default;
};
TrafficCardModel trafficCardModel(const std::optional<AirportSession> &session, int serverCount);

// The user info's plan id, else the session's, else 0.
qint64 subscriptionPlanId(const std::optional<UserInfo> &info, const std::optional<AirportSession> &session);
// shopPlacingOrder while renewing; meRenewCurrentPlan with a plan id of 1 or more; else meSubscribePlan.
QString renewLabel(qint64 planId, bool renewing);

class SubscriptionPage : public PageFrame {
  Q_OBJECT
 public:
  static constexpr Millis autoRefreshMinGap{30000};
  static constexpr Millis kUserInfoLimit{25000};
  static constexpr int kWideFrom = 640;

  SubscriptionPage(const BrandConfig &config, IntNotifier *tabTick, VpnController *controller,
                   SubUpdateCallback onUpdateSubscription, RenewCallback onRenew, std::function<void()> onOpenPlans,
                   std::function<void()> onOpenOrders, QWidget *parent = nullptr);

  // The single-flight load; true when the session or the user info came back.
  QCoro::Task<bool> load(bool background = false);
  // From the refresh button and from pulling the list: a foreground load and its toast.
  QCoro::Task<> manualRefresh();
  // On entering the tab: a quiet background load, at most every autoRefreshMinGap.
  void autoRefresh();
  QCoro::Task<> renew();
  QCoro::Task<> updateSubscription();
  QCoro::Task<> loadNodesAt();

  bool isLoading() const { return loading_; }
  bool isRenewing() const { return renewing_; }
  bool hasUpdateHook() const { return static_cast<bool>(onUpdate_); }
  const std::optional<AirportSession> &session() const { return session_; }
  const std::optional<UserInfo> &userInfo() const { return userInfo_; }
  QString displayEmail() const;
  qint64 planId() const { return subscriptionPlanId(userInfo_, session_); }
  qint64 nodesUpdatedAt() const { return nodesAt_; }
  TrafficCardModel trafficModel() const;

 protected:
  // The texts are read again.
  void retranslate() override { apply(true); }

 private:
  struct Flight {
    Future<bool> done;
    bool background = false;
    quint64 id = 0;
  };
  QCoro::Task<bool> startLoad(bool background);
  QCoro::Task<> runLoad(bool background, Promise<bool> promise, quint64 id);
  QCoro::Task<bool> loadOnce(bool background);
  void onTick();
  void apply(bool force = false);

  BrandConfig config_;
  QPointer<IntNotifier> tick_;
  QPointer<VpnController> controller_;
  SubUpdateCallback onUpdate_;
  RenewCallback onRenew_;
  std::function<void()> onOpenPlans_;
  std::function<void()> onOpenOrders_;

  std::optional<UserInfo> userInfo_;
  std::optional<AirportSession> session_;
  QString email_;
  bool loading_ = false;
  bool renewing_ = false;
  qint64 nodesAt_ = 0;
  std::optional<qint64> lastAuto_;  // monotonic ms
  std::optional<Flight> flight_;
  quint64 flights_ = 0;
  SubsBody *body_ = nullptr;
};

}  // namespace quillon
