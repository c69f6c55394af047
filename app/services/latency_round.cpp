// The controller's latency rounds, the latency cache with its expiry and
// machine changes, and the round's diagnostic lines.
#include "services/vpn_controller.h"

#include "core/host_methods.h"
#include "core/worker.h"
#include "diag_log.h"
#include "json_writer.h"
#include "kernel_config.h"
#include "l10n/loc.h"
#include "net/mieru_link.h"
#include "store.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <utility>

namespace quillon {

namespace {

namespace state = host::vpn::state;

void log(const QString &line) { DiagLog::add(line); }

// Minimum time in ms that a round keeps its pending marks on screen; earlier results are held back
// by _roundOffer, and _roundEnd waits out the remainder.
constexpr qint64 kMinDotsMs = 500;
// Upper bound on the delay of a coalesced emit: results landing within the same 80 ms share one
// notification.
constexpr Millis kEmitBeat{80};
constexpr Millis kPollGap{180};
// Counted from the last change in the number of results, not from the start of the round.
constexpr qint64 kHelperQuietStopMs = 15000;
// Cached results count as fresh from 30 minutes back to 1 minute ahead of the wall clock; the
// allowance ahead tolerates a clock that was set back slightly after the results were stamped.
constexpr qint64 kCacheBackMs = 30 * 60 * 1000;
constexpr qint64 kCacheAheadMs = 60 * 1000;
// Pruning starts once a result passes 30 minutes but then also takes those past 28, so a batch
// with slightly different stamps goes in one update instead of trickling away.
constexpr qint64 kPruneEarlyMs = 2 * 60 * 1000;

// Round ages, caps and elapsed times use the monotonic clock, which a change of the system time
// does not move. Stamps that must outlive the process use the wall clock below. The two must not
// be mixed in one subtraction.
qint64 mono() { return Clock::current().monotonicMs(); }
qint64 wall() { return Clock::current().wallMs(); }

QString seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1); }

// The parent owns the timer and is also the context of the connection, so fn, which captures the
// controller, cannot run after the controller is destroyed. Callers keep the plain pointer and
// reuse the timer.
Timer *singleShotTimer(QObject *parent, std::function<void()> fn) {
  auto *t = new Timer(parent);
  t->setSingleShot(true);
  QObject::connect(t, &Timer::timeout, parent, std::move(fn));
  return t;
}

