/*
 * Reports the height of its rows as its own height for a width, so a layout can show them all and
 * vertical scrolling serves only the rest.
 */
#include "ui/sheet_rows.h"

#include "ui/glass.h"

#include <QFrame>

namespace quillon {

SheetRows::SheetRows(QWidget *rows, const QString &name, QWidget *parent) : QScrollArea(parent) {
  setObjectName(name);
  setWidget(rows);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Row area and viewport paint no background, so the sheet's surface shows through.
  viewport()->setAutoFillBackground(false);
  rows->setAutoFillBackground(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
}

int SheetRows::heightForWidth(int width) const { return heightForWidthOf(widget(), width); }

QSize SheetRows::sizeHint() const { return {320, heightForWidth(320)}; }

}  // namespace quillon
