#include "host_app.h"

#include <QApplication>
#include <QCoreApplication>

namespace quillon {

HostApp::HostApp(const HostSettings &settings, const VpnRelayOptions &vpnOptions) {
  window.setMinimumSize(settings.minWindowSize);
  standIn.appVersionName = QCoreApplication::applicationVersion();
  standIn.reduceMotion = qEnvironmentVariableIntValue("QUILLON_REDUCE_MOTION") != 0;
  standIn.quit = [] { QCoreApplication::quit(); };
  // The stand-in's answers first: the services replace what they serve.
  installStandInServices(endpoint, standIn);
  services = std::make_unique<HostServices>(endpoint, settings);
  vpn = std::make_unique<VpnRelay>(endpoint, vpnOptions, &standIn);

  services->menubar.setOpenWindow([this] {
    window.showNormal();
    window.raise();
    window.activateWindow();
  });
  services->menubar.setQuit([] { QCoreApplication::quit(); });
  // With a tray, closing the window leaves the host there, as a menu-bar app
  // stays; without one the window is the only way back.
  QApplication::setQuitOnLastWindowClosed(!services->menubar.trayShown());
}

bool HostApp::start(QuillonAppStartFn appStart) {
  if (appStart(endpoint.table(), &window) != 0) return false;
  window.show();
  return true;
}

}  // namespace quillon
