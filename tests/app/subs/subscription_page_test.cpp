// The Subscription page: the traffic card's arithmetic, the single-flight load
// with its background and foreground rule (counted at the panel), the spacing
// of automatic refreshes in virtual time, renew, the view removed mid-load,
// pulling the list, and the pictures.
#include "subs_fixture.h"

#include "fake_tunnel.h"
#include "services/vpn_controller.h"
#include "shell_types.h"
#include "store.h"
#include "subscription_page.h"
#include "ui/page_header.h"
#include "ui/pull_refresh.h"
#include "ui/shell_chrome.h"

#include <QScrollArea>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace testkit;
using namespace Qt::StringLiterals;

// Session figures are bytes and the card prints them in units of 2^30 bytes, so 5 * kGiB reads
// "5.0".
constexpr qint64 kGiB = 1LL << 30;

// planIdKnown is set in each session, so a nullopt planId here states that the account has no
// plan; planHasNone() is asserted on exactly that combination below.
AirportSession sessionOf(qint64 used, qint64 total, std::optional<qint64> planId = 1, QString name = u"Pro"_s,
                         std::optional<qint64> expiry = 1709600820) {
  AirportSession s;
  s.used = used;
  s.total = total;
  s.planId = planId;
  s.planIdKnown = true;
  s.planName = std::move(name);
  s.expiredAt = expiry;
  return s;
}

// The model takes its texts from L(), which is shared state: the language is set before the first
// model is built and cleared again at the end.
TEST(SubscriptionModel, TrafficCardArithmetic) {
  setL(lookupAppLoc(AppLocale(u"en"_s)));
  // ratio is clamped to 1 (150 of 100 GiB) and warn starts at 0.9 inclusive. One byte less than 90
  // GiB still prints "90.0%" but does not warn, so the warning has to come from the unrounded
  // ratio. For the rounding row, 5/4 GiB is 1.25 and prints "1.3", and the 8.75 left of 10 prints
  // "8.8".
  const struct {
    const char *what;
    AirportSession session;
    const char *used, *allowance, *remaining, *share;
    qreal ratio;
    bool warn;
  } cases[] = {
      {"allowance 0", sessionOf(5 * kGiB, 0), "5.0", "0.0 GB", "0.0 GB", "0.0%", 0, false},
      {"used above the allowance", sessionOf(150 * kGiB, 100 * kGiB), "150.0", "100.0 GB", "0.0 GB", "100.0%", 1, true},
      {"exactly 0.9", sessionOf(90 * kGiB, 100 * kGiB), "90.0", "100.0 GB", "10.0 GB", "90.0%", 0.9, true},
      {"just under 0.9", sessionOf(90 * kGiB - 1, 100 * kGiB), "90.0", "100.0 GB", "10.0 GB", "90.0%", 0.9, false},
      {"a half rounds up", sessionOf(5 * kGiB / 4, 10 * kGiB), "1.3", "10.0 GB", "8.8 GB", "12.5%", 0.125, false},
      {"allowance under a byte", sessionOf(0, 0), "0.0", "0.0 GB", "0.0 GB", "0.0%", 0, false},
      // Figures that cannot be traffic are unknown, and so is what follows from them.
      {"negative usage", sessionOf(-5 * kGiB, 100 * kGiB), "—", "100.0 GB", "—", "—", 0, false},
      {"usage past 2^53 bytes", sessionOf(std::numeric_limits<qint64>::max(), 100 * kGiB), "—", "100.0 GB", "—", "—", 0,
       false},
      {"negative allowance", sessionOf(kGiB, -kGiB), "1.0", "—", "—", "—", 0, false},
  };
  for (const auto &c : cases) {
    const TrafficCardModel m = trafficCardModel(c.session, 7);
    EXPECT_TRUE(m.hasSession) << c.what;
    EXPECT_EQ(m.used, QString::fromUtf8(c.used)) << c.what;
    EXPECT_EQ(m.allowance, QString::fromUtf8(c.allowance)) << c.what;
    EXPECT_EQ(m.remaining, QString::fromUtf8(c.remaining)) << c.what;
    EXPECT_EQ(m.usedShare, QString::fromUtf8(c.share)) << c.what;
    // One byte of 100 GiB moves the ratio by about 1e-11, far under this tolerance, so the two
    // rows around 0.9 are told apart by warn alone.
    EXPECT_NEAR(m.ratio, c.ratio, 1e-6) << c.what;
    EXPECT_EQ(m.warn, c.warn) << c.what;
    EXPECT_EQ(m.servers, L()->subServerCountValue(7));
  }

  // The plan line and the expiry: no plan, a nameless plan, no expiry.
  AirportSession none = sessionOf(0, 0, std::nullopt, u"Old"_s, std::nullopt);
  ASSERT_TRUE(planHasNone(none));
  TrafficCardModel m = trafficCardModel(none, 0);
  EXPECT_EQ(m.plan, L()->mePlanNone());
  EXPECT_EQ(m.expiry, u"—"_s);
  // A plan id without a name falls back to the subscribe text, and an expiry of 0 means the plan
  // does not end. The values -1 and 100 below are neither that nor a believable date, and show the
  // dash.
  m = trafficCardModel(sessionOf(0, kGiB, 3, QString(), 0), 0);
  EXPECT_EQ(m.plan, L()->meSubscribePlan());
  EXPECT_EQ(m.expiry, L()->meNeverExpire());
  EXPECT_EQ(trafficCardModel(sessionOf(0, kGiB, 3, QString(), -1), 0).expiry, u"—"_s);
  EXPECT_EQ(trafficCardModel(sessionOf(0, kGiB, 3, QString(), 100), 0).expiry, u"—"_s);
  EXPECT_FALSE(trafficCardModel(std::nullopt, 2).hasSession);
  setL(nullptr);
}

