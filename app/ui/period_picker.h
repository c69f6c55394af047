// The plan period picker: a bottom sheet listing a plan's priced periods with
// their prices; answers the chosen period key, or none when backed out of.
//
//   std::optional<QString> period = co_await guarded(this, showPlanPeriodPicker(this, plan));
//   co_await showPlanPeriodPicker(this, plan, L()->meRenewPlanTitle(plan.name), L()->meRenewPickPeriod(), last);
//   std::optional<QString> period = co_await choosePlanPeriod(this, plan);  // a yearly price alone: no sheet
//
// An empty title or subtitle stands for none: the plan's name, shopPickPeriod.
#pragma once

#include "services/v2board.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace quillon {

// The period keys in the fixed order.
const QStringList &planPeriodKeys();
// Months a period covers, for per-month prices: 0 for one-time and unknown keys.
int monthsOfPeriod(const QString &key);
// The plan's price for a period, in cents; none when it does not price it.
std::optional<qint64> pricedCents(const Plan &plan, const QString &key);
// The plan's priced periods in the fixed order.
QStringList pricedPeriods(const Plan &plan);
// The picker's rows: the priced periods, with a priced `lastPeriod` first.
QStringList periodPickerRows(const Plan &plan, const QString &lastPeriod);

// `lastPeriod` is listed first and marked when the plan prices it.
QCoro::Task<std::optional<QString>> showPlanPeriodPicker(QWidget *context, Plan plan, QString title = {},
                                                         QString subtitle = {}, QString lastPeriod = {});

// The shop's rule for buying: a plan priced for a year alone is bought for
// that year without the sheet; otherwise the sheet asks (also for one other
// price); with no price there is nothing to buy.
QCoro::Task<std::optional<QString>> choosePlanPeriod(QWidget *context, Plan plan, QString title = {},
                                                     QString subtitle = {}, QString lastPeriod = {});

}  // namespace quillon
