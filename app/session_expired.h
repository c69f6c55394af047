// The mark a logout leaves for the next sign-in screen: whether that logout
// happened because the panel no longer accepted the login.
//
//   setSessionExpiredNotice(forLostLogin);    // the logout flow, after each logout
//   if (takeSessionExpiredNotice()) ...       // the sign-in screen, once when it opens
#pragma once

namespace quillon {

void setSessionExpiredNotice(bool expired);
// The mark, cleared by reading it.
bool takeSessionExpiredNotice();

}  // namespace quillon
