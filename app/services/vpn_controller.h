// The app's one connection controller: owns the tunnel's state as the host
// reports it, the node list and its selection, and every call of the host's
// tunnel channel. Screens read its fields and listen to changed().
//
//   auto *vpn = new VpnController(config, parent);
//   vpn->start();                       // one-second tick, rule files, loads
//   ConnectResult r = co_await vpn->connect();
//   vpn->dispose();                     // then delete (deleteLater) it
//
// Lifetime: every wait is tied to the controller (held()), so a reply that
// arrives after the controller is gone ends its coroutine with Cancelled and
// touches nothing. After dispose() nothing notifies or changes visible state.
#pragma once

#include "brand_config.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/host_methods.h"
#include "custom_rules.h"
#include "model_text.h"
#include "node.h"
#include "node_list_facts.h"
#include "services/vpn_bridge.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

struct AirportSession;
struct PlanStatus;
enum class SubCryptoReason;

// The kind of the message line; an empty message always has kind none.
enum class MsgKind { none, other, connecting, connected, failed, autoReconnect };

// Why the last airport-mode load got no fresh list.
enum class NodeError { none, network, empty, locked };
QString nodeErrorName(NodeError error);  // bare: "network"

enum class SubUpdateKind { updated, unchanged, failed, notAirport, busy };

struct SubUpdateResult {
  SubUpdateKind kind = SubUpdateKind::failed;
  int count = 0;
  NodeError error = NodeError::none;
  std::optional<QString> lostName;
  std::optional<QString> nowName;
};

// The answer of connect().
struct ConnectResult {
  enum class Kind { started, failed, noNodes, planBlocked };
  Kind kind = Kind::started;
  QString message;  // failed: the user text
  bool raw = false;  // failed: the text is complete in itself
  QString code;      // failed: the host's code, "start_timeout" or "config_error"
  std::shared_ptr<const PlanStatus> status;  // planBlocked

  static ConnectResult started() { return {}; }
  static ConnectResult failed(QString message, bool raw, QString code);
  static ConnectResult noNodes();
  static ConnectResult planBlocked(std::shared_ptr<const PlanStatus> status);
};

// Awaits `task` tied to `owner`: ends with Cancelled instead of resuming when
// the owner is gone, also when the answer came in the same turn it died.
template <typename T>
QCoro::Task<T> held(QPointer<QObject> owner, QCoro::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await guarded(owner.data(), std::move(task));
    if (!owner) throw Cancelled{};
  } else {
    T value = co_await guarded(owner.data(), std::move(task));
    if (!owner) throw Cancelled{};
    co_return value;
  }
}

class VpnController : public QObject {
  Q_OBJECT

 public:
  explicit VpnController(BrandConfig config, QObject *parent = nullptr);
  ~VpnController() override;

  // A node's place for pinning across list replacements.
  struct PinRef {
    QString key;  // connection key
    QString name;
    int ordinal = 0;  // among nodes with the same key before it
  };
  struct RefreshOutcome {
    bool changed = false;
    std::optional<QString> lostName;
    std::optional<QString> nowName;
    bool ran = false;
  };
  // The single retests: a queue worked one node at a time.
  struct RetestState {
    QStringList queue;               // tags waiting, in request order
    std::optional<QString> current;  // tag being measured
    int gen = 0;                     // every cancel raises it
    bool pumping = false;
    std::optional<Promise<>> abort;  // completed by a cancel: the probe stops waiting
    int abortSeq = 0;                // which measurement `abort` belongs to
    bool runningProbe = false;       // a probe on the running tunnel is in flight
    QHash<QString, Promise<std::optional<QString>>> waiters;  // one shared answer per tag
  };
  // The latency rounds' bookkeeping.
  struct LatencyRoundState {
    QSet<QString> pendingTags;                     // still awaited by the running round
    std::optional<qint64> startedAt;               // monotonic
    std::optional<QHash<QString, int>> heldOffer;  // offered while the round was younger than 500 ms
    int heldGen = 0;
    Timer *offerTimer = nullptr;  // single shot, child of the controller
    Timer *emitTimer = nullptr;
    QHash<QString, qint64> stampMs;  // epoch ms each tag's value was measured
    bool restoreTried = false;
    bool voided = false;
  };
  // What a latency cache text gave back.
  struct LatencyCache {
    QHash<QString, int> delays;
    std::optional<qint64> roundAt;  // epoch ms
    QHash<QString, qint64> stampMs;
  };
  // One single retest's outcome.
  struct RetestRecord {
    std::optional<int> ms;        // -1 failed; none: nothing measured
    std::optional<QString> note;  // for the user
    QString path;                 // how it went, for the log
    QString reason;
  };

