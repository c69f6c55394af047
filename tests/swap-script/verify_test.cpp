// Verify mode: every check of the staged bundle with its exit code and its message, which the
// installer collects from stderr.
#include "script_fixture.h"

#include <functional>

namespace {

// An untouched Pair passes: the default specs give an installed build 120 and a staged 1.2.1 with
// build 121. Each case then changes only what it is about, so the refusal it sees has a single
// cause.
struct Pair {
  BundleSpec old = oldSpec();
  BundleSpec nu = newSpec();
  // Goes to verify as the version to expect. It has to match the short version in newSpec(), or
  // cases that leave it alone would stop with 13.
  std::string version = "1.2.1";
};

// One row of the table. The two hooks run at different times: before edits the specs while nothing
// is on disk, after edits the files once both bundles exist. Either may be null.
struct Case {
  std::string name;
  std::function<void(Pair &)> before;                         // changes the bundles' specs
  std::function<void(Sandbox &, const std::string &)> after;  // changes the files (new bundle's path)
  int code;
  std::string message;  // the last line on stderr; "$NEW", "$T", "$S" stand for the paths
};

// Messages show a certificate as the SHA-256 of its leaf. The fixture's leaf is a plain string, so
// the expected fingerprint is computed here instead of being pasted in as hex.
std::string fp(const std::string &leaf) { return sha256Hex(leaf); }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class VerifyMode : public SwapScript {};

class VerifyCheck : public SwapScript, public ::testing::WithParamInterface<Case> {};

TEST_P(VerifyCheck, GivesItsCodeAndMessage) {
  const Case &c = GetParam();
  Pair p;
  // A nullptr in the table becomes an empty std::function, and calling one throws, hence the test
  // here and on the second hook.
  if (c.before) c.before(p);
  installPair(p.old, p.nu);
  if (c.after) c.after(*box, newBundle);
  auto r = verify(p.version);

  std::string want = c.message;
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"$NEW", newBundle}, {"$T", box->target}, {"$S", box->stage}}) {
    // Each search starts again at the front, so a path that contained its own placeholder would
    // loop forever.
    for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
  }
  EXPECT_EQ(r.exitCode(), c.code) << r.err;
  std::string err = r.err;
  // Has to stop the test, since pop_back on an empty string is undefined.
  ASSERT_FALSE(err.empty());
  // Drops the final newline so that rfind finds the break before the last line. With a single line
  // rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
  err.pop_back();
  EXPECT_EQ(err.substr(err.rfind('\n') + 1), want) << r.err;
  EXPECT_TRUE(box->logged(want)) << box->logText();
  // Neither marker may appear, whether the case passes or is refused.
  EXPECT_FALSE(fs::exists(box->stage + "/ready"));
  EXPECT_FALSE(fs::exists(box->stage + "/failed"));
  EXPECT_TRUE(fs::exists(newBundle)) << "verify leaves the stage to the app";
}

// Builds a developer directory holding the kit program under the name lipo and points the kit at
// it. The sub path picks the layout: usr/bin as in the Command Line Tools, or the toolchain path
// inside Xcode.
void lipoAt(Sandbox &box, const std::string &sub) {
  std::string dev = box.root + "/Developer";
  fs::create_directories(dev + "/" + sub);
  fs::create_symlink(kitProgram(), dev + "/" + sub + "/lipo");
  box.kit().updateSettings([&](macoskit::Settings &s) { s.xcodeDir = dev; });
}

// Edits the JSON description inside a bundle that is already built. Keys the edit leaves alone
// keep their values.
void otherFixture(const std::string &bundle, const std::function<void(json &)> &edit) {
  std::string p = bundle + "/Contents/kit-bundle.json";
  json j = json::parse(readText(p));
  edit(j);
  writeText(p, j.dump());
}

const std::string kAuthority = "Developer ID Application: Quillon Test (QTEST12345)";

// The codes group the causes: 10 for the bundle's shape, system or architecture, 11 for the Bundle
// ID, 12 for signatures, 13 for version and build, 14 for the installed target. Case names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SwapScript, VerifyCheck,
    ::testing::Values(
        Case{"Passes", nullptr, nullptr, 0, "✓ 新包校验通过:$NEW"},
        Case{"TwoBundles", nullptr,
             [](Sandbox &b, const std::string &) { makeBundle(b.stage + "/new/Other.app", newSpec()); }, 10,
             "✗ 解开的包里不是恰好一个 .app"},
        Case{"HiddenSecondBundle", nullptr,
             [](Sandbox &b, const std::string &) { makeBundle(b.stage + "/new/.Other.APP", newSpec()); }, 10,
             "✗ 解开的包里不是恰好一个 .app"},
        Case{"BundleIsALink", nullptr,
             [](Sandbox &b, const std::string &n) {
               fs::rename(n, b.root + "/elsewhere.app");
               // The link ends in .app and leads to a complete bundle, yet it must not count as
               // one.
               fs::create_directory_symlink(b.root + "/elsewhere.app", n);
             },
             10, "✗ 解开的包里不是恰好一个 .app"},
        Case{"NoInfoPlist", nullptr, [](Sandbox &, const std::string &n) { fs::remove(n + "/Contents/Info.plist"); },
             10, "✗ 新包没有 Info.plist:$NEW"},
        Case{"TargetIdUnreadable", nullptr,
             [](Sandbox &b, const std::string &) { setPlistKey(b.target, "CFBundleIdentifier", std::nullopt); }, 14,
             "✗ 读不出旧包的 Bundle ID:$T/Contents/Info.plist"},
        Case{"OtherBundleId", [](Pair &p) { p.nu.id = "com.example.other"; }, nullptr, 11,
             "✗ Bundle ID 不同:新包「com.example.other」、旧包「com.quillon.app」"},
        Case{"ExecutableNameWithSlash", nullptr,
             [](Sandbox &, const std::string &n) { setPlistKey(n, "CFBundleExecutable", "../Quillon"); }, 10,
             "✗ 无效的 CFBundleExecutable"},
        Case{"ExecutableNameDotDot", nullptr,
             [](Sandbox &, const std::string &n) { setPlistKey(n, "CFBundleExecutable", ".."); }, 10,
             "✗ 无效的 CFBundleExecutable"},
        Case{"ExecutableMissing", [](Pair &p) { p.nu.withExecutable = false; }, nullptr, 10,
             "✗ 新包没有可执行文件:Contents/MacOS/Quillon"},
        Case{"ExecutableIsALink", nullptr,
             [](Sandbox &, const std::string &n) {
               // The link resolves to a runnable file in the same folder, so a check that merely
               // follows links would accept it.
               fs::rename(n + "/Contents/MacOS/Quillon", n + "/Contents/MacOS/real");
               fs::create_symlink("real", n + "/Contents/MacOS/Quillon");
             },
             10, "✗ 新包没有可执行文件:Contents/MacOS/Quillon"},
        Case{"ExecutableNotExecutable", nullptr,
             [](Sandbox &, const std::string &n) { fs::permissions(n + "/Contents/MacOS/Quillon", fs::perms::owner_read); },
             10, "✗ 新包没有可执行文件:Contents/MacOS/Quillon"},
        Case{"SystemTooOld", [](Pair &p) { p.nu.minSystem = "14.6"; }, nullptr, 10, "✗ 新版需要 macOS 14.6,当前 14.5"},
        Case{"SystemJustNewEnough", [](Pair &p) { p.nu.minSystem = "14.5.0"; }, nullptr, 0, "✓ 新包校验通过:$NEW"},
        Case{"MinimumSystemNotAVersion", [](Pair &p) { p.nu.minSystem = "14.x"; }, nullptr, 10,
             "✗ 最低系统版本或当前系统版本无效:14.x / 14.5"},
        Case{"UnknownMachine", nullptr,
             [](Sandbox &b, const std::string &) {
               b.kit().updateSettings([](macoskit::Settings &s) {
                 s.unameM = "i386";
                 // The arm64 flag has to go too: while it is set, the machine counts as Apple
                 // silicon whatever uname says, as TranslatedStillAppleSilicon shows.
                 s.hwOptionalArm64.reset();
               });
             },
             10, "✗ 无法识别本机架构:i386"},
        Case{"IntelMacAppleSiliconOnly", [](Pair &p) { p.nu.archs = {"arm64"}; },
             [](Sandbox &b, const std::string &) {
               b.kit().updateSettings([](macoskit::Settings &s) {
                 s.unameM = "x86_64";
                 s.hwOptionalArm64.reset();
               });
             },
             10, "✗ 新包架构 arm64 不含本机 x86_64"},
        Case{"TranslatedStillAppleSilicon", [](Pair &p) { p.nu.archs = {"x86_64"}; },
             [](Sandbox &b, const std::string &) {
               // Under Rosetta uname answers x86_64 on an Apple silicon Mac. The arm64 flag stays
               // set here, so the machine is still arm64 and an x86_64-only bundle is refused.
               b.kit().updateSettings([](macoskit::Settings &s) { s.unameM = "x86_64"; });
             },
             10, "✗ 新包架构 x86_64 不含本机 arm64"},
        Case{"NoFormatLine", nullptr,
             [](Sandbox &, const std::string &n) { otherFixture(n, [](json &j) { j["format"] = ""; }); }, 10,
             "✗ 无法读取新包执行文件架构"},
        Case{"UnsignedNewWithoutDeveloperTools", [](Pair &p) { p.nu.signature = "unsigned"; }, nullptr, 10,
             "✗ 无法读取新包执行文件架构"},
        Case{"CommandLineToolsLipo", [](Pair &p) { p.nu.archs = {"x86_64"}; },
             [](Sandbox &b, const std::string &) { lipoAt(b, "usr/bin"); }, 10, "✗ 新包架构 x86_64 不含本机 arm64"},
        Case{"XcodeToolchainLipo", [](Pair &p) { p.nu.archs = {"arm64"}; },
             [](Sandbox &b, const std::string &) { lipoAt(b, "Toolchains/XcodeDefault.xctoolchain/usr/bin"); }, 0,
             "✓ 新包校验通过:$NEW"},
        Case{"LipoFails", nullptr,
             [](Sandbox &b, const std::string &n) {
               // With lipo in place, an empty architecture list must end in a refusal, not in the
               // assumption that the bundle fits.
               lipoAt(b, "usr/bin");
               otherFixture(n, [](json &j) { j["archs"] = json::array(); });
             },
             10, "✗ 无法读取新包执行文件架构"},
        Case{"ShortVersionWithTrailingZero",
             [](Pair &p) {
               // Missing segments count as zero, so 1.2.0 equals 1.2.
               p.nu.shortVersion = "1.2.0";
               p.version = "1.2";
             },
             nullptr, 0, "✓ 新包校验通过:$NEW"},
        Case{"ShortVersionDiffers", [](Pair &p) { p.version = "1.2.2"; }, nullptr, 13,
             "✗ 新包版本 1.2.1 与面板版本 1.2.2 的数字段不同或不是数字版本"},
        Case{"ShortVersionNotNumeric", [](Pair &p) { p.nu.shortVersion = "1.2.1-beta"; }, nullptr, 13,
             "✗ 新包版本 1.2.1-beta 与面板版本 1.2.1 的数字段不同或不是数字版本"},
        Case{"BuildTenAfterNine",
             [](Pair &p) {
               // Compared as text, "10" would sort before "9" and this update would be refused.
               p.old.build = "9";
               p.nu.build = "10";
             },
             nullptr, 0, "✓ 新包校验通过:$NEW"},
        Case{"BuildLeadingZeroIsEqual",
             [](Pair &p) {
               // 08 and 8 are the same number, and an equal build is not growth. Bash arithmetic
               // would reject 08 as bad octal, so the leading zero needs care.
               p.old.build = "8";
               p.nu.build = "08";
             },
             nullptr, 13, "✗ 构建号必须为数字段且严格增长(新 08 / 旧 8)"},
        Case{"BuildWithLetter", [](Pair &p) { p.nu.build = "121a"; }, nullptr, 13,
             "✗ 构建号必须为数字段且严格增长(新 121a / 旧 120)"},
        Case{"BuildOlder", [](Pair &p) { p.nu.build = "119"; }, nullptr, 13,
             "✗ 构建号必须为数字段且严格增长(新 119 / 旧 120)"},
        Case{"BuildBeyondIntegers",
             [](Pair &p) {
               // The second segments overflow signed 64-bit integers. The new one is larger
               // because it has one digit more, although its first digit is smaller.
               p.old.build = "1.99999999999999999999";
               p.nu.build = "1.100000000000000000000";
             },
             nullptr, 0, "✓ 新包校验通过:$NEW"},
        Case{"SignatureBroken", [](Pair &p) { p.nu.signature = "invalid"; }, nullptr, 12, "file modified: $NEW/Contents/Info.plist"},
        Case{"OldUnsigned", [](Pair &p) { p.old.signature = "unsigned"; }, nullptr, 12,
             "✗ 旧包没有签名,没有证书可比"},
        Case{"OldAdHoc", [](Pair &p) { p.old.signature = "adhoc"; }, nullptr, 12,
             "✗ 没有证书可比(旧包「ad-hoc」、新包「" + fp("quillon leaf certificate") + "」)"},
        Case{"NewAdHoc", [](Pair &p) { p.nu.signature = "adhoc"; }, nullptr, 12,
             "✗ 没有证书可比(旧包「" + fp("quillon leaf certificate") + "」、新包「ad-hoc」)"},
        Case{"OtherCertificate",
             [](Pair &p) {
               // The signature itself is valid and the Bundle ID matches; what differs is who
               // signed. The message names both authorities and both fingerprints.
               p.nu.leaf = "someone else's leaf";
               p.nu.authority = "Developer ID Application: Someone Else (OTHER12345)";
             },
             nullptr, 12,
             "✗ 签名证书与旧包不同:新包「Developer ID Application: Someone Else (OTHER12345)」" +
                 fp("someone else's leaf") + "、旧包「" + kAuthority + "」" + fp("quillon leaf certificate")},
        Case{"TargetWithoutInfoPlist", nullptr,
             [](Sandbox &b, const std::string &) { fs::remove(b.target + "/Contents/Info.plist"); }, 14,
             "✗ 目标不是一个 .app:$T"}),
    [](const auto &info) { return info.param.name; });

