/*
 * Turns the panel's subscription answer into an AirportSession, stores and reloads it as JSON, and
 * derives the alert, ownership and display texts from it. Numbers pass through numOrNull, which
 * saturates instead of overflowing, and two later checks decide whether a figure can mean
 * anything: trafficKnown for bytes and expiryKind for dates. The plan texts and PlanStatus::of
 * share those checks, so a nonsense figure is shown as unknown and raises no alert of its own
 * kind.
 */
#include "airport_api.h"

#include "core/clock.h"
#include "l10n/loc.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

namespace {

// Null for a missing key and for a value that is no object, so lookups can be chained without
// checks. The pointer leads into the given Json and is valid only while that is alive and
// unchanged.
const Json *member(const Json &object, const char *key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json *v) { return v ? text::jsonText(*v) : QString(); }

std::optional<qint64> numOf(const Json *v) { return v ? AirportSession::numOrNull(*v) : std::nullopt; }

// None is written as JSON null, which numOrNull reads back as none.
Json optionalJson(const std::optional<qint64> &v) { return v ? Json(*v) : Json(nullptr); }

qint64 saturated(__int128 v) {
  return qint64(std::clamp<__int128>(v, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()));
}

// Needs total >= 0, or the clamp bounds would be reversed; both callers return earlier for smaller
// totals. With total 100 and used 130 the result is 0.
qint64 clampedRemaining(qint64 total, qint64 used) {
  return qint64(std::clamp<__int128>(__int128(total) - used, 0, total));
}

}  // namespace

std::optional<qint64> AirportSession::numOrNull(const Json &value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // A plain cast of a value above the signed maximum would come out negative.
      return u > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // As a double this constant is rounded up to 2^63, the first value that no longer fits, so the
    // comparison has to include equality; casting such a value would be undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return qint64(d);
  }
  return text::parseDecimal(text::jsonText(value));
}

std::optional<AirportSession> AirportSession::fromSubscribeApi(const Json &answer,
                                                               const std::optional<QString> &keepSubscribeUrl,
                                                               const std::optional<QString> &keepPlanName) {
  const Json *data = member(answer, "data");
  if (!data || !data->is_object()) return std::nullopt;
  // Presence counts, not the value: an answer with only "u": null is still plan data.
  const bool hasTraffic =
      data->contains("u") || data->contains("d") || data->contains("transfer_enable") || data->contains("expired_at");
  const QString url = text::trimmed(textOf(member(*data, "subscribe_url")));
  if (!hasTraffic && url.isEmpty()) return std::nullopt;

  AirportSession s;
  s.subscribeUrl = url.isEmpty() ? text::trimmed(keepSubscribeUrl.value_or(QString())) : url;
  // Summed in 128 bits and then capped, so two huge counters end at the qint64 maximum instead of
  // wrapping.
  s.used = saturated(__int128(numOf(member(*data, "u")).value_or(0)) + numOf(member(*data, "d")).value_or(0));
  s.total = numOf(member(*data, "transfer_enable")).value_or(0);

  const Json *plan = member(*data, "plan");
  const Json *planName = plan && plan->is_object() ? member(*plan, "name") : nullptr;
  s.planName = textOf(planName);
  if (s.planName.isEmpty()) s.planName = keepPlanName.value_or(QString());

  // plan_id comes first; the id inside the plan object is used only when that gives no number.
  s.planId = numOf(member(*data, "plan_id"));
  if (!s.planId && plan && plan->is_object()) s.planId = numOf(member(*plan, "id"));
  if (!s.planId && plan) {
    // A plan without an id: the account has one, but which is not known.
    s.planNamed =
        (plan->is_object() && !plan->empty()) || (plan->is_string() && !text::trimmed(text::jsonText(*plan)).isEmpty());
  }
  s.expiredAt = numOf(member(*data, "expired_at"));
  // An expiry that is there but reads as no number is unknown, not "never".
  if (const Json *e = member(*data, "expired_at");
      !s.expiredAt && e && !e->is_null() && !text::trimmed(text::jsonText(*e)).isEmpty())
    s.expiredAt = kUnreadableExpiry;
  // True for a null plan_id as well: planOwnership needs it to tell "no plan" from "not
  // mentioned".
  s.planIdKnown = data->contains("plan_id");
  return s;
}

AirportSession AirportSession::fromJson(const Json &stored) {
  AirportSession s;
  s.token = textOf(member(stored, "token"));
  s.subscribeUrl = textOf(member(stored, "subscribeUrl"));
  s.planName = textOf(member(stored, "planName"));
  s.used = numOf(member(stored, "used")).value_or(0);
  s.total = numOf(member(stored, "total")).value_or(0);
  s.expiredAt = numOf(member(stored, "expiredAt"));
  s.planId = numOf(member(stored, "planId"));
  const Json *known = member(stored, "planIdKnown");
  // Only a JSON true counts; 1 or a text reads as false.
  s.planIdKnown = known && known->is_boolean() && known->get<bool>();
  const Json *named = member(stored, "planNamed");
  s.planNamed = named && named->is_boolean() && named->get<bool>();
  return s;
}

Json AirportSession::toJson() const {
  Json j = Json::object();
  j["token"] = text::toStd(token);
  j["subscribeUrl"] = text::toStd(subscribeUrl);
  j["planName"] = text::toStd(planName);
  j["used"] = used;
  j["total"] = total;
  j["expiredAt"] = optionalJson(expiredAt);
  j["planId"] = optionalJson(planId);
  j["planIdKnown"] = planIdKnown;
  j["planNamed"] = planNamed;
  return j;
}

qint64 AirportSession::remaining() const {
  // Checked before the sign of total, so a negative total gives -1 and the next line handles just
  // a total of 0.
  if (!trafficKnown(used) || !trafficKnown(total)) return -1;
  if (total <= 0) return 0;
  return clampedRemaining(total, used);
}

QString planAlertName(PlanAlert alert) {
  switch (alert) {
    case PlanAlert::none: return QStringLiteral("none");
    case PlanAlert::trafficExhausted: return QStringLiteral("trafficExhausted");
    case PlanAlert::expired: return QStringLiteral("expired");
    case PlanAlert::trafficLow: return QStringLiteral("trafficLow");
    case PlanAlert::expiringSoon: return QStringLiteral("expiringSoon");
  }
  return QStringLiteral("none");
}

PlanStatus PlanStatus::of(std::optional<qint64> clockOffset, bool clockTrusted, std::optional<qint64> expiry,
                          qint64 total, qint64 used) {
  return of(clockOffset, clockTrusted, expiry, total, used, Clock::current().wallMs());
}

PlanStatus PlanStatus::of(std::optional<qint64> clockOffset, bool trusted, std::optional<qint64> expiry, qint64 total,
                          qint64 used, qint64 localNowMs) {
  // An offset of 120 means the local clock runs 120 s ahead, so 120,000 ms are taken off. Without
  // trust the offset is ignored.
  const qint64 nowMs = trusted && clockOffset ? localNowMs - *clockOffset * 1000 : localNowMs;
  // Traffic that cannot be a figure gives no traffic alert; an unknown expiry no date one.
  const bool trafficFigures = trafficKnown(used) && trafficKnown(total);
  // Clamped only after trafficFigures was worked out, since clamping first would make a negative
  // figure look valid.
  used = std::max<qint64>(used, 0);
  total = std::max<qint64>(total, 0);

  bool expired = false;
  std::optional<qint64> days;
  if (expiryKind(expiry) == ExpiryKind::date) {
    // In 128 bits: an absurd expiry must not overflow the milliseconds.
    const __int128 diff = __int128(*expiry) * 1000 - nowMs;
    // Judged on the milliseconds: a plan that ran out an hour ago divides to 0 days, which looks
    // the same as less than a day left.
    expired = diff < 0;
    // Whole days, cut off: 36 hours left are 129,600,000 ms and give 1.
    days = qint64(diff / 86'400'000);
  }
  const bool exhausted = trafficFigures && total >= 1 && used >= total;
  // True at exactly a tenth left (total 100, used 90) and also past the allowance, so exhausted
  // has to be tested first.
  const bool low = trafficFigures && total >= 1 && double(total - used) <= double(total) * 0.1;
  const bool soonTrusted = trusted && days && *days >= 0 && *days <= 3;
  const bool soonUntrusted = !trusted && days && *days >= 0 && *days <= 3;
  const std::optional<qint64> shownDays = trusted ? days : std::nullopt;

  PlanStatus s;
  s.used = used;
  s.total = total;
  s.expiredAt = expiry;
  s.clockTrusted = trusted;
  s.daysLeft = shownDays;
  // Trust decides the ranking. With a trusted clock an expiry comes before traffic and a near
  // expiry before low traffic; with an untrusted one the traffic alerts go first, because the date
  // may be judged against a wrong clock.
  if (expired && trusted) {
    s.alert = PlanAlert::expired;
  } else if (expired) {
    s.alert = exhausted ? PlanAlert::trafficExhausted : low ? PlanAlert::trafficLow : PlanAlert::expired;
  } else if (exhausted) {
    s.alert = PlanAlert::trafficExhausted;
  } else if (soonTrusted) {
    s.alert = PlanAlert::expiringSoon;
  } else if (low) {
    s.alert = PlanAlert::trafficLow;
  } else if (soonUntrusted) {
    s.alert = PlanAlert::expiringSoon;
  } else {
    s.alert = PlanAlert::none;
  }
  return s;
}

