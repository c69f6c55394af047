// The main shell and the sign-in gate on virtual time with the fake host:
// lazily built pages, the tab tick, the entrance, the bottom bar and the side
// navigation, the lost-login listener, the gate's token read, its page turn
// and web layer, the locale; and the frame's pictures under build/screens/shell.
#include "kit_fixture.h"

#include "account/logout_flow.h"
#include "airport_api.h"
#include "airport_gateway.h"
#include "app_shell.h"
#include "core/heap.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "fake_tunnel.h"
#include "gated_prefs.h"
#include "home_page.h"
#include "l10n/loc.h"
#include "nodes_page.h"
#include "login_screen.h"
#include "plans_page.h"
#include "purchase_flow.h"
#include "services/macos_menubar.h"
#include "services/secure_box.h"
#include "services/vpn_controller.h"
#include "settings_page.h"
#include "home_page.h"
#include "store.h"
#include "store_fixture.h"
#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/ink.h"
#include "ui/navigator.h"
#include "ui/page_header.h"
#include "ui/page_turn.h"
#include "ui/side_nav.h"
#include "ui/surface_effect.h"
#include "ui/text.h"
#include "ui/toasts.h"
#include "webview/gateway_web_layer.h"
#include "laid_out.h"

#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QDir>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillon {
namespace {

using testkit::drainEvents;

BrandConfig panelBrand() {
  BrandConfig c;
  c.appName = QStringLiteral("Quillon");
  c.apiBases = {QStringLiteral("http://127.0.0.1:9")};
  return c;
}

class ShellTest : public testkit::KitTest {
 protected:
  ShellTest() {
    area = QStringLiteral("shell");
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    keychain.attach(host);
    AirportGateway::resetForTesting();
    AuthLost::resetForTesting();
    LogoutFlow::resetForTesting();
    MacMenuBar::resetForTesting();
    DiagLog::resetForTesting();
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    PageTurnSwitcher::setInTestForTesting(true);
    useLanguage(QStringLiteral("en"));
  }
  ~ShellTest() override {
    delete window;
    drainEvents();
    RootGate::setDepsForTesting(std::nullopt);
    GatewayWebLayer::setBuilder(nullptr);
    PageTurnSwitcher::setInTestForTesting(std::nullopt);
    VpnController::setClockMeasureForTesting(nullptr);
    localeNotifier().setValue(std::nullopt);
    setL(nullptr);
    AirportGateway::resetForTesting();
    AuthLost::resetForTesting();
    LogoutFlow::resetForTesting();
    Store::setBackend(nullptr);
    Store::resetForTesting();
    SecureBox::resetForTesting();
  }

  static void useLanguage(const QString &tag) {
    localeNotifier().setValue(AppLocale::parse(tag));
    setL(lookupAppLoc(AppLocale::parse(tag)));
  }

  MainShell *makeShell(int width = 1100) {
    window = new QWidget;
    window->resize(width, 720);
    auto *l = new QVBoxLayout(window);
    l->setContentsMargins(0, 0, 0, 0);
    shell = new MainShell(
        panelBrand(), [this] { ++loggedOut; }, window);
    l->addWidget(shell);
    window->show();
    drainEvents();
    advance(Millis(10));
    return shell;
  }

  // A gate whose token read answers `token` after `failures` failed reads.
  RootGate *makeGate(BrandConfig config, QString storedToken, int failures = 0, int width = 1100) {
    RootGate::Deps d;
    d.getToken = [this, storedToken, failures]() -> QCoro::Task<QString> {
      ++tokenReads;
      if (tokenReads <= failures) throw std::runtime_error("store locked");
      co_return storedToken;
    };
    d.forgetNativeSavedConfig = [this]() -> QCoro::Task<> {
      ++forgets;
      co_return;
    };
    d.checkPrefsFile = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("偏好文件检查: 无事"); };
    RootGate::setDepsForTesting(d);
    window = new QWidget;
    window->resize(width, 760);
    auto *l = new QVBoxLayout(window);
    l->setContentsMargins(0, 0, 0, 0);
    app = new QuillonApp(config, window);
    l->addWidget(app);
    window->show();
    drainEvents();
    return app->gate();
  }

