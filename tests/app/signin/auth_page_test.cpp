// The registration and reset page: the local checks, what the sign-up
// settings show, the e-mail code with its cooldown, and each way a submit
// ends, against the panel stand-in (proof of work included).
#include "signin_fixture.h"

#include "app_shell.h"
#include "auth_page.h"
#include "ui/auth_form.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace quillon::testkit {
namespace {

// Where QTest sends keys to the widget with the keyboard's focus, as a user's go.
QWidget *const kFocused = nullptr;

// This overload takes the passwords as QString so a row can build one in code, such as pw + u' '
// for the repeat that differs by a blank. The braces below fill AuthForm by position, so a change
// to its field order has to be followed here.
AuthForm formOf(const char *email, const char *code, const QString &password, const QString &repeat,
                const char *invite) {
  return {QString::fromUtf8(email), QString::fromUtf8(code), password, repeat, QString::fromUtf8(invite)};
}
// Rows whose passwords are plain literals land here. The decoding as UTF-8 matters for the emoji
// rows, whose characters take four bytes each in the source but must arrive as one code point
// each.
AuthForm formOf(const char *email, const char *code, const char *password, const char *repeat, const char *invite) {
  return formOf(email, code, QString::fromUtf8(password), QString::fromUtf8(repeat), invite);
}

// Everything but the domain list stays at its default, so the rows using it still ask for an
// e-mail code when registering.
GuestConfig withDomains(QStringList domains) {
  GuestConfig g;
  g.emailSuffixes = std::move(domains);
  return g;
}

TEST_F(SigninTest, TheChecksRunInOrderAndTheFirstFailureIsShown) {
  // The expected texts below are English literals, so the language is fixed before validate()
  // builds its messages.
  setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
  const GuestConfig defaults;
  GuestConfig noCode;
  noCode.emailCodeRequired = false;
  // Copied from noCode, so the invite row can leave the code blank and still get as far as the
  // invite check.
  GuestConfig invite = noCode;
  invite.inviteRequired = true;
  const GuestConfig domains = withDomains({QStringLiteral("x.test"), QStringLiteral("mail.cn")});
  const QString invalid = QStringLiteral("Enter a valid email address");
  // The accepted domains are joined with the Chinese enumeration comma in the English text too.
  const QString notAllowed =
      QStringLiteral("This email address isn't accepted. Only these email providers are supported: x.test、mail.cn");
  const QString code = QStringLiteral("Enter the email verification code");
  const QString shortPw = QStringLiteral("Password must be at least 8 characters");
  const QString mismatch = QStringLiteral("The two passwords don't match");
  const QString inviteText = QStringLiteral("This provider requires an invite code");
  struct Case {
    const char *name;
    AuthForm form;
    AuthMode mode;
    GuestConfig settings;
    // An empty optional means the form passes; otherwise this is the exact text of the one failure
    // reported.
    std::optional<QString> want;
  };
  // Exactly eight characters, the shortest password that passes.
  const QString pw = QStringLiteral("12345678");
  // The order shows in rows that are wrong in several ways at once: "domain before code" also
  // lacks the code and the passwords, yet expects the domain text. Password length counts code
  // points: eight emoji are 16 UTF-16 units and pass, while four emoji are 8 units and fail, which
  // QString::size() alone could not tell from eight letters. "a@" passes without a list, but its
  // empty domain matches no entry of one.
  const std::vector<Case> cases = {
      {"all good", formOf("a@x.test", "1", pw, pw, ""), AuthMode::register_, defaults, std::nullopt},
      {"blank e-mail", formOf("  ", "", "", "", ""), AuthMode::register_, defaults, invalid},
      {"no at sign", formOf("ax.test", "", "", "", ""), AuthMode::register_, defaults, invalid},
      {"domain before code", formOf("a@y.test", "", "", "", ""), AuthMode::register_, domains, notAllowed},
      {"domain letter case", formOf("a@X.Test", "1", pw, pw, ""), AuthMode::register_, domains, std::nullopt},
      {"subdomain", formOf("a@sub.x.test", "1", pw, pw, ""), AuthMode::register_, domains, notAllowed},
      {"trailing at, no list", formOf("a@", "1", pw, pw, ""), AuthMode::register_, defaults, std::nullopt},
      {"trailing at, list", formOf("a@", "1", pw, pw, ""), AuthMode::register_, domains, notAllowed},
      {"domain in reset too", formOf("a@y.test", "1", pw, pw, ""), AuthMode::reset, domains, notAllowed},
      {"code before password", formOf("a@x.test", " ", "", "", ""), AuthMode::register_, defaults, code},
      {"no code needed", formOf("a@x.test", "", pw, pw, ""), AuthMode::register_, noCode, std::nullopt},
      {"reset always needs a code", formOf("a@x.test", "", pw, pw, ""), AuthMode::reset, noCode, code},
      {"seven characters", formOf("a@x.test", "1", "1234567", "1234567", ""), AuthMode::register_, defaults, shortPw},
      {"eight blanks", formOf("a@x.test", "1", "        ", "        ", ""), AuthMode::register_, defaults,
       std::nullopt},
      {"eight code points of 16 units", formOf("a@x.test", "1", "😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀", ""),
       AuthMode::register_, defaults, std::nullopt},
      {"four code points of 8 units", formOf("a@x.test", "1", "😀😀😀😀", "😀😀😀😀", ""), AuthMode::register_,
       defaults, shortPw},
      {"repeat differs by a blank", formOf("a@x.test", "1", pw, pw + u' ', ""), AuthMode::register_, defaults,
       mismatch},
      {"invite required", formOf("a@x.test", "", pw, pw, " "), AuthMode::register_, invite, inviteText},
      {"invite not asked in reset", formOf("a@x.test", "1", pw, pw, ""), AuthMode::reset, invite, std::nullopt},
  };
  for (const Case &c : cases) {
    // The row's name goes into each failure message; EXPECT rather than ASSERT below lets the
    // remaining rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthPage::validate(c.form, c.mode, c.settings), c.want);
  }
}

// The tests hold the page itself, mostly without a window, and learn how it ended from popped and
// result, which the page's pop callback fills in.
class AuthPageTest : public SigninTest {
 protected:
  std::unique_ptr<AuthPage> makePage(AuthMode mode) {
    auto page = std::make_unique<AuthPage>(mode);
    page->resize(400, 900);
    // The callback writes into the fixture, so a page must not outlive it; the tests keep theirs
    // in local pointers.
    page->setOnPop([this](std::optional<QString> r) {
      popped = true;
      result = std::move(r);
    });
    drainEvents();
    return page;
  }
  // Sets all five fields, including ones the current mode or settings hide, so field() has to find
  // hidden fields as well. The e-mail is overwritten too, which lets a test send a code to a plain
  // address and then submit the same address with blanks around it.
  void fill(AuthPage &page, const AuthForm &f) {
    page.field(QStringLiteral("authEmail"))->setText(f.email);
    page.field(QStringLiteral("authCode"))->setText(f.code);
    page.field(QStringLiteral("authPassword"))->setText(f.password);
    page.field(QStringLiteral("authRepeat"))->setText(f.repeat);
    page.field(QStringLiteral("authInvite"))->setText(f.invite);
  }
  // Visibility is asked relative to the page because makePage() does not show it, and isVisible()
  // would be false for each child. A name that isn't found counts as not shown.
  static bool shown(AuthPage &page, const QString &name) {
    auto *w = page.findChild<QWidget *>(name);
    return w && w->isVisibleTo(&page) && w->parentWidget()->isVisibleTo(&page);
  }
  // Without a bar this gives an empty string, so a comparison with the expected text fails cleanly
  // instead of reading through a null pointer.
  QString snack(AuthPage &page) {
    QLabel *bar = SnackBar::current(&page);
    return bar ? bar->text() : QString();
  }

