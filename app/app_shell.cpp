/*
 * The code builds the widget tree from the window down: a root that sets language and theme, a
 * gate that picks the sign-in screen or the shell, and a shell with six tabs built on first visit.
 * Control starts with the stored login: the gate reads the token, then turns to the page that fits
 * it. Pages report a sign-in or sign-out through one callback, which makes the gate read the token
 * again instead of trusting the caller. The account epoch ties this together: it is taken before
 * slow steps and compared after them, so a result for an earlier account is dropped. Since widgets
 * can go while a coroutine waits, code after such a wait checks a QPointer before touching them.
 */
#include "app_shell.h"

#include "account/logout_flow.h"
#include "account/renew_flow.h"
#include "airport_api.h"
#include "airport_gateway.h"
#include "core/heap.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "home_page.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "main.h"
#include "nodes_page.h"
#include "orders_page.h"
#include "plans_page.h"
#include "services/macos_menubar.h"
#include "services/vpn_controller.h"
#include "settings_page.h"
#include "store.h"
#include "subscription_page.h"
#include "support_entry.h"
#include "theme.h"
#include "ui/accessible.h"
#include "ui/animation.h"
#include "ui/easing.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/navigator.h"
#include "ui/page_turn.h"
#include "ui/progress.h"
#include "ui/shell_chrome.h"
#include "ui/side_nav.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "webview/gateway_web_layer.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace quillon {

namespace {

// The upper limit for the row: GlassNavBar::fitLabels starts here and only goes down.
constexpr qreal kNavLabelSize = 11.5;

// Measuring, eliding and painting all take their font from here, so a label is judged by the same
// metrics it is drawn with.
TextStyle navLabelStyle(qreal size, bool selected) { return TextStyle{size, selected ? 700 : 400, 0, 1.1}; }

}  // namespace

// ---------------------------------------------------------------- NavButton

NavButton::NavButton(Icon icon, std::function<QString()> label, QWidget *parent)
    : KitButton(parent), icon_(icon), label_(std::move(label)) {
  ink()->setShape(InkResponse::circle(34));
  // The ripple may spill over the 64 px row; the focus ring stays whole in it.
  ink()->setRingShape(InkResponse::rounded(16));
  markSelectableButton(this);
  setAccessibleName(label_());
  // Selection lives in selected_, not in Qt's checked state, so a click alone changes nothing
  // until the shell calls back through GlassNavBar::setSelected.
  setCheckable(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(GlassNavBar::kRowHeight);
}

void NavButton::setSelected(bool selected) {
  // The bar calls this on every button at each tab change; the early return limits accessibility
  // notices and repaints to the buttons that really change.
  if (selected_ == selected) return;
  selected_ = selected;
  setAccessibleSelected(this, selected);
  update();
}

void NavButton::setLabelSize(qreal size) {
  if (size == labelSize_) return;
  labelSize_ = size;
  update();
}

qreal NavButton::fittingLabelSize(qreal width) const {
  // Measured bold, so that selecting a tab never cuts its label; below the
  // least text size a label is cut rather than shrunk further.
  return fittingSize(navLabelStyle(kNavLabelSize, true).font(), label_(), width, 0);
}

QSize NavButton::sizeHint() const { return {72, GlassNavBar::kRowHeight}; }

// Icon (23), gap (3) and text line are centred as one block. In a 64 px row with a line of 13, top
// is (64 - 39) / 2 = 12.5 and the label starts at 38.5. The width does not depend on the label
// size, which lets fitLabels measure before it sets one.
QRectF NavButton::labelBox() const {
  const qreal lineH = navLabelStyle(labelSize_, selected_).lineBox();
  const qreal top = (height() - (23 + 3 + lineH)) / 2;
  return QRectF(2, top + 26, width() - 4, lineH);
}

// Elides with the weight now shown. As the fitting is done in bold, a cut is expected only where
// the least text size is still too wide.
QString NavButton::shownLabel() const {
  const QFont font = navLabelStyle(labelSize_, selected_).font();
  return elideLine(this, QFontMetricsF(font), label_(), labelBox().width());
}

void NavButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::LanguageChange) {
    // The label is a function and gives the new language when called; the accessible name is a
    // stored copy and has to be set again.
    setAccessibleName(label_());
    update();
  }
  KitButton::changeEvent(event);
}

void NavButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  ink()->paint(p, box);
  const QColor fg = selected_ ? kAccent() : QColor::fromRgba(kPalette().inkSoft);
  if (selected_) {
    // The bar at the top centre, its lower corners rounded.
    QPainterPath bar;
    // 22 px wide around the centre: on a button 72 px wide it runs from 25 to 47.
    const QRectF r(box.center().x() - 11, 0, 22, 4);
    bar.moveTo(r.topLeft());
    bar.lineTo(r.topRight());
    bar.lineTo(r.right(), r.bottom() - 2);
    bar.quadTo(r.right(), r.bottom(), r.right() - 2, r.bottom());
    bar.lineTo(r.left() + 2, r.bottom());
    bar.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - 2);
    bar.closeSubpath();
    p.fillPath(bar, kAccent());
  }
  const QRectF textBox = labelBox();
  // Subtracting 26 undoes the offset in labelBox, so the icon starts exactly at the top of the
  // centred block and moves with it when the label size changes.
  const QRectF iconBox(box.center().x() - 11.5, textBox.top() - 26, 23, 23);
  IconPainter::paint(p, iconBox, icon_, fg);
  p.setFont(navLabelStyle(labelSize_, selected_).font());
  p.setPen(fg);
  p.drawText(textBox, Qt::AlignHCenter | Qt::AlignVCenter, shownLabel());
}

// ---------------------------------------------------------------- GlassNavBar

GlassNavBar::GlassNavBar(std::vector<Entry> entries, QWidget *parent) : QWidget(parent) {
  auto *row = new QHBoxLayout(this);
  // One pixel stays free at the top for the line that paintEvent draws; without it the buttons
  // would cover that line.
  row->setContentsMargins(0, 1, 0, 0);
  row->setSpacing(0);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto *b = new NavButton(entries[i].icon, entries[i].label, this);
    const int position = static_cast<int>(i);
    // The callback is looked up at the click, so setOnSelect may come after construction, as it
    // does in MainShell.
    connect(b, &QAbstractButton::clicked, this, [this, position] {
      if (onSelect_) onSelect_(position);
    });
    row->addWidget(b, 1);
    buttons_.push_back(b);
  }
  setSelected(0);
}

void GlassNavBar::fitLabels() {
  // One size for the whole row: the largest at which every label fits.
  qreal size = kNavLabelSize;
  // If two labels fit at 11.5 and a third at 10.8, the whole row gets 10.8. Each change starts
  // again from the full size, so labels grow back when the window widens.
  for (NavButton *b : buttons_) size = std::min(size, b->fittingLabelSize(b->labelBox().width()));
  for (NavButton *b : buttons_) b->setLabelSize(size);
}

void GlassNavBar::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  fitLabels();
}

void GlassNavBar::changeEvent(QEvent *event) {
  // The fitting calls the label functions itself, so it does not matter whether the buttons have
  // had their own language event yet.
  if (event->type() == QEvent::LanguageChange) fitLabels();
  QWidget::changeEvent(event);
}

void GlassNavBar::setSelected(int position) {
  selected_ = position;
  // A position outside the row leaves every button unselected.
  for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setSelected(static_cast<int>(i) == position);
}

void GlassNavBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBgSoft());
  p.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(kPalette().glassStroke));
}

// ---------------------------------------------------------------- MainShell

// Fades the page area in over the window's own background (a flat colour),
// so the pages keep their own effects.
class MainShell::PageVeil : public QWidget {
 public:
  PageVeil(MainShell *shell, QWidget *parent) : QWidget(parent), shell_(shell) {
    // The veil lies over the pages even when it paints nothing, so clicks must pass through it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Covers the page area whatever resizes it: the shell's layout does so
    // after the shell's own resize.
    parent->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent *) override {
    const qreal fade = shell_->pageFade();
    if (fade >= 1) return;
    QColor c = kBgDeep();
    // The veil is the inverse of the page's fade: at a fade of 0.25 it keeps 0.75 of the
    // background's alpha, and from 1 on nothing is painted.
    c.setAlphaF(c.alphaF() * (1 - fade));
    QPainter(this).fillRect(rect(), c);
  }

 private:
  MainShell *shell_;
};

// The order is the tab number used by goTab, buildPage and the folio, so moving an entry means
// changing those too. Labels are functions because the bottom bar asks for them again after a
// language change.
std::vector<std::pair<Icon, std::function<QString()>>> MainShell::navItems() {
  return {{icons::home, [] { return L()->navHome(); }},
          {icons::publicGlobe, [] { return L()->navNodes(); }},
          {icons::descriptionOutlined, [] { return L()->navSubscription(); }},
          {icons::cardMembership, [] { return L()->navPlans(); }},
          {icons::receiptLong, [] { return L()->navOrders(); }},
          {icons::settings, [] { return L()->navSettings(); }}};
}

// Turns a tab number into a button position. Tabs 3 and 4 light the button at position 2; another
// tab missing from the phone's list falls back to the first button, so the result is never past
// the end.
int MainShell::phonePosition(int tab) {
  if (tab == 3 || tab == 4) return 2;
  const auto it = std::find(kPhoneTabs.begin(), kPhoneTabs.end(), tab);
  return it == kPhoneTabs.end() ? 0 : static_cast<int>(it - kPhoneTabs.begin());
}

