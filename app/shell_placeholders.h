// Stand-ins for the pages the shell and the gate show, until each real page
// lands. Each has the real page's constructor; a page's own file replaces its
// class here (delete the class, include the page where the shell used it).
// A placeholder shows its title and nothing else.
#pragma once

#include "brand_config.h"
#include "services/v2board.h"
#include "shell_types.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class VpnController;
class TextView;

// A page that shows a catalogue title in the middle.
class PlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  PlaceholderPage(std::function<QString()> title, QWidget *parent = nullptr);
  QString title() const;

 protected:
  void changeEvent(QEvent *event) override;

 private:
  std::function<QString()> title_;
  TextView *label_;
};

class SubscriptionPage : public PlaceholderPage {
  Q_OBJECT
 public:
  SubscriptionPage(const BrandConfig &config, IntNotifier *tabTick, VpnController *controller,
                   SubUpdateCallback onUpdateSubscription, RenewCallback onRenew, std::function<void()> onOpenPlans,
                   std::function<void()> onOpenOrders, QWidget *parent = nullptr);
};

class OrdersPage : public PlaceholderPage {
  Q_OBJECT
 public:
  explicit OrdersPage(QWidget *parent = nullptr);
};

}  // namespace quillon
