/*
 * Works out how far gaps must shrink and hands the result to widgets. When a scope gets its
 * rectangle, its layout adds up the slack of its gaps, derives one fraction from the child's
 * unsqueezed height, stores it in the scope and then tells the gaps, which read it back for their
 * size hints. Those hints feed the next measurement, so the layout adds the current reduction back
 * to keep the result stable. The overhang box is separate: it reports a reduced height and places
 * its child by hand, as a sibling when it has a parent.
 */
#include "home/squeeze.h"

#include <QEvent>
#include <QLayout>
#include <QWidgetItem>

#include <algorithm>
#include <cmath>

namespace quillon {

// Two gaps of 14 that may shrink to 8 have a slack of 12. Content of 600 in 597 gives 3 / 12 =
// 0.25, so each gap becomes 12.5; in 588 it gives 1, which a cap of 0.5 holds at 0.5, leaving the
// content 6 too tall. The early return also keeps a zero slack out of the division.
qreal squeezeFraction(qreal natural, std::optional<qreal> maxAvailable, qreal minAvailable, qreal slack, qreal cap) {
  cap = clampSqueeze(cap);
  if (cap <= 0 || slack <= 0) return 0;
  const qreal available = maxAvailable.value_or(minAvailable);
  return std::clamp((natural - available) / slack, qreal(0), cap);
}

qreal squeezedGap(qreal height, qreal minHeight, qreal f) { return height - (height - minHeight) * f; }

// NaN is tested first because std::clamp would hand it back unchanged.
qreal clampSqueeze(qreal cap) { return std::isnan(cap) ? 0 : std::clamp(cap, qreal(0), qreal(1)); }

// A child of 40 with an overhang of 24 gives 16; a child of 20 gives 0 instead of -4.
qreal overhangHeight(qreal childHeight, qreal overhang) {
  return std::max(qreal(0), childHeight - std::max(qreal(0), overhang));
}

// ---------------------------------------------------------------- SqueezeGap

SqueezeGap::SqueezeGap(qreal height, qreal minHeight, QWidget *parent)
    : QWidget(parent), height_(height), minHeight_(minHeight) {
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

SqueezeScope *SqueezeGap::scope() const {
  for (QWidget *w = parentWidget(); w != nullptr; w = w->parentWidget())
    if (auto *s = qobject_cast<SqueezeScope *>(w)) return s;
  return nullptr;
}

qreal SqueezeGap::effectiveHeight() const {
  const SqueezeScope *s = scope();
  return squeezedGap(height_, minHeight_, s != nullptr ? s->squeeze() : 0);
}

// applied_ only detects a change; the height itself comes from the scope, which must hold the new
// fraction before this runs.
void SqueezeGap::applyFraction(qreal f) {
  if (f == applied_) return;
  applied_ = f;
  updateGeometry();
}

QSize SqueezeGap::sizeHint() const { return {0, int(std::lround(effectiveHeight()))}; }

// ---------------------------------------------------------------- SqueezeScope

class SqueezeScope::Layout : public QLayout {
 public:
  explicit Layout(SqueezeScope *scope) : QLayout(scope), scope_(scope) { setContentsMargins(0, 0, 0, 0); }
  ~Layout() override { delete item_; }

  void addItem(QLayoutItem *item) override {
    delete item_;
    item_ = item;
  }
  int count() const override { return item_ != nullptr ? 1 : 0; }
  QLayoutItem *itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
  QLayoutItem *takeAt(int index) override {
    if (index != 0) return nullptr;
    QLayoutItem *item = item_;
    item_ = nullptr;
    return item;
  }
  Qt::Orientations expandingDirections() const override {
    return item_ != nullptr ? item_->expandingDirections() : Qt::Orientations();
  }
  bool hasHeightForWidth() const override { return item_ != nullptr && item_->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return squeezed(childHeight(width)); }
  QSize sizeHint() const override {
    if (item_ == nullptr) return {0, 0};
    const QSize h = item_->sizeHint();
    // The preferred height is already the most squeezed one. The current reduction is added back
    // first, so the hint does not depend on the fraction in force.
    return {h.width(), squeezed(h.height() + reduction())};
  }
  QSize minimumSize() const override {
    if (item_ == nullptr) return {0, 0};
    const QSize m = item_->minimumSize();
    return {m.width(), squeezed(m.height() + reduction())};
  }
  void setGeometry(const QRect &rect) override {
    QLayout::setGeometry(rect);
    if (item_ == nullptr) return;
    const QList<SqueezeGap *> gaps = scope_->gaps();
    qreal slack = 0;
    for (const SqueezeGap *g : gaps) slack += g->slack();
    const qreal f = squeezeFraction(childHeight(rect.width()), qreal(rect.height()), 0, slack, scope_->maxSqueeze());
    // The gaps learn the fraction before the child gets its rectangle, so the child's layout works
    // with the new gap heights. A changed fraction asks for another layout pass, which finds the
    // same natural height and so the same fraction, and setSqueeze stops there.
    scope_->setSqueeze(f);
    item_->setGeometry(rect);
  }

  // The child's height at `width` with every gap at full height.
  int childHeight(int width) const {
    if (item_ == nullptr) return 0;
    const int h = item_->hasHeightForWidth() ? item_->heightForWidth(width) : item_->sizeHint().height();
    return h + reduction();
  }

 private:
  // How much the gaps are squeezed now (the child's hints include it).
  int reduction() const {
    qreal r = 0;
    // Each gap is rounded as in its sizeHint, so the sum undoes what the child's hints lost: a gap
    // of 14 squeezed to 12.5 hints 13 and adds 1.
    for (const SqueezeGap *g : scope_->gaps()) r += g->fullHeight() - std::lround(g->effectiveHeight());
    return int(std::lround(r));
  }
  // A height as far squeezed as the cap allows.
  int squeezed(int natural) const {
    qreal slack = 0;
    for (const SqueezeGap *g : scope_->gaps()) slack += g->slack();
    return std::max(0, int(std::lround(natural - scope_->maxSqueeze() * slack)));
  }

  SqueezeScope *scope_;
  QLayoutItem *item_ = nullptr;
};

SqueezeScope::SqueezeScope(QWidget *child, qreal maxSqueeze, QWidget *parent)
    : QWidget(parent), child_(child), maxSqueeze_(clampSqueeze(maxSqueeze)) {
  auto *l = new Layout(this);
  if (child != nullptr) l->addWidget(child);
}

SqueezeScope::~SqueezeScope() = default;

void SqueezeScope::setMaxSqueeze(qreal cap) {
  cap = clampSqueeze(cap);
  if (cap == maxSqueeze_) return;
  maxSqueeze_ = cap;
  updateGeometry();
  if (layout() != nullptr) layout()->invalidate();
}

QList<SqueezeGap *> SqueezeScope::gaps() const {
  QList<SqueezeGap *> out;
  if (!child_) return out;
  // findChildren leaves out the object it is called on, so a child that is itself a gap is handled
  // here.
  if (auto *g = qobject_cast<SqueezeGap *>(child_.data())) return {g};
  for (SqueezeGap *g : child_->findChildren<SqueezeGap *>())
    if (g->scope() == this) out.append(g);
  return out;
}

int SqueezeScope::naturalHeight() const { return static_cast<const Layout *>(layout())->childHeight(width()); }

void SqueezeScope::setSqueeze(qreal f) {
  if (f == squeeze_) return;
  squeeze_ = f;
  for (SqueezeGap *g : gaps()) g->applyFraction(f);
}

// ---------------------------------------------------------------- BottomOverhang

BottomOverhang::BottomOverhang(QWidget *child, qreal overhang, QWidget *parent)
    : QWidget(parent), child_(child), overhang_(std::max(qreal(0), overhang)) {
  setSizePolicy(child->sizePolicy());
  child->setParent(parent != nullptr ? parent : this);
  child->installEventFilter(this);
  child->show();
}

// A child standing in the box's parent would outlive the box, so it is deleted here; the QPointer
// is null if the parent deleted it first.
BottomOverhang::~BottomOverhang() { delete child_.data(); }

void BottomOverhang::setOverhang(qreal overhang) {
  overhang = std::max(qreal(0), overhang);
  if (overhang == overhang_) return;
  overhang_ = overhang;
  updateGeometry();
}

int BottomOverhang::childHeightFor(int width) const {
  if (!child_) return 0;
  const int h = child_->hasHeightForWidth() ? child_->heightForWidth(width) : child_->sizeHint().height();
  return std::clamp(h, child_->minimumHeight(), child_->maximumHeight());
}

QSize BottomOverhang::sizeHint() const {
  if (!child_) return {0, 0};
  return {child_->sizeHint().width(), int(std::lround(overhangHeight(childHeightFor(child_->width()), overhang_)))};
}

QSize BottomOverhang::minimumSizeHint() const {
  if (!child_) return {0, 0};
  return {child_->minimumSizeHint().width(), sizeHint().height()};
}

bool BottomOverhang::hasHeightForWidth() const { return child_ && child_->hasHeightForWidth(); }

int BottomOverhang::heightForWidth(int width) const {
  return int(std::lround(overhangHeight(childHeightFor(width), overhang_)));
}

void BottomOverhang::setVisible(bool visible) {
  QWidget::setVisible(visible);
  // Hidden before it was ever shown, it gets no Hide event; the child, which
  // stands in the parent, must not stay behind (empty, at the parent's corner).
  if (child_ && child_->parentWidget() != this) child_->setVisible(visible);
}

bool BottomOverhang::event(QEvent *event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      if (child_ && child_->parentWidget() != (parentWidget() != nullptr ? parentWidget() : this)) {
        child_->setParent(parentWidget() != nullptr ? parentWidget() : this);
        // setParent hides the child, so it is shown again unless the box itself was explicitly
        // hidden.
        child_->setVisible(isVisible() || !testAttribute(Qt::WA_WState_ExplicitShowHide));
      }
      place();
      break;
    // A child beside the box does not move along with it and has to be placed after each move.
    case QEvent::Move:
    case QEvent::Resize: place(); break;
    case QEvent::Show:
      if (child_) child_->show();
      place();
      break;
    case QEvent::Hide:
      if (child_) child_->hide();
      break;
    default: break;
  }
  return QWidget::event(event);
}

bool BottomOverhang::eventFilter(QObject *watched, QEvent *event) {
  // No layout manages the child, so a change in its content has to be passed on from here.
  if (watched == child_ && event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::eventFilter(watched, event);
}

void BottomOverhang::place() {
  if (!child_) return;
  // With the box at y 500, a child of 40 and an overhang of 24, the box ends at 516 and the child
  // at 540. raise() keeps those last 24 pixels above the siblings that follow.
  const QPoint origin = child_->parentWidget() == this ? QPoint(0, 0) : pos();
  child_->setGeometry(QRect(origin, QSize(width(), childHeightFor(width()))));
  child_->raise();
}

}  // namespace quillon
