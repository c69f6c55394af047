// Logs a few lines, then either quits the event loop ("quit") or returns from
// main without it ("exit"). argv: mode, preference file.
#include "core/async.h"
#include "diag_log.h"
#include "store.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstring>
#include <memory>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  using namespace quillon;
  Store::setBackend(std::make_shared<SettingsPrefs>(QString::fromLocal8Bit(argv[2])));
  DiagLog::install();
  DiagLog::setConsole([](const QString &) {});
  DiagLog::add(QStringLiteral("first token=abcdef123"));
  logLine(QStringLiteral("from the toolkit"));
  if (std::strcmp(argv[1], "quit") == 0) {
    QTimer::singleShot(0, &app, [&app] {
      DiagLog::add(QStringLiteral("last before quit"));
      app.quit();
    });
    return app.exec();
  }
  return 0;
}
