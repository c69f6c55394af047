// The terminal proxy: the command builder, the settings row's subtitle, and
// the dialog's copy with its failure report, on the settings page.
#include "settings_fixture.h"
#include "ui/controls.h"
#include "ui/text.h"

#include <QLabel>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;

// Checks the terminal proxy from the text of its command to the dialog that copies it. The first
// test calls the command builder directly; the others open the dialog from its settings row and
// follow a copy through to the closed route and the page's snack. The fixture's clipboard steers
// those copies: a gate holds a write in flight until its value is set, and a flag makes the write
// fail. Both must be set before the copy they are meant to affect. The resource function stands
// outside the namespaces because Q_INIT_RESOURCE cannot be used inside one.
void initSettingsResources() { Q_INIT_RESOURCE(quillon_rulesets); }

namespace quillon {
namespace {

using testkit::drainEvents;

TEST(TerminalProxyCommand, PortsAndRange) {
  const auto posix = [](int port) { return buildTerminalProxyCommand(port, TerminalProxyShell::posix); };
  EXPECT_EQ(posix(12450), QStringLiteral("export https_proxy=http://127.0.0.1:12450 http_proxy=http://127.0.0.1:12450 "
                                         "all_proxy=socks5://127.0.0.1:12450"));
  EXPECT_EQ(posix(1), QStringLiteral("export https_proxy=http://127.0.0.1:1 http_proxy=http://127.0.0.1:1 "
                                     "all_proxy=socks5://127.0.0.1:1"));
  EXPECT_TRUE(posix(65535).endsWith(QStringLiteral("all_proxy=socks5://127.0.0.1:65535")));
  // 0 and 65536 lie one step outside the accepted ends, 1 and 65535, so an off-by-one in either
  // bound shows here.
  for (int bad : {0, -1, 65536, 1 << 30}) {
    // The exception is caught by hand because its message is checked too: it must name the port
    // and the allowed range. An exception of another type escapes the handler and fails the test.
    try {
      posix(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::out_of_range &e) {
      EXPECT_NE(std::string(e.what()).find("port"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("1..65535"), std::string::npos);
    }
  }
}

class TerminalProxy : public testkit::SettingsTest {
 protected:
  // Null means either that no route is open or that the top route holds something else, so a
  // dialog covered by another is not found.
  TerminalProxyDialog *dialog() {
    OverlayRoute *r = topRoute();
    return r ? qobject_cast<TerminalProxyDialog *>(r->content()) : nullptr;
  }
  TerminalProxyDialog *open() {
    tap(QStringLiteral("settings-terminal-proxy"));
    return dialog();
  }
  // Needs the proxy dialog on top, since the result of dialog() is used unchecked.
  QWidget *error() { return dialog()->findChild<QWidget *>(QStringLiteral("terminal-proxy-copy-error")); }
};

TEST_F(TerminalProxy, SubtitleFollowsTheTunnelAndTheDialogAlwaysShowsTheCommand) {
  makePage();
  EXPECT_EQ(rowModel(QStringLiteral("settings-terminal-proxy")).subtitle, L()->setTerminalProxyMacDisconnected(12450));
  TerminalProxyDialog *d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLabel *>(QStringLiteral("terminal-proxy-address"))->text(),
            QStringLiteral("127.0.0.1:12450"));
  EXPECT_EQ(d->findChild<QTextEdit *>(QStringLiteral("terminal-proxy-command"))->toPlainText(),
            buildTerminalProxyCommand(12450, TerminalProxyShell::posix));
  // isVisibleTo asks about the report relative to the dialog, so the answer does not depend on the
  // dialog itself being on screen.
  EXPECT_FALSE(error()->isVisibleTo(d));
  click(inDialog(QStringLiteral("terminal-proxy-ok")));
  EXPECT_EQ(topRoute(), nullptr);
  EXPECT_EQ(snack(), QString());  // closed with ok: nothing to say

  tunnel.startForeign();
  advance(3s);
  // The subtitle is only worth comparing once the controller has noticed the tunnel, so a wrong
  // status stops the test here.
  ASSERT_EQ(ctl->status, u"connected");
  EXPECT_EQ(rowModel(QStringLiteral("settings-terminal-proxy")).subtitle, L()->setTerminalProxyPort(12450));
  EXPECT_EQ(
      static_cast<QAbstractButton *>(page->row(QStringLiteral("settings-terminal-proxy")))->accessibleDescription(),
      L()->setTerminalProxyPort(12450));
}

TEST_F(TerminalProxy, ACopyClosesWithTrueAndThePageSaysSo) {
  makePage();
  TerminalProxyDialog *d = open();
  ASSERT_NE(d, nullptr);
  click(d->copyButton());
  advance(10ms);
  EXPECT_EQ(clipboard, buildTerminalProxyCommand(12450, TerminalProxyShell::posix));
  EXPECT_EQ(topRoute(), nullptr);
  EXPECT_EQ(snack(), L()->setTerminalProxyCopied());
}

TEST_F(TerminalProxy, ASecondPressWhileCopyingDoesNothing) {
  makePage();
  clipboardGate.emplace();
  TerminalProxyDialog *d = open();
  click(d->copyButton());
  EXPECT_TRUE(d->copying());
  EXPECT_FALSE(d->copyButton()->isEnabled());
  // Calling copy() directly shows that the guard is in the copy itself: with the first write still
  // held, the count stays at 1.
  spawn(d->copy());  // even past the disabled button
  drainEvents();
  EXPECT_EQ(clipboardWrites, 1);
  clipboardGate->setValue();
  advance(10ms);
  EXPECT_EQ(topRoute(), nullptr);
}

TEST_F(TerminalProxy, AFailedCopySaysSoAndLetsTheUserTryAgain) {
  makePage();
  clipboardFails = true;
  TerminalProxyDialog *d = open();
  click(d->copyButton());
  advance(10ms);
  // A failed copy must keep this same dialog up; the test stops otherwise, because error() needs
  // it.
  ASSERT_EQ(dialog(), d);
  EXPECT_TRUE(error()->isVisibleTo(d));
  EXPECT_EQ(static_cast<TextView *>(error())->text(), L()->setTerminalProxyCopyFailed());
  EXPECT_TRUE(d->copyButton()->isEnabled());
  EXPECT_FALSE(d->copying());
  // The next press clears the report while it runs.
  clipboardFails = false;
  // Holding the retry in flight lets the cleared report be seen before success closes the dialog.
  clipboardGate.emplace();
  click(d->copyButton());
  EXPECT_FALSE(error()->isVisibleTo(d));
  clipboardGate->setValue();
  advance(10ms);
  EXPECT_EQ(topRoute(), nullptr);
  EXPECT_EQ(snack(), L()->setTerminalProxyCopied());
}

TEST_F(TerminalProxy, ACopyFinishingUnderAnotherDialogLeavesItOpen) {
  makePage();
  clipboardGate.emplace();
  TerminalProxyDialog *d = open();
  click(d->copyButton());
  spawn(showGlassDialog<int>(&window, [](RouteHandle<int> h) -> QWidget * {
    return new GlassDialog(QStringLiteral("above"), GlassDialog::text(QStringLiteral("x")),
                           {new GlassDialogAction(QStringLiteral("close"), [h] { h.close(1); })});
  }));
  drainEvents();
  clipboardGate->setValue();
  advance(10ms);
  OverlayNavigator *nav = OverlayNavigator::find(&window);
  // The copy has finished, yet both routes remain, with the proxy dialog below. Closing whatever
  // is on top would have taken the wrong one.
  ASSERT_EQ(nav->routes().size(), 2);
  EXPECT_EQ(nav->routes()[0]->content(), d);
  EXPECT_FALSE(d->copyButton()->isEnabled());
  EXPECT_EQ(snack(), QString());
}

TEST_F(TerminalProxy, TheDialogGoingAwayMidCopyTouchesNothing) {
  makePage();
  clipboardGate.emplace();
  TerminalProxyDialog *d = open();
  click(d->copyButton());
  delete page;  // the page, and its dialog's wait, go first
  page = nullptr;
  topRoute()->dismiss();
  advance(300ms);
  // The write completes only now, after page and dialog have gone, so its continuation must cope
  // with neither being there.
  clipboardGate->setValue();
  advance(10ms);
  EXPECT_EQ(topRoute(), nullptr);
}

TEST_F(TerminalProxy, Pictures) {
  for (const QString &lang : {QStringLiteral("zh"), QStringLiteral("ru")}) {
    for (const auto &[suffix, size] :
         {std::pair{QStringLiteral("narrow"), QSize(380, 680)}, std::pair{QStringLiteral("wide"), QSize(760, 680)}}) {
      // The init-capture copies the size because C++17 lambdas cannot capture a structured binding
      // by name.
      shootIn(lang, QStringLiteral("terminal-proxy-") + suffix, [&, size = size] {
        auto *host = new QWidget;
        host->resize(size);
        host->show();
        spawn(showTerminalProxyDialog(host, &controller()));
        return host;
      });
    }
    clipboardFails = true;
    shootIn(lang, QStringLiteral("terminal-proxy-copy-failed"), [&] {
      auto *host = new QWidget;
      host->resize(420, 860);
      host->show();
      spawn(showTerminalProxyDialog(host, &controller()));
      // The spawned dialog needs its route in place before top() is read on the next line.
      drainEvents();
      OverlayRoute *r = OverlayNavigator::find(host)->top();
      spawn(qobject_cast<TerminalProxyDialog *>(r->content())->copy());
      return host;
    });
    clipboardFails = false;
  }
}

}  // namespace
}  // namespace quillon