TEST_F(VerifyMode, VerifyLogsTheWholeJudgement) {
  installPair();
  auto r = verify();
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  std::vector<std::string> want = {"==== 校验:" + box->stage + "/new → " + box->target,
                                   "新包 com.quillon.app 1.2.1 (121),旧包构建号 120",
                                   "签名证书与旧包相同:" + kAuthority, "✓ 新包校验通过:" + newBundle};
  // Comparing the whole list also catches an extra, missing or reordered line, which the table's
  // last-line check cannot see.
  EXPECT_EQ(box->logMessages(), want);
  EXPECT_EQ(r.err, want[0] + "\n" + want[1] + "\n" + want[2] + "\n" + want[3] + "\n");
}

// sw_vers answers 10.16 to a process in compatibility mode; the script asks for the real one.
TEST_F(VerifyMode, VerifyAsksForTheRealSystemVersion) {
  BundleSpec nu = newSpec();
  // 11.0 lies between the two possible answers: 10.16 would be refused as too old, while the kit's
  // real 14.5 passes.
  nu.minSystem = "11.0";
  installPair(oldSpec(), nu);
  // The command is put together by hand so that one more variable can be added to the sandbox's
  // environment.
  Spawn s;
  s.argv = {"/bin/bash", box->stage + "/swap.sh", "verify"};
  for (const auto &a : box->shared()) s.argv.push_back(a);
  s.env = box->env();
  s.env.push_back("SYSTEM_VERSION_COMPAT=1");
  auto status = Procs::get().wait(Procs::get().spawn(s), 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCodeOf(*status), 0) << box->logText();
}

}  // namespace
