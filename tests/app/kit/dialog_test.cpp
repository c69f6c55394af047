// Dialogs, the busy dialog and sheets on the window's overlay navigator.
#include "kit_fixture.h"

#include "ui/bottom_sheet.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

// Stores a task's answer where the test can see it. The outer optional tells whether the task has
// finished, the inner one whether the route gave an answer, so "still open" and "dismissed" stay
// apart. The variable behind out must live until the task ends.
template <typename T>
QCoro::Task<> collect(QCoro::Task<std::optional<T>> task, std::optional<std::optional<T>> *out) {
  *out = co_await task;
}

// The same for a busy job, whose task gives a plain value or throws. On an exception only error is
// set and out keeps what it held, so tests reset both between jobs where they matter.
template <typename T>
QCoro::Task<> collectBusy(QCoro::Task<T> task, std::optional<T> *out, QString *error) {
  try {
    *out = co_await task;
  } catch (const std::exception &e) {
    *error = QString::fromUtf8(e.what());
  }
}

// Each test opens a route with spawn(collect(...)), lets drainEvents() build and place it, acts on
// it by key, click or handle, and drains again before reading the answer. The window, its overlay
// navigator and the handle of the dialog built last are shared by the helpers. Timed parts move
// only through advance(), so their lengths are exact.
class DialogTest : public KitTest {
 protected:
  DialogTest() {
    // The geometry checks below count with this size, for example (800 - 420) / 2 for a dialog's
    // left edge.
    window.resize(800, 600);
    window.show();
  }

  // A dialog with a title, a body and two actions closing it with 0 and 1.
  std::function<QWidget *(RouteHandle<int>)> twoActions(const QString &title = QStringLiteral("标题")) {
    // The builder stores its handle in the fixture, so a test can close the dialog without a
    // button. A second dialog overwrites it, and a test with two open has to copy the first
    // handle. The buttons capture h by value because the parameter is gone by the time they are
    // clicked.
    return [this, title](RouteHandle<int> h) {
      handle = h;
      return new GlassDialog(title, GlassDialog::text(QStringLiteral("正文")),
                             {new GlassDialogAction(QStringLiteral("取消"), [h] { h.close(0); }),
                              new GlassDialogAction(QStringLiteral("好"), [h] { h.close(1); }, {.primary = true})});
    };
  }
  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  // Null when there is no navigator, no route, or a top route that is not a GlassDialog, so one
  // ASSERT_NE in a test covers all three.
  GlassDialog *topDialog() {
    OverlayRoute *r = nav() ? nav()->top() : nullptr;
    return r ? qobject_cast<GlassDialog *>(r->content()) : nullptr;
  }
  // Keys go to the widget with the focus, as from a real keyboard, and to the window when nothing
  // has it.
  void key(int k) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key(k)); }

  QWidget window;
  RouteHandle<int> handle;
};

TEST_F(DialogTest, ADialogAnswersItsActionOrNoneWhenDismissed) {
  std::optional<std::optional<int>> result;
  spawn(collect(showGlassDialog<int>(&window, twoActions()), &result));
  drainEvents();
  ASSERT_NE(topDialog(), nullptr);
  auto actions = topDialog()->findChildren<GlassDialogAction *>();
  // Checked before indexing. The second action is the one that closes with 1.
  ASSERT_EQ(actions.size(), 2);
  QTest::mouseClick(actions[1], Qt::LeftButton);
  drainEvents();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<int>(1));

  // Escape and a tap on the scrim dismiss a dismissible dialog.
  result.reset();
  spawn(collect(showGlassDialog<int>(&window, twoActions()), &result));
  drainEvents();
  key(Qt::Key_Escape);
  drainEvents();
  ASSERT_TRUE(result.has_value());
  // The outer optional was checked first, so this means finished without an answer, not still
  // waiting.
  EXPECT_EQ(*result, std::nullopt);

  result.reset();
  spawn(collect(showGlassDialog<int>(&window, twoActions()), &result));
  drainEvents();
  // The click goes to the route itself. The dialog is 420 wide and centred in 800, so it starts at
  // x = 190 and (5, 5) is on the scrim.
  QTest::mouseClick(nav()->top(), Qt::LeftButton, {}, QPoint(5, 5));
  drainEvents();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(nav()->isVisible());  // nothing left over the window

  // Without barrier dismissal only the buttons close it.
  result.reset();
  // The false turns barrier dismissal off, and the check below shows that this covers Escape as
  // well as the scrim.
  spawn(collect(showGlassDialog<int>(&window, twoActions(), false), &result));
  drainEvents();
  key(Qt::Key_Escape);
  QTest::mouseClick(nav()->top(), Qt::LeftButton, {}, QPoint(5, 5));
  drainEvents();
  EXPECT_FALSE(result.has_value());
  // Closed through the handle, so the task finishes while result, which it writes to, still
  // exists.
  handle.close(0);
  drainEvents();
  EXPECT_EQ(*result, std::optional<int>(0));
}

