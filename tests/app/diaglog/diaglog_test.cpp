// The diagnostic log and its file, on virtual time with a temporary HOME.
#include "app_test.h"
#include "core/async.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "gated_prefs.h"
#include "store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace quillon {
namespace {

using testkit::GatedPrefs;

// One batch line is the 23-character stamp, a blank, the line and "\n".
constexpr qint64 kStampedExtra = 23 + 1 + 1;

// A missing or empty file gives an empty list. The final newline is removed first, because split
// would turn it into an extra empty line: "a\nb\n" gives two entries, not three.
QStringList readLines(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QString text = QString::fromUtf8(f.readAll());
  if (text.endsWith(u'\n')) text.chop(1);
  if (text.isEmpty()) return {};
  return text.split(u'\n');
}

// The lines without their file stamps.
QStringList bodies(const QStringList &lines) {
  static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "));
  QStringList out;
  for (const QString &l : lines) {
    EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
    // 24 is the 23-character stamp and its blank. A line without a stamp records a failure but is
    // still cut, so the list keeps its length.
    out.append(l.mid(24));
  }
  return out;
}

// A probe's: HOME in `home`, and a log file as outside the test runner.
QProcessEnvironment probeEnvironment(const QTemporaryDir &home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  env.remove(QString::fromLatin1(DiagLogFile::kTestRunVariable));
  return env;
}

// Makes the parent folders first, as opening a file does not create them. The ASSERTs leave only
// this helper, so after a failure the calling test goes on.
void writeBytes(const QString &path, qint64 size, char fill = 'o') {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(QByteArray(size, fill)), size);
}

// Gives a test its own HOME, an in-memory preference store and a captured console. DiagLog,
// DiagLogFile and Store keep static state that would carry over into the next test, so it is reset
// both before and after. Lines take separate ways out: the console, the memory buffer with its
// preference copy, and the file's batches, which wait for virtual time or a flush.
class DiagLogTest : public testkit::AppTest {
 protected:
  // The old HOME is read in the initializer list, before the body overwrites it.
  DiagLogTest() : oldHome_(qgetenv("HOME")) {
    qputenv("HOME", home_.path().toLocal8Bit());
    DiagLogFile::resetForTesting();
    // Forces file logging on, which a test run would otherwise switch off.
    DiagLogFile::setTestRunOverride(false);
    DiagLog::resetForTesting();
    DiagLog::setConsole([this](const QString &line) { console.append(line); });
    Store::setBackend(prefs);
  }
  ~DiagLogTest() override {
    DiagLogFile::resetForTesting();
    DiagLog::resetForTesting();
    Store::setBackend(nullptr);
    qputenv("HOME", oldHome_);
  }

  QString logDir() const { return home_.path() + QStringLiteral("/Library/Logs/Quillon"); }
  QString logPath() const { return logDir() + QStringLiteral("/app.log"); }
  QStringList fileBodies() const { return bodies(readLines(logPath())); }

  static QStringList numbered(int n, int from = 0) {
    QStringList out;
    for (int i = from; i < from + n; ++i) out.append(QStringLiteral("line %1").arg(i));
    return out;
  }
  static void addAll(const QStringList &lines) {
    for (const QString &l : lines) DiagLog::add(l);
  }

  QTemporaryDir home_;
  QByteArray oldHome_;
  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  QStringList console;
};

TEST_F(DiagLogTest, EveryPlaceGetsTheMaskedLine) {
  DiagLog::add(QStringLiteral("登录 token=abcdef123 来自 203.0.113.7"));
  // The preference copy is written in a later turn of the event loop, so it is not there until the
  // events are drained.
  testkit::drainEvents();
  // The token keeps its first two and last two characters, and the address its first two numbers.
  const QString masked = QStringLiteral("登录 token=ab***23 来自 203.0.*.*");

  EXPECT_EQ(console, QStringList{QStringLiteral("QUILLONDIAG ") + masked});
  ASSERT_EQ(DiagLog::lines().size(), 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] "))
                  .match(DiagLog::lines()[0])
                  .hasMatch());
  EXPECT_TRUE(DiagLog::lines()[0].endsWith(u"] " + masked));
  EXPECT_EQ(prefs->data.value(QStringLiteral("app_diag_log")).toString(), DiagLog::lines()[0]);
  // The file still holds its line back for a batch, unlike the other places, so it has to be
  // flushed before reading.
  DiagLogFile::flush();
  EXPECT_EQ(fileBodies(), QStringList{masked});
  EXPECT_EQ(DiagLogFile::path(), logPath());
}

