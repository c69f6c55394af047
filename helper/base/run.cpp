/*
 * Starts child processes, waits for them and turns their end into text. SpawnChild uses
 * posix_spawn for an ordinary child and a fork for a held one, whose socket pair carries the go
 * byte to the child and an exec error back. The caller of a held start must use either ReleaseHeld
 * or AbortHeld, once, since each closes the descriptor, and must reap the pid in both cases.
 * RunProgram builds on the ordinary start: it reads both output pipes until they close or the
 * deadline passes, then reaps the child.
 */
#include "base/run.h"

#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace vesk {

namespace {

// Moves fd above the standard descriptors (async-signal-safe).
int above2(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD, 3); }

// Closes every descriptor from `from` on but `keep` (async-signal-safe).
void closeFrom(int from, int keep, long maxFd) {
#ifdef SYS_close_range
  // Two ranges leave out keep: with from 3 and keep 7, descriptors 3 to 6 and then 8 upward are
  // closed. With keep equal to from the first range would be 3 to 2, which the kernel rejects, and
  // the loop below does the work.
  if (::syscall(SYS_close_range, from, keep - 1, 0) == 0 && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  for (long fd = from; fd < maxFd; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// fork() rather than posix_spawn: the child must wait for the go byte before
// it runs the program, and between fork and exec only async-signal-safe calls
// are made (everything else is prepared before the fork).
pid_t spawnHeld(const SpawnSpec &spec, std::string *err) {
  // The pointers borrow the strings of spec, which must stay unchanged until the fork has copied
  // them.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(spec.program.c_str()));
  for (const auto &a : spec.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  char **envArr = environ;
  if (spec.env != nullptr) {
    for (const auto &e : *spec.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    if (err) *err = "open /dev/null: " + ErrnoText(errno);
    return -1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (err) *err = "socketpair: " + ErrnoText(errno);
    ::close(devnull);
    return -1;
  }
  if (sv[1] <= 2) {
    // The standard descriptors are about to be replaced in the child.
    const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
    ::close(sv[1]);
    sv[1] = moved;
    if (moved < 0) {
      if (err) *err = "fcntl: " + ErrnoText(errno);
      ::close(sv[0]);
      ::close(devnull);
      return -1;
    }
  }
  const int outSrc = spec.stdoutFd >= 0 ? spec.stdoutFd : devnull;
  const int errSrc = spec.stderrFd >= 0 ? spec.stderrFd : devnull;
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when there is no fixed limit; the cap bounds the fallback loop in closeFrom.
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  const char *path = spec.program.c_str();

  const pid_t pid = ::fork();
  // The child first drops its copy of the parent's end. If it kept that open, its own read would
  // not see end of file when the parent closes the descriptor or dies.
  if (pid == 0) {
    ::close(sv[0]);
    char go = 0;
    ssize_t n;
    while ((n = ::read(sv[1], &go, 1)) < 0 && errno == EINTR) {
    }
    // _exit skips the exit handlers and buffered output that the child inherited from the parent.
    if (n != 1) ::_exit(127);
    // Exec resets caught signals but keeps ignored ones, so each is set to its default here. This
    // comes before the mask is cleared, or a pending signal could run one of the parent's handlers
    // in the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // All three sources are moved above 2 before the first dup2. With stdoutFd 2 and stderrFd 1,
    // for example, the dup2 onto 1 would otherwise overwrite the source still needed for 2.
    const int in = above2(devnull), out = above2(outSrc), er = above2(errSrc);
    if (in < 0 || out < 0 || er < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(er, 2) < 0) ::_exit(127);
    // sv[1] stays open to report a failed exec. It is close-on-exec, so a successful exec closes
    // it, and ReleaseHeld sees that as end of file.
    closeFrom(3, sv[1], maxFd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv.data(), envArr);
    const int e = errno;
    (void)!::write(sv[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved at once, because the close calls below may change errno.
  const int forkErr = errno;
  ::close(sv[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(sv[0]);
    if (err) *err = "fork/exec " + spec.program + ": " + ErrnoText(forkErr);
    return -1;
  }
  *spec.holdFd = sv[0];
  return pid;
}

}  // namespace

bool ReleaseHeld(int holdFd, std::string *err) {
  const char go = 1;
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished child into an EPIPE error instead of a SIGPIPE for the helper.
  while ((n = ::send(holdFd, &go, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    if (err) *err = "the held child is gone: " + ErrnoText(errno);
    ::close(holdFd);
    return false;
  }
  // The child's end closes on exec; an errno comes back when exec failed.
  pollfd p{holdFd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
  }
  int e = 0;
  // Only a full int, the child's errno, counts as failure. got is 0 when the child's end closed or
  // when 5 seconds passed without an answer.
  ssize_t got = rc > 0 ? ::recv(holdFd, &e, sizeof e, 0) : 0;
  ::close(holdFd);
  if (got == static_cast<ssize_t>(sizeof e)) {
    if (err) *err = ErrnoText(e);
    return false;
  }
  return true;
}

void AbortHeld(int holdFd) { ::close(holdFd); }

pid_t SpawnChild(const SpawnSpec &spec, std::string *err) {
  if (spec.holdFd != nullptr) return spawnHeld(spec, err);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(spec.program.c_str()));
  for (const auto &a : spec.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  char **envArr = environ;
  if (spec.env != nullptr) {
    for (const auto &e : *spec.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The helper blocks TERM/INT for its signal waiter; a child must not inherit that.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Only 0-2 reach the child: libraries (the control client's pooled
  // connections, its socket pairs) open descriptors without close-on-exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
#ifndef __APPLE__
  // File actions run in the order they were added, so this one must follow the dup2 actions, which
  // still need the caller's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno.
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envArr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (err) *err = "fork/exec " + spec.program + ": " + ErrnoText(rc);
    return -1;
  }
  return pid;
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + SignalDescription(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

namespace {

// The -1 marks a stream as finished for the read loop and makes a second call do nothing.
void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     std::chrono::milliseconds timeout) {
  RunResult res;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    res.error = "pipe: " + ErrnoText(errno);
    return res;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    res.error = "pipe: " + ErrnoText(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return res;
  }
  SpawnSpec spec{program, args, nullptr, outPipe[1], errPipe[1]};
  std::string spawnErr;
  // The parent closes its write ends right after the start; while it held one, the reads would not
  // reach end of file.
  pid_t pid = SpawnChild(spec, &spawnErr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int fds[2] = {outPipe[0], errPipe[0]};
  if (pid < 0) {
    closeFd(fds[0]);
    closeFd(fds[1]);
    res.error = spawnErr;
    return res;
  }

  std::string errText;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // Both pipes are served together: if one were read to its end first, a child that filled the
  // other would block until the deadline.
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    // Maps a poll slot back to its stream. Once standard output is closed, p[0] is standard error
    // and idx[0] is 1.
    int idx[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        idx[n++] = k;
      }
    }
    // left is cut to whole milliseconds, so 4.7 ms counts as 4; the extra one keeps poll from
    // waking just short of the deadline. The upper bound keeps the value within an int, and a
    // longer wait simply goes round the loop again.
    int rc = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count() + 1, 1000000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int j = 0; j < n; ++j) {
      // A hang-up is read too, which drains what is still in the pipe and then gives end of file.
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(fds[idx[j]], buf, sizeof buf);
      if (got > 0) {
        (idx[j] == 0 ? res.out : errText).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fds[idx[j]]);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  int status = 0;
  bool reaped = false;
  // Output closed does not mean the program ended: keep to the deadline.
  while (!timedOut) {
    // waitpid has no time limit of its own, so the child is checked about every 2 ms until the
    // deadline.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    ::usleep(2000);
  }
  if (!reaped) {
    // SIGKILL cannot be caught, so the blocking wait below collects the child and leaves no
    // zombie.
    if (timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Tested first, because a killed child's status would only read "signal: killed". Output
  // collected before the kill stays in res.out.
  if (timedOut) {
    res.error = "time-out after " + FormatDuration(timeout) + ", killed";
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.error = WaitStatusText(status);
    // The program's own message follows the status, as in "exit status 1: no such route".
    std::string e = TrimSpace(errText);
    if (!e.empty()) res.error += ": " + e;
  }
  return res;
}

}  // namespace vesk
