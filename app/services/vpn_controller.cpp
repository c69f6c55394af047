/*
 * Runs the tunnel from the app's side: it keeps the node list, the mode and the custom rules,
 * turns them into a kernel config, sends starts and stops through VpnBridge, and polls the host's
 * status once a second. Each poll goes through _applyStatus into the connect watchdog, which
 * reports drops and failed starts and may arm the auto-reconnect timer. Nearly every method is a
 * coroutine on one shared state, so generation counters and flags are captured before a wait and
 * compared after it; a mismatch means a stop, a newer choice or another account came in between. A
 * snapshot of what the running tunnel was started with is kept apart from the current list,
 * because a subscription update can change the list under a live tunnel. Subscription loading, the
 * session heartbeat, the daily refresh and the plan check feed the same node list and message
 * line.
 */
#include "services/vpn_controller.h"

#include "auto_node_selection.h"
#include "clock_check.h"
#include "core/host_methods.h"
#include "core/worker.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "kernel_config.h"
#include "l10n/loc.h"
#include "mac_strings.h"
#include "native_text.h"
#include "net_client.h"
#include "services/macos_menubar.h"
#include "store.h"
#include "subscription.h"
#include "airport_api.h"
#include "airport_gateway.h"
#include "net/portal_api.h"
#include "services/sub_crypto.h"

#include <QFile>

#include <algorithm>
#include <exception>
#include <utility>