MainShell::MainShell(const BrandConfig &config, std::function<void()> onLoggedOut, QWidget *parent)
    : QWidget(parent), config_(config), onLoggedOut_(std::move(onLoggedOut)) {
  // Takes Escape and Back from a click on its background; no Tab stop.
  setFocusPolicy(Qt::ClickFocus);
  // Created at its end, so the first page shows without an entrance.
  entrance_ = new KitAnimation(this, Motion::pageEntrance, 1.0);
  // Stays at its end value. Pages not on show are tied to it, so an entrance running for the
  // current tab does not animate them.
  done_ = new KitAnimation(this, Motion::pageEntrance, 1.0);
  subTick_ = new IntNotifier(this);

  vpn_ = new VpnController(config_, this);
  // Connected before start(), so a change reported during the start is not missed. The slot copes
  // with a Plans page that is not built yet.
  connect(vpn_, &VpnController::changed, this, &MainShell::followSession);
  vpn_->start();

  // ---- layout: [side nav | page area over folio]; narrow, the bottom bar
  // lies over the page area's foot, which the pages leave clear.
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  std::vector<SideNav::Entry> entries;
  for (const auto &[icon, label] : navItems()) entries.push_back({icon, label()});
  sideNav_ = new SideNav(entries, config_.appName, this);
  sideNav_->setOnSelect([this](int i) { goTab(i); });
  row->addWidget(sideNav_);

  wideColumn_ = new QWidget(this);
  auto *column = new QVBoxLayout(wideColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  row->addWidget(wideColumn_, 1);

  auto *pageArea = new QWidget(wideColumn_);
  // The pages take the height left, whatever they would like: the folio and
  // the bottom bar stay in the window.
  pageArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  auto *areaLayout = new QVBoxLayout(pageArea);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(pageArea);
  areaLayout->addWidget(stack_);
  for (int i = 0; i < kTabs; ++i) {
    slots_[i] = new QWidget(stack_);  // an empty box until the tab is first shown
    stack_->addWidget(slots_[i]);
  }
  veil_ = new PageVeil(this, pageArea);
  column->addWidget(pageArea, 1);
  chrome_ = new ShellChrome(pageArea, true);

  folioBox_ = new QWidget(wideColumn_);
  auto *folioLine = new QVBoxLayout(folioBox_);
  folioLine->setContentsMargins(0, 4, 0, 12);
  folio_ = new PageFolio(tocNumeral(1, interfaceLocale()), folioBox_);
  folioLine->addWidget(folio_, 0, Qt::AlignHCenter);
  column->addWidget(folioBox_);

  std::vector<GlassNavBar::Entry> phone;
  const auto items = navItems();
  for (int tab : kPhoneTabs) phone.push_back({items[tab].first, items[tab].second});
  // A child of the shell in no layout: placeNavBar sets its geometry by hand, which is what lets
  // it lie over the pages.
  navBar_ = new GlassNavBar(phone, this);
  navBar_->setOnSelect([this](int position) { goTab(kPhoneTabs[position]); });

  connect(entrance_, &KitAnimation::valueChanged, veil_, qOverload<>(&QWidget::update));
  rebuildSideNavBottom();
  // The order matters: the page has to exist before applyTab can set its marker, and applyTab
  // touches both navigations, the folio and the veil, so all of them are made above.
  ensurePage(0);
  applyTab();
  applyWidth();

  // The page's scroll view brings a control that takes the keyboard into view,
  // and the bar lies over the view's foot: after it, move on until it is clear.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
    // The move is queued to run after the scroll view's own; the QPointer covers a control that is
    // deleted in between.
    if (now == nullptr || !stack_->isAncestorOf(now)) return;
    QMetaObject::invokeMethod(
        this, [this, focused = QPointer<QWidget>(now)] { keepClearOfBar(focused); }, Qt::QueuedConnection);
  });

  spawn(readEmail());
  // A loss raised before this connection is not heard here; showEvent looks for it.
  connect(&AuthLost::signal(), &AuthLostSignal::changed, this, [this] { spawn(onAuthLost()); });
}

MainShell::~MainShell() {
  // Left to itself, Qt deletes children in the order they were made, and the controller was made
  // before the pages. Deleting a page that was never built is a delete of null and does nothing.
  vpn_->dispose();
  // Pages hold the controller: they go first.
  for (QPointer<QWidget> &p : pages_) delete p.data();
}

// The epoch of the account this shell serves, as its controller holds it. RootGate::show compares
// it with the store's to tell whether the shell belongs to the account now signed in.
qint64 MainShell::accountEpoch() const { return vpn_->accountEpoch(); }

QWidget *MainShell::page(int tab) const { return tab >= 0 && tab < kTabs ? pages_[tab].data() : nullptr; }

bool MainShell::narrow() const { return width() < kWideFrom; }

