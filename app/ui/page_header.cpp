/*
 * Places a wide page header by hand, without a QLayout: title over subtitle on the left, an
 * optional middle and an optional trailing widget, each centred vertically. Heights are worked out
 * in heightForWidth() and the same split of the width is applied in resizeEvent(), so a change to
 * one needs the other changed too. The double rule and the tilted pill are painted through
 * SurfaceEffect because they reach outside their widgets' boxes. The helpers at the end give a
 * page its margins and swap its wide and narrow headers.
 */
#include "ui/page_header.h"

#include "ui/glass.h"
#include "ui/shell_chrome.h"
#include "ui/surface_effect.h"
#include "ui/text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>

namespace quillon {

namespace {
TextStyle titleStyle() { return TextStyle{26, 900, 2, 0, kInk}; }
TextStyle subtitleStyle() { return TextStyle{12.5, 400, 0, 0, paletteTone(&AppPalette::inkSoft)}; }
TextStyle pillStyle() { return TextStyle{13, 700, 2}; }
constexpr qreal kRuleWidth = 1.2;
// Centres of the two lines, measured down from the box's bottom: with a width of 1.2 they cover
// 5.4 to 6.6 and 8.2 to 9.4.
constexpr qreal kRuleA = 6;
constexpr qreal kRuleB = 8.8;
}  // namespace

// ---------------------------------------------------------------- PageHeader

PageHeader::PageHeader(const QString &title, const QString &subtitle, QWidget *middle, QWidget *trailing,
                       QWidget *parent)
    : QWidget(parent), middle_(middle), trailing_(trailing) {
  setObjectName(QStringLiteral("pageHeader"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  title_ = new TextView(title, titleStyle(), this);
  title_->setMaxLines(1);
  title_->setObjectName(QStringLiteral("pageHeaderTitle"));
  subtitle_ = new TextView(subtitle, subtitleStyle(), this);
  // Beside a notice bar the column is narrow: the subtitle takes a second
  // line there rather than lose its end.
  subtitle_->setMaxLines(2);
  subtitle_->setObjectName(QStringLiteral("pageHeaderSubtitle"));
  if (middle != nullptr) middle->setParent(this);
  if (trailing != nullptr) trailing->setParent(this);
  // The double rule, in ink, below the header's own box.
  SurfaceEffect::of(this)->setInFront(
      [](QPainter &p, const QRectF &box) {
        p.setRenderHint(QPainter::Antialiasing);
        const qreal half = kRuleWidth / 2;
        p.fillRect(QRectF(box.left(), box.bottom() + kRuleA - half, box.width(), kRuleWidth), kInk());
        p.fillRect(QRectF(box.left(), box.bottom() + kRuleB - half, box.width(), kRuleWidth), kInk());
      },
      QMarginsF(0, 0, 0, kRuleReach));
}

void PageHeader::setTitle(const QString &title) {
  title_->setText(title);
  updateGeometry();
}

void PageHeader::setSubtitle(const QString &subtitle) {
  subtitle_->setText(subtitle);
  updateGeometry();
}

// With a middle widget the width is shared 3 : 5 : 3. Otherwise the text gets what the trailing
// widget leaves, never below 0: 300 wide with a trailing 120 gives 180.
int PageHeader::columnWidth(int width) const {
  if (middle_) return width * 3 / 11;
  if (trailing_) return width - std::min(trailing_->sizeHint().width(), width);
  return width;
}

int PageHeader::columnHeight(int columnW) const {
  return title_->heightForWidth(columnW) + 4 + subtitle_->heightForWidth(std::max(1, columnW));
}

int PageHeader::heightForWidth(int width) const {
  int h = columnHeight(columnWidth(width));
  // The 40 is the middle's gap, 20 on either side: at width 1100 its share is 500 and it is
  // measured at 460.
  if (middle_) h = std::max(h, heightForWidthOf(middle_, std::max(1, width * 5 / 11 - 40)));
  if (trailing_) h = std::max(h, trailing_->sizeHint().height());
  return h;
}

QSize PageHeader::sizeHint() const {
  int w = std::max(title_->sizeHint().width(), subtitle_->sizeHint().width());
  if (trailing_) w += trailing_->sizeHint().width();
  // The text column is only 3/11 of the header, so a column wanting 300 asks for 1100 in all.
  if (middle_) w = w * 11 / 3;
  // Its height policy is fixed, so a layout keeps it at this height: once laid
  // out, the height its width wants (a subtitle that took a second line).
  return {w, heightForWidth(width() > 0 ? width() : w)};
}

QSize PageHeader::minimumSizeHint() const { return {0, heightForWidth(0)}; }

void PageHeader::resizeEvent(QResizeEvent *event) {
  // A new width can wrap the subtitle differently; this makes the layout ask sizeHint() again,
  // which now answers for the real width. Testing the width keeps a height the layout will not
  // grant from asking over and over.
  if (event->oldSize().width() != width() && heightForWidth(width()) != height()) updateGeometry();
  const int w = width();
  const int h = height();
  const auto centred = [h](QWidget *v, int x, int width, int height) {
    v->setGeometry(x, (h - height) / 2, width, height);
  };
  const int columnW = columnWidth(w);
  if (!middle_) {
    if (trailing_) {
      const QSize t = trailing_->sizeHint();
      const int tw = std::min(t.width(), w);
      centred(trailing_, w - tw, tw, t.height());
    }
  } else {
    const int unit3 = w * 3 / 11;
    // The middle takes the pixels lost to rounding: 1000 splits into 272, 456 and 272.
    const int unit5 = w - 2 * unit3;
    const int mw = std::max(0, unit5 - 40);
    centred(middle_, unit3 + 20, mw, std::min(h, heightForWidthOf(middle_, std::max(1, mw))));
    if (trailing_) {
      const QSize t = trailing_->sizeHint();
      const int tw = std::min(t.width(), unit3);
      centred(trailing_, w - tw, tw, t.height());
    }
  }
  const int th = title_->heightForWidth(columnW);
  const int sh = subtitle_->heightForWidth(std::max(1, columnW));
  // Centres the text block: with h 60, a title of 30 and a subtitle of 16, the title starts at 5
  // and the subtitle at 39.
  const int top = (h - (th + 4 + sh)) / 2;
  title_->setGeometry(0, top, columnW, th);
  subtitle_->setGeometry(0, top + th + 4, columnW, sh);
}

bool PageHeader::event(QEvent *event) {
  // A child whose size hint changed posts this to its parent, and there is no layout here to act
  // on it. The header passes the news up and places its children again; equal old and new sizes
  // skip the width check in resizeEvent().
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    QResizeEvent re(size(), size());
    resizeEvent(&re);
  }
  return QWidget::event(event);
}

// ---------------------------------------------------------------- HeaderPill

HeaderPill::HeaderPill(const QString &text, bool good, QWidget *parent) : QWidget(parent), text_(text), good_(good) {
  setObjectName(QStringLiteral("headerPill"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Painted by the effect, tilted, so the corners may leave the box.
  SurfaceEffect::of(this)->setInFront([this](QPainter &p, const QRectF &box) { paintPill(p, box); },
                                      QMarginsF(3, 3, 3, 3));
}

void HeaderPill::setText(const QString &text) {
  text_ = text;
  updateGeometry();
  update();
}

void HeaderPill::setGood(bool good) {
  good_ = good;
  update();
}

QSize HeaderPill::sizeHint() const {
  const QFontMetricsF fm(pillStyle().font());
  // Padding plus the 2 wide border on both sides, the same 12 and 6 that paintPill() takes off
  // again. Text 40.3 wide gives 64.3, rounded up to 65 so that it still fits.
  return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_) + 2 * 10 + 2 * 2)),
          static_cast<int>(std::ceil(fm.ascent() + fm.descent() + 2 * 4 + 2 * 2))};
}

