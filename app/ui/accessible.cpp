/*
 * Keeps the accessible selection of a button in dynamic properties on the button itself, so no
 * button subclass is needed. Marking registers a factory and tags the button; the factory then
 * answers for tagged buttons with an interface that reads the selected property at each query. A
 * change of selection is stored first and announced second, so a client that asks back on the
 * event reads the new value.
 */
#include "ui/accessible.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

namespace quillon {

namespace {

constexpr const char *kMarker = "_quillonSelectableButton";
constexpr const char *kSelected = "_quillonAccessibleSelected";

class SelectableButtonAccessible : public QAccessibleWidget {
 public:
  explicit SelectableButtonAccessible(QAbstractButton *button) : QAccessibleWidget(button, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = widget()->property(kSelected).toBool();
    return s;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    names.prepend(pressAction());
    return names;
  }
  void doAction(const QString &name) override {
    if (name != pressAction()) {
      QAccessibleWidget::doAction(name);
      return;
    }
    auto *button = static_cast<QAbstractButton *>(widget());
    if (button->isEnabled()) button->click();
  }
};

QAccessibleInterface *selectableFactory(const QString &, QObject *object) {
  // Null passes the question on to Qt's other factories, so unmarked widgets keep their usual
  // interface.
  if (object == nullptr || !object->property(kMarker).toBool()) return nullptr;
  auto *button = qobject_cast<QAbstractButton *>(object);
  return button != nullptr ? new SelectableButtonAccessible(button) : nullptr;
}

}  // namespace

void markSelectableButton(QAbstractButton *button) {
  static const bool installed = [] {
    QAccessible::installFactory(&selectableFactory);
    return true;
  }();
  Q_UNUSED(installed);
  button->setProperty(kMarker, true);
  // An interface made before the mark (a name set earlier makes one) is
  // dropped, so the next question gets this kind.
  QAccessibleInterface *made = QAccessible::queryAccessibleInterface(button);
  if (made != nullptr && dynamic_cast<SelectableButtonAccessible *>(made) == nullptr)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void setAccessibleSelected(QAbstractButton *button, bool selected) {
  // An unset property reads as false, so a first call with false sends no event.
  if (button->property(kSelected).toBool() == selected) return;
  button->setProperty(kSelected, selected);
  QAccessible::State changed;
  // In a change event a set bit names what changed, not its new value, so this is true for
  // deselecting too.
  changed.selected = true;
  QAccessibleStateChangeEvent event(button, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace quillon
