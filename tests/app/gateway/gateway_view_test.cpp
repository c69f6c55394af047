// The hidden web view's walk over the bases with a scripted browser engine, in
// virtual time: which base loads when, block pages, load errors and the 12 s
// limit, passes, readiness and removal; and the shell's layer that mounts it.
#include "gateway_fixture.h"

#include "webview/gateway_web_layer.h"
#include "webview/gateway_web_view.h"

#include <QPointer>

#include <functional>
#include <memory>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Records every load and script; a test finishes pages and answers the
// block-page script as it likes.
class ScriptedController final : public GatewayWebController {
 public:
  struct Log {
    QStringList loads;  // "<virtual ms> <url>"
    QStringList scripts;
  };
  explicit ScriptedController(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void load(const QUrl &url) override {
    log_->loads.append(u"%1 %2"_s.arg(Clock::current().monotonicMs()).arg(url.toString()));
    lastUrl = url;
  }
  void runJavaScript(const QString &script) override { log_->scripts.append(script); }
  void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) override {
    log_->scripts.append(script);
    pendingEvaluation = std::move(done);
  }
  // The page finished and its text is `text` (nullopt: the script failed).
  void finish(std::optional<QString> text) {
    Q_EMIT pageFinished();
    if (pendingEvaluation) std::exchange(pendingEvaluation, nullptr)(std::move(text));
  }
  void fail(int code) { Q_EMIT loadFailed(code); }
  void end() { Q_EMIT ended(); }

  QUrl lastUrl;
  std::function<void(std::optional<QString>)> pendingEvaluation;

 private:
  std::shared_ptr<Log> log_;
};

class GatewayView : public GatewayTest {
 protected:
  GatewayView() { origin = Clock::current().monotonicMs(); }

  std::unique_ptr<GatewayWebView> build(const QStringList &bases) {
    auto controller = std::make_unique<ScriptedController>(log);
    web = controller.get();
    return std::make_unique<GatewayWebView>(bases, std::move(controller));
  }
  // Loads as "<ms since the test began> <url>".
  QStringList loads() const {
    QStringList out;
    for (const QString &l : log->loads) {
      const qsizetype sp = l.indexOf(u' ');
      out.append(u"%1 %2"_s.arg(l.left(sp).toLongLong() - origin).arg(l.mid(sp + 1)));
    }
    return out;
  }

  std::shared_ptr<ScriptedController::Log> log = std::make_shared<ScriptedController::Log>();
  ScriptedController *web = nullptr;
  qint64 origin = 0;
};

TEST_F(GatewayView, LoadsTheActiveBaseFirstThenTheOthers) {
  // b becomes the active base by the probe: a is down.
  panel::Panel panel;
  panel.addBase("a");
  panel.addBase("b");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.down = true; });
  const QString a = q(panel.baseUrl("a")) + u"/api?x=1"_s, b = q(panel.baseUrl("b")) + u"/p#f"_s;
  gw().setBases({a, b});
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"选定接口 #2"_s) == 1; }));

  auto view = build({u"https://own.example"_s});
  EXPECT_EQ(loads(), QStringList{u"0 "_s + q(panel.baseUrl("b")) + u"/"_s});
  EXPECT_TRUE(gw().webBound());
  EXPECT_EQ(gw().baseUrl(), b);
  web->fail(-102);  // connection refused: the next base
  EXPECT_EQ(loads().value(1), u"0 "_s + q(panel.baseUrl("a")) + u"/"_s);
  web->finish(u"Quillon Panel"_s);
  EXPECT_TRUE(view->settled());
  EXPECT_FALSE(gw().webReady());
  advance(999ms);
  EXPECT_FALSE(gw().webReady());
  advance(1ms);
  EXPECT_TRUE(gw().webReady());
  // Settled: later events change nothing.
  web->fail(-105);
  advance(60s);
  EXPECT_EQ(loads().size(), 2);
}

