// The node row and its badges: colours and texts by latency, the flag or the
// server icon, the retest area's reveal, the keys between rows, plain names.
#include "home/home_widgets.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "ui/surface_effect.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace quillon;
using namespace Qt::StringLiterals;
using quillon::testkit::drainEvents;

namespace {

class NodeTileTest : public testkit::KitTest {
 protected:
  NodeTileTest() {
    area = QStringLiteral("home");
    setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
    QCursor::setPos(5000, 5000);  // no row starts hovered
  }
  ~NodeTileTest() override { setL(nullptr); }

  static void hover(QWidget *w, bool in) {
    if (in) {
      QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
      QApplication::sendEvent(w, &e);
    } else {
      QEvent e(QEvent::Leave);
      QApplication::sendEvent(w, &e);
    }
  }
  static bool press(QWidget *w, int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
    return e.isAccepted();
  }
};

TEST_F(NodeTileTest, DelayBadgeColoursAndTextsFollowTheLatencyBands) {
  const struct {
    std::optional<int> delay;
    bool testing;
    QColor tint;
    QString text;
    bool shows;
  } cases[] = {
      {199, false, kGood(), u"199ms"_s, true},
      {200, false, kWarn(), u"200ms"_s, true},
      {499, false, kWarn(), u"499ms"_s, true},
      {500, false, kDanger(), u"500ms"_s, true},
      {-1, false, kDanger(), L()->homeTimeout(), true},
      {std::nullopt, false, QColor::fromRgba(kPalette().inkSoft), u""_s, false},
      {80, true, QColor::fromRgba(kPalette().inkSoft), u""_s, true},
  };
  QWidget host;
  auto *badge = new DelayBadge(false, &host);
  host.show();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.delay.value_or(-99));
    EXPECT_EQ(DelayBadge::tintFor(c.delay, c.testing), c.tint);
    badge->setState(c.delay, c.testing);
    EXPECT_EQ(badge->text(), c.text);
    EXPECT_EQ(badge->shows(), c.shows);
    EXPECT_EQ(badge->isVisible(), c.shows);
    EXPECT_EQ(badge->sizeHint().isEmpty(), !c.shows);
    // The dots stand in for any delay while testing.
    auto *dots = badge->findChild<LatencyDots *>();
    EXPECT_EQ(dots->isVisible(), c.testing);
  }
}

TEST_F(NodeTileTest, LatencyDotsBounceInTurn) {
  // Dot 0 peaks at v = 0.21, dot 1 0.16 later; a dot rests for the rest of the loop.
  EXPECT_NEAR(LatencyDots::dotAt(0.21, 0).raise, 3, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.21, 0).opacity, 1, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.37, 1).raise, 3, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.6, 0).raise, 0, 1e-9);
  EXPECT_NEAR(LatencyDots::dotAt(0.6, 0).opacity, 0.45, 1e-9);
  // Dot 2 at v = 0.05 is (0.05 - 0.32) mod 1 = 0.73 into its loop: resting.
  EXPECT_NEAR(LatencyDots::dotAt(0.05, 2).raise, 0, 1e-9);
  QWidget host;
  auto *dots = new LatencyDots(true, &host);
  host.show();
  drainEvents();
  EXPECT_TRUE(dots->running());
  dots->hide();
  EXPECT_FALSE(dots->running());
}

TEST_F(NodeTileTest, RegionBadgeShowsAFlagOnlyForCodesWithAnImage) {
  RegionBadge badge(kGlassFill, 5, kInk);
  const struct {
    QString name;
    std::optional<QString> code;
    QString shownCode;
    bool flag;
  } cases[] = {
      {u"Tokyo 01"_s, QString(u"JP"_s), u"JP"_s, true},   {u"🇭🇰 Hong Kong"_s, std::nullopt, u"HK"_s, true},
      {u"Somewhere"_s, QString(u"ZZ"_s), u"ZZ"_s, false}, {u"Somewhere"_s, QString(u""_s), u""_s, false},
      {u"Plain name"_s, std::nullopt, u""_s, false},
  };
  for (const auto &c : cases) {
    badge.setNode(c.name, c.code);
    EXPECT_EQ(badge.code(), c.shownCode) << c.name.toStdString();
    EXPECT_EQ(badge.showsFlag(), c.flag) << c.name.toStdString();
  }
  // A code from a node name never becomes a path unless it has a flag.
  EXPECT_TRUE(RegionBadge::flagFor(QStringLiteral("../x")).isNull());
}

