/*
 * Leaves the push hook empty and replaces a lagging host status with connecting while the caller
 * says it is busy.
 */
#include "services/tray_bridge.h"

#include "core/host_methods.h"

namespace quillon {

void TrayBridge::push(const QStringList &, bool, bool, int) {}

QString TrayBridge::trayStatusFor(bool busy, const QString &status) {
  if (busy && (status == host::vpn::state::disconnected || status == host::vpn::state::disconnecting))
    return host::vpn::state::connecting.toString();
  return status;
}

}  // namespace quillon