  void settleFor(Millis d) {
    for (Millis t{0}; t < d; t += Millis(16)) {
      advance(Millis(16));
      drainEvents();
    }
  }

  // `w` in every palette as build/screens/shell/<name>-<palette>-<lang>.png.
  void shootLang(QWidget *w, const QString &name, const QString &lang) {
    const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + QStringLiteral("/shell");
    QDir().mkpath(dir);
    const AppPalette &before = kPalette();
    for (const AppPalette *p : allPalettes()) {
      paletteNotifier().setValue(*p);
      drainEvents();
      EXPECT_TRUE(picture(w).save(dir + u'/' + name + u'-' + p->id + u'-' + lang + QStringLiteral(".png")));
    }
    paletteNotifier().setValue(before);
  }

  std::shared_ptr<testkit::GatedPrefs> prefs = std::make_shared<testkit::GatedPrefs>();
  testkit::FakeKeychain keychain;
  testkit::FakeTunnel tunnel{host};
  QWidget *window = nullptr;
  MainShell *shell = nullptr;
  QuillonApp *app = nullptr;
  int loggedOut = 0;
  int tokenReads = 0;
  int forgets = 0;
};

// Only Home is built at start; a page is built on its first visit and kept.
TEST_F(ShellTest, PagesAreBuiltOnFirstVisitAndKept) {
  makeShell();
  EXPECT_NE(shell->page(0), nullptr);
  for (int t = 1; t < MainShell::kTabs; ++t) EXPECT_EQ(shell->page(t), nullptr) << t;
  shell->goTab(1);
  QWidget *nodes = shell->page(1);
  ASSERT_NE(nodes, nullptr);
  EXPECT_NE(qobject_cast<NodesPage *>(nodes), nullptr);
  shell->goTab(0);
  shell->goTab(1);
  EXPECT_EQ(shell->page(1), nodes);
  EXPECT_EQ(shell->page(2), nullptr);
}

// Entering Subscription from another tab raises the tick once; pressing it
// again while shown does not.
TEST_F(ShellTest, TheSubscriptionTickCountsEntriesFromOtherTabs) {
  makeShell(700);
  IntNotifier *tick = shell->subTick();
  shell->navBar()->button(2)->click();
  EXPECT_EQ(tick->value(), 1);
  shell->navBar()->button(2)->click();
  EXPECT_EQ(tick->value(), 1);
  shell->goTab(3);
  shell->goTab(2);
  EXPECT_EQ(tick->value(), 2);
}

// The page area fades in over 200 ms of a tab change, at once with reduced motion.
TEST_F(ShellTest, TheEntranceAndReducedMotion) {
  makeShell();
  EXPECT_EQ(shell->pageFade(), 1.0);  // the first page shows without an entrance
  shell->goTab(1);
  EXPECT_LT(shell->pageFade(), 0.1);
  settleFor(Millis(100));
  EXPECT_GT(shell->pageFade(), 0.1);
  EXPECT_LT(shell->pageFade(), 1.0);
  settleFor(Millis(120));
  EXPECT_EQ(shell->pageFade(), 1.0);
  EXPECT_TRUE(shell->entrance()->isRunning());  // the cards' entrance runs on to 720 ms

  desktop.setAnimationsDisabled(true);
  shell->goTab(2);
  EXPECT_EQ(shell->pageFade(), 1.0);
  EXPECT_FALSE(shell->entrance()->isRunning());
}

