// The account's plan as the panel last reported it, and the reminder state
// derived from it.
//
//   auto session = AirportSession::fromSubscribeApi(answer, keptUrl, keptName);   // none without plan data
//   co_await Store::saveSession(session->toJson(), epoch);
//   PlanStatus s = PlanStatus::of(clockSkewSeconds(), trusted, session->expiredAt, session->total, session->used);
//   if (s.alert == PlanAlert::expired) ...
#pragma once

#include "model_text.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace quillon {

struct AirportSession {
  QString token;  // always empty from the panel; the login token lives in the store
  QString subscribeUrl;
  QString planName;
  qint64 used = 0;   // bytes, upload plus download
  qint64 total = 0;  // bytes; 0 when unknown
  std::optional<qint64> expiredAt;  // epoch seconds
  std::optional<qint64> planId;
  bool planIdKnown = false;  // the answer carried "plan_id" at all, even null
  // The panel named a plan (a plan object or text) without giving its id:
  // the account has a plan, but which one is unknown.
  bool planNamed = false;

  // The data object of GET me/subscription as a session; none when it holds
  // no plan data. Empty URL and plan name fall back to the kept ones.
  static std::optional<AirportSession> fromSubscribeApi(const Json &answer,
                                                        const std::optional<QString> &keepSubscribeUrl = std::nullopt,
                                                        const std::optional<QString> &keepPlanName = std::nullopt);
  // Never throws; missing or odd members read as empty, 0 or none.
  static AirportSession fromJson(const Json &stored);
  // {"token","subscribeUrl","planName","used","total","expiredAt","planId","planIdKnown","planNamed"}
  Json toJson() const;

  // An integer from a JSON number (truncated) or a decimal text; none otherwise.
  static std::optional<qint64> numOrNull(const Json &value);

  // total - used within 0..total; 0 when total is not positive; -1 (no
  // figure) when used or total cannot be traffic.
  qint64 remaining() const;

  bool operator==(const AirportSession &) const = default;
};

// In this order; the names are written into log lines and the reminder's day key.
enum class PlanAlert { none, trafficExhausted, expired, trafficLow, expiringSoon };
QString planAlertName(PlanAlert alert);

enum class PlanOwnership { has, none, unknown };

struct PlanStatus {
  PlanAlert alert = PlanAlert::none;
  qint64 used = 0;
  qint64 total = 0;
  std::optional<qint64> expiredAt;
  std::optional<qint64> daysLeft;
  bool clockTrusted = false;

  // clockOffset: local minus server, in seconds. With a trusted clock "now" is
  // corrected by it. The first overload reads the app's clock.
  static PlanStatus of(std::optional<qint64> clockOffset, bool clockTrusted, std::optional<qint64> expiry, qint64 total,
                       qint64 used);
  static PlanStatus of(std::optional<qint64> clockOffset, bool clockTrusted, std::optional<qint64> expiry, qint64 total,
                       qint64 used, qint64 localNowMs);

  // "<alert>@<year>-<month>-<day>" of the local date, without zero padding.
  QString dayKey(const QDateTime &time) const;
  // none when total < 1, else total - used within 0..total.
  std::optional<qint64> remaining() const;

  bool operator==(const PlanStatus &) const = default;
};

// The account's plan ownership: has (a plan id, or a named plan), none (the
// panel said so and nothing is left), unknown.
PlanOwnership planOwnership(const AirportSession &session);

// The single-flight refresh of the session from GET me/subscription. It
// never fails toward its callers: none means no update, with the reason in
// the diagnostic log. A result that arrives after a sign-out or account
// switch is dropped.
//
//   int id = SubscriptionRefresh::addListener([](const AirportSession &s) { ... });
//   std::optional<AirportSession> s = co_await SubscriptionRefresh::now();
class SubscriptionRefresh {
 public:
  SubscriptionRefresh() = delete;
  using Listener = std::function<void(const AirportSession &)>;

  static constexpr int kRunLimitMs = 45000;      // callers stop waiting; the run goes on
  static constexpr int kAnswerLimitMs = 20000;

  static QCoro::Task<std::optional<AirportSession>> now(bool background = false);
  // Listeners are called in the order they were added; answers an id for removeListener.
  static int addListener(Listener listener);
  static void removeListener(int id);

  static bool isRunningForTesting();
  static void resetForTesting();
};

// ---- Figures that can mean something
// A panel may send anything; a figure outside what it can mean is unknown,
// shown as "—" and never taken as a number, an expiry or "never expires".

// Bytes of traffic from 0 up to 2^53 (8 PiB, the largest whole number a JSON
// figure holds exactly).
bool trafficKnown(qint64 bytes);
// used / total (above 1 past the allowance); 0 without an allowance or with
// a figure that cannot be traffic.
double usedShare(qint64 used, qint64 total);
// none or 0: the plan never expires; 2000-01-01 up to 9999-12-31: a date;
// anything else (negative, earlier, later, or an expiry the panel sent in a
// form that does not read as a number) is unknown.
enum class ExpiryKind { never, date, unknown };
ExpiryKind expiryKind(std::optional<qint64> expiry);
// What fromSubscribeApi keeps for an expiry that does not read as a number.
inline constexpr qint64 kUnreadableExpiry = -1;

// ---- Plan formatting for the screens
// bytes / 2^30 with one decimal, an exact half away from zero: "1.5 GB";
// "—" for a figure that cannot be traffic.
QString formatPlanGb(qint64 bytes);
// The same figure without the space ("1.5GB"), as log lines write it.
QString formatGbCompact(qint64 bytes);
// "2025-03-07" in local time; meNeverExpire for none or 0; "—" when unknown.
QString formatPlanDate(std::optional<qint64> expiry);
// homePlanExpireOn(date), or homePlanNoExpiry for none or 0 (the date "—" when unknown).
QString homePlanExpireLine(std::optional<qint64> expiry);
// "2025-03-07 09:05" in local time.
QString formatStamp(const QDateTime &time);
// True only when the panel said the account holds no plan.
bool planHasNone(const AirportSession &session);
// The catalogue label of a period price key; other keys unchanged.
QString periodLabel(const QString &periodKey);

}  // namespace quillon
