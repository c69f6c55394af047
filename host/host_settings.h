// The few names the stand-in host takes from its surroundings. One place each,
// so a brand build changes them here or on the command line.
#pragma once

#include <QString>

namespace quillon {

struct HostSettings {
  // The application name shown to users; it fills "{app}" in the app's labels.
  QString appName = QStringLiteral("Quillon");
  // The keychain service the items are filed under.
  QString keychainService = QStringLiteral("Quillon");
};

}  // namespace quillon
