// The HTTP layer against loopback servers: the engine sequence, empty answers,
// failures, POSTs that must not be sent twice, headers, TLS checks, redirects,
// probes and the engines' life cycle.
#include "net_fixture.h"

#include "core/host_methods.h"

#include <QThread>

#include <QCoro/QCoroTask>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

class HttpLayer : public NetTest {};

ScriptedReply body(std::string text, int status = 200) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

ScriptedReply held() {
  ScriptedReply r;
  r.hold = true;
  return r;
}

struct SequenceCase {
  const char *name;
  const char *host;  // "localhost": both engines; "127.0.0.1": io alone
  std::vector<ScriptedReply> replies;
  bool stopOnHttpError;
  std::optional<int> singleEngine;
  QStringList lines;
  std::optional<QString> body;  // nullopt: no answer
  int status;
};

TEST_F(HttpLayer, EngineSequenceFollowsTheTable) {
  ScriptedReply encrypted = body("");
  encrypted.headers = {{"X-Encrypted", "1"}, {"X-Other", "no"}};
  const std::vector<SequenceCase> cases = {
      {"empty answers move through sys 1, sys 2, io 1, io 2",
       "localhost",
       {body(""), body(" \n\t "), body(""), body("ok")},
       false,
       std::nullopt,
       {u"sys HTTP200 len=0(空,第1次)"_s, u"sys HTTP200 len=0(空,第2次)"_s, u"io HTTP200 len=0(空,第1次)"_s,
        u"io HTTP200 len=2"_s},
       u"ok"_s,
       200},
      {"a literal IP host uses io alone; all empty gives nothing",
       "127.0.0.1",
       {body("")},
       false,
       std::nullopt,
       {u"io HTTP200 len=0(空,第1次)"_s, u"io HTTP200 len=0(空,第2次)"_s},
       std::nullopt,
       0},
      {"a blank body counts as empty, the answer keeps its blanks",
       "127.0.0.1",
       {body("  "), body("  x \n")},
       false,
       std::nullopt,
       {u"io HTTP200 len=0(空,第1次)"_s, u"io HTTP200 len=5"_s},
       u"  x \n"_s,
       200},
      {"an error status with a body ends the request",
       "localhost",
       {body("gone", 500)},
       false,
       std::nullopt,
       {u"sys HTTP500 len=4"_s},
       u"gone"_s,
       500},
      {"stopOnHttpError: an empty 404 ends at once",
       "localhost",
       {body("", 404)},
       true,
       std::nullopt,
       {u"sys HTTP404 len=0"_s},
       u""_s,
       404},
      {"stopOnHttpError: an empty 200 with x-encrypted ends at once",
       "localhost",
       {encrypted},
       true,
       std::nullopt,
       {u"sys HTTP200 len=0"_s},
       u""_s,
       200},
      {"without stopOnHttpError an empty 404 is retried",
       "127.0.0.1",
       {body("", 404), body("{}")},
       false,
       std::nullopt,
       {u"io HTTP404 len=0(空,第1次)"_s, u"io HTTP200 len=2"_s},
       u"{}"_s,
       200},
      {"single engine 5 on both engines is io, once, empty answer returned",
       "localhost",
       {body("")},
       false,
       5,
       {u"io HTTP200 len=0（只发一次）"_s},
       u""_s,
       200},
      {"single engine 0 is sys", "localhost", {body("a")}, false, 0, {u"sys HTTP200 len=1（只发一次）"_s}, u"a"_s, 200},
  };
  for (const SequenceCase &c : cases) {
    SCOPED_TRACE(c.name);
    resetNetClientForTest();
    diag.clear();
    TestHttpServer server;
    server.script("/x", c.replies);
    const auto answer = runNet(robustRequestReply(q(server.url("/x", c.host)), {}, u"GET"_s, std::nullopt, collect(),
                                                  c.singleEngine, c.stopOnHttpError));
    EXPECT_EQ(diag, c.lines);
    ASSERT_EQ(answer.has_value(), c.body.has_value());
    if (answer) {
      EXPECT_EQ(answer->body, *c.body);
      EXPECT_EQ(answer->status, c.status);
    }
    EXPECT_EQ(server.requestCount("/x"), c.lines.size());
    closeEngines();  // lets the server stop without waiting for idle connections
  }
}