TEST_F(GatewayView, WithoutGatewayBasesItWalksItsOwnList) {
  auto view = build({u"https://own.example/x?y#z"_s, u"https://second.example"_s});
  EXPECT_EQ(loads(), QStringList{u"0 https://own.example/"_s});
  web->fail(-105);
  EXPECT_EQ(loads().value(1), u"0 https://second.example/"_s);
  EXPECT_EQ(gw().baseUrl(), u"https://second.example"_s);  // the web view's base stands in
  view.reset();
  EXPECT_FALSE(gw().webBound());
}

TEST_F(GatewayView, BlockPagesErrorsAndTheTwelveSecondLimitMoveOn) {
  gw().setBases({u"https://a.example"_s, u"https://b.example"_s, u"https://c.example"_s});
  auto view = build({});
  web->finish(u"Access denied | ERROR 1020 | Cloudflare"_s);  // any letter case
  EXPECT_EQ(loads().value(1), u"0 https://b.example/"_s);
  web->fail(GatewayWebController::kCancelledLoad);  // a cancelled load alone does not count
  EXPECT_EQ(loads().size(), 2);
  advance(11999ms);
  EXPECT_EQ(loads().size(), 2);
  advance(1ms);
  EXPECT_EQ(loads().value(2), u"12000 https://c.example/"_s);
  web->finish(u"Sorry, You Have Been Blocked"_s);
  // Every base tried: exhausted.
  EXPECT_EQ(loads().size(), 3);
  EXPECT_EQ(view->passes(), 1);
}

TEST_F(GatewayView, AFailingPageScriptCountsAsNoBlockPage) {
  gw().setBases({u"https://a.example"_s, u"https://b.example"_s});
  auto view = build({});
  web->finish(std::nullopt);
  EXPECT_TRUE(view->settled());
  EXPECT_EQ(loads().size(), 1);
}

TEST_F(GatewayView, EveryBaseFailingGivesFourPassesFiveSecondsApart) {
  gw().setBases({u"https://a.example"_s, u"https://b.example"_s});
  auto view = build({});
  // The gateway hears of it after every pass; a new pass binds again.
  for (int pass = 0; pass < 4; ++pass) {
    EXPECT_FALSE(gw().webExhausted());
    web->fail(-105);
    web->fail(-105);
    EXPECT_TRUE(gw().webExhausted());
    advance(5s);
  }
  advance(60s);
  EXPECT_EQ(loads(),
            (QStringList{u"0 https://a.example/"_s, u"0 https://b.example/"_s, u"5000 https://a.example/"_s,
                         u"5000 https://b.example/"_s, u"10000 https://a.example/"_s, u"10000 https://b.example/"_s,
                         u"15000 https://a.example/"_s, u"15000 https://b.example/"_s}));
  EXPECT_EQ(view->passes(), 3);
  // The port stays bound: a request then runs in whatever page the view holds.
  EXPECT_TRUE(gw().webBound());
  EXPECT_FALSE(gw().webReady());
  EXPECT_TRUE(gw().webExhausted());
}

TEST_F(GatewayView, ExhaustionEndsTheGatewaysWaitAndANewPassStartsItAgain) {
  gw().setBases({u"x-test://a"_s});
  Pending<PanelAnswer> request(gw().request(PortalApi::me()));
  // No listener: nothing was mounted and the request gave up.
  EXPECT_EQ(request.finish(), (PanelAnswer{0, u"gateway-not-ready"_s}));

  advance(5min);
  std::unique_ptr<GatewayWebView> view;
  QObject listener;
  QObject::connect(&gw().webFallback, &WebFallbackSignal::changed, &listener, [&](bool on) {
    if (on && !view) view = build({});
  });
  Pending<PanelAnswer> second(gw().request(PortalApi::me()));
  drainEvents();
  ASSERT_TRUE(view);
  web->fail(-105);  // the only base failed: exhausted, and the wait ends at its next look
  EXPECT_TRUE(gw().webExhausted());
  advance(200ms);
  ASSERT_EQ(log->scripts.size(), 1);
  EXPECT_TRUE(log->scripts[0].contains(u"fetch(url, options)"_s));
  advance(20s);
  EXPECT_EQ(second.finish(), (PanelAnswer{0, u"timeout"_s}));
}

