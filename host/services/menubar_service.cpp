/*
 * Keeps a tray menu in step with what the app reports. Calls to setState and labels arrive through
 * the endpoint, applyState and applyLabels store what they carry in members, and refresh derives
 * texts, visibility, enabled state and icon from those members. In the other direction the toggle
 * item asks the app to connect or disconnect and changes nothing here; the menu moves when the app
 * next reports a state. Until install has run, the app's reports do not reach this service.
 */
#include "services/menubar_service.h"

#include "core/host_methods.h"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>

namespace quillon {

namespace {

using namespace Qt::StringLiterals;
namespace state = host::vpn::state;

bool knownStatus(QStringView s) {
  return s == state::disconnected || s == state::connecting || s == state::connected || s == state::disconnecting;
}

// A dot in the colour of the tunnel state; the stand-in ships no artwork.
QIcon stateIcon(QStringView status, bool busy) {
  QColor colour(0x9a, 0x9a, 0x9a);
  if (status == state::connected) colour = QColor(0x2e, 0xa0, 0x5a);
  else if (busy) colour = QColor(0xe0, 0xa0, 0x20);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(4, 4, 24, 24);
  // The painter must let go of the pixmap before the icon takes a copy of it.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

MenubarService::MenubarService(HostEndpoint &endpoint, QString appName, QObject *parent)
    : QObject(parent),
      endpoint_(endpoint),
      appName_(std::move(appName)),
      status_(state::disconnected.toString()),
      menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(u"menubarMenu"_s);
  statusAction_ = menu_->addAction(QString());
  statusAction_->setObjectName(u"statusAction"_s);
  statusAction_->setEnabled(false);
  nodeAction_ = menu_->addAction(QString());
  nodeAction_->setObjectName(u"nodeAction"_s);
  nodeAction_->setEnabled(false);
  menu_->addSeparator();
  toggleAction_ = menu_->addAction(QString());
  toggleAction_->setObjectName(u"toggleAction"_s);
  connect(toggleAction_, &QAction::triggered, this, &MenubarService::toggle);
  openWindowAction_ = menu_->addAction(QString());
  openWindowAction_->setObjectName(u"openWindowAction"_s);
  connect(openWindowAction_, &QAction::triggered, this, [this] {
    if (openWindow_) openWindow_();
  });
  menu_->addSeparator();
  quitAction_ = menu_->addAction(QString());
  quitAction_->setObjectName(u"quitAction"_s);
  connect(quitAction_, &QAction::triggered, this, [this] {
    if (quit_) quit_();
  });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger && openWindow_) openWindow_();
    });
  } else {
    // Static, so several services in one process print the notice once.
    static bool said = false;
    if (!said) {
      said = true;
      std::fprintf(stderr, "quillon-host: no system tray here; the menu-bar menu is kept without an icon\n");
    }
  }
  // Fills in the action texts, empty until here, and gives the tray its icon before it is shown.
  refresh();
  if (tray_ != nullptr) tray_->show();
}

// Members are destroyed before QObject deletes its children, so a tray left to its parent would
// outlive menu_. Deleting a child also takes it off the parent's list, so it is not deleted twice.
MenubarService::~MenubarService() {
  // The tray icon refers to the menu; let it go first.
  delete tray_;
  tray_ = nullptr;
}

void MenubarService::install() {
  using namespace host;
  // The handlers stay in the endpoint after this service is gone; the guarded pointer is then
  // null, and a call is still answered but changes nothing.
  QPointer<MenubarService> self(this);
  endpoint_.on(kMenubarChannel, menubar::setState, [self](const HostCall &call, HostReply reply) {
    if (!call.args.isMap()) {
      reply.error(u"bad_args"_s, u"setState takes a map"_s);
      return;
    }
    if (self) self->applyState(call.args);
    reply.value();
  });
  endpoint_.on(kMenubarChannel, menubar::labels, [self](const HostCall &call, HostReply reply) {
    if (!call.args.isMap()) {
      reply.error(u"bad_args"_s, u"labels takes a map of texts"_s);
      return;
    }
    if (self) self->applyLabels(call.args);
    reply.value();
  });
}

