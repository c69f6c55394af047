// Node sheet and nodes page tests: a real controller on virtual time, the
// kit's camera, and latency calls a test scripts.
#pragma once

#include "controller_fixture.h"
#include "home/node_list.h"
#include "home/node_picker.h"
#include "home/retest_feedback.h"
#include "kit_fixture.h"

#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/text.h"

#include <QHash>
#include <QSet>
#include <QTest>

namespace quillon::testkit {

// Latency answers set by the test; a retest or round can be held open.
struct ScriptedLatency {
  std::optional<QString> speedBlocked;
  int missing = 0;
  QHash<int, QString> blocked;
  QHash<int, QString> notes;
  QSet<int> pending;
  QSet<int> retesting;
  bool holdRetest = false;
  bool holdRound = false;
  QList<Promise<>> gates;
  int rounds = 0;
  QList<int> retests;

  QCoro::Task<> gate(bool hold) {
    if (!hold) co_return;
    Promise<> p;
    gates.append(p);
    co_await p.future();
  }
  void releaseAll() {
    const QList<Promise<>> open = gates;
    gates.clear();
    for (const Promise<> &p : open) p.setValue();
  }

  QCoro::Task<> round() {
    ++rounds;
    co_await gate(holdRound);
  }
  QCoro::Task<std::optional<QString>> retest(int i) {
    retests.append(i);
    co_await gate(holdRetest);
    if (notes.contains(i)) co_return notes.value(i);
    co_return std::nullopt;
  }

  LatencyPort port() {
    LatencyPort p;
    p.speedTestBlockedReason = [this] { return speedBlocked; };
    p.speedTest = [this] { return round(); };
    p.linesNotInRunning = [this] { return missing; };
    p.retestBlockedReason = [this](int i) -> std::optional<QString> {
      if (blocked.contains(i)) return blocked.value(i);
      return std::nullopt;
    };
    p.retestOne = [this](int i) { return retest(i); };
    p.isLatencyPending = [this](int i) { return pending.contains(i); };
    p.isRetesting = [this](int i) { return retesting.contains(i); };
    return p;
  }
};

// A row of a node list, as a test points at it.
struct ListRow {
  NodeListView *list = nullptr;
  int row = -1;

  QRect rect() const { return list->rowRect(row); }
  QPoint center() const { return rect().center(); }
  const NodeRowKey &key() const { return list->memo()->key(row); }
  // A pick by pointer or keys reaches it: the list takes the focus and the row
  // is enabled.
  bool focusable() const {
    return (list->focusPolicy() & Qt::TabFocus) &&
           (list->model()->flags(list->model()->index(row, 0)) & Qt::ItemIsEnabled);
  }
  bool operator==(const ListRow &) const = default;
};

// Nodes with names of many scripts and lengths, flags and none.
inline QList<ProxyNode> pictureNodes(int count) {
  const QStringList names = {QStringLiteral("🇭🇰 香港 01 | 高速专线 IPLC"),
                             QStringLiteral("🇯🇵 日本 東京 02"),
                             QStringLiteral("🇺🇸 United States — Los Angeles premium line with a very long name 03"),
                             QStringLiteral("🇸🇬 Singapore 04"),
                             QStringLiteral("🇩🇪 Deutschland Frankfurt 05"),
                             QStringLiteral("Unknown place 06"),
                             QStringLiteral("🇬🇧 London 07"),
                             QStringLiteral("🇰🇷 서울 08"),
                             QStringLiteral("🇹🇼 台北 09"),
                             QStringLiteral("🇦🇺 Sydney 10")};
  QList<ProxyNode> out;
  for (int i = 0; i < count && i < names.size(); ++i)
    out.append(node(names[i], QStringLiteral("10.0.0.%1").arg(i + 1)));
  return out;
}

class NodesTest : public KitTestOn<ControllerTest> {
 protected:
  NodesTest() {
    area = QStringLiteral("nodes");
    desktop.setAnimationsDisabled(true);
    window.resize(900, 760);
    window.show();
  }

  OverlayNavigator *nav() { return OverlayNavigator::find(&window); }
  int routes() { return nav() ? static_cast<int>(nav()->routes().size()) : 0; }
  // The texts of the top dialog.
  QStringList dialogTexts() {
    QStringList out;
    if (!nav() || !nav()->top()) return out;
    for (auto *t : nav()->top()->findChildren<TextView *>()) out << t->text();
    return out;
  }
  void closeTopDialog() {
    if (nav() && nav()->top()) nav()->top()->dismiss();
    drainEvents();
  }
  void click(QWidget *w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainEvents();
  }
  // A click on a row, at `at` from its top left (its middle by default).
  void click(const ListRow &r, std::optional<QPoint> at = std::nullopt) {
    ASSERT_NE(r.list, nullptr);
    r.list->scrollTo(r.list->model()->index(r.row, 0));
    QTest::mouseClick(r.list->viewport(), Qt::LeftButton, {}, at ? r.rect().topLeft() + *at : r.center());
    drainEvents();
  }
  // A click on a row's retest area, shown by pointing at the row first.
  void clickRetest(const ListRow &r) {
    ASSERT_NE(r.list, nullptr);
    pointAt(r.list->viewport(), r.rect().topLeft() + QPoint(20, 20));
    const QRect area = r.list->retestRect(r.row);
    ASSERT_FALSE(area.isEmpty()) << "no retest area on row " << r.row;
    QTest::mouseClick(r.list->viewport(), Qt::LeftButton, {}, area.center());
    drainEvents();
  }
  // Moves the pointer to `w`'s point `at` by way of a far corner, so that
  // whatever now stands there sees it enter.
  void pointAt(QWidget *w, QPoint at) {
    QTest::mouseMove(&window, QPoint(window.width() - 2, 2));
    QTest::mouseMove(w, at);
    drainEvents();
  }
  // The pointer over nothing that reacts (the top right corner).
  void parkPointer() {
    QTest::mouseMove(&window, QPoint(window.width() - 3, 3));
    drainEvents();
  }
  // The rows of a list in their order.
  static QList<ListRow> rowsOf(QWidget *in, const char *listName) {
    QList<ListRow> out;
    auto *list = in->findChild<NodeListView *>(QString::fromLatin1(listName));
    if (list == nullptr) return out;
    for (int i = 0; i < list->rowCount(); ++i) out.append(ListRow{list, i});
    return out;
  }
  template <typename T = QWidget>
  QList<T *> all(const char *name, QWidget *in = nullptr) {
    return (in ? in : static_cast<QWidget *>(&window))->findChildren<T *>(QString::fromLatin1(name));
  }

  ScriptedLatency latency;
  QWidget window;
};

}  // namespace quillon::testkit
