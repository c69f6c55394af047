#include "ui/toasts.h"

#include "ui/icons.h"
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

void ToastController::cancelTimer() {
  if (timer_ != 0 && clock_ != nullptr && Clock::isAlive(clock_)) clock_->cancel(timer_);
  timer_ = 0;
  clock_ = nullptr;
}

void ToastController::show(const QString &text, ToastKind kind) {
  cancelTimer();
  current_ = ToastMsg{text, kind};
  if (onChange_) onChange_();
  clock_ = &Clock::current();
  timer_ = clock_->callAfter(kind == ToastKind::error ? kLong : kShort, nullptr, [this] {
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
  if (!message) {
    hide();
    return;
  }
  text_->setText(message->text);
  // The bar follows the shell's bottom bar while it shows.
  disconnect(chrome_);
  if (ShellChrome *chrome = ShellChrome::of(page_))
    chrome_ = connect(chrome, &ShellChrome::changed, this, [this] { place(); });
  place();
  show();
  raise();
  update();
}

QRect ToastBar::placeFor(QSize pageSize) const {
  const int w = std::max(0, pageSize.width() - 2 * kSide);
  const int textW = std::max(1, w - 2 * kPadH - kIcon - kGap);
  const int h = std::max(kIcon, text_->heightForWidth(textW)) + 2 * kPadV;
  const qreal b = bottomClearance(ShellChrome::hasBottomNavOf(page_), bottomInsetOf(page_));
  const int bottom = pageSize.height() - static_cast<int>(std::lround(b + 10));
  return {kSide, bottom - h, w, h};
}

void ToastBar::place() {
  if (!page_) return;
  const QRect r = placeFor(page_->size());
  setGeometry(r);
  const int textW = std::max(1, r.width() - 2 * kPadH - kIcon - kGap);
  const int textH = text_->heightForWidth(textW);
  text_->setGeometry(kPadH + kIcon + kGap, (r.height() - textH) / 2, textW, textH);
}

bool ToastBar::eventFilter(QObject *watched, QEvent *event) {
  if (watched == page_ && event->type() == QEvent::Resize && message_) place();
  if (watched == page_ && event->type() == QEvent::ChildAdded && isVisible()) raise();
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
