// The tray menu: built from the app's labels with "{app}" filled in, showing
// the state the app reports, and calling the app's toggle.
#include "app_side.h"
#include "core/host_methods.h"
#include "services/menubar_service.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::hosttest;
using namespace Qt::StringLiterals;

namespace {

namespace mb = host::menubar;

// A part of what the app sends, in two of its languages.
HostValue zhLabels() {
  // "menu.quit" is in this set but not in enLabels(), which lets a switch to English show whether
  // old labels linger.
  return HostValue::map({{u"statusConnected", u"已连接"},
                         {u"statusConnecting", u"连接中…"},
                         {u"statusDisconnecting", u"断开中…"},
                         {u"statusDisconnected", u"未连接"},
                         {u"nodePrefix", u"节点："},
                         {u"connect", u"连接"},
                         {u"disconnect", u"断开连接"},
                         {u"openWindow", u"打开主窗口"},
                         {u"quit", u"退出"},
                         {u"helperInstallPrompt", u"{app}需要安装后台连接服务（只需一次）。"},
                         {u"menu.about", u"关于{app}"},
                         {u"menu.quit", u"退出{app}"}});
}
HostValue enLabels() {
  return HostValue::map({{u"statusConnected", u"Connected"},
                         {u"statusConnecting", u"Connecting…"},
                         {u"statusDisconnecting", u"Disconnecting…"},
                         {u"statusDisconnected", u"Disconnected"},
                         {u"nodePrefix", u"Server: "},
                         {u"connect", u"Connect"},
                         {u"disconnect", u"Disconnect"},
                         {u"openWindow", u"Open Window"},
                         {u"quit", u"Quit"},
                         {u"helperInstallPrompt", u"{app} needs to install its background connection service."},
                         {u"menu.about", u"About {app}"}});
}

HostValue stateArgs(QStringView status, QStringView node, bool ready, bool reconnectWork) {
  return HostValue::map({{mb::arg::status, status},
                         {mb::arg::node, node},
                         {mb::arg::ready, ready},
                         {mb::arg::reconnectWork, reconnectWork}});
}

// The members are built in order: the endpoint first, then the app's side and the menu service
// that both use it. "Lumen" is the name put in place of "{app}".
class MenubarTest : public ::testing::Test {
 protected:
  MenubarTest() {
    // The labels travel through the endpoint, so the service has to be installed before they are
    // sent.
    menubar.install();
    send(mb::labels, enLabels());
  }

  Answer send(QStringView method, const HostValue &args) { return app.call(host::kMenubarChannel, method, args); }
  // Looks the action up by object name and gives null if there is none. text() dereferences the
  // result, so the names used in the tests must match those the service sets.
  QAction *item(const char *name) const { return menubar.menu()->findChild<QAction *>(QString::fromLatin1(name)); }
  QString text(const char *name) const { return item(name)->text(); }

  HostEndpoint endpoint;
  AppSide app{endpoint};
  MenubarService menubar{endpoint, u"Lumen"_s};
};

}  // namespace

TEST_F(MenubarTest, MenuFollowsTheLabelsOfEitherLanguage) {
  EXPECT_FALSE(menubar.trayShown()) << "no tray offscreen, yet the menu is built";
  // The state is sent once, before either language. The checks below then show that new labels
  // alone redraw the status, node and toggle texts from the state already held: "HK 01" appears
  // after both prefixes.
  ASSERT_TRUE(send(mb::setState, stateArgs(u"connected", u"HK 01", true, false)).isValue());

  ASSERT_TRUE(send(mb::labels, zhLabels()).isValue());
  EXPECT_EQ(text("statusAction"), u"已连接"_s);
  EXPECT_EQ(text("nodeAction"), u"节点：HK 01"_s);
  EXPECT_EQ(text("toggleAction"), u"断开连接"_s);
  EXPECT_EQ(text("openWindowAction"), u"打开主窗口"_s);
  EXPECT_EQ(text("quitAction"), u"退出"_s);
  EXPECT_EQ(menubar.label(u"menu.about"), u"关于Lumen"_s);
  EXPECT_EQ(menubar.label(u"menu.quit"), u"退出Lumen"_s);
  EXPECT_EQ(menubar.label(u"helperInstallPrompt"), u"Lumen需要安装后台连接服务（只需一次）。"_s);

  ASSERT_TRUE(send(mb::labels, enLabels()).isValue());
  EXPECT_EQ(text("statusAction"), u"Connected"_s);
  EXPECT_EQ(text("nodeAction"), u"Server: HK 01"_s);
  EXPECT_EQ(text("toggleAction"), u"Disconnect"_s);
  EXPECT_EQ(menubar.label(u"menu.about"), u"About Lumen"_s);
  EXPECT_EQ(menubar.label(u"menu.quit"), QString()) << "the labels are replaced as a whole";

  // Texts only; anything else the app might send is left out, not shown.
  ASSERT_TRUE(send(mb::labels, HostValue::map({{u"quit", 5}, {u"connect", u"Go {app} {app}"}})).isValue());
  // Each "{app}" in a text is filled in, not just the first, and the number sent for "quit" did
  // not make the whole call fail.
  EXPECT_EQ(menubar.label(u"connect"), u"Go Lumen Lumen"_s);
  EXPECT_EQ(menubar.label(u"quit"), QString());
}

