/*
 * Paints rounded, shadowed boxes and builds the panels, scroll views and window background that
 * pages are made of. Decorations are made afresh from the tokens at paint time and drawn by
 * paintDecoration(); the widgets leave their shadows to SurfaceEffect, since a widget can't paint
 * beyond its own rectangle. For sizing, ContentWidth passes its child's height on through
 * heightForWidthOf(), while PageScroll measures the page's layout itself.
 */
#include "ui/glass.h"

#include "ui/ink.h"
#include "ui/perf.h"
#include "ui/shadow.h"
#include "ui/surface_effect.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

// ---------------------------------------------------------------- decorations

void paintDecoration(QPainter &p, const QRectF &box, const BoxDecoration &d) {
  p.save();
  ShadowPainter::paint(p, box, d.radius, d.shadows);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (d.gradient) {
    p.setBrush(d.gradient->over(box));
    p.drawRoundedRect(box, d.radius, d.radius);
  } else if (d.fill) {
    p.setBrush(*d.fill);
    p.drawRoundedRect(box, d.radius, d.radius);
  }
  if (d.border && d.borderWidth > 0) {
    // A pen straddles its path, so the path moves in by half the width: with a 1 px border and
    // radius 6 it runs 0.5 inside at radius 5.5, and the stroke's outer edge meets the box.
    const qreal half = d.borderWidth / 2;
    p.setPen(QPen(*d.border, d.borderWidth));
    p.setBrush(Qt::NoBrush);
    const qreal r = std::max<qreal>(0, d.radius - half);
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), r, r);
  }
  p.restore();
}

BoxDecoration glassDeco(qreal radius) {
  BoxDecoration d;
  d.fill = kGlassFill();
  d.border = kGlassStroke();
  d.radius = radius;
  d.shadows = kGlassShadow();
  return d;
}

BoxDecoration accentDeco(qreal radius) {
  BoxDecoration d;
  d.gradient = kGradient();
  d.radius = radius;
  d.shadows = kGlow(kAuroraCoral(), 0.35);
  return d;
}

int heightForWidthOf(const QWidget *widget, int width) {
  if (widget == nullptr) return 0;
  int h = 0;
  if (widget->hasHeightForWidth()) {
    h = widget->heightForWidth(width);
  } else if (const QLayout *l = widget->layout(); l != nullptr && l->hasHeightForWidth()) {
    h = l->totalHeightForWidth(width);
  } else {
    // A widget without a hint of its own (a fixed-height plain widget) says
    // it through its limits.
    const QSize hint = widget->sizeHint();
    h = hint.isValid() ? hint.height() : widget->height();
  }
  // std::clamp needs its lower bound no greater than the upper, hence the inner max. A plain
  // widget fixed at 48 has no valid hint, falls back to its current height and still comes out at
  // 48.
  return std::clamp(h, widget->minimumHeight(), std::max(widget->minimumHeight(), widget->maximumHeight()));
}

// ---------------------------------------------------------------- DecoratedBox

DecoratedBox::DecoratedBox(Source decoration, QWidget *parent) : QWidget(parent) {
  setDecoration(std::move(decoration));
}

void DecoratedBox::setDecoration(Source decoration) {
  decoration_ = std::move(decoration);
  // The radius is read once, here, while the shadows are asked for through the callable: a source
  // whose radius changes needs another setDecoration() for its shadow to follow.
  const qreal radius = decoration_ ? decoration_().radius : 0;
  SurfaceEffect::of(this)->setShadows([this] { return decoration_ ? decoration_().shadows : ShadowList(); }, radius);
  update();
}

void DecoratedBox::paintEvent(QPaintEvent *) {
  if (!decoration_) return;
  BoxDecoration d = decoration_();
  d.shadows.clear();  // drawn by the effect, beyond the widget
  QPainter p(this);
  paintDecoration(p, QRectF(rect()), d);
}

// ---------------------------------------------------------------- GlassPanel

GlassPanel::GlassPanel(QWidget *parent) : QWidget(parent) {
  SurfaceEffect::of(this)->setShadows([] { return kGlassShadow(); }, radius_, [this] { return opaque(); });
}

void GlassPanel::setRadius(qreal radius) {
  radius_ = radius;
  SurfaceEffect::of(this)->setShadows([] { return kGlassShadow(); }, radius_, [this] { return opaque(); });
  update();
}

// Takes the same path as paintEvent(): gradient first, else the fill after AppPerf::fill(), so the
// answer matches what is painted. One gradient end below alpha 255 is enough to make it false.
bool GlassPanel::opaque() const {
  if (gradient_) {
    const BoxGradient g = gradient_();
    return g.start.alpha() == 255 && g.end.alpha() == 255;
  }
  return AppPerf::fill(fill_ ? fill_() : kGlassFill()).alpha() == 255;
}

