// A row that wraps: items at their preferred size, left to right, moving to a
// new run when the width is used up; each run aligned to the start, centre or
// end, its items centred vertically.
//
//   auto *actions = new WrapLayout(Qt::AlignRight, 0, 4, box);   // 4 px between runs
//   actions->addWidget(cancel); actions->addWidget(ok);
#pragma once

#include <QLayout>
#include <QList>

namespace quillon {

class WrapLayout : public QLayout {
  Q_OBJECT
 public:
  WrapLayout(Qt::Alignment runAlignment, int spacing, int runSpacing, QWidget *parent = nullptr);
  ~WrapLayout() override;

  void addItem(QLayoutItem *item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem *itemAt(int index) const override;
  QLayoutItem *takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect &rect) override;

  // The runs the items fall into at `width` (item indexes per run).
  QList<QList<int>> runsFor(int width) const;

 private:
  int place(const QRect &rect, bool apply) const;

  QList<QLayoutItem *> items_;
  Qt::Alignment runAlignment_;
  int hSpacing_;
  int runSpacing_;
};

}  // namespace quillon
