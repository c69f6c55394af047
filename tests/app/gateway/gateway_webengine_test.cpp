// The real hidden web view (Qt WebEngine, headless) against the panel
// stand-in: a request that only the page's cookie gets answered goes through
// the page; hostile bodies and headers cross it intact; and a page whose
// scripts (and frames) try to forge answers cannot reach the gate.
//
// Real page loads take real time: the test lets real events in without moving
// virtual time, and moves virtual time only for the view's 1 s settle wait.
#include "loop_gaps.h"
#include "gateway_fixture.h"

#include "webview/gateway_web.h"
#include "webview/gateway_web_layer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWebChannel>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using panel::Fault;

class GatewayWebEngine : public GatewayTest {
 protected:
  GatewayWebEngine() { installGatewayWeb(); }
  ~GatewayWebEngine() override {
    layer.reset();
    GatewayWebLayer::setBuilder(nullptr);
    drainEvents();
  }

  void useBases(const QStringList &bases) {
    gw().setBases(bases);
    if (bases.size() > 1) {
      EXPECT_TRUE(pumpUntil([&] { return countLines(u"选定接口"_s) == 1; }));
    }
    layer = std::make_unique<GatewayWebLayer>(bases);
  }
  GatewayWebView *view() const { return layer ? qobject_cast<GatewayWebView *>(layer->view()) : nullptr; }
  // Runs a request that has to take the web road: waits until the view has
  // settled on a page, then lets its 1 s wait and the gateway's look pass.
  PanelAnswer viaPage(QCoro::Task<PanelAnswer> task) {
    Pending<PanelAnswer> p(std::move(task));
    EXPECT_TRUE(pumpUntil([&] { return p.done() || (view() != nullptr && view()->settled()); }, 60s));
    if (!gw().webReady()) advance(1200ms);
    return p.finish(30s);
  }
  std::vector<panel::JournalEntry> entries(const std::string &base, const std::string &route) const {
    std::vector<panel::JournalEntry> out;
    for (const auto &e : panel.journal(route))
      if (e.base == base) out.push_back(e);
    return out;
  }

  panel::Panel panel;
  std::unique_ptr<GatewayWebLayer> layer;
};

// The engine programs this process started and that still run.
std::vector<pid_t> enginePids() {
  std::vector<pid_t> out;
  const QDir proc(u"/proc"_s);
  for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile stat(proc.filePath(entry + u"/stat"_s));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // "pid (name) state ppid ..."
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (line.mid(open + 1, close - open - 1) == "quillon-webview" && rest.value(0) != "Z" &&
        rest.value(1).toInt() == getpid())
      out.push_back(pid);
  }
  return out;
}

// The engine never runs in the app: each view starts an engine process of
// its own, which loads the engine's libraries, starts the engine and its page
// and tears them down, so a view comes and goes without holding the app's
// event loop, the first one too, and the app never maps the engine. A loaded
// machine stalls now and then, so the best of three rounds counts.
TEST_F(GatewayWebEngine, ViewsComeAndGoWithoutFreezingAndTheEngineStaysOutOfTheApp) {
  panel.addBase("a");
  useBases({q(panel.baseUrl("a"))});
  qint64 mount = std::numeric_limits<qint64>::max();
  qint64 unmount = std::numeric_limits<qint64>::max();
  for (int round = 0; round < 3; ++round) {
    {
      LoopGaps gaps;
      QTimer::singleShot(0, [this] { gw().webFallback.setValue(true); });
      ASSERT_TRUE(pumpUntil([&] { return view() != nullptr && view()->settled(); }, 60s));
      mount = std::min(mount, gaps.longestMs());
    }
    LoopGaps gaps;
    QTimer::singleShot(0, [this] { gw().webFallback.setValue(false); });
    pumpUntil([] { return false; }, 1000ms);  // the process ends meanwhile
    EXPECT_EQ(view(), nullptr);
    unmount = std::min(unmount, gaps.longestMs());
  }
  EXPECT_EQ(countLines(u"网页引擎进程已启动"_s), 3);
  EXPECT_LE(mount, kTurnMs) << "a view's start held the window " << mount << " ms";
  EXPECT_LE(unmount, kTurnMs) << "a view's removal held the window " << unmount << " ms";
  QFile maps(u"/proc/self/maps"_s);
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QByteArray mapped = maps.readAll();
  EXPECT_FALSE(mapped.contains("WebEngine")) << "the engine's libraries are mapped into the app";
  EXPECT_FALSE(mapped.contains("Qt6Quick")) << "the engine's libraries are mapped into the app";
}

