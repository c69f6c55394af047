#include "home/diagnostics.h"

#include "core/async.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "home/diag_scrub.h"
#include "l10n/loc.h"
#include "services/vpn_bridge.h"
#include "ui/snack_bar.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace quillon {

QCoro::Task<QString> Diagnostics::collect() {
  QString report;
  try {
    const QString crash = co_await VpnBridge::crashLog();
    if (!crash.trimmed().isEmpty()) report += QStringLiteral("==== ⚠️ 上次崩溃 ====\n") + crash + QStringLiteral("\n\n");
  } catch (const std::exception &) {
  }
  try {
    const QString app = co_await DiagLog::load();
    report += QStringLiteral("==== App 诊断 ====\n") + app + QStringLiteral("\n\n");
  } catch (const std::exception &) {
  }
  const QString kernel = co_await VpnBridge::kernelLog();
  report += QStringLiteral("==== 内核日志 ====\n") + kernel + QStringLiteral("\n");
  report = scrubDiagnostics(report);

  const std::optional<QString> path = DiagLogFile::path();
  if (path && !path->isEmpty()) {
    DiagLogFile::flush();
    report += QStringLiteral("\n==== 完整日志文件 ====\n") + *path + QStringLiteral("\n");
  } else if (!DiagLogFile::isTestRun()) {
    report += QStringLiteral("\n==== 完整日志文件 ====\n") + kNoLogFile + QStringLiteral("\n");
  }
  co_return report;
}

QDialog *Diagnostics::makeDialog(QWidget *parent, const QString &report) {
  const std::shared_ptr<const AppLoc> l = L();
  auto *dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("diagDialog"));
  dialog->setWindowTitle(l->homeDiagTitle());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setMaximumWidth(420);
  auto *layout = new QVBoxLayout(dialog);

  auto *title = new QLabel(l->homeDiagTitle(), dialog);
  title->setObjectName(QStringLiteral("diagTitle"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title);

  auto *content = new QWidget(dialog);
  content->setFixedHeight(280);
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto *note = new QLabel(l->homeDiagScrubbed(), content);
  note->setObjectName(QStringLiteral("diagScrubbedNote"));
  note->setWordWrap(true);
  QFont noteFont = note->font();
  noteFont.setPointSizeF(11.5);
  note->setFont(noteFont);
  // The kit's success colour; a plain green until the palette exists.
  note->setStyleSheet(QStringLiteral("color: #2E7D32;"));
  column->addWidget(note);
  auto *text = new QPlainTextEdit(content);
  text->setObjectName(QStringLiteral("diagReport"));
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setPlainText(report);
  QFont textFont = text->font();
  textFont.setPointSizeF(11);
  text->setFont(textFont);
  QPalette p = text->palette();
  p.setColor(QPalette::Text, p.color(QPalette::PlaceholderText));
  text->setPalette(p);
  column->addWidget(text, 1);
  layout->addWidget(content);

  auto *actions = new QHBoxLayout();
  actions->addStretch(1);
  auto *copy = new QPushButton(l->homeDiagCopyAll(), dialog);
  copy->setObjectName(QStringLiteral("diagCopyAll"));
  copy->setDefault(true);
  auto *close = new QPushButton(l->homeDiagClose(), dialog);
  close->setObjectName(QStringLiteral("diagClose"));
  actions->addWidget(close);
  actions->addWidget(copy);
  layout->addLayout(actions);

  QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, report] {
    QGuiApplication::clipboard()->setText(report);
    SnackBar::show(dialog, L()->homeDiagCopied());
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  return dialog;
}

QCoro::Task<> Diagnostics::show(QPointer<QWidget> context) {
  const QString report = co_await collect();
  if (!context) co_return;
  QDialog *dialog = makeDialog(context.data(), report);
  Promise<> closed;
  Future<> done = closed.future();
  QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed.setValue(); });
  dialog->open();
  try {
    co_await done;
  } catch (const Cancelled &) {
  }
}

}  // namespace quillon
