// Renewing the signed-in user's plan: find it among the shop's plans, pick a
// period (the last paid one first), confirm, then buy. A user without a plan,
// or whose plan is no longer sold, goes to the plans page.
//
//   co_await runRenew(page, [this] { goTab(3); }, planId, message);
#pragma once

#include "core/clock.h"
#include "services/v2board.h"
#include "shell_types.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quillon {

class RenewFlow {
 public:
  RenewFlow() = delete;
  static constexpr Millis kPlansPageDelay{900};
};

QCoro::Task<> runRenew(QPointer<QWidget> context, std::function<void()> openPlans, qint64 planId, PageMessage message);
// The renew confirmation: true only for the confirm action.
QCoro::Task<bool> confirmRenew(QPointer<QWidget> context, Plan plan, QString period);

}  // namespace quillon
