// Answers without end must not hold the window: a panel route whose body
// never ends, on either engine; a subscription that never ends, on either
// engine; and the web road's line from the engine's program, 300 MB long
// (dropped as it comes) or holding an answer at the cap (read). Each is
// measured as the longest gap between two turns of the event loop, in real
// time, best of three (a step that really blocks blocks every time), against
// twice the 100 ms a turn may take.
#include "account_fixture.h"
#include "loop_gaps.h"

#include "webview/gateway_web.h"
#include "webview/gateway_web_layer.h"
#include "webview/gateway_web_view.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace quillon {
namespace {

using namespace testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

class AnswerCapResponsive : public AccountTest {
 protected:
  AnswerCapResponsive() {
    // The background worker's time is real here: waiting for it would hold
    // the event loop the test measures.
    clock.setWorkerTakesNoTime(false);
    panel.addBase("named", panel::Scheme::Http, "localhost");
  }

  // The longest gap while `task` runs to its end, and its outcome.
  template <typename T>
  std::pair<qint64, T> measured(const std::function<QCoro::Task<T>()> &task) {
    LoopGaps gaps;
    std::optional<Pending<T>> pending;
    QTimer::singleShot(0, [&] { pending.emplace(task()); });
    EXPECT_TRUE(pumpUntil([&] { return pending && pending->done(); }, 120s));
    pumpUntil([] { return false; }, 100ms);  // what follows the end
    return {gaps.longestMs(), pending ? pending->get() : T{}};
  }
  static qint64 bestOfThree(const std::function<qint64()> &road) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 3; ++i) best = std::min(best, road());
    return best;
  }
};

TEST_F(AnswerCapResponsive, AnEndlessAnswerOnAPanelRouteOnEitherEngine) {
  struct Base {
    std::string name;
    std::string engine;
  };
  for (const Base &base : {Base{"named", "sys"}, Base{"a", "io"}}) {
    const std::string engine = base.engine;
    SCOPED_TRACE(engine);
    AirportGateway::resetForTesting();
    gw().setBases({q(panel.baseUrl(base.name))});
    panel.clearFaults();
    panel.addFault({.route = "plans", .status = 200, .body = "{\"data\":[", .streamBytes = -1});
    const qint64 gap = bestOfThree([&] {
      const size_t asked = hits("plans");
      const auto [longest, answer] = measured<PanelAnswer>([this] {
        return gw().request(PortalApi::plans(), {{u"Authorization"_s, token}});
      });
      EXPECT_EQ(answer, (PanelAnswer{0, gateway::code::tooLarge}));
      EXPECT_EQ(hits("plans"), asked + 1);
      std::printf("endless plans (%s): longest turn %lld ms\n", engine.c_str(), static_cast<long long>(longest));
      return longest;
    });
    EXPECT_LE(gap, kTurnMs) << "an endless answer held the window " << gap << " ms";
  }
}

TEST_F(AnswerCapResponsive, AnEndlessSubscriptionOnEitherEngine) {
  panel.addFault({.route = "sub", .streamBytes = -1});
  for (const char *host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    QString url = subUrl;
    url.replace(u"127.0.0.1"_s, QString::fromLatin1(host));
    const qint64 gap = bestOfThree([&] {
      const auto [longest, error] = measured<QString>([url]() -> QCoro::Task<QString> {
        try {
          co_await Subscription::fetch(url, {.airport = true});
        } catch (const SubscriptionError &e) {
          co_return e.text();
        }
        co_return QString();
      });
      EXPECT_TRUE(error.startsWith(u"订阅拉取失败（回应太大"_s)) << error.toStdString();
      std::printf("endless subscription (%s): longest turn %lld ms\n", host, static_cast<long long>(longest));
      return longest;
    });
    EXPECT_LE(gap, kTurnMs) << "an endless subscription held the window " << gap << " ms";
  }
}

// The engine's program stood in for: its answer lines are as long as asked.
TEST_F(AnswerCapResponsive, TheWebRoadsLineFromTheEngineProgram) {
  setWebEngineProgramPath(QStringLiteral(QUILLON_WEBENGINE_STANDIN));
  installGatewayWeb();
  gw().setBases({u"x-test://panel.example"_s});  // no engine reaches it: the web road
  GatewayWebLayer layer({u"x-test://panel.example"_s});
  struct Case {
    const char *name;
    long long bytes;
    PanelAnswer answer;  // body: its size in "x"
  };
  const Case cases[] = {
      {"300 MB", 300'000'000, {0, gateway::code::pageTooLarge}},
      {"an answer at the cap", kMaxUnpackedBytes, {200, QString(kMaxUnpackedBytes, u'x')}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qputenv("QUILLON_WEBENGINE_STANDIN", "long:" + QByteArray::number(c.bytes));
    const qint64 gap = bestOfThree([&] {
      // A new program for each run, ready before the measure starts.
      gw().webFallback.setValue(false);
      gw().webFallback.setValue(true);
      auto *view = qobject_cast<GatewayWebView *>(layer.view());
      EXPECT_NE(view, nullptr);
      EXPECT_TRUE(pumpUntil([&] { return view != nullptr && view->settled(); }, 30s));
      advance(1200ms);
      EXPECT_TRUE(gw().webReady());
      const auto [longest, answer] = measured<PanelAnswer>([this] { return gw().request(PortalApi::me()); });
      EXPECT_EQ(answer.status, c.answer.status);
      EXPECT_TRUE(answer.body == c.answer.body) << answer.body.left(80).toStdString();
      std::printf("line of %lld bytes: longest turn %lld ms\n", c.bytes, static_cast<long long>(longest));
      return longest;
    });
    EXPECT_LE(gap, kTurnMs) << "the engine's line held the window " << gap << " ms";
  }
  qunsetenv("QUILLON_WEBENGINE_STANDIN");
  GatewayWebLayer::setBuilder(nullptr);
  setWebEngineProgramPath({});
}

}  // namespace
}  // namespace quillon
