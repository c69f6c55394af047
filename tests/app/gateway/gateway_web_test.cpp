// The gateway's web fallback in virtual time, with a scripted web view: the
// back-off, warm-up and idle release, the wait for a ready page, the answers
// and what a page may post, and the request script itself, run in a JS
// engine with hostile bodies and headers.
#include "gateway_fixture.h"

#include "webview/gateway_web.h"
#include "webview/gateway_web_layer.h"

#include <QFile>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// A base no engine can reach: requests to it fail at once, without sockets.
const QString kBase = u"x-test://panel.example"_s;

const QJsonValue kAbsent(QJsonValue::Undefined);

QString idOf(const QString &script) {
  static const QRegularExpression re(u"var id = \"(r[0-9a-f]{32})\""_s);
  return re.match(script).captured(1);
}

QString answerText(const QString &id, const QJsonValue &status, const QJsonValue &body) {
  QJsonObject o{{u"id"_s, id}};
  if (!status.isUndefined()) o.insert(u"status"_s, status);
  if (!body.isUndefined()) o.insert(u"body"_s, body);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

class GatewayWeb : public GatewayTest {
 protected:
  GatewayWeb() { gw().setBases({kBase}); }

  Pending<PanelAnswer> foreground(const QString &path = PortalApi::me(), QMap<QString, QString> headers = {}) {
    // The native road fails fast but not at once: wait (real time) until the
    // request has turned to the web road or ended.
    const int turned = countLines(u"转入网页兜底"_s);
    Pending<PanelAnswer> p(gw().request(path, headers));
    pumpUntil([&] { return p.done() || countLines(u"转入网页兜底"_s) > turned; }, 5000ms);
    drainEvents();
    return p;
  }
  // Moves virtual time in steps until `p` is done.
  PanelAnswer settle(const Pending<PanelAnswer> &p) {
    for (int i = 0; i < 1000 && !p.done(); ++i) advance(100ms);
    EXPECT_TRUE(p.done());
    return p.get();
  }
};

TEST_F(GatewayWeb, BackOffGrowsWhileNoViewCanBeHadAndAPortEndsIt) {
  struct Step {
    Millis after;
    QString body;
    int minutesLogged;  // 0: none
  };
  const std::vector<Step> steps = {
      {0ms, u"gateway-not-ready"_s, 5},   {299s, u"gateway-web-backoff"_s, 0}, {1s, u"gateway-not-ready"_s, 10},
      {600s, u"gateway-not-ready"_s, 20}, {1200s, u"gateway-not-ready"_s, 30}, {1799s, u"gateway-web-backoff"_s, 0},
      {1s, u"gateway-not-ready"_s, 30},
  };
  for (const Step &s : steps) {
    advance(s.after);
    diagLog.clear();
    EXPECT_EQ(run(gw().request(PortalApi::me())), (PanelAnswer{0, s.body})) << clock.elapsed().count();
    const QString line = u"网页兜底进入退避,%1 分钟内不再启动"_s.arg(s.minutesLogged);
    EXPECT_EQ(gatewayLines().contains(line), s.minutesLogged > 0) << gatewayLines().join(u'\n').toStdString();
  }
  EXPECT_EQ(gw().webFailures(), 5);

  // Once the back-off is over, a request that gets a port resets it.
  advance(30min);
  FakeLayer layer(FakeLayer::OnMount::Ready);
  Pending<PanelAnswer> p = foreground();
  ASSERT_EQ(layer.port->scripts.size(), 1);
  EXPECT_EQ(gw().webFailures(), 0);
  EXPECT_FALSE(gw().webBlockedUntilMs().has_value());
  gw().onMessage(answerText(idOf(layer.port->scripts[0]), 200, u"{}"_s));
  EXPECT_EQ(p.finish(), (PanelAnswer{200, u"{}"_s}));
}

// The web engine's program missing or not a program: one log line saying so,
// the request ends at once with the native road's answer instead of waiting
// 25 s for a view, and the native road serves the next request.
TEST_F(GatewayWeb, WithoutTheEngineProgramTheNativeRoadGoesOn) {
  panel::Panel panel;
  panel.addBase("a");
  const QString base = q(panel.baseUrl("a"));
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  QTemporaryDir dir;
  QFile junk(dir.filePath(u"not_a_program"_s));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a program");
  junk.close();
  installGatewayWeb();
  for (const QString &program : {dir.filePath(u"quillon-webview"_s), junk.fileName()}) {
    SCOPED_TRACE(program.toStdString());
    AirportGateway::resetForTesting();
    gw().setBases({base});
    panel.updateKnobs("a", [](panel::Knobs &k) { k.challenge = true; });
    diagLog.clear();
    setWebEngineProgramPath(program);
    GatewayWebLayer layer({base});
    ASSERT_TRUE(gw().webFallback.hasListeners());

    const qint64 start = clock.elapsed().count();
    const Pending<PanelAnswer> p = foreground(PortalApi::me(), {{u"Authorization"_s, token}});
    const PanelAnswer challenged = settle(p);
    EXPECT_EQ(challenged.status, 403);
    EXPECT_TRUE(challenged.body.startsWith(u'<'));
    EXPECT_LT(clock.elapsed().count() - start, 1000);
    EXPECT_EQ(layer.view(), nullptr);
    EXPECT_FALSE(gw().webFallback.hasListeners());
    EXPECT_TRUE(gw().webInBackoff());
    const QStringList failed = gatewayLines().filter(u"网页引擎进程启动失败,网页兜底不可用,只走普通请求: "_s);
    ASSERT_EQ(failed.size(), 1) << gatewayLines().join(u'\n').toStdString();
    EXPECT_TRUE(failed[0].contains(program)) << failed[0].toStdString();

    panel.updateKnobs("a", [](panel::Knobs &k) { k.challenge = false; });
    const PanelAnswer me = Pending<PanelAnswer>(gw().request(PortalApi::me(), {{u"Authorization"_s, token}})).finish();
    EXPECT_EQ(me.status, 200);
    EXPECT_TRUE(me.body.contains(u"u@x.test"));
    EXPECT_EQ(gatewayLines().filter(u"网页引擎进程"_s).size(), 1);
  }

  // A gateway without bases of its own asks for the view first thing: no wait either.
  AirportGateway::resetForTesting();
  setWebEngineProgramPath(dir.filePath(u"quillon-webview"_s));
  GatewayWebLayer layer({base});
  const qint64 start = clock.elapsed().count();
  EXPECT_EQ(run(gw().request(PortalApi::me())), (PanelAnswer{0, u"gateway-not-ready"_s}));
  EXPECT_LT(clock.elapsed().count() - start, 1000);
  GatewayWebLayer::setBuilder(nullptr);
  setWebEngineProgramPath({});
}

TEST_F(GatewayWeb, BackgroundRequestsNeverTouchTheWebView) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  EXPECT_EQ(run(gw().request(PortalApi::subscriptionKey(), {}, u"GET"_s, std::nullopt, true)),
            (PanelAnswer{0, u"gateway-background-give-up"_s}));
  EXPECT_EQ(layer.mounts, 0);
  EXPECT_FALSE(gw().webFallback.value());
}

