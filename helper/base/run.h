#pragma once

// Child processes: started directly (never through a shell) with a clean
// signal mask and default signal dispositions, reaped by their own pid.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk {

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;           // without the program itself
  const std::vector<std::string> *env = nullptr;  // nullptr: the helper's own
  int stdoutFd = -1;                       // -1: /dev/null
  int stderrFd = -1;                       // -1: /dev/null
  // Not null: the child is held just before it runs the program, until
  // ReleaseHeld on the descriptor stored here; when the descriptor is closed
  // without it (or the helper dies) the child exits with status 127 and the
  // program never runs.
  int *holdFd = nullptr;
};

// The pid, or -1 with the error text in *err.
pid_t SpawnChild(const SpawnSpec &spec, std::string *err);

// Lets a held child run its program and closes the descriptor; false with the
// reason when the child was gone or the program could not be run (the child
// then ends with status 127 and must still be reaped).
bool ReleaseHeld(int holdFd, std::string *err);
// Ends a held child before it runs anything (it exits with status 127).
void AbortHeld(int holdFd);

struct RunResult {
  std::string out;    // standard output
  std::string error;  // empty on success: exit status 0 within the time limit
  bool ok() const { return error.empty(); }
};

// Runs a program, collects its output, kills it when the time limit passes.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     std::chrono::milliseconds timeout);

// Describes a wait status the way failures read: "exit status 1", "signal: killed".
std::string WaitStatusText(int status);

}  // namespace vesk
