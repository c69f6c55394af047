// The touch feedback of a tappable surface: a hover highlight, a ripple that
// spreads from the pointer while pressed and fades when released, and the
// keyboard focus ring. The host widget calls paint() in its paintEvent; the
// response tracks the host's events itself.
//
//   ink_ = new InkResponse(this);                       // theme ink, rounded by 6
//   ink_->setShape(InkResponse::rounded(6));
//   ...paintEvent: ink_->paint(p, rect());
#pragma once

#include "ui/tokens.h"

#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

class QPainter;

namespace quillon {

class KitAnimation;

// Whether focus given for `reason` came from keyboard navigation. The toolkit
// moves focus with a Tab reason too when the focused control is disabled or
// hidden: after a click that lights no keyboard ring.
bool keyboardFocus(Qt::FocusReason reason);

class InkResponse : public QObject {
  Q_OBJECT
 public:
  using Shape = std::function<QPainterPath(const QRectF &box)>;
  static Shape rounded(qreal radius);
  static Shape circle(qreal radius);  // centred in the box
  static Shape stadium();             // fully rounded ends

  explicit InkResponse(QWidget *host);

  void setShape(Shape shape) { shape_ = std::move(shape); }
  // The colour of the feedback and how strong its highlight and ripple are
  // (the theme's ink at 0.04 and 0.07 unless set).
  void setColor(Tone color, qreal highlight = 0.04, qreal splash = 0.07);
  void setEnabled(bool enabled);
  // The keyboard focus ring: 2 px in `tone` (the accent unless set), `inset`
  // px inside the box, along `shape` (the ink's unless given). A control with
  // a dark fill rings itself in its label's colour, inside its fill.
  void setRing(Tone tone, qreal inset = 0, Shape shape = {});

  // The focus ring's outline when it must differ from the shape (a ring
  // drawn whole inside a box that the shape overflows).
  void setRingShape(Shape shape) { ringShape_ = std::move(shape); }
  QPainterPath ringPath(const QRectF &box) const;

  // Paints the feedback (under the host's own content) and the focus ring.
  void paint(QPainter &p, const QRectF &box) const;
  // The two apart, for a host that draws a border between them.
  void paintFeedback(QPainter &p, const QRectF &box) const;
  void paintRing(QPainter &p, const QRectF &box) const;
  // A press and release without a pointer (keyboard activation).
  void flash();

  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  bool focusRingShown() const;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void press(QPointF at);
  void release();

  QPointer<QWidget> host_;
  Shape shape_;
  Tone color_;
  Tone ring_;
  qreal ringInset_ = 0;
  Shape ringShape_;
  qreal highlight_ = 0.04;
  qreal splash_ = 0.07;
  bool enabled_ = true;
  bool hovered_ = false;
  bool pressed_ = false;
  bool keyboardFocus_ = false;
  QPointF origin_;
  KitAnimation *spread_;  // 0..1: the ripple's radius
  KitAnimation *fade_;    // 1..0: the ripple's strength after release
};

}  // namespace quillon
