#include "core/worker.h"

namespace quillon {

QThreadPool &backgroundWorker() {
  static QThreadPool *pool = [] {
    auto *p = new QThreadPool;
    p->setMaxThreadCount(1);
    p->setExpiryTimeout(-1);
    return p;
  }();
  return *pool;
}

}  // namespace quillon
