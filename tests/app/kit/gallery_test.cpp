// The kit's elements, each built once and written in every palette to
// build/screens/kit/<name>-<palette>.png, to be looked at.
#include "kit_fixture.h"

#include "ui/animation.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/icons.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/progress.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"
#include "ui/toasts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

// Waits for a route's task and drops its answer, turning it into the plain Task<> used where a
// test only wants the picture.
template <typename T>
QCoro::Task<> ignoreOutcome(QCoro::Task<std::optional<T>> task) {
  co_await task;
}

// Each test calls stage() for a background, fills column() with elements, shows the stage and has
// shoot() write the picture. Colours and decorations are mostly handed over as functions and not
// as values, so one set of widgets can be painted in each palette. Some tests also check geometry
// or state that a picture would not settle by itself.
class GalleryTest : public KitTest {
 protected:
  // A page background with room around what it holds, so shadows show.
  QWidget *stage(int width, int height) {
    // Allocated without a parent and kept in stages_ for the destructor to delete. content_ and
    // column_ are replaced at each call, so column() belongs to the stage made last.
    auto *s = new AuroraBackground();
    s->resize(width, height);
    content_ = new QWidget();
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(28, 28, 28, 28);
    column_->setSpacing(24);
    s->addLayer(content_);
    stages_.append(s);
    return s;
  }
  QVBoxLayout *column() { return column_; }
  // Runs before the base fixture's destructor, so the widgets go while what KitTest set up is
  // still there.
  ~GalleryTest() override { qDeleteAll(stages_); }

  static TextView *text(const QString &t, TextStyle style = {}) { return new TextView(t, std::move(style)); }

 protected:
  QList<QWidget *> stages_;

 private:
  QWidget *content_ = nullptr;
  QVBoxLayout *column_ = nullptr;
};

TEST_F(GalleryTest, GlassPanelsAndDecorations) {
  QWidget *s = stage(520, 420);
  auto *panel = new GlassPanel();
  panel->setPadding(QMargins(18, 18, 18, 16));
  auto *inner = new QWidget();
  auto *l = new QVBoxLayout(inner);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  auto *head = new QHBoxLayout();
  head->setSpacing(10);
  head->addWidget(new IconView(icons::devices, 20, kAccent));
  head->addWidget(text(QStringLiteral("在线设备 Online devices"), TextStyle{15.5, 800}), 1);
  l->addLayout(head);
  l->addWidget(text(QStringLiteral("牛皮纸上的玻璃面板：1 px 描边，圆角 6，投影在外。"),
                    TextStyle{13, 400, 0, 1.5, paletteTone(&AppPalette::inkSoft)}));
  panel->setChild(inner);
  column()->addWidget(panel);

  auto *strong = new GlassPanel();
  // Passes the function itself, not its result, so the fill is asked for again after a palette
  // change.
  strong->setFill(kGlassFillStrong);
  strong->setRadius(12);
  strong->setPadding(QMargins(16, 14, 16, 14));
  strong->setChild(text(QStringLiteral("Strong glass, radius 12"), TextStyle{14, 600}));
  column()->addWidget(strong);

  auto *row = new QHBoxLayout();
  row->setSpacing(24);
  // The lambda makes the decoration on demand; one made here once would keep the colours of the
  // palette in force now.
  auto *accent = new DecoratedBox([] { return accentDeco(); });
  accent->setFixedSize(200, 50);
  // A child of the box without a layout, so it is placed by hand: 14 px above and below a 22 px
  // line in a box 50 px high. Its white is fixed and does not change with the palette.
  auto *label = new TextView(QStringLiteral("连接 Connect"), TextStyle{15, 700, 0.3, 0, fixedTone(Qt::white)}, accent);
  label->setAlignment(Qt::AlignHCenter);
  label->setGeometry(0, 14, 200, 22);
  row->addWidget(accent);
  auto *deco = new DecoratedBox([] { return glassDeco(4); });
  deco->setFixedSize(140, 50);
  row->addWidget(deco);
  row->addStretch(1);
  column()->addLayout(row);

  auto *tap = new GlassTappable();
  tap->setPadding(QMargins(14, 12, 14, 12));
  tap->setOnTap([] {});
  auto *tapRow = new QWidget();
  auto *tl = new QHBoxLayout(tapRow);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->addWidget(new IconView(icons::receiptLong, 20, kAccent));
  tl->addWidget(text(QStringLiteral("我的订单"), TextStyle{14, 700}), 1);
  tl->addWidget(new IconView(icons::chevronRight, 20, paletteTone(&AppPalette::inkSoft)));
  tap->setChild(tapRow);
  column()->addWidget(tap);
  // Takes up the height left over, so the elements above keep their natural heights and are not
  // stretched to fill the stage.
  column()->addStretch(1);
  s->show();
  drainEvents();
  // Pressed, so the ripple shows in the picture.
  QTest::mousePress(tap, Qt::LeftButton, {}, QPoint(60, 20));
  // Time stands still apart from advance(), so the ripple is caught at the same 120 ms on each
  // run. The button is held until the picture is taken.
  advance(Millis(120));
  shoot(s, QStringLiteral("glass-panels"));
  QTest::mouseRelease(tap, Qt::LeftButton, {}, QPoint(60, 20));
  // Lets the effects of the press run on before the stage is deleted.
  advance(Millis(400));
}