TEST_F(MenubarTest, MenuShowsTheReportedState) {
  // The first three fields are what the app reports, the last three what the menu must then show.
  struct Row {
    QStringView status;
    bool reconnectWork;
    bool ready;
    QString statusText;
    QString toggleText;
    bool toggleEnabled;
  };
  // The toggle is enabled when the app is ready and the status is not "disconnecting". Its text
  // follows the status alone: with reconnectWork set, "disconnected" reads "Connecting…" above but
  // still offers "Connect".
  const Row rows[] = {
      {u"disconnected", false, true, u"Disconnected"_s, u"Connect"_s, true},
      {u"connecting", false, true, u"Connecting…"_s, u"Disconnect"_s, true},
      {u"connected", false, true, u"Connected"_s, u"Disconnect"_s, true},
      {u"disconnecting", false, true, u"Disconnecting…"_s, u"Disconnect"_s, false},
      // An automatic reconnect on its way counts as connecting; a pick connects.
      {u"disconnected", true, true, u"Connecting…"_s, u"Connect"_s, true},
      // The app's toggle is detached: nothing to pick.
      {u"connected", false, false, u"Connected"_s, u"Disconnect"_s, false},
  };
  // The rows share one menu, so each also tests the change from the row before; the last one has
  // to drop the reconnect flag set by the fifth.
  for (const Row &r : rows) {
    ASSERT_TRUE(send(mb::setState, stateArgs(r.status, u"JP 2", r.ready, r.reconnectWork)).isValue());
    const std::string where =
        r.status.toString().toStdString() + (r.reconnectWork ? " reconnecting" : "") + (r.ready ? "" : " not ready");
    EXPECT_EQ(text("statusAction"), r.statusText) << where;
    EXPECT_EQ(text("toggleAction"), r.toggleText) << where;
    EXPECT_EQ(item("toggleAction")->isEnabled(), r.toggleEnabled) << where;
    // The node is "JP 2" in each row, and it stays visible even when disconnected or not ready.
    EXPECT_TRUE(item("nodeAction")->isVisible()) << where;
  }
}

TEST_F(MenubarTest, DetachNoticeKeepsTheStatusAndDisablesTheToggle) {
  // Starts with ready and reconnectWork both true and a node set, so each value checked below has
  // to change because of the notice.
  ASSERT_TRUE(send(mb::setState, stateArgs(u"connected", u"HK 01", true, true)).isValue());
  // The status key is left out on purpose: a missing status keeps the last one, while the empty
  // node hides its item.
  const HostValue detach =
      HostValue::map({{mb::arg::ready, false}, {mb::arg::node, u""}, {mb::arg::reconnectWork, false}});
  ASSERT_TRUE(send(mb::setState, detach).isValue());
  EXPECT_EQ(menubar.status(), u"connected"_s);
  EXPECT_EQ(text("statusAction"), u"Connected"_s);
  EXPECT_FALSE(item("nodeAction")->isVisible());
  EXPECT_FALSE(item("toggleAction")->isEnabled());
  EXPECT_FALSE(menubar.reconnectWork());

  // An unknown status is not shown as if it were one.
  ASSERT_TRUE(send(mb::setState, stateArgs(u"exploded", u"", true, false)).isValue());
  // The message was still answered with a value; only the status in it was passed over.
  EXPECT_EQ(menubar.status(), u"connected"_s);

  // A payload that is not a map is refused with an error, unlike an unknown status inside a
  // well-formed one.
  const Answer bad = send(mb::setState, HostValue::list({u"connected"}));
  EXPECT_TRUE(bad.isError() && bad.code == u"bad_args") << bad;
  const Answer badLabels = send(mb::labels, HostValue(u"Connect"));
  EXPECT_TRUE(badLabels.isError() && badLabels.code == u"bad_args") << badLabels;
}

TEST_F(MenubarTest, ToggleItemCallsTheAppOnlyWhenItIsReady) {
  // Both ways in are tried, because a disabled menu item would not stop a direct call to toggle().
  item("toggleAction")->trigger();
  menubar.toggle();
  EXPECT_TRUE(app.calls().isEmpty()) << "before the app attached its toggle";

  ASSERT_TRUE(send(mb::setState, stateArgs(u"disconnected", u"HK 01", true, false)).isValue());
  item("toggleAction")->trigger();
  // The count is read straight after trigger() without waiting, so the call has to reach the app's
  // handler inside trigger().
  ASSERT_EQ(app.calls().size(), 1);
  EXPECT_EQ(app.calls()[0].channel, host::kMenubarChannel);
  EXPECT_EQ(app.calls()[0].method, mb::toggle);

  // The app's side only records the toggle and reports no new state, so the test sends "connected"
  // itself.
  ASSERT_TRUE(send(mb::setState, stateArgs(u"connected", u"HK 01", true, false)).isValue());
  item("toggleAction")->trigger();
  EXPECT_EQ(app.calls().size(), 2) << "disconnect goes through the same toggle";

  int opened = 0, quits = 0;
  menubar.setOpenWindow([&] { ++opened; });
  menubar.setQuit([&] { ++quits; });
  item("openWindowAction")->trigger();
  item("quitAction")->trigger();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quits, 1);
  // Still 2: opening the window and quitting go to the host's own callbacks, not to the app.
  EXPECT_EQ(app.calls().size(), 2);
}
