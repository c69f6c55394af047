// The connect button's keys, busy look, press-in and focus ring, and the
// connect card's height with and without a fill height.
#include "home/connect_button.h"
#include "home/home_cards.h"
#include "home/squeeze.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "ui/seal.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QVBoxLayout>

using namespace quillon;
using namespace Qt::StringLiterals;
using quillon::testkit::drainEvents;
using namespace std::chrono_literals;

namespace {

// Exercises the connect button by sending it keys and clicks and moving time on with advance, then
// reading its state or a rendered pixel. The fixture holds one shown, active window with an idle
// button at (10, 10), 360 by 61, whose action counts into taps. Tests of the connect card build
// their own cards and buttons and leave that one aside.
class ConnectTest : public testkit::KitTest {
 protected:
  ConnectTest() {
    area = QStringLiteral("home");
    setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
    window.resize(420, 200);
    button = new ConnectButton(&window);
    button->setGeometry(10, 10, 360, 61);
    button->setOnTap([this] { ++taps; });
    button->setState(L()->connect(), false);
    window.show();
    // Keyboard focus goes to widgets of the active window, which the focus ring test depends on.
    QApplication::setActiveWindow(&window);
    drainEvents();
  }
  ~ConnectTest() override { setL(nullptr); }

  // Delivers a press and its release straight to the button, whether or not it has focus. As both
  // arrive, a key that acted on each of them would count twice and fail the table below.
  void send(int key, Qt::KeyboardModifiers mods = {}, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, key, mods, QString(), repeat);
    QApplication::sendEvent(button, &e);
    QKeyEvent r(QEvent::KeyRelease, key, mods, QString(), repeat);
    QApplication::sendEvent(button, &r);
  }

  QWidget window;
  // Owned by window as its child, so it is not deleted here.
  ConnectButton *button;
  int taps = 0;
};

// The keypad modifier is ignored, since the keypad's Enter carries it, but Shift, Control, Alt or
// Meta stops the action, also in combination with it.
TEST_F(ConnectTest, ActivationKeysRunTheActionAndModifiedOnesDoNot) {
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    bool repeat;
    int taps;
  } cases[] = {
      {Qt::Key_Return, {}, false, 1},
      {Qt::Key_Enter, Qt::KeypadModifier, false, 1},
      {Qt::Key_Space, {}, false, 1},
      {Qt::Key_Select, {}, false, 1},
      {Qt::Key_Return, {}, true, 1},  // held: every repeat activates
      {Qt::Key_Return, Qt::ShiftModifier, false, 0},
      {Qt::Key_Space, Qt::ControlModifier, false, 0},
      {Qt::Key_Return, Qt::AltModifier, false, 0},
      {Qt::Key_Enter, Qt::KeypadModifier | Qt::MetaModifier, false, 0},
      {Qt::Key_A, {}, false, 0},
  };
  for (const auto &c : cases) {
    const int before = taps;
    send(c.key, c.mods, c.repeat);
    EXPECT_EQ(taps - before, c.taps) << c.key << " " << c.mods;
    // Outlasts the brief press-in, so a row does not start inside the one before.
    advance(200ms);
  }
}

TEST_F(ConnectTest, KeyboardPressesInBrieflyButNotWhileBusy) {
  send(Qt::Key_Return);
  // The release has been sent already, so the press-in runs on time and not on the key being held;
  // it is over after 110 ms.
  EXPECT_TRUE(button->pressing());
  advance(110ms);
  EXPECT_FALSE(button->pressing());
  EXPECT_EQ(taps, 1);

  button->setState(L()->homeBtnConnecting(), true);
  advance(300ms);
  EXPECT_EQ(button->busyLook(), 1);
  send(Qt::Key_Space);
  EXPECT_FALSE(button->pressing());
  EXPECT_EQ(button->scale(), 1);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(taps, 3);  // busy still runs the action, on keys and clicks
  EXPECT_TRUE(button->isEnabled());
  // The flat soft accent fill, no gradient.
  const QImage img = picture(&window);
  // The point is 20 px in from the button's left edge and 30 px down.
  EXPECT_EQ(at(img, QPointF(30, 40)), kAccentSoft());
}

TEST_F(ConnectTest, FocusRingOnlyForKeyboardFocus) {
  QTest::mouseClick(button, Qt::LeftButton);
  advance(300ms);
  EXPECT_FALSE(button->focusHighlight());
  // Focus the toolkit hands on after a click (the focused control went away)
  // comes with a Tab reason, but no key was pressed: no ring.
  button->clearFocus();
  button->setFocus(Qt::TabFocusReason);
  advance(300ms);
  EXPECT_FALSE(button->focusHighlight());
  button->clearFocus();
  QTest::keyClick(&window, Qt::Key_Tab);
  ASSERT_TRUE(button->hasFocus());
  advance(300ms);
  EXPECT_TRUE(button->focusHighlight());
  EXPECT_EQ(button->ringLook(), 1);
  const QImage ring = picture(&window);
  // Probes the middle of the top edge, 1.25 px inside the button.
  EXPECT_EQ(at(ring, QPointF(10 + 180, 10 + 1.25)), kAccent());
}

