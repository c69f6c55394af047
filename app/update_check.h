// The update check: asks the panel for the newest macOS version, decides
// whether it is newer than the running app and whether the user should see it,
// and opens the in-app or the plain update dialog. Process-wide state, no
// instances.
//
//   // the home screen, at start and on every return to the foreground, with a panel:
//   spawn(UpdateChecker::check(this, config, [this] { return tunnelUpAndNotStoppedByUser(); }));
#pragma once

#include "brand_config.h"
#include "services/vpn_bridge.h"
#include "update/update_flow.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

namespace quillon {

class UpdateChecker {
 public:
  UpdateChecker() = delete;

  static constexpr Millis kThrottle{30LL * 60 * 1000};

  // One check; completes when it decided to show nothing or its dialog
  // closed. `view` opens the dialog and tells when the caller went away.
  // Never fails.
  static QCoro::Task<> check(QWidget *view, BrandConfig config, InAppUpdate::ConnectedTest connected);

  // "!" or "！" anywhere marks a forced update.
  static bool isForced(const QString &text);
  // Without the marks, trimmed.
  static QString versionOf(const QString &text);

  // An offered whole integer is compared with the build code, anything else
  // field by field with the name.
  static bool _isNewer(const QString &offered, const QString &runningName, qint64 runningCode);
  // The brand's update note when its version has the offered version's fields.
  static QString _noteFor(const BrandConfig &config, const QString &version);
  static QCoro::Task<> _showDialog(QWidget *view, QString version, QString url, QString note, bool forced);

  // ---- Tests
  struct Hooks {
    std::function<QCoro::Task<std::pair<QString, QString>>(QString token)> panelVersion;  // V2Board::appVersion
    std::function<QCoro::Task<>(QWidget *view, BrandConfig config, QString url, bool forced,
                                InAppUpdate::ConnectedTest connected, QString note, QString version)>
        inAppDialog;  // showInAppUpdateDialog
    std::function<QCoro::Task<>(QWidget *view, QString version, QString url, QString note, bool forced)>
        plainDialog;  // _showDialog
  };
  // Empty hooks use the real calls.
  static void setHooksForTesting(Hooks hooks);
  // No last check, nothing offered, no dialog open; the hooks stay.
  static void resetForTesting();
  static bool dialogOpen();
};

}  // namespace quillon
