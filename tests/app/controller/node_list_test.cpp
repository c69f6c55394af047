// The node list against the panel stand-in: the session backfill, the
// encrypted download, pinning the selection across updates, locked and empty
// subscriptions, the user's update judged against the running tunnel.
#include "account_fixture.h"
#include "fake_tunnel.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

// Runs the controller's list update against a panel whose links each test rewrites with
// setLinks(), then checks which node stays selected and what the update reports. The panel and the
// controller are set up in the constructor, and loadNodes() must run first, as later updates are
// compared with the list it leaves. finish() waits for each call's result. The destructor deletes
// the controller in its body, while the tunnel model it talks to still exists, and only then takes
// the clock hook away, so that the next test does not inherit it.
class NodeList : public AccountTest {
 protected:
  NodeList() {
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    setLinks({"trojan://p@hk.example:1#A", "trojan://p@jp.example:2#B", "trojan://p@us.example:3#C"});
    BrandConfig brand;
    brand.apiBases = {base};
    ctl = new VpnController(brand);
  }
  ~NodeList() override {
    ctl->dispose();
    delete ctl;
    drainEvents();
    VpnController::setClockMeasureForTesting(nullptr);
  }

  void setLinks(std::vector<std::string> list) {
    panel.edit([&](panel::State &s) {
      for (auto &a : s.accounts)
        if (a.email == kEmail) a.links = list;
      return 0;
    });
  }
  QString selectedName() const { return ctl->nodes.value(ctl->selected).name; }

  FakeTunnel tunnel{host};
  VpnController *ctl = nullptr;
};

TEST_F(NodeList, LoadBackfillsTheSessionAndKeepsThePickAcrossUpdates) {
  // Views read "busy" from nodesLoad: the last notice must come after it clears.
  std::optional<bool> busyAtLastNotice;
  // Overwritten at every notice, so after the load it holds what a view would have seen last.
  QObject::connect(ctl, &VpnController::changed, ctl, [&] { busyAtLastNotice = ctl->nodesLoad.has_value(); });
  ASSERT_TRUE(finish(ctl->loadNodes()));
  EXPECT_EQ(busyAtLastNotice, std::optional<bool>(false));
  ASSERT_EQ(ctl->nodes.size(), 3);
  EXPECT_EQ(ctl->nodeError, NodeError::none);
  EXPECT_TRUE(diagLog.contains(u"会话缺失,已用 getSubscribe 补回"_s));
  ASSERT_TRUE(ctl->session);
  ASSERT_TRUE(ctl->planStatus);
  EXPECT_EQ(ctl->planStatus->alert, PlanAlert::none);
  finish(ctl->select(1));
  EXPECT_EQ(selectedName(), u"B");

  struct Step {
    const char *what;
    std::vector<std::string> links;
    const char *expected;  // selected afterwards
    bool lost;
    SubUpdateKind kind;  // order and names alone change nothing that runs
  };
  // The steps build on each other, starting with B selected. The server is matched first: B is
  // followed to its new place and then through its new name. In the third step the server is gone
  // and the name B2 decides. In the fourth the name is there with another protocol, which is no
  // match, so the pick falls back to the first node and the lost name is reported.
  const Step steps[] = {
      {"reordered",
       {"trojan://p@us.example:3#C", "trojan://p@hk.example:1#A", "trojan://p@jp.example:2#B"},
       "B",
       false,
       SubUpdateKind::unchanged},
      {"renamed, same server",
       {"trojan://p@us.example:3#C", "trojan://p@jp.example:2#B2", "trojan://p@hk.example:1#A"},
       "B2",
       false,
       SubUpdateKind::unchanged},
      {"same name, new server",
       {"trojan://p@jp2.example:9#B2", "trojan://p@hk.example:1#A"},
       "B2",
       false,
       SubUpdateKind::updated},
      {"same name, other protocol",
       {"trojan://p@hk.example:1#A", "ss://YWVzLTEyOC1nY206cA@jp3.example:2#B2"},
       "A",
       true,
       SubUpdateKind::updated},
  };
  for (const Step &st : steps) {
    setLinks(st.links);
    const SubUpdateResult r = finish(ctl->refreshSubscriptionNodes());
    EXPECT_EQ(r.kind, st.kind) << st.what;
    EXPECT_EQ(selectedName(), QString::fromUtf8(st.expected)) << st.what;
    EXPECT_EQ(r.lostName, st.lost ? std::optional<QString>(u"B2"_s) : std::nullopt) << st.what;
    EXPECT_TRUE(ctl->message.isEmpty()) << "the user's update reports a loss itself";
  }
  EXPECT_TRUE(diagLog.contains(u"订阅: 顺序/名字变了,已把选中项跟着挪到「B」"_s));
  EXPECT_EQ(finish(ctl->refreshSubscriptionNodes()).kind, SubUpdateKind::unchanged);
  // The stored selection follows.
  EXPECT_EQ(prefs->data.value(u"selected"_s).toInt(), ctl->selected);
}

