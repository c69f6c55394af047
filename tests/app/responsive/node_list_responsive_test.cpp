// What a subscription update does to the window, the whole app in it and the
// panel stand-in behind it: a list of 20,000 nodes replaced by another while
// the nodes page shows it, and a compressed bomb (10 kB that unpack to 10 MB).
// Each is measured as the longest gap between two turns of the event loop, in
// real time, best of three (a step that really blocks blocks every time),
// against twice the 100 ms a turn may take.
#include "flows_fixture.h"
#include "loop_gaps.h"

#include "app_shell.h"
#include "home/node_picker.h"
#include "nodes_page.h"
#include "services/vpn_controller.h"

#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::kTurnMs;
using testkit::LoopGaps;
using testkit::pumpUntil;
using namespace Qt::StringLiterals;

constexpr int kNodes = 20000;

// `n` trojan links whose servers and names depend on `seed`.
std::vector<std::string> manyLinks(int n, int seed) {
  static const char *const places[] = {"%F0%9F%87%AD%F0%9F%87%B0%20HK", "%E6%97%A5%E6%9C%AC%20Tokyo", "Singapore",
                                       "US%20Los%20Angeles", "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"};
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back("trojan://pw" + std::to_string(seed) + "@10." + std::to_string(seed) + "." + std::to_string(i / 250) +
                  "." + std::to_string(i % 250) + ":443#" + places[(i + seed) % 5] + "%20" + std::to_string(i));
  return out;
}

class NodeListResponsive : public testkit::FlowTest {
 protected:
  NodeListResponsive() {
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    // The background worker's time is real here: waiting for it would hold
    // the event loop the test measures.
    clock.setWorkerTakesNoTime(false);
    window.resize(1100, 760);
  }
  ~NodeListResponsive() override {
    delete app;
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
  }

  // The app signed in with `links` at the panel, on the nodes page, its list loaded.
  void open(const std::vector<std::string> &links) {
    panel.edit([&](panel::State &s) { s.account(kEmail)->links = links; });
    // No latency round of its own at launch: the update alone is measured.
    finish(Store::setAutoFastest(false));
    app = appInWindow();
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(20), Millis(20));
      return (shell = qobject_cast<MainShell *>(app->gate()->page())) != nullptr;
    }));
    vpn = shell->controller();
    shell->goTab(1);
    page = shell->findChild<NodesPage *>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(settled([&] { return vpn->nodes.size() == qsizetype(links.size()); }));
  }
  // Until `done` holds and no load runs, with virtual time moving and the
  // dialogs the update ends with dismissed.
  bool settled(const std::function<bool()> &done) {
    return pumpUntil(
        [&] {
          pass(Millis(20), Millis(20));
          if (OverlayRoute *r = top()) r->dismiss();
          return done() && !vpn->subBusy();
        },
        Millis(120000));
  }
  // The longest gap while the nodes page's update runs until `done`.
  qint64 updateOnce(const std::function<bool()> &done) {
    auto *update = page->findChild<QAbstractButton *>(QStringLiteral("nodesUpdate"));
    EXPECT_NE(update, nullptr);
    if (update == nullptr) return -1;
    EXPECT_TRUE(settled([] { return true; }));
    EXPECT_TRUE(update->isEnabled());
    LoopGaps gaps;
    QTimer::singleShot(0, update, [update] { update->click(); });
    EXPECT_TRUE(settled(done));
    pumpUntil([] { return false; }, Millis(100));  // the paints that follow
    return gaps.longestMs();
  }
  static qint64 bestOfThree(const std::function<qint64()> &road) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 3; ++i) best = std::min(best, road());
    return best;
  }

  QuillonApp *app = nullptr;
  MainShell *shell = nullptr;
  VpnController *vpn = nullptr;
  NodesPage *page = nullptr;
};

TEST_F(NodeListResponsive, ReplacingTwentyThousandNodesOnTheNodesPage) {
  const std::vector<std::vector<std::string>> lists = {manyLinks(kNodes, 1), manyLinks(kNodes, 2)};
  open(lists[0]);
  if (HasFatalFailure()) return;
  int round = 0;
  const qint64 replace = bestOfThree([&] {
    const std::vector<std::string> &next = lists[++round % 2];
    panel.edit([&](panel::State &s) { s.account(kEmail)->links = next; });
    const QString first = QString::fromStdString(next.front());
    const qint64 gap = updateOnce([&] { return !vpn->nodes.isEmpty() && vpn->nodes.first().link == first; });
    std::printf("replace %d: longest turn %lld ms\n", round, static_cast<long long>(gap));
    return gap;
  });
  EXPECT_EQ(vpn->nodes.size(), kNodes);
  EXPECT_EQ(page->list()->rowCount(), kNodes);
  EXPECT_LE(replace, kTurnMs) << "replacing the list held the window " << replace << " ms";
}

// A latency round over 20,000 nodes without a tunnel: the round's settings
// built, the results read at every poll and shown on the page.
TEST_F(NodeListResponsive, ALatencyRoundOverTwentyThousandNodes) {
  open(manyLinks(kNodes, 1));
  if (HasFatalFailure()) return;
  auto *test = page->findChild<QAbstractButton *>(QStringLiteral("nodesTest"));
  ASSERT_NE(test, nullptr);
  const qint64 round = bestOfThree([&] {
    EXPECT_TRUE(settled([&] { return !vpn->speedTesting && test->isEnabled(); }));
    LoopGaps gaps;
    QTimer::singleShot(0, test, [test] { test->click(); });
    EXPECT_TRUE(settled([&] { return vpn->speedTesting; }));
    EXPECT_TRUE(settled([&] { return !vpn->speedTesting; }));
    pumpUntil([] { return false; }, Millis(100));
    std::printf("round: longest turn %lld ms\n", static_cast<long long>(gaps.longestMs()));
    return gaps.longestMs();
  });
  EXPECT_EQ(vpn->delays.size(), kNodes);
  EXPECT_EQ(vpn->delays.value(vpn->nodeTags().constLast()), 20);
  EXPECT_LE(round, kTurnMs) << "the latency round held the window " << round << " ms";
}

// A subscription of 10 kB that unpacks to 10 MB of zeros: the download fails
// as a download of its own (the list stays, no second download), and
// unpacking it never holds the window.
TEST_F(NodeListResponsive, ACompressedBombNeitherFreezesNorReplacesTheList) {
  open(links);
  if (HasFatalFailure()) return;
  panel.addFault({.route = "sub", .status = 200, .zeroBytes = 10'000'000, .gzip = true});
  diagLog.clear();
  const QStringList before = [&] {
    QStringList l;
    for (const ProxyNode &n : vpn->nodes) l << n.link;
    return l;
  }();
  const qint64 bomb = bestOfThree([&] {
    const size_t subs = panel.journal("sub").size();
    const qint64 gap = updateOnce([&] { return panel.journal("sub").size() >= subs + 1; });
    EXPECT_EQ(panel.journal("sub").size(), subs + 1);
    std::printf("bomb: longest turn %lld ms\n", static_cast<long long>(gap));
    return gap;
  });
  EXPECT_EQ(countLines(u"订阅拉取失败:订阅拉取失败（回应太大，超过 8 MB 上限）"_s), 3)
      << diagLog.join(u'\n').toStdString();
  QStringList after;
  for (const ProxyNode &n : vpn->nodes) after << n.link;
  EXPECT_EQ(after, before);
  EXPECT_EQ(vpn->nodeError, NodeError::network);
  EXPECT_LE(bomb, kTurnMs) << "the bomb held the window " << bomb << " ms";
}

}  // namespace
}  // namespace quillon
