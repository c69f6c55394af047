// Failover against the panel stand-in: a page on the active base and JSON on
// another, a JSON 500, only pages, nothing at all; whole URLs and where the
// login token may go; single-shot requests; json().
#include "gateway_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using panel::Panel;

class GatewayFailover : public GatewayTest {
 protected:
  GatewayFailover() {
    panel.addBase("a");
    panel.addBase("b");
    a = q(panel.baseUrl("a"));
    b = q(panel.baseUrl("b"));
    token = q(panel.createAccount("u@x.test", "password1"));
    gw().setBases({a, b});
    // Both probes are in before the journal is cleared.
    EXPECT_TRUE(pumpUntil([&] { return countLines(u"选定接口"_s) == 1 && countLines(u"探活 #2 "_s) == 1; }));
    panel.clearJournal();
    diagLog.clear();
  }

  void knobs(const std::string &base, const std::function<void(panel::Knobs &)> &change) {
    panel.updateKnobs(base, change);
  }
  QMap<QString, QString> auth() const { return {{u"Authorization"_s, token}}; }
  PanelAnswer get(const QString &path, bool background = false) {
    return Pending(gw().request(path, auth(), u"GET"_s, std::nullopt, background)).finish();
  }
  // Base names of the journal's entries of one route, in order.
  std::vector<std::string> hits(const std::string &route) const {
    std::vector<std::string> out;
    for (const auto &e : panel.journal(route)) out.push_back(e.base);
    return out;
  }

  Panel panel;
  QString a, b, token;
};

TEST_F(GatewayFailover, PageOnTheActiveBaseMovesToTheNextBaseThatGivesJson) {
  knobs("a", [](panel::Knobs &k) { k.challenge = true; });
  const PanelAnswer answer = get(PortalApi::me());
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.contains(u"u@x.test"));
  EXPECT_EQ(gw().activeIndex(), 1);
  EXPECT_TRUE(gatewayLines().contains(u"首选不通,已切到备用接口 #2 "_s + b));
  // b was probed before the request went there.
  const auto all = panel.journal();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::make_pair(all[0].base, all[0].route), std::make_pair(std::string("a"), std::string("me")));
  EXPECT_EQ(std::make_pair(all[1].base, all[1].route), std::make_pair(std::string("b"), std::string("site")));
  EXPECT_EQ(std::make_pair(all[2].base, all[2].route), std::make_pair(std::string("b"), std::string("me")));
  // Each base got its own origin as Referer, and the token.
  EXPECT_EQ(all[0].header("referer"), "http://127.0.0.1/");
  EXPECT_EQ(all[2].header("referer"), "http://127.0.0.1/");
  EXPECT_EQ(all[0].header("authorization"), token.toStdString());
  EXPECT_EQ(all[2].header("authorization"), token.toStdString());

  // The next request starts at b.
  panel.clearJournal();
  EXPECT_EQ(get(PortalApi::me()).status, 200);
  EXPECT_EQ(hits("me"), std::vector<std::string>{"b"});
}

// An answer past the cap on answers ends the request where it came, as its
// own code: no other base, no web road (each would only bring it again), and
// a base that sent it does not become the active one.
TEST_F(GatewayFailover, AnAnswerPastTheCapEndsTheRequestWhereItCame) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  layer.answerWith(200, u"{}"_s);
  panel.addFault({.base = "a", .route = "plans", .times = 1, .status = 200, .body = "x", .streamBytes = -1});
  EXPECT_EQ(get(PortalApi::plans()), (PanelAnswer{0, u"gateway-answer-too-large"_s}));
  EXPECT_EQ(hits("plans"), std::vector<std::string>{"a"});
  EXPECT_TRUE(gw().lastNote.endsWith(u"-ERR(第1次) 回应太大(超过 8 MB 上限)"_s)) << gw().lastNote.toStdString();

  // A page on the active base, then too much from the next one.
  knobs("a", [](panel::Knobs &k) { k.challenge = true; });
  panel.addFault({.base = "b", .route = "plans", .status = 200, .body = "x", .streamBytes = 1LL << 31});
  panel.clearJournal();
  EXPECT_EQ(get(PortalApi::plans()), (PanelAnswer{0, u"gateway-answer-too-large"_s}));
  EXPECT_EQ(hits("plans"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gw().activeIndex(), 0);
  EXPECT_EQ(countLines(u"切到备用接口"_s), 0);
  EXPECT_EQ(layer.scriptsSent(), 0) << "nothing went through the page";
  EXPECT_EQ(countLines(u"转入网页兜底"_s), 0);
}

