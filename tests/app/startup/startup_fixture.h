// Shared fixture of the start-up area's tests: a fake host on virtual time,
// an in-memory preference store with a fake keychain, and the diagnostic log's
// lines as they reach the console (without the "QUILLONDIAG " prefix).
#pragma once

#include "diag_log.h"
#include "diag_log_file.h"
#include "store_fixture.h"

#include <QStringList>

namespace quillon::testkit {

class StartupAreaTest : public StoreFixture {
 protected:
  StartupAreaTest() {
    DiagLog::resetForTesting();
    DiagLogFile::resetForTesting();
    DiagLog::setConsole([this](const QString &line) { diag.append(line.mid(12)); });
  }
  ~StartupAreaTest() override {
    drainEvents();
    DiagLog::resetForTesting();
    DiagLogFile::resetForTesting();
  }

  // Lets spawned work and queued answers run without moving time.
  void settle() { advance(Millis(0)); }

  QStringList diag;  // masked lines, in order
};

}  // namespace quillon::testkit
