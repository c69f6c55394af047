// The notice feed against the panel stand-in, the carousel in virtual time,
// the dialog (title, body choice, links) and its pictures.
#include "account_fixture.h"
#include "home/notices.h"
#include "screen_fixture.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/ink.h"
#include "ui/navigator.h"
#include "ui/text.h"
#include "website_entry.h"

#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextFragment>
#include <QTextLayout>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace quillon {
namespace {

using testkit::drainEvents;

// Checks how notices get from the panel's answer into the shared NoticeFeed and from there into
// bars and dialogs. Feed tests load through the panel and count requests and change signals; view
// tests pass over the panel and hand notices to the feed with setNotices. The feed is one object
// for the whole process, so both fixtures reset it before and after a test. Timed steps move a
// virtual clock with advance, and drainEvents must run before a test looks at a dialog just
// spawned or closed.
Notice notice(const QString &title, const QString &content, std::optional<QString> text = std::nullopt) {
  // An omitted text repeats the content. An explicit QString() counts as given and stays empty,
  // which the "no plain text" dialog case depends on.
  return {title, text.value_or(content), content};
}

// ---------------------------------------------------------------- feed

class Feed : public testkit::AccountTest {
 protected:
  // NoticeFeed::instance() outlives a single test. Without a reset, the loaded-once state of an
  // earlier test would keep load() from asking the panel here.
  Feed() { NoticeFeed::resetForTesting(); }
  ~Feed() override { NoticeFeed::resetForTesting(); }
};

TEST_F(Feed, LoadsOncePerRunAndKeepsAFailedRunQuiet) {
  panel.edit([](panel::State &s) {
    s.notices = {{1, "维护通知", "<p>今晚 <b>23:00</b> 维护</p>", s.now(), true},
                 {2, "新节点", "<p>上线</p>", s.now(), true}};
  });
  int changes = 0;
  QObject listener;
  // The listener is the connection's context object. Declared after `changes`, it is destroyed
  // first, which cuts the connection before the counter it writes to goes away.
  QObject::connect(&NoticeFeed::instance(), &NoticeFeed::changed, &listener, [&] { ++changes; });
  finish(NoticeFeed::load());
  ASSERT_EQ(NoticeFeed::instance().notices().size(), 2);
  EXPECT_EQ(NoticeFeed::instance().notices()[0].title, QStringLiteral("维护通知"));
  EXPECT_TRUE(diagLog.contains(QStringLiteral("公告: 显示 2 条(顶部横幅)")));
  finish(NoticeFeed::load());
  EXPECT_EQ(hits("notices"), 1u);
  EXPECT_EQ(changes, 1);
}

// The panel gets a notice only after the first load, so a second request would show twice: in the
// hit count and as a non-empty list.
TEST_F(Feed, AnEmptyAnswerLeavesTheBarHiddenAndLogsNothing) {
  panel.edit([](panel::State &s) { s.notices.clear(); });
  finish(NoticeFeed::load());
  EXPECT_TRUE(NoticeFeed::instance().notices().isEmpty());
  for (const QString &line : diagLog) EXPECT_FALSE(line.contains(QStringLiteral("公告")));
  // The flag was set before the fetch: the run does not ask again.
  panel.edit([](panel::State &s) { s.notices = {{1, "x", "<p>y</p>", s.now(), true}}; });
  finish(NoticeFeed::load());
  EXPECT_EQ(hits("notices"), 1u);
  EXPECT_TRUE(NoticeFeed::instance().notices().isEmpty());
}

// ---------------------------------------------------------------- views

class NoticeViews : public testkit::ScreenTest {
 protected:
  NoticeViews() {
    area = QStringLiteral("notices");
    NoticeFeed::resetForTesting();
    // Records a link instead of opening it. The lambda holds `this`, so the destructor has to
    // clear the opener before the fixture is gone.
    WebsiteEntry::setOpener([this](QString url) -> QCoro::Task<bool> {
      opened.append(url);
      co_return true;
    });
    window.resize(460, 680);
    window.show();
  }
  ~NoticeViews() override {
    WebsiteEntry::setOpener(nullptr);
    NoticeFeed::resetForTesting();
  }

  // Null covers three cases alike: no navigator on the window, no route on it, or a top route
  // whose content is not a GlassDialog.
  GlassDialog *topDialog() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    OverlayRoute *r = nav ? nav->top() : nullptr;
    return r ? qobject_cast<GlassDialog *>(r->content()) : nullptr;
  }

  QWidget window;
  QStringList opened;
};