// Saturates instead of wrapping, so an oversized number read from the cache stays a large delay
// and does not turn negative, which would read as a failure.
int clampInt(qint64 v) {
  return static_cast<int>(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString schemeOf(const QString &link) {
  const qsizetype i = link.indexOf(QStringLiteral("://"));
  return i < 0 ? QStringLiteral("?") : link.left(i);
}

}  // namespace

// ============================================================ public surface

qint64 VpnController::roundCapMs(qsizetype nodeCount) {
  const qint64 n = std::max<qint64>(nodeCount, 0);
  const qint64 s = std::clamp<qint64>((n + 3) / 4 * 13 + 30, 330, 3600);
  return s * 1000;
}

// Only an empty node list blocks a test. A round already under way does not, because speedTest
// then joins it.
std::optional<QString> VpnController::speedTestBlockedReason() const {
  if (nodes.isEmpty()) return L()->vpnSpeedTestNoNodesHint();
  return std::nullopt;
}

// The empty check comes first because nodeTags() need not be consulted outside a round. An index
// beyond the list, as after the list shrank, gives false.
bool VpnController::isLatencyPending(int index) {
  if (_round.pendingTags.isEmpty()) return false;
  const QStringList tags = nodeTags();
  if (index < 0 || index >= tags.size()) return false;
  return _round.pendingTags.contains(tags[index]);
}

// Gives 0 unless connected with a known running list, since without one there is nothing to
// compare the current list with.
int VpnController::linesNotInRunning() {
  if (status != state::connected || !_runNodesFp) return 0;
  return static_cast<int>(tagsNotInRunning(_runTagKeys, _tagToConnKey()).size());
}

QSet<QString> VpnController::tagsNotInRunning(const QHash<QString, QString> &running,
                                              const QHash<QString, QString> &current) {
  QSet<QString> runningKeys;
  runningKeys.reserve(running.size());
  for (auto it = running.cbegin(); it != running.cend(); ++it) runningKeys.insert(it.value());
  QSet<QString> out;
  for (auto it = current.cbegin(); it != current.cend(); ++it) {
    const auto r = running.constFind(it.key());
    const bool sameKey = r != running.cend() && r.value() == it.value();
    if (!sameKey && !runningKeys.contains(it.value())) out.insert(it.key());
  }
  return out;
}

QHash<QString, QString> VpnController::_tagToConnKey() { return _listFacts().tagToKey; }

// ============================================================ rounds

QCoro::Task<> VpnController::speedTest() {
  if (_speedTestRun) {
    log(QStringLiteral("测速: 已有一轮在跑,直接等它(不重开,免得把已测出的清空重来)"));
    co_await hold(awaitFuture(*_speedTestRun));
    co_return;
  }
  Promise<> shared;
  // Set before the first suspension, so a second call made while the round is waiting finds it and
  // joins.
  _speedTestRun = shared.future();
  // The controller may be destroyed while the round is suspended; members are touched afterwards
  // only if this pointer still holds. The promise is a local and can be resolved either way.
  QPointer<VpnController> alive(this);
  std::exception_ptr error;
  try {
    co_await _speedTestOnce();
  } catch (const Cancelled &) {
    // Waiters must be released even when the round is cancelled, or they would hang on the future.
    shared.setValue();
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared before the future resolves, so a waiter that resumes and calls speedTest() again
  // starts a new round instead of joining the finished one.
  if (alive) _speedTestRun.reset();
  shared.setValue();
  if (error) std::rethrow_exception(error);
}

// The body of a round: clear the old results, mark the tags as pending, measure through the helper
// when connected or through the library otherwise, then settle in _roundEnd. The final _emit comes
// after speedTesting is false, so listeners see the finished state.
QCoro::Task<> VpnController::_speedTestOnce() {
  _cancelRetests(QStringLiteral("整体测速开始"));
  // The generation the round belongs to. Code that drops results of replaced machines raises
  // _delaysGen, and every later step compares against this value to discard results measured for
  // the old list. It is read before the first suspension so that a change during the clock check
  // is noticed too.
  const int gen = _delaysGen;
  if (nodes.isEmpty()) {
    setMessage([] { return L()->vpnNoNodesYet(); });
    co_return;
  }
  // With delays emptied, _setDelays finds no earlier value to match, so stamps left from the last
  // round cannot make new results look old.
  delays = {};
  delaysAt.reset();
  speedTesting = true;
  _roundBegin();
  _emit();
  try {
    co_await hold(_ensureClockMeasured());
    if (connected()) {
      co_await _urlTestViaHelper(gen);
      // These lines have no route through the running connection, so the user is told that they
      // can be tested after the next connect.
      const int k = linesNotInRunning();
      if (k > 0) {
        log(QStringLiteral("测速(连接中): ") + QString::number(k) +
            QStringLiteral(" 条线路不在当前连接里,要下次连接后才能测"));
        setMessage([k] { return L()->vpnSpeedTestNextConn(k); });
      }
    } else {
      co_await _urlTestViaLibrary(gen);
    }
  } catch (const std::exception &) {
  }
  // Reached after a standard exception as well: the handler above swallows it so that the pending
  // marks are cleared and speedTesting is reset whatever the measurement did.
  co_await _roundEnd(gen);
  speedTesting = false;
  _emit();
}

// Starts a test in the connected helper and polls its result map until one of the stop conditions
// holds: the time cap, a changed list, a result for each awaited tag, the helper reporting the
// end, or 15 s without a new result. The reason is kept for the log line at the end.
QCoro::Task<> VpnController::_urlTestViaHelper(int gen) {
  // Tags the running connection does not contain can get no result here, so they leave the pending
  // set before it is copied into awaited. Otherwise the loop would wait for them until another
  // stop condition held.
  if (status == state::connected && _runNodesFp) _roundSkip(tagsNotInRunning(_runTagKeys, _tagToConnKey()));
  const QSet<QString> awaited = _round.pendingTags;
  const qint64 t0 = mono();
  co_await hold(VpnBridge::urlTestConnected());
  const qint64 cap = roundCapMs(nodeTags().size());
  // Starts at -1 so that even an empty first map counts as a change and restarts the quiet period.
  qsizetype count = -1;
  // Kept relative to t0, like the value it is compared with below; the quiet period is (mono() -
  // t0) - changedAt.
  qint64 changedAt = mono() - t0;
  QString reason;
  for (;;) {
    if (mono() - t0 >= cap) {
      reason = QStringLiteral("到上限了");
      break;
    }
    co_await sleepFor(kPollGap, this);
    if (_disposed) co_return;
    // Checked after the sleep because the list can change while this coroutine is suspended.
    if (gen != _delaysGen) {
      _roundVoid();
      reason = QStringLiteral("线路换过了");
      break;
    }
    QHash<QString, int> m;
    try {
      m = _dropStaleRunningDelays(co_await hold(VpnBridge::delays()));
    } catch (const std::exception &) {
      // One failed poll does not end the round; the next pass tries again, and the cap at the top
      // of the loop bounds the retries.
      continue;
    }
    _roundOffer(m, gen);
    if (m.size() != count) {
      count = m.size();
      changedAt = mono() - t0;
    }
    // The empty test matters: all_of over an empty set is true and would end the round at the
    // first poll.
    if (!awaited.isEmpty() &&
        std::all_of(awaited.cbegin(), awaited.cend(), [&m](const QString &t) { return m.contains(t); })) {
      reason = QStringLiteral("该测的都有结果了");
      break;
    }
    const std::optional<bool> testing = co_await hold(VpnBridge::helperUrlTesting());
    // An unknown state (no value) compares unequal to false, so the loop goes on polling and
    // leaves the decision to the other stop conditions.
    if (testing == false) {
      try {
        // Results may have arrived between the read above and the helper turning idle; one more
        // read collects them. If it fails, the earlier map stands.
        const QHash<QString, int> last = _dropStaleRunningDelays(co_await hold(VpnBridge::delays()));
        _roundOffer(last, gen);
        count = last.size();
      } catch (const std::exception &) {
      }
      reason = QStringLiteral("小助手说这一轮测完了");
      break;
    }
    if (mono() - t0 - changedAt >= kHelperQuietStopMs) {
      reason = QStringLiteral("15 秒没有新结果");
      break;
    }
  }
  log(QStringLiteral("测速(连接中): 拿到 ") + QString::number(std::max<qsizetype>(count, 0)) +
      QStringLiteral(" 个节点的延迟,耗时 ") + seconds(mono() - t0) + QStringLiteral("s,收工原因:") + reason);
}

// Builds the kernel document and the inventory line together. Lists of up to kNodesOnLoop nodes
// are handled on the event loop, longer ones off it. The work uses its own copies of the inputs
// and no controller member, so a list change meanwhile cannot disturb it.
QCoro::Task<VpnController::RoundSetup> VpnController::_roundSetupOffLoop(QList<ProxyNode> list, int selected,
                                                                         QString rulesetDir) {
  // Must be read before the list is moved into the lambda below.
  const bool here = list.size() <= kNodesOnLoop;
  return offLoopUnless(here, [list = std::move(list), selected, rulesetDir = std::move(rulesetDir)] {
    return RoundSetup{KernelConfig::buildMulti(list, selected, rulesetDir), _nodeInventoryLine(list)};
  });
}

// Measures by having the kernel library dial the lines directly, without the helper. Results are
// polled and offered until the library reports the end, the round is voided or the cap passes; a
// summary is logged unless the round was voided.
QCoro::Task<> VpnController::_urlTestViaLibrary(int gen) {
  const RoundSetup setupDone = co_await hold(_roundSetupOffLoop(nodes, selected, _rulesetDir));
  if (_disposed) co_return;
  const QString &doc = setupDone.config;
  const bool cellular = co_await hold(VpnBridge::isOnCellular());
  // Passed on before urlTestStart so that the setting is in place when the test begins.
  co_await hold(VpnBridge::setUrlTestOnCellular(cellular));
  const qint64 a = mono();
  log(QStringLiteral("测速: 当前网络=") + (cellular ? QStringLiteral("移动数据") : QStringLiteral("WiFi/有线")) +
      (connected() ? QStringLiteral("(已连接,照样直接拨各线路)") : QString()) +
      (config.speedTestMode.isEmpty() ? QStringLiteral("(方式=内核默认)")
                                      : QStringLiteral("(方式=") + config.speedTestMode + u')'));
  const qint64 b = mono();
  co_await hold(VpnBridge::urlTestStart(doc));
  log(QStringLiteral("测速: 内核起测耗时 ") + QString::number(mono() - b) + QStringLiteral("ms"));
  const QString setup = co_await hold(VpnBridge::urlTestSetup());
  log(QStringLiteral("测速设置: ") + setup);
  if (!setupDone.inventory.isEmpty()) log(setupDone.inventory);
  // Computed after the start call, so the time spent building the document and starting the kernel
  // does not shorten the measuring time.
  const qint64 deadline = mono() + roundCapMs(nodes.size());
  while (mono() < deadline) {
    co_await sleepFor(kPollGap, this);
    if (_disposed) co_return;
    _roundOffer(co_await hold(VpnBridge::urlTestResults()), gen);
    // _roundOffer sets this flag when the generation has moved on. Polling further would bring
    // results for a list that is gone.
    if (_round.voided) break;
    if (co_await hold(VpnBridge::urlTestDone())) {
      // The last results can land between the poll above and the done check, so they are read once
      // more before leaving.
      _roundOffer(co_await hold(VpnBridge::urlTestResults()), gen);
      break;
    }
  }
  if (_round.voided) {
    log(QStringLiteral("测速: 这一轮作废,提前收工(内核那一轮下次起测时顶掉)"));
  } else {
    co_await _logSpeedTestSummary(mono() - a);
  }
}

// Resets the state of a round and marks every current tag as pending. Timers and held results of
// an earlier round are dropped first, so that a late callback cannot apply old results to this
// one.
void VpnController::_roundBegin() {
  LatencyRoundState &r = _round;
  if (r.offerTimer) r.offerTimer->stop();
  if (r.emitTimer) r.emitTimer->stop();
  r.heldOffer.reset();
  r.voided = false;
  r.startedAt = mono();
  const QStringList tags = nodeTags();
  r.pendingTags = QSet<QString>(tags.cbegin(), tags.cend());
}

// Entry point for a polled result map. During the first 500 ms the map is held instead of shown,
// so the pending marks do not flash by. Example: a first map at 180 ms starts the timer with 320
// ms; another at 360 ms replaces the held map and leaves the timer alone; at 500 ms the newer one
// is applied.
void VpnController::_roundOffer(const QHash<QString, int> &map, int gen) {
  if (gen != _delaysGen) {
    _roundVoid();
    return;
  }
  LatencyRoundState &r = _round;
  // Without a round start the age counts as sufficient, and the map is applied at once.
  const qint64 age = r.startedAt ? mono() - *r.startedAt : kMinDotsMs;
  if (age >= kMinDotsMs) {
    // A newer map is about to be applied, so the held one must not follow it when the timer fires.
    r.heldOffer.reset();
    _roundApply(map, gen);
    return;
  }
  r.heldOffer = map;
  r.heldGen = gen;
  if (!r.offerTimer) {
    r.offerTimer = singleShotTimer(this, [this] {
      std::optional<QHash<QString, int>> held = std::move(_round.heldOffer);
      // Moving out of an optional leaves it engaged with a moved-from map, so it has to be reset
      // explicitly.
      _round.heldOffer.reset();
      if (held && !_disposed) _roundApply(*held, _round.heldGen);
    });
  }
  // A running timer is not restarted; frequent offers would otherwise keep pushing the first
  // display back.
  if (!r.offerTimer->isActive()) r.offerTimer->start(Millis(kMinDotsMs - age));
}

// Stores the map and removes the answered tags from the pending set, then schedules a
// notification. A map that changes neither is ignored, which keeps the steady polling from causing
// updates.
void VpnController::_roundApply(const QHash<QString, int> &map, int gen) {
  if (gen != _delaysGen) {
    _roundVoid();
    return;
  }
  LatencyRoundState &r = _round;
  const bool same = map == delays;
  // Becomes the number of tags still pending after this map. With 5 pending and 2 of them in the
  // map it ends at 3; failed results are entries too, so they count as answered.
  qsizetype left = r.pendingTags.size();
  if (left > 0) {
    for (auto it = map.cbegin(); it != map.cend(); ++it)
      if (r.pendingTags.contains(it.key())) --left;
  }
  if (same && left == r.pendingTags.size()) return;
  if (!same) _setDelays(map, gen);
  if (left != r.pendingTags.size()) {
    QSet<QString> next;
    next.reserve(left);
    for (const QString &t : std::as_const(r.pendingTags))
      if (!map.contains(t)) next.insert(t);
    r.pendingTags = std::move(next);
  }
  _scheduleRoundEmit();
}

// Replaces the results and stamps them with the wall clock. A tag whose value did not change keeps
// its earlier stamp, so repeated polls of the same number do not renew its 30 minutes: 85 stamped
// at 1000 and polled again at 1180 stays at 1000, while 90 would be stamped 1180.
void VpnController::_setDelays(const QHash<QString, int> &map, int gen) {
  if (gen != _delaysGen) {
    log(QStringLiteral("测速: 这一轮结果作废 —— 期间线路换过了"));
    return;
  }
  const qint64 now = wall();
  QHash<QString, qint64> stamps;
  stamps.reserve(map.size());
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    const auto old = delays.constFind(it.key());
    const auto stamp = _round.stampMs.constFind(it.key());
    const bool kept = old != delays.cend() && old.value() == it.value() && stamp != _round.stampMs.cend();
    stamps.insert(it.key(), kept ? stamp.value() : now);
  }
  _round.stampMs = std::move(stamps);
  delays = map;
  delaysAt = now;
}

// Ends the display of a round whose list was replaced: held results are discarded and the pending
// marks cleared. It may be called several times in a round; the voided flag keeps the log to one
// line and tells the library loop to stop.
void VpnController::_roundVoid() {
  LatencyRoundState &r = _round;
  if (r.offerTimer) r.offerTimer->stop();
  r.heldOffer.reset();
  if (!r.pendingTags.isEmpty()) {
    r.pendingTags.clear();
    _scheduleRoundEmit();
  }
  if (!r.voided) {
    r.voided = true;
    log(QStringLiteral("测速: 这一轮结果作废 —— 期间线路换过了"));
  }
}

void VpnController::_roundSkip(const QSet<QString> &tags) {
  if (_round.pendingTags.isEmpty() || tags.isEmpty()) return;
  _round.pendingTags.subtract(tags);
  _scheduleRoundEmit();
}

// Merges changes into one _emit. An active timer is left running, so a steady stream of results is
// shown at least about every 80 ms rather than postponed again and again.
void VpnController::_scheduleRoundEmit() {
  if (_disposed) return;
  LatencyRoundState &r = _round;
  if (!r.emitTimer) r.emitTimer = singleShotTimer(this, [this] { _emit(); });
  if (!r.emitTimer->isActive()) r.emitTimer->start(kEmitBeat);
}

// Settles the round: waits until the pending marks have been up for 500 ms, applies what is still
// held, clears the marks and saves the results if the list is still the same. The caller emits
// afterwards.
QCoro::Task<> VpnController::_roundEnd(int gen) {
  if (_round.startedAt) {
    const qint64 age = mono() - *_round.startedAt;
    if (age < kMinDotsMs) co_await sleepFor(Millis(kMinDotsMs - age), this);
  }
  LatencyRoundState &r = _round;
  if (r.offerTimer) r.offerTimer->stop();
  // The hold timer may not have fired yet although its time is up, so the held map is taken over
  // here. A very short round would lose its results otherwise.
  std::optional<QHash<QString, int>> held = std::move(r.heldOffer);
  r.heldOffer.reset();
  if (held) _roundApply(*held, r.heldGen);
  // Stopped after the apply above, which may just have started it; the final _emit of the caller
  // covers that change.
  if (r.emitTimer) r.emitTimer->stop();
  r.pendingTags.clear();
  r.startedAt.reset();
  if (gen == _delaysGen && !delays.isEmpty()) _persistLatencyCache();
}

void VpnController::_roundDispose() {
  if (_round.offerTimer) _round.offerTimer->stop();
  if (_round.emitTimer) _round.emitTimer->stop();
}

// Translates results keyed by the tags of the running connection to the tags of the current list.
// A result stays with its tag when both lists give that tag the same machine, and moves to a
// renamed tag when the machine is unambiguous. Without a connection or a known running list the
// map passes unchanged.
QHash<QString, int> VpnController::_dropStaleRunningDelays(const QHash<QString, int> &map) {
  if (status != state::connected || !_runNodesFp) return map;
  const QHash<QString, QString> current = _tagToConnKey();
  const QStringList tags = nodeTags();
  const std::optional<QString> sel =
      selected >= 0 && selected < tags.size() ? std::optional<QString>(tags[selected]) : std::nullopt;
  // The selected tag has a looser rule. Its result is kept when its running key is the key
  // selected for the connection and the protocol is unchanged, even if the rest of its current key
  // differs. If this check fails, the exact comparison below still applies.
  bool selOk = true;
  if (_runSelKey) {
    if (!sel) {
      selOk = false;
    } else {
      const QString cur = current.value(*sel);
      selOk = _runTagKeys.value(*sel) == *_runSelKey && protoOfConnKey(cur) == protoOfConnKey(*_runSelKey);
    }
  }
  QHash<QString, int> r;
  r.reserve(map.size());
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    const QString &t = it.key();
    if (sel && t == *sel && selOk) {
      r.insert(t, it.value());
      continue;
    }
    const auto run = _runTagKeys.constFind(t);
    const auto cur = current.constFind(t);
    if (run != _runTagKeys.cend() && cur != current.cend() && run.value() == cur.value()) r.insert(t, it.value());
  }
  // Results measured under another running tag of the same machine reach the
  // current tag; the reverse index is built once, not per tag.
  std::optional<QHash<QString, std::optional<QString>>> byKey;
  for (const QString &t : tags) {
    if (r.contains(t)) continue;
    const QString key = current.value(t);
    const auto run = _runTagKeys.constFind(t);
    // The machine is unchanged under this tag, so a missing result means that it has not been
    // measured yet. Borrowing one from another tag would be wrong.
    if (run != _runTagKeys.cend() && run.value() == key) continue;
    if (!byKey) {
      byKey.emplace();
      byKey->reserve(_runTagKeys.size());
      for (auto it = _runTagKeys.cbegin(); it != _runTagKeys.cend(); ++it) {
        auto found = byKey->find(it.value());
        if (found == byKey->end()) {
          byKey->insert(it.value(), it.key());
        } else {
          // Two running tags share this key, so neither can be preferred. The emptied entry stays
          // in the index as a mark, and the lookup below skips it.
          found->reset();
        }
      }
    }
    const auto u = byKey->constFind(key);
    if (u == byKey->cend() || !u.value()) continue;
    // Looked up in the incoming map, not in r: the old tag may no longer be in the list and so was
    // filtered out. With running {A: k1}, current {B: k1} and results {A: 85}, B receives 85.
    const auto v = map.constFind(*u.value());
    if (v != map.cend()) r.insert(t, v.value());
  }
  return r;
}

