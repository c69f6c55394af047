// Start-up pieces in-process: names, paths, controlled folders, seeding, the
// admin socket and its owner, the tool guard and the command runner.

#include "base/files.h"
#include "base/run.h"
#include "cmd/vesk-helper/startup.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Folder names take ASCII letters, digits, dot, underscore and hyphen; core names only lower-case
// letters, digits and hyphen. Both must start with a letter or digit and hold 1 to 64 characters,
// so 64 passes and 65 fails.
TEST(BuildNames, Rules) {
  EXPECT_TRUE(ValidSupportDirName("Quillon"));
  EXPECT_TRUE(ValidSupportDirName("a.b_c-D9"));
  EXPECT_TRUE(ValidSupportDirName(std::string(64, 'a')));
  // The slash matters most here: the name becomes one level of a path, and a slash would turn it
  // into two.
  for (const std::string &bad :
       std::vector<std::string>{"", std::string(65, 'a'), "-x", ".x", "_x", "a/b", "a b", "名字"}) {
    EXPECT_FALSE(ValidSupportDirName(bad)) << bad;
  }
  EXPECT_TRUE(ValidCoreBinName("quillon-core"));
  EXPECT_TRUE(ValidCoreBinName("9core"));
  for (const std::string &bad :
       std::vector<std::string>{"", std::string(65, 'a'), "-core", "Core", "core.bin", "core_bin", "a b"}) {
    EXPECT_FALSE(ValidCoreBinName(bad)) << bad;
  }
  EXPECT_EQ(CheckBuildNames("Quillon", "quillon-core"), "");
  // Both names are bad, yet only the folder name is reported: the check stops at the first
  // failure.
  EXPECT_EQ(CheckBuildNames("-bad", "Bad"),
            "编译期品牌参数不合法,拒绝启动: supportDirName=\"-bad\" 不合法:只许一层 ASCII "
            "名字(字母数字开头,其余字母数字或 . _ -,最长 64)");
  EXPECT_EQ(CheckBuildNames("Quillon", "Core"),
            "编译期品牌参数不合法,拒绝启动: coreBinName=\"Core\" 不合法:只许小写字母、数字和 -(字母数字开头,最长 64)");
}

TEST(Paths, ProductionDefaultsPrintTheFixedPaths) {
  BuildSettings s = ProductionSettings();
  Paths p = BuildPaths(s.supportRoot, s.supportDirName, s.coreBinName, "/Library/PrivilegedHelperTools/vesk-helper");
  std::string out;
  // The pairs are joined in the order they are returned, so the comparison pins the order of the
  // lines as well as their values.
  for (const auto &[k, v] : PrintablePaths(p)) out += k + "=" + v + "\n";
  EXPECT_EQ(out,
            "helperVersion=37\nsupportDirName=Quillon\ncoreBinName=quillon-core\n"
            "coreBin=/Library/PrivilegedHelperTools/quillon-core\n"
            "runDir=/Library/Application Support/Quillon/run\n"
            "sockPath=/Library/Application Support/Quillon/run/helper.sock\n"
            "controlSock=/Library/Application Support/Quillon/run/control.sock\n"
            "cfgPath=/Library/Application Support/Quillon/run/vesk-config.json\n"
            "logPath=/Library/Application Support/Quillon/run/vesk-core.log\n"
            "providersDir=/Library/Application Support/Quillon/run/providers\n"
            "geoDir=/Library/Application Support/Quillon/geo\n"
            "stateDir=/Library/Application Support/Quillon/run/state\n"
            "fakeIPStateBase=/Library/Application Support/Quillon/run/state/fakeip\n"
            "tunStatePath=/Library/Application Support/Quillon/run/state/tun-routes-darwin.json\n"
            "proxyBackupPath=/Library/Application Support/Quillon/run/proxy-backup.json\n");
  // This path and the glob below are not among the printed pairs, so they are checked one by one.
  EXPECT_EQ(p.proxyOwnPath, "/Library/Application Support/Quillon/run/proxy-ours.json");
  // The star stands where the support folder name would be, so the pattern also matches the
  // snapshots under other names.
  EXPECT_EQ(p.foreignTunSnapshotGlob, "/Library/Application Support/*/run/state/tun-routes-darwin.json");
  EXPECT_EQ(s.consolePath, "/dev/console");
  EXPECT_EQ(s.tools.netstat, "/usr/sbin/netstat");
  EXPECT_EQ(s.tools.route, "/sbin/route");
#ifndef __APPLE__
  // This machine's own route and ifconfig sit at the macOS paths: never run them.
  EXPECT_FALSE(s.tools.enabled);
#endif
}

