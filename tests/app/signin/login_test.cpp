// The sign-in screen against the panel stand-in: the panel's answers and what
// the screen shows or stores for each, the request it sends, the session
// fetched after a good sign-in, a screen removed while it waits, the
// registration page's results, and the layout switch.
#include "signin_fixture.h"

#include "auth_page.h"
#include "login_screen.h"
#include "account/logout_flow.h"
#include "ui/auth_form.h"
#include "ui/navigator.h"
#include "ui/side_nav.h"
#include "ui/text.h"

#include <QScrollArea>
#include <QTest>

#include <memory>

namespace quillon::testkit {
namespace {

// Each test makes its screen with makeScreen(), drives it by the helpers below, and reads the
// result from three places: the screen, the stored login and the panel's journal. loggedIn counts
// how often the screen reported a sign-in.
class LoginTest : public SigninTest {
 protected:
  // The name in the given config is overwritten; its other values are passed on. The callback
  // counts into the fixture, so the screen must not outlive it.
  std::unique_ptr<LoginScreen> makeScreen(BrandConfig config = {}) {
    config.appName = QStringLiteral("Quillon");
    auto screen = std::make_unique<LoginScreen>(config, [this] { ++loggedIn; });
    screen->resize(420, 900);
    // Creation reads the stored e-mail and fetches the sign-up settings.
    pumpUntil([this] { return !panel.journal("site").empty(); });
    drainEvents();
    return screen;
  }
  // Types, taps Log in and waits until the attempt ended.
  void signIn(LoginScreen &screen, const QString &email, const QString &password) {
    tapLogIn(screen, email, password);
    // A failed ASSERT leaves this helper but not the test that called it, so the test's own checks
    // still run afterwards.
    ASSERT_TRUE(until([&] { return !screen.busy(); }));
  }
  // Types the demo account, taps Log in and waits until the panel has the
  // request (`route`), whose answer a fault may hold.
  void startSignIn(LoginScreen &screen, const char *route = "auth/signin") {
    // Given "me/subscription" as its route, the wait lasts until the sign-in itself has been
    // answered and the session fetch has begun. An older journal entry for the route would end the
    // wait at once, so tests that repeat it clear the journal first.
    tapLogIn(screen, q(kEmail), q(kPassword));
    ASSERT_TRUE(pumpUntil([&] { return !panel.journal(route).empty(); }));
  }
  static void tapLogIn(LoginScreen &screen, const QString &email, const QString &password) {
    screen.emailEdit()->setText(email);
    screen.passwordEdit()->setText(password);
    screen.loginButton()->click();
  }

