// The account services against the panel stand-in: one base, one account
// with a plan and a few links, the login token and e-mail in the store, and
// the services' process state fresh for each test.
#pragma once

#include "airport_api.h"
#include "gateway_fixture.h"
#include "services/auth.h"
#include "services/subscription_keys.h"
#include "services/v2board.h"
#include "subscription.h"

#include <string>
#include <vector>

namespace quillon::testkit {

class AccountTest : public GatewayTest {
 protected:
  AccountTest() {
    SubscriptionKeys::install();
    SubscriptionKeys::resetForTesting();
    SubscriptionRefresh::resetForTesting();
    V2Board::resetForTesting();
    panel.addBase("a");
    base = q(panel.baseUrl("a"));
    // The panel's clock runs on the test's virtual wall time, so key and plan
    // expiries mean the same on both sides.
    const qint64 virtualNow = clock.wallMs() / 1000;
    panel.edit([&](panel::State &s) {
      s.clockOffset = 0;
      s.clockOffset = virtualNow - s.now();
    });
    panel.edit([this](panel::State &s) {
      panel::Account &u = s.addAccount(kEmail, "password1");
      u.planId = 1;
      u.transferEnable = 100LL << 30;
      u.u = 1LL << 30;
      u.expiredAt = s.now() + 10 * 86400;
      u.links = links;
      subToken = u.subToken;
      return 0;
    });
    token = q(panel.token(kEmail));
    gw().setBases({base});
    finish(Store::saveAuth(token, q(kEmail)));
    subUrl = base + QStringLiteral("/s/") + q(subToken);
  }
  ~AccountTest() override {
    SubscriptionKeys::resetForTesting();
    SubscriptionRefresh::resetForTesting();
    V2Board::resetForTesting();
  }

  template <typename T>
  T finish(QCoro::Task<T> task) {
    return Pending<T>(std::move(task)).finish();
  }
  void finish(QCoro::Task<> task) {
    auto wrap = [](QCoro::Task<> t) -> QCoro::Task<bool> {
      co_await t;
      co_return true;
    };
    Pending<bool>(wrap(std::move(task))).finish();
  }

  size_t hits(const std::string &route) const { return panel.journal(route).size(); }
  std::string accountKey() const {
    const auto s = panel.state();
    for (const auto &a : s.accounts)
      if (a.email == kEmail) return a.key.key;
    return {};
  }

  // Nothing secret in the diagnostic log: no login token, key, IV, the
  // subscription token or a whole URL with its path.
  void expectLogClean() const {
    const QString key = q(accountKey());
    std::vector<QString> ivs;
    for (const auto &e : panel.journal("sub"))
      if (e.hasHeader("x-iv")) ivs.push_back(q(e.header("x-iv")));
    for (const QString &line : diagLog) {
      EXPECT_FALSE(line.contains(token)) << line.toStdString();
      EXPECT_FALSE(!key.isEmpty() && line.contains(key)) << line.toStdString();
      EXPECT_FALSE(line.contains(q(subToken))) << line.toStdString();
      for (const QString &iv : ivs) EXPECT_FALSE(line.contains(iv)) << line.toStdString();
    }
  }

  static constexpr const char *kEmail = "u@x.test";
  std::vector<std::string> links{"trojan://p@127.0.0.1:1#A", "ss://YWVzLTEyOC1nY206cA@127.0.0.1:2#B%20b",
                                 "vless://11111111-1111-1111-1111-111111111111@127.0.0.1:3?security=none#C"};
  panel::Panel panel;
  QString base, token, subUrl;
  std::string subToken;
};

}  // namespace quillon::testkit