// Narrow: the page area runs to the window's bottom beneath the bottom bar,
// which the pages clear themselves: a toast stands 74 px above the bottom.
TEST_F(ShellTest, TheNarrowPageAreaRunsBeneathTheBottomBar) {
  for (const int width : {400, 700}) {
    makeShell(width);
    shell->goTab(3);
    settleFor(Millis(50));
    for (const int tab : {0, 3}) {
      QWidget *page = shell->page(tab);
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->mapTo(shell, QPoint(0, page->height())).y(), shell->height()) << width << " tab " << tab;
    }
    GlassNavBar *bar = shell->navBar();
    EXPECT_EQ(bar->geometry().bottom() + 1, shell->height()) << width;
    EXPECT_EQ(bar->height(), GlassNavBar::kRowHeight + 1) << width;
    auto *plans = qobject_cast<PlansPage *>(shell->page(3));
    ASSERT_NE(plans, nullptr);
    plans->toasts()->show(QStringLiteral("Saved"), ToastKind::info);
    drainEvents();
    auto *toast = window->findChild<ToastBar *>();
    ASSERT_NE(toast, nullptr);
    ASSERT_TRUE(toast->isVisible());
    // The toast stands over the window's routes, outside the shell.
    EXPECT_EQ(toast->mapToGlobal(QPoint(0, toast->height())).y() - shell->mapToGlobal(QPoint(0, 0)).y(),
              shell->height() - 74)
        << width;
    delete window;
    window = nullptr;
    drainEvents();
  }
}

// The bottom bar keeps its whole row in the window on every tab, from the
// window's smallest width. Its labels share one size: they shrink together
// to fit, down to the least text size, and past it a label is cut with "…"
// and offered whole in its tooltip and accessible name. Its focus rings stay
// inside the row.
TEST_F(ShellTest, TheBottomBarIsWholeAndItsLabelsShareOneSize) {
  struct Case {
    const char *lang;
    int width;
    QString cut;  // the label cut with "…", if any
  };
  const QString subscription = QStringLiteral("サブスクリプション");
  const std::vector<Case> cases = {
      {"en", 360, {}}, {"ru", 360, {}}, {"de", 360, {}},           {"es", 360, {}},
      {"zh", 360, {}}, {"de", 400, {}}, {"ja", 360, subscription}, {"ja", 400, subscription},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
    useLanguage(QString::fromLatin1(c.lang));
    window = new QWidget;
    window->resize(c.width, 640);
    auto *l = new QVBoxLayout(window);
    l->setContentsMargins(0, 0, 0, 0);
    shell = new MainShell(
        panelBrand(), [] {}, window);
    l->addWidget(shell);
    window->show();
    settleFor(Millis(50));
    for (int tab = 0; tab < MainShell::kTabs; ++tab) {
      shell->goTab(tab);
      settleFor(Millis(50));
      const QRect bar = shell->navBar()->geometry();
      EXPECT_EQ(bar.bottom() + 1, window->height()) << "tab " << tab;
      EXPECT_EQ(shell->height(), window->height());
    }
    const qreal size = shell->navBar()->button(0)->labelSize();
    EXPECT_GE(size, kLeastTextSize);
    for (int i = 0; i < 4; ++i) {
      NavButton *b = shell->navBar()->button(i);
      EXPECT_EQ(b->labelSize(), size) << "one size for the row";
      if (b->label() == c.cut) {
        EXPECT_EQ(size, kLeastTextSize) << "cut only once shrunk to the least size";
        EXPECT_TRUE(b->shownLabel().endsWith(QChar(0x2026))) << b->shownLabel().toStdString();
        EXPECT_EQ(b->toolTip(), b->label());
        EXPECT_EQ(b->accessibleName(), b->label());
      } else {
        EXPECT_EQ(b->shownLabel(), b->label());
        EXPECT_TRUE(b->toolTip().isEmpty()) << b->toolTip().toStdString();
      }
      EXPECT_TRUE(QRectF(b->rect()).contains(b->labelBox()));
      EXPECT_TRUE(QRectF(b->rect()).contains(b->ink()->ringPath(QRectF(b->rect())).boundingRect()))
          << "a focus ring whole inside the row";
    }
    delete window;
    window = nullptr;
    drainEvents();
  }
}

