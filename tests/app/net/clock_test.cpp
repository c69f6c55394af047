// The clock check against loopback HTTPS time sources.
#include "clock_check.h"
#include "net_fixture.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Runs the clock check against loopback HTTPS servers whose Date headers are offset from the
// fixture's clock. The tests take two routes: one feeds skew lists straight to the judging step,
// the others point the endpoints at scripted servers and run a whole measurement. Both compare the
// returned verdict and the diagnostic line. The endpoint override is shared state outside the
// fixture, so the destructor clears it after each test, and the test of the default list relies on
// that.
class ClockCheckTest : public NetTest {
 protected:
  ~ClockCheckTest() override { ClockCheck::setEndpointsForTest({}); }

  // A time source whose clock is `skew` seconds behind ours.
  std::unique_ptr<TestHttpServer> source(std::optional<int> skew, int status = 204) {
    auto server = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Https);
    ScriptedReply r;
    r.status = status;
    if (skew) {
      // Skew is our time minus the server's: 5 sends a Date five seconds in the past, -3 one three
      // seconds ahead.
      const QDateTime t = clock.wallTime().toUTC().addSecs(-*skew);
      r.headers = {{"Date", t.toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'"_s).toStdString()}};
    }
    server->script("/", {r});
    return server;
  }
};

TEST_F(ClockCheckTest, VerdictTable) {
  struct Case {
    QList<qint64> results;
    std::optional<qint64> verdict;
    QString line;
  };
  // Expected verdicts are the upper middle of the sorted values: -3/0/2/40 gives 2, 100/104 gives
  // 104. A value 5 away from it still agrees, one 9 away does not.
  const std::vector<Case> cases = {
      {{40, -3, 2, 0}, 2, u"时钟: 公共授时量到偏差 2 秒(正数=本机快;3/4 家一致:-3/0/2/40)"_s},
      {{0, 9}, std::nullopt, u"时钟: 几家授时对不上(0/9),这次不下结论"_s},
      {{7}, std::nullopt, u"时钟: 只问到 1 家公共授时,不下结论"_s},
      {{}, std::nullopt, u"时钟: 只问到 0 家公共授时,不下结论"_s},
      {{100, 104}, 104, u"时钟: 公共授时量到偏差 104 秒(正数=本机快;2/2 家一致:100/104)"_s},
      {{-50, 1, 30}, std::nullopt, u"时钟: 几家授时对不上(-50/1/30),这次不下结论"_s},
  };
  for (const Case &c : cases) {
    diagLog.clear();
    EXPECT_EQ(ClockCheck::conclude(c.results), c.verdict);
    EXPECT_EQ(diagLog, QStringList{c.line});
  }
}

TEST_F(ClockCheckTest, MeasuresAgainstFourSourcesAtOnce) {
  // One source answers 200 instead of 204, and its skew of 0 must still count.
  auto a = source(-3), b = source(0, 200), c = source(2), d = source(40);
  ClockCheck::setEndpointsForTest({q(a->url("/")), q(b->url("/", "localhost")), q(c->url("/")), q(d->url("/"))});
  EXPECT_EQ(runNet(ClockCheck::measure()), 2);
  EXPECT_EQ(diagLog.last(), u"时钟: 公共授时量到偏差 2 秒(正数=本机快;3/4 家一致:-3/0/2/40)"_s);
  const RecordedRequest r = a->requests().at(0);
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("pragma"), "no-cache");
  // Measuring records nothing; the callers do.
  EXPECT_FALSE(clockSkewSeconds());
}

TEST_F(ClockCheckTest, SourcesThatFailOrLackADateDoNotCount) {
  auto good = source(5);
  auto noDate = source(std::nullopt);
  auto slow = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Https);
  ScriptedReply hold;
  hold.hold = true;
  slow->script("/", {hold});
  // Declared before the server that holds its address, so it is destroyed after it.
  const TestCa stranger("Stranger CA");
  TestHttpServer untrusted(TestHttpServer::Scheme::Https, &stranger);
  ClockCheck::setEndpointsForTest({q(good->url("/")), q(noDate->url("/")), q(slow->url("/")), q(untrusted.url("/"))});
  const auto start = clock.elapsed();
  EXPECT_EQ(runNet(ClockCheck::measure(2s)), std::nullopt);
  EXPECT_EQ(diagLog.last(), u"时钟: 只问到 1 家公共授时,不下结论"_s);
  // The silent source was given up on the virtual clock.
  EXPECT_LE(clock.elapsed() - start, 6s);
  // The lower bound proves the silent source was given its full 2 s.
  EXPECT_GE(clock.elapsed() - start, 2s);
  slow->releaseHeld();
}

TEST_F(ClockCheckTest, DefaultSourcesAreFourPublicHttpsEndpoints) {
  const QStringList urls = ClockCheck::endpoints();
  ASSERT_EQ(urls.size(), 4);
  for (const QString &u : urls) EXPECT_TRUE(u.startsWith(u"https://"_s)) << u.toStdString();
}

}  // namespace