TEST(SubscriptionModel, PlanIdAndRenewLabel) {
  setL(lookupAppLoc(AppLocale(u"en"_s)));
  UserInfo info;
  info.planId = 4;
  const AirportSession session = sessionOf(0, kGiB, 9);
  EXPECT_EQ(subscriptionPlanId(info, session), 4);  // the panel's user info wins
  EXPECT_EQ(subscriptionPlanId(UserInfo{}, session), 9);
  // With no id from either source the result is 0, the same value renewLabel() below turns into
  // the subscribe text. Its second argument, an order being placed, wins over the plan id.
  EXPECT_EQ(subscriptionPlanId(std::nullopt, sessionOf(0, 0, std::nullopt)), 0);
  EXPECT_EQ(renewLabel(4, false), L()->meRenewCurrentPlan());
  EXPECT_EQ(renewLabel(0, false), L()->meSubscribePlan());
  EXPECT_EQ(renewLabel(4, true), L()->shopPlacingOrder());
  setL(nullptr);
}

// The fixture owns `page` and `ctl` through raw pointers. A test that deletes the page itself has
// to null the pointer or call open() straight after, because the destructor deletes whatever is
// left there.
class SubscriptionPageTest : public SubsTest {
 protected:
  SubscriptionPageTest() { window.resize(420, 860); }
  // This body runs before the members and the base's window are destroyed, so the page goes while
  // the `tick` and the window it was handed still exist. The controller follows the page that was
  // given it, and the last drain runs what both left queued.
  ~SubscriptionPageTest() override {
    delete page;
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    drainEvents();
  }

  // Shows a new page and overwrites `page` without deleting the old one, which is the caller's
  // task. The renew hook records the plan, posts a message and then waits on releaseRenew, so a
  // renewal stays in progress until the test sets that promise.
  SubscriptionPage *open(SubUpdateCallback update = {}, VpnController *controller = nullptr) {
    RenewCallback renew = [this](qint64 planId, PageMessage message) -> QCoro::Task<> {
      renewed.append(planId);
      message(u"renewing"_s, {});
      Future<void> gate = releaseRenew.future();
      // Nothing after this wait may use the captures: they live in the closure, not in the
      // coroutine's frame, and the closure can be gone with its page by the time the gate opens.
      co_await gate;
    };
    page = new SubscriptionPage(
        config(), &tick, controller, std::move(update), renew, [this] { ++plansOpened; }, [this] { ++ordersOpened; },
        &window);
    page->setGeometry(window.rect());
    page->show();
    drainEvents();
    return page;
  }
  BrandConfig config() const {
    BrandConfig c;
    c.appName = u"Quillon"_s;
    c.airportName = u"羽笺云 Cloud"_s;
    c.apiBases = {base};
    return c;
  }
  // Returns false when the load has not ended within the limit, so callers assert on it before
  // they read the page.
  bool idle() {
    return pumpUntil([this] { return !page->isLoading(); }, Millis(15000));
  }
  // The count runs on through the whole test and includes a request that is still held, which lets
  // a test wait for a load to have reached the panel before it makes the next move.
  size_t userInfos() const { return hits("me"); }

