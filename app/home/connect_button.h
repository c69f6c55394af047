// The home screen's big connect button: the accent gradient with a glow, a
// flat soft fill while busy, a focus ring only for keyboard focus. A click
// always runs the action (busy too; the action decides what a busy press
// means); Enter, keypad Enter, Space and Select without Control, Shift, Alt or
// Meta do the same with a short press-in, also on key repeat.
//
//   auto *button = new ConnectButton(card);
//   button->setOnTap([this] { toggle(); });
//   button->setState(L()->connect(), /*busy*/ false);
#pragma once

#include "core/clock.h"

#include <QAbstractButton>

#include <functional>

class QKeyEvent;

namespace quillon {

class KitAnimation;
class PressDown;

class ConnectButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr Millis kPressIn{110};
  static constexpr Millis kPressOut{180};
  static constexpr Millis kChange{260};
  static constexpr qreal kPressedScale = 0.985;
  // The box's height, and the padding plus ring around it.
  static constexpr qreal kBoxHeight = 50;
  static constexpr qreal kAround = 5.5;

  explicit ConnectButton(QWidget *parent = nullptr);
  ~ConnectButton() override;

  void setOnTap(std::function<void()> onTap);
  void setState(const QString &label, bool busy);
  bool busy() const { return busy_; }
  bool pressing() const { return pressing_; }
  bool focusHighlight() const { return focusHighlight_; }
  // The painted scale now, and how far the busy look has come (0..1).
  qreal scale() const;
  qreal busyLook() const;
  qreal ringLook() const;
  // The key activates the button.
  static bool isActivation(const QKeyEvent &event);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void keyReleaseEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void activate();
  void setPressing(bool pressing);
  void setFocusHighlight(bool on);
  void animate(KitAnimation *anim, qreal target, Millis duration);

  std::function<void()> onTap_;
  bool busy_ = false;
  bool pressing_ = false;
  bool focusHighlight_ = false;
  bool autofocused_ = false;
  KitAnimation *busyLook_;
  KitAnimation *ring_;
  KitAnimation *scale_;
  PressDown *press_;
};

}  // namespace quillon