  // Kept apart from result, because the callback may pass an empty optional: result alone could
  // not tell a page closed without a value from one still open.
  bool popped = false;
  std::optional<QString> result;
};

// The page covers the window, title bar and all: its bar stands below the
// room the app keeps for the title bar, as every page's top does.
TEST_F(AuthPageTest, ThePageKeepsClearOfTheTitleBar) {
  for (AuthMode mode : {AuthMode::register_, AuthMode::reset}) {
    // No navigator is involved here, so the test itself owns the route and deletes it at the end
    // of each round.
    std::unique_ptr<OverlayRoute> route(AuthPage::route(mode, {}));
    route->resize(400, 720);
    route->show();
    drainEvents();
    auto *back = route->findChild<QWidget *>(QStringLiteral("authBack"));
    ASSERT_NE(back, nullptr);
    // The position is mapped to the route, so y counts from the top of the whole overlay and not
    // from the back button's own parent.
    EXPECT_GE(back->mapTo(route.get(), QPoint()).y(), QuillonApp::kTopInset);
    EXPECT_EQ(route->content()->geometry().bottom(), route->rect().bottom());
  }
}

TEST_F(AuthPageTest, TheSettingsDecideTheCodeTheInviteAndTheDomainNotice) {
  {
    SCOPED_TRACE("nothing known yet: fetched once");
    // With the settings request left hanging, the page has to draw itself from the defaults: code
    // asked for, invite optional, no domain notice.
    panel.addFault({.route = "site", .hang = true});
    auto page = makePage(AuthMode::register_);
    EXPECT_TRUE(shown(*page, QStringLiteral("authCode")));
    EXPECT_TRUE(page->sendCodeButton()->isVisibleTo(page.get()));
    EXPECT_EQ(page->field(QStringLiteral("authInvite"))->label(), QStringLiteral("Invite code (optional)"));
    EXPECT_FALSE(shown(*page, QStringLiteral("authSuffixNotice")));
    // The fault goes before the held request is released; otherwise the next try would run into it
    // again.
    panel.clearFaults();
    panel.releaseHeld();
    // The held fetch is tried again and lands.
    ASSERT_TRUE(pumpUntil([&] { return GuestConfig::lastKnown().has_value(); }));
    // The last known settings are shared by all pages. Forgetting them makes the next page fetch,
    // and so see the values edited below.
    GuestConfig::lastKnown().reset();
  }
  editSite([](panel::SiteSettings &s) {
    s.emailCode = false;
    s.inviteRequired = true;
    s.emailSuffixes = {"x.test", "mail.cn"};
  });
  auto page = makePage(AuthMode::register_);
  // The page starts from the defaults and changes once the settings arrive. The notice appearing
  // is the sign that they have, so the checks after it don't look too early.
  ASSERT_TRUE(pumpUntil([&] { return shown(*page, QStringLiteral("authSuffixNotice")); }));
  EXPECT_FALSE(shown(*page, QStringLiteral("authCode")));
  EXPECT_FALSE(page->sendCodeButton()->isVisibleTo(page.get()));
  EXPECT_EQ(page->field(QStringLiteral("authInvite"))->label(), QStringLiteral("Invite code (required)"));
  EXPECT_TRUE(shown(*page, QStringLiteral("authSuffixNotice")));
  EXPECT_EQ(page->findChild<AuthNotice *>()->text(),
            QStringLiteral("Only these email providers are supported: x.test、mail.cn"));

  // Counted before the reset page is made, since the journal still holds the fetches of the pages
  // above.
  const size_t fetches = panel.journal("site").size();
  auto reset = makePage(AuthMode::reset);
  drainEvents();
  EXPECT_EQ(panel.journal("site").size(), fetches) << "known settings are not fetched again";
  // The same settings turn the code off for registering, but a reset still needs it; the invite
  // and the domain notice are left out of a reset.
  EXPECT_TRUE(shown(*reset, QStringLiteral("authCode")));
  EXPECT_TRUE(reset->sendCodeButton()->isVisibleTo(reset.get()));
  EXPECT_FALSE(shown(*reset, QStringLiteral("authInvite")));
  EXPECT_FALSE(shown(*reset, QStringLiteral("authSuffixNotice")));
}

TEST_F(AuthPageTest, ASentCodeCountsDownSixtySecondsAndAFailedOneDoesNot) {
  auto page = makePage(AuthMode::register_);
  SendCodeButton *button = page->sendCodeButton();
  // The e-mail is still blank, so this ends in a local message.
  page->_sendCode();
  drainEvents();
  EXPECT_EQ(page->error(), QStringLiteral("Enter your email first"));

  // The blanks around the address must not reach the panel: the code is looked up below under the
  // trimmed one.
  page->field(QStringLiteral("authEmail"))->setText(QStringLiteral(" new@x.test "));
  // Holding the answer keeps the page in its sending state long enough to look at the button; the
  // journal already lists the request meanwhile.
  panel.addFault({.route = "auth/email-code", .times = 1, .hold = true});
  button->click();
  ASSERT_TRUE(pumpUntil([&] { return !panel.journal("auth/email-code").empty(); }));
  EXPECT_EQ(button->text(), QStringLiteral("发送中…"));
  EXPECT_FALSE(button->isEnabled());
  panel.releaseHeld();
  ASSERT_TRUE(pumpUntil([&] { return !page->sending(); }));
  EXPECT_EQ(page->error(), QString());
  EXPECT_FALSE(panel.emailCode("new@x.test").empty());
  EXPECT_EQ(snack(*page), QStringLiteral("Code sent. Check your email."));

  // The first label is taken before the clock moves, so the index is the number of seconds gone: 0
  // reads 60, 1 reads 59, 59 reads 1, and 60 is the plain label again.
  QStringList labels{button->text()};
  for (int i = 0; i < 60; ++i) {
    advance(Millis(1000));
    drainEvents();
    labels.append(button->text());
    // Step i ends after i + 1 seconds. At i = 58, 59 seconds are gone and the button must still be
    // off; the step at i = 59 completes the minute and turns it on.
    if (i < 59) {
      EXPECT_FALSE(button->isEnabled()) << i;
    }
  }
  EXPECT_EQ(labels.first(), QStringLiteral("60 秒"));
  EXPECT_EQ(labels.at(1), QStringLiteral("59 秒"));
  EXPECT_EQ(labels.at(59), QStringLiteral("1 秒"));
  EXPECT_EQ(labels.last(), QStringLiteral("发送验证码"));
  EXPECT_TRUE(button->isEnabled());

  // A refusal shows the panel's text and starts nothing.
  panel.addFault({.route = "auth/email-code", .times = 1, .status = 400, .body = panel::json{{"message", "太频繁"}}});
  button->click();
  // Not sending is also true before the click takes effect, so the wait asks for the error text
  // too, which the successful send had left empty.
  ASSERT_TRUE(pumpUntil([&] { return !page->sending() && !page->error().isEmpty(); }));
  EXPECT_EQ(page->error(), QStringLiteral("太频繁"));
  EXPECT_EQ(page->cooldown(), 0);
  EXPECT_TRUE(button->isEnabled());
}

// The keyboard's road through the reset form as the sign-in screen opens it,
// keys sent where the focus is, as a user's are: the e-mail, the code asked
// for by a click and by Space on the send-code button (each time the
// keyboard moves on to the code field, the next to fill), the code, the new
// password twice, and Enter.
TEST_F(AuthPageTest, TheResetFormFillsFromTheKeyboard) {
  QWidget window;
  window.resize(360, 640);
  window.show();
  // Keys sent to the focus need an active window; without one there may be no focus widget to
  // receive them.
  QApplication::setActiveWindow(&window);
  std::optional<OverlayRoute::Outcome> outcome;
  // The window and the outcome go in as parameters, which the coroutine keeps in its own frame.
  // Captures would live in the temporary lambda and be gone when the coroutine resumes after its
  // first wait.
  spawn([](QWidget *w, std::optional<OverlayRoute::Outcome> *out) -> QCoro::Task<> {
    *out = co_await pushRoute(w, AuthPage::route(AuthMode::reset, {}));
  }(&window, &outcome));
  drainEvents();
  auto *page = window.findChild<AuthPage *>();
  ASSERT_NE(page, nullptr);
  QLineEdit *email = page->field(QStringLiteral("authEmail"))->edit();
  QLineEdit *code = page->field(QStringLiteral("authCode"))->edit();
  SendCodeButton *send = page->sendCodeButton();
  // Returns the widget that holds the focus after typing, so the caller can check where the keys
  // went as well as what they wrote.
  const auto typeInto = [&](const char *keys) {
    QTest::keyClicks(kFocused, QString::fromUtf8(keys));
    drainEvents();
    return QApplication::focusWidget();
  };

  QTest::mouseClick(email, Qt::LeftButton);
  EXPECT_EQ(typeInto(kEmail), email);
  EXPECT_EQ(email->text(), QString::fromUtf8(kEmail));
  QTest::mouseClick(send, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return page->cooldown() > 0; }));
  EXPECT_EQ(typeInto("1"), code) << "after a click on the send-code button";
  EXPECT_EQ(code->text(), QStringLiteral("1"));
  EXPECT_EQ(email->cursorPosition(), 0) << "the e-mail left shows from its start";
  // The whole cooldown has to pass, because the second send starts from the same button, which
  // stays off while it counts.
  advance(Millis(60'000));
  drainEvents();
  ASSERT_TRUE(send->isEnabled());

  // Removes the "1" typed above; the real code would otherwise be added to it.
  code->clear();
  email->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(kFocused, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), send);
  QTest::keyClick(kFocused, Qt::Key_Space);
  ASSERT_TRUE(pumpUntil([&] { return page->cooldown() > 0; }));
  // Read after the second send, so that the code typed is the latest one the panel gave out.
  const std::string sent = panel.emailCode(kEmail);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(typeInto(sent.c_str()), code) << "after Space on the send-code button";
  EXPECT_EQ(code->text(), q(sent));
  QTest::keyClick(kFocused, Qt::Key_Tab);
  EXPECT_EQ(typeInto("new horse 1"), page->field(QStringLiteral("authPassword"))->edit());
  QTest::keyClick(kFocused, Qt::Key_Tab);
  EXPECT_EQ(typeInto("new horse 1"), page->field(QStringLiteral("authRepeat"))->edit());
  QTest::keyClick(kFocused, Qt::Key_Return);
  // The outcome is written when pushRoute() returns, that is, once Enter has submitted the form
  // and the route has closed.
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcomeAs<QString>(*outcome), QString::fromUtf8(kEmail));
}

