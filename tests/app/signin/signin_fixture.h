// The sign-in screens against the panel stand-in: one base with one account,
// an in-memory store with a keychain, the English catalogue, no sign-up
// settings known, and the kit's theme and camera (pictures go to
// build/screens/signin/).
#pragma once

#include "airport_api.h"
#include "gateway_fixture.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "services/auth.h"
#include "services/subscription_keys.h"

#include <QElapsedTimer>

#include <functional>
#include <string>

namespace quillon::testkit {

class SigninTest : public KitTestOn<GatewayTest> {
 protected:
  SigninTest() {
    area = QStringLiteral("signin");
    SubscriptionKeys::install();
    SubscriptionKeys::resetForTesting();
    SubscriptionRefresh::resetForTesting();
    GuestConfig::lastKnown().reset();
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
    panel.addBase("a");
    base = q(panel.baseUrl("a"));
    const qint64 virtualNow = clock.wallMs() / 1000;
    panel.edit([&](panel::State &s) {
      s.clockOffset = 0;
      s.clockOffset = virtualNow - s.now();
      s.pow.maxnumber = 2000;  // a proof of work solved in a blink
      panel::Account &u = s.addAccount(kEmail, kPassword);
      u.planId = 1;
      u.transferEnable = 100LL << 30;
      u.u = 1LL << 30;
      u.expiredAt = s.now() + 10 * 86400;
      return 0;
    });
    gw().setBases({base});
  }
  ~SigninTest() override {
    setL(nullptr);
    GuestConfig::lastKnown().reset();
    SubscriptionKeys::resetForTesting();
    SubscriptionRefresh::resetForTesting();
  }

  // Lets real events happen and moves virtual time to the next timer whenever
  // nothing happened for a moment, until `done` holds; false when it never does.
  bool until(const std::function<bool()> &done, Millis maxVirtual = Millis(200000)) {
    const Millis start = clock.elapsed();
    while (!done()) {
      if (pumpUntil(done, Millis(150))) return true;
      if (!clock.nextDeadlineMs() || clock.elapsed() - start > maxVirtual) return done();
      clock.fireNext();
    }
    return true;
  }

  template <typename T>
  T await(QCoro::Task<T> task) {
    return Pending<T>(std::move(task)).finish();
  }
  void finish(QCoro::Task<> task) {
    auto wrap = [](QCoro::Task<> t) -> QCoro::Task<bool> {
      co_await t;
      co_return true;
    };
    await(wrap(std::move(task)));
  }
  QString storedToken() { return await(Store::getToken()); }
  QString storedEmail() { return await(Store::getEmail()); }
  std::optional<Json> storedSession() { return await(Store::getSession()); }

  void editSite(const std::function<void(panel::SiteSettings &)> &change) {
    panel.edit([&](panel::State &s) {
      change(s.site);
      return 0;
    });
  }

  static constexpr const char *kEmail = "reader@x.test";
  static constexpr const char *kPassword = "correct horse";
  panel::Panel panel;
  QString base;
};

}  // namespace quillon::testkit
