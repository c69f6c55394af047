// Markers the main shell puts over its pages, found by the views below them by
// walking up their parents:
//  - ShellChrome: whether the shell shows its bottom navigation bar;
//  - PageEntrance: the page's entrance animation, which PaperDrop times by.
//
//   new ShellChrome(pageHost, narrow);            // the shell, once
//   chrome->setBottomBar(width() < 760);          // the shell, on resize
//   ShellChrome::hasBottomNavOf(view);            // a view: true without a shell
//   new PageEntrance(page, entranceAnimation);    // the shell, per page
#pragma once

#include "ui/animation.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quillon {

class ShellChrome : public QObject {
  Q_OBJECT
 public:
  // Marks `scope` and everything below it; lives as long as `scope`.
  ShellChrome(QWidget *scope, bool bottomBar);
  ~ShellChrome() override;

  bool bottomBar() const { return bottomBar_; }
  QWidget *scope() const { return scope_; }
  void setBottomBar(bool shown);

  // The nearest marker at or above `view`, or none.
  static ShellChrome *of(const QWidget *view);
  // The nearest marker's flag; true when there is none.
  static bool hasBottomNavOf(const QWidget *view);
  // Calls `onChange` (in `view`'s context) when the nearest marker's bar
  // comes or goes, connecting once per marker; `followed` remembers it. For a
  // page's showEvent: the shell gives a page its parent after building it.
  static void follow(QWidget *view, QPointer<ShellChrome> &followed, std::function<void()> onChange);

 Q_SIGNALS:
  void changed(bool bottomBar);

 private:
  QPointer<QWidget> scope_;
  bool bottomBar_;
};

class PageEntrance : public QObject {
  Q_OBJECT
 public:
  // Marks `scope`; `animation` runs 0 to 1 over Motion::pageEntrance (none:
  // the entrance is complete).
  PageEntrance(QWidget *scope, KitAnimation *animation);
  ~PageEntrance() override;

  KitAnimation *animation() const { return animation_; }
  void setAnimation(KitAnimation *animation);

  static PageEntrance *of(const QWidget *view);
  // The nearest marker's animation; none outside the shell.
  static KitAnimation *maybeOf(const QWidget *view);

 Q_SIGNALS:
  void animationChanged(quillon::KitAnimation *animation);

 private:
  QPointer<QWidget> scope_;
  QPointer<KitAnimation> animation_;
};

}  // namespace quillon