// ============================================================ cache, expiry, machine changes

QString VpnController::_machineFp(const QString &key) {
  return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

// Removes results older than 30 minutes from the display. It does nothing during a round, whose
// results are still changing. A result without a stamp has no known age and is kept.
void VpnController::pruneExpiredLatency() {
  if (speedTesting || !_round.pendingTags.isEmpty() || delays.isEmpty()) return;
  const qint64 cut30 = wall() - kCacheBackMs;
  const QHash<QString, qint64> &stamps = _round.stampMs;
  bool any = false;
  for (auto it = delays.cbegin(); it != delays.cend() && !any; ++it) {
    const auto s = stamps.constFind(it.key());
    any = s != stamps.cend() && s.value() < cut30;
  }
  if (!any) return;
  // Example: stamps 31, 29 and 10 minutes old. The first triggers the pruning, the second goes
  // with it because it is past 28 minutes, and the third stays. With 29 and 10 alone nothing would
  // happen.
  const qint64 cut28 = cut30 + kPruneEarlyMs;
  QHash<QString, int> kept;
  for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
    const auto s = stamps.constFind(it.key());
    if (s == stamps.cend() || s.value() >= cut28) kept.insert(it.key(), it.value());
  }
  const qsizetype dropped = delays.size() - kept.size();
  if (dropped == 0) return;
  log(QStringLiteral("测速: ") + QString::number(dropped) + QStringLiteral(" 条成绩超过 30 分钟,不再显示"));
  delays = std::move(kept);
  if (delays.isEmpty() || (delaysAt && *delaysAt < cut28)) delaysAt.reset();
  _emit();
}

