/*
 * Lays out items in wrapping runs. runsFor() decides which items share a run, and place() walks
 * those runs either to measure the height or to set the geometry, so heightForWidth() and
 * setGeometry() cannot disagree. Empty items, such as hidden widgets, take no room.
 */
#include "ui/wrap_layout.h"

#include <QWidget>

#include <algorithm>

namespace quillon {

WrapLayout::WrapLayout(Qt::Alignment runAlignment, int spacing, int runSpacing, QWidget *parent)
    : QLayout(parent), runAlignment_(runAlignment), hSpacing_(spacing), runSpacing_(runSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items only; the widgets belong to their parent.
WrapLayout::~WrapLayout() {
  while (QLayoutItem *item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem *item) {
  items_.append(item);
  invalidate();
}

QLayoutItem *WrapLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem *WrapLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem *item = items_.takeAt(index);
  invalidate();
  return item;
}

QList<QList<int>> WrapLayout::runsFor(int width) const {
  QList<QList<int>> runs;
  int used = 0;
  for (int i = 0; i < items_.size(); ++i) {
    if (items_[i]->isEmpty()) continue;
    const int w = items_[i]->sizeHint().width();
    // With width 100 and spacing 8, three items of 40 use 40, then 88; the third would need 136
    // and starts a new run. The used > 0 test keeps an item wider than the whole width from
    // leaving an empty run before it.
    if (runs.isEmpty() || (used > 0 && used + hSpacing_ + w > width)) {
      runs.append(QList<int>());
      used = 0;
    }
    used += (used > 0 ? hSpacing_ : 0) + w;
    runs.last().append(i);
  }
  return runs;
}

int WrapLayout::place(const QRect &rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  int y = area.top();
  bool first = true;
  for (const QList<int> &run : runsFor(area.width())) {
    if (!first) y += runSpacing_;
    first = false;
    int runW = 0;
    int runH = 0;
    for (int i : run) {
      const QSize s = items_[i]->sizeHint();
      // An item wider than the area is cut to its width.
      runW += (runW > 0 ? hSpacing_ : 0) + std::min(s.width(), area.width());
      runH = std::max(runH, s.height());
    }
    if (apply) {
      int x = area.left();
      if (runAlignment_ & Qt::AlignRight) {
        // QRect::right() is left + width - 1, hence the + 1.
        x = area.right() + 1 - runW;
      } else if (runAlignment_ & Qt::AlignHCenter) {
        x = area.left() + (area.width() - runW) / 2;
      }
      for (int i : run) {
        const QSize s = items_[i]->sizeHint();
        const int w = std::min(s.width(), area.width());
        items_[i]->setGeometry(QRect(x, y + (runH - s.height()) / 2, w, s.height()));
        x += w + hSpacing_;
      }
    }
    y += runH;
  }
  return y - area.top() + m.top() + m.bottom();
}

// The result depends only on the width, so a rectangle of height 0 will do.
int WrapLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

// Prefers everything in one run, without wrapping.
QSize WrapLayout::sizeHint() const {
  int w = 0;
  int h = 0;
  for (QLayoutItem *item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    w += (w > 0 ? hSpacing_ : 0) + s.width();
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

// The widest single item sets the minimum width, since the others can wrap.
QSize WrapLayout::minimumSize() const {
  QSize s;
  for (QLayoutItem *item : items_)
    if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect &rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

}  // namespace quillon
