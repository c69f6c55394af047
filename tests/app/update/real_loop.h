// Runs a task to its end on a nested event loop in real time (QCoro::waitFor
// misses a task that already ended with an error before the loop started).
#pragma once

#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace quillon::testkit {

template <typename T>
T awaitReal(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  auto drive = [&]() -> QCoro::Task<> {
    try {
      value.emplace(co_await task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto driving = drive();
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void awaitReal(QCoro::Task<> task) {
  auto wrap = [](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await t;
    co_return true;
  };
  awaitReal(wrap(std::move(task)));
}

}  // namespace quillon::testkit
