/*
 * Wires the update flow to its real installer, downloader and log, hands out one shared instance,
 * and runs the steps needed at launch.
 */
#include "update/update_platform.h"

#include "diag_log.h"
#include "net_client.h"
#include "update/io_download_transport.h"
#include "update/macos_update_installer.h"
#include "update/update_downloader.h"

#include <memory>

namespace quillon {

namespace {

InAppUpdate *&overrideFlow() {
  static InAppUpdate *flow = nullptr;
  return flow;
}

void logLine(const QString &line) { DiagLog::add(InAppUpdate::kLogPrefix.toString() + line); }

InAppUpdate *makeFlow() {
  InAppUpdate::Options options;
  options.installer = InAppUpdate::Installer::of(std::make_shared<MacosUpdateInstaller>());
  options.download = InAppUpdate::downloadWith(std::make_shared<UpdateDownloader>(
      logLine, std::make_shared<IoDownloadTransport>(Millis(20000)), kClientUserAgent()));
  options.log = logLine;
  return new InAppUpdate(std::move(options));  // lives as long as the process
}

}  // namespace

InAppUpdate &inAppUpdate() {
  // Checked on every call and before the real flow is built, so a test flow can be set or cleared
  // at any time.
  if (InAppUpdate *flow = overrideFlow()) return *flow;
  static InAppUpdate *flow = makeFlow();
  return *flow;
}

QCoro::Task<bool> updateLaunchSteps(QString runningVersion) {
  // cleanupOnLaunch() swallows standard exceptions, so trouble with old files does not keep the
  // marker from being read.
  co_await inAppUpdate().cleanupOnLaunch(std::move(runningVersion));
  co_return co_await InAppUpdate::takeReconnectMarker();
}

void setInAppUpdateForTesting(InAppUpdate *flow) { overrideFlow() = flow; }

}  // namespace quillon
