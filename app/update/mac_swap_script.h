// The swap script (app/update/swap.sh) as the installer writes it into the stage folder.
#pragma once

#include <string_view>

namespace quillon {

extern const std::string_view kMacSwapScript;

}  // namespace quillon
