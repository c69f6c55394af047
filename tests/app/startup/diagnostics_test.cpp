// The diagnostics report: its sections, masking of what the app and the host
// logged, the log file section, the dialog's copy action.
#include "startup_fixture.h"

#include "home/diagnostics.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"
#include "ui/tokens.h"

#include <QApplication>
#include <QClipboard>
#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

using namespace quillon;
using namespace quillon::testkit;
namespace vpn = quillon::host::vpn;

namespace {

// Checks the text that Diagnostics::collect() puts together and the dialog that shows it. The
// tests set what the fake host answers for its core and crash logs, add lines to DiagLog, and
// compare the beginning, end or whole of the report. This token is planted in both logs and must
// not come out again. The log file tests change HOME and the test-run override, which are
// process-wide, so the fixture puts HOME back afterwards.
const QString kToken = QStringLiteral("Zx81kQp0Lm27Rt5vWq9Ys3Bn");

class DiagnosticsTest : public StartupAreaTest {
 protected:
  DiagnosticsTest() { host.on(host::kVpnChannel, vpn::neLog, FakeAnswer::value(QStringLiteral("core started"))); }
  ~DiagnosticsTest() override { qputenv("HOME", savedHome); }

  QString collect() { return run(Diagnostics::collect()); }

  // Read while the fixture is built, before a test body can change the variable.
  QByteArray savedHome = qgetenv("HOME");
};

TEST_F(DiagnosticsTest, SectionsInOrder) {
  // The crash log has no answer set yet, so its section is left out altogether, while an empty app
  // log still gets its heading and a placeholder.
  EXPECT_EQ(collect(), QStringLiteral("==== App 诊断 ====\n(暂无)\n\n==== 内核日志 ====\ncore started\n"));

  // A crash log of nothing but white space counts as no crash, so the report still begins with the
  // app section.
  host.on(host::kVpnChannel, vpn::readCrashLog, FakeAnswer::value(QStringLiteral(" \n\t ")));
  EXPECT_TRUE(collect().startsWith(u"==== App 诊断 ====\n"));

  host.on(host::kVpnChannel, vpn::readCrashLog, FakeAnswer::value(QStringLiteral("segfault in core")));
  DiagLog::add(QStringLiteral("连接成功"));
  const QString report = collect();
  // The comparison stops at the opening bracket because what a log line has inside its brackets
  // varies from run to run.
  EXPECT_TRUE(report.startsWith(u"==== ⚠️ 上次崩溃 ====\nsegfault in core\n\n==== App 诊断 ====\n["))
      << report.toStdString();
  EXPECT_TRUE(report.contains(u"] 连接成功\n\n==== 内核日志 ====\ncore started\n"));

  // A failed read does not fail the report. The error's code and message stand in place of the
  // log, and an answer without a value gives the empty note instead.
  host.on(host::kVpnChannel, vpn::neLog, FakeAnswer::error(QStringLiteral("io"), QStringLiteral("no file")));
  EXPECT_TRUE(collect().endsWith(u"==== 内核日志 ====\n读取失败:io: no file\n"));
  host.on(host::kVpnChannel, vpn::neLog, FakeAnswer::value());
  EXPECT_TRUE(collect().endsWith(u"==== 内核日志 ====\n(空)\n"));
}

TEST_F(DiagnosticsTest, SecretsAreMaskedInTheDialogAndOnTheClipboard) {
  // The token is the last part of a URL path here, and the host's log below carries it too, next
  // to an IP address, so both sources must pass through the masking.
  DiagLog::add(QStringLiteral("订阅拉取 https://panel.example.com/api/v1/client/subscribe/") + kToken);
  host.on(
      host::kVpnChannel, vpn::neLog,
      FakeAnswer::value(QString(QStringLiteral("dial https://203.0.113.9/sub/") + kToken + QStringLiteral(" failed"))));
  const QString report = collect();
  EXPECT_FALSE(report.contains(kToken)) << report.toStdString();
  EXPECT_FALSE(report.contains(u"203.0.113.9"));

  // The dialog has no parent here, so the unique_ptr owns it.
  std::unique_ptr<GlassDialog> dialog(Diagnostics::makeDialog(report, [] {}));
  dialog->show();
  auto *copy = dialog->findChild<QAbstractButton *>(QStringLiteral("diagCopyAll"));
  ASSERT_NE(copy, nullptr);
  // Emptied first, so that text left from before cannot make the check pass.
  QApplication::clipboard()->clear();
  // click() does not move the keyboard focus as a real mouse press would, so the focus is set by
  // hand.
  copy->setFocus(Qt::MouseFocusReason);
  copy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), report);
  ASSERT_NE(SnackBar::current(dialog.get()), nullptr);
  // The bar that says so keeps off the button pressed.
  const QRect button(copy->mapTo(dialog.get(), QPoint(0, 0)), copy->size());
  EXPECT_FALSE(SnackBar::current(dialog.get())->geometry().intersects(button));
  copy->click();  // twice: same text, the snack bar again
  settle();
  EXPECT_EQ(QApplication::clipboard()->text(), report);
  ASSERT_NE(SnackBar::current(dialog.get()), nullptr);
  EXPECT_FALSE(QApplication::clipboard()->text().contains(kToken));
}