namespace quillon {

namespace {

namespace state = host::vpn::state;

void log(const QString &line) { DiagLog::add(line); }

// Ticks are due every 1000 ms, so a gap above this between two tick starts means at least two were
// missed. A gap of exactly 3000 ms does not count.
constexpr qint64 kTickGapMs = 3000;
// The user text and the result built on this limit spell out 90 seconds on their own, so a change
// here has to be made there too.
constexpr Millis kStartLimit{90000};
// Counted from the moment the host accepted the start. A "disconnected" poll inside this time is
// taken as the kernel still launching.
constexpr qint64 kStartDownMs = 3000;
constexpr qint64 kStillTryingMs = 20000;
// Time given to the new tunnel before the chosen node is sent to it once more.
constexpr Millis kReselectDelay{2500};
// An automatic attempt that finds the tunnel in between two states looks again at this interval,
// and gives up once kAutoBusyLimitMs has passed since the first look.
constexpr Millis kAutoRecheck{2000};
constexpr qint64 kAutoBusyLimitMs = 30000;
// A connection has to last this long before the attempt counter goes back to 0, so a line that
// comes up and falls again soon keeps using up its attempts.
constexpr qint64 kUpResetsChainMs = 60000;
constexpr int kAutoMaxAttempts = 3;
// One sample is taken per tick, so the speed history covers about 40 seconds.
constexpr int kHistory = 40;

// Indexed by the attempts already made: the first waits 5 s, the second 15 s, the third 45 s. The
// array must keep kAutoMaxAttempts entries, since the scheduler checks the counter against that
// constant only.
const Millis kAutoDelays[kAutoMaxAttempts] = {Millis(5000), Millis(15000), Millis(45000)};

// Each name must exist among the bundled resources under assets/rulesets. One that cannot be
// opened ends the whole preparation.
const char *const kRuleSetNames[] = {
    "geosite-r1-ai.txt",          "geosite-r1-appleproxy.txt", "geosite-r1-intl.txt", "geosite-r1-vendorcn.txt",
    "geosite-r1-appledirect.txt", "geosite-r1-notcn.txt",      "geosite-r1-cn.txt",   "geoip-r1-cn.txt",
    "geoip-r1-telegram.txt",
};

// The clock measurement; tests replace it (the real one asks public servers).
std::function<QCoro::Task<std::optional<qint64>>()> &clockMeasure() {
  // A static inside the function is built on first use, so the hook can be set before anything
  // else here has run.
  static std::function<QCoro::Task<std::optional<qint64>>()> fn;
  return fn;
}

QCoro::Task<std::optional<qint64>> measureClock() {
  // An empty hook selects the real measurement, which gets 6 s; _measureClock puts its own limit
  // of 10 s around either.
  if (clockMeasure()) return clockMeasure()();
  return ClockCheck::measure(Millis(6000));
}

// Null and text both count as readable, and null gives an empty string. A caller that must tell
// null from "" has to look at the value itself, as _applySnapshot does.
QString jsonTextOrNull(const Json &v, bool *ok) {
  *ok = v.is_null() || v.is_string();
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

QString configErrorText(const QString &detail) {
  // Takes the raw detail and not a finished sentence, so a message that holds this call comes out
  // in the new language after a language change.
  return L()->vpnConfigError(NativeText::forDetail(detail, QStringLiteral("配置")));
}

}  // namespace

void VpnController::setClockMeasureForTesting(std::function<QCoro::Task<std::optional<qint64>>()> fn) {
  // Passing an empty function brings the real measurement back.
  clockMeasure() = std::move(fn);
}

QString nodeErrorName(NodeError error) {
  switch (error) {
    case NodeError::none: return QStringLiteral("none");
    case NodeError::network: return QStringLiteral("network");
    case NodeError::empty: return QStringLiteral("empty");
    case NodeError::locked: return QStringLiteral("locked");
  }
  // Reached only by a value outside the enum; the switch has no default so that the compiler can
  // warn when a new value lacks a name.
  return {};
}

// `code` decides whether the auto-reconnect chain goes on, see autoRetryAllowed. `raw` is set for
// failures of the start call and left off for config errors.
ConnectResult ConnectResult::failed(QString message, bool raw, QString code) {
  ConnectResult r;
  r.kind = Kind::failed;
  r.message = std::move(message);
  r.raw = raw;
  r.code = std::move(code);
  return r;
}

ConnectResult ConnectResult::noNodes() {
  ConnectResult r;
  r.kind = Kind::noNodes;
  return r;
}

// Shares the status object instead of copying it, so the caller's text describes the very status
// that blocked the connect, even after planStatus has been replaced.
ConnectResult ConnectResult::planBlocked(std::shared_ptr<const PlanStatus> status) {
  ConnectResult r;
  r.kind = Kind::planBlocked;
  r.status = std::move(status);
  return r;
}

// ============================================================ construction

VpnController::VpnController(BrandConfig brand, QObject *parent)
    : QObject(parent), _accountEpoch(Store::accountEpoch()), config(std::move(brand)) {
  // An already completed future stands in until start() begins the real load. connect and the mode
  // sync dereference and await _modeLoaded, so it must hold something that finishes.
  Promise<> loaded;
  loaded.setValue();
  _modeLoaded = loaded.future();
  _autoTimer = new Timer(this);
  _autoTimer->setSingleShot(true);
  QObject::connect(_autoTimer, &Timer::timeout, this, [this] {
    // The action is moved out and the slot cleared before the call, because the action may arm the
    // timer again. Clearing afterwards would wipe the newly stored action.
    auto action = std::move(_autoAction);
    _autoAction = nullptr;
    if (action) action();
  });
  _registerRefreshListener();
}

// Does nothing more after dispose(), which has already set the listener id to -1.
VpnController::~VpnController() { _unregisterRefreshListener(); }

// Needs to run once per controller, as each call would create a further tick timer. The loads
// started here run side by side; whoever needs a result awaits _modeLoaded or _ensureLocalState.
void VpnController::start() {
  _tickTimer = new Timer(this);
  QObject::connect(_tickTimer, &Timer::timeout, this, [this] { spawn(_tickAndSample()); });
  _tickTimer->start(Millis(1000));
  if (airportMode()) _startAlive();
  spawn(_prepareRuleSets());
  spawn(_readAutoReconnect());
  _modeLoaded = _startFuture(_loadMode());
  _ensureLocalState();
  spawn(_loadNodesAndAutoSelect());
}

// The sample is taken even when the tick failed, which keeps the history at one entry per tick.
// The tick only launches the rate query, so a sample can still carry the rates of an earlier
// answer.
QCoro::Task<> VpnController::_tickAndSample() {
  try {
    co_await tick();
  } catch (const std::exception &) {
  }
  _recordSpeedSample();
}

QCoro::Task<> VpnController::_readAutoReconnect() {
  // Reads the stored setting once at start-up, and signals only when it differs from the default
  // the views already show.
  const bool on = co_await hold(Store::getAutoReconnect());
  if (autoReconnect == on) co_return;
  autoReconnect = on;
  // Views built before the read show the default until told.
  _emit();
}

// Starts the task at once and hands back a future for its end, so several callers can wait for a
// single run.
Future<> VpnController::_startFuture(QCoro::Task<> task) {
  Promise<> promise;
  Future<> future = promise.future();
  spawn(_settle(std::move(task), promise));
  return future;
}

QCoro::Task<> VpnController::_settle(QCoro::Task<> task, Promise<> promise) {
  try {
    co_await task;
    promise.setValue();
  } catch (...) {
    // The waiters get the exception, and the rethrow passes it on to whatever runs this coroutine.
    // Without the catch they would wait for a promise nobody completes.
    promise.setException(std::current_exception());
    throw;
  }
}

void VpnController::dispose() {
  if (_disposed) return;
  // Set before the rest so that a step below which reports through _emit stays silent. Coroutines
  // still waiting see the flag when they resume.
  _disposed = true;
  _retestDispose();
  _roundDispose();
  _unregisterRefreshListener();
  if (_tickTimer) _tickTimer->stop();
  if (_aliveTimer) _aliveTimer->stop();
  _autoTimer->stop();
  _autoAction = nullptr;
}

// ============================================================ notification and message

bool VpnController::_autoPendingFlag() const {
  if (!autoReconnect) return false;
  // Three states count as automatic work: a timer is running, an attempt is being prepared, or the
  // start of a chain is out and not yet judged. After the tunnel is up, busy and _connectStartedAt
  // are clear, so a counter still at 1 does not keep the flag on.
  return _autoTimer->isActive() || _autoAttemptRunning ||
         (_autoAttempt >= 1 && (busy || _connectStartedAt.has_value()));
}

void VpnController::_emit() {
  // After dispose neither the menu bar nor the listeners hear anything. Otherwise the menu bar is
  // updated first, so a slot of changed() already finds it current.
  if (_disposed) return;
  MacMenuBar::setReconnectWork(_autoPendingFlag());
  Q_EMIT changed();
}

void VpnController::setMessage(const QString &text, MsgKind kind) {
  // A fixed text has no source, so a later language change leaves it as it is. An empty text
  // forces the kind to none, whatever the caller passed.
  _messageSource = nullptr;
  messageKind = text.isEmpty() ? MsgKind::none : kind;
  message = text;
  _emit();
}

void VpnController::setMessage(std::function<QString()> text, MsgKind kind) {
  // Evaluated before the call below, and the source is stored after it, because the plain
  // setMessage clears _messageSource.
  const QString made = text();
  setMessage(made, kind);
  _messageSource = std::move(text);
}

void VpnController::_setMessageText(const QString &text) {
  // Unlike setMessage this keeps the current kind and sends no signal; the caller adjusts the kind
  // and calls _emit.
  _messageSource = nullptr;
  message = text;
  if (text.isEmpty()) messageKind = MsgKind::none;
}

void VpnController::_setMessageText(std::function<QString()> text) {
  _setMessageText(text());
  _messageSource = std::move(text);
}

void VpnController::retranslateMessage() {
  // Only messages made from a function can be built again. If the new text equals the old one, no
  // signal goes out.
  if (!_messageSource) return;
  const QString made = _messageSource();
  if (made == message) return;
  message = made;
  _emit();
}

void VpnController::_clearAutoMessage() {
  // A message of another kind stays, so ending a chain does not wipe a failure text that was set
  // after it.
  if (messageKind == MsgKind::autoReconnect) setMessage(QString());
}

QString VpnController::statusText() const {
  const auto l = L();
  // Any status other than the three tested here, an unknown text included, reads as disconnected.
  if (status == state::connected) return l->connected();
  if (status == state::connecting) return l->vpnStatusConnecting();
  if (status == state::disconnecting) return l->vpnStatusDisconnecting();
  return l->vpnStatusDisconnected();
}

// "connecting" counts as connected here. Code that needs a tunnel that is really up compares
// `status` itself.
bool VpnController::connected() const { return status == state::connected || status == state::connecting; }

void VpnController::setReconnecting(bool on) {
  if (_reconnecting == on) return;
  _reconnecting = on;
  _emit();
}

// ============================================================ tick

QCoro::Task<> VpnController::tick() {
  const qint64 now = nowMs();
  // Copied before the update below, since the gap is measured from the previous tick's start to
  // this one's.
  const std::optional<qint64> prevStart = _lastTickStartAt;
  if (!_lastTickStartAt || now > *_lastTickStartAt) _lastTickStartAt = now;
  // A pause of the loop (sleep, stall) shows as a late start, not as a slow
  // host: judge the gap here, before any host call.
  const bool gapped = prevStart && now - *prevStart > kTickGapMs;
  try {
    // Not awaited: a subscription download may take long, and the status poll must not wait for
    // it.
    spawn(_maybeDailySubRefresh());
    pruneExpiredLatency();
    const std::optional<QString> next = co_await hold(VpnBridge::status());
    // Without an answer the last known status stays, so a silent host is not mistaken for a
    // dropped tunnel.
    if (!next) {
      _emit();
    } else {
      co_await _applyStatus(*next, gapped);
    }
  } catch (const std::exception &) {
  }
  if (!_lastTickAt || now > *_lastTickAt) _lastTickAt = now;
}

// The order of the steps matters. Message, connection time, snapshot and mode sync are settled
// first, because the watchdog near the end relies on _connectedSince and _upAfterOwnStart and may
// put a failure text in place of the message.
QCoro::Task<> VpnController::_applyStatus(QString next, bool gapped) {
  // Kept because the mode-sync rules below tell "connecting, then disconnected" from a status that
  // was "disconnected" all along.
  const QString previous = status;
  status = next;
  if (next == state::connected &&
      (messageKind == MsgKind::connecting || messageKind == MsgKind::failed || messageKind == MsgKind::autoReconnect))
    setMessage([] { return L()->connected(); }, MsgKind::connected);
  // A status the host read before it launched the kernel can still say
  // "disconnected" once the start is out; the watchdog gives the start its
  // grace and judges it, so its line stays until "Connected" replaces it.
  const bool startUnderWay = busy || _connectStartedAt.has_value();
  if (next == state::disconnected &&
      (messageKind == MsgKind::connected || (messageKind == MsgKind::connecting && !startUnderWay)))
    setMessage(QString());
  if (next == state::connected) {
    // Set on the first connected poll only; the auto-reconnect counter is judged by the time since
    // then.
    if (!_connectedSince) _connectedSince = nowMs();
    _wasConnected = true;
  }
  if (next == state::disconnected) {
    upRate = 0;
    downRate = 0;
    _connectedSince.reset();
    // Limits the clean-up of delays to the first disconnected poll after a connection, though
    // "disconnected" is then polled every second.
    if (_wasConnected) {
      _wasConnected = false;
      _dropDelaysOfChangedMachines();
    }
  }
  // The snapshot reaches the disk once the tunnel is seen up, so a start that fails does not
  // replace the stored record.
  if (next == state::connected && _runDirty) _persistRunning();
  if (next == state::connected) {
    // First connected poll after a start sent by this controller. It marks the tunnel as its own,
    // which _watchConnectAttempt uses when the tunnel drops, and orders the mode to be sent again.
    if (_modeSyncAfterStart) {
      _modeSyncAfterStart = false;
      _upAfterOwnStart = true;
      _armModeSync();
    }
    if (_modeSyncLeft > 0) co_await _modeSyncTick();
  } else {
    _stopModeSync();
    // The pending sync is given up only on changes that show the start has ended. A repeated
    // "disconnected" keeps it, since the kernel may not have launched yet.
    if (next == state::disconnecting || (next == state::disconnected && previous == state::connecting) ||
        (next == state::connecting && previous == state::connected))
      _modeSyncAfterStart = false;
  }
  co_await _watchConnectAttempt(next, gapped);
  _emit();
  // Both follow-up calls run beside the tick, so a slow host answer delays neither the next poll
  // nor the signal above.
  if (next == state::connected) {
    spawn(_fetchStats());
  } else if (next == state::disconnected) {
    spawn(VpnBridge::stopMonitors());
  }
}

void VpnController::_recordSpeedSample() {
  if (_disposed) return;
  // Both lists grow and shrink together and so keep the same length, 40 entries at most.
  _downHistory.append(downRate);
  _upHistory.append(upRate);
  while (_downHistory.size() > kHistory) _downHistory.removeFirst();
  while (_upHistory.size() > kHistory) _upHistory.removeFirst();
}

QCoro::Task<> VpnController::_fetchStats() {
  try {
    const TrafficRates r = co_await hold(VpnBridge::stats());
    // The wait may outlive dispose(), and the rates of a finished controller are of no use.
    if (_disposed) co_return;
    upRate = r.up;
    downRate = r.down;
    _emit();
  } catch (const std::exception &) {
  }
}

// ============================================================ mode

QCoro::Task<> VpnController::_loadMode() {
  const QString stored = co_await hold(Store::getMode());
  // A mode the user picked while the read was under way wins over the stored one.
  if (_disposed || _modeSetByUser || stored == mode) co_return;
  mode = stored;
  _emit();
}

QCoro::Task<> VpnController::setMode(QString next) {
  mode = next;
  // Set before the first wait so that _loadMode, if still reading, drops its result.
  _modeSetByUser = true;
  _emit();
  spawn(Store::saveMode(next));
  // With no tunnel up, the next config is built with the new mode. During a connect, the sync
  // after the start sends whatever mode is current by then.
  if (status != state::connected || busy) co_return;
  _retestBeforeSetMode();
  const std::optional<QString> answer = co_await hold(VpnBridge::setMode(next));
  if (_disposed) co_return;
  // No answer is no better than "fail": the tunnel may still run the old mode.
  if ((!answer || *answer == u"fail") && status == state::connected) {
    log(QStringLiteral("切模式「") + next + QStringLiteral("」:原生回 ") + answer.value_or(QStringLiteral("null")) +
        QStringLiteral(",接下来几拍再补发"));
    // Hands the failed switch to the ticks, which send the mode again up to three times and then
    // add further tries while the host keeps failing.
    _armModeSync();
  }
  // Captures `mode` and not `next`, because another switch may have replaced it during the wait.
  // The text is shown on failure too, while the resends go on.
  setMessage([m = mode] { return L()->vpnSwitchedToMode(modeName(m)); }, MsgKind::other);
}

void VpnController::_armModeSync() {
  // A new generation makes answers to sends of an earlier round count for nothing in
  // _sendModeSync.
  ++_modeSyncGen;
  _modeSyncLeft = 3;
  _modeSyncFails = 0;
}

void VpnController::_stopModeSync() {
  // Also raises the generation; otherwise a late "fail" from the ended round could order another
  // send.
  ++_modeSyncGen;
  _modeSyncLeft = 0;
}

QCoro::Task<> VpnController::_modeSyncTick() {
  // The stored mode must be read first, or the default could be pushed to a tunnel already running
  // at app start. Status and counter may change during that wait and are checked again.
  co_await hold(awaitFuture(*_modeLoaded));
  if (_disposed || status != state::connected || _modeSyncLeft <= 0) co_return;
  if (_modeSyncLeft == 3 && _modeSyncFails == 0) log(QStringLiteral("连接后对齐模式:「") + mode + QStringLiteral("」"));
  // Taken off before the send, which is not awaited. Without an "ok" three ticks bring it from 3
  // to 0; an "ok" sets it to 0 at once.
  --_modeSyncLeft;
  spawn(_sendModeSync(_modeSyncGen, mode));
}

QCoro::Task<> VpnController::_sendModeSync(int gen, QString sent) {
  const std::optional<QString> answer = co_await hold(VpnBridge::setMode(sent));
  if (gen != _modeSyncGen) co_return;
  // An "ok" for a mode the user has since left does not end the round, so the remaining ticks
  // still send the current one.
  if (answer == u"ok" && sent == mode) {
    _modeSyncLeft = 0;
  } else if ((!answer || *answer == u"fail") && _modeSyncLeft == 0 && _modeSyncFails < 10) {
    // The regular sends are used up and the last one failed, so one more is granted, at most ten
    // times. A round therefore makes no more than 3 + 10 = 13 sends.
    _modeSyncLeft = 1;
    ++_modeSyncFails;
  }
}

// ============================================================ rule files

QCoro::Task<> VpnController::_prepareRuleSets() {
  // Monotonic time, so a clock correction during the writes does not distort the logged duration.
  const qint64 started = Clock::current().monotonicMs();
  try {
    for (const char *name : kRuleSetNames) {
      QFile file(QStringLiteral(":/assets/rulesets/") + QString::fromLatin1(name));
      // Leaves the loop for the catch below. _rulesetDir then keeps its earlier value, and the
      // directory is not asked for.
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("读不到 assets/rulesets/") + name);
      const QByteArray bytes = file.readAll();
      co_await hold(VpnBridge::writeRuleSet(QString::fromLatin1(name), bytes));
    }
    log(QStringLiteral("分流数据: 落盘耗时 ") + QString::number(Clock::current().monotonicMs() - started) +
        QStringLiteral("ms"));
    // Asked for only after the loop has gone through all names. An empty answer is stored as well,
    // and the config is then built without a rule directory.
    const QString dir = co_await hold(VpnBridge::rulesetDir());
    _rulesetDir = dir;
    if (dir.isEmpty()) log(QStringLiteral("分流数据:拿不到规则集目录 —— 这次不带国内直连规则(全部走机场)"));
    _emit();
  } catch (const std::exception &e) {
    log(QStringLiteral("分流数据没能落盘:") + QString::fromUtf8(e.what()) +
        QStringLiteral(" —— 这次不带国内直连规则(全部走机场)"));
  }
}

// ============================================================ local state and running snapshot

Future<> VpnController::_ensureLocalState() {
  // Loads once per controller. Later callers get the same future, finished or not, so each of them
  // can simply await it.
  if (!_localStateLoad) _localStateLoad = _startFuture(_loadLocalState());
  return *_localStateLoad;
}

QCoro::Task<> VpnController::_loadLocalState() {
  try {
    QList<CustomRule> rules = co_await hold(Store::getCustomRules());
    const bool on = co_await hold(Store::getCustomRulesOn());
    if (_disposed) co_return;
    // Assigned only after both reads succeeded, so the list and its switch come from the same load
    // or keep their defaults together.
    _customRules = std::move(rules);
    customRulesOn = on;
  } catch (const std::exception &) {
  }
  std::optional<Json> snap;
  try {
    snap = co_await hold(Store::getRunningSnapshot());
  } catch (const std::exception &) {
  }
  // If a connect has already noted its config, that record is newer than the stored one and must
  // not be overwritten.
  if (snap && snap->is_object() && !_disposed && !_runNodesFp) _applySnapshot(*snap);
  if (!_disposed) _emit();
}

void VpnController::_applySnapshot(const Json &snap) {
  // A value of another type ends the reading; what came before it stays.
  bool ok = true;
  // A missing key and a null both give no value and leave `ok` alone. Only a value of another type
  // clears it, which stops the reading after the current field.
  auto text = [&](const char *key) -> std::optional<QString> {
    if (!snap.contains(key)) return std::nullopt;
    const QString v = jsonTextOrNull(snap[key], &ok);
    if (!ok || snap[key].is_null()) return std::nullopt;
    return v;
  };
  _runNodesFp = text("nodesFp");
  if (!ok) return;
  _runTagKeys.clear();
  if (snap.contains("tagKeys") && snap["tagKeys"].is_object()) {
    // A value that is no string is kept as its JSON text instead of being dropped.
    for (auto it = snap["tagKeys"].begin(); it != snap["tagKeys"].end(); ++it) {
      const QString value =
          it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
      _runTagKeys.insert(QString::fromStdString(it.key()), value);
    }
  }
  _runRulesFp = text("rulesFp");
  if (!ok) return;
  _runSelName = text("selName");
  if (!ok) return;
  _runSelKey = text("selKey");
}

QStringList VpnController::nodeTags() { return _listFacts().tags; }

QString VpnController::_effectiveRulesFp() const {
  // Rules switched off count as an empty list, so "off with ten rules" and "on with none" have the
  // same fingerprint and ask for no reconnect.
  return CustomRules::fingerprint(customRulesOn ? _customRules : QList<CustomRule>{});
}

void VpnController::_noteRunningConfig() {
  // Taken just before the start is sent, in the same step that built the config, so the snapshot
  // describes what the kernel gets even if a refresh changes the list during the call.
  _runNodesFp = _nodesFingerprint();
  _runTagKeys = _tagToConnKey();
  _runRulesFp = _effectiveRulesFp();
  if (_validIndex(selected)) {
    _runSelName = nodes.at(selected).name;
    _runSelKey = Subscription::connKeyOf(nodes.at(selected).link);
  } else {
    _runSelName.reset();
    _runSelKey.reset();
  }
  // Makes a delayed re-selection from an earlier start give up, see _reselectAfterStart.
  ++_runSelGen;
  _runNotedThisAttempt = true;
  // Marks the snapshot as unconfirmed. The first connected poll writes it to disk; a disconnect
  // before that forgets it.
  _runDirty = true;
}

void VpnController::_noteRunningSelection(int index) {
  // Called after the host confirmed a node switch. Only the selection changes; the tag map still
  // describes the config the kernel was started with.
  if (!_validIndex(index)) return;
  _runSelName = nodes.at(index).name;
  _runSelKey = Subscription::connKeyOf(nodes.at(index).link);
  ++_runSelGen;
  // Saved at once, because the tunnel is already running and no connected poll would find the
  // dirty flag set.
  _persistRunning();
}

void VpnController::_persistRunning() {
  _runDirty = false;
  if (_disposed) return;
  // A snapshot that belongs to an account no longer signed in is not written.
  if (_accountEpoch != Store::accountEpoch()) return;
  Json snap = Json::object();
  // An unset value is stored as null, which _applySnapshot reads back as unset.
  auto put = [&](const char *key, const std::optional<QString> &v) {
    snap[key] = v ? Json(v->toStdString()) : Json(nullptr);
  };
  put("nodesFp", _runNodesFp);
  Json tagKeys = Json::object();
  for (auto it = _runTagKeys.cbegin(); it != _runTagKeys.cend(); ++it)
    tagKeys[it.key().toStdString()] = it.value().toStdString();
  snap["tagKeys"] = tagKeys;
  put("rulesFp", _runRulesFp);
  put("selName", _runSelName);
  put("selKey", _runSelKey);
  // The epoch goes along with the data, since the write runs unawaited and the account may change
  // before it happens.
  spawn(_ignoreErrors(Store::saveRunningSnapshot(snap, _accountEpoch)));
}

QCoro::Task<> VpnController::_ignoreErrors(QCoro::Task<> task) {
  // Swallows exceptions derived from std::exception, for writes whose failure must not disturb the
  // caller. Anything else passes through.
  try {
    co_await task;
  } catch (const std::exception &) {
  }
}

// Asked after every longer wait: data fetched for one account must not be shown or stored once
// another has signed in.
bool VpnController::_sameAccount() const { return !_disposed && _accountEpoch == Store::accountEpoch(); }

// A tunnel is up but there is no record of what it was started with, for instance one found
// running at app start with no stored snapshot.
bool VpnController::_runningUnknown() const { return status == state::connected && !busy && !_runNodesFp; }

bool VpnController::runningListDiffers() const {
  if (!_runNodesFp) return _runningUnknown();
  // During a connect the snapshot still describes the previous tunnel until this attempt has noted
  // its own, so no difference is reported in between.
  if (!busy || _runNotedThisAttempt) return *_runNodesFp != _nodesFingerprint();
  return false;
}

std::optional<QString> VpnController::runningNodeIfStale() const {
  if (status != state::connected || !_runSelKey || !_runSelName || !_validIndex(selected)) return std::nullopt;
  // Compared by connection key and not by name, so a node that was merely renamed is not reported
  // as stale.
  if (Subscription::connKeyOf(nodes.at(selected).link) != *_runSelKey) return _runSelName;
  return std::nullopt;
}

bool VpnController::pickNeedsReconnect(int index) const {
  if (status != state::connected || !_validIndex(index)) return false;
  // With no record of the running config it cannot be told whether the kernel has the node, and a
  // reconnect is the only answer that surely brings it in.
  if (_runningUnknown()) return true;
  if (_runNodesFp) return !const_cast<VpnController *>(this)->_runningTagForPick(index).has_value();
  return false;
}

std::optional<QString> VpnController::_runningTagForPick(int index) {
  if (!_validIndex(index)) return std::nullopt;
  const QStringList tags = nodeTags();
  const QString tag = tags.value(index);
  const QString key = Subscription::connKeyOf(nodes.at(index).link);
  // The usual case: same tag, same machine. The key has to be compared as well, because after an
  // update the tag may stand for another node.
  if (_runTagKeys.contains(tag) && _runTagKeys.value(tag) == key) return tag;
  // Finds a node that was renamed. If the kernel runs "JP" with key k2 and the list now calls that
  // machine "Tokyo", the tag to send is still "JP".
  return _uniqueRunningTagFor(key);
}

std::optional<QString> VpnController::_uniqueRunningTagFor(const QString &key) const {
  std::optional<QString> found;
  for (auto it = _runTagKeys.cbegin(); it != _runTagKeys.cend(); ++it) {
    if (it.value() != key) continue;
    // Two running tags share the key, so the match is ambiguous and none is returned; the caller
    // then reconnects instead of guessing.
    if (found) return std::nullopt;
    found = it.key();
  }
  return found;
}

// ============================================================ custom rules

QCoro::Task<bool> VpnController::saveCustomRules(QList<CustomRule> rules, bool on) {
  // The stored rules must be in first, or a load still under way would overwrite the ones saved
  // here.
  co_await hold(awaitFuture(_ensureLocalState()));
  // A running tunnel without a rules record is taken to run the rules held until now. This has to
  // come before the assignment below, otherwise the edit would compare equal to itself and no
  // reconnect would be offered.
  if (status == state::connected && !busy && !_runRulesFp) _runRulesFp = _effectiveRulesFp();
  _customRules = CustomRules::sanitize(rules);
  customRulesOn = on;
  _emit();
  co_await hold(Store::saveCustomRules(_customRules));
  co_await hold(Store::setCustomRulesOn(on));
  log(QStringLiteral("自定义规则：已保存 ") + QString::number(_customRules.size()) + QStringLiteral(" 条，") +
      (on ? QStringLiteral("启用中") : QStringLiteral("未启用（用默认规则）")));
  // True tells the caller that the running tunnel uses other rules and needs a reconnect to take
  // these.
  co_return rulesDifferFromRunning();
}

QCoro::Task<bool> VpnController::setCustomRulesOn(bool on) {
  // Waits here although saveCustomRules waits too, because the argument _customRules is copied
  // before that call begins.
  co_await hold(awaitFuture(_ensureLocalState()));
  co_return co_await hold(saveCustomRules(_customRules, on));
}

bool VpnController::rulesDifferFromRunning() const {
  if (!_runRulesFp) return false;
  // Without a connection the record still counts while this attempt's own config is on its way.
  // Otherwise nothing is running that the rules could differ from.
  if (status != state::connected && !(_runNotedThisAttempt && (busy || status == state::connecting))) return false;
  return *_runRulesFp != _effectiveRulesFp();
}

// ============================================================ connect

QCoro::Task<ConnectResult> VpnController::connect(std::optional<int> entryStopGen, std::optional<int> entryAutoOffGen,
                                                  bool fromAutoReconnect) {
  // busy comes only after the re-check, the mode and the clock (up to 10 s):
  // a second click in that window must not send a second start.
  if (_connectEntered) {
    // An automatic attempt still preparing becomes the user's: the one start
    // that goes out is the user's own (it may install the helper), and the
    // user hears how it ends.
    if (!fromAutoReconnect && _connectAutoPreparing && _connectOutcome) {
      // From here the attempt counts as the user's: _connect reads this flag after its last wait
      // and then sends a normal start instead of an automatic one.
      _connectAutoPreparing = false;
      // Tells _runAutoReconnectAttemptBody that its connect changed hands, so it leaves the result
      // to this caller.
      ++_connectTakeovers;
      // A stop that came before this click no longer applies; only one after it may cancel the
      // attempt.
      _entryStopGen = _stopGen;
      _autoAttemptRunning = false;  // the menu bar shows no automatic work for it
      cancelAutoReconnect();
      _clearAutoMessage();
      _emit();
      log(QStringLiteral("连接:自动重连那一发还在准备,用户点了连接 —— 这一发改归用户,不另发 start"));
      // A copy, because `leave` resets the member before the result is delivered.
      const Future<ConnectResult> outcome = *_connectOutcome;
      co_return co_await hold(awaitFuture(outcome));
    }
    log(QStringLiteral("连接:上一发连接还在准备,这次不重复发"));
    // Answers "started" although nothing was sent, so the second click shows no failure while the
    // first goes on.
    co_return ConnectResult::started();
  }
  // Set before the first wait, which closes the gap between the click and `busy`.
  _connectEntered = true;
  _connectAutoPreparing = fromAutoReconnect;
  const Promise<ConnectResult> outcome;
  _connectOutcome = outcome.future();
  auto leave = [this] {
    _connectEntered = false;
    _connectAutoPreparing = false;
    _connectOutcome.reset();
  };
  QPointer<QObject> alive(this);
  try {
    ConnectResult r = co_await _connect(entryStopGen, entryAutoOffGen, fromAutoReconnect);
    // Clears the entry flags before the result is published, so a waiter resumed by it can connect
    // again at once.
    leave();
    outcome.setValue(r);
    co_return r;
  } catch (const Cancelled &) {
    // After a cancel the controller may already be destroyed, so its members are touched only if
    // the pointer still holds.
    if (alive) leave();
    throw;
  } catch (...) {
    leave();
    outcome.setException(std::current_exception());
    throw;
  }
}

QCoro::Task<ConnectResult> VpnController::_connect(std::optional<int> entryStopGen, std::optional<int> entryAutoOffGen,
                                                   bool fromAutoReconnect) {
  // An automatic attempt passes the counters it read before its own checks, so a stop or a
  // switch-off since then still counts. A user's connect starts from the current values.
  _entryStopGen = entryStopGen.value_or(_stopGen);
  const int offGen = entryAutoOffGen.value_or(_autoOffGen);
  // A connect by the user replaces the waiting chain and puts its attempt counter back to 0.
  if (!fromAutoReconnect) cancelAutoReconnect();
  log(QStringLiteral("▶ 用户点了连接:方式=虚拟网卡 节点=") +
      (_validIndex(selected) ? nodes.at(selected).name : QStringLiteral("(未选)")) + QStringLiteral(" 节点数=") +
      QString::number(nodes.size()));
  DiagLogFile::flush();

  // The plan check may refresh the subscription, so the node list is looked at only after it. A
  // blocked plan is reported even when the list is empty.
  if (auto blocked = co_await hold(_planBlockAfterRecheck())) co_return ConnectResult::planBlocked(blocked);
  if (nodes.isEmpty()) co_return ConnectResult::noNodes();
  // The config below contains the mode, so the stored one has to be in by now.
  co_await hold(awaitFuture(*_modeLoaded));
  co_await hold(_ensureClockMeasured());

  busy = true;
  // Cleared together with `busy` going on, so until the new config is noted the snapshot is known
  // to belong to the previous tunnel.
  _runNotedThisAttempt = false;
  _emit();
  // Ends `busy` on every way out, exceptions included. The weak pointer covers a controller
  // destroyed during a wait.
  struct BusyGuard {
    QPointer<VpnController> c;
    ~BusyGuard() {
      if (!c) return;
      c->busy = false;
      c->_emit();
    }
  } guard{this};

  // Brings in the custom rules the config needs. It also finishes reading the stored snapshot
  // before this attempt notes a new one.
  co_await hold(awaitFuture(_ensureLocalState()));
  // No wait from here to the start: a user's connect can no longer take it over.
  const bool automatic = fromAutoReconnect && _connectAutoPreparing;
  _connectAutoPreparing = false;
  _fromAutoReconnect = automatic;
  if (_stopGen != _entryStopGen) {
    log(QStringLiteral("连接:还没发 start 用户就停了(点了断开 / 换了连接方式 / 退出登录),这次不连"));
    // The user's own stop is no failure, so the result is "started" and no error is shown.
    co_return ConnectResult::started();
  }
  if (_disposed) {
    log(QStringLiteral("连接:控制器已销毁或账号已经切换,这次不连"));
    co_return ConnectResult::started();
  }
  // Applies to an attempt that is still automatic. The counter also catches a setting switched off
  // and on again during the preparation.
  if (automatic && (!autoReconnect || _autoOffGen != offGen)) {
    log(QStringLiteral("连接:自动重连那一发还没发 start,设置里就关掉了自动重连,这次不连"));
    _clearAutoMessage();
    co_return ConnectResult::started();
  }
  // Cleared only once the start is certain to go out, so an attempt given up above leaves the
  // user's stop recorded.
  stoppedByUser = false;
  co_return co_await _connectViaNative();
}

QCoro::Task<ConnectResult> VpnController::_connectViaNative() {
  const auto l = L();
  QString text;
  try {
    const KernelDocument doc = KernelConfig::buildDocument(nodes, selected, _rulesetDir, mode,
                                                           customRulesOn ? _customRules : QList<CustomRule>{});
    for (const QString &note : doc.notes) log(note);
    text = doc.text;
  } catch (const LinkFormatError &e) {
    if (_runNotedThisAttempt) _forgetRunningAttempt();
    log(QStringLiteral("连接失败(配置):") + e.logMessage());
    const QString why = NativeText::forDetail(e.message(), QStringLiteral("配置"));
    // Stores the raw detail for a later language change, while the result carries the text made
    // now. No start has been sent at this point.
    setMessage([detail = e.message()] { return configErrorText(detail); }, MsgKind::other);
    co_return ConnectResult::failed(why, false, QStringLiteral("config_error"));
  } catch (const std::exception &e) {
    if (_runNotedThisAttempt) _forgetRunningAttempt();
    log(QStringLiteral("连接失败(配置):") + QString::fromUtf8(e.what()));
    const QString why = NativeText::forDetail(QString::fromUtf8(e.what()), QStringLiteral("配置"));
    setMessage([detail = QString::fromUtf8(e.what())] { return configErrorText(detail); }, MsgKind::other);
    co_return ConnectResult::failed(why, false, QStringLiteral("config_error"));
  }
  // Before the start call and not after it, because the list, the selection or the rules may
  // change while the host works.
  _noteRunningConfig();
  const QString name = _validIndex(selected) ? nodes.at(selected).name : QStringLiteral("(未选)");
  QString line = QStringLiteral("连接:节点=") + name + QStringLiteral(" 共") + QString::number(nodes.size()) +
                 QStringLiteral("个 模式=") + mode;
  if (customRulesOn && !_customRules.isEmpty())
    line += QStringLiteral(" 自定义规则=") + QString::number(_customRules.size()) + QStringLiteral("条");
  log(line);
  _logGeoNotice();

  setMessage([name] { return L()->vpnConnectingNode(name); }, MsgKind::connecting);
  // Flags of an earlier stop must not make the watchdog treat this attempt as being stopped.
  _stopRequested = false;
  _modeSyncAfterStart = false;
  _stopModeSync();
  // In a reconnect the previous poll may have been "connected". Were that kept, the first
  // "disconnected" poll of the new attempt would be taken for a drop.
  _lastPollConnected = false;
  _dropSeen = false;

  // Compared after the call, to tell a stop the user asked for in the meantime from a failed
  // start.
  const int stopGen = _stopGen;
  try {
    QCoro::Task<> call = _fromAutoReconnect ? VpnBridge::startAuto(text) : VpnBridge::start(text);
    // False means the 90 s ran out without an answer; a refusal by the host arrives as
    // VpnStartError instead.
    const bool answered = co_await hold(withTimeout(std::move(call), kStartLimit));
    if (!answered) {
      _connectStartedAt.reset();
      if (_stopGen != stopGen) {
        _forgetRunningAttempt();
        log(QStringLiteral("连接:这次连接途中用户已经停过,start 随后超时 —— 按断开收尾,不报失败"));
        co_return ConnectResult::started();
      }
      const QString why = l->vpnStartTimeoutMobile(90);
      log(QStringLiteral("连接失败:start 调用超时(原生一直没回复)"));
      _forgetRunningAttempt();
      setMessage([] { return L()->vpnConnectFailedWhy(L()->vpnStartTimeoutMobile(90)); }, MsgKind::other);
      // "start_timeout" is one of the codes autoRetryAllowed accepts, so an automatic chain
      // carries on after it.
      co_return ConnectResult::failed(why, true, QStringLiteral("start_timeout"));
    }
  } catch (const VpnStartError &e) {
    _connectStartedAt.reset();
    // The noted config never ran, so it must not be compared with later picks. This happens before
    // the stop check because it holds in both cases.
    _forgetRunningAttempt();
    log(QStringLiteral("连接失败(原生):") + e.code() + u' ' + e.message());
    if (_stopGen != stopGen) {
      log(QStringLiteral("连接:这次连接途中用户已经停过(") + e.code() + QStringLiteral("),按断开收尾,不报失败"));
      co_return ConnectResult::started();
    }
    const QString why = nativeStartFailureTextFor(e);
    setMessage([why] { return L()->vpnStartFailedWhy(why); }, MsgKind::other);
    co_return ConnectResult::failed(why, true, e.code());
  }
  // Skipped when a stop came in during the call, as the tunnel is then not expected to come up.
  if (_stopGen == stopGen) _modeSyncAfterStart = true;
  // The watchdog's clock starts when the host accepted the start and not at the click, so plan
  // check and clock measurement do not eat into its limits.
  _connectStartedAt = nowMs();
  _stillTryingShown = false;
  _disconnectingWhileStarting = false;
  if (_validIndex(selected)) {
    const QStringList tags = nodeTags();
    // Passes tag, index and generation as they are now; the delayed step acts only if all three
    // still hold.
    spawn(_reselectAfterStart(tags.value(selected), selected, _runSelGen));
  }
  co_return ConnectResult::started();
}

void VpnController::_logGeoNotice() {
  log(QStringLiteral(
      "⚠️ macOS：geo 分流数据由小助手安装脚本放进 /Library/Application Support/Quillon/geo，界面这边传的 geo_dir "
      "会被小助手丢弃。那个目录要是空的，国内网站会【全部走机场】，而内核不会报任何错。"));
}

QCoro::Task<> VpnController::_reselectAfterStart(QString tag, int index, int selGen) {
  co_await hold(sleepFor(kReselectDelay));
  // Any newer start, switch or forgotten attempt has raised the generation, and its choice must
  // not be overridden.
  if (_disposed || _runSelGen != selGen) co_return;
  // The list may have been replaced during the delay. The tag at that position has to be the same,
  // or the index points to another node.
  if (!_validIndex(index) || nodeTags().value(index) != tag) co_return;
  const std::optional<QString> runTag = _runningTagForPick(index);
  if (!runTag) co_return;
  const QString answer = co_await hold(VpnBridge::switchNode(*runTag));
  // Checked again because the host call was a wait too; a switch made in the meantime has already
  // recorded its own selection.
  if (answer != u"ok" || _runSelGen != selGen || !_validIndex(index)) co_return;
  if (_runTagKeys.value(*runTag) == Subscription::connKeyOf(nodes.at(index).link)) _noteRunningSelection(index);
}

QString VpnController::nativeStartFailureTextFor(const VpnStartError &error) {
  const QString message = error.message().trimmed();
  // The host's own words go to the log before MacStrings turns them into the user text, so the
  // original is not lost.
  if (!message.isEmpty())
    log(QStringLiteral("macOS 连接失败原话(code=") + error.code() + QStringLiteral("):") + message);
  return MacStrings::failure(error.code(), message);
}

QCoro::Task<> VpnController::_ensureClockMeasured() {
  // Returns at once while the last measurement is still fresh, so most connects do not pay for
  // this.
  if (!clockSkewIsStale()) co_return;
  // A local copy: a check that ends at once clears `_clockCheck` before the wait starts.
  std::optional<Future<>> check = _clockCheck;
  if (!check) {
    Promise<> done;
    check = done.future();
    // Stored before the measurement is launched. Callers that come meanwhile join it, and a check
    // that ends at once clears the entry after it was set.
    _clockCheck = check;
    spawn(_measureClock(done));
  }
  co_await hold(awaitFuture(*check));
}

QCoro::Task<> VpnController::_measureClock(Promise<> done) {
  // Runs on every exit, so a failed or timed-out measurement still releases the waiting connects.
  // The entry is cleared before the waiters are released.
  struct Release {
    QPointer<VpnController> c;
    Promise<> done;
    ~Release() {
      if (c) c->_clockCheck.reset();
      done.setValue();
    }
  } release{this, done};
  try {
    const auto skew = co_await hold(withTimeout(measureClock(), Millis(10000)));
    // The outer value is missing on a timeout, the inner one when no measurement was possible.
    // Both leave the known skew as it is.
    if (!skew || !*skew) co_return;
    const qint64 s = **skew;
    recordClockSkewFromCheck(s);
    log(QStringLiteral("时钟: 重新量到偏差 ") + QString::number(s) + QStringLiteral(" 秒(正数=本机快)"));
    // The skew is in seconds and positive when this machine runs fast; the kernel wants the
    // correction in milliseconds. A clock 5 s fast gives -5000.
    const qint64 ms = -1000 * s;
    const bool taken = co_await hold(VpnBridge::setClockOffsetMs(ms));
    if (taken) {
      log(QStringLiteral("时钟: 已把校正 ") + QString::number(ms) +
          QStringLiteral("ms 重新下发给内核(正数=把慢了的钟往前补)"));
    } else {
      log(QStringLiteral("时钟: ⚠️ 原生层没接 setClockOffsetMs,校正 ") + QString::number(ms) +
          QStringLiteral("ms 【没有】生效"));
    }
  } catch (const std::exception &) {
  }
}

// ============================================================ node switch

QCoro::Task<> VpnController::select(int index, bool byUser) {
  if (index != selected) _cancelRetests(QStringLiteral("切线路"));
  // Ends the automatic pick for this run, see autoSelectFastest. The automatic pick itself passes
  // false.
  if (byUser) userPicked = true;
  // A load under way may replace the list, after which the index means nothing. The node's key,
  // name and ordinal are remembered, and the load follows them.
  if (nodesLoad) _pickDuringLoad = _pinRefAt(index);
  selected = index;
  _emit();
  _saveSelected(index);
  // Without a tunnel the choice is only stored; the next connect builds its config from it.
  if (!connected() || !_validIndex(index)) co_return;
  const QString tag = nodeTags().value(index);
  const QString name = nodes.at(index).name;
  // The stored snapshot must be in before the question below, or a tunnel found running would
  // count as unknown and be reconnected needlessly.
  co_await hold(awaitFuture(_ensureLocalState()));
  if (_disposed || !_validIndex(index)) co_return;
  if (pickNeedsReconnect(index)) {
    log(QStringLiteral("切节点「") + name + QStringLiteral("」：当前连接里没有这条（") +
        (_runningUnknown() ? QStringLiteral("不知道连接里是哪份线路") : QStringLiteral("订阅更新过")) +
        QStringLiteral("），重连一次换过去"));
    co_await _reconnectWithFreshConfig(name);
    co_return;
  }
  // The kernel knows its nodes by the tags it was started with, so a node renamed since has to be
  // addressed by its old tag.
  QString sendTag = tag;
  if (_runNodesFp) {
    if (auto running = _runningTagForPick(index)) sendTag = *running;
  }
  const QString answer = co_await hold(VpnBridge::switchNode(sendTag));
  if (_disposed) co_return;
  // The record follows the host's confirmation and not the click, so runningNodeIfStale still
  // names the old node after a failed switch.
  if (answer == u"ok") _noteRunningSelection(index);
  log(QStringLiteral("切节点「") + name + QStringLiteral("」→ ") +
      (answer == u"ok" ? QStringLiteral("成功") : QStringLiteral("失败:") + answer));
  if (answer == u"ok") {
    setMessage([name] { return L()->vpnSwitchedToNode(name); });
  } else {
    setMessage(L()->vpnSwitchNodeFailed(NativeText::forUi(answer, QStringLiteral("切节点"))));
  }
}

QCoro::Task<> VpnController::_reconnectWithFreshConfig(QString name) {
  // No second reconnect is started. The one under way reads `selected` when it builds its config,
  // so it takes a newer choice made before that point.
  if (_reconnecting) {
    setMessage([] { return L()->homeSubReconnecting(); }, MsgKind::connecting);
    co_return;
  }
  setReconnecting(true);
  // Takes the reconnecting flag back on every path, also when a wait below throws.
  struct Done {
    QPointer<VpnController> c;
    ~Done() {
      if (c) c->setReconnecting(false);
    }
  } done{this};
  // userStopGen counts the user's stops only. _disconnect raises just _stopGen, so the stop issued
  // below is not mistaken for the user's.
  const int userGen = userStopGen;
  const auto l = L();
  // Asked before the old tunnel is taken down. Otherwise a blocked plan would cost the user a
  // connection that still works.
  if (auto blocked = co_await hold(_planBlockAfterRecheck())) {
    setMessage([this, blocked] { return _planBlockText(*blocked); });
    log(QStringLiteral("切节点「") + name + QStringLiteral("」：套餐不让连，不动现有连接"));
    co_return;
  }
  const QString stoppedLine =
      QStringLiteral("切节点「") + name + QStringLiteral("」：换线路途中用户点了断开，不再连回去");
  if (userStopGen != userGen) {
    log(stoppedLine);
    co_return;
  }
  setMessage([name] { return L()->vpnReconnectForNewNode(name); }, MsgKind::connecting);
  const bool down = co_await hold(disconnectAndConfirmDown());
  if (userStopGen != userGen) {
    log(stoppedLine);
    co_return;
  }
  // Starting while the old tunnel may still be up is avoided; the user is told instead.
  if (!down) {
    setMessage([] { return L()->vpnReconnectNotDown(); });
    co_return;
  }
  const ConnectResult r = co_await hold(connect());
  // The failure paths of connect have already set their own message. Only these two results come
  // back without one.
  if (r.kind == ConnectResult::Kind::planBlocked && r.status) {
    setMessage([this, status = r.status] { return _planBlockText(*status); }, MsgKind::failed);
  } else if (r.kind == ConnectResult::Kind::noNodes) {
    setMessage([] { return L()->homeNoServersTitle(); }, MsgKind::failed);
  }
}

// ============================================================ disconnect

QCoro::Task<> VpnController::disconnect() {
  // What belongs to the user's own stop stays here. The shared part is in _disconnect, which
  // reconnects use as well.
  ++userStopGen;
  stoppedByUser = true;
  _dropUpdateReconnect();
  co_await _disconnect();
}

QCoro::Task<> VpnController::_disconnect() {
  _cancelRetests(QStringLiteral("断开"));
  QString how;
  if (_connectStartedAt) {
    how = QString::number((nowMs() - *_connectStartedAt) / 1000) + QStringLiteral("秒前开始连的");
  } else if (_lastPollConnected) {
    how = QStringLiteral("(已连上,不在建连中)");
  } else {
    how = QStringLiteral("(没在连,空点了一下)");
  }
  log(QStringLiteral("■ 用户点了断开:") + how + QStringLiteral(" 方式=虚拟网卡"));
  DiagLogFile::flush();
  // All the flags up to the stop call are set before the wait, because polls go on meanwhile and
  // have to see an intended stop and not a drop.
  _connectStartedAt.reset();
  _stopRequested = true;
  _dropSeen = false;
  _modeSyncAfterStart = false;
  // Still dirty means this config was never seen connected, so it describes no running tunnel. A
  // confirmed snapshot is kept.
  if (_runDirty) _forgetRunningAttempt();
  _stopModeSync();
  // Cancels a connect that is still preparing and makes one that is waiting for the host end
  // without an error.
  ++_stopGen;
  cancelAutoReconnect(false);
  _clearAutoMessage();
  // The bridge's stop never fails toward us: false covers a host error too.
  const bool ok = co_await hold(VpnBridge::stop());
  _setMessageText([ok] { return ok ? L()->vpnDisconnected() : L()->vpnDisconnectUnconfirmed(); });
  // _setMessageText keeps the old kind. Only "none" is raised, since a visible text needs a kind.
  if (!message.isEmpty() && messageKind == MsgKind::none) messageKind = MsgKind::other;
  _connectedSince.reset();
  _emit();
}

QCoro::Task<bool> VpnController::disconnectAndConfirmDown() {
  // Uses the inner stop, so the caller can still tell a user's disconnect by userStopGen. The
  // result is false when the tunnel was not seen down in time.
  co_await _disconnect();
  co_return co_await hold(VpnBridge::waitUntilDown());
}

void VpnController::markUserStopping() {
  // Only records the user's intent and sends nothing; the caller issues the stop itself, as
  // stopForLogout does.
  stoppedByUser = true;
  _dropUpdateReconnect();
  _cancelRetests(QStringLiteral("用户停止连接"));
  _connectStartedAt.reset();
  _stopRequested = true;
  ++_stopGen;
  ++userStopGen;
  _modeSyncAfterStart = false;
  _dropSeen = false;
}

QCoro::Task<bool> VpnController::stopForLogout() {
  cancelAutoReconnect();
  _clearAutoMessage();
  // Before the stop goes out, so a poll during the call does not report the ending tunnel as a
  // drop.
  markUserStopping();
  co_await hold(VpnBridge::stop());
  co_return co_await hold(VpnBridge::waitUntilDown());
}

void VpnController::_dropUpdateReconnect() { spawn(Store::clearUpdateReconnect()); }

void VpnController::_forgetRunningAttempt() {
  // Clears the record in memory only; the stored snapshot is not rewritten here. Raising the
  // generation also calls off a pending re-selection.
  _runNodesFp.reset();
  _runRulesFp.reset();
  _runSelName.reset();
  _runSelKey.reset();
  _runTagKeys.clear();
  _runDirty = false;
  ++_runSelGen;
}

// ============================================================ watchdog

bool VpnController::exitRetryable(const QString &code) {
  // Only these two kernel exits lead to another try; any other code ends the chain.
  return code == u"core_crashed" || code == u"tun_create_stuck";
}

bool VpnController::androidErrorRetryable(const QString &code) {
  // Works by exclusion: every code not listed, an empty one included, may be tried again.
  return code != u"account_changed" && code != u"vpn_establish_refused" && code != u"vpn_permission" &&
         code != u"start_bg_denied" && code != u"config_empty";
}

bool VpnController::autoRetryAllowed(const QString &code) {
  // For starts that failed at the call itself; exits and host errors after an accepted start are
  // judged by the two functions above.
  return code == u"start_timeout" || MacStrings::retryable(code);
}

// Judges each poll against the one before and sorts it into one of four cases: connected, dropped
// after a connection, start failed, start still under way.
QCoro::Task<> VpnController::_watchConnectAttempt(QString next, bool gapped) {
  // Read before the flag is cleared further down, so the poll that completes a stop still counts
  // as part of it.
  const bool stopping = _stopRequested || VpnBridge::stopRequestedRecently();
  // Both values describe the state up to the previous poll and are copied before the lines below
  // overwrite them.
  const bool wasConnected = _lastPollConnected;
  const bool wasMine = _upAfterOwnStart;
  _lastPollConnected = next == state::connected;
  if (stopping) {
    _dropSeen = false;
  } else if (next == state::disconnecting && wasConnected) {
    // A drop may pass through "disconnecting" first. The polls connected, disconnecting,
    // disconnected leave wasConnected false on the last one, and this flag carries the fact over.
    _dropSeen = true;
    // The ownership has to be saved with it, because _upAfterOwnStart is cleared later in this
    // same poll.
    _dropUpConfirmed = wasMine;
  }
  if (next == state::connected || next == state::connecting) _dropSeen = false;
  if (next != state::connected) _upAfterOwnStart = false;
  if (next == state::connected) {
    _connectStartedAt.reset();
    _stopRequested = false;
    _noteConnectedForAutoReconnect();
    co_return;
  }
  if (next == state::disconnected) _stopRequested = false;
  if (next == state::disconnected && !stopping && (wasConnected || _dropSeen)) {
    co_await _handleDrop(wasConnected ? wasMine : _dropUpConfirmed, wasConnected, gapped);
    co_return;
  }
  // Nothing is being started, so a plain "disconnected" needs no judgement.
  if (!_connectStartedAt) co_return;
  // Remembered for _reportConnectFailure: without an exit record it is the only sign that
  // something else stopped the tunnel.
  if (next == state::disconnecting && !stopping) _disconnectingWhileStarting = true;
  if (stopping || next == state::disconnecting) co_return;
  const qint64 t = nowMs() - *_connectStartedAt;
  // At 2 s a "disconnected" is still let pass; at 4 s it is reported as a failed start.
  if (next == state::disconnected && t > kStartDownMs) {
    co_await _reportConnectFailure(false, gapped);
  } else if (t > kStillTryingMs && !_stillTryingShown) {
    co_await _reportConnectFailure(true, gapped);
  }
}

QCoro::Task<> VpnController::_handleDrop(bool mine, bool seenConnected, bool gapped) {
  _dropSeen = false;
  // Raised by every start and stop. A different value after a host call means the answer belongs
  // to an operation already overtaken.
  const int op = VpnBridge::opSeq();
  const NativeExit exit = co_await hold(VpnBridge::lastExit());
  if (_stopRequested || VpnBridge::stopRequestedRecently() || VpnBridge::opSeq() != op) co_return;
  const auto l = L();
  // The host knows of an orderly stop, so neither a message nor a reconnect follows.
  if (exit.known && !exit.crashed) {
    log(QStringLiteral("隧道停了:小助手说是被停的(不是崩溃),不报中断、不重连"));
    _connectStartedAt.reset();
    co_return;
  }
  if (exit.known) {
    // The host's word on whose tunnel it was comes first; only when it says nothing does the
    // record from the polls decide.
    const bool ours = exit.mine.value_or(mine);
    if (!ours) {
      log(QStringLiteral("隧道停了:内核崩了(") + exit.code + QStringLiteral("),但这条隧道不是本 App 起的,不重连"));
      _connectStartedAt.reset();
      co_return;
    }
    const QString text = NativeText::exitText(exit.code, exit.detail);
    setMessage([exit] { return L()->vpnConnectionLostWhy(NativeText::exitText(exit.code, exit.detail)); },
               MsgKind::failed);
    log(QStringLiteral("连接已中断:内核退出 ") + exit.code);
    // Ends the attempt as well, so the next poll does not report the same exit a second time as a
    // failed start.
    _connectStartedAt.reset();
    _emit();
    if (exitRetryable(exit.code)) {
      _scheduleAutoReconnect(NativeText::reconnectReason(exit.code), text, gapped);
    } else {
      log(QStringLiteral("自动重连:内核退出原因是 ") + exit.code + QStringLiteral(",按规定不自动重连"));
      cancelAutoReconnect();
    }
    co_return;
  }
  // With no exit record, only a drop seen directly from "connected" is reported. One that passed
  // through "disconnecting" stays without a message.
  if (!seenConnected) co_return;
  const QString text = co_await hold(VpnBridge::lastError());
  if (_stopRequested || VpnBridge::stopRequestedRecently() || VpnBridge::opSeq() != op) co_return;
  // Filled by the lastError call above, so it has to be read after that call and before another
  // one is made.
  const QString code = VpnBridge::lastErrorCode();
  if (code == u"account_changed") {
    _connectStartedAt.reset();
    cancelAutoReconnect();
    setMessage([] { return L()->vpnDisconnected(); });
    co_return;
  }
  // Holds the host's text as it came; only the sentence around it follows a language change.
  setMessage([text] { return text.isEmpty() ? L()->vpnConnectionLost() : L()->vpnConnectionLostWhy(text); },
             MsgKind::failed);
  log(message);
  _connectStartedAt.reset();
  _emit();
  // The user took the VPN away in the system, so reconnecting would work against that.
  if (VpnBridge::lastErrorRevoked()) {
    log(QStringLiteral("自动重连:这次是用户自己关的 VPN,不重连"));
    cancelAutoReconnect();
  } else if (androidErrorRetryable(code)) {
    _scheduleAutoReconnect(NativeText::reconnectReason(code), text, gapped);
  } else {
    log(QStringLiteral("自动重连:安卓失败原因是 ") + code + QStringLiteral(",再试也没用,不重连"));
    cancelAutoReconnect();
  }
}

QCoro::Task<> VpnController::_reportConnectFailure(bool timedOut, bool gapped) {
  const auto l = L();
  // Only tells the user that it takes longer. _connectStartedAt stays set, so the attempt can
  // still succeed or be reported as failed later.
  if (timedOut) {
    _stillTryingShown = true;
    setMessage([] { return L()->vpnStillTrying(20); }, MsgKind::connecting);
    log(QStringLiteral("连接看门狗:20 秒仍未连上"));
    _emit();
    co_return;
  }
  _connectStartedAt.reset();
  _modeSyncAfterStart = false;
  // The start has failed, so the config noted for it never became the running one.
  _forgetRunningAttempt();
  const int op = VpnBridge::opSeq();
  const QString errorText = co_await hold(VpnBridge::lastError());
  // Both values are kept in process-wide state, so they are copied before the next wait, during
  // which another lastError call could change them.
  const bool revoked = VpnBridge::lastErrorRevoked();
  const QString errorCode = VpnBridge::lastErrorCode();
  const NativeExit exit = co_await hold(VpnBridge::lastExit());
  if (_stopRequested || VpnBridge::opSeq() != op) {
    log(QStringLiteral("连接失败的原因问回来时用户已经停过 / 起了新的一发,不再报、不续排"));
    co_return;
  }
  if (errorCode == u"account_changed") {
    cancelAutoReconnect();
    setMessage([] { return L()->vpnDisconnected(); });
    co_return;
  }
  // Silence about the owner counts as ours here, since this controller has just sent a start.
  // _handleDrop falls back on its own record instead.
  const bool crashedMine = exit.known && exit.crashed && exit.mine.value_or(true);
  // A known exit that is not our own crash counts as stopped elsewhere. Without a record, a
  // "disconnecting" seen during the start decides.
  const bool stoppedElsewhere = exit.known ? !crashedMine : _disconnectingWhileStarting;
  QString text;
  if (crashedMine) {
    text = NativeText::exitText(exit.code, exit.detail);
  } else {
    text = errorText.isEmpty() ? l->vpnConnectFailedGeneric() : errorText;
  }
  setMessage(
      [crashedMine, code = exit.code, detail = exit.detail, errorText] {
        const QString why = crashedMine           ? NativeText::exitText(code, detail)
                            : errorText.isEmpty() ? L()->vpnConnectFailedGeneric()
                                                  : errorText;
        return L()->vpnConnectFailedWhy(why);
      },
      MsgKind::failed);
  QString line = QStringLiteral("连接失败:") + text;
  if (exit.known) line += QStringLiteral("(小助手:") + exit.toString() + u')';
  log(line);
  _emit();
  // Only attempts of a running chain are followed by another. A first connect by the user that
  // fails is reported and left at that.
  const bool chain = _autoAttempt > 0;
  if (!revoked && !stoppedElsewhere) {
    // A crash is judged by its exit code, everything else by the host's error code. In the second
    // case no exit record exists, as a known one that is not our crash was sorted out above.
    if ((crashedMine && exitRetryable(exit.code)) || (!crashedMine && androidErrorRetryable(errorCode))) {
      if (autoReconnect && chain)
        _scheduleAutoReconnect(NativeText::reconnectReason(crashedMine ? exit.code : errorCode), text, gapped);
    } else if (crashedMine) {
      if (chain) log(QStringLiteral("自动重连:内核退出原因是 ") + exit.code + QStringLiteral(",按规定不自动重连"));
      cancelAutoReconnect();
    } else {
      if (chain) log(QStringLiteral("自动重连:安卓失败原因是 ") + errorCode + QStringLiteral(",再试也没用,不再重连"));
      cancelAutoReconnect();
    }
    co_return;
  }
  if (chain) {
    if (revoked) {
      log(QStringLiteral("自动重连:这次是用户 / 系统收回了 VPN 授权,不再重连"));
    } else {
      log(QStringLiteral("自动重连:这次连接是被别处停掉的(") +
          (exit.known ? QStringLiteral("小助手确认") : QStringLiteral("连接中看到了「断开中」,又问不出是不是崩了")) +
          QStringLiteral("),不再重连"));
    }
  }
  cancelAutoReconnect();
}

// ============================================================ auto-reconnect

bool VpnController::_tickGapped() const { return _lastTickStartAt && nowMs() - *_lastTickStartAt > kTickGapMs; }

void VpnController::_scheduleAutoReconnect(const QString &reason, const QString &detail, std::optional<bool> gapped) {
  if (_disposed || !autoReconnect) return;
  // The tick passes its own finding; other callers leave it empty and the gap is judged now. After
  // a pause nobody knows what happened to the tunnel, so the chain ends instead of starting one
  // unasked.
  if (gapped.value_or(_tickGapped())) {
    log(QStringLiteral("自动重连:心跳断过一截(我们没看见中间发生了什么),这次不重连"));
    cancelAutoReconnect();
    return;
  }
  // One chain step at a time: a pending timer, a connect or a planned reconnect already covers
  // this drop.
  if (_reconnecting || _autoTimer->isActive() || busy) return;
  const auto l = L();
  if (_autoAttempt >= kAutoMaxAttempts) {
    setMessage([] { return L()->vpnAutoReconnectGaveUp(); }, MsgKind::failed);
    log(QStringLiteral("自动重连:试满 3 次仍未连上,停手"));
    _emit();
    return;
  }
  // Indexed before the counter goes up: with no attempts so far the delay is 5 s and the message
  // says attempt 1.
  const Millis delay = kAutoDelays[_autoAttempt];
  const int n = ++_autoAttempt;
  const qint64 seconds = delay.count() / 1000;
  setMessage(
      [detail, reason, seconds, n] {
        return detail.isEmpty() ? L()->vpnAutoReconnectIn(seconds, n, kAutoMaxAttempts)
                                : L()->vpnAutoReconnectInWhy(reason, seconds, n, kAutoMaxAttempts);
      },
      MsgKind::autoReconnect);
  log(QStringLiteral("自动重连:") + QString::number(seconds) + QStringLiteral(" 秒后第 ") + QString::number(n) +
      QStringLiteral(" 次"));
  // The number travels with the action, so a repeated look at a busy tunnel still reports the same
  // attempt.
  _armAutoTimer(delay, [this, n] { spawn(_runAutoReconnectAttempt(n)); });
  _emit();
}

void VpnController::_armAutoTimer(Millis delay, std::function<void()> action) {
  // There is one slot: arming again replaces the earlier action and restarts the time.
  _autoAction = std::move(action);
  _autoTimer->start(delay);
}

void VpnController::_continueAutoReconnectChain(const QString &detail, const QString &reason) {
  _scheduleAutoReconnect(reason, detail);
  // The scheduler may have declined, for example after a gap. The "trying" line would then stay
  // for good, so it is replaced. When the attempts are used up the kind is already "failed" and
  // this is skipped.
  if (!_autoTimer->isActive() && messageKind == MsgKind::autoReconnect) {
    setMessage(
        [detail] { return detail.isEmpty() ? L()->vpnAutoReconnectGaveUp() : L()->vpnAutoReconnectStoppedWhy(detail); },
        MsgKind::failed);
  }
}

QCoro::Task<> VpnController::_runAutoReconnectAttempt(int attempt, std::optional<qint64> busySince) {
  // The flag is already held by an outer run, which will also clear it; setting a second guard
  // would clear it too early.
  if (_autoAttemptRunning) {
    co_await _runAutoReconnectAttemptBody(attempt, busySince);
    co_return;
  }
  _autoAttemptRunning = true;
  // Drops the flag on every exit and signals, because the menu bar's reconnect mark depends on it.
  struct Running {
    QPointer<VpnController> c;
    ~Running() {
      if (!c) return;
      c->_autoAttemptRunning = false;
      c->_emit();
    }
  } running{this};
  co_await _runAutoReconnectAttemptBody(attempt, busySince);
}

QCoro::Task<> VpnController::_runAutoReconnectAttemptBody(int n, std::optional<qint64> busySince) {
  // Both counters are read before the first wait and later handed to connect, so a stop or
  // switch-off at any point of the attempt is noticed.
  const int stopGen = _stopGen;
  const int offGen = _autoOffGen;
  const auto l = L();
  auto endChain = [this] {
    cancelAutoReconnect(false);
    _clearAutoMessage();
  };
  if (_autoAttemptSwitchedOff(nullptr, offGen)) co_return;
  if (_reconnecting || busy) co_return;
  if (_stopRequested || VpnBridge::stopRequestedRecently()) {
    endChain();
    co_return;
  }
  const int op = VpnBridge::opSeq();
  // Asked anew instead of using `status`, which may be a second old or come from before the timer
  // fired.
  const std::optional<QString> hostStatus = co_await hold(VpnBridge::status());
  auto recheck = [&]() -> int {  // 0 go on, 1 stop, 2 end the chain
    if (_autoAttemptSwitchedOff(nullptr, offGen)) return 1;
    if (_stopRequested || VpnBridge::opSeq() != op || _stopGen != stopGen) return 2;
    if (_reconnecting || busy) return 1;
    return 0;
  };
  // A result of 1 leaves the chain's state to whoever took over. A result of 2 means a stop or
  // another operation came in, so the chain is closed here.
  if (int r = recheck()) {
    if (r == 2) endChain();
    co_return;
  }
  // A tunnel is already up or coming up. A second start would collide with it, so the question is
  // whose it is.
  if (hostStatus == state::connected || hostStatus == state::connecting) {
    const bool mine = co_await hold(VpnBridge::runningTunnelIsMine());
    if (int r = recheck()) {
      if (r == 2) endChain();
      co_return;
    }
    if (mine) {
      log(QStringLiteral("自动重连:到点时小助手报「") + *hostStatus +
          QStringLiteral("」,是本 App 自己那发晚到的连接(不是另一家),不停链、接着盯"));
      // An earlier start of this app may come up late. It is watched and not replaced, and the
      // attempt is not counted again.
      _awaitOwnLateTunnel(n, busySince, *hostStatus == state::connected);
    } else {
      log(QStringLiteral("自动重连:到点时小助手报「") + *hostStatus +
          QStringLiteral("」(多半是另一家刚连上),不接管、停手"));
      setMessage([] { return L()->vpnAutoReconnectTunnelBusy(); });
      cancelAutoReconnect();
    }
    co_return;
  }
  if (status == state::connected) {
    _clearAutoMessage();
    _noteConnectedForAutoReconnect();
    co_return;
  }
  // Still between two states. The same attempt looks again every 2 s, carrying `since` along,
  // until 30 s have passed.
  if (status != state::disconnected) {
    const qint64 since = busySince.value_or(nowMs());
    if (nowMs() - since < kAutoBusyLimitMs) {
      _armAutoTimer(kAutoRecheck, [this, n, since] { spawn(_runAutoReconnectAttempt(n, since)); });
    } else {
      log(QStringLiteral("自动重连:状态一直停在「") + status + QStringLiteral("」,停手"));
      setMessage([] { return L()->vpnAutoReconnectStuck(); }, MsgKind::failed);
      cancelAutoReconnect();
    }
    co_return;
  }
  log(QStringLiteral("自动重连:第 ") + QString::number(n) + QStringLiteral(" 次,开始"));
  setMessage([n] { return L()->vpnAutoReconnectTrying(n, kAutoMaxAttempts); }, MsgKind::autoReconnect);
  _emit();
  std::optional<ConnectResult> result;
  QString thrown;
  bool failedHard = false;
  // Compared after connect, as the user may have taken the attempt over while it was being
  // prepared.
  const int takeovers = _connectTakeovers;
  try {
    result = co_await hold(connect(stopGen, offGen, true));
  } catch (const std::exception &e) {
    failedHard = true;
    thrown = QString::fromUtf8(e.what());
    log(QStringLiteral("自动重连:第 ") + QString::number(n) + QStringLiteral(" 次抛错 ") + thrown);
  }
  if (_connectTakeovers != takeovers) {
    // The user's own call shows the result. Handling it here as well would put reconnect messages
    // over it or continue a chain the user has replaced.
    log(QStringLiteral("自动重连:第 ") + QString::number(n) + QStringLiteral(" 次那一发归了用户的连接,由那边收尾"));
    co_return;
  }
  if (_autoAttemptSwitchedOff(result ? &*result : nullptr, offGen)) co_return;
  if (_stopGen != stopGen || _stopRequested) {
    log(QStringLiteral("自动重连:这一发期间用户停过 / 换了连接方式 / 退出登录,不再续"));
    _clearAutoMessage();
    co_return;
  }
  if (failedHard) {
    // An exception carries no code, so it is treated like a failed start that may be tried again.
    _continueAutoReconnectChain(NativeText::forUi(thrown, QStringLiteral("自动重连")),
                                NativeText::reconnectReason(QStringLiteral("start_failed")));
    co_return;
  }
  const ConnectResult &r = *result;
  switch (r.kind) {
    case ConnectResult::Kind::planBlocked: {
      const QString text = r.status ? _planBlockText(*r.status) : l->planBlockExpired();
      setMessage([this, status = r.status] { return status ? _planBlockText(*status) : L()->planBlockExpired(); },
                 MsgKind::failed);
      log(QStringLiteral("自动重连:套餐不让连,停手(") + text + u')');
      cancelAutoReconnect();
      _emit();
      break;
    }
    case ConnectResult::Kind::noNodes:
      setMessage([] { return L()->homeNoServersTitle(); }, MsgKind::failed);
      log(QStringLiteral("自动重连:一条线路都没有,停手"));
      cancelAutoReconnect();
      _emit();
      break;
    case ConnectResult::Kind::failed:
      // The refusal comes from this app's own late tunnel, so the attempt waits for it instead of
      // ending the chain.
      if (r.code == u"tunnel_occupied_mine") {
        log(QStringLiteral("自动重连:第 ") + QString::number(n) +
            QStringLiteral(" 次被小助手拒绝 —— 挡路的是本 App 自己那发晚到的连接,不停链、接着盯"));
        _awaitOwnLateTunnel(n, busySince, false);
      } else if (r.code == u"tunnel_occupied") {
        log(QStringLiteral("自动重连:第 ") + QString::number(n) +
            QStringLiteral(" 次被小助手拒绝 —— 已有别的隧道在跑(tunnel_occupied),不接管、停手"));
        setMessage([] { return L()->vpnAutoReconnectTunnelBusy(); });
        cancelAutoReconnect();
      } else if (autoRetryAllowed(r.code)) {
        log(QStringLiteral("自动重连:第 ") + QString::number(n) + QStringLiteral(" 次失败(") + r.code +
            QStringLiteral("),接着排"));
        _continueAutoReconnectChain(r.message, NativeText::reconnectReason(r.code));
      } else {
        log(QStringLiteral("自动重连:第 ") + QString::number(n) + QStringLiteral(" 次失败(") + r.code +
            QStringLiteral("),这种失败再试也没用 / 不许再试,停手"));
        // A missing helper needs a step by the user and gets its own text; other final failures
        // show the reason they came with.
        setMessage(
            [code = r.code, why = r.message] {
              return code == u"helper_install_needed" ? MacStrings::failure(code, QString())
                                                      : L()->vpnAutoReconnectStoppedWhy(why);
            },
            MsgKind::failed);
        cancelAutoReconnect();
      }
      break;
    // Nothing to do here: the start is out and the watchdog judges it. _autoAttempt is still above
    // 0, so a failure there schedules the next attempt.
    case ConnectResult::Kind::started: break;
  }
}

void VpnController::_awaitOwnLateTunnel(int n, std::optional<qint64> busySince, bool up) {
  // The tunnel is up already, so the chain ends as after a normal connect, with the counter kept
  // until the connection has lasted.
  if (up) {
    _clearAutoMessage();
    _noteConnectedForAutoReconnect();
    return;
  }
  // The first look sets the time and later ones pass it on, so all rounds together stay within 30
  // s.
  const qint64 since = busySince.value_or(nowMs());
  if (nowMs() - since < kAutoBusyLimitMs) {
    setMessage([n] { return L()->vpnAutoReconnectTrying(n, kAutoMaxAttempts); }, MsgKind::autoReconnect);
    _armAutoTimer(kAutoRecheck, [this, n, since] {
      // Asked when the timer fires: if the machine slept in between, the wait says nothing about
      // the tunnel any more.
      if (_tickGapped()) {
        log(QStringLiteral("自动重连:等自己那发连接时心跳断过一截(我们没看见中间发生了什么),这次不重连"));
        _clearAutoMessage();
        cancelAutoReconnect();
        return;
      }
      spawn(_runAutoReconnectAttempt(n, since));
    });
    _emit();
    return;
  }
  log(QStringLiteral("自动重连:自己那发晚到的连接一直没连上,停手"));
  setMessage([] { return L()->vpnAutoReconnectStuck(); }, MsgKind::failed);
  cancelAutoReconnect();
}

bool VpnController::_autoAttemptSwitchedOff(const ConnectResult *result, int offGen) {
  if (_disposed) return true;
  // The counter differs even when the setting was switched off and on again, so an attempt from
  // before the switch does not live on.
  if (autoReconnect && _autoOffGen == offGen) return false;
  const auto l = L();
  // A plan block or an empty list is still worth telling, though the chain ends. Any other outcome
  // only removes the reconnect line.
  if (result && result->kind == ConnectResult::Kind::planBlocked && result->status) {
    setMessage([this, status = result->status] { return _planBlockText(*status); }, MsgKind::failed);
  } else if (result && result->kind == ConnectResult::Kind::noNodes) {
    setMessage([] { return L()->homeNoServersTitle(); }, MsgKind::failed);
  } else {
    _clearAutoMessage();
  }
  log(QStringLiteral("自动重连:这一发途中设置里关掉了自动重连,收手"));
  _emit();
  return true;
}

void VpnController::cancelAutoReconnect(bool quiet) {
  // Read before the timer stops, since only a countdown that was really pending has a line to
  // remove below.
  const bool wasArmed = _autoTimer->isActive();
  _autoTimer->stop();
  _autoAction = nullptr;
  _autoAttempt = 0;
  if (wasArmed && !quiet && messageKind == MsgKind::autoReconnect) {
    message.clear();
    messageKind = MsgKind::none;
    _emit();
  }
  // _emit does this as well, but it is not reached on each path, and the stopped timer has changed
  // the flag.
  if (!_disposed) MacMenuBar::setReconnectWork(_autoPendingFlag());
}

void VpnController::_noteConnectedForAutoReconnect() {
  _autoTimer->stop();
  _autoAction = nullptr;
  // Called on every connected poll, so the reset comes once 60 s are reached. A tunnel from
  // attempt 2 that falls after 20 s leads to attempt 3 with its 45 s delay.
  if (_connectedSince && nowMs() - *_connectedSince >= kUpResetsChainMs) _autoAttempt = 0;
}

void VpnController::setAutoReconnect(bool on) {
  if (autoReconnect == on) return;
  autoReconnect = on;
  if (!on) {
    // Lets an attempt already preparing notice the switch-off even if the setting comes back on
    // before it looks.
    ++_autoOffGen;
    cancelAutoReconnect(false);
    _clearAutoMessage();
  }
  _emit();
}

// ============================================================ node list

QString VpnController::_nodesFingerprint() const { return _listFacts().fingerprint; }

std::shared_ptr<const NodeListFacts> VpnController::_factsOf(const QList<ProxyNode> &list) {
  // The result is immutable and shared, so it can be built on a worker and taken over without
  // copying.
  return std::make_shared<const NodeListFacts>(
      nodeListFactsOf(list, [](const ProxyNode &n) { return _looksUnreachable(n.link); }));
}

const NodeListFacts &VpnController::_listFacts() const {
  // Compares the data pointer first. _factsFor holds a shared copy, which keeps that memory alive
  // and makes any edit of `nodes` detach, so an equal pointer and size mean an unchanged list. The
  // returned reference holds until the facts are replaced.
  if (!_facts || !_factsFor || _factsFor->constData() != nodes.constData() || _factsFor->size() != nodes.size()) {
    if (!_facts || !_factsFor || *_factsFor != nodes) _facts = _factsOf(nodes);
    // Equal but no longer shared: share again, so the next check is one pointer.
    _factsFor = nodes;
  }
  return *_facts;
}

QCoro::Task<std::shared_ptr<const NodeListFacts>> VpnController::_factsOffLoop(QList<ProxyNode> list) {
  // A short list is worked out on the spot, as handing it to the worker would gain nothing.
  // Decided before the list is moved into the closure.
  const bool here = list.size() <= kNodesOnLoop;
  return offLoopUnless(here, [list = std::move(list)] { return _factsOf(list); });
}

QCoro::Task<bool> VpnController::_takeStored(QList<ProxyNode> stored) {
  // The stored list is mostly the one held already: that one stays, with
  // what was worked out of it.
  if (stored == nodes) co_return true;
  std::shared_ptr<const NodeListFacts> facts = co_await hold(_factsOffLoop(stored));
  // False means the account changed during the work, and the caller must leave its own fields
  // alone too.
  if (!_sameAccount()) co_return false;
  _takeList(std::move(stored), std::move(facts));
  co_return true;
}

void VpnController::_takeList(QList<ProxyNode> list, std::shared_ptr<const NodeListFacts> facts) {
  nodes = std::move(list);
  // Shares the data with `nodes`, so the next _listFacts call sees one pointer and keeps the
  // facts. They must have been worked out from this very list.
  _factsFor = nodes;
  _facts = std::move(facts);
}

QString VpnController::protoOfConnKey(const QString &key) {
  // The search starts at 1, so a leading colon does not count: "SS:abc" gives "ss", while ":abc"
  // and a text without a colon give "".
  const qsizetype colon = key.indexOf(u':', 1);
  if (colon < 1) return QString();
  return key.left(colon).toLower();
}

QString VpnController::protoOfLink(const QString &link) {
  // Skips leading blanks, so a pasted link with a space before it yields the same scheme.
  qsizetype i = 0;
  while (i < link.size() && link[i].isSpace()) ++i;
  return protoOfConnKey(link.mid(i));
}

QString VpnController::_dayKey(const QDateTime &time) {
  const QDate d = time.date();
  // Month and day are padded to two digits, 3 becoming 03, so one day has exactly one spelling and
  // can be compared as text.
  return QString::number(d.year()) + u'-' + QStringLiteral("%1").arg(d.month(), 2, 10, QChar(u'0')) + u'-' +
         QStringLiteral("%1").arg(d.day(), 2, 10, QChar(u'0'));
}

QString VpnController::nodeName() const {
  if (_validIndex(selected)) return nodes.at(selected).name;
  return L()->vpnNoNodeYet();
}

bool VpnController::subUpdateBlocked() const { return speedTesting || _reconnecting || busy || state::busy(status); }

std::optional<VpnController::PinRef> VpnController::_pinRefAt(int index) const {
  if (!_validIndex(index)) return std::nullopt;
  const QStringList &keys = _listFacts().keys;
  PinRef pin;
  pin.key = keys[index];
  pin.name = nodes.at(index).name;
  // Counts earlier nodes with the same key. With the keys a, b, a, the third node gets ordinal 1,
  // which tells it from the first.
  for (int i = 0; i < index; ++i)
    if (keys[i] == pin.key) ++pin.ordinal;
  return pin;
}

// Goes from the strictest match to the loosest: name and key, then key alone, then name with the
// same protocol. -1 means the node is gone.
int VpnController::_findPinned(const PinRef &pin) const {
  const QStringList &keys = _listFacts().keys;
  for (int i = 0; i < nodes.size(); ++i)
    if (nodes.at(i).name == pin.name && keys[i] == pin.key) return i;
  if (!pin.key.isEmpty()) {
    QList<int> same;
    for (int i = 0; i < nodes.size(); ++i)
      if (keys[i] == pin.key) same.append(i);
    if (same.size() == 1) return same.first();
    // Among several with the same key the old ordinal picks one, limited to what is left: ordinal
    // 2 with two matches gives the second.
    if (same.size() > 1) return same[std::min<qsizetype>(pin.ordinal, same.size() - 1)];
  }
  // The name stayed but the key changed, as when a provider moves a node. The protocol has to
  // agree, unless the pin's key names none.
  const QString proto = protoOfConnKey(pin.key);
  for (int i = 0; i < nodes.size(); ++i)
    if (nodes.at(i).name == pin.name && (proto.isEmpty() || protoOfLink(nodes.at(i).link) == proto)) return i;
  return -1;
}

std::optional<QString> VpnController::_repinAfterReplace(const std::optional<PinRef> &pin) {
  // Nothing valid was chosen before, so nothing can be lost; only an index outside the new list is
  // repaired.
  if (!pin) {
    if (!_validIndex(selected)) {
      selected = _fallbackIndex();
      _saveSelected(selected);
    }
    return std::nullopt;
  }
  const int found = _findPinned(*pin);
  // Same position as before, so nothing has to be stored.
  if (found >= 0 && found == selected) return std::nullopt;
  if (found >= 0) {
    selected = found;
    _saveSelected(found);
    log(QStringLiteral("订阅: 顺序/名字变了,已把选中项跟着挪到「") + nodes.at(found).name + QStringLiteral("」"));
    return std::nullopt;
  }
  const int index = _fallbackIndex();
  if (index != selected) {
    selected = index;
    _saveSelected(index);
  }
  log(QStringLiteral("订阅: 你选的「") + pin->name + QStringLiteral("」这次更新后没有了,已暂时选中「") +
      (_validIndex(selected) ? nodes.at(selected).name : QStringLiteral("(空)")) + QStringLiteral("」"));
  // The name is returned only here, when the chosen node has vanished; the caller uses it to tell
  // the user.
  return pin->name;
}

int VpnController::_fallbackIndex() const {
  if (nodes.isEmpty()) return 0;
  const NodeListFacts &f = _listFacts();
  // Measured delays come first, then the first pickable node that looks reachable, then any
  // reachable one, and index 0 if none does. An empty list gives 0 too.
  if (auto pick = preferredFastestNode(f.codes, f.tags, f.pickable, delays)) return pick->index;
  for (int i = 0; i < nodes.size(); ++i)
    if (f.pickable[i] && !f.unreachable[i]) return i;
  for (int i = 0; i < nodes.size(); ++i)
    if (!f.unreachable[i]) return i;
  return 0;
}

bool VpnController::_looksUnreachable(const QString &link) {
  // A host that is empty or points back at this machine cannot be a remote server; such entries
  // are passed over when a replacement is chosen.
  const QString host = Subscription::hostOf(link).toLower();
  return host.isEmpty() || host == u"localhost" || host == u"::1" || host == u"0.0.0.0" || host.startsWith(u"127.");
}

void VpnController::_tellSelectionLost(const QString &lostName) {
  // A refresh asked for by the user returns the lost name in its result, so the message here would
  // say it twice.
  if (refreshingSub) return;
  const QString now = _validIndex(selected) ? nodes.at(selected).name : QString();
  const auto l = L();
  // State and names are captured now: the sentence describes the moment of the update, even when
  // it is rebuilt later in another language.
  setMessage([on = connected() || busy, lostName, now] {
    return on ? L()->homeSubNodeGoneConnectedBody(lostName, now) : L()->homeSubNodeGoneBody(lostName, now);
  });
}

void VpnController::_saveNodes(const QList<ProxyNode> &list) {
  if (!_sameAccount()) {
    log(QStringLiteral("订阅: 拉回来时已经退出登录 / 换了账号,这份线路不落盘"));
    return;
  }
  // The epoch is passed along because the write runs later, when the account may already be
  // another.
  spawn(_ignoreErrors(Store::saveNodes(list, _accountEpoch)));
}

void VpnController::_saveSelected(int index) {
  if (!_sameAccount()) return;
  spawn(_ignoreErrors(Store::saveSelected(index, _accountEpoch)));
}

QCoro::Task<bool> VpnController::loadNodes(bool bustCache, bool joinInFlight) {
  // One load at a time, since two would replace the list under each other. A caller either waits
  // for the running one or is told that none was started for it.
  if (nodesLoad) {
    if (joinInFlight) {
      log(QStringLiteral("订阅: 已经有一发在拉了,等它"));
      try {
        co_await hold(awaitFuture(*nodesLoad));
      } catch (const std::exception &) {
      }
      // True says that a load has run and not that it succeeded; the outcome is in nodeError.
      co_return true;
    }
    log(QStringLiteral("订阅: 已经有一发在拉了,这次跳过"));
    co_return false;
  }
  Promise<bool> done;
  nodesLoad = done.future();
  // Both belong to a single load and must not carry a choice or a loss over from the previous one.
  _pickDuringLoad.reset();
  _lostSelection.reset();
  QPointer<VpnController> alive(this);
  try {
    const bool r = co_await hold(_loadNodesLocked(bustCache));
    // Cleared before the promise is fulfilled, so a resumed waiter may start a load of its own.
    nodesLoad.reset();
    _pickDuringLoad.reset();
    // Views show the load as busy while nodesLoad is set; the load's own last
    // notice came before it was cleared.
    _emit();
    done.setValue(r);
    co_return r;
  } catch (...) {
    if (alive) {
      nodesLoad.reset();
      _pickDuringLoad.reset();
      _emit();
    }
    done.setException(std::current_exception());
    throw;
  }
}

QCoro::Task<VpnController::RefreshOutcome> VpnController::_refreshSubKeepingSelection(bool bustCache) {
  const QString before = _nodesFingerprint();
  // Does not join a running load, so `ran` stays false on a collision and the caller can try again
  // later.
  const bool ran = co_await hold(loadNodes(bustCache, false));
  RefreshOutcome out;
  if (!ran) co_return out;
  _emit();
  out.changed = _nodesFingerprint() != before;
  out.lostName = _lostSelection;
  if (_validIndex(selected)) out.nowName = nodes.at(selected).name;
  out.ran = true;
  co_return out;
}

SubUpdateResult VpnController::judgeSubUpdate(bool changed, int count, NodeError error,
                                              const std::optional<QString> &lostName,
                                              const std::optional<QString> &nowName) {
  SubUpdateResult r;
  r.count = count;
  // Success needs at least one node: an empty list without an error still counts as failed.
  if (error == NodeError::none && count > 0) {
    r.kind = changed ? SubUpdateKind::updated : SubUpdateKind::unchanged;
    r.lostName = lostName;
    r.nowName = nowName;
  } else {
    r.kind = SubUpdateKind::failed;
    r.error = error;
  }
  return r;
}

QCoro::Task<SubUpdateResult> VpnController::refreshSubscriptionNodes() {
  const int count = static_cast<int>(nodes.size());
  if (!airportMode()) co_return SubUpdateResult{SubUpdateKind::notAirport, count, NodeError::none, {}, {}};
  if (refreshingSub) co_return SubUpdateResult{SubUpdateKind::busy, count, NodeError::none, {}, {}};
  refreshingSub = true;
  _emit();
  QPointer<VpnController> alive(this);
  // Resets the flag and signals on every exit, so the button does not stay busy after an
  // exception.
  struct Done {
    QPointer<VpnController> c;
    ~Done() {
      if (!c) return;
      c->refreshingSub = false;
      c->_emit();
    }
  } done{this};
  // The comparison with the running tunnel below needs the stored snapshot.
  co_await hold(awaitFuture(_ensureLocalState()));
  const RefreshOutcome outcome = co_await hold(_refreshSubKeepingSelection(true));
  if (!outcome.ran)
    co_return SubUpdateResult{SubUpdateKind::busy, static_cast<int>(nodes.size()), NodeError::none, {}, {}};
  bool changed = outcome.changed;
  std::optional<QString> lostName = outcome.lostName;
  std::optional<QString> nowName = outcome.nowName;
  // While connected, "changed" means different from what the tunnel runs, not from the list
  // before. A second refresh that brings nothing new still reports a change until the user
  // reconnects.
  const bool snapshotKnown = status == state::connected && _runNodesFp.has_value();
  if (snapshotKnown) {
    changed = _nodesFingerprint() != *_runNodesFp;
  } else if (_runningUnknown()) {
    // With no record of the running config a difference cannot be ruled out, so it is reported.
    changed = true;
  }
  // The same holds for the lost node: it is looked up by the node the tunnel runs, which may not
  // be the selected one. Same name and protocol, or the same key, counts as kept.
  if (snapshotKnown && _runSelName) {
    const QString proto = _runSelKey ? protoOfConnKey(*_runSelKey) : QString();
    bool kept = false;
    const QStringList &keys = _listFacts().keys;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
      const ProxyNode &n = nodes[i];
      if ((n.name == *_runSelName && (proto.isEmpty() || protoOfLink(n.link) == proto)) ||
          (_runSelKey && keys[i] == *_runSelKey)) {
        kept = true;
        break;
      }
    }
    lostName = kept ? std::nullopt : _runSelName;
    nowName = _validIndex(selected) ? std::optional<QString>(nodes.at(selected).name) : std::nullopt;
  }
  const SubUpdateResult r = judgeSubUpdate(changed, static_cast<int>(nodes.size()), nodeError, lostName, nowName);
  QString word;
  if (r.kind == SubUpdateKind::updated) word = QStringLiteral("线路有变化");
  if (r.kind == SubUpdateKind::unchanged) word = QStringLiteral("和现在这份一样");
  if (r.kind == SubUpdateKind::failed) word = QStringLiteral("没拉到(") + nodeErrorName(r.error) + u')';
  log(QStringLiteral("更新订阅: ") + word + QStringLiteral("(共 ") + QString::number(r.count) + QStringLiteral(" 条)"));
  co_return r;
}

