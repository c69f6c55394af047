// The home screen's flows: connect and disconnect, the node-list recovery,
// the subscription update with its reports and its disconnect-and-retry, the
// clock measure and the small dialogs. Every wait is tied to the page.
#include "home_page.h"

#include "airport_api.h"
#include "core/async.h"
#include "core/host_methods.h"
#include "custom_rules_sheet.h"
#include "diag_log.h"
#include "home/node_picker.h"
#include "home/retest_feedback.h"
#include "l10n/loc.h"
#include "net_client.h"
#include "services/vpn_bridge.h"
#include "ui/glass_dialog.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Runs a closer when the flow leaves its scope, also when it unwinds; the
// closer touches only its dialog.
struct OnExit {
  // May be empty; the destructor tests it before the call.
  std::function<void()> fn;
  explicit OnExit(std::function<void()> f) : fn(std::move(f)) {}
  // A copy would run the closer a second time, so copying is off.
  OnExit(const OnExit &) = delete;
  OnExit &operator=(const OnExit &) = delete;
  ~OnExit() {
    if (fn) fn();
  }
};

// Clears the controller's reconnecting flag on every way out of a retry; the
// controller may outlive the page (the shell's), or be gone with it.
struct ReconnectingOff {
  QPointer<VpnController> c;
  explicit ReconnectingOff(VpnController *controller) : c(controller) {}
  ReconnectingOff(const ReconnectingOff &) = delete;
  ReconnectingOff &operator=(const ReconnectingOff &) = delete;
  ~ReconnectingOff() {
    // The QPointer reads null once the controller is destroyed, so a late exit writes to nothing.
    if (c) c->setReconnecting(false);
  }
};

// A node load whose errors end the wait like a time-out does.
QCoro::Task<bool> quietly(QCoro::Task<bool> load) {
  // The task is a by-value parameter, so it lives in this coroutine's frame for the whole wait. A
  // throw becomes false, and the caller then judges by the controller's node list instead of by an
  // exception.
  try {
    co_return co_await std::move(load);
  } catch (...) {
    co_return false;
  }
}

// Lets a Task<bool> run where a Task<> is spawned; the by-value parameter keeps the task alive
// until it ends.
QCoro::Task<> dropResult(QCoro::Task<bool> task) { co_await std::move(task); }

// Without a session the answer is false: unknown ownership does not count as having no plan.
bool noPlan(const VpnController &c) { return c.session && planOwnership(*c.session) == PlanOwnership::none; }

}  // namespace

// ---------------------------------------------------------------- connect and disconnect

QCoro::Task<> HomePage::_toggle() {
  // The order of the tests decides what a tap means: a running disconnect only gets a message, a
  // live connection is taken down, a connect under way swallows the tap, and what is left starts a
  // connect.
  VpnController *c = _c;
  if (c == nullptr) co_return;
  if (c->status == host::vpn::state::disconnecting) {
    c->setMessage([] { return L()->homeDisconnectingWait(); });
    co_return;
  }
  // During a retry a tap can only stop a connection that is already up. Before that it gets a
  // message, so it cannot start a connect beside the retry's own.
  if (c->reconnecting()) {
    if (!c->connected()) {
      c->setMessage([] { return L()->homeSubReconnecting(); });
      co_return;
    }
    co_await tied(ops_.disconnect(c));
    co_return;
  }
  if (c->connected()) {
    co_await tied(ops_.disconnect(c));
    co_return;
  }
  // A connect already on its way (re-check, clock, local state) must not get a
  // second one queued behind it: the host would get a second start.
  if (connectInProgress()) co_return;
  // An automatic attempt still preparing becomes this tap's connect at once:
  // the controller re-checks the plan in it, and reports it as the user's.
  if (!c->autoAttemptPreparing()) {
    connectFlow_ = true;
    std::shared_ptr<const PlanStatus> blocked;
    try {
      blocked = co_await tied(ops_.planBlockAfterRecheck(c));
    } catch (const Cancelled &) {
      // Cancelled passes through without resetting the flag: the wait is tied to the page, so its
      // members may be gone by now.
      throw;
    } catch (...) {
      connectFlow_ = false;
      throw;
    }
    // Dropped before the dialogs below, so an open dialog does not count as a connect under way.
    connectFlow_ = false;
    if (!_c) co_return;
    if (blocked) {
      QCoro::Task<> shown = ops_.showBlocked(this, onOpenPlans_, *blocked);
      co_await tied(std::move(shown));
      co_return;
    }
    if (_c->nodes.isEmpty()) {
      co_await _recoverNoNodes();
      co_return;
    }
  }
  // Set again for the connect itself. _connectAndReport clears it as soon as the controller
  // answers; the resets below also cover a throw before the answer.
  connectFlow_ = true;
  try {
    co_await _connectAndReport();
  } catch (const Cancelled &) {
    throw;
  } catch (...) {
    connectFlow_ = false;
    throw;
  }
  connectFlow_ = false;
}

