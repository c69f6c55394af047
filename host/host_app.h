// What quillon-host builds around the app library, in one place so that the
// end-to-end roads drive the same host the program is: the endpoint with the
// stand-in's own answers, the desktop services, the tunnel relay and the
// window the app fills.
//
//   quillon::HostApp host(settings, vpnOptions);
//   if (!host.start(quillon_app_start)) ...;   // the app's entry point; shows the window
#pragma once

#include "core/host_api.h"
#include "host_endpoint.h"
#include "host_settings.h"
#include "services/host_services.h"
#include "services/vpn_relay.h"
#include "standin_services.h"

#include <QWidget>

#include <memory>

namespace quillon {

struct HostApp {
  HostApp(const HostSettings &settings, const VpnRelayOptions &vpnOptions);

  // Hands the app the table and the window, then shows the window; false when
  // the app refused to start.
  bool start(QuillonAppStartFn appStart);

  HostEndpoint endpoint;
  StandInState standIn;
  std::unique_ptr<HostServices> services;
  std::unique_ptr<VpnRelay> vpn;
  QWidget window;
};

}  // namespace quillon