// ============================================================ heartbeat

void VpnController::_startAlive() { _startAliveTimer(true); }

void VpnController::_startAliveTimer(bool immediate) {
  if (!_aliveTimer) {
    _aliveTimer = new Timer(this);
    QObject::connect(_aliveTimer, &Timer::timeout, this, [this] { spawn(refreshAliveIp()); });
  }
  // Also restarts a running timer, so the next beat comes a full interval from now.
  _aliveTimer->start(config.aliveRefreshInterval());
  if (immediate) spawn(refreshAliveIp());
}

void VpnController::resumeAlive() {
  if (!airportMode() || _disposed || (_aliveTimer && _aliveTimer->isActive())) return;
  const qint64 interval = config.aliveRefreshInterval().count();
  // Beats at once only if a whole interval has passed, so pausing and resuming quickly sends no
  // extra request.
  const bool overdue = !_lastAliveAt || Clock::current().monotonicMs() - *_lastAliveAt >= interval;
  _startAliveTimer(overdue);
}

void VpnController::pauseAlive() {
  if (_aliveTimer) _aliveTimer->stop();
}

QCoro::Task<std::optional<Json>> VpnController::_aliveRequest(QString token) {
  QPointer<VpnController> alive(this);
  std::optional<Json> body;
  try {
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("Authorization"), token);
    const PanelAnswer answer = co_await AirportGateway::instance().request(PortalApi::subscription(), headers,
                                                                           QStringLiteral("GET"), std::nullopt, true);
    // Status 0 stands for no answer at all. Any other status is parsed, and a body that is not a
    // JSON object counts as no answer.
    if (answer.status != 0) {
      Json parsed = Json::parse(answer.body.toStdString(), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) body = std::move(parsed);
    }
  } catch (const std::exception &) {
  }
  // The flag follows the request itself, not the caller's 8 s wait.
  if (alive) _aliveInFlight = false;
  co_return body;
}