  // ---------------------------------------------------------------- state
  void start();
  void dispose();

  QString statusText() const;
  // "connected" or "connecting".
  bool connected() const;
  // When "connected" was first seen in the current up period.
  std::optional<qint64> connectedSince() const { return _connectedSince; }
  // The store's account epoch when the controller was made.
  qint64 accountEpoch() const { return _accountEpoch; }
  QList<qint64> upHistory() const { return _upHistory; }
  QList<qint64> downHistory() const { return _downHistory; }
  QList<CustomRule> customRules() const { return _customRules; }
  void setMessage(const QString &text, MsgKind kind = MsgKind::other);
  // A message made from catalogue texts, made again (reading L) when the
  // language changes: [=] { return L()->vpnSwitchedToNode(name); }.
  void setMessage(std::function<QString()> text, MsgKind kind = MsgKind::other);
  // The interface's language changed: a catalogue-made message follows it.
  void retranslateMessage();
  QCoro::Task<> setMode(QString mode);
  QCoro::Task<bool> saveCustomRules(QList<CustomRule> rules, bool on);
  QCoro::Task<bool> setCustomRulesOn(bool on);
  bool rulesDifferFromRunning() const;
  bool runningListDiffers() const;
  std::optional<QString> runningNodeIfStale() const;
  bool pickNeedsReconnect(int index) const;
  bool reconnecting() const { return _reconnecting; }
  void setReconnecting(bool on);

  // ---------------------------------------------------------------- node list
  bool airportMode() const { return config.airportMode(); }
  QString nodeName() const;
  QString lockedMessage() const;
  bool subUpdateBlocked() const;
  // The screens' "sub-busy": a user subscription update runs or a node load
  // is in flight.
  bool subBusy() const { return refreshingSub || nodesLoad.has_value(); }
  QCoro::Task<bool> loadNodes(bool bustCache = false, bool joinInFlight = false);
  QCoro::Task<> updateSubscription(QString url);
  QCoro::Task<SubUpdateResult> refreshSubscriptionNodes();
  QCoro::Task<bool> refreshSubscriptionNow(bool awaitClock = true);
  static SubUpdateResult judgeSubUpdate(bool changed, int count, NodeError error,
                                        const std::optional<QString> &lostName, const std::optional<QString> &nowName);
  static QString protoOfConnKey(const QString &key);
  static QString protoOfLink(const QString &link);
  static QString _dayKey(const QDateTime &time);

  // ---------------------------------------------------------------- heartbeat, daily refresh, launch pick
  QCoro::Task<> setAutoFastest(bool on);
  void pauseAlive();
  void resumeAlive();
  QCoro::Task<> refreshAliveIp();
  QCoro::Task<> autoSelectFastest();

  // ---------------------------------------------------------------- connect
  QCoro::Task<ConnectResult> connect(std::optional<int> entryStopGen = std::nullopt,
                                     std::optional<int> entryAutoOffGen = std::nullopt, bool fromAutoReconnect = false);
  // An automatic attempt is on its way and has not sent its start yet: a
  // user's connect now takes it over instead of being dropped.
  bool autoAttemptPreparing() const { return _connectEntered && _connectAutoPreparing; }
  // A connect is on its way from its first step (busy comes later).
  bool connectEntered() const { return _connectEntered; }
  QCoro::Task<> disconnect();
  QCoro::Task<bool> disconnectAndConfirmDown();
  void markUserStopping();
  QCoro::Task<bool> stopForLogout();
  QCoro::Task<> select(int index, bool byUser = true);
  QCoro::Task<std::shared_ptr<const PlanStatus>> _planBlockAfterRecheck();
  static QString nativeStartFailureTextFor(const VpnStartError &error);

