/*
 * Keeps one process-wide flag that is cleared by reading, so a set mark is seen once.
 */
#include "session_expired.h"

#include <utility>

namespace quillon {

namespace {
bool g_expired = false;
}  // namespace

void setSessionExpiredNotice(bool expired) { g_expired = expired; }

bool takeSessionExpiredNotice() { return std::exchange(g_expired, false); }

}  // namespace quillon
