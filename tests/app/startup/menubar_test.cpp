// The menu bar: labels in two languages, state de-duplication over 2 s, and
// the host's toggle reaching the attached action.
#include "startup_fixture.h"

#include "l10n/loc.h"
#include "services/macos_menubar.h"
#include "services/tray_bridge.h"

#include <stdexcept>

using namespace quillon;
using namespace quillon::testkit;
namespace mb = quillon::host::menubar;

namespace {

// Drives the static MacMenuBar through a fake host channel on virtual time and judges it by the
// calls that arrive there. Menu bar state and catalogue outlive a test, so the fixture resets both
// before and after. Tests push a state or the labels, settle so that queued sends reach the host,
// then compare call counts and the arguments of the last call. The tray test at the end needs no
// fixture, since it checks a plain mapping.
class MenuBarTest : public StartupAreaTest {
 protected:
  MenuBarTest() {
    MacMenuBar::resetForTesting();
    setL(nullptr);
    host.on(host::kMenubarChannel, mb::setState, FakeAnswer::value());
    host.on(host::kMenubarChannel, mb::labels, FakeAnswer::value());
  }
  ~MenuBarTest() override {
    MacMenuBar::resetForTesting();
    setL(nullptr);
  }

  int sends(QStringView method) const { return host.callCount(host::kMenubarChannel, method); }
  // Dereferences the recorded call unchecked, so use it only once a test knows that a state was
  // sent.
  FakeCall lastState() const { return *host.lastCall(host::kMenubarChannel, mb::setState); }
  // Settling runs the queued send without moving the clock, so counts are exact right afterwards
  // and only advance() uses up the de-duplication window.
  void setState(const QString &status, const QString &node) {
    MacMenuBar::setState(status, node);
    settle();
  }
};

TEST_F(MenuBarTest, LabelsFollowTheLanguageAndAreSentOnlyWhenTheyChange) {
  const auto list = MacMenuBar::labels();
  // Size and positions are pinned together: a key inserted before index 22 would shift
  // supportTitle and the menu entries after it, and these checks would fail.
  ASSERT_EQ(list.size(), 74);
  EXPECT_EQ(list.first().first, u"statusConnected");
  EXPECT_EQ(list[21].first, u"helperInstallPrompt");
  EXPECT_EQ(list[22].first, u"supportTitle");
  EXPECT_EQ(list[23].first, u"menu.about");
  EXPECT_EQ(list[36].first, u"menu.pasteAndMatchStyle");
  EXPECT_EQ(list.last().first, u"menu.help");
  for (const auto &[key, text] : list) EXPECT_FALSE(text.isEmpty()) << key.toStdString();

  // Simplified Chinese before the root view sets a catalogue.
  MacMenuBar::syncLabels();
  settle();
  ASSERT_EQ(sends(mb::labels), 1);
  HostValue zh = host.lastCall(host::kMenubarChannel, mb::labels)->args;
  // The expected text is built with the literal {app} as the name, so the label must reach the
  // host with its placeholder still in place.
  EXPECT_EQ(zh.value(u"menu.quit").toString(),
            lookupAppLoc(AppLocale(QStringLiteral("zh")))->macMenuQuit(QStringLiteral("{app}")));
  EXPECT_TRUE(zh.value(u"helperInstallPrompt").toString().contains(u"{app}"));
  EXPECT_TRUE(zh.value(u"menu.about").toString().contains(u"{app}"));
  EXPECT_EQ(zh.value(u"gotIt").toString(), L()->homeGotIt());

  // Builds of the same language send nothing more.
  MacMenuBar::syncLabels();
  // The language is unchanged here, so neither a second sync nor a state send may bring the labels
  // out again.
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  EXPECT_EQ(sends(mb::labels), 1);

  // A language change sends all labels once.
  setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  MacMenuBar::syncLabels();
  settle();
  ASSERT_EQ(sends(mb::labels), 2);
  HostValue en = host.lastCall(host::kMenubarChannel, mb::labels)->args;
  // The full set of 74 goes out again, not just the texts that differ between the languages.
  EXPECT_EQ(en.toMap().size(), 74);
  EXPECT_EQ(en.value(u"statusConnected").toString(), L()->menubarStatusConnected());
  EXPECT_NE(en.value(u"statusConnected").toString(), zh.value(u"statusConnected").toString());
  EXPECT_TRUE(en.value(u"menu.quit").toString().contains(u"{app}"));
}

TEST_F(MenuBarTest, RepeatsWithinTwoSecondsAreDropped) {
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  advance(Millis(1999));
  // At 1999 ms the repeat is still dropped; one more millisecond below makes exactly 2000, which
  // already counts as outside the window.
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  EXPECT_EQ(sends(mb::setState), 1);
  FakeCall sent = lastState();
  EXPECT_EQ(sent.arg(mb::arg::status).toString(), u"connected");
  EXPECT_EQ(sent.arg(mb::arg::node).toString(), u"HK 01");
  // No toggle was attached in this test, so ready does not depend on an attached action.
  EXPECT_TRUE(sent.arg(mb::arg::ready).toBool());
  EXPECT_FALSE(sent.arg(mb::arg::reconnectWork).toBool());

  advance(Millis(1));  // 2 s after the first send
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  EXPECT_EQ(sends(mb::setState), 2);

  // Only reconnectWork changed: sent at once.
  MacMenuBar::setReconnectWork(true);
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  EXPECT_EQ(sends(mb::setState), 3);
  EXPECT_TRUE(lastState().arg(mb::arg::reconnectWork).toBool());

  // A clock set back makes the last send lie in the future: sent again.
  clock.setWallMs(clock.wallMs() - 60000);
  // The elapsed time is now -60000 ms. A bare "less than 2000" test would hold the state back
  // until the clock caught up, so a negative difference has to count as expired.
  setState(QStringLiteral("connected"), QStringLiteral("HK 01"));
  EXPECT_EQ(sends(mb::setState), 4);
}

// A send counts for the window even when the host answers with an error, so the same state is not
// tried again at once.
TEST_F(MenuBarTest, FailedSendIsNotRepeatedWithinTheWindow) {
  host.on(host::kMenubarChannel, mb::setState, FakeAnswer::error(QStringLiteral("gone")));
  setState(QStringLiteral("connecting"), QString());
  setState(QStringLiteral("connecting"), QString());
  EXPECT_EQ(sends(mb::setState), 1);
}

TEST_F(MenuBarTest, HostToggleRunsTheAttachedActionUntilDetached) {
  int runs = 0;
  // The action sleeps in virtual time, so the count can only be 1 after the call if the answer
  // really waited for it.
  const MacMenuBar::Toggle toggle = MacMenuBar::makeToggle([&runs]() -> QCoro::Task<> {
    co_await sleepFor(Millis(500));
    ++runs;
  });
  // Never attached: it serves to show that detach() goes by the handle it is given.
  const MacMenuBar::Toggle other = MacMenuBar::makeToggle([]() -> QCoro::Task<> { co_return; });
  MacMenuBar::attach(toggle);

  const ChannelResult answer = run(host.callApp(host::kMenubarChannel, mb::toggle));
  EXPECT_EQ(runs, 1);  // the answer waited for the toggle
  EXPECT_TRUE(answer.isValue());
  EXPECT_TRUE(answer.value().isNull());
  // An unknown method gets a null value instead of an error, and must not run the toggle.
  EXPECT_TRUE(run(host.callApp(host::kMenubarChannel, u"somethingElse")).value().isNull());
  EXPECT_EQ(runs, 1);

  setState(QStringLiteral("connected"), QStringLiteral("JP"));
  // Later counts are relative to this one: detaching the attached toggle adds one send, and the
  // state after the new attach adds another.
  const int before = sends(mb::setState);
  MacMenuBar::detach(other);
  settle();
  EXPECT_EQ(sends(mb::setState), before);
  run(host.callApp(host::kMenubarChannel, mb::toggle));
  EXPECT_EQ(runs, 2);

  MacMenuBar::detach(toggle);
  settle();
  ASSERT_EQ(sends(mb::setState), before + 1);
  const FakeCall gone = lastState();
  EXPECT_FALSE(gone.arg(mb::arg::ready).toBool());
  EXPECT_EQ(gone.arg(mb::arg::node).toString(), u"");
  EXPECT_FALSE(gone.arg(mb::arg::reconnectWork).toBool());
  EXPECT_TRUE(run(host.callApp(host::kMenubarChannel, mb::toggle)).isValue());
  EXPECT_EQ(runs, 2);

  // After a new attach the same state is sent again at once.
  MacMenuBar::attach(toggle);
  // Only the 500 ms of the second toggle run have passed since JP was sent, well inside the
  // window. It goes out again because detaching ended the comparison with it.
  setState(QStringLiteral("connected"), QStringLiteral("JP"));
  EXPECT_EQ(sends(mb::setState), before + 2);
}

TEST_F(MenuBarTest, ToggleThatFailsStillAnswersEmpty) {
  MacMenuBar::attach(MacMenuBar::makeToggle([]() -> QCoro::Task<> {
    throw std::runtime_error("connect failed");
    // Never reached, but without a co_ keyword the lambda would be no coroutine and would throw
    // when called instead of inside its task.
    co_return;
  }));
  // The exception must not turn into an error answer: the host sees the same null value as after a
  // toggle that worked.
  const ChannelResult answer = run(host.callApp(host::kMenubarChannel, mb::toggle));
  EXPECT_TRUE(answer.isValue());
  EXPECT_TRUE(answer.value().isNull());
}

TEST(TrayBridgeTest, BusyConnectShowsConnecting) {
  // Busy overrides only the two states that would look idle or closing; connected wins over busy,
  // and without busy the status passes through unchanged.
  EXPECT_EQ(TrayBridge::trayStatusFor(true, QStringLiteral("disconnected")), u"connecting");
  EXPECT_EQ(TrayBridge::trayStatusFor(true, QStringLiteral("disconnecting")), u"connecting");
  EXPECT_EQ(TrayBridge::trayStatusFor(true, QStringLiteral("connected")), u"connected");
  EXPECT_EQ(TrayBridge::trayStatusFor(false, QStringLiteral("disconnected")), u"disconnected");
}

}  // namespace
