// How long a request waits on a failing panel, in virtual time: every base
// silent, the active base silent beside a healthy one, a panel that answers
// everything 20 s late, the probe still running when a payment starts, and
// the account's requests on a base that acts at once and answers late.
#include "gateway_fixture.h"

#include "services/auth.h"

#include <algorithm>
#include <atomic>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using panel::Panel;

const QString kForm = u"email=u%40x.test&password=password1"_s;
const QString kPayment = u"trade_no=T1&method=2"_s;

class GatewayWaits : public GatewayTest {
 protected:
  // Bases a and b on these hosts; with `settle` the probe has decided (for a)
  // before the test goes on.
  void start(const char *hostA, const char *hostB, bool settle = true) {
    if (panel.bases().empty()) panel.addBase("a");
    panel.addBase("b");
    a = u"http://%1:%2"_s.arg(q(hostA)).arg(panel.bases().at(0).port);
    b = u"http://%1:%2"_s.arg(q(hostB)).arg(panel.bases().at(1).port);
    token = q(panel.createAccount("u@x.test", "password1"));
    gw().setBases({a, b});
    if (settle) {
      EXPECT_TRUE(pumpUntil([&] { return countLines(u"选定接口 #1"_s) == 1 && countLines(u"探活 #2 "_s) == 1; }));
      panel.clearJournal();
      diagLog.clear();
    }
  }
  QMap<QString, QString> auth() const { return {{u"Authorization"_s, token}}; }
  static QMap<QString, QString> form() { return {{u"Content-Type"_s, u"application/x-www-form-urlencoded"_s}}; }

  struct Timed {
    PanelAnswer answer;
    qint64 ms;
  };
  Timed timed(QCoro::Task<PanelAnswer> request) {
    const auto t0 = clock.elapsed();
    PanelAnswer answer = runNet(std::move(request));
    return {answer, (clock.elapsed() - t0).count()};
  }
  Timed get(bool background = false) {
    return timed(gw().request(PortalApi::me(), auth(), u"GET"_s, std::nullopt, background));
  }
  Timed signIn() { return timed(gw().request(PortalApi::signin(), form(), u"POST"_s, kForm)); }
  Timed pay() { return timed(gw().request(PortalApi::checkout(), auth(), u"POST"_s, kPayment)); }
  size_t hits(const std::string &base, const std::string &route) const {
    size_t n = 0;
    for (const auto &e : panel.journal(route)) n += e.base == base ? 1 : 0;
    return n;
  }

  Panel panel;
  QString a, b, token;
};

// Every base silent: a request ends at the limit, the web road included. Once
// the active base has been silent for the probe's limit and the other base's
// probe has failed (at 9 s here), the web road starts beside it: no view can
// be had (a back-off starts), a view that never gets ready, a page that never
// answers, a page that answers.
TEST_F(GatewayWaits, EveryBaseSilentEndsWithinTheLimitWebRoadIncluded) {
  struct Case {
    const char *name;
    std::optional<FakeLayer::OnMount> view;  // none: no view can be had
    bool pageAnswers;
    PanelAnswer answer;
    qint64 ms;
    int scripts;
  };
  // No view comes last: it starts the back-off.
  const std::vector<Case> cases = {
      {"a page that answers", FakeLayer::OnMount::Ready, true, {200, u"{\"data\":1}"_s}, 9000, 1},
      {"a page that never answers", FakeLayer::OnMount::Ready, false, {0, gateway::code::timeout}, 30000, 1},
      {"a view never ready", FakeLayer::OnMount::Nothing, false, {0, gateway::code::notReady}, 30000, 0},
      {"no view", std::nullopt, false, {0, gateway::code::notReady}, 30000, 0},
  };
  start("127.0.0.1", "localhost");
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = true; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    diagLog.clear();
    timedLog.clear();
    std::optional<FakeLayer> layer;
    if (c.view) layer.emplace(*c.view);
    if (c.pageAnswers) layer->answerWith(200, u"{\"data\":1}"_s);
    const qint64 t0 = clock.elapsed().count();
    // Every base holds its answers: virtual time may move on soon.
    RunLimits limits;
    limits.realGrace = Millis(50);
    const PanelAnswer answer = run(gw().request(PortalApi::me(), auth()), limits);
    const Timed t{answer, clock.elapsed().count() - t0};
    EXPECT_EQ(t.answer, c.answer);
    EXPECT_EQ(t.ms, c.ms);
    EXPECT_EQ(loggedAt(u"⚠️ 转入网页兜底(这条路最慢,可能要十几秒) /api/web/me"_s) - t0, 9000)
        << gatewayLines().join(u'\n').toStdString();
    EXPECT_EQ(layer ? layer->scriptsSent() : 0, c.scripts);
    EXPECT_EQ(gw().webInBackoff(), !c.view);
    layer.reset();
    gw().webFallback.setValue(false);
  }
  // The back-off holds: the next request does not look for a view.
  const Timed again = get();
  EXPECT_EQ(again.answer, (PanelAnswer{0, gateway::code::webBackoff}));
  EXPECT_EQ(again.ms, AirportGateway::kForegroundLimit.count());
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = false; });
}