// Copies the state into rows at this moment and writes it in the background, so later changes to
// the list or results do not mix into this write. Errors are ignored, since the cache is a
// convenience. Empty results leave the stored cache untouched.
void VpnController::_persistLatencyCache() {
  if (!_sameAccount() || delays.isEmpty()) return;
  LatencyCacheRows rows;
  rows.tags = nodeTags();
  rows.delays = delays;
  rows.keys = _tagToConnKey();
  // Filled only while connected, letting the writer recognise results that may belong to the
  // running machine rather than to the one now listed under the tag.
  if (status == state::connected && _runNodesFp) rows.runningKeys = _runTagKeys;
  rows.stamps = _round.stampMs;
  rows.now = wall();
  rows.roundAt = delaysAt;
  // Taking a new ticket makes earlier writes outdated, so a slow one finishing late gives way to
  // this one. The account epoch is likewise taken now, not when the text is ready.
  spawn(_ignoreErrors(_writeLatencyCache(std::move(rows), _latencyCacheWrites.advance(), _accountEpoch)));
}

QCoro::Task<QString> VpnController::_latencyCacheTextOffLoop(LatencyCacheRows rows) {
  // 20,000 rows with a digest each take more than a frame.
  const bool here = rows.tags.size() <= kNodesOnLoop;
  return offLoopUnless(here, [rows = std::move(rows)] { return _latencyCacheText(rows); });
}