TEST_F(GalleryTest, PageHeaderAndPills) {
  QWidget *s = stage(760, 300);
  auto *plain = new PageHeader(QStringLiteral("订单"), QStringLiteral("最近的订单与付款状态"), nullptr,
                               new IconButton(icons::refresh, QStringLiteral("刷新")));
  column()->addWidget(plain);
  // Extra room below the header by the reach it declares itself, on top of the column's usual gap,
  // so the next element keeps clear of it.
  column()->addSpacing(PageHeader::kRuleReach);
  auto *pills = new QWidget();
  auto *pl = new QHBoxLayout(pills);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->setSpacing(16);
  pl->addWidget(new HeaderPill(QStringLiteral("已连接"), true));
  pl->addStretch(1);
  auto *middle = new PageHeader(QStringLiteral("Subscription"), QStringLiteral("Plan, traffic and renewal"), pills,
                                new HeaderPill(QStringLiteral("EXPIRES SOON"), false));
  column()->addWidget(middle);
  column()->addSpacing(PageHeader::kRuleReach);
  column()->addStretch(1);
  s->show();
  drainEvents();
  // The column leaves 760 - 2 * 28 = 704 px for the header, so this short title must be shown
  // whole.
  EXPECT_FALSE(plain->titleView()->isElided());
  shoot(s, QStringLiteral("page-header"));
}

TEST_F(GalleryTest, Toasts) {
  // Three narrow pages side by side, a toast of each kind at their bottom.
  QWidget *s = stage(3 * 300, 260);
  new ShellChrome(s, false);
  QList<ToastBar *> bars;
  for (int i = 0; i < 3; ++i) {
    auto *page = new QWidget(s);
    page->setGeometry(i * 300, 0, 300, 260);
    // The pages lie over the stage only to give each toast a parent 300 px wide; mouse events pass
    // through them.
    page->setAttribute(Qt::WA_TransparentForMouseEvents);
    bars.append(new ToastBar(page));
  }
  s->show();
  drainEvents();
  // Messages are set after the stage is shown and drained, so the bars appear on pages that
  // already have their size. The texts differ in length, and the longer ones show how a bar copes
  // with 300 px.
  bars[0]->setMessage(ToastMsg{QStringLiteral("已复制终端代理命令"), ToastKind::info});
  bars[1]->setMessage(
      ToastMsg{QStringLiteral("Order cancelled, the plan is free for a new order."), ToastKind::success});
  bars[2]->setMessage(ToastMsg{QStringLiteral("支付失败：网关没有回应，请稍后再试。"), ToastKind::error});
  drainEvents();
  shoot(s, QStringLiteral("toasts"));
}

