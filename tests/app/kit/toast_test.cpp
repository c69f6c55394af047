// A page's toasts: replacing, restarting, disposing, and where the bar sits.
#include "kit_fixture.h"

#include "ui/shell_chrome.h"
#include "ui/toasts.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

class ToastTest : public KitTest {};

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
  window.resize(400, 600);
  auto *page = new QWidget(&window);
  page->resize(400, 600);
  auto *bar = new ToastBar(page);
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

}  // namespace
}  // namespace quillon
