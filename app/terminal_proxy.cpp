/*
 * Turns a local port into a shell export line and a settings subtitle; the subtitle takes its port
 * from terminalProxyPort(), which returns the same constant for any controller, null included.
 */
#include "terminal_proxy.h"

#include "core/host_methods.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"

#include <stdexcept>
#include <string>

namespace quillon {

int terminalProxyPort(const VpnController *) { return kTerminalProxyPort; }

QString buildTerminalProxyCommand(int port, TerminalProxyShell shell) {
  if (port < 1 || port > 65535)
    throw std::out_of_range("port: " + std::to_string(port) + " is outside the range 1..65535");
  const QString p = QString::number(port);
  const QString http = QStringLiteral("http://127.0.0.1:") + p;
  switch (shell) {
    case TerminalProxyShell::posix:
      return QStringLiteral("export https_proxy=") + http + QStringLiteral(" http_proxy=") + http +
             QStringLiteral(" all_proxy=socks5://127.0.0.1:") + p;
  }
  // Reached just for an enum value without a case above.
  return {};
}

QString terminalProxySubtitle(const VpnController *controller) {
  const int port = terminalProxyPort(controller);
  // A null controller counts as disconnected.
  if (controller && controller->status == host::vpn::state::connected) return L()->setTerminalProxyPort(port);
  return L()->setTerminalProxyMacDisconnected(port);
}

}  // namespace quillon
