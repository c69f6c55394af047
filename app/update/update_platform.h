// The process's one in-app update flow, made at first use with the macOS
// installer, the package downloader and a log hook into the diagnostic log.
#pragma once

#include "update/update_flow.h"

namespace quillon {

InAppUpdate &inAppUpdate();

// Tests: inAppUpdate() answers `flow` (not owned) until given nullptr.
void setInAppUpdateForTesting(InAppUpdate *flow);

}  // namespace quillon
