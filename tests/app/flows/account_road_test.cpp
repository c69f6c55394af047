// One account on screen at a time, in one process: the root view at the
// panel stand-in, a sign-in and a sign-up in flight together and answered in
// either order, a logout in between, a late sign-in over a shell whose
// tunnel is up. Whatever order they finish in, what the user did last stands:
// a sign-in whose screen the user left stores and shows nothing, and every
// page, the controller's nodes and the stored login name the account shown.
// And the demonstration's own sign-in happens once: after a logout the
// sign-in screen waits for the user.
#include "flows_fixture.h"

#include "account/logout_flow.h"
#include "app_shell.h"
#include "auth_page.h"
#include "home/home_cards.h"
#include "home/home_parts_model.h"
#include "home_page.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "plans_page.h"
#include "services/vpn_controller.h"
#include "settings_page.h"
#include "subscription_page.h"
#include "ui/auth_form.h"
#include "ui/controls.h"
#include "ui/page_turn.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::Pending;
using namespace Qt::StringLiterals;

// What an account is, as every page should show it.
struct Account {
  QString email;
  QString homePlan;  // the home screen's subscription card
  QString subPlan;   // the subscription page's traffic card
  QStringList nodes;
  qint64 planId = 0;
};

class AccountRoad : public testkit::FlowTest {
 protected:
  AccountRoad() {
    LogoutFlow::resetForTesting();
    LoginScreen::resetDemoSignInForTesting();
    GuestConfig::lastKnown().reset();
    PageTurnSwitcher::setInTestForTesting(true);
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    panel.edit([](panel::State &s) {
      s.site.emailCode = false;
      s.pow.required = false;
      return 0;
    });
    finish(Store::clearAuth());
    window.resize(1100, 720);
    localeNotifier().setValue(AppLocale::parse(QStringLiteral("en")));  // the root view's language
  }
  ~AccountRoad() override {
    qunsetenv("QUILLON_DEMO_SIGN_IN");
    qunsetenv("QUILLON_DEMO_EMAIL");
    qunsetenv("QUILLON_DEMO_PASSWORD");
    delete app;
    drainEvents();
    localeNotifier().setValue(std::nullopt);
    GuestConfig::lastKnown().reset();
    LoginScreen::resetDemoSignInForTesting();
    VpnController::setClockMeasureForTesting(nullptr);
    PageTurnSwitcher::setInTestForTesting(std::nullopt);
    LogoutFlow::resetForTesting();
  }

  void openApp() {
    app = appInWindow();
    drainEvents();
  }

  template <typename P>
  P *waitPage() {
    P *p = nullptr;
    waitFor([&] {
      pass(Millis(20), Millis(20));
      return (p = qobject_cast<P *>(app->gate()->page())) != nullptr;
    });
    return p;
  }
  // Types into the sign-in form and taps Log in.
  static void logIn(LoginScreen *login, const char *email, const char *password) {
    login->emailEdit()->setText(QString::fromUtf8(email));
    login->passwordEdit()->setText(QString::fromUtf8(password));
    login->loginButton()->click();
  }
  // Opens Create account from the sign-in screen and fills it in.
  AuthPage *fillSignUp(LoginScreen *login, const char *email, const char *password) {
    login->registerLink()->click();
    auto *page = waitTop<AuthPage>(QStringLiteral("authPage"));
    if (page == nullptr) return nullptr;
    // Until the panel's sign-up settings arrive the form asks for an e-mail
    // code, as a user would see it; this panel asks for none.
    if (!waitFor([&] { return !page->needsCode(); })) return nullptr;
    page->field(QStringLiteral("authEmail"))->setText(QString::fromUtf8(email));
    page->field(QStringLiteral("authPassword"))->setText(QString::fromUtf8(password));
    page->field(QStringLiteral("authRepeat"))->setText(QString::fromUtf8(password));
    return page;
  }
  // A sign-in of the account with a plan held at the panel, then a sign-up of
  // a new account on the page over it, answered: its shell, settled.
  MainShell *signUpWhileASignInWaits() {
    openApp();
    LoginScreen *login = waitPage<LoginScreen>();
    if (login == nullptr) return nullptr;
    panel.addFault({.route = "auth/signin", .times = 1, .hold = true});
    logIn(login, kEmail, "password1");
    if (!heldAt("auth/signin")) return nullptr;
    AuthPage *signUp = fillSignUp(login, "new@x.test", kNewPassword);
    if (signUp == nullptr) return nullptr;
    signUp->submitButton()->click();
    return settledShell(registered());
  }
  // Log out in Settings, confirmed: the sign-in screen that follows.
  LoginScreen *logOut(MainShell *shell) {
    shell->goTab(5);
    auto *settings = qobject_cast<SettingsPage *>(shell->page(5));
    if (settings == nullptr) return nullptr;
    spawn(settings->logout());
    choose(L()->meLogoutAction());
    return waitPage<LoginScreen>();
  }
  // The held sign-in's answer reached the screen that is gone.
  bool lateSignInLanded() {
    return waitFor([&] {
      pass(Millis(20), Millis(20));
      return countLines(QStringLiteral("这次登录不保存")) == 1;
    });
  }
  bool heldAt(const char *route) {
    return waitFor([&] {
      for (const auto &e : panel.journal(route))
        if (e.outcome == "held") return true;
      return false;
    });
  }
  // Lets virtual time and the sockets run until the gate rests on a shell
  // that has settled on `want`: its nodes loaded, its pages' loads answered.
  MainShell *settledShell(const Account &want) {
    MainShell *shell = nullptr;
    waitFor([&] {
      pass(Millis(50));
      shell = qobject_cast<MainShell *>(app->gate()->page());
      if (shell == nullptr || app->gate()->following()) return false;
      VpnController *vpn = shell->controller();
      if (shell->email() != want.email || !vpn->session || vpn->nodesLoad || names(vpn->nodes) != want.nodes)
        return false;
      // The pages a user would look at next, once the account is in.
      for (int tab : {2, 3, 0}) shell->goTab(tab);
      auto *sub = qobject_cast<SubscriptionPage *>(shell->page(2));
      return sub && !sub->isLoading() && sub->session() && sub->userInfo();
    });
    return shell;
  }
  static QStringList names(const QList<ProxyNode> &nodes) {
    QStringList out;
    for (const ProxyNode &n : nodes) out.append(n.name);
    return out;
  }
  QString storedEmail() { return finish(Store::getEmail()); }
  // The panel account the stored login token belongs to.
  QString storedTokensAccount() {
    const QString stored = finish(Store::getToken());
    panel::State s = panel.state();
    const panel::Account *a = s.accountByToken(stored.toStdString());
    return a ? q(a->email) : QString();
  }

