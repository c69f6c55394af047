/*
 * Asks the panel for an offered version and a link, and opens a dialog when that version beats the
 * running app. A check passes its gates in order: no dialog open, throttle passed, a saved token,
 * a full answer, a newer version, then for unforced offers neither shown before in this run nor
 * ignored by the user. The state is one static object shared by all callers, so a second check
 * sees what the first left there, even while that one is waiting.
 */
#include "update_check.h"

#include "core/clock.h"
#include "services/sub_crypto.h"
#include "services/v2board.h"
#include "store.h"
#include "update/update_dialog.h"
#include "update/update_platform.h"

#include <QPointer>
#include <QRegularExpression>

#include <optional>

namespace quillon {

namespace {

struct CheckState {
  std::optional<qint64> lastCheckMs;  // monotonic
  std::optional<QString> offered;     // the unforced version shown in this run
  bool dialogOpen = false;
  UpdateChecker::Hooks hooks;
};

CheckState &checkState() {
  static CheckState s;
  return s;
}

}  // namespace

bool UpdateChecker::isForced(const QString &text) { return text.contains(u'!') || text.contains(u'！'); }

QString UpdateChecker::versionOf(const QString &text) {
  QString out = text;
  out.remove(u'!');
  out.remove(u'！');
  return out.trimmed();
}

bool UpdateChecker::_isNewer(const QString &offered, const QString &runningName, qint64 runningCode) {
  bool whole = false;
  const qint64 code = offered.toLongLong(&whole);
  // The whole text must parse: with build code 120 running, 121 is newer and 120 is not, while 1.3
  // fails the parse and is compared with the name.
  if (whole) return code > runningCode;
  return InAppUpdate::_newer(offered, runningName);
}

// Trailing zero fields count here (1.2 is not 1.2.0), unlike in _isNewer.
QString UpdateChecker::_noteFor(const BrandConfig &config, const QString &version) {
  if (config.updateNote.isEmpty()) return {};
  if (config.updateVersion.isEmpty()) return {};
  return InAppUpdate::versionFields(config.updateVersion) == InAppUpdate::versionFields(version) ? config.updateNote
                                                                                                 : QString();
}

QCoro::Task<> UpdateChecker::_showDialog(QWidget *view, QString version, QString url, QString note, bool forced) {
  co_await showPlainUpdateDialog(view, std::move(version), std::move(url), std::move(note), forced);
}

QCoro::Task<> UpdateChecker::check(QWidget *view, BrandConfig config, InAppUpdate::ConnectedTest connected) {
  CheckState &s = checkState();
  if (s.dialogOpen) co_return;
  const qint64 now = Clock::current().monotonicMs();
  if (s.lastCheckMs && now - *s.lastCheckMs < kThrottle.count()) co_return;
  // Stamped before the first wait: a check that fails later still counts.
  s.lastCheckMs = now;

  // The caller's widget may be destroyed during a wait below, so it is tested again before a
  // dialog opens.
  const QPointer<QWidget> alive(view);
  bool opened = false;
  try {
    const QString token = SubCrypto::tokenOf(co_await Store::getSub());
    if (token.isEmpty()) co_return;
    std::pair<QString, QString> answer;
    if (s.hooks.panelVersion) {
      answer = co_await s.hooks.panelVersion(token);
    } else {
      answer = co_await V2Board::appVersion(token);
    }
    const QString rawVersion = answer.first;
    const QString rawUrl = answer.second;
    const QString url = rawUrl.trimmed();
    if (rawVersion.trimmed().isEmpty() || url.isEmpty()) co_return;
    const bool forced = isForced(rawVersion);
    const QString version = versionOf(rawVersion);

    const AppVersion running = co_await VpnBridge::appVersion();
    if (!_isNewer(version, running.name, running.code)) co_return;
    // A forced offer skips both tests and is not recorded, so it comes back with each check that
    // passes the throttle.
    if (!forced) {
      if (s.offered == version) co_return;
      const QString ignored = co_await Store::getIgnoredVersion();
      if (version == ignored) co_return;
      s.offered = version;
    }
    if (!alive) co_return;

    // Set before the wait for the in-app answer, so a check started meanwhile returns at once.
    // From here on each way out must clear it, or no later dialog would open.
    s.dialogOpen = true;
    opened = true;
    // Only dotted numbers can go in-app: 1.2 and 1.2.3 match, while 12 or 1.2-beta gets the plain
    // dialog.
    static const QRegularExpression installable(QStringLiteral("^\\d+(\\.\\d+)+$"));
    bool inApp = false;
    if (installable.match(version).hasMatch()) inApp = co_await inAppUpdate().available(config);
    if (!alive) {
      s.dialogOpen = false;
      co_return;
    }
    const QString note = _noteFor(config, version);
    if (inApp) {
      if (s.hooks.inAppDialog) {
        co_await s.hooks.inAppDialog(alive.data(), config, url, forced, connected, note, version);
      } else {
        co_await showInAppUpdateDialog(alive.data(), config, url, forced, connected, note, version);
      }
    } else if (s.hooks.plainDialog) {
      co_await s.hooks.plainDialog(alive.data(), version, url, note, forced);
    } else {
      co_await _showDialog(alive.data(), version, url, note, forced);
    }
    s.dialogOpen = false;
  } catch (...) {
    // Nothing reaches the caller; a dialog that failed must not block later checks.
    if (opened) s.dialogOpen = false;
  }
}

void UpdateChecker::setHooksForTesting(Hooks hooks) { checkState().hooks = std::move(hooks); }

void UpdateChecker::resetForTesting() {
  // Saved first, since the fresh state assigned next has empty hooks.
  Hooks hooks = std::move(checkState().hooks);
  checkState() = CheckState{};
  checkState().hooks = std::move(hooks);
}

bool UpdateChecker::dialogOpen() { return checkState().dialogOpen; }

}  // namespace quillon
