/*
 * Draws and sizes the kit's buttons, switch, divider and badge. The buttons build on KitButton,
 * which owns the ink feedback, handles keys and keeps ink and cursor in step with the enabled
 * state; the subclasses give the ink its shape and paint it over their background but under the
 * label, icon or thumb. Tones are called during painting, so a repaint picks up their current
 * colour. Each sizeHint measures with the font its paintEvent uses, and the two must change
 * together or labels get shortened or clipped.
 */
#include "ui/controls.h"

#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/ink.h"
#include "ui/motion.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>

namespace quillon {

namespace {
QColor disabledInk(qreal opacity) { return withOpacity(kInk(), opacity); }
// Size hints round up: a label 40.2 px wide needs 41, while 40 would leave it too little room and
// shorten it.
int ceilInt(qreal v) { return static_cast<int>(std::ceil(v)); }
}  // namespace

// ---------------------------------------------------------------- KitButton

KitButton::KitButton(QWidget *parent) : QAbstractButton(parent), ink_(new InkResponse(this)) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void KitButton::keyPressEvent(QKeyEvent *event) {
  // Enter clicks on the press and returns before the base class sees it. Space goes on to
  // QAbstractButton, which clicks on its release, so only the flash is added for it.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
    ink_->flash();
    click();
    return;
  }
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) ink_->flash();
  QAbstractButton::keyPressEvent(event);
}

void KitButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange) {
    ink_->setEnabled(isEnabled());
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  QAbstractButton::changeEvent(event);
}

// The whole rectangle takes clicks, including the corners outside a rounded shape.
bool KitButton::hitButton(const QPoint &pos) const { return rect().contains(pos); }

// ---------------------------------------------------------------- TextButton

TextButton::TextButton(const QString &label, QWidget *parent) : KitButton(parent) {
  setText(label);
  ink()->setShape(InkResponse::stadium());
  ink()->setColor(tone_, 0.08, 0.12);
}

void TextButton::setTone(Tone tone) {
  tone_ = std::move(tone);
  // The ink holds its own copy of the tone, so it has to be told as well. A colour doesn't alter
  // the size, hence no updateGeometry.
  ink()->setColor(tone_, 0.08, 0.12);
  update();
}

void TextButton::setWeight(int weight) {
  weight_ = weight;
  updateGeometry();
  update();
}

void TextButton::setFontSize(qreal size) {
  fontSize_ = size;
  updateGeometry();
  update();
}

void TextButton::setPadding(QMargins padding) {
  padding_ = padding;
  updateGeometry();
  update();
}

void TextButton::setIcon(std::optional<Icon> icon, qreal size) {
  icon_ = icon;
  iconSize_ = size;
  updateGeometry();
  update();
}

QFont TextButton::labelFont() const { return appFont(fontSize_, weight_); }

QSize TextButton::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  qreal w = fm.horizontalAdvance(text());
  // The 8 px gap exists only between an icon and a label. A 40.2 px label with an 18 px icon needs
  // 66.2, rounded up to 67, plus 24 of default side padding: 91.
  if (icon_) w += iconSize_ + (text().isEmpty() ? 0 : 8);
  const qreal h = std::max(fm.ascent() + fm.descent(), icon_ ? iconSize_ : 0.0);
  return {ceilInt(w) + padding_.left() + padding_.right(), ceilInt(h) + padding_.top() + padding_.bottom()};
}

void TextButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  ink()->paint(p, box);
  const QColor fg = isEnabled() ? tone_() : disabledInk(0.38);
  const QFont font = labelFont();
  const QFontMetricsF fm(font);
  const QRectF inner = box.marginsRemoved(QMarginsF(padding_));
  qreal textW = fm.horizontalAdvance(text());
  const qreal iconW = icon_ ? iconSize_ + (text().isEmpty() ? 0 : 8) : 0;
  const qreal avail = inner.width() - iconW;
  QString label = text();
  if (textW > avail) {
    label = elideLine(this, fm, label, avail);
    textW = fm.horizontalAdvance(label);
  }
  // Icon and label are centred as one block: in an inner width of 100 starting at 0, a 40 px label
  // and 26 px for icon and gap start at 17, the label at 43.
  qreal x = inner.center().x() - (textW + iconW) / 2;
  if (icon_) {
    IconPainter::paint(p, QRectF(x, inner.center().y() - iconSize_ / 2, iconSize_, iconSize_), *icon_, fg);
    x += iconW;
  }
  p.setFont(font);
  p.setPen(fg);
  // Centres the span from ascent to descent: with a centre of 20, ascent 13 and descent 4, the
  // baseline is 24.5 and the text runs from 11.5 to 28.5.
  const qreal baseline = inner.center().y() + (fm.ascent() - fm.descent()) / 2;
  p.drawText(QPointF(x, baseline), label);
}

// ---------------------------------------------------------------- FilledButton

FilledButton::FilledButton(const QString &label, QWidget *parent) : KitButton(parent) {
  setText(label);
  ink()->setShape(InkResponse::stadium());
  ink()->setColor(fixedTone(Qt::white), 0.08, 0.16);
  ink()->setRing(fixedTone(Qt::white), 3);
}

