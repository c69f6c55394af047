// The page turn switcher's phases in virtual time, with an injectable
// snapshot: same key, quick changes, reduced motion, the test harness, a
// failing snapshot, turn lengths by width, reverse turns and removal.
#include "kit_fixture.h"
#include "ui/page_turn.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>

using namespace quillon;
using namespace quillon::testkit;
using Phase = PageTurnSwitcher::Phase;

namespace {

// Takes a PageTurnSwitcher through page changes in virtual time and checks its phase, the pages it
// holds and the images it keeps at each step. The fixture shows page "a" at 800 by 500 and
// installs a snapshot function that counts its calls, can be told to fail, and keeps a copy of
// each image it makes. A typical test sets a page, calls drainEvents so that the snapshots run,
// then moves the clock with advance. Log text goes to a static list, where the failure test reads
// it.
class PageTurnTest : public KitTest {
 protected:
  PageTurnTest() {
    // The override comes first: with the harness reported as on, a page change swaps the child at
    // once and no turn would start.
    PageTurnSwitcher::setInTestForTesting(false);
    previousHandler_ = qInstallMessageHandler(&PageTurnTest::capture);
    switcher = std::make_unique<PageTurnSwitcher>();
    switcher->resize(800, 500);
    switcher->setSnapshot([this](QWidget *page, qreal ratio) {
      ++shots;
      // The count drops by one per call, so 1 fails the first snapshot of a change and lets the
      // second through. A failed call raises shots but adds nothing to made.
      if (failNext > 0) {
        --failNext;
        return PageTurnSwitcher::Shot{{}, QStringLiteral("no surface")};
      }
      PageTurnSwitcher::Shot shot = PageTurnSwitcher::renderPage(page, ratio);
      // QImage shares its pixels between copies. This copy stays undetached while the switcher
      // holds the same image, so isDetached() turning true shows that the switcher has let go.
      made << shot.image;
      return shot;
    });
    switcher->setPage(QStringLiteral("a"), new QLabel(QStringLiteral("A")));
    switcher->show();
    drainEvents();
  }
  ~PageTurnTest() override {
    // The switcher goes before the rest of the fixture because its snapshot function captures
    // this, and while capture is still installed, so that anything it prints on the way out is
    // collected too.
    switcher.reset();
    qInstallMessageHandler(previousHandler_);
    PageTurnSwitcher::setInTestForTesting(std::nullopt);
    debug.clear();
  }

  // Qt takes a plain function pointer here, hence a static method and a static list. Messages of
  // every type are kept, so an unrelated warning would also change debug.size().
  static void capture(QtMsgType, const QMessageLogContext &, const QString &text) { debug << text; }

  std::unique_ptr<PageTurnSwitcher> switcher;
  int shots = 0;
  int failNext = 0;
  QList<QImage> made;
  static inline QStringList debug;

