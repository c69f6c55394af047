/*
 * Replaces the running macOS app bundle with the one inside a downloaded dmg. An install first
 * checks that this copy can be replaced, then mounts the image, copies the bundle into a private
 * stage folder, detaches the image, runs the swap script in verify mode and starts it again
 * detached in swap mode. Once the script reports ready, the app is asked to quit. If that hand-off
 * fails, the swap is called off through a cancel file and SIGTERM. A later start reads the
 * script's result file to report how the last swap failed. The busy and handedOff flags in the
 * shared state keep two swaps from overlapping.
 */
#include "update/macos_update_installer.h"

#include "core/async.h"
#if __has_include("update/mac_swap_script.h")
#include "update/mac_swap_script.h"
#else
#include <string_view>
namespace quillon {
inline constexpr std::string_view kMacSwapScript = "TEMPORARY";
}
#endif
#include "update/update_fs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>

#include <signal.h>

namespace quillon {

namespace {

// Absolute paths, so the tools found do not depend on the PATH the app was started with.
const QString kPlistBuddy = QStringLiteral("/usr/libexec/PlistBuddy");
const QString kDf = QStringLiteral("/bin/df");
const QString kMount = QStringLiteral("/sbin/mount");
const QString kHdiutil = QStringLiteral("/usr/bin/hdiutil");
const QString kDitto = QStringLiteral("/usr/bin/ditto");
const QString kChmod = QStringLiteral("/bin/chmod");
const QString kBash = QStringLiteral("/bin/bash");
const QString kPs = QStringLiteral("/bin/ps");

const char16_t kDefaultPrompt[] = u"需要管理员权限来完成更新。";
// One day; lastFailure drops a swap result older than this.
constexpr qint64 kResultMaxAgeSecs = 86400;

// A failure of one install step, with the kind and detail the user's dialog gets.
struct InstallError {
  // The struct does not derive from std::exception, so handlers for that type let it pass. Code
  // that must treat it differently catches it by name or with a catch-all.
  QString kind;
  QString detail;
};

// Keeps the end of the output, at most 4096 UTF-16 units, since tools tend to print the decisive
// error last.
QString tail(const QString &text) { return text.size() <= 4096 ? text : text.right(4096); }

// Rethrows the stored exception because its type can only be examined inside a handler. Anything
// outside std::exception gets a fixed text.
QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

// Codes 20 to 24 all become launchFailed in kindOfExitCode, so this text is what tells them apart
// for the user. Other codes, 10 to 14 included, get the general sentence.
QString resultText(int code) {
  switch (code) {
    case 20: return QStringLiteral("旧版没有退出或再次打开，换包已停止");
    case 21: return QStringLiteral("换包失败，可能是旧版被再次打开；恢复经过见换包日志");
    case 22: return QStringLiteral("用户取消了管理员密码框，未完成更新");
    case 23: return QStringLiteral("新版未能持续运行，已回滚并尝试重开旧版");
    case 24: return QStringLiteral("换包或回滚失败，旧包备份已保留；恢复经过与位置见换包日志");
    default: return QStringLiteral("上次换包脚本未完成更新");
  }
}

// The pattern demands a bare decimal number and toLongLong then checks the range: "+7" gives 7,
// "12abc" and "" give nothing, and 9223372036854775808 matches the pattern but overflows, so it
// gives nothing too.
std::optional<qint64> parseInteger(const QString &text) {
  static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
  if (!integer.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 value = text.toLongLong(&ok);
  return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Throws when the path does not exist, so callers that accept a missing path must test for it
// first. With a null buffer realpath allocates the result, which has to be freed here.
QString realPath(const QString &path) {
  char *resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (resolved == nullptr) throw updatefs::FsError(QStringLiteral("realpath"), path, errno);
  const QString out = QFile::decodeName(resolved);
  std::free(resolved);
  return out;
}

// mkdtemp replaces the six X characters inside the byte array, so the array holds the real name
// afterwards. It creates only the last folder; root must already exist.
QString makeTempDir(const QString &root, const QString &prefix) {
  QByteArray pattern = QFile::encodeName(root + u'/' + prefix + QStringLiteral("XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr) throw updatefs::FsError(QStringLiteral("mkdtemp"), root, errno);
  return QFile::decodeName(pattern);
}

}  // namespace

QString installOutcomeText(const InstallOutcome &outcome) {
  return std::visit([](const auto &o) { return o.text(); }, outcome);
}

// Held by shared_ptr: the public coroutines keep their own copy, so this state outlives the
// installer object while one of them is suspended.
struct MacosUpdateInstaller::Impl {
  Options o;
  bool busy = false;
  // Stays set after a successful hand-off, and also when a failed one could not be called off;
  // install refuses to start while it is set.
  bool handedOff = false;
  QString prompt = QString::fromUtf16(kDefaultPrompt);

  struct Location {
    QString app;    // the bundle, links resolved
    QString cache;  // HOME/Library/Caches/<bundle id>
    QString log;    // the swap script's log
  };

  // What a failed install leaves behind.
  struct Keep {
    // Set when a detach could not be confirmed. Deleting the stage tree would then reach into the
    // mounted image.
    bool mayBeMounted = false;
    bool scriptMayRun = false;
    // Set when ditto or the verify run returns -1. The stage is then left alone in case something
    // still works in it.
    bool toolKilled = false;
    bool any() const { return mayBeMounted || scriptMayRun || toolKilled; }
  };

  // Unknown is kept apart from stopped because a script that merely could not be inspected must
  // not be treated as gone.
  enum class ScriptState { running, stopped, unknown };

  // Has to hold before logPath or location dereference o.home; an unset or relative home fails.
  bool homeUsable() const { return o.home && o.home->startsWith(u'/'); }

  // Gives nothing when PlistBuddy fails, for example on a missing key, and may give an empty
  // string for an empty value.
  QCoro::Task<std::optional<QString>> plist(QString bundle, QString key) {
    const QStringList args{QStringLiteral("-c"), QStringLiteral("Print :") + key,
                           bundle + QStringLiteral("/Contents/Info.plist")};
    const ToolRun r = co_await o.runTool(kPlistBuddy, args, o.toolLimit);
    if (r.exitCode != 0) co_return std::nullopt;
    co_return r.output.trimmed();
  }

  // The bundle name becomes a folder name, so values that would change the path or break a line
  // are refused: empty, ".", "..", or containing a slash, NUL, CR or LF. The fallback is the
  // bundle's file name, so "/Applications/Foo.app" logs under "Foo".
  QCoro::Task<QString> logPath(QString bundle) {
    const std::optional<QString> bundleName = co_await plist(bundle, QStringLiteral("CFBundleName"));
    QString name;
    if (bundleName && !bundleName->isEmpty() && *bundleName != u"." && *bundleName != u".." &&
        !bundleName->contains(u'/') && !bundleName->contains(QChar(0)) && !bundleName->contains(u'\r') &&
        !bundleName->contains(u'\n')) {
      name = *bundleName;
    } else {
      name = bundle.mid(bundle.lastIndexOf(u'/') + 1);
      // Cuts ".app"; both callers pass a path with that ending.
      name.chop(4);
    }
    co_return *o.home + QStringLiteral("/Library/Logs/") + name + QStringLiteral("/update-swap.log");
  }

  // Nothing when this copy cannot replace itself; throws when that cannot be told.
  QCoro::Task<std::optional<Location>> location() {
    if (!homeUsable()) co_return std::nullopt;
    const std::optional<QString> bundle = appBundleOf(o.executablePath);
    if (!bundle) co_return std::nullopt;
    // Gatekeeper may run a quarantined app from a randomized read-only path. Replacing that copy
    // would not touch the one the user installed. The test is repeated after links are resolved.
    static const QString translocated = QStringLiteral("/AppTranslocation/");
    if (bundle->contains(translocated)) co_return std::nullopt;
    const QString app = realPath(*bundle);
    // A link named like a bundle can lead to a folder with another name, and logPath relies on the
    // ending.
    if (app.contains(translocated) || !app.endsWith(QStringLiteral(".app"))) co_return std::nullopt;
    const std::optional<QString> id = co_await plist(app, QStringLiteral("CFBundleIdentifier"));
    // The identifier becomes a folder name under Caches. Without slashes and with a letter or
    // digit first, it cannot climb out of that folder.
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.-]+$"));
    if (!id || !idPattern.match(*id).hasMatch()) co_return std::nullopt;
    const QString cache = *o.home + QStringLiteral("/Library/Caches/") + *id;
    const QString stageRoot = cache + QStringLiteral("/update-stage");
    // An app running from inside the stage folder must not be its own swap target. The existence
    // test comes first because realPath throws on a missing folder, and the added slash keeps a
    // sibling such as "update-stage2" from matching.
    if (QFileInfo::exists(stageRoot) && app.startsWith(realPath(stageRoot) + u'/')) co_return std::nullopt;
    if (!co_await replaceableVolume(app)) co_return std::nullopt;
    const QString log = co_await logPath(app);
    co_return Location{app, cache, log};
  }

  // Finds the device holding the app with df, then refuses it if mount lists it as read-only or
  // hdiutil lists it as part of an attached disk image. Output that cannot be interpreted counts
  // as not replaceable.
  QCoro::Task<bool> replaceableVolume(QString app) {
    // -P selects the POSIX layout, which puts the device at the start of the line.
    const QStringList dfArgs{QStringLiteral("-P"), app};
    const ToolRun df = co_await o.runTool(kDf, dfArgs, o.toolLimit);
    if (df.exitCode != 0) co_return false;
    static const QRegularExpression devicePattern(QStringLiteral("^(/dev/\\S+)\\s"));
    QString device;
    // The header line does not begin with /dev/, so it is skipped. A line starting "/dev/disk3s5
    // 9713" yields "/dev/disk3s5"; a network share yields no device and is refused below.
    for (const QString &line : df.output.split(u'\n')) {
      const QRegularExpressionMatch m = devicePattern.match(line);
      if (m.hasMatch()) {
        device = m.captured(1);
        break;
      }
    }
    if (device.isEmpty()) co_return false;

    const ToolRun mount = co_await o.runTool(kMount, QStringList(), o.toolLimit);
    if (mount.exitCode != 0) co_return false;
    QStringList lines;
    // The " on " after the device keeps /dev/disk3s1 from also matching /dev/disk3s1s1. Anything
    // but exactly one match is refused as ambiguous.
    for (const QString &line : mount.output.split(u'\n'))
      if (line.startsWith(device + QStringLiteral(" on "))) lines.append(line);
    if (lines.size() != 1) co_return false;
    // The options are the last parenthesised group on the line, as in "(apfs, local, read-only)".
    // Splitting at commas leaves leading blanks, hence the trim below.
    static const QRegularExpression optionsPattern(QStringLiteral("\\(([^()]*)\\)$"));
    const QRegularExpressionMatch options = optionsPattern.match(lines.first());
    if (!options.hasMatch()) co_return false;
    for (const QString &option : options.captured(1).split(u','))
      if (option.trimmed() == u"read-only") co_return false;

    const QStringList infoArgs{QStringLiteral("info"), QStringLiteral("-plist")};
    const ToolRun info = co_await o.runTool(kHdiutil, infoArgs, o.toolLimit);
    // The images key shows that the output really is the image list; without it, finding no match
    // for the device would prove nothing.
    if (info.exitCode != 0 || !info.output.contains(QStringLiteral("<key>images</key>"))) co_return false;
    // The device is escaped and closed by the end tag, so /dev/disk4s1 does not match an entry for
    // /dev/disk4s10.
    const QRegularExpression onImage(QStringLiteral("<key>dev-entry</key>\\s*<string>") +
                                     QRegularExpression::escape(device) + QStringLiteral("</string>"));
    co_return !onImage.match(info.output).hasMatch();
  }

  // ---- install

  QCoro::Task<bool> detach(QString mountPoint) {
    // Tries a normal detach, then a forced one. An exception in the first attempt does not prevent
    // the second.
    const QList<QStringList> runs{{QStringLiteral("detach"), mountPoint},
                                  {QStringLiteral("detach"), QStringLiteral("-force"), mountPoint}};
    for (const QStringList &args : runs) {
      try {
        if ((co_await o.runTool(kHdiutil, args, o.toolLimit)).exitCode == 0) co_return true;
      } catch (const std::exception &) {
      }
    }
    co_return false;
  }

  // Mounts the image, finds its one real bundle and copies it into S/new.
  QCoro::Task<> copyOut(QString image, QString stage, Keep &keep) {
    // Leaves the image mounted on success and on failure; steps detaches it in both cases.
    const QString mountPoint = stage + QStringLiteral("/mount");
    // The fixed mount point is what lets detach name the volume later without parsing attach
    // output; -nobrowse keeps it out of the Finder.
    const QStringList attachArgs{QStringLiteral("attach"),
                                 QStringLiteral("-nobrowse"),
                                 QStringLiteral("-readonly"),
                                 QStringLiteral("-noautoopen"),
                                 QStringLiteral("-mountpoint"),
                                 mountPoint,
                                 image};
    const ToolRun attach = co_await o.runTool(kHdiutil, attachArgs, o.toolLimit);
    if (attach.exitCode != 0)
      throw InstallError{QStringLiteral("invalidPackage"), QStringLiteral("dmg 挂载失败：") + tail(attach.output)};
    // Hidden and system entries are listed too, so a concealed second bundle still breaks the
    // exactly-one rule below.
    const QFileInfoList entries =
        QDir(mountPoint).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QList<QFileInfo> bundles;
    for (const QFileInfo &entry : entries)
      if (entry.fileName().toLower().endsWith(QStringLiteral(".app"))) bundles.append(entry);
    // A link named like a bundle must not lead the copy out of the image.
    if (bundles.size() != 1 || bundles.first().isSymLink() || !bundles.first().isDir())
      throw InstallError{QStringLiteral("invalidPackage"), QStringLiteral("dmg 根目录不是恰好一个真实 .app 目录")};
    const QFileInfo bundle = bundles.first();
    const QStringList dittoArgs{bundle.filePath(), stage + QStringLiteral("/new/") + bundle.fileName()};
    const ToolRun copy = co_await o.runTool(kDitto, dittoArgs, o.toolLimit);
    if (copy.exitCode == -1) keep.toolKilled = true;
    if (copy.exitCode != 0)
      throw InstallError{QStringLiteral("invalidPackage"), QStringLiteral("复制 .app 失败：") + tail(copy.output)};
  }

  // Judges the process by its command line, not just its id. Any exception from ps becomes
  // unknown.
  QCoro::Task<ScriptState> scriptState(QString stage, qint64 pid) {
    try {
      // -ww stops ps from cutting long command lines, and "command=" suppresses the header, so the
      // output can be compared from its start.
      const QStringList psArgs{QStringLiteral("-ww"), QStringLiteral("-p"), QString::number(pid), QStringLiteral("-o"),
                               QStringLiteral("command=")};
      const ToolRun r = co_await o.runTool(kPs, psArgs, Millis(2000));
      // ps exits with 1 and prints nothing when no process has the id.
      if (r.exitCode == 1 && r.output.trimmed().isEmpty()) co_return ScriptState::stopped;
      if (r.exitCode != 0) co_return ScriptState::unknown;
      qsizetype start = 0;
      while (start < r.output.size() && r.output.at(start).isSpace()) ++start;
      // Must mirror the start of swapArgs in steps: same shell, script path and argument order. If
      // they drift apart, a live script is taken for stopped. The final blank keeps pid 12 from
      // matching 123.
      const QString prefix =
          kBash + u' ' + stage + QStringLiteral("/swap.sh swap --pid ") + QString::number(o.ownPid) + u' ';
      // Another process may have the id by now.
      co_return QStringView(r.output).mid(start).startsWith(prefix) ? ScriptState::running : ScriptState::stopped;
    } catch (const std::exception &) {
      co_return ScriptState::unknown;
    }
  }

  // Returns true only when the script is known to be gone. If its state is unknown at the outset,
  // no signal is sent, since the id could belong to another process.
  QCoro::Task<bool> stopScript(QString stage, qint64 pid) {
    ScriptState state = co_await scriptState(stage, pid);
    if (state != ScriptState::running) co_return state == ScriptState::stopped;
    try {
      o.sendSignal(pid, SIGTERM);
    } catch (const std::exception &) {
      co_return false;
    }
    Clock &clock = Clock::current();
    const qint64 signalledAt = clock.monotonicMs();
    for (;;) {
      co_await sleepFor(o.poll);
      state = co_await scriptState(stage, pid);
      if (state != ScriptState::running) co_return state == ScriptState::stopped;
      // Checked after the state, so the script is looked at least once after the signal. There is
      // no escalation to SIGKILL.
      if (clock.monotonicMs() - signalledAt >= o.stopWait.count()) co_return false;
    }
  }

  // The file holds an exit code in the verify numbering: "12" raises signatureMismatch. Code 0, an
  // unlisted code or unreadable content raises launchFailed. Without the file nothing happens.
  static void checkFailure(const QString &stage) {
    const QString failedPath = stage + QStringLiteral("/failed");
    if (!QFileInfo::exists(failedPath)) return;
    const std::optional<QByteArray> bytes = updatefs::readSmallFile(failedPath);
    const std::optional<qint64> code =
        bytes ? parseInteger(QString::fromUtf8(*bytes).trimmed()) : std::optional<qint64>();
    QString kind = code ? kindOfExitCode(static_cast<int>(*code)) : QString();
    if (kind.isEmpty()) kind = QStringLiteral("launchFailed");
    throw InstallError{
        kind, QStringLiteral("换包脚本再次校验失败：") + (code ? QString::number(*code) : QStringLiteral("null"))};
  }

  // Each round looks for a reported failure first, then for the live process, then for the ready
  // file, so a ready mark counts only while the script runs.
  QCoro::Task<> waitUntilReady(QString stage, qint64 pid) {
    Clock &clock = Clock::current();
    const qint64 started = clock.monotonicMs();
    const QString readyPath = stage + QStringLiteral("/ready");
    ScriptState state = ScriptState::running;
    for (;;) {
      checkFailure(stage);
      state = co_await scriptState(stage, pid);
      if (state != ScriptState::running) break;
      // The content must be this script's pid, which also rules out a file that is still empty.
      if (const auto ready = updatefs::readSmallFile(readyPath);
          ready && QString::fromUtf8(*ready).trimmed() == QString::number(pid))
        co_return;
      if (clock.monotonicMs() - started >= o.readyWait.count())
        throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("换包脚本没有发出就绪信号")};
      co_await sleepFor(o.poll);
    }
    if (state == ScriptState::stopped) {
      // The script may have written its failure after the check at the top of the round and then
      // exited; looking again reports the real cause.
      checkFailure(stage);
      throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("换包脚本在就绪前已经退出")};
    }
    throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("无法确认换包脚本仍在运行")};
  }

