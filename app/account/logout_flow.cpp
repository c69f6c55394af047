/*
 * Signs the user out through one process-wide single flight, so a second request joins the running
 * logout. Both entry points lead to _performLogout, which joins or starts the flight, and
 * _doLogout then stops the tunnel, clears the account's data and finally sets the notice and calls
 * back. The steps are ordered so that a lost login can still give up before anything is cleared.
 * Widgets and the controller are held through QPointer because either can be destroyed during a
 * co_await.
 */
#include "account/logout_flow.h"

#include "airport_gateway.h"
#include "core/async.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "purchase_flow.h"
#include "services/support_bridge.h"
#include "services/vpn_bridge.h"
#include "services/vpn_controller.h"
#include "store.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"

#include <exception>

namespace quillon {

namespace {

struct LogoutState {
  SingleFlight<bool> flight;
  // Why the current flight was started; a caller that joins it reads this to decide whether the
  // result also settles its own request.
  bool flightAuthLost = false;
  bool expiredNotice = false;
};

LogoutState &state() {
  static LogoutState s;
  return s;
}

QCoro::Task<bool> stopTunnel(QPointer<VpnController> controller) {
  if (controller) co_return co_await controller->stopForLogout();
  co_await VpnBridge::stop();
  co_return co_await VpnBridge::waitUntilDown();
}

}  // namespace

bool LogoutFlow::expiredNotice() { return state().expiredNotice; }

bool LogoutFlow::takeExpiredNotice() { return std::exchange(state().expiredNotice, false); }

void LogoutFlow::_setExpiredNoticeForTesting(bool expired) { state().expiredNotice = expired; }

bool LogoutFlow::running() { return state().flight.isRunning(); }

void LogoutFlow::resetForTesting() { state() = LogoutState{}; }

QCoro::Task<> runLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut, VpnController *controller) {
  if (!context) co_return;
  QPointer<VpnController> vpn(controller);
  try {
    const std::function<QWidget *(RouteHandle<bool>)> build = [](RouteHandle<bool> h) {
      return new GlassDialog(L()->meLogout(), GlassDialog::text(L()->meLogoutConfirm()),
                             {new GlassDialogAction(L()->cancel(), [h] { h.close(false); }),
                              new GlassDialogAction(L()->meLogoutAction(), [h] { h.close(true); }, {.danger = true})});
    };
    const std::optional<bool> sure = co_await guarded(context.data(), showGlassDialog<bool>(context.data(), build));
    if (!sure.value_or(false) || !context) co_return;
  } catch (const Cancelled &) {
    co_return;
  }
  // Outside the try block, so a Cancelled thrown by the logout itself reaches the caller instead
  // of ending quietly like a dismissed question.
  co_await LogoutFlow::_performLogout(context, std::move(onLoggedOut), vpn.data(), false);
}

QCoro::Task<bool> runLogoutForAuthLost(QPointer<QWidget> context, std::function<void()> onLoggedOut,
                                       VpnController *controller) {
  if (!context) co_return false;
  if (OverlayNavigator *nav = OverlayNavigator::find(context.data())) {
    // Dialogs and sheets of the signed-in pages lose their meaning now.
    while (OverlayRoute *top = nav->top()) {
      // A route that cannot be removed would stay on top and keep this loop turning for ever.
      if (!nav->remove(top)) break;
    }
  }
  co_return co_await LogoutFlow::_performLogout(context, std::move(onLoggedOut), controller, true);
}

QCoro::Task<bool> LogoutFlow::_performLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut,
                                             VpnController *controllerPtr, bool authLost) {
  const QPointer<VpnController> controller(controllerPtr);
  LogoutState &s = state();
  if (s.flight.isRunning()) {
    // Copied before the wait: by the time it ends, another caller may have started a new flight
    // and overwritten the field.
    const bool joinedAuthLost = s.flightAuthLost;
    const std::function<QCoro::Task<bool>()> none;
    const bool result = co_await s.flight.run(none);
    // A lost-login logout that kept the login must not swallow the user's own.
    if (result || authLost || !joinedAuthLost) co_return result;
    DiagLog::add(QStringLiteral("退出登录: 刚才的自动退出没退成,按用户的退出再来一次"));
  }
  state().flightAuthLost = authLost;
  // The raw pointer is taken from the captured QPointer when the flight starts, so a controller
  // destroyed before then arrives as null.
  const std::function<QCoro::Task<bool>()> start = [=] {
    return _doLogout(context, onLoggedOut, authLost, controller.data());
  };
  co_return co_await state().flight.run(start);
}

QCoro::Task<bool> LogoutFlow::_doLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut, bool authLost,
                                        VpnController *controllerPtr) {
  const QPointer<VpnController> controller(controllerPtr);
  const BusyDialog waiting =
      context ? BusyDialog::show(context.data(), L()->meDisconnecting(), L()->homeDisconnectingWait()) : BusyDialog{};
  try {
    const bool down = co_await stopTunnel(controller);
    // Only a lost login stops here; a logout the user asked for goes on even when the tunnel is
    // not confirmed down.
    if (authLost && !down) {
      DiagLog::add(QStringLiteral("登录失效:隧道没确认断下来,先不清登录(不然登录页上没有入口能关掉它),下次再试"));
      waiting.close();
      co_return false;
    }
    AirportGateway::instance().reprobe();
    try {
      co_await SupportBridge::reset();
    } catch (const std::exception &) {
    }
    co_await forgetAccountTunnelState();
    // If this throws, the dialog closes and the flag, the notice and the callback are left
    // untouched.
    co_await Store::clearAuth();
    PurchaseFlow::clearLastTradeNo();
  } catch (...) {
    waiting.close();
    throw;
  }
  waiting.close();
  AuthLost::clearFlag();
  // Set before the callback, which may bring up the screen that takes the notice.
  state().expiredNotice = authLost;
  if (onLoggedOut) onLoggedOut();
  co_return true;
}

// Three separate try blocks, so a store step that fails does not keep the later ones from running.
QCoro::Task<> forgetAccountTunnelState() {
  try {
    co_await Store::forgetNativeSavedConfig();
  } catch (const std::exception &) {
  }
  try {
    co_await Store::clearRunningSnapshot();
  } catch (const std::exception &) {
  }
  try {
    co_await Store::clearAccountNodes();
  } catch (const std::exception &) {
  }
}

}  // namespace quillon