qreal MainShell::pageFade() const {
  // The fade runs on the entrance's clock but ends after kFade. With an entrance of 600 ms and a
  // fade of 300 ms, a value of 0.25 is 150 ms in, so t is 0.5 before easing; from 0.5 on it is
  // held at 1.
  const qreal t = std::min<qreal>(1, entrance_->value() * Motion::pageEntrance.count() / qreal(kFade.count()));
  return Curves::easeOut(t);
}

// Empty outside airport mode. The hook is looked up when the callback runs, not when it is made,
// so a page may receive the callback before the home page has delivered its hook.
SubUpdateCallback MainShell::subUpdateCallback() {
  if (!vpn_->config.airportMode()) return {};
  QPointer<MainShell> self(this);
  return [self]() -> QCoro::Task<> {
    if (!self || !self->updateHook_) co_return;
    // A copy in the coroutine's own frame: the shell, and the member with it, may be gone before
    // the hook finishes.
    const SubUpdateHook hook = self->updateHook_;
    const std::function<void()> before = [self] {
      if (self) self->homeBeforeReconnect();
    };
    co_await hook(before);
  };
}

void MainShell::homeBeforeReconnect() { goTab(0); }

// 0 stands for no session as well as for a session without a plan.
qint64 MainShell::sessionPlanId() const { return vpn_->session && vpn_->session->planId ? *vpn_->session->planId : 0; }

// Before the Plans page exists the cast gives null and nothing happens; buildPage passes the
// current plan when it makes the page.
void MainShell::followSession() {
  // A session that arrives, or a plan bought, after the Plans page was built.
  if (auto *plans = qobject_cast<PlansPage *>(pages_[3].data())) plans->setHighlightPlanId(sessionPlanId());
}

QWidget *MainShell::buildPage(int tab) {
  QPointer<MainShell> self(this);
  // Makes a "go to tab t" callback. It holds a QPointer, so a page that calls it after the shell
  // has gone does nothing.
  auto go = [self](int t) {
    return [self, t] {
      if (self) self->goTab(t);
    };
  };
  switch (tab) {
    case 0:
      // The home page hands its update hook back through the third callback; the Nodes and
      // Subscription pages reach it through subUpdateCallback.
      return new HomePage(
          config_, go(3), vpn_,
          [self](SubUpdateHook hook) {
            if (self) self->updateHook_ = std::move(hook);
          },
          go(2));
    case 1: return new NodesPage(go(0), vpn_, subUpdateCallback());
    case 2: {
      RenewCallback renew = [self](qint64 planId, PageMessage message) -> QCoro::Task<> {
        if (!self) co_return;
        const std::function<void()> openPlans = [self] {
          if (self) self->goTab(3);
        };
        const QPointer<QWidget> context(self.data());
        co_await runRenew(context, openPlans, planId, std::move(message));
      };
      return new SubscriptionPage(config_, subTick_, vpn_, subUpdateCallback(), renew, go(3), go(4));
    }
    case 3: return new PlansPage(sessionPlanId());
    case 4: return new OrdersPage();
    default: return new SettingsPage(config_, onLoggedOut_, vpn_);
  }
}

// Does nothing for a page already built, so a page keeps its state across tab changes. tabIndex_
// has to be set beforehand: it decides whether the new page gets the running entrance or the
// finished one.
void MainShell::ensurePage(int tab) {
  if (pages_[tab]) return;
  QWidget *built = buildPage(tab);
  auto *layout = new QVBoxLayout(slots_[tab]);
  layout->setContentsMargins(0, 0, 0, 0);
  // Below its content's height a page scrolls as a whole.
  layout->addWidget(new PageScroll(built, slots_[tab]));
  new PageEntrance(built, tab == tabIndex_ ? entrance_ : done_);
  pages_[tab] = built;
}

// Brings every part that shows the current tab in line with tabIndex_. It builds nothing, so the
// page for that tab must exist already.
void MainShell::applyTab() {
  // The markers first: the page's cards read theirs as it shows.
  for (int i = 0; i < kTabs; ++i) {
    if (!pages_[i]) continue;
    if (PageEntrance *marker = PageEntrance::of(pages_[i])) marker->setAnimation(i == tabIndex_ ? entrance_ : done_);
  }
  stack_->setCurrentIndex(tabIndex_);
  navBar_->setSelected(phonePosition(tabIndex_));
  sideNav_->setSelectedIndex(tabIndex_);
  folio_->setNumeral(tocNumeral(tabIndex_ + 1, interfaceLocale()));
  veil_->update();
}

void MainShell::goTab(int tab) {
  if (tab < 0 || tab >= kTabs) return;
  // Raised on each arrival from another tab, not on a second click on the same one. On the first
  // visit it comes before the page is built, so the page is not yet there to hear it.
  if (tab == 2 && tab != tabIndex_) subTick_->raise();
  const int old = tabIndex_;
  tabIndex_ = tab;
  visited_.insert(tab);
  ensurePage(tab);
  applyTab();
  // Choosing the tab already shown refreshes the markers but does not replay the entrance.
  if (old == tab) return;
  if (Motion::reduceOf(this)) {
    // With reduced motion the entrance jumps to its end, which also leaves the veil clear.
    entrance_->setValue(1);
  } else {
    entrance_->forward(0);
  }
}

