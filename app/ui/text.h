// Type: the app's serif family and a text view that draws plain text in a
// style (size, weight, letter spacing, line height, a colour tone), wrapping
// or cut with an ellipsis after a number of lines.
//
//   auto *title = new TextView(L()->shopTitle(), TextStyle{17, 800}, this);
//   auto *body = new TextView(text, TextStyle{14, 400, 0, 1.55, paletteTone(&AppPalette::inkSoft)}, this);
//   body->setMaxLines(2);
//   QFont f = appFont(13, 700);               // for custom painting
//
// Sizes are logical pixels. Text is always plain: panel texts are safe here.
#pragma once

#include "ui/tokens.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <utility>

class QPainter;

namespace quillon {

// The family the app asks for first, and its fallbacks in order, for the
// interface language in force.
inline constexpr QStringView kSerifFamily = u"QuillonSerif";
QStringList appFontFamilies();
// The Noto Serif CJK face behind QuillonSerif for a language: Chinese keeps
// its own, whose quotes are full-width as Chinese sets them; every other
// language a face that draws ‘ ’ “ ” at their Latin width.
QString serifFaceFor(const QLocale &locale);
// serifFaceFor the interface language in force.
QString appSerifFace();
// Makes QuillonSerif an alias of the face for the interface language, with
// the Simplified Chinese face next.
void registerAppFonts();

// The app's serif at `size` logical pixels, `weight` 100..900, `letterSpacing`
// logical pixels added after each character.
QFont appFont(qreal size, int weight = 400, qreal letterSpacing = 0);
// The face weight `weight` is drawn with, chosen as CSS does among the
// family's faces: 800 is Black (900), as the family has no ExtraBold.
int resolvedWeight(int weight);

struct TextStyle {
  qreal size = 14;
  int weight = 400;
  qreal letterSpacing = 0;
  qreal lineHeight = 0;  // a multiple of the size; 0: the font's own
  Tone color = kInk;

  QFont font() const { return appFont(size, weight, letterSpacing); }
  // The height of one line box.
  qreal lineBox() const;
};

// Paints `text` in `style` from `at`, `width` wide, as a TextView with
// `maxLines` paints it: for views that paint many texts without a widget each.
void paintText(QPainter &p, QPointF at, int width, const QString &text, const TextStyle &style, int maxLines = 1,
               Qt::Alignment alignment = Qt::AlignLeft);
// How paintText lays `text` out: the lines it draws and whether it cuts.
struct TextFit {
  int lines = 0;
  bool elided = false;
};
TextFit measureText(int width, const QString &text, const TextStyle &style, int maxLines = 1);

// The least size text is drawn at, the kit's smallest text style: a label
// shrunk to fit stops here, and what still does not fit is cut with "…".
inline constexpr qreal kLeastTextSize = 11;

// The size of `font` in logical pixels.
qreal pixelSizeOf(const QFont &font);
// The largest size, at most `font`'s own, at which `text` fits `width` on one
// line; not below `floor` of the font's size nor below kLeastTextSize (a font
// smaller than that keeps its size). Neighbours in one bar or list take the
// least of their fitting sizes, so that they draw at one size.
qreal fittingSize(const QFont &font, const QString &text, qreal width, qreal floor = 0.8);
// `font` at `size` logical pixels.
QFont withPixelSize(QFont font, qreal size);

// `text` cut with "…" to `width`, for custom painting. What a cut hides is
// noted on `owner` under `slot` (one text per slot, cleared when it fits
// again), so the layout checks see painted labels as they see TextViews;
// while a label is cut, the owner's tooltip holds it whole (unless the owner
// has a tooltip of its own).
QString elideLine(const QWidget *owner, const QFontMetricsF &metrics, const QString &text, qreal width,
                  const char *slot = "label");
// The whole texts that `owner`'s painted labels show cut, one per slot.
QStringList elidedLinesOf(const QWidget *owner);

class TextView;

// TextViews that draw at one size, the entries of one list: when a word of
// one must shrink to fit its width, the others shrink with it.
//
//   auto *titles = new TextSizeGroup(page);
//   titles->add(row->title());
class TextSizeGroup : public QObject {
  Q_OBJECT
 public:
  explicit TextSizeGroup(QObject *parent = nullptr) : QObject(parent) {}
  void add(TextView *view);
  // The least scale a shown member other than `except` needs at its width.
  qreal scaleBesides(const TextView *except) const;
  // A member's own need changed: the others lay out again.
  void changedBy(const TextView *member);

 private:
  QList<QPointer<TextView>> members_;
};

class TextView : public QWidget {
  Q_OBJECT
 public:
  explicit TextView(QWidget *parent = nullptr);
  TextView(const QString &text, TextStyle style, QWidget *parent = nullptr);
  ~TextView() override;

  QString text() const { return text_; }
  void setText(const QString &text);
  const TextStyle &style() const { return style_; }
  void setStyle(TextStyle style);
  void setColor(Tone color);
  // 0: as many lines as it takes; otherwise the last line ends in "…".
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  void setAlignment(Qt::Alignment alignment);  // horizontal: left, centre or right

  // Lines the text takes at `width`, after the line limit.
  int lineCountFor(int width) const;
  // Whether the text was cut at the current width.
  bool isElided() const;
  // Whether a word too long for the width was split across two lines.
  bool splitsWord() const;
  // The scale its own words need at `width` (1, or less to keep a word whole).
  qreal neededScale(int width) const;
  // The size its text is drawn at now, in logical pixels.
  qreal drawnSize() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return maxLines_ != 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 public:
  struct Laid;  // the text laid out at one width (text.cpp)

 private:
  const Laid &laidOut(int width) const;
  void layOut(int width, qreal scale) const;
  void changed();
  // Lays out again after a member of its size group changed its need.
  void groupChanged();
  friend class TextSizeGroup;

  QString text_;
  TextStyle style_;
  int maxLines_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  mutable std::unique_ptr<Laid> laid_;
  mutable qreal naturalWidth_ = -1;
  qreal longestWord() const;  // the widest run the text may not break within

  mutable qreal longestWord_ = -1;
  mutable std::pair<int, qreal> need_{-1, 1};  // neededScale at one width
  mutable qreal needShown_ = 1;                // the need the group last heard of
  QPointer<TextSizeGroup> group_;
  QString face_;  // the face the cached layout and widths were measured in
  static constexpr qreal kWordCap = 160;
  static constexpr qreal kShrinkFloor = 0.8;
};

}  // namespace quillon