  // Every page of the shell, the controller and the store name `want`.
  void expectShows(MainShell *shell, const Account &want) {
    ASSERT_NE(shell, nullptr) << "no shell of " << want.email.toStdString();
    EXPECT_EQ(shell->accountEpoch(), Store::accountEpoch());
    EXPECT_EQ(storedEmail(), want.email);
    EXPECT_EQ(storedTokensAccount(), want.email);
    EXPECT_EQ(shell->email(), want.email);  // the side navigation's account entry
    VpnController *vpn = shell->controller();
    EXPECT_EQ(names(vpn->nodes), want.nodes);
    ASSERT_TRUE(vpn->session);
    EXPECT_EQ(vpn->session->planId.value_or(0), want.planId);

    auto *home = qobject_cast<HomePage *>(shell->page(0));
    ASSERT_NE(home, nullptr);
    const HomeSubCardModel card = home->parts().sub->model();
    EXPECT_EQ(card.planTitle, want.homePlan);
    EXPECT_EQ(card.serverCount, want.nodes.size());

    auto *sub = qobject_cast<SubscriptionPage *>(shell->page(2));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->displayEmail(), want.email);
    const TrafficCardModel traffic = sub->trafficModel();
    EXPECT_EQ(traffic.plan, want.subPlan);
    EXPECT_EQ(traffic.servers, L()->subServerCountValue(static_cast<int>(want.nodes.size())));
    EXPECT_EQ(sub->planId(), want.planId);

    auto *plans = qobject_cast<PlansPage *>(shell->page(3));
    ASSERT_NE(plans, nullptr);
    EXPECT_EQ(plans->highlightPlanId(), want.planId);
  }

  Account signedIn() const {
    return {q(kEmail), QStringLiteral("Basic"), QStringLiteral("Basic"), {u"A"_s, u"B b"_s, u"C"_s}, 1};
  }
  static Account registered() { return {QStringLiteral("new@x.test"), L()->homeNoPlanYet(), L()->mePlanNone(), {}, 0}; }
  static constexpr const char *kNewPassword = "new-pass-9";

  QuillonApp *app = nullptr;
};

// The sign-up answered first: its account's shell. The sign-in answered
// afterwards belongs to a screen the user left for the registration: it
// stores nothing and shows nothing.
TEST_F(AccountRoad, TheSignUpAnsweredFirstThenTheSignIn) {
  MainShell *shell = signUpWhileASignInWaits();
  expectShows(shell, registered());

  panel.releaseHeld();
  ASSERT_TRUE(lateSignInLanded());
  pass(Millis(3000));
  EXPECT_EQ(app->gate()->page(), shell);
  expectShows(shell, registered());
  EXPECT_EQ(top(), nullptr);
}

