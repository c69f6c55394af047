#pragma once

// Who may drive the helper: root, or the user at the console; and who may
// change a tunnel that another user started.

#include "cmd/vesk-helper/sys.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

struct Caller {
  uint32_t uid = 0;
  int32_t pid = 0;
};

// The refusal text for a caller, or nothing when it passes.
std::optional<std::string> CallerRefusal(const Caller &caller, const ConsoleUser &console);

// The text refusing a caller of another uid than the tunnel's owner.
std::string OwnerRefusal(uint32_t ownerUid, uint32_t callerUid);

}  // namespace vesk
