// The terminal proxy dialog: the local proxy's address, two notes, and the
// command for one terminal window with a copy button. A successful copy closes
// it with true; a failed one says so and leaves the command to copy by hand.
//
//   std::optional<bool> copied = co_await guarded(this, showTerminalProxyDialog(this, controller));
//   if (copied.value_or(false)) SnackBar::show(this, L()->setTerminalProxyCopied());
#pragma once

#include "terminal_proxy.h"
#include "ui/glass_dialog.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;

namespace quillon {

class TextButton;
class TextView;
class VpnController;

// Puts plain text on the clipboard; false (or an exception) when it did not
// take. The real one reads the clipboard back to know.
using ClipboardWriter = std::function<QCoro::Task<bool>(QString text)>;
QCoro::Task<bool> writeClipboardText(QString text);
// nullptr restores the system clipboard (tests inject theirs).
void setClipboardWriter(ClipboardWriter writer);

class TerminalProxyDialog : public GlassDialog {
  Q_OBJECT
 public:
  TerminalProxyDialog(VpnController *controller, RouteHandle<bool> route, QWidget *parent = nullptr);

  bool copying() const { return copying_; }
  bool copyFailed() const { return copyFailed_; }
  QString command() const;
  TextButton *copyButton() const { return copyButton_; }

  // The copy button's action.
  QCoro::Task<> copy();

 private:
  void apply();

  QPointer<VpnController> controller_;
  RouteHandle<bool> route_;
  QLabel *address_;
  QWidget *command_;  // selectable, wraps anywhere
  TextButton *copyButton_;
  TextView *error_;
  bool copying_ = false;
  bool copyFailed_ = false;
};

// Shows the dialog; true after a successful copy, none when closed otherwise.
QCoro::Task<std::optional<bool>> showTerminalProxyDialog(QWidget *context, VpnController *controller);

}  // namespace quillon
