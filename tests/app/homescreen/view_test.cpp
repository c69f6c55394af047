// The home screen's widgets: what shows in which layout, their geometry at the
// breakpoints, the subscription-URL row, and the pictures.
#include "home_fixture.h"

#include "home/formatters.h"
#include "home/home_widgets.h"
#include "home/node_list.h"
#include "home/squeeze.h"
#include "net_client.h"
#include "ui/page_header.h"
#include "ui/shell_chrome.h"
#include "laid_out.h"

#include <QLineEdit>

#include <cmath>

#include <gtest/gtest.h>

void initControllerResources() { Q_INIT_RESOURCE(quillon_rulesets); }

namespace quillon::testkit {
namespace {

class HomeView : public HomeTest {
 protected:
  void resize(int w, int h) {
    window.resize(w, h);
    page->setGeometry(0, 0, w, h);
    drainEvents();
  }
  void setStatus(const QString &status) {
    ctl->status = status;
    if (status == u"connected") ctl->_connectedSince = Clock::current().wallMs() - 3723000;
    ctl->_emit();
    drainEvents();
  }
  bool shown(const char *name) {
    auto *w = named(name);
    return w != nullptr && w->isVisibleTo(page);
  }
  QRect geo(QWidget *w) { return QRect(w->mapTo(page, QPoint(0, 0)), w->size()); }
};

TEST_F(HomeView, WideWithAPanelAndASession) {
  VpnController &c = scripted();
  c.session = std::make_shared<AirportSession>(sessionWith(Clock::current().wallMs() / 1000 + 30 * 86400));
  c.aliveIp = 2;
  c.deviceLimit = 5;
  open(&c);
  resize(1100, 800);
  EXPECT_TRUE(page->layoutState().wide);
  EXPECT_TRUE(page->layoutState().full);
  for (const char *n : {"home-pill", "home-sub-card", "home-device-card", "connect-button", "node-card"})
    EXPECT_TRUE(shown(n)) << n;
  for (const char *n : {"home-top-bar", "home-sub-row", "home-devices-line", "home-plan-line"})
    EXPECT_FALSE(shown(n)) << n;
  EXPECT_EQ(named<HeaderPill>("home-pill")->text(), L()->homePlanValid());

  // Side by side, the same height, 6 : 4.
  const QRect card = geo(named("home-connect-card"));
  const QRect right = geo(named("home-right-column"));
  EXPECT_LT(card.right(), right.left());
  EXPECT_EQ(card.top(), right.top());
  EXPECT_EQ(card.height(), right.height());
  EXPECT_NEAR(double(card.width()) / right.width(), 1.5, 0.05);
  EXPECT_GE(card.height(), 800 - 156);
  // Filled: node, subscription and speed share the height 140 : 150 : 113.
  const double node = named("node-card")->height();
  const double sub = named("home-sub-card")->height();
  EXPECT_NEAR(node / sub, 140.0 / 150.0, 0.08);
  EXPECT_EQ(named("home-device-card")->height(), 138);
  // Never wider than 1000 plus the padding.
  resize(1400, 800);
  EXPECT_LE(geo(named("home-connect-card")).left() + 0, 1400);
  EXPECT_NEAR(geo(named("home-right-column")).right() - geo(named("home-connect-card")).left(), 1000, 2);
}

// With a panel but before the account session: no pill, no subscription or
// device card, and the right column as tall as its content.
TEST_F(HomeView, WideBeforeTheSession) {
  VpnController &c = scripted();
  open(&c);
  resize(1100, 800);
  EXPECT_FALSE(page->layoutState().full);
  for (const char *n : {"home-pill", "home-sub-card", "home-device-card", "home-sub-row"}) EXPECT_FALSE(shown(n)) << n;
  EXPECT_EQ(named("node-card")->height(), named("node-card")->sizeHint().height());
  EXPECT_EQ(geo(named("home-speed-cards")).top(), geo(named("node-card")).bottom() + 1 + 12);
}

TEST_F(HomeView, NarrowStacksAndShowsTheLines) {
  VpnController &c = scripted();
  c.session = std::make_shared<AirportSession>(sessionWith(Clock::current().wallMs() / 1000 + 3 * 86400));
  c.aliveIp = 2;
  c.deviceLimit = 0;
  open(&c);
  resize(420, 860);
  EXPECT_FALSE(page->layoutState().wide);
  for (const char *n : {"home-top-bar", "home-update-chip", "home-devices-line", "home-plan-line"})
    EXPECT_TRUE(shown(n)) << n;
  for (const char *n : {"home-pill", "home-sub-card", "home-device-card"}) EXPECT_FALSE(shown(n)) << n;
  const QRect card = geo(named("home-connect-card"));
  const QRect right = geo(named("home-right-column"));
  EXPECT_EQ(right.top(), card.bottom() + 1 + 12);
  EXPECT_EQ(card.width(), right.width());

  // The plan line opens the subscription page; no plan, no line.
  click(named("home-plan-line"));
  EXPECT_EQ(subOpened, 1);
  AirportSession none;
  none.planIdKnown = true;
  c.session = std::make_shared<AirportSession>(none);
  c.aliveIp.reset();
  c._emit();
  drainEvents();
  EXPECT_FALSE(shown("home-plan-line"));
  EXPECT_FALSE(shown("home-devices-line"));

  // Back to wide at exactly 640.
  resize(640, 860);
  EXPECT_TRUE(page->layoutState().wide);
  EXPECT_TRUE(shown("home-pill"));
  EXPECT_EQ(named<HeaderPill>("home-pill")->text(), L()->mePlanNone());
}

TEST_F(HomeView, WithoutAPanelTheUrlRowFollowsTheSpeedCards) {
  BrandConfig alone;
  open(nullptr, alone, false);
  ASSERT_TRUE(page->ownsController());
  VpnController *c = page->controller();
  for (const int w : {1100, 420}) {
    resize(w, 800);
    for (const char *n :
         {"home-pill", "home-update-chip", "home-sub-card", "home-device-card", "home-devices-line", "home-plan-line"})
      EXPECT_FALSE(shown(n)) << n << " at " << w;
    ASSERT_TRUE(shown("home-sub-row"));
    EXPECT_GT(geo(named("home-sub-row")).top(), geo(named("home-speed-cards")).bottom());
  }

  // The field takes the controller's stored URL once; typing is left alone.
  c->subUrl = QStringLiteral("https://sub.example/a");
  c->_emit();
  drainEvents();
  auto *field = named<QLineEdit>("home-sub-url");
  EXPECT_EQ(field->text(), QStringLiteral("https://sub.example/a"));
  field->setText(QStringLiteral("https://typing"));
  c->_emit();
  drainEvents();
  EXPECT_EQ(field->text(), QStringLiteral("https://typing"));

  // While the manual update runs the button reads "…" and does nothing.
  c->updatingSub = true;
  c->_emit();
  drainEvents();
  auto *apply = named<MiniGradientButton>("home-sub-url-apply");
  EXPECT_FALSE(apply->tappable());
  c->updatingSub = false;
  c->_emit();
  drainEvents();
  EXPECT_TRUE(apply->tappable());

  // The page owns its controller: it goes with the page.
  QPointer<VpnController> owned(c);
  delete page;
  drainEvents();
  EXPECT_TRUE(owned.isNull());
}

TEST_F(HomeView, FooterIsOneLineWideAndKeepsBreaksNarrow) {
  VpnController &c = scripted();
  open(&c);
  c.setMessage(QStringLiteral("one\n\n    two"));
  drainEvents();
  resize(1100, 800);
  EXPECT_EQ(named<TextView>("home-message")->text(), QStringLiteral("one two"));
  resize(420, 800);
  EXPECT_EQ(named<TextView>("home-message")->text(), QStringLiteral("one\n\n    two"));
  c.setMessage(QString());
  drainEvents();
  EXPECT_FALSE(named("home-message")->isVisibleTo(page));
}

// The clock is measured once, at the controller's first notice, and the
// correction goes to the host with the opposite sign.
TEST_F(HomeView, TheClockIsMeasuredOnceAndTheCorrectionSent) {
  int measures = 0;
  HomeOps ops = script.ops();
  ops.measureClock = [&measures]() -> QCoro::Task<std::optional<qint64>> {
    ++measures;
    co_return 5;
  };
  HomePage::setOpsForTesting(ops);
  host.on(host::kVpnChannel, host::vpn::setClockOffsetMs, FakeAnswer::value());
  VpnController &c = scripted();
  open(&c);
  EXPECT_EQ(measures, 0);
  c._emit();
  c._emit();
  drainEvents();
  EXPECT_EQ(measures, 1);
  const auto sent = host.lastCall(host::kVpnChannel, host::vpn::setClockOffsetMs);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->args.value(host::vpn::arg::ms).toInt(), -5000);
  EXPECT_EQ(clockSkewSeconds(), std::optional<qint64>(5));
  EXPECT_TRUE(logged(QStringLiteral("时钟: 已把校正 -5000ms 下发给内核")));

