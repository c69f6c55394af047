/*
 * Brings the app from an empty window to its root view, and keeps going when a part of the
 * preparation hangs or fails. startApp() sets up logging and the window and spawns the main()
 * task, which installs the error hooks, awaits prepareOrFallback() for a BrandConfig and passes
 * that to showRootView(). Slow steps run through startupStep() with a time limit and a substitute
 * value, and what escapes them is caught one level up, logged and replaced by the built-in
 * configuration. The registered root view, the early log lines and the once-only flags live in one
 * StartupState shared by these functions.
 */
#include "main.h"

#include "app_shell.h"
#include "appearance.h"
#include "core/app_window.h"
#include "core/async.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "airport_gateway.h"
#include "gateway_handoff.h"
#include "l10n/loc.h"
#include "licenses.h"
#include "net/portal_api.h"
#include "net_client.h"
#include "services/macos_menubar.h"
#include "services/vpn_bridge.h"
#include "startup_guard.h"
#include "store.h"
#include "ui/perf.h"
#include "webview/gateway_web.h"

#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace quillon {

namespace {

// Process-wide and created at first use through state(). The two flags stay set for the life of
// the process; resetForTesting() clears only the other two fields.
struct StartupState {
  QStringList earlyNotes;
  Startup::RootView rootView;
  bool hooksInstalled = false;
  bool licencesRegistered = false;
};

StartupState &state() {
  static StartupState s;
  return s;
}

// The log sink in installErrorHooks() recognises uncaught errors by this exact text, so changing
// it here alone would lose their stack lines.
const QString kUncaughtPrefix = QStringLiteral("未捕获错误: ");

void diag(const QString &line) { DiagLog::add(line); }

// Describes the exception being handled at the moment, so it belongs inside a catch block;
// onTerminate() first checks that there is one.
QString currentError() { return describeException(std::current_exception()); }

// Frames of the logging path itself say nothing about where the error came from.
QStringList callerStack(int count) {
  // Matched as substrings of a frame's text, so a renamed logging function needs its entry here
  // changed too.
  static const QStringList noise = {QStringLiteral("stackLines"),        QStringLiteral("callerStack"),
                                    QStringLiteral("_Function_handler"), QStringLiteral("quillon::logLine"),
                                    QStringLiteral("reportUncaught"),    QStringLiteral("onTerminate"),
                                    QStringLiteral("onQtMessage")};
  QStringList lines;
  // Asks for 12 frames more than wanted, because the filter below drops some: for a count of 4 it
  // fetches up to 16 and stops at the fourth one kept.
  for (const QString &line : stackLines(count + 12, 1)) {
    bool skip = false;
    for (const QString &n : noise) skip = skip || line.contains(n);
    if (!skip) lines.append(line);
    if (lines.size() == count) break;
  }
  if (lines.isEmpty()) lines.append(QStringLiteral("(无堆栈)"));
  return lines;
}

// Also false before the application object exists, which sends an early terminate report to
// stderr.
bool onUiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// ---- Error hooks

QtMessageHandler g_keptMessageHandler = nullptr;
std::terminate_handler g_keptTerminate = nullptr;
// Set while onQtMessage() writes to the log. A critical message raised by that writing then goes
// straight to the kept handler instead of recursing; being per thread, the flag does not silence
// messages from other threads.
thread_local bool g_inMessageHook = false;

void onQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if ((type == QtCriticalMsg || type == QtFatalMsg) && !g_inMessageHook) {
    g_inMessageHook = true;
    const QString kind = type == QtFatalMsg ? QStringLiteral("QtFatal") : QStringLiteral("QtCritical");
    DiagLog::add(kind + QStringLiteral(": ") + message);
    // Qt aborts the process once the handler returns from a fatal message, so lines still waiting
    // have to be written out now.
    if (type == QtFatalMsg && onUiThread()) DiagLog::flushAll();
    g_inMessageHook = false;
  }
  if (g_keptMessageHandler != nullptr) g_keptMessageHandler(type, context, message);
}