void MainShell::goBack() {
  // Tab 0 needs no ensurePage here, as the constructor built it.
  if (tabIndex_ == 0) return;
  // Straight home, without an entrance.
  tabIndex_ = 0;
  entrance_->setValue(1);
  applyTab();
}

void MainShell::applyWidth() {
  const bool n = narrow();
  navBar_->setVisible(n);
  sideNav_->setVisible(!n);
  folioBox_->setVisible(!n);
  // The pages reserve room at their foot only while the bottom bar is there to cover it.
  chrome_->setBottomBar(n);
  placeNavBar();
}

void MainShell::placeNavBar() {
  const int h = navBar_->sizeHint().height();
  navBar_->setGeometry(0, height() - h, width(), h);
  navBar_->raise();
}

void MainShell::keepClearOfBar(QWidget *focused) {
  // The call was queued, so everything is checked again: focus may have moved on, or the window
  // may have become wide and hidden the bar.
  if (focused == nullptr || !focused->hasFocus() || !navBar_->isVisible() || !stack_->isAncestorOf(focused)) return;
  constexpr int kGap = 8;  // room for the focus ring
  for (QWidget *p = focused->parentWidget(); p != nullptr && p != this; p = p->parentWidget()) {
    auto *scroll = qobject_cast<QAbstractScrollArea *>(p);
    if (scroll == nullptr) continue;
    // How far the control's lower edge, with the gap, reaches below the bar's top. An edge at 640
    // with the bar at 600 gives 48; if the control's top is only 20 below the viewport's top, the
    // step is 20.
    const int under = focused->mapTo(this, QPoint(0, focused->height())).y() + kGap - navBar_->y();
    if (under <= 0) return;
    // A control taller than the room keeps its top in view.
    const int step = std::min(under, focused->mapTo(scroll->viewport(), QPoint()).y());
    if (step <= 0) continue;
    QScrollBar *bar = scroll->verticalScrollBar();
    // The scroll bar limits the value to its range. What is still covered is measured afresh for
    // the next scroll area outwards.
    bar->setValue(bar->value() + step);
  }
}

bool MainShell::focusNextPrevChild(bool next) {
  // Qt passes Tab from a focused child up through its parents, so this also runs for controls
  // inside the pages and the navigation.
  if (!QWidget::focusNextPrevChild(next)) return false;
  bringIntoSight(QApplication::focusWidget());
  return true;
}

// A scroll view brings a control into sight only when the keyboard moves
// within it; Tab from the bar or the side navigation comes in from outside.
void MainShell::bringIntoSight(QWidget *focused) {
  if (focused == nullptr || !stack_->isAncestorOf(focused)) return;
  constexpr int kGap = 8;  // room for the focus ring
  for (QWidget *p = focused->parentWidget(); p != nullptr && p != this; p = p->parentWidget())
    if (auto *scroll = qobject_cast<QScrollArea *>(p)) scroll->ensureWidgetVisible(focused, 0, kGap);
}

void MainShell::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  applyWidth();
  // Raises it among the page area's children only; the bottom bar belongs to the shell and stays
  // above.
  veil_->raise();
}

void MainShell::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  veil_->setGeometry(veil_->parentWidget()->rect());
  veil_->raise();
  // A widget can be shown many times; the check for a lost login belongs to the first.
  if (firstShown_) return;
  firstShown_ = true;
  // A login lost before the shell came up: log out once the first frame is there.
  if (AuthLost::pending()) {
    QMetaObject::invokeMethod(
        this, [this] { spawn(onAuthLost()); }, Qt::QueuedConnection);
  }
}

void MainShell::keyPressEvent(QKeyEvent *event) {
  // At home the key goes on to the base class, which leaves it unhandled for the parents.
  if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && tabIndex_ != 0) {
    goBack();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainShell::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::BackButton && tabIndex_ != 0) {
    goBack();
    return;
  }
  QWidget::mousePressEvent(event);
}

