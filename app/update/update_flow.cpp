/*
 * Takes one offered version from target lookup through download to install and hand-off,
 * publishing each step as an UpdateFlowState that listeners read when stateChanged fires. start()
 * is the driving coroutine: it builds the download addresses, waits for a VerifiedPackage and
 * passes it to _install(). state_ decides whether start(), reset() and prepareForDialog() may act,
 * and token_ carries a cancel request into the running download. As a hand-off is expected to end
 * with the app quitting, markers go into the preference store before the install, and
 * takeReconnectMarker() consumes the reconnect one on the next start.
 */
#include "update/update_flow.h"

#include "core/host_methods.h"
#include "core/method_channel.h"
#include "diag_log.h"
#include "services/vpn_bridge.h"
#include "store.h"
#include "update/update_test_hooks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace quillon {

namespace {

// The exception's class without namespaces, for the log.
QString typeNameOf(const std::exception &e) {
  int status = 0;
  // The result is a malloc'ed buffer that the caller frees; on failure it is null, which std::free
  // accepts, and the raw name is used.
  char *raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  QString name = QString::fromLatin1(status == 0 && raw ? raw : typeid(e).name());
  std::free(raw);
  const qsizetype colon = name.lastIndexOf(u"::");
  return colon >= 0 ? name.mid(colon + 2) : name;
}

// "0:02:00.000000", as the log has always written durations.
QString durationText(Millis d) {
  // Each unit is reduced by the next larger one, so 61,500 ms gives 0, 1, 1 and 500,000, which
  // reads "0:01:01.500000". Hours are not wrapped.
  const qint64 ms = d.count();
  const qint64 h = ms / 3'600'000;
  const qint64 m = ms / 60'000 % 60;
  const qint64 s = ms / 1000 % 60;
  const qint64 us = ms % 1000 * 1000;
  return QStringLiteral("%1:%2:%3.%4")
      .arg(h)
      .arg(m, 2, 10, QLatin1Char('0'))
      .arg(s, 2, 10, QLatin1Char('0'))
      .arg(us, 6, 10, QLatin1Char('0'));
}

// Marker writes never stop the flow.
QCoro::Task<> removePref(QStringView key) {
  try {
    const std::shared_ptr<PrefsBackend> prefs = Store::backend();
    co_await prefs->ready();
    co_await prefs->remove(key.toString());
  } catch (const std::exception &) {
  }
}

// The key is a view that is read only after ready() has resumed, so its characters must outlive
// the coroutine; the pref:: constants do.
QCoro::Task<> setPref(QStringView key, QString value) {
  try {
    const std::shared_ptr<PrefsBackend> prefs = Store::backend();
    co_await prefs->ready();
    co_await prefs->setValue(key.toString(), value);
  } catch (const std::exception &) {
  }
}

}  // namespace

QString updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return QStringLiteral("idle");
    case UpdatePhase::preparing: return QStringLiteral("preparing");
    case UpdatePhase::downloading: return QStringLiteral("downloading");
    case UpdatePhase::installing: return QStringLiteral("installing");
    case UpdatePhase::handedOff: return QStringLiteral("handedOff");
    case UpdatePhase::failed: return QStringLiteral("failed");
  }
  // Reached only by a value outside the enum.
  return QStringLiteral("idle");
}

std::optional<double> UpdateFlowState::fraction() const {
  // Without an announced size there is nothing to divide by. The clamp caps a count that overruns
  // the size: 150 of 100 gives 1.0.
  if (total < 1) return std::nullopt;
  return std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
}

// A hand-off still counts as busy, so no second start() can run while the app is expected to quit.
bool UpdateFlowState::busy() const {
  return phase == UpdatePhase::preparing || phase == UpdatePhase::downloading || phase == UpdatePhase::installing ||
         phase == UpdatePhase::handedOff;
}

// ---------------------------------------------------------------- seams

InAppUpdate::Installer InAppUpdate::Installer::of(std::shared_ptr<MacosUpdateInstaller> installer) {
  // Each function holds its own shared pointer, so the installer lives as long as any copy of
  // them.
  Installer out;
  out.target = [installer] { return installer->target(); };
  out.setTexts = [installer](const InstallerTexts &texts) { installer->setTexts(texts); };
  out.install = [installer](VerifiedPackage package, Quit quit) {
    return installer->install(std::move(package), std::move(quit));
  };
  out.takeLastFailure = [installer] { return installer->takeLastFailure(); };
  return out;
}