  IntNotifier tick;
  SubscriptionPage *page = nullptr;
  VpnController *ctl = nullptr;
  QList<qint64> renewed;
  // Ends the wait inside the renew hook, and with it the page's renewing state.
  Promise<void> releaseRenew;
  int plansOpened = 0;
  int ordersOpened = 0;
};

TEST_F(SubscriptionPageTest, TheFirstShowingLoadsQuietlyAndFillsTheCards) {
  open();
  ASSERT_TRUE(idle());
  EXPECT_EQ(userInfos(), 1u);
  ASSERT_TRUE(page->session().has_value());
  EXPECT_EQ(page->session()->total, 100 * kGiB);
  EXPECT_EQ(page->displayEmail(), q(kEmail));
  EXPECT_EQ(page->planId(), 1);
  EXPECT_EQ(toastText(page->toasts()), QString());  // automatic: no toast
  EXPECT_EQ(shown<TextView>(page, u"subs-email"_s)->text(), q(kEmail));
  // The share comes from the fixture's account, which has used about 1 GiB of its 100 GiB.
  EXPECT_EQ(shown<TextView>(page, u"subs-used-share"_s)->text(), L()->meStatUsed() + u" 1.0%"_s);
  EXPECT_EQ(shown<QAbstractButton>(page, u"subs-renew"_s)->text(), L()->meRenewCurrentPlan());
  // findChild() also sees hidden widgets, so this shows that the button does not exist at all,
  // where shown() would only prove it is not visible.
  EXPECT_EQ(page->findChild<QWidget *>(u"subs-update"_s), nullptr);  // no update hook
  EXPECT_EQ(shown<TextView>(page, u"subs-sync-body"_s)->text(), L()->subSyncBody());

  click(shown(page, u"subs-plans"_s));
  click(shown(page, u"subs-orders"_s));
  EXPECT_EQ(plansOpened, 1);
  EXPECT_EQ(ordersOpened, 1);
}

// Who waits for whom, counted at the panel's user-info route.
TEST_F(SubscriptionPageTest, LoadSingleFlightMatrix) {
  // A manual refresh during a background load that brings something back shares it.
  panel.addFault({.route = "me", .times = 1, .hold = true});
  // The hold has to be in place before this call, because showing the page starts the background
  // load at once.
  open();
  // Waiting for the request to arrive makes certain that the calls below meet a load already under
  // way.
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 1; }));
  Pending<bool> manual(page->load());
  spawn(page->manualRefresh());
  drainEvents();
  EXPECT_FALSE(manual.done());
  panel.releaseHeld();
  ASSERT_TRUE(idle());
  EXPECT_TRUE(manual.finish());
  settle();
  // Three callers, the first showing, load() and manualRefresh(), were served by one request. The
  // toast checked next belongs to manualRefresh(), since neither of the others announces a result.
  EXPECT_EQ(userInfos(), 1u);
  EXPECT_EQ(toastText(page->toasts()), L()->meRefreshDone());

  // A foreground load during a foreground load waits for it and reports its answer.
  panel.addFault({.route = "me", .times = 1, .hold = true});
  Pending<bool> first(page->load());
  // The earlier hold was good for one request, so the one added above catches this second load.
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 2; }));
  Pending<bool> second(page->load());
  // A background caller also joins a foreground load, so all three answers below come from the one
  // request that raises the count to 2.
  Pending<bool> quiet(page->load(true));
  panel.releaseHeld();
  EXPECT_TRUE(first.finish());
  EXPECT_TRUE(second.finish());
  EXPECT_TRUE(quiet.finish());
  settle();
  EXPECT_EQ(userInfos(), 2u);

  // A background load that brings nothing back: a background caller takes
  // the nothing, a foreground caller runs a load of its own.
  panel.addFault({.route = "me", .times = 1, .hold = true, .status = 500, .body = "<html>down</html>"});
  panel.addFault({.route = "me/subscription", .times = 2, .status = 500, .body = "<html>down</html>"});
  // Both routes fail here, so that the load brings back nothing at all and not just a part.
  Pending<bool> background(page->load(true));
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 3; }));
  Pending<bool> alsoBackground(page->load(true));
  // This has to be called before the release: only a foreground caller already waiting on the
  // empty background load shows that it then starts its own.
  Pending<bool> foreground(page->load());
  panel.releaseHeld();
  EXPECT_FALSE(background.finish());
  EXPECT_FALSE(alsoBackground.finish());
  EXPECT_TRUE(foreground.finish());
  settle();
  // The two background callers shared request 3 and the foreground caller made request 4.
  EXPECT_EQ(userInfos(), 4u);
}