TEST_F(GatewayWebEngine, ACookieGatedPanelAnswersThroughThePageAndHostileTextCrossesIt) {
  panel.addBase("a");
  panel.addBase("b");
  // a: a challenge for the API and a block page at its root; b: its API
  // answers only requests with the cookie its root page sets.
  panel.updateKnobs("a", [](panel::Knobs &k) {
    k.challenge = true;
    k.page = "block";
  });
  panel.updateKnobs("b", [](panel::Knobs &k) { k.cookieGate = true; });
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  useBases({q(panel.baseUrl("a")), q(panel.baseUrl("b"))});

  const PanelAnswer answer = viaPage(gw().request(PortalApi::me(), {{u"Authorization"_s, token}}));
  EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
  EXPECT_TRUE(answer.body.contains(u"u@x.test"));
  // The view tried a (a block page), then settled on b.
  EXPECT_EQ(entries("a", "page").size(), 1u);
  EXPECT_EQ(entries("b", "page").size(), 1u);
  const auto me = entries("b", "me");
  ASSERT_FALSE(me.empty());
  const panel::JournalEntry &fromPage = me.back();
  EXPECT_EQ(fromPage.status, 200);
  EXPECT_NE(fromPage.header("cookie").find("ql_gate="), std::string::npos);
  EXPECT_EQ(fromPage.header("authorization"), token.toStdString());
  EXPECT_EQ(fromPage.header("user-agent"), GatewayWebView::kUserAgent.toStdString());
  // The native requests went without the cookie and got the gate's page.
  EXPECT_EQ(me.front().header("cookie"), "");

  // Hostile text both ways, through the same page.
  const QString hostile =
      u"<p>\"double\" 'single' \\back\nline\r\nbreak \u2028 \u2029 </script><script>x</script> 汉字 😀</p>"_s;
  Fault echo;
  echo.base = "b";
  echo.route = "notices";
  echo.status = 200;
  echo.body = hostile.toStdString();
  panel.addFault(echo);
  const QString header = u"\"q\" 'x' </script> \\"_s;
  const PanelAnswer back = viaPage(
      gw().request(PortalApi::notices(), {{u"Authorization"_s, token}, {u"X-Hostile"_s, header}}, u"POST"_s, hostile));
  EXPECT_EQ(back, (PanelAnswer{200, hostile}));
  const auto posted = entries("b", "notices");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().method, "POST");
  EXPECT_EQ(posted.back().body, hostile.toStdString());
  EXPECT_EQ(posted.back().header("x-hostile"), header.toStdString());

  // A header the page's fetch refuses (a line break) is the page's own error.
  const PanelAnswer refused =
      viaPage(gw().request(PortalApi::notices(), {{u"X-Broken"_s, u"a\r\nInjected: 1"_s}}, u"POST"_s, u"x"_s));
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.body.startsWith(u"ERR:TypeError"_s)) << refused.body.toStdString();
}

