/*
 * Lays out the badge, the message and the optional control as one column, and splits the badge's
 * painting over two widgets. The badge draws its disc and icon; the view draws the shadow, which
 * would be cut off at the badge's own edges. Both take the circle from circleIn(), so shadow and
 * disc line up.
 */
#include "ui/empty_view.h"

#include "ui/shadow.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QPainter>
#include <QVBoxLayout>

namespace quillon {

namespace {

// The circle within the badge's box: its 1 px stroke stays inside.
QRectF circleIn(const QRectF &box) { return box.adjusted(1, 1, -1, -1); }

class Badge : public QWidget {
 public:
  Badge(Icon icon, bool failed, QWidget *parent) : QWidget(parent), icon_(icon), failed_(failed) {
    setFixedSize(EmptyView::kBadge, EmptyView::kBadge);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF disc = circleIn(QRectF(rect()));
    p.setPen(QPen(kGlassStroke(), 1));
    p.setBrush(kGlassFill());
    p.drawEllipse(disc);
    // (74 - 34) / 2 = 20, so the icon covers 20 to 54 of the badge on both axes.
    const qreal inset = (EmptyView::kBadge - EmptyView::kIcon) / 2.0;
    IconPainter::paint(p, QRectF(inset, inset, EmptyView::kIcon, EmptyView::kIcon), icon_,
                       failed_ ? kWarn() : kAccent());
  }

 private:
  Icon icon_;
  bool failed_;
};

}  // namespace

EmptyView::EmptyView(const QString &name, Icon icon, const QString &message, bool failed, QWidget *action,
                     QWidget *parent)
    : QWidget(parent) {
  setObjectName(name);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // Equal stretches here and after the last widget keep the column in the middle.
  column->addStretch(1);
  badge_ = new Badge(icon, failed, this);
  column->addWidget(badge_, 0, Qt::AlignHCenter);
  auto *text =
      new TextView(message, TextStyle{14, 600, 0, 0, failed ? Tone(kWarn) : paletteTone(&AppPalette::inkSoft)});
  text->setObjectName(name + QStringLiteral("Message"));
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  if (action != nullptr) column->addWidget(action, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

// The badge's shadow reaches below its box: painted here, under it.
void EmptyView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The badge's geometry is in this view's coordinates, the ones painted in here, and children
  // paint after their parent, so the disc lands over the shadow.
  const QRectF circle = circleIn(QRectF(badge_->geometry()));
  ShadowPainter::paint(p, circle, circle.width() / 2, kGlassShadow());
}

}  // namespace quillon
