// The shop (tab 3 of the main shell): the panel's plans as cards with price,
// traffic and description, the account balance, and the buy road through the
// period picker and the purchase flow. The user's own plan is highlighted and
// scrolled into view.
//
//   auto *plans = new PlansPage(session ? session->planId.value_or(0) : 0);
#pragma once

#include "core/async.h"
#include "services/v2board.h"
#include "shell_types.h"
#include "ui/page_frame.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <optional>

namespace quillon {

class KitAnimation;
class PlansList;

enum class PlanReset { monthly, yearly, never, unknown };
PlanReset planResetOf(const Plan &plan);
// The traffic badge's text for an allowance of `gb` whole gigabytes.
QString trafficBadgeText(qint64 gb, PlanReset reset);

// Card columns (1, 2 or 3) for an available width in logical pixels.
int columnsFor(qreal width);
// The first period, in the fixed order, the plan prices; "" when none.
QString firstPeriodOf(const Plan &plan);
// cents / months in whole cents, a half away from zero.
qint64 perMonthCents(qint64 cents, int months);

struct PriceBlockText {
  QString price;                    // yuanText of the cents
  QString period;                   // the period's label
  std::optional<QString> perMonth;  // shopPerMonthApprox, for periods of more than a month
};
PriceBlockText priceBlockText(qint64 cents, const QString &period);

class PlansPage : public PageFrame {
  Q_OBJECT
 public:
  // Places the order for a chosen period and runs its payment; reports through `message`.
  using Buyer = std::function<QCoro::Task<>(QPointer<QWidget> context, QString period, Plan plan, PageMessage message)>;

  static constexpr int kWideFrom = 640;
  static constexpr int kScrollMs = 240;

  explicit PlansPage(qint64 highlightPlanId = 0, QWidget *parent = nullptr);

  qint64 highlightPlanId() const { return highlight_; }
  // Marks another plan as the user's (the shell follows the session); the
  // view does not move for it.
  void setHighlightPlanId(qint64 planId);
  bool isHighlighted(qint64 planId) const;
  bool isLoading() const { return loading_; }
  bool isFailed() const { return failed_; }
  bool isBuying() const { return buying_; }
  QString message() const { return message_; }
  const QList<Plan> &plans() const { return plans_; }
  const std::optional<UserInfo> &userInfo() const { return userInfo_; }
  // The card of a plan, once the list has been built.
  QWidget *cardFor(qint64 planId) const;

  // Fetches the plans and the account summary (the refresh controls run it).
  QCoro::Task<> load();
  // Buys one plan: its period (asked when it has several), then the purchase flow.
  QCoro::Task<> buyPlan(Plan plan);
  // Brings the highlighted card fully into view, moving as little as needed.
  void scrollToHighlighted();

  // What the page hands a chosen period to: PurchaseFlow::buy, unless a test replaces it.
  static void setBuyer(Buyer buyer);
  static void resetForTesting();

 protected:
  bool showsSpinner() const override { return loading_; }
  void retranslate() override;

 private:
  // The loaded plans, or what stands in their place, on the grid.
  void showLoaded();
  void ensureVisible(QWidget *card);
  void keepInPlace(int pushedBy);
  void setBuying(bool buying);
  // Asks for the account summary (the balance card); a failed ask keeps the last one.
  QCoro::Task<> loadUserInfo();

  qint64 highlight_;
  QList<Plan> plans_;
  std::optional<UserInfo> userInfo_;
  bool loading_ = true;
  bool failed_ = false;
  QString message_;
  bool buying_ = false;
  Generation loads_;
  Generation infos_;

  PlansList *list_ = nullptr;
  KitAnimation *scrollAnim_ = nullptr;
  int scrollFrom_ = 0;
  int scrollTo_ = 0;
};

}  // namespace quillon
