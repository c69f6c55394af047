// bridge/support: the support chat. The stand-in has no chat of its own; it
// opens the chat's web page in the system browser with the account's details.
#pragma once

#include "host_endpoint.h"

#include <QUrl>

#include <functional>
#include <optional>

namespace quillon {

class SupportService {
 public:
  // Opens a URL outside the host; true when it was handed over.
  using UrlOpener = std::function<bool(const QUrl &)>;

  // The system browser (QDesktopServices) unless another opener is given.
  explicit SupportService(UrlOpener opener = {});

  // Serves open and reset.
  void install(HostEndpoint &endpoint) const;

  // The chat page for the arguments of `open`: `greetBase` (http or https)
  // with the site id, e-mail, nickname and every meta entry as query items.
  // Nothing when there is no site id or no usable page address.
  static std::optional<QUrl> chatUrl(const HostValue &args);

 private:
  UrlOpener opener_;
};

}  // namespace quillon
