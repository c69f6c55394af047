// A page's toasts: replacing, restarting, disposing, where the bar sits, and
// that it and the window's message bar stand over dialogs and sheets, off the
// control that raised them.
#include "kit_fixture.h"

#include "ui/bottom_sheet.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/shell_chrome.h"
#include "ui/snack_bar.h"
#include "ui/toasts.h"
#include "ui/tokens.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cmath>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

class ToastTest : public KitTest {
 protected:
  // A 400 x 600 window shown, with a page filling it and the page's bar.
  ToastBar *pageBar(QWidget &window, QWidget **page = nullptr) {
    window.resize(400, 600);
    auto *p = new QWidget(&window);
    p->resize(400, 600);
    if (page != nullptr) *page = p;
    return new ToastBar(p);
  }
};

TEST_F(ToastTest, ANewMessageReplacesTheOldAndRunsItsFullTime) {
  int changes = 0;
  ToastController toasts([&changes] { ++changes; });
  toasts.show(QStringLiteral("已复制"), ToastKind::info);
  EXPECT_EQ(changes, 1);
  advance(Millis(2000));
  toasts.show(QStringLiteral("支付失败"), ToastKind::error);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(toasts.current(), (ToastMsg{QStringLiteral("支付失败"), ToastKind::error}));
  advance(Millis(4999));  // the first message's 3 s are long gone
  EXPECT_TRUE(toasts.current().has_value());
  advance(Millis(1));
  EXPECT_FALSE(toasts.current().has_value());
  EXPECT_EQ(changes, 3);

  toasts.show(QStringLiteral("已保存"), ToastKind::success);
  advance(ToastController::kShort);
  EXPECT_FALSE(toasts.current().has_value());
  EXPECT_EQ(changes, 5);
}

TEST_F(ToastTest, DisposeLeavesNoTimerAndNoLaterCallback) {
  int changes = 0;
  ToastController toasts([&changes] { ++changes; });
  toasts.show(QStringLiteral("x"), ToastKind::error);
  toasts.dispose();
  EXPECT_FALSE(toasts.hasPendingTimer());
  advance(Millis(10000));
  EXPECT_EQ(changes, 1);
}

TEST(ToastPlaceTest, TheBarClearsTheShellsBottomBar) {
  struct Case {
    bool bottomBar;
    qreal inset;
    qreal clearance;
  };
  for (const Case &c :
       {Case{true, 0, 64}, Case{true, 4, 60}, Case{true, 20, 76}, Case{false, 0, 0}, Case{false, 12, 12}})
    EXPECT_EQ(ToastBar::bottomClearance(c.bottomBar, c.inset), c.clearance) << c.bottomBar << " " << c.inset;
}

TEST_F(ToastTest, TheBarSitsAboveThePagesBottomEdge) {
  QWidget window;
  ToastBar *bar = pageBar(window);
  window.show();
  bar->setMessage(ToastMsg{QStringLiteral("订单已取消"), ToastKind::success});
  // No shell above: as if a bottom bar were shown, 74 px above the bottom.
  EXPECT_EQ(bar->geometry().bottom() + 1, 600 - 74);
  EXPECT_EQ(bar->x(), 16);
  EXPECT_EQ(bar->width(), 400 - 32);

  auto *chrome = new ShellChrome(&window, true);
  window.setProperty("quillonSafeAreaBottom", 4);
  bar->setMessage(ToastMsg{QStringLiteral("订单已取消"), ToastKind::success});
  EXPECT_EQ(bar->geometry().bottom() + 1, 600 - 70);
  chrome->setBottomBar(false);  // the shell turned wide: the bar follows
  EXPECT_EQ(bar->geometry().bottom() + 1, 600 - 14);
  shoot(&window, QStringLiteral("toast-placement"));
  bar->setMessage(std::nullopt);
  EXPECT_FALSE(bar->isVisible());
}

QCoro::Task<> drop(QCoro::Task<std::optional<int>> shown) { co_await shown; }

// Over the window in stacking order: above every route of the navigator.
bool aboveRoutes(QWidget *window, QWidget *message) {
  const QObjectList order = window->children();
  OverlayNavigator *nav = OverlayNavigator::find(window);
  return nav != nullptr && message->isVisible() && order.indexOf(message) > order.indexOf(nav);
}

