// A 401 marks the login as lost only when the panel says it (a JSON object,
// never a page), to a request that carried the stored token, in the account
// epoch it started in; and a request through the gateway raises the signal
// when the panel says so, on every road, and never for a page.
#include "gateway_fixture.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString kPanel401 = u"{\"message\":\"未登录或登陆已过期\"}"_s;
const QString kPage401 = u"<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body>401</body></html>"_s;

class GatewayAuthLost : public GatewayTest {
 protected:
  void signIn(const QString &token) { run(Store::saveAuth(token, u"u@x.test"_s)); }
};

TEST_F(GatewayAuthLost, OnlyThePanels401WithTheStoredTokenInTheSameEpochCounts) {
  struct Case {
    const char *name;
    int status;
    QString body;
    QMap<QString, QString> headers;
    QString stored;
    bool failRead;
    bool epochMovesBefore;
    bool lost;
  };
  const QMap<QString, QString> tok{{u"Authorization"_s, u"tok"_s}};
  const std::vector<Case> cases = {
      {"the stored token", 401, kPanel401, tok, u"tok"_s, false, false, true},
      {"any JSON object", 401, u" {} "_s, tok, u"tok"_s, false, false, true},
      {"header name in any case, blanks around",
       401,
       kPanel401,
       {{u"AUTHORIZATION"_s, u"  tok "_s}},
       u"tok"_s,
       false,
       false,
       true},
      {"another status", 403, kPanel401, tok, u"tok"_s, false, false, false},
      {"a page", 401, kPage401, tok, u"tok"_s, false, false, false},
      {"plain text", 401, u"Unauthorized"_s, tok, u"tok"_s, false, false, false},
      {"no body", 401, QString(), tok, u"tok"_s, false, false, false},
      {"JSON that is no object", 401, u"[\"未登录\"]"_s, tok, u"tok"_s, false, false, false},
      {"a long page", 401, u"<html>"_s + QString(200000, u'x'), tok, u"tok"_s, false, false, false},
      {"no header", 401, kPanel401, {}, u"tok"_s, false, false, false},
      {"a blank header", 401, kPanel401, {{u"authorization"_s, u"  "_s}}, u"tok"_s, false, false, false},
      {"another token", 401, kPanel401, {{u"Authorization"_s, u"old"_s}}, u"tok"_s, false, false, false},
      {"nothing stored", 401, kPanel401, tok, QString(), false, false, false},
      {"made before a logout", 401, kPanel401, tok, u"tok"_s, false, true, false},
      {"the token cannot be read", 401, kPanel401, tok, u"tok"_s, true, false, false},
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
    EXPECT_EQ(run(AuthLost::check(c.status, c.body, c.headers, epoch)), c.lost);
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
  Pending<bool> check(AuthLost::check(401, kPanel401, {{u"Authorization"_s, u"tok"_s}}, epoch));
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
  EXPECT_TRUE(run(AuthLost::check(401, kPanel401, {{u"Authorization"_s, u"tok"_s}}, Store::accountEpoch())));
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

// A page that says 401, from whatever stands in front of the panel: on one
// base a read fails over to the other; on every base a read in the background
// gives the page back, and one a user waits for goes through the web view,
// whose page says 401 too. Nobody is logged out on any road; the panel's own
// 401 afterwards still does it.
TEST_F(GatewayAuthLost, A401PageLogsNobodyOutOnAnyRoad) {
  panel::Panel panel;
  panel.addBase("a");
  panel.addBase("b");
  const QString a = q(panel.baseUrl("a"));
  const QString b = q(panel.baseUrl("b"));
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  signIn(token);
  gw().setBases({a, b});
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"选定接口"_s) == 1 && countLines(u"探活 #2 "_s) == 1; }));
  const QMap<QString, QString> auth{{u"Authorization"_s, token}};
  const panel::Fault page{.route = "api", .status = 401, .body = kPage401.toStdString()};
  auto me = [&](bool background) {
    return Pending(gw().request(PortalApi::me(), auth, u"GET"_s, std::nullopt, background)).finish();
  };

  panel::Fault onA = page;
  onA.base = "a";
  panel.addFault(onA);
  EXPECT_EQ(me(false).status, 200);
  EXPECT_EQ(gw().activeIndex(), 1);

  panel.clearFaults();
  panel.addFault(page);
  EXPECT_EQ(me(true), (PanelAnswer{401, kPage401}));
  FakeLayer layer(FakeLayer::OnMount::Ready);
  layer.answerWith(401, kPage401);
  EXPECT_EQ(me(false), (PanelAnswer{401, kPage401}));
  EXPECT_EQ(layer.scriptsSent(), 1);

  EXPECT_EQ(AuthLost::signal().value(), 0);
  EXPECT_FALSE(AuthLost::flagged());
  EXPECT_EQ(countLines(u"不当作登录失效"_s), 2);
  EXPECT_EQ(run(Store::getToken()), token);

  // The panel's own answer, through the page too.
  ASSERT_NE(layer.port, nullptr);
  layer.port->answer = std::pair{401, kPanel401};
  EXPECT_EQ(me(false), (PanelAnswer{401, kPanel401}));
  EXPECT_EQ(AuthLost::signal().value(), 1);
  EXPECT_TRUE(AuthLost::pending());
}
