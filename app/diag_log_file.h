// The diagnostic log file: $HOME/Library/Logs/Quillon/app.log, one line per
// entry ("YYYY-MM-DD HH:MM:SS.mmm " + masked line), written in batches (60
// lines, or 800 ms after the first unwritten line) and rotated to app.log.1
// past 1 MiB. Static holder; everything runs on the UI thread and file I/O
// is synchronous.
#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace quillon {

class DiagLogFile {
 public:
  DiagLogFile() = delete;

  static constexpr qint64 kRotateBytes = 1048576;
  static constexpr int kFlushLines = 60;
  static constexpr Millis kFlushDelay{800};
  static constexpr int kMaxRetryLines = 200;
  // Set (non-empty, not "0") under the test runner: no log file then.
  static constexpr const char *kTestRunVariable = "QUILLON_TEST_RUN";

  // Whether this process runs under the test runner (see kTestRunVariable).
  static bool isTestRun();
  // True unless in a test run.
  static bool enabled();

  // Stamps and queues one already masked line; writes at once at 60 waiting
  // lines, else arms the 800 ms flush timer (which later lines do not re-arm).
  static void write(const QString &line);
  // Writes every queued line now (appended and synced to disk). On failure
  // the batch goes back in front of the queue when at most 200 lines would
  // then wait, else it is dropped.
  static void flush();
  // The three start lines (not masked, not in the memory buffer).
  static void header(const QString &version);
  // The file's path; none before the first open and when opening failed.
  static std::optional<QString> path();

  // Internal steps, public for tests.
  static void _open();
  static void _rotate();
  static std::optional<QString> _logDir();

  // Appends `bytes` to the file at `path` and syncs them to disk; false on
  // any failure. Replaceable so tests can make writes fail.
  using Writer = std::function<bool(const QString &path, const QByteArray &bytes)>;
  static void setWriter(Writer writer);  // nullptr = the real file
  static bool appendToFile(const QString &path, const QByteArray &bytes);

  // Tests: pretend (or not) to run under the test runner; nullopt = environment.
  static void setTestRunOverride(std::optional<bool> testRun);
  static int pendingCount();
  static qint64 byteCount();
  static bool flushTimerArmed();
  // Back to the state at process start (unopened, nothing queued, no timer,
  // real writer, no override).
  static void resetForTesting();
};

}  // namespace quillon
