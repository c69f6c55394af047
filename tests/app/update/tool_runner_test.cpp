// The update's tool runner, detached start and signals with real processes
// and short real limits.

#include "core/async.h"
#include "real_loop.h"
#include "update/tool_runner.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Running and not a zombie (orphans may wait long for a reaper here).
bool alive(qint64 pid) {
  QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // The line reads like "812 (sleep) S 1 ...". The name may itself hold ") ", so the state letter
  // is looked up two characters after the last one.
  const qsizetype close = text.lastIndexOf(") ");
  return close >= 0 && text.mid(close + 2, 1) != "Z" && text.mid(close + 2, 1) != "X";
}

ToolRun sh(const QString &script, Millis limit = 20000ms) {
  return awaitReal(runTool(u"/bin/sh"_s, {u"-c"_s, script}, limit));
}

TEST(ToolRunnerTest, CollectsBothStreamsAndTheExitCode) {
  // printenv shows the locale the child really sees. Only containment is checked, as nothing here
  // fixes how the two streams interleave.
  const ToolRun run = sh(u"echo out; echo err >&2; printenv LC_ALL; exit 3"_s);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(run.output.contains(u"out\n"));
  EXPECT_TRUE(run.output.contains(u"err\n"));
  EXPECT_TRUE(run.output.contains(u"en_US.UTF-8\n"));

  // Octal 377 and 376 are the bytes FF and FE, which are never valid UTF-8; each becomes one
  // U+FFFD and the run still succeeds.
  const ToolRun bytes = sh(u"printf 'a\\377\\376b\\n'"_s);
  EXPECT_EQ(bytes.exitCode, 0);
  EXPECT_EQ(bytes.output, u"a\uFFFD\uFFFDb\n");
}

TEST(ToolRunnerTest, OutputBeyondTheCapFailsTheRun) {
  // Each zero byte becomes one "a", so bytes and characters count alike: 1048576 just fits, and
  // one more byte turns exit code 0 into -1.
  const ToolRun full = sh(u"head -c 1048576 /dev/zero | tr '\\0' a"_s);
  EXPECT_EQ(full.exitCode, 0);
  EXPECT_EQ(full.output.size(), kToolOutputCap);

  const ToolRun over = sh(u"head -c 1048577 /dev/zero | tr '\\0' a"_s);
  EXPECT_EQ(over.exitCode, -1);
  EXPECT_LE(over.output.size(), kToolOutputCap);
}

TEST(ToolRunnerTest, ATooLongRunIsKilled) {
  QElapsedTimer timer;
  timer.start();
  // exec puts sleep in the shell's own process, so the kill hits it directly. Output from before
  // the kill is kept, with the notice after it.
  const ToolRun run = sh(u"echo started; exec sleep 30"_s, 1000ms);
  EXPECT_LT(timer.elapsed(), 15000);
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(run.output, u"started\n\n进程超过 1 秒，已停止");
}

TEST(ToolRunnerTest, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  QElapsedTimer timer;
  timer.start();
  // The background sleep inherits both pipes, so waiting for their end would take 30 s; the
  // shell's exit has to end the run.
  const ToolRun ended = sh(u"echo before; (sleep 30) & echo after"_s);
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(ended.output, u"before\nafter\n");

  const ToolRun killed = sh(u"(sleep 30) & sleep 30"_s, 500ms);
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_LT(timer.elapsed(), 15000);
}

TEST(ToolRunnerTest, AProgramThatCannotStartIsAnError) {
  EXPECT_THROW(awaitReal(runTool(u"/nonexistent/tool"_s, {}, 1000ms)), ToolError);
}

TEST(ToolRunnerTest, DetachedStartAnswersTheProgramsOwnIdAndSignalsReachIt) {
  QTemporaryDir tmp;
  const QString pidFile = tmp.path() + u"/pid"_s;
  // With -c, the first argument after the script is $0, here the pid file. exec keeps the id that
  // $$ wrote.
  const qint64 pid = startDetached(u"/bin/sh"_s, {u"-c"_s, u"echo $$ > \"$0\"; exec sleep 30"_s, pidFile});
  ASSERT_GT(pid, 0);
  QString written;
  // Up to 200 looks, 20 ms apart. The redirection creates the file before echo fills it, so an
  // empty read means look again.
  for (int i = 0; i < 200 && written.isEmpty(); ++i) {
    awaitReal(sleepFor(20ms));
    QFile f(pidFile);
    if (f.open(QIODevice::ReadOnly)) written = QString::fromLatin1(f.readAll()).trimmed();
  }
  EXPECT_EQ(written, QString::number(pid));
  const ToolRun ps =
      awaitReal(runTool(u"/bin/ps"_s, {u"-ww"_s, u"-p"_s, QString::number(pid), u"-o"_s, u"command="_s}, 5000ms));
  EXPECT_EQ(ps.exitCode, 0);
  EXPECT_TRUE(ps.output.trimmed().startsWith(u"sleep 30")) << ps.output.toStdString();

  sendSignal(pid, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    awaitReal(sleepFor(20ms));
    gone = !alive(pid);
  }
  EXPECT_TRUE(gone);
  // To kill(2), 0 means the caller's whole process group, so this id has to be refused.
  EXPECT_THROW(sendSignal(0, SIGTERM), ToolError);
  EXPECT_THROW(startDetached(u"/nonexistent/tool"_s, {}), ToolError);
}

}  // namespace