QCoro::Task<> VpnController::_writeLatencyCache(LatencyCacheRows rows, Generation::Ticket write, qint64 epoch) {
  // Building the text may leave the event loop, so the ticket has to be compared after this wait.
  // Empty text means that no row qualified, and nothing is saved.
  QString text = co_await hold(_latencyCacheTextOffLoop(std::move(rows)));
  // A later write has the newer results.
  if (text.isEmpty() || !_latencyCacheWrites.isCurrent(write)) co_return;
  co_await Store::saveLatencyCache(std::move(text), epoch);
}

// Produces {"v":1,"roundAt":ms or null,"e":{tag:[delay, stamp, fingerprint]}}. The order within
// the array is what parseLatencyCache reads, so both must change together, along with the version
// number.
QString VpnController::_latencyCacheText(const LatencyCacheRows &rows) {
  // Written as it goes (a JSON object of 20,000 members is slow to build, its
  // members being looked up one by one), compact. List order keeps the text
  // stable from one write to the next; tags are unique.
  PrettyJsonWriter w(true);
  w.beginObject();
  w.key("v");
  w.value(1);
  w.key("roundAt");
  if (rows.roundAt) w.value(qint64(*rows.roundAt));
  else w.value(Json(nullptr));
  w.key("e");
  w.beginObject();
  int written = 0;
  for (const QString &t : rows.tags) {
    const auto v = rows.delays.constFind(t);
    if (v == rows.delays.cend()) continue;
    const auto key = rows.keys.constFind(t);
    if (key == rows.keys.cend()) continue;
    const auto run = rows.runningKeys.constFind(t);
    // The connection still runs another machine under this tag. The result may be that machine's,
    // so it must not be saved with the fingerprint of the new one.
    if (run != rows.runningKeys.cend() && run.value() != key.value()) continue;
    w.key(t);
    w.beginArray();
    w.value(qint64(v.value()));
    w.value(rows.stamps.value(t, rows.now));
    w.value(_machineFp(key.value()));
    w.endArray();
    ++written;
  }
  w.endObject();
  w.endObject();
  return written == 0 ? QString() : w.take();
}

