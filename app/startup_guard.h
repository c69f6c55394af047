// The start-up guard: every start-up step that waits on something outside the
// app runs under it. It bounds the step with a time-out on the toolkit's clock,
// logs a time-out or an error in one line, and answers the step's default.
//
//   QString tag = co_await startupStep<QString>(u"读语言设置"_s, [] { return Store::getLocale(); },
//                                               QString(), 5s, diagSink());
//
// A step that times out is not stopped: it runs on, its result is dropped and
// its side effects still happen, so an operation must not borrow the caller's
// locals.
#pragma once

#include "core/async.h"
#include "core/clock.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillon {

using StartupLog = std::function<void(const QString &line)>;

// Up to `count` frames of the current thread's stack, innermost first, with
// demangled names where the symbol table has them ("(无堆栈)" when none).
QStringList stackLines(int count, int skip = 0);
// The lines joined with " ↩ ".
QString joinStack(const QStringList &lines);

// The guard's two log lines.
QString startupTimeoutLine(const QString &label, Millis timeout);
QString startupErrorLine(const QString &label, const QString &error, const QStringList &stack);

class StartupGuard {
 public:
  StartupGuard() = delete;

  // Runs `operation` (a synchronous throw counts as an error) and waits at most
  // `timeout`; answers its result, else `fallback` after one log line. Never
  // throws. For a void operation `fallback` is ignored.
  template <typename T>
  static QCoro::Task<T> step(QString label, std::function<QCoro::Task<T>()> operation, T fallback, Millis timeout,
                             StartupLog log) {
    try {
      QCoro::Task<T> task = operation();
      std::optional<T> result = co_await withTimeout(std::move(task), timeout);
      if (!result) {
        log(startupTimeoutLine(label, timeout));
        co_return T(fallback);
      }
      co_return T(std::move(*result));
    } catch (...) {
      log(startupErrorLine(label, describeException(std::current_exception()), stackLines(3, 1)));
      co_return T(fallback);
    }
  }

  static QCoro::Task<> stepVoid(QString label, std::function<QCoro::Task<>()> operation, Millis timeout,
                                StartupLog log);
};

// The spelling the rest of the start-up uses.
template <typename T>
QCoro::Task<T> startupStep(QString label, std::function<QCoro::Task<T>()> operation, T fallback, Millis timeout,
                           StartupLog log) {
  return StartupGuard::step<T>(std::move(label), std::move(operation), std::move(fallback), timeout, std::move(log));
}

inline QCoro::Task<> startupStep(QString label, std::function<QCoro::Task<>()> operation, Millis timeout,
                                 StartupLog log) {
  return StartupGuard::stepVoid(std::move(label), std::move(operation), timeout, std::move(log));
}

}  // namespace quillon
