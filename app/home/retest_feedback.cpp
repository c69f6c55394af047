#include "home/retest_feedback.h"

#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/glass_dialog.h"

#include <QWidget>

namespace quillon {

namespace {

// The controller's latency members arrive with the latency work; until a
// build has them, the screens get the answers an idle controller would give.
template <typename C>
std::optional<QString> speedBlocked(C &c) {
  if constexpr (requires { c.speedTestBlockedReason(); }) {
    return c.speedTestBlockedReason();
  } else {
    if (c.nodes.isEmpty()) return L()->vpnSpeedTestNoNodesHint();
    return std::nullopt;
  }
}

template <typename C>
QCoro::Task<> speedRun(QPointer<C> c) {
  if constexpr (requires { c->speedTest(); }) {
    if (c) co_await c->speedTest();
  } else {
    co_return;
  }
}

template <typename C>
int linesMissing(C &c) {
  if constexpr (requires { c.linesNotInRunning(); }) {
    return c.linesNotInRunning();
  } else {
    return 0;
  }
}

template <typename C>
std::optional<QString> retestBlocked(C &c, int index) {
  if constexpr (requires { c.retestBlockedReason(index); }) {
    return c.retestBlockedReason(index);
  } else {
    if (index < 0 || index >= c.nodes.size()) return L()->vpnSpeedTestNoNodesHint();
    return std::nullopt;
  }
}

template <typename C>
QCoro::Task<std::optional<QString>> retestRun(QPointer<C> c, int index) {
  if constexpr (requires { c->retestOne(index); }) {
    if (!c) co_return std::nullopt;
    co_return co_await c->retestOne(index);
  } else {
    co_return std::nullopt;
  }
}

template <typename C>
bool pendingAt(C &c, int index) {
  if constexpr (requires { c.isLatencyPending(index); }) {
    return c.isLatencyPending(index);
  } else {
    return false;
  }
}

template <typename C>
bool retestingAt(C &c, int index) {
  if constexpr (requires { c.isRetesting(index); }) {
    return c.isRetesting(index);
  } else {
    return false;
  }
}

template <typename C>
LatencyPort portOf(C *controller) {
  QPointer<C> c(controller);
  LatencyPort port;
  port.speedTestBlockedReason = [c]() -> std::optional<QString> {
    if (!c) return std::nullopt;
    return speedBlocked(*c);
  };
  port.speedTest = [c] { return speedRun(c); };
  port.linesNotInRunning = [c] { return c ? linesMissing(*c) : 0; };
  port.retestBlockedReason = [c](int i) -> std::optional<QString> {
    if (!c) return L()->vpnSpeedTestNoNodesHint();
    return retestBlocked(*c, i);
  };
  port.retestOne = [c](int i) { return retestRun(c, i); };
  port.isLatencyPending = [c](int i) { return c && pendingAt(*c, i); };
  port.isRetesting = [c](int i) { return c && retestingAt(*c, i); };
  return port;
}

}  // namespace

LatencyPort latencyPortOf(VpnController *controller) { return portOf(controller); }

QCoro::Task<> showLatencyInfo(QWidget *context, QString title, QString body) {
  std::function<QWidget *(RouteHandle<bool>)> build = [title, body](RouteHandle<bool> h) -> QWidget * {
    auto *ok = new GlassDialogAction(L()->ok(), [h] { h.close(true); }, {.primary = true});
    ok->setObjectName(QStringLiteral("infoOk"));
    return new GlassDialog(title, GlassDialog::text(body), {ok});
  };
  co_await showGlassDialog<bool>(context, std::move(build));
}

QCoro::Task<> retestWithFeedback(QWidget *context, LatencyPort port, int index) {
  QPointer<QWidget> ctx(context);
  const QString title = L()->homeCannotTestNow();
  if (const std::optional<QString> blocked = port.retestBlockedReason(index)) {
    co_await showLatencyInfo(context, title, *blocked);
    co_return;
  }
  const std::optional<QString> note = co_await port.retestOne(index);
  if (note && ctx) co_await showLatencyInfo(ctx, title, *note);
}

QCoro::Task<> retestWithFeedback(QWidget *context, VpnController *controller, int index) {
  co_await retestWithFeedback(context, latencyPortOf(controller), index);
}

QCoro::Task<> speedTestWithFeedback(QWidget *context, LatencyPort port) {
  QPointer<QWidget> ctx(context);
  if (const std::optional<QString> blocked = port.speedTestBlockedReason()) {
    const QString title = L()->homeCannotTestNow();
    if (ctx) co_await showLatencyInfo(context, title, *blocked);
    co_return;
  }
  co_await port.speedTest();
  const int missing = port.linesNotInRunning();
  if (missing <= 0 || !ctx) co_return;
  const QString title = L()->homeSpeedTestPartialTitle();
  const QString body = L()->vpnSpeedTestNextConn(missing);
  co_await showLatencyInfo(ctx, title, body);
}

}  // namespace quillon
