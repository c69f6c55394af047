// The update flow over a scripted installer and downloader: every call is
// recorded and held until the test answers it, on virtual time.
#pragma once

#include "app_test.h"
#include "gated_prefs.h"
#include "store.h"
#include "update/update_downloader.h"
#include "update/update_flow.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace quillon::testkit {

// The lambdas made by options() capture this, so the object must stay in place and outlive the
// flows built from it. A test sets the plain fields to choose behaviour and answers the promises
// in downloads and installs to move a flow on.
struct FakeUpdateParts {
  // Shared by the downloads list and the waiting coroutine, so clearing the list between cases
  // does not destroy a promise still being awaited.
  struct DownloadCall {
    std::shared_ptr<DownloadCancelToken> token;
    QString directory, fileName;
    UpdateDownloader::Progress progress;
    QStringList panelUrls, siteUrls;
    QString version;
    Promise<VerifiedPackage> answer;
  };
  struct InstallCall {
    VerifiedPackage package;
    InAppUpdate::Quit quit;
    Promise<InstallOutcome> answer;
  };

  UpdateTarget target{UpdateInstallKind::macosDmg, QStringLiteral("macos"), QStringLiteral("/nonexistent/update"),
                      QStringLiteral(".dmg"), QStringLiteral("test copy")};
  bool targetThrows = false;
  bool holdTarget = false;  // until targetGate is set
  Promise<> targetGate;
  int targetCalls = 0;
  QList<InstallerTexts> texts;
  QList<std::shared_ptr<DownloadCall>> downloads;
  QList<std::shared_ptr<InstallCall>> installs;
  std::optional<InstallFailed> lastFailure;
  bool lastFailureThrows = false;
  int lastFailureCalls = 0;
  bool tunnelMine = true;
  int mineCalls = 0;
  int quits = 0;
  QStringList log;

  // The lambdas read the fields when they are called, not when the options are built: targetThrows
  // or tunnelMine can still change after the flow exists.
  InAppUpdate::Options options() {
    InAppUpdate::Options o;
    o.installer.target = [this]() -> QCoro::Task<UpdateTarget> {
      ++targetCalls;
      // The gate comes before the throw, so a test can decide during the wait whether the held
      // call fails.
      if (holdTarget) co_await targetGate.future();
      if (targetThrows) throw std::runtime_error("no bundle");
      co_return UpdateTarget(target);
    };
    o.installer.setTexts = [this](const InstallerTexts &t) { texts.append(t); };
    o.installer.install = [this](VerifiedPackage package, InAppUpdate::Quit quit) {
      auto call = std::make_shared<InstallCall>(InstallCall{std::move(package), std::move(quit), {}});
      installs.append(call);
      // The lambda is a plain function that passes the call on; the static coroutine owns its own
      // shared_ptr for as long as it is suspended.
      return awaitInstall(call);
    };
    o.installer.takeLastFailure = [this]() -> QCoro::Task<std::optional<InstallFailed>> {
      ++lastFailureCalls;
      if (lastFailureThrows) throw std::runtime_error("unreadable");
      // Hands out a copy and leaves lastFailure set, so a second call reports the same failure
      // again.
      co_return std::optional<InstallFailed>(lastFailure);
    };
    o.download = [this](std::shared_ptr<DownloadCancelToken> token, QString directory, QString fileName,
                        UpdateDownloader::Progress progress, QStringList panelUrls, QStringList siteUrls,
                        QString version) {
      auto call = std::make_shared<DownloadCall>(DownloadCall{std::move(token),
                                                              std::move(directory),
                                                              std::move(fileName),
                                                              std::move(progress),
                                                              std::move(panelUrls),
                                                              std::move(siteUrls),
                                                              std::move(version),
                                                              {}});
      // Recorded before the wait starts, so the test finds the call while the flow is still held
      // on it.
      downloads.append(call);
      return awaitDownload(call);
    };
    o.quitApp = [this]() -> QCoro::Task<> {
      ++quits;
      co_return;
    };
    o.tunnelIsMine = [this]() -> QCoro::Task<bool> {
      ++mineCalls;
      co_return bool(tunnelMine);
    };
    o.log = [this](const QString &line) { log.append(line); };
    return o;
  }

  static QCoro::Task<VerifiedPackage> awaitDownload(std::shared_ptr<DownloadCall> call) {
    co_return co_await call->answer.future();
  }
  static QCoro::Task<InstallOutcome> awaitInstall(std::shared_ptr<InstallCall> call) {
    co_return co_await call->answer.future();
  }
  void failDownload(UpdateDownloadFailure kind) {
    // ASSERT leaves this helper only; the calling test goes on after a failure here.
    ASSERT_FALSE(downloads.isEmpty());
    downloads.last()->answer.setException(std::make_exception_ptr(UpdateDownloadException(kind, QStringLiteral("x"))));
  }
  void finishDownload() {
    ASSERT_FALSE(downloads.isEmpty());
    const auto &d = downloads.last();
    // Builds the path from what the flow asked for, for example
    // /nonexistent/update/macos-1.4.2.dmg, so a wrong directory or file name shows up in the
    // package given to install.
    d->answer.setValue(VerifiedPackage{d->directory + u'/' + d->fileName, d->version});
  }
};

// A brand whose download section serves macOS from two sites.
inline BrandConfig updateBrand() {
  BrandConfig c = BrandConfig::fallback();
  c.appName = QStringLiteral("Quillon");
  c.updateDownload.sites = {QStringLiteral("https://dl1.example"), QStringLiteral("https://dl2.example")};
  // The slug's key has to equal the platform name in FakeUpdateParts::target, or the flow finds no
  // download for it.
  c.updateDownload.slugs.insert(QStringLiteral("macos"), QStringLiteral("app"));
  return c;
}

}  // namespace quillon::testkit
