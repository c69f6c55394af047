// The shop pages' frame: which header a body shows by what it measures, the
// empty view's least height, the spinner in place of the page, the language
// change after the window's sweep, and work that waits for the page to show.
#include "kit_fixture.h"

#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/page_frame.h"
#include "ui/page_header.h"
#include "ui/text.h"
#include "ui/toasts.h"

#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace Qt::StringLiterals;
using testkit::drainEvents;
using testkit::KitTest;
using WideBy = PageBody::WideBy;

class Body : public PageBody {
 public:
  // 640 is the measured width from which the header is wide; the tests below find 639 narrow and
  // 640 wide.
  explicit Body(WideBy by, bool narrowSubtitle = true) : PageBody(by, 640) {
    buildHeader(u"Title"_s, u"Subtitle"_s, new IconButton(icons::refresh, u"r"_s),
                new IconButton(icons::refresh, u"r"_s), narrowSubtitle);
  }
  using PageBody::setEmptyView;
  using PageBody::setHeaderTexts;

  // The header shown: the PageHeader when wide, else the narrow one.
  QWidget *header() const {
    QWidget *shown = nullptr;
    // Only direct children count, so the labels and buttons inside a header are skipped. An empty
    // view is a direct child too, so ask for the header only while none is set.
    for (QWidget *w : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
      if (w->isVisibleTo(this)) shown = w;
    return shown;
  }
  bool wide() const { return qobject_cast<PageHeader *>(header()) != nullptr; }
  int contentTop = 0;

 protected:
  // Records where the content starts and claims 2000 pixels below it, more than any window here is
  // high, so that the page can scroll.
  int placeContent(const PageMargins &, bool, int y, bool) override {
    contentTop = y;
    return y + 2000;
  }
};

class Page : public PageFrame {
 public:
  explicit Page(WideBy by, QWidget *parent) : PageFrame(u"test"_s, parent), by_(by) {
    setBody(body = new Body(by));
    layOut();
  }
  using PageFrame::layOut;
  using PageFrame::messages;
  using PageFrame::whenShown;

  // Replaced by retranslate(); the old body is destroyed, so a plain pointer to it goes stale.
  Body *body;
  // Read through showsSpinner(), so a change needs a layOut() to show.
  bool loading = false;
  int retranslated = 0;

 protected:
  bool showsSpinner() const override { return loading; }
  // Builds a new body that measures the same thing as the old one. It does not lay out, as the
  // frame does that afterwards.
  void retranslate() override {
    ++retranslated;
    setBody(body = new Body(by_));
  }

 private:
  WideBy by_;
};

class PageFrameTest : public KitTest {
 protected:
  // A page standing at (0, 0) of a shown window.
  Page *open(WideBy by, QSize window, int pageWidth) {
    this->window.resize(window);
    auto *page = new Page(by, &this->window);
    page->setGeometry(0, 0, pageWidth, window.height());
    // Needed when the window is already up: a child added to a visible parent stays hidden until
    // it is shown itself.
    page->show();
    this->window.show();
    drainEvents();
    return page;
  }

