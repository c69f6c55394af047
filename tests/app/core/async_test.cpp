// The asynchronous toolkit: clock and timers, sleeps, time-outs, owners that
// die while their work waits, single flight, generations, spawn and work off
// the event loop.
#include "app_test.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/host_methods.h"
#include "core/worker.h"
#include "worker_hold.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QPointer>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Pins down how the asynchronous helpers behave when time passes, owners die or work fails. Most
// tests start coroutines, move a virtual clock with advance() and then look at results, the log
// and the timers still pending; advance(0ms) handles queued events without letting time pass. Host
// calls can be held open and answered late, which makes the order of answer, time-out and
// destruction a choice of the test. The last tests leave the fixture and use the real worker
// thread, the system clock, or a virtual clock that ends early.
class AsyncTest : public AppTest {};

QCoro::Task<int> valueAfter(Millis delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

// The error comes after the wait and not at the call, so it travels through the task to whoever
// awaits it.
QCoro::Task<int> failAfter(Millis delay) {
  co_await sleepFor(delay);
  throw std::runtime_error("boom");
}

// A service that keeps state and waits on the host and the clock.
class Poller : public QObject {
 public:
  // The members are touched after the wait, when the Poller may be gone; guarded() then throws
  // Cancelled at the co_await, so the lines below it do not run.
  QCoro::Task<> pollOnce() {
    ChannelResult r = co_await guarded(this, channel_.invoke(host::vpn::status));
    status_ = r.value().toString();  // would be a use after free without the guard
    ++polls_;
  }
  QCoro::Task<> pollLater() {
    co_await sleepFor(5s, this);
    ++polls_;
  }
  // An empty result means the 90 s ran out. Passing this as owner covers the case where the Poller
  // dies first.
  QCoro::Task<> pollBounded() {
    auto r = co_await withTimeout(channel_.invoke(host::vpn::status), 90s, this);
    status_ = r ? r->value().toString() : QStringLiteral("timeout");
    ++polls_;
  }
  QString status_;
  // Goes up once for each wait that ended while the Poller was alive, a time-out included.
  int polls_ = 0;

 private:
  MethodChannel channel_{host::kVpnChannel};
};

}  // namespace

TEST_F(AsyncTest, SleepMovesVirtualTimeOnly) {
  run(sleepFor(90s));
  EXPECT_EQ(clock.elapsed(), 90s);
  // A negative delay ends without moving the clock, forwards or backwards.
  run(sleepFor(-5ms));
  EXPECT_EQ(clock.elapsed(), 90s);
}