InAppUpdate::Download InAppUpdate::downloadWith(std::shared_ptr<UpdateDownloader> downloader) {
  return
      [downloader](std::shared_ptr<DownloadCancelToken> token, QString directory, QString fileName,
                   UpdateDownloader::Progress progress, QStringList panelUrls, QStringList siteUrls, QString version) {
        return downloader->download(std::move(token), std::move(directory), std::move(fileName), std::move(progress),
                                    std::move(panelUrls), std::move(siteUrls), std::move(version));
      };
}

QCoro::Task<> InAppUpdate::quitAppThroughHost() {
  const MethodChannel menubar(host::kMenubarChannel);
  const ChannelResult r = co_await menubar.invoke(host::menubar::quitApp);
  // A value is the only success. Other answers are logged under an exception-style name and
  // thrown, so the awaiting code learns that the app stays open.
  if (r.isValue()) co_return;
  const QString type = r.isNotImplemented() ? QStringLiteral("MissingPluginException")
                                            : QStringLiteral("PlatformException(") + r.errorCode() + u')';
  DiagLog::add(kLogPrefix.toString() + QStringLiteral("叫 App 退出失败：") + type);
  throw std::runtime_error("quitApp failed: " + r.describe().toStdString());
}

InAppUpdate::InAppUpdate(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), watchdog_(new Timer(this)) {
  watchdog_->setSingleShot(true);
  connect(watchdog_, &Timer::timeout, this, &InAppUpdate::_onWatchdog);
  if (!options_.quitApp) options_.quitApp = [] { return quitAppThroughHost(); };
  if (!options_.tunnelIsMine) options_.tunnelIsMine = [] { return VpnBridge::runningTunnelIsMine(); };
}

InAppUpdate::~InAppUpdate() {
  // Tells a download that is still running to stop, as its result has no receiver any more.
  if (token_) token_->cancel();
}

void InAppUpdate::_log(const QString &line) const {
  if (options_.log) options_.log(line);
}

// ---------------------------------------------------------------- state

void InAppUpdate::_enter(UpdateFlowState state) {
  // The old phase's timer must not fire into the new one. The phase is copied first because the
  // state is moved away before the timer is started again.
  watchdog_->stop();
  const UpdatePhase phase = state.phase;
  _publish(std::move(state));
  if (phase == UpdatePhase::installing || phase == UpdatePhase::handedOff) watchdog_->start(options_.watchdog);
}

// Changes the state without touching the watchdog. The state is stored before the signal, so
// directly connected slots already read the new one.
void InAppUpdate::_publish(UpdateFlowState state) {
  state_ = std::move(state);
  Q_EMIT stateChanged();
}

void InAppUpdate::_onWatchdog() {
  // The app should have quit by now, so the hand-off is reported as failed. The markers are
  // dropped too, or a later start could reconnect for an update that never happened.
  if (state_.phase == UpdatePhase::handedOff) {
    _log(QStringLiteral("handedOff for ") + durationText(options_.watchdog) +
         QStringLiteral(" but still alive: treat as launchFailed"));
    spawn(_clearMarkers());
    _publish({UpdatePhase::failed, 0, 0, QStringLiteral("launchFailed"), false});
  } else if (state_.phase == UpdatePhase::installing && !state_.stalled) {
    // The install is still being awaited, so the phase stays and only the stalled flag is set.
    // _publish() leaves the timer off, so this is reported once.
    _publish({UpdatePhase::installing, 0, 0, QString(), true});
  }
}

QCoro::Task<UpdateTarget> InAppUpdate::_targetOnce() {
  if (target_) co_return UpdateTarget(*target_);
  UpdateTarget target;
  try {
    target = co_await guarded(this, options_.installer.target());
  } catch (const std::exception &e) {
    _log(QStringLiteral("target failed: ") + typeNameOf(e));
    // A failed lookup is cached as well: later calls get the unsupported target and do not ask the
    // installer again.
    target = UpdateTarget::unsupportedTarget();
  }
  // Another caller may have asked meanwhile: the first answer stays.
  if (target_) co_return UpdateTarget(*target_);
  _log(QStringLiteral("target: ") + updateInstallKindName(target.kind) + u' ' + target.key + u' ' + target.description);
  target_ = target;
  co_return target;
}

