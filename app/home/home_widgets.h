// The region and latency badges of a node (the home screen's node card; the
// node lists paint the same with their static painters), and the cards'
// frame. Each view is built once and updated in place.
//
//   auto *badge = new DelayBadge();              // a pill; DelayBadge(true): plain text
//   badge->setState(delayMs, testing);
//
// Every text of a panel or a node is drawn as plain text. The cards are in
// home_cards.h, the node lists in node_list.h.
#pragma once

#include "ui/glass.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QVBoxLayout;
class QSpacerItem;

namespace quillon {

class KitAnimation;

// ================================================================ badges

// A small pill: the text in a colour on the same colour at 15 % opacity.
QSize pillSize(const QString &text);
void paintPill(QPainter &p, const QRectF &box, const QString &text, const QColor &color);

// Three bouncing dots while a latency test runs; on a soft pill when `pill`.
class LatencyDots : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLoopMs = 900;
  explicit LatencyDots(bool pill, QWidget *parent = nullptr);
  ~LatencyDots() override;
  struct Dot {
    qreal raise;    // px upwards
    qreal opacity;  // 0.45..1
  };
  // Dot `index` (0..2) at loop value v (0..1).
  static Dot dotAt(qreal v, int index);
  bool running() const;
  static QSize sizeFor(bool pill);
  // The dots (and their pill) in `box` at loop value `v`.
  static void paint(QPainter &p, const QRectF &box, bool pill, qreal v);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  void follow();
  bool pill_;
  KitAnimation *loop_ = nullptr;  // made on first show
};

// A node's latency: the dots while testing, else "123ms" or the time-out word
// in the latency colour, as a pill or as plain text; nothing without a delay.
class DelayBadge : public QWidget {
  Q_OBJECT
 public:
  explicit DelayBadge(bool plain = false, QWidget *parent = nullptr);
  void setState(std::optional<int> delayMs, bool testing);
  // Soft ink while testing or without a delay; danger for a time-out; good
  // below 200 ms, warning below 500, danger from 500.
  static QColor tintFor(std::optional<int> delayMs, bool testing);
  QString text() const;
  bool testing() const { return testing_; }
  // Whether it takes room: testing or a delay to show.
  bool shows() const { return testing_ || delay_.has_value(); }
  static QSize sizeFor(std::optional<int> delayMs, bool testing, bool plain);
  // The delay's text (not the dots) in `box`.
  static void paintDelay(QPainter &p, const QRectF &box, std::optional<int> delayMs, bool plain);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  bool plain_;
  std::optional<int> delay_;
  bool testing_ = false;
  LatencyDots *dots_;
};

// A 40 x 40 box with the region's flag, or a server icon when there is none.
class RegionBadge : public QWidget {
  Q_OBJECT
 public:
  RegionBadge(Tone background, qreal radius, Tone iconColor, QWidget *parent = nullptr);
  // `code` none: taken from the name.
  void setNode(const QString &name, const std::optional<QString> &code);
  QString code() const { return code_; }
  bool showsFlag() const { return !flag_.isNull(); }
  // The flag image of a code with a flag, loaded once; null otherwise.
  static QPixmap flagFor(const QString &code);
  // The 40 x 40 badge at `at`: the flag, or the server icon when it is null.
  static void paint(QPainter &p, QPointF at, const QPixmap &flag, const QColor &background, qreal radius,
                    const QColor &iconColor);
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Tone background_;
  qreal radius_;
  Tone iconColor_;
  QString code_;
  QPixmap flag_;
  bool set_ = false;
};

// ================================================================ node row

// The name shown for a node: without its flag, or whole when that leaves nothing.
QString nodeDisplayName(const QString &name);

// ================================================================ card frame

// The cards' frame: a glass panel (radius 6) with padding; tappable with an
// action. The subscription page uses it as well.
class BrandCard : public GlassTappable {
  Q_OBJECT
 public:
  BrandCard(QWidget *content, QMargins padding, std::function<void()> onTap = {}, QWidget *parent = nullptr);
  QWidget *content() const { return child(); }
  // Puts `content` inside the padding (replacing the previous one).
  void setContent(QWidget *content);
};

// A column of parts with fixed gaps: packed from the top, or, with fill,
// spread over its height with the free space between the parts. A hidden part
// takes neither its gap nor a share of the space (call refresh() after showing
// or hiding one).
class PartsColumn : public QWidget {
  Q_OBJECT
 public:
  explicit PartsColumn(QWidget *parent = nullptr);
  // `gap` px above `part` when a shown part precedes it.
  void addPart(QWidget *part, int gap = 0);
  void setFill(bool fill);
  bool fill() const { return fill_; }
  void refresh();

 private:
  struct Entry {
    QWidget *part;
    int gap;
    QSpacerItem *gapItem;
    QSpacerItem *flex;
  };
  QVBoxLayout *layout_;
  QList<Entry> entries_;
  QSpacerItem *tail_;
  bool fill_ = false;
};

// A text's size on one line in the style, as the view would lay it out.
qreal measureTextWidth(const QWidget *context, const QString &text, const TextStyle &style);
qreal measureTextHeight(const QWidget *context, const QString &text, const TextStyle &style);

}  // namespace quillon
