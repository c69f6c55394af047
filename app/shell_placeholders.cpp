#include "shell_placeholders.h"

#include "airport_api.h"
#include "l10n/loc.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace quillon {

PlaceholderPage::PlaceholderPage(std::function<QString()> title, QWidget *parent)
    : QWidget(parent), title_(std::move(title)) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  label_ = new TextView(title_(), TextStyle{22, 800}, this);
  label_->setAlignment(Qt::AlignHCenter);
  column->addWidget(label_);
  column->addStretch(1);
}

QString PlaceholderPage::title() const { return title_(); }

void PlaceholderPage::changeEvent(QEvent *event) {
  if (event->type() == QEvent::LanguageChange) label_->setText(title_());
  QWidget::changeEvent(event);
}

HomePage::HomePage(const BrandConfig &, std::function<void()>, VpnController *, RegisterSubUpdateHook,
                   std::function<void()>, QWidget *parent)
    : PlaceholderPage([] { return L()->navHome(); }, parent) {}

NodesPage::NodesPage(std::function<void()>, VpnController *, SubUpdateCallback, QWidget *parent)
    : PlaceholderPage([] { return L()->navNodes(); }, parent) {}

SettingsPage::SettingsPage(const BrandConfig &, std::function<void()>, VpnController *, QWidget *parent)
    : PlaceholderPage([] { return L()->navSettings(); }, parent) {}

SubscriptionPage::SubscriptionPage(const BrandConfig &, IntNotifier *, VpnController *, SubUpdateCallback,
                                   RenewCallback, std::function<void()>, std::function<void()>, QWidget *parent)
    : PlaceholderPage([] { return L()->navSubscription(); }, parent) {}

PlansPage::PlansPage(qint64, QWidget *parent) : PlaceholderPage([] { return L()->navPlans(); }, parent) {}

OrdersPage::OrdersPage(QWidget *parent) : PlaceholderPage([] { return L()->navOrders(); }, parent) {}

// ---------------------------------------------------------------- period picker

QCoro::Task<std::optional<QString>> showPlanPeriodPicker(QWidget *context, Plan plan, QString title, QString subtitle,
                                                         QString lastPeriod) {
  QStringList keys;
  for (const auto &[key, cents] : plan.prices) keys.append(key);
  if (keys.removeAll(lastPeriod) > 0) keys.prepend(lastPeriod);
  const QString heading = title.isEmpty() ? plan.name : title;
  const std::function<QWidget *(RouteHandle<QString>)> build = [=](RouteHandle<QString> h) -> QWidget * {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(20, 18, 20, 18);
    column->addWidget(new TextView(heading, TextStyle{17, 800}, box));
    if (!subtitle.isEmpty()) column->addWidget(new TextView(subtitle, TextStyle{13, 400, 0, 0, kInkFaint}, box));
    for (const QString &key : keys) {
      QString label = periodLabel(key);
      if (label.isEmpty()) label = key;
      if (key == lastPeriod) label += QStringLiteral("  ·  ") + L()->meRenewSameAsLast();
      auto *row = new TextButton(label, box);
      row->setObjectName(key);
      QObject::connect(row, &QAbstractButton::clicked, box, [h, key] { h.close(key); });
      column->addWidget(row);
    }
    return box;
  };
  co_return co_await showBottomSheet<QString>(context, build);
}

}  // namespace quillon
