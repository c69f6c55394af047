// Home screen tests: a controller whose fields the test sets (not started, so
// nothing but the test changes them), the page's waits answered by a script
// that can hold each one open, the fake host for the menu bar, virtual time.
#pragma once

#include "airport_api.h"
#include "controller_fixture.h"
#include "home/home_cards.h"
#include "home/home_parts_model.h"
#include "home/notices.h"
#include "home_page.h"
#include "kit_fixture.h"
#include "update_check.h"

#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/text.h"

#include <QTest>

#include <deque>

namespace quillon::testkit {

// One kind of wait the page makes: counted, answered from a queue (else the
// default), optionally held until the test releases it.
template <typename T>
struct Step {
  int calls = 0;
  bool hold = false;
  std::deque<T> answers;
  // The answer when the queue is empty: false for a bool step, a null pointer for recheck. With
  // answers {true} and this default, the first call gets true and the second false.
  T fallback{};
  QList<Promise<>> gates;
  std::function<void()> onCall;     // runs when called (change the controller)
  std::function<void()> onAnswer;   // runs just before answering
  std::optional<QString> raise;     // throw this instead of answering

  // A QCoro task starts running when called, so the count and onCall take effect before the caller
  // awaits. Everything after the gate reads the fields as they are at release, so a test can still
  // change the answer or set raise while the call is held.
  QCoro::Task<T> run() {
    ++calls;
    if (onCall) onCall();
    if (hold) {
      Promise<> p;
      gates.append(p);
      co_await p.future();
    }
    if (onAnswer) onAnswer();
    // Thrown before the queue is touched, so a raised call leaves the queued answers for later
    // calls.
    if (raise) throw std::runtime_error(raise->toStdString());
    T value = fallback;
    if (!answers.empty()) {
      value = answers.front();
      answers.pop_front();
    }
    co_return value;
  }
  void release() {
    // Opening a gate can resume the page, which may call run() again and append a new gate.
    // Looping over a copy, with the list already cleared, keeps that new gate closed until the
    // next release. hold stays as set, so later calls wait too.
    const QList<Promise<>> open = gates;
    gates.clear();
    for (const Promise<> &p : open) p.setValue();
  }
};

// Step stores and returns a value, which void can't provide; disconnectRun() awaits this one and
// drops it.
struct Unit {};

struct Script {
  Step<ConnectResult> connect;
  Step<Unit> disconnect;
  Step<bool> confirmDown;
  Step<std::shared_ptr<const PlanStatus>> recheck;
  Step<bool> loadNodes;
  Step<SubUpdateResult> subNodes;
  Step<bool> refreshNow;
  Step<bool> launchSteps;
  int updateChecks = 0;
  int noticeLoads = 0;
  int blockedShown = 0;
  int alertsShown = 0;
  int sheetsOpened = 0;
  int rulesOpened = 0;
  QList<bool> refreshAwaitClock;

  QCoro::Task<> disconnectRun() { co_await disconnect.run(); }
  // Takes the counter by reference, so it must outlive the task; the callers pass fields of this
  // Script.
  QCoro::Task<> count(int &n) {
    ++n;
    co_return;
  }
  QCoro::Task<bool> countTrue(int &n) {
    ++n;
    co_return true;
  }
  QCoro::Task<bool> refresh(bool awaitClock) {
    // Recorded before the wait, so the test can read the argument while the refresh is still held.
    refreshAwaitClock.append(awaitClock);
    co_return co_await refreshNow.run();
  }