 private:
  QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(PageTurnTest, TheSameKeySwapsTheChildWithoutAChange) {
  // A QPointer becomes null when its widget is destroyed. It is read after drainEvents, which
  // leaves room for a deferred delete.
  QPointer<QWidget> first = switcher->currentPage();
  auto *second = new QLabel(QStringLiteral("A2"));
  switcher->setPage(QStringLiteral("a"), second);
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_EQ(switcher->currentPage(), second);
  drainEvents();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(shots, 0);
}

TEST_F(PageTurnTest, AWideTurnCapturesThenTurnsFor640ms) {
  QPointer<QWidget> oldPage = switcher->currentPage();
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  EXPECT_EQ(switcher->phase(), Phase::capture);
  EXPECT_EQ(switcher->oldPage(), oldPage.data());
  drainEvents();  // the frame, then the snapshots
  // One snapshot of the old page and one of the new.
  EXPECT_EQ(shots, 2);
  EXPECT_EQ(switcher->phase(), Phase::turning);
  EXPECT_TRUE(switcher->holdsImages());
  EXPECT_EQ(switcher->oldPage(), nullptr);
  EXPECT_EQ(switcher->turnDuration(), Millis(640));
  EXPECT_EQ(made[0].devicePixelRatio(), Motion::snapshotRatio(switcher->devicePixelRatioF()));

  // Input is blocked: a click lands on the blocker, not the page.
  QWidget *hit = switcher->childAt(400, 250);
  EXPECT_NE(hit, switcher->currentPage());

  // 600 of 640 ms is about 94% of the time; the next 60 ms pass the end at 660.
  advance(Millis(600));
  EXPECT_EQ(switcher->phase(), Phase::turning);
  EXPECT_GT(switcher->turnValue(), 0.9);
  advance(Millis(60));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_FALSE(switcher->holdsImages());
  for (QImage &img : made) EXPECT_TRUE(img.isDetached());  // released
  drainEvents();
  EXPECT_TRUE(oldPage.isNull());
  EXPECT_EQ(switcher->childAt(400, 250), switcher->currentPage());
}

TEST_F(PageTurnTest, ANarrowTurnTakes540msAndAReverseStartsTurned) {
  switcher->resize(700, 500);
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")), /*forward*/ false);
  drainEvents();
  ASSERT_EQ(switcher->phase(), Phase::turning);
  EXPECT_EQ(switcher->turnDuration(), Millis(540));
  // A reverse turn runs its value from 1 down to 0, where a forward one rises towards 1.
  EXPECT_EQ(switcher->turnValue(), 1);  // the old page fully shown
  advance(Millis(300));
  const qreal midway = switcher->turnValue();
  EXPECT_GT(midway, 0);
  EXPECT_LT(midway, 1);
  // 300 + 240 is exactly 540, so the turn must be over at its full length and not one tick later.
  advance(Millis(240));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_EQ(switcher->turnValue(), 0);  // the new page flat
}

TEST_F(PageTurnTest, TwoQuickChangesEndTheFirstAtOnce) {
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  drainEvents();
  ASSERT_EQ(switcher->phase(), Phase::turning);
  QPointer<QWidget> shownB = switcher->currentPage();
  advance(Millis(100));
  switcher->setPage(QStringLiteral("c"), new QLabel(QStringLiteral("C")));
  // The first change's images are gone; the second starts from B.
  EXPECT_EQ(switcher->phase(), Phase::capture);
  EXPECT_EQ(switcher->oldPage(), shownB.data());
  drainEvents();
  EXPECT_EQ(switcher->phase(), Phase::turning);
  advance(Millis(640));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_EQ(switcher->key(), QStringLiteral("c"));

  // A change during capture also ends it first.
  switcher->setPage(QStringLiteral("d"), new QLabel(QStringLiteral("D")));
  switcher->setPage(QStringLiteral("e"), new QLabel(QStringLiteral("E")));
  drainEvents();
  EXPECT_EQ(switcher->phase(), Phase::turning);
  // Two each for b, c and e; d was replaced before its capture ran and adds none.
  EXPECT_EQ(shots, 6);  // the stale capture never ran
}

TEST_F(PageTurnTest, ReducedMotionCrossFadesFor220ms) {
  desktop.setAnimationsDisabled(true);
  QPointer<QWidget> a = switcher->currentPage();
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  // There is no capture phase here: the fade begins inside setPage and keeps the old widget
  // itself, which is why shots stays at 0.
  EXPECT_EQ(switcher->phase(), Phase::fading);
  EXPECT_EQ(switcher->oldPage(), a.data());
  EXPECT_TRUE(switcher->busy());
  EXPECT_NE(switcher->childAt(400, 250), switcher->currentPage());
  advance(Millis(110));
  EXPECT_GT(switcher->fadeOut(), 0);
  EXPECT_LT(switcher->fadeOut(), 0.5);  // ease-out: more than half gone
  advance(Millis(110));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  drainEvents();
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(shots, 0);
}

TEST_F(PageTurnTest, UnderTheHarnessTheChildSwapsAtOnce) {
  PageTurnSwitcher::setInTestForTesting(true);
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_FALSE(switcher->busy());
  EXPECT_EQ(switcher->oldPage(), nullptr);
  EXPECT_EQ(shots, 0);
}

TEST_F(PageTurnTest, AFailedSnapshotFadesAndReleasesTheOtherImage) {
  failNext = 1;  // the old page's render fails, the new one's succeeds
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  drainEvents();
  EXPECT_EQ(switcher->phase(), Phase::fading);
  // One missing image is enough to give up the turn, and the good image is dropped with it.
  EXPECT_FALSE(switcher->holdsImages());
  ASSERT_EQ(made.size(), 1);
  EXPECT_TRUE(made[0].isDetached());
  ASSERT_EQ(debug.size(), 1);
  EXPECT_EQ(debug[0], QStringLiteral("翻页拍照失败,退成淡入淡出: no surface"));
  advance(PageTurnSwitcher::kFade);
  EXPECT_EQ(switcher->phase(), Phase::idle);

  // Both failing: two prints, still a fade.
  debug.clear();
  failNext = 2;
  switcher->setPage(QStringLiteral("c"), new QLabel(QStringLiteral("C")));
  drainEvents();
  EXPECT_EQ(debug.size(), 2);
  EXPECT_EQ(switcher->phase(), Phase::fading);
}

TEST_F(PageTurnTest, RemovalDuringATurnReleasesTheImages) {
  int phases = 0;
  switcher->setPage(QStringLiteral("b"), new QLabel(QStringLiteral("B")));
  drainEvents();
  ASSERT_EQ(switcher->phase(), Phase::turning);
  // Connected after the turn has begun, so the changes into capture and turning are not counted
  // and any later one would show.
  QObject::connect(switcher.get(), &PageTurnSwitcher::phaseChanged, [&] { ++phases; });
  advance(Millis(100));
  switcher.reset();
  for (QImage &img : made) EXPECT_TRUE(img.isDetached());
  advance(Millis(1000));
  drainEvents();
  EXPECT_EQ(phases, 0);  // no finish ran
}

TEST_F(PageTurnTest, RealSnapshotsOfShownPages) {
  // An empty function puts the built-in renderer back, so shots and made no longer record
  // anything.
  switcher->setSnapshot({});  // the real renderer
  auto *b = new QLabel(QStringLiteral("B"));
  b->setStyleSheet(QStringLiteral("background: #123456"));
  b->setAutoFillBackground(true);
  switcher->setPage(QStringLiteral("b"), b);
  drainEvents();
  EXPECT_EQ(switcher->phase(), Phase::turning);
  // The new page was laid out and painted before its snapshot: the lifted
  // corner shows it.
  advance(Millis(200));
  const QImage frame = picture(switcher.get());
  EXPECT_EQ(at(frame, QPointF(795, 495)), QColor(0x12, 0x34, 0x56));
  EXPECT_NE(at(frame, QPointF(405, 5)), QColor(0x12, 0x34, 0x56));  // still the old page
  // 200 + 440 makes up the full 640 ms of a wide turn.
  advance(Millis(440));
  EXPECT_EQ(switcher->phase(), Phase::idle);
  EXPECT_EQ(b->size(), switcher->size());
}

}  // namespace
