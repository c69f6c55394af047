// The plan reminder and the blocked-connection dialog: the day mark, the
// texts and lines for each status, who may dismiss them, the buttons, and
// calls that overlap or outlive their screen.
#include "gateway_fixture.h"
#include "kit_fixture.h"

#include "airport_api.h"
#include "diag_log.h"
#include "gated_prefs.h"
#include "l10n/loc.h"
#include "plan_alert_dialog.h"
#include "store.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"

#include <QDateTime>
#include <QTest>
#include <QTimeZone>

#include <memory>

namespace quillon::testkit {
namespace {

// Checks when PlanAlertDialog shows its reminder and its blocked-connection dialog, what they say
// and how they close. The tests build a PlanStatus by hand, start the call as a spawned coroutine,
// drain events until the dialog is up or the call has ended, then click a button and look at the
// result. The fixture's in-memory preferences hold the day mark, and the virtual wall clock
// decides which day it is. Because that mark outlasts a dialog, tests that show the same alert
// twice on one day clear the preferences in between.
constexpr qint64 kGiB = 1LL << 30;

// Holds one window that carries the overlay routes, and replaces the global store backend,
// language and diagnostic console. The destructor closes what is still open before it takes the
// store and the language away.
class PlanAlertTest : public KitTest {
 protected:
  PlanAlertTest() {
    area = QStringLiteral("signin");
    Store::setBackend(prefs);
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
    DiagLog::resetForTesting();
    // The first 12 characters of a line are dropped so that tests can compare the rest as a whole
    // string. The lambda writes to a member, so it must not be called after the fixture is gone.
    DiagLog::setConsole([this](const QString &line) { diagLog.append(line.mid(12)); });
    at(QStringLiteral("2026-03-07T09:00:00"));
    window.resize(420, 700);
    window.show();
  }
  ~PlanAlertTest() override {
    // No navigator is found when no dialog was ever opened. Open routes are dismissed and events
    // drained first, because code resumed by the closing may still use the language and the store.
    if (auto *nav = OverlayNavigator::find(&window))
      for (OverlayRoute *r : nav->routes()) r->dismiss();
    drainEvents();
    setL(nullptr);
    DiagLog::resetForTesting();
    Store::setBackend(nullptr);
  }

