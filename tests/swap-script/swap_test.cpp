// Swap mode with a target the user can replace: the whole road, its call-offs, the second
// check, an old app opened again, and the launch check with its roll-back.
#include "script_fixture.h"

#include <signal.h>
#include <sys/xattr.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

namespace {

// Polls every 10 ms and answers false on a timeout instead of failing, so callers wrap it in
// ASSERT_TRUE. The last call after the loop catches a condition that came true during the final
// sleep.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Searches the recorded events, so it also answers for a process that has already ended. A record
// without one of the fields falls back to 0 or "" and does not match a real pid and event name.
bool hasEvent(Sandbox &box, pid_t pid, const std::string &event) {
  for (const auto &e : box.appEvents())
    if (e.value("pid", 0) == pid && e.value("event", "") == event) return true;
  return false;
}

// Built from start events, so it lists processes that have since ended as well; use runningApps
// for those still alive.
std::vector<pid_t> pidsOf(Sandbox &box, const std::string &label) {
  std::vector<pid_t> out;
  for (const auto &e : box.appEvents())
    if (e.value("event", "") == "start" && e.value("label", "") == label) out.push_back(e.value("pid", 0));
  return out;
}

// Takes the road in separate steps instead of through swapThrough, because the first checks need
// the moment when ready is written and the old app still runs.
TEST_F(SwapScript, SwapsAnAppTheUserCanReplace) {
  installPair();
  // Lies next to the stage, in its parent folder, so a clean-up that deletes one level too high is
  // noticed.
  std::string sentinel = fs::path(box->stage).parent_path() / "sentinel";
  writeText(sentinel, "stays\n");
  pid_t app = 0;
  pid_t script = startSwap(app);
  EXPECT_EQ(box->file(box->stage + "/ready"), std::to_string(script) + "\n");
  EXPECT_FALSE(fs::exists(box->stage + "/ready.tmp"));
  EXPECT_EQ(buildOf(box->target), "120\n") << "nothing moves while the app runs";

  box->endApp(app);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_EQ(buildOf(box->target), "121\n");
  // The exact list also catches hidden leftovers: directory_iterator returns dot names, which the
  // moved bundles use.
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"}) << "the backup is deleted";
  EXPECT_FALSE(fs::exists(box->stage));
  EXPECT_TRUE(fs::exists(sentinel)) << "nothing outside the stage is deleted";
  EXPECT_EQ(box->runningApps("new").size(), 1u);
  EXPECT_TRUE(box->osascriptCalls().empty()) << "no password dialog for a target the user owns";

  auto result = box->file(box->resultFile);
  ASSERT_TRUE(result);
  long secs = 0;
  char version[32] = {};
  // The result line is "0 <seconds> <version>". %31s leaves room for the terminator in the 32
  // bytes, and since it stops at white space the newline gets its own check below.
  ASSERT_EQ(std::sscanf(result->c_str(), "0 %ld %31s", &secs, version), 2) << *result;
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(std::time(nullptr)), 120);
  EXPECT_EQ(std::string(version), "1.2.1");
  EXPECT_EQ(result->back(), '\n');

  auto log = box->logMessages();
  std::string backup = box->appsDir + "/.Quillon.app.quillon-update-old-" + std::to_string(script);
  // Guards the end() - 5 below, which would point before the start of a shorter log. Only the last
  // five messages are compared, so earlier ones may change freely. The backup's name ends in the
  // script's pid.
  ASSERT_GE(log.size(), 5u);
  std::vector<std::string> tail(log.end() - 5, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"旧 App 已退出", "已换包:旧包暂存在 " + backup, "新包没有隔离标记",
                                            "✓ 新版已打开、在跑", "==== 换包完成"}));
}

TEST_F(SwapScript, RemovesTheQuarantineOfTheNewBundle) {
  installPair();
  // Linux lets ordinary files carry such attributes only in the "user." namespace, hence the
  // prefix here, while the script passes the plain Mac name to xattr, as the last check shows.
  const char *attr = "user.com.apple.quarantine", *value = "0083;6650a1b2;Safari;";
  // Marks the folder and a file deep inside it, so a removal that is not recursive would leave the
  // second mark behind.
  for (std::string p : {newBundle, newBundle + "/Contents/MacOS/Quillon"})
    ASSERT_EQ(::lsetxattr(p.c_str(), attr, value, std::strlen(value), 0), 0)
        << "the test folder's file system keeps no user extended attributes: " << std::strerror(errno);
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_TRUE(box->logged("新包带 com.apple.quarantine,去掉"));
  EXPECT_TRUE(box->logged("新包没有隔离标记"));
  // With a null buffer and size 0 the call only asks for the length; a negative answer means there
  // is no such attribute to read.
  for (std::string p : {box->target, box->target + "/Contents/MacOS/Quillon"})
    EXPECT_LT(::lgetxattr(p.c_str(), attr, nullptr, 0), 0) << p;
  // One call with the target as its argument: the mark is taken off after the bundle has reached
  // its final place, not in the stage.
  auto xattrs = box->kit().calls("xattr");
  ASSERT_EQ(xattrs.size(), 1u);
  EXPECT_EQ(xattrs[0].args, (std::vector<std::string>{"-dr", "com.apple.quarantine", box->target}));
}