QCoro::Task<> VpnController::refreshAliveIp() {
  if (!airportMode() || _aliveInFlight) co_return;
  // Set before the first wait, so a second beat cannot slip in while the token is read. Without a
  // token it is cleared here; otherwise _aliveRequest does it.
  _aliveInFlight = true;
  QString token;
  try {
    token = co_await hold(Store::getToken());
  } catch (const std::exception &) {
  }
  if (token.isEmpty()) {
    _aliveInFlight = false;
    co_return;
  }
  _lastAliveAt = Clock::current().monotonicMs();
  const std::optional<std::optional<Json>> waited = co_await hold(withTimeout(_aliveRequest(token), Millis(8000)));
  try {
    // Two layers: the outer one is empty when the 8 s ran out, the inner one when the answer could
    // not be used.
    const std::optional<Json> answer = waited ? *waited : std::nullopt;
    if (!answer) co_return;
    // Device counts of an account that is gone must not show.
    if (!_sameAccount()) {
      log(QStringLiteral("心跳: 拿到数据时账号已经变了,丢弃"));
      co_return;
    }
    const auto data = answer->find("data");
    if (data != answer->end() && data->is_object()) {
      const auto num = [&](const char *key) -> std::optional<int> {
        const auto v = data->find(key);
        if (v == data->end()) return std::nullopt;
        const std::optional<qint64> n = AirportSession::numOrNull(*v);
        if (!n) return std::nullopt;
        // Limited to the range of int before the cast: a negative count becomes 0 and an oversized
        // one the largest int.
        return static_cast<int>(std::clamp<qint64>(*n, 0, std::numeric_limits<int>::max()));
      };
      aliveIp = num("alive_ip");
      deviceLimit = num("device_limit");
      _emit();
    }
    const std::optional<Json> oldJson = co_await hold(Store::getSession());
    const std::optional<AirportSession> old =
        oldJson ? std::optional<AirportSession>(AirportSession::fromJson(*oldJson)) : std::nullopt;
    // The stored address and plan name are offered as a fallback for an answer that lacks them.
    const std::optional<QString> keepUrl = old ? std::optional<QString>(old->subscribeUrl) : std::nullopt;
    const std::optional<QString> keepName = old ? std::optional<QString>(old->planName) : std::nullopt;
    const std::optional<AirportSession> fresh = AirportSession::fromSubscribeApi(*answer, keepUrl, keepName);
    if (!fresh) {
      log(QStringLiteral("心跳: 订阅返回里没有可用数据,这次没刷新套餐状态"));
      co_return;
    }
    // The token is read again, because a new sign-in during the request makes this answer belong
    // to someone else.
    const QString tokenNow = co_await hold(Store::getToken());
    if (tokenNow.isEmpty() || tokenNow != token || !_sameAccount()) {
      log(QStringLiteral("心跳: 拿到数据时账号已经变了,丢弃"));
      co_return;
    }
    session = std::make_shared<const AirportSession>(*fresh);
    _setPlanStatus(*fresh, false);
    const bool unchanged = old && old->used == fresh->used && old->total == fresh->total &&
                           old->expiredAt == fresh->expiredAt && old->subscribeUrl == fresh->subscribeUrl &&
                           old->planName == fresh->planName && old->planId == fresh->planId &&
                           old->planIdKnown == fresh->planIdKnown;
    if (unchanged) {
      // With the same content only the time of the data is renewed and the session itself is not
      // written again.
      spawn(_ignoreErrors(Store::touchSessionAt()));
    } else {
      spawn(_ignoreErrors(Store::saveSession(fresh->toJson(), _accountEpoch)));
    }
    _emit();

    const QString oldUrl = old ? old->subscribeUrl : QString();
    const bool urlChanged = fresh->subscribeUrl != oldUrl;
    // A retry for the network is owed only while there are no lines at all:
    // with a list on screen the daily refresh takes care of it.
    const qint64 now = Clock::current().monotonicMs();
    // A key that could not be fetched is treated like a network problem, because it may work
    // later. The other lock reasons are not retried here.
    const bool lockedNoKey =
        nodeError == NodeError::locked && _lockedReason && *_lockedReason == SubCryptoReason::keyUnavailable;
    // At most one such retry in 30 minutes, as the beat comes far more often than a fetch is
    // wanted.
    const bool retryDue = nodes.isEmpty() && (nodeError == NodeError::network || lockedNoKey) &&
                          (!_aliveRefetchAt || now - *_aliveRefetchAt > 30 * 60 * 1000);
    // Three causes lead to a fetch: a new, non-empty address, a retry that is due, or one left
    // over from a collision with another load.
    if (!((urlChanged && !fresh->subscribeUrl.isEmpty()) || retryDue || _linesRefetchOwed)) co_return;
    if (urlChanged) {
      log(QStringLiteral("心跳: 订阅地址变了,顺手把线路也拉一遍"));
    } else if (_linesRefetchOwed) {
      log(QStringLiteral("心跳: 上次撞车欠着一发,补上"));
    } else {
      log(QStringLiteral("心跳: 上次是网络原因没拉到线路,补拉一次"));
    }
    const RefreshOutcome outcome = co_await hold(_refreshSubKeepingSelection());
    // A collision leaves the debt standing and the next beat pays it; a load that ran clears it,
    // whatever its outcome.
    _linesRefetchOwed = !outcome.ran;
    if (outcome.ran && retryDue) _aliveRefetchAt = Clock::current().monotonicMs();
  } catch (const std::exception &e) {
    log(QStringLiteral("心跳失败:") + QString::fromUtf8(e.what()));
  }
}