TEST(Paths, SelfPathAndTimings) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The leading "./" is dropped before the working directory is put in front; the third case shows
  // that a repeated one goes too.
  EXPECT_EQ(SelfPath("./bin/vesk-helper"), std::string(cwd) + "/bin/vesk-helper");
  EXPECT_EQ(SelfPath("/opt/x/vesk-helper"), "/opt/x/vesk-helper");
  EXPECT_EQ(SelfPath("././vesk-helper"), std::string(cwd) + "/vesk-helper");
  // Scaling multiplies the defaults: 55 s becomes 5500 ms and 15 s becomes 1500 ms.
  Timings t = Timings{}.Scaled(0.1);
  EXPECT_EQ(t.gateWait, 5500ms);
  EXPECT_EQ(t.requestRead, 1500ms);
  EXPECT_EQ(Timings{}.ownerRefresh, 2s);
}

// The environment belongs to the whole process and is read anew on each TestBuildSettings call.
// Each step builds on the variables left by the one before, so the order counts, and the test
// removes them all by its end.
TEST(TestBuild, RefusesWithoutAbsolutePaths) {
  ::setenv("VESK_TEST_SUPPORT_ROOT", "/tmp/x y", 1);
  ::setenv("VESK_TEST_TOOL_DIR", "tools", 1);
  ::setenv("VESK_TEST_CONSOLE", "/tmp/console", 1);
  ::unsetenv("VESK_TEST_TIME_SCALE");
  BuildSettings s = TestBuildSettings();
  // "tools" is set but relative, and the message names the variable at fault. An empty refusal, as
  // below, means that the settings are accepted.
  EXPECT_EQ(s.refusal, "测试构建拒绝启动:VESK_TEST_TOOL_DIR 必须设成绝对路径");
  ::setenv("VESK_TEST_TOOL_DIR", "/tmp/tools", 1);
  ::setenv("VESK_TEST_TIME_SCALE", "0.5", 1);
  s = TestBuildSettings();
  EXPECT_EQ(s.refusal, "");
  EXPECT_EQ(s.tools.ifconfig, "/tmp/tools/ifconfig");
  EXPECT_EQ(s.tools.route, "/tmp/tools/route");
  // Half of the 55 s default. The sweep budget follows the same scale, from 20 s down to 10 s.
  EXPECT_EQ(s.timings.gateWait, 27500ms);
  EXPECT_EQ(s.timings.sweepBudget, 10s);
  // The sweep budget alone can be set apart from the scale.
  ::setenv("VESK_TEST_SWEEP_BUDGET_MS", "30000", 1);
  s = TestBuildSettings();
  // The explicit 30000 ms is taken as it stands; scaled by 0.5 it would be 15 s. The gate wait
  // keeps its scaled value.
  EXPECT_EQ(s.timings.sweepBudget, 30s);
  EXPECT_EQ(s.timings.gateWait, 27500ms);
  // Zero, a negative number, a number with a unit and one past the upper bound are refused rather
  // than replaced by a default.
  for (const char *bad : {"0", "-5", "20s", "600001"}) {
    ::setenv("VESK_TEST_SWEEP_BUDGET_MS", bad, 1);
    EXPECT_NE(TestBuildSettings().refusal, "") << bad;
  }
  ::unsetenv("VESK_TEST_SWEEP_BUDGET_MS");
  ::setenv("VESK_TEST_TIME_SCALE", "fast", 1);
  EXPECT_NE(TestBuildSettings().refusal, "");
  ::unsetenv("VESK_TEST_CONSOLE");
  // The scale is still "fast" here, which alone causes a refusal. The message names the console
  // path, so the paths are checked before the scale.
  EXPECT_EQ(TestBuildSettings().refusal, "测试构建拒绝启动:VESK_TEST_CONSOLE 必须设成绝对路径");
  for (const char *v : {"VESK_TEST_SUPPORT_ROOT", "VESK_TEST_TOOL_DIR", "VESK_TEST_TIME_SCALE"}) ::unsetenv(v);
}

