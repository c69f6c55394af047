/*
 * Builds the shared controls of the account forms from child widgets and custom painting. The
 * field paints its own box and focus ring behind a frameless, transparent line edit, and watches
 * that edit's focus events to know when to repaint. The submit button paints gradient, ink and
 * label itself and leaves the centre to a child spinner while busy. Colours are fetched by calling
 * tones during painting, so a repaint is enough to pick up a new palette.
 */
#include "ui/auth_form.h"

#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/progress.h"
#include "ui/surface_effect.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quillon {

qreal spacedFor(const QString &text, qreal spacing) {
  // The size counts UTF-16 units. An ideograph beyond U+FFFF is stored as two surrogates, both
  // outside the range tested below, so it gives 0.5.
  if (text.isEmpty() || text.size() > 4) return 0.5;
  for (const QChar c : text)
    if (c.unicode() < 0x4E00 || c.unicode() > 0x9FFF) return 0.5;
  return spacing;
}

void obscure(QLineEdit *edit) {
  // The kit's style masks with "•"; the serif faces draw it as a speck, so a
  // sans face comes first for the mask.
  edit->setEchoMode(QLineEdit::Password);
  QFont font = edit->font();
  QStringList families{QStringLiteral("Helvetica Neue"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")};
  // The edit's own faces stay in the list behind the sans ones and serve glyphs those lack.
  families += font.families().isEmpty() ? QStringList{font.family()} : font.families();
  font.setFamilies(families);
  edit->setFont(font);
  edit->setInputMethodHints(edit->inputMethodHints() | Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                            Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase);
}

// ---------------------------------------------------------------- AuthField

namespace {
constexpr qreal kFieldRadius = 5;
constexpr qreal kFocusBorder = 1.4;
}  // namespace

AuthField::AuthField(const QString &label, std::optional<Icon> icon, QWidget *parent)
    : QWidget(parent),
      box_(new QWidget(this)),
      label_(new TextView(label, TextStyle{12, 500, 0, 0, paletteTone(&AppPalette::inkSoft)})),
      edit_(new QLineEdit()),
      helper_(new TextView(QString(), TextStyle{11, 400, 0, 1.4, kInkFaint})) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(box_);
  column->addWidget(helper_);
  helper_->setMaxLines(3);
  helper_->hide();

  // This inner widget only carries the layout; its geometry tells paintEvent() where to draw the
  // fill and the ring.
  auto *row = new QHBoxLayout(box_);
  row->setContentsMargins(14, 8, 6, 8);
  row->setSpacing(12);
  if (icon) row->addWidget(new IconView(*icon, 20, paletteTone(&AppPalette::inkSoft)), 0, Qt::AlignVCenter);
  auto *texts = new QVBoxLayout();
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(label_);
  texts->addWidget(edit_);
  row->addLayout(texts, 1);

  edit_->setFrame(false);
  edit_->setFont(appFont(15, 400));
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setTextMargins(0, 0, 0, 0);
  edit_->setContentsMargins(0, 0, 0, 0);
  QPalette pal = edit_->palette();
  // A transparent base lets the fill painted by the field show through the edit.
  pal.setColor(QPalette::Base, Qt::transparent);
  edit_->setPalette(pal);
  edit_->installEventFilter(this);
  label_->setMaxLines(1);
  // Focus given to the field as a whole lands in the edit.
  setFocusProxy(edit_);
  // The callback is looked up at each Return press, so it may be set, replaced or cleared at any
  // time after construction.
  connect(edit_, &QLineEdit::returnPressed, this, [this] {
    if (onSubmit_) onSubmit_();
  });
}

void AuthField::setLabel(const QString &label) {
  label_->setText(label);
  edit_->setAccessibleName(label);
}

QString AuthField::label() const { return label_->text(); }

void AuthField::setObscured(bool obscured) {
  if (obscured) {
    obscure(edit_);
  } else {
    edit_->setEchoMode(QLineEdit::Normal);
  }
}

void AuthField::setTrailing(QWidget *trailing) {
  // Without this return, passing the current widget again would delete it and then add the dead
  // pointer to the layout.
  if (trailing_ == trailing) return;
  // The field owns its trailing widget: the old one is deleted at once, which also takes it out of
  // the layout, and the new one becomes a child of box_. Pointers callers kept to the old one are
  // dangling from here on.
  delete trailing_;
  trailing_ = trailing;
  if (trailing_) static_cast<QHBoxLayout *>(box_->layout())->addWidget(trailing_, 0, Qt::AlignVCenter);
}

void AuthField::setHelper(const QString &helper) {
  helper_->setText(helper);
  // A hidden helper takes no room in the column, so without a text the field is only as tall as
  // its box.
  helper_->setVisible(!helper.isEmpty());
}

void AuthField::setOnSubmit(std::function<void()> onSubmit) { onSubmit_ = std::move(onSubmit); }

QRectF AuthField::boxRect() const { return QRectF(box_->geometry()); }

void AuthField::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = boxRect();
  p.setPen(Qt::NoPen);
  p.setBrush(kGlassFill());
  p.drawRoundedRect(box, kFieldRadius, kFieldRadius);
  if (edit_->hasFocus()) {
    // A pen is centred on its path. Moving the path in by 0.7 px, half of 1.4, and cutting the
    // radius from 5 to 4.3 keeps the ring's outer edge on the edge of the box.
    const qreal half = kFocusBorder / 2;
    p.setPen(QPen(kAccent(), kFocusBorder));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), kFieldRadius - half, kFieldRadius - half);
  }
}