TEST_F(GalleryTest, ControlsAndProgress) {
  QWidget *s = stage(560, 460);
  auto *buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  // The actions get empty callbacks, since this test looks at them and does not press them.
  buttons->addWidget(new GlassDialogAction(QStringLiteral("取消"), {}));
  buttons->addWidget(new GlassDialogAction(QStringLiteral("确定"), {}, {.primary = true}));
  buttons->addWidget(new GlassDialogAction(QStringLiteral("退出登录"), {}, {.danger = true}));
  auto *disabled = new TextButton(QStringLiteral("Disabled"));
  disabled->setEnabled(false);
  buttons->addWidget(disabled);
  buttons->addStretch(1);
  column()->addLayout(buttons);

  auto *filledRow = new QHBoxLayout();
  filledRow->setSpacing(12);
  auto *add = new FilledButton(QStringLiteral("添加规则"));
  add->setIcon(icons::add);
  filledRow->addWidget(add);
  auto *off = new FilledButton(QStringLiteral("Disabled"));
  off->setEnabled(false);
  filledRow->addWidget(off);
  filledRow->addWidget(new IconButton(icons::refresh, QStringLiteral("刷新")));
  filledRow->addWidget(new IconButton(icons::deleteOutline, QStringLiteral("删除")));
  filledRow->addStretch(1);
  column()->addLayout(filledRow);

  auto *switches = new QHBoxLayout();
  switches->setSpacing(16);
  auto *on = new Switch();
  on->setChecked(true);
  switches->addWidget(on);
  switches->addWidget(new Switch());
  // Kept in a variable because its state is checked after the picture.
  auto *spinner = new Spinner(20, 2.4);
  switches->addWidget(spinner);
  switches->addWidget(new Spinner(14, 1.6));
  switches->addStretch(1);
  column()->addLayout(switches);

  auto *bar = new LinearProgress();
  bar->setValue(0.37);
  column()->addWidget(bar);
  // No value is set on this one, so the picture shows the bar both with a known share, 0.37 above,
  // and without.
  auto *unknown = new LinearProgress();
  column()->addWidget(unknown);
  column()->addWidget(new Divider());

  auto *edit = new QLineEdit();
  edit->setPlaceholderText(QStringLiteral("邮箱 e-mail"));
  column()->addWidget(edit);
  auto *focused = new QLineEdit(QStringLiteral("user@example.com"));
  column()->addWidget(focused);
  column()->addStretch(1);
  s->show();
  drainEvents();
  // The focus is set once the window is showing, so the picture has one field with the placeholder
  // and one with the focus look.
  focused->setFocus();
  advance(Millis(700));  // the spinners part way round
  shoot(s, QStringLiteral("controls"));
  EXPECT_TRUE(spinner->isSpinning());
  // The field's height follows its font: the line's height plus 24 px, not a fixed number.
  EXPECT_EQ(edit->sizeHint().height(), edit->fontMetrics().height() + 24);
}

TEST_F(GalleryTest, TypeAndIcons) {
  QWidget *s = stage(620, 560);
  // Closer than the stage's usual 24 px, so the type samples and the whole icon grid fit on one
  // picture.
  column()->setSpacing(6);
  struct Sample {
    qreal size;
    int weight;
    const char *text;
  };
  for (const Sample &t :
       {Sample{26, 900, "订阅 Subscription"}, Sample{22, 800, "套餐与订单 Plans"}, Sample{17, 800, "确认退出登录？"},
        Sample{15, 700, "香港 01 · Hong Kong"}, Sample{14, 400, "正文：國際線路、日本語、한국어 and English."},
        Sample{12.5, 400, "副标题 subtitle · 12.5 px"}})
    column()->addWidget(text(QString::fromUtf8(t.text), TextStyle{t.size, t.weight}));
  auto *grid = new QWidget();
  auto *g = new QGridLayout(grid);
  g->setContentsMargins(0, 12, 0, 0);
  g->setSpacing(12);
  int i = 0;
  // Walks the full list of icons, so one added there turns up in the picture without a change
  // here.
  for (const Icon &icon : icons::all()) {
    // Fourteen to a row, each fifth in the accent colour: icon 15 goes to row 1, column 1 and is
    // accented, icon 17 to row 1, column 3 in plain ink.
    g->addWidget(new IconView(icon, 24, i % 5 == 0 ? Tone(kAccent) : Tone(kInk)), i / 14, i % 14);
    ++i;
  }
  column()->addWidget(grid);
  column()->addStretch(1);
  s->show();
  drainEvents();
  shoot(s, QStringLiteral("type-and-icons"));
}

