// The process's one diagnostic log. Every line is masked (scrubDiagnostics)
// before it goes anywhere: the console ("QUILLONDIAG " + line, each line whole
// in one write, so another process's output on the same terminal or pipe
// never lands inside it), the log file
// (diag_log_file.h), a memory buffer of the last 300 lines and that buffer's
// copy in the preference `app_diag_log`, from which the next run can restore it.
//
//   DiagLog::add(u"连接失败: "_s + error);          // from anywhere, on the UI thread
//   QString text = co_await DiagLog::load();       // the buffer, "(暂无)" when empty
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <QStringView>

#include <functional>

namespace quillon {

// Hides secrets after listed keys and common secret names (token, password,
// id, cookie, api_key, ...; plain, quoted, JSON-quoted and URL-encoded forms),
// passwords in the user part of URLs, long URL path segments, UUIDs, share
// links, public IPv4 and IPv6 addresses and domain names that are not
// allow-listed. Pure; never fails. Defined with the rest of the masking in
// home/diag_scrub.cpp.
QString scrubDiagnostics(QStringView text);

class DiagLog {
 public:
  DiagLog() = delete;

  static constexpr int kMaxLines = 300;

  // Masks, prints, hands the line to the log file, buffers it and has the
  // buffer's preference copy rewritten. Synchronous on the UI thread (a line
  // from another thread is handed to it); never fails.
  static void add(const QString &line);
  // The buffer's lines joined with "\n", or "(暂无)" when empty. The first call
  // of a process first restores the previous run's copy while the buffer is
  // still empty.
  static QCoro::Task<QString> load();
  // Rewrites `app_diag_log` from the buffer. Writes started in one event-loop
  // turn share one write that carries the buffer as it is then; not awaited,
  // failures ignored.
  static void _writeNow();

  // Makes DiagLog the toolkit's log sink (logLine, uncaught errors of spawned
  // work) and ends the process through endOfProcess when the application
  // quits, and on SIGTERM and SIGINT before the signal ends it (unless the
  // host handles them itself). Called once at the app's entry.
  static void install();
  // Writes `line` and a line feed to `fd` in one write(2) (more only when the
  // system takes part of it); false when the descriptor refuses.
  static bool writeLine(int fd, QByteArray line);
  // Writes the file's pending lines and the buffer's copy now, and waits a
  // while for the background worker (a crash on the way out).
  static void flushAll();
  // The process ends normally (the application quits, SIGTERM, SIGINT): the
  // file's pending lines, the buffer's copy and every preference write asked
  // for land first (Store::finishWrites), a few seconds at most.
  static void endOfProcess();

  // The buffered entries, oldest first ("[MM-dd HH:mm:ss] " + masked line).
  static QStringList lines();
  // Where the console form goes; nullptr = standard output.
  static void setConsole(std::function<void(const QString &line)> console);
  // Empty buffer, not loaded, default console, no write waiting (tests).
  static void resetForTesting();
};

}  // namespace quillon
