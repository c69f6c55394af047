// Everything quillon-host serves beyond the stand-in's own answers, one file
// per channel under services/. A tunnel relay joins the same way: a service of
// its own that registers its bridge/vpn methods with endpoint.on(...) and is
// installed here after installStandInServices.
#pragma once

#include "host_endpoint.h"
#include "host_settings.h"
#include "services/menubar_service.h"
#include "services/secret_service.h"
#include "services/support_service.h"

namespace quillon {

struct HostServices {
  // Installs bridge/secret, bridge/menubar (setState, labels) and
  // bridge/support on `endpoint`, which must outlive this.
  HostServices(HostEndpoint &endpoint, const HostSettings &settings, SupportService::UrlOpener opener = {});

  SecretService secret;
  MenubarService menubar;
  SupportService support;
};

}  // namespace quillon