QCoro::Task<bool> InAppUpdate::available(BrandConfig config) {
  const UpdateTarget target = co_await _targetOnce();
  co_return target.supported() && config.updateDownload.supports(target.key);
}

// ---------------------------------------------------------------- start

QCoro::Task<> InAppUpdate::start(BrandConfig config, ConnectedTest connected, QString panelLink, InstallerTexts texts,
                                 QString version) {
  // Nothing suspends between this test and _enter(), so a second call already sees the preparing
  // phase and returns.
  if (state_.busy()) co_return;
  _enter({UpdatePhase::preparing});
  const UpdateTarget target = co_await guarded(this, _targetOnce());

  const UpdateDownload &download = config.updateDownload;
  const QStringList siteUrls = download.pinnedUrls(target.key, version);
  QStringList panelUrls;
  // The panel's link is used only when it yields an address for this key and version with an
  // allowed scheme. Otherwise the list stays empty and the built-in sites serve alone.
  if (const auto url = download.pinnedUrlOn(panelLink, target.key, version);
      url && updateSchemeAllowed(QUrl(*url).scheme()))
    panelUrls.append(*url);
  if (!panelLink.trimmed().isEmpty() && panelUrls.isEmpty())
    _log(QStringLiteral("panel download url not usable, using built-in sites only"));
  // The built-in addresses are required: a usable panel address alone does not let the update go
  // on.
  if (!target.supported() || siteUrls.isEmpty()) {
    _publish({UpdatePhase::failed, 0, 0, QStringLiteral("unsupported")});
    co_return;
  }

  options_.installer.setTexts(texts);
  // The member is what cancel() reaches; the local copy lets this run check its own request even
  // after token_ has been cleared or replaced.
  auto token = std::make_shared<DownloadCancelToken>();
  token_ = token;
  _publish({UpdatePhase::downloading});

  // With version "1.4.2 (b3)" the middle part is "1.4.2__b3_". cleanupOnLaunch() relies on this
  // layout of key, dash and version.
  const QString fileName = target.key + u'-' + _safe(version) + target.extension;
  const QPointer<InAppUpdate> self(this);
  auto progress = [self, token](qint64 received, qint64 total) {
    // A report may arrive after the flow is gone or the user has cancelled; it must not bring the
    // downloading state back.
    if (!self || token->isCancelled()) return;
    self->_publish({UpdatePhase::downloading, received, total});
  };
  // Clears only this run's token: after a reset() a new start() may have stored its own while this
  // download was still winding down.
  const auto clearToken = [this, &token] {
    if (token_ == token) token_.reset();
  };

  VerifiedPackage package;
  try {
    package = co_await guarded(
        this, options_.download(token, target.directory, fileName, progress, panelUrls, siteUrls, version));
  } catch (const UpdateDownloadException &e) {
    _log(QStringLiteral("download failed: ") + updateDownloadFailureName(e.kind()) + u' ' + e.detail());
    // A cancel is the user's choice, so it leads back to idle and not to a failure.
    if (e.kind() == UpdateDownloadFailure::cancelled) {
      _publish({UpdatePhase::idle});
    } else {
      _publish({UpdatePhase::failed, 0, 0, updateDownloadFailureName(e.kind())});
    }
    clearToken();
    co_return;
  } catch (const std::exception &e) {
    _log(QStringLiteral("download crashed: ") + typeNameOf(e));
    // Exceptions other than the downloader's own carry no failure kind, so they are shown as
    // "network".
    _publish({UpdatePhase::failed, 0, 0, QStringLiteral("network")});
    clearToken();
    co_return;
  }
  // From here cancel() finds no token, so the install cannot be cancelled. A cancel that came too
  // late to stop the download is still honoured by the check that follows.
  clearToken();
  if (token->isCancelled()) {
    _publish({UpdatePhase::idle});
    co_return;
  }
  co_await _install(std::move(package), std::move(connected));
}

