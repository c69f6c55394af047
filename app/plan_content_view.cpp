/*
 * Turns a plan description into a column of widgets. The PlanContent constructor takes the shared
 * parsed model, picks a branch by its form and builds the rows once; nothing here rebuilds them
 * later. Feature and block rows come from small factory functions that return parentless widgets,
 * which the column layout then adopts. Lines with mixed bold are laid out and painted by a custom
 * paragraph widget, whose size queries and painting share one cached text layout. An empty
 * description gets no layout at all, so the size methods must check for one before using it.
 */
#include "plan_content_view.h"

#include "ui/glass.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace quillon {

namespace {

constexpr qreal kLineSize = 13;
constexpr qreal kLineHeight = 1.45;

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// One paragraph of runs, some bold, in one colour; plain text only.
class SpanParagraph : public QWidget {
 public:
  SpanParagraph(QList<PlanSpan> spans, int weight, Tone color, QWidget *parent = nullptr)
      : QWidget(parent), spans_(std::move(spans)), weight_(weight), color_(std::move(color)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    for (const PlanSpan &s : spans_) text_ += s.text;
    // QTextLayout breaks a line at U+2028. The swap is one character for one, so the span offsets
    // added up in laid() still match text_.
    text_.replace(u'\n', QChar::LineSeparator);
    setAccessibleName(text_);
  }

  QString text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  // Rows have a fixed pitch of 13 * 1.45 = 18.85 px whatever the font's own line height, so two
  // lines give 37.7, rounded up to 38.
  int heightForWidth(int width) const override { return static_cast<int>(std::ceil(laid(width).lineCount() * box())); }
  // Measuring at 240 leaves the shared layout at that width; the next paint at another width lays
  // the text out again through laid().
  QSize sizeHint() const override { return {240, heightForWidth(240)}; }
  QSize minimumSizeHint() const override { return {40, static_cast<int>(std::ceil(box()))}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_());
    const QTextLayout &l = laid(width());
    const QFontMetricsF fm(appFont(kLineSize, weight_));
    // Centres the font's ascent plus descent in the row. With ascent 12 and descent 3 the baseline
    // is (18.85 - 15) / 2 + 12 = 13.925 px below the row's top.
    const qreal baseline = (box() - (fm.ascent() + fm.descent())) / 2 + fm.ascent();
    for (int i = 0; i < l.lineCount(); ++i) {
      const QTextLine line = l.lineAt(i);
      // draw() adds the line's own position to the point it is given, so x() and y() are
      // subtracted to cancel it. Taking off the line's ascent puts every row on the computed
      // baseline, even where a bold run makes that line taller.
      line.draw(&p, QPointF(-line.x(), i * box() + baseline - line.ascent() - line.y()));
    }
  }
  void resizeEvent(QResizeEvent *) override { layoutWidth_ = -1; }

 private:
  static qreal box() { return kLineSize * kLineHeight; }

  // Returns the one cached layout, redone only when the width differs from the last call. The
  // reference is to shared state: a later call with another width changes what it shows, so finish
  // with it before measuring again.
  const QTextLayout &laid(int width) const {
    width = std::max(1, width);
    if (layoutWidth_ == width) return layout_;
    layoutWidth_ = width;
    layout_.clearLayout();
    layout_.setText(text_);
    layout_.setFont(appFont(kLineSize, weight_));
    QList<QTextLayout::FormatRange> formats;
    qsizetype at = 0;
    // Bold ranges are found by summing span lengths: "Up to " followed by a bold "5" gives a range
    // starting at 6 with length 1. The spans must therefore join up to exactly text_.
    for (const PlanSpan &s : spans_) {
      if (s.bold) {
        QTextCharFormat f;
        // Bold is at least 800, so it still stands out in a red line, whose base weight is already
        // 700.
        f.setFont(appFont(kLineSize, std::max(weight_, 800)), QTextCharFormat::FontPropertiesAll);
        formats.append({static_cast<int>(at), static_cast<int>(s.text.size()), f});
      }
      at += s.text.size();
    }
    layout_.setFormats(formats);
    QTextOption option;
    // A word wider than the row is broken inside rather than running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout_.setTextOption(option);
    layout_.beginLayout();
    for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) line.setLineWidth(width);
    layout_.endLayout();
    return layout_;
  }

  QList<PlanSpan> spans_;
  QString text_;
  int weight_;
  Tone color_;
  mutable QTextLayout layout_;
  // -1 marks the layout as stale. It can't match a request, because laid() raises widths to at
  // least 1.
  mutable int layoutWidth_ = -1;
};

// A 1 px line with 12 px above and below.
class RuleRow : public QWidget {
 public:
  explicit RuleRow(QWidget *parent = nullptr) : QWidget(parent) {
    setFixedHeight(25);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("planRule"));
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(QRectF(0, 12, width(), 1), kGlassStrokeSoft());
  }
};

// The header's tag: white text on the accent gradient, radius 10.
class TagPill : public QWidget {
 public:
  explicit TagPill(const QString &text, QWidget *parent = nullptr) : QWidget(parent), text_(text) {
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAccessibleName(text);
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(appFont(11, 700));
    // The 16 px are the 8 px side insets that paintEvent takes off again; change both together.
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_) + 16)),
            static_cast<int>(std::ceil(fm.height() + 6))};
  }
  // Lets a narrow row squeeze the pill below its text width; paintEvent then elides to the space
  // left, while the accessible name keeps the full text.
  QSize minimumSizeHint() const override { return {24, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(kGradient().over(box));
    p.drawRoundedRect(box, 10, 10);
    p.setFont(appFont(11, 700));
    p.setPen(Qt::white);
    const QFontMetricsF fm(p.font());
    p.drawText(box.adjusted(8, 0, -8, 0), Qt::AlignCenter, elideLine(this, fm, text_, box.width() - 16));
  }

 private:
  QString text_;
};

