/*
 * Measures how late a repeating timer fires on its owner's thread and appends a line to a file for
 * each turn that is too late. The timer's lambda shares ownership of the file, clock and counters,
 * which keeps them alive after the setup function returns.
 */
#include "ui_ping.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace quillon {

namespace {
constexpr qint64 kLateMs = 50;
}  // namespace

void startUiPingFromEnvironment(QObject *owner) {
  const QString path = qEnvironmentVariable("QUILLON_UI_PING");
  if (path.isEmpty()) return;
  auto file = std::make_shared<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  bool ok = false;
  const int every = qEnvironmentVariableIntValue("QUILLON_UI_PING_MS", &ok);
  // An unset, non-numeric, zero or negative interval falls back to 100 ms.
  const int everyMs = ok && every > 0 ? every : 100;
  auto *timer = new QTimer(owner);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(everyMs);
  auto watch = std::make_shared<QElapsedTimer>();
  auto last = std::make_shared<qint64>(0);
  auto longest = std::make_shared<qint64>(0);
  watch->start();
  QObject::connect(timer, &QTimer::timeout, owner, [file, watch, last, longest, everyMs] {
    const qint64 now = watch->elapsed();
    // With a 100 ms interval, a turn at 1180 after one at 1000 is 80 late and is written as gap
    // 180.
    const qint64 late = now - *last - everyMs;
    *last = now;
    if (late <= kLateMs) return;
    *longest = std::max(*longest, late);
    file->write(QStringLiteral("%1 gap %2 late %3 longest-late %4\n")
                    .arg(QDateTime::currentMSecsSinceEpoch())
                    .arg(late + everyMs)
                    .arg(late)
                    .arg(*longest)
                    .toUtf8());
    file->flush();
  });
  timer->start();
}

}  // namespace quillon
