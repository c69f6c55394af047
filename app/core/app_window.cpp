/*
 * Puts one centred, wrapping label into the given window, which becomes parent of layout and label
 * and so deletes them with itself.
 */
#include "core/app_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace quillon {

void populateWindow(QWidget *window) {
  window->setWindowTitle(QStringLiteral("Quillon"));
  auto *layout = new QVBoxLayout(window);
  auto *label = new QLabel(QStringLiteral("Quillon"), window);
  label->setObjectName(QStringLiteral("startLabel"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  layout->addWidget(label);
  window->resize(420, 640);
}

}  // namespace quillon
