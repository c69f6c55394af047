#include "ui/snack_bar.h"

#include "ui/navigator.h"
#include "ui/shell_chrome.h"
#include "ui/toasts.h"
#include "ui/tokens.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace quillon {

namespace {
const QString kName = QStringLiteral("snackBar");
}

QLabel *SnackBar::current(QWidget *context) {
  if (context == nullptr) return nullptr;
  for (QLabel *label : context->window()->findChildren<QLabel *>(kName))
    if (!label->property("closing").toBool()) return label;
  return nullptr;
}

namespace {
// Where the bar stands: over the shell's page area when the window shows a
// shell (clear of its side navigation and bottom bar), else over the window.
QWidget *messageArea(QWidget *window) {
  for (ShellChrome *chrome : window->findChildren<ShellChrome *>())
    if (QWidget *scope = chrome->scope(); scope != nullptr && scope->isVisible()) return scope;
  return window;
}
}  // namespace

QLabel *SnackBar::show(QWidget *context, const QString &text) {
  if (context == nullptr) return nullptr;
  QWidget *window = context->window();
  for (QLabel *old : window->findChildren<QLabel *>(kName)) {
    old->setProperty("closing", true);
    old->hide();
    old->deleteLater();
  }
  const QRect raiser = raiserIn(window);
  auto *label = new QLabel(text, window);
  label->setObjectName(kName);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setAutoFillBackground(true);
  label->setMargin(10);
  // The palette's inverse, as a toolkit's own message bar: it stands out from
  // whatever page lies under it, in every palette.
  const auto colour = [label] {
    QPalette p = label->palette();
    p.setColor(QPalette::Window, kInk());
    p.setColor(QPalette::WindowText, kBgSoft());
    label->setPalette(p);
  };
  colour();
  QObject::connect(&paletteNotifier(), &PaletteNotifier::changed, label, colour);
  QWidget *over = messageArea(window);
  const QRect area = shownRectIn(window, over);
  label->setFixedWidth(std::max(120, area.width() - 32));
  label->adjustSize();
  const qreal clearance = ToastBar::bottomClearance(ShellChrome::hasBottomNavOf(over), ToastBar::bottomInsetOf(window));
  label->move(placeMessage(area, label->height(), clearance, raiser).topLeft());
  // Above the dialog or sheet that raised it, off the control that did.
  OverlayNavigator::keepAbove(label);
  label->show();
  QPointer<QLabel> guard(label);
  Timer::singleShot(kShowFor, label, [guard] {
    if (!guard) return;
    guard->setProperty("closing", true);
    guard->hide();
    guard->deleteLater();
  });
  return label;
}

}  // namespace quillon
