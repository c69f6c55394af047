// The asynchronous toolkit every service of the app builds on. One event loop,
// QCoro::Task<T> for every asynchronous operation, time from core/clock.h.
//
// How a service uses it (see also core/README.md):
//
//   QCoro::Task<> Poller::tick() {
//     // Stop waiting when `this` dies; Cancelled unwinds the coroutine.
//     auto r = co_await guarded(this, channel_.invoke(host::vpn::status));
//     // Bounded wait: nullopt after 90 s; the call itself keeps running.
//     auto s = co_await withTimeout(channel_.invoke(host::vpn::start, args), 90s, this);
//     co_await sleepFor(1s, this);
//   }
//   spawn(tick());                       // start without awaiting; errors are logged
//   co_await refresh_.run([this] { return doRefresh(); });   // SingleFlight: callers share one run
//   auto ticket = generation_.current(); ... if (!generation_.isCurrent(ticket)) co_return;
//
// Lifetimes. QCoro tasks start at once and live on after their Task object is
// dropped; a suspended coroutine is never destroyed from outside. So:
//  - A member coroutine must not touch `this` after a wait unless the wait was
//    given `this` as owner (guarded, sleepFor, withTimeout): when the owner is
//    destroyed the wait ends with `Cancelled`, which unwinds the coroutine.
//  - `Cancelled` is deliberately not a std::exception: `catch (const
//    std::exception &)` lets it through. Never swallow it with `catch (...)` in a
//    coroutine that touches its owner afterwards; rethrow it.
//  - Waits that end because their owner died, or because whoever should have
//    answered went away (a dropped Promise, a timer dropped with its clock),
//    end on a later event-loop turn, never inside a destructor.
#pragma once

#include "core/clock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {

// Ends a wait whose owner was destroyed or whose answer can no longer come.
// Not a std::exception on purpose (see above). spawn() drops it silently.
struct Cancelled {};

// ---- Logging of uncaught errors

using LogSink = std::function<void(const QString &line)>;
// Where the toolkit writes its lines (uncaught errors of spawned work). The
// diagnostic log plugs in here; the default writes to qWarning. nullptr resets.
void setLogSink(LogSink sink);
void logLine(const QString &line);
// Text of an exception: what() for std::exception, "已取消" for Cancelled.
QString describeException(std::exception_ptr error);
// Logs "未捕获错误: " and the error's text.
void reportUncaught(std::exception_ptr error);

namespace detail {

template <typename T>
struct Stored {
  using type = T;
};
template <>
struct Stored<void> {
  using type = std::monostate;
};

void postToEventLoop(std::function<void()> fn);

// Set once; any number of coroutines wait on it.
template <typename T>
class SharedState {
 public:
  using Value = typename Stored<T>::type;

  bool settled() const { return value_.has_value() || error_ != nullptr; }

  bool setValue(Value v) {
    if (settled()) return false;
    value_.emplace(std::move(v));
    finish();
    return true;
  }

  bool setException(std::exception_ptr e) {
    if (settled()) return false;
    error_ = std::move(e);
    finish();
    return true;
  }

  // Settles with Cancelled now, so nothing set later wins; the waiters resume
  // when `finishLater` is called (from the event loop, never inside a destructor).
  bool cancelNow() {
    if (settled()) return false;
    error_ = std::make_exception_ptr(Cancelled{});
    return true;
  }
  void finishLater() { finish(); }

  void addWaiter(std::coroutine_handle<> h) { waiters_.push_back(h); }
  // Runs once the state is settled, before waiters resume (at once if it is).
  void onSettled(std::function<void()> fn) {
    if (settled()) {
      fn();
      return;
    }
    cleanups_.push_back(std::move(fn));
  }

  Value get() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

  int producers = 0;

 private:
  void finish() {
    auto cleanups = std::move(cleanups_);
    cleanups_.clear();
    for (auto &fn : cleanups) fn();
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto h : waiters) h.resume();
  }

  std::optional<Value> value_;
  std::exception_ptr error_;
  std::vector<std::coroutine_handle<>> waiters_;
  std::vector<std::function<void()>> cleanups_;
};

