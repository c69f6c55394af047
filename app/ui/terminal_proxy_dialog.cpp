/*
 * Shows a local proxy address and a shell command for it, and copies the command on request. One
 * apply() writes the dialog's state into its widgets, at construction, when the controller changes
 * and when a copy starts or fails. The copy is a coroutine that goes through a replaceable
 * clipboard writer: success closes the route with true if it is still current, failure shows an
 * error line and allows another try.
 */
#include "ui/terminal_proxy_dialog.h"

#include "core/async.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

#include <cmath>
#include <QVBoxLayout>

namespace quillon {

namespace {

// Empty until setClipboardWriter() fills it; while it is empty, writeClipboardText() uses the
// system clipboard.
ClipboardWriter &clipboardWriter() {
  static ClipboardWriter writer;
  return writer;
}

QCoro::Task<bool> systemClipboard(QString text) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) co_return false;
  clipboard->setText(text);
  // The clipboard has no error of its own: what it holds now tells.
  co_return clipboard->text() == text;
}

QFont monoFont(qreal size, int weight) {
  QFont f;
  f.setFamilies({QStringLiteral("Menlo"), QStringLiteral("monospace")});
  f.setStyleHint(QFont::Monospace);
  f.setPointSizeF(size * 0.75);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// Selectable plain text that wraps anywhere (a command has long words), as tall
// as its lines at its width.
class SelectableText : public QTextEdit {
 public:
  SelectableText(QFont font, qreal lineHeight, QWidget *parent) : QTextEdit(parent), lineHeight_(lineHeight) {
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFont(font);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    // Without a margin the document's height is that of its lines alone, which heightForWidth()
    // relies on.
    document()->setDocumentMargin(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  void setPlain(const QString &text) {
    // apply() calls this on every controller change; leaving equal text alone keeps the user's
    // selection.
    if (text == toPlainText()) return;
    setPlainText(text);
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    QTextBlockFormat f;
    f.setLineHeight(lineHeight_, QTextBlockFormat::FixedHeight);
    all.mergeBlockFormat(f);
    updateGeometry();
  }
  QString text() const { return toPlainText(); }
  bool hasHeightForWidth() const override { return true; }
  // Measures by laying out the live document at the asked width, then puts the old width back so
  // that a layout's probe does not change how the text is shown. Rounded up so the last line is
  // not cut: at 19.5 a line, three lines are 58.5 and give 59.
  int heightForWidth(int width) const override {
    QTextDocument *doc = document();
    const qreal before = doc->textWidth();
    doc->setTextWidth(width);
    const int h = int(std::ceil(doc->size().height()));
    doc->setTextWidth(before);
    return h;
  }
  QSize sizeHint() const override { return {240, heightForWidth(240)}; }
  // The height comes from heightForWidth; a narrow probe must not inflate it.
  QSize minimumSizeHint() const override { return {60, int(std::ceil(lineHeight_))}; }

 protected:
  // A new width can wrap the text into a different number of lines, so the layout is told to ask
  // for the height again.
  void resizeEvent(QResizeEvent *event) override {
    QTextEdit::resizeEvent(event);
    updateGeometry();
  }

 private:
  qreal lineHeight_;
};

QLabel *selectable(QFont font, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setFont(font);
  label->setCursor(Qt::IBeamCursor);
  return label;
}

}  // namespace

QCoro::Task<bool> writeClipboardText(QString text) {
  // Copied into the coroutine's frame, so setClipboardWriter() can replace the stored writer
  // during the await without destroying the one in use.
  const ClipboardWriter writer = clipboardWriter() ? clipboardWriter() : ClipboardWriter(systemClipboard);
  co_return co_await writer(std::move(text));
}

void setClipboardWriter(ClipboardWriter writer) { clipboardWriter() = std::move(writer); }

TerminalProxyDialog::TerminalProxyDialog(VpnController *controller, RouteHandle<bool> route, QWidget *parent)
    : GlassDialog(L()->setTerminalProxyTitle(), new QWidget, {}, parent), controller_(controller), route_(route) {
  setObjectName(QStringLiteral("terminalProxyDialog"));
  QWidget *body = content();
  auto *column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  address_ = selectable(monoFont(16, 700), body);
  address_->setObjectName(QStringLiteral("terminal-proxy-address"));
  column->addWidget(address_);
  column->addWidget(GlassDialog::text(L()->setTerminalProxyMacNote()));
  column->addWidget(GlassDialog::text(L()->setTerminalProxyWindowOnly()));

  auto *box = new DecoratedBox([] {
    BoxDecoration d;
    d.fill = withOpacity(kAccent(), 0.08);
    d.border = withOpacity(kAccent(), 0.18);
    d.radius = 6;
    return d;
  });
  auto *boxColumn = new QVBoxLayout(box);
  boxColumn->setContentsMargins(12, 10, 12, 4);
  boxColumn->setSpacing(4);
  command_ = new SelectableText(monoFont(13, 400), 13 * 1.5, box);
  command_->setObjectName(QStringLiteral("terminal-proxy-command"));
  boxColumn->addWidget(command_);
  copyButton_ = new TextButton(L()->setTerminalProxyCopyShell(), box);
  copyButton_->setObjectName(QStringLiteral("terminal-proxy-copy"));
  copyButton_->setWeight(700);
  copyButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(copyButton_, &QAbstractButton::clicked, this, [this] { spawn(copy()); });
  boxColumn->addWidget(copyButton_);
  column->addWidget(box);

  error_ = new TextView(L()->setTerminalProxyCopyFailed(), TextStyle{13, 600, 0, 1.45, kDanger}, body);
  error_->setObjectName(QStringLiteral("terminal-proxy-copy-error"));
  column->addWidget(error_);

  // OK only dismisses the route; closing with true is kept for a copy that worked.
  auto *ok = new GlassDialogAction(L()->ok(), [route] { route.dismiss(); }, {.primary = true});
  ok->setObjectName(QStringLiteral("terminal-proxy-ok"));
  setActions({ok});

  if (controller) connect(controller, &VpnController::changed, this, [this] { apply(); });
  // Comes last because apply() writes to the address, command, button and error widgets made
  // above.
  apply();
}

// Built anew from the controller's port at each call, so a click copies the command for the port
// of that moment.
QString TerminalProxyDialog::command() const {
  return buildTerminalProxyCommand(terminalProxyPort(controller_), TerminalProxyShell::posix);
}

void TerminalProxyDialog::apply() {
  address_->setText(QStringLiteral("127.0.0.1:") + QString::number(terminalProxyPort(controller_)));
  static_cast<SelectableText *>(command_)->setPlain(command());
  copyButton_->setEnabled(!copying_);
  error_->setVisible(copyFailed_);
  // The route places the dialog again only on a layout request of the dialog.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

// copying_ guards against a second run and, through apply(), turns the button off. It is set
// before the await and cleared only on failure, so after a success the button stays off.
QCoro::Task<> TerminalProxyDialog::copy() {
  if (copying_) co_return;
  // Held in the coroutine's frame, so the success path after the await reads no member of the
  // dialog.
  const RouteHandle<bool> route = route_;
  copying_ = true;
  copyFailed_ = false;
  apply();
  bool ok = false;
  try {
    ok = co_await guarded(this, writeClipboardText(command()));
  } catch (const std::exception &) {
    // An exception from the writer counts as a failed copy and ends in the same error line.
    ok = false;
  }
  if (ok) {
    // Another dialog above this one: stay, the button stays off until closed.
    if (route.isCurrent()) route.close(true);
    co_return;
  }
  copying_ = false;
  copyFailed_ = true;
  apply();
}

QCoro::Task<std::optional<bool>> showTerminalProxyDialog(QWidget *context, VpnController *controller) {
  // The controller may be destroyed before the builder runs; the dialog then gets a null pointer,
  // which its constructor checks before connecting.
  QPointer<VpnController> vpn(controller);
  // The builder and the dialog's task are made in statements of their own:
  // GCC 12 destroys temporaries of a co_await's arguments twice.
  std::function<QWidget *(RouteHandle<bool>)> builder = [vpn](RouteHandle<bool> h) -> QWidget * {
    return new TerminalProxyDialog(vpn, h);
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(context, std::move(builder));
  co_return co_await std::move(shown);
}

}  // namespace quillon
