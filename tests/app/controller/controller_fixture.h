// A controller on virtual time: an in-memory store, the fake host's tunnel
// model, a clock check that answers at once, English or Chinese texts.
#pragma once

#include "app_test.h"
#include "brand_config.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "fake_tunnel.h"
#include "gated_prefs.h"
#include "store_fixture.h"
#include "services/secure_box.h"
#include "l10n/loc.h"
#include "services/macos_menubar.h"
#include "services/vpn_bridge.h"
#include "services/vpn_controller.h"
#include "store.h"

#include <memory>

void initControllerResources();

namespace quillon::testkit {

namespace vpn = host::vpn;

inline ProxyNode node(const QString &name, const QString &host) {
  return {name, QStringLiteral("trojan://pw@") + host + QStringLiteral(":443#") + name};
}

class ControllerTest : public AppTest {
 protected:
  ControllerTest() {
    initControllerResources();
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    keychain.attach(host);
    DiagLog::resetForTesting();
    VpnBridge::resetForTesting();
    MacMenuBar::resetForTesting();
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    useLanguage(QStringLiteral("en"));
  }
  ~ControllerTest() override {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
    setL(nullptr);
    Store::setBackend(nullptr);
    Store::resetForTesting();
    SecureBox::resetForTesting();
    VpnBridge::resetForTesting();
  }

  static void useLanguage(const QString &tag) { setL(lookupAppLoc(AppLocale::parse(tag))); }

  // A started controller with these nodes stored.
  VpnController &make(const QList<ProxyNode> &list = {node(QStringLiteral("HK 1"), QStringLiteral("1.1.1.1")),
                                                      node(QStringLiteral("JP 2"), QStringLiteral("2.2.2.2"))}) {
    run(Store::saveNodes(list, Store::accountEpoch()));
    if (!launchPick) run(Store::setAutoFastest(false));
    ctl = new VpnController(BrandConfig{});
    ctl->start();
    settle();
    return *ctl;
  }

  // Lets the loads and the first tick happen.
  void settle(Millis d = Millis(10)) { advance(d); }

  bool logged(const QString &part) const {
    for (const QString &l : DiagLog::lines())
      if (l.contains(part)) return true;
    return false;
  }
  int starts() const { return host.callCount(host::kVpnChannel, vpn::start); }

  // The pick of the fastest node at start measures every node first; only the
  // tests of that pick want it.
  bool launchPick = false;
  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  FakeKeychain keychain;
  FakeTunnel tunnel{host};
  VpnController *ctl = nullptr;
};

}  // namespace quillon::testkit
