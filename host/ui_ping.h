// A ping on the window's thread for hand measurements: with QUILLON_UI_PING
// naming a file, a timer fires every 100 ms (QUILLON_UI_PING_MS: another
// interval; a short one bounds a freeze closely) and every turn that came more
// than 50 ms late is written there as a line "<epoch ms> gap <ms> late <ms>
// longest-late <ms>": the time between two turns, what of it was late, and
// the latest turn so far. The window stopped answering for at least the late
// time and at most the gap.
#pragma once

#include <QObject>
#include <QString>

namespace quillon {

// Starts the ping when the variable names a file; nothing otherwise.
void startUiPingFromEnvironment(QObject *owner);

}  // namespace quillon
