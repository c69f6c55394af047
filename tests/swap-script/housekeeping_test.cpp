// The log's rotation, the result file, the ready file and what cleaning the stage leaves.
#include "script_fixture.h"

namespace {

macoskit::Fault fail(const std::string &tool, std::vector<std::string> match) {
  macoskit::Fault f;
  f.tool = tool;
  f.match = std::move(match);
  f.exit = 1;
  return f;
}

class Housekeeping : public SwapScript {};

struct Rotation {
  std::string mode;
  size_t size;
  bool rotated;
};

void PrintTo(const Rotation &r, std::ostream *os) { *os << r.mode << " " << r.size; }

class LogRotation : public SwapScript, public ::testing::WithParamInterface<Rotation> {};

// An older .1 file is put in place first, so the test also shows whether a rotation replaces it or
// a log below the limit leaves it alone.
TEST_P(LogRotation, RenamesALogPastOneMebibyte) {
  const Rotation &c = GetParam();
  installPair();
  fs::create_directories(box->logDir);
  writeText(box->log, std::string(c.size, 'x'));
  writeText(box->log + ".1", "older\n");
  if (c.mode == "verify") {
    ASSERT_EQ(verify().exitCode(), 0);
  } else {
    // Build 100 is lower than the installed 120, so the script refuses with 13 and the old app
    // never has to quit.
    setPlistKey(newBundle, "CFBundleVersion", "100");  // ends early, after the rotation
    ASSERT_EQ(box->run(box->swapArgs(box->startApp(box->target))).exitCode(), 13);
  }
  if (c.rotated) {
    // The full old size under .1 shows a rename of the whole log; the new log holds just this
    // run's lines.
    EXPECT_EQ(fs::file_size(box->log + ".1"), c.size);
    EXPECT_LT(fs::file_size(box->log), 4096u);
  } else {
    EXPECT_GT(fs::file_size(box->log), c.size);
    EXPECT_EQ(readText(box->log + ".1"), "older\n");
  }
}

// The limit itself does not rotate: 1048576 bytes stay, and one byte more moves the log.
INSTANTIATE_TEST_SUITE_P(SwapScript, LogRotation,
                         ::testing::Values(Rotation{"verify", 1048577, true}, Rotation{"verify", 1048576, false},
                                           Rotation{"swap", 1048577, true}));

TEST_F(Housekeeping, LastResultIsDeletedWhenASwapStarts) {
  installPair();
  fs::create_directories(box->logDir);
  writeText(box->resultFile, "23 1700000000 1.2.0\n");
  setPlistKey(newBundle, "CFBundleVersion", "100");
  auto r = box->run(box->swapArgs(box->startApp(box->target)));
  // A refusal with 13 writes no result, so a file still present afterwards could only be the stale
  // one, which would pass for this run's.
  EXPECT_EQ(r.exitCode(), 13);
  EXPECT_FALSE(fs::exists(box->resultFile));
}

TEST_F(Housekeeping, ResultThatCannotBeDeletedStopsBeforeReady) {
  installPair();
  // A folder with something in it defeats a plain file removal even for root, whom permission bits
  // would not stop.
  fs::create_directories(box->resultFile + "/held");  // a folder in its place
  pid_t app = box->startApp(box->target);
  auto r = box->run(box->swapArgs(app));
  EXPECT_EQ(r.exitCode(), 21);
  EXPECT_EQ(box->file(box->stage + "/failed"), "21\n");
  EXPECT_FALSE(fs::exists(box->stage + "/ready"));
  EXPECT_TRUE(box->logged("✗ 清不掉上次换包结果,旧 App 保持运行"));
  EXPECT_EQ(buildOf(box->target), "120\n");
}

TEST_F(Housekeeping, ReadyThatCannotBeWrittenStopsBeforeReady) {
  installPair();
  // ready is written under a temporary name and then renamed, so a waiting app never sees it half
  // written; this fault breaks the rename.
  box->kit().addFault(fail("mv", {"-f", "*/ready.tmp", "*/ready"}));
  auto r = box->run(box->swapArgs(box->startApp(box->target)));
  EXPECT_EQ(r.exitCode(), 21);
  // Only the failure code stays: the staged bundle and ready.tmp have to be gone as well.
  EXPECT_EQ(entries(box->stage), std::vector<std::string>{"failed"});
  EXPECT_EQ(box->file(box->stage + "/failed"), "21\n");
  EXPECT_TRUE(box->logged("✗ 无法写入 ready,旧 App 保持运行"));
  EXPECT_FALSE(fs::exists(box->resultFile));
}

TEST_F(Housekeeping, ResultThatCannotBeSavedIsLogged) {
  installPair();
  box->kit().addFault(fail("mv", {"-f", "*/update-swap.result.*", "*/update-swap.result"}));
  auto r = swapThrough();
  // The bundle is already swapped when the result is saved, so a failed save is logged but does
  // not change the exit code.
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_TRUE(box->logged("✗ 无法保存换包结果:" + box->resultFile));
  EXPECT_EQ(entries(box->logDir), std::vector<std::string>{"update-swap.log"}) << "no temporary result is left";
}

TEST_F(Housekeeping, NoLogMeansNoResult) {
  installPair();
  pid_t app = box->startApp(box->target);
  auto args = box->swapArgs(app);
  auto log = std::find(args.begin(), args.end(), "--log");
  *(log + 1) = "/dev/null";
  pid_t script = box->start(args);
  ASSERT_TRUE(box->waitForFile(box->stage + "/ready"));
  box->endApp(app);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(buildOf(box->target), "121\n");
  // With the log at /dev/null nothing may create the usual log folder, neither for a log nor for a
  // result.
  EXPECT_FALSE(fs::exists(box->logDir));
}

TEST_F(Housekeeping, CleaningLeavesWhatIsNotTheScripts) {
  installPair();
  for (const char *f : {"notes.txt", "ready.tmp", "failed.tmp", "backup-path"}) writeText(box->stage + "/" + f, "x\n");
  // A reopen- folder may hold the copy of the old app that the user is running, so cleaning must
  // leave it, while the certs folder and the script's own marker files go.
  fs::create_directories(box->stage + "/reopen-abcdefgh/old.app");
  fs::create_directories(box->stage + "/certs");
  writeText(box->stage + "/certs/old_0", "x");
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  // The stage folder itself survives here because it is not empty; without foreign files a good
  // swap removes it.
  EXPECT_EQ(entries(box->stage), (std::vector<std::string>{"notes.txt", "reopen-abcdefgh"}));
}

}  // namespace