  int loggedIn = 0;
};

// One answer from the panel and what must follow. The token is compared only in rows that sign in
// and the error only in rows that don't; a successful row must leave the error empty whatever its
// last column says.
struct AnswerCase {
  const char *name;
  panel::Fault fault;
  bool signsIn;
  const char *token;  // "login": the account's login token; "numeric": digits; else exact
  const char *error;  // exact text, or a prefix ending in "…"
};

TEST_F(LoginTest, EachPanelAnswerSignsInOrShowsItsText) {
  // Null and empty are different answers here: with auth_data null the token field is used, but
  // with auth_data empty the sign-in fails although a token is there. In the same way an empty
  // message is not replaced by msg, and the general text with the HTTP status is shown.
  const std::vector<AnswerCase> cases = {
      {"auth_data", {}, true, "login", ""},
      {"token only", {.variant = "token"}, true, "login", ""},
      {"auth_data null, token set", {.variant = "auth-data-null"}, true, "login", ""},
      {"auth_data empty, token set", {.variant = "auth-data-empty"}, false, "", "Login failed (HTTP200)\n…"},
      {"numeric auth_data", {.variant = "numeric"}, true, "numeric", ""},
      {"message", {.status = 400, .body = panel::json{{"message", "邮箱或密码错误"}}}, false, "", "邮箱或密码错误"},
      {"msg without message", {.status = 400, .body = panel::json{{"msg", "wrong"}}}, false, "", "wrong"},
      {"message empty, msg set",
       {.status = 400, .body = panel::json{{"message", ""}, {"msg", "wrong"}}},
       false,
       "",
       "Login failed (HTTP400)\n…"},
      {"message with markup", {.status = 400, .body = panel::json{{"message", "<b>no</b>"}}}, false, "", "<b>no</b>"},
      {"numeric message", {.status = 400, .body = panel::json{{"message", 42}}}, false, "", "42"},
      {"HTML page",
       {.status = 403, .body = "<html><body>Access denied</body></html>"},
       false,
       "",
       "The provider blocked the request. Try again in a moment."},
      {"no answer", {.drop = true}, false, "", "Login failed (HTTP0)\n…"},
  };
  for (const AnswerCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's fault has to go first, or it could answer this row's request.
    panel.clearFaults();
    panel::Fault fault = c.fault;
    // The route is filled in here for all rows, so a row names just what is unusual about its
    // answer.
    fault.route = "auth/signin";
    panel.addFault(fault);
    // A row that signs in leaves its token stored; the refused rows after it expect none.
    finish(Store::clearAuth());
    loggedIn = 0;
    auto screen = makeScreen();
    signIn(*screen, q(kEmail), q(kPassword));

    EXPECT_EQ(loggedIn, c.signsIn ? 1 : 0);
    const QString token = storedToken();
    if (!c.signsIn) {
      EXPECT_TRUE(token.isEmpty());
      const QString want = QString::fromUtf8(c.error);
      // The closing "…" marks a prefix and is cut off before comparing. The size check then wants
      // more than the prefix and one character, so at least two characters of transport note must
      // follow the line break.
      if (want.endsWith(u'…')) {
        EXPECT_TRUE(screen->error().startsWith(want.chopped(1))) << screen->error().toStdString();
        EXPECT_GT(screen->error().size(), want.size()) << "the transport note follows";
      } else {
        EXPECT_EQ(screen->error(), want);
      }
      continue;
    }
    EXPECT_EQ(screen->error(), QString());
    // Wrapped in std::string to compare the text; comparing the two char pointers would compare
    // addresses.
    if (std::string(c.token) == "numeric") {
      // all_of is true for an empty range, so an empty token has to be ruled out separately.
      EXPECT_FALSE(token.isEmpty());
      EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](QChar ch) { return ch.isDigit(); }))
          << token.toStdString();
    } else {
      // The account can hold several tokens, as earlier rows signed in to the same panel, so the
      // stored one needs to be among them. The local copy gives both iterators the same container.
      const auto tokens = panel.state().account(kEmail)->tokens;
      EXPECT_NE(std::find(tokens.begin(), tokens.end(), token.toStdString()), tokens.end()) << token.toStdString();
    }
  }
}

TEST_F(LoginTest, SendsTheTrimmedEmailAndThePasswordAsTypedAsAForm) {
  // The blanks at both ends, the & and the + each go wrong if the password is trimmed or not
  // encoded. In the body below a blank becomes +, & becomes %26 and + becomes %2B, and field()
  // must decode that back to this same text.
  const std::string password = " a&b+c d ";
  panel.edit([&](panel::State &s) {
    s.account(kEmail)->password = password;
    return 0;
  });
  auto screen = makeScreen();
  // Blanks in front and a tab behind the address; both the request and the stored e-mail must be
  // without them.
  signIn(*screen, QStringLiteral("  ") + q(kEmail) + QStringLiteral("\t"), q(password));

  ASSERT_EQ(panel.journal("auth/signin").size(), 1u);
  const panel::JournalEntry sent = panel.journal("auth/signin").front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "email=reader%40x.test&password=+a%26b%2Bc+d+");
  EXPECT_EQ(sent.field("password"), password);
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent.hasHeader("authorization"));
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(storedEmail(), q(kEmail));
}