// ============================================================ daily refresh

QCoro::Task<> VpnController::_maybeDailySubRefresh() {
  if (!airportMode() || _dailyRefreshRunning) co_return;
  const std::optional<int> minute = config.subRefreshMinuteOfDay();
  if (!minute) co_return;
  // Asked on every tick, so this flag keeps a refresh that lasts longer than a second from being
  // started again.
  _dailyRefreshRunning = true;
  QPointer<VpnController> alive(this);
  try {
    co_await _maybeDailySubRefreshLocked(*minute);
  } catch (...) {
    if (alive) _dailyRefreshRunning = false;
    throw;
  }
  _dailyRefreshRunning = false;
}

QCoro::Task<> VpnController::_maybeDailySubRefreshLocked(int minuteOfDay) {
  // -1 stands for "not read yet"; the offset is fetched once and then kept.
  if (_dailyJitterMin < 0) _dailyJitterMin = co_await hold(Store::getSubRefreshJitter());
  // The offset must not push the time into the next day: minute 1430 plus 20 becomes 1439 and not
  // 1450.
  const int target = std::clamp(minuteOfDay + _dailyJitterMin, 0, 1439);
  const QDateTime now = Clock::current().wallTime();
  // Anything after the target qualifies, so an app opened late in the day still makes up for the
  // refresh.
  if (now.time().hour() * 60 + now.time().minute() < target) co_return;
  // The retry time is monotonic: a clock set back must not park it for hours.
  if (_dailyRetryAfter && Clock::current().monotonicMs() < *_dailyRetryAfter) co_return;
  const QString day = _dayKey(now);
  if (_subRefreshDay == day) co_return;
  // The stored day is read only while none is known in memory. A successful load sets it too, so a
  // manual refresh counts for the day.
  if (_subRefreshDay.isEmpty()) {
    _subRefreshDay = co_await hold(Store::getSubRefreshDay());
    if (_subRefreshDay == day) co_return;
  }
  const qint64 retryIn5 = 5 * 60 * 1000;
  try {
    log(QStringLiteral("订阅: 到点了(") + config.subRefreshAt + QStringLiteral("),开始每日自动更新"));
    const RefreshOutcome outcome = co_await hold(_refreshSubKeepingSelection());
    if (!outcome.ran) {
      log(QStringLiteral("订阅: 撞上了另一发,今天的自动更新稍后再试"));
      _dailyRetryAfter = Clock::current().monotonicMs() + 300 * 1000;
      co_return;
    }
    // Locked for a reason that waiting does not cure. A key that was merely unavailable falls
    // through to the retry after five minutes.
    const bool lockedForGood =
        nodeError == NodeError::locked && !(_lockedReason && *_lockedReason == SubCryptoReason::keyUnavailable);
    if (nodeError == NodeError::empty || lockedForGood) {
      log(nodeError == NodeError::empty
              ? QStringLiteral("订阅: 每日自动更新——这个账号没有可用订阅,今天不再重试")
              : QStringLiteral("订阅: 每日自动更新——订阅是加密的、这个版本解不开,今天不再重试"));
      // Marks the day as done although no list came, which stops further tries until tomorrow.
      _subRefreshDay = day;
      spawn(_ignoreErrors(Store::setSubRefreshDay(day)));
      co_return;
    }
    if (nodeError != NodeError::none) {
      log(QStringLiteral("订阅: 每日自动更新没拉到(") + nodeErrorName(nodeError) + QStringLiteral("),") +
          QString::number(5) + QStringLiteral(" 分钟后再试"));
      _dailyRetryAfter = Clock::current().monotonicMs() + retryIn5;
      co_return;
    }
    _subRefreshDay = day;
    spawn(_ignoreErrors(Store::setSubRefreshDay(day)));
    _dailyRetryAfter.reset();
  } catch (const std::exception &e) {
    _dailyRetryAfter = Clock::current().monotonicMs() + retryIn5;
    log(QStringLiteral("订阅: 每日自动更新没成功(") + QString::fromUtf8(e.what()) + QStringLiteral("),") +
        QString::number(5) + QStringLiteral(" 分钟后再试"));
  }
}