// The cards of a page drop in on every change to its tab, not only the first.
TEST_F(ShellTest, TheCardsEnterOnEveryTabChange) {
  makeShell();
  for (int visit = 1; visit <= 3; ++visit) {
    shell->goTab(1);
    settleFor(Millis(16));
    QWidget *card = shell->page(1)->findChild<QWidget *>(QStringLiteral("nodesAutoCard"));
    ASSERT_NE(card, nullptr);
    SurfaceEffect *effect = SurfaceEffect::find(card);
    ASSERT_NE(effect, nullptr) << "visit " << visit;
    EXPECT_LT(effect->opacity(), 0.5) << "visit " << visit;
    EXPECT_LT(effect->offset().y(), -5) << "visit " << visit;
    settleFor(Motion::pageEntrance + Millis(50));
    EXPECT_TRUE(effect->atRest()) << "visit " << visit;
    shell->goTab(visit == 2 ? 5 : 0);
    settleFor(Motion::pageEntrance + Millis(50));
  }
  // Back (Escape) goes home without an entrance.
  shell->goTab(1);
  settleFor(Motion::pageEntrance + Millis(50));
  QTest::keyClick(shell, Qt::Key_Escape);
  QWidget *first = shell->page(0)->findChild<QWidget *>(QStringLiteral("home-connect-card"));
  ASSERT_NE(first, nullptr);
  const SurfaceEffect *home = SurfaceEffect::find(first);
  EXPECT_TRUE(home == nullptr || home->atRest());
}

// The contents entries share one size: in Japanese the long entry shrinks
// the column's labels together, and stays whole.
TEST_F(ShellTest, TheSideNavigationEntriesShareOneSize) {
  for (const char *lang : {"en", "ja", "ru"}) {
    SCOPED_TRACE(lang);
    useLanguage(QString::fromLatin1(lang));
    makeShell(1440);
    SideNav *nav = shell->sideNav();
    const qreal size = nav->labelSize();
    EXPECT_GE(size, std::max(kLeastTextSize, 15 * 0.8));
    if (QString::fromLatin1(lang) == u"ja") EXPECT_LT(size, 15) << "shrunk for サブスクリプション";
    for (int i = 0; i < nav->entryCount(); ++i) {
      QWidget *tile = nav->entryTile(i);
      tile->grab();  // painted: what a cut hides is noted
      EXPECT_TRUE(elidedLinesOf(tile).isEmpty()) << i;
    }
    delete window;
    window = nullptr;
    shell = nullptr;
    drainEvents();
  }
}

// The contents and the folio follow the interface's language, not the
// desktop's locale; entries and tabs are buttons with the selected state.
TEST_F(ShellTest, TheSideNavigationSpeaksTheInterfaceLanguage) {
  const QLocale desktop;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  useLanguage(QStringLiteral("zh"));
  makeShell(1280);
  shell->goTab(4);
  EXPECT_EQ(shell->sideNav()->heading(), QStringLiteral("目录"));
  EXPECT_EQ(shell->sideNav()->numeral(0), QStringLiteral("壹"));
  EXPECT_EQ(shell->folio()->text(), QStringLiteral("— 伍 —"));
  QAccessibleInterface *orders = QAccessible::queryAccessibleInterface(shell->sideNav()->entryTile(4));
  EXPECT_EQ(orders->role(), QAccessible::Button);
  EXPECT_TRUE(orders->state().selected);

  // Russian on a Chinese desktop, changed while the shell is up.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  useLanguage(QStringLiteral("ru"));
  for (QWidget *w : window->findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  drainEvents();
  EXPECT_EQ(shell->sideNav()->heading(), QStringLiteral("Оглавление"));
  EXPECT_EQ(shell->sideNav()->numeral(5), QStringLiteral("6"));
  EXPECT_EQ(shell->folio()->text(), QStringLiteral("— 5 —"));
  QLocale::setDefault(desktop);

  window->resize(700, 720);
  drainEvents();
  for (int i = 0; i < 4; ++i) {
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(shell->navBar()->button(i));
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), shell->navBar()->button(i)->label());
    EXPECT_EQ(a->state().selected, i == 2) << i;  // Orders lights Subscription
  }
}