void GlassPanel::setFill(Tone fill) {
  fill_ = std::move(fill);
  update();
}

void GlassPanel::setStroke(Tone stroke) {
  stroke_ = std::move(stroke);
  update();
}

void GlassPanel::setGradient(std::function<BoxGradient()> gradient) {
  gradient_ = std::move(gradient);
  update();
}

// Makes a column layout on the first call unless the panel already has a layout, which is then
// used as it is. The old child goes through deleteLater(), so it may be replaced from one of its
// own signals. Null leaves the panel empty.
void GlassPanel::setChild(QWidget *child) {
  if (layout() == nullptr) {
    auto *l = new QVBoxLayout(this);
    l->setSpacing(0);
  }
  if (child_) {
    layout()->removeWidget(child_);
    child_->deleteLater();
  }
  child_ = child;
  if (child != nullptr) layout()->addWidget(child);
}

void GlassPanel::paintEvent(QPaintEvent *) {
  QPainter p(this);
  const QRectF box(rect());
  BoxDecoration d;
  if (gradient_) {
    d.gradient = gradient_();
  } else {
    d.fill = AppPerf::fill(fill_ ? fill_() : kGlassFill());
  }
  d.border = stroke_ ? stroke_() : kGlassStroke();
  d.radius = radius_;
  // Fill, then ink, then the border over both.
  const std::optional<QColor> border = d.border;
  d.border.reset();
  paintDecoration(p, box, d);
  paintInk(p, box);
  // With fill and gradient gone the second pass draws the border alone; d.shadows stays empty in
  // both, as the effect draws the shadow.
  d.fill.reset();
  d.gradient.reset();
  d.border = border;
  paintDecoration(p, box, d);
  paintOver(p, box);
}

// ---------------------------------------------------------------- GlassTappable

GlassTappable::GlassTappable(QWidget *parent) : GlassPanel(parent), ink_(new InkResponse(this)) {
  // Panel and ink take the same radius here; a later setRadius() reaches the panel only, so the
  // ink's shape must be set along with it through ink().
  setRadius(6);
  ink_->setShape(InkResponse::rounded(6));
  ink_->setEnabled(false);
}

void GlassTappable::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  const bool on = static_cast<bool>(onTap_);
  ink_->setEnabled(on);
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void GlassTappable::paintInk(QPainter &p, const QRectF &box) { ink_->paintFeedback(p, box); }

void GlassTappable::paintOver(QPainter &p, const QRectF &box) { ink_->paintRing(p, box); }

void GlassTappable::mousePressEvent(QMouseEvent *event) {
  pressInside_ = onTap_ && event->button() == Qt::LeftButton;
  event->accept();
}

void GlassTappable::mouseReleaseEvent(QMouseEvent *event) {
  // A widget that took the press also gets the release when the pointer has left it, so the
  // position is tested: dragging off before letting go cancels the tap.
  const bool inside = rect().contains(event->position().toPoint());
  if (pressInside_ && inside && event->button() == Qt::LeftButton) activate();
  pressInside_ = false;
  event->accept();
}

void GlassTappable::keyPressEvent(QKeyEvent *event) {
  const int key = event->key();
  if (onTap_ && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
    ink_->flash();
    activate();
    return;
  }
  GlassPanel::keyPressEvent(event);
}

void GlassTappable::activate() {
  if (!onTap_) return;
  Q_EMIT tapped();
  // The callback may close what holds this panel: keep a copy of it.
  const std::function<void()> tap = onTap_;
  tap();
}

// ---------------------------------------------------------------- ContentWidth