TEST_F(HttpLayer, AnswerKeepsOnlyTheThreeHeaders) {
  TestHttpServer server;
  ScriptedReply r = body("data");
  r.headers = {{"X-Encrypted", "1"}, {"X-Content-Sha", "abc"}, {"X-Key-Version", "7"}, {"X-Other", "no"}};
  server.script("/h", {r});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const auto answer = runNet(robustRequestReply(q(server.url("/h", host))));
    ASSERT_TRUE(answer);
    const QMap<QString, QString> expected = {
        {u"x-encrypted"_s, u"1"_s}, {u"x-content-sha"_s, u"abc"_s}, {u"x-key-version"_s, u"7"_s}};
    EXPECT_EQ(answer->headers, expected);
  }
}

TEST_F(HttpLayer, FailuresTryEveryEngineThenGiveNothing) {
  const int port = closedPort();
  const auto answer =
      runNet(robustRequestReply(u"http://localhost:%1/x"_s.arg(port), {}, u"GET"_s, std::nullopt, collect()));
  EXPECT_FALSE(answer);
  ASSERT_EQ(diag.size(), 4);
  EXPECT_TRUE(diag[0].startsWith(u"sys-ERR(第1次) "_s)) << diag[0].toStdString();
  EXPECT_TRUE(diag[1].startsWith(u"sys-ERR(第2次) "_s));
  EXPECT_TRUE(diag[2].startsWith(u"io-ERR(第1次) "_s));
  EXPECT_TRUE(diag[3].startsWith(u"io-ERR(第2次) "_s));

  diag.clear();
  const auto single =
      runNet(robustRequestReply(u"http://127.0.0.1:%1/x"_s.arg(port), {}, u"GET"_s, std::nullopt, collect(), 0));
  EXPECT_FALSE(single);
  ASSERT_EQ(diag.size(), 1);
  EXPECT_TRUE(diag[0].startsWith(u"io-ERR（只发一次）"_s));
}

// A body shorter than its Content-Length, or a chunked body without its last
// chunk, is a cut answer: a transport failure on every engine, never a whole one.
TEST_F(HttpLayer, CutBodiesAreFailuresOnEveryEngine) {
  const std::string whole(4870, 'x');
  ScriptedReply sized = body(whole);
  sized.bodyCutAt = 200;
  ScriptedReply chunks = body(whole);
  chunks.chunked = true;
  chunks.bodyCutAt = 200;
  ScriptedReply chunksWhole = body(whole);
  chunksWhole.chunked = true;
  for (const auto &[name, reply] : {std::pair{"Content-Length", sized}, std::pair{"chunked", chunks}}) {
    for (const char *host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(name) + " on " + host);
      diag.clear();
      TestHttpServer server;
      server.script("/sub", {reply});
      const auto answer =
          runNet(robustRequestReply(q(server.url("/sub", host)), {}, u"GET"_s, std::nullopt, collect()));
      EXPECT_FALSE(answer) << answer->body.size();
      EXPECT_EQ(diag.size(), std::string(host) == "localhost" ? 4 : 2) << diag.join(u" | "_s).toStdString();
      for (const QString &line : diag) EXPECT_TRUE(line.contains(u"-ERR("_s)) << line.toStdString();
      // One engine, once: the same.
      diag.clear();
      EXPECT_FALSE(runNet(robustRequestReply(q(server.url("/sub", host)), {}, u"GET"_s, std::nullopt, collect(), 0)));
      closeEngines();
    }
  }
  // A whole chunked body is an answer like any other.
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TestHttpServer server;
    server.script("/sub", {chunksWhole});
    const auto answer = runNet(robustRequestReply(q(server.url("/sub", host))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), 4870);
    closeEngines();
  }
}