// The Plans page highlights the plan of a session that arrives after it was
// built, and follows a change of plan.
TEST_F(ShellTest, ThePlansPageFollowsTheSessionsPlan) {
  makeShell();
  shell->goTab(3);
  auto *plans = qobject_cast<PlansPage *>(shell->page(3));
  ASSERT_NE(plans, nullptr);
  EXPECT_EQ(plans->highlightPlanId(), 0);
  VpnController *vpn = shell->controller();
  AirportSession s;
  s.planId = 7;
  s.planIdKnown = true;
  vpn->session = std::make_shared<const AirportSession>(s);
  Q_EMIT vpn->changed();
  EXPECT_EQ(plans->highlightPlanId(), 7);
  s.planId = 9;
  vpn->session = std::make_shared<const AirportSession>(s);
  Q_EMIT vpn->changed();
  EXPECT_EQ(plans->highlightPlanId(), 9);
  vpn->session = nullptr;
  Q_EMIT vpn->changed();
  EXPECT_EQ(plans->highlightPlanId(), 0);
}

// Narrow: the bottom bar, Plans and Orders lighting Subscription. Wide: the
// side navigation and the folio; its account entry opens Settings.
TEST_F(ShellTest, NarrowAndWideNavigation) {
  makeShell(700);
  EXPECT_TRUE(shell->navBar()->isVisible());
  EXPECT_FALSE(shell->sideNav()->isVisible());
  for (const auto &[tab, position] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}}) {
    shell->goTab(tab);
    EXPECT_EQ(shell->navBar()->selected(), position) << tab;
  }
  shell->navBar()->button(3)->click();
  EXPECT_EQ(shell->tabIndex(), 5);

  window->resize(1280, 760);
  drainEvents();
  EXPECT_FALSE(shell->navBar()->isVisible());
  EXPECT_TRUE(shell->sideNav()->isVisible());
  EXPECT_TRUE(shell->folio()->isVisible());
  shell->goTab(4);
  EXPECT_EQ(shell->sideNav()->selectedIndex(), 4);
  EXPECT_EQ(shell->folio()->text(), QStringLiteral("— 5 —"));
  EXPECT_EQ(shell->sideNav()->supportTile(), nullptr);  // no support chat in this brand
}

TEST_F(ShellTest, TheAccountEntryOpensSettings) {
  run(Store::saveAuth(QStringLiteral("tok"), QStringLiteral("me@x.test")));
  makeShell(1280);
  settleFor(Millis(50));
  ASSERT_NE(shell->sideNav()->accountTile(), nullptr);
  QTest::mouseClick(shell->sideNav()->accountTile(), Qt::LeftButton);
  EXPECT_EQ(shell->tabIndex(), 5);
  EXPECT_NE(qobject_cast<SettingsPage *>(shell->page(5)), nullptr);
}

// Escape on another tab goes home; on Home it does nothing.
TEST_F(ShellTest, BackGoesHome) {
  makeShell();
  shell->goTab(4);
  QTest::keyClick(shell, Qt::Key_Escape);
  EXPECT_EQ(shell->tabIndex(), 0);
  EXPECT_EQ(shell->pageFade(), 1.0);
}

