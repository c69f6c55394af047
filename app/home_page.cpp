/*
 * Drives the home screen from one VpnController. Construction builds the widgets and connects the
 * sources of change; each of these leads to rebuild(), which computes a layout from the page's
 * size, calls arrange() when that layout differs from the last one, and then writes the
 * controller's current values into the widgets. Taps, the menu bar toggle and the update hook
 * reach the page through a QPointer, and the longer flows run under runLogged() so that an
 * exception ends in the log. Clearing arranged_ forces the next rebuild() to place the parts
 * again, which is needed after cards were replaced.
 */
#include "home_page.h"

#include "airport_api.h"
#include "clock_check.h"
#include "core/async.h"
#include "core/clock.h"
#include "custom_rules_sheet.h"
#include "diag_log.h"
#include "home/diagnostics.h"
#include "home/home_cards.h"
#include "home/home_parts_model.h"
#include "home/node_picker.h"
#include "home/notices.h"
#include "home/squeeze.h"
#include "l10n/loc.h"
#include "plan_alert_dialog.h"
#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/motion.h"
#include "ui/page_header.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "update/update_platform.h"
#include "update_check.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Read when a page is constructed, so an override has to be set before that; a page that already
// exists keeps the calls it copied.
std::optional<HomeOps> &opsOverride() {
  static std::optional<HomeOps> ops;
  return ops;
}

// An empty function leaves the slot as it is, so an override may replace a single call and keep
// the real ones for the rest.
template <typename F>
void keep(F &slot, const F &over) {
  if (over) slot = over;
}

HomeOps realOps() {
  HomeOps o;
  o.connect = [](VpnController *c) { return c->connect(); };
  o.disconnect = [](VpnController *c) { return c->disconnect(); };
  o.disconnectAndConfirmDown = [](VpnController *c) { return c->disconnectAndConfirmDown(); };
  o.planBlockAfterRecheck = [](VpnController *c) { return c->_planBlockAfterRecheck(); };
  o.loadNodes = [](VpnController *c) { return c->loadNodes(false, true); };
  o.refreshSubscriptionNodes = [](VpnController *c) { return c->refreshSubscriptionNodes(); };
  o.refreshSubscriptionNow = [](VpnController *c, bool awaitClock) { return c->refreshSubscriptionNow(awaitClock); };
  o.measureClock = [] { return ClockCheck::measure(); };
  o.launchSteps = [](QString version) { return updateLaunchSteps(std::move(version)); };
  o.updateCheck = [](QWidget *view, BrandConfig config, InAppUpdate::ConnectedTest connected) {
    return UpdateChecker::check(view, std::move(config), std::move(connected));
  };
  o.loadNotices = [] { return NoticeFeed::load(); };
  o.showBlocked = [](QWidget *view, std::function<void()> renew, PlanStatus status) {
    return PlanAlertDialog::showBlocked(view, std::move(renew), status);
  };
  o.maybeShowPlanAlert = [](QWidget *view, std::function<void()> renew, PlanStatus status) {
    return PlanAlertDialog::maybeShow(view, std::move(renew), status);
  };
  // openNodeSheet and openRules are not filled in here; they stay empty unless opsFor() copies an
  // override into them.
  return o;
}

HomeOps opsFor() {
  HomeOps o = realOps();
  if (const auto &over = opsOverride()) {
    keep(o.connect, over->connect);
    keep(o.disconnect, over->disconnect);
    keep(o.disconnectAndConfirmDown, over->disconnectAndConfirmDown);
    keep(o.planBlockAfterRecheck, over->planBlockAfterRecheck);
    keep(o.loadNodes, over->loadNodes);
    keep(o.refreshSubscriptionNodes, over->refreshSubscriptionNodes);
    keep(o.refreshSubscriptionNow, over->refreshSubscriptionNow);
    keep(o.measureClock, over->measureClock);
    keep(o.launchSteps, over->launchSteps);
    keep(o.updateCheck, over->updateCheck);
    keep(o.loadNotices, over->loadNotices);
    keep(o.showBlocked, over->showBlocked);
    keep(o.maybeShowPlanAlert, over->maybeShowPlanAlert);
    keep(o.openNodeSheet, over->openNodeSheet);
    keep(o.openRules, over->openRules);
  }
  return o;
}