TEST_F(GatewayWeb, WarmUpMountsEarlyAndNinetySecondsIdleRemovesTheView) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  Pending<PanelAnswer> p = foreground();
  EXPECT_EQ(layer.mounts, 1);
  const QStringList lines = gatewayLines();
  const qsizetype warm = lines.indexOf(u"首选接口不通,先把网页兜底挂起来预热(还没轮到用它)"_s);
  const qsizetype web = lines.indexOf(u"⚠️ 转入网页兜底(这条路最慢,可能要十几秒) /api/web/me"_s);
  ASSERT_GE(warm, 0);
  EXPECT_GT(web, warm);
  EXPECT_EQ(countLines(u"现在才启用网页兜底"_s), 0);
  gw().onMessage(answerText(idOf(layer.port->scripts[0]), 200, u"ok"_s));
  EXPECT_EQ(p.finish().body, u"ok"_s);

  advance(89s);
  EXPECT_TRUE(gw().webFallback.value());
  // A new use restarts the 90 s.
  Pending<PanelAnswer> again = foreground();
  gw().onMessage(answerText(idOf(layer.port->scripts[1]), 200, u"ok"_s));
  again.finish();
  advance(89s);
  EXPECT_TRUE(gw().webFallback.value());
  advance(1s);
  EXPECT_FALSE(gw().webFallback.value());
  EXPECT_FALSE(gw().webBound());
  EXPECT_TRUE(gatewayLines().contains(u"网页兜底闲置 90s,已卸掉(省内存 + 关掉渲染进程连坐风险)"_s));
}

