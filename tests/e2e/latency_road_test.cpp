// Latency rounds on the real road, as root, in real time: 200 nodes measured
// by the helper in the running kernel stand-in (each probe scripted to take
// 100 ms), and 200 nodes measured without a tunnel by the stand-in host's own
// dials against loopback listeners. Both rounds end with every node measured;
// the first prints its wall time against the bound of 10 probes at once.
#include "e2e_kit.h"

#include "core/host_methods.h"
#include "core/method_channel.h"
#include "gated_prefs.h"
#include "l10n/loc.h"
#include "services/secure_box.h"
#include "services/vpn_controller.h"
#include "store.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

// Q_INIT_RESOURCE must not be used inside a namespace, so this wrapper stands outside the
// anonymous one that holds the fixture.
static void initRulesets() { Q_INIT_RESOURCE(quillon_rulesets); }

using e2e::waitUntil;
using namespace quillon;

namespace {

constexpr int kNodes = 200;

// Runs the app's real VpnController against a HostSide and a started Stack. The host connection,
// store, secure box and strings are process-wide, so SetUp resets or replaces them and TearDown
// lets go of them before the fixture's members are destroyed.
class LatencyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp, but TearDown still runs, which is why it checks ctl for null.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    initRulesets();
    std::string log;
    ASSERT_TRUE(stack.start(&log)) << log;
    side = std::make_unique<e2e::HostSide>(QString::fromStdString(stack.socketPath()), rules.path());
    // The secret handlers are registered before the connection is attached, so the first lookup
    // already finds them.
    attachKeychain();
    ASSERT_TRUE(HostConnection::instance().attach(*side->endpoint.table()));
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    VpnBridge::resetForTesting();
    // Replaces the clock measurement with one that yields no result at once.
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
  }
  void TearDown() override {
    if (ctl) {
      ctl->dispose();
      delete ctl;
    }
    // Lets events still queued by the controller run while the host table is attached.
    QTest::qWait(50);
    HostConnection::instance().detach();
    VpnController::setClockMeasureForTesting(nullptr);
    Store::setBackend(nullptr);
    SecureBox::resetForTesting();
    setL(nullptr);
  }
  void attachKeychain() {
    namespace secret = quillon::host::secret;
    side->endpoint.on(quillon::host::kSecretChannel, secret::get, [this](const HostCall &c, HostReply reply) {
      const QString name = c.args.value(secret::arg::name).toString();
      // An unknown name is answered with an empty value, not with an error.
      reply.value(keychain.contains(name) ? HostValue(keychain.value(name)) : HostValue());
    });
    side->endpoint.on(quillon::host::kSecretChannel, secret::set, [this](const HostCall &c, HostReply reply) {
      keychain.insert(c.args.value(secret::arg::name).toString(), c.args.value(secret::arg::value).toString());
      reply.value(HostValue(true));
    });
  }
  // A started controller with these nodes stored, its rule files written and
  // its list loaded; no launch pick.
  bool startWith(const QList<ProxyNode> &list) {
    bool saved = false;
    into(Store::saveNodes(list, Store::accountEpoch()), &saved);
    bool off = false;
    into(Store::setAutoFastest(false), &off);
    // Both writes must finish before the controller exists, because it loads its node list from
    // this store.
    if (!waitUntil([&] { return saved && off; })) return false;
    ctl = new VpnController(BrandConfig{});
    ctl->start();
    return waitUntil([&] { return !ctl->_rulesetDir.isEmpty() && ctl->nodes.size() == list.size(); }, 10000);
  }
  // The task is taken by value, so it lives in this coroutine's frame. `done` points at a caller's
  // local, which must outlive the task.
  static QCoro::Task<> into(QCoro::Task<> t, bool *done) {
    co_await t;
    *done = true;
  }
  int measured() const {
    int n = 0;
    // A node without an entry reads as -1 and is not counted; a delay of 0 is.
    for (const QString &t : ctl->nodeTags())
      if (ctl->delays.value(t, -1) >= 0) ++n;
    return n;
  }
  std::string diag() { return "\nhelper log:\n" + stack.helperLog(); }

  e2e::Stack stack;
  QTemporaryDir rules;
  std::unique_ptr<e2e::HostSide> side;
  std::shared_ptr<testkit::GatedPrefs> prefs = std::make_shared<testkit::GatedPrefs>();
  QHash<QString, QString> keychain;
  VpnController *ctl = nullptr;
};

TEST_F(LatencyRoad, TwoHundredNodesThroughTheHelper) {
  // Replaces the 300 ms script from Stack's constructor. The helper is already running, but the
  // kernel is launched only by the connect below.
  stack.machine().setCoreScript({{"probe_sleep_ms", 100}, {"delay_default_ms", 100}});
  QList<ProxyNode> list;
  for (int i = 0; i < kNodes; ++i) {
    const QString name = QStringLiteral("HK %1").arg(i + 1);
    list.append({name, QStringLiteral("trojan://secret@192.0.2.%1:%2?sni=hk.example#HK%20%3")
                           .arg(i % 250 + 1)
                           .arg(10000 + i)
                           .arg(i + 1)});
  }
  ASSERT_TRUE(startWith(list)) << diag();
  bool connected = false;
  auto up = [](VpnController *c, bool *done) -> QCoro::Task<> {
    co_await c->connect();
    *done = true;
  };
  up(ctl, &connected);
  ASSERT_TRUE(waitUntil([&] { return connected && ctl->status == u"connected"; }, 60000)) << diag();

  bool done = false;
  QElapsedTimer wall;
  wall.start();
  into(ctl->speedTest(), &done);
  ASSERT_TRUE(waitUntil([&] { return done; }, 120000)) << diag();
  // The time is printed and not checked: a round of 2500 ms shows as 0.80 of the bound. Only the
  // 120 s wait above can fail a slow run.
  const qint64 ms = wall.elapsed();
  EXPECT_EQ(measured(), kNodes) << diag();
  // Exactly 100 is the scripted delay_default_ms, so the kernel's own figure reached the
  // controller and not a time measured along the way.
  EXPECT_EQ(ctl->delays.value(ctl->nodeTags().first()), 100);
  // Ten probes at once of 100 ms each: 2 s at best.
  std::printf("latency round through the helper: %d nodes in %lld ms, %.2f of the bound of %d ms\n", kNodes,
              static_cast<long long>(ms), 2000.0 / static_cast<double>(ms), 2000);
  bool down = false;
  into(ctl->disconnect(), &down);
  EXPECT_TRUE(waitUntil([&] { return down && ctl->status == u"disconnected"; })) << diag();
}

TEST_F(LatencyRoad, TwoHundredNodesWithoutATunnel) {
  // The listeners stay open until the test ends. With port 0 the system picks each port, and as
  // none is released meanwhile, all 200 nodes get different ones.
  std::vector<std::unique_ptr<QTcpServer>> listeners;
  QList<ProxyNode> list;
  for (int i = 0; i < kNodes; ++i) {
    auto server = std::make_unique<QTcpServer>();
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    const QString name = QStringLiteral("JP %1").arg(i + 1);
    list.append({name, QStringLiteral("trojan://secret@127.0.0.1:%1#JP%20%2").arg(server->serverPort()).arg(i + 1)});
    listeners.push_back(std::move(server));
  }
  ASSERT_TRUE(startWith(list)) << diag();
  bool done = false;
  into(ctl->speedTest(), &done);
  ASSERT_TRUE(waitUntil([&] { return done; }, 120000)) << diag();
  EXPECT_EQ(measured(), kNodes);
  EXPECT_FALSE(ctl->speedTesting);
}

}  // namespace