[[noreturn]] void onTerminate() {
  static bool once = false;
  if (!once) {
    // Set before any work, so that a second terminate, for instance from a failure while the stack
    // is collected, skips the report and goes on to the kept handler.
    once = true;
    QString error = QStringLiteral("std::terminate");
    if (std::current_exception()) error = currentError();
    const QString line = kUncaughtPrefix + error + QStringLiteral(" | ") + joinStack(callerStack(4));
    if (onUiThread()) {
      DiagLog::add(line);
      DiagLog::flushAll();
    } else {
      // Away from the UI thread the report goes to stderr and leaves DiagLog alone.
      std::fprintf(stderr, "QUILLONDIAG %s\n", line.toUtf8().constData());
    }
  }
  if (g_keptTerminate != nullptr) g_keptTerminate();
  // Reached when there is no kept handler or it returns; a terminate handler must not return.
  std::abort();
}

// ---- Steps (free coroutines: a timed-out step outlives the guard's frame)

QCoro::Task<std::optional<BrandConfig>> brandStep(StartupDeps deps) {
  // The 10 s limit here sits inside the 13 s of kBrandLimit, which leaves about 3 s to read the
  // built-in configuration before the outer guard gives up on the whole step.
  std::optional<BrandConfig> loaded = co_await withTimeout(deps.loadBrand(), Startup::kBrandLoadLimit);
  if (!loaded) {
    diag(QStringLiteral("配置加载超时(10s),先用【内置】配置启动"));
    co_return std::optional<BrandConfig>(deps.loadLocalBrand());
  }
  co_return loaded;
}

// Wraps the synchronous loader in a task so that startupStep() can run it. As in the other steps,
// deps comes by value: the coroutine frame then owns its copy and does not depend on the caller's.
QCoro::Task<BrandConfig> localBrandStep(StartupDeps deps) { co_return deps.loadLocalBrand(); }

QCoro::Task<> sendUrlTestMode(StartupDeps deps, QString mode) {
  const bool ok = co_await deps.setUrlTestMode(mode);
  if (ok) {
    diag(QStringLiteral("测速方式: 已下发线上配的 ") + mode);
  } else {
    diag(QStringLiteral("测速方式: ⚠️ 原生层没接这个方法,线上配的 ") + mode + QStringLiteral(" 没生效,用内核默认"));
  }
}

QCoro::Task<> sendUrlTestTargets(StartupDeps deps, QStringList urls) {
  const QString count = QString::number(urls.size());
  // The addresses travel as one string with a line break between them; a single address has none.
  const bool ok = co_await deps.setUrlTestTargets(urls.join(u'\n'));
  if (ok) {
    diag(QStringLiteral("测速地址: 已下发线上配的 ") + count + QStringLiteral(" 条"));
  } else {
    diag(QStringLiteral("测速地址: ⚠️ 原生层没接这个方法,线上配的 ") + count + QStringLiteral(" 条没生效,用内核默认"));
  }
}

// What the root view does at every build of its localisation scope: the
// catalogue of the chosen (or the system's) locale becomes L, and the menus
// follow it.
void applyCatalogue() {
  try {
    // If the lookup throws, setL() is not reached and the former catalogue stays in use; the menu
    // labels are synced in both cases.
    setL(lookupAppLoc(currentAppLocale()));
  } catch (const std::exception &e) {
    diag(QStringLiteral("界面语言没能切换: ") + QString::fromUtf8(e.what()));
  }
  MacMenuBar::syncLabels();
}

// The plain view that stands until the root view exists: which brand
// configuration the start-up loaded.
void showBrandSummary(QWidget *window, const BrandConfig &config) {
  // Found by object name, so a later call rewrites the same label and does not populate the window
  // again.
  auto *label = window->findChild<QLabel *>(QStringLiteral("startLabel"));
  if (label == nullptr) {
    populateWindow(window);
    label = window->findChild<QLabel *>(QStringLiteral("startLabel"));
  }
  window->setWindowTitle(config.appName);
  const QString panel =
      config.airportMode()
          ? QStringLiteral("panel: %1").arg(config.airportName.isEmpty() ? QStringLiteral("yes") : config.airportName)
          : QStringLiteral("no panel (subscription URL only)");
  label->setText(
      QStringLiteral("%1\n%2\nAPI addresses: %3").arg(config.appName, panel, QString::number(config.apiBases.size())));
}

void showRootView(QWidget *window, const BrandConfig &config) {
  // The window may have been destroyed while the preparation ran; main() then passes the null its
  // QPointer holds.
  if (window == nullptr) return;
  if (state().rootView) {
    state().rootView(window, config);
    return;
  }
  applyCatalogue();
  // With the window as context object, Qt drops this connection when the window is destroyed.
  QObject::connect(&localeNotifier(), &LocaleNotifier::changed, window, applyCatalogue);
  showBrandSummary(window, config);
}

}  // namespace