// ============================================================ launch pick

QCoro::Task<> VpnController::_readAutoFastest() {
  const int gen = _autoFastestGen;
  const bool on = co_await hold(Store::getAutoFastest());
  // A switch the user made during the read raised the generation and wins.
  if (_disposed || gen != _autoFastestGen) co_return;
  autoFastest = on;
  _emit();
}

QCoro::Task<> VpnController::_loadNodesAndAutoSelect() {
  // Read beside the load to save time, but awaited before the pick, which depends on the setting.
  Future<> setting = _startFuture(_readAutoFastest());
  co_await hold(loadNodes());
  try {
    co_await hold(awaitFuture(setting));
  } catch (const std::exception &) {
  }
  co_await autoSelectFastest();
}

QCoro::Task<> VpnController::autoSelectFastest() {
  // A connect on its way counts as connected: busy alone leaves gaps.
  auto connecting = [this] { return connected() || busy || _connectEntered || _connectStartedAt.has_value(); };
  if (_autoSelectTried || _disposed || userPicked || nodes.isEmpty() || connecting() || !autoFastest) co_return;
  // Set before the speed test: the automatic pick is tried once per controller, even if the test
  // brings nothing.
  _autoSelectTried = true;
  const QList<ProxyNode> list = nodes;
  const int delaysGen = _delaysGen;
  const int fastestGen = _autoFastestGen;
  setMessage([] { return L()->vpnAutoPickTesting(); });
  co_await hold(speedTest());
  // Asked after each wait. A user's pick, a connect, a changed setting, other delays or another
  // list each make this pick void.
  auto stillOurs = [&] {
    return !_disposed && !connecting() && !userPicked && autoFastest && _autoFastestGen == fastestGen &&
           _delaysGen == delaysGen && nodes == list;
  };
  if (!stillOurs()) co_return;
  const NodeListFacts &facts = _listFacts();  // of `list`: stillOurs() holds
  const std::optional<NodePick> pick = preferredFastestNode(facts.codes, facts.tags, facts.pickable, delays);
  if (!pick) {
    const QStringList tags = nodeTags();
    // Tells two empty results apart: nodes did answer but none of them may be picked, or nothing
    // answered at all.
    const bool anyPositive =
        std::any_of(tags.cbegin(), tags.cend(), [this](const QString &t) { return delays.value(t, 0) > 0; });
    setMessage([anyPositive] { return anyPositive ? L()->vpnAutoPickOnlyInfo() : L()->vpnNoDelayThisRound(); });
    co_return;
  }
  // False keeps userPicked unset, so stillOurs can hold after the selection as well.
  co_await hold(select(pick->index, false));
  if (!stillOurs()) co_return;
  setMessage([ms = pick->delayMs, name = list[pick->index].name] { return L()->vpnAutoPickedFastest(ms, name); });
}

