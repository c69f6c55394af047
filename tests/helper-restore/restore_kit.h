#pragma once

// Aids shared by the restore tests: short temporary roots (the control socket
// path must fit 107 bytes) and tool runners over the simulated machine.

#include "base/run.h"
#include "cmd/vesk-helper/sys.h"
#include "fakesys_state.h"
#include "tundesktop/macsnap/macsnap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace restorekit {

struct TempDir {
  std::string dir;
  TempDir() {
    char tmpl[] = "/tmp/vr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string &path) { return fakesys::readFile(path).value_or(""); }

inline bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs the stand-in tools (by the macOS path's last name) on the simulated machine at root.
inline vesk::ToolRunner FakesysRunner(const std::string &root) {
  ::setenv("VESK_FAKESYS", root.c_str(), 1);
  return [](const std::string &program, const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    const std::string name = program.substr(program.rfind('/') + 1);
    return vesk::RunProgram(std::string(FAKESYS_TOOL_DIR) + "/" + name, args, timeout);
  };
}

inline vesk::macsnap::Runner SnapRunner(const vesk::ToolRunner &r) {
  return [r](const std::string &p, const std::vector<std::string> &a) {
    vesk::RunResult res = r(p, a, std::chrono::seconds(10));
    return vesk::macsnap::RunOut{res.out, res.error};
  };
}

// A scripted runner: answers by the command line joined with blanks; records every call.
struct Script {
  std::map<std::string, vesk::macsnap::RunOut> answers;
  std::vector<std::string> calls;
  std::mutex mu;
  vesk::macsnap::Runner runner() {
    return [this](const std::string &p, const std::vector<std::string> &a) {
      std::string line = p.substr(p.rfind('/') + 1);
      for (const auto &x : a) line += " " + x;
      std::lock_guard lock(mu);
      calls.push_back(line);
      auto it = answers.find(line);
      if (it != answers.end()) return it->second;
      return vesk::macsnap::RunOut{"", "exit status 1"};
    };
  }
  bool called(const std::string &line) {
    std::lock_guard lock(mu);
    for (const auto &c : calls)
      if (c == line) return true;
    return false;
  }
};

}  // namespace restorekit
