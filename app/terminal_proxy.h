// The local proxy port the helper adds while a tunnel is up, and the shell
// command that points one terminal window's programs at it.
//
//   buildTerminalProxyCommand(12450, TerminalProxyShell::posix)
//   // export https_proxy=http://127.0.0.1:12450 http_proxy=http://127.0.0.1:12450 all_proxy=socks5://127.0.0.1:12450
#pragma once

#include <QString>

namespace quillon {

class VpnController;

enum class TerminalProxyShell { posix };

// The port the helper asks for first. The host reports no other (the helper may
// fall back to 12451-12459), so every view takes its port from
// terminalProxyPort() and follows once the host does.
inline constexpr int kTerminalProxyPort = 12450;

int terminalProxyPort(const VpnController *controller);

// Throws std::out_of_range for a port outside 1..65535.
QString buildTerminalProxyCommand(int port, TerminalProxyShell shell);

// The settings row's subtitle: the port, and whether a click copies now.
QString terminalProxySubtitle(const VpnController *controller);

}  // namespace quillon