TEST_F(LoginTest, BlankFieldsAskForBothWithoutARequest) {
  auto screen = makeScreen();
  // Each pair leaves one field blank: an e-mail of blanks counts as missing, and so does an empty
  // password.
  for (const auto &[email, password] : {std::pair{"   ", "x"}, std::pair{"a@b.c", ""}}) {
    screen->emailEdit()->setText(QString::fromUtf8(email));
    screen->passwordEdit()->setText(QString::fromUtf8(password));
    QTest::keyClick(screen->passwordEdit(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(screen->error(), QStringLiteral("Enter your email and password"));
    EXPECT_FALSE(screen->busy());
  }
  // Asked once after both rounds, since the journal would still show a request from either.
  EXPECT_TRUE(panel.journal("auth/signin").empty());
}

TEST_F(LoginTest, AGoodSignInStoresLoginAndSessionAndCallsBackOnce) {
  auto screen = makeScreen();
  signIn(*screen, q(kEmail), q(kPassword));
  EXPECT_EQ(loggedIn, 1);
  EXPECT_FALSE(storedToken().isEmpty());
  const auto sub = panel.journal("me/subscription");
  ASSERT_EQ(sub.size(), 1u);
  // The header carries the stored token exactly as it is, with no scheme word in front.
  EXPECT_EQ(q(sub.front().header("authorization")), storedToken());
  const std::optional<Json> session = storedSession();
  ASSERT_TRUE(session);
  // 100 GiB in bytes, 107374182400. The LL is needed because 100 << 30 doesn't fit in a 32-bit
  // int.
  EXPECT_EQ(AirportSession::fromJson(*session).total, 100LL << 30);
  // The password must not turn up in any line of the diagnostic log.
  for (const QString &line : diagLog) EXPECT_FALSE(line.contains(q(kPassword))) << line.toStdString();
}

TEST_F(LoginTest, ALateOrFailingSessionFetchStillSignsIn) {
  {
    SCOPED_TRACE("late: no answer within 20 s");
    panel.addFault({.route = "me/subscription", .hang = true});
    auto screen = makeScreen();
    // Measured on the fixture's clock. The limit below is the 20 s the session fetch may take plus
    // one second of slack.
    const Millis before = clock.elapsed();
    signIn(*screen, q(kEmail), q(kPassword));
    EXPECT_EQ(loggedIn, 1);
    EXPECT_FALSE(storedToken().isEmpty());
    EXPECT_FALSE(storedSession());
    EXPECT_LE(clock.elapsed() - before, Millis(21000));
    // The hanging request is let go and given 100 ms to finish, so that it can't reach into the
    // next block. The journal is cleared after that, because startSignIn() below would otherwise
    // take the old subscription entry for the new one.
    panel.releaseHeld();
    panel.clearFaults();
    pumpUntil([] { return false; }, Millis(100));
    panel.clearJournal();
  }
  {
    SCOPED_TRACE("storing the session fails");
    finish(Store::clearAuth());
    loggedIn = 0;
    panel.addFault({.route = "me/subscription", .times = 1, .hold = true});
    auto screen = makeScreen();
    startSignIn(*screen, "me/subscription");
    // Switched on once the session fetch is under way, so the failure falls on storing the
    // session. It is switched off again as soon as the attempt has ended.
    prefs->failWrites = true;
    panel.releaseHeld();
    ASSERT_TRUE(until([&] { return !screen->busy(); }));
    prefs->failWrites = false;
    EXPECT_EQ(loggedIn, 1);
    EXPECT_EQ(countLines(QStringLiteral("登录: 订阅数据解析失败(不影响登录,进去后会自己补):write failed")), 1);
  }
}

// The user moved on while the panel was slow: the screen went, or a login
// was stored or cleared meanwhile (a sign-up, a logout). The answer stores
// nothing and calls nothing.
TEST_F(LoginTest, ASignInWhoseScreenTheUserLeftStoresNothing) {
  // The first round takes the screen away, the second keeps it but clears the stored login; both
  // have to end in the same way.
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "screen removed" : "a logout meanwhile");
    loggedIn = 0;
    panel.addFault({.route = "auth/signin", .times = 1, .hold = true});
    auto screen = makeScreen();
    startSignIn(*screen);
    EXPECT_TRUE(screen->busy());
    if (removed) screen.reset();
    else finish(Store::clearAuth());
    // The log keeps the lines of the earlier round, so the wait looks for one more than before. It
    // waits on the log because a removed screen can't be asked whether it is busy.
    const int lines = countLines(QStringLiteral("这次登录不保存"));
    panel.releaseHeld();
    ASSERT_TRUE(until([&] { return countLines(QStringLiteral("这次登录不保存")) == lines + 1; }));
    pumpUntil([] { return false; }, Millis(200));
    EXPECT_EQ(loggedIn, 0);
    EXPECT_EQ(storedToken(), QString());
    EXPECT_FALSE(storedSession().has_value());
    // The answer is dropped before the session is asked for, so no subscription request goes out
    // either.
    EXPECT_EQ(panel.journal("me/subscription").size(), 0u);
    // In the other round the pointer is null. The screen that stayed must be usable again and show
    // no error, since the user did nothing wrong.
    if (!removed) {
      EXPECT_FALSE(screen->busy());
      EXPECT_EQ(screen->error(), QString());
    }
    // The second round waits for its own settings and sign-in requests, and entries left from the
    // first would satisfy both waits at once.
    panel.clearJournal();
  }
}

