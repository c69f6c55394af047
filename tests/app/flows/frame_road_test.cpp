// The frame end to end in one process: the root view on the sign-in gate, a
// sign-in through the real request at the panel stand-in, the shell and its
// tabs, a connected tunnel, then a login the panel revokes: the tunnel stops
// and the gate shows the sign-in screen again.
#include "flows_fixture.h"

#include "account/logout_flow.h"
#include "app_shell.h"
#include "services/vpn_controller.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "ui/auth_form.h"
#include "ui/glass_dialog.h"
#include "ui/page_turn.h"
#include "ui/text.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::Pending;

class FrameRoad : public testkit::FlowTest {
 protected:
  FrameRoad() {
    LogoutFlow::resetForTesting();
    PageTurnSwitcher::setInTestForTesting(true);
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    finish(Store::clearAuth());
  }
  ~FrameRoad() override {
    delete app;
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
    PageTurnSwitcher::setInTestForTesting(std::nullopt);
    LogoutFlow::resetForTesting();
  }

  // The app in the window on the panel's base, at its sign-in screen.
  LoginScreen *startApp() {
    window.resize(1100, 720);
    app = appInWindow();
    drainEvents();
    return pageAs<LoginScreen>();
  }
  // Signs in with the account's e-mail and password.
  static void signIn(LoginScreen *login) {
    login->emailEdit()->setText(q(kEmail));
    login->passwordEdit()->setText(QStringLiteral("password1"));
    login->loginButton()->click();
  }

  QWidget *page() { return app->gate()->page(); }
  template <typename P>
  P *pageAs() {
    P *p = nullptr;
    waitFor([&] { return (p = qobject_cast<P *>(page())) != nullptr; });
    return p;
  }

  QuillonApp *app = nullptr;
};

TEST_F(FrameRoad, SignInTabsAndALostLoginUnderATunnel) {
  // The gate reads no token: the sign-in screen, which signs in at the panel.
  auto *login = startApp();
  ASSERT_NE(login, nullptr);
  signIn(login);
  ASSERT_TRUE(waitFor([&] { return pageAs<MainShell>() != nullptr; }));
  EXPECT_EQ(hits("auth/signin"), 1u);

  auto *shell = pageAs<MainShell>();
  ASSERT_NE(shell, nullptr);
  EXPECT_FALSE(shell->narrow());
  for (int tab = 1; tab < MainShell::kTabs; ++tab) {
    shell->goTab(tab);
    EXPECT_NE(shell->page(tab), nullptr) << tab;
  }
  shell->goTab(0);

  // The shell's controller loads the account's nodes and connects.
  VpnController *vpn = shell->controller();
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return !vpn->nodes.isEmpty();
  }));
  Pending<ConnectResult> connect(vpn->connect());
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return connect.done() && tunnel.mineUp();
  }));

  // The panel forgets the login; the next request with it comes back 401.
  panel.revokeTokens(kEmail);
  Pending<std::optional<AirportSession>> refresh(SubscriptionRefresh::now());
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return qobject_cast<LoginScreen *>(page()) != nullptr;
  }));
  EXPECT_FALSE(tunnel.up());
  EXPECT_EQ(finish(Store::getToken()), QString());
  // The new sign-in screen took the mark and says why the user is back.
  EXPECT_FALSE(LogoutFlow::expiredNotice());
  EXPECT_EQ(qobject_cast<LoginScreen *>(page())->error(), L()->authSessionExpired());
  EXPECT_FALSE(AuthLost::flagged());
  EXPECT_EQ(top(), nullptr);
}

// A page that says 401 on every road (a proxy in front of both bases, and the
// web view's page behind it too) is no lost login: after a refresh the shell
// stays, and the login, the session and the node list stay on disk. The
// panel's own 401 then logs out.
TEST_F(FrameRoad, A401PageOnEveryRoadLogsNobodyOut) {
  auto *login = startApp();
  ASSERT_NE(login, nullptr);
  signIn(login);
  ASSERT_TRUE(waitFor([&] { return pageAs<MainShell>() != nullptr; }));
  VpnController *vpn = pageAs<MainShell>()->controller();
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return !vpn->nodes.isEmpty();
  }));
  ASSERT_FALSE(finish(Store::getNodes()).isEmpty());
  panel.addBase("b");
  gw().setBases({base, q(panel.baseUrl("b"))});
  testkit::RecordingPort view;
  view.answer = std::pair{401, QStringLiteral("<html><head><title>401 Authorization Required</title></head></html>")};
  QObject layer;
  QObject::connect(&gw().webFallback, &WebFallbackSignal::changed, &layer, [&](bool on) {
    if (on) {
      gw().bind(&view, base);
      gw().markReady();
    }
  });
  panel.addFault({.route = "api", .status = 401, .body = "<html><body><h1>401 Unauthorized</h1></body></html>"});

  Pending<std::optional<AirportSession>> refresh(SubscriptionRefresh::now());
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return refresh.done();
  }));
  EXPECT_FALSE(refresh.get().has_value());
  EXPECT_GE(hits("me/subscription"), 2u);  // both bases
  EXPECT_GE(view.scripts.size(), 1);        // and the page
  pass(Millis(2000));
  EXPECT_NE(qobject_cast<MainShell *>(page()), nullptr);
  EXPECT_EQ(AuthLost::signal().value(), 0);
  EXPECT_FALSE(finish(Store::getToken()).isEmpty());
  EXPECT_TRUE(finish(Store::getSession()));
  EXPECT_FALSE(finish(Store::getNodes()).isEmpty());

  panel.clearFaults();
  panel.revokeTokens(kEmail);
  Pending<std::optional<AirportSession>> again(SubscriptionRefresh::now());
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return qobject_cast<LoginScreen *>(page()) != nullptr;
  }));
  EXPECT_EQ(finish(Store::getToken()), QString());
  EXPECT_TRUE(finish(Store::getNodes()).isEmpty());
  gw().releaseWeb(&view);
}

