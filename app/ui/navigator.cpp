/*
 * Stacks modal routes over a window and hands each one's outcome to whoever waits for it. push()
 * adopts a route, sizes and shows it, then gives it the keyboard; close() and dismiss() meet in
 * end(), which has the navigator drop the route before the promise is fulfilled. A dropped route
 * may still be animating out, so the overlay hides only when no route is active and none is still
 * visible. Meanwhile the navigator watches the application's focus and pulls it back into the top
 * route when it lands elsewhere in the window.
 */
#include "ui/navigator.h"

#include "ui/glass.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>

namespace quillon {

namespace {
bool takesText(const QWidget *w) {
  return qobject_cast<const QLineEdit *>(w) != nullptr || qobject_cast<const QTextEdit *>(w) != nullptr ||
         qobject_cast<const QPlainTextEdit *>(w) != nullptr || qobject_cast<const QAbstractSpinBox *>(w) != nullptr;
}

bool focusable(const QWidget *w) {
  // The whole TabFocus bit must be set: StrongFocus passes, ClickFocus does not.
  return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}
}  // namespace

// ---------------------------------------------------------------- OverlayRoute

OverlayRoute::OverlayRoute(QWidget *parent) : QWidget(parent) {
  // Given the keyboard when nothing in it takes it, never by a click: a click
  // on a route's blank part leaves the keyboard with the field being filled.
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_NoMousePropagation);
}

OverlayRoute::~OverlayRoute() {
  if (active_) {
    active_ = false;
    // Whoever waits hears "dismissed" on a later turn, not inside this destructor.
    const Promise<Outcome> done = done_;
    // The promise is captured by copy because this route is gone by the time the posted call runs.
    detail::postToEventLoop([done] { done.setValue(std::nullopt); });
  }
}

void OverlayRoute::setContent(QWidget *content) {
  if (content_) content_->removeEventFilter(this);
  content_ = content;
  if (content == nullptr) return;
  content->setParent(this);
  content->installEventFilter(this);
  // Setting a parent hides a widget, so the content has to be shown again.
  content->show();
  if (active_) layoutContent();
}

void OverlayRoute::setBarrier(Tone barrier) {
  barrier_ = std::move(barrier);
  update();
}

void OverlayRoute::setBarrierStrength(qreal strength) {
  barrierStrength_ = std::clamp<qreal>(strength, 0, 1);
  update();
}

bool OverlayRoute::isCurrent() const { return active_ && navigator_ && navigator_->top() == this; }

// Even an empty std::any is wrapped, which keeps a close without a value distinct from a
// dismissal.
void OverlayRoute::close(std::any value) { end(Outcome(std::move(value))); }

void OverlayRoute::dismiss() { end(std::nullopt); }

void OverlayRoute::end(Outcome outcome) {
  if (!active_) return;
  // Cleared first, so a second close or dismiss from a handler returns above and top() already
  // skips this route.
  active_ = false;
  if (navigator_) navigator_->routeEnded(this);
  Q_EMIT ended();
  // A local copy, so the promise outlives this route should the waiter delete it.
  const Promise<Outcome> done = done_;
  done.setValue(std::move(outcome));
}

bool OverlayRoute::event(QEvent *event) {
  // The content asked for another size (a dialog that grew): place it again.
  if (event->type() == QEvent::LayoutRequest && active_ && content_) layoutContent();
  return QWidget::event(event);
}

void OverlayRoute::paintEvent(QPaintEvent *) {
  if (!barrier_) return;
  QColor c = barrier_();
  // Strength scales the colour's own alpha: 0.4 at strength 0.5 is painted at 0.2.
  c.setAlphaF(static_cast<float>(c.alphaF() * barrierStrength_));
  QPainter p(this);
  p.fillRect(rect(), c);
}

void OverlayRoute::resizeEvent(QResizeEvent *) {
  if (content_) layoutContent();
}

void OverlayRoute::mousePressEvent(QMouseEvent *event) {
  // Press and release must both fall outside the content, so a drag that starts in a dialog and
  // ends on the scrim does not dismiss it.
  barrierPress_ = !content_ || !content_->geometry().contains(event->position().toPoint());
  event->accept();
}