void InAppUpdate::cancel() {
  if (token_) token_->cancel();
}

void InAppUpdate::reset() {
  if (state_.phase == UpdatePhase::installing || state_.phase == UpdatePhase::handedOff) return;
  // The state turns idle at once, without waiting for the download to notice its token.
  cancel();
  _enter({UpdatePhase::idle});
}

// ---------------------------------------------------------------- install

QCoro::Task<bool> InAppUpdate::_reconnectWanted(ConnectedTest connected) {
  if (!connected || !connected()) co_return false;
  bool mine = false;
  try {
    mine = co_await guarded(this, options_.tunnelIsMine());
  } catch (const std::exception &) {
    mine = false;
  }
  // Asked a second time because the user may have disconnected during the await above.
  co_return mine &&connected();
}

QCoro::Task<> InAppUpdate::_install(VerifiedPackage package, ConnectedTest connected) {
  _enter({UpdatePhase::installing});
  // The markers are written before the install, since the app may quit before any later line runs.
  // When no reconnect is wanted, one left by an earlier attempt is removed.
  if (co_await _reconnectWanted(std::move(connected))) {
    co_await guarded(this, writeReconnectMarker(package.version));
  } else {
    co_await guarded(this, removePref(pref::updateReconnect));
  }
  co_await guarded(this, setPref(pref::updateInappAt, QString::number(Clock::current().wallMs())));

  InstallOutcome outcome;
  try {
    outcome = co_await guarded(this, options_.installer.install(package, options_.quitApp));
  } catch (const std::exception &e) {
    const QString type = typeNameOf(e);
    _log(QStringLiteral("install crashed: ") + type);
    // An exception becomes an ordinary failure, so both take the same path below.
    outcome = InstallFailed{QStringLiteral("launchFailed"), type};
  }
  _log(QStringLiteral("install outcome: ") + installOutcomeText(outcome));
  if (std::holds_alternative<InstallHandedOff>(outcome)) {
    // Entering the phase starts the watchdog afresh, giving the app the full period to quit.
    _enter({UpdatePhase::handedOff});
    co_return;
  }
  // The markers go before the failure is published, so a listener that reacts to it finds no
  // reconnect pending.
  co_await guarded(this, _clearMarkers());
  _enter({UpdatePhase::failed, 0, 0, std::get<InstallFailed>(outcome).kind});
}

QCoro::Task<> InAppUpdate::prepareForDialog() {
  if (state_.busy()) co_return;
  try {
    // No stored failure, or an error while asking for it, leaves the current state as it is.
    const std::optional<InstallFailed> last = co_await guarded(this, options_.installer.takeLastFailure());
    if (!last) co_return;
    _log(QStringLiteral("last install failed after exit: ") + last->text());
    _enter({UpdatePhase::failed, 0, 0, last->kind});
  } catch (const std::exception &e) {
    _log(QStringLiteral("takeLastFailure failed: ") + typeNameOf(e));
  }
}

// ---------------------------------------------------------------- launch

QList<qint64> InAppUpdate::versionFields(const QString &text) {
  static const QRegularExpression nonDigits(QStringLiteral("[^0-9]+"));
  QList<qint64> out;
  for (const QString &piece : text.split(nonDigits, Qt::SkipEmptyParts)) {
    bool ok = false;
    const qint64 n = piece.toLongLong(&ok);
    // A number too large for qint64 counts as 0 but keeps its place: "1.99999999999999999999.2"
    // gives 1, 0, 2.
    out.append(ok ? n : 0);
  }
  return out;
}

bool InAppUpdate::_newer(const QString &a, const QString &b) {
  const QList<qint64> x = versionFields(a);
  const QList<qint64> y = versionFields(b);
  // Fields compare as numbers from the left, so "1.10" is newer than "1.9". "1.4" and "1.4.0" are
  // equal, and equal is not newer.
  for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
    const qint64 p = x.value(i, 0);
    const qint64 q = y.value(i, 0);
    if (p != q) return p > q;
  }
  return false;
}