  // ---------------------------------------------------------------- auto-reconnect
  bool autoReconnectOn() const { return autoReconnect; }
  void setAutoReconnect(bool on);
  void cancelAutoReconnect(bool quiet = true);
  static bool exitRetryable(const QString &code);
  static bool androidErrorRetryable(const QString &code);
  static bool autoRetryAllowed(const QString &code);

  // ---------------------------------------------------------------- latency
  // One full round over every node, or the one already running.
  QCoro::Task<> speedTest();
  std::optional<QString> speedTestBlockedReason() const;
  QStringList nodeTags();
  // Whether the running round still waits for the node at `index`.
  bool isLatencyPending(int index);
  // Nodes of the list whose machine the running tunnel does not have.
  int linesNotInRunning();
  static QSet<QString> tagsNotInRunning(const QHash<QString, QString> &running, const QHash<QString, QString> &current);
  static qint64 roundCapMs(qsizetype nodeCount);
  void pruneExpiredLatency();
  static std::optional<LatencyCache> parseLatencyCache(const QString &text, const QHash<QString, QString> &fps,
                                                       qint64 nowMs);
  static QString _machineFp(const QString &key);

  // ---------------------------------------------------------------- single retests
  // The note to show for the node's retest (none: blocked, cancelled, fine).
  QCoro::Task<std::optional<QString>> retestOne(int index);
  std::optional<QString> retestBlockedReason(int index);
  bool isRetesting(int index);
  static std::optional<QString> retestNoResultNote(const QString &reason);
  static std::optional<QString> buildUrlTestOneConfig(const QList<ProxyNode> &list, int index,
                                                      const QString &rulesetDir);

  // ---------------------------------------------------------------- latency diagnostics
  static QString _reasonKey(const QString &text);
  static QString _whyText(const QString &text);
  static QString _whyBase(const QString &code);
  static QString _whyShort(const QString &code);
  static QString _serverOf(const QString &link);
  static QString _methodOf(const QString &link);

