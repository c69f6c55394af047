// The reduce-motion rule, the staggered entrance, press feedback and the
// shell's bottom-bar marker.
#include "kit_fixture.h"

#include "core/host_methods.h"
#include "ui/animation.h"
#include "ui/shell_chrome.h"
#include "ui/surface_effect.h"

#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::FakeAnswer;
using testkit::KitTest;

// Checks motion first as plain arithmetic (the entrance curve, the press scale) and then on live
// widgets, where the same numbers show up as a SurfaceEffect's opacity, offset and scale. The
// widget tests run on the fixture's virtual clock: a test starts an animation or a press, calls
// advance() and reads the effect. Reduced motion comes from two sources, the host's answer fetched
// by Motion::refresh() and the fixture's desktop, and either one is enough. A refresh has to
// finish before the animation that should obey it starts. The last test needs no clock and looks
// up markers along a parent chain.
class MotionTest : public KitTest {};

TEST(PaperDropTest, ProgressIsStaggeredByIndexAndClamped) {
  // Sweeps the whole entrance in steps of one hundredth. Indexes are held to 0..5, so card 9 moves
  // exactly with card 5, and -3 with 0.
  for (int step = 0; step <= 100; ++step) {
    const qreal e = step / 100.0;
    EXPECT_EQ(paperDropProgress(9, e), paperDropProgress(5, e)) << e;
    EXPECT_EQ(paperDropProgress(-3, e), paperDropProgress(0, e)) << e;
  }
  // Index 5 waits 300 ms of the 720 ms entrance; index 0 moves at once.
  EXPECT_EQ(paperDropProgress(5, 300.0 / 720), 0);
  // Each index adds 60 ms of waiting, 5 * 60 = 300, so at 320 ms the last card is 20 ms into its
  // own drop.
  EXPECT_GT(paperDropProgress(5, 320.0 / 720), 0);
  EXPECT_GT(paperDropProgress(-1, 10.0 / 720), 0);
  // Each card takes 420 ms; the curve passes 1 before it settles.
  EXPECT_EQ(paperDropProgress(0, 420.0 / 720), 1);
  EXPECT_GT(paperDropProgress(0, 380.0 / 720), 1);
  EXPECT_EQ(paperDropProgress(1, 60.0 / 720), 0);
  // Reduced motion or a finished entrance: at rest.
  EXPECT_EQ(PaperDrop::tFor(3, 0.1, true), 1);
  // The last argument is the reduce flag. Without it a card still rests at 1 once the entrance
  // itself has reached 1.
  EXPECT_EQ(PaperDrop::tFor(3, 1.0, false), 1);
  EXPECT_EQ(PaperDrop::tFor(3, 0.0, false), 0);
}

TEST(PressShrinkTest, ALongestSideShrinksBySixPixels) {
  // The longest side sets one factor for both axes: (200 - 6) / 200 = 0.97, which takes the height
  // from 50 to 48.5.
  EXPECT_DOUBLE_EQ(RenderPressShrink::scale(QSizeF(200, 50), 1) * 200, 194);
  EXPECT_DOUBLE_EQ(RenderPressShrink::scale(QSizeF(200, 50), 1) * 50, 48.5);
  EXPECT_DOUBLE_EQ(RenderPressShrink::scale(QSizeF(50, 200), 0.5), 1 - 3.0 / 200);
  // Six pixels off a side of 6 would leave nothing, so a box this small is not scaled.
  EXPECT_EQ(RenderPressShrink::scale(QSizeF(6, 4), 1), 1);
  EXPECT_EQ(RenderPressShrink::scale(QSizeF(200, 50), 0), 1);
  const QTransform t = RenderPressShrink::transform(QSizeF(200, 50), 1);
  EXPECT_EQ(t.map(QPointF(100, 25)), QPointF(100, 25));  // about the centre
  // The corner lies (100, 25) from the centre and moves in by 3 percent of that, 3 and 0.75.
  EXPECT_EQ(t.map(QPointF(0, 0)), QPointF(3, 0.75));
}

