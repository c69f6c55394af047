// The command line: every refusal ends with 2 and names the problem on stderr, before anything
// is written.
#include "script_fixture.h"

namespace {

// Expected for a missing or unknown mode, and for a required option left out that has no message
// of its own.
const std::string kUsage = "用法:swap.sh verify|swap --target <.app> --stage <目录> --log <文件> …(见文件头)";

// One refused command line. The name becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct Case {
  std::string name;
  std::vector<std::string> args;  // "$T", "$S" and "$L" stand for the sandbox's paths
  std::string err;                // the one line on stderr
};

// GoogleTest finds this by argument type and prints the name for a failing case instead of the raw
// bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A fixture without a parameter for the TEST_F at the end; CommandLine needs a Case and works only
// with TEST_P.
class CommandLineTarget : public SwapScript {};

class CommandLine : public SwapScript, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLine, RefusesWithItsMessage) {
  std::vector<std::string> args;
  for (auto a : GetParam().args) {
    // The cases are built before any sandbox exists, so its paths can only be filled in here. Only
    // a whole argument is replaced, not a placeholder inside a longer text.
    if (a == "$T") a = box->target;
    if (a == "$S") a = box->stage;
    if (a == "$L") a = box->log;
    args.push_back(a);
  }
  auto r = box->run(args);
  EXPECT_EQ(r.exitCode(), 2);
  // The whole stream is compared, so a second message or a stray shell error fails the case too.
  EXPECT_EQ(r.err, GetParam().err + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(box->logText(), "") << "nothing is logged for a bad command line";
}

const std::string kSha(64, 'a');

// Some rows also pin the order of the checks, as only the first problem is reported.
// WaitNotSeconds lacks a pid and a version but must name --wait-secs; SwapWithoutPid also lacks
// the digest but must name --pid. StageOneComponent shows the trailing slash cut before the check:
// /tmp/ is reported as /tmp. In AdminSwapBadOwner the value would reach chown as an option if it
// were not held to uid:gid.
INSTANTIATE_TEST_SUITE_P(
    SwapScript, CommandLine,
    ::testing::Values(
        Case{"NoMode", {}, kUsage}, Case{"OptionWithoutValue", {"verify", "--target"}, "--target 缺参数值"},
        Case{"UnknownOption", {"verify", "--target", "$T", "--force", "1"}, "不认识的参数:--force"},
        Case{"RelativeTarget",
             {"verify", "--target", "Applications/Q.app", "--stage", "$S"},
             "--target 要给 .app 的绝对路径:Applications/Q.app"},
        Case{"TargetNotAnApp",
             {"verify", "--target", "/Applications/Quillon", "--stage", "$S"},
             "--target 要给 .app 的绝对路径:/Applications/Quillon"},
        Case{"StageOneComponent", {"verify", "--target", "$T", "--stage", "/tmp/"}, "--stage 要给绝对路径:/tmp"},
        Case{"RelativeStage",
             {"verify", "--target", "$T", "--stage", "stage/swap-1"},
             "--stage 要给绝对路径:stage/swap-1"},
        Case{"WaitNotSeconds",
             {"swap", "--target", "$T", "--stage", "$S", "--wait-secs", "1.5"},
             "--wait-secs 要给秒数"},
        Case{"VerifyWithoutVersion", {"verify", "--target", "$T", "--stage", "$S", "--log", "$L"}, kUsage},
        Case{"UnknownMode", {"install", "--target", "$T", "--stage", "$S", "--expect-version", "1.2.1"}, kUsage},
        Case{"SwapWithoutPid",
             {"swap", "--target", "$T", "--stage", "$S", "--expect-version", "1.2.1"},
             "--pid 要给旧 App 的进程号"},
        Case{"SwapPidZero",
             {"swap", "--pid", "0", "--target", "$T", "--stage", "$S", "--expect-version", "1"},
             "--pid 要给旧 App 的进程号"},
        Case{"SwapPidNotDecimal",
             {"swap", "--pid", "12x", "--target", "$T", "--stage", "$S", "--expect-version", "1"},
             "--pid 要给旧 App 的进程号"},
        Case{"SwapWithoutVersion", {"swap", "--pid", "12", "--target", "$T", "--stage", "$S"}, kUsage},
        Case{"SwapWithoutDigest",
             {"swap", "--pid", "12", "--target", "$T", "--stage", "$S", "--expect-version", "1"},
             "--script-sha256 要给换包脚本的 SHA-256"},
        Case{"SwapShortDigest",
             {"swap", "--pid", "12", "--target", "$T", "--stage", "$S", "--expect-version", "1", "--script-sha256",
              "abc"},
             "--script-sha256 要给换包脚本的 SHA-256"},
        Case{"AdminSwapWithoutSrc", {"admin-swap", "--target", "$T", "--stage", "$S", "--user", "501:20"}, kUsage},
        Case{"AdminSwapBadUser",
             {"admin-swap", "--src", "/x/Q.app", "--target", "$T", "--stage", "$S", "--user", "501", "--expect-version",
              "1"},
             "--user 要给 uid:gid"},
        Case{"AdminSwapBadOwner",
             {"admin-swap", "--src", "/x/Q.app", "--target", "$T", "--stage", "$S", "--user", "501:20",
              "--expect-version", "1", "--owner", "--reference=/etc"},
             "--owner 要给 uid:gid"},
        Case{"AdminRollbackWithoutBackup", {"admin-rollback", "--target", "$T", "--stage", "$S"}, kUsage}),
    [](const auto &info) { return info.param.name; });

// The target passes the command-line check with its slash cut and .APP taken as .app, then fails
// later with 14 because no such folder exists. Code 2 here would mean the spelling itself was
// refused.
TEST_F(CommandLineTarget, TrailingSlashAndLetterCaseOfTheTargetAreAccepted) {
  auto r = box->run({"verify", "--target", box->root + "/Nowhere/Quillon.APP/", "--stage", box->stage + "/",
                     "--expect-version", "1.2.1"});
  EXPECT_EQ(r.exitCode(), 14);
  // Without --log the log lines go to stderr. Both paths appear without their trailing slash, so
  // /new joins the stage with a single one.
  EXPECT_EQ(r.err, "==== 校验:" + box->stage + "/new → " + box->root + "/Nowhere/Quillon.APP\n" +
                       "✗ 目标不是一个 .app:" + box->root + "/Nowhere/Quillon.APP\n");
}

}  // namespace
