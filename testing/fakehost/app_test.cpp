/*
 * Drives a coroutine to its end on virtual time and turns a hang into a detailed test failure.
 * runLoop drains events, waits in real time if allowed, then fires the next virtual timer, and
 * starts over until the shared RunState is done. When nothing is left to move the task on, stuck
 * records the failure and throws. The fixture ends the fake host while the virtual clock still
 * exists, and the PrintTo functions give gtest readable values.
 */
#include "app_test.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

namespace quillon::testkit {

namespace detail {

namespace {

[[noreturn]] void stuck(const QString &why, const VirtualClock *clock) {
  QString message = QStringLiteral("the task cannot finish: ") + why;
  if (clock != nullptr)
    message += QStringLiteral(" (virtual time moved %1 ms, %2 timers pending)")
                   .arg(clock->elapsed().count())
                   .arg(clock->pendingCount());
  if (FakeHost *host = FakeHost::active()) {
    const QString pending = host->describePending();
    if (!pending.isEmpty()) message += QStringLiteral("\nhost calls not answered:\n") + pending;
  }
  // Recorded before the throw, so the test still fails if something further up swallows the
  // exception.
  ADD_FAILURE() << message.toStdString();
  throw StuckTask(message.toStdString());
}

// An event does not end the wait: the grace is used up unless the task finishes first. The result
// says whether an event ran, and runLoop then drains and checks again before it moves the clock.
bool waitReal(Millis grace, const RunState &state) {
  if (grace <= Millis(0)) return false;
  QElapsedTimer timer;
  timer.start();
  bool any = false;
  while (!state.done && timer.elapsed() < grace.count()) {
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr) break;
    // Qt has no "wait at most"; poll in short steps.
    if (dispatcher->processEvents(QEventLoop::AllEvents)) {
      any = true;
      drainEvents();
    } else {
      QThread::msleep(1);
    }
  }
  return any;
}

}  // namespace

void runLoop(const RunState &state, const RunLimits &limits) {
  auto *clock = dynamic_cast<VirtualClock *>(&Clock::current());
  if (clock == nullptr) {
    ADD_FAILURE() << "runUntilDone needs a VirtualClock";
    throw StuckTask("no virtual clock");
  }
  const Millis start = clock->elapsed();
  for (;;) {
    drainEvents();
    if (state.done) return;
    if (waitReal(limits.realGrace, state)) continue;
    if (state.done) return;
    if (clock->settleWorker()) continue;
    const std::optional<qint64> next = clock->nextDeadlineMs();
    if (!next) stuck(QStringLiteral("nothing is pending that could move it on"), clock);
    // An overdue timer gives a negative jump, which counts as 0. The limit is checked before the
    // clock moves: with a limit of 10000 ms, 9000 used and the next timer 2000 away, 11000 is too
    // much and the timer does not fire. Landing on exactly 10000 is allowed.
    const qint64 jump = *next - clock->monotonicMs();
    if (clock->elapsed() - start + Millis(std::max<qint64>(0, jump)) > limits.maxVirtual)
      stuck(QStringLiteral("still waiting after %1 ms of virtual time").arg(limits.maxVirtual.count()), clock);
    clock->fireNext();
  }
}

}  // namespace detail

AppTest::Teardown::~Teardown() {
  drainEvents();
  setLogSink(nullptr);
}

AppTest::AppTest() : host_(std::make_unique<FakeHost>()), host(*host_) {
  setLogSink([this](const QString &line) { log.append(line); });
}

AppTest::~AppTest() {
  // The sink writes to log through this, so it comes off before the members are destroyed.
  setLogSink(nullptr);
  // Calls still open end now, while the clock is still there.
  host_.reset();
  drainEvents();
}

}  // namespace quillon::testkit

namespace quillon {

void PrintTo(const HostValue &value, std::ostream *os) { *os << value.toDebugString().toStdString(); }

void PrintTo(const ChannelResult &result, std::ostream *os) {
  switch (result.kind()) {
    case ChannelResult::Kind::Value: *os << "value " << result.value().toDebugString().toStdString(); break;
    case ChannelResult::Kind::Error: *os << "error " << result.describe().toStdString(); break;
    case ChannelResult::Kind::NotImplemented: *os << "not implemented"; break;
  }
}

}  // namespace quillon

// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of the
// type it prints.
void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

void PrintTo(const QJsonObject &object, std::ostream *os) {
  *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A scalar 5 becomes [5], three bytes long, and mid(1, 1) leaves the 5.
void PrintTo(const QJsonValue &value, std::ostream *os) {
  if (value.isObject()) return PrintTo(value.toObject(), os);
  if (value.isArray()) {
    *os << QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    return;
  }
  // A scalar: wrapped in an array so the document writer spells it.
  const QByteArray a = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  *os << a.mid(1, a.size() - 2).toStdString();
}