// What a caller may show names the engine and the kind of failure; the
// engine's own text (addresses, ports, library words) goes to the log lines.
TEST_F(HttpLayer, TheNoteNamesTheFailureWithoutTheEnginesText) {
  const int port = closedPort();
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    diag.clear();
    const HttpOutcome refused = runNet(robustRequestOutcome(u"http://%1:%2/x?token=s3cret"_s.arg(q(host)).arg(port), {},
                                                            u"POST"_s, u"a=1"_s, collect(), {}));
    EXPECT_FALSE(refused.reply);
    EXPECT_FALSE(refused.mayHaveReachedServer);
    EXPECT_EQ(refused.note, u"io-ERR(第2次) 连不上服务器"_s);
    ASSERT_FALSE(diag.isEmpty());
    EXPECT_NE(diag.last(), refused.note);  // the log keeps the engine's words
  }
}

TEST_F(HttpLayer, SilentServerTimesOutOnTheVirtualClock) {
  TestHttpServer server;
  server.script("/slow", {held()});
  const auto start = clock.elapsed();
  const auto answer =
      runNet(robustRequestReply(q(server.url("/slow", "127.0.0.1")), {}, u"GET"_s, std::nullopt, collect()));
  EXPECT_FALSE(answer);
  EXPECT_EQ(diag, (QStringList{u"io-ERR(第1次) 请求超时"_s, u"io-ERR(第2次) 请求超时"_s}));
  EXPECT_EQ(clock.elapsed() - start, 30s);
  server.releaseHeld();
}

TEST_F(HttpLayer, SystemEngineGivesUpAfterTwelveSecondsWithoutProgress) {
  TestHttpServer server;
  server.script("/slow", {held(), body("late but fine")});
  const auto answer =
      runNet(robustRequestReply(q(server.url("/slow", "localhost")), {}, u"GET"_s, std::nullopt, collect()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, u"late but fine"_s);
  EXPECT_EQ(diag, (QStringList{u"sys-ERR(第1次) 连接超时"_s, u"sys HTTP200 len=13"_s}));
  server.releaseHeld();
}

ScriptedReply heldWith(std::string text) {
  ScriptedReply r = body(std::move(text));
  r.hold = true;
  return r;
}

// With a budget, a request that is out outlives its attempt's limit: an answer
// that comes at 20 s is taken, a POST waits for it instead of going again, and
// nothing outlives the budget.
TEST_F(HttpLayer, ABudgetKeepsASentRequestOpenForItsLateAnswer) {
  for (const char *host : {"localhost", "127.0.0.1"}) {
    for (const QString method : {u"GET"_s, u"POST"_s}) {
      SCOPED_TRACE(std::string(host) + " " + method.toStdString());
      diag.clear();
      TestHttpServer server;
      server.script("/pay", {heldWith("paid")});
      QObject context;
      Timer::singleShot(20s, &context, [&server] { server.releaseHeld(); });
      const auto start = clock.elapsed();
      const std::optional<QString> form = method == u"POST" ? std::optional(u"trade_no=1"_s) : std::nullopt;
      const HttpOutcome outcome = runNet(robustRequestOutcome(q(server.url("/pay", host)), {}, method, form, collect(),
                                                              HttpRequestOptions{.budget = 30s}));
      ASSERT_TRUE(outcome.reply) << diag.join(u" | "_s).toStdString();
      EXPECT_EQ(outcome.reply->body, u"paid"_s);
      EXPECT_EQ(clock.elapsed() - start, 20s);
      EXPECT_TRUE(outcome.timedOut);
      if (method == u"POST") EXPECT_EQ(server.requestCount("/pay"), 1);
      EXPECT_EQ(diag.first(),
                std::string(host) == "localhost" ? u"sys-ERR(第1次) 连接超时"_s : u"io-ERR(第1次) 请求超时"_s);
      EXPECT_TRUE(diag.last().endsWith(u"HTTP200 len=4"_s)) << diag.last().toStdString();
      closeEngines();
    }
  }
}

TEST_F(HttpLayer, NothingOutlivesTheBudgetAndAStopEndsAtOnce) {
  TestHttpServer server;
  server.script("/hang", {held()});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto start = clock.elapsed();
    const HttpOutcome hung = runNet(robustRequestOutcome(q(server.url("/hang", host)), {}, u"GET"_s, std::nullopt,
                                                         collect(), HttpRequestOptions{.budget = 30s}));
    EXPECT_FALSE(hung.reply);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_TRUE(hung.mayHaveReachedServer);
    EXPECT_EQ(clock.elapsed() - start, 30s);
    // The note names the kind of failure in words of its own, not the engine's.
    EXPECT_TRUE(hung.note.endsWith(u"-ERR(第1次) 请求超时"_s) || hung.note.endsWith(u"-ERR(第2次) 请求超时"_s))
        << hung.note.toStdString();

    // The caller stops it: it ends then, and leaves the engines to others.
    const auto io = _sharedIoClient();
    Promise<> stop;
    QObject context;
    Timer::singleShot(5s, &context, [stop] { stop.setValue(); });
    start = clock.elapsed();
    const HttpOutcome stopped =
        runNet(robustRequestOutcome(q(server.url("/hang", host)), {}, u"GET"_s, std::nullopt, collect(),
                                    HttpRequestOptions{.budget = 30s, .stop = stop.future()}));
    EXPECT_FALSE(stopped.reply);
    EXPECT_EQ(clock.elapsed() - start, 5s);
    EXPECT_EQ(_sharedIoClient(), io);
  }
  server.releaseHeld();
}