// The sign-in answered first: its shell; the registration page went with the
// sign-in screen, so the sign-up answered afterwards stores nothing.
TEST_F(AccountRoad, TheSignInAnsweredFirstThenTheSignUp) {
  openApp();
  LoginScreen *login = waitPage<LoginScreen>();
  ASSERT_NE(login, nullptr);
  panel.addFault({.route = "auth/signup", .times = 1, .hold = true});
  AuthPage *signUp = fillSignUp(login, "new@x.test", kNewPassword);
  ASSERT_NE(signUp, nullptr);
  signUp->submitButton()->click();
  ASSERT_TRUE(heldAt("auth/signup"));
  logIn(login, kEmail, "password1");  // the screen under the page, as it was before the page opened

  MainShell *shell = settledShell(signedIn());
  expectShows(shell, signedIn());
  EXPECT_EQ(top(), nullptr);  // the registration page closed with the sign-in screen

  ASSERT_NE(panel.state().account("new@x.test"), nullptr);  // made before its answer was held
  panel.releaseHeld();
  pass(Millis(3000));
  EXPECT_EQ(app->gate()->page(), shell);
  expectShows(shell, signedIn());
}

// A logout in between: the sign-up's account is shown and logged out of; the
// sign-in answered then lands on nothing: the new sign-in screen stays as the
// user left it, and no login is stored.
TEST_F(AccountRoad, ASignInThatLandsAfterALogoutOfTheSignUpsAccount) {
  MainShell *shell = signUpWhileASignInWaits();
  expectShows(shell, registered());
  LoginScreen *login = logOut(shell);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(finish(Store::getToken()), QString());

  panel.releaseHeld();
  ASSERT_TRUE(lateSignInLanded());
  pass(Millis(3000));
  EXPECT_EQ(app->gate()->page(), login);
  EXPECT_EQ(finish(Store::getToken()), QString());
  EXPECT_EQ(storedEmail(), QString());
  EXPECT_FALSE(login->busy());
  EXPECT_EQ(login->error(), QString());
}

// A late sign-in over a shell whose tunnel is up: the shell, its account and
// its tunnel stay as they are.
TEST_F(AccountRoad, ALateSignInOverAShellWithATunnelUp) {
  MainShell *shell = signUpWhileASignInWaits();
  ASSERT_NE(shell, nullptr);
  // The new account buys a plan with one server and connects through it.
  panel.edit([](panel::State &s) {
    panel::Account *a = s.account("new@x.test");
    a->planId = 2;
    a->transferEnable = 100LL << 30;
    a->expiredAt = s.now() + 30 * 86400;
    a->links = {"trojan://p@127.0.0.1:9#Z"};
    return 0;
  });
  VpnController *vpn = shell->controller();
  ASSERT_TRUE(finish(vpn->loadNodes(true)));
  Pending<ConnectResult> connect(vpn->connect());
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return connect.done() && tunnel.mineUp() && vpn->connected();
  }));
  ASSERT_EQ(tunnel.tags(), QStringList{QStringLiteral("Z")});

  panel.releaseHeld();
  ASSERT_TRUE(lateSignInLanded());
  pass(Millis(3000));
  EXPECT_EQ(app->gate()->page(), shell);
  EXPECT_EQ(shell->email(), QStringLiteral("new@x.test"));
  EXPECT_EQ(storedTokensAccount(), QStringLiteral("new@x.test"));
  EXPECT_TRUE(tunnel.mineUp());
  EXPECT_EQ(host.callCount(host::kVpnChannel, host::vpn::stop), 0);
  EXPECT_TRUE(vpn->connected());
}

// The demonstration signs in by itself once; after the user's logout the
// sign-in screen stays, empty, for a sign-in, sign-up or reset by hand.
TEST_F(AccountRoad, TheDemonstrationSignsInByItselfOnlyOnce) {
  qputenv("QUILLON_DEMO_SIGN_IN", "1");
  qputenv("QUILLON_DEMO_EMAIL", kEmail);
  qputenv("QUILLON_DEMO_PASSWORD", "password1");
  openApp();
  MainShell *shell = settledShell(signedIn());
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);

  LoginScreen *login = logOut(shell);
  ASSERT_NE(login, nullptr);
  pass(Millis(60000), Millis(500));
  EXPECT_EQ(app->gate()->page(), login);
  EXPECT_EQ(panel.journal("auth/signin").size(), 1u);
  EXPECT_EQ(login->emailEdit()->text(), QString());
  EXPECT_EQ(login->passwordEdit()->text(), QString());
  EXPECT_EQ(finish(Store::getToken()), QString());
}

}  // namespace
}  // namespace quillon
