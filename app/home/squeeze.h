// Vertical gaps that shrink together, by one fraction of their slack, just
// enough for a scope's content to fit its height (never past the scope's cap);
// and a box that lets its child's last pixels reach below it.
//
//   auto *scope = new SqueezeScope(column, /*maxSqueeze*/ 0.5);   // gaps anywhere under `column`
//   columnLayout->addWidget(new SqueezeGap(14, 8));
//   auto *footer = new BottomOverhang(line, 24);   // reports line's height - 24
//
// The layout rules are pure functions below; the widgets apply them.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

namespace quillon {

class SqueezeScope;

// The fraction the gaps shrink by: (natural - available) / slack, clamped to
// 0..cap; 0 without a cap or slack. Without a bounded maximum the available
// height is the minimum one.
qreal squeezeFraction(qreal natural, std::optional<qreal> maxAvailable, qreal minAvailable, qreal slack, qreal cap);
// A gap's height at fraction f.
qreal squeezedGap(qreal height, qreal minHeight, qreal f);
// The cap as stored: clamped to 0..1.
qreal clampSqueeze(qreal cap);
// The overhang box's height for a child of `childHeight`.
qreal overhangHeight(qreal childHeight, qreal overhang);

// A gap of `height` that may shrink to `minHeight` under its nearest scope.
class SqueezeGap : public QWidget {
  Q_OBJECT
 public:
  SqueezeGap(qreal height, qreal minHeight, QWidget *parent = nullptr);
  qreal fullHeight() const { return height_; }
  qreal minHeight() const { return minHeight_; }
  qreal slack() const { return height_ - minHeight_; }
  // The height now: full outside any scope.
  qreal effectiveHeight() const;
  // The nearest scope above, if any.
  SqueezeScope *scope() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  friend class SqueezeScope;
  void applyFraction(qreal f);
  qreal height_;
  qreal minHeight_;
  qreal applied_ = 0;
};

// Holds one child and squeezes the gaps under it (not those under a nested scope).
class SqueezeScope : public QWidget {
  Q_OBJECT
 public:
  explicit SqueezeScope(QWidget *child, qreal maxSqueeze = 0, QWidget *parent = nullptr);
  ~SqueezeScope() override;
  void setMaxSqueeze(qreal cap);
  qreal maxSqueeze() const { return maxSqueeze_; }
  // The fraction in force.
  qreal squeeze() const { return squeeze_; }
  QWidget *child() const { return child_; }
  // The gaps this scope owns, in the child tree's order.
  QList<SqueezeGap *> gaps() const;
  // The child's height with every gap at full height.
  int naturalHeight() const;

 private:
  class Layout;
  friend class SqueezeGap;
  void setSqueeze(qreal f);
  QPointer<QWidget> child_;
  qreal maxSqueeze_;
  qreal squeeze_ = 0;
};

// Reports its child's height less `overhang`; the child is drawn at full
// height from the box's top by the box's parent, so its last pixels lie over
// whatever follows the box (a page's bottom padding).
class BottomOverhang : public QWidget {
  Q_OBJECT
 public:
  BottomOverhang(QWidget *child, qreal overhang, QWidget *parent = nullptr);
  ~BottomOverhang() override;
  void setOverhang(qreal overhang);
  qreal overhang() const { return overhang_; }
  QWidget *child() const { return child_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setVisible(bool visible) override;

 protected:
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  int childHeightFor(int width) const;
  void place();
  QPointer<QWidget> child_;
  qreal overhang_;
};

}  // namespace quillon
