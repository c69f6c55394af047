// The service's website entry: probes the configured addresses, opens the
// first that answers (or the first) in the browser. Only http and https
// addresses are opened: a brand mirror can replace the list.
#pragma once

#include "brand_config.h"
#include "core/clock.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

class WebsiteEntry {
 public:
  WebsiteEntry() = delete;

  static constexpr Millis kProbeLimit{4000};

  static bool visible(const BrandConfig &config);
  // The URL opened, or "" when none is configured, it is not an http(s) URL,
  // or the launch failed.
  static QCoro::Task<QString> open(BrandConfig config);
  // "" for none; a single URL without probing; else the first in list order
  // whose probe succeeded, or the first.
  static QCoro::Task<QString> pickReachable(QStringList urls);

  // Opens a URL in the system browser; answers whether it did.
  using Opener = std::function<QCoro::Task<bool>(QString url)>;
  // Probes one URL within a limit.
  using Probe = std::function<QCoro::Task<bool>(QString url, Millis limit)>;
  // nullptr restores the real one (tests inject theirs).
  static void setOpener(Opener opener);
  static void setProbe(Probe probe);

  // The browser launch: false when the text is no URL or the opener failed.
  static QCoro::Task<bool> launchExternal(QString url);
  // An absolute http or https URL with a host.
  static bool isWebUrl(const QString &url);
};

}  // namespace quillon
