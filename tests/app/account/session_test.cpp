// The session record, the plan status table and the plan texts. Runs with
// TZ=Asia/Shanghai (see CMakeLists.txt), so local dates are fixed.
#include "airport_api.h"

#include "l10n/loc.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon {
namespace {

using namespace Qt::StringLiterals;

// Checks how a subscribe reply becomes an account record, and how the figures in that record
// become a plan status, an ownership verdict and display text. Replies go in through answer(),
// which puts a JSON literal under the "data" key that fromSubscribeApi reads, and several records
// then go through toJson and fromJson to show that nothing is lost in storage. The status tests
// pass in a fixed "now" instead of reading the clock. Expected wording is mostly taken from L(),
// so those checks compare against the active texts rather than spelled-out ones.
Json answer(const char *data) { return Json{{"data", Json::parse(data)}}; }

TEST(AirportSession, FromSubscribeApi) {
  // A blank address alone, data that is not an object, and a reply that is not an object each give
  // no session. One usage figure is enough for a session, as the next call shows.
  EXPECT_FALSE(AirportSession::fromSubscribeApi(answer(R"({"subscribe_url": "  "})")));
  EXPECT_FALSE(AirportSession::fromSubscribeApi(Json{{"data", "x"}}));
  EXPECT_FALSE(AirportSession::fromSubscribeApi(Json::array()));

  // The second and third arguments are fallbacks for the address and plan name, used here because
  // the reply has neither. The address is trimmed, and the missing "d" counts as 0, so used is 5.
  auto s = AirportSession::fromSubscribeApi(answer(R"({"u": 5})"), QStringLiteral(" https://kept/s/1 "),
                                            QStringLiteral("Kept"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->used, 5);
  EXPECT_EQ(s->total, 0);
  EXPECT_EQ(s->subscribeUrl, u"https://kept/s/1");
  EXPECT_EQ(s->planName, u"Kept");
  // The reply says nothing about a plan id, which must stay distinct from a reply that says there
  // is none.
  EXPECT_FALSE(s->planIdKnown);

  // A null plan_id gives way to the id inside "plan", and figures sent as text are read as
  // numbers. Fractions are cut before adding: 10 + 2 (from 2.9) = 12.
  s = AirportSession::fromSubscribeApi(answer(
      R"({"plan_id": null, "plan": {"id": "7", "name": " Pro "}, "u": "10", "d": 2.9, "transfer_enable": 100,
          "expired_at": "1741300000", "subscribe_url": " https://h/s/t "})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->planId, 7);
  EXPECT_TRUE(s->planIdKnown);
  EXPECT_EQ(s->planName, u" Pro ");  // the name is not trimmed
  EXPECT_EQ(s->used, 12);
  EXPECT_EQ(s->expiredAt, 1741300000);
  EXPECT_EQ(s->subscribeUrl, u"https://h/s/t");
  // The last part of the address, "t", is not taken for a token.
  EXPECT_TRUE(s->token.isEmpty());
}

// A plan named without an id must not become plan 1: renew would act on a
// plan the user never bought. The account still counts as having a plan.
TEST(AirportSession, NamedPlanWithoutIdLeavesTheIdUnknown) {
  for (const char *data : {R"({"u": 1, "plan": "Pro"})", R"({"u": 1, "plan": {"name": "Pro"}})"}) {
    const auto s = AirportSession::fromSubscribeApi(answer(data));
    ASSERT_TRUE(s) << data;
    EXPECT_FALSE(s->planId) << data;
    EXPECT_FALSE(s->planIdKnown);
    EXPECT_EQ(planOwnership(*s), PlanOwnership::has) << data;
    EXPECT_FALSE(planHasNone(*s));
    EXPECT_EQ(AirportSession::fromJson(s->toJson()), *s);  // survives the store
  }
  // A name of blanks names no plan, so together with a null id the account counts as having none.
  const auto blank = AirportSession::fromSubscribeApi(answer(R"({"u": 1, "plan": " ", "plan_id": null})"));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(planHasNone(*blank));
}

TEST(AirportSession, StoredForm) {
  AirportSession s;
  s.subscribeUrl = QStringLiteral("https://h/s/t");
  s.planName = QStringLiteral("Pro");
  s.used = 3;
  s.total = 9;
  s.expiredAt = 1700000000;
  s.planId = 2;
  s.planIdKnown = true;
  const Json j = s.toJson();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this pins the order in which keys are written as
  // well as their names. A newly stored field has to be added to the list below.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{"token",     "subscribeUrl", "planName",    "used",     "total",
                                          "expiredAt", "planId",       "planIdKnown", "planNamed"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(AirportSession::fromJson(j), s);

  // Stored values of the wrong type fall back instead of failing: the text "true" is not a
  // boolean, "x" reads as 0, but "12" is still read as 12. Absent keys are accepted too.
  const AirportSession odd =
      AirportSession::fromJson(Json::parse(R"({"planIdKnown": "true", "used": "x", "total": "12"})"));
  EXPECT_FALSE(odd.planIdKnown);
  EXPECT_EQ(odd.used, 0);
  EXPECT_EQ(odd.total, 12);

  // Use past the allowance gives 0, not 10 - 25 = -15.
  AirportSession r;
  r.total = 10;
  r.used = 25;
  EXPECT_EQ(r.remaining(), 0);
}

// Numbers are cut toward zero, so -2.7 gives -2. Text is trimmed but must then be a whole number,
// which is why "1.5" gives null although a numeric fraction is accepted.
TEST(AirportSession, NumOrNull) {
  EXPECT_EQ(AirportSession::numOrNull(Json(nullptr)), std::nullopt);
  EXPECT_EQ(AirportSession::numOrNull(Json(-2.7)), -2);
  EXPECT_EQ(AirportSession::numOrNull(Json(" 42 ")), 42);
  EXPECT_EQ(AirportSession::numOrNull(Json("1.5")), std::nullopt);
  EXPECT_EQ(AirportSession::numOrNull(Json(true)), std::nullopt);
}

constexpr qint64 kDay = 86400;
constexpr qint64 kNow = 1741312800;  // 2025-03-07 10:00 in Shanghai

TEST(PlanStatus, Table) {
  // The current time is passed in milliseconds, while expiry is in seconds.
  const qint64 nowMs = kNow * 1000;
  const struct {
    const char *what;
    // How far the device clock runs ahead of the server's; it counts only when trusted. With a
    // day's offset, an expiry 10 s ago still has 86390 s left, which is 0 whole days.
    std::optional<qint64> offset;
    // Trust also decides which alert wins. With a trusted clock the expiry alerts come before the
    // traffic ones; without it, low or exhausted traffic comes first, because the date may be
    // misjudged.
    bool trusted;
    std::optional<qint64> expiry;
    // Rows are filled by position, total before used; swapping the two would still compile. A
    // total of 0 raises no traffic alert, whatever was used.
    qint64 total, used;
    PlanAlert alert;
    // Whole days left, null when there is no expiry or the clock is not trusted. An expired plan
    // has 0, not a negative count.
    std::optional<qint64> days;
  } cases[] = {
      {"no plan data", std::nullopt, true, std::nullopt, 0, 50, PlanAlert::none, std::nullopt},
      {"low", std::nullopt, true, std::nullopt, 100, 90, PlanAlert::trafficLow, std::nullopt},
      {"exhausted", std::nullopt, true, std::nullopt, 100, 100, PlanAlert::trafficExhausted, std::nullopt},
      {"soon outranks low (trusted)", std::nullopt, true, kNow + 2 * kDay, 100, 95, PlanAlert::expiringSoon, 2},
      {"low outranks soon (untrusted)", std::nullopt, false, kNow + 2 * kDay, 100, 95, PlanAlert::trafficLow,
       std::nullopt},
      {"soon untrusted", std::nullopt, false, kNow + 2 * kDay, 100, 5, PlanAlert::expiringSoon, std::nullopt},
      {"expiry exactly now", std::nullopt, true, kNow, 0, 0, PlanAlert::expiringSoon, 0},
      {"expired trusted", std::nullopt, true, kNow - 1, 100, 100, PlanAlert::expired, 0},
      {"expired untrusted exhausted", std::nullopt, false, kNow - kDay, 100, 100, PlanAlert::trafficExhausted,
       std::nullopt},
      {"expired untrusted", std::nullopt, false, kNow - kDay, 0, 0, PlanAlert::expired, std::nullopt},
      {"expiry 0 means none", std::nullopt, true, 0, 0, 0, PlanAlert::none, std::nullopt},
      {"four days", std::nullopt, true, kNow + 4 * kDay, 0, 0, PlanAlert::none, 4},
      // The server's clock is a day behind: the plan has not expired there.
      {"trusted offset", kDay, true, kNow - 10, 0, 0, PlanAlert::expiringSoon, 0},
      {"offset ignored untrusted", kDay, false, kNow - 10, 0, 0, PlanAlert::expired, std::nullopt},
      {"negative amounts", std::nullopt, true, std::nullopt, -5, -5, PlanAlert::none, std::nullopt},
  };
  for (const auto &c : cases) {
    const PlanStatus s = PlanStatus::of(c.offset, c.trusted, c.expiry, c.total, c.used, nowMs);
    EXPECT_EQ(s.alert, c.alert) << c.what << ": " << planAlertName(s.alert).toStdString();
    EXPECT_EQ(s.daysLeft, c.days) << c.what;
    EXPECT_EQ(s.clockTrusted, c.trusted) << c.what;
    EXPECT_GE(s.used, 0);
    // The expiry is handed through unchanged, even the 0 that is treated as no expiry.
    EXPECT_EQ(s.expiredAt, c.expiry);
  }
  // Without a total, what remains is null rather than 0, which would read as used up.
  EXPECT_EQ(PlanStatus::of(std::nullopt, true, std::nullopt, 0, 5, nowMs).remaining(), std::nullopt);
  EXPECT_EQ(PlanStatus::of(std::nullopt, true, std::nullopt, 10, 25, nowMs).remaining(), 0);
}

TEST(PlanStatus, DayKeyAndTexts) {
  setL(nullptr);
  const QDateTime at = QDateTime::fromSecsSinceEpoch(kNow);
  const PlanStatus s = PlanStatus::of(std::nullopt, true, kNow + kDay, 0, 0, kNow * 1000);
  // The key joins the alert name to the local day of the time passed in, not of the expiry on
  // March 8. Month and day are not padded, unlike in formatPlanDate.
  EXPECT_EQ(s.dayKey(at), u"expiringSoon@2025-3-7");
  EXPECT_EQ(formatPlanDate(kNow), u"2025-03-07");
  EXPECT_EQ(formatPlanDate(0), L()->meNeverExpire());
  EXPECT_EQ(homePlanExpireLine(std::nullopt), L()->homePlanNoExpiry());
  EXPECT_EQ(homePlanExpireLine(kNow), L()->homePlanExpireOn(QStringLiteral("2025-03-07")));
  EXPECT_EQ(formatStamp(QDateTime::fromSecsSinceEpoch(kNow - 3300)), u"2025-03-07 09:05");
  EXPECT_EQ(periodLabel(QStringLiteral("year_price")), L()->planPeriodYear());
  // A period with no known label is shown as it came.
  EXPECT_EQ(periodLabel(QStringLiteral("weird")), u"weird");
}

// A figure outside what it can mean is unknown: shown as "—", never as a
// number, a date or "never expires", and no ground for a plan alert or for
// "this account has no plan".
TEST(PlanFigures, OutOfRangeIsUnknown) {
  setL(nullptr);
  const struct {
    const char *what;
    // Null and 0 both mean no expiry. 946684800 is midnight UTC on 2000-01-01 and is accepted;
    // 253402300800 is the first second after the year 9999 in UTC and is not.
    std::optional<qint64> expiry;
    ExpiryKind kind;
    QString date;
  } expiries[] = {
      {"none", std::nullopt, ExpiryKind::never, L()->meNeverExpire()},
      {"zero", 0, ExpiryKind::never, L()->meNeverExpire()},
      {"negative", -86400, ExpiryKind::unknown, u"—"_s},
      {"before 2000", 100, ExpiryKind::unknown, u"—"_s},
      {"past the year 9999", 253402300800, ExpiryKind::unknown, u"—"_s},
      {"2000-01-01", 946684800, ExpiryKind::date, u"2000-01-01"_s},
      {"a date", kNow, ExpiryKind::date, u"2025-03-07"_s},
  };
  for (const auto &e : expiries) {
    EXPECT_EQ(expiryKind(e.expiry), e.kind) << e.what;
    EXPECT_EQ(formatPlanDate(e.expiry), e.date) << e.what;
  }
  // An unknown expiry keeps the "expires on" wording with a dash, since the no-expiry line would
  // promise something the figure does not say.
  EXPECT_EQ(homePlanExpireLine(-1), L()->homePlanExpireOn(u"—"_s));

  // An expiry sent as a text that is no number is unknown, not "never".
  for (const char *data : {R"({"u": 1, "expired_at": "2025-09-01"})", R"({"u": 1, "expired_at": "soon"})"}) {
    // The unreadable text must leave a value in expiredAt that reads as unknown, because null
    // would mean "never". That value also has to survive storage.
    const auto s = AirportSession::fromSubscribeApi(answer(data));
    ASSERT_TRUE(s) << data;
    EXPECT_EQ(expiryKind(s->expiredAt), ExpiryKind::unknown) << data;
    EXPECT_EQ(formatPlanDate(s->expiredAt), u"—"_s);
    EXPECT_EQ(AirportSession::fromJson(s->toJson()), *s);
  }
  for (const char *data : {R"({"u": 1, "expired_at": null})", R"({"u": 1, "expired_at": " "})"}) {
    const auto s = AirportSession::fromSubscribeApi(answer(data));
    EXPECT_EQ(expiryKind(s->expiredAt), ExpiryKind::never) << data;
  }

  // The plan status: an expiry before 2000 is no expiry, traffic past what
  // bytes can be is no alert.
  const qint64 nowMs = kNow * 1000;
  EXPECT_EQ(PlanStatus::of(std::nullopt, true, 100, 0, 0, nowMs).alert, PlanAlert::none);
  EXPECT_EQ(PlanStatus::of(std::nullopt, false, -5, 0, 0, nowMs).alert, PlanAlert::none);
  // Taken at face value, this use against a total of 100 would report exhausted traffic.
  EXPECT_EQ(PlanStatus::of(std::nullopt, true, std::nullopt, 100, std::numeric_limits<qint64>::max(), nowMs).alert,
            PlanAlert::none);
  EXPECT_EQ(PlanStatus::of(std::nullopt, true, std::nullopt, std::numeric_limits<qint64>::max(), 0, nowMs).alert,
            PlanAlert::none);

  // Ownership: only figures that say "nothing" say the account has no plan.
  AirportSession s;
  s.planIdKnown = true;
  EXPECT_EQ(planOwnership(s), PlanOwnership::none);
  s.expiredAt = -5;
  EXPECT_EQ(planOwnership(s), PlanOwnership::unknown);
  // Clears the odd expiry so that the negative total alone makes ownership unknown.
  s.expiredAt = std::nullopt;
  s.total = -1;
  EXPECT_EQ(planOwnership(s), PlanOwnership::unknown);
  // An unknown total yields -1 here, which formatPlanGb shows as a dash; 0 would display as "0.0
  // GB".
  EXPECT_EQ(s.remaining(), -1);
  EXPECT_EQ(formatPlanGb(s.remaining()), u"—"_s);
  EXPECT_EQ(usedShare(-5, 100), 0);
  EXPECT_EQ(usedShare(5, 10), 0.5);
}

TEST(PlanFormat, GigabytesRoundHalfAwayFromZero) {
  const qint64 g = 1073741824;
  const struct {
    // The accepted range is 0 to 2^53 inclusive, and 2^53 / 2^30 = 8388608. The other rows sit
    // beside rounding edges: g / 20 is cut to just under 0.05 and shows 0.0, while the + 1 lifts
    // 1.05 just past the half to show 1.1.
    qint64 bytes;
    const char *text;
  } cases[] = {
      {0, "0.0 GB"},
      {1610612736, "1.5 GB"},
      {g / 4, "0.3 GB"},  // exactly 0.25: away from zero
      {g / 4 - 1, "0.2 GB"},
      {g / 20, "0.0 GB"},
      {g * 105 / 100 + 1, "1.1 GB"},
      {qint64(1) << 53, "8388608.0 GB"},
      // Figures that cannot be traffic are unknown.
      {-g, "—"},
      {-1, "—"},
      {(qint64(1) << 53) + 1, "—"},
      {std::numeric_limits<qint64>::max(), "—"},
  };
  for (const auto &c : cases) EXPECT_EQ(formatPlanGb(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

}  // namespace
}  // namespace quillon
