/*
 * Lays out a scrolling page with one routine, place(), run in two modes: a dry pass that only adds
 * up a height, and an applying pass that also moves the widgets. The frame turns resizes, showing,
 * shell changes and retranslation into layOut(), which hands the body its page's width and then
 * calls relayout(). Replacing the body or its empty view moves nothing by itself, so a layout has
 * to follow. buildHeader() must come before the first applying pass, which shows or hides both
 * header forms.
 */
#include "ui/page_frame.h"

#include "ui/glass.h"
#include "ui/page_header.h"
#include "ui/progress.h"
#include "ui/pull_refresh.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"
#include "ui/toasts.h"
#include "ui/tokens.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quillon {

// ---------------------------------------------------------------- PageBody

PageBody::PageBody(WideBy wideBy, int wideFrom, QWidget *parent)
    : QWidget(parent), wideBy_(wideBy), wideFrom_(wideFrom) {}

void PageBody::buildHeader(const QString &title, const QString &subtitle, QWidget *wideTrailing,
                           QWidget *narrowTrailing, bool narrowSubtitle) {
  wideHeader_ = new PageHeader(title, subtitle, nullptr, wideTrailing, this);
  narrowHeader_ = new QWidget(this);
  narrowTitle_ = new TextView(title, TextStyle{22, 800});
  narrowTitle_->setMaxLines(1);
  QHBoxLayout *titleRow = nullptr;
  if (narrowSubtitle) {
    auto *column = new QVBoxLayout(narrowHeader_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    titleRow = new QHBoxLayout;
    column->addLayout(titleRow);
    narrowSubtitle_ = new TextView(subtitle, TextStyle{12.5, 400, 0, 0, paletteTone(&AppPalette::inkSoft)});
    narrowSubtitle_->setMaxLines(2);
    column->addWidget(narrowSubtitle_);
  } else {
    titleRow = new QHBoxLayout(narrowHeader_);
    titleRow->setContentsMargins(0, 0, 0, 0);
  }
  titleRow->addWidget(narrowTitle_, 1, Qt::AlignVCenter);
  titleRow->addWidget(narrowTrailing, 0, Qt::AlignVCenter);
}

void PageBody::setHeaderTexts(const QString &title, const QString &subtitle) {
  wideHeader_->setTitle(title);
  wideHeader_->setSubtitle(subtitle);
  narrowTitle_->setText(title);
  if (narrowSubtitle_ != nullptr) narrowSubtitle_->setText(subtitle);
}

// Deletes the old view at once, so this must not be called from one of that view's own event
// handlers. Null brings the content back.
void PageBody::setEmptyView(QWidget *view, qreal windowShare) {
  delete empty_;
  empty_ = view;
  emptyShare_ = windowShare;
  if (view == nullptr) return;
  view->setParent(this);
  view->show();
}

void PageBody::relayout(int width) {
  if (width > 0) resize(width, place(width, true));
}

// The cast holds because place() moves nothing with apply false; placeContent() overrides have to
// keep to that too.
int PageBody::heightForWidth(int width) const { return const_cast<PageBody *>(this)->place(width, false); }

// Uses the body's own width while the page's is still 0 or when the body is itself the window.
// With wideFrom_ 640, a body 500 wide in a window of 700 is wide by window, narrow by body.
bool PageBody::wideAt(int width) const {
  int measured = width;
  if (wideBy_ == WideBy::page && pageWidth_ > 0) measured = pageWidth_;
  if (wideBy_ == WideBy::window && window() != this) measured = window()->width();
  return measured >= wideFrom_;
}

int PageBody::place(int width, bool apply) {
  const bool wide = wideAt(width);
  const PageMargins margins = PageMargins::of(this, width, wide);
  // The wide gap also clears the double rule, which is painted below the header's box. Narrow,
  // with a header 40 high: 12 + 40 + 14 = 66.
  const int y = margins.top + placeSwitchingHeader(wideHeader_, narrowHeader_, wide, margins, apply) +
                (wide ? 20 + PageHeader::kRuleReach : 14);
  if (empty_ == nullptr) return placeContent(margins, wide, y, apply) + margins.bottom;
  const QWidget *win = window();
  // The share is a minimum: in a window 800 high with share 0.5, a view wanting 300 gets 400, one
  // wanting 500 keeps 500.
  const int least = win != this ? static_cast<int>(win->height() * emptyShare_) : 0;
  const int height = std::max(least, heightForWidthOf(empty_, margins.inner));
  if (apply) empty_->setGeometry(margins.side, y, margins.inner, height);
  return y + height + margins.bottom;
}

// ---------------------------------------------------------------- PageFrame

PageFrame::PageFrame(const QString &name, QWidget *parent) : QWidget(parent), name_(name) {
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(name + QStringLiteral("Scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(false);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->viewport()->installEventFilter(this);
  // The controller exists before the bar does, hence the null check in its callback.
  toasts_ = std::make_unique<ToastController>([this] {
    if (toastBar_ != nullptr) toastBar_->setMessage(toasts_->current());
  });
  toastBar_ = new ToastBar(this);
}

PageFrame::~PageFrame() { toasts_->dispose(); }

void PageFrame::setBody(PageBody *body) {
  // takeWidget() gives the old body up undeleted; setWidget() alone would delete it at once, even
  // while one of its own handlers is running.
  if (QWidget *old = scroll_->takeWidget()) old->deleteLater();
  body_ = body;
  scroll_->setWidget(body);
  // Has to follow setWidget(), which turns the background fill on.
  body->setAutoFillBackground(false);
}

void PageFrame::setPullToRefresh(std::function<QCoro::Task<>()> refresh) {
  pull_ = new PullToRefresh(scroll_, std::move(refresh));
}

void PageFrame::layOut() {
  const bool spinning = showsSpinner();
  if (spinning && spinner_ == nullptr) {
    spinner_ = new Spinner(28, 3, this);
    spinner_->setObjectName(name_ + QStringLiteral("Spinner"));
  }
  if (spinner_ != nullptr) spinner_->setVisible(spinning);
  scroll_->setVisible(!spinning);
  if (spinning) {
    const QSize s = spinner_->sizeHint();
    spinner_->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  }
  // Comes before layOutBody(), which reads the viewport's width. A spinner made above would cover
  // the toast bar, so the bar is raised last.
  scroll_->setGeometry(rect());
  layOutBody();
  toastBar_->raise();
}

void PageFrame::layOutBody() {
  if (body_ == nullptr) return;
  body_->pageWidth_ = width();
  body_->relayout(scroll_->viewport()->width());
}

void PageFrame::toast(const QString &text, MessageFlags flags) {
  toasts_->show(text, flags.error ? ToastKind::error : flags.success ? ToastKind::success : ToastKind::info);
}

PageMessage PageFrame::messages() {
  const QPointer<PageFrame> self(this);
  return [self](const QString &text, MessageFlags flags) {
    if (self) self->toast(text, flags);
  };
}

void PageFrame::whenShown(std::function<void()> work) {
  if (isVisible()) {
    work();
  } else {
    onShown_ = std::move(work);
  }
}

void PageFrame::resizeEvent(QResizeEvent *) { layOut(); }

void PageFrame::showEvent(QShowEvent *) {
  // A header that follows the window's width must hear of it: the window can
  // change without this page.
  if (body_ != nullptr && body_->wideBy() == PageBody::WideBy::window) {
    window()->removeEventFilter(this);
    window()->installEventFilter(this);
  }
  ShellChrome::follow(this, chrome_, [this] { layOut(); });
  layOut();
  // The slot is emptied before the call, so the work runs once and may itself queue new work for a
  // later show.
  if (const std::function<void()> work = std::exchange(onShown_, nullptr)) work();
}

void PageFrame::changeEvent(QEvent *event) {
  // Every widget of the window hears a language change in one sweep: the page
  // is redone after it, never while the sweep still holds its widgets.
  if (event->type() == QEvent::LanguageChange && !retranslating_) {
    // Further language changes before the queued call runs are folded into it. The flag is cleared
    // first there, so a change during retranslate() queues another pass.
    retranslating_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          retranslating_ = false;
          const int at = scroll_->verticalScrollBar()->value();
          retranslate();
          layOut();
          // Set only after the layout, because the bar's range follows the body's new height; a
          // position past the new end is clamped.
          scroll_->verticalScrollBar()->setValue(at);
        },
        Qt::QueuedConnection);
  }
  QWidget::changeEvent(event);
}

bool PageFrame::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Resize && body_ != nullptr) {
    // A scroll bar that comes or goes changes the width the body lays out at.
    const bool bar = watched == scroll_->viewport() && body_->width() != scroll_->viewport()->width();
    const bool window = watched == this->window() && watched != this && body_->wideBy() == PageBody::WideBy::window;
    if (bar || window) layOutBody();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quillon
