// The settings tab: appearance, the general switches and choices, the about
// card (support, website, diagnostics, version) and logging out. The page
// keeps view state only; every choice is written through its owner at once
// (controller, appearance, store and locale notifier).
//
//   auto *page = new SettingsPage(config, onLoggedOut, controller, this);
//
// The rows' objectNames: settings-appearance, settings-auto-reconnect,
// settings-auto-fastest, settings-terminal-proxy, settings-language,
// settings-support, settings-website, settings-diagnostics, settings-about,
// settings-logout.
#pragma once

#include "brand_config.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace quillon {

class PageHeader;
class ShellChrome;
class TextView;
class VpnController;

struct SettingsRowModel {
  QString key;  // the row's objectName
  QString title;
  QString subtitle;
  QString value;        // "" for none
  bool toggle = false;  // a switch row
  bool on = false;      // its value
  bool operator==(const SettingsRowModel &) const = default;
};

struct SettingsInputs {
  QString appName;
  bool supportVisible = false;
  bool websiteVisible = false;
  bool autoReconnect = true;
  bool autoFastest = true;
  QString terminalSubtitle;
  QString appearance;  // the appearance row's value
  QString language;    // the language row's value
  QString version;     // "" while unknown
  int width = 0;
  bool bottomNav = true;
};

struct SettingsViewModel {
  bool wide = false;
  QString title;
  QString subtitle;  // wide only
  QMargins padding;
  int headerGap = 0;
  // appearance, general, about, account
  std::array<QList<SettingsRowModel>, 4> cards;
};

SettingsViewModel settingsViewModel(const SettingsInputs &in);
// "2.4.1", or "2.4.1 (57)" with a build number above 0.
QString settingsVersionText(int code, const QString &name);

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWideFrom = 640;

  SettingsPage(const BrandConfig &config, std::function<void()> onLoggedOut, VpnController *controller,
               QWidget *parent = nullptr);
  ~SettingsPage() override;

  // The logout flow of the account services.
  using LogoutFlow =
      std::function<QCoro::Task<>(QPointer<QWidget> context, std::function<void()> onLoggedOut, VpnController *)>;
  static void setLogoutFlow(LogoutFlow flow);

  SettingsViewModel viewModel() const;
  QWidget *row(const QString &key) const { return rows_.value(key); }
  QString version() const { return version_; }
  bool openingSite() const { return openingSite_; }

  // The rows' actions.
  void toggleAutoReconnect(bool on);
  QCoro::Task<> toggleAutoFastest(bool on);
  QCoro::Task<> showTerminalProxy();
  QCoro::Task<> pickAppearance();
  QCoro::Task<> pickLanguage();
  QCoro::Task<> openWebsite();
  QCoro::Task<> openSupport();
  QCoro::Task<> showDiagnostics();
  QCoro::Task<> showAbout();
  QCoro::Task<> logout();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  QCoro::Task<> loadVersion();
  void build();
  void apply();
  void snack(const QString &text);

  BrandConfig config_;
  std::function<void()> onLoggedOut_;
  QPointer<VpnController> controller_;
  QString version_;
  bool openingSite_ = false;

  QScrollArea *scroll_;
  QWidget *column_;
  QVBoxLayout *layout_;
  PageHeader *header_;
  TextView *narrowTitle_;
  QHash<QString, QWidget *> rows_;
  std::array<QWidget *, 4> cards_{};
  QPointer<ShellChrome> chrome_;
};

}  // namespace quillon
