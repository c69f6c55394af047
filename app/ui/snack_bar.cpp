#include "ui/snack_bar.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace quillon {

namespace {
const QString kName = QStringLiteral("snackBar");
}

QLabel *SnackBar::current(QWidget *context) {
  if (context == nullptr) return nullptr;
  for (QLabel *label : context->window()->findChildren<QLabel *>(kName))
    if (!label->property("closing").toBool()) return label;
  return nullptr;
}

QLabel *SnackBar::show(QWidget *context, const QString &text) {
  if (context == nullptr) return nullptr;
  QWidget *window = context->window();
  for (QLabel *old : window->findChildren<QLabel *>(kName)) {
    old->setProperty("closing", true);
    old->hide();
    old->deleteLater();
  }
  auto *label = new QLabel(text, window);
  label->setObjectName(kName);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setAutoFillBackground(true);
  label->setMargin(10);
  const int width = std::max(120, window->width() - 32);
  label->setFixedWidth(width);
  label->adjustSize();
  label->move(16, std::max(0, window->height() - label->height() - 16));
  label->raise();
  label->show();
  QPointer<QLabel> guard(label);
  Timer::singleShot(kShowFor, label, [guard] {
    if (!guard) return;
    guard->setProperty("closing", true);
    guard->hide();
    guard->deleteLater();
  });
  return label;
}

}  // namespace quillon