  // ---------------------------------------------------------------- fields
  // Public fields are read by the screens; write them only through members.
  qint64 _accountEpoch = 0;
  const BrandConfig config;
  QList<ProxyNode> nodes;
  int selected = 0;
  QString status = host::vpn::state::disconnected.toString();
  QString message;
  bool _lockedKeyHeld = false;
  std::shared_ptr<const SubCryptoReason> _lockedReason;
  QString mode = QStringLiteral("Rule");
  bool updatingSub = false;
  bool speedTesting = false;
  qint64 upRate = 0;
  qint64 downRate = 0;
  QHash<QString, int> delays;
  RetestState _retest;
  LatencyRoundState _round;
  int _delaysGen = 0;
  std::optional<qint64> delaysAt;
  std::optional<int> aliveIp;
  std::optional<int> deviceLimit;
  std::optional<qint64> _connectedSince;
  QString _rulesetDir;
  NodeError nodeError = NodeError::none;
  QString subUrl;
  std::optional<qint64> _connectStartedAt;
  std::shared_ptr<const PlanStatus> planStatus;
  std::optional<qint64> _planStatusAt;
  std::optional<qint64> _planDataAt;
  std::optional<qint64> _planRecheckAt;
  std::shared_ptr<const PlanStatus> _planRecheckResult;
  std::optional<qint64> _aliveRefetchAt;
  bool _planFromCache = true;
  std::shared_ptr<const AirportSession> session;
  bool refreshingSub = false;
  bool planRechecking = false;
  bool _stopRequested = false;
  bool _lastPollConnected = false;
  bool busy = false;
  Timer *_tickTimer = nullptr;
  Timer *_aliveTimer = nullptr;
  bool _aliveInFlight = false;
  bool _linesRefetchOwed = false;
  std::optional<qint64> _lastAliveAt;
  bool _autoSelectTried = false;
  bool _disposed = false;
  MsgKind messageKind = MsgKind::none;
  QList<qint64> _downHistory;
  QList<qint64> _upHistory;
  std::optional<Future<>> _modeLoaded;
  bool _modeSetByUser = false;
  bool autoFastest = true;
  int _autoFastestGen = 0;
  bool autoReconnect = true;
  int _autoOffGen = 0;
  std::optional<qint64> _lastTickAt;
  int _autoAttempt = 0;
  Timer *_autoTimer = nullptr;  // armed while active
  bool _autoAttemptRunning = false;
  bool _dailyRefreshRunning = false;
  QString _subRefreshDay;
  std::optional<qint64> _dailyRetryAfter;
  int _dailyJitterMin = -1;
  std::optional<qint64> _lastRecoveryRefetchAt;
  std::optional<PinRef> _pickDuringLoad;
  std::optional<QString> _lostSelection;
  std::optional<Future<bool>> nodesLoad;
  bool _dropSeen = false;
  bool _dropUpConfirmed = false;
  bool _upAfterOwnStart = false;
  bool _stillTryingShown = false;
  bool _disconnectingWhileStarting = false;
  int _stopGen = 0;
  bool _wasConnected = false;
  bool userPicked = false;
  std::optional<Future<>> _speedTestRun;
  QList<CustomRule> _customRules;
  bool customRulesOn = false;
  std::optional<Future<>> _localStateLoad;
  std::optional<QString> _runNodesFp;
  QHash<QString, QString> _runTagKeys;
  std::optional<QString> _runRulesFp;
  std::optional<QString> _runSelName;
  std::optional<QString> _runSelKey;
  bool _runDirty = false;
  int _runSelGen = 0;
  bool _runNotedThisAttempt = false;
  bool _reconnecting = false;
  bool stoppedByUser = false;
  int userStopGen = 0;
  std::optional<Future<>> _clockCheck;
  int _entryStopGen = 0;
  bool _modeSyncAfterStart = false;
  int _modeSyncLeft = 0;
  int _modeSyncFails = 0;
  int _modeSyncGen = 0;
  bool _fromAutoReconnect = false;
  // A connect is on its way from its first step (busy comes later).
  bool _connectEntered = false;
  // That connect is an automatic attempt that has not sent its start yet.
  bool _connectAutoPreparing = false;
  // Raised when a user's connect takes an automatic attempt over.
  int _connectTakeovers = 0;
  // How the connect on its way ends, for a user's connect that takes it over.
  std::optional<Future<ConnectResult>> _connectOutcome;
  int _refreshListener = -1;
  // Start of the latest tick: the loop's pauses are judged from tick starts.
  std::optional<qint64> _lastTickStartAt;
  // What is read of `nodes` again and again (node_list_facts.h), for one list
  // object: a load works a new list's facts out off the event loop.
  mutable std::optional<QList<ProxyNode>> _factsFor;
  mutable std::shared_ptr<const NodeListFacts> _facts;

  // ---------------------------------------------------------------- internals
  void _emit();
  bool _autoPendingFlag() const;
  void _setMessageText(const QString &text);  // keeps the kind
  void _setMessageText(std::function<QString()> text);
  std::function<QString()> _messageSource;  // none: the message is fixed text
  void _clearAutoMessage();
  QCoro::Task<> tick();
  QCoro::Task<> _tickAndSample();
  QCoro::Task<> _applyStatus(QString next, bool gapped);
  QCoro::Task<> _readAutoReconnect();
  QCoro::Task<> _sendModeSync(int gen, QString sent);
  void _applySnapshot(const Json &snap);
  Future<> _startFuture(QCoro::Task<> task);
  static QCoro::Task<> _settle(QCoro::Task<> task, Promise<> promise);
  static QCoro::Task<> _ignoreErrors(QCoro::Task<> task);
  void _registerRefreshListener();
  void _unregisterRefreshListener();
  void _startAlive();
  QString _planBlockText(const PlanStatus &status) const;
  void _fixSelectedAfterLoad();
  QCoro::Task<std::optional<Json>> _backfillSession(QString token);
  void _retestBeforeSetMode();
  void _recordSpeedSample();
  QCoro::Task<> _fetchStats();
  QCoro::Task<> _loadMode();
  void _armModeSync();
  void _stopModeSync();
  QCoro::Task<> _modeSyncTick();
  QCoro::Task<> _prepareRuleSets();
  Future<> _ensureLocalState();
  QCoro::Task<> _loadLocalState();
  void _noteRunningConfig();
  void _noteRunningSelection(int index);
  void _persistRunning();
  bool _sameAccount() const;
  bool _runningUnknown() const;
  std::optional<QString> _runningTagForPick(int index);
  std::optional<QString> _uniqueRunningTagFor(const QString &key) const;
  QHash<QString, QString> _tagToConnKey();
  QString _effectiveRulesFp() const;
  bool _validIndex(int index) const { return index >= 0 && index < nodes.size(); }

