// The app's frame: the root view (theme, catalogue, menu labels), the gate
// between the home screen alone, the sign-in screen and the main shell, and
// the signed-in shell with its six tabs, bottom bar (narrow) and side
// navigation with the page folio (wide).
//
//   QuillonApp::mount(window, config);          // the start-up's root view
//   auto *shell = new MainShell(config, [gate] { gate->setSignedIn(false); });
#pragma once

#include "brand_config.h"
#include "core/async.h"
#include "shell_types.h"
#include "ui/controls.h"
#include "ui/icons.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QStackedWidget;

namespace quillon {

class GatewayWebLayer;
class KitAnimation;
class PageFolio;
class PageTurnSwitcher;
class ShellChrome;
class SideNav;
class VpnController;

// ---------------------------------------------------------------- bottom bar

class NavButton : public KitButton {
  Q_OBJECT
 public:
  NavButton(Icon icon, std::function<QString()> label, QWidget *parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QString label() const { return label_(); }
  // The label's font size: 11.5, less when the bar shrinks it to fit.
  void setLabelSize(qreal size);
  qreal labelSize() const { return labelSize_; }
  // The largest size, at most 11.5, at which the label fits `width`.
  qreal fittingLabelSize(qreal width) const;
  // The label as drawn, and its box.
  QString shownLabel() const;
  QRectF labelBox() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  Icon icon_;
  std::function<QString()> label_;
  bool selected_ = false;
  qreal labelSize_ = 11.5;
};

class GlassNavBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 64;
  struct Entry {
    Icon icon;
    std::function<QString()> label;
  };
  GlassNavBar(std::vector<Entry> entries, QWidget *parent = nullptr);
  void setSelected(int position);
  int selected() const { return selected_; }
  void setOnSelect(std::function<void(int)> onSelect) { onSelect_ = std::move(onSelect); }
  NavButton *button(int position) const { return buttons_.at(position); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void fitLabels();

  std::vector<NavButton *> buttons_;
  std::function<void(int)> onSelect_;
  int selected_ = 0;
};

// ---------------------------------------------------------------- main shell

class MainShell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWideFrom = 760;
  static constexpr int kTabs = 6;
  static constexpr Millis kFade{200};
  // The bottom bar's tabs: Home, Nodes, Subscription, Settings.
  static constexpr std::array<int, 4> kPhoneTabs{0, 1, 2, 5};

  MainShell(const BrandConfig &config, std::function<void()> onLoggedOut, QWidget *parent = nullptr);
  ~MainShell() override;

  int tabIndex() const { return tabIndex_; }
  void goTab(int tab);
  // A page once its tab was shown; none before.
  QWidget *page(int tab) const;
  bool visited(int tab) const { return visited_.contains(tab); }
  bool narrow() const;
  VpnController *controller() const { return vpn_; }
  // The account epoch the shell was made in: its account, its controller's.
  qint64 accountEpoch() const;
  IntNotifier *subTick() const { return subTick_; }
  KitAnimation *entrance() const { return entrance_; }
  // The page area's opacity: the first 200 ms of the entrance, eased out.
  qreal pageFade() const;
  GlassNavBar *navBar() const { return navBar_; }
  SideNav *sideNav() const { return sideNav_; }
  PageFolio *folio() const { return folio_; }
  QString email() const { return email_; }
  bool authLostBusy() const { return authLostBusy_; }
  // The bottom bar's position for a tab (Plans and Orders light Subscription).
  static int phonePosition(int tab);
  static std::vector<std::pair<Icon, std::function<QString()>>> navItems();

  void homeBeforeReconnect();

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  class PageVeil;
  QWidget *buildPage(int tab);
  void ensurePage(int tab);
  void applyTab();
  void applyWidth();
  void placeNavBar();
  void keepClearOfBar(QWidget *focused);
  void bringIntoSight(QWidget *focused);
  void goBack();
  void retranslate();
  void rebuildSideNavBottom();
  SubUpdateCallback subUpdateCallback();
  qint64 sessionPlanId() const;
  void followSession();
  QCoro::Task<> readEmail();
  QCoro::Task<> onAuthLost();