QCoro::Task<> VpnController::setAutoFastest(bool on) {
  if (on == autoFastest) co_return;
  autoFastest = on;
  // Makes a start-up read that is still under way drop its older value.
  ++_autoFastestGen;
  _emit();
  co_await hold(Store::setAutoFastest(on));
}

// ============================================================ account-bound pieces

QCoro::Task<bool> VpnController::_loadNodesLocked(bool bustCache) {
  // Without an airport account nothing is downloaded: the stored list, address and selection are
  // taken as they are.
  if (!airportMode()) {
    const QString url = co_await hold(Store::getSub());
    QList<ProxyNode> stored = co_await hold(Store::getNodes());
    const int storedSelected = co_await hold(Store::getSelected());
    if (!_sameAccount()) co_return true;
    if (!co_await hold(_takeStored(std::move(stored)))) co_return true;
    subUrl = url;
    selected = storedSelected;
    co_await hold(_restoreLatencyCacheOnce());
    _fixSelectedAfterLoad();
    _emit();
    co_return true;
  }

  // Remembers which machine each tag stood for, so delays measured for a tag can be dropped once
  // it means another one.
  QHash<QString, QString> oldKeys = _tagToConnKey();
  const int storedSelected = co_await hold(Store::getSelected());
  QList<ProxyNode> stored = co_await hold(Store::getNodes());
  if (!_sameAccount()) co_return true;
  if (!co_await hold(_takeStored(std::move(stored)))) co_return true;
  selected = storedSelected;
  // The restored delays belong to the stored list just taken, so the map has to be made again from
  // that list.
  if (co_await hold(_restoreLatencyCacheOnce())) oldKeys = _tagToConnKey();
  // Taken by identity before the download, because the index loses its meaning once the list is
  // replaced.
  const std::optional<PinRef> storedPin = _pinRefAt(selected);

  std::optional<Json> sessionJson = co_await hold(Store::getSession());
  if (!sessionJson) {
    const QString token = co_await hold(Store::getToken());
    // A sign-in without a stored session: it is rebuilt from the server before the load gives up.
    if (!token.isEmpty()) sessionJson = co_await _backfillSession(token);
  }
  if (!_sameAccount()) co_return true;
  if (!sessionJson) {
    // _backfillSession may already have named a more exact reason, which is kept.
    if (nodeError == NodeError::none) nodeError = NodeError::network;
    _fixSelectedAfterLoad();
    _emit();
    co_return true;
  }
  const AirportSession current = AirportSession::fromJson(*sessionJson);
  if (!session) session = std::make_shared<const AirportSession>(current);
  std::optional<qint64> dataAt;
  if (auto at = co_await hold(Store::getSessionAt())) dataAt = at->toMSecsSinceEpoch();
  if (!_sameAccount()) co_return true;
  // Marked as cached, so it cannot replace a plan status that came fresh from the server.
  _setPlanStatus(current, true, dataAt);

  if (current.subscribeUrl.isEmpty()) {
    nodeError = NodeError::empty;
    log(QStringLiteral("订阅: 会话里没有订阅地址(多半是套餐到期后台停发),拉不了线路"));
    _fixSelectedAfterLoad();
    _emit();
    co_return true;
  }
  spawn(_ignoreErrors(Store::saveSub(current.subscribeUrl, _accountEpoch)));
  try {
    QList<ProxyNode> list =
        co_await hold(Subscription::fetch(current.subscribeUrl, {.airport = true, .bustCache = bustCache}));
    // The list's facts, worked out off the event loop before it is taken.
    std::shared_ptr<const NodeListFacts> facts = co_await hold(_factsOffLoop(list));
    if (!_sameAccount()) {
      log(QStringLiteral("订阅: 拉回来时已经退出登录 / 换了账号,这份线路不落盘"));
      co_return true;
    }
    // A node the user picked while the list was loading takes precedence over the one stored
    // before.
    const std::optional<PinRef> pin = _pickDuringLoad ? _pickDuringLoad : storedPin;
    _takeList(list, std::move(facts));
    // Has to come after the new list and before the repin: the fallback picks by delay and must
    // not use one measured for another machine.
    _dropDelaysOfReplacedMachines(oldKeys);
    _lostSelection = _repinAfterReplace(pin);
    if (_lostSelection) _tellSelectionLost(*_lostSelection);
    nodeError = NodeError::none;
    _saveNodes(list);
    // Any successful load counts as today's refresh, so the daily one does not follow it.
    _subRefreshDay = _dayKey(Clock::current().wallTime());
    spawn(_ignoreErrors(Store::setSubRefreshDay(_subRefreshDay)));
  } catch (const EmptySubscription &) {
    if (_sameAccount()) nodeError = NodeError::empty;
  } catch (const LockedSubscription &e) {
    if (_sameAccount()) {
      nodeError = NodeError::locked;
      _lockedKeyHeld = e.hasKey();
      _lockedReason = e.reason() ? std::make_shared<const SubCryptoReason>(*e.reason()) : nullptr;
      log(QStringLiteral("订阅拉取失败:") + e.text());
      setMessage([this] { return lockedMessage(); });
    }
  } catch (const SubscriptionError &e) {
    if (_sameAccount()) {
      nodeError = NodeError::network;
      log(QStringLiteral("订阅拉取失败:") + e.text());
    }
  } catch (const std::exception &e) {
    if (_sameAccount()) {
      nodeError = NodeError::network;
      log(QStringLiteral("订阅拉取失败:") + QString::fromUtf8(e.what()));
    }
  }
  // Runs after failures too: the old list stays in use then, and the stored index may not fit it.
  _fixSelectedAfterLoad();
  _emit();
  co_return true;
}

