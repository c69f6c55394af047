/*
 * Turns the controller's current state into one plain value and puts that value onto widgets that
 * are built once. homePartsModel does the reading and all choices of text; HomeParts::apply only
 * passes the results on, so a rule about what is shown belongs in the former. The subscription and
 * device cards are optional in the model, and their absence hides them.
 */
#include "home/home_parts_model.h"

#include "airport_api.h"
#include "core/host_methods.h"
#include "home/formatters.h"
#include "l10n/loc.h"
#include "home/node_picker.h"
#include "services/vpn_controller.h"

namespace quillon {

namespace {

namespace state = host::vpn::state;

QString subtitleFor(const VpnController &c, qint64 nowMs) {
  if (c.status == state::connected) return L()->homeDurationLabel() + u' ' + formatDuration(c.connectedSince(), nowMs);
  if (c.status == state::connecting) return L()->homeConnectingSub();
  return L()->homeTagline();
}

QString buttonLabelFor(const QString &status) {
  if (status == state::connected) return L()->homeBtnDisconnect();
  if (status == state::disconnecting) return L()->homeBtnDisconnecting();
  if (status == state::connecting) return L()->homeBtnConnecting();
  return L()->connect();
}

QString nodeSubLine(const VpnController &c, const QString &name) {
  const std::optional<QString> stale = c.runningNodeIfStale();
  // A stale running node with the same name means the entry itself changed, so the line speaks of
  // the next connection; another name is spelled out as still in use.
  if (stale && *stale == name) return L()->homeNodeSubNextConn();
  if (stale) return L()->homeNodeSubStillUsing(*stale);
  // Reads as (not automatic, or picked by the user) ? manual : automatic.
  return !c.autoFastest || c.userPicked ? L()->homeNodeSubManual() : L()->homeNodeSubAuto();
}

}  // namespace

HomePartsModel homePartsModel(VpnController &c, const HomePartsInput &in) {
  HomePartsModel m;
  m.card = {.title = c.statusText(),
            .status = c.status,
            .subtitle = subtitleFor(c, in.nowMs),
            .sealSize = 118,
            .fillHeight = in.connectFillHeight,
            .maxSqueeze = 0};
  m.buttonLabel = buttonLabelFor(c.status);
  // A plan re-check makes the button busy although the status, and so the label, has not changed
  // yet.
  m.buttonBusy = state::busy(c.status) || c.planRechecking;

  const bool global = c.mode == u"Global";
  m.mode.label = L()->homeRoutingLabel();
  m.mode.mode = c.mode;
  if (global) {
    m.mode.globalDescription = L()->homeModeGlobalDesc();
  } else {
    const int n = int(c.customRules().size());
    // Custom rules switched on with an empty list show the general text and not a count of 0.
    m.mode.rulesValue =
        c.customRulesOn ? (n >= 1 ? L()->homeRulesValueCustomN(n) : L()->homeRulesCustom()) : L()->homeRulesDefault();
  }

  const QString name = c.nodeName();
  // The selection can lie outside the list, such as -1; region and delay then keep their defaults.
  const bool valid = c.selected >= 0 && c.selected < c.nodes.size();
  m.node.header = L()->homeCurrentServer();
  m.node.nodeName = name;
  if (valid) {
    // The card's own code only (a borrowed one once the list's codes are
    // known): the home screen does not grow with the list.
    m.node.regionCode = RegionCodes::shared().codeAt(c.nodes, c.selected);
    const QStringList tags = c.nodeTags();
    // Delays are looked up by tag, and the tag list is checked on its own before it is indexed.
    if (c.selected < tags.size()) {
      const auto it = c.delays.constFind(tags[c.selected]);
      if (it != c.delays.constEnd()) m.node.delayMs = *it;
    }
  }
  m.node.subLine = nodeSubLine(c, name);
  m.node.pending = in.selectedPending;
  m.node.detailed = in.wide;
  m.node.fill = in.full;

  // The session is tested again although full implies one, because it is dereferenced below.
  if (in.full && c.session) {
    const AirportSession &s = *c.session;
    const bool none = planHasNone(s);
    HomeSubCardModel sub;
    sub.busy = c.subBusy();
    sub.updateEnabled = !c.subUpdateBlocked();
    sub.planTitle = none ? L()->homeNoPlanYet() : (s.planName.isEmpty() ? L()->meSubscribePlan() : s.planName);
    sub.used = formatPlanGb(s.used);
    sub.total = formatPlanGb(s.total);
    sub.usedFraction = usedShare(s.used, s.total);
    sub.serverCount = int(c.nodes.size());
    if (!none) sub.expiryLine = homePlanExpireLine(s.expiredAt);
    sub.autoUpdateOn = !none;
    sub.fill = true;
    m.sub = sub;
    // An unknown count of devices is shown as 0 here.
    m.devices = DeviceCardModel{
        .online = c.aliveIp.value_or(0), .limit = c.deviceLimit, .detailed = in.wide && !in.tight, .fill = true};
  }

  m.speed = {.downText = formatSpeed(c.downRate),
             .upText = formatSpeed(c.upRate),
             .downHistory = c.downHistory(),
             .upHistory = c.upHistory(),
             .wide = in.wide,
             .fill = in.full};
  return m;
}

HomeParts::HomeParts(QWidget *parent, std::function<void()> onDevicesHelp)
    : button(new ConnectButton()),
      mode(new ModeChoice()),
      card(new ConnectCard(button, {mode}, parent)),
      node(new NodeCard(parent)),
      sub(new HomeSubCard(parent)),
      devices(new DeviceCard(std::move(onDevicesHelp), parent)),
      speed(new SpeedCards(parent)) {}

void HomeParts::apply(const HomePartsModel &model) {
  card->setModel(model.card);
  button->setState(model.buttonLabel, model.buttonBusy);
  mode->setModel(model.mode);
  node->setModel(model.node);
  // A hidden card keeps its last content and gets new content once the model has it again.
  sub->setVisible(model.sub.has_value());
  if (model.sub) sub->setModel(*model.sub);
  devices->setVisible(model.devices.has_value());
  if (model.devices) devices->setModel(*model.devices);
  speed->setModel(model.speed);
}

}  // namespace quillon