// Every base silent in the background, or for a sign-in: no web road, and
// the limit holds.
TEST_F(GatewayWaits, EveryBaseSilentEndsWithinTheLimitWithoutTheWebRoad) {
  start("localhost", "127.0.0.1");
  FakeLayer layer(FakeLayer::OnMount::Ready);
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = true; });
  const Timed background = get(true);
  EXPECT_EQ(background.answer, (PanelAnswer{0, gateway::code::backgroundGiveUp}));
  EXPECT_EQ(background.ms, AirportGateway::kBackgroundLimit.count());

  // A payment sent to a silent base is never sent again elsewhere.
  const Timed post = pay();
  EXPECT_EQ(post.answer, (PanelAnswer{0, gateway::code::sentNoAnswer}));
  EXPECT_EQ(post.ms, AirportGateway::kForegroundLimit.count());
  EXPECT_EQ(hits("a", "orders/pay"), 1u);
  EXPECT_EQ(hits("b", "orders/pay"), 0u);
  EXPECT_EQ(layer.scriptsSent(), 0);
  EXPECT_EQ(countLines(u"转入网页兜底"_s), 0);
  panel.updateKnobs("", [](panel::Knobs &k) { k.hang = false; });
}

// The active base silent beside a healthy one: the healthy one answers once
// the silent one has had the probe's own limit (10 s for a name, 5 s for an
// address), and stays active.
class SilentActive : public GatewayWaits, public ::testing::WithParamInterface<std::pair<const char *, Millis>> {};

TEST_P(SilentActive, GivesWayWithinTheProbesLimit) {
  const auto [host, limit] = GetParam();
  start(host, "127.0.0.1");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = true; });
  const Timed first = get();
  EXPECT_EQ(first.answer.status, 200);
  EXPECT_EQ(first.ms, limit.count());
  EXPECT_EQ(gw().activeIndex(), 1);
  // The next ones, a sign-in too, go to b at once.
  EXPECT_EQ(get().ms, 0);
  const Timed post = signIn();
  EXPECT_EQ(post.answer.status, 200);
  EXPECT_EQ(post.ms, 0);
  EXPECT_EQ(hits("a", "auth/signin"), 0u);
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = false; });
}

INSTANTIATE_TEST_SUITE_P(ByHost, SilentActive,
                         ::testing::Values(std::pair{"localhost", AirportGateway::kProbeLimitName},
                                           std::pair{"127.0.0.1", AirportGateway::kProbeLimitIp}));

// While the probe still runs, a payment waits for its choice instead of
// going to a silent first base it could not leave; a sign-in, which may go
// again, waits its 2.5 s and leaves the silent base after the probe's limit.
TEST_F(GatewayWaits, APaymentWaitsForTheProbesChoice) {
  panel.addBase("a");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = true; });
  start("localhost", "127.0.0.1", false);
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"探活 #2 "_s) == 1; }));
  const Timed post = pay();
  EXPECT_EQ(post.answer.status, 400);  // b's own answer: no such order
  EXPECT_EQ(post.ms, AirportGateway::kProbeLimitName.count());
  EXPECT_EQ(hits("a", "orders/pay"), 0u);
  EXPECT_EQ(hits("b", "orders/pay"), 1u);
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = false; });
}

TEST_F(GatewayWaits, ASignInLeavesASilentBaseWhileTheProbeRuns) {
  panel.addBase("a");
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = true; });
  start("localhost", "127.0.0.1", false);
  ASSERT_TRUE(pumpUntil([&] { return countLines(u"探活 #2 "_s) == 1; }));
  const Timed post = signIn();
  EXPECT_EQ(post.answer.status, 200);
  EXPECT_EQ(post.ms, AirportGateway::kProbeWait.count() + AirportGateway::kProbeLimitName.count());
  EXPECT_EQ(hits("a", "auth/signin"), 1u);
  EXPECT_EQ(hits("b", "auth/signin"), 1u);
  panel.updateKnobs("a", [](panel::Knobs &k) { k.hang = false; });
}

