/*
 * Queues stamped log lines in memory and appends them to app.log in batches, so a burst of lines
 * costs one open and one disk sync. The first write or header call opens the log and settles its
 * path; without a path, lines are dropped. A full queue or a one-shot timer leads to flush, which
 * writes the batch, adds its size to the byte count and rotates the file once that count passes
 * the limit. These steps share one static state, whose destructor writes what still waits.
 */
#include "diag_log_file.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>
#include <QSysInfo>
#include <QTime>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillon {

namespace {

struct FileState {
  bool opened = false;
  // Empty until _open succeeds; opened without a path means lines are dropped.
  std::optional<QString> path;
  qint64 bytes = 0;
  QStringList pending;
  Clock *timerClock = nullptr;
  Clock::TimerId timer = 0;
  DiagLogFile::Writer writer;
  std::optional<bool> testRunOverride;

  // Cache of the stamp's seconds part: lines come in bursts.
  qint64 stampSecond = -1;
  QString stampPrefix;

  // The library unloads (or the process ends): what still waits goes out.
  ~FileState() {
    // Calls appendToFile directly because that touches no static state, while flush would go back
    // through state() during its destruction. A writer set with setWriter is not used here.
    if (!path || pending.isEmpty()) return;
    QString text = pending.join(u'\n');
    text.append(u'\n');
    DiagLogFile::appendToFile(*path, text.toUtf8());
  }
};

FileState &state() {
  static FileState s;
  return s;
}

// The clock can be gone before its timer fires, so it is checked before the pointer is used; a
// dead clock counts as no timer, and the next write arms a new one.
bool timerArmed(const FileState &s) { return s.timer != 0 && Clock::isAlive(s.timerClock); }

void cancelTimer(FileState &s) {
  if (timerArmed(s)) s.timerClock->cancel(s.timer);
  s.timer = 0;
  s.timerClock = nullptr;
}

// Two digits for 0 to 99: 7 gives "07".
void appendTwo(QString &out, int v) {
  out.append(QChar(u'0' + v / 10));
  out.append(QChar(u'0' + v % 10));
}

// "YYYY-MM-DD HH:MM:SS.mmm", local time.
QString fileStamp(qint64 wallMs) {
  FileState &s = state();
  // Rounds down for times before 1970 too, which keeps the millisecond part within 0 to 999: -1
  // gives second -1 and 999 ms, where plain division would give 0 and -1.
  const qint64 second = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
  if (second != s.stampSecond) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(second * 1000);
    const QDate d = t.date();
    const QTime c = t.time();
    QString p = QString::number(d.year());
    p.append(u'-');
    appendTwo(p, d.month());
    p.append(u'-');
    appendTwo(p, d.day());
    p.append(u' ');
    appendTwo(p, c.hour());
    p.append(u':');
    appendTwo(p, c.minute());
    p.append(u':');
    appendTwo(p, c.second());
    s.stampSecond = second;
    s.stampPrefix = p;
  }
  const int ms = static_cast<int>(wallMs - second * 1000);
  QString out;
  out.reserve(s.stampPrefix.size() + 4);
  out.append(s.stampPrefix);
  out.append(u'.');
  out.append(QChar(u'0' + ms / 100));
  out.append(QChar(u'0' + (ms / 10) % 10));
  out.append(QChar(u'0' + ms % 10));
  return out;
}

}  // namespace

bool DiagLogFile::isTestRun() {
  const FileState &s = state();
  if (s.testRunOverride) return *s.testRunOverride;
  const QByteArray v = qgetenv(kTestRunVariable);
  return !v.isEmpty() && v != "0";
}

bool DiagLogFile::enabled() { return !isTestRun(); }

void DiagLogFile::write(const QString &line) {
  FileState &s = state();
  if (!s.opened) _open();
  if (!s.path) return;
  QString entry = fileStamp(Clock::current().wallMs());
  entry.reserve(entry.size() + 1 + line.size());
  entry.append(u' ');
  entry.append(line);
  s.pending.append(std::move(entry));
  // Checked after the append, so the 60th line leaves with its own batch, and flush cancels the
  // timer armed for the earlier ones.
  if (s.pending.size() >= kFlushLines) {
    flush();
  } else if (!timerArmed(s)) {
    Clock *clock = &Clock::current();
    s.timerClock = clock;
    s.timer = clock->callAfter(kFlushDelay, nullptr, [] {
      FileState &st = state();
      // This timer has fired, so its id is forgotten before flush, whose cancelTimer would
      // otherwise cancel a spent timer.
      st.timer = 0;
      st.timerClock = nullptr;
      flush();
    });
  }
}