// The icon sits in its own column with a stretch below it, so it stays beside the first line when
// the text wraps. The row takes ownership of the text widget.
QWidget *bulletRow(QWidget *text, Tone color, Icon icon) {
  auto *row = new QWidget();
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 3, 0, 3);
  h->setSpacing(8);
  auto *column = new QVBoxLayout();
  column->setContentsMargins(0, 1, 0, 0);
  column->addWidget(new IconView(icon, 16, std::move(color)));
  column->addStretch(1);
  h->addLayout(column);
  h->addWidget(text, 1);
  return row;
}

QWidget *headerRow(const PlanHeader &header) {
  auto *row = new QWidget();
  row->setObjectName(QStringLiteral("planHeader"));
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 4, 0, 4);
  h->setSpacing(0);
  if (!header.title.isEmpty()) h->addWidget(new TextView(header.title, TextStyle{16, 800, 0, 0, kInk}), 0);
  if (!header.tag.isEmpty()) {
    h->addSpacing(10);
    h->addWidget(new TagPill(header.tag), 0, Qt::AlignVCenter);
  }
  // Takes up the free width, pushing the price and recommendation to the right edge even when
  // title and tag are both empty.
  h->addStretch(1);
  if (!header.price.isEmpty() || !header.recommendation.isEmpty()) {
    auto *column = new QVBoxLayout();
    column->setSpacing(0);
    if (!header.price.isEmpty()) {
      auto *price = new TextView(header.price, TextStyle{20, 900, 0, 0, kAccent});
      price->setAlignment(Qt::AlignRight);
      column->addWidget(price, 0, Qt::AlignRight);
    }
    if (!header.recommendation.isEmpty()) {
      auto *rec = new TextView(header.recommendation, TextStyle{12, 400, 0, 0, inkSoft()});
      rec->setAlignment(Qt::AlignRight);
      column->addWidget(rec, 0, Qt::AlignRight);
    }
    h->addSpacing(8);
    h->addLayout(column);
  }
  return row;
}

QWidget *lineRow(const PlanLine &line) {
  const Tone color = line.red ? Tone(kAccent) : inkSoft();
  auto *text = new SpanParagraph(line.spans, line.red ? 700 : 400, color);
  const std::optional<PlanIcon> icon =
      line.icon ? line.icon : (line.red ? std::optional(PlanIcon::priceTag) : std::nullopt);
  if (!icon) {
    auto *row = new QWidget();
    auto *v = new QVBoxLayout(row);
    v->setContentsMargins(0, 3, 0, 3);
    v->addWidget(text);
    return row;
  }
  // Only a check on a line that isn't red is drawn in kGood; all other icons take the accent.
  const Tone iconColor = (line.red || *icon != PlanIcon::check) ? Tone(kAccent) : Tone(kGood);
  return bulletRow(text, iconColor, planIconGlyph(*icon));
}

}  // namespace

Icon planIconGlyph(PlanIcon icon) {
  switch (icon) {
    case PlanIcon::payments: return icons::payments;
    case PlanIcon::globe: return icons::publicGlobe;
    case PlanIcon::bolt: return icons::bolt;
    case PlanIcon::devices: return icons::devices;
    case PlanIcon::history: return icons::history;
    case PlanIcon::speedometer: return icons::speed;
    case PlanIcon::television: return icons::tv;
    case PlanIcon::shield: return icons::shield;
    case PlanIcon::cancel: return icons::cancel;
    case PlanIcon::check: return icons::checkCircle;
    case PlanIcon::priceTag: return icons::sell;
  }
  // Reached only by a value outside the enum. With no default case above, compilers that check
  // enum switches can point out a new icon left unmapped.
  return icons::checkCircle;
}

PlanContent::PlanContent(const QString &content, QWidget *parent)
    : QWidget(parent), content_(content), model_(planContentModel(content)) {
  setObjectName(QStringLiteral("planContent"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  using Form = PlanContentModel::Form;
  if (model_->form == Form::empty) return;
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  switch (model_->form) {
    case Form::empty: break;
    case Form::features:
      for (const PlanFeature &f : model_->features) {
        auto *text =
            new TextView(f.text, TextStyle{kLineSize, 400, 0, kLineHeight, f.supported ? Tone(kInk) : inkSoft()});
        column->addWidget(bulletRow(text, f.supported ? Tone(kGood) : Tone(kDanger),
                                    f.supported ? icons::checkCircle : icons::cancel));
      }
      break;
    case Form::blocks:
      for (const PlanBlock &b : model_->blocks) {
        if (const auto *line = std::get_if<PlanLine>(&b)) {
          column->addWidget(lineRow(*line));
        } else if (const auto *header = std::get_if<PlanHeader>(&b)) {
          column->addWidget(headerRow(*header));
        } else {
          // PlanRule is the only alternative left here; a new type added to PlanBlock would be
          // drawn as a rule until it gets its own branch.
          column->addWidget(new RuleRow());
        }
      }
      break;
    case Form::plain:
      column->addWidget(new TextView(model_->plain, TextStyle{kLineSize, 400, 0, 1.5, inkSoft()}));
      break;
  }
}

int PlanContent::heightForWidth(int width) const { return layout() ? layout()->totalHeightForWidth(width) : 0; }

QSize PlanContent::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(0, 0); }

QSize PlanContent::minimumSizeHint() const {
  // The height is reported as 0, so this hint sets a floor on width only; the height for a given
  // width comes from heightForWidth().
  return layout() ? QSize(layout()->totalMinimumSize().width(), 0) : QSize(0, 0);
}

}  // namespace quillon
