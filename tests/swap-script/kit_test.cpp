// The stand-ins against what the script and the installer expect of the real macOS tools: what
// they print, on which stream, with which exit status.
#include "script_fixture.h"

#include <signal.h>
#include <sys/xattr.h>

#include <cstring>
#include <thread>

namespace {

class MacosKit : public ::testing::Test {
 protected:
  void SetUp() override {
    box = std::make_unique<Sandbox>();
    bundle = box->appsDir + "/Quillon.app";
    makeBundle(bundle, spec);
  }

  // Starts the tool by its full path, so a system tool of the same name cannot answer instead. The
  // two streams go to separate files because the tests check which one a text came out on. A run
  // that does not end within 30 s gets status -1.
  RunResult tool(const std::string &name, const std::vector<std::string> &args,
                 const std::vector<std::string> &extraEnv = {}) {
    Spawn s;
    s.argv = {kitBinDir() + "/" + name};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = box->env();
    s.env.insert(s.env.end(), extraEnv.begin(), extraEnv.end());
    s.stdoutPath = box->scratch + "/tool.out";
    s.stderrPath = box->scratch + "/tool.err";
    RunResult r;
    r.status = Procs::get().wait(Procs::get().spawn(s), 30s).value_or(-1);
    r.out = readText(s.stdoutPath);
    r.err = readText(s.stderrPath);
    return r;
  }