TEST(ControlSecret, FreshRandomHex) {
  const std::string a = NewControlSecret(), b = NewControlSecret();
  // Thirty-two hex digits hold 16 bytes, so two equal secrets in a row are practically impossible
  // unless the source of randomness is broken.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The guard wraps another runner and passes a call on only when the tools are enabled and the
// program is a configured one. A refusal comes back as a RunResult with an error, not as an
// exception.
TEST(ToolGuard, RunsOnlyTheConfiguredTools) {
  Tools tools{"/t/networksetup", "/t/route", "/t/netstat", "/t/ifconfig", true, ""};
  int ran = 0;
  ToolRunner inner = [&ran](const std::string &, const std::vector<std::string> &, std::chrono::milliseconds) {
    ++ran;
    return RunResult{"ok", ""};
  };
  EXPECT_TRUE(GuardedToolRunner(tools, inner)("/t/netstat", {"-rn"}, 1s).ok());
  // The last part of the path is the same as that of the configured /t/route, so the guard has to
  // compare the whole path.
  EXPECT_FALSE(GuardedToolRunner(tools, inner)("/sbin/route", {"-n", "delete"}, 1s).ok());
  tools.enabled = false;
  tools.disabledReason = "off";
  RunResult r = GuardedToolRunner(tools, inner)("/t/netstat", {}, 1s);
  EXPECT_EQ(r.error, "拒绝运行 /t/netstat:off");
  // Only the first of the three calls reached the inner runner; the two refusals ran nothing.
  EXPECT_EQ(ran, 1);
}

TEST(Runner, OutputStatusTimeOutAndACleanSignalMask) {
  RunResult r = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2"}, 5s);
  EXPECT_TRUE(r.ok()) << r.error;
  // The text written to stderr is not mixed into out, so callers can parse the output as it is.
  EXPECT_EQ(r.out, "out\n");
  r = RunProgram("/bin/sh", {"-c", "echo oops >&2; exit 3"}, 5s);
  // On failure stderr goes into the error behind the exit status, without its trailing newline.
  EXPECT_EQ(r.error, "exit status 3: oops");
  r = RunProgram("/nonexistent/tool", {}, 5s);
  // A program that cannot be started is told apart from one that ran and returned a non-zero
  // status.
  EXPECT_EQ(r.error, "fork/exec /nonexistent/tool: no such file or directory");
  auto t0 = std::chrono::steady_clock::now();
  // The shell lets go of its stdout at once but lives on for 5 s. A runner that took the end of
  // the output for the end of the program would miss the limit here.
  r = RunProgram("/bin/sh", {"-c", "exec >/dev/null; sleep 5"}, 200ms);
  EXPECT_EQ(r.error, "time-out after 200ms, killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The helper blocks TERM for its signal waiter; children must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocks TERM in this thread as the helper does. A signal mask survives fork and exec, so a
  // child starts with it unless the runner clears it.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // The shell sends TERM to itself. With an inherited mask the signal would stay pending, the
  // shell would sleep on, and the 3 s limit would give a time-out error instead.
  r = RunProgram("/bin/sh", {"-c", "kill -TERM $$; sleep 5"}, 3s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.error, "signal: terminated");
}

// Works on real folders, owners and modes in a fresh temporary folder. It needs root because the
// tests give files to other users and the trust rules ask for root as owner.
class RootFolders : public ::testing::Test {
 protected:
  std::string root;
  Sys sys;
  testkit::LogCatcher logs;
  void SetUp() override {
    // TearDown still runs after a skip; root is then empty, which is why TearDown checks it before
    // deleting anything.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A writable array, because mkdtemp puts the final name in place of the X's. The space in the
    // name makes unquoted paths show up.
    char tmpl[] = "/tmp/vesk folders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    sys.trustedRootDir = TrustedRootDir;
  }
  void TearDown() override {
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }
  // lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
  // permission bits, the set-id bits and the sticky bit.
  mode_t modeOf(const std::string &p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // The temporary stream is closed at the end of the statement, so the content is written before
  // the next step looks at the file.
  void write(const std::string &p, const std::string &content) { std::ofstream(p) << content; }
  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RootFolders, ControlledFolderMatrix) {
  // Fresh folder with parents.
  EXPECT_TRUE(PrepareControlledDir(root + "/run/providers", 0700, "provider 缓存", sys));
  EXPECT_EQ(modeOf(root + "/run/providers"), 0700u);
  // A root folder with mode 0777 is tightened and then trusted.
  ::mkdir((root + "/geo").c_str(), 0777);
  ::chmod((root + "/geo").c_str(), 0777);
  // The folder was given 0777 with chmod because the umask would have trimmed the mode passed to
  // mkdir. Tightening has to come before the trust check, or a root folder that can be repaired
  // would be rejected.
  EXPECT_TRUE(PrepareControlledDir(root + "/geo", 0755, "geo 名单", sys));
  EXPECT_EQ(modeOf(root + "/geo"), 0755u);
  // A link is neither created nor changed.
  ::mkdir((root + "/elsewhere").c_str(), 0777);
  ::chmod((root + "/elsewhere").c_str(), 0777);
  ::symlink((root + "/elsewhere").c_str(), (root + "/run/state").c_str());
  EXPECT_FALSE(PrepareControlledDir(root + "/run/state", 0700, "内核状态持久化", sys));
  // A chmod through the link would have changed this folder to 0700; the untouched 0777 shows that
  // the link was not followed.
  EXPECT_EQ(modeOf(root + "/elsewhere"), 0777u);
  EXPECT_TRUE(logs.Has("⚠️ 内核状态持久化目录 " + root +
                       "/run/state 是一个符号链接(有人预置的):不建、不改权限,对应配置字段会被丢弃,请人工检查这个路径"));
  // A folder someone else owns stays untrusted.
  ::mkdir((root + "/theirs").c_str(), 0755);
  // The mode is already strict, so the foreign owner is the only reason left for the refusal.
  ASSERT_EQ(::chown((root + "/theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(PrepareControlledDir(root + "/theirs", 0700, "provider 缓存", sys));
  EXPECT_TRUE(
      logs.Has("⚠️ provider 缓存目录 " + root +
               "/theirs 不可信(不是 root 所有 / 别人可写 / 是符号链接):对应配置字段会被丢弃,请人工检查这个目录"));
  // A parent that is a file makes the creation fail.
  write(root + "/file", "x");
  EXPECT_FALSE(PrepareControlledDir(root + "/file/sub", 0700, "provider 缓存", sys));
  // Only the start is compared, as the reason reported by the system follows it.
  EXPECT_TRUE(logs.HasPrefix("⚠️ 建provider 缓存目录 " + root + "/file/sub 失败: "));
}

// The source mixes plain files with a link and a subfolder, and the destination already holds one
// of the names. Only plain files whose name is still missing may be copied.
TEST_F(RootFolders, SeedingCopiesOnlyWhatIsMissing) {
  const std::string src = root + "/helper/geo", dst = root + "/geo";
  ASSERT_EQ(MakeDirs(src, 0755), "");
  ASSERT_EQ(MakeDirs(dst, 0755), "");
  write(src + "/geosite-r1-cn.txt", "shipped cn\n");
  write(src + "/geoip-r1-cn.txt", "shipped ip\n");
  write(src + "/extra.txt", "extra\n");
  write(root + "/secret", "not for copying\n");
  ::symlink((root + "/secret").c_str(), (src + "/geosite-r1-ai.txt").c_str());
  ::mkdir((src + "/sub").c_str(), 0755);
  write(dst + "/geosite-r1-cn.txt", "user kept\n");
  SeedGeoFiles(src, dst, sys);
  EXPECT_EQ(read(dst + "/geosite-r1-cn.txt"), "user kept\n");
  EXPECT_EQ(read(dst + "/geoip-r1-cn.txt"), "shipped ip\n");
  EXPECT_EQ(modeOf(dst + "/geoip-r1-cn.txt"), 0644u);
  // access follows links, so this would also notice if the link itself had been recreated: it
  // would lead to the existing secret file.
  EXPECT_FALSE(::access((dst + "/geosite-r1-ai.txt").c_str(), F_OK) == 0);
  EXPECT_FALSE(::access((dst + "/sub").c_str(), F_OK) == 0);
  // Names only the two files that were copied, not the kept one and not the skipped link or
  // folder.
  EXPECT_TRUE(logs.Has("已把随包的 geo 名单播种进 " + dst + ":extra.txt、geoip-r1-cn.txt"));
  // The check for missing lists runs after the copying. The ai list counts as missing although its
  // name exists in the source, because the link was skipped; the two cn lists are present and not
  // named.
  EXPECT_TRUE(
      logs.Has("⚠️⚠️ geo 目录 " + dst +
               " 里缺 geosite-r1-ai.txt、geosite-r1-appleproxy.txt、geosite-r1-intl.txt、geosite-r1-vendorcn.txt、"
               "geosite-r1-appledirect.txt、geosite-r1-notcn.txt、geoip-r1-telegram.txt:对应的 r1 直连/代理名单规则("
               "GEOSITE,r1-* / GEOIP,r1-*)【不会命中】,缺国内名单时国内网站会全部走节点,内核不报错。发布清单:"
               "打包时把 scripts/collect-geo.sh 产出的 geo/ 原样放到 vesk-helper 旁边(" +
               src + "),小助手启动会把它播种进来"));
  // A missing source copies nothing and is no failure; an untrusted destination is not written.
  SeedGeoFiles(root + "/nowhere", dst, sys);
  EXPECT_FALSE(logs.HasPrefix("⚠️ 播种 geo 名单失败"));
  ::chmod(dst.c_str(), 0777);
  ::unlink((dst + "/extra.txt").c_str());
  SeedGeoFiles(src, dst, sys);
  // The file was deleted before this run, so its continued absence shows that nothing was written
  // into the folder with mode 0777.
  EXPECT_FALSE(::access((dst + "/extra.txt").c_str(), F_OK) == 0);
  EXPECT_TRUE(logs.Has("⚠️ geo 目录 " + dst + " 不可信,跳过名单播种(绝不以 root 往一个不可信的目录里写文件)"));
}

TEST_F(RootFolders, AdminSocketAndItsOwner) {
  const std::string sock = root + "/helper.sock";
  // A plain file occupies the path. bind fails on an existing name, so the leftover has to be
  // removed first.
  write(sock, "left by an earlier run");
  std::string err;
  int fd = CreateAdminSocket(sock, &err);
  ASSERT_GE(fd, 0) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner can connect, so changing the owner is what lets the console user in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without this flag the programs the helper starts would inherit the listening socket.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  Config cfg;
  cfg.paths.sockPath = sock;
  Sys s;
  ConsoleUser console{0, ""};
  std::string chownErr;
  // Captured by reference, so the assignments to console and chownErr below change what the Daemon
  // sees without building a new one.
  s.consoleUser = [&] { return console; };
  s.chownSocket = [&](const std::string &p, uint32_t uid) {
    if (!chownErr.empty()) return chownErr;
    // A group of -1 tells chown to leave the group as it is.
    return ::chown(p.c_str(), uid, static_cast<gid_t>(-1)) == 0 ? std::string() : std::string("chown failed");
  };
  Daemon d(cfg, s);
  GiveSocketToConsoleUser(d);  // nobody at the console: stays root, nothing logged
  EXPECT_EQ(d.socketOwner.load(), 0u);
  EXPECT_TRUE(logs.Messages().empty());
  console = {65534, ""};
  chownErr = "chown " + sock + ": operation not permitted";
  GiveSocketToConsoleUser(d);
  // A failed change leaves the recorded owner alone. If 65534 were recorded here, the next call
  // could take the work as done; instead it tries again and succeeds.
  EXPECT_EQ(d.socketOwner.load(), 0u);
  EXPECT_TRUE(logs.Has("⚠️ 改管理 socket 属主为 uid=65534 失败: chown " + sock + ": operation not permitted"));
  chownErr.clear();
  GiveSocketToConsoleUser(d);
  EXPECT_EQ(d.socketOwner.load(), 65534u);
  ::lstat(sock.c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(logs.Has("管理 socket 属主已跟随控制台用户 uid=65534"));
  console = {0, "stat /dev/console: no such file or directory"};  // unreadable counts as root
  GiveSocketToConsoleUser(d);
  EXPECT_EQ(d.socketOwner.load(), 0u);
  ::close(fd);
}

TEST_F(RootFolders, TrustRulesForFoldersAndTheKernel) {
  EXPECT_TRUE(TrustedRootDir(root));
  EXPECT_FALSE(TrustedRootDir(root + "/missing"));
  const std::string kernel = root + "/quillon-core";
  write(kernel, "#!/bin/sh\n");
  ::chmod(kernel.c_str(), 0755);
  // An empty reason means trusted. The steps below break one rule at a time and put it right
  // before the next, so each reason has a single cause.
  EXPECT_EQ(UntrustedExecutableReason(kernel), "");
  ::chmod(kernel.c_str(), 0775);
  EXPECT_EQ(UntrustedExecutableReason(kernel), "组或其他用户可写");
  ::chmod(kernel.c_str(), 0755);
  ::chown(kernel.c_str(), 65534, 0);
  EXPECT_EQ(UntrustedExecutableReason(kernel), "不是 root 所有(uid=65534)");
  ::chown(kernel.c_str(), 0, 0);
  ::symlink(kernel.c_str(), (root + "/link").c_str());
  // The target is acceptable at this point, so it is the link itself that is refused.
  EXPECT_EQ(UntrustedExecutableReason(root + "/link"), "是符号链接");
  ::chmod(root.c_str(), 0777);
  // The file is in order again, but its folder has mode 0777: whoever can write to the folder
  // could swap the file, so the parent counts too.
  EXPECT_NE(UntrustedExecutableReason(kernel).find("不可信"), std::string::npos);
  ::chmod(root.c_str(), 0755);
}

TEST_F(RootFolders, AtomicWritesReplaceAPlantedLink) {
  const std::string target = root + "/victim", path = root + "/proxy-ours.json";
  write(target, "untouched");
  ::symlink(target.c_str(), path.c_str());
  // The new content takes the place of the link itself. Opening the path for writing in the usual
  // way would follow the link and overwrite the victim file.
  EXPECT_EQ(WriteFileAtomic(path, "{\"port\":7890}", 0600), "");
  EXPECT_EQ(read(target), "untouched");
  EXPECT_EQ(read(path), "{\"port\":7890}");
  // modeOf does not follow links, so this also shows that a plain file now sits at the path.
  EXPECT_EQ(modeOf(path), 0600u);
  std::string err;
  ::symlink(target.c_str(), (root + "/vesk-core.log").c_str());
  // The log is opened in place and not replaced, so here a link makes the call fail with a
  // negative result.
  EXPECT_LT(OpenForWriteNoFollow(root + "/vesk-core.log", 0644, true, &err), 0);
  EXPECT_EQ(read(target), "untouched");
}

}  // namespace
}  // namespace vesk
