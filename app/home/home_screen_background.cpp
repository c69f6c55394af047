// The home screen's own work beside the user's actions, only with a panel: the
// update check, what an in-app update left for this start, the plan check and
// its reminder, the notices and the app's foreground changes.
#include "home_page.h"

#include "airport_api.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "services/vpn_bridge.h"

#include <QGuiApplication>

namespace quillon {

namespace {
constexpr Millis kUpdateCheckAfter{5000};
constexpr Millis kFirstPlanCheck{8000};
// Just longer than kPlanTriedMs: a retry after 47 seconds passes the 45-second limit in
// _checkPlanHealth, while a shorter delay would be turned away there.
constexpr Millis kPlanRetry{47000};
constexpr qint64 kPlanFreshMs = 300000;
constexpr qint64 kPlanTriedMs = 45000;
// Counts retries in a row; only a fresh answer sets the count back.
constexpr int kPlanRetries = 3;

qint64 nowMono() { return Clock::current().monotonicMs(); }
}  // namespace

void HomePage::startBackground() {
  // A second call would connect the signal twice and start the timers again.
  if (backgroundStarted_) return;
  backgroundStarted_ = true;
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &HomePage::onAppStateChanged);
  Timer::singleShot(kUpdateCheckAfter, this, [this] { runUpdateCheck(); });
  spawn(runLogged(QStringLiteral("更新后重连"), _afterInAppUpdate()));
  _planTimer = new Timer(this);
  _planTimer->setSingleShot(true);
  connect(_planTimer, &Timer::timeout, this,
          [this] { spawn(runLogged(QStringLiteral("套餐检查"), _checkPlanHealth())); });
  armPlanTimer(kFirstPlanCheck);
  spawn(ops_.loadNotices());
}

void HomePage::armPlanTimer(Millis delay) {
  _planTimer->stop();
  _planTimer->start(delay);
}

bool HomePage::planTimerArmed() const { return _planTimer != nullptr && _planTimer->isActive(); }

bool HomePage::_wantsReconnect() const { return _c && _c->connected() && !_c->stoppedByUser; }

void HomePage::runUpdateCheck() {
  const QPointer<HomePage> self(this);
  // Asked when the update check needs it and not now, so it reports the connection of that moment;
  // a page that is gone counts as no.
  InAppUpdate::ConnectedTest wants = [self] { return self && self->_wantsReconnect(); };
  spawn(ops_.updateCheck(this, config_, std::move(wants)));
}

void HomePage::onAppStateChanged(Qt::ApplicationState state) {
  if (!_c) return;
  if (state != Qt::ApplicationActive) {
    leftForeground_ = true;
    _c->pauseAlive();
    return;
  }
  _c->resumeAlive();
  // The window's first activation at launch is no return: the start's own
  // timers run those checks.
  if (!leftForeground_) return;
  leftForeground_ = false;
  runUpdateCheck();
  spawn(runLogged(QStringLiteral("套餐检查"), _checkPlanHealth()));
}

QCoro::Task<> HomePage::_checkPlanHealth() {
  if (!config_.airportMode() || _planChecking || !_c) co_return;
  // Monotonic time, so a changed system clock neither blocks nor hastens a check.
  const qint64 now = nowMono();
  if (_planOkAt && now - *_planOkAt < kPlanFreshMs) co_return;
  if (_planTriedAt && now - *_planTriedAt < kPlanTriedMs) co_return;
  _planChecking = true;
  // Noted before the wait, so failed attempts count toward the 45 seconds too.
  _planTriedAt = now;
  bool fresh = false;
  try {
    QCoro::Task<bool> refresh = ops_.refreshSubscriptionNow(_c, true);
    fresh = co_await tied(std::move(refresh));
  } catch (const Cancelled &) {
    // The page may be gone, so _planChecking is left alone.
    throw;
  } catch (...) {
    _planChecking = false;
    throw;
  }
  if (fresh) {
    _planOkAt = nowMono();
    _planRetries = 0;
    try {
      // _planChecking stays set while the reminder is open, so a return to the foreground cannot
      // start a second check behind it.
      co_await _showPlanAlertIfAny();
    } catch (const Cancelled &) {
      throw;
    } catch (...) {
      _planChecking = false;
      throw;
    }
    _planChecking = false;
    co_return;
  }
  DiagLog::add(QStringLiteral("套餐提醒: 这次没拉到新数据,不拿旧数据下结论"));
  // At most three retries follow a failed check, 47 seconds apart; after that the next return to
  // the foreground may try again.
  if (_planRetries < kPlanRetries) {
    ++_planRetries;
    armPlanTimer(kPlanRetry);
  }
  _planChecking = false;
}

QCoro::Task<> HomePage::_showPlanAlertIfAny() {
  if (!_c || !_c->planStatus || _c->planStatus->alert == PlanAlert::none) co_return;
  // A copy: the controller may replace its status while the dialog waits.
  const PlanStatus status = *_c->planStatus;
  QCoro::Task<bool> shown = ops_.maybeShowPlanAlert(this, onOpenPlans_, status);
  co_await tied(std::move(shown));
}

QCoro::Task<> HomePage::_afterInAppUpdate() {
  if (!_c) co_return;
  // Taken before the first wait, so a stop by the user at any time during the start prevents the
  // reconnect.
  const int stops0 = _c->userStopGen;
  QString version;
  try {
    const AppVersion v = co_await tied(VpnBridge::appVersion());
    version = v.name;
  } catch (const Cancelled &) {
    throw;
  } catch (const std::exception &) {
    // an unknown version only keeps the download folder as it is
  }
  QCoro::Task<bool> steps = ops_.launchSteps(version);
  const bool marker = co_await tied(std::move(steps));
  if (!marker) co_return;
  DiagLog::add(QStringLiteral("[更新] 升级前是连着的，线路就绪后自动重连"));
  // Looks for nodes once a second, for about a minute at most, then allows 3 more seconds before
  // the state is judged.
  for (int i = 0; i < 60; ++i) {
    if (!_c || !_c->nodes.isEmpty()) break;
    co_await sleepFor(Millis(1000), this);
  }
  co_await sleepFor(Millis(3000), this);
  VpnController *c = _c;
  // Everything is read anew after the waits: the user or another flow may have begun a connect by
  // now.
  if (c == nullptr || c->nodes.isEmpty() || c->status != host::vpn::state::disconnected || connectInProgress() ||
      c->reconnecting())
    co_return;
  if (c->userStopGen != stops0) {
    DiagLog::add(QStringLiteral("[更新] 等线路期间用户自己断开过，不自动重连"));
    co_return;
  }
  co_await _trayConnect();
}

QCoro::Task<> HomePage::_trayConnect() {
  // _toggle would take a live connection down, so it is only entered from the disconnected state.
  if (!_c || _c->status != host::vpn::state::disconnected || connectInProgress()) co_return;
  co_await _toggle();
}

}  // namespace quillon