// Reads the text back and keeps the rows that still apply: the tag is in the list, its fingerprint
// matches and its stamp lies within the accepted window. A broken document or another version
// gives none; a malformed row is skipped on its own, so a valid document may yield an empty
// result.
std::optional<VpnController::LatencyCache> VpnController::parseLatencyCache(const QString &text,
                                                                            const QHash<QString, QString> &fps,
                                                                            qint64 nowMs) {
  try {
    // Read without keeping the members' order (an ordered object of 20,000
    // members is slow to read): the results go into a hash anyway.
    const nlohmann::json doc = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_integer() || v->get<long long>() != 1) return std::nullopt;
    const auto e = doc.find("e");
    if (e == doc.end() || !e->is_object()) return std::nullopt;
    const qint64 from = nowMs - kCacheBackMs;
    const qint64 to = nowMs + kCacheAheadMs;
    LatencyCache out;
    for (auto it = e->begin(); it != e->end(); ++it) {
      const nlohmann::json &item = *it;
      if (!item.is_array() || item.size() < 3) continue;
      if (!item[0].is_number_integer() || !item[1].is_number_integer() || !item[2].is_string()) continue;
      const QString tag = QString::fromStdString(it.key());
      const auto fp = fps.constFind(tag);
      // A changed machine under the same name fails here, as does a tag that has left the list.
      if (fp == fps.cend() || QString::fromStdString(item[2].get<std::string>()) != fp.value()) continue;
      const qint64 at = item[1].get<qint64>();
      if (at < from || at > to) continue;
      const qint64 ms = item[0].get<qint64>();
      // Negative delays mean failure and are reduced to the single value -1.
      out.delays.insert(tag, ms < 0 ? -1 : clampInt(ms));
      out.stampMs.insert(tag, at);
    }
    const auto roundAt = doc.find("roundAt");
    if (!out.delays.isEmpty() && roundAt != doc.end() && roundAt->is_number_integer()) {
      const qint64 at = roundAt->get<qint64>();
      if (at >= from && at <= to) out.roundAt = at;
    }
    return out;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Loads the cache at most once per controller and reports whether results were taken over. It does
// not notify listeners itself; the return value lets the caller do so.
QCoro::Task<bool> VpnController::_restoreLatencyCacheOnce() {
  if (_round.restoreTried) co_return false;
  // Set before the read suspends, so a second call in the meantime does not load again. A failed
  // read is not repeated either.
  _round.restoreTried = true;
  QString text;
  try {
    text = co_await hold(Store::getLatencyCache());
  } catch (const std::exception &) {
    co_return false;
  }
  if (text.isEmpty()) co_return false;
  // Checked after the wait because a round may have begun or results may have arrived during the
  // read; those are newer than the cache.
  if (speedTesting || !_round.pendingTags.isEmpty() || !delays.isEmpty()) co_return false;
  QHash<QString, QString> fps;
  const QHash<QString, QString> keys = _tagToConnKey();
  for (auto it = keys.cbegin(); it != keys.cend(); ++it) fps.insert(it.key(), _machineFp(it.value()));
  const std::optional<LatencyCache> parsed = parseLatencyCache(text, fps, wall());
  if (!parsed || parsed->delays.isEmpty()) co_return false;
  delays = parsed->delays;
  _round.stampMs = parsed->stampMs;
  delaysAt = parsed->roundAt;
  log(QStringLiteral("测速: 读回上次的 ") + QString::number(delays.size()) +
      QStringLiteral(" 条成绩(30 分钟内、机器没换)"));
  co_return true;
}

// Takes the tag-to-key map from before a list change and drops results whose tag now stands for
// another machine or is gone. Tags that were not in the old map keep theirs. If lines were merely
// added, nothing changes and a running round stays valid.
void VpnController::_dropDelaysOfReplacedMachines(const QHash<QString, QString> &old) {
  if (old.isEmpty()) return;
  const QHash<QString, QString> now = _tagToConnKey();
  // Whether the tag stood for another machine before; counted over the old
  // list for the log, looked up for the results held (a few of many).
  const auto replaced = [&](QHash<QString, QString>::const_iterator was) {
    const auto n = now.constFind(was.key());
    return n == now.cend() || n.value() != was.value();
  };
  qsizetype changed = 0;
  for (auto it = old.cbegin(); it != old.cend(); ++it) changed += replaced(it) ? 1 : 0;
  if (changed == 0) return;
  QHash<QString, int> kept;
  for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
    const auto was = old.constFind(it.key());
    if (was == old.cend() || !replaced(was)) kept.insert(it.key(), it.value());
  }
  delays = std::move(kept);
  // Raised even when no held result was dropped: a round in progress may still be measuring the
  // replaced machines, and its later results have to be refused.
  ++_delaysGen;
  log(QStringLiteral("测速: ") + QString::number(changed) + QStringLiteral(" 条线路换了机器,那几条的旧成绩已作废"));
}

// Drops results of tags whose running machine differs from the one now listed. Tags unknown to the
// running connection keep theirs. The generation rises only if something was dropped.
void VpnController::_dropDelaysOfChangedMachines() {
  if (!_runNodesFp || delays.isEmpty()) return;
  const QHash<QString, QString> current = _tagToConnKey();
  QHash<QString, int> kept;
  for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
    const auto run = _runTagKeys.constFind(it.key());
    if (run == _runTagKeys.cend() || run.value() == current.value(it.key())) kept.insert(it.key(), it.value());
  }
  if (kept.size() == delays.size()) return;
  delays = std::move(kept);
  ++_delaysGen;
}

// ============================================================ diagnostics

QString VpnController::_reasonKey(const QString &text) {
  const qsizetype bar = text.indexOf(u'|');
  return bar < 0 ? text : text.left(bar);
}

// Explains the code and appends the remaining fields in brackets: "DIAL_TIMEOUT|a|b" becomes the
// text for DIAL_TIMEOUT followed by " [a b]".
QString VpnController::_whyText(const QString &text) {
  const QStringList parts = text.split(u'|');
  QString out = _whyBase(parts.first());
  if (parts.size() >= 2) out += QStringLiteral(" [") + parts.mid(1).join(u' ') + u']';
  return out;
}

