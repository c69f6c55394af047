// A transient message at the bottom of a window, until the visual kit brings
// its own: a new one replaces the current one; it hides itself after a while.
#pragma once

#include "core/clock.h"

#include <QString>

class QWidget;
class QLabel;

namespace quillon {

class SnackBar {
 public:
  SnackBar() = delete;

  static constexpr Millis kShowFor{4000};

  // Removes the snack bars of `context`'s window, then shows `text` there.
  // Answers the label (objectName "snackBar"), nullptr without a context.
  static QLabel *show(QWidget *context, const QString &text);
  // The snack bar currently shown in `context`'s window, if any.
  static QLabel *current(QWidget *context);
};

}  // namespace quillon
