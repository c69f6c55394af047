/*
 * Decides what the user reads for a raw text or code, and what goes to the diagnostic log instead.
 * forUi and forDetail share one replacement step and differ only in the catalogue text it falls
 * back to. androidError splits off a leading code, maps the codes it knows to catalogue texts and
 * sends the rest through that step. reconnectReason works from a code alone, while exitText logs
 * the detail before choosing a text.
 */
#include "native_text.h"

#include "diag_log.h"
#include "mac_strings.h"
#include "l10n/loc.h"

namespace quillon {

namespace {

// Blank input returns early as an empty string, so it is neither logged nor replaced.
QString replaceForUi(const QString &text, const QString &where, bool detail) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return t;
  if (NativeText::zhUi() || !NativeText::hasHan(t)) return t;
  QString line = QStringLiteral("原话(界面没显示)");
  if (!where.isEmpty()) line += u'·' + where;
  DiagLog::add(line + u':' + t);
  return detail ? L()->nativeDetailSeeDiag() : L()->nativeErrorSeeDiag();
}

// Plain ASCII ranges: a capital or a Han character ends a code, and a digit or underscore cannot
// open one.
bool isCodeStart(QChar c) { return c >= u'a' && c <= u'z'; }
bool isCodeChar(QChar c) { return isCodeStart(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

}  // namespace

bool NativeText::zhUi() { return L()->localeName.startsWith(u"zh"); }

QString NativeText::forUi(const QString &text, const QString &where) { return replaceForUi(text, where, false); }

QString NativeText::forDetail(const QString &text, const QString &where) { return replaceForUi(text, where, true); }

// "fatal|disk full" gives ("fatal", "disk full"), and "a|b|c" gives ("a", "b|c") because the scan
// stops at the first bar. "Error|x" starts with a capital and "busy" has no bar, so both come back
// whole with an empty code.
std::pair<QString, QString> NativeText::splitCode(const QString &raw) {
  if (raw.isEmpty() || !isCodeStart(raw[0])) return {QString(), raw};
  qsizetype i = 1;
  while (i < raw.size() && isCodeChar(raw[i])) ++i;
  if (i >= raw.size() || raw[i] != u'|') return {QString(), raw};
  return {raw.left(i), raw.mid(i + 1)};
}

bool NativeText::hasHan(QStringView text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF)) return true;
  }
  return false;
}

QString NativeText::androidError(const QString &raw) {
  if (raw.trimmed().isEmpty()) return QString();
  auto [code, rest] = splitCode(raw);
  const QString detail = rest.trimmed();
  // Logged before the mapping because several codes below return a fixed text and drop the detail.
  if (!code.isEmpty() && !detail.isEmpty())
    DiagLog::add(QStringLiteral("原生失败原因(code=") + code + QStringLiteral("):") + detail);
  const auto l = L();
  // Without a code, splitCode handed back the whole text, so the detail here is all of it.
  if (code.isEmpty()) return forUi(detail, QStringLiteral("lastError"));
  if (code == u"revoked") return l->vpnErrRevoked();
  if (code == u"account_changed") return l->vpnDisconnected();
  if (code == u"start_bg_denied") return l->vpnErrServiceStartFailed();
  if (code == u"config_empty") return l->winConfigEmpty();
  if (code == u"vpn_establish_refused") return l->vpnErrEstablishRefused();
  if (code == u"vpn_permission") return l->vpnErrPermissionUnavailable();
  if (code == u"core_start_failed")
    return l->vpnKernelStartFailed(detail.isEmpty() ? l->vpnErrUnknown() : forDetail(detail, code));
  if (code == u"fatal") return detail.isEmpty() ? QString() : forDetail(detail, code);
  return detail.isEmpty() ? l->vpnErrUnknown() : forUi(detail, code);
}

QString NativeText::reconnectReason(const QString &code) {
  const auto l = L();
  if (code == u"core_crashed") return l->vpnReconnectReasonCoreCrashed();
  if (code == u"tun_create_stuck") return l->vpnReconnectReasonTunBusy();
  if (code == u"helper_no_reply" || code == u"helper_no_answer" || code == u"helper_timeout" ||
      code == u"helper_unreachable")
    return l->vpnReconnectReasonHelperNoReply();
  if (code == u"busy" || code == u"helper_busy" || code == u"helper_busy_wait" || code == u"shutting_down")
    return l->vpnReconnectReasonHelperBusy();
  if (code == u"helper_exiting") return l->vpnReconnectReasonHelperRestarting();
  if (code == u"sysproxy_failed") return l->vpnReconnectReasonSysproxyFailed();
  if (code == u"start_timeout") return l->vpnReconnectReasonStartTimeout();
  // No code at all counts as an interruption; an unknown code falls to the general text below.
  if (code.isEmpty() || code == u"fatal") return l->vpnReconnectReasonInterrupted();
  return l->vpnReconnectReasonFailed();
}

QString NativeText::exitText(const QString &code, const QString &detail) {
  const QString d = detail.trimmed();
  if (!d.isEmpty()) DiagLog::add(QStringLiteral("内核退出原因(原话,code=") + code + QStringLiteral("):") + d);
  // A reason known for the code wins in every language; the raw detail is shown only under a
  // Chinese catalogue.
  if (auto reason = MacStrings::exitReason(code)) return *reason;
  if (zhUi() && !d.isEmpty()) return d;
  return L()->nativeErrorSeeDiag();
}

}  // namespace quillon
