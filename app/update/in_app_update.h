// The small records the update's downloader, installer, flow and dialogs pass
// between them.
#pragma once

#include "core/async.h"

#include <QString>

#include <functional>
#include <memory>

namespace quillon {

enum class UpdateInstallKind { unsupported, macosDmg };

QString updateInstallKindName(UpdateInstallKind kind);

// Where and how this copy of the app can update itself (answered by the installer).
struct UpdateTarget {
  UpdateInstallKind kind = UpdateInstallKind::unsupported;
  QString key;          // "macos"
  QString directory;    // the download folder
  QString extension;    // ".dmg"
  QString description;  // free text for the log

  bool supported() const { return kind != UpdateInstallKind::unsupported && !key.isEmpty() && !directory.isEmpty(); }
  static UpdateTarget unsupportedTarget() { return {}; }
  bool operator==(const UpdateTarget &) const = default;
};

// A disk image whose size and digest matched what its server announced.
struct VerifiedPackage {
  QString path;     // absolute
  QString version;  // the version it was downloaded for
  bool operator==(const VerifiedPackage &) const = default;
};

struct InstallerTexts {
  QString adminPrompt;  // the localised administrator password prompt
};

// A one-shot signal that ends one download. Shared: the flow keeps it to
// cancel, the downloader listens to it. Listeners run on a later event-loop
// turn than cancel(), never inside it.
class DownloadCancelToken {
 public:
  using ListenerId = quint64;

  DownloadCancelToken();
  DownloadCancelToken(const DownloadCancelToken &) = delete;
  DownloadCancelToken &operator=(const DownloadCancelToken &) = delete;

  // Fires the token unless it has fired already.
  void cancel();
  bool isCancelled() const;

  // Calls `fn` once the token fires (on a later turn; also when it has fired
  // already), unless removed before.
  ListenerId addListener(std::function<void()> fn);
  void removeListener(ListenerId id);
  // Completes once the token has fired.
  Future<> fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillon
