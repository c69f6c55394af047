/*
 * Pairs each icon and translated label with a fixed string that stays the same in every language.
 */
#include "home/pickers.h"

#include "l10n/loc.h"

namespace quillon {

QList<Segment> kModeSegments() {
  return {Segment{icons::altRoute, L()->homeModeRuleFull(), QStringLiteral("Rule")},
          Segment{icons::publicGlobe, L()->homeModeGlobalFull(), QStringLiteral("Global")}};
}

}  // namespace quillon
