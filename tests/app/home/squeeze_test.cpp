// The squeeze gaps as pure rules, one scope in a widget tree, and the bottom overhang.
#include "home/squeeze.h"
#include "kit_fixture.h"

#include <QVBoxLayout>

using namespace quillon;
using namespace Qt::StringLiterals;
using quillon::testkit::drainEvents;

namespace {

// Drives the gap-squeezing rules first as plain arithmetic and then through real widgets laid out
// in the event loop. The fraction is the overflow divided by the slack, held between 0 and the
// cap; each gap then moves that share of the way from its natural height to its minimum. The
// widget tests build a column, let the layout run with drainEvents, and compare pixel heights with
// the same sums.
TEST(SqueezeRules, FractionShrinksGapsJustEnoughUpToTheCap) {
  const struct {
    qreal natural;
    std::optional<qreal> maxAvailable;
    qreal minAvailable;
    qreal slack;
    qreal cap;
    qreal fraction;
  } cases[] = {
      {100, 120, 0, 12, 1, 0},          // fits: nothing shrinks
      {112, 100, 0, 12, 1, 1},          // 12 px over, slack 12
      {112, 100, 0, 12, 0.5, 0.5},      // capped: 6 px still overflow
      {106, 100, 0, 12, 1, 0.5},        // half the slack is enough
      {112, 100, 0, 12, 1.5, 1},        // a cap above 1 acts as 1
      {112, 100, 0, 12, -0.2, 0},       // below 0 as 0
      {112, 100, 0, 0, 1, 0},           // no slack
      {112, std::nullopt, 0, 12, 0.7, 0.7},  // unbounded: the minimum (0) is the room
      {50, std::nullopt, 60, 12, 1, 0},
  };
  for (const auto &c : cases) {
    // With 106 natural in 100 the overflow is 6, and 6 of 12 slack gives 0.5. Without a maximum
    // the room is minAvailable, so 50 in 60 still shrinks nothing.
    EXPECT_DOUBLE_EQ(squeezeFraction(c.natural, c.maxAvailable, c.minAvailable, c.slack, c.cap), c.fraction)
        << c.natural << " " << c.cap;
  }
  EXPECT_DOUBLE_EQ(squeezedGap(14, 8, 1), 8);
  // Halfway from 14 to 8 is 11.
  EXPECT_DOUBLE_EQ(squeezedGap(14, 8, 0.5), 11);
  EXPECT_DOUBLE_EQ(squeezedGap(14, 8, 0), 14);
  EXPECT_DOUBLE_EQ(overhangHeight(20, 24), 0);
  EXPECT_DOUBLE_EQ(overhangHeight(40, -5), 40);
  // Of 40 px, 24 hang over and 16 are left; an overhang larger than the line gives 0, not a
  // negative height.
  EXPECT_DOUBLE_EQ(overhangHeight(40, 24), 16);
}

class SqueezeWidgets : public testkit::KitTest {};

QWidget *block(int h) {
  auto *w = new QWidget();
  w->setFixedHeight(h);
  return w;
}

TEST_F(SqueezeWidgets, ScopeSqueezesItsOwnGapsAndNotANestedScopes) {
  // 50 + 14 + 30 + 14 + (inner: 10 + gap 20/10) = 138 natural; room 126.
  auto *column = new QWidget();
  auto *l = new QVBoxLayout(column);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(block(50));
  auto *g1 = new SqueezeGap(14, 8);
  l->addWidget(g1);
  l->addWidget(block(30));
  auto *g2 = new SqueezeGap(14, 8);
  l->addWidget(g2);
  auto *innerColumn = new QWidget();
  auto *il = new QVBoxLayout(innerColumn);
  il->setContentsMargins(0, 0, 0, 0);
  il->setSpacing(0);
  il->addWidget(block(10));
  auto *inner = new SqueezeGap(20, 10);
  il->addWidget(inner);
  auto *innerScope = new SqueezeScope(innerColumn, 0);
  l->addWidget(innerScope);
  // Nested gaps count at their natural 20 in the 138, but they add nothing to this scope's slack,
  // which is 6 + 6 = 12.
  SqueezeScope scope(column, 1);
  auto *outside = new SqueezeGap(9, 1);  // no scope above it

  EXPECT_EQ(scope.gaps(), (QList<SqueezeGap *>{g1, g2}));
  EXPECT_EQ(innerScope->gaps(), (QList<SqueezeGap *>{inner}));
  EXPECT_EQ(scope.naturalHeight(), 138);
  // 138 - 126 = 12 px over, exactly the slack, so both gaps go down to 8.
  scope.setGeometry(0, 0, 200, 126);
  scope.show();
  drainEvents();
  EXPECT_DOUBLE_EQ(scope.squeeze(), 1);
  EXPECT_EQ(g1->height(), 8);
  EXPECT_EQ(g2->height(), 8);
  EXPECT_EQ(inner->height(), 20);  // the inner scope's cap is 0
  EXPECT_EQ(innerScope->y(), 50 + 8 + 30 + 8);

  scope.setMaxSqueeze(0.5);
  // 11 px over would ask for 11/12, but the cap stops at 0.5: each gap gives up 3 of its 6 px.
  scope.setGeometry(0, 0, 200, 127);
  drainEvents();
  EXPECT_DOUBLE_EQ(scope.squeeze(), 0.5);
  EXPECT_EQ(g1->height(), 11);
  scope.setGeometry(0, 0, 200, 400);
  drainEvents();
  EXPECT_DOUBLE_EQ(scope.squeeze(), 0);
  EXPECT_EQ(g1->height(), 14);
  // Hints report the height at the cap.
  EXPECT_EQ(scope.sizeHint().height(), 138 - 6);
  EXPECT_EQ(outside->effectiveHeight(), 9);
  // It was never put in a layout or given a parent, so the test frees it.
  delete outside;
}

TEST_F(SqueezeWidgets, OverhangReachesIntoWhatFollowsTheBox) {
  QWidget page;
  auto *l = new QVBoxLayout(&page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(block(100));
  auto *line = block(40);
  auto *box = new BottomOverhang(line, 24);
  l->addWidget(box);
  l->addStretch(1);
  page.resize(200, 300);
  page.show();
  drainEvents();
  EXPECT_EQ(box->height(), 16);
  // The line is a child of the page, not of the box; a 16 px parent would clip its lower 24 px.
  EXPECT_EQ(line->parentWidget(), &page);
  EXPECT_EQ(line->geometry(), QRect(0, 100, 200, 40));
  // A negative overhang counts as 0, so the box takes the line's full 40 px.
  box->setOverhang(-5);
  drainEvents();
  EXPECT_EQ(box->height(), 40);
  auto *small = new BottomOverhang(block(20), 24, &page);
  EXPECT_EQ(small->sizeHint().height(), 0);
}

}  // namespace
