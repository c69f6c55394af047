/*
 * Takes the user from a plan id to a purchase: load the shop's plans, find the plan, settle on a
 * period, confirm, then hand over to PurchaseFlow::buy. After a wait the context is checked again
 * before the next step, since the page may be gone by then. A Cancelled thrown on the way ends the
 * flow silently.
 */
#include "account/renew_flow.h"

#include "core/async.h"
#include "l10n/loc.h"
#include "purchase_flow.h"
#include "ui/glass_dialog.h"
#include "ui/period_picker.h"

#include <exception>

namespace quillon {

QCoro::Task<> runRenew(QPointer<QWidget> context, std::function<void()> openPlans, qint64 planId, PageMessage message) {
  if (planId <= 0) {
    if (openPlans) openPlans();
    co_return;
  }
  try {
    std::optional<QList<Plan>> plans;
    // A thrown error leaves plans empty, the same as a none answer, so both end in the one message
    // below.
    try {
      plans = co_await V2Board::fetchPlansOrNull();
    } catch (const std::exception &) {
    }
    if (!context) co_return;
    if (!plans) {
      if (message) message(L()->mePlanFetchFailed(), {.error = true});
      co_return;
    }
    std::optional<Plan> plan;
    for (const Plan &p : *plans)
      if (p.id == planId) plan = p;  // the last match wins
    if (plan && !plan->prices.empty()) {
      QString last;
      try {
        // Only a hint for the picker: if the lookup fails, last stays empty and the renewal goes
        // on.
        last = co_await V2Board::lastPeriodOfPlan(planId);
      } catch (const std::exception &) {
      }
      if (!context) co_return;
      QString period;
      // With a single price there is nothing to pick, so the confirmation comes next.
      if (plan->prices.size() == 1) {
        period = plan->prices.front().first;
      } else {
        const QString title = L()->meRenewPlanTitle(plan->name);
        const QString subtitle = L()->meRenewPickPeriod();
        const std::optional<QString> chosen =
            co_await guarded(context.data(), showPlanPeriodPicker(context.data(), *plan, title, subtitle, last));
        if (!chosen || !context) co_return;
        period = *chosen;
      }
      const bool sure = co_await confirmRenew(context, *plan, period);
      if (sure && context) co_await PurchaseFlow::buy(context, period, *plan, message);
      co_return;
    }
    // Reached when the plan is missing from the list or has no prices; the message comes first and
    // the plans page 900 ms later.
    if (message) message(L()->mePlanOffShelf(), {.error = true});
    co_await sleepFor(RenewFlow::kPlansPageDelay, context.data());
    if (context && openPlans) openPlans();
  } catch (const Cancelled &) {
  }
}

QCoro::Task<bool> confirmRenew(QPointer<QWidget> context, Plan plan, QString period) {
  if (!context) co_return false;
  const std::function<QWidget *(RouteHandle<bool>)> build = [plan, period](RouteHandle<bool> h) {
    return new GlassDialog(
        L()->meRenewPlanTitle(plan.name), planPriceRow(plan, period),
        {new GlassDialogAction(L()->cancel(), [h] { h.close(false); }),
         new GlassDialogAction(L()->shopConfirmOrderTitle(), [h] { h.close(true); }, {.primary = true})});
  };
  const std::optional<bool> sure = co_await guarded(context.data(), showGlassDialog<bool>(context.data(), build));
  co_return sure.value_or(false);
}

}  // namespace quillon