TEST_F(GatewayFailover, JsonErrorOfTheActiveBaseEndsTheRequest) {
  knobs("a", [](panel::Knobs &k) { k.json5xx = 500; });
  const PanelAnswer answer = get(PortalApi::me());
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.startsWith(u"{"));
  EXPECT_EQ(gw().activeIndex(), 0);
  EXPECT_EQ(hits("me"), std::vector<std::string>{"a"});
  EXPECT_TRUE(panel.journal("site").empty());
}

TEST_F(GatewayFailover, OnlyPagesGiveTheFirstPageBack) {
  knobs("", [](panel::Knobs &k) { k.challenge = true; });
  const PanelAnswer background = get(PortalApi::me() + u"?x=secret"_s, true);
  EXPECT_EQ(background.status, 403);
  EXPECT_TRUE(background.body.contains(u"Just a moment"));
  EXPECT_EQ(hits("me"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(gatewayLines().contains(u"后台请求全挂,不启动网页兜底 /api/web/me"_s));
  EXPECT_EQ(gw().activeIndex(), 0);

  // A foreground request with no web view to be had: the page, and a back-off.
  EXPECT_EQ(get(PortalApi::me()).status, 403);
  EXPECT_TRUE(gatewayLines().contains(u"⚠️ 转入网页兜底(这条路最慢,可能要十几秒) /api/web/me"_s));
  EXPECT_TRUE(gatewayLines().contains(u"网页兜底进入退避,5 分钟内不再启动"_s));
  EXPECT_EQ(get(PortalApi::me()).status, 403);
  EXPECT_TRUE(gatewayLines().contains(u"网页兜底在退避中,本次跳过 /api/web/me"_s));
  for (const QString &line : diagLog) EXPECT_FALSE(line.contains(u"secret")) << line.toStdString();
}

TEST_F(GatewayFailover, NothingAnsweringGivesTheCodeTexts) {
  knobs("", [](panel::Knobs &k) { k.down = true; });
  EXPECT_EQ(get(PortalApi::me(), true), (PanelAnswer{0, u"gateway-background-give-up"_s}));
  EXPECT_EQ(get(PortalApi::me()), (PanelAnswer{0, u"gateway-not-ready"_s}));
  EXPECT_EQ(get(PortalApi::me()), (PanelAnswer{0, u"gateway-web-backoff"_s}));
  // The HTTP layer's notes reach the log with host and path, and lastNote.
  EXPECT_TRUE(gw().lastNote.startsWith(u"io-ERR"));
  EXPECT_TRUE(std::any_of(diagLog.begin(), diagLog.end(), [](const QString &l) {
    return l.startsWith(u"网关: io-ERR(第1次) ") && l.endsWith(u"ms ← 127.0.0.1/api/web/me");
  }));
}

TEST_F(GatewayFailover, WholeUrlsGoAsTheyAreAndTheTokenOnlyToBases) {
  TestHttpServer foreign;
  foreign.script("/x", {ScriptedReply{.status = 200, .body = "<html>not json</html>"}});
  const QString url = q(foreign.url("/x"));
  const PanelAnswer answer = get(url, true);
  EXPECT_EQ(answer.status, 200);
  // Once for each base, unchanged, never with the token.
  ASSERT_EQ(foreign.requestCount("/x"), 2);
  for (const RecordedRequest &r : foreign.requests()) {
    EXPECT_EQ(r.header("authorization"), "");
    EXPECT_EQ(r.target, "/x");
  }
  // A whole URL at a base keeps it.
  EXPECT_EQ(get(b + PortalApi::me()).status, 200);
  EXPECT_EQ(panel.journal("me").back().header("authorization"), token.toStdString());
}

TEST_F(GatewayFailover, SingleShotAsksTheActiveBaseOnce) {
  knobs("a", [](panel::Knobs &k) { k.challenge = true; });
  const PanelAnswer page =
      Pending(gw().request(PortalApi::authChallenge(), {}, u"GET"_s, std::nullopt, false, true)).finish();
  EXPECT_EQ(page.status, 403);  // a page is given back unchanged
  EXPECT_EQ(hits("auth/challenge"), std::vector<std::string>{"a"});
  EXPECT_TRUE(panel.journal("site").empty());
  EXPECT_EQ(gw().lastNote.left(12), u"io HTTP403 l"_s);
  EXPECT_EQ(countLines(u"io HTTP403"_s), 0);  // noted, not logged

  knobs("a", [](panel::Knobs &k) { k.down = true; });
  EXPECT_EQ(Pending(gw().request(PortalApi::authChallenge(), {}, u"GET"_s, std::nullopt, false, true)).finish(),
            (PanelAnswer{0, u"single-shot-failed"_s}));
  EXPECT_TRUE(hits("auth/challenge") == std::vector<std::string>{"a"});

  AirportGateway::resetForTesting();
  EXPECT_EQ(Pending(gw().request(PortalApi::authChallenge(), {}, u"GET"_s, std::nullopt, false, true)).finish(),
            (PanelAnswer{0, u"gateway-no-base"_s}));
}

TEST_F(GatewayFailover, JsonGivesObjectsWhateverTheStatus) {
  panel::Fault f;
  f.route = "notices";
  f.times = 1;
  f.status = 500;
  f.body = nlohmann::json{{"message", "down"}};
  panel.addFault(f);
  std::optional<Json> o = Pending(gw().json(PortalApi::notices(), auth())).finish();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)["message"], "down");

  f.status = 200;
  f.body = nlohmann::json::array({1, 2});
  panel.addFault(f);
  EXPECT_FALSE(Pending(gw().json(PortalApi::notices(), auth())).finish().has_value());

  knobs("", [](panel::Knobs &k) { k.challenge = true; });
  EXPECT_FALSE(Pending(gw().json(PortalApi::notices(), auth(), true)).finish().has_value());
}

