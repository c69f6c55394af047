// The app's one thread off the event loop, for work longer than a frame: the
// proof-of-work search, large panel answers, long node lists and their
// latency results, the settings file. Work queued there runs one piece at a
// time, and is finished before the application object goes.
//
//   QFuture<int> f = QtConcurrent::run(&backgroundWorker(), [input] { return crunch(input); });
//   int result = co_await f;   // QCoroFuture
#pragma once

#include <QThreadPool>

namespace quillon {

QThreadPool &backgroundWorker();

}  // namespace quillon
