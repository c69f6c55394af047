// The administrator road: an old bundle holding another user's file (or a folder the user cannot
// write) needs the password dialog, and only a root-owned copy of the script that matches the
// app's digest, acting on a root-owned copy of the new bundle, moves anything.
#include "script_fixture.h"

#include <sys/stat.h>

#include <signal.h>

#include <functional>
#include <thread>

namespace {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool loggedPrefix(const Sandbox &box, const std::string &prefix, const std::string &part = "") {
  for (const auto &m : box.logMessages())
    if (m.rfind(prefix, 0) == 0 && m.find(part) != std::string::npos) return true;
  return false;
}

class AdminRoad : public SwapScript {
 protected:
  void SetUp() override {
    SwapScript::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of other users, the root step)";
  }

  // An old bundle with a file of another user: only root can move it.
  void installForeignPair(const BundleSpec &oldOne = oldSpec(), const BundleSpec &newOne = newSpec()) {
    installPair(oldOne, newOne);
    std::string foreign = box->target + "/Contents/Resources/shared.dat";
    writeText(foreign, "x");
    ASSERT_EQ(::lchown(foreign.c_str(), 12345, 12345), 0);
  }

  std::string adminLine() const {
    return "目标所在目录不可写或旧包里有别的用户的文件(0:0)→「挪旧放新去标记」以管理员身份跑(弹一次密码框)";
  }
};

TEST_F(AdminRoad, CancelledPasswordDialogGives22AndReopensTheOldApp) {
  installForeignPair();
  box->kit().updateSettings([](macoskit::Settings &s) { s.adminDialog = "cancel"; });
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 22) << box->logText();
  EXPECT_TRUE(box->logged(adminLine()));
  EXPECT_TRUE(loggedPrefix(*box, "用户取消了管理员密码框:", "User canceled. (-128)")) << box->logText();
  EXPECT_TRUE(box->logged("已重新打开旧版"));
  EXPECT_EQ(resultCode(), "22");
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_FALSE(fs::exists(box->stage));

  auto calls = box->osascriptCalls();
  ASSERT_EQ(calls.size(), 1u) << "one password dialog";
  auto dash = std::find(calls[0].begin(), calls[0].end(), "--");
  ASSERT_NE(dash, calls[0].end());
  EXPECT_EQ(*(dash + 1), "Quillon 需要管理员权限来完成更新。");
}

TEST_F(AdminRoad, RootStepSwapsFromItsOwnCheckedCopies) {
  installForeignPair();
  // Root writes into the user's stage: a link planted there is replaced, never followed.
  std::string outside = box->root + "/outside";
  writeText(outside, "");
  fs::create_symlink(outside, box->stage + "/backup-path");
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_TRUE(box->logged(adminLine()));
  EXPECT_TRUE(box->logged("以 uid 0 跑「挪旧放新去标记」"));
  EXPECT_EQ(buildOf(box->target), "121\n");
  EXPECT_EQ(resultCode(), "0");
  EXPECT_EQ(box->runningApps("new").size(), 1u);
  EXPECT_FALSE(fs::exists(box->stage)) << "the backup in the stage is deleted after a good start";
  EXPECT_TRUE(entries(box->adminTmp).empty()) << "root's copies are removed";
  EXPECT_EQ(readText(outside), "");

  // The script root ran was a copy in root's folder, the bundle it moved another one.
  bool copiedBundle = false, ranCopy = false;
  for (const auto &c : box->kit().calls()) {
    if (c.tool == "ditto" && c.args[0] == newBundle && c.args[1].rfind(box->adminTmp + "/quillon-new.", 0) == 0)
      copiedBundle = true;
    if (c.tool == "PlistBuddy" && c.args[2].rfind(box->adminTmp + "/quillon-new.", 0) == 0) ranCopy = true;
  }
  EXPECT_TRUE(copiedBundle);
  EXPECT_TRUE(ranCopy) << "the checks ran on root's copy";
  bool oldGivenToUser = false;
  for (const auto &c : box->kit().calls("chown"))
    if (c.args == std::vector<std::string>{"-R", "0:0", box->stage + "/old.app"}) oldGivenToUser = true;
  EXPECT_TRUE(oldGivenToUser);
}

TEST_F(AdminRoad, RollsBackAsRootWhenTheNewVersionDies) {
  BundleSpec nu = newSpec();
  nu.exitAfterMs = 150;
  installForeignPair(oldSpec(), nu);
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 23) << box->logText();
  auto calls = box->osascriptCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(std::find(calls[1].begin(), calls[1].end(), "admin-rollback"), calls[1].end());
  EXPECT_TRUE(box->logged("以 uid 0 回滚"));
  EXPECT_TRUE(box->logged("已把旧包挪回 " + box->target));
  EXPECT_TRUE(box->logged("已重新打开旧版"));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "23");
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"});
  EXPECT_FALSE(fs::exists(box->stage));
}

