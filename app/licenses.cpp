/*
 * Keeps a process-wide list of licence sources and walks it in registration order, handing entries
 * to a reader until that reader answers false. The bundled assets form one such source, which
 * loads a text only when the walk reaches it; it takes part once passed to addSource.
 */
#include "licenses.h"

#include <QFile>

// The texts live in a resource of a static library: make sure its
// initialiser is linked and has run before the first read.
static void initLicenceResources() {
  static const bool done = [] {
    // Q_INIT_RESOURCE must be used outside a namespace, which is why this function stands at
    // global scope.
    Q_INIT_RESOURCE(quillon_licenses);
    return true;
  }();
  (void)done;
}

namespace quillon {

namespace {
std::vector<LicenseSource> &sources() {
  static std::vector<LicenseSource> s;
  return s;
}

QString readResource(const QString &path) {
  initLicenceResources();
  QFile file(path);
  // A missing text does not end the walk; its entry is shown with an empty text.
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}
}  // namespace

void LicenseRegistry::addSource(LicenseSource source) { sources().push_back(std::move(source)); }

void LicenseRegistry::read(const LicenseReader &reader) {
  // A copy: a reader may register further sources.
  const std::vector<LicenseSource> all = sources();
  // Sources added during this walk are first heard in the next read.
  for (const LicenseSource &source : all)
    if (!source(reader)) return;
}

void LicenseRegistry::resetForTesting() { sources().clear(); }

const std::vector<AssetLicense> &assetLicenses() {
  static const std::vector<AssetLicense> list = {
      {{QStringLiteral("flag-icons")}, QStringLiteral(":/assets/licenses/flag-icons-LICENSE.txt")},
      {{QStringLiteral("domain-list-community")},
       QStringLiteral(":/assets/licenses/v2fly-domain-list-community-LICENSE.txt")},
      {{QStringLiteral("Quillon rule lists")}, QStringLiteral(":/assets/licenses/china-domain-list-LICENSE.txt")},
      {{QStringLiteral("@ip-location-db/geo-whois-asn-country"), QStringLiteral("Telegram address ranges")},
       QStringLiteral(":/assets/licenses/china-carrier-ip-list-LICENSE.txt")},
      {{QStringLiteral("Noto Serif SC")}, QStringLiteral(":/assets/licenses/noto-serif-sc-OFL.txt")},
      {{QStringLiteral("Material Symbols")}, QStringLiteral(":/assets/licenses/material-symbols-LICENSE.txt")},
  };
  return list;
}

LicenseSource assetLicenseSource(std::function<QString(const QString &path)> readAsset) {
  if (!readAsset) readAsset = readResource;
  // Captured by value, because the source outlives this call.
  return [readAsset](const LicenseReader &reader) {
    for (const AssetLicense &license : assetLicenses()) {
      // A reader that stops at the second entry leaves the remaining four texts unread.
      const LicenseEntry entry{license.packages, readAsset(license.assetPath)};
      if (!reader(entry)) return false;
    }
    return true;
  };
}

}  // namespace quillon
