/*
 * Wires a QProcess to a promise so that a coroutine can await a child's end, and adds two small
 * process calls that throw ToolError on failure. In runTool the pipe handlers, the exit handler
 * and the limit timer share one Collected object, which gathers the text and remembers an overflow
 * or a kill. The process starts after the handlers are connected, and those two flags decide the
 * final exit code once it has ended.
 */
#include "update/tool_runner.h"

#include "core/async.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <memory>

#include <signal.h>

namespace quillon {

namespace {

struct Collected {
  // Each stream has its own decoder, which holds the first bytes of a split UTF-8 character until
  // that stream's next chunk; bytes from the other stream in between would garble it.
  QStringDecoder out{QStringDecoder::Utf8};
  QStringDecoder err{QStringDecoder::Utf8};
  QString text;
  bool overflowed = false;
  bool killed = false;

  void append(const QString &more) {
    if (overflowed || more.isEmpty()) return;
    // The chunk that would pass the cap is dropped whole, and so is what follows: with 1048570
    // characters held, a chunk of 10 leaves the text at 1048570.
    if (text.size() + more.size() > kToolOutputCap) {
      overflowed = true;
      return;
    }
    text += more;
  }
};

}  // namespace

QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, Millis limit) {
  // The last reference can go while a signal of this process is still being handled, so it is
  // disconnected and deleted later from the event loop.
  auto process = std::shared_ptr<QProcess>(new QProcess, [](QProcess *p) {
    p->disconnect();
    p->deleteLater();
  });
  auto collected = std::make_shared<Collected>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
  process->setProcessEnvironment(env);
  process->setProgram(program);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::SeparateChannels);

  QProcess *p = process.get();
  QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                   [p, collected] { collected->append(collected->out(p->readAllStandardOutput())); });
  QObject::connect(p, &QProcess::readyReadStandardError, p,
                   [p, collected] { collected->append(collected->err(p->readAllStandardError())); });

  Promise<int> ended;
  Future<int> exit = ended.future();
  QObject::connect(p, &QProcess::finished, p, [p, collected, ended](int code, QProcess::ExitStatus status) {
    // The pipes are closed with the process: take what is left in them now.
    collected->append(collected->out(p->readAllStandardOutput()));
    collected->append(collected->err(p->readAllStandardError()));
    ended.setValue(status == QProcess::NormalExit ? code : -1);
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, ended](QProcess::ProcessError error) {
    // Other errors, such as a crash, are left to finished, which settles the promise; after a
    // failed start no finished signal comes.
    if (error != QProcess::FailedToStart) return;
    ended.setException(std::make_exception_ptr(
        ToolError(QString(QStringLiteral("cannot start ") + p->program() + QStringLiteral(": ") + p->errorString())
                      .toStdString())));
  });

  Clock &clock = Clock::current();
  const Clock::TimerId timer = clock.callAfter(limit, nullptr, [p, collected] {
    if (p->state() == QProcess::NotRunning) return;
    collected->killed = true;
    p->kill();
  });

  process->start(QIODevice::ReadOnly);
  int code = 0;
  try {
    code = co_await exit;
  } catch (...) {
    if (Clock::isAlive(&clock)) clock.cancel(timer);
    throw;
  }
  if (Clock::isAlive(&clock)) clock.cancel(timer);

  ToolRun run;
  if (collected->killed) {
    const QString note =
        QStringLiteral("\n进程超过 ") + QString::number(limit.count() / 1000) + QStringLiteral(" 秒，已停止");
    collected->append(note);
    code = -1;
  }
  run.exitCode = collected->overflowed ? -1 : code;
  run.output = std::move(collected->text);
  co_return run;
}

qint64 startDetached(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  qint64 pid = 0;
  if (!process.startDetached(&pid)) throw ToolError(QString(QStringLiteral("cannot start ") + program).toStdString());
  return pid;
}

void sendSignal(qint64 pid, int signal) {
  // An id of 0 or below is refused here, because kill would take it as a process group or a
  // broadcast.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), signal) != 0)
    throw ToolError("kill " + std::to_string(pid) + ": " + std::strerror(errno));
}

}  // namespace quillon