  std::unique_ptr<Sandbox> box;
  BundleSpec spec = oldSpec();
  std::string bundle;
};

TEST_F(MacosKit, PlistBuddyPrintsAValueOrFails) {
  // & and < have to be escaped in the property list's XML, so this also checks that the printed
  // value is unescaped again.
  setPlistKey(bundle, "CFBundleName", "Q & <A>");
  auto r = tool("PlistBuddy", {"-c", "Print :CFBundleName", bundle + "/Contents/Info.plist"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "Q & <A>\n");
  // A missing key leaves stdout empty and explains itself on stderr, so a caller that captures
  // only stdout gets an empty text and must look at the status.
  r = tool("PlistBuddy", {"-c", "Print :LSMinimumSystemVersion", bundle + "/Contents/Info.plist"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Print: Entry, \":LSMinimumSystemVersion\", Does Not Exist\n");
}

TEST_F(MacosKit, CodesignDisplaysOnStderr) {
  // codesign writes its description to stderr even on success; a script that reads only stdout
  // would find no identifier or authority.
  auto r = tool("codesign", {"-dvv", bundle});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Executable=" + bundle + "/Contents/MacOS/Quillon\n"));
  EXPECT_TRUE(contains(r.err, "Identifier=com.quillon.app\n"));
  // The order matters: the signer's own authority comes first and the one that issued it follows.
  EXPECT_TRUE(contains(r.err, "\nAuthority=" + spec.authority + "\nAuthority=Developer ID Certification Authority\n"));

  // Asked about the executable, codesign names the bare Mach-O format; asked about the bundle, it
  // puts "app bundle with" in front.
  r = tool("codesign", {"-d", "--verbose=4", "--architecture", "arm64", bundle + "/Contents/MacOS/Quillon"});
  EXPECT_TRUE(contains(r.err, "\nFormat=Mach-O universal (x86_64 arm64)\n")) << r.err;
  r = tool("codesign", {"-dv", bundle});
  EXPECT_TRUE(contains(r.err, "\nFormat=app bundle with Mach-O universal (x86_64 arm64)\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "Authority=")) << "authorities come with -vv";
}

TEST_F(MacosKit, CodesignVerifyAndCertificates) {
  auto r = tool("codesign", {"--verify", "--deep", "--strict", bundle});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out + r.err, "");

  // The value is a prefix to which codesign appends an index: 0 is the leaf, and a file 2 means a
  // chain of at least three certificates.
  std::string prefix = box->scratch + "/leaf_";
  r = tool("codesign", {"-d", "--extract-certificates=" + prefix, bundle});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(readText(prefix + "0"), spec.leaf);
  EXPECT_TRUE(fs::exists(prefix + "2"));

  std::string adhoc = box->root + "/AdHoc.app", unsigned_ = box->root + "/Unsigned.app",
              broken = box->root + "/Broken.app";
  BundleSpec s = spec;
  s.signature = "adhoc";
  makeBundle(adhoc, s);
  s.signature = "unsigned";
  makeBundle(unsigned_, s);
  s.signature = "invalid";
  makeBundle(broken, s);

  r = tool("codesign", {"-d", "--extract-certificates=" + box->scratch + "/adhoc_", adhoc});
  // Extraction from an ad-hoc signature succeeds without writing a file, so a caller must check
  // for the file and not just the status.
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_FALSE(fs::exists(box->scratch + "/adhoc_0")) << "an ad-hoc signature has no certificates";
  EXPECT_TRUE(contains(tool("codesign", {"-dvv", adhoc}).err, "\nSignature=adhoc\n"));

  r = tool("codesign", {"--verify", unsigned_});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, unsigned_ + ": code object is not signed at all\n");
  // An unsigned bundle differs from an ad-hoc one: here the extraction itself fails.
  EXPECT_EQ(tool("codesign", {"-d", "--extract-certificates=" + box->scratch + "/u_", unsigned_}).exitCode(), 1);

  r = tool("codesign", {"--verify", "--deep", "--strict", broken});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_TRUE(contains(r.err, broken + ": a sealed resource is missing or invalid\n"));
}

TEST_F(MacosKit, LipoListsTheArchitectures) {
  auto r = tool("lipo", {"-archs", bundle + "/Contents/MacOS/Quillon"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "x86_64 arm64\n");
  r = tool("lipo", {"-archs", box->root + "/Applications"});
  EXPECT_EQ(r.exitCode(), 1);
}

// macOS's ps names a process by the executable path it was started with, and a zombie by no path.
TEST_F(MacosKit, PsNamesProcessesByTheirExecutablePath) {
  pid_t app = box->startApp(bundle);
  Spawn z;
  // exec keeps the process and its child but drops the shell, which would otherwise reap the short
  // sleep. The echoed pid is how the test learns which process to look for.
  z.argv = {"/bin/bash", "-c", "/bin/sleep 0.05 & echo $!; exec /bin/sleep 5"};
  z.env = box->env();
  z.stdoutPath = box->scratch + "/zombie";
  pid_t parent = Procs::get().spawn(z);
  // Wait for the short sleep to end unreaped: its parent became /bin/sleep, which never waits.
  std::string zombie;
  // Without the final newline the pid may be only partly written, so the answer is no for now. In
  // /proc/<pid>/stat the process name stands in parentheses and may itself contain one, so the
  // state letter is looked for after the last ")".
  auto isZombie = [&] {
    std::string text = readText(box->scratch + "/zombie");
    if (text.empty() || text.back() != '\n') return false;
    zombie = text.substr(0, text.size() - 1);
    std::string stat = readText("/proc/" + zombie + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  };
  // Polls for at most 3000 times 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !isZombie(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(isZombie()) << "no zombie to list";

  auto r = tool("ps", {"-axww", "-o", "pid=,comm="});
  EXPECT_EQ(r.exitCode(), 0);
  char line[64];
  // ps right-aligns the pid in five columns, so pid 421 is expected as two blanks, 421 and one
  // blank.
  std::snprintf(line, sizeof line, "%5d ", app);
  EXPECT_TRUE(contains(r.out, "\n" + std::string(line) + bundle + "/Contents/MacOS/Quillon\n")) << r.out;
  // Two patterns are needed: a pid of five or more digits starts the line, while a shorter one
  // follows padding blanks.
  EXPECT_FALSE(contains(r.out, "\n" + zombie + " ") || contains(r.out, " " + zombie + " ")) << "zombie listed";
  r = tool("ps", {"-ww", "-p", std::to_string(app), "-o", "command="});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, bundle + "/Contents/MacOS/Quillon\n");
  r = tool("ps", {"-ww", "-p", zombie, "-o", "command="});
  ::kill(parent, SIGKILL);
  box->endApp(app);
}

// open starts the app as launchd would: detached, with default signal handling.
TEST_F(MacosKit, OpenStartsTheAppDetached) {
  Spawn s;
  // Ignored signals stay ignored across exec, so open itself starts with TERM, INT and HUP
  // ignored. It has to restore the defaults, or the app would inherit this and not react to TERM.
  s.argv = {"/bin/bash", "-c", "trap '' TERM INT HUP; exec \"$0\" \"$1\"", kitBinDir() + "/open", bundle};
  s.env = box->env();
  auto status = Procs::get().wait(Procs::get().spawn(s), 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCodeOf(*status), 0);
  std::vector<pid_t> apps;
  // open returns without waiting for the app to report its start, so the list is polled for up to
  // 5 s.
  for (int i = 0; i < 500 && apps.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    apps = box->runningApps("old");
  }
  ASSERT_EQ(apps.size(), 1u);
  ::kill(apps[0], SIGTERM);
  EXPECT_TRUE(Procs::get().wait(apps[0], 5s)) << "TERM ends it: no ignored signal was inherited";

  auto r = tool("open", {box->root + "/Missing.app"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "The file " + box->root + "/Missing.app does not exist.\n");
}

TEST_F(MacosKit, OsascriptRunsTheJoinedCommandOrCancels) {
  // Item 1 is the prompt, item 2 the command and the rest its arguments. Each is wrapped by
  // "quoted form of" before joining, so the shell sees the same words that osascript was given.
  const std::string handler =
      "on run argv\n\tset cmd to quoted form of (item 2 of argv)\n\trepeat with i from 3 to (count of argv)\n"
      "\t\tset cmd to cmd & \" \" & quoted form of (item i of argv)\n\tend repeat\n"
      "\tdo shell script cmd with prompt (item 1 of argv) with administrator privileges\nend run";
  std::vector<std::string> words = {"it's", "$(touch pwned)", "a \"b\"", "line\nbreak", "\\"};
  // Here "prompt" is item 1 and printf item 2. printf reuses its format for every remaining word,
  // so each comes out followed by "|" and a split or merged word would show.
  std::vector<std::string> args = {"-e", handler, "--", "prompt", "/usr/bin/printf", "%s|"};
  args.insert(args.end(), words.begin(), words.end());
  auto r = tool("osascript", args);
  if (::geteuid() == 0) {
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // do shell script turns line feeds in the output into carriage returns, so the word with a
    // line break comes back with \r; the last \n is added by osascript.
    EXPECT_EQ(r.out, "it's|$(touch pwned)|a \"b\"|line\rbreak|\\|\n");
  }
  EXPECT_FALSE(fs::exists("pwned"));

  box->kit().updateSettings([](macoskit::Settings &s) { s.adminDialog = "cancel"; });
  r = tool("osascript", args);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.out, "");
  // The two numbers give the failing range in the script text, here from 0 to the handler's full
  // length.
  EXPECT_EQ(r.err, "0:" + std::to_string(handler.size()) + ": execution error: User canceled. (-128)\n");
}

TEST_F(MacosKit, FindKnowsXattrnameAndXattrRemovesIt) {
  std::string exe = bundle + "/Contents/MacOS/Quillon";
  // Linux lets ordinary files carry such attributes only under the "user." prefix, so the kit
  // stores the macOS name behind it, while find and xattr are asked for the name without it.
  ASSERT_EQ(::lsetxattr(exe.c_str(), "user.com.apple.quarantine", "q", 1, 0), 0) << std::strerror(errno);
  auto r = tool("find", {bundle, "-xattrname", "com.apple.quarantine", "-print"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, exe + "\n");
  EXPECT_EQ(tool("xattr", {"-dr", "com.apple.quarantine", bundle}).exitCode(), 0);
  EXPECT_EQ(tool("find", {bundle, "-xattrname", "com.apple.quarantine", "-print"}).out, "");
  r = tool("find", {bundle, "!", "-user", "0", "-print"});
  EXPECT_EQ(r.exitCode(), 0) << "other forms are find's own";
}

TEST_F(MacosKit, StatTakesBsdFormats) {
  // The size %z is 4 because build.txt holds the three digits 120 and a newline.
  auto r = tool("stat", {"-f", "%u:%g %z", bundle + "/Contents/Resources/build.txt"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + " 4\n");
  r = tool("stat", {"-f", "%u", box->root + "/missing"});
  EXPECT_EQ(r.exitCode(), 1);
}

// The installer's volume checks: the app's volume, a mounted image, and hdiutil's property list.
TEST_F(MacosKit, ImagesAttachAsReadOnlyVolumes) {
  std::string dmg = box->root + "/Quillon.dmg", mount = box->root + "/mount";
  // For the kit a disk image is a plain tar archive, which is what attach unpacks as the volume.
  Spawn tar;
  tar.argv = {"/bin/tar", "-cf", dmg, "-C", box->appsDir, "Quillon.app"};
  tar.env = box->env();
  ASSERT_EQ(exitCodeOf(Procs::get().wait(Procs::get().spawn(tar), 30s).value_or(-1)), 0);

  auto r = tool("hdiutil", {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, dmg});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_TRUE(fs::exists(mount + "/Quillon.app/Contents/Info.plist"));
  r = tool("hdiutil", {"info", "-plist"});
  EXPECT_TRUE(contains(r.out, "<key>images</key>"));
  EXPECT_TRUE(contains(r.out, "<key>dev-entry</key>\n\t\t\t\t\t<string>/dev/disk4s1</string>")) << r.out;
  // df, mount and hdiutil must agree on the device name, since only that ties a path to its image.
  r = tool("df", {"-P", mount + "/Quillon.app"});
  EXPECT_TRUE(contains(r.out, "\n/dev/disk4s1 ")) << r.out;
  r = tool("mount", {});
  EXPECT_TRUE(contains(r.out, "/dev/disk4s1 on " + mount + " (hfs, local, nodev, nosuid, read-only")) << r.out;
  EXPECT_TRUE(contains(r.out, "/dev/disk3s5 on / (apfs, local, journaled)\n"));

  EXPECT_EQ(tool("hdiutil", {"detach", mount}).exitCode(), 0);
  // Detaching takes the contents away again, and a second detach fails because nothing is attached
  // there any more.
  EXPECT_TRUE(entries(mount).empty());
  EXPECT_FALSE(contains(tool("hdiutil", {"info", "-plist"}).out, "dev-entry"));
  EXPECT_EQ(tool("hdiutil", {"detach", mount}).exitCode(), 1);
  writeText(box->root + "/bad.dmg", "not an image");
  EXPECT_EQ(tool("hdiutil", {"attach", "-mountpoint", mount, box->root + "/bad.dmg"}).exitCode(), 1);
}

TEST_F(MacosKit, SystemDescription) {
  EXPECT_EQ(tool("sw_vers", {"-productVersion"}).out, "14.5\n");
  // With this variable set, macOS 11 and later report 10.16 for the sake of old programs, so a
  // script that inherits it would misjudge the system version.
  EXPECT_EQ(tool("sw_vers", {"-productVersion"}, {"SYSTEM_VERSION_COMPAT=1"}).out, "10.16\n");
  EXPECT_EQ(tool("sysctl", {"-n", "hw.optional.arm64"}).out, "1\n");
  EXPECT_EQ(tool("uname", {"-m"}).out, "arm64\n");
  // An Intel Mac does not answer 0 for this key; the key is missing, so sysctl fails and prints
  // nothing on stdout.
  box->kit().updateSettings([](macoskit::Settings &s) {
    s.hwOptionalArm64.reset();
    s.unameM = "x86_64";
  });
  auto r = tool("sysctl", {"-n", "hw.optional.arm64"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "sysctl: unknown oid 'hw.optional.arm64'\n");
  r = tool("xcode-select", {"-p"});
  EXPECT_EQ(r.exitCode(), 2);
  EXPECT_EQ(r.out, "");
}

// BSD mv -h: a target that links to a folder is not a folder to move into.
TEST_F(MacosKit, MvDashHNeverMovesIntoALinkedFolder) {
  std::string src = box->root + "/src.app", dir = box->root + "/dir", link = box->root + "/link";
  fs::create_directories(src);
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, link);
  // Without -h, mv would follow the link and put src.app inside dir. With it the link counts as an
  // existing non-folder, so the move fails and the source stays put.
  EXPECT_NE(tool("mv", {"-h", src, link}).exitCode(), 0);
  EXPECT_TRUE(entries(dir).empty());
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(tool("mv", {"-h", src, box->root + "/free.app"}).exitCode(), 0);
  EXPECT_TRUE(fs::is_directory(box->root + "/free.app"));
}

TEST_F(MacosKit, FaultsMatchByGlobAndCountDown) {
  macoskit::Fault f;
  f.tool = "mv";
  // A single pattern is enough for a call with two arguments: it is compared with the first, and
  // the second is left open.
  f.match = {"*.quillon-update-old-*"};
  f.exit = 1;
  f.err = "mv: rename failed\n";
  // The fault is used up by one matching call, so the identical second mv goes through and really
  // moves the folder.
  f.times = 1;
  box->kit().addFault(f);
  std::string a = box->root + "/.Q.app.quillon-update-old-42", b = box->root + "/Q.app";
  fs::create_directory(a);
  auto r = tool("mv", {a, b});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mv: rename failed\n");
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(tool("mv", {a, b}).exitCode(), 0);
  EXPECT_TRUE(fs::exists(b));
  auto calls = box->kit().calls("mv");
  // The call that was made to fail is recorded as well, so tests can count attempts and not just
  // successes.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{a, b}));
  EXPECT_EQ(calls[0].uid, static_cast<int>(::getuid()));
}

TEST_F(MacosKit, FakeAppFollowsItsBundle) {
  std::string quick = box->root + "/Quick.app";
  BundleSpec s = spec;
  s.label = "quick";
  s.exitAfterMs = 100;
  makeBundle(quick, s);
  pid_t p = box->startApp(quick);
  auto status = Procs::get().wait(p, 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCodeOf(*status), 0);

  std::string stubborn = box->root + "/Stubborn.app";
  s.label = "stubborn";
  // -1 switches the timed exit off, so only a signal can end this app.
  s.exitAfterMs = -1;
  s.ignoreTerm = true;
  makeBundle(stubborn, s);
  p = box->startApp(stubborn);
  ::kill(p, SIGTERM);
  // No status within 300 ms means the app outlived TERM; KILL cannot be ignored and ends it.
  EXPECT_FALSE(Procs::get().wait(p, 300ms));
  ::kill(p, SIGKILL);
  EXPECT_TRUE(Procs::get().wait(p, 5s));
}

}  // namespace