TEST_F(NoticeViews, OneNoticeNeitherDotsNorTimer) {
  // On the stack although it has a parent: it is destroyed before the window and takes itself out
  // of the window's child list, so it is deleted once.
  NoticeBar bar(false, &window);
  EXPECT_FALSE(bar.isVisibleTo(&window));  // no notices: no space
  NoticeFeed::instance().setNotices({notice(QStringLiteral("**大** 新闻"), QStringLiteral("x"))});
  EXPECT_TRUE(bar.isVisibleTo(&window));
  EXPECT_EQ(bar.dots(), nullptr);
  EXPECT_FALSE(bar.autoAdvancing());
  EXPECT_EQ(bar.sizeHint().height(), 44);
  // The title loses its Markdown in the bar.
  EXPECT_EQ(bar.row(0)->findChild<TextView *>(QStringLiteral("noticeLabel"))->text(), QStringLiteral("大 新闻"));
  EXPECT_EQ(bar.row(0)->accessibleName(), L()->noticeTitle() + QStringLiteral(": 大 新闻"));
}

TEST_F(NoticeViews, TwoNoticesTurnEverySixSecondsUntilTheUserDrags) {
  NoticeBar bar(true, &window);
  bar.setGeometry(10, 10, 400, 42);
  NoticeFeed::instance().setNotices(
      {notice(QStringLiteral("一"), QStringLiteral("a")), notice(QStringLiteral("二"), QStringLiteral("b"))});
  drainEvents();
  ASSERT_NE(bar.dots(), nullptr);
  EXPECT_EQ(bar.sizeHint().height(), 34 + 3 + 5);
  EXPECT_TRUE(bar.autoAdvancing());
  // Stops 100 ms short of six seconds, so page 0 must still show. The next step adds those 100 ms
  // plus kTurn, so the turn has run to its end when row 1 is expected at x 0.
  advance(5900ms);
  EXPECT_EQ(bar.currentPage(), 0);
  advance(100ms + NoticeBar::kTurn);
  EXPECT_EQ(bar.currentPage(), 1);
  EXPECT_EQ(bar.row(1)->x(), 0);
  // The clock goes from 6 s + kTurn to 12 s + kTurn, so the turn due at 12 s has had its full
  // kTurn. From the last of two pages it leads back to page 0.
  advance(6000ms);
  EXPECT_EQ(bar.currentPage(), 0);
  EXPECT_EQ(bar.row(0)->x(), 0);

  // A drag of the user stops it for good, where the user leaves it.
  QWidget *row = bar.row(0);
  QTest::mousePress(row, Qt::LeftButton, {}, QPoint(300, 15));
  QMouseEvent move(QEvent::MouseMove, QPointF(100, 15), row->mapToGlobal(QPointF(100, 15)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(row, &move);
  QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(100, 15));
  advance(1s);
  EXPECT_TRUE(bar.userDragged());
  EXPECT_FALSE(bar.autoAdvancing());
  EXPECT_EQ(bar.currentPage(), 1);
  // Thirty seconds hold five turns of six seconds. With two pages an odd number of turns would end
  // on page 0, so staying on 1 shows that the timer is off.
  advance(30s);
  EXPECT_EQ(bar.currentPage(), 1);
  EXPECT_EQ(topDialog(), nullptr);  // the drag was no tap
}

// The part of `w` the window shows: its box clipped by every parent's.
QRect shownIn(QWidget *window, const QWidget *w) {
  // Works in window coordinates, and the loop stops before the window itself, so only the parents
  // in between clip. A row at x 400 in a strip 400 wide leaves an empty rectangle, which can't
  // equal the row's own box.
  QRect r(w->mapTo(window, QPoint()), w->size());
  for (const QWidget *p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget())
    r &= QRect(p->mapTo(window, QPoint()), p->size());
  return r;
}

// The notices beside the strip are out of sight: the keyboard reaches only
// the one shown, and goes along when the carousel turns away from it.
TEST_F(NoticeViews, TabReachesOnlyTheNoticeShown) {
  auto *before = new QPushButton(QStringLiteral("before"), &window);
  before->setGeometry(10, 10, 80, 30);
  auto *bar = new NoticeBar(false, &window);
  bar->setGeometry(10, 60, 400, 50);
  auto *after = new QPushButton(QStringLiteral("after"), &window);
  after->setGeometry(10, 130, 80, 30);
  NoticeFeed::instance().setNotices({notice(QStringLiteral("一"), QStringLiteral("a")),
                                     notice(QStringLiteral("二"), QStringLiteral("b")),
                                     notice(QStringLiteral("三"), QStringLiteral("c"))});
  for (QWidget *w : std::initializer_list<QWidget *>{before, bar, after}) w->show();
  // focusWidget() is null while no window of the application is active, and the walk below sends
  // its keys to that widget.
  QApplication::setActiveWindow(&window);
  drainEvents();
  // Tab from `before` round to it again: the stops on the way, each fully in sight.
  const auto walk = [&] {
    before->setFocus(Qt::TabFocusReason);
    QSet<QWidget *> stops;
    // Six steps suffice even if all three rows could be reached: the rows, `after` and `before`
    // make five. The bound ends the loop if Tab never returns to `before`.
    for (int step = 0; step < 6; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget *w = QApplication::focusWidget();
      if (w == nullptr || w == before) break;
      stops << w;
      EXPECT_EQ(shownIn(&window, w), QRect(w->mapTo(&window, QPoint()), w->size()))
          << "stop " << step << " is out of sight";
    }
    return stops;
  };
  EXPECT_EQ(walk(), (QSet<QWidget *>{bar->row(0), after}));

  const auto ring = [&](int row) { return static_cast<GlassTappable *>(bar->row(row))->ink()->focusRingShown(); };
  bar->row(0)->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(ring(0));
  advance(NoticeBar::kAdvanceEvery + NoticeBar::kTurn);
  ASSERT_EQ(bar->currentPage(), 1);
  EXPECT_EQ(QApplication::focusWidget(), bar->row(1));
  EXPECT_TRUE(ring(1)) << "the ring goes along";
  EXPECT_EQ(walk(), (QSet<QWidget *>{bar->row(1), after}));
  // The carousel itself moves on as before.
  advance(NoticeBar::kAdvanceEvery + NoticeBar::kTurn);
  EXPECT_EQ(bar->currentPage(), 2);
  EXPECT_EQ(bar->row(2)->x(), 0);
}

TEST_F(NoticeViews, DialogTitleAndBodyChoice) {
  struct Case {
    const char *name;
    Notice n;
    QString title;
    bool rendered;
    QString fallback;  // when not rendered
  };
  // Content without HTML is rendered as Markdown. Markup outside code, or a length of 30001, gives
  // way to the plain text, and if that is empty a fixed sentence appears. With no content at all,
  // the plain text itself is rendered. Titles lose their Markdown, and an empty one becomes the
  // general notice title.
  const std::vector<Case> cases = {
      {"markdown", notice(QStringLiteral("**重要**"), QStringLiteral("# Hi\n\n- a")), QStringLiteral("重要"), true, {}},
      {"empty title", notice(QString(), QStringLiteral("text")), L()->noticeTitle(), true, {}},
      {"html outside code", notice(QStringLiteral("t"), QStringLiteral("<p>Hi</p>"), QStringLiteral("Hi")),
       QStringLiteral("t"), false, QStringLiteral("Hi")},
      {"no plain text", notice(QStringLiteral("t"), QStringLiteral("<img src=x>"), QString()), QStringLiteral("t"),
       false, L()->meNoticeEmptyBody()},
      {"no raw content",
       notice(QStringLiteral("t"), QString(), QStringLiteral("*plain*")),
       QStringLiteral("t"),
       true,
       {}},
      {"too long", notice(QStringLiteral("t"), QString(30001, u'a'), QStringLiteral("short")), QStringLiteral("t"),
       false, QStringLiteral("short")},
  };
  for (const Case &c : cases) {
    // Spawned, not awaited, since the test itself has to press the button that closes the dialog.
    spawn(showNoticeDialog(&window, c.n));
    drainEvents();
    GlassDialog *d = topDialog();
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->findChild<TextView *>()->text(), c.title) << c.name;
    auto *body = qobject_cast<NoticeMarkdown *>(d->content());
    if (c.rendered) {
      ASSERT_NE(body, nullptr) << c.name;
      EXPECT_NE(body->rendered(), nullptr) << c.name;
    } else {
      // Plain text may come in two shapes, as the fallback inside a NoticeMarkdown or as a bare
      // TextView. Either is accepted; its text is what counts.
      auto *text = body ? body->fallback() : qobject_cast<TextView *>(d->content());
      ASSERT_NE(text, nullptr) << c.name;
      EXPECT_EQ(text->text(), c.fallback) << c.name;
    }
    QTest::mouseClick(d->findChild<GlassDialogAction *>(QStringLiteral("noticeOk")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(topDialog(), nullptr) << c.name;
  }
}

TEST_F(NoticeViews, OnlyWebLinksOpenWhenTapped) {
  const QString md = QStringLiteral(
      "[web](https://a.b/x) [js](javascript:alert(1)) [mail](mailto:a@b.c) "
      "[app](quillon://pay) [file](file:///etc/hostname) bare http://c.d/e");
  NoticeMarkdown body(md, QStringLiteral("fallback"));
  NoticeMarkdownView *view = body.rendered();
  ASSERT_NE(view, nullptr);
  view->resize(800, view->heightForWidth(800));
  view->show();
  drainEvents();
  // Tap every anchor in the document.
  QTextDocument *doc = view->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    const QTextLayout *layout = b.layout();
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.charFormat().isAnchor()) continue;
      // f.position() counts from the start of the document, the layout from the start of its
      // block, so the block's position is taken off. For "web", at 0 with length 3, this gives 0 -
      // 0 + 3 / 2 = 1, a place inside the link.
      const int mid = f.position() - b.position() + f.length() / 2;
      const QTextLine line = layout->lineForTextPosition(mid);
      const QPointF at = layout->position() + QPointF(line.cursorToX(mid), line.y() + line.height() / 2);
      // Makes sure the point lies on the link before the click. A link that then opens nothing was
      // turned down, not just missed by the mouse.
      ASSERT_EQ(view->anchorAt(at), f.charFormat().anchorHref());
      QTest::mouseClick(view, Qt::LeftButton, {}, at.toPoint());
    }
  }
  drainEvents();
  // Of the six links only the https one and the bare http one arrive, in document order.
  EXPECT_EQ(opened, (QStringList{QStringLiteral("https://a.b/x"), QStringLiteral("http://c.d/e")}));
  EXPECT_EQ(view->document()->refusedLoads(), 0);
}