TEST_F(ConnectTest, TitleCrossFadesAndIsAnnounced) {
  ConnectCard card(new ConnectButton(), {});
  card.setModel({.title = u"Disconnected"_s, .subtitle = u"x"_s});
  EXPECT_FALSE(card.titleFading());  // the first title shows at once
  card.setModel({.title = u"Connecting"_s, .status = u"connecting"_s, .subtitle = u"y"_s});
  EXPECT_TRUE(card.titleFading());
  // The accessible name takes the new title at once, while the old one is still fading out.
  EXPECT_EQ(card.titleView()->accessibleName(), u"Connecting"_s);
  EXPECT_EQ(card.seal()->status(), u"connecting"_s);
  advance(300ms);
  EXPECT_FALSE(card.titleFading());
}

TEST_F(ConnectTest, ReducedMotionChangesAtOnce) {
  // Has to come before the actions. The checks then repeat those of the animated tests without
  // advancing time, so the end state must be there immediately.
  desktop.setAnimationsDisabled(true);
  drainEvents();
  send(Qt::Key_Return);
  EXPECT_FALSE(button->pressing());
  EXPECT_EQ(button->scale(), 1);
  button->setState(L()->homeBtnConnecting(), true);
  EXPECT_EQ(button->busyLook(), 1);

  ConnectCard card(new ConnectButton(), {});
  card.setModel({.title = u"Disconnected"_s, .subtitle = u"x"_s});
  card.setModel({.title = u"Connecting"_s, .subtitle = u"x"_s});
  EXPECT_FALSE(card.titleFading());
  EXPECT_EQ(card.titleView()->accessibleName(), QStringLiteral("Connecting"));
}

// Packed, the card has 18 px above the seal, 14 between button and row, and 16 below the row.
// Given 90 px more than it needs, it adds 90 / 3 = 30 to these gaps, so the seal moves to 48 and
// the row sits 44 below the button.
TEST_F(ConnectTest, CardPacksFromTheTopOrSpreadsOverItsFillHeight) {
  auto *row = new QWidget();
  row->setFixedHeight(40);
  auto *card = new ConnectCard(new ConnectButton(), {row}, &window);
  card->setModel({.title = u"Disconnected"_s, .status = u"disconnected"_s, .subtitle = u"One tap"_s});
  const int natural = card->sizeHint().height();
  card->setGeometry(0, 0, 400, natural);
  // A child added to a window that is already visible stays hidden until it is shown itself.
  card->show();
  drainEvents();
  auto *seal = card->seal();
  const int sealTop = seal->mapTo(card, QPoint()).y();
  EXPECT_EQ(sealTop, 18);
  const int rowBottom = row->mapTo(card, QPoint(0, row->height())).y();
  EXPECT_EQ(natural - rowBottom, 16);
  const int gap = row->mapTo(card, QPoint()).y() - card->button()->mapTo(card, QPoint(0, card->button()->height())).y();
  EXPECT_EQ(gap, 14);

  card->setModel({.title = u"Disconnected"_s,
                  .status = u"disconnected"_s,
                  .subtitle = u"One tap"_s,
                  .fillHeight = qreal(natural + 90)});
  card->setGeometry(0, 0, 400, natural + 90);
  drainEvents();
  // 90 px free, spread in three: above the block, between it and the row, below.
  EXPECT_EQ(seal->mapTo(card, QPoint()).y(), 18 + 30);
  EXPECT_EQ(row->mapTo(card, QPoint()).y() - card->button()->mapTo(card, QPoint(0, card->button()->height())).y(),
            14 + 30);
  // The fill height is also a minimum, so a layout cannot squeeze the card below it.
  EXPECT_GE(card->minimumHeight(), natural + 90);

  // No extra rows: nothing follows the button.
  ConnectCard bare(new ConnectButton(), {});
  bare.setModel({.title = u"Disconnected"_s, .subtitle = u"One tap"_s});
  bare.resize(400, bare.sizeHint().height());
  bare.show();
  drainEvents();
  // Only the bottom margin follows the button; the 14 px gap exists only where there is a row to
  // separate.
  EXPECT_EQ(bare.height() - bare.button()->mapTo(&bare, QPoint(0, bare.button()->height())).y(), 16);
  EXPECT_TRUE(bare.scope()->gaps().isEmpty());
}

}  // namespace
