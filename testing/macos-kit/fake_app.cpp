// The executable of the kit's app bundles. What it does is read from "app" in its bundle's
// Contents/kit-bundle.json when it starts:
//   {"label": "new", "exit_after_ms": 500, "exit_code": 0, "ignore_term": true, "exit_on_file": "/path"}
// Without "exit_after_ms" it stays up, until the file "exit_on_file" names appears when given; a TERM ends it unless
// "ignore_term". With "twin" (an object of the same keys) it first forks a second process of itself that behaves as the
// twin says and is labelled label + "-twin". Its start, every TERM and its exit go to apps.jsonl in MACOS_KIT_STATE,
// when that is set.
#include "kit_state.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace macoskit;

int main() {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  json app = json::object();
  if (auto bundle = bundleOf(exe)) app = bundleFixture(*bundle).value("app", json::object());
  std::string label = app.value("label", "");
  if (app.contains("twin") && ::fork() == 0) {
    app = app["twin"];
    label += "-twin";
  }
  long exitAfterMs = app.value("exit_after_ms", -1L);
  int exitCode = app.value("exit_code", 0);
  bool ignoreTerm = app.value("ignore_term", false);
  std::string exitOnFile = app.value("exit_on_file", "");

  std::optional<State> st;
  if (const char *d = std::getenv("MACOS_KIT_STATE"); d && d[0] == '/') st.emplace(d);
  auto note = [&](const std::string &event) {
    if (st)
      st->appendJsonLine("apps.jsonl", {{"event", event},
                                        {"pid", static_cast<int>(::getpid())},
                                        {"exe", exe},
                                        {"label", label},
                                        {"uid", static_cast<int>(::getuid())}});
  };

  // Signals are taken synchronously, so the journal is never written from a handler.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(s, SIG_DFL);
    sigaddset(&set, s);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  note("start");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitAfterMs);
  for (;;) {
    if (!exitOnFile.empty() && ::access(exitOnFile.c_str(), F_OK) == 0) {
      note("exit");
      return exitCode;
    }
    timespec wait{0, exitOnFile.empty() ? 999999999L : 20000000L};
    if (exitAfterMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        note("exit");
        return exitCode;
      }
      if (left.count() < wait.tv_nsec) wait = {0, static_cast<long>(left.count())};
    }
    int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGTERM && ignoreTerm) {
      note("term-ignored");
    } else if (sig > 0) {
      note("term");
      note("exit");
      return 0;
    }
  }
}