// A lost login pending at start logs out after the first frame; a second
// signal meanwhile starts no second logout.
TEST_F(ShellTest, ALostLoginPendingAtStart) {
  run(Store::saveAuth(QStringLiteral("tok"), QStringLiteral("me@x.test")));
  QMap<QString, QString> headers{{QStringLiteral("Authorization"), QStringLiteral("tok")}};
  ASSERT_TRUE(run(AuthLost::check(401, QStringLiteral("{\"message\":\"expired\"}"), headers, Store::accountEpoch())));
  makeShell();
  AuthLost::signal().raise();
  settleFor(Millis(1000));
  EXPECT_EQ(loggedOut, 1);
  EXPECT_EQ(host.callCount(host::kVpnChannel, host::vpn::stop), 1);
  EXPECT_TRUE(LogoutFlow::expiredNotice());
  EXPECT_FALSE(AuthLost::flagged());
  EXPECT_EQ(run(Store::getToken()), QString());
}

// The shell's controller goes with it.
TEST_F(ShellTest, TheControllerGoesWithTheShell) {
  makeShell();
  QPointer<VpnController> vpn(shell->controller());
  ASSERT_FALSE(vpn.isNull());
  delete window;
  window = nullptr;
  drainEvents();
  EXPECT_TRUE(vpn.isNull());
}

// ---------------------------------------------------------------- gate

TEST_F(ShellTest, WithoutBasesTheHomeScreenStandsAlone) {
  makeGate(BrandConfig{}, QStringLiteral("tok"));
  RootGate *gate = app->gate();
  EXPECT_NE(qobject_cast<HomePage *>(gate->page()), nullptr);
  EXPECT_EQ(tokenReads, 0);
  EXPECT_EQ(gate->switcher(), nullptr);
  EXPECT_EQ(gate->webLayer(), nullptr);
}

// A stored token: the spinner, then the shell without a turn; signing out
// turns back to the sign-in screen, signing in forward again.
TEST_F(ShellTest, AStoredTokenShowsTheShell) {
  PageTurnSwitcher::setInTestForTesting(false);  // real turns here
  RootGate *gate = makeGate(panelBrand(), QStringLiteral("tok"));
  drainEvents();
  ASSERT_NE(gate->switcher(), nullptr);
  EXPECT_NE(qobject_cast<MainShell *>(gate->page()), nullptr);
  EXPECT_FALSE(gate->switcher()->busy());
  EXPECT_EQ(forgets, 0);
  EXPECT_EQ(gate->page()->geometry().y() + gate->switcher()->geometry().y(), QuillonApp::kTopInset);

  gate->setSignedIn(false);
  EXPECT_EQ(gate->switcher()->key(), QStringLiteral("signin"));
  EXPECT_TRUE(gate->switcher()->busy());
  EXPECT_FALSE(gate->switcher()->forward());
  settleFor(Millis(900));
  EXPECT_FALSE(gate->switcher()->busy());
  EXPECT_NE(qobject_cast<LoginScreen *>(gate->page()), nullptr);
  gate->setSignedIn(true);
  EXPECT_TRUE(gate->switcher()->busy());
  EXPECT_TRUE(gate->switcher()->forward());
  EXPECT_TRUE(gate->switcher()->key().startsWith(u"shell"));
  settleFor(Millis(900));
  EXPECT_NE(qobject_cast<MainShell *>(gate->page()), nullptr);
}

// The allocator gives back what a page build freed once the page stands:
// after the gate's first page, and after every change of page, not before.
TEST_F(ShellTest, TheHeapIsReturnedOnceAPageStands) {
  PageTurnSwitcher::setInTestForTesting(false);  // real turns here
  const int before = heapReturnCount();
  RootGate *gate = makeGate(panelBrand(), QString());
  drainEvents();
  ASSERT_NE(qobject_cast<LoginScreen *>(gate->page()), nullptr);
  settleFor(RootGate::kHeapSettle - Millis(100));
  EXPECT_EQ(heapReturnCount(), before);
  settleFor(Millis(200));
  EXPECT_EQ(heapReturnCount(), before + 1);

  gate->setSignedIn(true);
  settleFor(Millis(900));  // the turn
  ASSERT_NE(qobject_cast<MainShell *>(gate->page()), nullptr);
  EXPECT_EQ(heapReturnCount(), before + 1);
  settleFor(RootGate::kHeapSettle);
  EXPECT_EQ(heapReturnCount(), before + 2);
  settleFor(RootGate::kHeapSettle);
  EXPECT_EQ(heapReturnCount(), before + 2);
}

