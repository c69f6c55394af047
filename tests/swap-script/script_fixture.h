// Shared set-up of the swap script tests: a sandbox with an installed old bundle (build 120,
// version 1.2.0) and a staged new one (build 121, version 1.2.1) that pass every check.
#pragma once

#include "swap_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace swapkit;

// An unprivileged user for the runs that must not be root.
inline constexpr uid_t kNobody = 65534;

inline BundleSpec oldSpec() {
  BundleSpec s;
  s.label = "old";
  return s;
}

inline BundleSpec newSpec() {
  BundleSpec s;
  s.shortVersion = "1.2.1";
  s.build = "121";
  s.label = "new";
  return s;
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

inline std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string buildOf(const std::string &bundle) { return readText(bundle + "/Contents/Resources/build.txt"); }

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the admin road, other users' files)"

class SwapScript : public ::testing::Test {
 protected:
  void SetUp() override { box = std::make_unique<Sandbox>(); }
  void TearDown() override {
    // SWAP_TEST_SHOW_LOG=1 prints every test's swap log.
    if (box && std::getenv("SWAP_TEST_SHOW_LOG")) std::cerr << box->logText();
    box.reset();
  }

  // The default pair: an old app at the target and a new one in the stage.
  void installPair(const BundleSpec &oldOne = oldSpec(), const BundleSpec &newOne = newSpec()) {
    box->installOld(oldOne);
    newBundle = box->stageNew(newOne);
    if (newOne.exitAfterMs >= 0) {
      // A new version that dies may be gone before the first look; fewer looks keep that case
      // short on a loaded machine.
      Timings t;
      t.launchLooks = 20;
      box->installScript(t);
    }
  }

  RunResult verify(const std::string &version = "1.2.1") {
    std::vector<std::string> args = {"verify"};
    auto s = box->shared(version);
    args.insert(args.end(), s.begin(), s.end());
    return box->run(args);
  }

  // Starts the old app and the swap; answers the script's pid once ready is written, with the
  // app's pid in `app`.
  pid_t startSwap(pid_t &app, std::optional<uid_t> uid = std::nullopt) {
    app = box->startApp(box->target, uid);
    pid_t script = box->start(box->swapArgs(app), uid);
    EXPECT_TRUE(box->waitForFile(box->stage + "/ready")) << box->logText();
    return script;
  }

  // The whole road: swap started, app quits when ready, script runs to its end.
  RunResult swapThrough(std::optional<uid_t> uid = std::nullopt) {
    pid_t app = 0;
    pid_t script = startSwap(app, uid);
    box->endApp(app);
    return box->finish(script);
  }

  std::optional<std::string> resultCode() {
    auto text = box->file(box->resultFile);
    if (!text) return std::nullopt;
    return text->substr(0, text->find(' '));
  }

  std::unique_ptr<Sandbox> box;
  std::string newBundle;
};