void DiagLogFile::flush() {
  FileState &s = state();
  cancelTimer(s);
  if (!s.path || s.pending.isEmpty()) return;
  // Emptied before the write, so a line queued while the writer runs goes into a fresh queue and
  // stays behind this batch if the batch is put back.
  QStringList batch = std::move(s.pending);
  s.pending = QStringList();
  QString text = batch.join(u'\n');
  text.append(u'\n');
  const QByteArray bytes = text.toUtf8();
  const bool ok = s.writer ? s.writer(*s.path, bytes) : appendToFile(*s.path, bytes);
  if (ok) {
    s.bytes += bytes.size();
    // Tested after the write, so a file may pass the limit by part of a batch: 1048500 + 200 =
    // 1048700 is over 1048576, and the next batch starts a new file.
    if (s.bytes > kRotateBytes) _rotate();
    return;
  }
  // Nothing retries on its own: the put-back lines go with the next write.
  if (s.pending.size() + batch.size() <= kMaxRetryLines) {
    // Older lines go in front to keep the order. With 60 put back, the next write makes 61 and
    // tries again at once; should 201 be waiting after a failure, the whole batch is dropped,
    // which bounds the memory used.
    batch.append(s.pending);
    s.pending = std::move(batch);
  }
}

void DiagLogFile::header(const QString &version) {
  FileState &s = state();
  if (!s.opened) _open();
  if (!s.path) return;
  const QString now = Clock::current().wallTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  write(QStringLiteral("════════ 启动 ") + now + QStringLiteral(" ════════"));
  write(QStringLiteral("版本=") + version + QStringLiteral(" 系统=macos ") + QSysInfo::productVersion() +
        QStringLiteral(" 语言=") + QLocale::system().name());
  if (s.path) write(QStringLiteral("日志文件=") + *s.path);
}

std::optional<QString> DiagLogFile::path() { return state().path; }

void DiagLogFile::_open() {
  FileState &s = state();
  // Set before the checks, so a failed open is not tried again on every write.
  s.opened = true;
  if (isTestRun()) return;
  const std::optional<QString> dir = _logDir();
  if (!dir) return;
  if (!QDir().mkpath(*dir)) return;
  const QString p = *dir + QStringLiteral("/app.log");
  const QFileInfo info(p);
  qint64 length = 0;
  if (info.exists()) {
    if (!info.isFile()) return;
    length = info.size();
  }
  s.path = p;
  // Counts what earlier runs left, so the size limit holds across restarts.
  s.bytes = length;
  if (s.bytes > kRotateBytes) _rotate();
}

void DiagLogFile::_rotate() {
  FileState &s = state();
  if (!s.path) return;
  const QString current = *s.path;
  const QString old = current + QStringLiteral(".1");
  const QFileInfo oldInfo(old);
  bool ok = true;
  // isSymLink catches a dangling link, for which exists() is false.
  if (oldInfo.exists() || oldInfo.isSymLink()) ok = QFile::remove(old);
  if (ok) ok = ::rename(QFile::encodeName(current).constData(), QFile::encodeName(old).constData()) == 0;
  // After a rename the next append creates the file anew through O_CREAT, so the count starts at
  // zero.
  s.bytes = 0;
  if (ok) return;
  // Keep the size bounded even when the old generation cannot be replaced.
  const int fd = ::open(QFile::encodeName(current).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

std::optional<QString> DiagLogFile::_logDir() {
  const QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) return std::nullopt;
  return home + QStringLiteral("/Library/Logs/Quillon");
}

void DiagLogFile::setWriter(Writer writer) { state().writer = std::move(writer); }

// Opens and closes the file on each call, so no descriptor is left pointing at a file that _rotate
// has renamed.
bool DiagLogFile::appendToFile(const QString &path, const QByteArray &bytes) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char *p = bytes.constData();
  qsizetype left = bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // The system may take only part: 1000 of 4000 bytes moves p on by 1000 and leaves 3000 for the
    // next round.
    p += n;
    left -= n;
  }
  if (ok && ::fdatasync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void DiagLogFile::setTestRunOverride(std::optional<bool> testRun) { state().testRunOverride = testRun; }

int DiagLogFile::pendingCount() { return static_cast<int>(state().pending.size()); }

qint64 DiagLogFile::byteCount() { return state().bytes; }

bool DiagLogFile::flushTimerArmed() { return timerArmed(state()); }

void DiagLogFile::resetForTesting() {
  FileState &s = state();
  // A timer left armed would later flush the lines of the next test.
  cancelTimer(s);
  s.opened = false;
  s.path.reset();
  s.bytes = 0;
  s.pending.clear();
  s.writer = nullptr;
  s.testRunOverride.reset();
  s.stampSecond = -1;
  s.stampPrefix.clear();
}

}  // namespace quillon
