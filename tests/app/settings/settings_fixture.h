// The settings page on virtual time: the kit's fixture, an in-memory store, the
// fake host's tunnel model, a controller, a scripted app version, a browser
// that records what it opens and a clipboard that records what it holds.
#pragma once

#include "brand_config.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "fake_tunnel.h"
#include "gated_prefs.h"
#include "screen_fixture.h"
#include "services/macos_menubar.h"
#include "services/secure_box.h"
#include "services/vpn_bridge.h"
#include "services/vpn_controller.h"
#include "settings_page.h"
#include "store.h"
#include "store_fixture.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"
#include "ui/terminal_proxy_dialog.h"
#include "website_entry.h"

#include <QLabel>
#include <QTest>

// Builds a settings page over fakes and gives tests the means to drive and read it. The
// constructor clears state that outlives a test, then installs the in-memory store, the scripted
// host answers and the recording opener and clipboard writer. makePage() starts the controller if
// there is none yet and puts the page in the shared window. Tests act through tap() and click(),
// which send mouse events and drain the event loop, and read back through rowModel(), inDialog()
// and snack(). Teardown runs the other way: page, controller, leftover events, then the hooks.
void initSettingsResources();

namespace quillon::testkit {

inline ProxyNode settingsNode(const QString &name, const QString &host) {
  return {name, QStringLiteral("trojan://pw@") + host + QStringLiteral(":443#") + name};
}

class SettingsTest : public ScreenTest {
 protected:
  SettingsTest() {
    initSettingsResources();
    area = QStringLiteral("settings");
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    keychain.attach(host);
    DiagLog::resetForTesting();
    VpnBridge::resetForTesting();
    MacMenuBar::resetForTesting();
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    useLanguage(QStringLiteral("en"));
    // The address is recorded before the answer, so opened also lists refused launches.
    // openerAnswers is read at the call, so a test may change it after the page is built.
    WebsiteEntry::setOpener([this](QString url) -> QCoro::Task<bool> {
      opened.append(url);
      co_return openerAnswers;
    });
    WebsiteEntry::setProbe([](QString, Millis) -> QCoro::Task<bool> { co_return true; });
    // The count goes up on entry, so held and refused writes count too, while clipboard changes
    // only once a write succeeds. clipboardFails is read after the gate, so a test can still set
    // it while a write waits.
    setClipboardWriter([this](QString text) -> QCoro::Task<bool> {
      ++clipboardWrites;
      if (clipboardGate) co_await clipboardGate->future();
      if (clipboardFails) throw std::runtime_error("clipboard refused");
      clipboard = text;
      co_return true;
    });
    version(QStringLiteral("2.4.1"), 57);
    config.appName = QStringLiteral("Quillon");
    config.apiBases = {QStringLiteral("https://panel.invalid/api/v1")};
    window.resize(720, 900);
    window.show();
  }
  ~SettingsTest() override {
    // The page was given ctl, so it goes first. Deleting it also takes it out of window's
    // children, so window does not delete it a second time.
    delete page;
    page = nullptr;
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    // Drained while the fakes are still installed, so that events left by the page and the
    // controller do not run without them.
    drainEvents();
    SettingsPage::setLogoutFlow(nullptr);
    // The writer and the opener capture this fixture and are held outside it, so they must be gone
    // before it is.
    setClipboardWriter(nullptr);
    WebsiteEntry::setOpener(nullptr);
    WebsiteEntry::setProbe(nullptr);
    VpnController::setClockMeasureForTesting(nullptr);
    localeNotifier().setValue(std::nullopt);
    Store::setBackend(nullptr);
    Store::resetForTesting();
    SecureBox::resetForTesting();
    VpnBridge::resetForTesting();
  }

  void version(const QString &name, qint64 code) {
    host.on(host::kVpnChannel, host::vpn::appVersion,
            FakeAnswer::value(HostValue::map({{host::vpn::key::name, name}, {host::vpn::key::code, code}})));
  }

  // A started controller with two stored nodes.
  VpnController &controller() {
    // A controller that a test put in ctl itself is returned as it stands: not started here, and
    // without the two nodes.
    if (!ctl) {
      run(Store::saveNodes({settingsNode(QStringLiteral("HK 1"), QStringLiteral("1.1.1.1")),
                            settingsNode(QStringLiteral("JP 2"), QStringLiteral("2.2.2.2"))},
                           Store::accountEpoch()));
      ctl = new VpnController(config);
      ctl->start();
      advance(Millis(10));
    }
    return *ctl;
  }

  // Overwrites page without deleting the earlier one, so a test that builds a second page deletes
  // the first itself. The controller is kept between them.
  SettingsPage &makePage(int width = 720) {
    controller();
    page = new SettingsPage(
        config, [this] { ++loggedOut; }, ctl, &window);
    page->setGeometry(0, 0, width, window.height());
    page->show();
    drainEvents();
    advance(Millis(10));
    return *page;
  }

  // Reads the page's model, not its widgets. A missing key fails the test but still returns an
  // empty row, so the caller goes on.
  SettingsRowModel rowModel(const QString &key) const {
    for (const auto &card : page->viewModel().cards)
      for (const SettingsRowModel &r : card)
        if (r.key == key) return r;
    ADD_FAILURE() << "no row " << key.toStdString();
    return {};
  }

  // A missing row fails the test but leaves only tap(), since ASSERT returns from the function it
  // stands in.
  void tap(const QString &key) {
    QWidget *row = page->row(key);
    ASSERT_NE(row, nullptr) << key.toStdString();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, row->height() / 2));
    drainEvents();
  }

  OverlayRoute *topRoute() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    return nav ? nav->top() : nullptr;
  }
  template <typename W = QWidget>
  W *inDialog(const QString &name) {
    OverlayRoute *r = topRoute();
    return r ? r->findChild<W *>(name) : nullptr;
  }
  void click(QWidget *w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainEvents();
  }
  QString snack() {
    QLabel *bar = SnackBar::current(&window);
    return bar ? bar->text() : QString();
  }

  BrandConfig config;
  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  FakeKeychain keychain;
  FakeTunnel tunnel{host};
  VpnController *ctl = nullptr;
  QWidget window;
  SettingsPage *page = nullptr;
  int loggedOut = 0;
  QStringList opened;
  bool openerAnswers = true;
  QString clipboard;
  int clipboardWrites = 0;
  bool clipboardFails = false;
  // Empty lets writes through at once; a test that puts a promise here holds them until it is
  // fulfilled.
  std::optional<Promise<>> clipboardGate;
};

}  // namespace quillon::testkit