  // A host without the method: the warning; no conclusion: kept as it was.
  host.on(host::kVpnChannel, host::vpn::setClockOffsetMs, FakeAnswer::notImplemented());
  ops.measureClock = []() -> QCoro::Task<std::optional<qint64>> { co_return -2; };
  HomePage::setOpsForTesting(ops);
  delete page;
  open(&c);
  c._emit();
  drainEvents();
  EXPECT_TRUE(logged(QStringLiteral("时钟: ⚠️ 原生层没接 setClockOffsetMs,校正 2000ms 【没有】生效")));
}

// The real node sheet opens from the card with the controller's nodes.
TEST_F(HomeView, TheNodeCardOpensTheSheet) {
  HomeOps ops = script.ops();
  ops.openNodeSheet = nullptr;
  HomePage::setOpsForTesting(ops);
  VpnController &c = scripted(panelBrand(), 3);
  open(&c);
  click(named("node-card"));
  advance(400ms);  // the sheet slides up
  ASSERT_EQ(routes(), 1);
  auto *list = nav()->top()->findChild<NodeListView *>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rowCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->memo()->key(i).name, c.nodes[i].name) << i;
}

TEST_F(HomeView, TheUpdateChipRunsTheUpdateUnlessBlocked) {
  VpnController &c = scripted();
  open(&c);
  resize(420, 800);
  auto *chip = named<UpdateSubChip>("home-update-chip");
  ASSERT_NE(chip, nullptr);
  c.speedTesting = true;  // blocks updates
  c._emit();
  drainEvents();
  EXPECT_FALSE(chip->isEnabled());
  chip->click();
  drainEvents();
  EXPECT_EQ(script.subNodes.calls, 0);
  c.speedTesting = false;
  c._emit();
  drainEvents();
  chip->click();
  drainEvents();
  EXPECT_EQ(script.subNodes.calls, 1);
}