TEST_F(DialogTest, PaddingsAndTheWidthCapComeOutInTheGeometry) {
  struct Case {
    bool title;
    bool actions;
    int top;
    int bottom;
  };
  // The gap above the body is 12 below a title and 20 without one; the gap below it is 4 above
  // actions and 20 without them. The four rows cover each combination.
  for (const Case &c :
       {Case{true, true, 12, 4}, Case{false, true, 20, 4}, Case{true, false, 12, 20}, Case{false, false, 20, 20}}) {
    std::optional<std::optional<int>> result;
    // Made outside the builder so the test can measure it afterwards. Each round needs a new one,
    // since the dialog of the round before has taken the old one.
    auto *body = new TextView(QStringLiteral("正文"), TextStyle{14});
    spawn(collect(showGlassDialog<int>(&window,
                                       [&](RouteHandle<int> h) -> QWidget * {
                                         handle = h;
                                         QList<QWidget *> acts;
                                         if (c.actions) acts.append(new GlassDialogAction(QStringLiteral("好"), {}));
                                         return new GlassDialog(c.title ? QStringLiteral("标题") : QString(), body,
                                                                acts);
                                       }),
                  &result));
    drainEvents();
    GlassDialog *d = topDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width(), 420);
    EXPECT_EQ(d->x(), (800 - 420) / 2);
    // Mapped into the dialog's coordinates, because the body is nested in other widgets and its
    // own position is relative to its parent.
    const QRect b(body->mapTo(d, QPoint(0, 0)), body->size());
    EXPECT_EQ(b.left(), 22);
    // QRect::right() is the last pixel inside, hence the extra 1. With the body from 22 to 397 in
    // a 420 px dialog, 420 - 397 - 1 = 22.
    EXPECT_EQ(d->width() - b.right() - 1, 22);
    // Stays 0 without a title, so the gap is then measured from the dialog's top edge.
    int above = 0;
    if (c.title) {
      auto *title = d->findChild<TextView *>(QStringLiteral("glassDialogTitle"));
      EXPECT_EQ(title->geometry().topLeft(), QPoint(22, 20));
      above = title->geometry().bottom() + 1;
    }
    EXPECT_EQ(b.top() - above, c.top);
    // The gap ends where the row of actions begins, or at the dialog's bottom edge when there is
    // none.
    const int below = c.actions ? d->findChild<QWidget *>(QStringLiteral("glassDialogActions"))->y() : d->height();
    EXPECT_EQ(below - b.bottom() - 1, c.bottom);
    // Each round closes its dialog before result goes out of scope, because the collecting task
    // writes through a pointer to it.
    handle.close(0);
    drainEvents();
  }

  // A narrow window: 28 px on each side. A short one: 26 px above and below,
  // and the content scrolls.
  window.resize(300, 200);
  std::optional<std::optional<int>> result;
  QString longText;
  for (int i = 0; i < 40; ++i) longText += QStringLiteral("很长的正文。");
  spawn(collect(showGlassDialog<int>(&window,
                                     [&](RouteHandle<int> h) -> QWidget * {
                                       handle = h;
                                       return new GlassDialog(QStringLiteral("标题"), GlassDialog::text(longText),
                                                              {new GlassDialogAction(QStringLiteral("好"), {})});
                                     }),
                &result));
  drainEvents();
  GlassDialog *d = topDialog();
  ASSERT_NE(d, nullptr);
  // 300 - 2 * 28 = 244 wide and 200 - 2 * 26 = 148 high. The text is far taller than that, so the
  // scroll bar has a range.
  EXPECT_EQ(d->geometry(), QRect(28, 26, 244, 148));
  auto *scroll = d->findChild<QScrollArea *>();
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  shoot(&window, QStringLiteral("dialog-short"));
  handle.close(0);
  drainEvents();

  // Actions that do not fit one row wrap, end-aligned, each whole and inside.
  window.resize(340, 420);
  spawn(collect(
      showGlassDialog<int>(&window,
                           [&](RouteHandle<int> h) -> QWidget * {
                             handle = h;
                             return new GlassDialog(
                                 QStringLiteral("发现新版本"), GlassDialog::text(QStringLiteral("要现在安装吗？")),
                                 {new GlassDialogAction(QStringLiteral("稍后提醒我"), {}),
                                  new GlassDialogAction(QStringLiteral("查看更新内容"), {}),
                                  new GlassDialogAction(QStringLiteral("立即安装新版本"), {}, {.primary = true})});
                           }),
      &result));
  drainEvents();
  d = topDialog();
  ASSERT_NE(d, nullptr);
  const auto actions = d->findChildren<GlassDialogAction *>();
  ASSERT_EQ(actions.size(), 3);
  // Starts as a null rectangle, which intersects nothing, so the first action passes the overlap
  // check.
  QRect last;
  for (GlassDialogAction *a : actions) {
    const QRect r(a->mapTo(d, QPoint()), a->size());
    EXPECT_TRUE(d->rect().contains(r)) << r.x() << ',' << r.y();
    // At least the size hint, so a label is not squeezed to make the row fit.
    EXPECT_GE(r.width(), a->sizeHint().width());
    EXPECT_FALSE(r.intersects(last));
    last = r;
  }
  EXPECT_GT(actions[2]->mapTo(d, QPoint()).y(), actions[0]->mapTo(d, QPoint()).y());  // a second row
  // The last action ends 10 px from the dialog's right edge, which shows that the wrapped row is
  // aligned to the end.
  EXPECT_EQ(d->width() - 10 - (actions[2]->mapTo(d, QPoint()).x() + actions[2]->width()), 0);
  shoot(&window, QStringLiteral("dialog-wrapped-actions"));
  handle.close(0);
  drainEvents();
}

