// The UI-thread ping: LD_PRELOAD it into a Qt program with QUILLON_UI_PING
// naming a file. From the application object's start on, a timer on the GUI
// thread fires every 100 ms (QUILLON_UI_PING_MS: another interval, for finer
// hand measurements); each time it came more than 20 ms late the file
// gets a line with the wall time and the gap between the two turns:
//
//   02:14:07.512 gap 731 ms
//
// When the program ends, the longest gap: "longest gap 731 ms at 02:14:07.512".
// The variable and LD_PRELOAD are taken out of the environment at once, so
// the processes the program starts (the browser engine's) are not pinged.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <cstdlib>

namespace {

constexpr int kLateMs = 20;
int tickMs = 100;

struct Ping {
  QFile out;
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 longest = 0;
  QString longestAt;
};

Ping *g_ping = nullptr;

void write(const QString &line) {
  g_ping->out.write(line.toUtf8() + '\n');
  g_ping->out.flush();
}

void tick() {
  const qint64 now = g_ping->clock.elapsed();
  const qint64 gap = now - g_ping->last;
  g_ping->last = now;
  if (gap <= tickMs + kLateMs) return;
  const QString at = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
  if (gap > g_ping->longest) {
    g_ping->longest = gap;
    g_ping->longestAt = at;
  }
  write(QStringLiteral("%1 gap %2 ms").arg(at).arg(gap));
}

// On the GUI thread, from inside the application object's constructor.
void start() {
  if (g_ping == nullptr || QCoreApplication::instance() == nullptr) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, tick);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, timer, [] {
          write(QStringLiteral("longest gap %1 ms at %2").arg(g_ping->longest).arg(g_ping->longestAt));
        });
        g_ping->clock.start();
        timer->start(tickMs);
        write(QStringLiteral("%1 ping started, every %2 ms; turns more than %3 ms late are listed")
                  .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")))
                  .arg(tickMs)
                  .arg(kLateMs));
      },
      Qt::QueuedConnection);
}

__attribute__((constructor)) void preload() {
  const char *path = std::getenv("QUILLON_UI_PING");
  if (path == nullptr || *path == '\0') return;
  g_ping = new Ping;
  g_ping->out.setFileName(QString::fromLocal8Bit(path));
  if (!g_ping->out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
    delete g_ping;
    g_ping = nullptr;
    return;
  }
  if (const char *every = std::getenv("QUILLON_UI_PING_MS"); every != nullptr && std::atoi(every) > 0)
    tickMs = std::atoi(every);
  unsetenv("QUILLON_UI_PING");
  unsetenv("QUILLON_UI_PING_MS");
  unsetenv("LD_PRELOAD");
  qAddPreRoutine(start);
}

}  // namespace
