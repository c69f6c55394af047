// The home screen's text formatters: traffic rate, connection time and the
// latency word. No widgets. The routing mode's name, which the controller
// words its messages with, is the catalogue's (modeName in l10n/loc.h).
//
//   formatSpeed(1536)                        // "1.5 KB/s"
//   formatDuration(c->connectedSince(), now) // "01:02:05", "" when not up
#pragma once

#include <QString>

#include <optional>

namespace quillon {

// n bytes per second: "n B/s" below 1024, "x.y KB/s" below 1 MiB, else "x.yz MB/s".
QString formatSpeed(qint64 bytesPerSecond);

// Time from `sinceMs` (wall ms) to `nowMs` as "HH:MM:SS", hours unbounded; ""
// without a moment. A wall clock set back reads 00:00:00, never negative.
QString formatDuration(std::optional<qint64> sinceMs, qint64 nowMs);

// How a latency reads: a colour band for the badges and the word of the node card.
enum class DelayBand { none, good, fair, slow, timeout };
// none while testing or without a delay; timeout for a negative one.
DelayBand delayBand(std::optional<int> delayMs, bool testing);
// homeTesting while pending; homeDelayLow/Mid/High by band; homeDelayNone otherwise.
QString delayWord(std::optional<int> delayMs, bool pending);
// "123ms", homeTimeout for a negative delay, "" without one.
QString delayText(std::optional<int> delayMs);

}  // namespace quillon