void VpnController::_fixSelectedAfterLoad() {
  // Index 0 with an empty list is the normal empty state and is not written back.
  if (_validIndex(selected) || (selected == 0 && nodes.isEmpty())) return;
  selected = _fallbackIndex();
  _saveSelected(selected);
}

QCoro::Task<std::optional<Json>> VpnController::_backfillSession(QString token) {
  try {
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("Authorization"), token);
    const std::optional<PanelAnswer> answer = co_await hold(
        withTimeout(AirportGateway::instance().request(PortalApi::subscription(), headers), Millis(20000)));
    if (!answer || answer->status == 0) {
      nodeError = NodeError::network;
      log(QStringLiteral("补会话:服务器没答话"));
      co_return std::nullopt;
    }
    const Json body = Json::parse(answer->body.toStdString(), nullptr, false);
    const std::optional<AirportSession> built =
        body.is_discarded() ? std::nullopt : AirportSession::fromSubscribeApi(body);
    if (!built) {
      // The server answered but without a usable subscription, which is a matter of the account
      // and not of the network.
      nodeError = NodeError::empty;
      log(QStringLiteral("补会话:账号无有效订阅"));
      co_return std::nullopt;
    }
    const Json stored = built->toJson();
    // Awaited, unlike most writes here, so the session is stored before the caller goes on with
    // it. A failed write is reported as a network error.
    co_await hold(Store::saveSession(stored, _accountEpoch));
    log(QStringLiteral("会话缺失,已用 getSubscribe 补回"));
    co_return stored;
  } catch (const std::exception &e) {
    nodeError = NodeError::network;
    log(QStringLiteral("补取会话失败:") + QString::fromUtf8(e.what()));
    co_return std::nullopt;
  }
}

QCoro::Task<> VpnController::updateSubscription(QString url) {
  const QString trimmed = url.trimmed();
  const auto l = L();
  if (trimmed.isEmpty()) {
    setMessage([] { return L()->vpnSubUrlRequired(); });
    co_return;
  }
  updatingSub = true;
  _setMessageText([] { return L()->vpnFetchingSub(); });
  // _setMessageText leaves the kind alone, and a visible text must not have the kind "none".
  if (messageKind == MsgKind::none) messageKind = MsgKind::other;
  _emit();
  try {
    QList<ProxyNode> list = co_await hold(Subscription::fetch(trimmed, {.airport = false, .bustCache = false}));
    std::shared_ptr<const NodeListFacts> facts = co_await hold(_factsOffLoop(list));
    // If the account changed during the download, neither the list nor the address is taken.
    if (_sameAccount()) {
      spawn(_ignoreErrors(Store::saveSub(trimmed, _accountEpoch)));
      _saveNodes(list);
      // Pin and old keys are read from the list still in place; after _takeList they would
      // describe the new one.
      const std::optional<PinRef> pin = _pinRefAt(selected);
      const QHash<QString, QString> oldKeys = _tagToConnKey();
      _takeList(list, std::move(facts));
      _dropDelaysOfReplacedMachines(oldKeys);
      const std::optional<QString> lost = _repinAfterReplace(pin);
      _saveSelected(selected);
      subUrl = trimmed;
      const QString now = _validIndex(selected) ? nodes.at(selected).name : QString();
      _setMessageText([count = nodes.size(), lost, now] {
        QString text = L()->vpnSubUpdatedCount(count);
        if (lost) text += u'\n' + L()->homeSubNodeGoneBody(*lost, now);
        return text;
      });
    }
  } catch (const LockedSubscription &e) {
    log(QStringLiteral("订阅拉取失败(手动填的地址):") + e.text());
    _lockedKeyHeld = e.hasKey();
    _lockedReason = e.reason() ? std::make_shared<const SubCryptoReason>(*e.reason()) : nullptr;
    _setMessageText([this] { return lockedMessage(); });
  } catch (const std::exception &e) {
    QString why = QString::fromUtf8(e.what());
    // Typed errors carry their own text, which is preferred to what(). The empty-subscription
    // check comes last and so has the final say.
    if (const auto *se = dynamic_cast<const SubscriptionError *>(&e)) why = se->text();
    if (dynamic_cast<const EmptySubscription *>(&e)) why = EmptySubscription::text();
    log(QStringLiteral("订阅拉取失败(手动填的地址):") + why);
    _setMessageText([why] { return L()->vpnFetchFailed(NativeText::forDetail(why, QStringLiteral("订阅"))); });
  }
  if (!message.isEmpty() && messageKind == MsgKind::none) messageKind = MsgKind::other;
  updatingSub = false;
  _emit();
}

QCoro::Task<bool> VpnController::refreshSubscriptionNow(bool awaitClock) {
  if (!airportMode()) co_return false;
  if (awaitClock) {
    // A connect's plan check passes false, as it allows 6 s in all while the clock alone may take
    // 10.
    co_await hold(_ensureClockMeasured());
  } else {
    spawn(_ensureClockMeasured());
  }
  _emit();
  const std::optional<AirportSession> fresh = co_await hold(SubscriptionRefresh::now(true));
  // Another account's answer must not show here.
  if (!fresh || !_sameAccount()) {
    _emit();
    co_return false;
  }
  session = std::make_shared<const AirportSession>(*fresh);
  _setPlanStatus(*fresh, false);
  _emit();
  co_return true;
}

void VpnController::_setPlanStatus(const AirportSession &s, bool fromCache, std::optional<qint64> dataAt) {
  // Cached data may fill a gap or replace older cached data, but does not overwrite a status the
  // server gave.
  if (fromCache && !_planFromCache && planStatus) return;
  const PlanAlert previous = planStatus ? planStatus->alert : PlanAlert::none;
  // An expiry can only be relied on when the clock was checked against time servers recently;
  // `blocks` asks for this flag.
  const bool trusted = clockSkewSource() == u"ntp" && !clockSkewIsStale();
  planStatus =
      std::make_shared<const PlanStatus>(PlanStatus::of(clockSkewSeconds(), trusted, s.expiredAt, s.total, s.used));
  const qint64 now = nowMs();
  _planStatusAt = now;
  // For cached data the age may be unknown and then stays empty, which the check before a connect
  // treats as too old.
  _planDataAt = fromCache ? dataAt : std::optional<qint64>(now);
  _planFromCache = fromCache;
  // Only the step from an alert to none counts, so normal refreshes do not fetch the list again.
  if (previous != PlanAlert::none && planStatus->alert == PlanAlert::none) _onPlanRecovered();
}

void VpnController::_onPlanRecovered() {
  if (!airportMode()) return;
  const qint64 now = nowMs();
  // Limits the extra fetch to one in 30 minutes, should the status swing back and forth.
  if (_lastRecoveryRefetchAt && now - *_lastRecoveryRefetchAt < 30 * 60 * 1000) return;
  _lastRecoveryRefetchAt = now;
  log(QStringLiteral("订阅: 套餐恢复正常,补拉一次线路"));
  _dailyRetryAfter.reset();
  spawn(_refreshSubKeepingSelection());
}

void VpnController::_onSubscriptionRefreshed(const AirportSession &s) {
  if (!_sameAccount()) return;
  session = std::make_shared<const AirportSession>(s);
  _setPlanStatus(s, false);
  _emit();
}

QString VpnController::lockedMessage() const {
  const auto l = L();
  // The exact reason decides when there is one. Without it the text depends only on whether a key
  // was at hand.
  if (_lockedReason) {
    switch (*_lockedReason) {
      case SubCryptoReason::keyUnavailable: return l->subKeyUnavailable();
      case SubCryptoReason::needsLogin: return l->subKeyNeedsLogin();
      case SubCryptoReason::keyMalformed: return l->subKeyMalformed();
      case SubCryptoReason::decryptFailed: return l->subDecryptFailed();
      case SubCryptoReason::encryptionLost: return l->subEncryptionLost();
    }
  }
  return _lockedKeyHeld ? l->subLockedBadKey() : l->subLockedNoKey();
}

namespace {
bool blocks(const PlanStatus &s) {
  // Used-up traffic blocks in any case. An expiry blocks only with a trusted clock, because a
  // wrong local time could make a valid plan look expired.
  return s.alert == PlanAlert::trafficExhausted || (s.alert == PlanAlert::expired && s.clockTrusted);
}
}  // namespace

QCoro::Task<std::shared_ptr<const PlanStatus>> VpnController::_planBlockAfterRecheck() {
  // The usual case costs no network call; only a plan that looks blocked is checked again.
  if (!planStatus || !blocks(*planStatus)) co_return std::shared_ptr<const PlanStatus>();
  // The answer is reused for 5 s. A node switch that reconnects asks here twice, once itself and
  // once through connect, and need not refresh twice. An empty result means the connect may go on.
  if (_planRecheckAt && nowMs() - *_planRecheckAt < 5000)
    co_return std::shared_ptr<const PlanStatus>(_planRecheckResult);
  planRechecking = true;
  _emit();
  std::shared_ptr<const PlanStatus> result;
  try {
    result = co_await hold(_planBlockAfterRecheckInner());
  } catch (const std::exception &) {
    planRechecking = false;
    _emit();
    throw;
  }
  _planRecheckAt = nowMs();
  _planRecheckResult = result;
  planRechecking = false;
  _emit();
  co_return result;
}

QCoro::Task<std::shared_ptr<const PlanStatus>> VpnController::_planBlockAfterRecheckInner() {
  const std::optional<bool> fresh = co_await hold(withTimeout(refreshSubscriptionNow(false), Millis(6000)));
  const bool freshData = fresh.value_or(false);
  // Looked at after the refresh, which replaces planStatus when it succeeds, so a renewed plan
  // passes here.
  if (planStatus && blocks(*planStatus)) {
    if (!freshData) {
      // Without fresh data an old verdict is not enforced: at 12 minutes, or with unknown age, the
      // user may try, while at 4 minutes the block stands.
      const bool stale = !_planDataAt || nowMs() - *_planDataAt > 10 * 60 * 1000;
      if (stale) {
        log(QStringLiteral("连接前复核:刷不到新数据,而手上这份") +
            (_planDataAt
                 ? QStringLiteral("已经 ") + QString::number((nowMs() - *_planDataAt) / 60000) + QStringLiteral(" 分钟")
                 : QStringLiteral("年龄不明")) +
            QStringLiteral(" —— 不拦了,让用户自己试"));
        co_return std::shared_ptr<const PlanStatus>();
      }
    }
    log(QStringLiteral("连接被拦:") + planAlertName(planStatus->alert) + QStringLiteral("(已用 ") +
        QString::number(planStatus->used) + u'/' + QString::number(planStatus->total) +
        (freshData ? QStringLiteral(",数据是刚拉的") : QStringLiteral(",数据尚新")) + u')');
    co_return std::shared_ptr<const PlanStatus>(planStatus);
  }
  log(QStringLiteral("连接前复核:套餐已恢复正常,放行"));
  co_return std::shared_ptr<const PlanStatus>();
}

QString VpnController::_planBlockText(const PlanStatus &status) const {
  // Meant for a status that blocks; anything but "expired" reads as used-up traffic.
  return status.alert == PlanAlert::expired ? L()->planBlockExpired() : L()->planBlockExhausted();
}

void VpnController::_registerRefreshListener() {
  // The listener holds a weak pointer, so a call that arrives after the controller is gone does
  // nothing.
  QPointer<VpnController> self(this);
  _refreshListener = SubscriptionRefresh::addListener([self](const AirportSession &s) {
    if (self) self->_onSubscriptionRefreshed(s);
  });
}

void VpnController::_unregisterRefreshListener() {
  // -1 marks "not registered", which lets dispose and the destructor both call this.
  if (_refreshListener < 0) return;
  SubscriptionRefresh::removeListener(_refreshListener);
  _refreshListener = -1;
}

}  // namespace quillon