// A dialog whose content grows while it shows (an error line appears) is
// placed again: as tall as it wants while the window has room, centred, and
// only then does its content scroll; it shrinks back when the line goes.
TEST_F(DialogTest, ADialogIsPlacedAgainWhenItsContentGrows) {
  window.resize(800, 600);
  std::optional<std::optional<int>> result;
  // Set by the builder, so it can be used only after the dialog has been built.
  TextView *error = nullptr;
  spawn(collect(showGlassDialog<int>(&window,
                                     [&](RouteHandle<int> h) -> QWidget * {
                                       handle = h;
                                       auto *body = new QWidget;
                                       auto *column = new QVBoxLayout(body);
                                       column->setContentsMargins(0, 0, 0, 0);
                                       column->addWidget(GlassDialog::text(QStringLiteral("正文")));
                                       error = GlassDialog::text(QStringLiteral("第一行\n第二行\n第三行\n第四行"));
                                       // Hidden before the dialog is first placed, so the first
                                       // height does not include its four lines.
                                       error->hide();
                                       column->addWidget(error);
                                       column->addWidget(new GlassDialogAction(QStringLiteral("选项"), {}));
                                       return new GlassDialog(QStringLiteral("标题"), body,
                                                              {new GlassDialogAction(QStringLiteral("好"), {})});
                                     }),
                &result));
  drainEvents();
  GlassDialog *d = topDialog();
  ASSERT_NE(d, nullptr);
  const int before = d->height();
  auto *scroll = d->findChild<QScrollArea *>();
  // Reads the dialog anew at each call, so the same three checks serve before, during and after
  // the growth: the height it wants, centred in the 600 px window, and nothing to scroll.
  const auto placedWhole = [&] {
    EXPECT_EQ(d->height(), d->heightForWidth(d->width()));
    EXPECT_EQ(d->y(), (600 - d->height()) / 2);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
  };
  placedWhole();

  error->show();
  // Qt posts layout requests as events, so the new placement shows only after they have been
  // handled.
  drainEvents();
  // Four lines have appeared. Growth by more than 60 px shows that most of them got room and were
  // not left to the scroll area.
  EXPECT_GT(d->height(), before + 3 * 20);
  placedWhole();

  error->hide();
  drainEvents();
  EXPECT_EQ(d->height(), before);
  placedWhole();
  handle.close(0);
  drainEvents();
}