  // The steps up to the hand-off; throws InstallError or any other error.
  QCoro::Task<> steps(VerifiedPackage package, Quit quit, QString &stage, Keep &keep) {
    std::optional<Location> found;
    bool unknown = false;
    try {
      found = co_await location();
    } catch (const std::exception &) {
      unknown = true;
    }
    // An exception means the location could not be determined, an empty result that this copy
    // cannot be replaced. Both are unsupported, but only the first carries a detail.
    if (unknown) throw InstallError{QStringLiteral("unsupported"), QStringLiteral("无法确认当前 App 的安装位置")};
    if (!found) throw InstallError{QStringLiteral("unsupported"), QString()};
    const Location where = *found;

    if (!package.path.startsWith(u'/') || !QFileInfo::exists(package.path))
      throw InstallError{QStringLiteral("invalidPackage"), QStringLiteral("dmg 不在绝对路径上或不存在")};

    const QString stageRoot = where.cache + QStringLiteral("/update-stage");
    updatefs::makePath(stageRoot);
    // Written to the caller's variable at once, so runInstall can delete the folder whichever
    // later step throws.
    stage = makeTempDir(stageRoot, QStringLiteral("swap-"));
    const QStringList chmodArgs{QStringLiteral("700"), stage};
    if ((co_await o.runTool(kChmod, chmodArgs, o.toolLimit)).exitCode != 0)
      throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("无法保护暂存目录")};
    const QString mountPoint = stage + QStringLiteral("/mount");
    updatefs::makePath(mountPoint);
    updatefs::makePath(stage + QStringLiteral("/new"));