ContentWidth::ContentWidth(QWidget *child, int maxWidth, QWidget *parent)
    : QWidget(parent), child_(child), maxWidth_(maxWidth) {
  child->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QSize ContentWidth::sizeHint() const {
  if (!child_) return {};
  // The height is taken at the capped width: a child hinting 700 under a limit of 520 is measured
  // at 520.
  const int w = std::min(child_->sizeHint().width(), maxWidth_);
  return {w, heightForWidthOf(child_, std::max(1, w))};
}

QSize ContentWidth::minimumSizeHint() const {
  if (!child_) return {};
  const QSize m = child_->minimumSizeHint();
  return {std::min(m.width(), maxWidth_), m.height()};
}

int ContentWidth::heightForWidth(int width) const {
  return child_ ? heightForWidthOf(child_, std::min(width, maxWidth_)) : 0;
}

void ContentWidth::resizeEvent(QResizeEvent *) {
  if (!child_) return;
  const int w = std::min(width(), maxWidth_);
  // At width 800 with a limit of 520 the child starts at 140; at 400 it starts at 0 and takes the
  // whole width.
  child_->setGeometry((width() - w) / 2, 0, w, height());
}

bool ContentWidth::event(QEvent *event) {
  // Without a layout here, Qt only posts a LayoutRequest when the child's hint changes;
  // updateGeometry() carries it to the layout above.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

// ---------------------------------------------------------------- CenteredScroll

QScrollArea *clearScroll(QWidget *content, QWidget *parent) {
  auto *scroll = new QScrollArea(parent);
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  return scroll;
}

CenteredScroll::CenteredScroll(QWidget *child, QMargins padding, QWidget *parent, Qt::Alignment align)
    : QScrollArea(parent), child_(child) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  viewport()->setAutoFillBackground(false);
  auto *content = new QWidget();
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(padding);
  column->setSpacing(0);
  // With AlignVCenter the two equal stretches share the spare height and centre the child; without
  // it the lower one takes it all and the child stays at the top.
  if (align & Qt::AlignVCenter) column->addStretch(1);
  column->addWidget(child, 0, Qt::AlignTop);
  column->addStretch(1);
  setWidget(content);
  content->setAutoFillBackground(false);  // setWidget turned it on
}

// ---------------------------------------------------------------- PageScroll

PageScroll::PageScroll(QWidget *page, QWidget *parent) : QScrollArea(parent), page_(page) {
  setObjectName(QStringLiteral("pageScroll"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);  // the page's own controls take the keyboard
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  viewport()->setAutoFillBackground(false);
  setWidget(page);
  page->setAutoFillBackground(false);  // setWidget turned it on
  page->installEventFilter(this);
}

// Starts from the height of the page's layout and takes off what each visible scroll area in it
// wants beyond its floor. With a layout of 900 and a list wanting 400, minimum 70, 400 - max(70,
// min(400, 160)) = 240 comes off, leaving 660. A list wanting 120 loses nothing. Lists inside
// nested layouts or widgets aren't looked at.
int PageScroll::neededHeight(const QWidget *page, int width) {
  QLayout *l = page->layout();
  if (l == nullptr) return page->minimumSizeHint().height();
  int h = l->hasHeightForWidth() ? l->heightForWidth(width) : l->sizeHint().height();
  for (int i = 0; i < l->count(); ++i) {
    QLayoutItem *item = l->itemAt(i);
    const auto *list = qobject_cast<const QAbstractScrollArea *>(item->widget());
    if (list == nullptr || list->isHidden()) continue;
    const int wants = item->sizeHint().height();
    h -= wants - std::max(item->minimumSize().height(), std::min(wants, kListFloor));
  }
  return std::max(h, l->minimumSize().height());
}

void PageScroll::place() {
  if (!page_) return;
  // A scroll bar that comes or goes resizes the viewport, which places again.
  const int w = viewport()->width();
  // With 660 needed, a viewport of 600 gives a page of 660 that scrolls, one of 800 a page of 800.
  const int h = std::max(viewport()->height(), neededHeight(page_, w));
  if (page_->size() != QSize(w, h)) page_->resize(w, h);
}

bool PageScroll::viewportEvent(QEvent *event) {
  if (event->type() == QEvent::Resize) place();
  return QScrollArea::viewportEvent(event);
}

bool PageScroll::eventFilter(QObject *watched, QEvent *event) {
  // Queued, so the page is measured and resized after this event's delivery, not in the midst of
  // it.
  if (watched == page_ && event->type() == QEvent::LayoutRequest)
    QMetaObject::invokeMethod(this, &PageScroll::place, Qt::QueuedConnection);
  // QScrollArea follows its widget's resizes through this filter to update the scroll bars, so the
  // base gets each event too.
  return QScrollArea::eventFilter(watched, event);
}

// ---------------------------------------------------------------- AuroraBackground

AuroraBackground::AuroraBackground(QWidget *parent) : QWidget(parent), layers_(new QStackedLayout(this)) {
  layers_->setStackingMode(QStackedLayout::StackAll);
  layers_->setContentsMargins(0, 0, 0, 0);
}

void AuroraBackground::addLayer(QWidget *layer) {
  layers_->addWidget(layer);
  layer->show();
  // In StackAll mode the layout raises its current widget only, so the newest layer is put on top
  // by hand.
  layer->raise();
}

void AuroraBackground::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBgDeep());
}

}  // namespace quillon