// A panel answering everything 20 s late: the answers are taken, each
// request sent once per attempt at most and a payment once.
TEST_F(GatewayWaits, AnswersTwentySecondsLateAreTaken) {
  start("localhost", "127.0.0.1");
  panel.addFault({.hold = true});
  QObject context;
  Timer::singleShot(20s, &context, [&] { panel.releaseHeld(); });
  const Timed read = get();
  EXPECT_EQ(read.answer.status, 200);
  EXPECT_EQ(read.ms, 20000);
  Timer::singleShot(20s, &context, [&] { panel.releaseHeld(); });
  const Timed post = pay();
  EXPECT_EQ(post.answer.status, 400);  // a's own answer, late: no such order
  EXPECT_EQ(post.ms, 20000);
  EXPECT_EQ(panel.journal("orders/pay").size(), 1u);
  panel.clearFaults();
}

// A base that acts at once and answers 12 s late (14 s: past the system
// engine's own 12 s without progress), beside a healthy one that shares its
// panel: a read would have tried the other base after 5 s (an address) or
// 10 s (a name); a sign-up, an e-mail code and a reset wait for it, so the
// panel made one account, sent one mail and changed one password, and what
// the user is told is that base's answer. Silent past one attempt's limit,
// the base is left for the next.
class SlowAccountBase : public GatewayWaits, public ::testing::WithParamInterface<std::pair<const char *, Millis>> {};

TEST_P(SlowAccountBase, IsWaitedForAndAskedAlone) {
  const Millis late = GetParam().second;
  start(GetParam().first, "127.0.0.1");
  panel.edit([](panel::State &s) {
    s.site.emailCode = false;
    s.pow.required = false;
  });
  std::atomic<int> mails = 0;  // told on the panel's thread
  panel.onEmailCode([&](const std::string &, const std::string &) { ++mails; });
  QObject context;
  auto lateOnA = [&](const std::string &route) {
    panel.clearJournal();
    panel.addFault({.base = "a", .route = route, .times = 1, .hold = true});
    Timer::singleShot(late, &context, [&] { panel.releaseHeld(); });
  };
  auto timedAuth = [&](QCoro::Task<AuthResult> task) {
    const auto t0 = clock.elapsed();
    AuthResult result = runNet(std::move(task));
    return std::pair{result, (clock.elapsed() - t0).count()};
  };

  lateOnA("auth/signup");
  const auto [signup, signupMs] = timedAuth(Auth::registerAccount(u"new@x.test"_s, {}, {}, u"password-new"_s));
  EXPECT_EQ(signup.error, std::nullopt) << signup.error.value_or(QString()).toStdString();
  EXPECT_TRUE(signup.token && !signup.token->isEmpty());
  EXPECT_EQ(signupMs, late.count());
  EXPECT_EQ(hits("a", "auth/signup"), 1u);
  EXPECT_EQ(hits("b", "auth/signup"), 0u);
  const auto state = panel.state();
  EXPECT_EQ(std::count_if(state.accounts.begin(), state.accounts.end(),
                          [](const panel::Account &x) { return x.email == "new@x.test"; }),
            1);

  lateOnA("auth/email-code");
  const auto [code, codeMs] = timedAuth(Auth::sendEmailCode(u"u@x.test"_s, true));
  EXPECT_EQ(code.error, std::nullopt);
  EXPECT_EQ(codeMs, late.count());
  EXPECT_EQ(hits("a", "auth/email-code"), 1u);
  EXPECT_EQ(hits("b", "auth/email-code"), 0u);
  EXPECT_EQ(mails, 1);

  lateOnA("auth/reset");
  const auto [reset, resetMs] =
      timedAuth(Auth::resetPassword(u"u@x.test"_s, q(panel.emailCode("u@x.test")), u"password-2"_s));
  EXPECT_EQ(reset.error, std::nullopt) << reset.error.value_or(QString()).toStdString();
  EXPECT_EQ(resetMs, late.count());
  EXPECT_EQ(hits("a", "auth/reset"), 1u);
  EXPECT_EQ(hits("b", "auth/reset"), 0u);
  EXPECT_EQ(panel.state().accounts.front().password, "password-2");

  // Silent past one attempt's limit: the next base, once.
  panel.clearJournal();
  panel.addFault({.base = "a", .route = "auth/email-code", .times = 1, .hang = true});
  const auto [moved, movedMs] = timedAuth(Auth::sendEmailCode(u"u@x.test"_s, true));
  EXPECT_EQ(moved.error, std::nullopt);
  EXPECT_EQ(movedMs, AirportGateway::kAccountAttemptLimit.count());
  EXPECT_EQ(hits("a", "auth/email-code"), 1u);
  EXPECT_EQ(hits("b", "auth/email-code"), 1u);
  panel.clearFaults();
}

INSTANTIATE_TEST_SUITE_P(ByHost, SlowAccountBase,
                         ::testing::Values(std::pair{"localhost", Millis(12000)}, std::pair{"127.0.0.1", Millis(12000)},
                                           std::pair{"localhost", Millis(14000)}));

}  // namespace
