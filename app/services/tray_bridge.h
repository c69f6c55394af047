// The tray hook of the home screen: the node menu lives in the host's menu bar
// on this platform, so push() does nothing.
#pragma once

#include <QString>
#include <QStringList>

namespace quillon {

class TrayBridge {
 public:
  TrayBridge() = delete;

  static void push(const QStringList &nodeNames, bool hasNodes, bool busy, int checkedIndex);
  // "connecting" while a connect is busy and the host still reports
  // "disconnected" or "disconnecting"; else the status unchanged.
  static QString trayStatusFor(bool busy, const QString &status);
};

}  // namespace quillon
