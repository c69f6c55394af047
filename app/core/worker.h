// The app's one thread off the event loop: the proof-of-work search, and
// reading panel answers too large to read between two frames. Work queued
// there runs one piece at a time.
//
//   QFuture<int> f = QtConcurrent::run(&backgroundWorker(), [input] { return crunch(input); });
//   int result = co_await f;   // QCoroFuture
#pragma once

#include <QThreadPool>

namespace quillon {

QThreadPool &backgroundWorker();

}  // namespace quillon
