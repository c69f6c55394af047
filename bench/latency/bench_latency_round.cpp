// A latency round of 200 nodes through the real road, as root: the stand-in
// host's relay, the helper's test build and the kernel stand-in, each probe
// scripted to take 100 ms. The helper measures 10 nodes at once, so 2 s is
// the bound; `of_bound` is that bound divided by the round's wall time (goal:
// 0.9 or more). Without root it reports nothing.
#include "e2e_kit.h"

#include "core/host_methods.h"
#include "core/method_channel.h"
#include "gated_prefs.h"
#include "l10n/loc.h"
#include "services/secure_box.h"
#include "services/vpn_controller.h"
#include "store.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <memory>

// Times whole speedTest() calls by wall clock on one Road, whose up() brings up the stack, the
// host side and a connected controller before the first round. Coroutines are started through
// into(), which turns their end into a flag that waitUntil watches. A set-up that fails skips the
// benchmark instead of reporting a time. initRulesets() stands outside the namespaces because
// Q_INIT_RESOURCE can't be used inside one.
static void initRulesets() { Q_INIT_RESOURCE(quillon_rulesets); }

namespace {

using namespace quillon;
using e2e::waitUntil;

constexpr int kNodes = 200;
// 200 * 100 / 10 = 2000 ms; the 100 repeats probe_sleep_ms in up(), so the two change together.
constexpr double kBoundMs = kNodes * 100.0 / 10.0;

// A QCoro task starts running at the call, so callers may drop the returned one and watch *done.
QCoro::Task<> into(QCoro::Task<> t, bool *done) {
  co_await t;
  *done = true;
}

// The stack and a controller connected with 200 nodes, made once.
struct Road {
  e2e::Stack stack;
  QTemporaryDir rules;
  // Declared after stack and rules, so it is destroyed before them.
  std::unique_ptr<e2e::HostSide> side;
  std::shared_ptr<testkit::GatedPrefs> prefs = std::make_shared<testkit::GatedPrefs>();
  QHash<QString, QString> keychain;
  VpnController *ctl = nullptr;
  std::string error;

  bool up() {
    initRulesets();
    if (!stack.start(&error)) return false;
    stack.machine().setCoreScript({{"probe_sleep_ms", 100}, {"delay_default_ms", 100}});
    side = std::make_unique<e2e::HostSide>(QString::fromStdString(stack.socketPath()), rules.path());
    namespace secret = quillon::host::secret;
    // Secrets live in the keychain hash; a name never set is answered with an empty HostValue.
    side->endpoint.on(host::kSecretChannel, secret::get, [this](const HostCall &c, HostReply reply) {
      const QString name = c.args.value(secret::arg::name).toString();
      reply.value(keychain.contains(name) ? HostValue(keychain.value(name)) : HostValue());
    });
    side->endpoint.on(host::kSecretChannel, secret::set, [this](const HostCall &c, HostReply reply) {
      keychain.insert(c.args.value(secret::arg::name).toString(), c.args.value(secret::arg::value).toString());
      reply.value(HostValue(true));
    });
    if (!HostConnection::instance().attach(*side->endpoint.table())) return false;
    Store::setBackend(prefs);
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
    QList<ProxyNode> list;
    for (int i = 0; i < kNodes; ++i) {
      const QString name = QStringLiteral("HK %1").arg(i + 1);
      // arg() fills the lowest-numbered marker left, so the third value goes to %3 and %20 stays
      // as the encoded space. Ports run from 10000 to 10199, one per node.
      list.append(
          {name, QStringLiteral("trojan://secret@192.0.2.%1:%2#HK%20%3").arg(i % 250 + 1).arg(10000 + i).arg(i + 1)});
    }
    // Both writes must end before the controller starts, as the wait below expects it to load all
    // 200 nodes.
    bool saved = false, off = false;
    into(Store::saveNodes(list, Store::accountEpoch()), &saved);
    into(Store::setAutoFastest(false), &off);
    if (!waitUntil([&] { return saved && off; })) return false;
    ctl = new VpnController(BrandConfig{});
    ctl->start();
    if (!waitUntil([&] { return !ctl->_rulesetDir.isEmpty() && ctl->nodes.size() == kNodes; })) return false;
    bool connected = false;
    // Takes its pointers as parameters, not captures: parameters are kept in the coroutine's frame
    // across the co_await.
    auto connect = [](VpnController *c, bool *done) -> QCoro::Task<> {
      co_await c->connect();
      *done = true;
    };
    connect(ctl, &connected);
    return waitUntil([&] { return connected && ctl->status == u"connected"; }, 60000);
  }
  // The controller goes first, while the host connection and the store backend are still there;
  // ctl is null if up() failed early.
  ~Road() {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    QTest::qWait(50);
    HostConnection::instance().detach();
    Store::setBackend(nullptr);
  }
};

void BM_RoundOf200ThroughTheHelper(benchmark::State &state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (the helper runs as root)");
    return;
  }
  // Static, so a repeated call reuses the connected road.
  static Road road;
  static const bool ready = road.up();
  if (!ready) {
    state.SkipWithError(("the road did not come up: " + road.error).c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    bool done = false;
    QElapsedTimer wall;
    wall.start();
    into(road.ctl->speedTest(), &done);
    waitUntil([&] { return done; }, 120000);
    const double ms = static_cast<double>(wall.elapsed());
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  // Five rounds of 2200 ms each give 2000 * 5 / 11000, about 0.91.
  state.counters["of_bound"] = kBoundMs * static_cast<double>(state.iterations()) / total;
}
BENCHMARK(BM_RoundOf200ThroughTheHelper)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Must precede QApplication, which picks its platform plugin when constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
