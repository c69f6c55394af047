// Glass panels and the boxes around a page's content.
//
//   auto *card = new GlassPanel(this);             // glass fill, 1 px stroke, radius 6, glass shadow
//   card->setPadding({18, 18, 18, 16});
//   card->setChild(column);                        // or give the panel a layout of its own
//   auto *row = new GlassTappable(this); row->setOnTap([this] { open(); });
//   auto *page = new CenteredScroll(new ContentWidth(column, 520), {20, 16, 20, 24}, this);
//   auto *root = new AuroraBackground(this); root->addLayer(page);
//
// Decorations are values made from the tokens when called; make them while
// painting, never keep them.
#pragma once

#include "ui/tokens.h"

#include <QMargins>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QStackedLayout;

namespace quillon {

class InkResponse;

// A rounded box's fill (or gradient), border and shadows.
struct BoxDecoration {
  std::optional<QColor> fill;
  std::optional<BoxGradient> gradient;  // replaces the fill
  std::optional<QColor> border;
  qreal borderWidth = 1;
  qreal radius = 0;
  ShadowList shadows;
};
// Shadows first, then the fill, then the border (inside the box).
void paintDecoration(QPainter &p, const QRectF &box, const BoxDecoration &decoration);
// Glass fill, 1 px glass stroke, the radius, the glass shadows.
BoxDecoration glassDeco(qreal radius);
// The accent gradient with a coral glow.
BoxDecoration accentDeco(qreal radius = 6);

// The height `widget` wants at `width` (height-for-width when it has one).
int heightForWidthOf(const QWidget *widget, int width);

// A box painted with a decoration made at every paint; its shadows reach
// beyond the widget.
class DecoratedBox : public QWidget {
  Q_OBJECT
 public:
  using Source = std::function<BoxDecoration()>;
  explicit DecoratedBox(Source decoration, QWidget *parent = nullptr);
  void setDecoration(Source decoration);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Source decoration_;
};

class GlassPanel : public QWidget {
  Q_OBJECT
 public:
  explicit GlassPanel(QWidget *parent = nullptr);

  void setRadius(qreal radius);
  qreal radius() const { return radius_; }
  // Space between the border and the child (the contents margins).
  void setPadding(QMargins padding) { setContentsMargins(padding); }
  void setFill(Tone fill);
  void setStroke(Tone stroke);
  void setGradient(std::function<BoxGradient()> gradient);
  // Puts `child` in the padded area (replacing the previous one).
  void setChild(QWidget *child);
  QWidget *child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  // Paints the ink of a tappable panel between the fill and the children.
  virtual void paintInk(QPainter &, const QRectF &) {}
  // Paints over the border (a focus ring).
  virtual void paintOver(QPainter &, const QRectF &) {}
  // Whether the fill hides what lies under the panel.
  bool opaque() const;

 private:
  qreal radius_ = 6;
  Tone fill_;
  Tone stroke_;
  std::function<BoxGradient()> gradient_;
  QPointer<QWidget> child_;
};

// A glass panel of radius 6 that reacts to taps (pointer, Enter, Space).
class GlassTappable : public GlassPanel {
  Q_OBJECT
 public:
  explicit GlassTappable(QWidget *parent = nullptr);
  // None: not tappable (no feedback, not focusable).
  void setOnTap(std::function<void()> onTap);
  InkResponse *ink() const { return ink_; }

 Q_SIGNALS:
  void tapped();

 protected:
  void paintInk(QPainter &p, const QRectF &box) override;
  void paintOver(QPainter &p, const QRectF &box) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  void activate();
  InkResponse *ink_;
  std::function<void()> onTap_;
  bool pressInside_ = false;
};

// Centres its child and keeps it at most `maxWidth` wide.
class ContentWidth : public QWidget {
  Q_OBJECT
 public:
  ContentWidth(QWidget *child, int maxWidth, QWidget *parent = nullptr);

  QWidget *child() const { return child_; }
  int maxWidth() const { return maxWidth_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  bool event(QEvent *event) override;

 private:
  QPointer<QWidget> child_;
  int maxWidth_;
};

// A vertical scroll view with padding; its content is at least as tall as the
// viewport less the padding, the child at the top or, with Qt::AlignVCenter,
// in the middle while it is shorter (centre it across with ContentWidth).
class CenteredScroll : public QScrollArea {
  Q_OBJECT
 public:
  CenteredScroll(QWidget *child, QMargins padding, QWidget *parent = nullptr, Qt::Alignment align = Qt::AlignTop);
  QWidget *child() const { return child_; }

 private:
  QPointer<QWidget> child_;
};

// Holds a whole page: the page fills the area while the area is tall enough,
// and below the height its content needs it keeps that height and scrolls,
// so nothing on it is squeezed. The page's own scroll areas (a list that
// scrolls by itself) count with at most kListFloor of height.
class PageScroll : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kListFloor = 160;
  explicit PageScroll(QWidget *page, QWidget *parent = nullptr);
  QWidget *page() const { return page_; }
  // The height `page` needs at `width`.
  static int neededHeight(const QWidget *page, int width);

 protected:
  bool viewportEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void place();
  QPointer<QWidget> page_;
};

// A frameless, vertical-only scroll view over `content` (resized to its
// width); neither the viewport nor the content paints a background.
QScrollArea *clearScroll(QWidget *content, QWidget *parent = nullptr);

// The window's background: kBgDeep behind its layers (stacked, all shown).
class AuroraBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AuroraBackground(QWidget *parent = nullptr);
  void addLayer(QWidget *layer);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QStackedLayout *layers_;
};

}  // namespace quillon
