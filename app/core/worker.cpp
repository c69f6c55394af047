#include "core/worker.h"

#include <QCoreApplication>

namespace quillon {

QThreadPool &backgroundWorker() {
  static QThreadPool *pool = [] {
    auto *p = new QThreadPool;
    p->setMaxThreadCount(1);
    p->setExpiryTimeout(-1);
    // Work still queued when the application object goes (a settings write)
    // ends first: left running into the process's exit, it meets libraries
    // already torn down.
    qAddPostRoutine([] { backgroundWorker().waitForDone(); });
    return p;
  }();
  return *pool;
}

}  // namespace quillon
