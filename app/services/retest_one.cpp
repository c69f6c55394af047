// The controller's single retests: a queue measured one node at a time, on the
// running tunnel or through the kernel library with a one-node configuration.
#include "services/vpn_controller.h"

#include "core/host_methods.h"
#include "diag_log.h"
#include "kernel_config.h"
#include "l10n/loc.h"

#include <utility>

namespace quillon {

namespace {

namespace state = host::vpn::state;

void log(const QString &line) { DiagLog::add(line); }

// Shortest time a valid retest stays in progress: a probe that ends after 120 ms is held for
// another 380 ms before its result is shown.
constexpr qint64 kMinSpinMs = 500;
// How often a running retest is compared with its starting snapshot.
constexpr Millis kValidityCheck{200};
constexpr Millis kLibraryPoll{300};
// Counted from the moment urlTestStart has returned and tested before each poll.
constexpr qint64 kLibraryLimitMs = 50000;
// The host gives up on a probe after 60 s and answers; this limit only ends
// the wait on a host that never answers, so it lies a little beyond that.
constexpr Millis kRunningProbeLimit{65000};

const QString kPathRunning = QStringLiteral("macOS连接中·小助手单测");
const QString kPathLibrary = QStringLiteral("连接前·内核库");

// Monotonic time, so durations and deadlines are not disturbed when the wall clock is changed.
qint64 mono() { return Clock::current().monotonicMs(); }

// Has neither a number nor a note, so a cancelled retest tells the user nothing.
VpnController::RetestRecord cancelledRecord(const QString &path) {
  return {std::nullopt, std::nullopt, path, QStringLiteral("CANCELLED")};
}

// The probe's answer, or none once `abort` fires first.
QCoro::Task<std::optional<RetestReply>> probeOrAbort(QString tag, Promise<> abort) {
  Promise<std::optional<RetestReply>> outcome;
  Future<std::optional<RetestReply>> future = outcome.future();
  abort.onSettled([outcome] { outcome.setValue(std::nullopt); });
  // Tag and promise are parameters, not captures: parameters are moved into the coroutine frame,
  // while captures would die with this lambda object when probeOrAbort returns. The spawned probe
  // is not stopped by an abort here; _cancelRetests tells the host to drop it.
  auto probe = [](QString t, Promise<std::optional<RetestReply>> p) -> QCoro::Task<> {
    const RetestReply r = co_await VpnBridge::urlTestOne(t);
    p.setValue(r);
  };
  spawn(probe(std::move(tag), outcome));
  co_return co_await future;
}

// Waits `delay`, or less when `abort` fires first.
QCoro::Task<> waitOrAbort(Millis delay, Promise<> abort) {
  Promise<> done;
  Future<> future = done.future();
  abort.onSettled([done] { done.setValue(); });
  Clock *clock = &Clock::current();
  const Clock::TimerId timer = clock->callAfter(delay, nullptr, [done] { done.setValue(); });
  // Whichever side finishes, the timer is cancelled on the clock that issued its id. The liveness
  // test covers a clock that was destroyed during the wait.
  done.onSettled([clock, timer] {
    if (Clock::isAlive(clock)) clock->cancel(timer);
  });
  co_await future;
}

}  // namespace

// No value means the retest may run. The order of the tests decides which reason is shown when
// several apply.
std::optional<QString> VpnController::retestBlockedReason(int index) {
  const auto l = L();
  if (nodes.isEmpty() || !_validIndex(index)) return l->vpnSpeedTestNoNodesHint();
  if (speedTesting || _speedTestRun) return l->retestBusyAll();
  if (refreshingSub || nodesLoad || updatingSub) return l->retestBusySub();
  if (busy || _reconnecting || state::busy(status)) return l->retestWaitConn();
  // The tunnel is up with a known node set that lacks this node, so it cannot be probed until the
  // next connection. When no node set is known the test is passed over and _retestViaRunning sends
  // the node's own tag.
  if (status == state::connected && _runNodesFp && !_runningTagForPick(index)) return l->retestNextConn();
  return std::nullopt;
}

// Turns a reason code into the text for the user: silence for a cancel, and the general "no
// result" text for codes not listed.
std::optional<QString> VpnController::retestNoResultNote(const QString &reason) {
  const auto l = L();
  if (reason == u"CANCELLED") return std::nullopt;
  if (reason == u"UNSUPPORTED") return l->retestUnsupported();
  if (reason == u"NOT_FOUND") return l->retestNextConn();
  if (reason == u"SKIPPED") return l->retestNodeUnusable();
  return l->retestNoResult();
}

bool VpnController::isRetesting(int index) {
  if (!_retest.current && _retest.queue.isEmpty()) return false;
  const QStringList tags = nodeTags();
  if (index < 0 || index >= tags.size()) return false;
  // Matched by tag because the queue stores tags; positions may shift when the list changes.
  return _retest.current == tags[index] || _retest.queue.contains(tags[index]);
}

// Resolves to a note for the user. An empty answer covers a blocked request, a cancelled one and a
// measured one alike; the number itself is found in delays.
QCoro::Task<std::optional<QString>> VpnController::retestOne(int index) {
  if (retestBlockedReason(index)) co_return std::nullopt;
  const QString tag = nodeTags()[index];
  std::optional<Future<std::optional<QString>>> answer;
  // A second request for a tag that is waiting or running shares the first one's promise, so the
  // node is measured once and both callers get the same note.
  if (const auto it = _retest.waiters.constFind(tag); it != _retest.waiters.cend()) {
    answer = it->future();
  } else {
    Promise<std::optional<QString>> pending;
    answer = pending.future();
    _retest.waiters.insert(tag, pending);
    _retest.queue.append(tag);
    _emit();
    // A pump already at work will find the new tag in the queue; a second one would measure two
    // nodes at the same time.
    if (!_retest.pumping) spawn(_retestPump());
  }
  co_return co_await hold(awaitFuture(*answer));
}

QCoro::Task<> VpnController::_retestPump() {
  if (_retest.pumping) co_return;
  _retest.pumping = true;
  // After an exception the controller may be gone, so the outer handler touches the flag only if
  // this pointer still holds.
  QPointer<VpnController> alive(this);
  try {
    while (!_retest.queue.isEmpty() && !_disposed) {
      const QString tag = _retest.queue.takeFirst();
      _retest.current = tag;
      // _cancelRetests raises gen and answers the waiters itself. If the number differs
      // afterwards, a waiter under this tag belongs to a newer request and must be left for its
      // own turn.
      const int g = _retest.gen;
      std::optional<QString> note;
      try {
        note = co_await _retestRunOne(tag, g);
      } catch (const std::exception &e) {
        // One failing node ends with an empty note and the queue goes on; exceptions of other
        // types leave the pump.
        log(QStringLiteral("单条测速: 「") + tag + QStringLiteral("」出错 ") + QString::fromUtf8(e.what()));
        note.reset();
      }
      if (_retest.current == tag) _retest.current.reset();
      if (_retest.gen == g) {
        if (auto p = _retest.waiters.take(tag); !p.isSettled()) p.setValue(note);
      }
      if (!_disposed) _emit();
    }
  } catch (...) {
    if (alive) _retest.pumping = false;
    throw;
  }
  _retest.pumping = false;
}

VpnController::RetestSnap VpnController::_retestSnap() const {
  return {_delaysGen, nodes, _runNodesFp, _runSelGen, selected, status};
}

// A result counts only if nothing in the snapshot moved and no connection work has begun. The node
// list comes last because it is the longest comparison.
bool VpnController::_retestStillValid(const RetestSnap &snap, int g) const {
  return _retest.gen == g && !_disposed && status == snap.status && _runNodesFp == snap.runNodesFp &&
         selected == snap.selected && _runSelGen == snap.runSelGen && _delaysGen == snap.delaysGen && !busy &&
         !_reconnecting && nodes == snap.nodes;
}

QCoro::Task<std::optional<QString>> VpnController::_retestRunOne(QString tag, int g) {
  // The position is looked up again because the list may have changed while the tag was queued; -1
  // means the node has left it.
  const int i = static_cast<int>(nodeTags().indexOf(tag));
  const std::optional<QString> blocked =
      i < 0 ? std::optional<QString>(QStringLiteral("已不在列表里")) : retestBlockedReason(i);
  if (blocked) {
    // One entry that cannot run takes the rest of the queue with it, and this also answers its own
    // waiter.
    _cancelRetests(QStringLiteral("排队的「") + tag + QStringLiteral("」轮到时已经不能测(") + *blocked + u')');
    co_return std::nullopt;
  }
  const RetestSnap snap = _retestSnap();
  Promise<> abort;
  _retest.abort = abort;
  // Lets this run recognise its own abort promise later and leave alone one set by a later run.
  const int abortSeq = ++_retest.abortSeq;
  const qint64 started = mono();
  auto *check = new Timer(this);
  QObject::connect(check, &Timer::timeout, this, [this, snap, g] {
    // The gen test comes first so that a tick after a cancel cannot cancel requests queued since
    // then.
    if (_retest.gen == g && !_retestStillValid(snap, g))
      _cancelRetests(QStringLiteral("测的过程中线路 / 连接状态变了"));
  });
  check->start(kValidityCheck);
  // Stops the check on every way out, a failure included.
  struct StopCheck {
    QPointer<Timer> timer;
    ~StopCheck() {
      if (!timer) return;
      timer->stop();
      timer->deleteLater();
    }
  } stopCheck{check};

  co_await hold(_ensureClockMeasured());
  RetestRecord record;
  // The await above gave up control, so the snapshot is tested again before any probe starts.
  if (_retestStillValid(snap, g)) {
    record = co_await _retestMeasure(tag, i, g, abort);
  } else {
    record = cancelledRecord(QStringLiteral("-"));
  }
  if (_retest.abortSeq == abortSeq) _retest.abort.reset();
  _retest.runningProbe = false;
  if (_retestStillValid(snap, g)) {
    const qint64 left = started + kMinSpinMs - mono();
    if (left > 0) co_await sleepFor(Millis(left), this);
  }
  // From here to the return nothing suspends, so the validity test below still holds while delays
  // and stamps are written.
  check->stop();
  const qint64 took = mono() - started;
  if (_retestStillValid(snap, g)) {
    const QString tail =
        QStringLiteral(" 走=") + record.path + QStringLiteral(" 耗时 ") + QString::number(took) + QStringLiteral("ms");
    // Without a measurement the old number and its stamp stay as they are; only the note goes
    // back.
    if (!record.ms) {
      log(QStringLiteral("单条测速: 「") + tag + QStringLiteral("」没有结果 reason=") + record.reason + tail);
    } else {
      // A timeout is a result too: -1 is stored and stamped like any delay.
      QHash<QString, int> next = delays;
      next.insert(tag, *record.ms);
      delays = std::move(next);
      QHash<QString, qint64> stamps = _round.stampMs;
      stamps.insert(tag, Clock::current().wallMs());
      _round.stampMs = std::move(stamps);
      _persistLatencyCache();
      log(QStringLiteral("单条测速: 「") + tag + QStringLiteral("」→ ") +
          (*record.ms < 0 ? QStringLiteral("超时") : QString::number(*record.ms) + QStringLiteral("ms")) +
          (record.reason.isEmpty() ? QString() : QStringLiteral(" reason=") + record.reason) + tail);
    }
    co_return std::move(record.note);
  }
  // If gen is unchanged, this run is the first to notice the change and must cancel the rest
  // itself; otherwise that has already happened.
  if (_retest.gen == g) _cancelRetests(QStringLiteral("「") + tag + QStringLiteral("」测完时线路 / 连接状态已经变了"));
  log(QStringLiteral("单条测速: 「") + tag +
      QStringLiteral("」作废(期间整体测速开了 / 线路或连接状态变了),恢复原数字"));
  co_return std::nullopt;
}

QCoro::Task<VpnController::RetestRecord> VpnController::_retestMeasure(QString tag, int index, int g, Promise<> abort) {
  if (status == state::connected) co_return co_await _retestViaRunning(tag, index, abort);
  co_return co_await _retestViaLibrary(tag, index, g, abort);
}

QCoro::Task<VpnController::RetestRecord> VpnController::_retestViaRunning(QString tag, int index, Promise<> abort) {
  // The running tunnel may know the node under another tag than the current list does, so its own
  // tag is preferred.
  const std::optional<QString> probeTag = _runNodesFp ? _runningTagForPick(index) : std::nullopt;
  // Tells _cancelRetests that the host has a probe to drop as well.
  _retest.runningProbe = true;
  const QString sent = probeTag.value_or(tag);
  // Two layers of optional: an empty outer one means the time limit passed, an empty inner one
  // means abort fired.
  const std::optional<std::optional<RetestReply>> raced =
      co_await withTimeout(probeOrAbort(sent, abort), kRunningProbeLimit, this);
  if (!raced) {
    // The host never answered: let it drop the probe, end the wait here.
    log(QStringLiteral("单条测速: 「") + tag + QStringLiteral("」小助手 ") +
        QString::number(kRunningProbeLimit.count() / 1000) + QStringLiteral(" 秒没回话,不等了"));
    spawn(VpnBridge::urlTestOneCancel());
    co_return RetestRecord{std::nullopt, L()->retestNoResult(), kPathRunning, QStringLiteral("APP_TIMEOUT")};
  }
  const RetestReply reply = raced->value_or(RetestReply{-1, QStringLiteral("CANCELLED")});
  if (reply.noResult()) {
    std::optional<QString> note;
    bool unusable = false;
    // The running set lists the node, yet its tag was not found. If the tunnel is this app's own,
    // the node is reported as unusable; if not, the NOT_FOUND text about the next connection
    // stands.
    if (reply.reason == u"NOT_FOUND" && _runNodesFp && _runningTagForPick(index))
      unusable = co_await hold(VpnBridge::runningTunnelIsMine());
    note = unusable ? std::optional<QString>(L()->retestNodeUnusable()) : retestNoResultNote(reply.reason);
    co_return RetestRecord{std::nullopt, note, kPathRunning, reply.reason};
  }
  co_return RetestRecord{reply.delay < 0 ? -1 : reply.delay, std::nullopt, kPathRunning, reply.reason};
}

// Starts the library on a one-node configuration and polls it until it is done. Control is given
// up at every await, so gone() is asked again before going on to the next stage.
QCoro::Task<VpnController::RetestRecord> VpnController::_retestViaLibrary(QString tag, int index, int g,
                                                                          Promise<> abort) {
  const std::optional<QString> doc = buildUrlTestOneConfig(nodes, index, _rulesetDir);
  if (!doc) co_return RetestRecord{std::nullopt, L()->retestNoResult(), kPathLibrary, QStringLiteral("NO_CONFIG")};
  const bool cellular = co_await hold(VpnBridge::isOnCellular());
  co_await hold(VpnBridge::setUrlTestOnCellular(cellular));
  auto gone = [this, g] { return _retest.gen != g || _disposed; };
  // Asked before urlTestStart so that a cancelled retest never starts the library.
  if (gone()) co_return cancelledRecord(kPathLibrary);
  co_await hold(VpnBridge::urlTestStart(*doc));
  const qint64 deadline = mono() + kLibraryLimitMs;
  for (;;) {
    if (mono() >= deadline)
      co_return RetestRecord{std::nullopt, L()->retestNoResult(), kPathLibrary, QStringLiteral("APP_TIMEOUT")};
    // An abort cuts the pause short, and the test that follows then leaves at once instead of
    // after the full 300 ms.
    co_await hold(waitOrAbort(kLibraryPoll, abort));
    if (gone()) co_return cancelledRecord(kPathLibrary);
    const bool done = co_await hold(VpnBridge::urlTestDone());
    if (gone()) co_return cancelledRecord(kPathLibrary);
    if (done) break;
  }
  const QHash<QString, int> results = co_await hold(VpnBridge::urlTestResults());
  const QHash<QString, QString> reasons = co_await hold(VpnBridge::urlTestReasons());
  if (gone()) co_return cancelledRecord(kPathLibrary);
  const auto r = results.constFind(tag);
  // A skipped node was not measured, so it must not fall through and be recorded as a timeout.
  if (r == results.cend() && reasons.value(tag) == u"SKIPPED")
    co_return RetestRecord{std::nullopt, L()->retestNodeUnusable(), kPathLibrary, QStringLiteral("SKIPPED")};
  // A result of 87 gives 87 with no reason; -5 or a missing entry gives -1 together with the
  // library's reason, if it has one.
  const int ms = r != results.cend() && r.value() >= 0 ? r.value() : -1;
  co_return RetestRecord{ms, std::nullopt, kPathLibrary, ms >= 0 ? QString() : reasons.value(tag)};
}

// Drops the running retest and the whole queue, and answers each open waiter with no note. When
// nothing is pending it returns without a notice.
void VpnController::_cancelRetests(const QString &note) {
  RetestState &r = _retest;
  if (!r.current && r.queue.isEmpty() && r.waiters.isEmpty()) return;
  // Raised before anything is completed, so code resumed by the steps below already sees itself as
  // cancelled.
  ++r.gen;
  // Counted before clearing: two queued and one running are logged as 3.
  const qsizetype n = r.queue.size() + (r.current ? 1 : 0);
  r.queue.clear();
  r.current.reset();
  // Completing abort resumes the measurement at once, which clears the flag.
  const bool probing = r.runningProbe;
  if (r.abort && !r.abort->isSettled()) r.abort->setValue();
  if (probing) spawn(VpnBridge::urlTestOneCancel());
  // Moved out before answering, because a resumed caller may ask for a new retest at once and
  // insert into the member map during this loop.
  const QHash<QString, Promise<std::optional<QString>>> waiters = std::move(r.waiters);
  r.waiters.clear();
  for (const auto &p : waiters)
    if (!p.isSettled()) p.setValue(std::nullopt);
  if (n > 0) log(QStringLiteral("单条测速: 作废 ") + QString::number(n) + QStringLiteral(" 条 —— ") + note);
  _emit();
}

// Answers the waiters as well, so no caller is left waiting on a controller that is going away.
void VpnController::_retestDispose() { _cancelRetests(QStringLiteral("控制器销毁")); }

// A mode switch changes which traffic goes through the tunnel, not how a probe
// reaches its node, so a retest measured across it stays valid.
void VpnController::_retestBeforeSetMode() {}

// Reduces the full configuration to the node at index. With outbounds a, b, c and index 1, only b
// stays, and each group lists b alone with b as its default. Any unexpected shape gives no value.
std::optional<QString> VpnController::buildUrlTestOneConfig(const QList<ProxyNode> &list, int index,
                                                            const QString &rulesetDir) {
  if (index < 0 || index >= list.size()) return std::nullopt;
  try {
    const QString tag = KernelConfig::tagsFor(list)[index];
    // With these arguments bad JSON gives a discarded value instead of an exception. The catch
    // below still covers other failures, such as dump meeting invalid UTF-8.
    Json doc = Json::parse(KernelConfig::buildMulti(list, index, rulesetDir).toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto outbounds = doc.find("outbounds");
    if (outbounds == doc.end() || !outbounds->is_array()) return std::nullopt;
    const std::string name = tag.toStdString();
    Json match;
    int found = 0;
    for (const Json &o : *outbounds) {
      // The type is tested before get, which throws when the name is not a string.
      if (o.is_object() && o.contains("name") && o["name"].is_string() && o["name"].get<std::string>() == name) {
        match = o;
        ++found;
      }
    }
    // None means the node did not make it into the configuration; several would leave it unclear
    // which one was measured.
    if (found != 1) return std::nullopt;
    *outbounds = Json::array({match});
    // The groups still name the outbounds just removed, so they are pointed at the one that is
    // left.
    if (const auto groups = doc.find("groups"); groups != doc.end() && groups->is_array()) {
      for (Json &g : *groups) {
        if (!g.is_object()) continue;
        g["outbounds"] = Json::array({name});
        g["default"] = name;
      }
    }
    return QString::fromStdString(doc.dump());
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

}  // namespace quillon