// Looks for an exact code first, then for the numbered forms, and returns an unknown code
// unchanged so that it still shows in the log.
QString VpnController::_whyBase(const QString &code) {
  static const std::map<QString, QString> kTexts = {
      {QStringLiteral("DIAL_TIMEOUT"), QStringLiteral("连不上:节点没反应或太慢")},
      {QStringLiteral("DIAL_REFUSED"), QStringLiteral("连不上:节点主动拒绝(端口没开/服务挂了)")},
      {QStringLiteral("DIAL_UNREACHABLE"), QStringLiteral("连不上:网络不可达")},
      {QStringLiteral("DIAL_ERR"), QStringLiteral("连不上:协议握手出错(密码或加密方式可能不对)")},
      {QStringLiteral("TLS_HANDSHAKE_FAIL"),
       QStringLiteral("隧道通了,但节点那端连不上测速目标(谷歌)—— 中国大陆入口/中转节点常见,节点本身多半能用")},
      {QStringLiteral("HTTP_NON_2XX"), QStringLiteral("隧道通了,但测速目标被拦截/劫持了")},
      {QStringLiteral("READ_TIMEOUT_EOF"), QStringLiteral("隧道通了,但测速目标没回应(被静默丢弃)")},
      {QStringLiteral("READ_TIMEOUT"), QStringLiteral("隧道通了,但等到超时也没回应 —— 目标真的够不着")},
      {QStringLiteral("CONN_CLOSED"),
       QStringLiteral("隧道通了,但连接【当场被对端关掉】(不是超时!常见于服务器按 IP 限连,和节点好坏无关)")},
      {QStringLiteral("WRITE_ERR"), QStringLiteral("刚连上就断了")},
      {QStringLiteral("OK_RETRY"), QStringLiteral("★第一次失败,原样重测就通了 —— 是瞬时问题,不是节点不通")},
  };
  const auto known = kTexts.find(code);
  if (known != kTexts.end()) return known->second;
  static const QRegularExpression kHttp(QStringLiteral("^HTTP_(\\d+)$"));
  // "OK_T2:x" captures 2 as the target's number and x as the detail; the detail is optional, and
  // the option lets it contain line breaks.
  static const QRegularExpression kOkT(QStringLiteral("^OK_T(\\d+)(?::(.*))?$"),
                                       QRegularExpression::DotMatchesEverythingOption);
  if (const auto m = kHttp.match(code); m.hasMatch())
    return QStringLiteral("隧道通了,但目标回了 HTTP ") + m.captured(1) +
           QStringLiteral("(正常该是 204) —— 多半被劫持或被门户页拦了");
  if (const auto m = kOkT.match(code); m.hasMatch()) {
    const QString detail = m.captured(2).trimmed();
    return QStringLiteral("第 1 个测速目标不通,靠第 ") + m.captured(1) + QStringLiteral(" 个") +
           (detail.isEmpty() ? QString() : u'(' + detail + u')') + QStringLiteral("测通了");
  }
  return code;
}

// Short labels for the distribution line. The numbered OK_T codes are matched by prefix because
// their number and detail vary; unknown codes are returned as they are.
QString VpnController::_whyShort(const QString &code) {
  if (code == u"OK_RETRY") return QStringLiteral("重测才通");
  if (code.startsWith(u"OK_T")) return QStringLiteral("换目标才通");
  static const std::map<QString, QString> kLabels = {
      {QStringLiteral("CONN_CLOSED"), QStringLiteral("被对端掐断")},
      {QStringLiteral("READ_TIMEOUT"), QStringLiteral("目标无回应")},
      {QStringLiteral("READ_TIMEOUT_EOF"), QStringLiteral("目标无回应")},
      {QStringLiteral("TLS_HANDSHAKE_FAIL"), QStringLiteral("TLS握手失败")},
      {QStringLiteral("DIAL_TIMEOUT"), QStringLiteral("拨号超时")},
      {QStringLiteral("DIAL_REFUSED"), QStringLiteral("节点拒绝")},
      {QStringLiteral("DIAL_RESET"), QStringLiteral("拨号被掐断")},
      {QStringLiteral("DIAL_ERR"), QStringLiteral("协议握手错")},
  };
  const auto found = kLabels.find(_reasonKey(code));
  return found == kLabels.end() ? code : found->second;
}

QString VpnController::_serverOf(const QString &link) {
  try {
    if (MieruLink::isMieru(link)) {
      const QString s = MieruLink::serverOf(link);
      return s.isEmpty() ? QStringLiteral("?") : s;
    }
    const qsizetype scheme = link.indexOf(QStringLiteral("://"));
    QString rest = scheme < 0 ? link : link.mid(scheme + 3);
    // The fragment goes first, then the query, because a name or parameter may itself contain an @
    // and would mislead the search below.
    if (const qsizetype h = rest.indexOf(u'#'); h >= 0) rest.truncate(h);
    if (const qsizetype q = rest.indexOf(u'?'); q >= 0) rest.truncate(q);
    // The last @ is the separator, since the user information may contain one too.
    const qsizetype at = rest.lastIndexOf(u'@');
    if (at < 0) return QStringLiteral("?");
    const QString server = rest.mid(at + 1);
    return server.isEmpty() ? QStringLiteral("?") : server;
  } catch (const std::exception &) {
    return QStringLiteral("?");
  }
}

QString VpnController::_methodOf(const QString &link) {
  if (!link.startsWith(u"ss://")) return {};
  QString rest = link.mid(5);
  if (const qsizetype h = rest.indexOf(u'#'); h >= 0) rest.truncate(h);
  if (const qsizetype q = rest.indexOf(u'?'); q >= 0) rest.truncate(q);
  if (const qsizetype at = rest.lastIndexOf(u'@'); at > 0) rest.truncate(at);
  // No colon means that the text is still encoded. The URL-safe letters are mapped to the standard
  // ones and the stripped padding is restored before the strict decoding.
  if (!rest.contains(u':')) {
    QByteArray b64 = rest.toLatin1();
    b64.replace('-', '+').replace('_', '/');
    while (b64.size() % 4 != 0) b64.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    rest = QString::fromLatin1(*decoded);
  }
  const qsizetype colon = rest.indexOf(u':');
  return (colon < 0 ? rest : rest.left(colon)).trimmed();
}