void MainShell::changeEvent(QEvent *event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void MainShell::retranslate() {
  // The side navigation takes its texts when made: a new one in its place.
  std::vector<SideNav::Entry> entries;
  for (const auto &[icon, label] : navItems()) entries.push_back({icon, label()});
  auto *fresh = new SideNav(entries, config_.appName, this);
  fresh->setOnSelect([this](int i) { goTab(i); });
  // replaceWidget hands back the old layout item, which the caller then owns; the widget itself is
  // not deleted by it.
  if (QLayoutItem *old = layout()->replaceWidget(sideNav_, fresh)) delete old;
  // Not deleted at once: QuillonApp::applyLocale is walking a list of raw widget pointers that
  // includes this one and its children.
  sideNav_->deleteLater();
  sideNav_ = fresh;
  rebuildSideNavBottom();
  // The fresh navigation knows neither the selected tab nor whether the window is wide, so both
  // are applied again.
  applyTab();
  applyWidth();
}

// Called again when the email arrives and for each new side navigation. An empty email is passed
// as no account; a click on the account leads to tab 5, the settings.
void MainShell::rebuildSideNavBottom() {
  if (SupportEntry::visible(config_)) {
    QPointer<MainShell> self(this);
    const BrandConfig config = config_;
    sideNav_->setSupport(
        [self, config] {
          if (self) spawn(SupportEntry::open(QPointer<QWidget>(self.data()), config));
        },
        L()->setSupportTitle());
  }
  sideNav_->setAccount(email_.isEmpty() ? std::nullopt : std::optional<QString>(email_), [this] { goTab(5); });
}

QCoro::Task<> MainShell::readEmail() {
  QString email;
  try {
    email = co_await guarded(this, Store::getEmail());
  } catch (const std::exception &) {
    // A failed read leaves the account line as it was.
    co_return;
  }
  email_ = email;
  rebuildSideNavBottom();
}

QCoro::Task<> MainShell::onAuthLost() {
  // The signal, the first show and further 401 answers can all lead here; the busy flag lets one
  // logout run at a time, and pending() drops a loss from an earlier account epoch.
  if (authLostBusy_ || !AuthLost::pending()) co_return;
  authLostBusy_ = true;
  QPointer<MainShell> self(this);
  try {
    const QPointer<QWidget> context(this);
    const bool out = co_await runLogoutForAuthLost(context, onLoggedOut_, vpn_);
    if (!out) DiagLog::add(QStringLiteral("登录失效:这次没退成,下一次 401 再试"));
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("登录失效:自动退出出错(") + QString::fromUtf8(e.what()) +
                 QStringLiteral("),下一次 401 再试"));
  }
  // A logout that worked may have replaced this shell, so the flag is reset only if the shell is
  // still there. After a failure this opens the way for the next attempt.
  if (self) self->authLostBusy_ = false;
}

// ---------------------------------------------------------------- RootGate

namespace {

std::optional<RootGate::Deps> &gateDepsOverride() {
  static std::optional<RootGate::Deps> d;
  return d;
}

RootGate::Deps realGateDeps() {
  RootGate::Deps d;
  d.getToken = [] { return Store::getToken(); };
  d.forgetNativeSavedConfig = [] { return Store::forgetNativeSavedConfig(); };
  d.checkPrefsFile = [] { return PrefsFileGuard::checkAndRepairOnThisPlatform(); };
  return d;
}

class SpinnerPage : public QWidget {
 public:
  explicit SpinnerPage(QWidget *parent) : QWidget(parent) {
    auto *l = new QVBoxLayout(this);
    l->addWidget(new Spinner(36, 3, this), 0, Qt::AlignCenter);
  }
};

}  // namespace

// Takes effect for gates made afterwards: the constructor copies the dependencies.
void RootGate::setDepsForTesting(std::optional<Deps> deps) { gateDepsOverride() = std::move(deps); }

RootGate::RootGate(const BrandConfig &config, QWidget *parent)
    : QWidget(parent), config_(config), deps_(gateDepsOverride().value_or(realGateDeps())) {
  auto *background = new AuroraBackground(this);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(background);
  content_ = new QWidget;
  background->addLayer(content_);
  content_->installEventFilter(this);
  // A restart while it runs puts the moment off, so several page turns in a row end in one return
  // of memory.
  heapSettle_.setSingleShot(true);
  connect(&heapSettle_, &Timer::timeout, this, [] { returnFreedHeap(); });

  // Back in the foreground: the host's reduce-motion flag may have changed.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) spawn(Motion::refresh());
  });
  spawn(Motion::refresh());

  // Without a panel there is no login to read: the home page is the whole content, with no
  // controller and empty callbacks. signedIn_ is set so that the first paint counts as decided.
  if (!config_.airportMode()) {
    signedIn_ = true;
    home_ = new HomePage(config_, {}, nullptr, {}, {}, content_);
    home_->installEventFilter(this);
  } else {
    spinner_ = new SpinnerPage(content_);
    // A login stored while a shell shows takes the road at once; on the
    // sign-in screen its sign-in or sign-up takes it once the session is in.
    connect(&Store::loginSignal(), &LoginSignal::stored, this, [this] {
      if (qobject_cast<MainShell *>(page()) != nullptr) followLogin();
    });
    spawn(check());
  }
  layoutLayers();
}

RootGate::~RootGate() = default;

// home_ and spinner_ are tested first because the switcher does not exist until the first login
// check is decided.
QWidget *RootGate::page() const {
  if (home_) return home_;
  if (spinner_) return spinner_;
  return switcher_ ? switcher_->currentPage() : nullptr;
}