TEST_F(HttpLayer, PostGoesAgainOnlyWhenItNeverReachedTheServer) {
  // An empty answer to a POST ends the request: the server saw it.
  {
    TestHttpServer server;
    server.script("/order", {body(""), body("second")});
    const auto answer =
        runNet(robustRequestReply(q(server.url("/order", "localhost")), {}, u"POST"_s, u"a=1"_s, collect()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, u""_s);
    EXPECT_EQ(server.requestCount("/order"), 1);
    EXPECT_EQ(diag, QStringList{u"sys HTTP200 len=0"_s});
  }
  // A POST that timed out after it was sent is not sent again, on either engine.
  for (const auto &[host, line] :
       {std::pair{"127.0.0.1", u"io-ERR(第1次) 请求超时"_s}, std::pair{"localhost", u"sys-ERR(第1次) 连接超时"_s}}) {
    SCOPED_TRACE(host);
    diag.clear();
    TestHttpServer server;
    server.script("/order", {held(), body("second")});
    const auto answer = runNet(robustRequestReply(q(server.url("/order", host)), {}, u"POST"_s, u"a=1"_s, collect()));
    EXPECT_FALSE(answer);
    EXPECT_EQ(server.requestCount("/order"), 1);
    EXPECT_EQ(diag, QStringList{line});
    server.releaseHeld();
    closeEngines();
  }
  // A connection that closes before any answer, the POST read or not: it goes
  // out once on either engine, also over a connection kept alive from an
  // earlier request (both engines would send it again on their own).
  for (const auto &[host, engine] : {std::pair{"127.0.0.1", u"io"_s}, std::pair{"localhost", u"sys"_s}}) {
    SCOPED_TRACE(host);
    diag.clear();
    TestHttpServer server;
    ScriptedReply dropped;
    dropped.drop = true;
    server.script("/warm", {body("ok")});
    server.script("/order", {dropped, body("second")});
    ASSERT_TRUE(runNet(robustRequestReply(q(server.url("/warm", host)), {}, u"GET"_s, std::nullopt, collect())));
    const HttpOutcome outcome = runNet(
        robustRequestOutcome(q(server.url("/order", host)), {}, u"POST"_s, u"a=1"_s, collect(), HttpRequestOptions{}));
    EXPECT_FALSE(outcome.reply);
    EXPECT_TRUE(outcome.mayHaveReachedServer);
    EXPECT_EQ(server.requestCount("/order"), 1);
    ASSERT_EQ(diag.size(), 2) << diag.join(u" | "_s).toStdString();
    EXPECT_TRUE(diag.last().startsWith(engine + u"-ERR(第1次) "_s)) << diag.last().toStdString();
    closeEngines();
  }
  // Refused connections never reached anything: every attempt is made, with
  // a body or without one (Qt may send that one from its hand-off on).
  for (const std::optional<QString> &form : {std::optional(u"a=1"_s), std::optional<QString>()}) {
    diag.clear();
    const int port = closedPort();
    const auto answer =
        runNet(robustRequestReply(u"http://localhost:%1/order"_s.arg(port), {}, u"POST"_s, form, collect()));
    EXPECT_FALSE(answer);
    EXPECT_EQ(diag.size(), 4) << diag.join(u" | "_s).toStdString();
  }
  // GET keeps its retries after an empty answer.
  {
    diag.clear();
    TestHttpServer server;
    server.script("/list", {body(""), body("second")});
    const auto answer =
        runNet(robustRequestReply(q(server.url("/list", "localhost")), {}, u"GET"_s, std::nullopt, collect()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, u"second"_s);
  }
}

// A payment may be out from the moment its bytes can leave: Qt reads its
// body on the event loop just before it sends it, and reports requestSent on
// a later turn. The window busy from right after that hand-off until the 12 s
// without progress have passed (requestSent still queued behind it) must not
// make it count as never sent, which sends it again (the panel's second
// payment). The same moment on the socket engine: right before libcurl sends.
TEST_F(HttpLayer, APaymentHandedToTheEngineIsNeverSentAgain) {
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    diag.clear();
    TestHttpServer server;
    server.script("/pay", {held()});
    bool handedOff = false;
    setRequestHandOffHookForTest([&] {
      if (std::exchange(handedOff, true)) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [&] {
            // The bytes reach the server meanwhile; requestSent waits behind this turn.
            QThread::msleep(300);
            const qint64 until = clock.monotonicMs() + 15000;
            for (auto next = clock.nextDeadlineMs(); next && *next <= until; next = clock.nextDeadlineMs())
              clock.fireNext();
          },
          Qt::QueuedConnection);
    });
    const HttpOutcome outcome = runNet(
        robustRequestOutcome(q(server.url("/pay", host)), {}, u"POST"_s, u"trade_no=1&method=2"_s, collect(), {}));
    setRequestHandOffHookForTest(nullptr);
    EXPECT_TRUE(handedOff);
    EXPECT_FALSE(outcome.reply);
    EXPECT_TRUE(outcome.mayHaveReachedServer);
    EXPECT_EQ(server.requestCount("/pay"), 1) << diag.join(u" | "_s).toStdString();
    EXPECT_EQ(diag.size(), 1) << diag.join(u" | "_s).toStdString();
    server.releaseHeld();
    closeEngines();
  }
}