// The user's stage can be changed by any process of the user while the app quits: a rewritten
// script never runs as root.
TEST_F(AdminRoad, RewrittenScriptIsRefused) {
  installForeignPair();
  pid_t app = 0;
  pid_t script = startSwap(app);
  std::string pwned = box->root + "/pwned";
  std::string evil = box->stage + "/swap.sh.evil";
  writeText(evil, "#!/bin/bash\ntouch '" + pwned + "'\n");
  fs::rename(evil, box->stage + "/swap.sh");  // a new file: the running script keeps reading its own
  box->endApp(app);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 21) << box->logText();
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_TRUE(loggedPrefix(*box, "✗ 管理员那段失败(1):", "换包脚本与 App 给的摘要不符")) << box->logText();
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "21");
  EXPECT_TRUE(box->logged("已重新打开旧版"));
  EXPECT_TRUE(entries(box->adminTmp).empty());
}

TEST_F(AdminRoad, BundleChangedAfterTheCheckIsRefused) {
  installForeignPair();
  pid_t app = 0;
  pid_t script = startSwap(app);
  std::string fixture = newBundle + "/Contents/kit-bundle.json";
  json j = json::parse(readText(fixture));
  j["leaf"] = "someone else's leaf";
  writeText(fixture, j.dump());
  box->endApp(app);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 21) << box->logText();
  EXPECT_TRUE(loggedPrefix(*box, "✗ 签名证书与旧包不同:"));
  EXPECT_TRUE(box->logged("✗ 管理员暂存的新包再次校验没过,什么都没动"));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"});
  EXPECT_EQ(resultCode(), "21");
  EXPECT_TRUE(entries(box->adminTmp).empty());
}

TEST_F(AdminRoad, OldAppOpenedDuringTheDialogStopsTheRootStep) {
  installForeignPair();
  macoskit::Fault slow;  // the user takes a while to type the password
  slow.tool = "osascript";
  slow.holdUntil = box->root + "/password-typed";
  box->kit().addFault(slow);
  pid_t app = 0;
  pid_t script = startSwap(app);
  box->endApp(app);
  ASSERT_TRUE(waitUntil([&] { return !box->osascriptCalls().empty(); }));
  pid_t again = box->startApp(box->target);
  writeText(box->root + "/password-typed", "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 21) << box->logText();
  EXPECT_TRUE(box->logged("✗ 旧版又被打开(pid " + std::to_string(again) + "),不换包")) << box->logText();
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "21");
}

TEST_F(AdminRoad, NewBundleOwnerCannotBeSetUndoesTheMove) {
  installForeignPair();
  macoskit::Fault f;
  f.tool = "chown";
  f.match = {"-R", "*", "*.quillon-update-new-*"};
  f.exit = 1;
  box->kit().addFault(f);
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 21) << box->logText();
  EXPECT_TRUE(box->logged("✗ ① 改不了新包的属主(0:0)"));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"});
  EXPECT_TRUE(box->logged("已重新打开旧版"));
}

// Neither the new bundle nor the old one reaches the target: the old one is kept, and a copy of
// it is opened so the user still has a working app.
TEST_F(AdminRoad, FailedRootSwapKeepsTheBackupAndOpensACopy) {
  installForeignPair();
  for (const char *from : {"*.quillon-update-new-*", "*.quillon-update-old-*"}) {
    macoskit::Fault f;
    f.tool = "mv";
    f.match = {from, box->target};
    f.exit = 1;
    box->kit().addFault(f);
  }
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 24) << box->logText();
  std::string backup = readText(box->stage + "/backup-path");
  ASSERT_FALSE(backup.empty());
  backup.pop_back();
  EXPECT_EQ(buildOf(backup), "120\n");
  EXPECT_TRUE(box->logged("✗ 管理员换包失败,旧包仍在 " + backup + ";保留暂存目录待恢复")) << box->logText();
  EXPECT_TRUE(loggedPrefix(*box, "已从备份打开旧版:" + box->stage + "/reopen-", "/old.app"));
  EXPECT_EQ(resultCode(), "24");
  bool copyRuns = false;
  for (const auto &e : box->appEvents())
    if (e.value("event", "") == "start" && e.value("exe", "").rfind(box->stage + "/reopen-", 0) == 0) copyRuns = true;
  EXPECT_TRUE(copyRuns);
}