TEST_F(LoginTest, EnterWhileASignInRunsSendsNothingMore) {
  panel.addFault({.route = "auth/signin", .times = 1, .hold = true});
  auto screen = makeScreen();
  startSignIn(*screen);
  // Enter and the button are both tried while the first answer is held, so each way of submitting
  // has to respect the running attempt.
  QTest::keyClick(screen->passwordEdit(), Qt::Key_Return);
  screen->loginButton()->click();
  panel.releaseHeld();
  ASSERT_TRUE(until([&] { return !screen->busy(); }));
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
  EXPECT_EQ(loggedIn, 1);
}

TEST_F(LoginTest, CreationFillsTheStoredEmailShowsTheExpiredNoticeOnceAndFollowsTheSettings) {
  // Leaves an e-mail in the store for the screen to fill in; the token itself plays no part in the
  // checks.
  finish(Store::saveAuth(QStringLiteral("old"), QStringLiteral("old@x.test")));
  LogoutFlow::_setExpiredNoticeForTesting(true);
  editSite([](panel::SiteSettings &s) {
    s.description = "Members only.";
    s.captcha = true;
  });
  auto first = makeScreen();
  // The notice comes with the fetched settings, after the screen is made. Once it shows, the links
  // can be checked as well.
  ASSERT_TRUE(pumpUntil([&] { return first->_notice() == u"Members only."; }));
  EXPECT_EQ(first->emailEdit()->text(), QStringLiteral("old@x.test"));
  EXPECT_EQ(first->error(), QStringLiteral("Your session has expired. Please log in again."));
  // With the captcha setting on, the link to register is hidden while the one for a forgotten
  // password stays.
  EXPECT_FALSE(first->registerLink()->isVisibleTo(first.get()));
  EXPECT_TRUE(first->forgotLink()->isVisibleTo(first.get()));

  // The first screen used up the expired notice, so a second one starts without an error.
  auto second = makeScreen();
  EXPECT_EQ(second->error(), QString());
  // A failed fetch leaves the settings known before.
  panel.addFault({.route = "site", .status = 500, .body = "oops"});
  auto third = makeScreen();
  // Each screen made here fetches the settings, so the third request belongs to the third screen.
  // The wait inside makeScreen() was already satisfied by the first entry.
  pumpUntil([&] { return panel.journal("site").size() == 3; });
  drainEvents();
  EXPECT_EQ(third->_notice(), QStringLiteral("Members only."));
}

TEST_F(LoginTest, TheBookSpreadStartsAt760) {
  auto screen = makeScreen();
  screen->show();
  // One pixel below the limit still gives the single sheet; 760 itself gives the spread.
  screen->resize(759, 800);
  drainEvents();
  EXPECT_FALSE(screen->isWide());
  EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("paperSheet")));
  // Typed in the narrow layout, to show that the text survives the change to the wide one.
  screen->emailEdit()->setText(QStringLiteral("kept@x.test"));
  screen->resize(760, 800);
  drainEvents();
  EXPECT_TRUE(screen->isWide());
  // The old layout must be gone altogether and not just hidden, since findChild() finds hidden
  // widgets too.
  EXPECT_FALSE(screen->findChild<QWidget *>(QStringLiteral("paperSheet")));
  ASSERT_TRUE(screen->findChild<QWidget *>(QStringLiteral("bookSpread")));
  EXPECT_EQ(screen->emailEdit()->text(), QStringLiteral("kept@x.test"));
  EXPECT_EQ(screen->findChild<PageFolio *>(QStringLiteral("pageLeftFolio"))->text(), QStringLiteral("— 1 —"));
}

