#include "diag_log.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "diag_log_file.h"
#include "store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace quillon {

namespace {

struct LogState {
  QStringList buf;
  bool loaded = false;
  bool writeQueued = false;
  quint64 generation = 0;  // moves on reset, so a queued write of before is dropped
  std::function<void(const QString &)> console;
  QPointer<QCoreApplication> quitHookedOn;
  qint64 stampSecond = std::numeric_limits<qint64>::min();
  QString stamp;
};

LogState &state() {
  static LogState s;
  return s;
}

void appendTwo(QString &out, int v) {
  out.append(QChar(u'0' + v / 10));
  out.append(QChar(u'0' + v % 10));
}

// "[MM-dd HH:mm:ss] ", local time; lines come in bursts, so cache per second.
const QString &bufferStamp() {
  LogState &s = state();
  const qint64 ms = Clock::current().wallMs();
  const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (second != s.stampSecond) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(second * 1000);
    QString p;
    p.reserve(17);
    p.append(u'[');
    appendTwo(p, t.date().month());
    p.append(u'-');
    appendTwo(p, t.date().day());
    p.append(u' ');
    appendTwo(p, t.time().hour());
    p.append(u':');
    appendTwo(p, t.time().minute());
    p.append(u':');
    appendTwo(p, t.time().second());
    p.append(QLatin1String("] "));
    s.stampSecond = second;
    s.stamp = p;
  }
  return s.stamp;
}

void printToConsole(const QString &line) { DiagLog::writeLine(STDOUT_FILENO, line.toUtf8()); }

// The termination signals: the UI thread writes what waits, then the signal
// ends the process as it would have. A handler may only write to a pipe.
int g_signalPipe[2] = {-1, -1};
// Seconds a busy UI thread gets before SIGALRM ends it; again for the end
// itself, which keeps to a shorter bound of its own.
constexpr unsigned kSignalGrace = 5;
// The copy of lines logged while the store's writes landed.
constexpr Millis kLastCopyLimit{500};
static_assert(std::chrono::seconds(kSignalGrace) > Store::kEndLimit + kLastCopyLimit);

void onTerminationSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (::write(g_signalPipe[1], &b, 1) == 1) alarm(kSignalGrace);
  errno = saved;
}

void hookSignals(QCoreApplication *app) {
  if (g_signalPipe[0] >= 0) return;
  // A host that handles these signals itself keeps them.
  const std::array<int, 2> signals{SIGTERM, SIGINT};
  std::vector<int> free;
  for (const int sig : signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
      free.push_back(sig);
  }
  if (free.empty() || pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    unsigned char b = 0;
    if (::read(g_signalPipe[0], &b, 1) != 1) return;
    alarm(kSignalGrace);
    DiagLog::endOfProcess();
    const int sig = b;
    signal(sig, SIG_DFL);
    raise(sig);
  });
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : free) sigaction(sig, &sa, nullptr);
}

// Detached; the log cannot log its own failures.
QCoro::Task<> writeCopy(std::shared_ptr<PrefsBackend> backend, QString text) {
  try {
    co_await backend->ready();
    co_await backend->setValue(pref::diagLog.toString(), text);
  } catch (...) {
  }
}

void writeCopyNow() {
  LogState &s = state();
  s.writeQueued = false;
  writeCopy(Store::backend(), s.buf.join(u'\n'));
}

void hookQuit() {
  LogState &s = state();
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr || s.quitHookedOn == app) return;
  s.quitHookedOn = app;
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { DiagLog::endOfProcess(); });
}

}  // namespace

void DiagLog::add(const QString &line) {
  // The log is the UI thread's; a line from the background worker is handed over.
  QCoreApplication *app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() != app->thread()) {
    QMetaObject::invokeMethod(
        app, [line] { DiagLog::add(line); }, Qt::QueuedConnection);
    return;
  }
  LogState &s = state();
  hookQuit();
  const QString masked = scrubDiagnostics(line);
  const QString console = QStringLiteral("QUILLONDIAG ") + masked;
  if (s.console) {
    s.console(console);
  } else {
    printToConsole(console);
  }
  if (DiagLogFile::enabled()) DiagLogFile::write(masked);
  s.buf.append(bufferStamp() + masked);
  while (s.buf.size() > kMaxLines) s.buf.removeFirst();
  _writeNow();
}

QCoro::Task<QString> DiagLog::load() {
  if (!state().loaded) {
    try {
      std::shared_ptr<PrefsBackend> backend = Store::backend();
      co_await backend->ready();
      const QVariant stored = co_await backend->value(pref::diagLog.toString());
      const QString text = stored.toString();
      LogState &s = state();
      if (!text.isEmpty() && s.buf.isEmpty()) s.buf.append(text.split(u'\n'));
    } catch (...) {
    }
    state().loaded = true;
  }
  const LogState &s = state();
  if (s.buf.isEmpty()) co_return QStringLiteral("(暂无)");
  co_return s.buf.join(u'\n');
}

void DiagLog::_writeNow() {
  LogState &s = state();
  if (s.writeQueued) return;
  s.writeQueued = true;
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr) {
    writeCopyNow();
    return;
  }
  const quint64 generation = s.generation;
  QMetaObject::invokeMethod(
      app,
      [generation] {
        if (state().generation != generation || !state().writeQueued) return;
        writeCopyNow();
      },
      Qt::QueuedConnection);
}

void DiagLog::install() {
  setLogSink([](const QString &line) { DiagLog::add(line); });
  hookQuit();
  if (QCoreApplication *app = QCoreApplication::instance()) hookSignals(app);
}

bool DiagLog::writeLine(int fd, QByteArray line) {
  line.append('\n');
  // What stdio holds for the same stream goes first.
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  const char *p = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

void DiagLog::endOfProcess() {
  DiagLogFile::flush();
  // The copy goes with the store's writes; lines logged while they land ask
  // for one more.
  if (state().writeQueued) writeCopyNow();
  bool landed = Store::finishWrites();
  if (landed && state().writeQueued) {
    writeCopyNow();
    landed = Store::finishWrites(kLastCopyLimit);
  }
  if (!landed) add(QStringLiteral("退出: 还有 %1 项设置没写完,不再等").arg(Store::writesOnTheirWay()));
  DiagLogFile::flush();
  std::fflush(stdout);
}

void DiagLog::flushAll() {
  DiagLogFile::flush();
  if (state().writeQueued) {
    writeCopyNow();
    // The preference store writes on the background worker: the copy is on
    // disk before a crash takes the process.
    finishQueuedWork(Millis(5000));
  }
  std::fflush(stdout);
}

QStringList DiagLog::lines() { return state().buf; }

void DiagLog::setConsole(std::function<void(const QString &line)> console) { state().console = std::move(console); }

void DiagLog::resetForTesting() {
  LogState &s = state();
  s.buf.clear();
  s.loaded = false;
  s.writeQueued = false;
  ++s.generation;
  s.console = nullptr;
}

}  // namespace quillon
