// The app tests' kit: run a task to its end on virtual time, a fixture with a
// virtual clock and a fake host, and readable gtest output for our types.
//
//   class VpnBridgeTest : public quillon::testkit::AppTest {};
//   TEST_F(VpnBridgeTest, StartTimesOut) {
//     host.on(kVpnChannel, vpn::start, FakeAnswer::hold());
//     auto r = run(withTimeout(channel.invoke(vpn::start, args), 90s));   // 90 s in a few ms
//     EXPECT_FALSE(r.has_value());
//   }
#pragma once

#include "core/async.h"
#include "core/host_value.h"
#include "core/method_channel.h"
#include "fake_host.h"
#include "virtual_clock.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace quillon::testkit {

struct RunLimits {
  // How far virtual time may move before the task counts as stuck.
  Millis maxVirtual = std::chrono::hours(6);
  // Real time to wait for outside events (sockets, worker threads) before each
  // jump of virtual time, and before giving up when no timer is pending.
  Millis realGrace{0};
};

// Thrown (after a test failure is recorded) when a task cannot finish.
struct StuckTask : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
struct RunState {
  bool done = false;
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<RunState> state, std::shared_ptr<std::optional<T>> out) {
  try {
    out->emplace(co_await task);
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
}

inline QCoro::Task<> driveVoid(QCoro::Task<> task, std::shared_ptr<RunState> state) {
  try {
    co_await task;
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
}

// Drains events and moves the installed virtual clock until `state` is done;
// records a failure and throws StuckTask when nothing can move it on.
void runLoop(const RunState &state, const RunLimits &limits);
}  // namespace detail

// Runs `task` to its end: drains the event queue, and whenever nothing else
// can happen moves the virtual clock to its next timer. Answers the task's
// value or rethrows its error. Needs an installed VirtualClock.
template <typename T>
T runUntilDone(QCoro::Task<T> task, const RunLimits &limits = {}) {
  auto state = std::make_shared<detail::RunState>();
  if constexpr (std::is_void_v<T>) {
    detail::driveVoid(std::move(task), state);
    detail::runLoop(*state, limits);
    if (state->error) std::rethrow_exception(state->error);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    detail::drive(std::move(task), state, out);
    detail::runLoop(*state, limits);
    if (state->error) std::rethrow_exception(state->error);
    return std::move(**out);
  }
}

// A virtual clock, a fake host and the toolkit's log lines, fresh per test.
class AppTest : public ::testing::Test {
 protected:
  AppTest();
  ~AppTest() override;

  template <typename T>
  T run(QCoro::Task<T> task, const RunLimits &limits = {}) {
    return runUntilDone(std::move(task), limits);
  }
  void advance(Millis delay) { clock.advance(delay); }

 private:
  struct Teardown {
    ~Teardown();
  } teardown_;  // runs last: drains what the others left behind

 protected:
  VirtualClock clock;

 private:
  std::unique_ptr<FakeHost> host_;

 protected:
  FakeHost &host;
  QStringList log;  // lines written through the toolkit's log sink
};

}  // namespace quillon::testkit

namespace quillon {
void PrintTo(const HostValue &value, std::ostream *os);
void PrintTo(const ChannelResult &result, std::ostream *os);
}  // namespace quillon

void PrintTo(const QString &text, std::ostream *os);
// JSON as compact text.
void PrintTo(const QJsonValue &value, std::ostream *os);
void PrintTo(const QJsonObject &object, std::ostream *os);
