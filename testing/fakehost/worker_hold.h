// Keeps the app's background worker busy until released, so a test can show
// what waits for the worker and what does not.
//
//   WorkerHold hold;     // the worker is taken once this returns
//   ... start the step; check it has not finished ...
//   hold.release();      // the worker goes on
#pragma once

#include "core/worker.h"

#include <QFuture>
#include <QSemaphore>
#include <QtConcurrent>

namespace quillon::testkit {

class WorkerHold {
 public:
  WorkerHold() {
    held_ = QtConcurrent::run(&backgroundWorker(), [this] {
      taken_.release();
      gate_.acquire();
    });
    taken_.acquire();
  }
  ~WorkerHold() { release(); }
  WorkerHold(const WorkerHold &) = delete;
  WorkerHold &operator=(const WorkerHold &) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    gate_.release();
    held_.waitForFinished();
  }

 private:
  QSemaphore taken_;
  QSemaphore gate_;
  QFuture<void> held_;
  bool released_ = false;
};

}  // namespace quillon::testkit
