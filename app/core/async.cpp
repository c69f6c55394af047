/*
 * Keeps the toolkit's replaceable log sink, turns exceptions into text, and bridges callbacks to
 * the event loop and to coroutines. Uncaught errors pass through describeException() to logLine(),
 * which falls back to qWarning when no sink is set.
 */
#include "core/async.h"

#include <QDebug>

namespace quillon {

namespace {

LogSink &sink() {
  static LogSink s;
  return s;
}

}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }

void logLine(const QString &line) {
  if (sink()) {
    sink()(line);
    return;
  }
  qWarning().noquote() << line;
}

QString describeException(std::exception_ptr error) {
  if (!error) return QString();
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled &) {
    // Cancelled does not derive from std::exception, so without this handler it would be reported
    // as an unknown error.
    return QStringLiteral("已取消");
  } catch (const std::exception &e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("未知错误");
  }
}

void reportUncaught(std::exception_ptr error) { logLine(QStringLiteral("未捕获错误: ") + describeException(error)); }

namespace detail {

void postToEventLoop(std::function<void()> fn) {
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr) {
    // Without an application object there is no loop to queue on, so fn runs before this call
    // returns.
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace detail

QCoro::Task<> sleepFor(Millis delay, QObject *owner) {
  Promise<> promise;
  Future<> woken = promise.future();
  // The promise lives only in the callback: a dropped callback (owner gone,
  // clock gone) ends the wait with Cancelled.
  Clock::current().callAfter(delay, owner, [p = std::move(promise)] { p.setValue(); });
  co_await woken;
}

}  // namespace quillon
