// One program for every stand-in of the update's macOS tools, chosen by the name it was started
// under (bin/ holds a link per tool). Each call is journaled first, then the scripted faults are
// applied, then the tool acts.
#include "tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

// Turns one binary into many command-line tools. main takes the last part of argv[0] as the tool's
// name, loads the kit's state and calls the function found in one of two tables, split by whether
// the tool's function takes that state. The helpers above main serve the tools: execReal hands the
// process over to a real program, while runProgram forks a child, collects its output through
// pipes on request and waits for it.
extern char **environ;

namespace macoskit {

void out(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(const std::string &text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string linuxXattrName(const std::string &name) { return "user." + name; }

// The returned pointers point into store, so store must outlive the exec call and stay unchanged.
// All strings go in before the first pointer is taken, because a growing vector moves them.
static std::vector<char *> argvOf(const std::string &program, const Args &args, std::vector<std::string> &store) {
  store.clear();
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

int execReal(const std::string &program, const Args &args) {
  // execve discards this process's memory, so text still in the stdio buffers would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<std::string> store;
  auto argv = argvOf(program, args, store);
  ::execve(program.c_str(), argv.data(), environ);
  err("macos-kit: cannot run " + program + "\n");
  return 127;
}

static std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Answers 127 when the child could not be set up or executed, and 128 plus the signal number when
// a signal ended it, so SIGKILL (9) gives 137. A stream whose pointer is null is not captured and
// goes to this process's own.
int runProgram(const std::string &program, const Args &args, std::string *stdoutText, std::string *stderrText) {
  std::fflush(stdout);
  std::fflush(stderr);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (stdoutText && ::pipe2(outPipe, O_CLOEXEC) != 0) return 127;
  if (stderrText && ::pipe2(errPipe, O_CLOEXEC) != 0) return 127;
  std::vector<std::string> store;
  auto argv = argvOf(program, args, store);
  pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (stdoutText) ::dup2(outPipe[1], 1);
    if (stderrText) ::dup2(errPipe[1], 2);
    ::execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  std::string errText;
  // While the parent holds a write end, drain never sees end of file and would wait forever.
  if (stdoutText) ::close(outPipe[1]);
  if (stderrText) ::close(errPipe[1]);
  // Both pipes at once, so a chatty child never blocks on the other one.
  std::thread errReader;
  if (stderrText) errReader = std::thread([&] { errText = drain(errPipe[0]); });
  if (stdoutText) {
    *stdoutText = drain(outPipe[0]);
    ::close(outPipe[0]);
  }
  // errText belongs to the reader thread until this join.
  if (errReader.joinable()) errReader.join();
  if (stderrText) {
    *stderrText = errText;
    ::close(errPipe[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace macoskit

using namespace macoskit;

int main(int argc, char **argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  Args args(argv + 1, argv + argc);

  // Handled before the state is loaded, so the helper works without it and leaves no journal
  // entry.
  if (name == "macos-kit" && !args.empty() && args[0] == "--has-xattr")
    return macoskit::hasXattr(Args(args.begin() + 1, args.end()));

  std::optional<State> st;
  try {
    st = State::fromEnv();
  } catch (const std::exception &e) {
    err(std::string("macos-kit: ") + e.what() + "\n");
    return 70;
  }

  namespace k = macoskit;
  static const std::map<std::string, int (*)(const Args &, const State &)> withState = {
      {"open", k::open},           {"df", k::df},         {"mount", k::mount}, {"hdiutil", k::hdiutil},
      {"sw_vers", k::swVers},      {"sysctl", k::sysctl}, {"uname", k::uname}, {"xcode-select", k::xcodeSelect},
      {"osascript", k::osascript},
  };
  static const std::map<std::string, int (*)(const Args &)> plain = {
      {"PlistBuddy", k::plistBuddy}, {"codesign", k::codesign}, {"lipo", k::lipo}, {"ditto", k::ditto}, {"mv", k::mv},
      {"chown", k::chown},           {"stat", k::stat},         {"find", k::find}, {"xattr", k::xattr}, {"ps", k::ps},
  };
  if (!withState.count(name) && !plain.count(name)) {
    err("macos-kit: no stand-in is called " + name + "\n");
    return 70;
  }

  try {
    st->appendCall(name, args);
    if (auto f = st->takeFault(name, args)) {
      // A negative sleep hangs the tool until a signal ends it.
      if (f->sleepMs < 0) {
        for (;;) ::pause();
      }
      if (f->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->sleepMs));
      // A cue from the test rather than a time, so a loaded machine cannot change the order.
      while (!f->holdUntil.empty() && ::access(f->holdUntil.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A fault without an exit value only delays: the tool then runs as usual.
      if (f->exit) {
        out(f->out);
        err(f->err);
        return *f->exit;
      }
    }
  } catch (const std::exception &e) {
    err(std::string("macos-kit: bad state in ") + st->dir() + ": " + e.what() + "\n");
    return 70;
  }

  // The name check above guarantees a hit in plain when withState has none, so at cannot throw.
  if (auto it = withState.find(name); it != withState.end()) return it->second(args, *st);
  return plain.at(name)(args);
}
