/*
 * Turns raw traffic, time and delay numbers into short display text; delayBand holds the
 * thresholds that delayWord puts into words.
 */
#include "home/formatters.h"

#include "l10n/loc.h"

#include <algorithm>
#include <cmath>

namespace quillon {

QString formatSpeed(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B/s");
  // The unit is chosen before rounding: 1536 gives "1.5 KB/s", and 1048575 still gives "1024.0
  // KB/s".
  if (n < 1024 * 1024) return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB/s");
  return QString::number(double(n) / (1024.0 * 1024.0), 'f', 2) + QStringLiteral(" MB/s");
}

QString formatDuration(std::optional<qint64> sinceMs, qint64 nowMs) {
  if (!sinceMs) return {};
  // A start later than now counts as zero. Hours don't wrap into days: 90061000 ms gives
  // "25:01:01".
  const qint64 seconds = std::max<qint64>(0, nowMs - *sinceMs) / 1000;
  const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  return two(seconds / 3600) + u':' + two(seconds / 60 % 60) + u':' + two(seconds % 60);
}

DelayBand delayBand(std::optional<int> delayMs, bool testing) {
  // A running test hides any earlier result. Upper bounds are exclusive, so 200 is fair and 500 is
  // slow; a negative delay means timeout.
  if (testing || !delayMs) return DelayBand::none;
  if (*delayMs < 0) return DelayBand::timeout;
  if (*delayMs < 200) return DelayBand::good;
  if (*delayMs < 500) return DelayBand::fair;
  return DelayBand::slow;
}

QString delayWord(std::optional<int> delayMs, bool pending) {
  if (pending) return L()->homeTesting();
  switch (delayBand(delayMs, false)) {
    case DelayBand::good: return L()->homeDelayLow();
    case DelayBand::fair: return L()->homeDelayMid();
    case DelayBand::slow: return L()->homeDelayHigh();
    case DelayBand::none:
    case DelayBand::timeout: break;
  }
  return L()->homeDelayNone();
}

QString delayText(std::optional<int> delayMs) {
  if (!delayMs) return {};
  if (*delayMs < 0) return L()->homeTimeout();
  return QString::number(*delayMs) + QStringLiteral("ms");
}

}  // namespace quillon