TEST_F(DiagLogTest, BufferKeepsTheNewest300AndOneCopyWritePerTurn) {
  addAll(numbered(301));
  const QStringList lines = DiagLog::lines();
  ASSERT_EQ(lines.size(), 300);
  EXPECT_TRUE(lines.first().endsWith(u"] line 1"));
  EXPECT_TRUE(lines.last().endsWith(u"] line 300"));
  testkit::drainEvents();
  // All 301 lines were added before the event loop turned, so they share a single write of the
  // whole buffer.
  EXPECT_EQ(prefs->writes, QStringList{QStringLiteral("set app_diag_log")});
  EXPECT_EQ(prefs->data.value(QStringLiteral("app_diag_log")).toString(), lines.join(u'\n'));

  DiagLog::add(QStringLiteral("one more"));
  testkit::drainEvents();
  EXPECT_EQ(prefs->writes.size(), 2);
  EXPECT_TRUE(prefs->data.value(QStringLiteral("app_diag_log")).toString().endsWith(u"] one more"));
}

TEST_F(DiagLogTest, BatchesWaitAtMost800MsOrGoAtSixtyLines) {
  // One line short of a full batch, so only the timer can send these.
  addAll(numbered(59));
  advance(799ms);
  EXPECT_FALSE(QFileInfo::exists(logPath()));
  advance(1ms);
  EXPECT_EQ(fileBodies(), numbered(59));
  EXPECT_FALSE(DiagLogFile::flushTimerArmed());

  // The 60th waiting line goes out at once with the 59 before it.
  addAll(numbered(60, 59));
  // Neither the clock nor a flush was used since the first batch; the count alone sent these 60,
  // giving 59 + 60 = 119 lines.
  EXPECT_EQ(fileBodies(), numbered(119));
  EXPECT_FALSE(DiagLogFile::flushTimerArmed());
  EXPECT_EQ(DiagLogFile::pendingCount(), 0);
}

