// The rows of a bottom sheet's list: as tall as its rows, and scrolling when
// the sheet, capped by the window, gives it less (a sheet never squeezes its
// rows).
//
//   column->addWidget(new SheetRows(rows, QStringLiteral("planPeriodRows")), 1);
#pragma once

#include <QScrollArea>
#include <QString>

namespace quillon {

class SheetRows : public QScrollArea {
  Q_OBJECT
 public:
  SheetRows(QWidget *rows, const QString &name, QWidget *parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {120, 60}; }
};

}  // namespace quillon
