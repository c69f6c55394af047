// The layout rules alone: breakpoints, the connect card's fill height, the
// pill, the fill shares, the chip, the footer text and the device text.
#include "home_fixture.h"

#include "home/home_layout.h"

#include <gtest/gtest.h>

namespace quillon::testkit {
namespace {

class HomeLayoutRules : public ControllerTest {};

TEST_F(HomeLayoutRules, Breakpoints) {
  struct Case {
    qreal w, h;
    bool panel, session;
    bool wide, tight, full;
    qreal fill;
  };
  const Case cases[] = {
      {640, 700, true, true, true, false, true, 544},       // exactly wide, exactly not tight
      {639.9, 700, true, true, false, false, false, 0},     // narrow: no fill height, never full
      {1200, 699, true, true, true, true, true, 543},       // tight
      {1200, 1056, true, true, true, false, true, 900},     // the cap
      {1200, 2000, true, true, true, false, true, 900},  {1200, 150, true, true, true, true, true, 0},  // below 156
      {1200, 800, true, false, true, false, false, 644},  // before the session: not full
      {1200, 800, false, true, true, false, false, 644},  // no panel: never full
  };
  for (const Case &c : cases) {
    const HomeLayout l = homeLayoutFor({.width = c.w, .height = c.h, .panel = c.panel, .session = c.session});
    const QString at = QStringLiteral("%1x%2").arg(c.w).arg(c.h);
    EXPECT_EQ(l.wide, c.wide) << at.toStdString();
    EXPECT_EQ(l.tight, c.tight) << at.toStdString();
    EXPECT_EQ(l.full, c.full) << at.toStdString();
    EXPECT_EQ(l.fill, c.full) << at.toStdString();
    EXPECT_DOUBLE_EQ(l.connectFill, c.fill) << at.toStdString();
    EXPECT_EQ(l.maxWidth, c.wide ? 1000 : 520) << at.toStdString();
  }
}

TEST_F(HomeLayoutRules, PillByPlan) {
  const qint64 now = 1'800'000'000;
  const qint64 day = 86400;
  AirportSession none;
  none.planIdKnown = true;  // the panel said: no plan id, no expiry, no traffic
  struct Case {
    const char *name;
    std::optional<AirportSession> session;
    std::optional<HomePill> pill;
  };
  const Case cases[] = {
      {"no session", std::nullopt, std::nullopt},
      {"no plan", none, HomePill{L()->mePlanNone(), false}},
      {"expired", sessionWith(now - 1), HomePill{L()->mePlanExpired(), false}},
      {"7 d 23 h", sessionWith(now + 7 * day + 23 * 3600), HomePill{L()->homePlanExpiring(), false}},
      {"8 d", sessionWith(now + 8 * day), HomePill{L()->homePlanValid(), true}},
      {"expiry 0", sessionWith(0), HomePill{L()->homePlanValid(), true}},
      {"no expiry", sessionWith(std::nullopt), HomePill{L()->homePlanValid(), true}},
      // An expiry that cannot be one: no stamp at all, never "valid".
      {"negative expiry", sessionWith(-86400), std::nullopt},
      {"expiry before 2000", sessionWith(3600), std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(homePillFor(c.session ? &*c.session : nullptr, now), c.pill) << c.name;
  }
}

TEST_F(HomeLayoutRules, FooterDeviceTextChipAndFill) {
  EXPECT_EQ(homeFooterOneLine(QStringLiteral("one \n\n   two")), QStringLiteral("one two"));
  EXPECT_EQ(homeFooterOneLine(QStringLiteral("a\r\nb\n")), QStringLiteral("a b "));
  EXPECT_EQ(homeFooterOneLine(QStringLiteral("no breaks  here")), QStringLiteral("no breaks  here"));

  EXPECT_EQ(homeDeviceText(false, 3, 5), std::nullopt);
  EXPECT_EQ(homeDeviceText(true, std::nullopt, 5), std::nullopt);
  EXPECT_EQ(homeDeviceText(true, 3, 5), L()->homeDevicesCount(3, 5));
  EXPECT_EQ(homeDeviceText(true, 3, 0), L()->homeDevicesCountOnly(3));  // a limit of 0 shows the count alone
  EXPECT_EQ(homeDeviceText(true, 3, std::nullopt), L()->homeDevicesCountOnly(3));

  EXPECT_FALSE(topBarChipCompact(100, 120, 267));  // 100 + 39 + 8 + 120 = 267 fits
  EXPECT_TRUE(topBarChipCompact(100, 120, 266.9));

  const RightColumnFill f = rightColumnFill(600, false);
  EXPECT_DOUBLE_EQ(f.devices, 138);
  EXPECT_DOUBLE_EQ(rightColumnFill(600, true).devices, 95);
  EXPECT_NEAR(f.node / f.sub, 140.0 / 150.0, 1e-9);
  EXPECT_NEAR(f.node + f.sub + f.speed + f.devices + 36, 600, 1e-9);

  EXPECT_DOUBLE_EQ(homeBottomPadding(false, 30), 24);
  EXPECT_DOUBLE_EQ(homeBottomPadding(true, 0), 88);
  EXPECT_DOUBLE_EQ(homeBottomPadding(true, 20), 100);
}

TEST_F(HomeLayoutRules, ConnectFailedBody) {
  EXPECT_EQ(connectFailedBodyFor(QStringLiteral("Helper refused"), true), QStringLiteral("Helper refused"));
  EXPECT_TRUE(connectFailedBodyFor(QStringLiteral("Bad config"), false).endsWith(u"Please try again in a moment."));
  EXPECT_TRUE(connectFailedBodyFor(QStringLiteral("Bad config"), false).startsWith(u"Bad config\n\n"));
}

}  // namespace
}  // namespace quillon::testkit