// ---- call-offs ----

TEST_F(SwapScript, CancelFileAfterReadyStopsWithoutAResult) {
  installPair();
  pid_t app = 0;
  pid_t script = startSwap(app);
  // The file is empty: its presence alone calls the swap off. Unlike a TERM at this same point,
  // which leaves result 20, this way writes no result file although the exit code is 20 too.
  writeText(box->stage + "/cancelled", "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 20);
  EXPECT_TRUE(box->logged("换包前被叫停，什么都没动"));
  EXPECT_FALSE(fs::exists(box->resultFile));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_FALSE(fs::exists(box->stage));
  EXPECT_EQ(box->runningApps("old"), std::vector<pid_t>{app}) << "the app keeps running, nothing is reopened";
}

TEST_F(SwapScript, AnAppThatNeverQuitsTimesOut) {
  installPair();
  // Not startSwap and endApp: this app is never told to quit, so run() returns only because the
  // one-second limit given below runs out.
  pid_t app = box->startApp(box->target);
  auto args = box->swapArgs(app);
  args.insert(args.end(), {"--wait-secs", "1"});
  auto r = box->run(args);
  EXPECT_EQ(r.exitCode(), 20);
  EXPECT_TRUE(box->logged("✗ 旧 App(pid " + std::to_string(app) + ")1 秒还没退出:什么都没动")) << box->logText();
  EXPECT_EQ(resultCode(), "20");
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_FALSE(fs::exists(box->stage));
}

TEST_F(SwapScript, TermBeforeReadyChangesNothing) {
  installPair();
  macoskit::Fault slow;
  slow.tool = "codesign";
  slow.match = {"--verify"};
  slow.holdUntil = box->root + "/go";  // the check stays in codesign until the TERM was sent
  box->kit().addFault(slow);
  pid_t app = box->startApp(box->target);
  pid_t script = box->start(box->swapArgs(app));
  // Waits until the codesign call is on record, so the TERM lands inside the second check and not
  // before the script has got that far.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto &c : box->kit().calls("codesign"))
      if (!c.args.empty() && c.args[0] == "--verify") return true;
    return false;
  }));
  ::kill(script, SIGTERM);
  // Released only after the TERM was sent. The other way round, the check could finish and ready
  // be written before the signal arrived, which is the case of the next test.
  writeText(box->root + "/go", "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 20);
  EXPECT_TRUE(box->logged("换包前被叫停，什么都没动"));
  EXPECT_FALSE(fs::exists(box->stage)) << "no ready, no failed: the stage is cleaned away";
  EXPECT_FALSE(fs::exists(box->resultFile));
  EXPECT_EQ(buildOf(box->target), "120\n");
}

TEST_F(SwapScript, TermWhileWaitingForTheAppLeavesResult20) {
  installPair();
  pid_t app = 0;
  // Once ready is written, a TERM must leave a result; TermBeforeReadyChangesNothing covers the
  // same signal earlier, where none is written.
  pid_t script = startSwap(app);
  ::kill(script, SIGTERM);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 20);
  EXPECT_EQ(resultCode(), "20");
  EXPECT_EQ(buildOf(box->target), "120\n");
}

TEST_F(SwapScript, SignalsAfterTheCommitPointAreIgnored) {
  installPair();
  macoskit::Fault slow;  // holds the script just after the commit point
  slow.tool = "find";
  slow.match = {"*", "!"};
  slow.sleepMs = 1500;
  box->kit().addFault(slow);
  pid_t app = 0;
  pid_t script = startSwap(app);
  box->endApp(app);
  // This log line shows that the commit point has passed. Signals sent sooner would still call the
  // swap off with 20; from here the 1.5 second hold in find gives them time to land in the middle
  // of the move.
  ASSERT_TRUE(waitUntil([&] { return box->logged("旧 App 已退出"); }));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::kill(script, sig);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 0) << box->logText();
  EXPECT_EQ(buildOf(box->target), "121\n");
  EXPECT_FALSE(box->logged("换包前被叫停，什么都没动"));
}

// ---- the second check ----

TEST_F(SwapScript, SecondCheckFailureIsReportedThroughFailed) {
  installPair();
  setPlistKey(newBundle, "CFBundleVersion", "119");  // changed after verify passed
  pid_t app = box->startApp(box->target);
  // Uses run() and not startSwap, which would wait for a ready file that this swap must never
  // write. The outcome goes into failed as the exit code and a newline.
  auto r = box->run(box->swapArgs(app));
  EXPECT_EQ(r.exitCode(), 13);
  EXPECT_EQ(box->file(box->stage + "/failed"), "13\n");
  EXPECT_FALSE(fs::exists(box->stage + "/ready"));
  EXPECT_FALSE(fs::exists(box->stage + "/failed.tmp"));
  EXPECT_EQ(entries(box->stage), std::vector<std::string>{"failed"}) << "cleaned, failed stays for the app";
  EXPECT_TRUE(box->logged("✗ 二次校验没过,旧 App 保持运行"));
  EXPECT_FALSE(fs::exists(box->resultFile)) << "before ready the app learns of it, not the next start";
  // Comparing pids, not just a count, proves that it is the same process and not a reopened one.
  EXPECT_EQ(box->runningApps("old"), std::vector<pid_t>{app});
}