  const BrandConfig config_;
  std::function<void()> onLoggedOut_;
  int tabIndex_ = 0;
  QSet<int> visited_{0};
  KitAnimation *entrance_;
  KitAnimation *done_;  // always complete: the pages not shown
  IntNotifier *subTick_;
  SubUpdateHook updateHook_;
  QString email_;
  VpnController *vpn_;
  bool authLostBusy_ = false;
  bool firstShown_ = false;

  QStackedWidget *stack_;
  std::array<QWidget *, kTabs> slots_{};
  std::array<QPointer<QWidget>, kTabs> pages_{};
  ShellChrome *chrome_;
  PageVeil *veil_;
  SideNav *sideNav_;
  QWidget *wideColumn_;
  QWidget *folioBox_;
  PageFolio *folio_;
  GlassNavBar *navBar_;
};

// ---------------------------------------------------------------- gate

class RootGate : public QWidget {
  Q_OBJECT
 public:
  // What the gate reads and calls; tests replace them.
  struct Deps {
    std::function<QCoro::Task<QString>()> getToken;
    std::function<QCoro::Task<>()> forgetNativeSavedConfig;
    std::function<QCoro::Task<std::optional<QString>>()> checkPrefsFile;
  };
  static void setDepsForTesting(std::optional<Deps> deps);

  static constexpr Millis kRetryShort{1000};
  static constexpr Millis kRetryLong{3000};
  // A page stands this long after it was first painted or turned to before
  // the allocator hands what building it freed back to the system.
  static constexpr Millis kHeapSettle{2000};

  RootGate(const BrandConfig &config, QWidget *parent = nullptr);
  ~RootGate() override;

  std::optional<bool> signedIn() const { return signedIn_; }
  void setSignedIn(bool signedIn);
  // The one road after a sign-in, a sign-up or a logout, in whatever order
  // they finish: the stored login is read again and decides. No login: the
  // sign-in screen. A login of the shell's account: nothing changes. Another
  // account's: its tunnel comes down and a new shell (session, nodes, plan,
  // selection, navigation, pages) takes the old one's place. Pages and
  // dialogs over the page that goes (a registration or reset page) close.
  void followLogin();
  bool following() const { return checking_; }
  // The page shown: the home screen alone, the spinner, the shell or the
  // sign-in screen.
  QWidget *page() const;
  PageTurnSwitcher *switcher() const { return switcher_; }
  GatewayWebLayer *webLayer() const { return webLayer_; }
  bool spinnerShown() const { return spinner_ != nullptr; }

 protected:
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QCoro::Task<> check();
  QCoro::Task<std::optional<QString>> readToken();
  QCoro::Task<> show(bool signedIn, qint64 epoch);
  QWidget *makePage(bool signedIn);
  void closeRoutes();
  void layoutLayers();

  const BrandConfig config_;
  Deps deps_;
  std::optional<bool> signedIn_;
  QWidget *content_;  // the layers under the top inset
  QWidget *home_ = nullptr;
  QWidget *spinner_ = nullptr;
  PageTurnSwitcher *switcher_ = nullptr;
  GatewayWebLayer *webLayer_ = nullptr;
  bool framePainted_ = false;
  bool checking_ = false;
  bool checkAgain_ = false;
  Timer heapSettle_;
};

// ---------------------------------------------------------------- root view

class QuillonApp : public QWidget {
  Q_OBJECT
 public:
  // Room for the window's title bar that the content runs under.
  static constexpr int kTopInset = 28;

  QuillonApp(const BrandConfig &config, QWidget *parent = nullptr);
  RootGate *gate() const { return gate_; }

  // The start-up's root view: fills the host's window.
  static void mount(QWidget *window, const BrandConfig &config);
  // The catalogue of the chosen (or the system's) locale becomes L, the menu
  // labels follow, and every view re-reads its texts.
  void applyLocale();

 private:
  const BrandConfig config_;
  RootGate *gate_;
};

}  // namespace quillon