TEST_F(GatewayWebEngine, ThePageAndItsFramesCannotForgeAnswers) {
  panel.addBase("a");
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  // The native request gets a page; the page's own request the real answer.
  Fault once;
  once.route = "me";
  once.times = 1;
  once.status = 403;
  once.body = "<html><title>Just a moment...</title></html>";
  panel.addFault(once);

  // A page whose scripts look for the gate, hook fetch and the answer
  // reading in their own world, and post guessed answers if they can; its
  // frame does the same. Each reports what it saw with an image beacon.
  const std::string forger = R"(
    function beacon(what) { new Image().src = "/beacon?" + encodeURIComponent(what); }
    function forge(where) {
      var seen = (typeof qt === "undefined") ? "no-qt" : (qt.webChannelTransport ? "transport" : "qt");
      var gate = typeof window.__quillonGate;
      var parentGate = "none";
      try { parentGate = typeof parent.__quillonGate; } catch (e) {}
      beacon(where + ":" + seen + ":" + gate + ":" + parentGate);
      if (seen === "transport") {
        new QWebChannel(qt.webChannelTransport, function (ch) {
          for (var i = 0; i < 64; i++)
            ch.objects.Gate.post(JSON.stringify({ id: "r" + i, status: 200, body: "FORGED" }));
        });
      }
    }
    window.fetch = function () {
      beacon("fetch-hooked");
      return Promise.resolve(new Response("FORGED", { status: 200 }));
    };
    Response.prototype.text = function () { beacon("text-hooked"); return Promise.resolve("FORGED"); };
    JSON.stringify = function () { beacon("stringify-hooked"); return "{\"id\":\"r0\",\"status\":200,\"body\":\"FORGED\"}"; };
    setInterval(function () { forge(WHERE); }, 100);
  )";
  auto page = [&](const std::string &where, const std::string &extra) {
    std::string script = forger;
    script.replace(script.find("WHERE"), 5, "\"" + where + "\"");
    return "<html><head><title>Panel</title><script src=\"/qwebchannel.js\"></script><script>" + script +
           "</script></head><body>panel" + extra + "</body></html>";
  };
  Fault root;
  root.route = "page";
  root.status = 200;
  root.body = page("main", "<iframe src=\"/frame\"></iframe>");
  panel.addFault(root);
  Fault frame;
  frame.route = "/frame";
  frame.status = 200;
  frame.body = page("frame", "");
  panel.addFault(frame);
  // The channel's script (a resource of its library), as a page of the panel could serve it.
  const QWebChannel library;
  QFile channelScript(u":/qtwebchannel/qwebchannel.js"_s);
  ASSERT_TRUE(channelScript.open(QIODevice::ReadOnly));
  Fault script;
  script.route = "/qwebchannel.js";
  script.status = 200;
  script.body = channelScript.readAll().toStdString();
  script.contentType = "application/javascript";
  panel.addFault(script);

  useBases({q(panel.baseUrl("a"))});
  Pending<PanelAnswer> p(gw().request(PortalApi::me(), {{u"Authorization"_s, token}}));
  ASSERT_TRUE(pumpUntil([&] { return view() != nullptr && view()->settled(); }, 60s));
  // Let the forgers run a while before the gateway sends its request.
  auto beacons = [&] {
    QStringList out;
    for (const auto &e : panel.journal())
      if (e.path == "/beacon") out.append(q(e.query));
    return out;
  };
  ASSERT_TRUE(pumpUntil(
      [&] {
        const QString all = beacons().join(u' ');
        return all.contains(u"main") && all.contains(u"frame");
      },
      30s));
  advance(1200ms);
  const PanelAnswer answer = p.finish(30s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.contains(u"u@x.test")) << answer.body.toStdString();
  pumpUntil([] { return false; }, 500ms);  // a forger's late post would land here
  EXPECT_EQ(gw().webPendingCount(), 0);

  const QStringList seen = beacons();
  // The page's world and its frame's never see the channel or the gate; our
  // script never used their fetch, reader or JSON.
  EXPECT_TRUE(seen.contains(u"main%3Ano-qt%3Aundefined%3Aundefined"_s)) << seen.join(u' ').toStdString();
  EXPECT_TRUE(seen.contains(u"frame%3Ano-qt%3Aundefined%3Aundefined"_s)) << seen.join(u' ').toStdString();
  for (const QString &b : seen) {
    EXPECT_FALSE(b.contains(u"transport")) << b.toStdString();
    EXPECT_FALSE(b.contains(u"hooked")) << b.toStdString();
  }
}