// The menu bar's toggle and the shell's update hook hold only a guarded
// pointer; the flow itself runs in a coroutine of its own.
QCoro::Task<> menuToggle(QPointer<HomePage> page) {
  // The page may be gone by the time the menu bar calls. The check has to come before _toggle(),
  // which is called on the page itself.
  if (!page) co_return;
  QCoro::Task<> flow = HomePage::runLogged(QStringLiteral("菜单栏开关"), page->_toggle());
  co_await std::move(flow);
}

QCoro::Task<> hookUpdate(QPointer<HomePage> page, std::function<void()> before) {
  if (!page || !page->controller()) co_return;
  VpnController *c = page->controller();
  // A request during a running or blocked update is dropped, and then `before` is not called
  // either.
  if (c->subUpdateBlocked() || c->subBusy()) co_return;
  QCoro::Task<> flow = HomePage::runLogged(QStringLiteral("更新订阅"), page->_updateSubscription(std::move(before)));
  co_await std::move(flow);
}

}  // namespace

// A line under the narrow right column: icon, text, optional link and chevron;
// a tap area with small rounded corners.
class HomeInfoLine : public QWidget {
 public:
  HomeInfoLine(Icon icon, QWidget *parent = nullptr) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    // The top margin of 12 is the distance to the line above and belongs to the tap area. The
    // pressed plate starts at 8, which leaves it 4 pixels above the text, the same as at the
    // sides.
    row->setContentsMargins(4, 12, 4, 0);
    row->setSpacing(0);
    row->addWidget(new IconView(icon, 15, inkSoft()), 0, Qt::AlignVCenter);
    row->addSpacing(7);
    text_ = new TextView(QString(), TextStyle{12.5, 400, 0, 0, inkSoft()});
    text_->setMaxLines(1);
    // Only the text stretches, so a long one gives way while the link and chevron keep their own
    // width.
    row->addWidget(text_, 1, Qt::AlignVCenter);
    linkGap_ = new QWidget;
    linkGap_->setFixedWidth(8);
    row->addWidget(linkGap_);
    link_ = new TextView(QString(), TextStyle{12.5, 700, 0, 0, kAccent});
    link_->setMaxLines(1);
    row->addWidget(link_, 0, Qt::AlignVCenter);
    chevron_ = new IconView(icons::chevronRight, 15, kAccent);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
  }
  // Called again on later rebuilds, so each call sets the whole state. An empty link also hides
  // the gap and chevron; an empty onTap makes the line plain text with an arrow cursor.
  void set(const QString &text, const QString &link, std::function<void()> onTap) {
    text_->setText(text);
    link_->setText(link);
    const bool hasLink = !link.isEmpty();
    linkGap_->setVisible(hasLink);
    link_->setVisible(hasLink);
    chevron_->setVisible(hasLink);
    onTap_ = std::move(onTap);
    setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  QString text() const { return text_->text(); }

 protected:
  void paintEvent(QPaintEvent *) override {
    if (!pressed_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(kInk(), 0.06));
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 8, 0, 0), 4, 4);
  }
  void mousePressEvent(QMouseEvent *e) override {
    // Without an action the press goes to the base class, which ignores it, so a widget above can
    // still take it.
    if (!onTap_ || e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    pressed_ = true;
    update();
  }
  void mouseReleaseEvent(QMouseEvent *e) override {
    if (!pressed_) return QWidget::mouseReleaseEvent(e);
    pressed_ = false;
    update();
    // Letting go outside the line cancels the tap.
    if (rect().contains(e->position().toPoint()) && onTap_) {
      // The action is copied because running it can lead to a rebuild, whose set() replaces onTap_
      // while the call is still on the stack. Nothing after the call touches this widget.
      const std::function<void()> tap = onTap_;
      tap();
    }
  }

 private:
  TextView *text_;
  QWidget *linkGap_;
  TextView *link_;
  IconView *chevron_;
  std::function<void()> onTap_;
  bool pressed_ = false;
};

// ContentWidth whose limit follows the breakpoint.
class BoundedWidth : public QWidget {
 public:
  BoundedWidth(QWidget *child, QWidget *parent = nullptr) : QWidget(parent), child_(child) {
    child->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a parent layout would not ask heightForWidth() and wrapped text could be
    // given the wrong height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setMaxWidth(int maxWidth) {
    if (maxWidth == maxWidth_) return;
    maxWidth_ = maxWidth;
    // A new limit changes the child's width even when this widget's own size stays the same, so no
    // resize event would place it.
    place();
    updateGeometry();
  }
  QSize sizeHint() const override {
    const int w = std::min(child_->sizeHint().width(), maxWidth_);
    // The height is asked at the limited width, and at no less than 1, so an empty child does not
    // query a width of 0.
    return {w, heightForWidthOf(child_, std::max(1, w))};
  }
  QSize minimumSizeHint() const override {
    const QSize m = child_->minimumSizeHint();
    return {std::min(m.width(), maxWidth_), m.height()};
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return heightForWidthOf(child_, std::min(width, maxWidth_)); }