TEST_F(DialogTest, RoutesCloseByIdentityAndKeepTheFocusInside) {
  // Stands in for a page's field under the overlay: it has the focus before the first route opens
  // and should get it back after the last one goes.
  auto *below = new QLineEdit(&window);
  below->setGeometry(10, 10, 200, 40);
  below->show();
  below->setFocus();
  std::optional<std::optional<int>> first, second;
  spawn(collect(showGlassDialog<int>(&window, twoActions(QStringLiteral("一"))), &first));
  drainEvents();
  // Copied now, because building the second dialog overwrites handle.
  const RouteHandle<int> lower = handle;
  spawn(collect(showGlassDialog<int>(&window, twoActions(QStringLiteral("二"))), &second));
  drainEvents();
  const RouteHandle<int> upper = handle;
  EXPECT_FALSE(lower.isCurrent());
  EXPECT_TRUE(upper.isCurrent());
  shoot(&window, QStringLiteral("dialog-stack"));

  // Focus moved into the top route and cannot be taken back below.
  EXPECT_TRUE(upper.route()->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == upper.route());
  // Asks for the focus from below the overlay. After the drain it must not have it, or keys would
  // reach the page behind the dialog.
  below->setFocus();
  drainEvents();
  EXPECT_NE(QApplication::focusWidget(), below);
  // Tab walks the route's own buttons and comes round.
  QSet<QWidget *> visited;
  // Four Tabs over two buttons go round twice. Two distinct widgets in the set mean that both are
  // reached and nothing else is.
  for (int i = 0; i < 4; ++i) {
    key(Qt::Key_Tab);
    visited.insert(QApplication::focusWidget());
    EXPECT_TRUE(upper.route()->isAncestorOf(QApplication::focusWidget()));
  }
  EXPECT_EQ(visited.size(), 2);

  // Closing the lower route leaves the upper one where it is.
  lower.close(5);
  drainEvents();
  EXPECT_EQ(*first, std::optional<int>(5));
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(upper.isCurrent());
  EXPECT_EQ(nav()->routes().size(), 1);
  upper.dismiss();
  drainEvents();
  // Dismissed and not closed, so the second task ends without a value. The lower route went first,
  // yet the focus still returns to the field from before both.
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(QApplication::focusWidget(), below);  // the keyboard is back where it was
}

