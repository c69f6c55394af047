/*
 * Checks the functions that turn speeds, times, mode names and delays into display text. Expected
 * words are read through L(), the same shared strings the functions use. The fixture sets those
 * strings to English before a test body runs and clears them after, so a test may switch language
 * without affecting the next.
 */
#include "home/formatters.h"
#include "l10n/loc.h"

#include <gtest/gtest.h>

using namespace quillon;
using namespace Qt::StringLiterals;

namespace {

class Formatters : public ::testing::Test {
 protected:
  Formatters() { setL(lookupAppLoc(AppLocale(QStringLiteral("en")))); }
  ~Formatters() override { setL(nullptr); }
};

// Units change at 1024 and 1048576, and the choice is made before rounding: 1048575 / 1024 is
// 1023.999, which prints as 1024.0 KB/s instead of moving up to MB. MB is the largest unit, so 3
// << 30 reads 3072.00.
TEST_F(Formatters, SpeedSwitchesUnitsAtTheBinaryBoundaries) {
  const struct {
    qint64 n;
    const char *text;
  } cases[] = {{0, "0 B/s"},
               {1023, "1023 B/s"},
               {1024, "1.0 KB/s"},
               {1536, "1.5 KB/s"},
               {1048575, "1024.0 KB/s"},
               {1048576, "1.00 MB/s"},
               {1126, "1.1 KB/s"},
               {5 * 1048576 + 5000, "5.00 MB/s"},
               {3LL << 30, "3072.00 MB/s"}};
  for (const auto &c : cases) EXPECT_EQ(formatSpeed(c.n), QString::fromLatin1(c.text)) << c.n;
}

// Milliseconds are cut off, not rounded, so 59'999 stays at 59 seconds. Hours grow past two digits
// and do not wrap into days.
TEST_F(Formatters, DurationIsHoursMinutesSecondsAndNeverNegative) {
  const qint64 since = 1'700'000'000'000;
  const struct {
    qint64 elapsedMs;
    const char *text;
  } cases[] = {{3725'000, "01:02:05"}, {59'999, "00:00:59"}, {100LL * 3600'000, "100:00:00"},
               {0, "00:00:00"},        {-5'000, "00:00:00"}, {-3725'000, "00:00:00"}};
  for (const auto &c : cases) EXPECT_EQ(formatDuration(since, since + c.elapsedMs), QString::fromLatin1(c.text));
  // No start time gives an empty text, not zeros.
  EXPECT_EQ(formatDuration(std::nullopt, since), QString());
}

TEST_F(Formatters, ModeNameMatchesExactlyAndPassesOthersThrough) {
  EXPECT_EQ(modeName(QStringLiteral("Rule")), L()->homeModeRule());
  EXPECT_EQ(modeName(QStringLiteral("Global")), L()->homeModeGlobal());
  EXPECT_EQ(modeName(QStringLiteral("Direct")), L()->rulesActionDirect());
  // Case, a trailing space and an empty name all count as unknown and come back unchanged.
  for (const char *other : {"rule", "RULE", "global", "Direct ", "", "Auto"})
    EXPECT_EQ(modeName(QString::fromLatin1(other)), QString::fromLatin1(other));
  setL(lookupAppLoc(AppLocale(QStringLiteral("zh"))));
  EXPECT_EQ(modeName(QStringLiteral("Global")), L()->homeModeGlobal());
  // Shows that the name is really translated, since the line above would also pass if both sides
  // fell back to the raw mode.
  EXPECT_NE(modeName(QStringLiteral("Global")), QStringLiteral("Global"));
}

TEST_F(Formatters, DelayBandsWordsAndTexts) {
  const struct {
    std::optional<int> delay;
    bool testing;
    DelayBand band;
    QString word;
    QString text;
  } cases[] = {
      {199, false, DelayBand::good, L()->homeDelayLow(), u"199ms"_s},
      {0, false, DelayBand::good, L()->homeDelayLow(), u"0ms"_s},
      {200, false, DelayBand::fair, L()->homeDelayMid(), u"200ms"_s},
      {499, false, DelayBand::fair, L()->homeDelayMid(), u"499ms"_s},
      {500, false, DelayBand::slow, L()->homeDelayHigh(), u"500ms"_s},
      {-1, false, DelayBand::timeout, L()->homeDelayNone(), L()->homeTimeout()},
      {std::nullopt, false, DelayBand::none, L()->homeDelayNone(), u""_s},
      {120, true, DelayBand::none, L()->homeTesting(), u"120ms"_s},
      {std::nullopt, true, DelayBand::none, L()->homeTesting(), u""_s},
  };
  // Testing overrides the band and the word, but the delay text ignores it: 120 while testing
  // still reads 120ms. In failure messages -99 means no delay, as -1 is already the timeout.
  for (const auto &c : cases) {
    EXPECT_EQ(delayBand(c.delay, c.testing), c.band) << c.delay.value_or(-99);
    EXPECT_EQ(delayWord(c.delay, c.testing), c.word) << c.delay.value_or(-99);
    EXPECT_EQ(delayText(c.delay), c.text) << c.delay.value_or(-99);
  }
}

}  // namespace