    // The error is stored because co_await is not allowed inside a handler, and the image has to
    // be detached before the error goes on.
    std::exception_ptr readError;
    try {
      co_await copyOut(package.path, stage, keep);
    } catch (...) {
      readError = std::current_exception();
    }
    if (readError) {
      bool detached = false;
      try {
        detached = co_await detach(mountPoint);
      } catch (const std::exception &) {
      }
      // Applies even if attach itself failed, since a partial mount cannot be ruled out.
      if (!detached) keep.mayBeMounted = true;
      try {
        // Errors that already carry a kind pass unchanged; other standard exceptions become
        // invalidPackage.
        std::rethrow_exception(readError);
      } catch (const InstallError &) {
        throw;
      } catch (const std::exception &e) {
        throw InstallError{QStringLiteral("invalidPackage"),
                           QStringLiteral("读取 dmg 失败：") + QString::fromUtf8(e.what())};
      }
    }
    if (!co_await detach(mountPoint)) {
      keep.mayBeMounted = true;
      throw InstallError{QStringLiteral("invalidPackage"), QStringLiteral("dmg 卸载失败，已保留挂载目录")};
    }
    // rmdir succeeds only on an empty folder, so this also confirms that nothing is left at the
    // mount point.
    if (::rmdir(QFile::encodeName(mountPoint).constData()) != 0)
      throw updatefs::FsError(QStringLiteral("rmdir"), mountPoint, errno);