 protected:
  void resizeEvent(QResizeEvent *) override { place(); }
  bool event(QEvent *event) override {
    // The child is placed by hand, without a layout here, so its changed hints have to be passed
    // up to the parent this way.
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
  }

 private:
  void place() {
    // With a limit of 1000, a width of 1200 puts the child at x 100 and a width of 800 gives it
    // all 800 from x 0.
    const int w = std::min(width(), maxWidth_);
    child_->setGeometry((width() - w) / 2, 0, w, height());
  }
  QWidget *child_;
  int maxWidth_ = HomeLayout::kMaxWidthNarrow;
};

// A raw text is shown as it stands; any other is wrapped in the catalogue's retry sentence.
QString connectFailedBodyFor(const QString &text, bool raw) { return raw ? text : L()->homeConnectFailedRetry(text); }

void HomePage::setOpsForTesting(HomeOps ops) {
  // A HomeOps with no function set removes the override. A new member of HomeOps has to be added
  // to this test and to the keep() list in opsFor(), or overriding it alone has no effect.
  const bool any = ops.connect || ops.disconnect || ops.disconnectAndConfirmDown || ops.planBlockAfterRecheck ||
                   ops.loadNodes || ops.refreshSubscriptionNodes || ops.refreshSubscriptionNow || ops.measureClock ||
                   ops.launchSteps || ops.updateCheck || ops.loadNotices || ops.showBlocked || ops.maybeShowPlanAlert ||
                   ops.openNodeSheet || ops.openRules;
  opsOverride() = any ? std::optional<HomeOps>(std::move(ops)) : std::nullopt;
}

// Both arguments are taken by value, so they live in this coroutine's frame until the flow ends.
// Nothing is thrown on to the caller, which lets callers spawn the result and forget it.
QCoro::Task<> HomePage::runLogged(QString what, QCoro::Task<> flow) {
  try {
    co_await std::move(flow);
  } catch (const Cancelled &) {
    // the page went away while the flow waited: nothing to report
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("首页: ") + what + QStringLiteral(" 出错: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    DiagLog::add(QStringLiteral("首页: ") + what + QStringLiteral(" 出错: 未知错误"));
  }
}

// ---------------------------------------------------------------- creation and removal

HomePage::HomePage(const BrandConfig &config, std::function<void()> onOpenPlans, VpnController *controller,
                   RegisterSubUpdateHook registerUpdateHook, std::function<void()> onOpenSubscription, QWidget *parent)
    : QWidget(parent),
      config_(config),
      onOpenPlans_(std::move(onOpenPlans)),
      onOpenSubscription_(std::move(onOpenSubscription)),
      ops_(opsFor()) {
  setObjectName(QStringLiteral("homePage"));
  // Ownership is decided once: only a controller made here is started below and disposed of in the
  // destructor.
  _ownsController = controller == nullptr;
  _c = controller != nullptr ? controller : new VpnController(config_);
  // The view is built before the signals are connected, because their handlers write into its
  // widgets.
  buildView();

  connect(_c, &VpnController::changed, this, &HomePage::onControllerChanged);
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, &HomePage::rebuild);
  connect(&localeNotifier(), &LocaleNotifier::changed, this, [this] {
    // The cards and header take their fixed labels when they are made, so both are made again.
    // rebuild() comes last because the new cards are in no layout until it runs arrange().
    buildParts();
    buildHeader(headerNotices_);
    rebuild();
  });
  // A borrowed region code for the node card comes when the list's codes do.
  connect(&RegionCodes::shared(), &RegionCodes::ready, this, &HomePage::rebuild);
  connect(&NoticeFeed::instance(), &NoticeFeed::changed, this, [this] {
    // The layout value does not include the notices, so it would compare equal and their place in
    // the header or column would not be updated. Clearing it forces arrange().
    arranged_.reset();
    rebuild();
  });
  // Started after the connections, so a change signalled during start() already reaches the page.
  if (_ownsController) _c->start();

  // The hook and the menu toggle are held outside the page and may be called after it is gone,
  // hence the guarded pointer.
  QPointer<HomePage> self(this);
  if (registerUpdateHook) {
    registerUpdateHook([self](std::function<void()> before) { return hookUpdate(self, std::move(before)); });
  }
  toggle_ = MacMenuBar::makeToggle([self] { return menuToggle(self); });
  MacMenuBar::attach(toggle_);
  // The menu bar gets the present state at once; later ones come through onControllerChanged().
  MacMenuBar::setState(_c->status, _c->nodeName());

  if (config_.airportMode()) startBackground();
  rebuild();
}