TEST_F(GatewayWeb, EnsureWaitsForAReadyPageAtMostTwentyFiveSeconds) {
  struct Case {
    const char *name;
    FakeLayer::OnMount onMount;
    std::optional<Millis> readyAt;
    qint64 sentAt;  // virtual ms after the request started
  };
  const std::vector<Case> cases = {
      {"ready after 3 s", FakeLayer::OnMount::Nothing, 3000ms, 3000},
      {"never ready: the page as it is after 25 s", FakeLayer::OnMount::Nothing, std::nullopt, 25000},
      {"every base failed: at once", FakeLayer::OnMount::Exhausted, std::nullopt, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AirportGateway::resetForTesting();
    gw().setBases({kBase});
    FakeLayer layer(c.onMount);
    const qint64 start = clock.elapsed().count();
    Pending<PanelAnswer> p = foreground();
    EXPECT_TRUE(gatewayLines().contains(u"普通请求走不通,现在才启用网页兜底(平时不加载,省内存)"_s) ||
                gatewayLines().contains(u"首选接口不通,先把网页兜底挂起来预热(还没轮到用它)"_s));
    if (c.readyAt) clock.callAfter(*c.readyAt, nullptr, [] { AirportGateway::instance().markReady(); });
    qint64 sentAt = -1;
    for (int i = 0; i < 400 && sentAt < 0; ++i) {
      if (!layer.port->scripts.isEmpty()) {
        sentAt = clock.elapsed().count() - start;
        break;
      }
      advance(100ms);
    }
    EXPECT_GE(sentAt, c.sentAt);
    EXPECT_LE(sentAt, c.sentAt + 200);
    gw().onMessage(answerText(idOf(layer.port->scripts.value(0)), 204, kAbsent));
    EXPECT_EQ(p.finish(), (PanelAnswer{204, QString()}));
  }
}

// Whether the back-off ever engages while a view exists: no. A mounted view
// has bound its port, and a port (ready or not) resets the back-off, so every
// foreground request goes to the page, even one that could not load a base.
TEST_F(GatewayWeb, BackOffNeverEngagesWhileAViewExists) {
  FakeLayer layer(FakeLayer::OnMount::Exhausted);
  for (int i = 0; i < 5; ++i) {
    Pending<PanelAnswer> p = foreground();
    EXPECT_EQ(settle(p), (PanelAnswer{0, u"timeout"_s}));  // the page never answers
    EXPECT_FALSE(gw().webInBackoff());
    EXPECT_EQ(gw().webFailures(), 0);
  }
  EXPECT_EQ(layer.port->scripts.size(), 5);
  EXPECT_EQ(countLines(u"退避"_s), 0);

  // Without a view, the first failure starts it.
  QObject::disconnect(&gw().webFallback, nullptr, &layer, nullptr);
  layer.unmount();
  EXPECT_EQ(run(gw().request(PortalApi::me())), (PanelAnswer{0, u"gateway-not-ready"_s}));
  EXPECT_TRUE(gw().webInBackoff());
}

TEST_F(GatewayWeb, AnswersMatchOnlyTheirUnguessableIdAndWellFormedMessages) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  Pending<PanelAnswer> first = foreground();
  Pending<PanelAnswer> second = foreground();
  ASSERT_EQ(layer.port->scripts.size(), 2);
  const QString id1 = idOf(layer.port->scripts[0]);
  const QString id2 = idOf(layer.port->scripts[1]);
  ASSERT_EQ(id1.size(), 33);
  EXPECT_NE(id1, id2);

  // Forged or malformed: all ignored.
  gw().onMessage(answerText(u"r0"_s, 200, u"forged"_s));
  gw().onMessage(answerText(u"r1"_s, 200, u"forged"_s));
  gw().onMessage(answerText(id1, u"200"_s, u"status as text"_s));
  gw().onMessage(u"[\"%1\", 200]"_s.arg(id1));
  gw().onMessage(u"not json"_s);
  gw().onMessage(answerText(id1.toUpper(), 200, u"other id"_s));
  EXPECT_EQ(gw().webPendingCount(), 2);
  EXPECT_FALSE(first.done());

  // Numbers truncate; a body that is not text becomes its text; a missing
  // status is 0.
  gw().onMessage(answerText(id1, 201.9, 12));
  EXPECT_EQ(first.finish(), (PanelAnswer{201, u"12"_s}));
  gw().onMessage(answerText(id1, 200, u"again"_s));  // answered once only
  gw().onMessage(answerText(id2, kAbsent, kAbsent));
  EXPECT_EQ(second.finish(), (PanelAnswer{0, QString()}));
  EXPECT_EQ(gw().webPendingCount(), 0);
}

