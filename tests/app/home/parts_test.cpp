// The parts read from a scripted controller (a controller never started, its
// fields set as a test needs): the view model's table, and the gallery of the
// parts in named states under build/screens/home-parts.
#include "airport_api.h"
#include "home/home_parts_model.h"
#include "home/node_picker.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/seal.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <memory>

using namespace quillon;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using quillon::testkit::drainEvents;

namespace {

// Builds a node whose link carries the host and, after the #, the name. Two nodes given the same
// host share an endpoint, which the region tests depend on.
ProxyNode node(const QString &name, const QString &host) {
  return {name, u"trojan://pw@"_s + host + u":443#"_s + name};
}

// Fixture with a controller that is never started. Tests write its fields directly and read the
// result through homePartsModel(), with a fixed clock so that times come out the same on each run.
class PartsTest : public testkit::KitTest {
 protected:
  PartsTest() {
    area = u"home-parts"_s;
    setL(lookupAppLoc(AppLocale(u"en"_s)));
    QCursor::setPos(5000, 5000);
    BrandConfig config;
    // The .invalid ending is reserved and never resolves, so a stray request could not reach a
    // real server.
    config.apiBases = {u"https://panel.invalid/api/v1"_s};
    c = std::make_unique<VpnController>(config);
    c->nodes = {node(u"🇭🇰 香港 IPLC 01 | 超长的节点名称用来测试省略号 Hong Kong premium line"_s, u"1.1.1.1"_s),
                node(u"🇯🇵 Tokyo 02"_s, u"2.2.2.2"_s), node(u"Москва 03"_s, u"3.3.3.3"_s)};
    c->selected = 0;
    // Delays are keyed by node tag, not by name or index, so this must come after the nodes are
    // set. Only the first node is measured; the others test the unknown case.
    c->delays.insert(c->nodeTags().value(0), 86);
  }
  ~PartsTest() override {
    // The order matters: the controller is disposed of, then destroyed, and the events still
    // queued run while the strings are set. Clearing the strings earlier could leave late work
    // without them.
    c->dispose();
    c.reset();
    drainEvents();
    setL(nullptr);
  }

