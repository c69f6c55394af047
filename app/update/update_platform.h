// The process's one in-app update flow, made at first use with the macOS
// installer, the package downloader and a log hook into the diagnostic log.
#pragma once

#include "update/update_flow.h"

namespace quillon {

InAppUpdate &inAppUpdate();

// The home screen's start: cleans the download folder for the running version
// (the host's name, "" when it gave none), then answers whether to reconnect
// because an update was handed off while the tunnel was up.
QCoro::Task<bool> updateLaunchSteps(QString runningVersion);

// Tests: inAppUpdate() answers `flow` (not owned) until given nullptr.
void setInAppUpdateForTesting(InAppUpdate *flow);

}  // namespace quillon