// The callback says only that something changed, not what. followLogin reads the stored login and
// decides, so the shell and the sign-in screen can share it.
QWidget *RootGate::makePage(bool signedIn) {
  QPointer<RootGate> self(this);
  // Signing in, up or out all lead to the one road; deferred, as the call
  // comes from inside the page that is about to go.
  const std::function<void()> follow = [self] {
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self] {
          if (self) self->followLogin();
        },
        Qt::QueuedConnection);
  };
  if (signedIn) return new MainShell(config_, follow);
  return new LoginScreen(config_, follow);
}

namespace {

// Each shell its own key, so that a shell of another account turns in.
QString shellKey() { return QStringLiteral("shell-") + QString::number(Store::accountEpoch()); }

}  // namespace

void RootGate::setSignedIn(bool signedIn) {
  // signedIn_ is empty until the first decision, so that one always passes. A change from one
  // account to another keeps the value true and would stop here; show() handles it.
  if (!config_.airportMode() || signedIn_ == signedIn) return;
  const bool first = !signedIn_.has_value();
  signedIn_ = signedIn;
  // At epoch 7 the key is "shell-7", at epoch 8 "shell-8".
  const QString key = signedIn ? shellKey() : QStringLiteral("signin");
  if (first) {
    delete spinner_;
    spinner_ = nullptr;
    // The hidden web view lies beneath the pages, outside what the page turn grabs.
    webLayer_ = new GatewayWebLayer(config_.apiBases, content_);
    switcher_ = new PageTurnSwitcher(content_);
    connect(switcher_, &PageTurnSwitcher::phaseChanged, this, [this](PageTurnSwitcher::Phase phase) {
      if (phase == PageTurnSwitcher::Phase::idle) heapSettle_.start(kHeapSettle);
    });
    switcher_->setPage(key, makePage(signedIn), signedIn);
    switcher_->show();
    switcher_->installEventFilter(this);
    webLayer_->lower();
    layoutLayers();
    return;
  }
  closeRoutes();
  switcher_->setPage(key, makePage(signedIn), signedIn);
}

void RootGate::followLogin() {
  if (!config_.airportMode()) return;
  // Set even while a check runs: its loop sees the flag and goes round again, so no change is lost
  // and two checks never run side by side.
  checkAgain_ = true;
  if (checking_) return;
  spawn(check());
}

void RootGate::closeRoutes() {
  // What was opened over the page that goes (a registration page, a shop
  // sheet) belongs to it.
  OverlayNavigator *nav = OverlayNavigator::find(this);
  if (nav == nullptr) return;
  while (OverlayRoute *top = nav->top()) {
    // Stops when the navigator refuses to remove the top route; otherwise the loop would not end.
    if (!nav->remove(top)) break;
  }
}

void RootGate::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  layoutLayers();
}