  // node list
  QCoro::Task<bool> _loadNodesLocked(bool bustCache);
  QCoro::Task<RefreshOutcome> _refreshSubKeepingSelection(bool bustCache = false);
  std::optional<PinRef> _pinRefAt(int index) const;
  int _findPinned(const PinRef &pin) const;
  std::optional<QString> _repinAfterReplace(const std::optional<PinRef> &pin);
  void _tellSelectionLost(const QString &lostName);
  int _fallbackIndex() const;
  static bool _looksUnreachable(const QString &link);
  void _saveNodes(const QList<ProxyNode> &list);
  void _saveSelected(int index);
  QString _nodesFingerprint() const;
  const NodeListFacts &_listFacts() const;
  static std::shared_ptr<const NodeListFacts> _factsOf(const QList<ProxyNode> &list);
  // Off the event loop for a long list.
  static QCoro::Task<std::shared_ptr<const NodeListFacts>> _factsOffLoop(QList<ProxyNode> list);
  // What the round without a tunnel starts from: the settings handed to the
  // host and the inventory line; off the event loop for a long list.
  struct RoundSetup {
    QString config;
    QString inventory;
  };
  static QCoro::Task<RoundSetup> _roundSetupOffLoop(QList<ProxyNode> list, int selected, QString rulesetDir);
  // `nodes` becomes the stored list unless it is that list already; false
  // when the account changed meanwhile.
  QCoro::Task<bool> _takeStored(QList<ProxyNode> stored);
  // `nodes` becomes `list`, with its facts.
  void _takeList(QList<ProxyNode> list, std::shared_ptr<const NodeListFacts> facts);
  void _setPlanStatus(const AirportSession &s, bool fromCache, std::optional<qint64> dataAt = std::nullopt);
  void _onPlanRecovered();
  void _onSubscriptionRefreshed(const AirportSession &s);

  // heartbeat, daily refresh, launch pick
  QCoro::Task<> _loadNodesAndAutoSelect();
  QCoro::Task<> _readAutoFastest();
  QCoro::Task<> _maybeDailySubRefresh();
  QCoro::Task<> _maybeDailySubRefreshLocked(int minuteOfDay);
  void _startAliveTimer(bool immediate = true);
  QCoro::Task<std::optional<Json>> _aliveRequest(QString token);

  // connect
  QCoro::Task<ConnectResult> _connect(std::optional<int> entryStopGen, std::optional<int> entryAutoOffGen,
                                      bool fromAutoReconnect);
  QCoro::Task<std::shared_ptr<const PlanStatus>> _planBlockAfterRecheckInner();
  QCoro::Task<> _ensureClockMeasured();
  QCoro::Task<> _measureClock(Promise<> done);
  QCoro::Task<ConnectResult> _connectViaNative();
  void _logGeoNotice();
  QCoro::Task<> _reselectAfterStart(QString tag, int index, int selGen);
  QCoro::Task<> _reconnectWithFreshConfig(QString name);
  QCoro::Task<> _disconnect();
  void _dropUpdateReconnect();
  void _forgetRunningAttempt();

  // latency rounds
  QCoro::Task<> _speedTestOnce();
  QCoro::Task<> _urlTestViaHelper(int gen);
  QCoro::Task<> _urlTestViaLibrary(int gen);
  void _roundBegin();
  void _roundOffer(const QHash<QString, int> &map, int gen);
  void _roundApply(const QHash<QString, int> &map, int gen);
  void _setDelays(const QHash<QString, int> &map, int gen);
  void _roundVoid();
  void _roundSkip(const QSet<QString> &tags);
  void _scheduleRoundEmit();
  QCoro::Task<> _roundEnd(int gen);
  void _roundDispose();
  QHash<QString, int> _dropStaleRunningDelays(const QHash<QString, int> &map);