template <typename T>
void postCancel(const std::shared_ptr<SharedState<T>> &state) {
  if (!state->cancelNow()) return;
  postToEventLoop([state] { state->finishLater(); });
}

}  // namespace detail

template <typename T = void>
class Promise;

// The waiting side of a Promise: co_await gives a copy of the value or
// rethrows the error. Copyable; every copy sees the same outcome.
template <typename T = void>
class Future {
 public:
  bool isReady() const { return state_->settled(); }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<detail::SharedState<T>> state;
      bool await_ready() const noexcept { return state->settled(); }
      void await_suspend(std::coroutine_handle<> h) { state->addWaiter(h); }
      T await_resume() const {
        if constexpr (std::is_void_v<T>) {
          state->get();
        } else {
          return state->get();
        }
      }
    };
    return Awaiter{state_};
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::SharedState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SharedState<T>> state_;
};

// The answering side, for bridging callbacks to coroutines. Copies share one
// outcome; the first setValue/setException wins and resumes the waiters at
// once. When the last copy goes away unanswered, waiters get Cancelled (on a
// later event-loop turn).
template <typename T>
class Promise {
 public:
  using Value = typename detail::Stored<T>::type;

  Promise() : state_(std::make_shared<detail::SharedState<T>>()) { state_->producers = 1; }
  Promise(const Promise &other) : state_(other.state_) {
    if (state_) ++state_->producers;
  }
  Promise(Promise &&other) noexcept : state_(std::move(other.state_)) {}
  Promise &operator=(Promise other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Promise() { release(); }

  Future<T> future() const { return Future<T>(state_); }
  bool isSettled() const { return state_->settled(); }

  bool setValue(Value value) const
    requires(!std::is_void_v<T>)
  {
    auto keep = state_;
    return keep->setValue(std::move(value));
  }
  bool setValue() const
    requires std::is_void_v<T>
  {
    auto keep = state_;
    return keep->setValue(std::monostate{});
  }
  bool setException(std::exception_ptr error) const {
    auto keep = state_;
    return keep->setException(std::move(error));
  }
  bool cancel() const { return setException(std::make_exception_ptr(Cancelled{})); }
  // Runs `fn` when the outcome is set (at once if it is), before waiters resume.
  void onSettled(std::function<void()> fn) const { state_->onSettled(std::move(fn)); }
  // Ends the wait with Cancelled on a later turn when `owner` is destroyed first.
  void cancelWhenDestroyed(QObject *owner) const;

 private:
  void release() {
    if (!state_) return;
    if (--state_->producers == 0 && !state_->settled()) detail::postCancel(state_);
    state_.reset();
  }
  std::shared_ptr<detail::SharedState<T>> state_;
};

template <typename T>
void Promise<T>::cancelWhenDestroyed(QObject *owner) const {
  if (owner == nullptr || state_->settled()) return;
  std::weak_ptr<detail::SharedState<T>> weak = state_;
  auto conn = std::make_shared<QMetaObject::Connection>();
  *conn = QObject::connect(owner, &QObject::destroyed, [weak] {
    if (auto state = weak.lock()) detail::postCancel(state);
  });
  state_->onSettled([conn] { QObject::disconnect(*conn); });
}

namespace detail {

// Runs `task` to its end and hands its outcome to `promise`.
template <typename R, typename T, typename Map>
QCoro::Task<> pipeInto(QCoro::Task<T> task, Promise<R> promise, Map map) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      if constexpr (std::is_void_v<R>) {
        promise.setValue();
      } else {
        promise.setValue(map());
      }
    } else {
      promise.setValue(map(co_await task));
    }
  } catch (...) {
    promise.setException(std::current_exception());
  }
}

template <typename T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

}  // namespace detail

// ---- Waiting

// Waits `delay` on the current clock. With an owner, ends with Cancelled when
// the owner is destroyed first.
QCoro::Task<> sleepFor(Millis delay, QObject *owner = nullptr);