// Gives true only when the connect was started. The other results are shown to the user here as
// far as they carry something to show, so a caller adds no failure text of its own.
QCoro::Task<bool> HomePage::_connectAndReport(bool fromReconnect) {
  VpnController *c = _c;
  if (c == nullptr) co_return false;
  const ConnectResult r = co_await tied(ops_.connect(c));
  connectFlow_ = false;  // answered: the controller's own state tells from here on
  // The wait may have outlasted the controller, so the member is read again and the local c is not
  // used after it.
  if (!_c) co_return false;
  if (r.kind == ConnectResult::Kind::started) co_return true;
  if (r.kind == ConnectResult::Kind::failed) {
    const QString title = fromReconnect ? L()->homeSubReconnectFailedTitle() : L()->homeConnectFailedTitle();
    const QString body =
        fromReconnect ? L()->homeSubReconnectFailedBody(r.message) : connectFailedBodyFor(r.message, r.raw);
    QCoro::Task<> told = _tellUser(title, body);
    co_await std::move(told);
  } else if (r.kind == ConnectResult::Kind::planBlocked) {
    // A block without a status has nothing to show and ends silently with false.
    if (r.status) {
      QCoro::Task<> shown = ops_.showBlocked(this, onOpenPlans_, *r.status);
      co_await tied(std::move(shown));
    }
  } else if (r.kind == ConnectResult::Kind::noNodes) {
    // Must come before the recovery: that can lead back to _toggle, which answers a reconnecting
    // controller that is not connected with a message and returns, so the connect would never
    // start.
    if (fromReconnect) _c->setReconnecting(false);
    co_await _recoverNoNodes();
  }
  co_return false;
}

// ---------------------------------------------------------------- node-list recovery

QCoro::Task<> HomePage::_recoverNoNodes(bool thenConnect) {
  VpnController *c = _c;
  if (c == nullptr) co_return;
  // One load at a time: a second request only gets the hint, and the first one's dialogs follow
  // when it ends.
  if (_loadingNodes) {
    c->setMessage([] { return L()->homeLoadingServersHint(); });
    co_return;
  }
  _loadingNodes = true;
  // Without airport mode no load is tried; the flag is released before the dialog, so a later
  // attempt is not turned away as already loading.
  if (!config_.airportMode()) {
    _loadingNodes = false;
    c->setMessage([] { return L()->homeEnterSubUrlFirst(); });
    QCoro::Task<> told = _tellUser(L()->homeNoServersTitle(), L()->homeNoServersBody());
    co_await std::move(told);
    co_return;
  }
  {
    // The inner scope closes the busy dialog before the result dialog or the node sheet opens.
    const OnExit closeLoading(_showBusy(L()->homeLoadingServersTitle(), L()->homeLoadingServersHint()));
    QCoro::Task<bool> load = quietly(ops_.loadNodes(c));
    // Waits 45 seconds at most and ignores the result. What counts is whether the list has nodes
    // afterwards, so a list that was filled is used even if the load reported false.
    co_await withTimeout(std::move(load), Millis(45000), this);
  }
  _loadingNodes = false;
  c = _c;
  if (c == nullptr) co_return;
  if (!c->nodes.isEmpty()) {
    c->setMessage([n = c->nodes.size()] { return L()->homeGotServers(n); });
    // Goes through _toggle and not straight to the connect, so the state and plan checks run again
    // after the wait; the list now has nodes, so the check that led here passes.
    if (thenConnect) {
      co_await _toggle();
    } else {
      co_await _openNodeSheet();
    }
    co_return;
  }
  c->setMessage([] { return L()->homeNoServersAvailable(); });
  QString title = L()->homeLoadServersFailedTitle();
  QString body = L()->homeLoadServersFailedBody();
  // An empty list without a load error may simply mean that there is no plan, so this is settled
  // before the dialog's text is chosen.
  if (c->nodeError == NodeError::empty) {
    if (co_await _looksLikeNoPlan()) {
      QCoro::Task<> told = _tellNoPlan();
      co_await std::move(told);
      co_return;
    }
    title = L()->homeAccountNoServersTitle();
    body = L()->homeAccountNoServersBody();
  } else if (c->nodeError == NodeError::locked) {
    body = _c ? _c->lockedMessage() : QString();
  }
  QCoro::Task<> told = _tellUser(title, body);
  co_await std::move(told);
}

