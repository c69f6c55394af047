// The diagnostics report the user copies for support: the host's last crash,
// the app's log and the kernel's log, masked together, and the log file's path.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace quillon {

class GlassDialog;

class Diagnostics {
 public:
  Diagnostics() = delete;

  static inline const QString kNoLogFile = QStringLiteral("(没能打开日志文件,这次没有落盘记录)");

  // The report, built anew on each call. Never fails.
  static QCoro::Task<QString> collect();
  // Shows the report in a dialog with copy and close actions; completes when
  // the dialog has closed, or at once when `context` went away meanwhile.
  static QCoro::Task<> show(QPointer<QWidget> context);

  // The glass dialog show() opens (objectName "diagDialog"); `close` is its
  // close action.
  static GlassDialog *makeDialog(const QString &report, std::function<void()> close);
};

}  // namespace quillon