TEST_F(DialogTest, BusyDialogStaysForItsJobAndPassesItsOutcome) {
  // Counts by object name, so other dialogs on the same navigator are left out. It gives 0 when
  // there is no navigator yet.
  const auto busyRoutes = [this] {
    int n = 0;
    if (nav())
      for (OverlayRoute *r : nav()->routes()) n += r->objectName() == u"busyDialogRoute";
    return n;
  };
  std::optional<int> value;
  QString error;
  // The job is passed as a function that starts the coroutine. It captures nothing, so the running
  // job does not depend on the lambda object staying alive.
  spawn(collectBusy(runWithBusy(
                        &window, QStringLiteral("稍等"),
                        []() -> QCoro::Task<int> {
                          co_await sleepFor(Millis(1500));
                          co_return 7;
                        },
                        QStringLiteral("正在处理"), Millis(10000)),
                    &value, &error));
  drainEvents();
  EXPECT_EQ(busyRoutes(), 1);
  key(Qt::Key_Escape);  // the user cannot close it
  drainEvents();
  EXPECT_EQ(busyRoutes(), 1);
  advance(Millis(400));  // the spinner's arc well open in the picture
  shoot(&window, QStringLiteral("busy-dialog"));
  // 400 + 1100 ms is exactly the job's 1500 ms, so the dialog goes when the job ends and not at
  // its limit of 10 s.
  advance(Millis(1100));
  EXPECT_EQ(value, std::optional<int>(7));
  EXPECT_EQ(busyRoutes(), 0);

  // A failing job: the dialog goes and the caller gets the job's error.
  value.reset();
  spawn(collectBusy(runWithBusy(
                        &window, QStringLiteral("稍等"),
                        []() -> QCoro::Task<int> {
                          // The job waits first, so the error comes out of a resumed coroutine and
                          // not straight from the call that starts it.
                          co_await sleepFor(Millis(100));
                          throw std::runtime_error("订单冲突");
                        },
                        QStringLiteral("正在处理"), Millis(10000)),
                    &value, &error));
  advance(Millis(100));
  EXPECT_EQ(error, QStringLiteral("订单冲突"));
  EXPECT_EQ(busyRoutes(), 0);

  // Removed elsewhere meanwhile: the job's end removes nothing else.
  error.clear();
  spawn(collectBusy(runWithBusy(
                        &window, QStringLiteral("稍等"),
                        []() -> QCoro::Task<int> {
                          co_await sleepFor(Millis(500));
                          co_return 9;
                        },
                        QStringLiteral("正在处理"), Millis(10000)),
                    &value, &error));
  drainEvents();
  // The busy route is the only one open, so top() is it. Its job goes on running without a dialog.
  nav()->remove(nav()->top());
  std::optional<std::optional<int>> other;
  // Opened before the job ends, so it is on top at that moment. The ending job must take away its
  // own route by identity; closing whatever is on top would close this one.
  spawn(collect(showGlassDialog<int>(&window, twoActions()), &other));
  advance(Millis(500));
  EXPECT_EQ(value, std::optional<int>(9));
  EXPECT_FALSE(other.has_value());
  EXPECT_TRUE(handle.isCurrent());
  handle.close(1);
  drainEvents();

  // A job that outlives its limit: the dialog goes, the caller hears of it.
  value.reset();
  spawn(collectBusy(runWithBusy(
                        &window, QStringLiteral("稍等"),
                        []() -> QCoro::Task<int> {
                          co_await sleepFor(Millis(60000));
                          co_return 1;
                        },
                        QStringLiteral("正在处理"), Millis(2000)),
                    &value, &error));
  // The limit passes long before the job's 60 s. The caller gets the timeout as an exception, so
  // value stays empty and error holds its text.
  advance(Millis(2000));
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(error.toStdString(), BusyTimeout().what());
  EXPECT_EQ(busyRoutes(), 0);
  // Runs the abandoned job's sleep to its end while the test's variables still exist.
  advance(Millis(60000));
}