TEST_F(AsyncTest, ClockKeepsWallAndMonotonicTimeApart) {
  const qint64 wall = clock.wallMs();
  const qint64 mono = clock.monotonicMs();
  Timer timer;
  int fired = 0;
  QObject::connect(&timer, &Timer::timeout, [&] { ++fired; });
  timer.setSingleShot(true);
  timer.start(10s);
  // Moves the wall time alone. The timer still fires after 10 s of monotonic time, not an hour
  // late.
  clock.setWallMs(wall - 3600'000);  // the user sets the clock back an hour
  advance(9s);
  EXPECT_EQ(fired, 0);
  advance(1s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.monotonicMs() - mono, 10'000);
  EXPECT_EQ(clock.wallMs(), wall - 3600'000 + 10'000);
  EXPECT_EQ(Clock::current().wallTime().toMSecsSinceEpoch(), clock.wallMs());
}

TEST_F(AsyncTest, RepeatingTimerTicksUntilStopped) {
  Timer timer;
  int ticks = 0;
  QObject::connect(&timer, &Timer::timeout, [&] {
    // Stops the timer from inside its own handler, which must hold off the next tick as well.
    if (++ticks == 5) timer.stop();
  });
  timer.start(1s);
  EXPECT_TRUE(timer.isActive());
  advance(3500ms);
  EXPECT_EQ(ticks, 3);
  // Ten more seconds would bring 13 ticks in all; the stop at the fifth holds.
  advance(10s);
  EXPECT_EQ(ticks, 5);
  EXPECT_FALSE(timer.isActive());

  // A restart counts the whole interval again.
  timer.start(2s);
  advance(1500ms);
  // start() without an argument keeps the 2 s interval. Restarted at 1.5 s, the timer is silent at
  // 3 s and fires at 3.5 s.
  timer.start();
  advance(1500ms);
  EXPECT_EQ(ticks, 5);
  advance(500ms);
  EXPECT_EQ(ticks, 6);
  timer.stop();
}

TEST_F(AsyncTest, TimersFireInOrderAndDieWithTheirContext) {
  QStringList order;
  auto context = std::make_unique<QObject>();
  Timer::singleShot(2s, nullptr, [&] { order << QStringLiteral("b"); });
  Timer::singleShot(1s, nullptr, [&] {
    order << QStringLiteral("a");
    // A zero delay set inside a callback runs within the same advance(), at 1 s and so ahead of
    // the callbacks due at 2 s.
    Timer::singleShot(0ms, nullptr, [&] { order << QStringLiteral("a+0"); });
  });
  // Due at the same moment as "b" but added later, so it must also run later.
  Timer::singleShot(2s, nullptr, [&] { order << QStringLiteral("c"); });
  Timer::singleShot(1500ms, context.get(), [&] { order << QStringLiteral("dead"); });
  auto *timer = new Timer;
  QObject::connect(timer, &Timer::timeout, [&] { order << QStringLiteral("deleted"); });
  timer->start(1s);
  delete timer;
  context.reset();
  advance(3s);
  EXPECT_EQ(order, (QStringList{u"a"_s, u"a+0"_s, u"b"_s, u"c"_s}));
  // The deleted timer and the dead context must leave no entry behind in the clock.
  EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(AsyncTest, TimeoutAnswersInTimeResults) {
  EXPECT_EQ(run(withTimeout(valueAfter(2s, 7), 3s)), std::optional<int>(7));
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_EQ(clock.pendingCount(), 0);  // the time-out's timer is gone
  // A task without a value still has to tell the two endings apart: true for finished, false for
  // timed out.
  EXPECT_TRUE(run(withTimeout(sleepFor(1s), 3s)));
  EXPECT_FALSE(run(withTimeout(sleepFor(5s), 3s)));
  // An error within the limit passes through as itself and is not turned into an empty result.
  EXPECT_THROW(run(withTimeout(failAfter(1s), 3s)), std::runtime_error);
}

// The 90 s limit of a tunnel start, in virtual time.
TEST_F(AsyncTest, TimeoutStopsTheWaitButNotTheOperation) {
  host.on(host::kVpnChannel, host::vpn::start, FakeAnswer::hold());
  MethodChannel vpn(host::kVpnChannel);
  auto sideEffects = std::make_shared<int>(0);
  // The counter is shared because the operation goes on after withTimeout() has given up on it.
  auto operation = [](MethodChannel &ch, std::shared_ptr<int> effects) -> QCoro::Task<ChannelResult> {
    // GCC 12 cannot keep an initializer list across co_await: build it first.
    const HostValue args = HostValue::map({{host::vpn::arg::config, u"{}"}});
    ChannelResult r = co_await ch.invoke(host::vpn::start, args);
    ++*effects;
    co_return r;
  };
  auto r = run(withTimeout(operation(vpn, sideEffects), 90s));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(clock.elapsed(), 90s);
  EXPECT_EQ(*sideEffects, 0);

  // The call is still open; its late answer is dropped but its effects happen.
  ASSERT_EQ(host.pending().size(), 1);
  EXPECT_TRUE(host.release(host.pending().first().index, FakeAnswer::value()));
  // The release queues the answer; this turn of the event loop resumes the operation, which then
  // counts its effect.
  advance(0ms);
  EXPECT_EQ(*sideEffects, 1);
  EXPECT_TRUE(log.isEmpty());
}

TEST_F(AsyncTest, LateErrorsAfterATimeoutAreDropped) {
  EXPECT_FALSE(run(withTimeout(failAfter(10s), 1s)).has_value());
  // Goes past the 10 s mark where the error is thrown. Nobody waits for it by then, and it must
  // not appear in the log as uncaught.
  advance(20s);
  EXPECT_TRUE(log.isEmpty());
}

TEST_F(AsyncTest, OwnerDestroyedEndsTheWaitWithCancelled) {
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::hold());
  auto *owner = new QObject;
  bool cancelled = false;
  bool finished = false;
  auto waiter = [](QObject *o, bool &c, bool &f) -> QCoro::Task<> {
    try {
      co_await guarded(o, MethodChannel(host::kVpnChannel).invoke(host::vpn::status));
      f = true;
    } catch (const Cancelled &) {
      c = true;
    }
  };
  spawn(waiter(owner, cancelled, finished));
  advance(1s);
  // Deleting the owner while the coroutine waits must not resume it on the spot, as its code would
  // then run in the middle of the destructor.
  delete owner;
  EXPECT_FALSE(cancelled);  // never inside the destructor
  advance(0ms);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(finished);
  // The host call itself is still open and can be answered harmlessly.
  EXPECT_EQ(host.releaseAll(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected")), 1);
  advance(0ms);
  EXPECT_FALSE(finished);
}

TEST_F(AsyncTest, AnAnswerQueuedBeforeTheOwnerDiesStillEndsInCancelled) {
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::hold());
  auto *owner = new QObject;
  bool cancelled = false;
  bool finished = false;
  auto waiter = [](QObject *o, bool &c, bool &f) -> QCoro::Task<> {
    try {
      co_await guarded(o, MethodChannel(host::kVpnChannel).invoke(host::vpn::status));
      f = true;  // would touch the dead owner
    } catch (const Cancelled &) {
      c = true;
    }
  };
  spawn(waiter(owner, cancelled, finished));
  advance(1s);
  // The answer's event is queued first, then the owner goes.
  host.releaseAll(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  // The answer is already on its way here, so the guard has to look at the owner again at the
  // moment of resuming, not just when the answer arrives.
  delete owner;
  advance(0ms);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(finished);
}

TEST_F(AsyncTest, ServiceDestroyedWhileItsWorkWaits) {
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::hold());
  auto poller = std::make_unique<Poller>();
  spawn(poller->pollOnce());
  spawn(poller->pollLater());
  spawn(poller->pollBounded());
  advance(1s);
  // Two calls for three tasks, because pollLater() waits on the clock and not on the host.
  ASSERT_EQ(host.pending().size(), 2);
  poller.reset();
  host.releaseAll(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  // Long enough to pass both the 5 s sleep and the 90 s limit, had either survived the Poller.
  advance(100s);
  EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();  // Cancelled is not an error
  EXPECT_EQ(clock.pendingCount(), 0);

  // The same service alive does its work.
  Poller alive;
  spawn(alive.pollOnce());
  spawn(alive.pollLater());
  spawn(alive.pollBounded());
  advance(91s);
  // At 91 s pollLater() has ended at 5 s and pollBounded() at 90 s, while pollOnce() still waits
  // for the host.
  EXPECT_EQ(alive.polls_, 2);
  EXPECT_EQ(alive.status_, QStringLiteral("timeout"));
  host.releaseAll(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  advance(0ms);
  // The release answers the timed-out call too, but just pollOnce() resumes: the count is 3 and
  // not 4.
  EXPECT_EQ(alive.polls_, 3);
  EXPECT_EQ(alive.status_, QStringLiteral("connected"));
}

TEST_F(AsyncTest, TimeoutWithADyingOwnerIsCancelled) {
  auto *owner = new QObject;
  bool cancelled = false;
  auto waiter = [](QObject *o, bool &c) -> QCoro::Task<> {
    try {
      co_await withTimeout(valueAfter(10s, 1), 30s, o);
    } catch (const Cancelled &) {
      c = true;
    }
  };
  spawn(waiter(owner, cancelled));
  advance(2s);
  delete owner;
  advance(0ms);
  EXPECT_TRUE(cancelled);
  // Runs past both the 10 s value and the 30 s limit, so nothing of the cancelled wait may be left
  // in the clock.
  advance(60s);
  EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(AsyncTest, DroppedPromiseCancelsOnALaterTurn) {
  auto promise = std::make_unique<Promise<int>>();
  Future<int> future = promise->future();
  bool cancelled = false;
  auto waiter = [](Future<int> f, bool &c) -> QCoro::Task<> {
    try {
      co_await f;
    } catch (const Cancelled &) {
      c = true;
    }
  };
  spawn(waiter(future, cancelled));
  // The promise goes without an answer. The future stays usable, and counts as ready because its
  // outcome, a cancellation, is settled.
  promise.reset();
  EXPECT_FALSE(cancelled);
  advance(0ms);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(future.isReady());
}

TEST_F(AsyncTest, PromiseFirstAnswerWinsAndEveryWaiterSeesIt) {
  Promise<QString> promise;
  auto waitFor = [](Future<QString> f) -> QCoro::Task<QString> { co_return co_await f; };
  auto a = waitFor(promise.future());
  auto b = waitFor(promise.future());
  EXPECT_TRUE(promise.setValue(QStringLiteral("first")));
  // Later answers are refused and reported as such by false; a cancel after the value is refused
  // in the same way.
  EXPECT_FALSE(promise.setValue(QStringLiteral("second")));
  EXPECT_FALSE(promise.cancel());
  EXPECT_EQ(run(std::move(a)), QStringLiteral("first"));
  EXPECT_EQ(run(std::move(b)), QStringLiteral("first"));
  // A wait that begins after the answer gets it too.
  EXPECT_EQ(run(waitFor(promise.future())), QStringLiteral("first"));
}

TEST_F(AsyncTest, SingleFlightSharesOneRun) {
  SingleFlight<int> flight;
  int starts = 0;
  auto start = [&]() -> QCoro::Task<int> {
    ++starts;
    // The value is fixed when a run starts: 10 for the first and 20 for the second, so a result
    // shows which run it came from.
    return valueAfter(3s, starts * 10);
  };
  auto first = flight.run(start);
  advance(1s);
  EXPECT_TRUE(flight.isRunning());
  auto second = flight.run(start);
  EXPECT_EQ(run(std::move(first)), 10);
  EXPECT_EQ(run(std::move(second)), 10);
  EXPECT_EQ(starts, 1);
  // The second caller joined at 1 s and was done at 3 s; a run of its own would have lasted until
  // 4 s.
  EXPECT_EQ(clock.elapsed(), 3s);
  EXPECT_FALSE(flight.isRunning());
  // The next call after the end starts anew.
  EXPECT_EQ(run(flight.run(start)), 20);
}

TEST_F(AsyncTest, SingleFlightSharesErrorsAndSurvivesItsOwner) {
  auto flight = std::make_unique<SingleFlight<int>>();
  int starts = 0;
  auto failing = [&]() -> QCoro::Task<int> {
    ++starts;
    return failAfter(1s);
  };
  auto a = flight->run(failing);
  auto b = flight->run(failing);
  EXPECT_THROW(run(std::move(a)), std::runtime_error);
  EXPECT_THROW(run(std::move(b)), std::runtime_error);
  EXPECT_EQ(starts, 1);

  // A start that throws before it gives a task.
  auto a2 = flight->run([]() -> QCoro::Task<int> { throw std::logic_error("no task"); });
  EXPECT_THROW(run(std::move(a2)), std::logic_error);
  // A start that fails before giving a task must free the flight, or later callers would wait for
  // a run that does not exist.
  EXPECT_FALSE(flight->isRunning());

  auto c = flight->run([] { return valueAfter(2s, 5); });
  auto d = flight->run([] { return valueAfter(2s, 6); });
  // The run outlives its SingleFlight. The second caller had joined the first, so both get 5 and
  // the start giving 6 is not used.
  flight.reset();
  EXPECT_EQ(run(std::move(c)), 5);
  EXPECT_EQ(run(std::move(d)), 5);
}

TEST_F(AsyncTest, SingleFlightWaiterMayStartTheNextRun) {
  SingleFlight<int> flight;
  int starts = 0;
  auto start = [&]() -> QCoro::Task<int> { return valueAfter(1s, ++starts); };
  // The start function is taken by value, so it lives in the coroutine's frame across both waits.
  auto chained = [](SingleFlight<int> &f, std::function<QCoro::Task<int>()> s) -> QCoro::Task<int> {
    const int first = co_await f.run(s);
    const int second = co_await f.run(s);
    co_return first * 100 + second;
  };
  auto x = chained(flight, start);
  auto y = flight.run(start);
  // First run 1, then run 2: 1 * 100 + 2 = 102. If the ended run were still in place when its
  // waiter resumed, the second call would join it and give 101.
  EXPECT_EQ(run(std::move(x)), 102);
  EXPECT_EQ(run(std::move(y)), 1);
  EXPECT_EQ(starts, 2);
}

TEST_F(AsyncTest, GenerationDropsStaleResults) {
  Generation generation;
  QString applied;
  auto load = [](Generation &g, QString &out, QString value, Millis delay) -> QCoro::Task<> {
    // The ticket is taken before the wait; taken afterwards it would be current in any case and
    // catch nothing.
    const Generation::Ticket ticket = g.current();
    co_await sleepFor(delay);
    if (!g.isCurrent(ticket)) co_return;
    out = value;
  };
  spawn(load(generation, applied, QStringLiteral("old account"), 5s));
  advance(1s);
  generation.advance();  // logout
  spawn(load(generation, applied, QStringLiteral("new account"), 10s));
  // Time is now 6 s: the old load woke at 5 s and found its ticket stale. The new one started at 1
  // s and is due at 11 s.
  advance(5s);
  EXPECT_TRUE(applied.isEmpty());
  advance(10s);
  EXPECT_EQ(applied, QStringLiteral("new account"));
}

TEST_F(AsyncTest, SpawnLogsErrorsButNotCancellation) {
  spawn(failAfter(1s));
  spawn([]() -> QCoro::Task<> {
    throw std::runtime_error("at once");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // at the call, before spawn() had a task.
    co_return;
  }());
  spawn([]() -> QCoro::Task<> {
    throw Cancelled{};
    co_return;
  }());
  spawn([]() -> QCoro::Task<> {
    throw 42;
    co_return;
  }());
  advance(2s);
  // The two immediate errors come first and "boom" follows at 1 s. The thrown 42 carries no text
  // and gets a general one; Cancelled leaves no line.
  EXPECT_EQ(log, (QStringList{u"未捕获错误: at once"_s, u"未捕获错误: 未知错误"_s, u"未捕获错误: boom"_s}));
}

// Work on the background worker hands back its value, and its error as
// itself: callers tell errors apart by type (a locked keychain, a bad link).
TEST_F(AsyncTest, WorkOffTheLoopGivesBackItsOwnError) {
  // A type of its own, so that an error rewrapped or cut down to its base class would miss the
  // first handler and land in the last one.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_EQ(run(offLoop([] { return 7; })), 7);
  for (const bool here : {false, true}) {
    try {
      run(offLoopUnless(here, []() -> int { throw Refused("no key"); }));
      ADD_FAILURE() << "no error, here=" << here;
    } catch (const Refused &e) {
      EXPECT_STREQ(e.what(), "no key") << "here=" << here;
    } catch (...) {
      ADD_FAILURE() << "another error than the work's own, here=" << here;
    }
  }
}

// Waiting for what was queued on the background worker leaves its thread in
// place (a thread ending while the process exits races the libraries' own
// clean-up), and gives up at its limit.
TEST(BackgroundWorker, WaitingForQueuedWorkKeepsItsThread) {
  // On Linux this directory has one entry for each thread of the process.
  const auto threads = [] { return QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
  std::atomic<int> ran = 0;
  QSemaphore started;
  backgroundWorker().start([&] {
    started.release();
    QThread::msleep(30);
    ++ran;
  });
  backgroundWorker().start([&ran] { ++ran; });
  // Waits until the first job is running, so the worker's thread surely exists when the threads
  // are counted.
  started.acquire();
  const qsizetype withIt = threads();
  EXPECT_TRUE(finishQueuedWork());
  EXPECT_EQ(ran, 2);
  // Real time in which a thread that was about to end would do so and be missing from the count.
  QThread::msleep(50);
  EXPECT_EQ(threads(), withIt);
  testkit::WorkerHold hold;
  // With the worker held, the queue cannot empty, so the wait has to end by its 20 ms limit and
  // report false.
  EXPECT_FALSE(finishQueuedWork(20ms));
}

// The system clock, in a few real milliseconds; nothing about its timing is
// asserted.
TEST(SystemClock, SleepsAndDropsCallbacksOfDeadContexts) {
  // The rest relies on real time, so no virtual clock may still be installed.
  ASSERT_EQ(&Clock::current(), &SystemClock::instance());
  const qint64 before = Clock::current().monotonicMs();
  // Starts as true and is cleared by the callback, so it stays true if the callback does not run;
  // cancelledFired works the same way.
  bool dropped = true;
  auto context = std::make_unique<QObject>();
  Clock::current().callAfter(1ms, context.get(), [&] { dropped = false; });
  context.reset();
  bool cancelledFired = true;
  const auto id = Clock::current().callAfter(1ms, nullptr, [&] { cancelledFired = false; });
  Clock::current().cancel(id);
  // Outlasts both 1 ms callbacks and keeps the event loop running, so they would have had their
  // chance to fire.
  QCoro::waitFor(sleepFor(5ms));
  EXPECT_GE(Clock::current().monotonicMs() - before, 5);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(cancelledFired);
  EXPECT_GT(Clock::current().wallMs(), 1700000000000);
}

// A clock that goes away drops its timers; their sleepers end with Cancelled
// instead of hanging for ever.
TEST(VirtualClockLifetime, SleepsEndWithCancelledWhenTheClockGoes) {
  // Lives outside the block because the coroutine writes to it after the clock is gone.
  bool cancelled = false;
  {
    VirtualClock clock;
    spawn([](bool &c) -> QCoro::Task<> {
      try {
        co_await sleepFor(1h);
      } catch (const Cancelled &) {
        c = true;
      }
    }(cancelled));
    // Leaves 59 minutes of the sleep, so the coroutine is surely waiting when the clock is
    // destroyed.
    clock.advance(1min);
  }
  EXPECT_EQ(&Clock::current(), &SystemClock::instance());
  // The cancellation arrives through the event loop, after the clock's destructor has finished.
  drainEvents();
  EXPECT_TRUE(cancelled);
}
