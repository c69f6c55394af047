// The stock controls in the kit's look: text, filled, accent and icon buttons, the
// switch, the divider and the tinted badge. Colours are tones, read when painted.
//
//   auto *ok = new TextButton(L()->ok(), this);
//   ok->setTone(kAccent); ok->setWeight(800);
//   connect(ok, &QAbstractButton::clicked, this, [this] { ... });
//   auto *add = new FilledButton(L()->rulesAdd(), this); add->setIcon(icons::add);
//   auto *pay = new AccentButton(L()->shopContinuePay(), {}, this);
//   auto *refresh = new IconButton(icons::refresh, L()->shopRefresh(), this);
//   auto *sw = new Switch(this); sw->setChecked(on);   // toggled(bool)
//   auto *tag = new TintBadge(text, kAccent, {.weight = 800, .padding = {16, 6}, .tint = 0.10});
#pragma once

#include "core/clock.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QAbstractButton>
#include <QMargins>
#include <QWidget>

#include <optional>

namespace quillon {

class InkResponse;
class KitAnimation;
class PressDown;

// A button with ink feedback that also reacts to Enter and Return.
class KitButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KitButton(QWidget *parent = nullptr);

  InkResponse *ink() const { return ink_; }

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool hitButton(const QPoint &pos) const override;

 private:
  InkResponse *ink_;
};

// A label (and an optional leading icon) on a transparent stadium.
class TextButton : public KitButton {
  Q_OBJECT
 public:
  explicit TextButton(const QString &label, QWidget *parent = nullptr);

  void setTone(Tone tone);
  void setWeight(int weight);
  void setFontSize(qreal size);
  void setPadding(QMargins padding);
  void setIcon(std::optional<Icon> icon, qreal size = 18);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QFont labelFont() const;
  Tone tone_ = kAccent;
  int weight_ = 600;
  qreal fontSize_ = 14;
  QMargins padding_{12, 10, 12, 10};
  std::optional<Icon> icon_;
  qreal iconSize_ = 18;
};

// A filled button: accentFill with a white label.
class FilledButton : public KitButton {
  Q_OBJECT
 public:
  explicit FilledButton(const QString &label, QWidget *parent = nullptr);

  void setIcon(std::optional<Icon> icon);
  void setFill(Tone fill);
  void setRadius(std::optional<qreal> radius);  // none: fully rounded ends

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Tone fill_ = kAccentFill;
  std::optional<Icon> icon_;
  std::optional<qreal> radius_;
};

// A card's main action: the accent gradient on a rounded box with a white
// label, or with `soft` the accent tint and an ink label. It sinks slightly
// while pressed; a narrow card shortens the label rather than growing.
//
//   auto *pay = new AccentButton(L()->shopContinuePay(), {}, this);
//   auto *renew = new AccentButton(label, {.radius = 4, .soft = true}, this);
class AccentButton : public KitButton {
  Q_OBJECT
 public:
  struct Style {
    qreal radius = 6;
    qreal fontSize = 14;
    int fontWeight = 700;
    int height = 40;
    int padding = 36;  // beside the label, both sides together
    int width = 0;     // the preferred width; 0: the label's
    int minWidth = 96;
    bool soft = false;
  };

  AccentButton(const QString &label, Style style, QWidget *parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  QFont labelFont() const;
  Style style_;
  PressDown *press_;
};

// A 40 x 40 round button with one icon and a tool tip.
class IconButton : public KitButton {
  Q_OBJECT
 public:
  IconButton(Icon icon, const QString &tooltip, QWidget *parent = nullptr);

  void setIcon(Icon icon);
  void setTone(Tone tone);
  void setIconSize(qreal size);

  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Icon icon_;
  Tone tone_ = paletteTone(&AppPalette::inkSoft);
  qreal iconSize_ = 24;
};

// The on/off switch: a white thumb on an accentFill track when on, on a
// rule-line track when off.
class Switch : public KitButton {
  Q_OBJECT
 public:
  static constexpr Millis kToggle{200};
  explicit Switch(QWidget *parent = nullptr);

  QSize sizeHint() const override { return {52, 32}; }
  qreal position() const;  // 0 off .. 1 on, while it moves

 protected:
  void paintEvent(QPaintEvent *event) override;
  void checkStateSet() override;
  void nextCheckState() override;

 private:
  void follow();
  KitAnimation *position_;
};

// A line across the widget: 1 px in glassStroke unless set.
class Divider : public QWidget {
  Q_OBJECT
 public:
  explicit Divider(QWidget *parent = nullptr, Tone tone = kGlassStroke, qreal thickness = 1);
  void setIndent(int left, int right);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Tone tone_;
  qreal thickness_;
  int left_ = 0;
  int right_ = 0;
};

// A short label (12 px) in its colour on a rounded tint of it: an order's
// status, a plan's allowance.
class TintBadge : public QWidget {
  Q_OBJECT
 public:
  struct Style {
    int weight = 700;
    QSize padding{18, 8};  // added to the text's width and height
    qreal tint = 0.14;     // the fill's opacity of the colour
  };
  TintBadge(const QString &text, Tone tone, Style style, QWidget *parent = nullptr);

  QString text() const { return text_; }
  QColor color() const { return tone_(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString text_;
  Tone tone_;
  Style style_;
};

}  // namespace quillon