HomePage::~HomePage() {
  // The list is copied and cleared first, so the loop does not depend on dialogs_ staying
  // unchanged while the dialogs are dismissed.
  const QList<RouteHandle<bool>> open = dialogs_;
  dialogs_.clear();
  for (const RouteHandle<bool> &dialog : open) dialog.dismiss();
  if (_planTimer != nullptr) _planTimer->stop();
  MacMenuBar::detach(toggle_);
  // Disconnected before dispose(), so a signal sent during it cannot reach a half-destroyed page.
  // deleteLater() then leaves the object in place until control returns to the event loop.
  if (_c) disconnect(_c, nullptr, this, nullptr);
  if (_ownsController && _c) {
    _c->dispose();
    _c->deleteLater();
  }
}

// ---------------------------------------------------------------- the view

// The cards, built again when the language changes (their fixed labels).
void HomePage::buildParts() {
  // On a language change the old cards are still children of the page's widgets, so they are
  // deleted by hand before parts_ is replaced.
  if (parts_) {
    for (QWidget *w : {static_cast<QWidget *>(parts_->card), static_cast<QWidget *>(parts_->node),
                       static_cast<QWidget *>(parts_->sub), static_cast<QWidget *>(parts_->devices),
                       static_cast<QWidget *>(parts_->speed)})
      delete w;
  }
  QPointer<HomePage> self(this);
  parts_ = std::make_unique<HomeParts>(this, [self] {
    if (self) spawn(showInfoDialog(self, L()->homeDevicesTitle(), L()->homeDevicesInfo(), L()->ok()));
  });
  HomeParts &p = *parts_;
  p.button->setObjectName(QStringLiteral("connect-button"));
  p.node->setObjectName(QStringLiteral("node-card"));
  p.sub->setObjectName(QStringLiteral("home-sub-card"));
  p.devices->setObjectName(QStringLiteral("home-device-card"));
  p.speed->setObjectName(QStringLiteral("home-speed-cards"));
  p.card->setObjectName(QStringLiteral("home-connect-card"));
  // These two are put in the right column only in the fill and full layouts. In the others they
  // are in no layout and would lie at a corner, so they start hidden.
  p.sub->hide();
  p.devices->hide();

  p.button->setOnTap([self] {
    if (self) spawn(runLogged(QStringLiteral("连接开关"), self->_toggle()));
  });
  p.mode->setOnChange([self](const QString &mode) {
    if (self && self->_c) spawn(self->_c->setMode(mode));
  });
  p.mode->setOnHelp([self] {
    if (self) spawn(showInfoDialog(self, L()->homeRoutingHelpTitle(), L()->homeRoutingHelpBody(), L()->ok()));
  });
  p.mode->setOnRules([self] {
    if (self) spawn(runLogged(QStringLiteral("自定义规则"), self->_openRules()));
  });
  p.node->setOnTap([self] {
    if (!self || !self->_c) return;
    // With no nodes to choose from, a tap tries to load them instead of opening an empty list.
    if (self->_c->nodes.isEmpty()) {
      spawn(runLogged(QStringLiteral("加载节点"), self->_recoverNoNodes(false)));
    } else {
      spawn(runLogged(QStringLiteral("节点列表"), self->_openNodeSheet()));
    }
  });
  p.sub->setOnManage([self] {
    if (self && self->onOpenSubscription_) self->onOpenSubscription_();
  });
  p.sub->setOnUpdate([self] {
    if (self) self->_updateSubFromHome();
  });

  // The numbers leave out 3: the speed cards get 3 or 2 in arrange(), depending on whether the
  // subscription card stands before them.
  new PaperDrop(p.card, 0);
  new PaperDrop(p.node, 1);
  new PaperDrop(p.sub, 2);
  new PaperDrop(p.devices, 4);
  // The new cards are in no layout yet; the next rebuild() has to place them even if the
  // breakpoint is the same.
  arranged_.reset();
}

