/*
 * Turns the short codes of a tunnel failure or exit into text in the interface language, and tells
 * which of them are worth an automatic retry. failure() asks _table() for the text and then
 * decides how much of the reported detail may show, while exitReason() has a table of its own.
 * Nothing is kept between calls: both lookups ask L() for the catalogue again, so a language
 * change shows from the next call on.
 */
#include "mac_strings.h"

#include "l10n/loc.h"
#include "native_text.h"

namespace quillon {

std::optional<QString> MacStrings::_table(const QString &code) {
  const auto l = L();
  if (code == u"helper_install_cancelled") return l->macErrHelperInstallCancelled();
  if (code == u"helper_quarantined") return l->macErrHelperQuarantined();
  if (code == u"helper_install_failed") return l->macErrHelperInstallFailed();
  if (code == u"helper_install_needed") return l->macErrHelperInstallNeeded();
  if (code == u"helper_not_installed") return l->macErrHelperNotInstalled();
  if (code == u"helper_no_reply") return l->macErrHelperNoReply();
  if (code == u"foreign_owner" || code == u"unauthorized") return l->macErrForeignOwner();
  if (code == u"canceled") return l->macErrCanceled();
  if (code == u"helper_busy" || code == u"busy") return l->macErrHelperBusy();
  if (code == u"helper_exiting") return l->macErrHelperExiting();
  if (code == u"port_exhausted") return l->macErrPortExhausted();
  if (code == u"sysproxy_failed") return l->macErrSysproxyFailed();
  if (code == u"bad_config") return l->macErrBadConfig();
  if (code == u"core_launch_failed") return l->macErrCoreLaunchFailed();
  if (code == u"tunnel_occupied") return l->vpnAutoReconnectTunnelBusy();
  if (code == u"tunnel_occupied_mine") return l->vpnConnectingPleaseWait();
  return std::nullopt;
}

QString MacStrings::failure(const QString &code, const QString &detail) {
  const QString d = detail.trimmed();
  const bool zh = NativeText::zhUi();
  const std::optional<QString> text = _table(code);
  // A code outside the table shows the bare detail, but only when zh holds and the detail is not
  // blank; otherwise the general text stands in.
  if (!text) return zh && !d.isEmpty() ? d : L()->macErrUnknown();
  const bool withDetail = code == u"helper_install_failed" || code == u"helper_not_installed" ||
                          code == u"core_launch_failed" || code == u"bad_config";
  // With zh set, bad_config and the detail " x " give the table's text, an empty line and "x";
  // busy with the same detail gives its text alone.
  if (zh && withDetail && !d.isEmpty()) return *text + QStringLiteral("\n\n") + d;
  return *text;
}

bool MacStrings::retryable(const QString &code) {
  // A code not named here, unknown ones included, answers false, so a new code is not retried
  // until it is added.
  return code == u"helper_busy" || code == u"helper_exiting" || code == u"helper_no_reply" || code == u"busy" ||
         code == u"sysproxy_failed";
}

std::optional<QString> MacStrings::exitReason(const QString &code) {
  const auto l = L();
  if (code == u"core_crashed") return l->macExitCoreCrashed();
  if (code == u"core_killed") return l->macExitCoreKilled();
  if (code == u"core_refused") return l->macExitCoreRefused();
  if (code == u"tun_create_stuck") return l->macExitTunCreateStuck();
  if (code == u"tun_address_conflict") return l->macExitTunAddressConflict();
  return std::nullopt;
}

}  // namespace quillon
