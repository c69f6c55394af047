// An in-memory preference store whose steps a test can hold open, so that
// interleavings of Store operations are deterministic.
#pragma once

#include "core/async.h"
#include "store.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariant>

namespace quillon::testkit {

class GatedPrefs final : public PrefsBackend {
 public:
  QHash<QString, QVariant> data;
  QStringList writes;        // "set <key>" / "remove <key>", in order
  int holdNextReady = 0;     // the next n ready() calls wait for releaseReady()
  bool failWrites = false;   // setValue/remove throw PrefsError
  bool failReads = false;    // value throws PrefsError

  QCoro::Task<> ready() override {
    if (holdNextReady > 0) {
      --holdNextReady;
      Promise<> gate;
      readyGates_.append(gate);
      co_await gate.future();
    }
  }

  QCoro::Task<QVariant> value(QString key) override {
    if (failReads) throw PrefsError("read failed");
    co_return data.value(key);
  }

  QCoro::Task<> setValue(QString key, QVariant value) override {
    if (failWrites) throw PrefsError("write failed");
    writes.append(QStringLiteral("set ") + key);
    data.insert(key, value);
    co_return;
  }

  QCoro::Task<> remove(QString key) override {
    if (failWrites) throw PrefsError("remove failed");
    writes.append(QStringLiteral("remove ") + key);
    data.remove(key);
    co_return;
  }

  int heldReadies() const { return static_cast<int>(readyGates_.size()); }
  // Lets the oldest held ready() go on.
  void releaseReady() {
    if (readyGates_.isEmpty()) return;
    Promise<> gate = readyGates_.takeFirst();
    gate.setValue();
  }

 private:
  QList<Promise<>> readyGates_;
};

}  // namespace quillon::testkit