TEST_F(DiagLogTest, ALaterLineRidesWithTheFirstLinesTimer) {
  DiagLog::add(QStringLiteral("first"));
  advance(700ms);
  DiagLog::add(QStringLiteral("second"));
  // 700 + 99 = 799 ms after the first line. Had the second line restarted the timer, the batch
  // would go at 1500 ms and the check after the next millisecond would fail.
  advance(99ms);
  EXPECT_FALSE(QFileInfo::exists(logPath()));
  advance(1ms);
  EXPECT_EQ(fileBodies(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST_F(DiagLogTest, FailedWritePutsTheBatchBackUpTo200Lines) {
  bool failing = true;
  // A writer reports failure by returning false. The flag is captured by reference so that the
  // test can let later writes through to the real append.
  DiagLogFile::setWriter([&failing](const QString &path, const QByteArray &bytes) {
    return !failing && DiagLogFile::appendToFile(path, bytes);
  });
  // The automatic send at the 60th line fails too, so lines have already been put back before the
  // flush below. Their order has to survive that.
  addAll(numbered(150));
  DiagLogFile::flush();
  EXPECT_EQ(DiagLogFile::pendingCount(), 150);
  failing = false;
  DiagLog::add(QStringLiteral("after"));
  DiagLogFile::flush();
  QStringList expected = numbered(150);
  expected.append(QStringLiteral("after"));
  EXPECT_EQ(fileBodies(), expected);
}

TEST_F(DiagLogTest, FailedWriteOfMoreThan200LinesDropsThem) {
  bool failing = true;
  DiagLogFile::setWriter([&failing](const QString &path, const QByteArray &bytes) {
    return !failing && DiagLogFile::appendToFile(path, bytes);
  });
  // Exactly 200 waiting lines are still kept after a failed write.
  addAll(numbered(200));
  EXPECT_EQ(DiagLogFile::pendingCount(), 200);
  DiagLog::add(QStringLiteral("201st"));
  // The 201st line takes the batch over the limit, and the whole batch goes, the new line
  // included, not just the oldest entry.
  EXPECT_EQ(DiagLogFile::pendingCount(), 0);
  failing = false;
  DiagLog::add(QStringLiteral("after"));
  DiagLogFile::flush();
  EXPECT_EQ(fileBodies(), QStringList{QStringLiteral("after")});
}

TEST_F(DiagLogTest, RotatesOnlyPastOneMebibyteAndReplacesTheOldGeneration) {
  // A one-character line takes 1 + 25 = 26 bytes in the file. Starting 26 bytes short, "x" fills
  // the file to exactly the limit, which does not rotate it yet.
  writeBytes(logPath(), DiagLogFile::kRotateBytes - (1 + kStampedExtra));
  writeBytes(logPath() + QStringLiteral(".1"), 3, 'x');
  DiagLogFile::write(QStringLiteral("x"));
  DiagLogFile::flush();
  EXPECT_EQ(DiagLogFile::byteCount(), DiagLogFile::kRotateBytes);
  EXPECT_EQ(QFileInfo(logPath() + QStringLiteral(".1")).size(), 3);

  // Another 26 bytes pass the limit. The check comes after the write, so this line ends up in the
  // old generation.
  DiagLogFile::write(QStringLiteral("y"));
  DiagLogFile::flush();
  EXPECT_EQ(DiagLogFile::byteCount(), 0);
  EXPECT_EQ(QFileInfo(logPath() + QStringLiteral(".1")).size(), DiagLogFile::kRotateBytes + 1 + kStampedExtra);
  // A rotation only renames; the new file appears with the next write.
  EXPECT_FALSE(QFileInfo::exists(logPath()));

  DiagLogFile::write(QStringLiteral("z"));
  DiagLogFile::flush();
  EXPECT_EQ(fileBodies(), QStringList{QStringLiteral("z")});
}

TEST_F(DiagLogTest, AnOversizedFileRotatesAtOpen) {
  writeBytes(logPath(), 2 * DiagLogFile::kRotateBytes);
  DiagLog::add(QStringLiteral("fresh"));
  // Checked before any flush: the first added line already opens the log and moves the oversized
  // file away, while the line itself waits.
  EXPECT_EQ(QFileInfo(logPath() + QStringLiteral(".1")).size(), 2 * DiagLogFile::kRotateBytes);
  DiagLogFile::flush();
  EXPECT_EQ(fileBodies(), QStringList{QStringLiteral("fresh")});
}

TEST_F(DiagLogTest, FailedRenameTruncatesTheFile) {
  // A folder with something in it cannot be removed as the old generation.
  QDir().mkpath(logPath() + QStringLiteral(".1/keep"));
  // Exactly at the limit, so opening leaves the file alone and the next line takes it over.
  writeBytes(logPath(), DiagLogFile::kRotateBytes);
  DiagLogFile::write(QStringLiteral("over"));
  DiagLogFile::flush();
  EXPECT_EQ(DiagLogFile::byteCount(), 0);
  // After a good rotation the file is gone; here it stays, emptied, so its old lines are lost but
  // it cannot keep growing.
  EXPECT_EQ(QFileInfo(logPath()).size(), 0);
  DiagLogFile::write(QStringLiteral("next"));
  DiagLogFile::flush();
  EXPECT_EQ(fileBodies(), QStringList{QStringLiteral("next")});
}

TEST_F(DiagLogTest, NoHomeMeansNoFile) {
  for (const QByteArray &home : {QByteArray(""), QByteArray()}) {
    // The reset makes the path be worked out again for this round's HOME. The override is then set
    // anew, as in the fixture's constructor.
    DiagLogFile::resetForTesting();
    DiagLogFile::setTestRunOverride(false);
    // QByteArray("") is empty but not null, so the two rounds differ: HOME set to nothing, then
    // HOME not set at all.
    if (home.isNull()) {
      qunsetenv("HOME");
    } else {
      qputenv("HOME", home);
    }
    DiagLog::add(QStringLiteral("nowhere"));
    DiagLogFile::header(QStringLiteral("1.0"));
    EXPECT_FALSE(DiagLogFile::path().has_value());
    // With no file to go to, lines are not queued either, so they cannot pile up.
    EXPECT_EQ(DiagLogFile::pendingCount(), 0);
  }
  EXPECT_EQ(DiagLog::lines().size(), 2);  // the memory log still has them
}

TEST_F(DiagLogTest, TestRunWritesNoFile) {
  DiagLogFile::setTestRunOverride(true);
  EXPECT_FALSE(DiagLogFile::enabled());
  DiagLog::add(QStringLiteral("in a test run"));
  DiagLogFile::header(QStringLiteral("1.0"));
  EXPECT_FALSE(DiagLogFile::path().has_value());
  // Not even the folder is made.
  EXPECT_FALSE(QFileInfo::exists(logDir()));
  EXPECT_EQ(DiagLog::lines().size(), 1);
}

TEST_F(DiagLogTest, HeaderWritesThreeUnmaskedLinesOutsideTheBuffer) {
  DiagLogFile::header(QStringLiteral("1.2.3 (45)"));
  DiagLogFile::flush();
  const QStringList lines = fileBodies();
  ASSERT_EQ(lines.size(), 3);
  // This time is part of the header's own text; bodies() has already taken off the file stamp
  // before it.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^════════ 启动 \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3} ════════$"))
          .match(lines[0])
          .hasMatch())
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(u"版本=1.2.3 (45) 系统=macos ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains(u" 语言="));
  EXPECT_EQ(lines[2], QStringLiteral("日志文件=") + logPath());  // the path is not masked here
  EXPECT_TRUE(DiagLog::lines().isEmpty());
}

TEST_F(DiagLogTest, LoadRestoresThePreviousRunOnlyBeforeTheFirstLine) {
  prefs->data.insert(QStringLiteral("app_diag_log"), QStringLiteral("[01-01 00:00:00] old 1\n[01-01 00:00:01] old 2"));
  EXPECT_EQ(run(DiagLog::load()), QStringLiteral("[01-01 00:00:00] old 1\n[01-01 00:00:01] old 2"));

  // Stands for a new process: the log's memory is gone but the store keeps the old text. A line
  // added before the load then wins, and the old text is not merged in.
  DiagLog::resetForTesting();
  DiagLog::add(QStringLiteral("new"));
  const QString text = run(DiagLog::load());
  EXPECT_FALSE(text.contains(u"old"));
  EXPECT_TRUE(text.endsWith(u"] new"));
}

TEST_F(DiagLogTest, LoadOfNothingSaysSo) {
  EXPECT_EQ(run(DiagLog::load()), QStringLiteral("(暂无)"));
  // A store that fails still counts as loaded.
  DiagLog::resetForTesting();
  struct Broken final : PrefsBackend {
    QCoro::Task<> ready() override {
      // The co_return after the throw is never reached, but it makes this a coroutine, so the
      // exception arrives where the task is awaited and not at the call.
      throw PrefsError("gone");
      co_return;
    }
    QCoro::Task<QVariant> value(QString) override { co_return QVariant(); }
    QCoro::Task<> setValue(QString, QVariant) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
  };
  Store::setBackend(std::make_shared<Broken>());
  EXPECT_EQ(run(DiagLog::load()), QStringLiteral("(暂无)"));
}

TEST_F(DiagLogTest, IsTheToolkitsLogSink) {
  DiagLog::install();
  logLine(QStringLiteral("toolkit line"));
  // An exception that leaves a spawned task has no caller to catch it, so the installed log has to
  // report it.
  spawn([]() -> QCoro::Task<> {
    throw std::runtime_error("boom");
    co_return;
  }());
  testkit::drainEvents();
  const QStringList lines = DiagLog::lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(u"] toolkit line"));
  EXPECT_TRUE(lines[1].endsWith(u"] 未捕获错误: boom"));
}

TEST_F(DiagLogTest, ALineFromAnotherThreadIsHandedToTheUiThread) {
  std::thread worker([] { DiagLog::add(QStringLiteral("from the worker token=abcdef123")); });
  // Joining first makes sure the line has been handed over before the events are drained.
  worker.join();
  testkit::drainEvents();
  ASSERT_EQ(DiagLog::lines().size(), 1);
  EXPECT_TRUE(DiagLog::lines()[0].endsWith(u"] from the worker token=ab***23"));
}

// A real process: lines logged just before a quit, or with the event loop
// never run again, still reach the file.
TEST_F(DiagLogTest, NothingIsLostAtQuitOrUnload) {
  for (const QString &mode : {QStringLiteral("quit"), QStringLiteral("exit")}) {
    SCOPED_TRACE(mode.toStdString());
    QTemporaryDir home;
    QProcess probe;
    probe.setProcessEnvironment(probeEnvironment(home));
    const QString prefsFile = home.path() + QStringLiteral("/prefs.ini");
    probe.start(QStringLiteral(QUILLON_QUIT_PROBE), {mode, prefsFile});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();

    QStringList expected = {QStringLiteral("first token=ab***23"), QStringLiteral("from the toolkit")};
    // Only the "quit" mode runs the event loop, where the probe logs this third line; "exit"
    // returns from main without it.
    if (mode == u"quit") expected.append(QStringLiteral("last before quit"));
    EXPECT_EQ(bodies(readLines(home.path() + QStringLiteral("/Library/Logs/Quillon/app.log"))), expected);
    if (mode == u"quit") {
      QSettings stored(prefsFile, QSettings::IniFormat);
      EXPECT_TRUE(stored.value(QStringLiteral("app_diag_log")).toString().endsWith(u"] last before quit"));
    }
  }
}

// The console copy from two processes into one pipe, as the demo's terminal
// gets it next to the panel stand-in's: every line arrives whole, none cut by
// another's, and each process's lines in their order.
TEST_F(DiagLogTest, ConsoleLinesFromTwoProcessesStayWholeInOnePipe) {
  constexpr int kLines = 3000;
  QTemporaryDir home;
  QProcess pair;
  pair.setProcessEnvironment(probeEnvironment(home));
  // Both probes write to the shell's standard output: one pipe.
  const QString script = QStringLiteral(R"("$0" lines "$1/a.ini" A "$2" & "$0" lines "$1/b.ini" B "$2" & wait)");
  pair.start(QStringLiteral("/bin/sh"),
             {QStringLiteral("-c"), script, QStringLiteral(QUILLON_QUIT_PROBE), home.path(), QString::number(kLines)});
  ASSERT_TRUE(pair.waitForFinished(60000));
  EXPECT_EQ(pair.exitCode(), 0) << pair.readAllStandardError().toStdString();
  const QByteArray out = pair.readAllStandardOutput();
  ASSERT_TRUE(out.endsWith('\n'));
  // Has to match the text consoleText builds in quit_probe.cpp, including its twelve repeated
  // characters at the end.
  static const QRegularExpression whole(
      QStringLiteral("^QUILLONDIAG ([AB]) 第 (\\d+) 行：网关探活通过，选定接口「主地址」笺{12}$"));
  QHash<QString, QList<int>> numbers;
  QList<QByteArray> cut;
  // The last newline is taken off first, or split would add an empty piece that counts as a cut
  // line.
  for (const QByteArray &bytes : out.chopped(1).split('\n')) {
    const QString line = QString::fromUtf8(bytes);
    const QRegularExpressionMatch m = whole.match(line);
    // A multi-byte character cut in two decodes to replacement characters, so encoding the line
    // again would not give the same bytes.
    if (!m.hasMatch() || line.toUtf8() != bytes) {
      cut.append(bytes);
      continue;
    }
    numbers[m.captured(1)].append(m.captured(2).toInt());
  }
  EXPECT_EQ(cut.size(), 0) << "the first cut line: " << (cut.isEmpty() ? std::string() : cut.first().toStdString());
  QList<int> all(kLines);
  std::iota(all.begin(), all.end(), 0);
  // Comparing with 0 to 2999 in order catches lost, doubled and swapped lines alike.
  EXPECT_EQ(numbers.value(QStringLiteral("A")), all);
  EXPECT_EQ(numbers.value(QStringLiteral("B")), all);
}

// SIGTERM and SIGINT end the process as before, but only after the lines
// that waited for the file's next batch, and the buffer's copy, were written.
TEST_F(DiagLogTest, TheTerminationSignalsWriteWhatWaitsFirst) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    QTemporaryDir home;
    QProcess probe;
    probe.setProcessEnvironment(probeEnvironment(home));
    probe.start(QStringLiteral(QUILLON_QUIT_PROBE), {QStringLiteral("wait"), home.path() + QStringLiteral("/p.ini")});
    ASSERT_TRUE(probe.waitForStarted(30000));
    // Ticks come every 200 ms and the file's batch waits 800 ms: the newest
    // ticks wait when the signal comes.
    QByteArray console;
    while (!console.contains("tick 2\n") && probe.waitForReadyRead(30000)) console += probe.readAllStandardOutput();
    ASSERT_TRUE(console.contains("tick 2\n"));
    ASSERT_EQ(::kill(static_cast<pid_t>(probe.processId()), sig), 0);
    ASSERT_TRUE(probe.waitForFinished(30000));
    // QProcess reports CrashExit for a process ended by a signal, so a handler that wrote the log
    // and then exited normally would fail here.
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);
    console += probe.readAllStandardOutput();
    QStringList shown;
    for (const QByteArray &l : console.split('\n'))
      if (l.startsWith("QUILLONDIAG ")) shown.append(QString::fromUtf8(l.mid(12)));
    // The first line and ticks 0 to 2 make four. More ticks may come before the signal lands, so
    // the file is compared with what the console showed, not with a fixed list.
    ASSERT_GE(shown.size(), 4);
    EXPECT_EQ(shown.first(), QStringLiteral("waiting for a signal"));
    EXPECT_EQ(bodies(readLines(home.path() + QStringLiteral("/Library/Logs/Quillon/app.log"))), shown);
    // The buffer's copy in the preference store too.
    const QString copy = QSettings(home.path() + QStringLiteral("/p.ini"), QSettings::IniFormat)
                             .value(QStringLiteral("app_diag_log"))
                             .toString();
    EXPECT_TRUE(copy.endsWith(u"] " + shown.last())) << copy.right(80).toStdString();
  }
}

}  // namespace
}  // namespace quillon