QString InAppUpdate::_safe(const QString &version) {
  // A slash is replaced too, so a version text cannot add a folder level to the file name.
  QString out = version;
  for (QChar &c : out) {
    const bool keep = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'.';
    if (!keep) c = u'_';
  }
  return out;
}

QCoro::Task<> InAppUpdate::cleanupOnLaunch(QString runningVersion) {
  try {
    const UpdateTarget target = co_await _targetOnce();
    if (!target.supported()) co_return;
    const QDir dir(target.directory);
    if (!dir.exists()) co_return;
    // The pattern has no end anchor, so any suffix is accepted. For key "k", "k-1.5.0.zip"
    // captures "1.5.0.", whose trailing dot versionFields() ignores.
    const QRegularExpression named(u'^' + QRegularExpression::escape(target.key) + QStringLiteral("-([0-9.]+)"));
    // Hidden and system entries are listed too, so dot files and dangling links are cleaned up as
    // well.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
      const QRegularExpressionMatch m = named.match(entry.fileName());
      // With "1.4.2" running, a 1.5.0 file stays while 1.4.2 itself and names that do not match
      // go. An empty running version counts as 0, so any version above 0 stays.
      if (m.hasMatch() && _newer(m.captured(1), runningVersion)) continue;
      // A link goes itself, never what it points to.
      if (entry.isSymLink() || !entry.isDir()) {
        QFile::remove(entry.absoluteFilePath());
      } else {
        // Only a real folder gets here: isDir() follows links, so a link to a folder has to be
        // caught by the test above.
        QDir(entry.absoluteFilePath()).removeRecursively();
      }
    }
  } catch (const std::exception &) {
  }
}

// ---------------------------------------------------------------- markers

QCoro::Task<bool> InAppUpdate::takeReconnectMarker() {
  try {
    const std::shared_ptr<PrefsBackend> prefs = Store::backend();
    co_await prefs->ready();
    co_await prefs->reload();
    const QVariant marker = co_await prefs->value(pref::updateReconnect.toString());
    const QVariant restored = co_await prefs->value(pref::updateReconnectRestored.toString());
    const auto notText = [](const QVariant &v) { return v.isValid() && v.typeId() != QMetaType::QString; };
    // A missing value is fine, but a value of another type ends the check with both entries left
    // untouched.
    if (notText(marker) || notText(restored)) co_return false;
    if (restored.isValid()) co_await prefs->remove(pref::updateReconnectRestored.toString());
    if (!marker.isValid()) co_return false;
    // Removed before it is examined, so even a stale or malformed marker is used up by one start.
    // A restored entry also consumes the marker, but refuses the reconnect.
    co_await prefs->remove(pref::updateReconnect.toString());
    if (restored.isValid()) co_return false;

    // Parsing without exceptions turns bad text into a discarded value, which is not an object and
    // so fails the next test.
    const auto json = nlohmann::json::parse(marker.toString().toStdString(), nullptr, false);
    if (!json.is_object()) co_return false;
    const auto at = json.find("at");
    if (at == json.end() || !at->is_number_integer()) co_return false;
    const qint64 age = Clock::current().wallMs() - at->get<qint64>();
    // Both ends count: an age of 600,000 ms passes and 600,001 does not. A clock set back since
    // the hand-off gives a negative age and is refused.
    co_return age >= 0 && age <= 600'000;
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<> InAppUpdate::clearReconnectMarker() { co_await Store::clearUpdateReconnect(); }

QCoro::Task<> InAppUpdate::writeReconnectMarker(QString version) {
  nlohmann::ordered_json marker;
  marker["at"] = Clock::current().wallMs();
  marker["to"] = version.toStdString();
  // The restored entry goes first, because takeReconnectMarker() refuses any marker found beside
  // it. The stored text looks like {"at":1000,"to":"1.4.2"}, and only "at" is read back there.
  co_await removePref(pref::updateReconnectRestored);
  co_await setPref(pref::updateReconnect, QString::fromStdString(marker.dump()));
}

// Each removal swallows its own error, so one that fails does not keep the others from running.
QCoro::Task<> InAppUpdate::_clearMarkers() {
  co_await removePref(pref::updateReconnect);
  co_await removePref(pref::updateInappAt);
  co_await removePref(pref::updateReconnectRestored);
}

}  // namespace quillon