TEST_F(GatewayFailover, PostsGoWithTheirBody) {
  const QString form = u"email=u%40x.test&password=password1"_s;
  const PanelAnswer answer =
      Pending(gw().request(PortalApi::signin(), {{u"Content-Type"_s, u"application/x-www-form-urlencoded"_s}},
                           u"POST"_s, form))
          .finish();
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(panel.journal("auth/signin").size(), 1u);
  EXPECT_EQ(panel.journal("auth/signin")[0].body, form.toStdString());
}

}  // namespace

namespace {

// Plays the shell's web layer with a page that is ready at once; keeps what
// the gateway asked it to send.
class ReadyPage : public QObject {
 public:
  explicit ReadyPage(QString base) : base_(std::move(base)) {
    connect(&AirportGateway::instance().webFallback, &WebFallbackSignal::changed, this, [this](bool on) {
      if (on) {
        AirportGateway::instance().bind(&port, base_);
        AirportGateway::instance().markReady();
      } else {
        AirportGateway::instance().releaseWeb(&port);
      }
    });
  }
  ~ReadyPage() override { AirportGateway::instance().releaseWeb(&port); }
  // Requests of one path sent through the page.
  int sent(const QString &path) const {
    int n = 0;
    for (const QString &s : port.scripts) n += s.contains(u'"' + base_ + path + u'"') ? 1 : 0;
    return n;
  }
  // Answers the page's last request as the panel would.
  void answerLast(int status, const QString &body) {
    static const QRegularExpression id(u"var id = \"(r[0-9a-f]{32})\""_s);
    const QString message = QString::fromUtf8(
        QJsonDocument(
            QJsonObject{{u"id"_s, id.match(port.scripts.last()).captured(1)}, {u"status"_s, status}, {u"body"_s, body}})
            .toJson(QJsonDocument::Compact));
    AirportGateway::instance().onMessage(message);
  }

  RecordingPort port;

 private:
  QString base_;
};

const QString kPage = u"<!DOCTYPE html><html><body>Please wait, forwarding...</body></html>"_s;

}  // namespace