    const QString scriptPath = stage + QStringLiteral("/swap.sh");
    const QByteArray script = o.script.toUtf8();
    updatefs::writeFileAtomic(scriptPath, script);
    // Hashes the same bytes that were just written, not a second read of the file.
    const QString scriptSha = QString::fromLatin1(QCryptographicHash::hash(script, QCryptographicHash::Sha256).toHex());

    // Given to both runs, so the swap works on the same target, stage and version that verify
    // accepted.
    const QStringList shared{QStringLiteral("--target"),         where.app,       QStringLiteral("--stage"), stage,
                             QStringLiteral("--expect-version"), package.version, QStringLiteral("--log"),   where.log,
                             QStringLiteral("--admin-prompt"),   prompt};
    const QStringList verifyArgs = QStringList{scriptPath, QStringLiteral("verify")} + shared;
    const ToolRun verify = co_await o.runTool(kBash, verifyArgs, o.toolLimit);
    if (verify.exitCode == -1) keep.toolKilled = true;
    if (verify.exitCode != 0) {
      // For example 13 becomes notNewer, while -1 and unlisted codes become launchFailed.
      QString kind = kindOfExitCode(verify.exitCode);
      throw InstallError{kind, QStringLiteral("校验退出码 ") + QString::number(verify.exitCode) + QStringLiteral(": ") +
                                   tail(verify.output)};
    }

