// The few names the stand-in host takes from its surroundings. One place each,
// so a brand build changes them here or on the command line.
#pragma once

#include <QSize>
#include <QString>

namespace quillon {

struct HostSettings {
  // The application name shown to users; it fills "{app}" in the app's labels.
  QString appName = QStringLiteral("Quillon");
  // The keychain service the items are filed under.
  QString keychainService = QStringLiteral("Quillon");
  // The window's smallest size: the app's narrow layout with its bottom bar
  // fits, and every page scrolls below its content's height.
  QSize minWindowSize{360, 560};
};

}  // namespace quillon