TEST_F(GatewayView, RemovalDuringTheSettleWaitNeverMarksReadyAndReleasesThePort) {
  gw().setBases({u"https://a.example"_s});
  auto view = build({});
  web->finish(u"ok"_s);
  advance(500ms);
  view.reset();
  EXPECT_FALSE(gw().webBound());
  advance(5s);
  EXPECT_FALSE(gw().webReady());
}

TEST_F(GatewayView, RemovalStopsEveryTimer) {
  gw().setBases({u"https://a.example"_s});
  auto view = build({});
  web->fail(-105);  // exhausted; a new pass in 5 s
  view.reset();
  advance(60s);
  EXPECT_EQ(loads().size(), 1);
}

TEST_F(GatewayView, MessagesOfThePageGoToTheGateway) {
  gw().setBases({u"x-test://a"_s});
  auto view = build({});
  web->finish(u"page"_s);
  advance(1s);
  Pending<PanelAnswer> p(gw().request(PortalApi::me()));
  drainEvents();
  // The page's scripts ran in the controller; answer as the page would.
  const QString script = log->scripts.back();
  const QString id = script.section(u"var id = \""_s, 1).section(u'"', 0, 0);
  Q_EMIT web->message(u"{\"id\":\"%1\",\"status\":200,\"body\":\"{}\"}"_s.arg(id));
  EXPECT_EQ(p.finish(), (PanelAnswer{200, u"{}"_s}));
}

// ---- an engine that ends

// The shell's layer over scripted views, as the app mounts them.
class EndingEngine : public GatewayView {
 protected:
  EndingEngine() {
    GatewayWebLayer::setBuilder([this](const QStringList &bases, QWidget *parent) -> QWidget * {
      auto controller = std::make_unique<ScriptedController>(log);
      web = controller.get();
      ++built;
      return new GatewayWebView(bases, std::move(controller), parent);
    });
    gw().setBases({u"x-test://a"_s});  // no engine reaches it: every request takes the web road
    layer = std::make_unique<GatewayWebLayer>(QStringList{u"x-test://a"_s});
  }
  ~EndingEngine() override {
    layer.reset();
    GatewayWebLayer::setBuilder(nullptr);
  }
  // The mounted view's page loads and settles.
  void ready() {
    web->finish(u"page"_s);
    advance(1s);
    ASSERT_TRUE(gw().webReady());
  }
  // The id of the last request script the page was given.
  QString lastId() const { return log->scripts.back().section(u"var id = \""_s, 1).section(u'"', 0, 0); }

  std::unique_ptr<GatewayWebLayer> layer;
  int built = 0;
};

// The engine ends while the page serves a request and while it idles: what
// it owed fails at once, the port is forgotten and the dead view removed, and
// the next request that needs the page mounts a new view (a new program).
TEST_F(EndingEngine, TheRequestInFlightFailsAtOnceAndTheNextOneStartsANewView) {
  Pending<PanelAnswer> first(gw().request(PortalApi::me()));
  drainEvents();
  ASSERT_EQ(built, 1);
  ready();
  ASSERT_TRUE(pumpUntil([&] { return gw().webPendingCount() == 1; }));
  const qint64 before = clock.elapsed().count();
  web->end();
  EXPECT_EQ(first.finish(), (PanelAnswer{0, u"ERR:网页引擎进程已结束"_s}));
  EXPECT_EQ(clock.elapsed().count(), before) << "not after the page's 20 s";
  EXPECT_FALSE(gw().webBound());
  EXPECT_FALSE(gw().webReady());
  EXPECT_EQ(gw().webPendingCount(), 0);
  drainEvents();
  EXPECT_EQ(layer->view(), nullptr);
  EXPECT_FALSE(gw().webFallback.value());
  EXPECT_FALSE(gw().webInBackoff());

  // The next request: a new view, its page, its answer.
  Pending<PanelAnswer> second(gw().request(PortalApi::me()));
  drainEvents();
  ASSERT_EQ(built, 2);
  ready();
  ASSERT_TRUE(pumpUntil([&] { return gw().webPendingCount() == 1; }));
  Q_EMIT web->message(u"{\"id\":\"%1\",\"status\":200,\"body\":\"{}\"}"_s.arg(lastId()));
  EXPECT_EQ(second.finish(), (PanelAnswer{200, u"{}"_s}));

  // Ended while idle: the same.
  web->end();
  drainEvents();
  EXPECT_EQ(layer->view(), nullptr);
  Pending<PanelAnswer> third(gw().request(PortalApi::me()));
  drainEvents();
  EXPECT_EQ(built, 3);
  ready();
  ASSERT_TRUE(pumpUntil([&] { return gw().webPendingCount() == 1; }));
  Q_EMIT web->message(u"{\"id\":\"%1\",\"status\":200,\"body\":\"ok\"}"_s.arg(lastId()));
  EXPECT_EQ(third.finish(), (PanelAnswer{200, u"ok"_s}));
  EXPECT_EQ(countLines(u"网页引擎进程没了"_s), 2);
}

