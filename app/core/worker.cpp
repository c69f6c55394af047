#include "core/worker.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <algorithm>
#include <memory>

namespace quillon {

QThreadPool &backgroundWorker() {
  static QThreadPool *pool = [] {
    auto *p = new QThreadPool;
    p->setMaxThreadCount(1);
    p->setExpiryTimeout(-1);
    // Work still queued when the application object goes (a settings write)
    // ends first: left running into the process's exit, it meets libraries
    // already torn down.
    qAddPostRoutine([] { finishQueuedWork(); });
    return p;
  }();
  return *pool;
}

bool finishQueuedWork(std::optional<Millis> limit) {
  // The worker runs its queue in order: once this has run, all before it has.
  auto reached = std::make_shared<QSemaphore>();
  backgroundWorker().start([reached] { reached->release(); });
  return reached->tryAcquire(1, limit ? static_cast<int>(std::max<qint64>(0, limit->count())) : -1);
}

}  // namespace quillon