TEST_F(DialogTest, SheetSlidesUpAndAwayOrAppearsAtOnceWithReducedMotion) {
  std::optional<std::optional<QString>> result;
  RouteHandle<QString> sheet;
  // Used for both sheets below. sheet always refers to the one built last, and the fixed height of
  // 200 sets the height of the first.
  const auto build = [&sheet](RouteHandle<QString> h) -> QWidget * {
    sheet = h;
    auto *content = new QWidget();
    content->setFixedHeight(200);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(10);
    column->addWidget(new TextView(QStringLiteral("选择时长"), TextStyle{16, 800}));
    for (const char *row : {"月付 · ¥25", "年付 · ¥240"}) {
      auto *tap = new GlassTappable();
      tap->setPadding(QMargins(14, 10, 14, 10));
      tap->setOnTap([] {});
      tap->setChild(new TextView(QString::fromUtf8(row), TextStyle{14, 600}));
      column->addWidget(tap);
    }
    column->addStretch(1);
    return content;
  };
  spawn(collect(showBottomSheet<QString>(&window, build), &result));
  drainEvents();
  auto *route = qobject_cast<SheetRoute *>(sheet.route());
  ASSERT_NE(route, nullptr);
  QWidget *surface = route->content();
  // The slide has only begun: the surface's top is at most 10 px above the window's lower edge at
  // 600.
  EXPECT_GE(surface->y(), 590);  // still below the window's edge
  advance(SheetRoute::kEnter);
  // 640 px wide and centred gives x = 80; 200 px high on the bottom edge gives y = 600 - 200 =
  // 400.
  EXPECT_EQ(surface->geometry(), QRect((800 - 640) / 2, 400, 640, 200));
  shoot(&window, QStringLiteral("bottom-sheet"));

  sheet.close(QStringLiteral("year_price"));
  drainEvents();
  // The caller has its answer before the sheet has slid away, so it does not wait for the
  // animation.
  EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("year_price")));
  EXPECT_TRUE(nav()->isVisible());  // sliding away
  advance(SheetRoute::kLeave);
  drainEvents();
  EXPECT_FALSE(nav()->isVisible());

  // From here no advance() is needed: the sheet has to be in place, and later gone, after a drain
  // alone.
  desktop.setAnimationsDisabled(true);
  result.reset();
  spawn(collect(showBottomSheet<QString>(&window, build, {.heightFraction = 0.7}), &result));
  drainEvents();
  // 0.7 of 600 is 420, so the top is at 180. The given fraction decides the height here, not the
  // content's fixed 200.
  EXPECT_EQ(sheet.route()->content()->geometry(), QRect(80, 180, 640, 420));
  key(Qt::Key_Escape);
  drainEvents();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(nav()->isVisible());
}

// Dragged below its lowest height a sheet follows the finger down; let go it
// slides back into place, or goes when pulled past the threshold.
TEST_F(DialogTest, ASheetPulledDownSlidesBackOrGoes) {
  std::optional<std::optional<QString>> result;
  const std::function<QWidget *(RouteHandle<QString>)> build = [](RouteHandle<QString>) { return new QWidget(); };
  SheetOptions options{.heightFraction = 0.6};
  // The sheet opens at 0.6 and can be dragged between 0.4 and 0.9 of the height; below 0.4 the
  // drag becomes a pull.
  options.dragRange = {{0.4, 0.9}};
  spawn(collect(showBottomSheet<QString>(&window, build, options), &result));
  advance(SheetRoute::kEnter);
  auto *route = qobject_cast<SheetRoute *>(nav()->top());
  ASSERT_NE(route, nullptr);
  const int h = route->height();
  // The top edge at the lowest height: in the 600 px window 600 - 240 = 360.
  const int lowestTop = h - static_cast<int>(std::lround(h * 0.4));

  // The fraction stops at 0.4 and the missing 0.08 is kept as a pull of 48 px, which moves the
  // surface from 360 to 408.
  route->dragTo(0.32);
  EXPECT_DOUBLE_EQ(*route->heightFraction(), 0.4);
  EXPECT_NEAR(route->pulled(), 0.08 * h, 0.5);
  EXPECT_NEAR(route->content()->y(), lowestTop + 0.08 * h, 1);
  // 0.32 is 0.8 of the lowest height 0.4, so the sheet goes back and does not close.
  route->endDrag();  // above three quarters of the lowest height
  // Half way through, the pull must lie strictly between 0 and 48 px, which shows that it slides
  // and does not jump.
  advance(SheetRoute::kSettle / 2);
  EXPECT_GT(route->pulled(), 0);
  EXPECT_LT(route->pulled(), 0.08 * h);
  advance(SheetRoute::kSettle);
  EXPECT_EQ(route->pulled(), 0);
  EXPECT_EQ(route->content()->y(), lowestTop);
  EXPECT_FALSE(result.has_value());

  // Just under the threshold, with 0.01 to spare so that rounding cannot decide the outcome.
  route->dragTo(0.4 * SheetRoute::kDismissBelow - 0.01);
  route->endDrag();
  advance(SheetRoute::kLeave);
  ASSERT_TRUE(result.has_value());
  // Pulling a sheet away counts as dismissing it, so the caller gets no answer.
  EXPECT_EQ(*result, std::nullopt);
}

}  // namespace
}  // namespace quillon