// Lets a layout squeeze the pill down to 20 of text width, where paintPill() shortens the text.
QSize HeaderPill::minimumSizeHint() const { return {24 + 20, sizeHint().height()}; }

void HeaderPill::paintPill(QPainter &p, const QRectF &box) const {
  const QColor c = good_ ? kGood() : kWarn();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QPointF centre = box.center();
  // Moving the centre to the origin and back makes the pill turn about its own middle instead of
  // the painter's origin.
  p.translate(centre);
  p.rotate(qRadiansToDegrees(kTilt));
  p.translate(-centre);
  p.setPen(QPen(c, 2));
  p.setBrush(Qt::NoBrush);
  // The pen straddles its path, so an inset of half its width keeps the border within the untilted
  // box.
  p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
  const QFont font = pillStyle().font();
  const QFontMetricsF fm(font);
  const QRectF inner = box.adjusted(12, 6, -12, -6);
  const QString shown = elideLine(this, fm, text_, inner.width());
  p.setFont(font);
  // drawText() takes the baseline, not the top: with ascent 12 and descent 4 it lies 4 below the
  // centre, and the text spans 8 either way.
  p.drawText(QPointF(inner.left() + (inner.width() - fm.horizontalAdvance(shown)) / 2,
                     box.center().y() + (fm.ascent() - fm.descent()) / 2),
             shown);
  p.restore();
}

PageMargins PageMargins::of(const QWidget *page, int width, bool wide) {
  const int side = wide ? 28 : 16;
  // The inner width stays at least 1 however narrow the page: 400 in the narrow form leaves 368,
  // while 20 gives 1. A bottom bar gets a larger bottom margin, so the content's end can scroll
  // clear of it.
  return {side, wide ? 22 : 12, ShellChrome::hasBottomNavOf(page) ? 110 : 28, std::max(1, width - 2 * side)};
}

int placeSwitchingHeader(PageHeader *wideHeader, QWidget *narrowHeader, bool wide, const PageMargins &margins,
                         bool apply) {
  QWidget *header = wide ? static_cast<QWidget *>(wideHeader) : narrowHeader;
  const int height = heightForWidthOf(header, margins.inner);
  // Without apply both headers keep their visibility and place, so a page can measure a width it
  // does not have.
  if (apply) {
    wideHeader->setVisible(wide);
    narrowHeader->setVisible(!wide);
    header->setGeometry(margins.side, margins.top, margins.inner, height);
  }
  return height;
}

}  // namespace quillon
