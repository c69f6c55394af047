// The app's licence registry: sources hand out licence entries lazily, when a
// reader (an about page) walks the registry. Qt has no registry of its own.
//
//   LicenseRegistry::read([](const LicenseEntry &e) { show(e); return true; });
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace quillon {

struct LicenseEntry {
  QStringList packages;  // the names shown for it
  QString text;
};

// Answers false to stop the walk.
using LicenseReader = std::function<bool(const LicenseEntry &entry)>;
// Hands its entries one by one to the reader, producing each only when the
// reader still listens; answers false when the reader stopped it.
using LicenseSource = std::function<bool(const LicenseReader &reader)>;

class LicenseRegistry {
 public:
  LicenseRegistry() = delete;

  static void addSource(LicenseSource source);
  // Walks every source in order until the reader answers false.
  static void read(const LicenseReader &reader);
  static void resetForTesting();
};

// One licence text among the bundled assets.
struct AssetLicense {
  QStringList packages;
  QString assetPath;  // ":/assets/licenses/..."
};

// The entries of the bundled assets: the flag icons, three rule data sets,
// the serif font and the interface icons.
const std::vector<AssetLicense> &assetLicenses();
// The source over assetLicenses(); `readAsset` reads one asset's text
// (default: the Qt resource, "" when missing).
LicenseSource assetLicenseSource(std::function<QString(const QString &path)> readAsset = {});

}  // namespace quillon