bool RootGate::eventFilter(QObject *watched, QEvent *event) {
  if (watched == content_ && event->type() == QEvent::Resize) layoutLayers();
  // The start-up benchmark times the gate's first decided frame.
  if (event->type() == QEvent::Paint && signedIn_ && !framePainted_ && watched != content_) {
    framePainted_ = true;
    heapSettle_.start(kHeapSettle);
    if (qEnvironmentVariableIsSet("QUILLON_BENCH_FRAME")) {
      std::fprintf(stderr, "quillon: first frame\n");
      std::fflush(stderr);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RootGate::layoutLayers() {
  const QRect area = content_->rect().adjusted(0, QuillonApp::kTopInset, 0, 0);
  for (QWidget *w : {home_, spinner_, static_cast<QWidget *>(switcher_)})
    if (w) w->setGeometry(area);
  if (webLayer_) webLayer_->setGeometry(0, 0, 1, 1);
}

// Tries until a read succeeds; none comes back only when the gate is gone. A failure is not
// reported as an empty token, since check() would take that for signed out and have the saved
// native configuration forgotten.
QCoro::Task<std::optional<QString>> RootGate::readToken() {
  QPointer<RootGate> self(this);
  const Deps deps = deps_;
  for (int attempt = 1;; ++attempt) {
    QString token;
    // C++ forbids co_await inside a catch block, so the error is carried out as text. Empty text
    // means success, which is why an exception without a message becomes "?".
    QString failure;
    try {
      token = co_await deps.getToken();
    } catch (const std::exception &e) {
      failure = QString::fromUtf8(e.what());
      if (failure.isEmpty()) failure = QStringLiteral("?");
    }
    if (failure.isEmpty()) co_return token;
    DiagLog::add(QStringLiteral("读登录状态失败（第 ") + QString::number(attempt) +
                 QStringLiteral(" 次），稍后再试：") + failure);
    std::optional<QString> note;
    try {
      // Runs before each new attempt, so a repaired preferences file is there for the next read.
      // Its own failure does not stop the retries.
      note = co_await deps.checkPrefsFile();
    } catch (const std::exception &) {
    }
    if (note) DiagLog::add(*note);
    if (!self) co_return std::nullopt;
    // Failures 1 to 4 wait the short time, from the fifth on the long one.
    co_await sleepFor(attempt < 5 ? kRetryShort : kRetryLong, self.data());
  }
}

QCoro::Task<> RootGate::check() {
  QPointer<RootGate> self(this);
  const Deps deps = deps_;
  checking_ = true;
  do {
    // Cleared before the read, so a change that comes in during any of the waits below sets it
    // again and is seen at the foot of the loop.
    self->checkAgain_ = false;
    const qint64 epoch = Store::accountEpoch();
    const std::optional<QString> token = co_await self->readToken();
    if (!self || !token) co_return;
    // The login changed while it was read: read it again.
    if (epoch != Store::accountEpoch()) {
      // In a do-while, continue jumps to the condition, so without the flag the loop would end
      // here. Example: the read starts at epoch 3, a sign-in makes it 4, and the token is read
      // again under 4.
      self->checkAgain_ = true;
      continue;
    }
    // Started without waiting; the sign-in screen does not depend on its end.
    if (token->isEmpty()) spawn(deps.forgetNativeSavedConfig());
    co_await self->show(!token->isEmpty(), epoch);
    if (!self) co_return;
  } while (self->checkAgain_);
  self->checking_ = false;
}

QCoro::Task<> RootGate::show(bool signedIn, qint64 epoch) {
  auto *shell = switcher_ ? qobject_cast<MainShell *>(switcher_->currentPage()) : nullptr;
  // No shell to take down: setSignedIn does the whole change.
  if (!signedIn || shell == nullptr) {
    setSignedIn(signedIn);
    co_return;
  }
  // The same account already has its shell, so a repeated notice does not rebuild it.
  if (shell->accountEpoch() == epoch) co_return;
  // The shell of the account that was signed in before: its tunnel comes
  // down first, behind the waiting dialog as at a logout.
  QPointer<RootGate> self(this);
  VpnController *vpn = shell->controller();
  if (vpn->status != host::vpn::state::disconnected) {
    closeRoutes();
    const BusyDialog waiting = BusyDialog::show(this, L()->meDisconnecting(), L()->homeDisconnectingWait());
    try {
      // A failed stop does not hold up the change of account; the dialog closes and the steps
      // below follow either way.
      co_await guarded(vpn, vpn->stopForLogout());
    } catch (const Cancelled &) {
    } catch (const std::exception &) {
    }
    waiting.close();
    try {
      co_await Store::clearRunningSnapshot();
    } catch (const std::exception &) {
    }
    if (!self) co_return;
    // The login may have changed again during the waits. Raising the flag hands the decision back
    // to the loop in check(), with no shell built for the outdated account.
    if (epoch != Store::accountEpoch()) {
      checkAgain_ = true;
      co_return;
    }
  }
  closeRoutes();
  // Set directly, because setSignedIn returns early when the state is true already. The new epoch
  // gives a new key.
  switcher_->setPage(shellKey(), makePage(true), true);
}

// ---------------------------------------------------------------- QuillonApp

QuillonApp::QuillonApp(const BrandConfig &config, QWidget *parent) : QWidget(parent), config_(config) {
  // The catalogue first: the theme's font takes the face of its language.
  applyLocale();
  Theme::install(config_.themeColorValue());
  gate_ = new RootGate(config_, this);
  auto *l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(gate_);
  connect(&localeNotifier(), &LocaleNotifier::changed, this, [this] { applyLocale(); });
}

void QuillonApp::applyLocale() {
  try {
    // If the lookup throws, setL is not reached, but the titles and views below are still
    // refreshed.
    setL(lookupAppLoc(currentAppLocale()));
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("界面语言没能切换: ") + QString::fromUtf8(e.what()));
  }
  MacMenuBar::syncLabels();
  QWidget *top = window();
  if (top == nullptr) return;
  top->setWindowTitle(config_.appName);
  // Every view re-reads its texts from L.
  const QList<QWidget *> all = top->findChildren<QWidget *>();
  for (QWidget *w : all) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
    w->update();
  }
}

void QuillonApp::mount(QWidget *window, const BrandConfig &config) {
  // Only direct children are deleted below, as each takes its descendants along; a recursive list
  // would hold pointers to widgets already gone.
  if (window == nullptr) return;
  // The start-up's plain view goes.
  for (QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete child;
  // A widget holds one layout, so the old one has to go before the next line can install another.
  delete window->layout();
  auto *l = new QVBoxLayout(window);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new QuillonApp(config, window));
  window->setWindowTitle(config.appName);
  // Only the width decides: a window of 900 by 800 becomes 1080 by 720, one 1280 wide keeps its
  // size.
  if (window->width() < 960) window->resize(1080, 720);
}

}  // namespace quillon
