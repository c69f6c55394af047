// The app's one thread off the event loop, for work longer than a frame: the
// proof-of-work search, large panel answers, long node lists and their
// latency results, the settings file. Work queued there runs one piece at a
// time, and is finished before the application object goes.
//
//   QCoro::Task<Parsed> parsing = offLoopUnless(text.size() <= kShort, [text] { return parse(text); });
//   const Parsed parsed = co_await parsing;
//   QCoro::Task<bool> writing = offLoop([file] { return write(file); });   // always off the loop
#pragma once

#include "core/clock.h"

#include <QException>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <optional>
#include <type_traits>

namespace quillon {

QThreadPool &backgroundWorker();

// Waits until the work queued on the background worker so far has run, for
// at most `limit` (none: as long as it takes); false when the limit passed.
// The worker's thread stays: QThreadPool::waitForDone ends it, and a thread
// that ends while the process exits races the libraries' own clean-up
// (OpenSSL frees its per-thread state twice).
bool finishQueuedWork(std::optional<Millis> limit = std::nullopt);

// `work()` on the background worker. What it throws comes back as itself,
// not wrapped in Qt's QUnhandledException, so callers catch it by type.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work &>> offLoop(Work work) {
  // Named: awaiting a future made inside the co_await expression corrupts the heap under GCC 12.
  QFuture<std::invoke_result_t<Work &>> running = QtConcurrent::run(&backgroundWorker(), std::move(work));
  try {
    co_return co_await running;
  } catch (const QUnhandledException &wrapped) {
    if (wrapped.exception()) std::rethrow_exception(wrapped.exception());
    throw;
  }
}

// A JSON text up to this long (a panel answer, a line of the web engine's
// program) is parsed right here, well within a frame; a longer one goes to
// the background worker.
inline constexpr qsizetype kJsonOnLoopChars = 64 * 1024;

// `work()` on the background worker, or right here when `here` (a short
// input is worked between two frames; the queue would only add a turn).
// Build the task in a statement of its own, then await it.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work &>> offLoopUnless(bool here, Work work) {
  if (here) co_return work();
  QCoro::Task<std::invoke_result_t<Work &>> running = offLoop(std::move(work));
  co_return co_await running;
}

}  // namespace quillon