TEST_F(AuthPageTest, ASignUpWithATokenStoresTheLoginAndStaysBusyUntilItCloses) {
  auto page = makePage(AuthMode::register_);
  page->field(QStringLiteral("authEmail"))->setText(QStringLiteral("new@x.test"));
  page->_sendCode();
  ASSERT_TRUE(pumpUntil([&] { return !panel.emailCode("new@x.test").empty(); }));
  // Eight characters with a blank inside; the journal check below compares it exactly, so the
  // blank must survive the form.
  const QString pw = QStringLiteral("eight ch");
  fill(*page, {QStringLiteral(" new@x.test "), q(panel.emailCode("new@x.test")), pw, pw, QString()});
  // Holds the page between the accepted sign-up and its closing, the stretch in which a second
  // submit could send another sign-up.
  panel.addFault({.route = "me/subscription", .times = 1, .hold = true});
  page->submitButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return !panel.journal("me/subscription").empty(); }));
  // The account exists now; more taps and Enter send nothing.
  EXPECT_TRUE(page->busy());
  page->submitButton()->click();
  QTest::keyClick(page->field(QStringLiteral("authRepeat"))->edit(), Qt::Key_Return);
  page->_submit();
  drainEvents();
  panel.releaseHeld();
  ASSERT_TRUE(pumpUntil([&] { return popped; }));
  EXPECT_EQ(result, AuthPage::kRegisteredLoggedIn);
  // The first try may be refused for its proof of work; one sign-up is accepted.
  size_t accepted = 0;
  // Refused tries are in the journal as well, so only status 200 is counted: one refusal and one
  // success make two entries but one sign-up. The last entry is then the accepted one, whose
  // password is checked below.
  for (const auto &e : panel.journal("auth/signup")) accepted += e.status == 200 ? 1 : 0;
  EXPECT_EQ(accepted, 1u);
  EXPECT_LE(panel.journal("auth/signup").size(), 2u);
  EXPECT_EQ(panel.journal("auth/signup").back().field("password"), pw.toStdString());
  EXPECT_EQ(storedEmail(), QStringLiteral("new@x.test"));
  EXPECT_FALSE(storedToken().isEmpty());
  EXPECT_TRUE(storedSession().has_value());
}