TEST_F(MotionTest, CardsDropIntoPlaceWithThePageEntrance) {
  QWidget page;
  page.resize(300, 300);
  // The animation starts at its end value 1, so the page counts as already entered.
  auto *entrance = new KitAnimation(&page, Motion::pageEntrance, 1);
  // The cards are never handed the animation. They get it through this object on their parent
  // page.
  new PageEntrance(&page, entrance);
  auto *first = new QWidget(&page);
  auto *fifth = new QWidget(&page);
  new PaperDrop(first, 0);
  new PaperDrop(fifth, 5);
  page.show();
  EXPECT_EQ(SurfaceEffect::find(first), nullptr);  // complete entrance: nothing to do

  entrance->forward(0);
  drainEvents();
  ASSERT_NE(SurfaceEffect::find(first), nullptr);
  EXPECT_EQ(SurfaceEffect::find(first)->opacity(), 0);
  EXPECT_EQ(SurfaceEffect::find(first)->offset(), QPointF(0, -10));
  // At 200 ms card 0 is nearly halfway through its 420 ms, while card 5 waits until 300 ms.
  advance(Millis(200));
  EXPECT_GT(SurfaceEffect::find(first)->opacity(), 0.5);
  EXPECT_EQ(SurfaceEffect::find(fifth)->opacity(), 0);  // still waiting for its turn
  // This makes 800 ms in all, past the 720 ms at which the last card lands.
  advance(Millis(600));
  EXPECT_TRUE(SurfaceEffect::find(first)->atRest());
  EXPECT_TRUE(SurfaceEffect::find(fifth)->atRest());

  // With reduced motion a new entrance shows the cards at rest at once.
  host.on(host::kMenubarChannel, host::menubar::reduceMotion, FakeAnswer::value(true));
  run(Motion::refresh());
  // The clock does not move after this restart. With full motion the cards would be back at
  // opacity 0, as in the first run above.
  entrance->forward(0);
  drainEvents();
  EXPECT_TRUE(SurfaceEffect::find(first)->atRest());
  EXPECT_TRUE(SurfaceEffect::find(fifth)->atRest());
}

TEST_F(MotionTest, PressingShrinksOnlyWhileActive) {
  // This local widget hides the fixture's fake host of the same name for the rest of the test.
  QWidget host;
  host.resize(300, 100);
  auto *button = new QWidget(&host);
  button->setGeometry(10, 10, 200, 50);
  auto *press = new PressDown(button);
  host.show();
  // Looks the effect up on every call and counts a missing one as unscaled, since a widget may
  // have none.
  const auto scale = [button] {
    const SurfaceEffect *e = SurfaceEffect::find(button);
    return e != nullptr ? e->scale() : 1.0;
  };

  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_TRUE(press->pressed());
  advance(PressDown::kIn);
  EXPECT_DOUBLE_EQ(scale(), 0.97);
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(20, 20));
  // Stops partway through the release, so the scale must lie strictly between pressed and rest.
  advance(Millis(90));
  EXPECT_GT(scale(), 0.97);
  EXPECT_LT(scale(), 1.0);
  advance(PressDown::kOut);
  EXPECT_EQ(scale(), 1.0);

  press->setEnabled(false);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_FALSE(press->pressed());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(20, 20));

  press->setEnabled(true);
  desktop.setAnimationsDisabled(true);  // the desktop asks for less motion
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(20, 20));
  // Waiting the full press time shows that the shrink is left out, not merely late.
  advance(PressDown::kIn);
  EXPECT_FALSE(press->pressed());
  EXPECT_EQ(scale(), 1.0);
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(20, 20));
}

TEST_F(MotionTest, TheHostFlagIsAskedAndKeptWhenTheHostFails) {
  QWidget view;
  EXPECT_FALSE(Motion::reduceOf(&view));
  host.once(host::kMenubarChannel, host::menubar::reduceMotion, FakeAnswer::value(true));
  run(Motion::refresh());
  EXPECT_TRUE(Motion::reduceOf(&view));
  // A failed or unimplemented call must not overwrite the true fetched before it.
  for (const FakeAnswer &failing : {FakeAnswer::error(QStringLiteral("boom")), FakeAnswer::notImplemented()}) {
    host.once(host::kMenubarChannel, host::menubar::reduceMotion, failing);
    run(Motion::refresh());
    EXPECT_TRUE(Motion::nativeReduce().value());
  }
  host.once(host::kMenubarChannel, host::menubar::reduceMotion, FakeAnswer::value());  // no answer: false
  run(Motion::refresh());
  EXPECT_FALSE(Motion::reduceOf(&view));
  // The host's last answer was false, so the desktop alone turns reduction on here.
  desktop.setAnimationsDisabled(true);
  EXPECT_TRUE(Motion::reduceOf(&view));
  EXPECT_EQ(Motion::snapshotRatio(2.0), 2.0);
}

TEST(ShellChromeTest, TheNearestMarkerDecidesAndNoneMeansABottomBar) {
  QWidget shell;
  auto *page = new QWidget(&shell);
  auto *view = new QWidget(page);
  EXPECT_TRUE(ShellChrome::hasBottomNavOf(view));
  auto *chrome = new ShellChrome(&shell, false);
  EXPECT_FALSE(ShellChrome::hasBottomNavOf(view));
  // A marker closer to the view overrides the shell's, but the shell itself looks only at its own
  // level and upwards, so it still reads false.
  new ShellChrome(page, true);
  EXPECT_TRUE(ShellChrome::hasBottomNavOf(view));
  EXPECT_FALSE(ShellChrome::hasBottomNavOf(&shell));
  chrome->setBottomBar(true);
  EXPECT_TRUE(ShellChrome::hasBottomNavOf(&shell));
}

}  // namespace
}  // namespace quillon