// Awaits `task` but stops waiting when it takes longer than `limit`: answers
// the value (true for a void task) or nullopt (false) on time-out. The task is
// not stopped: it runs on, its late result or error is dropped and its side
// effects still happen. An error within the limit is rethrown. With an owner,
// ends with Cancelled when the owner is destroyed first.
template <typename T>
QCoro::Task<detail::TimeoutResult<T>> withTimeout(QCoro::Task<T> task, Millis limit, QObject *owner = nullptr) {
  using R = detail::TimeoutResult<T>;
  Promise<R> promise;
  Future<R> future = promise.future();
  promise.cancelWhenDestroyed(owner);
  Clock *clock = &Clock::current();
  const Clock::TimerId timer = clock->callAfter(limit, nullptr, [promise] {
    if constexpr (std::is_void_v<T>) {
      promise.setValue(false);
    } else {
      promise.setValue(std::nullopt);
    }
  });
  promise.onSettled([clock, timer] {
    if (Clock::isAlive(clock)) clock->cancel(timer);
  });
  if constexpr (std::is_void_v<T>) {
    detail::pipeInto(std::move(task), std::move(promise), [] { return true; });
  } else {
    detail::pipeInto(std::move(task), std::move(promise), [](T v) { return R(std::move(v)); });
  }
  co_return co_await future;
}

// Awaits `task`, or ends with Cancelled as soon as `owner` is destroyed (the
// task runs on and its result is dropped).
template <typename T>
QCoro::Task<T> guarded(QObject *owner, QCoro::Task<T> task) {
  Promise<T> promise;
  Future<T> future = promise.future();
  promise.cancelWhenDestroyed(owner);
  if constexpr (std::is_void_v<T>) {
    detail::pipeInto(std::move(task), std::move(promise), [] {});
    co_await future;
  } else {
    detail::pipeInto(std::move(task), std::move(promise), [](T v) { return v; });
    co_return co_await future;
  }
}

// ---- Starting work without awaiting it

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (const Cancelled &) {
  } catch (...) {
    reportUncaught(std::current_exception());
  }
}
}  // namespace detail

// Lets `task` run to its end on its own; any error except Cancelled is logged.
template <typename T>
void spawn(QCoro::Task<T> task) {
  detail::runDetached(std::move(task));
}

// ---- Sharing one run among callers

// A second caller while a run is in flight awaits the same outcome (value or
// error) instead of starting another. The next call after it ends starts anew.
// The object may be destroyed while a run is in flight.
template <typename T>
class SingleFlight {
 public:
  bool isRunning() const { return shared_->current.has_value(); }

  QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
    // Only the part before the first wait may touch `this`.
    auto shared = shared_;
    std::optional<Future<T>> outcome = shared->current;
    if (!outcome) {
      Promise<T> promise;
      outcome = promise.future();
      shared->current = outcome;
      try {
        QCoro::Task<T> task = start();
        finish(std::move(task), promise, shared);
      } catch (...) {
        shared->current.reset();
        promise.setException(std::current_exception());
      }
    }
    if constexpr (std::is_void_v<T>) {
      co_await *outcome;
    } else {
      co_return co_await *outcome;
    }
  }

 private:
  struct Shared {
    std::optional<Future<T>> current;
  };

  static QCoro::Task<> finish(QCoro::Task<T> task, Promise<T> promise, std::shared_ptr<Shared> shared) {
    // The flight ends before waiters resume, so one of them may start the next.
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        shared->current.reset();
        promise.setValue();
      } else {
        auto value = co_await task;
        shared->current.reset();
        promise.setValue(std::move(value));
      }
    } catch (...) {
      shared->current.reset();
      promise.setException(std::current_exception());
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// ---- Generations

// A counter that work takes at its start and checks before it applies its
// result: when the generation moved meanwhile, the result is stale.
class Generation {
 public:
  using Ticket = quint64;
  Ticket current() const { return value_; }
  // Makes every ticket taken so far stale; answers the new current ticket.
  Ticket advance() { return ++value_; }
  bool isCurrent(Ticket ticket) const { return ticket == value_; }

 private:
  Ticket value_ = 0;
};

}  // namespace quillon
