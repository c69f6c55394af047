#include "core/app_window.h"

#include "brand_config.h"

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

void showBrandSummary(QWidget *window, const BrandConfig &config) {
  auto *label = window->findChild<QLabel *>(QStringLiteral("startLabel"));
  if (label == nullptr) {
    populateWindow(window);
    label = window->findChild<QLabel *>(QStringLiteral("startLabel"));
  }
  window->setWindowTitle(config.appName);
  const QString panel =
      config.airportMode()
          ? QStringLiteral("panel: %1").arg(config.airportName.isEmpty() ? QStringLiteral("yes") : config.airportName)
          : QStringLiteral("no panel (subscription URL only)");
  label->setText(
      QStringLiteral("%1\n%2\nAPI addresses: %3").arg(config.appName, panel, QString::number(config.apiBases.size())));
}

}  // namespace quillon