TEST_F(NodeTileTest, RowShowsNamesWholeAndPlain) {
  NodeTile tile;
  tile.setModel({.name = QStringLiteral("🇯🇵")});
  EXPECT_EQ(tile.displayName(), QStringLiteral("🇯🇵"));
  tile.setModel({.name = QStringLiteral("🇯🇵 Tokyo")});
  EXPECT_EQ(tile.displayName(), QStringLiteral("Tokyo"));
  const QString hostile = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
  tile.setModel({.name = hostile});
  EXPECT_EQ(tile.displayName(), hostile);
  EXPECT_EQ(tile.accessibleName(), hostile);
  for (auto *label : tile.findChildren<QLabel *>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  auto *text = tile.findChild<TextView *>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), hostile);
}

TEST_F(NodeTileTest, RetestPillReplacesTheCheckMarkWhileThePointerIsOver) {
  QWidget window;
  auto *tile = new NodeTile(&window);
  tile->resize(360, 60);
  int taps = 0, retests = 0;
  tile->setOnTap([&] { ++taps; });
  tile->setOnRetest([&] { ++retests; });
  tile->setModel({.name = QStringLiteral("HK 01"), .selected = true});
  window.show();
  drainEvents();
  EXPECT_TRUE(tile->checkShown());
  EXPECT_FALSE(tile->retestShown());
  hover(tile, true);
  EXPECT_TRUE(tile->retestShown());
  EXPECT_FALSE(tile->checkShown());
  QTest::mouseClick(tile->retestArea(), Qt::LeftButton);
  EXPECT_EQ(retests, 1);
  EXPECT_EQ(taps, 0);
  EXPECT_EQ(tile->retestArea()->accessibleName(), QStringLiteral("Test latency of HK 01 again"));
  EXPECT_EQ(QApplication::focusWidget(), tile->retestArea());  // the click gave it the focus
  hover(tile, false);
  EXPECT_TRUE(tile->retestShown());  // still focused
  tile->setFocus();
  EXPECT_TRUE(tile->checkShown());
  EXPECT_FALSE(tile->retestShown());

  // Measured: the delay is the retest area, shown at all times, beside the check.
  tile->setModel({.name = QStringLiteral("HK 01"), .selected = true, .delayMs = 88});
  EXPECT_TRUE(tile->retestShown());
  EXPECT_TRUE(tile->checkShown());
}

TEST_F(NodeTileTest, RetestingCoversTheBadgeAndIgnoresClicks) {
  QWidget window;
  auto *tile = new NodeTile(&window);
  tile->resize(360, 60);
  int retests = 0;
  tile->setOnTap([] {});
  tile->setOnRetest([&] { ++retests; });
  tile->setModel({.name = QStringLiteral("SG"), .delayMs = 321});
  window.show();
  drainEvents();
  auto *badge = tile->retestArea()->findChild<DelayBadge *>();
  const QSize before = badge->size();
  tile->setModel({.name = QStringLiteral("SG"), .delayMs = 321, .retesting = true});
  drainEvents();
  EXPECT_TRUE(tile->retestShown());
  EXPECT_EQ(badge->size(), before);  // kept in place, invisibly
  QTest::mouseClick(tile->retestArea(), Qt::LeftButton);
  EXPECT_EQ(retests, 0);
  shoot(&window, QStringLiteral("node-tile-retesting"));
}