TEST_F(SubscriptionPageTest, EnteringTheTabRefreshesAtMostEveryThirtySeconds) {
  open();
  ASSERT_TRUE(idle());
  EXPECT_EQ(userInfos(), 1u);
  EXPECT_EQ(page->nodesUpdatedAt(), 0);

  // Nodes written meanwhile: each entry rereads their time, the load waits.
  finish(Store::saveNodes({{u"HK 1"_s, u"trojan://p@127.0.0.1:1#HK"_s}}, Store::accountEpoch()));
  // The expected time is read back from the store, so the checks below compare the page with what
  // was really saved.
  const qint64 first = Pending<qint64>(Store::getNodesUpdatedAt()).finish();
  ASSERT_GT(first, 0);
  advance(Millis(10000));
  tick.raise();
  settle();
  // settle() has let any request go out and finish, so an unchanged count means none was made and
  // not that it is still to come.
  EXPECT_EQ(userInfos(), 1u);
  EXPECT_EQ(page->nodesUpdatedAt(), first);
  EXPECT_EQ(shown<TextView>(page, u"subs-sync-body"_s)->text(),
            L()->subLastUpdated(formatStamp(QDateTime::fromMSecsSinceEpoch(first))));

  // 10000 + 19999 ms puts this entry one millisecond short of the limit.
  advance(Millis(19999));
  tick.raise();
  settle();
  EXPECT_EQ(userInfos(), 1u);  // 29.999 s after the first

  // Exactly 30000 ms after the first load the next one is allowed. The entry refused a millisecond
  // ago did not restart the interval, which counts from the last load and not from the last entry.
  advance(Millis(1));
  tick.raise();
  ASSERT_TRUE(idle());
  settle();
  EXPECT_EQ(userInfos(), 2u);
  EXPECT_EQ(toastText(page->toasts()), QString());
}

TEST_F(SubscriptionPageTest, ManualRefreshToastsItsOutcome) {
  open();
  ASSERT_TRUE(idle());
  panel.addFault({.route = "me", .times = 1, .hold = true, .status = 500, .body = "<html>down</html>"});
  // With only one of the routes failing the load could still bring something back and count as
  // done, so both have to fail for the failure toast.
  panel.addFault({.route = "me/subscription", .times = 2, .status = 500, .body = "<html>down</html>"});
  click(shown(page, u"subs-refresh"_s));
  EXPECT_TRUE(page->isLoading());
  EXPECT_EQ(shown(page, u"subs-refresh"_s), nullptr);  // a spinner in its place
  // The loading state and the spinner are checked above while the request is held; it is released
  // only once it has reached the panel.
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 2; }));
  panel.releaseHeld();
  ASSERT_TRUE(idle());
  settle();
  EXPECT_EQ(toastText(page->toasts()), L()->meRefreshFailed());
  EXPECT_EQ(page->toasts()->current()->kind, ToastKind::error);
  ASSERT_TRUE(page->session().has_value());  // what it showed stays
  EXPECT_EQ(page->session()->total, 100 * kGiB);
}

