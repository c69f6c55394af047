// Signing out: the tunnel comes down behind a waiting dialog, the gateway
// probes again, the support chat forgets the user, the account's tunnel and
// node data and the login are removed, and the shell is told. One logout at
// a time; a lost login never signs out while the tunnel is still up.
//
//   co_await runLogout(page, onLoggedOut, vpn);                    // asks first
//   bool out = co_await runLogoutForAuthLost(shell, onLoggedOut, vpn);
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quillon {

class VpnController;

// Asks, then signs out.
QCoro::Task<> runLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut, VpnController *controller);
// Closes the open dialogs and sheets, then signs out unless the tunnel stays
// up; answers whether the user was signed out.
QCoro::Task<bool> runLogoutForAuthLost(QPointer<QWidget> context, std::function<void()> onLoggedOut,
                                       VpnController *controller);
// The host's saved configuration, the running snapshot and the account's
// nodes and keys; never fails.
QCoro::Task<> forgetAccountTunnelState();

class LogoutFlow {
 public:
  LogoutFlow() = delete;

  // Whether the last completed logout was for a lost login. The sign-in
  // screen reads it once (take) and then shows that the session expired.
  static bool expiredNotice();
  static bool takeExpiredNotice();
  static void _setExpiredNoticeForTesting(bool expired);
  static bool running();

  static QCoro::Task<bool> _performLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut,
                                          VpnController *controller, bool authLost);
  static QCoro::Task<bool> _doLogout(QPointer<QWidget> context, std::function<void()> onLoggedOut, bool authLost,
                                     VpnController *controller);

  static void resetForTesting();
};

}  // namespace quillon