// The wide header, with the notices in its middle only when there are some.
void HomePage::buildHeader(bool notices) {
  // Needs wideHeader_ and its layout, which buildView() makes first. The pill and notices pointers
  // are renewed together with the header, so nobody may keep the old ones across this call.
  delete header_;
  compactNotices_ = notices ? new NoticeBar(true) : nullptr;
  pill_ = new HeaderPill(QString(), true);
  pill_->setObjectName(QStringLiteral("home-pill"));
  header_ = new PageHeader(L()->homeOverviewTitle(), L()->homeOverviewSub(), compactNotices_, pill_, wideHeader_);
  wideHeader_->layout()->addWidget(header_);
  // arrange() compares this with the present notices and makes a new header only when they appear
  // or disappear.
  headerNotices_ = notices;
}

void HomePage::buildView() {
  QPointer<HomePage> self(this);
  buildParts();

  column_ = new QWidget;
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(0);
  width_ = new BoundedWidth(column_);
  scroll_ = new CenteredScroll(width_, {16, 10, 16, 24}, this);
  scroll_->setObjectName(QStringLiteral("home-scroll"));
  auto *root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(scroll_);

  // Wide header: title, notices in the middle, the plan pill.
  wideHeader_ = new QWidget(column_);
  auto *wh = new QVBoxLayout(wideHeader_);
  wh->setContentsMargins(0, 0, 0, PageHeader::kRuleReach);
  // Starts without notices; the first arrange() in the wide layout swaps the header if some are
  // already there.
  buildHeader(false);

  // Narrow top bar: seal, app name, update chip.
  topBar_ = new QWidget(column_);
  topBar_->setObjectName(QStringLiteral("home-top-bar"));
  auto *tb = new QHBoxLayout(topBar_);
  tb->setContentsMargins(0, 0, 0, 0);
  tb->setSpacing(0);
  brandMark_ = reinterpret_cast<QWidget *>(makeBrandMark(30, topBar_));
  brandMark_->installEventFilter(this);
  tb->addWidget(brandMark_, 0, Qt::AlignVCenter);
  tb->addSpacing(9);
  appName_ = new TextView(config_.appName, TextStyle{20, 800, -0.3, 0, kInk});
  appName_->setMaxLines(1);
  tb->addWidget(appName_, 1, Qt::AlignVCenter);
  // chip_ exists only in this mode, so later code has to test the pointer.
  if (config_.airportMode()) {
    tb->addSpacing(8);
    chip_ = new UpdateSubChip(topBar_);
    chip_->setObjectName(QStringLiteral("home-update-chip"));
    chip_->setBoxHeight(30);
    chip_->setOnTap([self] {
      if (self) self->_updateSubFromHome();
    });
    tb->addWidget(chip_, 0, Qt::AlignVCenter);
  }
  // The filter on the brand mark starts this timer at a press and stops it at a release or when
  // the pointer leaves, so it fires only for a press that is held.
  longPress_ = new Timer(this);
  longPress_->setSingleShot(true);
  connect(longPress_, &Timer::timeout, this, [self] {
    if (self) spawn(Diagnostics::show(self.data()));
  });
  fullNotices_ = new NoticeBar(false, column_);

  row_ = new QWidget(column_);
  right_ = new QWidget(column_);
  right_->setObjectName(QStringLiteral("home-right-column"));
  rightLayout_ = new QVBoxLayout(right_);
  rightLayout_->setContentsMargins(0, 0, 0, 0);
  rightLayout_->setSpacing(0);

  // Either the address row or the two info lines are made, never both. Later code tells the modes
  // apart by which pointers are null.
  if (!config_.airportMode()) {
    auto *panel = new GlassPanel(right_);
    subRow_ = panel;
    subRow_->setObjectName(QStringLiteral("home-sub-row"));
    panel->setPadding({14, 6, 8, 6});
    auto *content = new QWidget;
    auto *line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    subUrl_ = new QLineEdit;
    subUrl_->setObjectName(QStringLiteral("home-sub-url"));
    subUrl_->setFont(appFont(12));
    subUrl_->setPlaceholderText(L()->homeSubUrlHint());
    subUrl_->setFrame(false);
    subUrl_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 6px 0; }"));
    line->addWidget(subUrl_, 1);
    subApply_ = new MiniGradientButton(L()->homeUpdate());
    subApply_->setObjectName(QStringLiteral("home-sub-url-apply"));
    line->addWidget(subApply_, 0, Qt::AlignVCenter);
    panel->setChild(content);
    new PaperDrop(subRow_, 3);
    connect(subUrl_, &QLineEdit::returnPressed, this, [self] {
      // Return goes through the button, so it obeys the same condition as a click and cannot start
      // a second update while the button is inactive.
      if (self && self->subApply_->tappable()) self->subApply_->click();
    });
  } else {
    devicesLine_ = new HomeInfoLine(icons::devices, right_);
    devicesLine_->setObjectName(QStringLiteral("home-devices-line"));
    planLine_ = new HomeInfoLine(icons::description, right_);
    planLine_->setObjectName(QStringLiteral("home-plan-line"));
  }

  footer_ = new TextView(QString(), TextStyle{12, 400, 0, 1.4, inkSoft()});
  footer_->setObjectName(QStringLiteral("home-message"));
  footer_->setAlignment(Qt::AlignHCenter);
  footerBox_ = new QWidget;
  auto *fb = new QVBoxLayout(footerBox_);
  // The space above the message is inside the box, so it disappears together with an empty
  // message.
  fb->setContentsMargins(0, 14, 0, 0);
  fb->addWidget(footer_);
  // The box stands in the column, so its child is drawn there too and can reach into the padding
  // below. arrange() sets the real overhang.
  footerOverhang_ = new BottomOverhang(footerBox_, 0, column_);
}