TEST_F(DiagnosticsTest, LogFileSection) {
  // Inside the test runner without a file: no file section.
  EXPECT_FALSE(collect().contains(u"完整日志文件"));

  // A normal run without a home folder: the note.
  DiagLogFile::setTestRunOverride(false);
  // An empty HOME stands for having no home folder; the section then shows a note where the path
  // would be.
  qputenv("HOME", "");
  EXPECT_TRUE(collect().endsWith(u"\n==== 完整日志文件 ====\n" + Diagnostics::kNoLogFile + u"\n"));

  // With a file: its path, and the file holds every line logged so far.
  DiagLogFile::resetForTesting();
  DiagLogFile::setTestRunOverride(false);
  QTemporaryDir home;
  // The variable takes bytes, so the path is encoded the way Qt encodes file names.
  qputenv("HOME", QFile::encodeName(home.path()));
  DiagLog::add(QStringLiteral("写进文件的一行"));
  // The file is read right after this call, so the line added above must have reached the disk by
  // the time the report is ready.
  const QString report = collect();
  const std::optional<QString> path = DiagLogFile::path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(report.endsWith(u"\n==== 完整日志文件 ====\n" + *path + u"\n"));
  QFile file(*path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains(u"写进文件的一行"));
}

TEST_F(DiagnosticsTest, ClosedScreenGetsNoDialog) {
  // The answer comes two virtual seconds late, which leaves time to destroy the screen while
  // show() waits for it.
  host.on(host::kVpnChannel, vpn::neLog, FakeAnswer::value(QStringLiteral("late")).after(Millis(2000)));
  auto screen = std::make_unique<QWidget>();
  auto task = Diagnostics::show(QPointer<QWidget>(screen.get()));
  screen.reset();
  run(std::move(task));
  // A dialog without a parent would not be found under any screen, so all widgets of the
  // application are searched.
  for (QWidget *w : QApplication::allWidgets()) EXPECT_NE(w->objectName(), u"diagDialog");
}

// The report opens as the kit's glass dialog over the window's scrim, like
// every other dialog, and closes by its close action.
TEST_F(DiagnosticsTest, ShowCompletesWhenTheDialogCloses) {
  QWidget screen;
  screen.resize(400, 700);
  screen.show();
  bool done = false;
  // The coroutine takes its data as parameters, which live in its frame. The flag belongs to the
  // test and is read again after run() below.
  auto wait = [](QPointer<QWidget> s, bool *flag) -> QCoro::Task<> {
    co_await Diagnostics::show(s);
    *flag = true;
  };
  auto task = wait(QPointer<QWidget>(&screen), &done);
  settle();
  auto *dialog = screen.findChild<GlassDialog *>(QStringLiteral("diagDialog"));
  ASSERT_NE(dialog, nullptr);
  QWidget *route = dialog->parentWidget();
  while (route != nullptr && qobject_cast<OverlayRoute *>(route) == nullptr) route = route->parentWidget();
  // The walk up the parents ends either at an OverlayRoute or at null, so null means the dialog
  // was not opened as an overlay.
  EXPECT_NE(route, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->findChild<QPlainTextEdit *>(QStringLiteral("diagReport"))->palette().color(QPalette::Text),
            QColor::fromRgba(kPalette().inkSoft));
  EXPECT_FALSE(done);
  dialog->findChild<QAbstractButton *>(QStringLiteral("diagClose"))->click();
  settle();
  EXPECT_EQ(screen.findChild<GlassDialog *>(QStringLiteral("diagDialog")), nullptr);
  // Closing the dialog lets the waiting show() go on; running the task to its end makes the flag
  // reliable.
  run(std::move(task));
  EXPECT_TRUE(done);
}

}  // namespace