  // Owns the pages. As a member of the derived fixture it is destroyed, pages included, before the
  // base puts the previous appearance back.
  QWidget window;
};

TEST_F(PageFrameTest, TheHeaderTurnsWideByWhatTheBodyMeasures) {
  const struct {
    WideBy by;
    QSize window;
    int page;
    bool wide;
  } cases[] = {
      {WideBy::body, {1000, 700}, 600, false},  {WideBy::page, {1000, 700}, 600, false},
      {WideBy::window, {1000, 700}, 600, true},  // beside a side bar
      {WideBy::body, {1000, 700}, 900, true},   {WideBy::page, {1000, 700}, 900, true},
      {WideBy::window, {620, 700}, 620, false},
  };
  // With a 600 pixel page in a 1000 pixel window, only WideBy::window reaches 640.
  for (const auto &c : cases) {
    Page *page = open(c.by, c.window, c.page);
    EXPECT_EQ(page->body->wide(), c.wide) << int(c.by) << " " << c.page;
    // The content starts under the shown header and its gap.
    EXPECT_EQ(page->body->contentTop,
              page->body->header()->geometry().bottom() + 1 + (c.wide ? 20 + PageHeader::kRuleReach : 14));
    // Clears the window, so that the next case has its page alone there.
    delete page;
  }

  // Only the window's width decides it: a narrower window alone turns it narrow.
  Page *page = open(WideBy::window, {1000, 700}, 600);
  // The page keeps its 600 pixels; only the window crosses the bound.
  window.resize(639, 700);
  drainEvents();
  EXPECT_FALSE(page->body->wide());
  window.resize(640, 700);
  drainEvents();
  EXPECT_TRUE(page->body->wide());
}

TEST_F(PageFrameTest, TheNarrowHeaderHasItsSubtitleOnlyWhenAsked) {
  for (const bool subtitle : {true, false}) {
    Body body(WideBy::body, subtitle);
    body.setHeaderTexts(u"Orders"_s, u"Pay them"_s);
    // Laid out without a frame or window. 400 is under 640, so the narrow header is used.
    body.relayout(400);
    QStringList shown;
    for (const TextView *t : body.findChildren<TextView *>())
      if (t->isVisibleTo(&body)) shown << t->text();
    // Children are not listed in reading order, so sorting makes the comparison stable.
    shown.sort();
    EXPECT_EQ(shown, subtitle ? QStringList({u"Orders"_s, u"Pay them"_s}) : QStringList({u"Orders"_s})) << subtitle;
  }
}

TEST_F(PageFrameTest, TheEmptyViewTakesItsShareOfTheWindowUnderTheHeader) {
  Page *page = open(WideBy::body, {400, 800}, 400);
  auto *empty = new QWidget;
  page->body->setEmptyView(empty, 0.6);
  page->layOut();
  EXPECT_EQ(empty->parentWidget(), page->body);
  // 0.6 * 800 = 480: the share is of the window's full height, with nothing taken off for the
  // header.
  EXPECT_EQ(empty->height(), 480);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the margin.
  EXPECT_EQ(page->body->height(), empty->geometry().bottom() + 1 + PageMargins::of(page, 400, false).bottom);
  const QPointer<QWidget> gone(empty);
  page->body->setEmptyView(nullptr, 0);
  page->layOut();
  EXPECT_TRUE(gone.isNull());
  EXPECT_GT(page->body->height(), 2000);  // the content again
}

TEST_F(PageFrameTest, TheSpinnerStandsInPlaceOfThePageWhileItLoads) {
  Page *page = open(WideBy::body, {400, 700}, 400);
  EXPECT_EQ(page->findChild<QWidget *>(u"testSpinner"_s), nullptr);  // none until a load
  page->loading = true;
  page->layOut();
  auto *spinner = page->findChild<QWidget *>(u"testSpinner"_s);
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->geometry().center(), page->rect().center());
  EXPECT_FALSE(page->scrollArea()->isVisible());
  // The spinner is hidden and not deleted after a load, so the same pointer is still good below.
  page->loading = false;
  page->layOut();
  EXPECT_FALSE(spinner->isVisible());
  EXPECT_TRUE(page->scrollArea()->isVisible());
}

TEST_F(PageFrameTest, ALanguageChangeRedoesThePageOnceAfterTheSweepWhereItWasScrolled) {
  Page *page = open(WideBy::body, {400, 700}, 400);
  page->scrollArea()->verticalScrollBar()->setValue(300);
  const QPointer<Body> before(page->body);
  // The list of widgets is taken before the first event goes out. A page that rebuilt itself
  // during the loop would delete widgets still in the list, and the next sendEvent() would hit a
  // dead one.
  for (QWidget *w : window.findChildren<QWidget *>()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
  EXPECT_EQ(page->retranslated, 0) << "never inside the sweep";
  // The rebuild is queued and runs here, once, however many widgets got the event.
  drainEvents();
  EXPECT_EQ(page->retranslated, 1);
  EXPECT_TRUE(before.isNull());
  EXPECT_EQ(page->scrollArea()->widget(), page->body);
  EXPECT_EQ(page->body->width(), page->scrollArea()->viewport()->width());
  // The new body must be laid out before the offset is restored, since a scroll bar clamps its
  // value to its range.
  EXPECT_EQ(page->scrollArea()->verticalScrollBar()->value(), 300);
}

TEST_F(PageFrameTest, WorkForAHiddenPageWaitsForItsNextShowing) {
  Page *page = open(WideBy::body, {400, 700}, 400);
  QStringList done;
  // The page is visible, so the work runs at once.
  page->whenShown([&] { done << u"now"_s; });
  EXPECT_EQ(done, QStringList{u"now"_s});

  page->hide();
  page->whenShown([&] { done << u"first"_s; });
  // Only one piece of work is kept, and the later call replaces the earlier.
  page->whenShown([&] { done << u"second"_s; });
  EXPECT_EQ(done.size(), 1);
  // The first showing uses the work up; the second finds nothing left to run.
  page->show();
  page->hide();
  page->show();
  EXPECT_EQ(done, (QStringList{u"now"_s, u"second"_s}));

  // A message for a page that is gone is dropped.
  const PageMessage message = page->messages();
  message(u"shown"_s, {.success = true});
  EXPECT_TRUE(page->toasts()->current().has_value());
  delete page;
  // Nothing is compared here: the copied message outlives its page, and the call just has to
  // return.
  message(u"late"_s, {.error = true});
}

}  // namespace
}  // namespace quillon