// ---------------------------------------------------------------- pictures

const QString kRich = QStringLiteral(
    "## 服务升级公告\n\n"
    "尊敬的用户：本周六 **02:00–04:00** 进行线路维护，期间*部分节点*可能短暂中断。\n"
    "详情见 https://status.example.com/notice_(2026)。\n\n"
    "- 香港、日本节点 ~~暂停~~ 照常\n"
    "- 新增 `hk-03` 与 `jp-07`\n"
    "  1. 先更新订阅\n"
    "  2. 再重新连接\n\n"
    "> 如遇问题请联系客服。\n> > 工作时间 9:00–21:00\n\n"
    "```\nexport https_proxy=http://127.0.0.1:12450\n```\n\n"
    "---\n\n"
    "Visit [our site](https://example.com) — Русский текст тоже работает.");

TEST_F(NoticeViews, Pictures) {
  for (const QString &lang : {QStringLiteral("zh"), QStringLiteral("ru")}) {
    for (const auto &[suffix, size] :
         {std::pair{QStringLiteral("narrow"), QSize(380, 720)}, std::pair{QStringLiteral("wide"), QSize(760, 720)}}) {
      // `size = size` makes a plain copy, since C++17 does not let a lambda capture a structured
      // binding directly.
      shootIn(lang, QStringLiteral("notice-dialog-") + suffix, [&, size = size] {
        auto *host = new QWidget;
        host->resize(size);
        host->show();
        spawn(showNoticeDialog(host, notice(QStringLiteral("**服务升级** 公告"), kRich)));
        return host;
      });
    }
    shootIn(lang, QStringLiteral("notice-inline"), [&] {
      auto *view = new NoticeMarkdownView(
          QStringLiteral("~~暂停~~ ~~gone~~ **粗体 bold** *斜体 em* `code` [链接](https://a.b) ![图](file:///x.png)"));
      view->resize(300, view->heightForWidth(300));
      return view;
    });
    shootIn(
        lang, QStringLiteral("notice-bar"),
        [&] {
          auto *host = new QWidget;
          host->resize(420, 130);
          NoticeFeed::instance().setNotices(
              {notice(QStringLiteral("**服务升级** 公告：本周六凌晨线路维护，部分节点短暂中断"), QStringLiteral("x")),
               notice(QStringLiteral("新节点上线"), QStringLiteral("y"))});
          auto *wide = new NoticeBar(false, host);
          wide->setGeometry(16, 12, 388, wide->sizeHint().height());
          auto *compact = new NoticeBar(true, host);
          compact->setGeometry(16, 80, 260, compact->sizeHint().height());
          return host;
        },
    // A carousel: the next notice waits beside the strip, so the audit's
    // "inside its parent" does not apply; the first notice fills the strip.
        false,
        [](QWidget *host) {
          for (NoticeBar *bar : host->findChildren<NoticeBar *>()) {
            // On failure ASSERT leaves only this lambda, which keeps row(1) and dots() from being
            // read on a bar without a second page.
            ASSERT_EQ(bar->pageCount(), 2);
            EXPECT_EQ(bar->currentPage(), 0);
            EXPECT_EQ(bar->row(0)->geometry().left(), 0);
            EXPECT_EQ(bar->row(0)->width(), bar->width());
            EXPECT_GE(bar->row(1)->geometry().left(), bar->width());
            EXPECT_TRUE(bar->dots()->isVisible());
          }
        });
  }
}

}  // namespace
}  // namespace quillon