TEST_F(ShellTest, NoTokenShowsSignInAndForgetsOnce) {
  RootGate *gate = makeGate(panelBrand(), QString());
  drainEvents();
  EXPECT_NE(qobject_cast<LoginScreen *>(gate->page()), nullptr);
  EXPECT_EQ(forgets, 1);
}

// Failed reads are logged with their numbers and retried a second apart.
TEST_F(ShellTest, FailedTokenReadsAreRetried) {
  RootGate *gate = makeGate(panelBrand(), QStringLiteral("tok"), 3);
  drainEvents();
  EXPECT_TRUE(gate->spinnerShown());
  for (int i = 0; i < 3; ++i) settleFor(RootGate::kRetryShort);
  drainEvents();
  EXPECT_FALSE(gate->spinnerShown());
  EXPECT_EQ(tokenReads, 4);
  QStringList failures;
  for (const QString &l : DiagLog::lines())
    if (l.contains(QStringLiteral("读登录状态失败"))) failures.append(l);
  ASSERT_EQ(failures.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(failures[i].contains(QStringLiteral("（第 %1 次），稍后再试：store locked").arg(i + 1)))
        << failures[i].toStdString();
  }
  EXPECT_NE(qobject_cast<MainShell *>(gate->page()), nullptr);
}

// The hidden web view comes under the pages while the gateway asks for it.
TEST_F(ShellTest, TheWebLayerFollowsTheGateway) {
  int built = 0;
  GatewayWebLayer::setBuilder([&built](const QStringList &, QWidget *parent) {
    ++built;
    return new QWidget(parent);
  });
  RootGate *gate = makeGate(panelBrand(), QString());
  drainEvents();
  ASSERT_NE(gate->webLayer(), nullptr);
  // The sign-in screen's first request (the sign-up settings) may have asked for it already.
  AirportGateway::instance().webFallback.setValue(false);
  drainEvents();
  EXPECT_EQ(gate->webLayer()->view(), nullptr);
  built = 0;
  AirportGateway::instance().webFallback.setValue(true);
  drainEvents();
  ASSERT_NE(gate->webLayer()->view(), nullptr);
  EXPECT_EQ(built, 1);
  EXPECT_FALSE(gate->switcher()->isAncestorOf(gate->webLayer()));
  AirportGateway::instance().webFallback.setValue(false);
  drainEvents();
  EXPECT_EQ(gate->webLayer()->view(), nullptr);
}

// Another language: L follows, the menu labels go to the host again, and the
// pages re-read their texts.
TEST_F(ShellTest, ALocaleChangeSwapsTheCatalogue) {
  RootGate *gate = makeGate(panelBrand(), QStringLiteral("tok"));
  drainEvents();
  const int sent = host.callCount(host::kMenubarChannel, host::menubar::labels);
  localeNotifier().setValue(AppLocale::parse(QStringLiteral("zh")));
  drainEvents();
  EXPECT_TRUE(L()->localeName.startsWith(u"zh"));
  EXPECT_GT(host.callCount(host::kMenubarChannel, host::menubar::labels), sent);
  auto *shellPage = qobject_cast<MainShell *>(gate->page());
  ASSERT_NE(shellPage, nullptr);
  auto *home = qobject_cast<HomePage *>(shellPage->page(0));
  ASSERT_NE(home, nullptr);
  auto *header = home->findChild<PageHeader *>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->titleView()->text(), L()->homeOverviewTitle());
}