bool HomePage::subBusy() const { return _c && _c->subBusy(); }

bool HomePage::connectInProgress() const {
  // An automatic attempt that has not sent its start is the user's to take over.
  return connectFlow_ || (_c && (_c->connectEntered() || _c->busy) && !_c->autoAttemptPreparing());
}

void HomePage::onControllerChanged() {
  if (!_clockMeasured) {
    // Set before the measurement starts, so changes signalled while it runs do not start another.
    // Later changes skip it as well.
    _clockMeasured = true;
    spawn(runLogged(QStringLiteral("时钟"), _remeasureClock()));
  }
  if (!_c) return;
  syncSubUrlField();
  MacMenuBar::setState(_c->status, _c->nodeName());
  rebuild();
}

void HomePage::syncSubUrlField() {
  if (subUrl_ == nullptr || !_c) return;
  // Compares with the last address taken over, not with the field. If the controller holds A and
  // the user has typed B, an unrelated change still finds A equal to A and leaves B alone.
  if (_c->subUrl == subUrlTaken_) return;
  subUrlTaken_ = _c->subUrl;
  subUrl_->setText(_c->subUrl);
}

void HomePage::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // Cheap while dragging the window edge: within one layout the parts are only refreshed, not
  // placed again.
  rebuild();
}

void HomePage::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // rebuild() asks ShellChrome about the bottom navigation for its lower padding, so it is also
  // handed over as the callback.
  ShellChrome::follow(this, chrome_, [this] { rebuild(); });
  rebuild();
}

void HomePage::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // A message line made from catalogue texts is made again in the new language.
  if (_c) _c->retranslateMessage();
  rebuild();
}

bool HomePage::eventFilter(QObject *watched, QEvent *event) {
  if (watched == brandMark_) {
    // The events are only watched and still reach the mark. A release or a leave within 500 ms
    // stops the timer before it can open the diagnostics.
    if (event->type() == QEvent::MouseButtonPress) longPress_->start(Millis(500));
    if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) longPress_->stop();
  }
  return QWidget::eventFilter(watched, event);
}