  void at(const QString &localIso) {
    // An ISO string without a zone is read as local time, so the day tests give the same result in
    // whatever zone the machine runs.
    clock.setWallMs(QDateTime::fromString(localIso, Qt::ISODate).toMSecsSinceEpoch());
  }
  // By default 95 of 100 GiB are used, which leaves 5. The expiry is 2026-03-07 08:00 UTC, so its
  // local date is March 7 from UTC-8 up to UTC+14. daysLeft is given separately and is not worked
  // out from the expiry.
  static PlanStatus status(PlanAlert alert, bool trusted = true, qint64 total = 100 * kGiB, qint64 used = 95 * kGiB,
                           std::optional<qint64> expiry = 1772870400, std::optional<qint64> daysLeft = 3) {
    PlanStatus s;
    s.alert = alert;
    s.clockTrusted = trusted;
    s.total = total;
    s.used = used;
    s.expiredAt = expiry;
    s.daysLeft = daysLeft;
    return s;
  }
  OverlayRoute *top() {
    auto *nav = OverlayNavigator::find(&window);
    // Null means that no overlay is open, or that the window has no navigator yet.
    return nav ? nav->top() : nullptr;
  }
  // Looks in the top route alone, so with two dialogs stacked it finds the newer one.
  GlassDialog *dialog() { return top() ? top()->findChild<GlassDialog *>() : nullptr; }
  // Starts maybeShow; answers whether a dialog came up.
  std::shared_ptr<std::optional<bool>> startReminder(const PlanStatus &s, std::function<void()> renew = {}) {
    // The result has three states: empty while the call runs, then true or false. Shared ownership
    // keeps it alive for a coroutine that ends after the caller has returned.
    auto out = std::make_shared<std::optional<bool>>();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine frame, while captures would die with the temporary lambda at the first
    // suspension.
    spawn([](QWidget *w, PlanStatus s, std::function<void()> renew, auto out) -> QCoro::Task<> {
      *out = co_await PlanAlertDialog::maybeShow(w, renew, s);
    }(&window, s, std::move(renew), out));
    drainEvents();
    return out;
  }
  QStringList lineTexts() {
    QStringList out;
    // A line that the dialog leaves out is skipped, so the list shows both which lines exist and
    // their fixed order, usage before expiry.
    for (auto *name : {"planAlertUsage", "planAlertExpireAt"})
      if (auto *v = dialog()->findChild<TextView *>(QString::fromLatin1(name))) out.append(v->text());
    return out;
  }
  void closeWith(const char *button) {
    auto *b = dialog()->findChild<QAbstractButton *>(QString::fromLatin1(button));
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // check.
    ASSERT_TRUE(b);
    b->click();
    drainEvents();
  }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  QStringList diagLog;
  QWidget window;
};

TEST_F(PlanAlertTest, EachAlertIsShownOncePerLocalDay) {
  auto first = startReminder(status(PlanAlert::trafficLow));
  ASSERT_TRUE(dialog());
  // The mark is already written while the dialog is still open. Its date has no padding, so March
  // 7 is 2026-3-7.
  EXPECT_EQ(prefs->data.value(QStringLiteral("plan_alert_shown")).toString(), QStringLiteral("trafficLow@2026-3-7"));
  closeWith("planAlertClose");
  EXPECT_EQ(*first, true);

  // Nine hours later, but still the same local day.
  at(QStringLiteral("2026-03-07T18:00:00"));
  auto again = startReminder(status(PlanAlert::trafficLow));
  EXPECT_EQ(*again, false);
  EXPECT_FALSE(dialog());
  EXPECT_TRUE(diagLog.contains(QStringLiteral("套餐提醒: trafficLow 今天已经提醒过,不重复弹")));

  // Another alert the same day shows, and then the first shows again.
  for (PlanAlert alert : {PlanAlert::trafficExhausted, PlanAlert::trafficLow}) {
    // There is one mark for all alerts. Showing trafficExhausted overwrites the trafficLow mark,
    // so trafficLow counts as not yet shown when its turn comes.
    auto r = startReminder(status(alert));
    ASSERT_TRUE(dialog());
    closeWith("planAlertClose");
    EXPECT_EQ(*r, true);
  }
  // About six hours after the last reminder but past midnight, so it is the calendar day that
  // counts and not a span of 24 hours.
  at(QStringLiteral("2026-03-08T00:00:01"));
  auto nextDay = startReminder(status(PlanAlert::trafficLow));
  ASSERT_TRUE(dialog());
  closeWith("planAlertClose");
  EXPECT_EQ(*nextDay, true);

  // A logout removes the mark.
  Pending<bool>([]() -> QCoro::Task<bool> {
    co_await Store::clearAuth();
    co_return true;
  }())
      .finish();
  // The same alert was already shown on this day, so a dialog here proves that clearAuth() removed
  // the mark.
  auto afterLogout = startReminder(status(PlanAlert::trafficLow));
  EXPECT_TRUE(dialog());
  closeWith("planAlertClose");
}

TEST_F(PlanAlertTest, TitlesBodiesAndLinesFollowTheStatus) {
  // bodyStart is compared as a prefix, while title and lines must match in full.
  struct Case {
    const char *name;
    PlanStatus s;
    const char *title;
    const char *bodyStart;
    QStringList lines;
  };
  const QString usage = QStringLiteral("Used 95.0 GB of 100.0 GB");
  const QString expiry = QStringLiteral("Expires: 2026-03-07");
  // Zero or missing values drop lines: a total of 0 removes the usage line, and an expiry of 0 or
  // none removes the expiry line. An unchecked clock softens the expired and expiring texts and
  // keeps their date, but removes the date from the low-data reminder. Zero days and unknown days
  // both read as today.
  const std::vector<Case> cases = {
      {"exhausted", status(PlanAlert::trafficExhausted), "Data used up", "This account has used up", {usage, expiry}},
      {"expired", status(PlanAlert::expired), "Plan expired", "This account's plan has expired", {usage, expiry}},
      {"expired, clock unchecked",
       status(PlanAlert::expired, false),
       "Your plan may have expired",
       "According to this device's clock, your plan has expired",
       {usage, expiry}},
      {"low",
       status(PlanAlert::trafficLow),
       "Running low on data",
       "This account is running low on data (5.0 GB left)",
       {usage, expiry}},
      {"low, clock unchecked: no expiry line",
       status(PlanAlert::trafficLow, false),
       "Running low on data",
       "This account is running low",
       {usage}},
      {"expiring",
       status(PlanAlert::expiringSoon),
       "Plan expiring soon",
       "This account's plan expires in 3 day(s)",
       {usage, expiry}},
      {"expiring today",
       status(PlanAlert::expiringSoon, true, 100 * kGiB, 95 * kGiB, 1772870400, 0),
       "Plan expiring soon",
       "This account's plan expires today",
       {usage, expiry}},
      {"expiring, days unknown",
       status(PlanAlert::expiringSoon, true, 100 * kGiB, 95 * kGiB, 1772870400, std::nullopt),
       "Plan expiring soon",
       "This account's plan expires today",
       {usage, expiry}},
      {"expiring, clock unchecked",
       status(PlanAlert::expiringSoon, false),
       "Your plan may be expiring soon",
       "According to this device's clock, your plan is about to expire",
       {usage, expiry}},
      {"no total, no expiry",
       status(PlanAlert::expired, true, 0, 0, std::nullopt),
       "Plan expired",
       "This account's plan has expired",
       {}},
      {"low without a total",
       status(PlanAlert::trafficLow, true, 0, 0, 0),
       "Running low on data",
       "This account is running low on data (0.0 GB left)",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Neighbouring cases use the same alert on the same day, so the mark of the last case would
    // suppress this dialog.
    prefs->data.clear();
    auto r = startReminder(c.s);
    ASSERT_TRUE(dialog());
    // Title and body are taken from the static helpers, while the lines below are read from the
    // dialog itself.
    EXPECT_EQ(PlanAlertDialog::_title(c.s), QString::fromUtf8(c.title));
    EXPECT_TRUE(PlanAlertDialog::_body(c.s).startsWith(QString::fromUtf8(c.bodyStart)))
        << PlanAlertDialog::_body(c.s).toStdString();
    EXPECT_EQ(lineTexts(), c.lines);
    closeWith("planAlertClose");
  }
}

TEST_F(PlanAlertTest, BlockingRemindersCloseOnlyThroughTheirButtons) {
  int renewed = 0;
  const auto renew = [&] { ++renewed; };
  // Used-up data blocks even when the clock is unchecked, since it does not depend on the date.
  // Expiry blocks only when the clock is trusted, and low data does not block here.
  for (const auto &[s, blocking] :
       {std::pair{status(PlanAlert::trafficExhausted, false), true}, std::pair{status(PlanAlert::expired, true), true},
        std::pair{status(PlanAlert::expired, false), false}, std::pair{status(PlanAlert::trafficLow), false}}) {
    SCOPED_TRACE(planAlertName(s.alert).toStdString() + (s.clockTrusted ? " trusted" : " unchecked"));
    prefs->data.clear();
    auto r = startReminder(s, renew);
    ASSERT_TRUE(dialog());
    EXPECT_EQ(PlanAlertDialog::isBlocking(s), blocking);
    QTest::keyClick(top(), Qt::Key_Escape);
    drainEvents();
    // Escape leaves a blocking reminder open and closes the other kind.
    EXPECT_EQ(dialog() != nullptr, blocking);
    if (blocking) {
      closeWith("planAlertRenew");
      EXPECT_EQ(*r, true);
    }
  }
  // The two blocking cases are closed through the renew button, the other two by Escape, so the
  // callback runs twice.
  EXPECT_EQ(renewed, 2);
  // Without a renew callback there is one button.
  prefs->data.clear();
  startReminder(status(PlanAlert::trafficLow));
  EXPECT_EQ(dialog()->findChildren<GlassDialogAction *>().size(), 1);
  EXPECT_FALSE(dialog()->findChild<QWidget *>(QStringLiteral("planAlertRenew")));
  closeWith("planAlertClose");
}

TEST_F(PlanAlertTest, TheBlockedDialogExplainsEveryRefusalOnceAtATime) {
  int renewed = 0;
  bool firstDone = false, secondDone = false;
  const PlanStatus s = status(PlanAlert::expired);
  // The flags are passed as pointers to locals of this test, so both calls have to end before the
  // test does.
  spawn([](QWidget *w, PlanStatus s, std::function<void()> renew, bool *done) -> QCoro::Task<> {
    co_await PlanAlertDialog::showBlocked(w, renew, s);
    *done = true;
  }(
                                                                                  &window, s, [&] { ++renewed; },
                                                                                  &firstDone));
  spawn([](QWidget *w, PlanStatus s, bool *done) -> QCoro::Task<> {
    co_await PlanAlertDialog::showBlocked(w, {}, s);
    *done = true;
  }(&window, s, &secondDone));
  drainEvents();
  // The second call returns at once, because a blocked dialog is already open, and adds no route
  // of its own.
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(OverlayNavigator::find(&window)->routes().size(), 1);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->objectName(), QStringLiteral("planBlockedDialog"));
  // The status carries an expiry, but this dialog has no expiry line, unlike the reminder for the
  // same status.
  EXPECT_EQ(lineTexts(), QStringList{QStringLiteral("Used 95.0 GB of 100.0 GB")});
  QTest::keyClick(top(), Qt::Key_Escape);
  drainEvents();
  ASSERT_TRUE(dialog());

  // A reminder may stand beside it.
  auto reminder = startReminder(status(PlanAlert::trafficLow));
  // Reminder and blocked dialog are guarded separately, so both can be open. The reminder is on
  // top, so the next closeWith() reaches it first and the one after that reaches the blocked
  // dialog.
  EXPECT_EQ(OverlayNavigator::find(&window)->routes().size(), 2);
  closeWith("planAlertClose");
  EXPECT_EQ(*reminder, true);

  closeWith("planAlertRenew");
  EXPECT_TRUE(firstDone);
  EXPECT_EQ(renewed, 1);
  EXPECT_TRUE(prefs->data.value(QStringLiteral("plan_alert_shown")).toString().startsWith(u"trafficLow@"))
      << "the blocked dialog sets no day mark";
  EXPECT_TRUE(diagLog.contains(QStringLiteral("套餐提醒: 连接被拦,弹说明框 expired")));
  EXPECT_FALSE(PlanAlertDialog::blockedRunning());
}

TEST_F(PlanAlertTest, AScreenGoneDuringThePreferenceReadShowsNothing) {
  auto context = std::make_unique<QWidget>(&window);
  // Holds the preferences back, so maybeShow() stops before it can decide and the screen can be
  // destroyed in the meantime.
  prefs->holdNextReady = 1;
  auto out = std::make_shared<std::optional<bool>>();
  spawn([](QWidget *w, auto out) -> QCoro::Task<> {
    *out = co_await PlanAlertDialog::maybeShow(w, {}, status(PlanAlert::expired));
  }(context.get(), out));
  drainEvents();
  EXPECT_TRUE(PlanAlertDialog::reminderRunning());
  // This tests that the optional is empty, meaning the call has not ended. The later comparison
  // with false tests the answer itself.
  EXPECT_FALSE(*out);
  // A second call while one runs does nothing.
  auto second = startReminder(status(PlanAlert::trafficLow));
  EXPECT_EQ(*second, false);
  // The context dies while the call is suspended. When it resumes it must notice that and answer
  // false, without touching the old pointer.
  context.reset();
  prefs->releaseReady();
  drainEvents();
  EXPECT_EQ(*out, false);
  EXPECT_FALSE(dialog());
  EXPECT_FALSE(PlanAlertDialog::reminderRunning());
  // No mark is left for a reminder that nobody saw, so it can still be shown later that day.
  EXPECT_FALSE(prefs->data.contains(QStringLiteral("plan_alert_shown")));

  // A failing store passes its error on and clears the flag.
  prefs->failReads = true;
  auto failed = std::make_shared<bool>(false);
  spawn([](QWidget *w, auto failed) -> QCoro::Task<> {
    // The error is caught inside the coroutine, because a spawned task has no caller to receive
    // it.
    try {
      co_await PlanAlertDialog::maybeShow(w, {}, status(PlanAlert::expired));
    } catch (const PrefsError &) {
      *failed = true;
    }
  }(&window, failed));
  drainEvents();
  EXPECT_TRUE(*failed);
  // A flag left set after the error would make later calls answer false, as the second call above
  // did.
  EXPECT_FALSE(PlanAlertDialog::reminderRunning());
  // With no alert the task is already complete when it is returned, with no turn of the event
  // loop.
  EXPECT_EQ(PlanAlertDialog::maybeShow(&window, {}, status(PlanAlert::none)).isReady(), true);
}

}  // namespace
}  // namespace quillon::testkit