// A sign-in that reaches no base shows the status and the kind of failure;
// the engine's own words (addresses, ports, library texts) stay in the log.
TEST_F(FrameRoad, ASignInThatReachesNoBaseShowsNoEngineText) {
  auto *login = startApp();
  ASSERT_NE(login, nullptr);
  panel.updateKnobs("", [](panel::Knobs &k) { k.down = true; });
  signIn(login);
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(100));
    return !login->error().isEmpty();
  }));
  EXPECT_EQ(login->error(), L()->authErrLoginFailed(0, QStringLiteral("io-ERR(第2次) 连不上服务器")));
  const QString port = QString::number(panel.bases().front().port);
  EXPECT_FALSE(login->error().contains(port)) << login->error().toStdString();
  EXPECT_TRUE(std::any_of(diagLog.begin(), diagLog.end(), [&](const QString &line) {
    return line.startsWith(u"网关: io-ERR") && line.contains(port);
  }));
  panel.updateKnobs("", [](panel::Knobs &k) { k.down = false; });
}

// A subscription update that brings no nodes says why: a plan that has ended,
// an account whose list is empty, or the network, each with its own text
// (and never the network's for the first two).
TEST_F(FrameRoad, AnUpdateWithoutNodesSaysWhy) {
  auto *login = startApp();
  ASSERT_NE(login, nullptr);
  signIn(login);
  auto *shell = pageAs<MainShell>();
  ASSERT_NE(shell, nullptr);
  VpnController *vpn = shell->controller();
  ASSERT_TRUE(waitFor([&] {
    pass(Millis(50));
    return vpn->nodes.size() == 3;
  }));

  // The texts of the dialog the update ends with, once it is up.
  const auto updateSays = [&]() -> QStringList {
    QWidget *chip = nullptr;
    waitFor([&] {
      pass(Millis(50));
      if (OverlayRoute *r = top(); r && r->findChild<QWidget *>(QStringLiteral("planAlertDialog"))) r->dismiss();
      chip = shell->findChild<QWidget *>(QStringLiteral("update-sub-chip"));
      return chip != nullptr && chip->isVisible() && chip->isEnabled() && !vpn->refreshingSub;
    });
    if (chip == nullptr) return {};
    QTest::mouseClick(chip, Qt::LeftButton, {}, chip->rect().center());
    QStringList texts;
    waitFor([&] {
      pass(Millis(200));
      OverlayRoute *r = top();
      if (r == nullptr || r->findChildren<GlassDialogAction *>().isEmpty()) return false;
      if (r->findChild<QWidget *>(QStringLiteral("planAlertDialog")) != nullptr) {
        r->dismiss();  // the plan reminder that a fresh session may bring
        return false;
      }
      for (TextView *t : r->findChildren<TextView *>()) texts << t->text();
      return true;
    });
    if (OverlayRoute *r = top()) r->dismiss();
    drainEvents();
    return texts;
  };

  // The plan expired: the panel sends an empty subscription.
  panel.edit([](panel::State &s) { s.account(kEmail)->expiredAt = s.now() - 86400; });
  QStringList said = updateSays();
  EXPECT_TRUE(said.contains(L()->homeSubNoPlanBody())) << said.join(u" | ").toStdString();
  EXPECT_FALSE(said.contains(L()->homeSubUpdateFailedBody()));

  // A plan in order whose list is empty.
  panel.edit([](panel::State &s) {
    s.account(kEmail)->expiredAt = s.now() + 10 * 86400;
    s.account(kEmail)->links.clear();
  });
  said = updateSays();
  EXPECT_TRUE(said.contains(L()->homeAccountNoServersBody())) << said.join(u" | ").toStdString();
  EXPECT_FALSE(said.contains(L()->homeSubUpdateFailedBody()));

  // A download that stalls: the network.
  panel.edit([this](panel::State &s) {
    for (const std::string &link : links) s.account(kEmail)->links.push_back(link);
  });
  panel.addFault({.route = "sub", .hang = true});
  said = updateSays();
  EXPECT_TRUE(said.contains(L()->homeSubUpdateFailedBody())) << said.join(u" | ").toStdString();
  EXPECT_EQ(vpn->nodes.size(), 3);
  panel.clearFaults();

  // A compressed bomb (10 kB that unpack to 10 MB): the download failed, not the account.
  panel.addFault({.route = "sub", .status = 200, .zeroBytes = 10'000'000, .gzip = true});
  said = updateSays();
  EXPECT_TRUE(said.contains(L()->homeSubUpdateFailedBody())) << said.join(u" | ").toStdString();
  EXPECT_FALSE(said.contains(L()->homeAccountNoServersBody()));
  EXPECT_EQ(vpn->nodes.size(), 3);
  panel.clearFaults();
}

}  // namespace
}  // namespace quillon
