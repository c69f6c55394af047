// Every step of the move is undone when it fails; when the undo fails too, the old bundle is
// kept aside, never deleted, with the stage and exit 24.
#include "script_fixture.h"

#include <sys/xattr.h>

#include <cstring>

namespace {

// Filled by position in the list below, so the order of the fields matters. Code 21 means the old
// bundle is back in place and reopened, 24 that the undo failed and the backup is kept.
struct Case {
  std::string name;
  std::vector<macoskit::Fault> faults;  // "$T" in a glob stands for the target
  bool quarantined = false;             // the new bundle carries com.apple.quarantine
  bool newDies = false;                 // the new version ends right after it opened
  int code;
  std::string message;  // "$T" and "$D" (the target's folder) stand for the paths
};

// GoogleTest finds this through the namespace of Case and prints the name instead of the object's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Passing exit 0 makes a tool report success without having done its work, which QuarantineStays
// needs: xattr claims to be done, and only the script's own look afterwards finds the mark.
macoskit::Fault fail(const std::string &tool, std::vector<std::string> match, int exit = 1) {
  macoskit::Fault f;
  f.tool = tool;
  f.match = std::move(match);
  f.exit = exit;
  return f;
}

std::string expand(std::string s, const Sandbox &box) {
  // Replaces until no key is left, searching from the start each time, so the paths put in must
  // not contain "$T" or "$D" themselves.
  for (auto [key, value] : {std::pair<std::string, std::string>{"$T", box.target}, {"$D", box.appsDir}})
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// The name ends in the script's pid, which swapThrough does not hand out, so the backup is found
// by its prefix. Empty when there is none.
std::string hiddenOld(const Sandbox &box) {
  for (const auto &e : entries(box.appsDir))
    if (e.rfind(".Quillon.app.quillon-update-old-", 0) == 0) return box.appsDir + "/" + e;
  return "";
}

// Gives the TEST_F cases below a suite without a parameter; Undo's tests need one from GetParam.
class UndoMessages : public SwapScript {};

class Undo : public SwapScript, public ::testing::WithParamInterface<Case> {};

TEST_P(Undo, PutsTheOldBundleBackOrKeepsIt) {
  const Case &c = GetParam();
  BundleSpec nu = newSpec();
  if (c.newDies) nu.exitAfterMs = 150;
  installPair(oldSpec(), nu);
  if (c.quarantined) {
    const char *v = "0083;6650a1b2;Safari;";
    ASSERT_EQ(::lsetxattr(newBundle.c_str(), "user.com.apple.quarantine", v, std::strlen(v), 0), 0)
        << std::strerror(errno);
  }
  // Copied, since the parameter is const. The placeholders can only be filled in here: the cases
  // are built before any sandbox, and thus any path, exists.
  for (auto f : c.faults) {
    for (auto &m : f.match) m = expand(m, *box);
    box->kit().addFault(f);
  }
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), c.code) << box->logText();
  EXPECT_TRUE(box->logged(expand(c.message, *box))) << box->logText();
  EXPECT_EQ(resultCode(), std::to_string(c.code));

  // The exit code decides which end state is checked: a complete undo for 21, and for the other
  // code used below, 24, a kept backup whose path is recorded in the stage.
  if (c.code == 21) {
    EXPECT_EQ(buildOf(box->target), "120\n");
    EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"}) << "no hidden names left";
    EXPECT_TRUE(box->logged("已重新打开旧版"));
    EXPECT_EQ(box->runningApps("old").size(), 1u);
    EXPECT_FALSE(fs::exists(box->stage));
  } else {
    std::string backup = hiddenOld(*box);
    // ASSERT, because an empty name would send the checks below to paths outside the sandbox.
    ASSERT_FALSE(backup.empty()) << "the old bundle is kept";
    EXPECT_EQ(buildOf(backup), "120\n");
    EXPECT_EQ(box->file(box->stage + "/backup-path"), backup + "\n");
    EXPECT_TRUE(fs::exists(box->stage + "/swap.sh")) << "the stage is kept whole";
    EXPECT_FALSE(box->logged("已重新打开旧版"));
  }
}