    // The script runs its administrator step only from a copy with this digest.
    const QStringList swapArgs =
        QStringList{scriptPath, QStringLiteral("swap"), QStringLiteral("--pid"), QString::number(o.ownPid)} + shared +
        QStringList{QStringLiteral("--script-sha256"), scriptSha};
    const qint64 pid = o.startDetached(kBash, swapArgs);
    if (pid <= 0) throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("换包进程号无效")};

    std::exception_ptr handOffError;
    try {
      co_await waitUntilReady(stage, pid);
      // Set before quit is awaited, so code running during the shutdown already sees the hand-off.
      handedOff = true;
      co_await quit();
      co_return;
    } catch (...) {
      // Catches cancellation too, so a swap that was already started is called off before the
      // error travels on.
      handOffError = std::current_exception();
    }

    // Call the swap off: the script honours the cancel file until it moves anything.
    handedOff = false;
    bool cancelWritten = false;
    try {
      // The file is empty; its presence is the message. It is written before the signal so that
      // the script can see it even if stopping fails.
      updatefs::writeFileAtomic(stage + QStringLiteral("/cancelled"), QByteArray());
      cancelWritten = true;
    } catch (const updatefs::FsError &) {
    }
    const bool stopped = co_await stopScript(stage, pid);
    if (!stopped) keep.scriptMayRun = true;
    // One of the two is enough to report the original error. If only the file was written,
    // scriptMayRun still preserves the stage the script may be using.
    if (cancelWritten || stopped) std::rethrow_exception(handOffError);
    // Neither told nor stopped: a second swap must not start beside this one.
    handedOff = true;
    throw InstallError{QStringLiteral("launchFailed"), QStringLiteral("无法确认换包已取消，暂不能再次安装")};
  }

  // Turns what steps throws into an InstallFailed result; only Cancelled passes through, and in
  // that case the stage folder is not removed here.
  QCoro::Task<InstallOutcome> runInstall(VerifiedPackage package, Quit quit) {
    // Stage and keep live here, outside steps, because the cleanup needs them after steps has
    // thrown.
    QString stage;
    Keep keep;
    std::exception_ptr error;
    try {
      co_await steps(std::move(package), std::move(quit), stage, keep);
      co_return InstallHandedOff{};
    } catch (const Cancelled &) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    InstallFailed failed;
    try {
      std::rethrow_exception(error);
    } catch (const InstallError &e) {
      failed = InstallFailed{e.kind, e.detail};
    } catch (...) {
      failed = InstallFailed{QStringLiteral("launchFailed"),
                             QStringLiteral("安装准备或退出失败：") + describe(std::current_exception())};
    }
    // An empty stage means the failure came before the folder existed. A failed removal is ignored
    // so that the install error is still reported.
    if (!stage.isEmpty() && !keep.any()) {
      try {
        updatefs::removeTree(stage);
      } catch (const updatefs::FsError &) {
      }
    }
    co_return failed;
  }

  // ---- the last swap's result

  QCoro::Task<std::optional<InstallFailed>> lastFailure() {
    // Reads the result file beside the swap log, with three fields: exit code, Unix seconds and
    // version. "23 1700000000 1.4.2" read at 1700003600 has an age of 3600 seconds and is reported
    // as launchFailed with the rollback text.
    if (!homeUsable()) co_return std::nullopt;
    const std::optional<QString> bundle = appBundleOf(o.executablePath);
    if (!bundle) co_return std::nullopt;
    const QString log = co_await logPath(*bundle);
    const QString resultPath = log.left(log.lastIndexOf(u'/')) + QStringLiteral("/update-swap.result");
    if (!updatefs::exists(resultPath)) co_return std::nullopt;
    const std::optional<QByteArray> bytes = updatefs::readSmallFile(resultPath, 4096);
    // Removed before parsing, so a malformed or outdated result is not met again at the next
    // start.
    updatefs::removeFile(resultPath);
    if (!bytes) co_return std::nullopt;

    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList fields = QString::fromUtf8(*bytes).trimmed().split(blanks, Qt::SkipEmptyParts);
    if (fields.size() != 3) co_return std::nullopt;
    const std::optional<qint64> code = parseInteger(fields.at(0));
    const std::optional<qint64> secs = parseInteger(fields.at(1));
    static const QRegularExpression versionPattern(QStringLiteral("^[0-9]+(?:\\.[0-9]+)*$"));
    // Code 0 is a successful swap and gives no report.
    if (!code || *code == 0 || !secs || !versionPattern.match(fields.at(2)).hasMatch()) co_return std::nullopt;
    // A negative age means the result lies in the future, for instance after the clock was set
    // back; it is dropped like one that is too old.
    const qint64 age = Clock::current().wallMs() / 1000 - *secs;
    if (age < 0 || age > kResultMaxAgeSecs) co_return std::nullopt;
    const int exitCode = static_cast<int>(*code);
    co_return InstallFailed{kindOfExitCode(exitCode), QStringLiteral("目标版本 ") + fields.at(2) +
                                                          QStringLiteral("，结果时间 ") + fields.at(1) +
                                                          QStringLiteral("，退出码 ") + fields.at(0) +
                                                          QStringLiteral("：") + resultText(exitCode)};
  }
};

