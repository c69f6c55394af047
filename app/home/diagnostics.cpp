/*
 * Gathers logs into one masked text and shows it in a glass dialog for copying. The show()
 * coroutine first awaits collect(), then opens the dialog through makeDialog and waits for it to
 * close. One report string feeds both the text view and the clipboard, so the user copies exactly
 * what was on screen. Masking happens inside collect(), and makeDialog displays whatever it is
 * given.
 */
#include "home/diagnostics.h"

#include "core/async.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "home/diag_scrub.h"
#include "l10n/loc.h"
#include "services/vpn_bridge.h"
#include "ui/glass_dialog.h"
#include "ui/snack_bar.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <exception>

namespace quillon {

QCoro::Task<QString> Diagnostics::collect() {
  QString report;
  // The crash log and the app log each have their own try: if one throws, its section is left out
  // and collecting goes on. The text is appended after the await, so a failed load leaves no stray
  // heading.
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

  // Appended after scrubDiagnostics on purpose: masking would damage the path, as a file name such
  // as "app.log" would be taken for a domain and become "***.log".
  const std::optional<QString> path = DiagLogFile::path();
  if (path && !path->isEmpty()) {
    DiagLogFile::flush();
    report += QStringLiteral("\n==== 完整日志文件 ====\n") + *path + QStringLiteral("\n");
  } else if (!DiagLogFile::isTestRun()) {
    report += QStringLiteral("\n==== 完整日志文件 ====\n") + kNoLogFile + QStringLiteral("\n");
  }
  co_return report;
}

GlassDialog *Diagnostics::makeDialog(const QString &report, std::function<void()> close) {
  const std::shared_ptr<const AppLoc> l = L();
  auto *content = new QWidget();
  content->setFixedHeight(280);
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto *note = new TextView(l->homeDiagScrubbed(), TextStyle{11.5, 400, 0, 1.4, kGood}, content);
  note->setObjectName(QStringLiteral("diagScrubbedNote"));
  column->addWidget(note);
  auto *text = new QPlainTextEdit(content);
  text->setObjectName(QStringLiteral("diagReport"));
  text->setReadOnly(true);
  // Must follow setReadOnly, which resets these flags and would drop keyboard selection.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setFrameShape(QFrame::NoFrame);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setPlainText(report);
  text->setFont(appFont(11));
  QPalette p = text->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, QColor::fromRgba(kPalette().inkSoft));
  text->setPalette(p);
  text->viewport()->setAutoFillBackground(false);
  column->addWidget(text, 1);

  auto *copy = new GlassDialogAction(l->homeDiagCopyAll(), {}, ActionFlags{.primary = true});
  copy->setObjectName(QStringLiteral("diagCopyAll"));
  auto *closeAction = new GlassDialogAction(l->homeDiagClose(), std::move(close));
  closeAction->setObjectName(QStringLiteral("diagClose"));
  auto *dialog = new GlassDialog(l->homeDiagTitle(), content, {closeAction, copy});
  dialog->setObjectName(QStringLiteral("diagDialog"));
  // The report is captured by value because the reference ends with this call, while the button
  // lives on.
  QObject::connect(copy, &QAbstractButton::clicked, dialog, [dialog, report] {
    QGuiApplication::clipboard()->setText(report);
    SnackBar::show(dialog, L()->homeDiagCopied());
  });
  return dialog;
}

QCoro::Task<> Diagnostics::show(QPointer<QWidget> context) {
  const QString report = co_await collect();
  // Collecting suspends, so the widget may be destroyed meanwhile; the QPointer is then null and
  // no dialog is opened.
  if (!context) co_return;
  // Built apart from the co_await: GCC 12 destroys a closure made in its arguments twice.
  const std::function<QWidget *(RouteHandle<bool>)> builder = [report](RouteHandle<bool> h) -> QWidget * {
    return makeDialog(report, [h] { h.close(true); });
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(context.data(), builder);
  try {
    co_await std::move(shown);
  } catch (const Cancelled &) {
  }
}

}  // namespace quillon
