// Child processes of the update: a tool run with its output collected under a
// time limit, a detached start, and a signal by process id.
#pragma once

#include "core/clock.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace quillon {

struct ToolRun {
  int exitCode = 0;  // -1 when killed at the limit, crashed or the output overflowed
  QString output;    // standard output and error as they came, UTF-8 with malformed bytes replaced
};

// A program that could not be started or signalled.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest output kept, in characters; more marks the run as failed.
inline constexpr qsizetype kToolOutputCap = 1048576;

// Runs `program` with the app's environment plus LC_ALL=en_US.UTF-8 and its
// standard input closed. Kills it with SIGKILL once `limit` has passed on the
// app's clock (exit -1 and a note in the output). Throws ToolError when it
// cannot be started. The process's pipes are read up to its end; what a
// leftover grandchild writes afterwards is not waited for.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, Millis limit);

// Starts `program` detached from the app (its own session, standard streams
// on /dev/null) and answers its process id; throws ToolError when it did not start.
qint64 startDetached(const QString &program, const QStringList &arguments);

// Sends `signal` to a process id; throws ToolError on failure.
void sendSignal(qint64 pid, int signal);

}  // namespace quillon