TEST_F(SubscriptionPageTest, AFailedLoadIsLoggedAndKeepsWhatWasShown) {
  open();
  ASSERT_TRUE(idle());
  // The failure is put into the stored preferences, which load() reads before it sends anything.
  // That is why the request count stays the same and the answer is false without any fault at the
  // panel.
  prefs->failReads = true;
  const size_t before = userInfos();
  EXPECT_FALSE(Pending<bool>(page->load()).finish());
  prefs->failReads = false;
  EXPECT_EQ(countLines(u"「我的」页刷新失败:read failed"_s), 1);
  EXPECT_EQ(userInfos(), before);  // stopped before asking the panel
  EXPECT_FALSE(page->isLoading());
  EXPECT_EQ(page->session()->total, 100 * kGiB);
  expectLogClean();
}

TEST_F(SubscriptionPageTest, RenewRunsTheHookOnceOrOpensThePlans) {
  open();
  ASSERT_TRUE(idle());
  auto *renew = shown<QAbstractButton>(page, u"subs-renew"_s);
  click(renew);
  // The first click's hook is still waiting at its gate and the button is disabled, so this click
  // adds no second entry to `renewed`.
  click(renew);
  EXPECT_EQ(renewed, QList<qint64>{1});
  EXPECT_TRUE(page->isRenewing());
  EXPECT_FALSE(renew->isEnabled());
  EXPECT_EQ(renew->text(), L()->shopPlacingOrder());
  EXPECT_EQ(toastText(page->toasts()), u"renewing"_s);
  releaseRenew.setValue();
  drainEvents();
  EXPECT_FALSE(page->isRenewing());
  EXPECT_TRUE(renew->isEnabled());
  EXPECT_EQ(renew->text(), L()->meRenewCurrentPlan());

  // An account without a plan goes to the plans tab and asks nothing.
  delete page;
  page = nullptr;
  // The accounts are changed while no page exists, so the next page's first load already sees them
  // without a plan.
  panel.edit([](panel::State &s) {
    for (auto &a : s.accounts) {
      a.planId = nullptr;
      a.transferEnable = 0;
      a.expiredAt = nullptr;
    }
    return 0;
  });
  open();
  ASSERT_TRUE(idle());
  renew = shown<QAbstractButton>(page, u"subs-renew"_s);
  EXPECT_EQ(renew->text(), L()->meSubscribePlan());
  EXPECT_EQ(shown<TextView>(page, u"subs-plan"_s)->text(), L()->mePlanNone());
  click(renew);
  EXPECT_EQ(plansOpened, 1);
  // The lists and counters belong to the fixture and outlive the page: the one entry is from the
  // first half of the test.
  EXPECT_EQ(renewed.size(), 1);
}

TEST_F(SubscriptionPageTest, TheUpdateButtonRunsTheHookAndRereadsTheNodesTime) {
  Promise<void> gate;
  int updates = 0;
  // The hook captures locals by reference, so the page holding it is deleted further down, while
  // they are still in scope.
  open([&]() -> QCoro::Task<> {
    ++updates;
    Future<void> f = gate.future();
    co_await f;
  });
  ASSERT_TRUE(idle());
  auto *update = shown<QAbstractButton>(page, u"subs-update"_s);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->text(), L()->homeUpdateSub());
  EXPECT_TRUE(update->isEnabled());
  // With the button, the renew button stands 10 px under it.
  EXPECT_EQ(shown(page, u"subs-renew"_s)->y() - update->geometry().bottom() - 1, 10);
  click(update);
  EXPECT_EQ(updates, 1);
  // The nodes are saved while the hook is still waiting. The page can show their time only by
  // rereading it after the gate opens, which is what the wait below looks for.
  finish(Store::saveNodes({{u"JP 1"_s, u"trojan://p@127.0.0.1:1#JP"_s}}, Store::accountEpoch()));
  gate.setValue();
  ASSERT_TRUE(pumpUntil([this] { return page->nodesUpdatedAt() > 0; }));

  // Without the hook: no button, the renew button 18 px under the text.
  delete page;
  page = nullptr;
  open();
  auto *body = shown(page, u"subs-sync-body"_s);
  // QRect::bottom() is y + height - 1, so the further 1 taken off gives the number of empty pixels
  // between the two widgets. Both measurements rely on the widgets sharing a parent.
  EXPECT_EQ(shown(page, u"subs-renew"_s)->y() - body->geometry().bottom() - 1, 18);
}