// ---------------------------------------------------------------- PrefsFileGuard

QCoro::Task<std::optional<QString>> PrefsFileGuard::checkAndRepairOnThisPlatform() { co_return std::nullopt; }

// ---------------------------------------------------------------- StartupDeps

StartupDeps StartupDeps::real() {
  StartupDeps d;
  d.checkPrefsFile = [] { return PrefsFileGuard::checkAndRepairOnThisPlatform(); };
  d.initUserAgent = [] { return quillon::initUserAgent(); };
  d.appVersionText = [] { return quillon::appVersionText(); };
  d.writeLogHeader = [](const QString &version) { DiagLogFile::header(version); };
  d.loadPalette = [] { return quillon::loadPalette(); };
  d.loadPerf = [] { return AppPerf::load(); };
  d.getLocale = [] { return Store::getLocale(); };
  d.applyLocale = [](const QString &tag) { applyStoredLocaleTag(tag); };
  d.loadBrand = [] { return BrandConfig::load(); };
  d.loadLocalBrand = [] { return BrandConfig::loadLocal(); };
  d.setPrefix = [](const QString &prefix) { PortalApi::setPrefix(prefix); };
  d.setBases = [](const QStringList &bases) {
    AirportGateway::instance();  // takes the bases from the hand-off and probes them
    GatewayHandoff::setBases(bases);
  };
  d.setUrlTestMode = [](QString mode) { return VpnBridge::setUrlTestMode(std::move(mode)); };
  d.setUrlTestTargets = [](QString targets) { return VpnBridge::setUrlTestTargets(std::move(targets)); };
  return d;
}

// ---------------------------------------------------------------- Startup

QStringList &Startup::_earlyNotes() { return state().earlyNotes; }

void Startup::setRootView(RootView view) { state().rootView = std::move(view); }

void Startup::installErrorHooks() {
  StartupState &s = state();
  // Installing twice would save onQtMessage() as its own kept handler, and the next message would
  // make it call itself without end. The sink below is outside this check and is set again at each
  // call.
  if (!s.hooksInstalled) {
    s.hooksInstalled = true;
    g_keptMessageHandler = qInstallMessageHandler(onQtMessage);
    g_keptTerminate = std::set_terminate(onTerminate);
  }
  // Spawned work that fails reports through the toolkit's sink; add where.
  setLogSink([](const QString &line) {
    if (line.startsWith(kUncaughtPrefix)) {
      DiagLog::add(line + QStringLiteral(" | ") + joinStack(callerStack(4)));
    } else {
      DiagLog::add(line);
    }
  });
}

void Startup::registerAssetLicenses() {
  StartupState &s = state();
  if (s.licencesRegistered) return;
  s.licencesRegistered = true;
  LicenseRegistry::addSource(assetLicenseSource());
}