TEST_F(AuthPageTest, OtherSubmitOutcomes) {
  editSite([](panel::SiteSettings &s) {
    s.emailCode = false;
    // The sign-up succeeds but its answer signs nobody in, so the page has to close with the
    // e-mail instead of kRegisteredLoggedIn.
    s.signupSignsIn = false;
  });
  // Set by hand so that a new page knows at once that no code is needed and doesn't refuse the
  // submit locally while the settings are on their way.
  GuestConfig::lastKnown() = GuestConfig{.emailCodeRequired = false};
  const QString pw = QStringLiteral("password9");
  {
    SCOPED_TRACE("a panel refusal keeps the page and its fields");
    auto page = makePage(AuthMode::register_);
    // This account already exists on the panel, which is what brings about the refusal.
    fill(*page, {q(kEmail), QString(), pw, pw, QStringLiteral("inv")});
    page->_submit();
    ASSERT_TRUE(pumpUntil([&] { return !page->busy(); }));
    EXPECT_EQ(page->error(), QStringLiteral("邮箱已在系统中存在"));
    EXPECT_FALSE(popped);
    EXPECT_EQ(page->form().invite, QStringLiteral("inv"));
    EXPECT_EQ(page->form().password, pw);
  }
  {
    SCOPED_TRACE("a sign-up without a token closes with the e-mail");
    auto page = makePage(AuthMode::register_);
    fill(*page, {QStringLiteral(" fresh@x.test"), QString(), pw, pw, QString()});
    QTest::keyClick(page->field(QStringLiteral("authInvite"))->edit(), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return popped; }));
    EXPECT_EQ(result, QStringLiteral("fresh@x.test"));
    EXPECT_EQ(snack(*page), QStringLiteral("You're registered. Please log in."));
    EXPECT_TRUE(storedToken().isEmpty());
  }
  {
    SCOPED_TRACE("a reset closes with the e-mail");
    // Still true from the block above; left so, the wait for the reset to close would end at once.
    popped = false;
    auto page = makePage(AuthMode::reset);
    page->field(QStringLiteral("authEmail"))->setText(q(kEmail));
    page->_sendCode();
    ASSERT_TRUE(pumpUntil([&] { return !panel.emailCode(kEmail).empty(); }));
    fill(*page, {q(kEmail), q(panel.emailCode(kEmail)), pw, pw, QString()});
    page->_submit();
    ASSERT_TRUE(pumpUntil([&] { return popped; }));
    EXPECT_EQ(result, q(kEmail));
    EXPECT_EQ(snack(*page), QStringLiteral("Password reset. Log in with your new password."));
    // Looks at the panel's own account, so the check covers the changed password and not merely
    // the page's message.
    EXPECT_EQ(panel.state().account(kEmail)->password, pw.toStdString());
  }
}