// Places the parts for the current breakpoint; runs only when it changes.
void HomePage::arrange() {
  // The loops below delete layout items only; the widgets keep their parents and are added again
  // further down. The layout of row_ is deleted too, since a widget takes just one and its
  // direction changes.
  const bool notices = !NoticeFeed::instance().notices().isEmpty();
  while (QLayoutItem *item = columnLayout_->takeAt(0)) delete item;
  while (QLayoutItem *item = rightLayout_->takeAt(0)) delete item;
  if (auto *old = row_->layout()) delete old;
  HomeParts &p = *parts_;

  // The speed cards drop third only after a subscription card.
  const int speedDrop = layout_.full ? 3 : 2;
  const QList<PaperDrop *> drops = p.speed->findChildren<PaperDrop *>(Qt::FindDirectChildrenOnly);
  // Freshly made speed cards have no drop yet, and existing ones may carry the number of the other
  // layout; a matching one is kept.
  if (drops.isEmpty() || drops.first()->index() != speedDrop) {
    qDeleteAll(drops);
    new PaperDrop(p.speed, speedDrop);
  }

  // Right column.
  if (layout_.fill) {
    const RightColumnFill f = rightColumnFill(0, layout_.tight);
    // The stretch factors add up to 403, so 806 free pixels would be shared as 280, 300 and 226
    // where the cards' own limits allow it. The devices card takes no share and gets a fixed
    // height.
    rightLayout_->addWidget(p.node, 140);
    rightLayout_->addSpacing(12);
    rightLayout_->addWidget(p.sub, 150);
    rightLayout_->addSpacing(12);
    rightLayout_->addWidget(p.speed, 113);
    rightLayout_->addSpacing(12);
    rightLayout_->addWidget(p.devices, 0);
    p.devices->setFixedHeight(static_cast<int>(f.devices));
  } else {
    // Undoes the fixed height left by the fill layout; otherwise the card would keep it after the
    // window was resized.
    p.devices->setMinimumHeight(0);
    p.devices->setMaximumHeight(QWIDGETSIZE_MAX);
    rightLayout_->addWidget(p.node);
    rightLayout_->addSpacing(12);
    if (layout_.full) {
      rightLayout_->addWidget(p.sub);
      rightLayout_->addSpacing(12);
    }
    rightLayout_->addWidget(p.speed);
    if (layout_.full) {
      rightLayout_->addSpacing(12);
      rightLayout_->addWidget(p.devices);
    }
    if (subRow_ != nullptr) {
      rightLayout_->addSpacing(10);
      rightLayout_->addWidget(subRow_);
    }
    if (devicesLine_ != nullptr && !layout_.wide) {
      rightLayout_->addWidget(devicesLine_);
      rightLayout_->addWidget(planLine_);
    }
    // Takes up the spare height, so the cards stay at the top with their own heights.
    rightLayout_->addStretch(1);
  }
  if (devicesLine_ != nullptr && layout_.wide) {
    // The wide layout does not place these lines, so they have to be hidden or they would lie over
    // the right column.
    devicesLine_->hide();
    planLine_->hide();
  }

  if (layout_.wide) {
    topBar_->hide();
    fullNotices_->hide();
    wideHeader_->show();
    if (notices != headerNotices_) buildHeader(notices);
    columnLayout_->addWidget(wideHeader_);
    columnLayout_->addSpacing(18);
    auto *h = new QHBoxLayout(row_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(18);
    // Shares the width 6 to 4 after the gap: 1018 pixels less 18 give 600 for the card and 400 for
    // the right column.
    h->addWidget(p.card, 6);
    h->addWidget(right_, 4);
    columnLayout_->addWidget(row_);
    // Has to equal `reach` in rebuild(), which reserves the same 24 pixels inside the column.
    footerOverhang_->setOverhang(24);
  } else {
    wideHeader_->hide();
    topBar_->show();
    columnLayout_->addWidget(topBar_);
    // An empty notice bar takes no space, so its gap is left out as well.
    if (notices) columnLayout_->addSpacing(12);
    fullNotices_->show();  // empty without notices
    columnLayout_->addWidget(fullNotices_);
    columnLayout_->addSpacing(16);
    auto *v = new QVBoxLayout(row_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(p.card);
    v->addWidget(right_);
    columnLayout_->addWidget(row_);
    footerOverhang_->setOverhang(0);
  }
  columnLayout_->addWidget(footerOverhang_);
  columnLayout_->addStretch(1);
}

void HomePage::rebuild() {
  // Also covers a call after the controller was destroyed.
  if (!_c || parts_ == nullptr) return;
  VpnController &c = *_c;
  layout_ = homeLayoutFor(
      {.width = qreal(width()), .height = qreal(height()), .panel = config_.airportMode(), .session = bool(c.session)});
  // Must run before the values are written below: arrange() can replace the header and its pill,
  // and a new pill starts empty.
  if (!arranged_ || *arranged_ != layout_) {
    arrange();
    arranged_ = layout_;
  }
  width_->setMaxWidth(layout_.maxWidth);
  // The wide footer's overhang reaches into the bottom padding; the column
  // holds that part of the padding so that it is not clipped.
  const int bottom = static_cast<int>(homeBottomPadding(ShellChrome::hasBottomNavOf(this), 0));
  const int reach = layout_.wide ? 24 : 0;
  columnLayout_->setContentsMargins(0, 0, 0, reach);
  // The padding is split, not enlarged: if `bottom` is 40, the wide layout has 24 in the column
  // and 16 out here, the narrow one 0 and 40.
  if (QLayout *pad = scroll_->widget()->layout()) pad->setContentsMargins(16, 10, 16, bottom - reach);

  const int sel = c.selected;
  // The selection can be negative or lie past the end of the list, so its range is checked before
  // the controller is asked about it.
  const bool pending = sel >= 0 && sel < c.nodes.size() && c.isLatencyPending(sel);
  const HomePartsModel m = homePartsModel(c, {.wide = layout_.wide,
                                              .tight = layout_.tight,
                                              .full = layout_.full,
                                              .nowMs = Clock::current().wallMs(),
                                              .connectFillHeight = layout_.connectFill,
                                              .selectedPending = pending});
  parts_->apply(m);

  // Header pill.
  if (auto pill = homePillFor(c.session.get(), Clock::current().wallMs() / 1000)) {
    pill_->setText(pill->text);
    pill_->setGood(pill->good);
    pill_->show();
  } else {
    // Without anything to say about the plan the pill is hidden, not left blank.
    pill_->hide();
  }
  header_->setTitle(L()->homeOverviewTitle());
  header_->setSubtitle(L()->homeOverviewSub());

  // Top bar.
  appName_->setText(config_.appName);
  if (chip_ != nullptr) {
    const bool busy = subBusy();
    chip_->setState(busy, !c.subUpdateBlocked());
    // Measured on each rebuild, because the chip's full width depends on whether it shows the busy
    // state.
    const qreal nameWidth = measureTextWidth(this, config_.appName, appName_->style());
    // The bar's own width: the page's less its side padding, at most the narrow column's.
    const qreal bar = std::min<qreal>(layout_.maxWidth, width() - 32);
    // A page 390 wide has a bar of 358, unless the layout's maximum is smaller; the chip turns
    // compact when that is too narrow for it and the name.
    chip_->setCompact(topBarChipCompact(nameWidth, UpdateSubChip::fullWidth(busy), bar));
  }

  // Subscription-URL row.
  if (subApply_ != nullptr) {
    const bool updating = c.updatingSub;
    subApply_->setLabel(updating ? QStringLiteral("…") : L()->homeUpdate());
    subUrl_->setPlaceholderText(L()->homeSubUrlHint());
    QPointer<HomePage> self(this);
    if (updating) {
      // An update in progress takes the action away, so neither a click nor Return sends the
      // address again.
      subApply_->setOnTap({});
    } else {
      subApply_->setOnTap([self] {
        if (!self || !self->_c) return;
        // The address is read when the button is tapped, so it includes what was typed since the
        // last rebuild.
        const QString url = self->subUrl_->text();
        spawn(runLogged(QStringLiteral("订阅地址"), self->_c->updateSubscription(url)));
      });
    }
  }

  // Narrow lines.
  if (devicesLine_ != nullptr && !layout_.wide) {
    QPointer<HomePage> self(this);
    const std::optional<QString> devices = homeDeviceText(true, c.aliveIp, c.deviceLimit);
    // No device text means no line, and its top margin goes with it.
    devicesLine_->setVisible(devices.has_value());
    if (devices) {
      devicesLine_->set(L()->homeDevicesLine(*devices), L()->homeDevicesHelp(), [self] {
        if (self) spawn(showInfoDialog(self, L()->homeDevicesTitle(), L()->homeDevicesInfo(), L()->ok()));
      });
    }
    // A session without a plan hides the line just as a missing session does.
    const bool plan = c.session && !planHasNone(*c.session);
    planLine_->setVisible(plan);
    if (plan) {
      const QString text = L()->homePlanRemaining(formatPlanGb(c.session->remaining()));
      if (onOpenSubscription_) {
        planLine_->set(text, L()->homeViewSub(), [self] {
          if (self && self->onOpenSubscription_) self->onOpenSubscription_();
        });
      } else {
        // With nowhere to go, the line shows the remaining volume without a link and does not
        // react to taps.
        planLine_->set(text, QString(), {});
      }
    }
  }

  // Footer.
  const QString message = layout_.wide ? homeFooterOneLine(c.message) : c.message;
  footer_->setText(message);
  // Hiding the overhang box also hides the message, which is drawn beside it in the column and not
  // inside it.
  footerOverhang_->setVisible(!message.isEmpty());
}

}  // namespace quillon
