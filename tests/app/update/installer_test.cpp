// The macOS installer's steps through its three process hooks, on virtual time.

#include "app_test.h"
#include "update/macos_update_installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Stands in for the real swap script and is not run, because FakeMac answers every /bin/bash call.
// The installer has to write these exact characters to swap.sh and hash them for --script-sha256.
const QString kScript = u"#!/bin/bash\n# the swap script as the test gives it\n"_s;
constexpr qint64 kOwnPid = 5151;
// FakeMac.start() returns this id, readyOnStart() writes it into the ready file and TERM must be
// sent to it. A ready file with another number does not count as ready.
constexpr qint64 kScriptPid = 4242;

// Makes missing parent folders and replaces old content. It has to return void because ASSERT_TRUE
// needs that, and a failed assertion leaves only this helper: the calling test goes on.
void touch(const QString &path, const QByteArray &content = {}) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}

// A file that cannot be opened gives a null string, which compares equal to an empty one, so this
// cannot tell a missing file from an empty file.
QString readText(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct Call {
  QString program;
  QStringList args;
};

// A simulated Mac behind the tool runner: every answer can be changed per test.
class FakeMac {
 public:
  // The root is the Rig's temporary folder. Link targets for image entries are made there, outside
  // the mount point.
  explicit FakeMac(QString root) : root_(std::move(root)) {}

  // The machine.
  QMap<QString, QString> plist{{u"CFBundleIdentifier"_s, u"com.quillon.app"_s}, {u"CFBundleName"_s, u"Quillon"_s}};
  // Any value but 0 makes every key lookup fail. To lose a single key, remove it from plist
  // instead.
  int plistExit = 0;
  // The device in this answer, /dev/disk3s1, ties the tools together: the mount line and the
  // hdiutil info entry are matched against it.
  QString dfOutput =
      u"Filesystem 512-blocks Used Available Capacity Mounted on\n"
      u"/dev/disk3s1 976490576 450000000 508766128 46% /\n"_s;
  int dfExit = 0;
  // The second device, /dev/disk3s10, begins with the first one's full name. Matching by prefix
  // would find two lines here, and two matching lines make the target unsupported.
  QString mountOutput =
      u"/dev/disk3s1 on / (apfs, local, journaled)\n"
      u"/dev/disk3s10 on /System/Volumes/VM (apfs, local, noexec, journaled, noatime, nobrowse)\n"_s;
  int mountExit = 0;
  QString infoOutput =
      u"<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>images</key><array/></dict></plist>\n"_s;
  int infoExit = 0;
  bool throwOnAny = false;  // the runner cannot start anything

  // The image: entries at its root (a name ending in "/" is a folder, "@" a link to a folder).
  QStringList imageEntries{u"Quillon.app/"_s};
  int attachExit = 0;
  QString attachOutput;
  // The list must not be empty. With {1, 0} the first run fails and the second works; with {1}
  // every run fails.
  QList<int> detachExits{0};  // per detach run, the last repeats
  int chmodExit = 0;
  int dittoExit = 0;
  QString dittoOutput;
  bool dittoThrows = false;
  int verifyExit = 0;
  QString verifyOutput = u"✓ 新包校验通过\n"_s;

  // The detached script and ps.
  qint64 startPid = kScriptPid;
  bool startThrows = false;
  std::function<void(const QString &stage)> onStart;  // what the script does when started
  // Decides the ps answer: the started command line, exit 1 for no such process, exit 0 with a
  // foreign command line, or exit 2 for a ps that failed itself.
  enum class Ps { running, stopped, other, unknown } ps = Ps::running;
  // When false, SIGTERM is recorded but ps goes on reporting the script as running.
  bool termStops = true;
  bool signalThrows = false;
  QList<std::pair<qint64, int>> signals_;

  QList<Call> calls;
  QString stage;  // the stage the last start named

  // The program must match exactly. Detached starts are stored with "detached " in front, so
  // asking for /bin/bash gives the verify run and not the swap.
  QList<Call> callsTo(const QString &program) const {
    QList<Call> out;
    for (const Call &c : calls)
      if (c.program == program) out.append(c);
    return out;
  }

  // The call is recorded before anything can throw, so a tool that could not start still shows up
  // in calls.
  ToolRun answer(const QString &program, const QStringList &args) {
    calls.append({program, args});
    if (throwOnAny) throw ToolError("cannot start " + program.toStdString());
    if (program == u"/usr/libexec/PlistBuddy") {
      // The key is cut out of the second argument: "Print :CFBundleName" loses its first 7
      // characters and leaves "CFBundleName".
      const QString key = args.value(1).mid(QStringLiteral("Print :").size());
      if (plistExit != 0 || !plist.contains(key)) return {1, u"Print: Entry, \":"_s + key + u"\", Does Not Exist\n"_s};
      return {0, plist.value(key) + u'\n'};
    }
    if (program == u"/bin/df") return {dfExit, dfOutput};
    if (program == u"/sbin/mount") return {mountExit, mountOutput};
    if (program == u"/bin/chmod") return {chmodExit, {}};
    if (program == u"/usr/bin/hdiutil") return hdiutil(args);
    if (program == u"/usr/bin/ditto") {
      if (dittoThrows) throw ToolError("ditto went away");
      // A copy that works leaves a folder at the destination, so the new bundle exists on disk for
      // later steps. A failed copy leaves nothing.
      if (dittoExit == 0) QDir().mkpath(args.at(1) + u"/Contents"_s);
      return {dittoExit, dittoOutput};
    }
    // Only the verify run comes through here; the swap itself goes through start().
    if (program == u"/bin/bash") return {verifyExit, verifyOutput};
    if (program == u"/bin/ps") return psAnswer(args.at(2).toLongLong());
    // An unknown tool marks the test as failed without stopping it. The exit status 127 is what a
    // shell gives for a command it cannot find.
    ADD_FAILURE() << "unexpected tool " << program.toStdString();
    return {127, {}};
  }

  qint64 start(const QString &program, const QStringList &args) {
    calls.append({u"detached "_s + program, args});
    if (startThrows) throw ToolError("cannot start /bin/bash");
    // The first argument is the script's path, so taking "/swap.sh" off its end gives the stage
    // folder. When startThrows is set this line is not reached and stage stays empty.
    stage = args.at(0).chopped(QStringLiteral("/swap.sh").size());
    // Kept so that ps can print the same command line back, which is how the started script is
    // told from another program with its id.
    commandLine_ = program + u' ' + args.join(u' ');
    // Runs before the process id is returned, so a ready or failed file written here already
    // exists when the installer first looks for it.
    if (onStart) onStart(stage);
    return startPid;
  }

  // With signalThrows set nothing is recorded. Otherwise each signal is kept, but only SIGTERM can
  // change what ps says afterwards.
  void signal(qint64 pid, int sig) {
    if (signalThrows) throw ToolError("kill: no permission");
    signals_.append({pid, sig});
    if (sig == SIGTERM && termStops) ps = Ps::stopped;
  }

 private:
  ToolRun hdiutil(const QStringList &args) {
    if (args.value(0) == u"info") return {infoExit, infoOutput};
    if (args.value(0) == u"attach") {
      if (attachExit != 0) return {attachExit, attachOutput};
      // The mount point is whatever follows -mountpoint, so the other options may change places
      // without breaking the fake.
      const QString mountPoint = args.at(args.indexOf(u"-mountpoint"_s) + 1);
      for (const QString &entry : imageEntries) {
        if (entry.endsWith(u'/')) {
          QDir().mkpath(mountPoint + u'/' + entry + u"Contents/MacOS"_s);
        } else if (entry.endsWith(u'@')) {
          // The link needs a target that exists: a check that follows links then sees a real
          // folder, and only a check for the link itself can turn the entry down.
          QDir().mkpath(root_ + u"/elsewhere.app"_s);
          QFile::link(root_ + u"/elsewhere.app"_s, mountPoint + u'/' + entry.chopped(1));
        } else {
          touch(mountPoint + u'/' + entry);
        }
      }
      return {0, u"/dev/disk9s1\tApple_HFS\t"_s + mountPoint + u'\n'};
    }
    if (args.value(0) == u"detach") {
      // Each detach run takes the next exit code, and the index stops at the last one. For {1, 0}
      // the runs give 1, 0, 0 and so on.
      const int exit = detachExits.at(std::min<qsizetype>(detachRuns_++, detachExits.size() - 1));
      if (exit == 0) {
        // Detaching empties the mount point as a real unmount would, but keeps the folder itself.
        // After a failed detach the entries stay in place.
        QDir mountPoint(args.last());
        for (const QString &name :
             mountPoint.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
          const QString path = mountPoint.filePath(name);
          // A link is removed as a link. Treating it as a folder could reach through to the bundle
          // it points to.
          if (QFileInfo(path).isSymLink() || QFileInfo(path).isFile()) QFile::remove(path);
          else QDir(path).removeRecursively();
        }
      }
      return {exit, exit == 0 ? QString() : u"hdiutil: couldn't unmount \"disk9\" - Resource busy\n"_s};
    }
    return {1, u"hdiutil: unknown verb\n"_s};
  }

  ToolRun psAnswer(qint64 pid) {
    switch (ps) {
      case Ps::running:
        // The text has two spaces in front and a line break at the end, so a reader has to compare
        // command lines without the outer white space.
        if (pid == startPid) return {0, u"  "_s + commandLine_ + u'\n'};
        return {1, {}};
      case Ps::stopped: return {1, {}};
      case Ps::other: return {0, u"/usr/sbin/cfprefsd agent\n"_s};
      case Ps::unknown: return {2, u"ps: sysctl failed\n"_s};
    }
    return {2, {}};
  }

  QString root_;
  QString commandLine_;
  int detachRuns_ = 0;
};

// The arguments are taken by value so that they live in the coroutine's frame. A ToolError thrown
// by answer() is kept in the task and comes out where the task is awaited. The FakeMac must
// outlive the task.
QCoro::Task<ToolRun> fakeRun(FakeMac *mac, QString program, QStringList args) { co_return mac->answer(program, args); }

// A bundle, a home folder, a fake Mac and an installer over them.
class Rig {
 public:
  Rig() : mac(tmp.path()) {
    EXPECT_TRUE(tmp.isValid());
    home = tmp.path() + u"/home"_s;
    apps = tmp.path() + u"/Applications"_s;
    bundle = apps + u"/Quillon.app"_s;
    // The executable must really exist, since the installer resolves the bundle's path on disk;
    // without the bundle, install reports that it cannot confirm the location.
    touch(bundle + u"/Contents/MacOS/Quillon"_s);
    QDir().mkpath(home);
    cache = home + u"/Library/Caches/com.quillon.app"_s;
    image = cache + u"/update/macos-1.2.1.dmg"_s;
    touch(image, "image");
    package = VerifiedPackage{image, u"1.2.1"_s};
  }

  // Reads executable and home at the moment of the call. A null home becomes no HOME at all, while
  // a relative one is passed on as it is.
  MacosUpdateInstaller::Options options() {
    MacosUpdateInstaller::Options o;
    o.executablePath = executable.isEmpty() ? bundle + u"/Contents/MacOS/Quillon"_s : executable;
    o.home = home.isNull() ? std::nullopt : std::optional<QString>(home);
    o.ownPid = kOwnPid;
    // The time limit is dropped, so no fake tool runs out of time by itself. Tests play a tool
    // killed at its limit with exit code -1.
    o.runTool = [this](QString program, QStringList args, Millis) { return fakeRun(&mac, program, args); };
    o.startDetached = [this](const QString &program, const QStringList &args) { return mac.start(program, args); };
    o.sendSignal = [this](qint64 pid, int sig) { mac.signal(pid, sig); };
    o.script = kScript;
    return o;
  }

  // Built on first use, so home and executable must be set before the first call. Changes to mac
  // and package still count later, as the hooks go through this Rig and package is read for each
  // install.
  MacosUpdateInstaller &installer() {
    if (!installer_) installer_ = std::make_unique<MacosUpdateInstaller>(options());
    return *installer_;
  }

  // The script becomes ready as soon as it starts.
  void readyOnStart() {
    // Writes "4242" and a line break, the id that start() returns by default.
    mac.onStart = [](const QString &stage) { touch(stage + u"/ready"_s, QByteArray::number(kScriptPid) + '\n'); };
  }

  MacosUpdateInstaller::Quit quitOperation() {
    // The lambda only passes this on to a static coroutine. If it were a coroutine itself, its
    // capture would live in the function object and could be gone after a suspension.
    return [this]() -> QCoro::Task<> { return quitTask(this); };
  }

  InstallOutcome install() { return runUntilDone(installer().install(package, quitOperation())); }

  static QCoro::Task<> quitTask(Rig *self) {
    // Counted before the throw, so a quit that fails is still seen as one attempt.
    ++self->quits;
    if (self->quitFails) throw std::runtime_error("MissingPluginException");
    co_return;
  }

  static InstallFailed failed(const InstallOutcome &outcome) {
    EXPECT_TRUE(std::holds_alternative<InstallFailed>(outcome)) << installOutcomeText(outcome).toStdString();
    // After a wrong outcome an empty InstallFailed is returned, because std::get would throw and
    // hide the message from the line above.
    return std::holds_alternative<InstallFailed>(outcome) ? std::get<InstallFailed>(outcome) : InstallFailed{};
  }

  // Lists the stage folders still on disk. A stage root that was not created or is gone gives an
  // empty list, the same as one that was cleaned.
  QStringList stages() const { return QDir(cache + u"/update-stage"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }

  // Must stay above mac, whose constructor takes this path. Being first, it is also destroyed
  // last, after everything that works inside the folder.
  QTemporaryDir tmp;
  FakeMac mac;
  // An empty executable stands for the one inside bundle; options() fills it in.
  QString home, apps, bundle, cache, image, executable;
  VerifiedPackage package;
  int quits = 0;
  bool quitFails = false;

 private:
  // Declared last so that it is destroyed first, while mac and the other fields its hooks use are
  // still alive.
  std::unique_ptr<MacosUpdateInstaller> installer_;
};

// The test is itself a Rig, so simple tests use its fields directly. Tables make a fresh Rig per
// case, since an installer keeps its options and its state.
class InstallerTest : public AppTest, public Rig {};

// ---------------------------------------------------------------- the target

TEST_F(InstallerTest, TargetOfAReplaceableApp) {
  const UpdateTarget target = run(installer().target());
  EXPECT_EQ(target.kind, UpdateInstallKind::macosDmg);
  EXPECT_EQ(target.key, u"macos");
  EXPECT_EQ(target.directory, cache + u"/update");
  EXPECT_EQ(target.extension, u".dmg");
  EXPECT_EQ(target.description, u"macOS 整包换：" + bundle);
  EXPECT_TRUE(target.supported());
  const auto df = mac.callsTo(u"/bin/df"_s);
  ASSERT_EQ(df.size(), 1);
  // The -P option asks df for the portable layout, in which each file system stays on one line.
  EXPECT_EQ(df.first().args, (QStringList{u"-P"_s, bundle}));
}

// Each case spoils one answer or path and leaves the other defaults good, so the unsupported
// target can be traced to that one change.
TEST_F(InstallerTest, PlacesThatCannotBeReplacedGiveTheUnsupportedTarget) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> setUp;
  } cases[] = {
      {"no HOME", [](Rig &t) { t.home = QString(); }},
      {"relative HOME", [](Rig &t) { t.home = u"home"_s; }},
      {"not in a bundle", [](Rig &t) { t.executable = t.apps + u"/quillon"_s; }},
      {"translocated",
       [](Rig &t) {
         const QString b = t.tmp.path() + u"/private/var/folders/x/AppTranslocation/ABC/d/Quillon.app"_s;
         touch(b + u"/Contents/MacOS/Quillon"_s);
         t.executable = b + u"/Contents/MacOS/Quillon"_s;
       }},
      {"resolves to a translocated path",
       [](Rig &t) {
         // The executable's own path does not contain AppTranslocation; only the link's target
         // does. The check has to look at the resolved path as well.
         const QString real = t.tmp.path() + u"/AppTranslocation/ABC/Quillon.app"_s;
         touch(real + u"/Contents/MacOS/Quillon"_s);
         ASSERT_TRUE(QFile::link(real, t.apps + u"/Linked.app"_s));
         t.executable = t.apps + u"/Linked.app/Contents/MacOS/Quillon"_s;
       }},
      {"identifier of one character", [](Rig &t) { t.mac.plist[u"CFBundleIdentifier"_s] = u"a"_s; }},
      {"identifier with a leading point", [](Rig &t) { t.mac.plist[u"CFBundleIdentifier"_s] = u".quillon"_s; }},
      {"identifier with a leading hyphen", [](Rig &t) { t.mac.plist[u"CFBundleIdentifier"_s] = u"-quillon"_s; }},
      {"identifier with a slash", [](Rig &t) { t.mac.plist[u"CFBundleIdentifier"_s] = u"com/quillon"_s; }},
      {"no identifier", [](Rig &t) { t.mac.plist.remove(u"CFBundleIdentifier"_s); }},
      {"inside the stage root",
       [](Rig &t) {
         // This is where install puts new bundles, so an app running from there would be sitting
         // inside the installer's own work folder.
         const QString b = t.cache + u"/update-stage/swap-abc/new/Quillon.app"_s;
         touch(b + u"/Contents/MacOS/Quillon"_s);
         t.executable = b + u"/Contents/MacOS/Quillon"_s;
       }},
      {"df fails", [](Rig &t) { t.mac.dfExit = 1; }},
      {"df without a device", [](Rig &t) { t.mac.dfOutput = u"Filesystem\nmap auto_home 0 0 0 100% /\n"_s; }},
      {"mount fails", [](Rig &t) { t.mac.mountExit = 1; }},
      {"no mount line", [](Rig &t) { t.mac.mountOutput = u"/dev/disk1s1 on / (apfs, local)\n"_s; }},
      {"two mount lines", [](Rig &t) { t.mac.mountOutput += u"/dev/disk3s1 on /Volumes/Again (apfs, local)\n"_s; }},
      {"read-only volume",
       [](Rig &t) { t.mac.mountOutput = u"/dev/disk3s1 on / (apfs, local, read-only, journaled)\n"_s; }},
      {"mount line without options", [](Rig &t) { t.mac.mountOutput = u"/dev/disk3s1 on /\n"_s; }},
      {"hdiutil info fails", [](Rig &t) { t.mac.infoExit = 1; }},
      {"hdiutil info without images", [](Rig &t) { t.mac.infoOutput = u"<plist><dict/></plist>"_s; }},
      {"running from a disk image",
       [](Rig &t) {
         // The entry names the same device that df reports. The line break and tab between key and
         // string mean the white space there must not matter.
         t.mac.infoOutput =
             u"<plist><dict><key>images</key><array><dict><key>system-entities</key><array><dict>"
             u"<key>dev-entry</key>\n\t<string>/dev/disk3s1</string></dict></array></dict></array>"
             u"</dict></plist>"_s;
       }},
      {"the runner cannot start tools", [](Rig &t) { t.mac.throwOnAny = true; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    // Runs before installer() is first called, because home and executable are copied into the
    // options at that point.
    c.setUp(t);
    const UpdateTarget target = runUntilDone(t.installer().target());
    EXPECT_EQ(target, UpdateTarget::unsupportedTarget());
    EXPECT_FALSE(target.supported());
  }
}

TEST_F(InstallerTest, AnotherDeviceImageOrDeviceNameIsNoImage) {
  // dev-entry of another image, and a device whose name only begins like ours.
  mac.infoOutput =
      u"<plist><dict><key>images</key><array><dict><key>dev-entry</key><string>/dev/disk3s10</string>"
      u"</dict></array></dict></plist>"_s;
  EXPECT_TRUE(run(installer().target()).supported());
}

TEST_F(InstallerTest, UnsupportedInstallTellsWhetherTheChecksFailedOrRaised) {
  // A missing HOME is a check that simply says no, so the detail stays empty. A bundle that cannot
  // be resolved raises an error, and that one has a text.
  home = QString();
  EXPECT_EQ(failed(install()), (InstallFailed{u"unsupported"_s, QString()}));

  Rig t;
  QDir(t.bundle).removeRecursively();  // the bundle cannot be resolved
  EXPECT_EQ(failed(t.install()), (InstallFailed{u"unsupported"_s, u"无法确认当前 App 的安装位置"_s}));
}

// ---------------------------------------------------------------- install

TEST_F(InstallerTest, HappyInstallHandsOffAndQuits) {
  readyOnStart();
  installer().setTexts({u"   "_s});
  // The later text is the one that reaches the script, with its outer spaces kept, as the
  // --admin-prompt value below shows.
  installer().setTexts({u" “Quillon” needs your password. "_s});
  const InstallOutcome outcome = install();
  ASSERT_TRUE(std::holds_alternative<InstallHandedOff>(outcome)) << installOutcomeText(outcome).toStdString();
  EXPECT_EQ(quits, 1);
  // The hand-off stays set after a successful quit and is what refuses the next install, although
  // busy is already false.
  EXPECT_TRUE(installer().handedOff());
  EXPECT_FALSE(installer().busy());

  const QString stage = mac.stage;
  EXPECT_TRUE(stage.startsWith(cache + u"/update-stage/swap-")) << stage.toStdString();
  EXPECT_EQ(readText(stage + u"/swap.sh"_s), kScript);
  // Only the mount folder is gone after the detach. The new bundle and swap.sh must stay, since
  // the detached script still needs them.
  EXPECT_FALSE(QFileInfo::exists(stage + u"/mount"_s));
  EXPECT_TRUE(QFileInfo(stage + u"/new/Quillon.app"_s).isDir());

  const QString log = home + u"/Library/Logs/Quillon/update-swap.log"_s;
  // The verify run and the swap run get these same arguments in the same order; the swap adds the
  // old process id in front and the script's hash at the end.
  const QStringList shared{u"--target"_s,
                           bundle,
                           u"--stage"_s,
                           stage,
                           u"--expect-version"_s,
                           u"1.2.1"_s,
                           u"--log"_s,
                           log,
                           u"--admin-prompt"_s,
                           u" “Quillon” needs your password. "_s};
  // Tools that only look up the app, its disk or a process are left out. What remains fixes the
  // order: the image is detached before the copy is verified, and the script is started only after
  // that.
  QStringList order;
  for (const Call &c : mac.calls)
    if (c.program != u"/usr/libexec/PlistBuddy" && c.program != u"/bin/df" && c.program != u"/sbin/mount" &&
        c.program != u"/bin/ps")
      order.append(c.program + u' ' + c.args.value(0));
  EXPECT_EQ(order,
            (QStringList{u"/usr/bin/hdiutil info"_s, u"/bin/chmod 700"_s, u"/usr/bin/hdiutil attach"_s,
                         u"/usr/bin/ditto "_s + stage + u"/mount/Quillon.app"_s, u"/usr/bin/hdiutil detach"_s,
                         u"/bin/bash "_s + stage + u"/swap.sh"_s, u"detached /bin/bash "_s + stage + u"/swap.sh"_s}));
  // Index 0 is the info call made while checking the target, so the attach is at index 1.
  EXPECT_EQ(mac.callsTo(u"/usr/bin/hdiutil"_s).at(1).args,
            (QStringList{u"attach"_s, u"-nobrowse"_s, u"-readonly"_s, u"-noautoopen"_s, u"-mountpoint"_s,
                         stage + u"/mount"_s, image}));
  EXPECT_EQ(mac.callsTo(u"/usr/bin/ditto"_s).first().args,
            (QStringList{stage + u"/mount/Quillon.app"_s, stage + u"/new/Quillon.app"_s}));
  EXPECT_EQ(mac.callsTo(u"/bin/bash"_s).first().args, (QStringList{stage + u"/swap.sh"_s, u"verify"_s} + shared));
  // Computed here from the UTF-8 bytes, independently of the installer, and written as lower-case
  // hex.
  const QString sha =
      QString::fromLatin1(QCryptographicHash::hash(kScript.toUtf8(), QCryptographicHash::Sha256).toHex());
  const QStringList swapArgs = QStringList{stage + u"/swap.sh"_s, u"swap"_s, u"--pid"_s, u"5151"_s} + shared +
                               QStringList{u"--script-sha256"_s, sha};
  EXPECT_EQ(mac.callsTo(u"detached /bin/bash"_s).first().args, swapArgs);

  // The app is quitting: no second install in this process.
  EXPECT_EQ(failed(install()), (InstallFailed{u"launchFailed"_s, u"换包已经在进行"_s}));
}

TEST_F(InstallerTest, ALogNameThatIsNoFolderNameFallsBackToTheBundleName) {
  readyOnStart();
  // The slash would add a folder level to the log path. The expected path uses "Quillon", taken
  // from the bundle folder Quillon.app.
  mac.plist[u"CFBundleName"_s] = u"Quil/lon"_s;
  ASSERT_TRUE(std::holds_alternative<InstallHandedOff>(install()));
  const QStringList args = mac.callsTo(u"/bin/bash"_s).first().args;
  EXPECT_EQ(args.at(args.indexOf(u"--log"_s) + 1), home + u"/Library/Logs/Quillon/update-swap.log");
}

TEST_F(InstallerTest, AnInstallWhileOneRunsIsRefused) {
  mac.onStart = [](const QString &) {};  // never ready: the first install waits
  auto first = installer().install(package, quitOperation());
  // Lets the first install run up to its wait for the ready file, so that it is still under way
  // when the second one is tried.
  drainEvents();
  EXPECT_TRUE(installer().busy());
  EXPECT_EQ(failed(run(installer().install(package, quitOperation()))),
            (InstallFailed{u"launchFailed"_s, u"换包已经在进行"_s}));
  // The refusal must not disturb the first install: it goes on to its own time limit and then
  // clears busy.
  EXPECT_EQ(failed(run(std::move(first))).detail, u"换包脚本没有发出就绪信号");
  EXPECT_FALSE(installer().busy());
}

// None of these rows reaches the quit. Kind must match exactly, while the expected detail is only
// a prefix, so a row with empty tool output may end at the colon.
TEST_F(InstallerTest, FailuresBeforeTheScriptStarts) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> setUp;
    InstallFailed expected;
    // The stage is kept when no detach run worked or when ditto or verify ended with -1. In the
    // other rows it must be gone.
    bool stageKept;
    int detachRuns;
  };
  const QString readFailed = u"读取 dmg 失败：ditto went away"_s;
  const Case cases[] = {
      {"package path not absolute",
       [](Rig &t) { t.package.path = u"macos-1.2.1.dmg"_s; },
       {u"invalidPackage"_s, u"dmg 不在绝对路径上或不存在"_s},
       false,
       0},
      {"package missing",
       [](Rig &t) { QFile::remove(t.image); },
       {u"invalidPackage"_s, u"dmg 不在绝对路径上或不存在"_s},
       false,
       0},
      {"chmod fails", [](Rig &t) { t.mac.chmodExit = 1; }, {u"launchFailed"_s, u"无法保护暂存目录"_s}, false, 0},
      {"mount fails, detached after",
       [](Rig &t) {
         // The detach is still run after a failed attach. Here it works, so the stage can be
         // removed; the next row makes both detach runs fail and the stage stays.
         t.mac.attachExit = 1;
         t.mac.attachOutput = u"hdiutil: attach failed - image not recognized\n"_s;
       },
       {u"invalidPackage"_s, u"dmg 挂载失败：hdiutil: attach failed - image not recognized\n"_s},
       false,
       1},
      {"mount fails and both detach runs fail",
       [](Rig &t) {
         t.mac.attachExit = 1;
         t.mac.detachExits = {1};
       },
       {u"invalidPackage"_s, u"dmg 挂载失败："_s},
       true,
       2},
      {"two bundles",
       [](Rig &t) {
         // The upper-case ending must count as a bundle too, otherwise this image would seem to
         // hold exactly one.
         t.mac.imageEntries = {u"Quillon.app/"_s, u"Other.APP/"_s};
       },
       {u"invalidPackage"_s, u"dmg 根目录不是恰好一个真实 .app 目录"_s},
       false,
       1},
      {"a link named like a bundle",
       [](Rig &t) { t.mac.imageEntries = {u"Quillon.app@"_s}; },
       {u"invalidPackage"_s, u"dmg 根目录不是恰好一个真实 .app 目录"_s},
       false,
       1},
      {"a file named like a bundle",
       [](Rig &t) { t.mac.imageEntries = {u"Quillon.app"_s}; },
       {u"invalidPackage"_s, u"dmg 根目录不是恰好一个真实 .app 目录"_s},
       false,
       1},
      {"no bundle",
       [](Rig &t) {
         t.mac.imageEntries = {u"README.txt"_s, u"Applications@"_s};
       },
       {u"invalidPackage"_s, u"dmg 根目录不是恰好一个真实 .app 目录"_s},
       false,
       1},
      {"copy fails",
       [](Rig &t) {
         t.mac.dittoExit = 1;
         t.mac.dittoOutput = u"ditto: No space left on device\n"_s;
       },
       {u"invalidPackage"_s, u"复制 .app 失败：ditto: No space left on device\n"_s},
       false,
       1},
      {"copy killed at the limit",
       [](Rig &t) { t.mac.dittoExit = -1; },
       {u"invalidPackage"_s, u"复制 .app 失败："_s},
       true,
       1},
      {"copy cannot run", [](Rig &t) { t.mac.dittoThrows = true; }, {u"invalidPackage"_s, readFailed}, false, 1},
      {"image stays mounted",
       [](Rig &t) { t.mac.detachExits = {1}; },
       {u"invalidPackage"_s, u"dmg 卸载失败，已保留挂载目录"_s},
       true,
       2},
      {"image detached by force",
       [](Rig &t) {
         // The first detach fails and the second works, so the stage is removed and the copy error
         // is still the one reported.
         t.mac.detachExits = {1, 0};
         t.mac.dittoExit = 1;
         t.mac.dittoOutput = u"ditto says no"_s;
       },
       {u"invalidPackage"_s, u"复制 .app 失败：ditto says no"_s},
       false,
       2},
      {"verify says not newer",
       [](Rig &t) {
         // The exit code of the verify run picks the kind: 13 gives notNewer, 2 and -1 give
         // launchFailed, and 10, used in the test after this one, gives invalidPackage.
         t.mac.verifyExit = 13;
         t.mac.verifyOutput = u"✗ 构建号必须为数字段且严格增长(新 120 / 旧 120)\n"_s;
       },
       {u"notNewer"_s, u"校验退出码 13: ✗ 构建号必须为数字段且严格增长(新 120 / 旧 120)\n"_s},
       false,
       1},
      {"verify with a bad command line",
       [](Rig &t) {
         t.mac.verifyExit = 2;
         t.mac.verifyOutput = u"--stage 要给绝对路径:x\n"_s;
       },
       {u"launchFailed"_s, u"校验退出码 2: --stage 要给绝对路径:x\n"_s},
       false,
       1},
      {"verify killed", [](Rig &t) { t.mac.verifyExit = -1; }, {u"launchFailed"_s, u"校验退出码 -1: "_s}, true, 1},
      {"no process id", [](Rig &t) { t.mac.startPid = 0; }, {u"launchFailed"_s, u"换包进程号无效"_s}, false, 1},
      {"script cannot start",
       [](Rig &t) { t.mac.startThrows = true; },
       {u"launchFailed"_s, u"安装准备或退出失败：cannot start /bin/bash"_s},
       false,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.setUp(t);
    const InstallFailed f = failed(t.install());
    EXPECT_EQ(f.kind, c.expected.kind);
    EXPECT_TRUE(f.detail.startsWith(c.expected.detail)) << f.detail.toStdString();
    EXPECT_EQ(t.stages().size(), c.stageKept ? 1 : 0) << t.stages().join(u' ').toStdString();
    int detachRuns = 0;
    // The comparison adds 1 for a detach and 0 for the info and attach calls, which use the same
    // program.
    for (const Call &call : t.mac.callsTo(u"/usr/bin/hdiutil"_s)) detachRuns += call.args.value(0) == u"detach";
    EXPECT_EQ(detachRuns, c.detachRuns);
    EXPECT_EQ(t.quits, 0);
    EXPECT_FALSE(t.installer().busy());
    EXPECT_FALSE(t.installer().handedOff());
  }
}

TEST_F(InstallerTest, LongToolOutputKeepsItsTail) {
  mac.verifyExit = 10;
  // The output has 5017 characters: 5000 letters and a message of 17. The last 4096 are kept, so
  // 921 letters go and the message survives; the text with the exit code is not counted in the
  // limit.
  mac.verifyOutput = QString(5000, u'a') + u"✗ 新包没有 Info.plist"_s;
  const InstallFailed f = failed(install());
  EXPECT_EQ(f.kind, u"invalidPackage");
  EXPECT_EQ(f.detail, u"校验退出码 10: " + mac.verifyOutput.right(4096));
}

TEST_F(InstallerTest, TheHandOffAndItsFailures) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> setUp;
    InstallFailed expected;
    bool termSent;
    bool stageKept;
    // Exact virtual time. A script already gone costs nothing; after TERM the stop is noticed at
    // 50ms, or given up at 3s. The foreign ready file first uses up the whole 180s wait.
    Millis took;
  };
  const Case cases[] = {
      {"the script fails its second check",
       [](Rig &t) {
         // The number in the failed file is read like a verify exit code, so 13 becomes notNewer
         // here too. Text that is no number gives launchFailed and "null".
         t.mac.onStart = [](const QString &stage) { touch(stage + u"/failed"_s, "13\n"); };
         t.mac.ps = FakeMac::Ps::stopped;
       },
       {u"notNewer"_s, u"换包脚本再次校验失败：13"_s},
       false,
       false,
       0ms},
      {"a failed file without a number",
       [](Rig &t) {
         t.mac.onStart = [](const QString &stage) { touch(stage + u"/failed"_s, "oops"); };
         t.mac.ps = FakeMac::Ps::stopped;
       },
       {u"launchFailed"_s, u"换包脚本再次校验失败：null"_s},
       false,
       false,
       0ms},
      {"the script ends before ready",
       [](Rig &t) {
         t.mac.onStart = [](const QString &) {};
         t.mac.ps = FakeMac::Ps::stopped;
       },
       {u"launchFailed"_s, u"换包脚本在就绪前已经退出"_s},
       false,
       false,
       0ms},
      {"the id belongs to another program",
       [](Rig &t) {
         t.mac.onStart = [](const QString &) {};
         // The id is alive but runs another command, so the script counts as ended and no TERM may
         // be sent: it would hit a stranger's process.
         t.mac.ps = FakeMac::Ps::other;
       },
       {u"launchFailed"_s, u"换包脚本在就绪前已经退出"_s},
       false,
       false,
       0ms},
      {"the script's state cannot be read",
       [](Rig &t) {
         t.mac.onStart = [](const QString &) {};
         // Neither alive nor ended can be proved, so no signal is sent and the stage is kept.
         t.mac.ps = FakeMac::Ps::unknown;
       },
       {u"launchFailed"_s, u"无法确认换包脚本仍在运行"_s},
       false,
       true,
       0ms},
      {"a ready file of another process",
       [](Rig &t) { t.mac.onStart = [](const QString &stage) { touch(stage + u"/ready"_s, "999\n"); }; },
       {u"launchFailed"_s, u"换包脚本没有发出就绪信号"_s},
       true,
       false,
       180s + 50ms},
      {"the quit fails",
       [](Rig &t) {
         // The quit is only called once the script is ready, so the script is waiting when the
         // quit throws and has to be stopped again.
         t.readyOnStart();
         t.quitFails = true;
       },
       {u"launchFailed"_s, u"安装准备或退出失败：MissingPluginException"_s},
       true,
       false,
       50ms},
      {"the script ignores TERM",
       [](Rig &t) {
         t.readyOnStart();
         t.quitFails = true;
         t.mac.termStops = false;
       },
       {u"launchFailed"_s, u"安装准备或退出失败：MissingPluginException"_s},
       true,
       true,
       3s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    c.setUp(t);
    // The clock belongs to the test and not to the Rig, so time from earlier cases is still in it
    // and only the difference counts.
    const Millis start = clock.elapsed();
    const InstallFailed f = failed(t.install());
    // The whole value is compared here, detail included, not just its beginning.
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(clock.elapsed() - start, c.took);
    EXPECT_EQ(!t.mac.signals_.isEmpty(), c.termSent);
    if (c.termSent) {
      EXPECT_EQ(t.mac.signals_.first(), std::make_pair(kScriptPid, int(SIGTERM)));
    }
    EXPECT_EQ(t.stages().size(), c.stageKept ? 1 : 0);
    if (c.stageKept) {
      // A kept stage must carry the cancelled file, the mark left for a script that could not be
      // confirmed as stopped.
      EXPECT_TRUE(QFileInfo::exists(t.mac.stage + u"/cancelled"_s));
    }
    EXPECT_FALSE(t.installer().handedOff());
    EXPECT_FALSE(t.installer().busy());
  }
}