TEST_F(GatewayWeb, AnAnswerAfterTwentySecondsIsDropped) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  Pending<PanelAnswer> p = foreground();
  const QString id = idOf(layer.port->scripts[0]);
  advance(19999ms);
  EXPECT_FALSE(p.done());
  advance(1ms);
  EXPECT_EQ(p.finish(), (PanelAnswer{0, u"timeout"_s}));
  EXPECT_EQ(gw().webPendingCount(), 0);
  gw().onMessage(answerText(id, 200, u"late"_s));  // finds nothing
}

TEST_F(GatewayWeb, TheTokenGoesOnlyToTheBasesOnTheWebRoad) {
  FakeLayer layer(FakeLayer::OnMount::Ready);
  const QMap<QString, QString> auth{{u"authorization"_s, u"tok"_s}, {u"X-Other"_s, u"1"_s}};
  Pending<PanelAnswer> own = foreground(PortalApi::me(), auth);
  // A closed loopback port: the native road fails at once, without DNS.
  Pending<PanelAnswer> foreign = foreground(u"http://127.0.0.1:1/collect?x=1"_s, auth);
  ASSERT_TRUE(pumpUntil([&] { return layer.port->scripts.size() == 2; }));
  const QString &ownScript = layer.port->scripts[0];
  const QString &foreignScript = layer.port->scripts[1];
  EXPECT_TRUE(ownScript.contains(u"url = \"x-test://panel.example/api/web/me\""_s));
  EXPECT_TRUE(ownScript.contains(u"\"authorization\":\"tok\""_s));
  EXPECT_FALSE(ownScript.contains(u"Referer"_s));
  EXPECT_TRUE(foreignScript.contains(u"url = \"http://127.0.0.1:1/collect?x=1\""_s));
  EXPECT_FALSE(foreignScript.contains(u"tok"_s));
  EXPECT_TRUE(foreignScript.contains(u"\"X-Other\":\"1\""_s));
  for (const QString &s : layer.port->scripts) gw().onMessage(answerText(idOf(s), 200, u"x"_s));
  own.finish();
  foreign.finish();
}

// ---- the request script in a JS engine

struct ScriptRun {
  QJsonObject fetched;  // url, method, headers, body (absent when none), credentials
  QStringList posted;   // what done() posted on the gate
  int reads = 0;        // pieces of the body the script read
  bool cancelled = false;
};

