/*
 * Turns the controller's latency calls into a LatencyPort of guarded closures and runs the test
 * flows over such a port. Each flow asks for a refusal reason first and stops with a dialog if
 * there is one. Otherwise it awaits the test and reports a result only if the asking widget is
 * still in an open route, since the wait can outlast it.
 */
#include "home/retest_feedback.h"

#include "home/home_cards.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/navigator.h"

#include <QWidget>

namespace quillon {

namespace {
// Coroutines of their own, so no closure has to outlive the call that made it.
QCoro::Task<> speedOn(QPointer<VpnController> c) {
  if (c) co_await c->speedTest();
}
QCoro::Task<std::optional<QString>> retestOn(QPointer<VpnController> c, int index) {
  if (!c) co_return std::nullopt;
  co_return co_await c->retestOne(index);
}
// The view is still shown where it was: it exists and the dialog or sheet it
// stands in has not been closed (a closed one stays a moment while it leaves).
bool mounted(const QPointer<QWidget> &view) {
  if (!view) return false;
  // The walk starts at the view itself, so a view that is an inactive route fails too; a view
  // under no route at all passes.
  for (const QWidget *w = view; w != nullptr; w = w->parentWidget())
    if (const auto *route = qobject_cast<const OverlayRoute *>(w); route != nullptr && !route->isActive()) return false;
  return true;
}
}  // namespace

// The closures hold a QPointer, so they may outlive the controller. With it gone, a speed test
// passes the reason check, ends at once and counts 0 missing lines, so the user sees nothing; a
// single retest stops at the hint below.
LatencyPort latencyPortOf(VpnController *controller) {
  QPointer<VpnController> c(controller);
  LatencyPort port;
  port.speedTestBlockedReason = [c]() -> std::optional<QString> {
    if (!c) return std::nullopt;
    return c->speedTestBlockedReason();
  };
  port.speedTest = [c] { return speedOn(c); };
  port.linesNotInRunning = [c] { return c ? c->linesNotInRunning() : 0; };
  port.retestBlockedReason = [c](int i) -> std::optional<QString> {
    if (!c) return L()->vpnSpeedTestNoNodesHint();
    return c->retestBlockedReason(i);
  };
  port.retestOne = [c](int i) { return retestOn(c, i); };
  port.isLatencyPending = [c](int i) { return c && c->isLatencyPending(i); };
  port.isRetesting = [c](int i) { return c && c->isRetesting(i); };
  return port;
}

QCoro::Task<> retestWithFeedback(QWidget *context, LatencyPort port, int index) {
  QPointer<QWidget> ctx(context);
  const QString title = L()->homeCannotTestNow();
  if (const std::optional<QString> blocked = port.retestBlockedReason(index)) {
    co_await showInfoDialog(context, title, *blocked);
    co_return;
  }
  const std::optional<QString> note = co_await port.retestOne(index);
  if (note && mounted(ctx)) co_await showInfoDialog(ctx, title, *note);
}

QCoro::Task<> retestWithFeedback(QWidget *context, VpnController *controller, int index) {
  co_await retestWithFeedback(context, latencyPortOf(controller), index);
}

QCoro::Task<> speedTestWithFeedback(QWidget *context, LatencyPort port) {
  QPointer<QWidget> ctx(context);
  if (const std::optional<QString> blocked = port.speedTestBlockedReason()) {
    const QString title = L()->homeCannotTestNow();
    if (ctx) co_await showInfoDialog(context, title, *blocked);
    co_return;
  }
  co_await port.speedTest();
  const int missing = port.linesNotInRunning();
  // A count of 0 ends silently; a count of 3 puts 3 into the body text.
  if (missing <= 0 || !mounted(ctx)) co_return;
  const QString title = L()->homeSpeedTestPartialTitle();
  const QString body = L()->vpnSpeedTestNextConn(missing);
  co_await showInfoDialog(ctx, title, body);
}

}  // namespace quillon