  // Builds a session with `used` and `total` in bytes. Leaving out the plan id also leaves out the
  // expiry, which gives the case of an account without a plan.
  static std::shared_ptr<const AirportSession> session(qint64 used, qint64 total, std::optional<qint64> planId,
                                                       const QString &plan = u"Pro 200G"_s) {
    auto s = std::make_shared<AirportSession>();
    s->planName = plan;
    s->used = used;
    s->total = total;
    s->planId = planId;
    s->planIdKnown = true;
    // Counted in seconds, this is 30'000'000 s or about 347 days after `now`, which is in
    // milliseconds.
    s->expiredAt = planId ? std::optional<qint64>(1'830'000'000) : std::nullopt;
    return s;
  }

  // `full` asks for the subscription and device parts; without it the model leaves them empty.
  HomePartsInput wideFull() const { return {.wide = true, .full = true, .nowMs = now, .connectFillHeight = 560}; }

  std::unique_ptr<VpnController> c;
  qint64 now = 1'800'000'000'000;
};

// Rechecking the plan makes the button busy while its label stays Connect, so busy cannot be
// worked out from the status alone.
TEST_F(PartsTest, ModelFollowsTheControllersState) {
  const struct {
    const char *status;
    bool rechecking;
    QString label;
    bool busy;
    QString subtitle;
  } statuses[] = {
      {"disconnected", false, L()->connect(), false, L()->homeTagline()},
      {"disconnected", true, L()->connect(), true, L()->homeTagline()},
      {"connecting", false, L()->homeBtnConnecting(), true, L()->homeConnectingSub()},
      {"connected", false, L()->homeBtnDisconnect(), false, L()->homeDurationLabel() + u" 01:02:05"_s},
      {"disconnecting", false, L()->homeBtnDisconnecting(), true, L()->homeTagline()},
  };
  // 3'725'000 ms is 1 h 2 min 5 s. It is set for every status, yet only the connected one may show
  // it.
  c->_connectedSince = now - 3'725'000;
  for (const auto &s : statuses) {
    c->status = QString::fromLatin1(s.status);
    c->planRechecking = s.rechecking;
    const HomePartsModel m = homePartsModel(*c, wideFull());
    EXPECT_EQ(m.buttonLabel, s.label) << s.status;
    EXPECT_EQ(m.buttonBusy, s.busy) << s.status;
    EXPECT_EQ(m.card.subtitle, s.subtitle) << s.status;
    EXPECT_EQ(m.card.status, c->status);
  }
  // A wall clock set back: the time reads zero, not a negative garble.
  c->status = u"connected"_s;
  // Puts the start one minute after `now`.
  c->_connectedSince = now + 60'000;
  EXPECT_EQ(homePartsModel(*c, wideFull()).card.subtitle, L()->homeDurationLabel() + u" 00:00:00"_s);
}

TEST_F(PartsTest, NodeCardReadsTheSelectedNodesRegionDelayAndSubLine) {
  HomePartsModel m = homePartsModel(*c, wideFull());
  EXPECT_EQ(m.node.regionCode, u"HK"_s);
  EXPECT_EQ(m.node.delayMs, 86);
  EXPECT_EQ(m.node.subLine, L()->homeNodeSubAuto());
  // Only the sub line depends on who chose the node; the selection itself stays the same.
  c->userPicked = true;
  EXPECT_EQ(homePartsModel(*c, wideFull()).node.subLine, L()->homeNodeSubManual());
  c->selected = 1;
  m = homePartsModel(*c, wideFull());
  EXPECT_EQ(m.node.regionCode, u"JP"_s);
  EXPECT_EQ(m.node.delayMs, std::nullopt);  // not measured
  // An index past the three nodes must give an empty card and no read outside the list. The region
  // is nullopt here, not an empty code.
  c->selected = 7;                          // outside the list
  m = homePartsModel(*c, wideFull());
  EXPECT_EQ(m.node.regionCode, std::nullopt);
  EXPECT_EQ(m.node.delayMs, std::nullopt);
}

// Working out codes for the whole list is costly, so the card does it only when the selected
// node's own name gives no region, and even then not while the model is being read.
TEST_F(PartsTest, TheNodeCardWorksOutItsOwnRegionNotTheWholeLists) {
  QList<ProxyNode> many;
  // The last two address parts are i / 250 and i % 250, so all 5000 nodes get different endpoints
  // and none can borrow a region by accident.
  for (int i = 0; i < 5000; ++i) many.append(node(u"Premium %1"_s.arg(i), u"10.0.%1.%2"_s.arg(i / 250).arg(i % 250)));
  many[0] = node(u"🇯🇵 Tokyo"_s, u"9.9.9.9"_s);
  many[1] = node(u"香港 01"_s, u"8.8.8.8"_s);
  many[2] = node(u"Premium borrows"_s, u"8.8.8.8"_s);  // the same endpoint as the Hong Kong node
  c->nodes = many;
  c->selected = 0;
  // The counter belongs to a shared object that other tests may have used, so only the difference
  // from this value means anything.
  const int runs = RegionCodes::shared().runs();
  EXPECT_EQ(homePartsModel(*c, wideFull()).node.regionCode, u"JP"_s);
  // Gives deferred work time to run, so that an unwanted pass over the list would be counted
  // below.
  advance(100ms);
  EXPECT_EQ(RegionCodes::shared().runs(), runs) << "a node with a code of its own needs no list";
  // One that may borrow: the list's codes are worked out after the first frame.
  c->selected = 2;
  // This read returns at once with an empty code and starts the work. The second read, after the
  // wait, finds HK through the shared endpoint.
  EXPECT_EQ(homePartsModel(*c, wideFull()).node.regionCode, u""_s);
  advance(100ms);
  EXPECT_EQ(RegionCodes::shared().runs(), runs + 1);
  EXPECT_EQ(homePartsModel(*c, wideFull()).node.regionCode, u"HK"_s);
}

// The node sheet and the nodes page take a row's region by one rule, so a node
// never shows two regions: the list's entry when the codes fit the rows, else
// the name's own; none while the codes are worked out.
TEST(RegionForRow, OneRuleForEveryList) {
  const QStringList codes = {u"HK"_s, u""_s, u"HK"_s};
  const struct {
    // nullopt means the codes are still being worked out, and the result is then nullopt even if
    // the name has a flag. An empty string means the search is done and found nothing.
    std::optional<QStringList> codes;
    // Codes that do not match the row count belong to another list, so none of them is used: with
    // 3 codes and 4 rows, index 0 gives an empty code although the list holds HK there.
    qsizetype rows;
    qsizetype index;
    QString name;
    std::optional<QString> region;
  } cases[] = {
      {codes, 3, 2, u"Premium borrows"_s, u"HK"_s},   // borrowed through its endpoint
      {codes, 3, 1, u"Premium"_s, u""_s},             // none found
      {codes, 4, 3, u"🇯🇵 Tokyo"_s, u"JP"_s},          // codes of another length: its own
      {codes, 4, 0, u"Premium borrows"_s, u""_s},     // ... even where the list had one
      {std::nullopt, 3, 0, u"🇯🇵 Tokyo"_s, std::nullopt},  // not known yet
  };
  for (const auto &k : cases)
    EXPECT_EQ(RegionCodes::forRow(k.codes, k.rows, k.index, k.name), k.region)
        << k.name.toStdString() << " " << k.index;
}

// The fraction is not capped: 300 of 200 gives 1.5. With a total of 0 it is 0, not a division by
// zero. A plan without a name gets a general title, which differs from the title for no plan.
TEST_F(PartsTest, SubscriptionAndDevicesOnlyWhenFull) {
  const struct {
    std::shared_ptr<const AirportSession> session;
    QString title;
    double fraction;
    bool expiry;
    bool autoUpdate;
  } cases[] = {
      {session(0, 0, std::nullopt, u""_s), L()->homeNoPlanYet(), 0, false, false},          // no plan
      {session(300LL << 30, 200LL << 30, 3), u"Pro 200G"_s, 1.5, true, true},              // above the allowance
      {session(1LL << 30, 100LL << 30, 3, u""_s), L()->meSubscribePlan(), 0.01, true, true},  // unnamed plan
  };
  for (const auto &k : cases) {
    c->session = k.session;
    const HomePartsModel m = homePartsModel(*c, wideFull());
    // Stops the test if the part is absent, because the lines below read through the optional.
    ASSERT_TRUE(m.sub.has_value());
    EXPECT_EQ(m.sub->planTitle, k.title);
    EXPECT_DOUBLE_EQ(m.sub->usedFraction, k.fraction);
    EXPECT_EQ(m.sub->expiryLine.has_value(), k.expiry);
    EXPECT_EQ(m.sub->autoUpdateOn, k.autoUpdate);
    // The three nodes set up by the fixture; the session has no say in it.
    EXPECT_EQ(m.sub->serverCount, 3);
  }
  // Unknown devices: the count is 0 and no limit is known.
  ASSERT_TRUE(homePartsModel(*c, wideFull()).devices.has_value());
  EXPECT_EQ(homePartsModel(*c, wideFull()).devices->online, 0);
  EXPECT_EQ(homePartsModel(*c, wideFull()).devices->limit, std::nullopt);
  // `wide` and `full` are left at their defaults here, and the subscription, the devices and the
  // node details all go.
  HomePartsInput narrow{.nowMs = now};
  EXPECT_FALSE(homePartsModel(*c, narrow).sub.has_value());
  EXPECT_FALSE(homePartsModel(*c, narrow).devices.has_value());
  EXPECT_FALSE(homePartsModel(*c, narrow).node.detailed);
}

// Global mode shows its description in place of the rules line, even though custom rules are still
// switched on at that point.
TEST_F(PartsTest, ModeBlockShowsRulesOrTheGlobalDescription) {
  EXPECT_EQ(homePartsModel(*c, wideFull()).mode.rulesValue, L()->homeRulesDefault());
  EXPECT_EQ(homePartsModel(*c, wideFull()).mode.globalDescription, std::nullopt);
  c->customRulesOn = true;
  EXPECT_EQ(homePartsModel(*c, wideFull()).mode.rulesValue, L()->homeRulesCustom());
  c->mode = u"Global"_s;
  const HomePartsModel m = homePartsModel(*c, wideFull());
  EXPECT_EQ(m.mode.rulesValue, std::nullopt);
  EXPECT_EQ(m.mode.globalDescription, L()->homeModeGlobalDesc());
}

// ---------------------------------------------------------------- gallery

struct Stage {
  // Must stay above `parts`, which takes its address: members are built in this order and
  // destroyed in reverse, so the window outlives the struct that points into it.
  QWidget window;
  HomeParts parts{&window};
};

// The wide row (connect card 6 : right column 4) or the narrow column.
void arrange(Stage &s, bool wide) {
  auto *outer = new QVBoxLayout(&s.window);
  outer->setContentsMargins(16, 16, 16, 24);
  QBoxLayout *column = new QVBoxLayout();
  column->setSpacing(12);
  column->addWidget(s.parts.node);
  column->addWidget(s.parts.sub);
  column->addWidget(s.parts.speed);
  column->addWidget(s.parts.devices);
  if (wide) {
    // The numbers go by position in the column: node, subscription, speed. Adding a part above
    // them would shift these weights onto the wrong ones. The devices part gets no stretch.
    column->setStretch(0, 140);
    column->setStretch(1, 150);
    column->setStretch(2, 113);
    auto *row = new QHBoxLayout();
    row->setSpacing(18);
    row->addWidget(s.parts.card, 6);
    row->addLayout(column, 4);
    outer->addLayout(row);
  } else {
    outer->addWidget(s.parts.card);
    outer->addSpacing(12);
    outer->addLayout(column);
  }
  // Takes up spare height at the bottom, so a tall window does not pull the parts apart.
  outer->addStretch(1);
}

// Draws the parts in each language, layout, status and palette and saves one picture for each. The
// checks cover only the saving; the pictures are for looking at.
TEST_F(PartsTest, Gallery) {
  const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + u"/home-parts"_s;
  // Creates parent folders as needed and accepts an existing one. Saving below fails if the folder
  // is not there.
  QDir().mkpath(dir);
  c->session = session(37LL << 30, 200LL << 30, 3);
  c->aliveIp = 2;
  c->deviceLimit = 3;
  c->downRate = 1'534'000;
  c->upRate = 88'000;
  for (int i = 0; i < 40; ++i) {
    // A wave on a slow rise, to give the graph a shape. It stays above zero, since the swing of
    // 300'000 is less than the base of 400'000.
    c->_downHistory.append(qint64(400'000 + 300'000 * std::sin(i / 3.0) + i * 20'000));
    c->_upHistory.append(qint64(60'000 + 40'000 * std::cos(i / 4.0)));
  }
  c->_connectedSince = now - 3'725'000;
  for (const QString &lang : {u"zh"_s, u"en"_s, u"ru"_s}) {
    setL(lookupAppLoc(AppLocale(lang)));
    for (const bool wide : {true, false}) {
      for (const char *status : {"disconnected", "connecting", "connected", "disconnecting"}) {
        // Russian is drawn only when connected, which keeps the number of pictures down.
        if (lang == u"ru" && QByteArray(status) != "connected") continue;
        c->status = QString::fromLatin1(status);
        // Uses Global for one status and Rule for the others, so both forms of the mode block are
        // pictured.
        c->mode = QByteArray(status) == "disconnected" ? u"Global"_s : u"Rule"_s;
        // Built anew for each combination and after setL(), so the parts take their texts in the
        // current language.
        Stage s;
        s.parts.sub->setOnUpdate([] {});
        s.parts.sub->setOnManage([] {});
        s.parts.mode->retranslate();
        arrange(s, wide);
        HomePartsInput in{.wide = wide,
                          .full = wide,
                          .nowMs = now,
                          .connectFillHeight = wide ? 600.0 : 0.0,
                          .selectedPending = QByteArray(status) == "connecting"};
        s.parts.apply(homePartsModel(*c, in));
        // The narrow height comes from the size hint, so the model must be applied and the parts
        // arranged before this line.
        s.window.resize(wide ? 1000 : 420, wide ? 700 : s.window.sizeHint().height() + 24);
        s.window.show();
        drainEvents();
        const QString name = (wide ? u"wide-"_s : u"narrow-"_s) + QString::fromLatin1(status);
        for (const AppPalette *p : allPalettes()) {
          paletteNotifier().setValue(*p);
          advance(1200ms);  // the seal's stamp and the colour moves end
          drainEvents();
          const QImage img = picture(&s.window);
          EXPECT_TRUE(img.save(dir + u'/' + name + u'-' + p->id + u'-' + lang + u".png"_s));
        }
        // The palette is shared by the whole application, so it is put back; otherwise the last
        // one in the loop would carry over to the next stage and to later tests.
        paletteNotifier().setValue(kraftPalette());
      }
    }
  }
}

}  // namespace
