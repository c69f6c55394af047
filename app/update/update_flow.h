// The in-app update's state machine for one offered version: where to
// download, the download, the install and hand-off, and what it leaves in the
// preference store for the next start. The dialog watches `state()`.
//
//   InAppUpdate &flow = inAppUpdate();                 // update_platform.h
//   QObject::connect(&flow, &InAppUpdate::stateChanged, view, [&] { rebuild(flow.state()); });
//   spawn(flow.start(config, connectedTest, panelLink, texts, u"1.4.2"_s));
//
// At start-up, before anything connects:
//   co_await flow.cleanupOnLaunch(runningName);
//   if (co_await InAppUpdate::takeReconnectMarker()) connect();
#pragma once

#include "brand_config.h"
#include "core/async.h"
#include "core/clock.h"
#include "update/in_app_update.h"
#include "update/macos_update_installer.h"
#include "update/update_downloader.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

class Timer;

enum class UpdatePhase { idle, preparing, downloading, installing, handedOff, failed };

QString updatePhaseName(UpdatePhase phase);

struct UpdateFlowState {
  UpdateFlowState(UpdatePhase phase = UpdatePhase::idle, qint64 received = 0, qint64 total = 0, QString error = {},
                  bool stalled = false)
      : phase(phase), received(received), total(total), error(std::move(error)), stalled(stalled) {}

  UpdatePhase phase = UpdatePhase::idle;
  qint64 received = 0;  // 0 outside downloading
  qint64 total = 0;     // 0 while the size is not announced
  QString error;        // the failure kind's name; "" unless failed
  bool stalled = false;  // installing past the watchdog

  // received / total within 0..1; none while total is below 1.
  std::optional<double> fraction() const;
  bool busy() const;
  bool operator==(const UpdateFlowState &) const = default;
};

class InAppUpdate : public QObject {
  Q_OBJECT
 public:
  using LogHook = std::function<void(const QString &line)>;
  using Quit = MacosUpdateInstaller::Quit;
  // Whether the tunnel is up and the user did not stop it (the home screen's).
  using ConnectedTest = std::function<bool()>;
  using Download = std::function<QCoro::Task<VerifiedPackage>(
      std::shared_ptr<DownloadCancelToken> token, QString directory, QString fileName,
      UpdateDownloader::Progress progress, QStringList panelUrls, QStringList siteUrls, QString version)>;

  // The installer's calls; each may throw.
  struct Installer {
    std::function<QCoro::Task<UpdateTarget>()> target;
    std::function<void(const InstallerTexts &)> setTexts;
    std::function<QCoro::Task<InstallOutcome>(VerifiedPackage package, Quit quit)> install;
    std::function<QCoro::Task<std::optional<InstallFailed>>()> takeLastFailure;

    static Installer of(std::shared_ptr<MacosUpdateInstaller> installer);
  };

  struct Options {
    Installer installer;
    Download download;
    Quit quitApp;                                      // default: quitAppThroughHost
    std::function<QCoro::Task<bool>()> tunnelIsMine;   // default: the host's last-exit record
    LogHook log;                                       // lines without the "[更新] " prefix
    Millis watchdog{120000};
  };

  static constexpr QStringView kLogPrefix = u"[更新] ";

  static Download downloadWith(std::shared_ptr<UpdateDownloader> downloader);
  // "quitApp" on the menu-bar channel; a failure is logged and thrown.
  static QCoro::Task<> quitAppThroughHost();

  explicit InAppUpdate(Options options, QObject *parent = nullptr);
  ~InAppUpdate() override;

  const UpdateFlowState &state() const { return state_; }

  // The target is supported and the brand's download section serves its key.
  QCoro::Task<bool> available(BrandConfig config);
  // One update of `version`; does nothing while busy.
  QCoro::Task<> start(BrandConfig config, ConnectedTest connected, QString panelLink, InstallerTexts texts,
                      QString version);
  void cancel();
  // Back to idle when the dialog closes, unless an install runs or was handed off.
  void reset();
  // Shows the failure the last swap left behind, before the dialog opens.
  QCoro::Task<> prepareForDialog();
  // Removes from the download folder everything but files of a version newer
  // than `runningVersion` (the host's name, "" when it gave none).
  QCoro::Task<> cleanupOnLaunch(QString runningVersion);

  // Whether to reconnect after an update: once, within 600 s of the hand-off.
  static QCoro::Task<bool> takeReconnectMarker();
  // The user disconnected: no reconnect after an update.
  static QCoro::Task<> clearReconnectMarker();
  static QCoro::Task<> writeReconnectMarker(QString version);

  // The numbers of a version text: "1.10.2 (beta 3)" gives 1, 10, 2, 3.
  static QList<qint64> versionFields(const QString &text);
  // a > b by their numeric fields; a missing field counts as 0.
  static bool _newer(const QString &a, const QString &b);
  // Every character but 0-9, A-Z, a-z and "." becomes "_".
  static QString _safe(const QString &version);

 Q_SIGNALS:
  void stateChanged();

 private:
  void _enter(UpdateFlowState state);
  void _publish(UpdateFlowState state);
  void _onWatchdog();
  QCoro::Task<UpdateTarget> _targetOnce();
  QCoro::Task<> _install(VerifiedPackage package, ConnectedTest connected);
  QCoro::Task<bool> _reconnectWanted(ConnectedTest connected);
  void _log(const QString &line) const;
  static QCoro::Task<> _clearMarkers();

  Options options_;
  UpdateFlowState state_;
  Timer *watchdog_;
  std::shared_ptr<DownloadCancelToken> token_;
  std::optional<UpdateTarget> target_;
};

}  // namespace quillon