  // latency cache and machine changes
  void _persistLatencyCache();
  // What the cache is written from; `runningKeys` is empty unless the running
  // tunnel's machines may differ from the list's.
  struct LatencyCacheRows {
    QStringList tags;
    QHash<QString, int> delays;
    QHash<QString, QString> keys;
    QHash<QString, QString> runningKeys;
    QHash<QString, qint64> stamps;
    qint64 now = 0;
    std::optional<qint64> roundAt;
  };
  // Empty when no row has a result.
  static QString _latencyCacheText(const LatencyCacheRows &rows);
  static QCoro::Task<QString> _latencyCacheTextOffLoop(LatencyCacheRows rows);
  QCoro::Task<> _writeLatencyCache(LatencyCacheRows rows, Generation::Ticket write, qint64 epoch);
  Generation _latencyCacheWrites;
  QCoro::Task<bool> _restoreLatencyCacheOnce();
  void _dropDelaysOfReplacedMachines(const QHash<QString, QString> &old);
  void _dropDelaysOfChangedMachines();

  // latency diagnostics
  // "节点清单: …": the nodes per protocol, method and host; empty when it cannot be told.
  static QString _nodeInventoryLine(const QList<ProxyNode> &list);
  QCoro::Task<> _logSpeedTestSummary(qint64 elapsedMs);

  // single retests
  struct RetestSnap {
    int delaysGen = 0;
    QList<ProxyNode> nodes;
    std::optional<QString> runNodesFp;
    int runSelGen = 0;
    int selected = 0;
    QString status;
  };
  void _cancelRetests(const QString &reason);
  void _retestDispose();
  QCoro::Task<> _retestPump();
  QCoro::Task<std::optional<QString>> _retestRunOne(QString tag, int g);
  RetestSnap _retestSnap() const;
  bool _retestStillValid(const RetestSnap &snap, int g) const;
  QCoro::Task<RetestRecord> _retestMeasure(QString tag, int index, int g, Promise<> abort);
  QCoro::Task<RetestRecord> _retestViaRunning(QString tag, int index, Promise<> abort);
  QCoro::Task<RetestRecord> _retestViaLibrary(QString tag, int index, int g, Promise<> abort);

  // watchdog and auto-reconnect
  // `gapped`: the tick that saw it started more than 3 s after the one before.
  QCoro::Task<> _watchConnectAttempt(QString status, bool gapped);
  QCoro::Task<> _handleDrop(bool mine, bool seenConnected, bool gapped);
  QCoro::Task<> _reportConnectFailure(bool timedOut, bool gapped);
  void _scheduleAutoReconnect(const QString &reason, const QString &detail, std::optional<bool> gapped = std::nullopt);
  void _continueAutoReconnectChain(const QString &detail, const QString &reason);
  QCoro::Task<> _runAutoReconnectAttempt(int attempt, std::optional<qint64> busySince = std::nullopt);
  QCoro::Task<> _runAutoReconnectAttemptBody(int attempt, std::optional<qint64> busySince);
  void _awaitOwnLateTunnel(int attempt, std::optional<qint64> busySince, bool up);
  bool _autoAttemptSwitchedOff(const ConnectResult *result, int offGen);
  void _noteConnectedForAutoReconnect();
  void _armAutoTimer(Millis delay, std::function<void()> action);
  bool _tickGapped() const;

  // A wait tied to this controller.
  template <typename T>
  QCoro::Task<T> hold(QCoro::Task<T> task) {
    return held<T>(QPointer<QObject>(this), std::move(task));
  }
  template <typename T>
  static QCoro::Task<T> awaitFuture(Future<T> f) {
    if constexpr (std::is_void_v<T>) {
      co_await f;
    } else {
      co_return co_await f;
    }
  }

  static qint64 nowMs() { return Clock::current().wallMs(); }
  // The clock check asks public servers; tests answer it themselves.
  static void setClockMeasureForTesting(std::function<QCoro::Task<std::optional<qint64>>()> fn);

 Q_SIGNALS:
  void changed();

 private:
  std::function<void()> _autoAction;
};

}  // namespace quillon
