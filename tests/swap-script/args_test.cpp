// Paths with blanks, quotes and "$(...)" reach every tool unchanged in every mode, the root step
// through osascript included; texts from the bundle or the panel are never run.
#include "script_fixture.h"

namespace {

// Each character breaks a different quoting: an apostrophe ends a single-quoted word, a double
// quote a double-quoted one, $(...) and backticks run even inside double quotes, and ; & | split
// an unquoted command.
const std::string kDir = "it's a \"dir\" $(touch pwned) `touch pwned` ; & |";
const std::string kApp = "Quil'lon $(touch pwned).app";

class ArgumentSafety : public SwapScript {
 protected:
  // Replaces the base SetUp instead of extending it, because box has to be made with these names
  // from the start.
  void SetUp() override { box = std::make_unique<Sandbox>(kDir, kApp); }

  // The touch names a relative path, so its file lands in the working folder of whichever process
  // ran it; hence both the sandbox's parent and the test's own folder are searched. The search
  // uses box and so precedes the base TearDown.
  void TearDown() override {
    std::vector<std::string> found;
    for (const auto &place : {fs::path(box->root).parent_path(), fs::current_path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(place, ec); it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->path().filename() == "pwned") found.push_back(it->path());
    }
    // found[0] is evaluated only when the expectation fails, so an empty list is never indexed.
    EXPECT_TRUE(found.empty()) << "a path or a text was run as a command: " << found[0];
    SwapScript::TearDown();
  }
};

TEST_F(ArgumentSafety, Verify) {
  installPair();
  auto r = verify();
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_TRUE(box->logged("✓ 新包校验通过:" + newBundle));
}

TEST_F(ArgumentSafety, SwapAsTheUser) {
  installPair();
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_EQ(buildOf(box->target), "121\n");
}

TEST_F(ArgumentSafety, AdminSwapAndRollBackThroughThePasswordDialog) {
  SKIP_UNLESS_ROOT();
  BundleSpec nu = newSpec();
  // The new app quits after 150 ms, so one run passes through both root steps: the swap and then
  // the rollback.
  nu.exitAfterMs = 150;
  installPair(oldSpec(), nu);
  std::string foreign = box->target + "/Contents/Resources/it's $(touch pwned).dat";
  writeText(foreign, "x");
  ASSERT_EQ(::lchown(foreign.c_str(), 12345, 12345), 0);
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 23) << box->logText();
  EXPECT_TRUE(box->logged("以 uid 0 跑「挪旧放新去标记」"));
  EXPECT_TRUE(box->logged("以 uid 0 回滚"));
  EXPECT_EQ(buildOf(box->target), "120\n");
  auto calls = box->osascriptCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), box->target), calls[0].end());
}

TEST_F(ArgumentSafety, PromptReachesTheDialogVerbatim) {
  SKIP_UNLESS_ROOT();
  installPair();
  std::string foreign = box->target + "/Contents/Resources/shared.dat";
  writeText(foreign, "x");
  ASSERT_EQ(::lchown(foreign.c_str(), 12345, 12345), 0);
  box->kit().updateSettings([](macoskit::Settings &s) { s.adminDialog = "cancel"; });
  const std::string prompt = "It's \"Quillon\" $(touch pwned) \\ 需要管理员权限";
  pid_t app = box->startApp(box->target);
  // swapThrough takes no prompt, so its steps are spelled out here with the value after
  // --admin-prompt replaced.
  auto args = box->swapArgs(app);
  *(std::find(args.begin(), args.end(), "--admin-prompt") + 1) = prompt;
  pid_t script = box->start(args);
  ASSERT_TRUE(box->waitForFile(box->stage + "/ready"));
  box->endApp(app);
  EXPECT_EQ(box->finish(script).exitCode(), 22);
  auto calls = box->osascriptCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*(std::find(calls[0].begin(), calls[0].end(), "--") + 1), prompt);
}

TEST_F(ArgumentSafety, VersionTextsAreComparedNotRun) {
  BundleSpec nu = newSpec();
  nu.shortVersion = "1.2.1$(touch pwned)";
  installPair(oldSpec(), nu);
  // The quotes here would close a single-quoted word and start a new command, while the bundle's
  // version tries $(...); the log must show both unchanged.
  auto r = verify("1.2.1'; touch pwned; '");
  EXPECT_EQ(r.exitCode(), 13);
  EXPECT_TRUE(
      box->logged("✗ 新包版本 1.2.1$(touch pwned) 与面板版本 1.2.1'; touch pwned; ' 的数字段不同或不是数字版本"))
      << box->logText();
}

}  // namespace