TEST_F(SubscriptionPageTest, PullingTheListRefreshes) {
  open();
  ASSERT_TRUE(idle());
  panel.addFault({.route = "me", .times = 1, .hold = true});
  QWidget *viewport = page->scrollArea()->viewport();
  const QPointF at(200, 100);
  // Each event is one notch of 120 upwards with the list at its top, so the notches add up to a
  // pull; four of them reach the trigger.
  for (int i = 0; i < 4; ++i) {
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
  }
  EXPECT_GE(page->pull()->pull(), PullToRefresh::kTrigger);
  EXPECT_TRUE(page->pull()->indicator()->isVisible());
  shoot(&window, u"subscription-pulled"_s);
  // A wheel without scroll phases never reports a release, so the pull counts as let go once no
  // notch has come for kWheelIdle.
  advance(PullToRefresh::kWheelIdle);
  EXPECT_TRUE(page->pull()->isRefreshing());
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 2; }));
  EXPECT_TRUE(page->pull()->indicator()->isVisible());
  panel.releaseHeld();
  ASSERT_TRUE(idle());
  settle();
  EXPECT_FALSE(page->pull()->isRefreshing());
  EXPECT_FALSE(page->pull()->indicator()->isVisible());
  EXPECT_EQ(toastText(page->toasts()), L()->meRefreshDone());

  // A short pull springs back without a refresh.
  QWheelEvent nudge(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(viewport, &nudge);
  // One notch stays under the trigger. The idle time ends the pull and the settle time lets it run
  // back to 0.
  advance(PullToRefresh::kWheelIdle + PullToRefresh::kSettle);
  settle();
  EXPECT_EQ(page->pull()->pull(), 0);
  EXPECT_EQ(userInfos(), 2u);
}

TEST_F(SubscriptionPageTest, RemovedMidLoadOrMidRenewIsQuiet) {
  panel.addFault({.route = "me", .times = 1, .hold = true});
  open();
  ASSERT_TRUE(pumpUntil([this] { return userInfos() == 1; }));
  Pending<bool> waiting(page->load());
  delete page;
  page = nullptr;
  panel.releaseHeld();
  // A caller waiting on a load whose page is deleted gets false and is not left hanging, even
  // though the panel's answer arrives afterwards.
  EXPECT_FALSE(waiting.finish());
  settle();

  open();
  ASSERT_TRUE(idle());
  click(shown(page, u"subs-renew"_s));
  ASSERT_EQ(renewed.size(), 1);
  delete page;
  page = nullptr;
  // The hook resumes after its page is gone; what follows the wait in the page must not touch it
  // any more.
  releaseRenew.setValue();
  drainEvents();
}