// Runs the script with a stand-in fetch that answers `status` and a body
// stream of the UTF-8 of `reply` (or of `bytes` zero bytes) in pieces of
// `piece` bytes, or throws / rejects with `failure`. A stand-in TextDecoder
// reads UTF-8 as the browser's does.
ScriptRun runScript(const QString &script, int status, const QString &reply, const QString &failure = {},
                    double bytes = -1, int piece = 7) {
  QJSEngine js;
  js.globalObject().setProperty(u"__reply"_s, reply);
  js.globalObject().setProperty(u"__status"_s, status);
  js.globalObject().setProperty(u"__failure"_s, failure);
  js.globalObject().setProperty(u"__bytes"_s, bytes);
  js.globalObject().setProperty(u"__piece"_s, piece);
  const QJSValue setup = js.evaluate(
      uR"(
    var window = this;
    var __posted = [];
    var __fetched = null;
    var __reads = 0, __cancelled = false;
    window.__quillonGate = Promise.resolve({ post: function (text) { __posted.push(text); } });
    function utf8(text) {
      var bin = unescape(encodeURIComponent(text)), out = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    }
    function TextDecoder(label) { if (label !== "utf-8") throw new Error("label"); }
    TextDecoder.prototype.decode = function (b) {
      var s = "", i = 0;
      while (i < b.length) {
        var c = b[i++], cp;
        if (c < 0x80) cp = c;
        else if (c < 0xE0) cp = ((c & 0x1F) << 6) | (b[i++] & 0x3F);
        else if (c < 0xF0) cp = ((c & 0x0F) << 12) | ((b[i++] & 0x3F) << 6) | (b[i++] & 0x3F);
        else cp = ((c & 0x07) << 18) | ((b[i++] & 0x3F) << 12) | ((b[i++] & 0x3F) << 6) | (b[i++] & 0x3F);
        s += String.fromCodePoint(cp);
      }
      return s;
    };
    function stream(bytes, size) {
      var at = 0;
      return { getReader: function () { return {
        read: function () {
          if (__cancelled || at >= size) return Promise.resolve({ done: true });
          var n = Math.min(__piece, size - at);
          var value = bytes ? bytes.subarray(at, at + n) : new Uint8Array(n);
          at += n;
          __reads++;
          return Promise.resolve({ done: false, value: value });
        },
        cancel: function () { __cancelled = true; return Promise.resolve(); }
      }; } };
    }
    function fetch(url, options) {
      __fetched = { url: url, method: options.method, headers: options.headers, credentials: options.credentials };
      if ("body" in options) __fetched.body = options.body;
      if (__failure === "throw") throw new TypeError("bad header");
      if (__failure === "reject") return Promise.reject(new TypeError("Failed to fetch"));
      if (__failure === "no-body") return Promise.resolve({ status: __status, body: null });
      var bytes = __bytes >= 0 ? null : utf8(__reply);
      return Promise.resolve({ status: __status, body: stream(bytes, bytes ? bytes.length : __bytes) });
    }
  )"_s);
  EXPECT_FALSE(setup.isError()) << setup.toString().toStdString();
  const QJSValue r = js.evaluate(script);
  EXPECT_FALSE(r.isError()) << r.toString().toStdString();
  // Let the promise jobs run, a piece of the body at a time.
  for (int i = 0; i < 20 || (i < 100000 && js.evaluate(u"__posted.length"_s).toInt() == 0); ++i) drainEvents();
  ScriptRun out;
  const QJSValue fetched = js.evaluate(u"JSON.stringify(__fetched)"_s);
  out.fetched = QJsonDocument::fromJson(fetched.toString().toUtf8()).object();
  const QJSValue posted = js.globalObject().property(u"__posted"_s);
  for (int i = 0; i < posted.property(u"length"_s).toInt(); ++i) out.posted.append(posted.property(i).toString());
  out.reads = js.globalObject().property(u"__reads"_s).toInt();
  out.cancelled = js.globalObject().property(u"__cancelled"_s).toBool();
  return out;
}