  // The lambdas capture this, so the Script must stay in place for as long as the ops are
  // installed. A test that needs one real or special operation changes that field in the returned
  // copy and installs it again.
  HomeOps ops() {
    HomeOps o;
    o.connect = [this](VpnController *) { return connect.run(); };
    o.disconnect = [this](VpnController *) { return disconnectRun(); };
    o.disconnectAndConfirmDown = [this](VpnController *) { return confirmDown.run(); };
    o.planBlockAfterRecheck = [this](VpnController *) { return recheck.run(); };
    o.loadNodes = [this](VpnController *) { return loadNodes.run(); };
    o.refreshSubscriptionNodes = [this](VpnController *) { return subNodes.run(); };
    o.refreshSubscriptionNow = [this](VpnController *, bool awaitClock) { return refresh(awaitClock); };
    o.measureClock = []() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
    o.launchSteps = [this](QString) { return launchSteps.run(); };
    o.updateCheck = [this](QWidget *, BrandConfig, InAppUpdate::ConnectedTest) { return count(updateChecks); };
    o.loadNotices = [this] { return count(noticeLoads); };
    o.showBlocked = [this](QWidget *, std::function<void()>, PlanStatus) { return count(blockedShown); };
    o.maybeShowPlanAlert = [this](QWidget *, std::function<void()>, PlanStatus) { return countTrue(alertsShown); };
    o.openNodeSheet = [this](HomePage *) { return count(sheetsOpened); };
    o.openRules = [this](HomePage *) { return count(rulesOpened); };
    return o;
  }
};

inline BrandConfig panelBrand() {
  BrandConfig b;
  // An address here makes the brand one with a panel; a default BrandConfig has none. The .invalid
  // domain never resolves.
  b.apiBases = {QStringLiteral("https://panel.invalid")};
  b.appName = QStringLiteral("Quillon");
  return b;
}

// The expiry is in Unix seconds, and nullopt means none. The sizes are in bytes: 100LL << 30 is
// 100 GiB, and the LL keeps the shift from overflowing an int.
inline AirportSession sessionWith(std::optional<qint64> expiry, qint64 planId = 3, qint64 total = 100LL << 30,
                                  qint64 used = 12LL << 30) {
  AirportSession s;
  s.planName = QStringLiteral("Standard");
  s.planId = planId;
  s.planIdKnown = true;
  s.total = total;
  s.used = used;
  s.expiredAt = expiry;
  return s;
}

class HomeTest : public KitTestOn<ControllerTest> {
 public:
  HomeTest() {
    area = QStringLiteral("home");
    desktop.setAnimationsDisabled(true);
    NoticeFeed::resetForTesting();
    HomePage::setOpsForTesting(script.ops());
    window.resize(1100, 800);
    window.show();
  }
  ~HomeTest() override {
    // The page goes first, while the script it calls still exists. The pointer is null if the test
    // already deleted the page, and deleting null does nothing.
    delete page;
    drainEvents();
    // The installed ops point into script, which is destroyed right after this body, so they must
    // not stay behind for the next test.
    HomePage::setOpsForTesting({});
    NoticeFeed::resetForTesting();
  }

  // A controller the test drives by hand (not started).
  VpnController &scripted(const BrandConfig &brand = panelBrand(), int nodes = 2) {
    ctl = new VpnController(brand);
    for (int i = 0; i < nodes; ++i)
      ctl->nodes.append(node(QStringLiteral("Node %1").arg(i + 1), QStringLiteral("10.0.0.%1").arg(i + 1)));
    return *ctl;
  }

  // The page as the shell makes it (a controller given) or alone (none).
  HomePage &open(VpnController *c, const BrandConfig &brand = panelBrand(), bool withStore = true) {
    std::function<void()> plans;
    if (withStore) plans = [this] { ++plansOpened; };
    // With a null controller the page makes and owns its own, reached through page->controller(),
    // not ctl. Opening again replaces the pointer without deleting the old page, so the test
    // deletes that first.
    page = new HomePage(
        brand, plans, c, [this](SubUpdateHook h) { hook = std::move(h); }, [this] { ++subOpened; }, &window);
    page->setGeometry(window.rect());
    page->show();
    drainEvents();
    return *page;
  }

  void toggle() {
    // Spawned, not awaited: if a step is held, toggle() still returns and the test can inspect the
    // page before calling release().
    spawn(HomePage::runLogged(QStringLiteral("test"), page->_toggle()));
    drainEvents();
  }
  // The menu bar's toggle as the host sends it.
  void menuToggle() {
    spawn(dropAnswer(host.callApp(host::kMenubarChannel, host::menubar::toggle)));
    drainEvents();
  }
  // Taking the task by value keeps it alive in this coroutine until the answer comes.
  static QCoro::Task<> dropAnswer(QCoro::Task<ChannelResult> t) { co_await std::move(t); }

  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  int routes() { return nav() ? static_cast<int>(nav()->routes().size()) : 0; }
  // The texts of the top route, title first.
  QStringList dialogTexts() {
    QStringList out;
    if (!nav() || !nav()->top()) return out;
    for (auto *t : nav()->top()->findChildren<TextView *>()) out << t->text();
    return out;
  }
  bool dialogShows(const QString &text) { return dialogTexts().contains(text); }
  void closeTopDialog() {
    if (nav() && nav()->top()) nav()->top()->dismiss();
    drainEvents();
  }
  // Presses the top dialog's button with this label.
  bool pressDialogButton(const QString &label) {
    // False means either no dialog or no button with exactly this label in the current language.
    if (!nav() || !nav()->top()) return false;
    for (auto *b : nav()->top()->findChildren<GlassDialogAction *>()) {
      if (b->text() == label) {
        b->click();
        drainEvents();
        // The click may have closed the dialog and deleted its buttons, so the loop must not go
        // on.
        return true;
      }
    }
    return false;
  }
  void click(QWidget *w) {
    // A missing widget fails the test but only leaves this helper; the caller runs on.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainEvents();
  }
  template <typename T = QWidget>
  T *named(const char *name) {
    // Searches all descendants of the window and gives null when no object has both this name and
    // type T.
    return window.findChild<T *>(QString::fromLatin1(name));
  }

  Script script;
  QWidget window;
  QPointer<HomePage> page;
  // Set when the page calls the registering callback passed in open(); empty until then.
  SubUpdateHook hook;
  int plansOpened = 0;
  int subOpened = 0;
};

}  // namespace quillon::testkit
