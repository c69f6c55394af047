// The app's entry and start-up: error hooks, the licence texts, the guarded
// preparation (version, log header, palette, device tier, language, brand
// configuration), the hand-over of the panel API settings and the latency-test
// settings, then the root view.
//
//   Startup::start(window);          // from quillon_app_start; returns at once
//
// Everything outside the app that a step waits on is reached through
// StartupDeps, so tests run the sequence against hanging or failing parts in
// virtual time.
#pragma once

#include "brand_config.h"
#include "core/clock.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace quillon {

// The preference-file check and repair hook; nothing to do on this platform.
class PrefsFileGuard {
 public:
  PrefsFileGuard() = delete;
  // An optional note to log.
  static QCoro::Task<std::optional<QString>> checkAndRepairOnThisPlatform();
};

// What the preparation calls. real() holds the app's own parts.
struct StartupDeps {
  std::function<QCoro::Task<std::optional<QString>>()> checkPrefsFile;
  std::function<QCoro::Task<>()> initUserAgent;
  std::function<QString()> appVersionText;
  std::function<void(const QString &version)> writeLogHeader;
  std::function<QCoro::Task<>()> loadPalette;
  std::function<QCoro::Task<>()> loadPerf;
  std::function<QCoro::Task<QString>()> getLocale;
  std::function<void(const QString &tag)> applyLocale;
  std::function<QCoro::Task<BrandConfig>()> loadBrand;
  std::function<BrandConfig()> loadLocalBrand;
  std::function<void(const QString &prefix)> setPrefix;
  std::function<void(const QStringList &bases)> setBases;
  std::function<QCoro::Task<bool>(QString mode)> setUrlTestMode;
  std::function<QCoro::Task<bool>(QString targets)> setUrlTestTargets;

  static StartupDeps real();
};

class Startup {
 public:
  Startup() = delete;

  // Step limits.
  static constexpr Millis kVersionLimit{3000};
  static constexpr Millis kPaletteLimit{5000};
  static constexpr Millis kPerfLimit{3000};
  static constexpr Millis kLocaleLimit{5000};
  static constexpr Millis kBrandLimit{13000};
  static constexpr Millis kBrandLoadLimit{10000};
  static constexpr Millis kLocalBrandLimit{3000};

  // The entry: hooks, licences, preparation (or its fallback), root view.
  // Runs on its own; the window shows the root view once it is ready.
  static void start(QWidget *window);
  // The same as a task; answers the configuration the root view got.
  static QCoro::Task<BrandConfig> main(QPointer<QWidget> window, StartupDeps deps);

  // Items 1 to 15 of the preparation; throws what a step outside the guard
  // threw.
  static QCoro::Task<BrandConfig> _prepareBeforeRunApp(StartupDeps deps);
  // The preparation, or after its failure the built-in configuration with the
  // API settings; never throws.
  static QCoro::Task<BrandConfig> prepareOrFallback(StartupDeps deps);
  // Lines gathered before the log file is open.
  static QStringList &_earlyNotes();

  // The toolkit error hook (Qt messages) and the terminate hook (once per
  // process), and the toolkit's log sink that adds stack lines to the
  // uncaught errors of spawned work.
  static void installErrorHooks();
  // The licence entries of the bundled assets.
  static void registerAssetLicenses();

  // The root view: fills the host's window with the configuration. Until one
  // registers, a plain view names the configuration it got.
  using RootView = std::function<void(QWidget *window, const BrandConfig &config)>;
  static void setRootView(RootView view);

  static void resetForTesting();
};

}  // namespace quillon
