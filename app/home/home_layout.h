// The home screen's layout rules as pure functions: the breakpoints, the
// connect card's fill height, the status pill, the right column's fill shares,
// the top bar's compact chip and the footer text. HomePage applies them.
//
//   const HomeLayout l = homeLayoutFor({.width = w, .height = h, .panel = true, .session = true});
//   if (auto pill = homePillFor(session.get(), nowSecs)) header->setPill(pill->text, pill->good);
#pragma once

#include <QString>

#include <optional>

namespace quillon {

struct AirportSession;

struct HomeLayoutInput {
  qreal width = 0;   // the page's available width
  qreal height = 0;  // the page's available height
  bool panel = false;
  bool session = false;  // the controller holds an account session
};

struct HomeLayout {
  static constexpr qreal kWideFrom = 640;
  static constexpr qreal kTightBelow = 700;
  static constexpr qreal kMaxWidthWide = 1000;
  static constexpr qreal kMaxWidthNarrow = 520;

  bool wide = false;
  bool tight = false;
  bool panel = false;
  bool full = false;  // wide, panel and a session: subscription and device cards
  bool fill = false;  // the right column spreads its cards over the row
  qreal connectFill = 0;  // the wide connect card's minimum height
  int maxWidth = 520;
  bool operator==(const HomeLayout &) const = default;
};

HomeLayout homeLayoutFor(const HomeLayoutInput &in);

// The page's bottom padding: 24, plus room for the shell's bottom bar.
qreal homeBottomPadding(bool hasBottomNav, qreal bottomInset);

struct HomePill {
  QString text;
  bool good = false;
  bool operator==(const HomePill &) const = default;
};
// None without a session.
std::optional<HomePill> homePillFor(const AirportSession *session, qint64 nowSecs);

// Fixed heights of the filled right column: node, subscription and speed
// cards share what is left 140 : 150 : 113 after the device card and gaps.
struct RightColumnFill {
  qreal node = 0;
  qreal sub = 0;
  qreal speed = 0;
  qreal devices = 0;
};
RightColumnFill rightColumnFill(qreal height, bool tight);

// The update chip is compact when the name, the seal and the full chip do not fit.
bool topBarChipCompact(qreal nameWidth, qreal chipFullWidth, qreal available);

// Blanks around line breaks become one space (the wide footer's one line).
QString homeFooterOneLine(const QString &message);

// "3 / 5", "3" or none (no panel, count unknown).
std::optional<QString> homeDeviceText(bool panel, std::optional<int> alive, std::optional<int> limit);

}  // namespace quillon