TEST_F(InstallerTest, ASwapThatCanNeitherBeCalledOffNorStoppedBlocksFurtherInstalls) {
  readyOnStart();
  quitFails = true;
  mac.termStops = false;
  // A copy of the function is needed because onStart is replaced on the next line; calling
  // mac.onStart from inside the new one would call itself without end.
  const auto ready = mac.onStart;
  mac.onStart = [ready](const QString &stage) {
    ready(stage);
    QDir().mkpath(stage + u"/cancelled/held"_s);  // the cancel file cannot be written over this
  };
  EXPECT_EQ(failed(install()), (InstallFailed{u"launchFailed"_s, u"无法确认换包已取消，暂不能再次安装"_s}));
  // The install failed, yet the hand-off stays set, because the old swap may still go ahead. That
  // is what refuses the next install.
  EXPECT_TRUE(installer().handedOff());
  EXPECT_EQ(stages().size(), 1);
  EXPECT_EQ(failed(install()), (InstallFailed{u"launchFailed"_s, u"换包已经在进行"_s}));
  // Still 1 after two installs: the refused one did not get as far as quitting.
  EXPECT_EQ(quits, 1);
}

// ---------------------------------------------------------------- the last swap's result

TEST_F(InstallerTest, TakeLastFailureTable) {
  // The result file holds whole seconds, the clock gives milliseconds. The row aged exactly 86400
  // seconds is accepted only because virtual time stands still meanwhile.
  const qint64 now = clock.wallMs() / 1000;
  const QString result = home + u"/Library/Logs/Quillon/update-swap.result"_s;
  // The content is an exit code, a time in seconds and a version, split by any run of white space.
  // A fourth field, a code that is no number or a version like 1.2.x gives no failure, and so does
  // code 0.
  struct Case {
    QString content;
    std::optional<InstallFailed> expected;
  };
  // Ten minutes old, well inside the one-day limit. An age of 86400 seconds still counts, 86401
  // does not, and a time in the future is turned down as well.
  const QString t10 = QString::number(now - 600);
  const Case cases[] = {
      {u"20 "_s + t10 + u" 1.2.3\n"_s,
       InstallFailed{u"launchFailed"_s,
                     u"目标版本 1.2.3，结果时间 "_s + t10 + u"，退出码 20：旧版没有退出或再次打开，换包已停止"_s}},
      {u"22\t"_s + t10 + u"   1.2.3"_s,
       InstallFailed{u"launchFailed"_s,
                     u"目标版本 1.2.3，结果时间 "_s + t10 + u"，退出码 22：用户取消了管理员密码框，未完成更新"_s}},
      {u"13 "_s + t10 + u" 2.0"_s,
       InstallFailed{u"notNewer"_s, u"目标版本 2.0，结果时间 "_s + t10 + u"，退出码 13：上次换包脚本未完成更新"_s}},
      {u"24 "_s + QString::number(now - 86400) + u" 1.2.3"_s,
       InstallFailed{u"launchFailed"_s,
                     u"目标版本 1.2.3，结果时间 "_s + QString::number(now - 86400) +
                         u"，退出码 24：换包或回滚失败，旧包备份已保留；恢复经过与位置见换包日志"_s}},
      {u"20 "_s + QString::number(now - 86401) + u" 1.2.3"_s, std::nullopt},
      {u"20 "_s + QString::number(now + 5) + u" 1.2.3"_s, std::nullopt},
      {u"0 "_s + t10 + u" 1.2.3"_s, std::nullopt},
      {u"20 "_s + t10 + u" 1.2.3 extra"_s, std::nullopt},
      {u"20 "_s + t10 + u" 1.2.x"_s, std::nullopt},
      {u"x "_s + t10 + u" 1.2.3"_s, std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content.toStdString());
    touch(result, c.content.toUtf8());
    EXPECT_EQ(run(installer().takeLastFailure()), c.expected);
    // The file is removed even when its content is turned down, so a result is reported once at
    // most and bad content is not read again.
    EXPECT_FALSE(QFileInfo::exists(result));
  }
  EXPECT_EQ(run(installer().takeLastFailure()), std::nullopt);  // no file

  Rig t;
  const QString elsewhere = t.home + u"/Library/Logs/Quillon/update-swap.result"_s;
  // Time 1 is far too old to be reported anyway, so the empty answer alone proves little. The file
  // still being there shows that nothing was read and removed without a HOME.
  touch(elsewhere, "20 1 1.2.3");
  // Cleared only after the path above was built from it, and before installer() copies it into the
  // options.
  t.home = QString();
  EXPECT_EQ(runUntilDone(t.installer().takeLastFailure()), std::nullopt);
  EXPECT_TRUE(QFileInfo::exists(elsewhere));
}

}  // namespace