// Only what the call carries changes: the app's "detached" notice leaves the
// status out.
void MenubarService::applyState(const HostValue &args) {
  using namespace host::menubar;
  // A missing field, a wrong type or an unknown status keeps the old value: an unknown status sent
  // with ready true changes ready_ alone.
  const HostValue status = args.value(arg::status);
  if (status.isString() && knownStatus(status.toString())) status_ = status.toString();
  const HostValue node = args.value(arg::node);
  if (node.isString()) node_ = node.toString();
  const HostValue ready = args.value(arg::ready);
  if (ready.isBool()) ready_ = ready.toBool();
  const HostValue work = args.value(arg::reconnectWork);
  if (work.isBool()) reconnectWork_ = work.toBool();
  refresh();
}

// The app sends every label each time its texts change.
void MenubarService::applyLabels(const HostValue &args) {
  // Cleared first, so a label left out or sent as something other than text falls back to its key,
  // not to its old wording.
  labels_.clear();
  const HostValue::Map map = args.toMap();
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (!it.value().isString()) continue;
    QString text = it.value().toString();
    text.replace(u"{app}"_s, appName_);
    labels_.insert(it.key(), text);
  }
  refresh();
}

// The key stands in until the app has sent its labels.
QString MenubarService::text(QStringView key) const {
  // Tests for presence, not emptiness: a label sent as "" shows as "", while a missing "quit"
  // shows as "quit".
  const auto it = labels_.constFind(key.toString());
  return it != labels_.cend() ? *it : key.toString();
}

void MenubarService::refresh() {
  // Connecting counts as up, so the toggle offers disconnect during an attempt. With status
  // disconnected and reconnectWork_ true, the text is statusConnecting and the icon amber, yet the
  // toggle still offers connect.
  const bool tunnelUp = status_ == state::connected || status_ == state::connecting;
  // A pending or running automatic reconnect is work under way, not idleness.
  const bool reconnecting = status_ == state::disconnected && reconnectWork_;
  QString statusKey = u"statusDisconnected"_s;
  if (status_ == state::connected) statusKey = u"statusConnected"_s;
  else if (status_ == state::connecting || reconnecting) statusKey = u"statusConnecting"_s;
  else if (status_ == state::disconnecting) statusKey = u"statusDisconnecting"_s;

  statusAction_->setText(text(statusKey));
  nodeAction_->setText(text(u"nodePrefix") + node_);
  nodeAction_->setVisible(!node_.isEmpty());
  toggleAction_->setText(text(tunnelUp || status_ == state::disconnecting ? u"disconnect" : u"connect"));
  toggleAction_->setEnabled(ready_ && status_ != state::disconnecting);
  openWindowAction_->setText(text(u"openWindow"));
  quitAction_->setText(text(u"quit"));

  if (tray_ != nullptr) {
    const bool busy = status_ == state::connecting || status_ == state::disconnecting || reconnecting;
    tray_->setIcon(stateIcon(status_, busy));
    // Reuses the text set on statusAction_ above, so it has to come after that.
    tray_->setToolTip(appName_ + u" — "_s + statusAction_->text());
  }
}

void MenubarService::toggle() {
  // Without an attached toggle the app would do nothing; say nothing either.
  if (!ready_) return;
  // The callback captures nothing, so it does not depend on this service still existing. A
  // not-implemented answer passes in silence.
  endpoint_.callApp(host::kMenubarChannel, host::menubar::toggle, HostValue(), [](const AppReply &r) {
    if (r.kind == QUILLON_REPLY_ERROR)
      std::fprintf(stderr, "quillon-host: toggle failed: %s %s\n", qPrintable(r.errorCode), qPrintable(r.errorMessage));
  });
}

}  // namespace quillon