bool AuthField::eventFilter(QObject *watched, QEvent *event) {
  // The ring belongs to this widget, not to the edit, so a focus change in the edit has to request
  // the repaint here.
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  // Left for another field or a button, the text shows from its start, not
  // scrolled to where the caret last was.
  if (watched == edit_ && event->type() == QEvent::FocusOut &&
      static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
    edit_->home(false);
  return QWidget::eventFilter(watched, event);
}

void AuthField::mousePressEvent(QMouseEvent *event) {
  // A press that no child takes, such as one on the padding of the box, still puts the caret in
  // the edit.
  edit_->setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

// ---------------------------------------------------------------- AuthPrimaryButton

AuthPrimaryButton::AuthPrimaryButton(const QString &label, QWidget *parent)
    : AuthPrimaryButton(label, Look{}, parent) {}

AuthPrimaryButton::AuthPrimaryButton(const QString &label, Look look, QWidget *parent)
    : KitButton(parent), spinner_(new Spinner(22, 2, this)), press_(new PressDown(this)) {
  setText(label);
  setAccessibleName(label);
  spinner_->hide();
  ink()->setShape(InkResponse::rounded(look.radius));
  ink()->setColor(fixedTone(Qt::white), 0.08, 0.14);
  // Comes last because setLook() already uses the spinner and the ink.
  setLook(std::move(look));
}

void AuthPrimaryButton::setLook(Look look) {
  look_ = std::move(look);
  spinner_->setTone(look_.labelColor);
  ink()->setRing(look_.labelColor, 3);
  // The shadow function captures copies and does not refer to look_. It calls the tone each time
  // it runs, while a new strength or radius needs another setLook().
  const Tone glow = look_.glowColor;
  const qreal strength = look_.glowStrength;
  SurfaceEffect::of(this)->setShadows([glow, strength] { return kGlow(glow(), strength); }, look_.radius);
  updateGeometry();
  update();
}

void AuthPrimaryButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  spinner_->setVisible(busy);
  // The button itself stays enabled, so it does not lose the keyboard focus as a disabled widget
  // would. Presses and keys are dropped in the event handlers instead.
  press_->setEnabled(!busy);
  ink()->setEnabled(!busy);
  setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
  setAccessibleDescription(busy ? QStringLiteral("busy") : QString());
  update();
}

QSize AuthPrimaryButton::sizeHint() const { return {240, look_.height}; }
QSize AuthPrimaryButton::minimumSizeHint() const { return {120, look_.height}; }

void AuthPrimaryButton::mousePressEvent(QMouseEvent *event) {
  if (busy_) return;
  KitButton::mousePressEvent(event);
}

void AuthPrimaryButton::keyPressEvent(QKeyEvent *event) {
  // Returning leaves the event accepted, so a key pressed while busy does not travel on to the
  // parent widget.
  if (busy_) return;
  KitButton::keyPressEvent(event);
}

void AuthPrimaryButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  p.setPen(Qt::NoPen);
  p.setBrush(kGradient().over(box));
  p.drawRoundedRect(box, look_.radius, look_.radius);
  ink()->paint(p, box);
  const int side = 22;
  // The spinner is in no layout, so each paint centres it: in a button 240 by 54 its corner is at
  // 109, 16.
  spinner_->setGeometry((width() - side) / 2, (height() - side) / 2, side, side);
  if (busy_) return;
  const QFont font = appFont(look_.labelSize, look_.labelWeight, look_.letterSpacing);
  const QFontMetricsF fm(font);
  // Leaves 16 px free on either side of the label; a longer one is shortened to fit.
  const QString label = elideLine(this, fm, text(), box.width() - 32);
  p.setFont(font);
  p.setPen(look_.labelColor());
  // Letter spacing also follows the last glyph: centre what is seen.
  const qreal w = fm.horizontalAdvance(label) - (label.isEmpty() ? 0 : look_.letterSpacing);
  // Text is drawn from its baseline. With an ascent of 12 and a descent of 4 the baseline lies 4
  // px below the centre, so the glyph band reaches 8 px above and 8 px below it.
  p.drawText(QPointF(box.center().x() - w / 2, box.center().y() + (fm.ascent() - fm.descent()) / 2), label);
}