TEST_F(NodeTileTest, WithoutATapActionTheRowIsHalfSeenAndInert) {
  QWidget window;
  auto *tile = new NodeTile(&window);
  tile->resize(300, 60);
  tile->setModel({.name = QStringLiteral("US 1")});
  window.show();
  drainEvents();
  EXPECT_EQ(SurfaceEffect::of(tile)->opacity(), 0.5);
  EXPECT_EQ(tile->focusPolicy(), Qt::NoFocus);
  int taps = 0;
  tile->setOnTap([&] { ++taps; });
  EXPECT_EQ(SurfaceEffect::of(tile)->opacity(), 1.0);
  QTest::mouseClick(tile, Qt::LeftButton);
  tile->setFocus();
  QTest::keyClick(tile, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
}

TEST_F(NodeTileTest, ArrowKeysMoveBetweenRowsAndTheirRetestAreas) {
  QWidget window;
  auto *column = new QVBoxLayout(&window);
  NodeTile *tiles[3];
  for (int i = 0; i < 3; ++i) {
    tiles[i] = new NodeTile(&window);
    tiles[i]->setOnTap([] {});
    tiles[i]->setOnRetest([] {});
    column->addWidget(tiles[i]);
  }
  tiles[0]->setModel({.name = QStringLiteral("unmeasured")});
  tiles[1]->setModel({.name = QStringLiteral("measured"), .delayMs = 140});
  tiles[2]->setModel({.name = QStringLiteral("next"), .delayMs = 600});
  window.resize(360, 240);
  window.show();
  QApplication::setActiveWindow(&window);
  drainEvents();

  tiles[0]->setFocus();
  EXPECT_FALSE(press(tiles[0], Qt::Key_Right));  // its retest area is hidden
  EXPECT_EQ(QApplication::focusWidget(), tiles[0]);

  tiles[1]->setFocus();
  EXPECT_TRUE(press(tiles[1], Qt::Key_Right));
  EXPECT_EQ(QApplication::focusWidget(), tiles[1]->retestArea());
  EXPECT_TRUE(tiles[1]->revealed());
  EXPECT_TRUE(press(tiles[1]->retestArea(), Qt::Key_Left));
  EXPECT_EQ(QApplication::focusWidget(), tiles[1]);
  press(tiles[1], Qt::Key_Right);
  EXPECT_TRUE(press(tiles[1]->retestArea(), Qt::Key_Down));
  EXPECT_EQ(QApplication::focusWidget(), tiles[2]);
  press(tiles[2], Qt::Key_Right);
  EXPECT_TRUE(press(tiles[2]->retestArea(), Qt::Key_Up));
  EXPECT_EQ(QApplication::focusWidget(), tiles[1]);
  // Tab skips the retest areas.
  QTest::keyClick(tiles[1], Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), tiles[2]);
}

TEST_F(NodeTileTest, Pictures) {
  for (const QString &lang : {u"en"_s, u"zh"_s, u"ru"_s}) {
    setL(lookupAppLoc(AppLocale(lang)));
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    const NodeTileModel models[] = {
        {.name = QStringLiteral("🇭🇰 香港 01 | IPLC 专线"), .selected = true, .delayMs = 42},
        {.name = QStringLiteral("🇯🇵 Tokyo 东京 02"), .delayMs = 260},
        {.name = QStringLiteral("🇺🇸 United States Los Angeles premium very long node name for testing ellipsis 03"),
         .delayMs = -1},
        {.name = QStringLiteral("🇸🇬 Singapore"), .testing = true},
        {.name = QStringLiteral("Россия Москва"), .selected = true},
        {.name = QStringLiteral("<b>x</b><img src=x>"), .delayMs = 900},
    };
    int i = 0;
    for (const NodeTileModel &m : models) {
      auto *t = new NodeTile(&window);
      t->setOnTap([] {});
      if (i % 2 == 1 || i == 4) t->setOnRetest([] {});
      t->setModel(m);
      column->addWidget(t);
      ++i;
    }
    auto *inert = new NodeTile(&window);
    inert->setModel({.name = QStringLiteral("🇩🇪 Frankfurt (no tap)"), .delayMs = 150});
    column->addWidget(inert);
    for (int width : {340, 560}) {
      window.resize(width, window.sizeHint().height());
      window.show();
      drainEvents();
      shoot(&window, QStringLiteral("node-tiles-%1-%2").arg(width > 400 ? u"wide"_s : u"narrow"_s, lang));
    }
  }
}

}  // namespace