MacosUpdateInstaller::Options MacosUpdateInstaller::defaults() {
  Options o;
  o.executablePath = QCoreApplication::applicationFilePath();
  // Without HOME the option stays empty, and the installer then reports an unsupported target.
  if (qEnvironmentVariableIsSet("HOME")) o.home = qEnvironmentVariable("HOME");
  o.ownPid = QCoreApplication::applicationPid();
  o.runTool = &quillon::runTool;
  o.startDetached = &quillon::startDetached;
  o.sendSignal = &quillon::sendSignal;
  o.script = QString::fromUtf8(kMacSwapScript.data(), static_cast<qsizetype>(kMacSwapScript.size()));
  return o;
}

MacosUpdateInstaller::MacosUpdateInstaller() : MacosUpdateInstaller(defaults()) {}

// Fills in missing options one by one, except home: an unset home is kept as given and makes the
// target unsupported.
MacosUpdateInstaller::MacosUpdateInstaller(Options options) : impl_(std::make_shared<Impl>()) {
  const Options fallback = defaults();
  if (options.executablePath.isEmpty()) options.executablePath = fallback.executablePath;
  if (options.ownPid <= 0) options.ownPid = fallback.ownPid;
  if (!options.runTool) options.runTool = fallback.runTool;
  if (!options.startDetached) options.startDetached = fallback.startDetached;
  if (!options.sendSignal) options.sendSignal = fallback.sendSignal;
  if (options.script.isEmpty()) options.script = fallback.script;
  impl_->o = std::move(options);
}

