/*
 * Builds the secret, menu-bar and support services and registers their handlers on the endpoint,
 * replacing earlier handlers of the same methods.
 */
#include "services/host_services.h"

namespace quillon {

HostServices::HostServices(HostEndpoint &endpoint, const HostSettings &settings, SupportService::UrlOpener opener)
    : secret(settings.keychainService), menubar(endpoint, settings.appName), support(std::move(opener)) {
  secret.install(endpoint);
  menubar.install();
  support.install(endpoint);
}

}  // namespace quillon
