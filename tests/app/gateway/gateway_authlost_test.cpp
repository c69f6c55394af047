// A 401 marks the login as lost only for a request that carried the stored
// token, in the account epoch it started in; and a request through the
// gateway raises the signal when the panel says so.
#include "gateway_fixture.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

class GatewayAuthLost : public GatewayTest {
 protected:
  void signIn(const QString &token) { run(Store::saveAuth(token, u"u@x.test"_s)); }
};

TEST_F(GatewayAuthLost, OnlyA401WithTheStoredTokenInTheSameEpochCounts) {
  struct Case {
    const char *name;
    int status;
    QMap<QString, QString> headers;
    QString stored;
    bool failRead;
    bool epochMovesBefore;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"the stored token", 401, {{u"Authorization"_s, u"tok"_s}}, u"tok"_s, false, false, true},
      {"header name in any case, blanks around",
       401,
       {{u"AUTHORIZATION"_s, u"  tok "_s}},
       u"tok"_s,
       false,
       false,
       true},
      {"another status", 403, {{u"Authorization"_s, u"tok"_s}}, u"tok"_s, false, false, false},
      {"no header", 401, {}, u"tok"_s, false, false, false},
      {"a blank header", 401, {{u"authorization"_s, u"  "_s}}, u"tok"_s, false, false, false},
      {"another token", 401, {{u"Authorization"_s, u"old"_s}}, u"tok"_s, false, false, false},
      {"nothing stored", 401, {{u"Authorization"_s, u"tok"_s}}, QString(), false, false, false},
      {"made before a logout", 401, {{u"Authorization"_s, u"tok"_s}}, u"tok"_s, false, true, false},
      {"the token cannot be read", 401, {{u"Authorization"_s, u"tok"_s}}, u"tok"_s, true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AuthLost::resetForTesting();
    prefs->failReads = false;
    if (c.stored.isEmpty()) run(Store::clearAuth());
    else signIn(c.stored);
    int raised = 0;
    QObject::connect(&AuthLost::signal(), &AuthLostSignal::changed, [&raised] { ++raised; });
    const Store::Epoch epoch = Store::accountEpoch();
    if (c.epochMovesBefore) run(Store::clearAccountNodes());
    prefs->failReads = c.failRead;
    diagLog.clear();
    EXPECT_EQ(run(AuthLost::check(c.status, c.headers, epoch)), c.lost);
    EXPECT_EQ(raised, c.lost ? 1 : 0);
    EXPECT_EQ(AuthLost::signal().value(), c.lost ? 1 : 0);
    EXPECT_EQ(AuthLost::flagged(), c.lost);
    EXPECT_EQ(AuthLost::pending(), c.lost);
    EXPECT_EQ(diagLog.contains(u"登录失效:登录后的接口回 401,清掉登录、请用户重新登录"_s), c.lost);
  }
}

TEST_F(GatewayAuthLost, AnEpochThatMovesWhileTheTokenIsReadCancelsIt) {
  signIn(u"tok"_s);
  const Store::Epoch epoch = Store::accountEpoch();
  prefs->holdNextReady = 1;
  Pending<bool> check(AuthLost::check(401, {{u"Authorization"_s, u"tok"_s}}, epoch));
  ASSERT_EQ(prefs->heldReadies(), 1);
  // A logout raises the epoch at once, while the read waits for the store.
  Pending<bool> logout([]() -> QCoro::Task<bool> {
    co_await Store::clearAccountNodes();
    co_return true;
  }());
  EXPECT_NE(Store::accountEpoch(), epoch);
  prefs->releaseReady();
  EXPECT_FALSE(check.finish());
  logout.finish();
  EXPECT_EQ(AuthLost::signal().value(), 0);
}

TEST_F(GatewayAuthLost, PendingEndsWhenTheEpochMovesAndTheFlagStaysUntilCleared) {
  signIn(u"tok"_s);
  EXPECT_TRUE(run(AuthLost::check(401, {{u"Authorization"_s, u"tok"_s}}, Store::accountEpoch())));
  EXPECT_TRUE(AuthLost::pending());
  run(Store::clearAccountNodes());
  EXPECT_TRUE(AuthLost::flagged());
  EXPECT_FALSE(AuthLost::pending());
  AuthLost::clearFlag();
  EXPECT_FALSE(AuthLost::flagged());
}

TEST_F(GatewayAuthLost, ARevokedTokenThroughTheGatewayRaisesTheSignalOnce) {
  panel::Panel panel;
  panel.addBase("a");
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  signIn(token);
  gw().setBases({q(panel.baseUrl("a"))});
  const QMap<QString, QString> auth{{u"Authorization"_s, token}};

  EXPECT_EQ(Pending(gw().request(PortalApi::me(), auth)).finish().status, 200);
  EXPECT_EQ(AuthLost::signal().value(), 0);

  panel.revokeTokens("u@x.test");
  EXPECT_EQ(Pending(gw().request(PortalApi::me(), auth)).finish().status, 401);
  EXPECT_EQ(AuthLost::signal().value(), 1);
  EXPECT_TRUE(AuthLost::pending());
  // A 401 to a request without the token (a sign-in) changes nothing.
  EXPECT_EQ(Pending(gw().request(PortalApi::me())).finish().status, 401);
  EXPECT_EQ(AuthLost::signal().value(), 1);
}

}  // namespace