TEST_F(AuthPageTest, APageClosedDuringTheSignUpStoresNothing) {
  GuestConfig::lastKnown() = GuestConfig{.emailCodeRequired = false};
  // Without proof of work the first sign-up is the one that makes the account. A refused first try
  // would use up the fault's single hold, and the accepted answer would not be held. The
  // callback's 0 is a placeholder result.
  panel.edit([](panel::State &s) {
    s.site.emailCode = false;
    s.pow.required = false;
    return 0;
  });
  panel.addFault({.route = "auth/signup", .times = 1, .hold = true});
  auto page = makePage(AuthMode::register_);
  const QString pw = QStringLiteral("password9");
  fill(*page, {QStringLiteral("late@x.test"), QString(), pw, pw, QString()});
  page->_submit();
  // The panel makes the account, then holds its answer.
  ASSERT_TRUE(pumpUntil([&] { return panel.state().account("late@x.test") != nullptr; }));
  // Destroyed while its request is still open, so the answer released next finds no page.
  page.reset();
  panel.releaseHeld();
  pumpUntil(
      [this] { return !panel.journal("auth/signup").empty() && panel.journal("auth/signup").back().status == 200; });
  // The condition can't come true, so this simply pumps for 300 ms and gives a late store or
  // callback time to show itself before the checks that nothing happened.
  pumpUntil([] { return false; }, Millis(300));
  EXPECT_TRUE(storedToken().isEmpty());
  EXPECT_FALSE(popped);
}

}  // namespace
}  // namespace quillon::testkit