MacosUpdateInstaller::~MacosUpdateInstaller() = default;

// Errors while locating the app are reported as an unsupported target and not thrown. Downloads go
// to "update" in the cache folder, apart from the "update-stage" folder used by install.
QCoro::Task<UpdateTarget> MacosUpdateInstaller::target() {
  auto self = impl_;
  std::optional<Impl::Location> where;
  try {
    where = co_await self->location();
  } catch (const std::exception &) {
    co_return UpdateTarget::unsupportedTarget();
  }
  if (!where) co_return UpdateTarget::unsupportedTarget();
  co_return UpdateTarget{UpdateInstallKind::macosDmg, QStringLiteral("macos"), where->cache + QStringLiteral("/update"),
                         QStringLiteral(".dmg"), QStringLiteral("macOS 整包换：") + where->app};
}

// A blank prompt is ignored and the previous one kept. The text is read when the script arguments
// are built, so a later change does not reach a script already started.
void MacosUpdateInstaller::setTexts(const InstallerTexts &texts) {
  if (!texts.adminPrompt.trimmed().isEmpty()) impl_->prompt = texts.adminPrompt;
}

QCoro::Task<InstallOutcome> MacosUpdateInstaller::install(VerifiedPackage package, Quit quit) {
  auto self = impl_;
  if (self->busy || self->handedOff)
    co_return InstallFailed{QStringLiteral("launchFailed"), QStringLiteral("换包已经在进行")};
  self->busy = true;
  // Clears busy on return and on exceptions, Cancelled included. It is declared after self and so
  // destroyed before it, which keeps the raw pointer valid.
  struct Idle {
    Impl *impl;
    ~Idle() { impl->busy = false; }
  } idle{self.get()};
  co_return co_await self->runInstall(std::move(package), std::move(quit));
}

