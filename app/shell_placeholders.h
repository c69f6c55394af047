// Stand-ins for the pages the shell and the gate show, until each real page
// lands. Each has the real page's constructor; a page's own file replaces its
// class here (delete the class, include the page where the shell used it).
// A placeholder shows its title and nothing else; the sign-in placeholder
// also signs in with the e-mail and password typed into it (the demonstration
// prefills them from QUILLON_DEMO_EMAIL and QUILLON_DEMO_PASSWORD, and with
// QUILLON_DEMO_SIGN_IN=1 signs in by itself after a moment).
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

class HomePage : public PlaceholderPage {
  Q_OBJECT
 public:
  // `controller` none: the page stands alone and owns its own controller.
  HomePage(const BrandConfig &config, std::function<void()> onOpenPlans = {}, VpnController *controller = nullptr,
           RegisterSubUpdateHook registerUpdateHook = {}, std::function<void()> onOpenSubscription = {},
           QWidget *parent = nullptr);
};

class NodesPage : public PlaceholderPage {
  Q_OBJECT
 public:
  NodesPage(std::function<void()> onGoHome, VpnController *controller, SubUpdateCallback onUpdateSubscription = {},
            QWidget *parent = nullptr);
};

class SettingsPage : public PlaceholderPage {
  Q_OBJECT
 public:
  SettingsPage(const BrandConfig &config, std::function<void()> onLoggedOut, VpnController *controller,
               QWidget *parent = nullptr);
};

class SubscriptionPage : public PlaceholderPage {
  Q_OBJECT
 public:
  SubscriptionPage(const BrandConfig &config, IntNotifier *tabTick, VpnController *controller,
                   SubUpdateCallback onUpdateSubscription, RenewCallback onRenew, std::function<void()> onOpenPlans,
                   std::function<void()> onOpenOrders, QWidget *parent = nullptr);
};

class PlansPage : public PlaceholderPage {
  Q_OBJECT
 public:
  explicit PlansPage(qint64 highlightPlanId = 0, QWidget *parent = nullptr);
};

class OrdersPage : public PlaceholderPage {
  Q_OBJECT
 public:
  explicit OrdersPage(QWidget *parent = nullptr);
};

// The plan's priced periods in a bottom sheet, `lastPeriod` first; the chosen
// period key, or none when dismissed.
QCoro::Task<std::optional<QString>> showPlanPeriodPicker(QWidget *context, Plan plan, QString title = {},
                                                         QString subtitle = {}, QString lastPeriod = {});

}  // namespace quillon
