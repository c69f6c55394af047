/*
 * Keeps one timed message at a time and draws it as a rounded bar near the bottom of a page.
 * ToastController holds the message and calls its callback once when it is set and again when its
 * time runs out. ToastBar takes the message through setMessage, moves itself from the page to the
 * page's window, and works out its rectangle in window coordinates. Page, window and shell changes
 * run the placement again while a message is held.
 */
#include "ui/toasts.h"

#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/shell_chrome.h"
#include "ui/surface_effect.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace quillon {

namespace {
constexpr int kSide = 16;
constexpr int kPadH = 16;
constexpr int kPadV = 13;
constexpr int kIcon = 20;
constexpr int kGap = 10;
constexpr qreal kRadius = 6;

QColor background(ToastKind kind) {
  const AppPalette &p = kPalette();
  switch (kind) {
    case ToastKind::error: return QColor::fromRgba(p.toastError);
    case ToastKind::success: return QColor::fromRgba(p.toastSuccess);
    case ToastKind::info: break;
  }
  return QColor::fromRgba(p.toastInfo);
}

Icon iconFor(ToastKind kind) {
  switch (kind) {
    case ToastKind::error: return icons::errorOutline;
    case ToastKind::success: return icons::checkCircleOutline;
    case ToastKind::info: break;
  }
  return icons::infoOutline;
}
}  // namespace

// ---------------------------------------------------------------- ToastController