// Runs the steps strictly one after another. Calls made outside startupStep(), such as
// checkPrefsFile, applyLocale or setBases, have no time limit, and their exceptions end the
// sequence and reach prepareOrFallback().
QCoro::Task<BrandConfig> Startup::_prepareBeforeRunApp(StartupDeps deps) {
  // 1. The preference file.
  const std::optional<QString> prefsNote = co_await deps.checkPrefsFile();

  // 2. The app version, logged before the log file is open.
  co_await startupStep(
      QStringLiteral("填版本号"), [deps] { return deps.initUserAgent(); }, kVersionLimit,
      [](const QString &line) { state().earlyNotes.append(line); });

  // 3.-6. The log file's header and the first lines.
  const QString version = deps.appVersionText();
  deps.writeLogHeader(version.isEmpty() ? QStringLiteral("(版本还没算出来)") : version);
  diag(QStringLiteral("App 启动"));
  // Lines from the version step were held back so that the header comes first in the log. The
  // exchange empties the shared list, so a second run does not log them again.
  const QStringList notes = std::exchange(state().earlyNotes, QStringList());
  for (const QString &line : notes) diag(line);
  if (prefsNote) diag(*prefsNote);

  // 7.-9. Palette, device tier, language.
  co_await startupStep(
      QStringLiteral("读配色"), [deps] { return deps.loadPalette(); }, kPaletteLimit, diag);
  co_await startupStep(
      QStringLiteral("机型分档"), [deps] { return deps.loadPerf(); }, kPerfLimit, diag);
  diag(QStringLiteral("机型分档: high((未初始化))"));
  const QString tag = co_await startupStep<QString>(
      QStringLiteral("读语言设置"), [deps] { return deps.getLocale(); }, QString(), kLocaleLimit, diag);
  // Called in any case; when the stored language could not be read in time, the tag is the empty
  // substitute.
  deps.applyLocale(tag);

  // 10.-11. The brand configuration, else the built-in file alone.
  std::optional<BrandConfig> loaded = co_await startupStep<std::optional<BrandConfig>>(
      QStringLiteral("读品牌配置"), [deps] { return brandStep(deps); }, std::nullopt, kBrandLimit, diag);
  // An empty result means that not even brandStep()'s own switch to the built-in configuration
  // came through. The built-in one is then tried under a separate limit, with
  // BrandConfig::fallback() as the last resort.
  BrandConfig config;
  if (loaded) {
    config = std::move(*loaded);
  } else {
    config = co_await startupStep<BrandConfig>(
        QStringLiteral("读内置配置"), [deps] { return localBrandStep(deps); }, BrandConfig::fallback(),
        kLocalBrandLimit, diag);
  }

  // 12. The panel API for the gateway.
  deps.setPrefix(config.apiPrefix);
  // Comes after the prefix on purpose: in real() this call creates the gateway that probes the
  // addresses.
  deps.setBases(config.apiBases);

  // 13.-14. The latency-test settings, not awaited.
  if (!config.speedTestMode.isEmpty()) spawn(sendUrlTestMode(deps, config.speedTestMode));
  if (!config.speedTestUrls.isEmpty()) spawn(sendUrlTestTargets(deps, config.speedTestUrls));

  co_return config;
}

QCoro::Task<BrandConfig> Startup::prepareOrFallback(StartupDeps deps) {
  // C++ does not allow co_await inside a catch block, so the handler only copies the error and
  // stack out, and the fallback step runs after it.
  QString error;
  QStringList stack;
  try {
    BrandConfig prepared = co_await _prepareBeforeRunApp(deps);
    co_return prepared;
  } catch (...) {
    error = currentError();
    stack = callerStack(4);
  }
  diag(QStringLiteral("启动准备出错,剩下的准备跳过、先把界面打开: ") + error + QStringLiteral(" | ") +
       joinStack(stack));
  BrandConfig config = co_await startupStep<BrandConfig>(
      QStringLiteral("读内置配置"), [deps] { return localBrandStep(deps); }, BrandConfig::fallback(), kLocalBrandLimit,
      diag);
  // Guarded on its own, so that a failure here is logged and the configuration still reaches the
  // caller.
  try {
    deps.setPrefix(config.apiPrefix);
    deps.setBases(config.apiBases);
  } catch (...) {
    diag(QStringLiteral("兜底时设置接口地址出错: ") + currentError());
  }
  co_return config;
}

QCoro::Task<BrandConfig> Startup::main(QPointer<QWidget> window, StartupDeps deps) {
  // Starts with a usable value, so the view below has something to show even if the first block
  // throws.
  BrandConfig config = BrandConfig::fallback();
  try {
    installErrorHooks();
    registerAssetLicenses();
    config = co_await prepareOrFallback(deps);
  } catch (...) {
    diag(kUncaughtPrefix + currentError() + QStringLiteral(" | ") + joinStack(callerStack(4)));
  }
  // A separate block from the one above, so that the view is attempted whatever happened during
  // the preparation.
  try {
    showRootView(window.data(), config);
  } catch (...) {
    diag(kUncaughtPrefix + currentError() + QStringLiteral(" | ") + joinStack(callerStack(4)));
  }
  co_return config;
}

void Startup::start(QWidget *window) { spawn(main(QPointer<QWidget>(window), StartupDeps::real())); }

// Logging is installed first so the later calls can use it. The root view has to be registered
// before showRootView() runs, or the plain summary would appear in its place.
void startApp(QWidget *window) {
  DiagLog::install();
  installGatewayWeb();
  populateWindow(window);
  Startup::setRootView(QuillonApp::mount);
  // The start-up runs on the event loop; the window shows its result.
  Startup::start(window);
}

// Leaves the hook and licence flags set, because the hooks themselves stay installed; clearing the
// flag would let installErrorHooks() save its own handlers as the kept ones.
void Startup::resetForTesting() {
  StartupState &s = state();
  s.earlyNotes.clear();
  s.rootView = nullptr;
}

}  // namespace quillon
