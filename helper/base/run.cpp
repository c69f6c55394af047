#include "base/run.h"

#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace vesk {

pid_t SpawnChild(const SpawnSpec &spec, std::string *err) {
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
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  pid_t pid = -1;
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
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        idx[n++] = k;
      }
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count() + 1, 1000000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int j = 0; j < n; ++j) {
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
    if (timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    res.error = "time-out after " + FormatDuration(timeout) + ", killed";
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.error = WaitStatusText(status);
    std::string e = TrimSpace(errText);
    if (!e.empty()) res.error += ": " + e;
  }
  return res;
}

}  // namespace vesk