void FilledButton::setIcon(std::optional<Icon> icon) {
  icon_ = icon;
  updateGeometry();
  update();
}

void FilledButton::setFill(Tone fill) {
  fill_ = std::move(fill);
  update();
}

void FilledButton::setRadius(std::optional<qreal> radius) {
  radius_ = radius;
  // The ink must get the same corners as the fill, or its feedback would spill past them or stop
  // short.
  ink()->setShape(radius ? InkResponse::rounded(*radius) : InkResponse::stadium());
  update();
}

QSize FilledButton::sizeHint() const {
  const QFontMetricsF fm(appFont(14, 600));
  // 24 px on either side of the label; paintEvent subtracts the same 48, and the same 26 for an
  // icon and its gap.
  qreal w = fm.horizontalAdvance(text()) + 48;
  if (icon_) w += 18 + 8;
  return {ceilInt(w), 40};
}

// Well below the preferred width on purpose: a tight layout may narrow the button, and paintEvent
// then elides the label.
QSize FilledButton::minimumSizeHint() const { return {40, 40}; }

void FilledButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  const qreal r = radius_ ? *radius_ : box.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(isEnabled() ? fill_() : disabledInk(0.12));
  p.drawRoundedRect(box, r, r);
  ink()->paint(p, box);
  const QColor fg = isEnabled() ? QColor(Qt::white) : disabledInk(0.38);
  const QFont font = appFont(14, 600);
  const QFontMetricsF fm(font);
  const qreal iconW = icon_ ? 18 + 8 : 0;
  const qreal avail = box.width() - 48 - iconW;
  const QString label = elideLine(this, fm, text(), avail);
  const qreal textW = fm.horizontalAdvance(label);
  qreal x = box.center().x() - (textW + iconW) / 2;
  if (icon_) {
    IconPainter::paint(p, QRectF(x, box.center().y() - 9, 18, 18), *icon_, fg);
    x += iconW;
  }
  p.setFont(font);
  p.setPen(fg);
  p.drawText(QPointF(x, box.center().y() + (fm.ascent() - fm.descent()) / 2), label);
}

// ---------------------------------------------------------------- AccentButton

AccentButton::AccentButton(const QString &label, Style style, QWidget *parent)
    : KitButton(parent), style_(style), press_(new PressDown(this)) {
  setText(label);
  ink()->setShape(InkResponse::rounded(style_.radius));
  // White feedback suits the accent fill; the soft style keeps the colours InkResponse starts
  // with.
  if (!style_.soft) {
    ink()->setColor(fixedTone(Qt::white), 0.08, 0.16);
    ink()->setRing(fixedTone(Qt::white), 3);
  }
}

QFont AccentButton::labelFont() const { return appFont(style_.fontSize, style_.fontWeight); }

QSize AccentButton::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  // A fixed style width wins over the label's. The height below grows with the font: a 25 px line
  // gives 45 rather than the default 40.
  const int width = style_.width > 0 ? style_.width : ceilInt(fm.horizontalAdvance(text())) + style_.padding;
  return {width, std::max(style_.height, ceilInt(fm.height()) + 20)};
}

QSize AccentButton::minimumSizeHint() const { return {style_.minWidth, sizeHint().height()}; }

void AccentButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange) {
    press_->setEnabled(isEnabled());
    update();
  }
  KitButton::changeEvent(event);
}

void AccentButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal r = style_.radius;
  QColor fg;
  if (style_.soft) {
    p.setPen(Qt::NoPen);
    // The soft box looks the same enabled or disabled; only the label fades.
    p.setBrush(kAccentSoft());
    p.drawRoundedRect(box, r, r);
    fg = isEnabled() ? kInk() : withOpacity(kInk(), 0.55);
  } else if (isEnabled()) {
    BoxDecoration deco = accentDeco(r);
    deco.shadows.clear();  // the card holding it would cut the glow
    paintDecoration(p, box, deco);
    fg = Qt::white;
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(kGlassFillStrong());
    p.drawRoundedRect(box, r, r);
    fg = kInkFaint();
  }
  ink()->paint(p, box);
  const QFont font = labelFont();
  p.setFont(font);
  p.setPen(fg);
  // Keeps 10 px free on each side. The default padding of 36 leaves a label 16 px to spare at its
  // measured width, so shortening starts only in a narrower button.
  p.drawText(rect(), Qt::AlignCenter, elideLine(this, QFontMetricsF(font), text(), width() - 20));
}

// ---------------------------------------------------------------- IconButton

IconButton::IconButton(Icon icon, const QString &tooltip, QWidget *parent) : KitButton(parent), icon_(icon) {
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  ink()->setShape(InkResponse::circle(20));
  ink()->setColor(tone_, 0.08, 0.12);
}

void IconButton::setIcon(Icon icon) {
  icon_ = icon;
  update();
}

void IconButton::setTone(Tone tone) {
  tone_ = std::move(tone);
  ink()->setColor(tone_, 0.08, 0.12);
  update();
}

void IconButton::setIconSize(qreal size) {
  iconSize_ = size;
  update();
}

void IconButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  ink()->paint(p, box);
  const QColor fg = isEnabled() ? tone_() : disabledInk(0.38);
  IconPainter::paint(
      p, QRectF(box.center().x() - iconSize_ / 2, box.center().y() - iconSize_ / 2, iconSize_, iconSize_), icon_, fg);
}

// ---------------------------------------------------------------- Switch

Switch::Switch(QWidget *parent) : KitButton(parent), position_(new KitAnimation(this, kToggle)) {
  setCheckable(true);
  ink()->setShape([this](const QRectF &) {
    // Follows the thumb's centre, which paintEvent computes the same way: x = 16 when off and 36
    // when on, each 16 px from its end of the 52 px track.
    const qreal x = 16 + 20 * position();
    QPainterPath path;
    path.addEllipse(QPointF(x, 16), 20, 20);
    return path;
  });
  // Inside the track: white on the dark fill when on, the accent when off.
  ink()->setRing([this] { return position() >= 0.5 ? QColor(Qt::white) : kAccent(); }, 3,
                 [this](const QRectF &) {
                   QPainterPath path;
                   // Inset by 4, the 52 x 32 track becomes 44 x 24, so a radius of 12 keeps the
                   // ends fully round.
                   path.addRoundedRect(QRectF(0, (height() - 32) / 2.0, 52, 32).adjusted(4, 4, -4, -4), 12, 12);
                   return path;
                 });
  connect(position_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

qreal Switch::position() const { return position_->value(); }

void Switch::checkStateSet() {
  QAbstractButton::checkStateSet();
  // Set from outside: no motion.
  position_->setValue(isChecked() ? 1 : 0);
}

// Qt doesn't call checkStateSet for a change made inside nextCheckState, so a user's toggle leaves
// position_ at its old value and follow can animate from there. The base call comes first because
// follow reads the new checked state.
void Switch::nextCheckState() {
  QAbstractButton::nextCheckState();
  follow();
}

void Switch::follow() {
  const qreal target = isChecked() ? 1 : 0;
  if (Motion::reduceOf(this)) {
    position_->setValue(target);
  } else {
    position_->animateTo(target, kToggle, Curves::easeOut);
  }
}

void Switch::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(0, (height() - 32) / 2.0, 52, 32);
  p.translate(0, track.top());
  const qreal t = position_->value();
  const QColor off = QColor::fromRgba(kPalette().ruleLine);
  const QColor on = kAccentFill();
  // Each channel is mixed by position: from 200 to 100 at t = 0.25 gives 175. The track thus
  // changes colour in step with the thumb.
  QColor fill(static_cast<int>(off.red() + (on.red() - off.red()) * t),
              static_cast<int>(off.green() + (on.green() - off.green()) * t),
              static_cast<int>(off.blue() + (on.blue() - off.blue()) * t));
  if (!isEnabled()) fill = withOpacity(fill, 0.38);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0, 0, 52, 32), 16, 16);
  // The ink is painted in widget coordinates, so the shift to the track is undone for it and
  // restored for the thumb.
  p.translate(0, -track.top());
  ink()->paint(p, QRectF(rect()));
  p.translate(0, track.top());
  const qreal pressedExtra = isDown() ? 4 : 0;
  // The thumb is 16 px wide when off and 24 when on, plus 4 while pressed. At its largest, 28
  // around x = 36, it ends at 50, still inside the track.
  const qreal d = 16 + 8 * t + pressedExtra;
  const QPointF c(16 + 20 * t, 16);
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(c, d / 2, d / 2);
}

// ---------------------------------------------------------------- Divider

Divider::Divider(QWidget *parent, Tone tone, qreal thickness)
    : QWidget(parent), tone_(std::move(tone)), thickness_(thickness) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A widget has whole pixels only: a thickness of 0.5 reserves 1 px, and paintEvent fills just
  // half of it.
  setFixedHeight(static_cast<int>(std::ceil(thickness)));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Divider::setIndent(int left, int right) {
  left_ = left;
  right_ = right;
  update();
}

QSize Divider::sizeHint() const { return {left_ + right_ + 1, static_cast<int>(std::ceil(thickness_))}; }

void Divider::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(QRectF(left_, 0, width() - left_ - right_, thickness_), tone_());
}

// ---------------------------------------------------------------- TintBadge

TintBadge::TintBadge(const QString &text, Tone tone, Style style, QWidget *parent)
    : QWidget(parent), text_(text), tone_(std::move(tone)), style_(style) {
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TintBadge::sizeHint() const {
  const QFontMetricsF fm(appFont(12, style_.weight));
  // With the default padding, a text of 30.4 x 15 gives 31 + 18 by 15 + 8, so 49 x 23. The fixed
  // size policy holds the badge to this, as paintEvent doesn't elide.
  return QSize(ceilInt(fm.horizontalAdvance(text_)), ceilInt(fm.height())) + style_.padding;
}

void TintBadge::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor tone = tone_();
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(tone, style_.tint));
  p.drawRoundedRect(QRectF(rect()), 4, 4);
  p.setFont(appFont(12, style_.weight));
  p.setPen(tone);
  p.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace quillon
