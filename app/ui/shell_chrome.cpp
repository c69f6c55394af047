/*
 * Ties a marker object to a widget through a dynamic property holding its pointer, and finds it
 * again by climbing from a view through its parents. The marker is a child of the widget it marks.
 * Lookups run afresh at each call, so giving a view another parent can change the answer; later
 * changes arrive through the marker's signals.
 */
#include "ui/shell_chrome.h"

#include "ui/animation.h"

#include <QVariant>

namespace quillon {

namespace {
constexpr const char *kChromeProperty = "_quillonShellChrome";
constexpr const char *kEntranceProperty = "_quillonPageEntrance";

template <typename Marker>
Marker *nearest(const QWidget *view, const char *property) {
  for (const QWidget *w = view; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(property);
    if (!v.isValid()) continue;
    // A pointer of another type casts to null, and the climb goes on to the next parent.
    if (auto *m = qobject_cast<Marker *>(v.value<QObject *>())) return m;
  }
  return nullptr;
}
}  // namespace

ShellChrome::ShellChrome(QWidget *scope, bool bottomBar) : QObject(scope), scope_(scope), bottomBar_(bottomBar) {
  scope->setProperty(kChromeProperty, QVariant::fromValue<QObject *>(this));
}

ShellChrome::~ShellChrome() {
  // Null when the scope is going away and deleting this child with it; otherwise the property must
  // be cleared, or a lookup would find a dead pointer.
  if (scope_) scope_->setProperty(kChromeProperty, QVariant());
}

void ShellChrome::setBottomBar(bool shown) {
  if (shown == bottomBar_) return;
  bottomBar_ = shown;
  Q_EMIT changed(shown);
}

ShellChrome *ShellChrome::of(const QWidget *view) { return nearest<ShellChrome>(view, kChromeProperty); }

bool ShellChrome::hasBottomNavOf(const QWidget *view) {
  const ShellChrome *chrome = of(view);
  return chrome == nullptr || chrome->bottomBar();
}

void ShellChrome::follow(QWidget *view, QPointer<ShellChrome> &followed, std::function<void()> onChange) {
  ShellChrome *chrome = of(view);
  // Without a marker `followed` stays as it was, so a later show, once the view has its parent,
  // can still connect.
  if (chrome == nullptr || chrome == followed) return;
  followed = chrome;
  connect(chrome, &ShellChrome::changed, view, std::move(onChange));
}

PageEntrance::PageEntrance(QWidget *scope, KitAnimation *animation)
    : QObject(scope), scope_(scope), animation_(animation) {
  scope->setProperty(kEntranceProperty, QVariant::fromValue<QObject *>(this));
}

PageEntrance::~PageEntrance() {
  if (scope_) scope_->setProperty(kEntranceProperty, QVariant());
}

void PageEntrance::setAnimation(KitAnimation *animation) {
  if (animation == animation_) return;
  animation_ = animation;
  Q_EMIT animationChanged(animation);
}

PageEntrance *PageEntrance::of(const QWidget *view) { return nearest<PageEntrance>(view, kEntranceProperty); }

KitAnimation *PageEntrance::maybeOf(const QWidget *view) {
  const PageEntrance *e = of(view);
  return e != nullptr ? e->animation() : nullptr;
}

}  // namespace quillon