TEST_F(HttpLayer, HeadersUserAgentAndBodyReachTheServer) {
  host.on(host::kVpnChannel, host::vpn::appVersion,
          FakeAnswer::value(HostValue::map({{host::vpn::key::name, u"2.4.1"_s}, {host::vpn::key::code, 241}})));
  run(initUserAgent());
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon/2.4.1"_s);
  EXPECT_EQ(appVersionText(), u"2.4.1"_s);

  TestHttpServer server;
  server.script("/p", {body("ok")});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const auto answer = runNet(robustRequestReply(q(server.url("/p", host)),
                                                  {{u"accept"_s, u"text/html"_s}, {u"Authorization"_s, u"tok"_s}},
                                                  u"POST"_s, u"email=a%40b&pw=1"_s));
    ASSERT_TRUE(answer);
    const RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "email=a%40b&pw=1");
    EXPECT_EQ(r.header("user-agent"), "vesk/quillon/2.4.1");
    EXPECT_EQ(r.header("accept"), "text/html");
    EXPECT_EQ(r.headers.count("accept"), 1u);
    EXPECT_EQ(r.header("authorization"), "tok");
    EXPECT_EQ(r.headers.count("content-type"), 0u) << r.header("content-type");
  }
}

TEST_F(HttpLayer, UserAgentStaysPlainWhenTheHostNamesNoVersion) {
  host.on(host::kVpnChannel, host::vpn::appVersion, FakeAnswer::value(HostValue::map({{host::vpn::key::code, 3}})));
  run(initUserAgent());
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon"_s);
  host.on(host::kVpnChannel, host::vpn::appVersion, FakeAnswer::error(u"boom"_s, u"no"_s));
  run(initUserAgent());
  EXPECT_EQ(kClientUserAgent(), u"vesk/quillon"_s);
  EXPECT_EQ(appVersionText(), u""_s);

  TestHttpServer server;
  server.script("/p", {body("ok")});
  ASSERT_TRUE(runNet(robustRequestReply(q(server.url("/p")))));
  EXPECT_EQ(server.requests().back().header("user-agent"), "vesk/quillon");
  EXPECT_EQ(server.requests().back().header("accept"), "application/json, text/plain, */*");
}