QRect inWindow(QWidget *window, QWidget *w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST_F(ToastTest, AToastStandsOverDialogsAndSheetsAndOffTheControlThatRaisedIt) {
  QWidget window;
  QWidget *page = nullptr;
  ToastBar *bar = pageBar(window, &page);
  // A control where the bar would stand: 74 px above the bottom.
  auto *button = new QPushButton(QStringLiteral("取消订单"), page);
  button->setGeometry(16, 600 - 74 - 40, 200, 40);
  window.show();
  drainEvents();

  RouteHandle<int> dialog;
  spawn(drop(showGlassDialog<int>(&window, [&](RouteHandle<int> h) -> QWidget * {
    dialog = h;
    return new GlassDialog(QStringLiteral("标题"), GlassDialog::text(QStringLiteral("正文")), {});
  })));
  drainEvents();
  bar->setMessage(ToastMsg{QStringLiteral("订单已取消"), ToastKind::success});
  EXPECT_TRUE(aboveRoutes(&window, bar));
  dialog.close(0);
  drainEvents();

  RouteHandle<int> sheet;
  spawn(drop(showBottomSheet<int>(&window, [&](RouteHandle<int> h) -> QWidget * {
    sheet = h;
    return GlassDialog::text(QStringLiteral("选择支付方式"));
  })));
  drainEvents();
  EXPECT_TRUE(aboveRoutes(&window, bar));  // a sheet pushed later stays beneath it
  sheet.close(0);
  drainEvents();

  button->setFocus(Qt::MouseFocusReason);
  bar->setMessage(ToastMsg{QStringLiteral("取消失败"), ToastKind::error});
  EXPECT_FALSE(bar->geometry().intersects(inWindow(&window, button)));
  EXPECT_EQ(bar->geometry().bottom() + 1, button->y() - 8);
  shoot(&window, QStringLiteral("toast-off-its-control"));
}

// The window's message bar over a dialog: above it, off the button pressed.
TEST_F(ToastTest, TheMessageBarStandsOverADialogAndOffItsButton) {
  QWidget window;
  window.resize(400, 420);
  window.show();
  QString longText;
  for (int i = 0; i < 120; ++i) longText += QStringLiteral("诊断信息。");
  GlassDialogAction *copy = nullptr;
  RouteHandle<int> dialog;
  spawn(drop(showGlassDialog<int>(&window, [&](RouteHandle<int> h) -> QWidget * {
    dialog = h;
    copy = new GlassDialogAction(QStringLiteral("复制"), {}, {.primary = true});
    return new GlassDialog(QStringLiteral("诊断"), GlassDialog::text(longText), {copy});
  })));
  drainEvents();
  ASSERT_NE(copy, nullptr);
  copy->setFocus(Qt::MouseFocusReason);
  QLabel *snack = SnackBar::show(copy, QStringLiteral("已复制"));
  ASSERT_NE(snack, nullptr);
  EXPECT_TRUE(aboveRoutes(&window, snack));
  EXPECT_FALSE(snack->geometry().intersects(inWindow(&window, copy)));
  dialog.close(0);
  drainEvents();
}

double contrast(QColor a, QColor b) {
  const auto luminance = [](QColor c) {
    const auto lin = [](double s) { return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double x = luminance(a);
  const double y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The message bar stands out from the page under it, and its text from the
// bar, in every palette, the one put in while it shows too.
TEST_F(ToastTest, TheMessageBarStandsOutInEveryPalette) {
  QWidget window;
  window.resize(400, 300);
  window.setAutoFillBackground(true);
  window.show();
  QLabel *snack = nullptr;
  for (const AppPalette *palette : allPalettes()) {
    const bool first = snack == nullptr;
    paletteNotifier().setValue(*palette);
    if (first) snack = SnackBar::show(&window, QStringLiteral("已复制到剪贴板"));
    ASSERT_NE(snack, nullptr);
    QPalette page = window.palette();
    page.setColor(QPalette::Window, kBgDeep());
    window.setPalette(page);
    drainEvents();
    const QImage shot = window.grab().toImage();
    const QColor under = shot.pixelColor(2, 2);
    const QColor fill = shot.pixelColor(snack->geometry().left() + 4, snack->geometry().center().y());
    const QString id = palette->id;
    EXPECT_GE(contrast(fill, under), 3.0) << id.toStdString();
    EXPECT_GE(contrast(snack->palette().color(QPalette::WindowText), fill), 4.5) << id.toStdString();
  }
  paletteNotifier().setValue(kraftPalette());
}

}  // namespace
}  // namespace quillon