// Reading consumes the result, so a second call finds nothing unless another swap has written one.
// Standard exceptions count as no report.
QCoro::Task<std::optional<InstallFailed>> MacosUpdateInstaller::takeLastFailure() {
  auto self = impl_;
  try {
    co_return co_await self->lastFailure();
  } catch (const std::exception &) {
  }
  co_return std::nullopt;
}

bool MacosUpdateInstaller::busy() const { return impl_->busy; }
bool MacosUpdateInstaller::handedOff() const { return impl_->handedOff; }
QString MacosUpdateInstaller::adminPrompt() const { return impl_->prompt; }

// "/Applications/Foo.app/Contents/MacOS/Foo" gives "/Applications/Foo.app". An executable outside
// this layout, or a relative path, gives nothing.
std::optional<QString> MacosUpdateInstaller::appBundleOf(const QString &executablePath) {
  static const QRegularExpression pattern(QStringLiteral("^(/.+\\.app)/Contents/MacOS/[^/]+$"));
  const QRegularExpressionMatch m = pattern.match(executablePath);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

// Shared by the verify run, the script's failed file and the last result. Zero gives an empty
// kind, which checkFailure replaces and the other callers exclude beforehand.
QString MacosUpdateInstaller::kindOfExitCode(int code) {
  switch (code) {
    case 0: return QString();
    case 10: return QStringLiteral("invalidPackage");
    case 11: return QStringLiteral("packageMismatch");
    case 12: return QStringLiteral("signatureMismatch");
    case 13: return QStringLiteral("notNewer");
    case 14: return QStringLiteral("unsupported");
    default: return QStringLiteral("launchFailed");
  }
}

}  // namespace quillon