TEST_F(HttpLayer, CertificatesAreCheckedForNamesAndAddresses) {
  TestHttpServer trusted(TestHttpServer::Scheme::Https);
  trusted.script("/s", {body("secure")});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    diag.clear();
    const auto answer = runNet(robustRequestReply(q(trusted.url("/s", host)), {}, u"GET"_s, std::nullopt, collect()));
    ASSERT_TRUE(answer) << diag.join(u" | "_s).toStdString();
    EXPECT_EQ(answer->body, u"secure"_s);
  }

  // A server whose CA the app does not trust fails on every engine, also
  // when it is addressed by IP.
  const TestCa stranger("Stranger CA");
  TestHttpServer untrusted(TestHttpServer::Scheme::Https, &stranger);
  untrusted.script("/s", {body("intercepted")});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    diag.clear();
    const auto answer = runNet(robustRequestReply(q(untrusted.url("/s", host)), {}, u"POST"_s, u"pw=1"_s, collect()));
    EXPECT_FALSE(answer);
    // The request never reached the server, so a POST may try every attempt.
    EXPECT_EQ(diag.size(), std::string(host) == "localhost" ? 4 : 2) << diag.join(u" | "_s).toStdString();
  }
  EXPECT_EQ(untrusted.requestCount(), 0);
}

TEST_F(HttpLayer, RedirectsAreFollowedFiveTimesAtMost) {
  TestHttpServer server;
  server.setFallback([&server](const RecordedRequest &r) {
    ScriptedReply reply;
    if (r.path.rfind("/hop/", 0) == 0) {
      const int n = std::stoi(r.path.substr(5));
      if (n > 0) {
        reply.status = 302;
        reply.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
        return reply;
      }
      reply.body = "landed";
      return reply;
    }
    reply.status = 404;
    return reply;
  });
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    diag.clear();
    const auto five =
        runNet(robustRequestReply(q(server.url("/hop/5", host)), {}, u"GET"_s, std::nullopt, collect(), 0));
    ASSERT_TRUE(five) << diag.join(u" | "_s).toStdString();
    EXPECT_EQ(five->body, u"landed"_s);
    const auto six =
        runNet(robustRequestReply(q(server.url("/hop/6", host)), {}, u"GET"_s, std::nullopt, collect(), 0));
    EXPECT_FALSE(six);
  }
}

TEST_F(HttpLayer, FailedRequestReplacesBothEngines) {
  TestHttpServer server;
  server.script("/e", {body("")});
  server.script("/ok", {body("fine")});
  const auto firstIo = _sharedIoClient();
  EXPECT_FALSE(runNet(robustRequestReply(q(server.url("/e", "localhost")))));
  EXPECT_EQ(server.connectionCount(), 2);  // one per engine, kept alive between attempts
  EXPECT_TRUE(runNet(robustRequestReply(q(server.url("/ok", "localhost")))));
  EXPECT_EQ(server.connectionCount(), 3);  // a new sys engine: a new connection
  EXPECT_NE(_sharedIoClient(), firstIo);
}

TEST_F(HttpLayer, DroppedEngineFailsItsRunningRequestWhichGoesOnWithANewOne) {
  TestHttpServer server;
  server.script("/d", {held(), body("after")});
  bool dropped = false;
  auto request = robustRequestReply(q(server.url("/d", "127.0.0.1")), {}, u"GET"_s, std::nullopt, collect());
  // Drop the engines as soon as the first attempt is at the server.
  Timer poll;
  QObject::connect(&poll, &Timer::timeout, &poll, [&] {
    if (!dropped && server.requestCount("/d") == 1) {
      dropped = true;
      _dropSharedClients();
      server.releaseHeld();
    }
  });
  poll.start(10ms);
  const auto answer = runNet(std::move(request));
  poll.stop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, u"after"_s);
  EXPECT_EQ(diag, (QStringList{u"io-ERR(第1次) 连接已关闭"_s, u"io HTTP200 len=5"_s}));
}