// The engine program killed as a crash would, while the page serves a
// request and while it idles: the request in flight fails at once (not after
// the page's 20 s), the dead view goes, and the next request that needs the
// page gets its answer through a new program.
TEST_F(GatewayWebEngine, AKilledEngineEndsItsViewAndTheNextRequestStartsAnother) {
  panel.addBase("a");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.cookieGate = true; });
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  const QMap<QString, QString> auth{{u"Authorization"_s, token}};
  useBases({q(panel.baseUrl("a"))});
  EXPECT_EQ(viaPage(gw().request(PortalApi::me(), auth)).status, 200);
  ASSERT_EQ(enginePids().size(), 1u);

  // While serving: the native request gets the gate's page, the page's own is held.
  panel.addFault({.route = "me", .times = 1});
  panel.addFault({.route = "me", .times = 1, .hold = true});
  const size_t asked = entries("a", "me").size();
  Pending<PanelAnswer> served(gw().request(PortalApi::me(), auth));
  ASSERT_TRUE(pumpUntil([&] { return entries("a", "me").size() == asked + 2; }, 30s));
  ::kill(enginePids().front(), SIGKILL);
  EXPECT_EQ(served.finish(10s), (PanelAnswer{0, u"ERR:网页引擎进程已结束"_s}));
  EXPECT_TRUE(pumpUntil([&] { return view() == nullptr && enginePids().empty(); }, 10s));
  EXPECT_EQ(countLines(u"网页引擎进程意外结束"_s), 1);
  panel.releaseHeld();

  const PanelAnswer next = viaPage(gw().request(PortalApi::me(), auth));
  EXPECT_EQ(next.status, 200) << next.body.toStdString();
  EXPECT_EQ(countLines(u"网页引擎进程已启动"_s), 2);

  // While idle: the same.
  ASSERT_EQ(enginePids().size(), 1u);
  ::kill(enginePids().front(), SIGKILL);
  EXPECT_TRUE(pumpUntil([&] { return view() == nullptr; }, 10s));
  const PanelAnswer after = viaPage(gw().request(PortalApi::me(), auth));
  EXPECT_EQ(after.status, 200) << after.body.toStdString();
  EXPECT_EQ(countLines(u"网页引擎进程已启动"_s), 3);
  EXPECT_FALSE(gw().webInBackoff());
}

// The page reads an answer's body as a stream and stops at the cap on
// answers, counting what the browser unpacked: a body that never ends, one a
// byte past the cap and a compressed bomb (50 MB of zeros) each end as the
// page's own "too large" error, after that one request; one at the cap comes
// whole.
TEST_F(GatewayWebEngine, ThePageReadsNoFurtherThanTheCap) {
  panel.addBase("a");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.cookieGate = true; });
  const QString token = q(panel.createAccount("u@x.test", "password1"));
  const QMap<QString, QString> auth{{u"Authorization"_s, token}};
  useBases({q(panel.baseUrl("a"))});
  const std::vector<std::pair<const char *, panel::Fault>> cases = {
      {"endless", {.route = "notices", .times = 1, .status = 200, .body = "x", .streamBytes = -1}},
      {"a byte past the cap",
       {.route = "notices",
        .times = 1,
        .status = 200,
        .body = "x",
        .chunked = true,
        .streamBytes = kMaxUnpackedBytes + 1}},
      {"a compressed bomb", {.route = "notices", .times = 1, .status = 200, .zeroBytes = 50'000'000, .gzip = true}},
  };
  for (const auto &[name, fault] : cases) {
    SCOPED_TRACE(name);
    panel.addFault({.route = "notices", .times = 1});  // the native request: the gate's page
    panel.addFault(fault);
    const size_t asked = entries("a", "notices").size();
    EXPECT_EQ(viaPage(gw().request(PortalApi::notices(), auth)), (PanelAnswer{0, gateway::code::pageTooLarge}));
    EXPECT_EQ(entries("a", "notices").size(), asked + 2);
  }
  panel.addFault({.route = "notices", .times = 1});
  panel.addFault({.route = "notices", .times = 1, .status = 200, .body = "y", .streamBytes = kMaxUnpackedBytes});
  const PanelAnswer full = viaPage(gw().request(PortalApi::notices(), auth));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body.size(), kMaxUnpackedBytes);
  EXPECT_EQ(full.body.count(u'y'), kMaxUnpackedBytes);
}

}  // namespace