// The narrow top bar is at most 520 px wide: the chip is compact when the
// name and the full chip do not fit the bar itself, whatever the page's width.
TEST_F(HomeView, TheChipIsJudgedByTheBarsOwnWidth) {
  useLanguage(QStringLiteral("zh"));  // a label short enough for the full chip
  const TextStyle nameStyle{20, 800, -0.3};
  const qreal chip = UpdateSubChip::fullWidth(false);
  QString name = QStringLiteral("Quillon");
  while (measureTextWidth(&window, name, nameStyle) + 39 + 8 + chip <= 530) name += QStringLiteral(" Q");
  const qreal need = measureTextWidth(&window, name, nameStyle) + 39 + 8 + chip;
  ASSERT_LT(need, 639 - 32) << "fits the page less its padding, not the bar";
  BrandConfig brand = panelBrand();
  brand.appName = name;
  VpnController &c = scripted(brand);
  open(&c, brand);
  resize(639, 800);
  ASSERT_FALSE(page->layoutState().wide);
  EXPECT_LE(named("home-top-bar")->width(), 520);
  EXPECT_TRUE(named<UpdateSubChip>("home-update-chip")->compact());
  delete page;
  page = nullptr;

  // A name the bar holds with the full chip.
  VpnController &d = scripted();
  open(&d);
  resize(639, 800);
  EXPECT_FALSE(named<UpdateSubChip>("home-update-chip")->compact());
}