// A request that moves money goes to one base once that base may have acted
// on it: a page from it (the panel behind it acted all the same) or a silence
// after it went out ends the request there, never on b or through the page.
TEST_F(GatewayFailover, MoneyRequestsGoOnceWhereTheyMayHaveActed) {
  ReadyPage page(a);
  const struct {
    QString path;
    std::string route;
    QString form;
  } money[] = {
      {PortalApi::orders(), "orders", u"plan_id=1&period=month_price"_s},
      {PortalApi::checkout(), "orders/pay", u"trade_no=T1&method=2"_s},
      {PortalApi::cancelOrder(), "orders/cancel", u"trade_no=T1"_s},
  };
  for (const auto &m : money) {
    SCOPED_TRACE(m.route);
    panel.addFault(
        {.base = "a", .route = m.route, .times = 1, .status = 200, .forward = true, .body = kPage.toStdString()});
    const PanelAnswer paged = Pending(gw().request(m.path, auth(), u"POST"_s, m.form)).finish();
    EXPECT_EQ(paged, (PanelAnswer{200, kPage}));
    EXPECT_EQ(hits(m.route), std::vector<std::string>{"a"});
    EXPECT_EQ(page.sent(m.path), 0);
    EXPECT_TRUE(gatewayLines().contains(u"请求已到过接口,回的是网页;不换接口重发,也不走网页兜底 "_s + m.path));

    panel.clearJournal();
    knobs("a", [](panel::Knobs &k) { k.drop = true; });
    const PanelAnswer silent = Pending(gw().request(m.path, auth(), u"POST"_s, m.form)).finish();
    knobs("a", [](panel::Knobs &k) { k.drop = false; });
    EXPECT_EQ(silent, (PanelAnswer{0, gateway::code::sentNoAnswer}));
    EXPECT_EQ(hits(m.route), std::vector<std::string>{"a"});
    EXPECT_EQ(page.sent(m.path), 0);
    EXPECT_EQ(gw().activeIndex(), 0);
    panel.clearJournal();
  }
  EXPECT_FALSE(gw().webFallback.value()) << "not even warmed up for them";
}

// A base that refused the connection never got it: a payment goes on to b.
// A sign-in may be repeated, so it keeps the whole road: b, then the page.
TEST_F(GatewayFailover, ARefusedBaseHandsAPaymentOnAndASignInTakesTheWholeRoad) {
  ReadyPage page(a);
  const QMap<QString, QString> form{{u"Content-Type"_s, u"application/x-www-form-urlencoded"_s}};
  const QString signin = u"email=u%40x.test&password=password1"_s;
  panel.addFault({.route = "auth/signin", .status = 200, .forward = true, .body = kPage.toStdString()});
  Pending<PanelAnswer> paged(gw().request(PortalApi::signin(), form, u"POST"_s, signin));
  ASSERT_TRUE(pumpUntil([&] { return page.sent(PortalApi::signin()) == 1; }));
  page.answerLast(200, u"{\"data\":{\"auth_data\":\"t\"}}"_s);
  EXPECT_EQ(paged.finish().status, 200);
  EXPECT_EQ(hits("auth/signin"), (std::vector<std::string>{"a", "b"}));
  panel.clearFaults();
  panel.clearJournal();

  knobs("a", [](panel::Knobs &k) { k.drop = true; });
  EXPECT_EQ(Pending(gw().request(PortalApi::signin(), form, u"POST"_s, signin)).finish().status, 200);
  EXPECT_EQ(hits("auth/signin"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gw().activeIndex(), 1);
  knobs("a", [](panel::Knobs &k) { k.drop = false; });

  // Back to a; a goes down: the payment never reached it and goes to b.
  diagLog.clear();
  gw().setBases({a, b});
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"选定接口 #1"_s) == 1 && countLines(u"探活 #2 "_s) == 1; }));
  panel.clearJournal();
  knobs("a", [](panel::Knobs &k) { k.down = true; });
  const PanelAnswer moved =
      Pending(gw().request(PortalApi::checkout(), auth(), u"POST"_s, u"trade_no=T1&method=2"_s)).finish();
  EXPECT_EQ(moved.status, 400);  // b's own answer: no such order
  EXPECT_EQ(hits("orders/pay"), std::vector<std::string>{"b"});
  EXPECT_EQ(page.sent(PortalApi::checkout()), 0);
  knobs("a", [](panel::Knobs &k) { k.down = false; });
}