// Counts the nodes by scheme, method and host. The first pass groups by server with its port, the
// second merges the ports of a host: nodes on h:1 and h:2 with the same scheme and method become
// one entry with ×2. On an error the line is empty, and the caller then logs nothing.
QString VpnController::_nodeInventoryLine(const QList<ProxyNode> &list) {
  try {
    std::map<QString, int> perServer;
    for (const ProxyNode &n : list) {
      const QString method = _methodOf(n.link);
      ++perServer[schemeOf(n.link) + u' ' + (method.isEmpty() ? QStringLiteral("-") : method) + QStringLiteral(" @ ") +
                  _serverOf(n.link)];
    }
    std::map<QString, int> perHost;  // sorted in plain text order
    for (const auto &[key, count] : perServer) {
      const qsizetype sep = key.indexOf(QStringLiteral(" @ "));
      QString host = QStringLiteral("?");
      if (sep >= 0) {
        host = key.mid(sep + 3);
        if (const qsizetype colon = host.indexOf(u':'); colon >= 0) host.truncate(colon);
      }
      perHost[(sep < 0 ? key : key.left(sep)) + QStringLiteral(" @ ") + host] += count;
    }
    QStringList parts;
    for (const auto &[key, count] : perHost) parts.append(key + QStringLiteral(" ×") + QString::number(count));
    return QStringLiteral("节点清单: ") + parts.join(QStringLiteral(" | "));
  } catch (const std::exception &) {
    return QString();
  }
}

// Logs the outcome of a library round: totals, how often each reason occurred, a hint if nearly
// everything failed in the handshake, and the single lines in three groups. Failures in here are
// swallowed, as diagnostics must not break the round.
QCoro::Task<> VpnController::_logSpeedTestSummary(qint64 elapsedMs) {
  try {
    const qsizetype n = nodes.size();
    // A round shorter than the hold still holds its results here.
    const QHash<QString, int> &shown = _round.heldOffer ? *_round.heldOffer : delays;
    qsizetype ok = 0;
    // Counted before the first suspension: shown refers to the live held map or delays, either of
    // which may be replaced while this coroutine waits. Entries below 0 are failures.
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
      if (it.value() >= 0) ++ok;
    log(QStringLiteral("测速小结: 共 ") + QString::number(n) + QStringLiteral(" 个,测出延迟 ") + QString::number(ok) +
        QStringLiteral(" 个,没结果 ") + QString::number(n - ok) + QStringLiteral(" 个,耗时 ") + seconds(elapsedMs) +
        u's');
    const QHash<QString, QString> reasons = co_await hold(VpnBridge::urlTestReasons());
    if (reasons.isEmpty()) co_return;
    // Tags in list order, so lines and first-seen ties do not follow hash order.
    const QStringList tags = nodeTags();
    QStringList order;
    order.reserve(reasons.size());
    QSet<QString> listed;
    for (const QString &t : tags) {
      if (reasons.contains(t)) {
        order.append(t);
        listed.insert(t);
      }
    }
    QStringList others;
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it)
      if (!listed.contains(it.key())) others.append(it.key());
    others.sort();
    order += others;

    QStringList codes;
    QHash<QString, int> counts;
    for (const QString &t : order) {
      QString code = _reasonKey(reasons.value(t));
      // Cuts the detail behind a colon, so "OK_T2:x" and "OK_T2:y" count as one code.
      if (const qsizetype colon = code.indexOf(u':'); colon >= 0) code.truncate(colon);
      if (!counts.contains(code)) codes.append(code);
      ++counts[code];
    }
    // Most frequent first; the stable sort keeps codes with equal counts in the order in which
    // they were first seen.
    std::stable_sort(codes.begin(), codes.end(),
                     [&counts](const QString &a, const QString &b) { return counts.value(a) > counts.value(b); });
    QStringList dist;
    for (const QString &c : codes) dist.append(_whyShort(c) + u'×' + QString::number(counts.value(c)));
    log(QStringLiteral("测速分布: ") + dist.join(QStringLiteral(", ")));

    qsizetype hs = 0;
    for (const QString &c : codes) {
      const QString key = _reasonKey(c);
      if (key == u"DIAL_ERR" || key == u"CONN_CLOSED" || key == u"TLS_HANDSHAKE_FAIL") hs += counts.value(c);
    }
    // The hint needs at least 5 nodes, no success and about nine tenths failing in the handshake.
    // The division rounds down: for 7 nodes 63 / 10 = 6 are enough. A shared cause is then
    // likelier than that many separate faults.
    if (n >= 5 && ok == 0 && hs >= (n * 9) / 10) {
      log(QStringLiteral("★全部 ") + QString::number(n) +
          QStringLiteral(" 条线路都挂在【握手】这一步 —— 最常见的两个原因:①设备时间不准 ②账号到期/被停用"));
    }

    QHash<QString, QString> desc;
    for (qsizetype i = 0; i < nodes.size() && i < tags.size(); ++i) {
      const QString &link = nodes.at(i).link;
      desc.insert(tags[i], schemeOf(link) + u' ' + _methodOf(link) + u' ' + _serverOf(link));
    }
    // Codes reported after the tunnel was up. Their lines are logged apart from the others,
    // because the node itself probably works.
    static const QSet<QString> kTunnelUp = {QStringLiteral("TLS_HANDSHAKE_FAIL"), QStringLiteral("HTTP_NON_2XX"),
                                            QStringLiteral("READ_TIMEOUT_EOF"),   QStringLiteral("READ_TIMEOUT"),
                                            QStringLiteral("CONN_CLOSED"),        QStringLiteral("WRITE_ERR")};
    QStringList groupR, groupU, groupT;
    for (const QString &t : order) {
      const QString reason = reasons.value(t);
      const QString line = t + u'[' + desc.value(t, QStringLiteral("?")) + QStringLiteral("] ") + _whyText(reason);
      if (reason == u"OK_RETRY" || reason.startsWith(u"OK_T")) {
        groupR.append(line);
      } else if (kTunnelUp.contains(_reasonKey(reason))) {
        groupT.append(line);
      } else {
        groupU.append(line);
      }
    }
    if (!groupR.isEmpty()) log(QStringLiteral("测速★重测/换目标才通的: ") + groupR.join(QStringLiteral(" | ")));
    if (!groupU.isEmpty()) log(QStringLiteral("测速失败(连不上节点): ") + groupU.join(QStringLiteral(" | ")));
    if (!groupT.isEmpty())
      log(QStringLiteral("测速失败(★但隧道是通的,节点多半能用): ") + groupT.join(QStringLiteral(" | ")));
  } catch (const std::exception &) {
  }
}

}  // namespace quillon
