// The parts the sign-in, registration and reset forms are built from: the
// filled field with its icon and helper text, the gradient submit button with
// its busy spinner, the send-code button with its countdown, and the notice box.
//
//   auto *email = new AuthField(L()->authFieldEmail(), icons::mailOutline);
//   email->setTrailing(new SendCodeButton());
//   auto *submit = new AuthPrimaryButton(L()->authSubmitRegister());
//   submit->setBusy(true);          // spinner, taps ignored
#pragma once

#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace quillon {

class PressDown;
class Spinner;

// Letter spacing of a short label: `spacing` when the text is one to four
// CJK ideographs (U+4E00..U+9FFF), else 0.5.
qreal spacedFor(const QString &text, qreal spacing);

// Masks the edit's text with "•" and keeps it out of input helpers.
void obscure(QLineEdit *edit);

class AuthField : public QWidget {
  Q_OBJECT
 public:
  AuthField(const QString &label, std::optional<Icon> icon, QWidget *parent = nullptr);

  QLineEdit *edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  void setText(const QString &text) { edit_->setText(text); }
  void setLabel(const QString &label);
  QString label() const;
  void setObscured(bool obscured);
  // Beside the text, inside the box (a SendCodeButton); nullptr removes it.
  void setTrailing(QWidget *trailing);
  QWidget *trailing() const { return trailing_; }
  // Under the box, 11 px faint ink, at most three lines; "" hides it.
  void setHelper(const QString &helper);
  void setOnSubmit(std::function<void()> onSubmit);

 protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;

 private:
  QRectF boxRect() const;

  QWidget *box_;
  TextView *label_;
  QLineEdit *edit_;
  QWidget *trailing_ = nullptr;
  TextView *helper_;
  std::function<void()> onSubmit_;
};

// A full-width button on the accent gradient with a glow; a spinner replaces
// the label while busy, when taps do nothing and it does not press down.
class AuthPrimaryButton : public KitButton {
  Q_OBJECT
 public:
  struct Look {
    int height = 54;
    qreal radius = 6;
    qreal labelSize = 16;
    int labelWeight = 800;
    qreal letterSpacing = 0;
    Tone labelColor = fixedTone(Qt::white);
    Tone glowColor = kAuroraCoral;
    qreal glowStrength = 0.4;
  };

  explicit AuthPrimaryButton(const QString &label, QWidget *parent = nullptr);
  AuthPrimaryButton(const QString &label, Look look, QWidget *parent = nullptr);

  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  void setLook(Look look);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  Look look_;
  bool busy_ = false;
  Spinner *spinner_;
  PressDown *press_;
};

// The e-mail field's code button: "发送验证码", "发送中…" while a request runs,
// "N 秒" during the cooldown; usable only with no cooldown and no request.
class SendCodeButton : public TextButton {
  Q_OBJECT
 public:
  explicit SendCodeButton(QWidget *parent = nullptr);

  void setState(int cooldown, bool sending);
  int cooldown() const { return cooldown_; }
  bool sending() const { return sending_; }
  static QString labelFor(int cooldown, bool sending);

 private:
  int cooldown_ = 0;
  bool sending_ = false;
};

// A box in the warning colour with an information icon and a text.
class AuthNotice : public QWidget {
  Q_OBJECT
 public:
  explicit AuthNotice(const QString &text, QWidget *parent = nullptr);
  void setText(const QString &text);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  TextView *text_;
};

}  // namespace quillon
