/*
 * Centres a title between two equal stretches and asks a stored function for its text, once at
 * construction and again on each language change. The concrete pages only supply that function;
 * SubscriptionPage leaves its other arguments unused.
 */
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
  // The label holds plain text and would keep the wording it was built with, so the title function
  // is called again here.
  if (event->type() == QEvent::LanguageChange) label_->setText(title_());
  QWidget::changeEvent(event);
}

SubscriptionPage::SubscriptionPage(const BrandConfig &, IntNotifier *, VpnController *, SubUpdateCallback,
                                   RenewCallback, std::function<void()>, std::function<void()>, QWidget *parent)
    : PlaceholderPage([] { return L()->navSubscription(); }, parent) {}

OrdersPage::OrdersPage(QWidget *parent) : PlaceholderPage([] { return L()->navOrders(); }, parent) {}

}  // namespace quillon