// The spread and the column stand in the middle of a tall window, and from
// the top (scrolling) in a short one.
TEST_F(LoginTest, TheBookAndTheColumnStandInTheMiddle) {
  auto screen = makeScreen();
  screen->show();
  struct Case {
    QSize size;
    const char *content;
    int top, bottom;  // the scroll area's padding
  };
  // Each layout gets a window with plenty of height, and the last size is a short one. Which of
  // the two checks below applies is worked out from the measured height, not fixed per case.
  for (const Case &c : {Case{{1440, 900}, "bookSpread", 28, 28}, Case{{760, 1400}, "bookSpread", 28, 28},
                        Case{{400, 1400}, "paperSheet", 16, 20}, Case{{760, 560}, "bookSpread", 28, 28}}) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    screen->resize(c.size);
    drainEvents();
    auto *scroll = screen->findChild<QScrollArea *>(QStringLiteral("loginScroll"));
    ASSERT_NE(scroll, nullptr);
    QWidget *content = scroll->findChild<QWidget *>(QString::fromLatin1(c.content));
    ASSERT_NE(content, nullptr);
    // The narrow column is the frontispiece above the sheet.
    QWidget *block = std::string(c.content) == "paperSheet" ? content->parentWidget() : content;
    // Mapped to the viewport, so the rectangle is in the same coordinates as the room it is
    // compared with and a scrolled position would show.
    const QRect r(block->mapTo(scroll->viewport(), QPoint(0, 0)), block->size());
    const int room = scroll->viewport()->height();
    if (r.height() + c.top + c.bottom <= room) {
      // Compares the free space above and below inside the padding. With 900 of room, 28 of
      // padding each and a block 600 high, the top is at 150 and the bottom at 749: 150 - 28 is
      // 122, and 900 - 28 - 749 - 1 is 122. The 1 is there because QRect::bottom() is the last row
      // inside; the tolerance takes up an odd pixel.
      EXPECT_NEAR(r.top() - c.top, room - c.bottom - r.bottom() - 1, 1)
          << r.top() << " " << r.bottom() << " of " << room;
    } else {
      EXPECT_EQ(r.top(), c.top);
    }
  }
}

TEST_F(LoginTest, RegistrationResultsSignInOrFillTheEmail) {
  auto screen = makeScreen();
  screen->show();
  screen->passwordEdit()->setText(QStringLiteral("typed"));
  // Opens the real registration page, then ends it from outside through the navigator: close()
  // hands over a result, dismiss() goes back without one. A failed ASSERT in here leaves the
  // lambda, not the test.
  const auto closeWith = [&](std::optional<QString> result) {
    screen->_openAuth(AuthMode::register_);
    drainEvents();
    auto *nav = OverlayNavigator::find(screen.get());
    ASSERT_TRUE(nav && nav->top());
    if (result) {
      nav->top()->close(*result);
    } else {
      nav->top()->dismiss();
    }
    drainEvents();
  };
  // Going back leaves what was typed; the next step relies on that, as it checks that an e-mail
  // result empties the password.
  closeWith(std::nullopt);
  EXPECT_EQ(screen->passwordEdit()->text(), QStringLiteral("typed"));
  closeWith(QStringLiteral("new@x.test"));
  EXPECT_EQ(screen->emailEdit()->text(), QStringLiteral("new@x.test"));
  EXPECT_EQ(screen->passwordEdit()->text(), QString());
  EXPECT_EQ(loggedIn, 0);
  // This result means the registration page has already stored a login, so the screen reports it
  // without a sign-in request of its own.
  closeWith(AuthPage::kRegisteredLoggedIn);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_TRUE(panel.journal("auth/signin").empty());
}

TEST_F(LoginTest, TheLetterSpacingOfShortChineseLabels) {
  // Two Chinese characters get the spacing asked for. Five of them, Latin letters, kana and an
  // empty text fall back to 0.5, so the 8 passed in is ignored there.
  EXPECT_EQ(spacedFor(QStringLiteral("登录"), 3), 3);
  EXPECT_EQ(spacedFor(QStringLiteral("登录账号四"), 8), 0.5);
  EXPECT_EQ(spacedFor(QStringLiteral("Log in"), 8), 0.5);
  EXPECT_EQ(spacedFor(QStringLiteral("ログ"), 8), 0.5);
  EXPECT_EQ(spacedFor(QString(), 8), 0.5);
}