QString PlanStatus::dayKey(const QDateTime &time) const {
  const QDate d = time.toLocalTime().date();
  return planAlertName(alert) + u'@' + QString::number(d.year()) + u'-' + QString::number(d.month()) + u'-' +
         QString::number(d.day());
}

std::optional<qint64> PlanStatus::remaining() const {
  if (total < 1) return std::nullopt;
  return clampedRemaining(total, used);
}

// Answers none only for a session that carried plan_id without a usable id, named no plan, has no
// expiry and a total of 0. An id of 0 counts as no id.
PlanOwnership planOwnership(const AirportSession &s) {
  if ((s.planId && *s.planId >= 1) || s.planNamed) return PlanOwnership::has;
  if (!s.planIdKnown) return PlanOwnership::unknown;
  // Only figures that mean "nothing left" say so: an unknown one is no evidence.
  const bool noExpiry = expiryKind(s.expiredAt) == ExpiryKind::never;
  return noExpiry && s.total == 0 ? PlanOwnership::none : PlanOwnership::unknown;
}

namespace {

// Tenths of a GiB by integer arithmetic, so 1.05 GiB never becomes 1.0.
QString gbText(qint64 bytes, QStringView unit) {
  constexpr __int128 kGiB = 1073741824;
  const __int128 n = __int128(bytes) * 10;
  __int128 q = n / kGiB;
  const __int128 r = n % kGiB;
  // An exact half goes away from zero: 1.25 GiB is 1342177280 bytes, q is 12 with remainder
  // 536870912, twice that equals kGiB, so q becomes 13 and the text 1.3.
  if ((r < 0 ? -r : r) * 2 >= kGiB) q += n < 0 ? -1 : 1;
  // Taken from the rounded figure, so -1 byte prints as 0.0 and not as -0.0.
  const bool negative = q < 0;
  const __int128 a = negative ? -q : q;
  return (negative ? QStringLiteral("-") : QString()) + QString::number(qint64(a / 10)) + u'.' +
         QString::number(qint64(a % 10)) + unit;
}

QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

bool trafficKnown(qint64 bytes) { return bytes >= 0 && bytes <= (qint64(1) << 53); }

double usedShare(qint64 used, qint64 total) {
  if (!trafficKnown(used) || !trafficKnown(total) || total < 1) return 0;
  return double(used) / double(total);
}

ExpiryKind expiryKind(std::optional<qint64> expiry) {
  if (!expiry || *expiry == 0) return ExpiryKind::never;
  // 2000-01-01T00:00:00Z up to 9999-12-31T23:59:59Z.
  constexpr qint64 kFirst = 946684800;
  constexpr qint64 kLast = 253402300799;
  // kUnreadableExpiry is -1 and so lands in unknown.
  return *expiry >= kFirst && *expiry <= kLast ? ExpiryKind::date : ExpiryKind::unknown;
}

QString formatPlanGb(qint64 bytes) { return trafficKnown(bytes) ? gbText(bytes, u" GB") : QStringLiteral("—"); }
// No trafficKnown check here, so a log line shows a negative figure as it is.
QString formatGbCompact(qint64 bytes) { return gbText(bytes, u"GB"); }

QString formatPlanDate(std::optional<qint64> expiry) {
  const ExpiryKind kind = expiryKind(expiry);
  if (kind == ExpiryKind::never) return L()->meNeverExpire();
  if (kind == ExpiryKind::unknown) return QStringLiteral("—");
  // The day is the local one, so near midnight UTC it can differ from the UTC date.
  const QDate d = QDateTime::fromSecsSinceEpoch(*expiry).toLocalTime().date();
  return QString::number(d.year()) + u'-' + twoDigits(d.month()) + u'-' + twoDigits(d.day());
}

QString homePlanExpireLine(std::optional<qint64> expiry) {
  if (expiryKind(expiry) == ExpiryKind::never) return L()->homePlanNoExpiry();
  return L()->homePlanExpireOn(formatPlanDate(expiry));
}

QString formatStamp(const QDateTime &time) {
  const QDateTime t = time.toLocalTime();
  return QString::number(t.date().year()) + u'-' + twoDigits(t.date().month()) + u'-' + twoDigits(t.date().day()) +
         u' ' + twoDigits(t.time().hour()) + u':' + twoDigits(t.time().minute());
}

bool planHasNone(const AirportSession &session) { return planOwnership(session) == PlanOwnership::none; }

QString periodLabel(const QString &key) {
  const auto l = L();
  if (key == u"month_price") return l->planPeriodMonth();
  if (key == u"quarter_price") return l->planPeriodQuarter();
  if (key == u"half_year_price") return l->planPeriodHalfYear();
  if (key == u"year_price") return l->planPeriodYear();
  if (key == u"two_year_price") return l->planPeriodTwoYear();
  if (key == u"three_year_price") return l->planPeriodThreeYear();
  if (key == u"onetime_price") return l->planPeriodOnetime();
  return key;
}

}  // namespace quillon