// A page as the screens build it: background, padded scroll, a column kept
// at most 520 px wide and centred, glass cards whose texts wrap.
TEST_F(GalleryTest, PageColumnIsCentredCappedAndScrolls) {
  auto *page = new AuroraBackground();
  // This page is put together by hand because its content sits in a scroll area, but it is handed
  // to stages_ to be deleted with the others.
  stages_.append(page);
  auto *cards = new QWidget();
  auto *l = new QVBoxLayout(cards);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(18);
  QList<TextView *> bodies;
  for (int k = 0; k < 4; ++k) {
    auto *card = new GlassPanel();
    card->setPadding(QMargins(18, 16, 18, 16));
    auto *inner = new QWidget();
    auto *il = new QVBoxLayout(inner);
    il->setContentsMargins(0, 0, 0, 0);
    il->setSpacing(6);
    // arg() fills both %1 places with the same number.
    il->addWidget(text(QStringLiteral("节点 %1 · Node %1").arg(k + 1), TextStyle{15.5, 800}));
    bodies.append(text(QStringLiteral("长一点的说明文字会在窄窗口里换行，不会被裁掉。"
                                      "A longer note wraps in a narrow window and is never cut."),
                       TextStyle{13, 400, 0, 1.5, paletteTone(&AppPalette::inkSoft)}));
    il->addWidget(bodies.back());
    card->setChild(inner);
    l->addWidget(card);
  }
  auto *width = new ContentWidth(cards, 520);
  // The nesting matters: the inner ContentWidth caps the cards at 520 px, and the scroll around it
  // adds the padding and does the centring.
  auto *scroll = new CenteredScroll(width, QMargins(20, 16, 20, 24));
  page->addLayer(scroll);

  struct Case {
    QSize window;
    bool scrolls;
    const char *name;
  };
  // The same page is resized from narrow to wide without a rebuild, so the second round also shows
  // that texts wrapped before are laid out again.
  for (const Case &c : {Case{{360, 640}, true, "page-narrow"}, Case{{1000, 700}, false, "page-wide"}}) {
    page->resize(c.window);
    page->show();
    drainEvents();
    const QRect column(cards->mapTo(page, QPoint()), cards->size());
    // As wide as the viewport less the padding, at most 520, and centred
    // there; the first card at the top.
    const int viewport = scroll->viewport()->width();
    // Measured against the viewport and not the window, since a scroll bar may take some of the
    // width. At 1000 px the cap of 520 decides; at 360 the viewport less 40 does.
    EXPECT_EQ(column.width(), std::min(520, viewport - 40)) << c.name;
    // Compares the free space left and right inside the padding. At a viewport of 1000 both are
    // 220; one pixel is allowed for an odd remainder.
    EXPECT_LE(std::abs((column.left() - 20) - (viewport - 20 - column.right() - 1)), 1) << c.name;
    EXPECT_EQ(column.top(), 16) << c.name;
    // Every wrapped text got the height its lines need.
    for (TextView *body : bodies) EXPECT_GE(body->height(), body->heightForWidth(body->width())) << c.name;
    // The four cards must overflow the 640 px high narrow window but fit the wide one, where the
    // texts need fewer lines.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, c.scrolls) << c.name;
    shoot(page, QString::fromLatin1(c.name));
  }
}

TEST_F(GalleryTest, DialogAndEntrance) {
  QWidget *s = stage(640, 480);
  // Cards half-way through a page entrance.
  auto *entrance = new KitAnimation(s, Motion::pageEntrance, 1);
  new PageEntrance(s, entrance);
  for (int k = 0; k < 3; ++k) {
    auto *card = new GlassPanel();
    card->setPadding(QMargins(16, 14, 16, 14));
    card->setChild(text(QStringLiteral("卡片 %1").arg(k + 1), TextStyle{15, 700}));
    // The cards get 0, 2 and 4, so they are spread out in the entrance and a picture part way
    // through can show them at different stages.
    new PaperDrop(card, k * 2);
    column()->addWidget(card);
  }
  column()->addStretch(1);
  s->show();
  drainEvents();
  entrance->forward(0);
  // Part way through, for the picture. The further 600 ms after it let the entrance run on, so the
  // cards do not still move behind the dialog.
  advance(Millis(260));
  shoot(s, QStringLiteral("paper-drop"));
  advance(Millis(600));

  // Spawned, because the task ends only when the dialog closes. The two actions hold their own
  // copies of h, which outlive the builder's parameter.
  spawn(ignoreOutcome(showGlassDialog<bool>(s, [](RouteHandle<bool> h) -> QWidget * {
    return new GlassDialog(
        QStringLiteral("取消旧订单并重新下单？"),
        GlassDialog::text(QStringLiteral("你有一笔未支付的订单。取消它之后才能用新的套餐下单，"
                                         "这不会扣款。")),
        {new GlassDialogAction(QStringLiteral("先不"), [h] { h.close(false); }),
         new GlassDialogAction(QStringLiteral("取消并重新下单"), [h] { h.close(true); }, {.primary = true})});
  })));
  drainEvents();
  shoot(s, QStringLiteral("glass-dialog"));
  // Closes the dialog without an answer, so the waiting task ends before the destructor deletes
  // the stage under it.
  OverlayNavigator::find(s)->top()->dismiss();
  drainEvents();
}

}  // namespace
}  // namespace quillon