// The root step appends to the user's log only when it is a plain file, never through a link.
TEST_F(AdminRoad, RootStepNeverWritesThroughALinkedLog) {
  installPair();
  std::string outside = box->root + "/outside";
  writeText(outside, "");
  fs::create_directories(box->logDir);
  fs::create_symlink(outside, box->log);
  auto r = box->run({"admin-rollback", "--target", box->target, "--stage", box->stage, "--backup",
                     box->root + "/missing.app", "--log", box->log});
  EXPECT_EQ(r.exitCode(), 24);
  EXPECT_EQ(readText(outside), "");

  fs::remove(box->log);
  writeText(box->log, "");
  r = box->run({"admin-rollback", "--target", box->target, "--stage", box->stage, "--backup",
                box->root + "/missing.app", "--log", box->log});
  EXPECT_EQ(r.exitCode(), 24);
  EXPECT_TRUE(box->logged("✗ 找不到旧包:" + box->root + "/missing.app")) << box->logText();
}

// Root hands backup-path to the user in the user's own stage: a link put there in the meantime
// must not give the user the file it points to.
TEST_F(AdminRoad, BackupPathHandedOverWithoutFollowingALink) {
  installPair();
  std::string victim = box->root + "/root-only";
  writeText(victim, "secret", 0600);
  std::string cue = box->root + "/linked";
  for (std::vector<std::string> match : {std::vector<std::string>{"65534:65534", box->stage + "/backup-path"},
                                         {"-h", "65534:65534", box->stage + "/backup-path"}}) {
    macoskit::Fault hold;
    hold.tool = "chown";
    hold.match = match;
    hold.holdUntil = cue;
    box->kit().addFault(hold);
  }
  pid_t script = box->start({"admin-swap", "--src", newBundle, "--target", box->target, "--stage", box->stage,
                             "--expect-version", "1.2.1", "--user", "65534:65534", "--log", box->log});
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto &c : box->kit().calls("chown"))
          if (c.args.size() >= 2 && c.args.back() == box->stage + "/backup-path") return true;
        return false;
      },
      120s))
      << box->logText();
  fs::remove(box->stage + "/backup-path");
  fs::create_symlink(victim, box->stage + "/backup-path");
  writeText(cue, "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "chown followed the planted link";
  EXPECT_EQ(buildOf(box->target), "121\n");
}

// Root moves the old bundle into the user's stage: a link put at old.app in the meantime must
// not carry it into a folder of root's.
TEST_F(AdminRoad, OldBundleIsNotMovedThroughALinkInTheStage) {
  installForeignPair();
  std::string elsewhere = box->root + "/root-folder";
  fs::create_directories(elsewhere);
  std::string cue = box->root + "/linked";
  for (std::vector<std::string> match : {std::vector<std::string>{"*.quillon-update-old-*", box->stage + "/old.app"},
                                         {"-h", "*.quillon-update-old-*", box->stage + "/old.app"}}) {
    macoskit::Fault hold;
    hold.tool = "mv";
    hold.match = match;
    hold.holdUntil = cue;
    box->kit().addFault(hold);
  }
  pid_t app = 0;
  pid_t script = startSwap(app);
  box->endApp(app);
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto &c : box->kit().calls("mv"))
          if (!c.args.empty() && c.args.back() == box->stage + "/old.app") return true;
        return false;
      },
      120s))
      << box->logText();
  fs::create_directory_symlink(elsewhere, box->stage + "/old.app");
  writeText(cue, "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_TRUE(entries(elsewhere).empty()) << "the old bundle went through the link";
  EXPECT_TRUE(loggedPrefix(*box, "⚠️ 旧包挪不进暂存目录,留在 ", ".quillon-update-old-")) << box->logText();
  EXPECT_EQ(buildOf(box->target), "121\n");
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"}) << "the backup is deleted";
}

// A target folder the user cannot write asks for the password too (run as an ordinary user).
TEST_F(AdminRoad, FolderTheUserCannotWriteAsksForThePassword) {
  installPair();
  box->giveTo(kNobody, kNobody);
  box->kit().updateSettings([](macoskit::Settings &s) { s.adminDialog = "cancel"; });
  auto r = swapThrough(kNobody);
  EXPECT_EQ(r.exitCode(), 22) << box->logText() << r.err;
  EXPECT_TRUE(
      box->logged("目标所在目录不可写或旧包里有别的用户的文件(0:0)→「挪旧放新去标记」以管理员身份跑(弹一次密码框)"))
      << box->logText();
  auto calls = box->kit().calls("osascript");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uid, static_cast<int>(kNobody));
  for (const auto &c : box->kit().calls("open")) EXPECT_EQ(c.uid, static_cast<int>(kNobody)) << "opened as the user";
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "22");
}

}  // namespace
