// A small program around the diagnostic log, for what only a process shows.
// argv: mode, preference file, then the mode's own arguments.
//   quit | exit        logs a few lines, then quits the event loop or returns
//                      from main without it: nothing waiting is lost either way
//   lines TAG COUNT    logs COUNT lines of multi-byte text to the real console
//   wait               logs a line, then one every 200 ms until a signal ends it
#include "core/async.h"
#include "diag_log.h"
#include "store.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstring>
#include <memory>

namespace {

// Masking leaves these lines as they are.
QString consoleText(const QString &tag, int i) {
  return tag + QStringLiteral(" 第 %1 行：网关探活通过，选定接口「主地址」").arg(i) + QString(12, QChar(0x7B3A));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  using namespace quillon;
  Store::setBackend(std::make_shared<SettingsPrefs>(QString::fromLocal8Bit(argv[2])));
  DiagLog::install();
  if (std::strcmp(argv[1], "lines") == 0) {
    if (argc < 5) return 2;
    const QString tag = QString::fromLocal8Bit(argv[3]);
    const int count = QString::fromLocal8Bit(argv[4]).toInt();
    for (int i = 0; i < count; ++i) DiagLog::add(consoleText(tag, i));
    return 0;
  }
  if (std::strcmp(argv[1], "wait") == 0) {
    DiagLog::add(QStringLiteral("waiting for a signal"));
    int tick = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&tick] { DiagLog::add(QStringLiteral("tick %1").arg(tick++)); });
    ticks.start(200);
    return app.exec();
  }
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
