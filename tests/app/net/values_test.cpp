// Pure pieces of the HTTP layer: HTTP dates, header merging, the clock's
// staleness rule, and the panel prefix.
#include "app_test.h"
#include "net/portal_api.h"
#include "net_client.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Checks the conversions of the HTTP layer that need no server: date text to UTC milliseconds,
// server dates and check results to a clock skew, and caller headers merged over defaults. The
// skew tests record a value, move the fixture's clock, then read back seconds, source or
// staleness. The recorded skew outlives a single call, so the net client is reset before and after
// each fixture test. The panel prefix test is a plain TEST and puts the default prefix back by its
// last call.
class NetValues : public AppTest {
 protected:
  NetValues() { resetNetClientForTest(); }
  ~NetValues() override { resetNetClientForTest(); }
};

TEST_F(NetValues, HttpDatesInTheThreeForms) {
  const qint64 expected = QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC).toMSecsSinceEpoch();
  EXPECT_EQ(parseHttpDate(u"Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate(u"Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate(u"Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(parseHttpDate(u"  Sun, 06 Nov 1994 08:49:37 GMT "), expected);
  // Two-digit years: the latest matching year not more than 50 years ahead.
  EXPECT_EQ(parseHttpDate(u"Monday, 02-Mar-26 09:00:00 GMT"),
            QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch());
  // Read as 2099 the year would lie more than 50 years ahead of a clock in the 2020s, so it
  // becomes 1999, while 26 above stays 2026.
  EXPECT_EQ(parseHttpDate(u"Friday, 01-Jan-99 00:00:00 GMT"),
            QDateTime(QDate(1999, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
  // A failed parse gives an empty optional, not 0, which would be a real time. A zone other than
  // GMT, a day the month lacks, hour 25 and a missing weekday all fail.
  for (const QString &bad :
       {u""_s, u"yesterday"_s, u"Sun, 06 Nov 1994 08:49:37 UTC"_s, u"Sun, 31 Feb 1994 08:49:37 GMT"_s,
        u"Sun, 06 Nov 1994 25:49:37 GMT"_s, u"06 Nov 1994 08:49:37 GMT"_s})
    EXPECT_FALSE(parseHttpDate(bad)) << bad.toStdString();
}

TEST_F(NetValues, SkewFromDateTruncatesAndIgnoresBadDates) {
  const QDateTime now = clock.wallTime().toUTC();
  const auto fmt = [](const QDateTime &t) { return t.toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s); };
  recordClockSkewFromDate(std::nullopt);
  recordClockSkewFromDate(u""_s);
  EXPECT_FALSE(clockSkewSeconds());
  advance(700ms);  // local is 0.7 s past the server's second: truncated to 0
  recordClockSkewFromDate(fmt(now));
  EXPECT_EQ(clockSkewSeconds(), 0);
  recordClockSkewFromDate(fmt(now.addSecs(120)));  // server ahead
  // Local time is now + 0.7 s and the server's is now + 120 s, so the skew is -119.3 s. Truncation
  // toward zero gives -119; rounding down would give -120.
  EXPECT_EQ(clockSkewSeconds(), -119);
  recordClockSkewFromDate(u"garbage"_s);
  // An unreadable date keeps the last good skew instead of clearing it.
  EXPECT_EQ(clockSkewSeconds(), -119);
  EXPECT_EQ(clockSkewSource(), u"http"_s);
}

TEST_F(NetValues, CheckedSkewIsFreshForTenMinutesWhileClocksAgree) {
  EXPECT_TRUE(clockSkewIsStale());
  recordClockSkewFromCheck(-2);
  EXPECT_FALSE(clockSkewIsStale());
  advance(599s);
  EXPECT_FALSE(clockSkewIsStale());
  // The limit itself counts as stale: 599 s is fresh, 600 s is not.
  advance(1s);
  EXPECT_TRUE(clockSkewIsStale());

  recordClockSkewFromCheck(0);
  // Only the wall clock is set here, with no time advanced, so the clocks drift apart by 4 s. Each
  // case records again first to start from a fresh result.
  clock.setWallMs(clock.wallMs() + 4000);  // within 5 s
  EXPECT_FALSE(clockSkewIsStale());
  recordClockSkewFromCheck(0);
  clock.setWallMs(clock.wallMs() + 6000);
  EXPECT_TRUE(clockSkewIsStale());
  recordClockSkewFromCheck(0);
  clock.setWallMs(clock.wallMs() - 6000);
  EXPECT_TRUE(clockSkewIsStale());
  recordClockSkewFromCheck(1);  // a new result is fresh again
  EXPECT_FALSE(clockSkewIsStale());
  EXPECT_EQ(clockSkewSeconds(), 1);
}

TEST_F(NetValues, CallerHeadersReplaceDefaultsWhateverTheirCase) {
  using H = QList<std::pair<QString, QString>>;
  EXPECT_EQ(_mergedHeaders({}),
            (H{{u"User-Agent"_s, u"vesk/quillon"_s}, {u"Accept"_s, u"application/json, text/plain, */*"_s}}));
  // The caller's spelling survives and the default User-Agent goes. X-Token comes before
  // user-agent although the caller lists them the other way round.
  EXPECT_EQ(
      _mergedHeaders({{u"user-agent"_s, u"x"_s}, {u"X-Token"_s, u"t"_s}}),
      (H{{u"Accept"_s, u"application/json, text/plain, */*"_s}, {u"X-Token"_s, u"t"_s}, {u"user-agent"_s, u"x"_s}}));
}

TEST(PortalPrefix, Normalises) {
  // Outer spaces and slashes are trimmed; an inner space, an empty segment, a dot segment, a
  // non-ASCII letter or a query falls back to api/web as a whole.
  const std::vector<std::pair<std::optional<QString>, QString>> cases = {
      {std::nullopt, u"api/web"_s},    {u""_s, u"api/web"_s},
      {u"  /api/v2/ "_s, u"api/v2"_s}, {u"///x//"_s, u"x"_s},
      {u"api web"_s, u"api/web"_s},    {u"api/../etc"_s, u"api/web"_s},
      {u"a//b"_s, u"api/web"_s},       {u"api_v-1/Sub"_s, u"api_v-1/Sub"_s},
      {u"api/网"_s, u"api/web"_s},     {u"api?x=1"_s, u"api/web"_s},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(PortalApi::normalizePrefix(in), out) << in.value_or(u"<none>"_s).toStdString();
  EXPECT_EQ(PortalApi::prefix(), u"/api/web"_s);
  PortalApi::setPrefix(u" /api/v1/ "_s);
  EXPECT_EQ(PortalApi::prefix(), u"/api/v1"_s);
  // A bad prefix selects the default; it does not leave /api/v1 in place.
  PortalApi::setPrefix(u"bad prefix"_s);
  EXPECT_EQ(PortalApi::prefix(), u"/api/web"_s);
}

}  // namespace