// Wide from 640 px of the page's own width; a language change re-reads every text.
TEST_F(SubscriptionPageTest, WidthAndLanguage) {
  open();
  ASSERT_TRUE(idle());
  const auto wideHeader = [this] {
    auto *h = page->findChild<PageHeader *>();
    return h != nullptr && h->isVisibleTo(page);
  };
  for (const auto &[width, wide] : {std::pair{639, false}, std::pair{640, true}}) {
    // Only the page is resized, not the window, so the change at 640 px has to come from the
    // page's own width.
    page->resize(width, 800);
    drainEvents();
    EXPECT_EQ(wideHeader(), wide) << width;
    EXPECT_EQ(shown(page, u"subs-refresh"_s) != nullptr, true) << width;
    const QRect traffic = shown(page, u"subs-traffic"_s)->geometry();
    const QRect sync = shown(page, u"subs-sync"_s)->geometry();
    EXPECT_EQ(traffic.top() == sync.top(), wide) << width;  // side by side, else stacked
    if (wide) {
      EXPECT_EQ(traffic.height(), sync.height());
      EXPECT_EQ(sync.left() - traffic.right() - 1, 18);
      // The cards share the width 3 to 2; the tolerance covers widths rounded to whole pixels.
      EXPECT_NEAR(traffic.width() / double(sync.width()), 1.5, 0.02);
    }
  }
  useLanguage(u"ru"_s);
  // useLanguage() only swaps the string table and sends no event, so each widget is told by hand.
  // sendEvent() delivers at once.
  for (QWidget *w : window.findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  drainEvents();
  EXPECT_EQ(shown<QAbstractButton>(page, u"subs-renew"_s)->text(), L()->meRenewCurrentPlan());
  EXPECT_EQ(shown<QAbstractButton>(page, u"subs-plans"_s)->accessibleName(), L()->navPlans());
  EXPECT_EQ(page->findChild<PageHeader *>()->titleView()->text(), L()->homeMySub());
}

// Built first, then put in the shell (as the shell does): it follows the
// shell's bottom bar, which its last 110 px of padding clear.
TEST_F(SubscriptionPageTest, FollowsTheShellsBottomBar) {
  auto *area = new QWidget(&window);
  area->setGeometry(window.rect());
  auto *chrome = new ShellChrome(area, true);
  open();
  page->setParent(area);
  page->setGeometry(area->rect());
  area->show();
  // setParent() hides a widget, so the page has to be shown again after the move into `area`.
  page->show();
  ASSERT_TRUE(idle());
  drainEvents();
  QWidget *body = page->scrollArea()->widget();
  const int withBar = body->height();
  chrome->setBottomBar(false);
  drainEvents();
  // The bottom padding falls from 110 to 28 px without the bar, which makes the content 82 px
  // shorter.
  EXPECT_EQ(withBar - body->height(), 110 - 28);
  // `area` is now the page's parent and would delete it too, so the page goes first and its
  // pointer is cleared, or the fixture's destructor would delete it a second time.
  delete page;
  page = nullptr;
  delete area;
}

// A plan near its limit, wide and narrow, with a controller's servers; three
// palettes, two languages.
TEST_F(SubscriptionPageTest, Pictures) {
  // 61 1/3 + 31 GiB is about 92.3 of the 100 GiB allowance, past the 0.9 at which the card warns.
  panel.edit([](panel::State &s) {
    for (auto &a : s.accounts) {
      a.u = 61 * kGiB + kGiB / 3;
      a.d = 31 * kGiB;
    }
    return 0;
  });
  FakeTunnel tunnel{host};
  // This replaces a setting shared by all controllers, so it is put back at the end of the test,
  // once the controller is gone.
  VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
  finish(Store::saveNodes({{u"HK 1"_s, u"trojan://p@127.0.0.1:1#HK"_s},
                           {u"JP 2"_s, u"trojan://p@127.0.0.1:2#JP"_s},
                           {u"SG 3"_s, u"trojan://p@127.0.0.1:3#SG"_s}},
                          Store::accountEpoch()));
  ctl = new VpnController(config());
  ctl->start();
  advance(Millis(10));
  desktop.setAnimationsDisabled(true);
  for (const char *lang : {"zh", "ru"}) {
    useLanguage(QString::fromLatin1(lang));
    for (const QSize size : {QSize(1000, 820), QSize(360, 1180)}) {
      // Null on the first round. On later rounds the pointer dangles only until open() assigns the
      // new page below.
      delete page;
      window.resize(size);
      open([]() -> QCoro::Task<> { co_return; }, ctl);
      ASSERT_TRUE(idle());
      // The controller's own start-up work done: the update button is free.
      for (int i = 0; i < 100 && (ctl->nodesLoad || ctl->refreshingSub || ctl->subUpdateBlocked()); ++i) {
        // The wait is bounded at 100 rounds of 100 ms of virtual time. If the controller is still
        // busy after those 10 seconds, the assertion on the button fails instead of the test
        // hanging.
        advance(Millis(100));
        settle();
      }
      settle();
      ASSERT_TRUE(shown<QAbstractButton>(page, u"subs-update"_s)->isEnabled());
      EXPECT_TRUE(page->trafficModel().warn);
      const QString name = u"subscription-%1"_s.arg(size.width() >= 640 ? u"wide"_s : u"narrow"_s);
      shoot(
          &window, name, [this] { drainEvents(); }, QString::fromLatin1(lang));
    }
  }
  delete page;
  page = nullptr;
  // The tunnel is a local of this test and is destroyed before the fixture's destructor runs, so
  // the controller is taken down here and not left to it.
  ctl->dispose();
  delete ctl;
  ctl = nullptr;
  drainEvents();
  VpnController::setClockMeasureForTesting(nullptr);
}

}  // namespace
}  // namespace quillon