QCoro::Task<bool> HomePage::_looksLikeNoPlan() {
  VpnController *c = _c;
  // The session at hand must already say "no plan" before a refresh is worth the wait; otherwise
  // the answer is false at once.
  if (c == nullptr || !noPlan(*c)) co_return false;
  QCoro::Task<bool> refresh = ops_.refreshSubscriptionNow(c, false);
  // A time-out after 6 seconds gives no value, which counts as not fresh below.
  const std::optional<bool> fresh = co_await withTimeout(std::move(refresh), Millis(6000), this);
  if (!_c) co_return false;
  // Judged again on the refreshed session: a plan bought since the last load turns the answer to
  // false.
  if (fresh.value_or(false)) co_return noPlan(*_c);
  DiagLog::add(QStringLiteral("没套餐提示: 拉不到新数据,不下这个结论(改说那句含糊的)"));
  co_return false;
}

QCoro::Task<> HomePage::_tellNoPlan(std::optional<QString> body) {
  const bool store = static_cast<bool>(onOpenPlans_);
  // A text from the caller wins; otherwise the text depends on whether the dialog can offer the
  // way to the store.
  const QString text = body ? *body : (store ? L()->homeNoPlanBody() : L()->homeNoPlanBodyPlain());
  const QString title = L()->homeNoPlanTitle();
  const std::function<QWidget *(RouteHandle<bool>)> builder = [title, text, store](RouteHandle<bool> h) {
    QList<QWidget *> actions{new GlassDialogAction(L()->ok(), [h] { h.close(false); })};
    if (store) actions << new GlassDialogAction(L()->homeNoPlanGoStore(), [h] { h.close(true); }, {.primary = true});
    auto *dialog = new GlassDialog(title, GlassDialog::text(text), actions);
    dialog->setObjectName(QStringLiteral("homeNoPlanDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(this, track(builder));
  const std::optional<bool> go = co_await tied(std::move(shown));
  // A dialog that ends without a value counts as no. The callback is tested again because the page
  // stayed live while the dialog was open.
  if (go.value_or(false) && onOpenPlans_) onOpenPlans_();
}

// ---------------------------------------------------------------- subscription update

void HomePage::_updateSubFromHome() {
  if (!_c || _c->subUpdateBlocked() || subBusy()) return;
  // The home screen has no sheet to close before a reconnect, so the callback does nothing.
  spawn(runLogged(QStringLiteral("更新订阅"), _updateSubscription([] {})));
}

QCoro::Task<> HomePage::_updateSubscription(std::function<void()> beforeReconnect) {
  VpnController *c = _c;
  if (c == nullptr) co_return;
  // Read before the wait: the failure report must know whether the connection was up when the
  // update began, as that decides if a retry after a disconnect is offered.
  const bool wasUp = c->connected();
  const SubUpdateResult r = co_await tied(ops_.refreshSubscriptionNodes(c));
  c = _c;
  if (c == nullptr) co_return;
  if (r.kind == SubUpdateKind::updated || r.kind == SubUpdateKind::unchanged) {
    // Spawned and not awaited, so the report does not wait for the account data.
    spawn(dropResult(ops_.refreshSubscriptionNow(c, false)));
  }
  switch (r.kind) {
    case SubUpdateKind::updated: {
      QCoro::Task<> report = _afterSubUpdated(r);
      co_await std::move(report);
      break;
    }
    case SubUpdateKind::unchanged: {
      QCoro::Task<> told = _tellUser(L()->homeSubUnchangedTitle(), L()->homeSubUnchangedBody(r.count));
      co_await std::move(told);
      break;
    }
    case SubUpdateKind::failed: {
      QCoro::Task<> report = _reportSubFailed(r, wasUp, std::move(beforeReconnect));
      co_await std::move(report);
      break;
    }
    // Ends without a dialog.
    case SubUpdateKind::notAirport: break;
    case SubUpdateKind::busy: {
      QCoro::Task<> told = _tellUser(L()->homeSubBusyTitle(), L()->homeSubBusyBody());
      co_await std::move(told);
      break;
    }
  }
}

QCoro::Task<> HomePage::_afterSubUpdated(SubUpdateResult result) {
  VpnController *c = _c;
  if (c == nullptr) co_return;
  const std::optional<QString> lost = result.lostName;
  const QString now = result.nowName.value_or(QString());
  // While a connection is up or on its way and runs on another list, the new list only matters for
  // the next connect, so the texts say that and a single dialog is enough.
  if ((c->connected() || c->connectEntered() || c->busy) && c->runningListDiffers()) {
    if (!lost) {
      QCoro::Task<> told = _tellUser(L()->homeSubUpdatedTitle(), L()->homeSubUpdatedNextConnBody(result.count));
      co_await std::move(told);
    } else {
      QCoro::Task<> told = _tellUser(L()->homeSubNodeGoneTitle(), L()->homeSubNodeGoneConnectedBody(*lost, now));
      co_await std::move(told);
    }
    co_return;
  }
  QCoro::Task<> told = _tellUser(L()->homeSubUpdatedTitle(), L()->homeSubUpdatedBody(result.count));
  co_await std::move(told);
  // Comes after the first dialog is closed, since _tellUser waits for it; the two never lie on top
  // of each other.
  if (lost) {
    QCoro::Task<> told = _tellUser(L()->homeSubNodeGoneTitle(), L()->homeSubNodeGoneBody(*lost, now));
    co_await std::move(told);
  }
}

QCoro::Task<> HomePage::_reportSubFailed(SubUpdateResult result, bool wasUp, std::function<void()> beforeReconnect) {
  // The causes are tested from the most certain to the vaguest: a locked account gets its own
  // message, an empty list is looked into, and only then comes the general failure or the retry
  // offer.
  if (result.error == NodeError::locked) {
    const QString body = _c ? _c->lockedMessage() : QString();
    QCoro::Task<> told = _tellUser(L()->homeSubUpdateFailedTitle(), body);
    co_await std::move(told);
    co_return;
  }
  if (result.error == NodeError::empty) {
    // Without a connection the vague text is the last word, so the call always tells something and
    // gives true. With one, an unsure cause gives false and the retry offer below follows.
    if (co_await _sayNoPlanOrVague(!wasUp)) co_return;
  }
  if (wasUp) {
    QCoro::Task<std::optional<bool>> asked = _askUser(
        L()->homeSubUpdateFailedTitle(), L()->homeSubFailedWhileConnectedBody(), L()->homeSubRetryAfterDisconnect());
    const std::optional<bool> yes = co_await std::move(asked);
    // Only an explicit yes takes the connection down; a dismissed dialog leaves it as it is.
    if (yes.value_or(false)) {
      QCoro::Task<> retry = _subRetryAfterDisconnect(std::move(beforeReconnect));
      co_await std::move(retry);
    }
    co_return;
  }
  QCoro::Task<> told = _tellUser(L()->homeSubUpdateFailedTitle(), L()->homeSubUpdateFailedBody());
  co_await std::move(told);
}

QCoro::Task<HomePage::EmptyCause> HomePage::_whyEmpty() {
  VpnController *c = _c;
  if (c == nullptr || !c->session) co_return EmptyCause::unknown;
  QCoro::Task<bool> refresh = ops_.refreshSubscriptionNow(c, false);
  // Unlike _looksLikeNoPlan, this refreshes whatever the session said before, because it must also
  // tell an ended plan from an empty list.
  const std::optional<bool> fresh = co_await withTimeout(std::move(refresh), Millis(6000), this);
  c = _c;
  if (c == nullptr) co_return EmptyCause::unknown;
  if (!fresh.value_or(false)) {
    DiagLog::add(QStringLiteral("没套餐提示: 拉不到新数据,不下这个结论(改说那句含糊的)"));
    co_return EmptyCause::unknown;
  }
  // The order matters: no plan comes first, then an expired or used-up plan, and an empty list is
  // only blamed when the account surely has a plan. Whatever fits none of them stays unknown.
  if (noPlan(*c)) co_return EmptyCause::noPlan;
  const PlanAlert alert = c->planStatus ? c->planStatus->alert : PlanAlert::none;
  if (alert == PlanAlert::expired || alert == PlanAlert::trafficExhausted) co_return EmptyCause::planEnded;
  if (c->session && planOwnership(*c->session) == PlanOwnership::has) co_return EmptyCause::listEmpty;
  co_return EmptyCause::unknown;
}

QCoro::Task<bool> HomePage::_sayNoPlanOrVague(bool vagueIfUnsure) {
  // The result tells the caller to stop: true when the user has been told or the page has lost its
  // controller, false when the cause is unsure and the caller should go on with its own text.
  EmptyCause cause = EmptyCause::unknown;
  {
    const OnExit closeBusy(_showBusy(L()->homeSubUpdateFailedTitle(), L()->homeCheckingPlanHint()));
    cause = co_await _whyEmpty();
  }
  if (!_c) co_return true;
  if (cause == EmptyCause::noPlan) {
    std::optional<QString> body;
    // A list from before may still be on show, which needs its own wording; with no nodes
    // _tellNoPlan picks its usual text.
    if (!_c->nodes.isEmpty()) body = L()->homeSubNoPlanBody();
    QCoro::Task<> told = _tellNoPlan(body);
    co_await std::move(told);
    co_return true;
  }
  // An ended plan or an empty list is no matter of the network: say which.
  if (cause == EmptyCause::planEnded) {
    QCoro::Task<> told = _tellUser(L()->homeSubUpdateFailedTitle(), L()->homeSubNoPlanBody());
    co_await std::move(told);
    co_return true;
  }
  if (cause == EmptyCause::listEmpty) {
    QCoro::Task<> told = _tellUser(L()->homeAccountNoServersTitle(), L()->homeAccountNoServersBody());
    co_await std::move(told);
    co_return true;
  }
  if (vagueIfUnsure) {
    QCoro::Task<> told = _tellUser(L()->homeSubUpdateFailedTitle(), L()->homeSubUpdateFailedBody());
    co_await std::move(told);
    co_return true;
  }
  co_return false;
}

QCoro::Task<> HomePage::_subRetryAfterDisconnect(std::function<void()> beforeReconnect) {
  // Runs before the busy dialog opens: called from the node sheet, this closes the sheet, so the
  // dialogs appear over the page.
  if (beforeReconnect) beforeReconnect();
  VpnController *c = _c;
  if (c == nullptr) co_return;
  // Remembers the user's stop count. If the user stops during the pull or a dialog, the count
  // differs at the end and the retry does not connect against that wish.
  const int stops0 = c->userStopGen;
  QCoro::Task<bool> stopping =
      _disconnectForReconnect(L()->homeSubRetryTitle(), L()->homeSubRetryHint(), L()->homeSubUpdateFailedTitle());
  const bool down = co_await std::move(stopping);
  // A failed disconnect has already been told by _disconnectForReconnect.
  if (!down) co_return;
  // From here this flow owns the reconnecting flag: _disconnectForReconnect leaves it set when it
  // gives true, and each return below clears it through this guard.
  const ReconnectingOff clearAtEnd(_c);
  SubUpdateResult r;
  {
    const OnExit closeBusy(_showBusy(L()->homeUpdateSub(), L()->homeSubPullingHint()));
    r = co_await tied(ops_.refreshSubscriptionNodes(_c));
  }
  if (!_c) co_return;
  if (r.kind == SubUpdateKind::busy) {
    QCoro::Task<> told = _tellUser(L()->homeSubBusyTitle(), L()->homeSubBusyBody());
    co_await std::move(told);
    co_return;
  }
  if (r.kind == SubUpdateKind::failed) {
    if (r.error == NodeError::empty) {
      // The result is not needed: the flow ends here either way.
      co_await _sayNoPlanOrVague();
    } else {
      QCoro::Task<> told = _tellUser(L()->homeSubUpdateFailedTitle(), L()->homeSubStillFailedBody());
      co_await std::move(told);
    }
    co_return;
  }
  // Told before the connect, so the user knows which node is used now in place of the lost one.
  if (r.lostName) {
    QCoro::Task<> told =
        _tellUser(L()->homeSubNodeGoneTitle(), L()->homeSubNodeGoneBody(*r.lostName, r.nowName.value_or(QString())));
    co_await std::move(told);
  }
  // Tested after the last dialog and right before the connect, so a stop made while a dialog was
  // open still counts.
  if (!_c || _c->userStopGen != stops0) co_return;
  // The success text waits for the connect to start; a failure has been reported inside.
  if (co_await _connectAndReport(true)) {
    QCoro::Task<> told = _tellUser(L()->homeSubUpdatedTitle(), L()->homeSubUpdatedBody(r.count));
    co_await std::move(told);
  }
}

QCoro::Task<bool> HomePage::_disconnectForReconnect(QString busyTitle, QString busyHint, QString failTitle) {
  VpnController *c = _c;
  if (c == nullptr) co_return false;
  // On true the flag stays set for the caller to clear; a disconnect that fails or throws clears
  // it here.
  c->setReconnecting(true);
  // A cancelled wait may mean the page is gone, so the catch below uses this local pointer and not
  // the member.
  const QPointer<VpnController> guardC(c);
  bool down = false;
  try {
    // Lives only inside the try block, so the busy dialog is closed before the failure text
    // appears.
    const OnExit closeBusy(_showBusy(busyTitle, busyHint));
    down = co_await tied(ops_.disconnectAndConfirmDown(c));
  } catch (...) {
    if (guardC) guardC->setReconnecting(false);
    throw;
  }
  if (!_c) co_return false;
  if (down) co_return true;
  _c->setReconnecting(false);
  QCoro::Task<> told = _tellUser(failTitle, L()->homeSubNotDownBody());
  co_await std::move(told);
  co_return false;
}

// ---------------------------------------------------------------- clock

QCoro::Task<> HomePage::_remeasureClock() {
  const std::optional<qint64> skew = co_await tied(ops_.measureClock());
  if (!skew) {
    DiagLog::add(QStringLiteral("时钟: 公共授时没能给出可信结论,保持上次结论"));
    co_return;
  }
  // Recorded before the bridge is asked, so the measure is kept even when the correction cannot be
  // handed over.
  recordClockSkewFromCheck(*skew);
  // The offset is the opposite of the skew, in milliseconds: a clock 90 seconds slow has a skew of
  // -90 and gives 90000, which moves it forward.
  const qint64 ms = -*skew * 1000;
  const bool sent = co_await tied(VpnBridge::setClockOffsetMs(ms));
  if (sent) {
    DiagLog::add(QStringLiteral("时钟: 已把校正 ") + QString::number(ms) +
                 QStringLiteral("ms 下发给内核(正数=把慢了的钟往前补)"));
  } else {
    DiagLog::add(QStringLiteral("时钟: ⚠️ 原生层没接 setClockOffsetMs,校正 ") + QString::number(ms) +
                 QStringLiteral("ms 【没有】生效 —— 时间不准的机器上会整批连不上"));
  }
}

// ---------------------------------------------------------------- sheets

namespace {
QCoro::Task<> sheetUpdate(QPointer<HomePage> page, std::function<void()> close) {
  if (!page) co_return;
  // The sheet's closer travels as beforeReconnect, so the sheet stays open through a plain update
  // and closes only when a retry takes the connection down.
  QCoro::Task<> flow = HomePage::runLogged(QStringLiteral("更新订阅"), page->_updateSubscription(std::move(close)));
  co_await std::move(flow);
}
}  // namespace

QCoro::Task<> HomePage::_openNodeSheet() {
  if (ops_.openNodeSheet) {
    co_await tied(ops_.openNodeSheet(this));
    co_return;
  }
  VpnController *c = _c;
  if (c == nullptr) co_return;
  // Done before the inputs are built, so the sheet does not open with expired latencies.
  c->pruneExpiredLatency();
  std::function<QCoro::Task<>(std::function<void()>)> update;
  // Without airport mode update stays an empty function, and the sheet gets no update action.
  if (config_.airportMode()) {
    const QPointer<HomePage> self(this);
    // The lambda is no coroutine itself: it hands its values to sheetUpdate, whose frame keeps
    // them. A coroutine lambda would read its captures through the lambda object, which may be
    // gone after a suspension.
    update = [self](std::function<void()> close) { return sheetUpdate(self, std::move(close)); };
  }
  NodeSheetInputs inputs = nodeSheetInputsFor(this, c, latencyPortOf(c), update);
  QCoro::Task<> sheet = showNodeSheet(this, std::move(inputs), c);
  co_await tied(std::move(sheet));
}

QCoro::Task<> HomePage::_openRules() {
  if (ops_.openRules) {
    co_await tied(ops_.openRules(this));
    co_return;
  }
  if (!_c) co_return;
  co_await tied(showCustomRulesSheet(this, _c));
}

// ---------------------------------------------------------------- small dialogs

QCoro::Task<> HomePage::_tellUser(QString title, QString body) {
  // Captures by value, so the texts do not depend on this frame. The flow goes on only when the
  // dialog is closed, and how it was closed does not matter.
  const std::function<QWidget *(RouteHandle<bool>)> builder = [title, body](RouteHandle<bool> h) {
    auto *dialog = new GlassDialog(title, GlassDialog::text(body),
                                   {new GlassDialogAction(
                                       L()->ok(), [h] { h.close(true); }, ActionFlags{.primary = true})});
    dialog->setObjectName(QStringLiteral("homeTellDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(this, track(builder));
  co_await tied(std::move(shown));
}

QCoro::Task<std::optional<bool>> HomePage::_askUser(QString title, QString body, QString agree) {
  const std::function<QWidget *(RouteHandle<bool>)> builder = [title, body, agree](RouteHandle<bool> h) {
    // The plain button gives false and the agreeing one true; a dialog closed without either gives
    // no value, which callers treat as no.
    auto *dialog = new GlassDialog(title, GlassDialog::text(body),
                                   {new GlassDialogAction(L()->ok(), [h] { h.close(false); }),
                                    new GlassDialogAction(agree, [h] { h.close(true); }, {.primary = true})});
    dialog->setObjectName(QStringLiteral("homeAskDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(this, track(builder));
  co_return co_await tied(std::move(shown));
}

// The page's dialogs go with the page: their buttons would act on it.
std::function<QWidget *(RouteHandle<bool>)> HomePage::track(std::function<QWidget *(RouteHandle<bool>)> builder) {
  const QPointer<HomePage> self(this);
  return [self, builder](RouteHandle<bool> h) {
    if (self) {
      // Closed dialogs are dropped at each new one, so the list does not grow with the page's
      // life.
      self->dialogs_.removeIf([](const RouteHandle<bool> &d) { return !d.isActive(); });
      self->dialogs_.append(h);
    }
    return builder(h);
  };
}

std::function<void()> HomePage::_showBusy(const QString &title, const QString &hint) {
  const BusyDialog busy = BusyDialog::show(this, title, hint);
  // The closer holds its own copy of the handle; callers put it into an OnExit so that a throw
  // closes the dialog too.
  return [busy] { busy.close(); };
}

}  // namespace quillon
