// Pictures of the sign-in screen (narrow column and book spread), the
// registration and reset page and the plan dialogs, in the three palettes and
// in English, Chinese and Russian, under build/screens/signin/. Look at them.
#include "signin_fixture.h"

#include "auth_page.h"
#include "login_screen.h"
#include "plan_alert_dialog.h"
#include "account/logout_flow.h"
#include "ui/auth_form.h"
#include "ui/navigator.h"
#include "laid_out.h"

#include <QBuffer>
#include <QPainter>

#include <memory>

namespace quillon::testkit {
namespace {

// Puts the sign-in, registration, reset and plan dialog widgets into a chosen state and hands them
// to shoot() with a picture name and a language tag. The tests type into fields, click, pump
// events or move the virtual clock, then check that the state was reached before the picture is
// taken. The constructor gives the panel a real logo and one that answers 404, so both outcomes of
// the logo request can be shown. The language is global state set through setL, so it has to be
// chosen before a widget is built.
class SigninPictures : public SigninTest {
 protected:
  SigninPictures() {
    panel::StaticFile logo;
    logo.body = logoPng();
    logo.contentType = "image/png";
    panel.addFile("/logo.png", logo);
    panel::StaticFile missing;
    missing.status = 404;
    panel.addFile("/missing.png", missing);
  }
  static std::string logoPng() {
    QImage img(160, 160, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 160, 160);
    g.setColorAt(0, QColor(0x1f, 0x4e, 0x79));
    g.setColorAt(1, QColor(0x2e, 0x8b, 0x57));
    p.fillRect(img.rect(), g);
    p.setBrush(QColor(0xf6, 0xeb, 0xcb));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(80, 80), 42, 42);
    // Painting ends here so that no painter is active on the image while it is encoded below.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to take it from.
    img.save(&buffer, "PNG");
    return bytes.toStdString();
  }
  BrandConfig brand(const QString &logoPath) const {
    BrandConfig c;
    c.appName = QStringLiteral("Quillon");
    c.airportName = QStringLiteral("Lantern Cloud");
    // An empty path leaves logoUrl as BrandConfig set it, for pictures where the logo is not the
    // subject.
    if (!logoPath.isEmpty()) c.logoUrl = base + logoPath;
    return c;
  }
  static void useLanguage(const char *tag) { setL(lookupAppLoc(AppLocale::parse(QString::fromLatin1(tag)))); }
  void settleLogo(LoginScreen &screen) {
    // Either outcome ends the wait, so callers check for loaded or failed themselves.
    pumpUntil([&] { return screen.logo()->state() != LogoSource::State::loading; });
    drainEvents();
  }
};

TEST_F(SigninPictures, SignInScreen) {
  for (const char *lang : {"en", "zh", "ru"}) {
    SCOPED_TRACE(lang);
    useLanguage(lang);
    {
      auto screen = std::make_unique<LoginScreen>(brand(QString()), [] {});
      screen->resize(400, 860);
      screen->show();
      // The fixture clears this value once, before the test body, so the wait matters in the first
      // round; later rounds find it set.
      pumpUntil([&] { return GuestConfig::lastKnown().has_value(); });
      screen->emailEdit()->setText(q(kEmail));
      screen->passwordEdit()->setText(QStringLiteral("wrong password"));
      screen->loginButton()->click();
      // until() also fires virtual timers, which pumpUntil alone does not, so a sign-in that waits
      // on one can finish. The assertion stops the test rather than picture a busy form.
      ASSERT_TRUE(until([&] { return !screen->busy(); }));
      EXPECT_FALSE(screen->error().isEmpty());
      shoot(screen.get(), QStringLiteral("login-narrow"), {}, QString::fromLatin1(lang));
    }
    {
      LogoutFlow::_setExpiredNoticeForTesting(true);
      BrandConfig withSupport = brand(QStringLiteral("/logo.png"));
      withSupport.crispId = QStringLiteral("chat-id");
      auto screen = std::make_unique<LoginScreen>(withSupport, [] {});
      screen->resize(1100, 780);
      screen->show();
      settleLogo(*screen);
      EXPECT_EQ(screen->logo()->state(), LogoSource::State::loaded);
      // Guards the picture's purpose: if the wide layout ever needed more than 1100 pixels, this
      // would fail instead of a narrow layout being stored as login-wide.
      EXPECT_TRUE(screen->isWide());
      shoot(screen.get(), QStringLiteral("login-wide"), {}, QString::fromLatin1(lang));
    }
  }
  // The loop ends in Russian, and the remaining pictures are labelled English.
  useLanguage("en");
  {
    auto screen = std::make_unique<LoginScreen>(brand(QStringLiteral("/missing.png")), [] {});
    screen->resize(760, 700);
    screen->show();
    settleLogo(*screen);
    EXPECT_EQ(screen->logo()->state(), LogoSource::State::failed);
    shoot(screen.get(), QStringLiteral("login-760-logo-failed"), {}, QStringLiteral("en"));
  }
  {
    // The request is held open, so the logo stays in its loading state. settleLogo() would be
    // wrong below, since it waits for that state to end.
    panel.addFault({.route = "/slow.png", .hang = true});
    auto screen = std::make_unique<LoginScreen>(brand(QStringLiteral("/slow.png")), [] {});
    screen->resize(360, 760);
    screen->show();
    drainEvents();
    EXPECT_EQ(screen->logo()->state(), LogoSource::State::loading);
    shoot(screen.get(), QStringLiteral("login-360-logo-loading"), {}, QStringLiteral("en"));
    // The screen goes before the held request is released, so the late answer cannot change a
    // screen that is still shown.
    screen.reset();
    panel.releaseHeld();
  }
}

TEST_F(SigninPictures, RegistrationAndResetPage) {
  editSite([](panel::SiteSettings &s) {
    s.emailSuffixes = {"gmail.com", "qq.com", "outlook.com"};
    s.inviteRequired = true;
  });
  for (const char *lang : {"en", "zh", "ru"}) {
    SCOPED_TRACE(lang);
    useLanguage(lang);
    // Without this, the wait below would be satisfied at once by the value of the previous
    // language round.
    GuestConfig::lastKnown().reset();
    auto page = std::make_unique<AuthPage>(AuthMode::register_);
    page->resize(400, 900);
    page->show();
    pumpUntil([&] { return GuestConfig::lastKnown().has_value(); });
    drainEvents();
    // The address ends in none of the three allowed suffixes, and no invite code is typed although
    // one is required, so submitting must leave an error.
    page->field(QStringLiteral("authEmail"))->setText(QStringLiteral("me@example.org"));
    page->field(QStringLiteral("authPassword"))->setText(QStringLiteral("12345678"));
    page->_submit();
    drainEvents();
    EXPECT_FALSE(page->error().isEmpty());
    shoot(page.get(), QStringLiteral("register-narrow"), {}, QString::fromLatin1(lang));
  }
  useLanguage("zh");
  // Default settings count as known, so this page is pictured without first waiting for the
  // panel's answer.
  GuestConfig::lastKnown() = GuestConfig{};
  auto page = std::make_unique<AuthPage>(AuthMode::reset);
  page->resize(900, 720);
  page->show();
  drainEvents();
  page->field(QStringLiteral("authEmail"))->setText(q(kEmail));
  page->_sendCode();
  ASSERT_TRUE(pumpUntil([&] { return page->cooldown() > 0; }));
  // Thirteen virtual seconds pass so the picture shows the cooldown partly run down rather than at
  // its start.
  advance(Millis(13000));
  drainEvents();
  shoot(page.get(), QStringLiteral("reset-wide"), {}, QStringLiteral("zh"));
}

TEST_F(SigninPictures, PlanDialogs) {
  for (const char *lang : {"en", "zh", "ru"}) {
    SCOPED_TRACE(lang);
    useLanguage(lang);
    QWidget window;
    window.resize(420, 640);
    window.show();
    PlanStatus low;
    low.alert = PlanAlert::trafficLow;
    low.clockTrusted = true;
    // Shifting by 30 turns GiB into bytes: 93 of 100 are used, so 7 are left. The expiry lies nine
    // days of 86400 seconds ahead, in step with daysLeft.
    low.total = 100LL << 30;
    low.used = 93LL << 30;
    low.expiredAt = clock.wallMs() / 1000 + 9 * 86400;
    low.daysLeft = 9;
    // Removes the mark that a reminder was shown today; otherwise the second and third language
    // would get no dialog.
    finish(Store::clearAuth());
    // Spawned rather than awaited, so the test can go on while the dialog is open.
    spawn(PlanAlertDialog::maybeShow(
        &window, [] {}, low));
    drainEvents();
    ASSERT_NE(OverlayNavigator::find(&window)->top(), nullptr);
    EXPECT_TRUE(laidOut(&window)) << "reminder";
    shoot(&window, QStringLiteral("plan-reminder"), {}, QString::fromLatin1(lang));
    OverlayNavigator::find(&window)->top()->dismiss();
    drainEvents();

    PlanStatus out = low;
    out.alert = PlanAlert::trafficExhausted;
    // Used equals total, so nothing is left, as the exhausted alert implies.
    out.used = out.total;
    spawn(PlanAlertDialog::showBlocked(
        &window, [] {}, out));
    drainEvents();
    ASSERT_NE(OverlayNavigator::find(&window)->top(), nullptr);
    EXPECT_TRUE(laidOut(&window)) << "blocked";
    shoot(&window, QStringLiteral("plan-blocked"), {}, QString::fromLatin1(lang));
    // Closed while window, a local of this round, still exists. A blocked dialog left open would
    // also keep the next round's from appearing.
    OverlayNavigator::find(&window)->top()->close(false);
    drainEvents();
  }
}

}  // namespace
}  // namespace quillon::testkit
