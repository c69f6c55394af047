// Progress indicators in the accent colour: the spinner (a rotating arc that
// grows and shrinks) and the linear bar (a fraction, or a sliding segment while
// the amount is unknown). They move only while shown; with reduced motion they
// stand still.
//
//   auto *spin = new Spinner(20, 2.4, this);       // a 20 x 20 box, stroke 2.4
//   auto *bar = new LinearProgress(this); bar->setValue(0.37); bar->setValue(std::nullopt);
#pragma once

#include "core/clock.h"
#include "ui/tokens.h"

#include <QWidget>

#include <optional>

namespace quillon {

class KitAnimation;

class Spinner : public QWidget {
  Q_OBJECT
 public:
  // Four growth cycles of 1.2 s, after which the picture repeats exactly.
  static constexpr Millis kLoop{4800};

  Spinner(qreal size, qreal stroke, QWidget *parent = nullptr);
  void setTone(Tone tone);

  // The arc at loop phase 0..1: start and sweep in turns, clockwise from the top.
  static std::pair<qreal, qreal> arcAt(qreal phase);

  QSize sizeHint() const override;
  bool isSpinning() const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  void follow();
  qreal size_;
  qreal stroke_;
  Tone tone_ = kAccent;
  KitAnimation *loop_;
};

class LinearProgress : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kSlide{1600};

  explicit LinearProgress(QWidget *parent = nullptr);
  // 0..1, or none for an amount not known yet.
  void setValue(std::optional<qreal> value);
  std::optional<qreal> value() const { return value_; }

  QSize sizeHint() const override { return {120, 4}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  void follow();
  std::optional<qreal> value_;
  KitAnimation *slide_;
};

}  // namespace quillon
