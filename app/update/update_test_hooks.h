// Rules of the update that tests lean on.
#pragma once

#include <QStringView>

namespace quillon {

// Only HTTPS carries the update: every download URL, the panel's download link
// and every redirect target must pass.
bool updateSchemeAllowed(QStringView scheme);

}  // namespace quillon