TEST(TransportNote, CarriesNoQuery) {
  // The cut runs from the question mark through the fragment and stops at the blank, so the rest
  // of the note stays readable. A note without an address comes back unchanged.
  EXPECT_EQ(
      AirportGateway::_withoutQueries(QStringLiteral(
          "sys-ERR(第1次) Error transferring https://p.example/api/web/app/version?token=abc#x - server replied")),
      QStringLiteral("sys-ERR(第1次) Error transferring https://p.example/api/web/app/version - server replied"));
  EXPECT_EQ(AirportGateway::_withoutQueries(QStringLiteral("io HTTP502 len=12")), QStringLiteral("io HTTP502 len=12"));
}

}  // namespace
}  // namespace quillon::testkit

namespace quillon::testkit {
namespace {

// What a user does: types a wrong password and reads the panel's answer, then
// types the right one and is let in, with the login and the session stored.
TEST_F(LoginTest, ARoadThroughTheScreen) {
  auto screen = makeScreen();
  // Wider than 760, so this road runs through the spread layout.
  screen->resize(1000, 760);
  screen->show();
  drainEvents();
  QTest::mouseClick(screen->emailEdit(), Qt::LeftButton);
  QTest::keyClicks(screen->emailEdit(), q(kEmail));
  QTest::keyClicks(screen->passwordEdit(), QStringLiteral("not it"));
  QTest::keyClick(screen->passwordEdit(), Qt::Key_Return);
  // Busy must be set as soon as Enter is handled; the wait on the next line would otherwise end
  // before the attempt began.
  ASSERT_TRUE(screen->busy());
  ASSERT_TRUE(pumpUntil([&] { return !screen->busy(); }));
  EXPECT_EQ(screen->error(), QStringLiteral("邮箱或密码错误"));
  // The same pointer is used again after the second sign-in, so the error view has to stay alive
  // and merely be hidden.
  auto *shownError = screen->findChild<TextView *>(QStringLiteral("loginError"));
  ASSERT_TRUE(shownError);
  EXPECT_TRUE(shownError->isVisible());
  EXPECT_EQ(loggedIn, 0);

  // keyClicks() adds to what is in the field, so the wrong password has to be removed first.
  screen->passwordEdit()->clear();
  QTest::keyClicks(screen->passwordEdit(), q(kPassword));
  QTest::mouseClick(screen->loginButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return loggedIn == 1; }));
  EXPECT_FALSE(shownError->isVisible());
  EXPECT_EQ(storedEmail(), q(kEmail));
  EXPECT_FALSE(storedToken().isEmpty());
  ASSERT_TRUE(storedSession());
  EXPECT_EQ(AirportSession::fromJson(*storedSession()).planId, 1);
  EXPECT_EQ(panel.journal("auth/signin").size(), 2u);
}

}  // namespace
}  // namespace quillon::testkit

namespace quillon::testkit {
namespace {

TEST_F(LoginTest, TheDemonstrationSignsInOnItsOwn) {
  // The demonstration signs in once per process, so its mark is cleared before the test, and again
  // at the end for whatever runs next.
  LoginScreen::resetDemoSignInForTesting();
  qputenv("QUILLON_DEMO_SIGN_IN", "1");
  qputenv("QUILLON_DEMO_EMAIL", kEmail);
  qputenv("QUILLON_DEMO_PASSWORD", kPassword);
  auto screen = makeScreen();
  // The variables are removed as soon as the screen exists, so they can't affect other tests. The
  // sign-in still follows, which shows the values were taken during creation.
  qunsetenv("QUILLON_DEMO_SIGN_IN");
  qunsetenv("QUILLON_DEMO_EMAIL");
  qunsetenv("QUILLON_DEMO_PASSWORD");
  // Nothing has been sent even after makeScreen() drained the events: the sign-in comes some time
  // after creation, and the wait below lets it happen.
  EXPECT_TRUE(panel.journal("auth/signin").empty());
  ASSERT_TRUE(until([&] { return loggedIn == 1; }));
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
  LoginScreen::resetDemoSignInForTesting();
}

}  // namespace
}  // namespace quillon::testkit