TEST_F(GatewayWeb, RequestScriptCarriesHostileTextIntactBothWays) {
  const QString hostile = u"a\"b'c\\d\ne\r\nf\u2028g\u2029h</script><!--&amp;\t\u0001 汉字 😀 ${x} `y`"_s;
  struct Case {
    const char *name;
    QString method;
    std::optional<QString> body;
    QJsonValue sentBody;  // undefined: no body
  };
  const std::vector<Case> cases = {
      {"POST with a hostile body", u"POST"_s, hostile, hostile},
      {"POST without a body sends an empty one", u"POST"_s, std::nullopt, u""_s},
      {"GET sends none", u"GET"_s, hostile, QJsonValue(QJsonValue::Undefined)},
  };
  const QMap<QString, QString> headers{{u"X-Hostile"_s, hostile}, {hostile, u"v"_s}};
  const QString url = u"https://p.example/api/web/x?q=\"</script>\u2028"_s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = u"r0123456789abcdef0123456789abcdef"_s;
    const QString script = AirportGateway::webRequestScript(id, url, c.method, headers, c.body);
    // Nothing outside printable ASCII reaches the script text.
    for (const QChar ch : script) EXPECT_TRUE(ch == u'\n' || (ch.unicode() >= 0x20 && ch.unicode() < 0x7f));
    EXPECT_FALSE(script.contains(u"</script>"_s));

    const ScriptRun run = runScript(script, 418, hostile);
    EXPECT_EQ(run.fetched.value(u"url"_s).toString(), url);
    EXPECT_EQ(run.fetched.value(u"method"_s).toString(), c.method);
    EXPECT_EQ(run.fetched.value(u"credentials"_s).toString(), u"include"_s);
    const QJsonObject sentHeaders = run.fetched.value(u"headers"_s).toObject();
    EXPECT_EQ(sentHeaders.size(), 2);
    EXPECT_EQ(sentHeaders.value(u"X-Hostile"_s).toString(), hostile);
    EXPECT_EQ(sentHeaders.value(hostile).toString(), u"v"_s);
    EXPECT_EQ(run.fetched.value(u"body"_s), c.sentBody);
    ASSERT_EQ(run.posted.size(), 1);

    // What the page posts comes back as the answer, byte for byte.
    AirportGateway::resetForTesting();  // a fresh gateway: the view mounts again
    gw().setBases({kBase});
    FakeLayer layer(FakeLayer::OnMount::Ready);
    Pending<PanelAnswer> p = foreground();
    ASSERT_TRUE(pumpUntil([&] { return layer.port && !layer.port->scripts.isEmpty(); }));
    const QString realId = idOf(layer.port->scripts.value(0));
    QString posted = run.posted[0];
    posted.replace(id, realId);
    gw().onMessage(posted);
    EXPECT_EQ(p.finish(), (PanelAnswer{418, hostile}));
  }
}

// The page reads the body as a stream and stops at the cap on answers: past
// it the stream is cancelled and the page answers its own "too large" error;
// at it the whole body comes. A body-less answer (a 204) is an empty text.
TEST_F(GatewayWeb, RequestScriptReadsNoFurtherThanTheCap) {
  const QString script = AirportGateway::webRequestScript(u"rid"_s, u"/x"_s, u"GET"_s, {}, std::nullopt);
  const int piece = 64 * 1024;
  const int pieces = int(kMaxUnpackedBytes / piece);
  struct Case {
    const char *name;
    double bytes;
    int status;
    QString body;  // without "x" bytes: the body's size in zero characters
    int reads;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"a byte past the cap", double(kMaxUnpackedBytes) + 1, 0, gateway::code::pageTooLarge, pieces + 1, true},
      {"endless (a terabyte)", 1e12, 0, gateway::code::pageTooLarge, pieces + 1, true},
      {"at the cap", double(kMaxUnpackedBytes), 200, QString(kMaxUnpackedBytes, QChar(0)), pieces, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRun run = runScript(script, 200, {}, {}, c.bytes, piece);
    ASSERT_EQ(run.posted.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(run.posted[0].toUtf8()).object();
    EXPECT_EQ(o.value(u"status"_s).toInt(), c.status);
    EXPECT_TRUE(o.value(u"body"_s).toString() == c.body) << o.value(u"body"_s).toString().left(60).toStdString();
    EXPECT_EQ(run.reads, c.reads);
    EXPECT_EQ(run.cancelled, c.cancelled);
  }
  const ScriptRun empty = runScript(script, 204, {}, u"no-body"_s);
  ASSERT_EQ(empty.posted.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(empty.posted[0].toUtf8()).object().value(u"body"_s).toString(), u""_s);
}

TEST_F(GatewayWeb, RequestScriptReportsThePagesOwnFailures) {
  const QString script = AirportGateway::webRequestScript(u"rid"_s, u"/x"_s, u"GET"_s, {}, std::nullopt);
  for (const QString &failure : {u"throw"_s, u"reject"_s}) {
    const ScriptRun run = runScript(script, 0, {}, failure);
    ASSERT_EQ(run.posted.size(), 1) << failure.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(run.posted[0].toUtf8()).object();
    EXPECT_EQ(o.value(u"id"_s).toString(), u"rid"_s);
    EXPECT_EQ(o.value(u"status"_s).toInt(), 0);
    EXPECT_TRUE(o.value(u"body"_s).toString().startsWith(u"ERR:TypeError: "_s))
        << o.value(u"body"_s).toString().toStdString();
  }
}

}  // namespace