// An engine that ends before its page is ready fails the request that waited
// for it, and the back-off holds off the next one: no new engine on every
// request.
TEST_F(EndingEngine, AnEngineThatKeepsEndingMeetsTheBackOff) {
  Pending<PanelAnswer> first(gw().request(PortalApi::me()));
  drainEvents();
  ASSERT_EQ(built, 1);
  web->end();
  advance(200ms);
  EXPECT_EQ(first.finish(), (PanelAnswer{0, u"gateway-not-ready"_s}));
  EXPECT_TRUE(gw().webInBackoff());
  drainEvents();
  EXPECT_EQ(layer->view(), nullptr);

  EXPECT_EQ(run(gw().request(PortalApi::me())), (PanelAnswer{0, u"gateway-web-backoff"_s}));
  EXPECT_EQ(built, 1);
  // After the back-off a new one is tried.
  advance(5min);
  Pending<PanelAnswer> later(gw().request(PortalApi::me()));
  drainEvents();
  EXPECT_EQ(built, 2);
  web->end();
  advance(200ms);
  EXPECT_EQ(later.finish(), (PanelAnswer{0, u"gateway-not-ready"_s}));
  EXPECT_TRUE(gw().webInBackoff());
  EXPECT_EQ(gw().webFailures(), 2);
}

// ---- the shell's layer

TEST_F(GatewayView, TheLayerMountsAndRemovesTheViewWithTheSignal) {
  int built = 0;
  QPointer<QWidget> last;
  GatewayWebLayer::setBuilder([&](const QStringList &bases, QWidget *parent) -> QWidget * {
    ++built;
    EXPECT_EQ(bases, QStringList{u"https://a.example"_s});
    auto controller = std::make_unique<ScriptedController>(log);
    web = controller.get();
    auto *view = new GatewayWebView(bases, std::move(controller), parent);
    last = view;
    return view;
  });
  {
    GatewayWebLayer layer({u"https://a.example"_s});
    EXPECT_TRUE(gw().webFallback.hasListeners());
    EXPECT_EQ(layer.view(), nullptr);
    gw().webFallback.setValue(true);
    ASSERT_NE(layer.view(), nullptr);
    EXPECT_EQ(layer.view()->parentWidget(), &layer);
    EXPECT_EQ(layer.size(), QSize(1, 1));
    EXPECT_TRUE(gw().webBound());
    gw().webFallback.setValue(false);
    EXPECT_EQ(layer.view(), nullptr);
    EXPECT_TRUE(last.isNull());
    EXPECT_FALSE(gw().webBound());
    gw().webFallback.setValue(true);
    EXPECT_EQ(built, 2);
  }
  // The layer gone: the view with it, and nobody listens.
  EXPECT_FALSE(gw().webBound());
  EXPECT_FALSE(gw().webFallback.hasListeners());
  GatewayWebLayer::setBuilder(nullptr);

  // Without a builder the layer does not listen: the gateway knows no view can be had.
  GatewayWebLayer bare({u"https://a.example"_s});
  EXPECT_FALSE(gw().webFallback.hasListeners());
}

}  // namespace