// A language stored before launch: the whole app starts in the face of that
// language, the stock widgets' font as well as the kit's.
TEST_F(ShellTest, TheAppStartsInTheFaceOfItsLanguage) {
  // Start-up has read the stored language (English, set by the fixture); no
  // view has set its catalogue yet.
  setL(nullptr);
  drainEvents();
  Theme::install(0xFFA8321F);
  ASSERT_EQ(QFontInfo(QApplication::font()).family(), QStringLiteral("Noto Serif CJK SC"));
  makeGate(panelBrand(), QStringLiteral("tok"));
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), QStringLiteral("Noto Serif CJK JP"));
  EXPECT_EQ(QFontInfo(appFont(14)).family(), QStringLiteral("Noto Serif CJK JP"));
}

// ---------------------------------------------------------------- pictures

TEST_F(ShellTest, Pictures) {
  for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
    for (const int width : {700, 1280}) {
      useLanguage(lang);
      const QString w = QString::number(width);
      makeGate(panelBrand(), QString(), 0, width);
      drainEvents();
      EXPECT_TRUE(testkit::laidOut(window)) << "sign-in " << width << " " << lang.toStdString();
      shootLang(window, QStringLiteral("gate-signin-") + w, lang);
      delete window;
      window = nullptr;
      drainEvents();

      run(Store::saveAuth(QStringLiteral("tok"), QStringLiteral("reader@quillon.test")));
      RootGate *gate = makeGate(panelBrand(), QStringLiteral("tok"), 0, width);
      drainEvents();
      settleFor(Millis(50));
      auto *s = qobject_cast<MainShell *>(gate->page());
      ASSERT_NE(s, nullptr);
      s->goTab(3);
      settleFor(Millis(800));
      EXPECT_EQ(s->tabIndex(), 3);
      EXPECT_TRUE(testkit::laidOut(window)) << "plans " << width << " " << lang.toStdString();
      shootLang(window, QStringLiteral("shell-plans-") + w, lang);
      delete window;
      window = nullptr;
      drainEvents();
    }
  }
}

TEST_F(ShellTest, ShopPictures) {
  window = new QWidget;
  window->resize(700, 720);
  auto *bg = new AuroraBackground(window);
  bg->resize(window->size());
  window->show();
  Plan plan;
  plan.id = 1;
  plan.name = QStringLiteral("畅游 Pro");
  plan.prices = {{QStringLiteral("month_price"), 2500}, {QStringLiteral("year_price"), 25000}};
  spawn(PurchaseFlow::_confirmOrder(QPointer<QWidget>(window), plan, QStringLiteral("year_price")));
  settleFor(Millis(400));
  ASSERT_NE(OverlayNavigator::find(window)->top(), nullptr);
  EXPECT_TRUE(testkit::laidOut(window)) << "confirm sheet";
  shoot(window, QStringLiteral("confirm-sheet"));
  OverlayNavigator::find(window)->top()->dismiss();
  settleFor(Millis(400));

  QList<Json> methods = {Json{{"id", 1}, {"name", "在线支付"}}, Json{{"id", 2}, {"name", "余额支付"}},
                         Json{{"id", 3}, {"name", "支付 App"}}};
  spawn(PurchaseFlow::pickPaymentMethod(QPointer<QWidget>(window), methods, {QStringLiteral("1")},
                                        L()->shopPickAnotherPayment()));
  settleFor(Millis(400));
  ASSERT_NE(OverlayNavigator::find(window)->top(), nullptr);
  EXPECT_TRUE(testkit::laidOut(window)) << "method sheet";
  shoot(window, QStringLiteral("method-sheet"));
  OverlayNavigator::find(window)->top()->dismiss();
  settleFor(Millis(400));

  spawn(PurchaseFlow::_showPaidDialog(QPointer<QWidget>(window)));
  settleFor(Millis(400));
  ASSERT_NE(OverlayNavigator::find(window)->top(), nullptr);
  EXPECT_TRUE(testkit::laidOut(window)) << "paid dialog";
  shoot(window, QStringLiteral("paid-dialog"));
  OverlayNavigator::find(window)->top()->dismiss();
  settleFor(Millis(400));
}

}  // namespace
}  // namespace quillon