// The cases follow the script's steps ① to ④ and then the launch check. The globs pick one move by
// its source and destination: update-new to $T is step ③, update-old to $T is the restore. Adding
// a failed restore to a failed step turns 21 into 24, as in NeitherBundleReachesTheTarget.
INSTANTIATE_TEST_SUITE_P(
    SwapScript, Undo,
    ::testing::Values(
        Case{"NewBundleCannotMoveIn",
             {fail("mv", {"*/new/Quillon.app", "*.quillon-update-new-*"})},
             false,
             false,
             21,
             "✗ ① 新包挪不进 $D"},
        Case{"OldBundleCannotMoveAside",
             {fail("mv", {"$T", "*.quillon-update-old-*"})},
             false,
             false,
             21,
             "✗ ② 旧包挪不开:$T"},
        Case{"NewBundleCannotTakeThePlace",
             {fail("mv", {"*.quillon-update-new-*", "$T"})},
             false,
             false,
             21,
             "✗ ③ 新包放不进原路径,复原"},
        Case{"QuarantineRemovalFails", {fail("xattr", {"-dr"})}, true, false, 21, "✗ ④ 去隔离标记失败,复原"},
        Case{"QuarantineStays", {fail("xattr", {"-dr"}, 0)}, true, false, 21, "✗ ④ 隔离标记仍在或无法检查,复原"},
        Case{"QuarantineCannotBeChecked",
             {fail("find", {"$T", "-xattrname"})},
             false,
             false,
             21,
             "✗ ④ 隔离标记仍在或无法检查,复原"},
        Case{"NeitherBundleReachesTheTarget",
             {fail("mv", {"*.quillon-update-new-*", "$T"}), fail("mv", {"*.quillon-update-old-*", "$T"})},
             false,
             false,
             24,
             "✗ ③ 新包放不进原路径,复原"},
        Case{"QuarantineFailsAndTheRestoreToo",
             {fail("xattr", {"-dr"}), fail("mv", {"*.quillon-update-old-*", "$T"})},
             true,
             false,
             24,
             "✗ ④ 去隔离标记失败,复原"},
        Case{"RollBackFails", {fail("mv", {"*.quillon-update-old-*", "$T"})}, false, true, 24, "✗ 新版没起来,回滚"}),
    [](const auto &info) { return info.param.name; });

TEST_F(UndoMessages, KeptBackupIsNamedInTheLog) {
  installPair();
  box->kit().addFault(fail("mv", {"*.quillon-update-new-*", box->target}));
  box->kit().addFault(fail("mv", {"*.quillon-update-old-*", box->target}));
  auto r = swapThrough();
  ASSERT_EQ(r.exitCode(), 24);
  // The backup's path is known only after the run, so this message cannot stand in the table
  // above, which knows just $T and $D.
  EXPECT_TRUE(box->logged("✗ 旧包尚未复原,保留:" + hiddenOld(*box))) << box->logText();
}

TEST_F(UndoMessages, FailedRollBackNamesBothPlaces) {
  BundleSpec nu = newSpec();
  nu.exitAfterMs = 150;
  installPair(oldSpec(), nu);
  // Only the restore fails: the new bundle moves in and opens, dies after 150 ms, and the
  // roll-back then cannot bring the old one home.
  box->kit().addFault(fail("mv", {"*.quillon-update-old-*", box->target}));
  auto r = swapThrough();
  ASSERT_EQ(r.exitCode(), 24);
  std::string backup = hiddenOld(*box);
  EXPECT_TRUE(box->logged("✗ 旧包挪不回去:" + backup + " → " + box->target)) << box->logText();
  EXPECT_TRUE(box->logged("✗✗ 回滚失败:旧包在 " + backup + ",目标 " + box->target));
  EXPECT_EQ(buildOf(box->target), "121\n") << "the new bundle went back to the target when its old one could not";
}

}  // namespace