TEST_F(NodeList, DuplicateServersAreTellApartByTheirOrdinal) {
  setLinks({"trojan://p@hk.example:1#A", "trojan://p@hk.example:1#A", "trojan://p@hk.example:1#A"});
  finish(ctl->loadNodes());
  finish(ctl->select(2));
  // All three share one server and every name is new, so only the position among equals is left:
  // the third stays the third.
  setLinks({"trojan://p@hk.example:1#X", "trojan://p@hk.example:1#Y", "trojan://p@hk.example:1#Z"});
  finish(ctl->refreshSubscriptionNodes());
  EXPECT_EQ(ctl->selected, 2);
}

TEST_F(NodeList, LockedAndEmptySubscriptionsKeepTheStoredList) {
  finish(ctl->loadNodes());
  ASSERT_EQ(ctl->nodes.size(), 3);

  // The fault answers every download until clearFaults(), so the list has to survive however often
  // the update retries.
  panel.addFault({.route = "sub", .times = -1, .variant = "wrong-digest"});
  const SubUpdateResult locked = finish(ctl->refreshSubscriptionNodes());
  EXPECT_EQ(locked.kind, SubUpdateKind::failed);
  EXPECT_EQ(locked.error, NodeError::locked);
  EXPECT_EQ(ctl->nodes.size(), 3);
  EXPECT_EQ(ctl->message, L()->subDecryptFailed());
  panel.clearFaults();

  // Neither line is a node, so the download succeeds but yields nothing; that counts as a failure
  // and does not replace the three stored nodes.
  setLinks({"nonsense line", "http://not-a-node.example/"});
  const SubUpdateResult empty = finish(ctl->refreshSubscriptionNodes());
  EXPECT_EQ(empty.error, NodeError::empty);
  EXPECT_EQ(ctl->nodes.size(), 3);
  EXPECT_TRUE(diagLog.contains(u"更新订阅: 没拉到(empty)(共 3 条)"_s));
}

TEST_F(NodeList, WhileConnectedTheUpdateIsJudgedAgainstTheRunningTunnel) {
  finish(ctl->loadNodes());
  // Set by hand, without a connect, so no running configuration was recorded. Everything then
  // counts as different, and even an unchanged list is reported as updated.
  ctl->status = u"connected"_s;
  // A tunnel up whose configuration this controller never saw.
  EXPECT_TRUE(ctl->runningListDiffers());
  EXPECT_TRUE(ctl->pickNeedsReconnect(0));
  EXPECT_EQ(finish(ctl->refreshSubscriptionNodes()).kind, SubUpdateKind::updated);

  // Records the current list as the running one; from here on updates are compared with it.
  ctl->_noteRunningConfig();
  EXPECT_FALSE(ctl->runningListDiffers());
  EXPECT_EQ(finish(ctl->refreshSubscriptionNodes()).kind, SubUpdateKind::unchanged);
  // D takes the place of C: index 2 is now unknown to the tunnel, while B at index 1 still runs
  // unchanged.
  setLinks({"trojan://p@hk.example:1#A", "trojan://p@jp.example:2#B", "trojan://p@new.example:4#D"});
  finish(ctl->refreshSubscriptionNodes());
  EXPECT_TRUE(ctl->runningListDiffers());
  EXPECT_TRUE(ctl->pickNeedsReconnect(2)) << "a node the running configuration lacks";
  EXPECT_FALSE(ctl->pickNeedsReconnect(1));
}

}  // namespace