void OverlayRoute::mouseReleaseEvent(QMouseEvent *event) {
  const bool outside = !content_ || !content_->geometry().contains(event->position().toPoint());
  if (barrierPress_ && outside && dismissible_ && active_) dismiss();
  barrierPress_ = false;
  event->accept();
}

void OverlayRoute::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape && dismissible_ && active_) dismiss();
  // Nothing reaches the page beneath a modal route.
  event->accept();
}

bool OverlayRoute::focusNextPrevChild(bool next) {
  QList<QWidget *> chain;
  // The window's focus chain is a ring through all its widgets; only the stops inside this route
  // are kept, in ring order.
  for (QWidget *w = nextInFocusChain(); w != nullptr && w != this; w = w->nextInFocusChain())
    if (isAncestorOf(w) && focusable(w)) chain.append(w);
  if (chain.isEmpty()) {
    // With no stop inside, the route itself holds the keyboard, so Escape still arrives here.
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  QWidget *now = QApplication::focusWidget();
  const qsizetype at = chain.indexOf(now);
  qsizetype to = -1;
  if (at >= 0) {
    // Wraps at both ends: with three stops, back from 0 gives (0 + 2) % 3 = 2, and on from 2 gives
    // 0.
    to = (at + (next ? 1 : chain.size() - 1)) % chain.size();
  } else if (now != nullptr && isAncestorOf(now)) {
    // The focus is on a control that just stopped taking it (a button that
    // disabled itself when pressed): the keyboard moves on from where it was,
    // as from that control, not back to the route's first stop.
    QWidget *w = now;
    do {
      w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    } while (w != now && !chain.contains(w));
    to = chain.indexOf(w);
  }
  // Reached when the focus is on the route itself, outside it or nowhere.
  if (to < 0) to = next ? 0 : chain.size() - 1;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool OverlayRoute::eventFilter(QObject *watched, QEvent *event) {
  if (watched == content_ && event->type() == QEvent::LayoutRequest && active_) layoutContent();
  return false;
}

// Picks the first usable text field below the content, else the route itself. Fields must already
// be visible to count, so push() calls this after showing the route.
void OverlayRoute::takeFocus() {
  if (content_) {
    for (QWidget *w : content_->findChildren<QWidget *>())
      if (takesText(w) && focusable(w)) {
        w->setFocus(Qt::OtherFocusReason);
        return;
      }
  }
  setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------- DialogRoute

DialogRoute::DialogRoute(QMargins inset, QWidget *parent) : OverlayRoute(parent), inset_(inset) {}

void DialogRoute::layoutContent() {
  QWidget *c = content();
  if (c == nullptr) return;
  const QRect avail = rect().marginsRemoved(inset_);
  // A maximum width set on the content is used as its width where it fits; without one the size
  // hint decides.
  const int cap = c->maximumWidth() < QWIDGETSIZE_MAX ? c->maximumWidth() : c->sizeHint().width();
  const int w = std::max(0, std::min(avail.width(), cap));
  // Height is asked for the final width, since wrapped text grows taller as it narrows. In a 400
  // by 600 window with the default inset, a content 300 by 200 lands at x = 28 + 22 = 50 and y =
  // 26 + 174 = 200.
  const int h = std::max(0, std::min(heightForWidthOf(c, w), avail.height()));
  c->setGeometry(avail.left() + (avail.width() - w) / 2, avail.top() + (avail.height() - h) / 2, w, h);
}

// ---------------------------------------------------------------- OverlayNavigator

OverlayNavigator::OverlayNavigator(QWidget *window) : QWidget(window) {
  setObjectName(QStringLiteral("overlayNavigator"));
  setGeometry(window->rect());
  hide();
  window->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
    OverlayRoute *route = top();
    // A null widget means the application has no focus at all; that and other windows are left
    // alone.
    if (route == nullptr || now == nullptr || now->window() != this->window()) return;
    if (now == route || route->isAncestorOf(now)) return;
    route->takeFocus();
  });
}

OverlayNavigator *OverlayNavigator::find(const QWidget *context) {
  if (context == nullptr) return nullptr;
  return context->window()->findChild<OverlayNavigator *>(QString(), Qt::FindDirectChildrenOnly);
}

OverlayNavigator *OverlayNavigator::of(QWidget *context) {
  if (context == nullptr) return nullptr;
  if (OverlayNavigator *n = find(context)) return n;
  return new OverlayNavigator(context->window());
}

void OverlayNavigator::push(OverlayRoute *route) {
  // Only the first route records this; a later one would store a field inside the route beneath
  // it.
  if (top() == nullptr) focusBefore_ = QApplication::focusWidget();
  route->setParent(this);
  route->navigator_ = this;
  route->active_ = true;
  routes_.append(route);
  setGeometry(parentWidget()->rect());
  route->setGeometry(rect());
  show();
  raiseOverWindow();
  route->show();
  route->raise();
  route->layoutContent();
  route->entered();
  route->takeFocus();
}

bool OverlayNavigator::remove(OverlayRoute *route) {
  if (route == nullptr || !routes_.contains(route) || !route->isActive()) return false;
  route->dismiss();
  return true;
}

QList<OverlayRoute *> OverlayNavigator::routes() const {
  QList<OverlayRoute *> out;
  for (const QPointer<OverlayRoute> &r : routes_)
    if (r && r->isActive()) out.append(r);
  return out;
}

OverlayRoute *OverlayNavigator::top() const {
  for (auto it = routes_.crbegin(); it != routes_.crend(); ++it)
    if (*it && (*it)->isActive()) return *it;
  return nullptr;
}

void OverlayNavigator::routeEnded(OverlayRoute *route) {
  routes_.removeAll(route);
  // Clicks pass through a route that is animating out.
  route->setAttribute(Qt::WA_TransparentForMouseEvents);
  QPointer<OverlayRoute> gone(route);
  QPointer<OverlayNavigator> self(this);
  // The callback may run at once or after an animation, when either object may be gone, hence the
  // guarded pointers.
  route->leave([gone, self] {
    if (gone) {
      // Hidden before the deferred deletion, because settle() counts a visible ended route as
      // still leaving and would keep the overlay up.
      gone->hide();
      gone->deleteLater();
    }
    if (self) self->settle();
  });
  // Moves the keyboard to the next route now, without waiting for the animation.
  settle();
  // The last route gone: the keyboard goes back to where it was.
  QWidget *before = focusBefore_;
  if (top() == nullptr && before != nullptr && before->isVisible() && before->isEnabled())
    before->setFocus(Qt::OtherFocusReason);
}

void OverlayNavigator::settle() {
  // Routes still leaving keep the overlay up until they are gone.
  bool leaving = false;
  for (OverlayRoute *r : findChildren<OverlayRoute *>(QString(), Qt::FindDirectChildrenOnly))
    if (!r->isActive() && r->isVisible()) leaving = true;
  if (OverlayRoute *t = top()) {
    t->takeFocus();
  } else if (!leaving) {
    hide();
  }
}

bool OverlayNavigator::eventFilter(QObject *watched, QEvent *event) {
  if (watched != parentWidget()) return false;
  if (event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    // Goes through the children, not routes(), so routes that are animating out are resized too.
    for (OverlayRoute *r : findChildren<OverlayRoute *>(QString(), Qt::FindDirectChildrenOnly)) r->setGeometry(rect());
  } else if (event->type() == QEvent::ChildAdded) {
    // Whatever the window gets later stays beneath the routes.
    if (isVisible()) raiseOverWindow();
  }
  return false;
}

namespace {
constexpr const char *kAboveRoutes = "quillonAboveRoutes";
}

void OverlayNavigator::keepAbove(QWidget *message) {
  // The mark stays on the widget, and raiseOverWindow() looks for it whenever it runs.
  message->setProperty(kAboveRoutes, true);
  message->raise();
}

void OverlayNavigator::raiseOverWindow() {
  raise();
  for (QObject *o : parentWidget()->children()) {
    auto *w = qobject_cast<QWidget *>(o);
    if (w != nullptr && w != this && w->property(kAboveRoutes).toBool()) w->raise();
  }
}

QCoro::Task<OverlayRoute::Outcome> pushRoute(QWidget *context, OverlayRoute *route) {
  OverlayNavigator *nav = OverlayNavigator::of(context);
  if (nav == nullptr) {
    delete route;
    co_return std::nullopt;
  }
  // Taken before the push, as a route may end while being pushed; after the wait the route is not
  // touched, for it may be deleted.
  const Future<OverlayRoute::Outcome> outcome = route->finished();
  nav->push(route);
  co_return co_await outcome;
}

}  // namespace quillon