// ---- the old app opened again ----

TEST_F(SwapScript, OldAppOpenedAgainStopsTheSwap) {
  installPair();
  pid_t app = 0;
  pid_t script = startSwap(app);
  // Must start before the first app ends: otherwise the script could see the target free and move
  // the bundles before this second process exists.
  pid_t again = box->startApp(box->target);
  box->endApp(app);
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 21);
  EXPECT_TRUE(box->logged("✗ 旧版又被打开(pid " + std::to_string(again) + "),不换包")) << box->logText();
  EXPECT_TRUE(box->logged("已重新打开旧版"));
  EXPECT_EQ(resultCode(), "21");
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"});
  EXPECT_FALSE(fs::exists(box->stage));
}

// ---- the launch check ----

TEST_F(SwapScript, NewVersionThatDiesIsRolledBackAndTheOldOneReopened) {
  BundleSpec nu = newSpec();
  // A value of 0 or more also makes installPair install the script with 20 launch looks.
  nu.exitAfterMs = 150;
  installPair(oldSpec(), nu);
  auto r = swapThrough();
  EXPECT_EQ(r.exitCode(), 23) << box->logText();
  // Either message is right: a process that lives 150 ms may be seen once and then be missing, or
  // be gone before the first look. Both end in the same roll-back and code 23.
  EXPECT_TRUE(box->logged("✗ 新版打开后 3 秒内就退出了") || box->logged("✗ 打开后一直没看到新版的进程"))
      << box->logText();
  EXPECT_TRUE(box->logged("✗ 新版没起来,回滚"));
  EXPECT_TRUE(box->logged("已把旧包挪回 " + box->target));
  EXPECT_TRUE(box->logged("已重新打开旧版"));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "23");
  EXPECT_EQ(box->runningApps("old").size(), 1u);
  EXPECT_EQ(entries(box->appsDir), std::vector<std::string>{"Quillon.app"});
  EXPECT_FALSE(fs::exists(box->stage));
}

TEST_F(SwapScript, NewProcessesGetTermThenKillAndEarlierOnesAreSpared) {
  BundleSpec nu = newSpec();
  // A name of its own keeps the earlier process below from passing for the old app opened again,
  // which would stop the swap with 21 before the launch check.
  nu.exe = "QuillonNext";
  nu.exitOnFile = box->root + "/end-new";  // the first process ends once the check has seen it
  // The second process outlives the first and ignores TERM, so the roll-back has to go on to KILL.
  nu.twin = {{"ignore_term", true}};
  installPair(oldSpec(), nu);
  Timings t;
  t.aliveLooks = 400;  // the test, not the clock, decides when the new version dies
  box->installScript(t);
  // Already running under the new executable's path before the open: never signalled.
  pid_t earlier = box->startAppAs(box->target, box->target + "/Contents/MacOS/QuillonNext");

  pid_t app = 0;
  pid_t script = startSwap(app);
  box->endApp(app);
  // The script looks one ps at a time: once the second look after the new process started has
  // begun, the first one has listed it, and only then may it end.
  ASSERT_TRUE(waitUntil([&] { return !pidsOf(*box, "new").empty(); }, 120s)) << box->logText();
  // With 7 calls on record here, the wait ends at the 9th: the 8th began after the new process had
  // started, and the 9th shows that the 8th is over.
  size_t looks = box->kit().calls("ps").size();
  ASSERT_TRUE(waitUntil([&] { return box->kit().calls("ps").size() > looks + 1; }, 120s)) << box->logText();
  writeText(box->root + "/end-new", "");
  auto r = box->finish(script);
  EXPECT_EQ(r.exitCode(), 23) << box->logText();
  // The text still says 3 seconds although aliveLooks is 400: raising the number of looks does not
  // change the seconds named in the message.
  EXPECT_TRUE(box->logged("✗ 新版打开后 3 秒内就退出了")) << box->logText();
  auto twins = pidsOf(*box, "new-twin");
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_TRUE(box->logged("结束新版进程: " + std::to_string(twins[0]))) << box->logText();
  EXPECT_TRUE(hasEvent(*box, twins[0], "term-ignored"));
  EXPECT_TRUE(box->runningApps("new-twin").empty()) << "killed after the grace";
  EXPECT_FALSE(hasEvent(*box, earlier, "term"));
  EXPECT_FALSE(hasEvent(*box, earlier, "term-ignored"));
  // KILL cannot be caught and so leaves no event; the two checks above cover TERM, and this one
  // shows that the process was not killed either.
  EXPECT_FALSE(Procs::get().ended(earlier));
  EXPECT_EQ(buildOf(box->target), "120\n");
  EXPECT_EQ(resultCode(), "23");
}

}  // namespace