ToastController::ToastController(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

ToastController::~ToastController() { cancelTimer(); }

// The clock may be gone before the controller, so it is asked for life before the cancel. Clearing
// both fields makes a second call harmless.
void ToastController::cancelTimer() {
  if (timer_ != 0 && clock_ != nullptr && Clock::isAlive(clock_)) clock_->cancel(timer_);
  timer_ = 0;
  clock_ = nullptr;
}

// The old timer goes first; left running, it would clear the new message early.
void ToastController::show(const QString &text, ToastKind kind) {
  cancelTimer();
  current_ = ToastMsg{text, kind};
  if (onChange_) onChange_();
  clock_ = &Clock::current();
  timer_ = clock_->callAfter(kind == ToastKind::error ? kLong : kShort, nullptr, [this] {
    // The timer has fired, so its id is dropped before the callback, which may call show() again.
    timer_ = 0;
    clock_ = nullptr;
    current_.reset();
    if (onChange_) onChange_();
  });
}

void ToastController::dispose() {
  cancelTimer();
  onChange_ = nullptr;
}

// ---------------------------------------------------------------- placing

QRect placeMessage(const QRect &area, int height, qreal clearance, const QRect &avoid) {
  // Hides the file's kGap of 10: this one is the space between the message and the rectangle it
  // avoids.
  constexpr int kGap = 8;
  const int bottom = area.bottom() + 1 - static_cast<int>(std::lround(clearance + 10));
  QRect r(area.left() + kSide, bottom - height, std::max(0, area.width() - 2 * kSide), height);
  if (avoid.isEmpty() || !r.intersects(avoid)) return r;
  // Above is tried first, then below; if neither fits, the message stays where it was and
  // overlaps. With avoid.top() at 700 the bottom row becomes 691, leaving rows 692 to 699 free.
  if (avoid.top() - kGap - height >= area.top()) {
    r.moveBottom(avoid.top() - kGap - 1);
  } else if (avoid.bottom() + 1 + kGap + height <= area.bottom() + 1) {
    r.moveTop(avoid.bottom() + 1 + kGap);
  }
  return r;
}

// Clips the widget by each ancestor up to the window, so a part scrolled out of view does not
// count. Empty when the widget is not inside the window.
QRect shownRectIn(const QWidget *window, const QWidget *widget) {
  if (window == nullptr || widget == nullptr || (widget != window && !window->isAncestorOf(widget))) return {};
  if (widget == window) return window->rect();
  QRect r(widget->mapTo(window, QPoint(0, 0)), widget->size());
  for (const QWidget *a = widget->parentWidget(); a != nullptr && a != window; a = a->parentWidget())
    r &= QRect(a->mapTo(window, QPoint(0, 0)), a->size());
  return r & window->rect();
}

QRect raiserIn(const QWidget *window) {
  const QWidget *focus = window != nullptr ? window->focusWidget() : nullptr;
  if (focus == nullptr || focus == window || !focus->isVisible()) return {};
  const QRect r = shownRectIn(window, focus);
  // A page or a list holding the keyboard is no control to keep clear of.
  if (r.height() > window->height() / 3) return {};
  return r;
}

// ---------------------------------------------------------------- ToastBar

ToastBar::ToastBar(QWidget *page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("toastBar"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  text_ = new TextView(QString(), TextStyle{14, 700, 0, 1.35, fixedTone(Qt::white)}, this);
  text_->setObjectName(QStringLiteral("toastText"));
  SurfaceEffect::of(this)->setShadows(
      [] {
        return ShadowList{BoxShadow{QColor(0, 0, 0, 115), QPointF(0, 6), 20, 0}};
      },
      kRadius, [this] { return message_ && background(message_->kind).alpha() == 255; });
  page->installEventFilter(this);
  hide();
}

// With a bottom bar, an inset of 34 gives 64 + 26 = 90, and no inset gives 64.
qreal ToastBar::bottomClearance(bool bottomBar, qreal bottomInset) {
  if (!bottomBar) return bottomInset;
  return 64 + (bottomInset > 0 ? bottomInset - 8 : 0);
}

qreal ToastBar::bottomInsetOf(const QWidget *view) {
  if (view == nullptr) return 0;
  const QVariant v = view->window()->property("quillonSafeAreaBottom");
  return v.isValid() ? v.toReal() : 0;
}

void ToastBar::setMessage(const std::optional<ToastMsg> &message) {
  message_ = message;
  if (!message || !page_) {
    hide();
    return;
  }
  text_->setText(message->text);
  follow(page_->window());
  // Taken once per message: later placements keep avoiding this rectangle even if the focus moves.
  raiser_ = raiserIn(window_);
  // The bar follows the shell's bottom bar while it shows.
  disconnect(chrome_);
  if (ShellChrome *chrome = ShellChrome::of(page_))
    chrome_ = connect(chrome, &ShellChrome::changed, this, [this] { place(); });
  place();
  update();
}

// A page that is its own window keeps the bar as its child, and place() then works in page
// coordinates.
void ToastBar::follow(QWidget *window) {
  if (window == window_ || window == page_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  // A child of the window, so that it can stand above the dialogs and sheets;
  // it goes with its page.
  setParent(window);
  window->installEventFilter(this);
  connect(page_, &QObject::destroyed, this, &QObject::deleteLater, Qt::UniqueConnection);
}

// At a page width of 360 the text gets 286. One line, 19 high, is less than the icon's 20, so the
// bar is 46 high.
QRect ToastBar::placeFor(QSize pageSize) const {
  const int textW = std::max(1, pageSize.width() - 2 * kSide - 2 * kPadH - kIcon - kGap);
  const int h = std::max(kIcon, text_->heightForWidth(textW)) + 2 * kPadV;
  const qreal b = bottomClearance(ShellChrome::hasBottomNavOf(page_), bottomInsetOf(page_));
  return placeMessage(QRect(QPoint(0, 0), pageSize), h, b, {});
}

void ToastBar::place() {
  if (!page_ || !message_) return;
  QWidget *window = window_ ? window_.data() : page_.data();
  const QRect area = window_ ? shownRectIn(window, page_) : page_->rect();
  if (area.isEmpty() || !page_->isVisible()) {
    // Only the bar is hidden; the message stays, so the page's next Show event can bring it back.
    hide();
    return;
  }
  // Only the height is used from here, as this rectangle is in page coordinates while area and
  // raiser_ are in the window's.
  const QRect home = placeFor(area.size());
  const qreal b = bottomClearance(ShellChrome::hasBottomNavOf(page_), bottomInsetOf(page_));
  const QRect r = placeMessage(area, home.height(), b, raiser_);
  setGeometry(r);
  const int textW = std::max(1, r.width() - 2 * kPadH - kIcon - kGap);
  const int textH = text_->heightForWidth(textW);
  text_->setGeometry(kPadH + kIcon + kGap, (r.height() - textH) / 2, textW, textH);
  show();
  if (window_) {
    OverlayNavigator::keepAbove(this);
  } else {
    raise();
  }
}

bool ToastBar::eventFilter(QObject *watched, QEvent *event) {
  if (!message_) return false;
  const QEvent::Type t = event->type();
  if (watched == page_ && (t == QEvent::Resize || t == QEvent::Move || t == QEvent::Show)) place();
  // Once the bar is a child of the window, hiding the page no longer hides it by itself.
  if (watched == page_ && t == QEvent::Hide) hide();
  if (watched == window_ && window_ != nullptr && t == QEvent::Resize) place();
  return false;
}

void ToastBar::paintEvent(QPaintEvent *) {
  if (!message_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(background(message_->kind));
  p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
  const qreal iconTop = (height() - kIcon) / 2.0;
  IconPainter::paint(p, QRectF(kPadH, iconTop, kIcon, kIcon), iconFor(message_->kind), Qt::white);
}

}  // namespace quillon
