// What quillon-host answers on its own, without the helper or the keychain:
// its version, the settings the app hands it, the menu-bar state and quitting.
// Everything else stays "not implemented" until the host grows it.
#pragma once

#include "host_endpoint.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

struct StandInState {
  QString appVersionName;
  qint64 appVersionCode = 0;
  qint64 clockOffsetMs = 0;
  QString urlTestMode;
  QStringList urlTestTargets;
  bool urlTestOnCellular = false;
  bool reduceMotion = false;
  HostValue menuState;   // the last setState arguments
  HostValue menuLabels;  // the last labels arguments
  std::function<void()> quit;  // called after quitApp was answered
};

// Registers the stand-in's own methods on `endpoint`; `state` must outlive it.
void installStandInServices(HostEndpoint &endpoint, StandInState &state);

}  // namespace quillon
