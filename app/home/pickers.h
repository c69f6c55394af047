// The routing modes as segments, with labels from the current catalogue; a
// new list on each call, so a language change shows at the next read.
#pragma once

#include "home/home_cards.h"

namespace quillon {

// "Rule" (smart mode, a forking route) and "Global" (a globe).
QList<Segment> kModeSegments();

}  // namespace quillon
