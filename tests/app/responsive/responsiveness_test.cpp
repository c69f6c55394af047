// Text a hostile panel sends must never hold the window: a plans list whose
// names and descriptions are 100 kB each, loaded and scrolled, and a notice
// of 1 MB, opened. Each is measured as the longest gap between two turns of
// the event loop, in real time. A loaded machine stalls now and then, so each
// step runs three times and its best run counts (a step that really blocks
// blocks every time), against twice the 100 ms a turn may take.
#include "loop_gaps.h"
#include "account_fixture.h"
#include "kit_fixture.h"

#include "home/notices.h"
#include "l10n/loc.h"
#include "plans_page.h"
#include "ui/navigator.h"

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace quillon {
namespace {

using namespace testkit;
using namespace Qt::StringLiterals;

// 100 kB of a hostile name, description or notice: long words, markup, and
// nothing a person could read to its end.
std::string hostile(size_t bytes, const std::string &unit) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

class Responsive : public KitTestOn<AccountTest> {
 protected:
  Responsive() {
    PlansPage::resetForTesting();
    NoticeFeed::resetForTesting();
    setL(lookupAppLoc(AppLocale(u"zh"_s)));
    window.resize(1100, 800);
    window.show();
  }
  ~Responsive() override {
    delete page;
    for (OverlayRoute *r = top(); r != nullptr; r = top()) r->dismiss();
    drainEvents();
    PlansPage::resetForTesting();
    NoticeFeed::resetForTesting();
    setL(nullptr);
  }
  OverlayRoute *top() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    return nav ? nav->top() : nullptr;
  }

  // Runs `act` from the event loop, then lets it run until `done`; the
  // longest gap between its turns meanwhile.
  qint64 longestTurn(const std::function<void()> &act, const std::function<bool()> &done) {
    LoopGaps gaps;
    QTimer::singleShot(0, &window, act);
    EXPECT_TRUE(pumpUntil(done, Millis(120000)));
    pumpUntil([] { return false; }, Millis(100));  // the paints that follow
    return gaps.longestMs();
  }
  // The best of three runs of a road.
  qint64 bestOfThree(const std::function<qint64()> &road) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 3; ++i) best = std::min(best, road());
    return best;
  }

  QWidget window;
  PlansPage *page = nullptr;
};

TEST_F(Responsive, AHostilePlansListNeitherFreezesOnLoadNorOnScroll) {
  panel.edit([](panel::State &s) {
    s.plans.clear();
    const std::string words = hostile(100 * 1024, "超长套餐名WithAVeryLongWordThatNeverBreaks");
    const std::string html =
        hostile(100 * 1024, "<p style=\"color:#ff0000\"><b>特</b>性 <i class=\"fa-rocket\"></i>x</p>");
    const std::string json = "[" +
                             hostile(100 * 1024, "{\"feature\":\"" + std::string(200, 'w') + "\",\"support\":true},") +
                             "{\"feature\":\"end\"}]";
    for (int i = 1; i <= 6; ++i) {
      panel::Plan p;
      p.id = i;
      p.name = words;
      p.content = i % 3 == 0 ? json : i % 3 == 1 ? html : words;
      p.transferEnable = 100;
      p.prices = {{"month_price", 1000 + i}, {"year_price", 10000}};
      s.plans.push_back(p);
    }
  });
  const qint64 load = bestOfThree([&] {
    delete page;
    page = nullptr;
    return longestTurn(
        [&] {
          page = new PlansPage(2, &window);
          page->setGeometry(window.rect());
          page->show();
        },
        [&] { return page != nullptr && !page->isLoading(); });
  });
  ASSERT_FALSE(page->plans().isEmpty());
  QScrollBar *bar = page->scrollArea()->verticalScrollBar();
  // Each step scrolls a screen down and paints what came into view.
  qint64 scroll = 0;
  const int screen = page->scrollArea()->viewport()->height();
  for (int step = 1; step <= 12 && (step - 1) * screen < bar->maximum(); ++step)
    scroll = std::max(scroll, bestOfThree([&] {
                        bar->setValue((step - 1) * screen);
                        return longestTurn(
                            [&] {
                              bar->setValue(step * screen);
                              page->scrollArea()->viewport()->grab();
                            },
                            [] { return true; });
                      }));
  EXPECT_LE(load, kTurnMs) << "loading held the window " << load << " ms";
  EXPECT_LE(scroll, kTurnMs) << "scrolling held the window " << scroll << " ms";
}

TEST_F(Responsive, AOneMegabyteNoticeOpensWithoutFreezing) {
  panel.edit([](panel::State &s) {
    panel::Notice n;
    n.id = 1;
    n.title = hostile(64 * 1024, "**公告**标题");
    n.content = hostile(1024 * 1024, "<p>公告正文 with <b>markup</b> &amp; a https://example.com/link 链接</p>\n");
    n.createdAt = s.now();
    s.notices = {n};
  });
  const qint64 fetch =
      longestTurn([] { spawn(NoticeFeed::load()); }, [] { return !NoticeFeed::instance().notices().isEmpty(); });
  const Notice notice = NoticeFeed::instance().notices().first();
  const qint64 open = bestOfThree([&] {
    for (OverlayRoute *r = top(); r != nullptr; r = top()) r->dismiss();
    drainEvents();
    return longestTurn([&] { spawn(showNoticeDialog(&window, notice)); }, [&] { return top() != nullptr; });
  });
  EXPECT_LE(fetch, kTurnMs) << "reading the notice held the window " << fetch << " ms";
  EXPECT_LE(open, kTurnMs) << "opening the notice held the window " << open << " ms";
}

}  // namespace
}  // namespace quillon