TEST_F(HttpLayer, EngineChoiceFollowsHostAndSystem) {
  for (const auto &[host, literal] : std::vector<std::pair<QString, bool>>{{u"127.0.0.1"_s, true},
                                                                           {u"::1"_s, true},
                                                                           {u"[::1]"_s, true},
                                                                           {u"localhost"_s, false},
                                                                           {u"1.2.3"_s, false},
                                                                           {u""_s, false}})
    EXPECT_EQ(isLiteralIpHost(host), literal) << host.toStdString();
  for (const auto &[text, usable] : std::vector<std::pair<QString, bool>>{{u"Version 12.7 (Build 21G)"_s, false},
                                                                          {u"Version 13.0"_s, true},
                                                                          {u"14.2.1"_s, true},
                                                                          {u"Darwin"_s, true},
                                                                          {u"0.9"_s, true},
                                                                          {u"10.15"_s, false}})
    EXPECT_EQ(appleHttpEngineUsableForVersion(text), usable) << text.toStdString();
  EXPECT_TRUE(appleHttpEngineUsable());  // not macOS: always

  // With the system engine unusable a named host gets io alone.
  setAppleHttpEngineUsableForTest(false);
  TestHttpServer server;
  server.script("/x", {body("")});
  EXPECT_FALSE(runNet(robustRequestReply(q(server.url("/x", "localhost")), {}, u"GET"_s, std::nullopt, collect())));
  EXPECT_EQ(diag, (QStringList{u"io HTTP200 len=0(空,第1次)"_s, u"io HTTP200 len=0(空,第2次)"_s}));
  // An IPv6 literal in brackets is io alone too.
  diag.clear();
  setAppleHttpEngineUsableForTest(true);
  EXPECT_FALSE(
      runNet(robustRequestReply(u"http://[::1]:%1/x"_s.arg(closedPort()), {}, u"GET"_s, std::nullopt, collect())));
  ASSERT_EQ(diag.size(), 2);
  EXPECT_TRUE(diag[0].startsWith(u"io-ERR"_s));
}

TEST_F(HttpLayer, ProbeJudgesTheAnswer) {
  TestHttpServer server;
  server.script("/blocked", {body("<h1>ERROR 1020</h1> Access denied", 403)});
  server.script("/blocked2", {body("Sorry, you have been BLOCKED", 200)});
  server.script("/missing", {body("<html>not here</html>", 404)});
  server.script("/empty", {body(" ", 200)});
  server.script("/slow", {held()});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(runNet(quickProbe(q(server.url("/blocked", host)))));
    EXPECT_FALSE(runNet(quickProbe(q(server.url("/blocked2", host)))));
    EXPECT_TRUE(runNet(quickProbe(q(server.url("/missing", host)))));
    EXPECT_FALSE(runNet(quickProbe(q(server.url("/empty", host)))));
    const auto start = clock.elapsed();
    EXPECT_FALSE(runNet(quickProbe(q(server.url("/slow", host)), 3s)));
    EXPECT_EQ(clock.elapsed() - start, 3s);
  }
  EXPECT_FALSE(runNet(quickProbe(u"not a url"_s)));
  server.releaseHeld();
}

TEST_F(HttpLayer, DateHeadersRecordTheSkewUntilAClockCheckCounts) {
  TestHttpServer server;
  // The server's clock is 90 s behind ours.
  const QDateTime serverTime = clock.wallTime().toUTC().addSecs(-90);
  ScriptedReply r = body("ok");
  r.headers = {{"Date", serverTime.toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s).toStdString()}};
  server.script("/t", {r});
  EXPECT_EQ(clockSkewSource(), u""_s);
  ASSERT_TRUE(runNet(robustRequestReply(q(server.url("/t", "localhost")))));
  EXPECT_EQ(clockSkewSeconds(), 90);
  EXPECT_EQ(clockSkewSource(), u"http"_s);
  EXPECT_TRUE(clockSkewIsStale());

  recordClockSkewFromCheck(4);
  EXPECT_EQ(clockSkewSource(), u"ntp"_s);
  EXPECT_FALSE(clockSkewIsStale());
  advance(600s);
  EXPECT_TRUE(clockSkewIsStale());
  // Stale or not, Date headers no longer count.
  ASSERT_TRUE(runNet(robustRequestReply(q(server.url("/t", "127.0.0.1")))));
  EXPECT_EQ(clockSkewSeconds(), 4);
}

}  // namespace