// ---------------------------------------------------------------- SendCodeButton

SendCodeButton::SendCodeButton(QWidget *parent) : TextButton(labelFor(0, false), parent) {
  setObjectName(QStringLiteral("sendCode"));
  setTone(kAccent);
  setWeight(700);
  setFontSize(13);
  setPadding(QMargins(10, 8, 10, 8));
  // The minimum width keeps the button from shrinking below 96 px when a long label gives way to a
  // short countdown.
  setMinimumSize(96, 36);
}

// A running request wins over a cooldown: 42 with sending shows the sending text, 42 without it
// shows "42 秒", and zero or less offers to send.
QString SendCodeButton::labelFor(int cooldown, bool sending) {
  if (sending) return QStringLiteral("发送中…");
  if (cooldown < 1) return QStringLiteral("发送验证码");
  return QString::number(cooldown) + QStringLiteral(" 秒");
}

void SendCodeButton::setState(int cooldown, bool sending) {
  cooldown_ = cooldown;
  sending_ = sending;
  setText(labelFor(cooldown, sending));
  // Matches labelFor(): the button is enabled in exactly the states whose label offers to send.
  setEnabled(cooldown <= 0 && !sending);
  updateGeometry();
}

// ---------------------------------------------------------------- AuthNotice

AuthNotice::AuthNotice(const QString &text, QWidget *parent)
    : QWidget(parent), text_(new TextView(text, TextStyle{12.5, 400, 0, 1.5, kInk})) {
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(10);
  // Aligned to the top, the icon stays beside the first line when the text wraps.
  row->addWidget(new IconView(icons::infoOutline, 18, kWarn), 0, Qt::AlignTop);
  row->addWidget(text_, 1);
}

void AuthNotice::setText(const QString &text) { text_->setText(text); }
QString AuthNotice::text() const { return text_->text(); }

void AuthNotice::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half pixel inset puts the 1 px border on whole pixels; on the bare edge half of it would
  // be clipped.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(withOpacity(kWarn(), 0.4), 1));
  p.setBrush(withOpacity(kWarn(), 0.13));
  p.drawRoundedRect(box, 5, 5);
}

}  // namespace quillon