// The message line made from catalogue texts follows a language change.
TEST_F(HomeView, TheMessageLineFollowsALanguageChange) {
  useLanguage(QStringLiteral("zh"));
  host.on(host::kVpnChannel, host::vpn::setMode, FakeAnswer::value(QStringLiteral("ok")));
  VpnController &c = scripted();
  open(&c);
  resize(420, 800);
  setStatus(QStringLiteral("connected"));
  run(c.setMode(QStringLiteral("Global")));
  drainEvents();
  auto *line = named<TextView>("home-message");
  const QString chinese = line->text();
  EXPECT_EQ(chinese, L()->vpnSwitchedToMode(modeName(QStringLiteral("Global"))));

  useLanguage(QStringLiteral("en"));
  for (QWidget *w : window.findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  drainEvents();
  EXPECT_NE(line->text(), chinese);
  EXPECT_EQ(line->text(), L()->vpnSwitchedToMode(modeName(QStringLiteral("Global"))));
  EXPECT_EQ(c.message, line->text());

  // A fixed text (a panel's or a host's own words) stays as it was.
  c.setMessage(QStringLiteral("面板说: 维护中"));
  useLanguage(QStringLiteral("ru"));
  c.retranslateMessage();
  EXPECT_EQ(c.message, QStringLiteral("面板说: 维护中"));
}

// ---------------------------------------------------------------- pictures

class HomePictures : public HomeView {
 protected:
  void scene(bool panel, bool withSession) {
    VpnController &c = scripted(panel ? panelBrand() : BrandConfig{}, 3);
    c.nodes[0].name = QStringLiteral("香港 01 · IPLC");
    c.nodes[1].name = QStringLiteral("Japan Tokyo 02");
    c.delays.insert(c.nodeTags().value(0), 86);
    c.downRate = 2400000;
    c.upRate = 310000;
    for (int i = 0; i < 30; ++i) {
      c._downHistory.append(static_cast<qint64>(1500000 + 1200000 * std::sin(i * 0.7) + (i * 7919) % 400000));
      c._upHistory.append(static_cast<qint64>(200000 + 150000 * std::cos(i * 0.9)));
    }
    if (withSession) {
      c.session = std::make_shared<AirportSession>(sessionWith(Clock::current().wallMs() / 1000 + 40 * 86400));
      c.aliveIp = 2;
      c.deviceLimit = 5;
    }
    open(&c, panel ? panelBrand() : BrandConfig{});
  }
  // As in the shell: the bottom bar only below 760.
  void shootStates(const QString &name, int w, int h, const QStringList &states) {
    ShellChrome chrome(&window, w < 760);
    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
      useLanguage(lang);
      localeNotifier().setValue(AppLocale::parse(lang));
      resize(w, h);
      for (const QString &s : states) {
        setStatus(s);
        ctl->setMessage(s == u"connected" ? L()->connected() : QString());
        drainEvents();
        const std::string where = QString(name + u'-' + s + u'-' + lang).toStdString();
        EXPECT_TRUE(laidOut(page)) << where;
        EXPECT_TRUE(shown("connect-button")) << where;
        EXPECT_TRUE(shown("node-card")) << where;
        shoot(
            page, name + u'-' + s, [this] { drainEvents(); }, lang);
      }
    }
  }
  const QStringList all{QStringLiteral("disconnected"), QStringLiteral("connecting"), QStringLiteral("connected"),
                        QStringLiteral("disconnecting")};
};

TEST_F(HomePictures, WidePanel) {
  scene(true, true);
  shootStates(QStringLiteral("wide-panel"), 1100, 760, all);
}

TEST_F(HomePictures, NarrowPanel) {
  scene(true, true);
  shootStates(QStringLiteral("narrow-panel"), 420, 900, all);
}

TEST_F(HomePictures, NoPanel) {
  scene(false, false);
  shootStates(QStringLiteral("wide-alone"), 1100, 760, {QStringLiteral("disconnected"), QStringLiteral("connected")});
  shootStates(QStringLiteral("narrow-alone"), 420, 900, {QStringLiteral("disconnected")});
}

}  // namespace
}  // namespace quillon::testkit
