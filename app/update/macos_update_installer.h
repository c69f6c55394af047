// Turns a verified disk image into a running new version: decides whether
// this copy of the app can replace itself, copies the image's one app bundle
// into a private stage folder, has the swap script check it, starts the script
// detached, waits until it is ready and has the host quit the app. Also reads
// the result the script leaves for the next start. Writes no log of its own.
//
//   MacosUpdateInstaller installer;                      // the running app's bundle and HOME
//   UpdateTarget target = co_await installer.target();   // where the image is downloaded
//   InstallOutcome outcome = co_await installer.install(package, quit);
//
// Every tool run, detached start and signal goes through the three hooks, so
// tests replace the machine underneath.
#pragma once

#include "update/in_app_update.h"
#include "update/tool_runner.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quillon {

struct InstallHandedOff {
  QString text() const { return QStringLiteral("InstallHandedOff"); }
  bool operator==(const InstallHandedOff &) const = default;
};

struct InstallFailed {
  QString kind;  // "unsupported", "invalidPackage", "packageMismatch", "signatureMismatch", "notNewer", "launchFailed"
  QString detail;
  QString text() const { return QStringLiteral("InstallFailed(") + kind + QStringLiteral(", ") + detail + u')'; }
  bool operator==(const InstallFailed &) const = default;
};

using InstallOutcome = std::variant<InstallHandedOff, InstallFailed>;
QString installOutcomeText(const InstallOutcome &outcome);

class MacosUpdateInstaller {
 public:
  using ToolRunner = std::function<QCoro::Task<ToolRun>(QString program, QStringList arguments, Millis limit)>;
  // Answers the started process's id (0 or less when none came); throws when it did not start.
  using DetachedStart = std::function<qint64(const QString &program, const QStringList &arguments)>;
  // Throws when the signal could not be sent.
  using SignalSender = std::function<void(qint64 pid, int signal)>;
  // Asks the host to quit the app; throws when that failed.
  using Quit = std::function<QCoro::Task<>()>;

  struct Options {
    QString executablePath;  // default: the running process's, links resolved
    std::optional<QString> home;  // default: HOME
    qint64 ownPid = 0;  // default: this process
    ToolRunner runTool;
    DetachedStart startDetached;
    SignalSender sendSignal;
    Millis toolLimit{180000};
    Millis readyWait{180000};
    Millis stopWait{3000};
    Millis poll{50};
    QString script;  // default: the swap script
  };

  // The running app's executable, HOME, process id, real processes and the swap script.
  static Options defaults();

  MacosUpdateInstaller();
  explicit MacosUpdateInstaller(Options options);
  ~MacosUpdateInstaller();
  MacosUpdateInstaller(const MacosUpdateInstaller &) = delete;
  MacosUpdateInstaller &operator=(const MacosUpdateInstaller &) = delete;

  // This app's target, or the unsupported one when it cannot replace itself.
  QCoro::Task<UpdateTarget> target();
  void setTexts(const InstallerTexts &texts);
  QCoro::Task<InstallOutcome> install(VerifiedPackage package, Quit quit);
  // The failure the last swap left in its result file (which is deleted
  // whenever there is one), or nothing.
  QCoro::Task<std::optional<InstallFailed>> takeLastFailure();

  bool busy() const;
  bool handedOff() const;
  QString adminPrompt() const;

  static std::optional<QString> appBundleOf(const QString &executablePath);
  // The failure kind of a swap script exit code; empty for 0.
  static QString kindOfExitCode(int code);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon
