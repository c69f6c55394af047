// quillon-host: the stand-in for the native host application.
#include "core/host_api.h"
#include "host_app.h"
#include "host_settings.h"
#include "services/vpn_relay.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLibrary>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

// The option wins over QUILLON_APP_LIB, and the path compiled in is used when neither is given; an
// empty variable counts as unset.
QString appLibraryPath(const QCommandLineParser &args) {
  if (args.isSet(QStringLiteral("app-lib"))) return args.value(QStringLiteral("app-lib"));
  const QByteArray env = qgetenv("QUILLON_APP_LIB");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  return QStringLiteral(QUILLON_DEFAULT_APP_LIB);
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  // The names go in before anything derives a path from them: AppLocalDataLocation below contains
  // both, and default QSettings stores are found by them. The version is read by HostApp's
  // constructor.
  QCoreApplication::setOrganizationName(QStringLiteral("Quillon"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillon"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_HOST_VERSION));
  // The app reads and writes the same preference store.
  QSettings::setDefaultFormat(QSettings::NativeFormat);

  QCommandLineParser args;
  args.setApplicationDescription(QStringLiteral("Stand-in native host for the Quillon app library"));
  args.addHelpOption();
  args.addOption({QStringLiteral("app-lib"), QStringLiteral("Path of libquillon_app.so"), QStringLiteral("path")});
  args.addOption({QStringLiteral("smoke"), QStringLiteral("Print the window title once shown and quit")});
  args.addOption(
      {QStringLiteral("grab"), QStringLiteral("Save a PNG of the window once shown"), QStringLiteral("file")});
  args.addOption(
      {QStringLiteral("app-name"), QStringLiteral("The application name shown to users"), QStringLiteral("name")});
  args.addOption(
      {QStringLiteral("helper-socket"),
       QStringLiteral("The helper's admin socket (else $QUILLON_HELPER_SOCKET, else the installed helper's)"),
       QStringLiteral("path")});
  // Exits the process itself on --help or an unknown option, so the code below runs with arguments
  // that parsed.
  args.process(app);

  quillon::HostSettings settings;
  if (args.isSet(QStringLiteral("app-name")) && !args.value(QStringLiteral("app-name")).trimmed().isEmpty())
    settings.appName = args.value(QStringLiteral("app-name")).trimmed();

  QLibrary library(appLibraryPath(args));
  // resolve loads the library first if needed, so null covers both a file that does not load and
  // one without this symbol. Exit code 2 stands for either, 3 for an app that refused to start.
  auto start = reinterpret_cast<QuillonAppStartFn>(library.resolve("quillon_app_start"));
  if (start == nullptr) {
    std::fprintf(stderr, "quillon-host: cannot load the app library: %s\n", qPrintable(library.errorString()));
    return 2;
  }

  quillon::VpnRelayOptions vpnOptions;
  vpnOptions.helperSocket = args.value(QStringLiteral("helper-socket"));
  // An empty option counts as not given; with the variable unset too, the path stays empty.
  if (vpnOptions.helperSocket.isEmpty()) vpnOptions.helperSocket = qEnvironmentVariable("QUILLON_HELPER_SOCKET");
  vpnOptions.clientName = settings.appName;
  const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  vpnOptions.rulesetDir = dataDir + QStringLiteral("/rulesets");
  vpnOptions.crashLogPath = dataDir + QStringLiteral("/crash.log");
  // The stand-in stack runs its long waits faster under the same factor.
  bool scaleOk = false;
  // An unset variable or a text that is no number leaves scaleOk false, and no scaling is applied.
  const double scale = qEnvironmentVariable("VESK_TEST_TIME_SCALE").toDouble(&scaleOk);
  if (scaleOk) vpnOptions.scale(scale);

  // Declared after app, so it is destroyed first, while the QApplication its widgets need still
  // exists.
  quillon::HostApp host(settings, vpnOptions);
  host.standIn.appVersionCode = QUILLON_HOST_VERSION_CODE;
  if (!host.start(start)) {
    std::fprintf(stderr, "quillon-host: the app library refused to start\n");
    return 3;
  }
  QWidget &window = host.window;

  if (args.isSet(QStringLiteral("grab"))) {
    const QString file = args.value(QStringLiteral("grab"));
    // The delay gives the event loop time to lay out and paint; with window as context the timer
    // is dropped if the window goes first.
    QTimer::singleShot(300, &window, [&window, file] {
      if (!window.grab().save(file)) std::fprintf(stderr, "quillon-host: cannot save %s\n", qPrintable(file));
    });
  }
  if (args.isSet(QStringLiteral("smoke"))) {
    // Fires once exec runs the event loop; a quit called before that would have no effect.
    QTimer::singleShot(0, &app, [&] {
      std::printf("window shown: %s visible=%d\n", qPrintable(window.windowTitle()), window.isVisible() ? 1 : 0);
      std::fflush(stdout);
      app.quit();
    });
  }
  return app.exec();
}
