/*
 * Lays out and paints the wide shell's contents column and the folio line. The entry tiles are
 * built once, while the support and account tiles are rebuilt whenever either is set, and each
 * rebuild ends by fitting one label size across the entries and the support tile. A tap only
 * reports an index through the callback; the highlight moves when the owner answers with
 * setSelectedIndex. Measuring and painting share the same geometry and font helpers, so a tile's
 * height, its label room and its leader agree. Numerals and the heading are looked up when needed,
 * not stored.
 */
#include "ui/side_nav.h"

#include "l10n/loc.h"
#include "ui/accessible.h"
#include "ui/animation.h"
#include "ui/controls.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/seal.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace quillon {

namespace {

// The toolkit's own mapping settles deprecated codes; no locale reads as zh.
QLocale::Language languageOf(const std::optional<QLocale> &locale) {
  return locale ? locale->language() : QLocale::Chinese;
}

// Reads the palette at each call, so a colour is never kept across a palette change. `opacity`
// scales the slot's own alpha rather than replacing it: 0.6 of a half-opaque slot gives 0.3.
QColor slot(QRgb AppPalette::*s, qreal opacity = 1) {
  QColor c = QColor::fromRgba(kPalette().*s);
  c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
  return c;
}

constexpr qreal kLabelSize = 15;
QFont labelFont(bool selected, qreal size = kLabelSize) { return appFont(size, selected ? 700 : 400); }
QFont numeralFont() { return appFont(13.5); }
QFont headingFont() { return appFont(12, 400, 4); }
QFont folioFont() { return appFont(13, 400, 3); }

}  // namespace

QString tocNumeral(int index, const std::optional<QLocale> &locale) {
  static const QStringList financial = {QStringLiteral("〇"), QStringLiteral("壹"), QStringLiteral("贰"),
                                        QStringLiteral("叁"), QStringLiteral("肆"), QStringLiteral("伍"),
                                        QStringLiteral("陆"), QStringLiteral("柒"), QStringLiteral("捌"),
                                        QStringLiteral("玖"), QStringLiteral("拾")};
  // The bounds check also guards the list, which has eleven strings; 11 gives "11" even in
  // Chinese.
  if (languageOf(locale) == QLocale::Chinese && index >= 0 && index <= 10) return financial[index];
  return QString::number(index);
}

QString tocHeading(const std::optional<QLocale> &locale) {
  switch (languageOf(locale)) {
    case QLocale::Chinese: {
      // Script or territory decides, so a Taiwan locale is traditional whatever its script says.
      // No locale gives the simplified form.
      const bool traditional =
          locale && (locale->script() == QLocale::TraditionalChineseScript || locale->territory() == QLocale::Taiwan ||
                     locale->territory() == QLocale::HongKong);
      return traditional ? QStringLiteral("目錄") : QStringLiteral("目录");
    }
    case QLocale::Japanese: return QStringLiteral("目次");
    case QLocale::Korean: return QStringLiteral("목차");
    case QLocale::Russian: return QStringLiteral("Оглавление");
    case QLocale::Spanish: return QStringLiteral("Índice");
    case QLocale::German: return QStringLiteral("Inhalt");
    default: return QStringLiteral("Contents");
  }
}

std::vector<QPointF> leaderDots(QSizeF size) {
  std::vector<QPointF> dots;
  // Written as a negation so that a NaN width also returns no dots. A width of 10 gives dots at 1,
  // 5 and 9.
  if (!(size.width() > 1)) return dots;
  for (qreal x = 1; x < size.width(); x += 4) dots.emplace_back(x, size.height() - 1.5);
  return dots;
}

NavTileLayout NavTileLayout::of(QSizeF tile, QSizeF labelNatural, QSizeF numeral) {
  // Margins are 22 left, 12 top, 20 right (42 - 22) and 11 below (23 - 12). A tile 224 wide has
  // its content from 22 to 204; one smaller than its margins gets an empty content box, not a
  // negative one.
  const QRectF content(22, 12, std::max<qreal>(0, tile.width() - 42), std::max<qreal>(0, tile.height() - 23));
  const qreal bottom = content.bottom();
  NavTileLayout l;
  l.icon = QRectF(content.left(), bottom - 2 - 16, 16, 16);
  const qreal labelX = content.left() + 16 + 9;
  // The label's room leaves out the numeral and the 6 px gaps on both sides of the leader. In a
  // 224 px tile with a numeral 14 wide, the label starts at 47 and has 204 - 47 - 12 - 14 = 131,
  // so kLabelMax is the tighter limit.
  const qreal room = std::max<qreal>(0, content.right() - labelX - 6 - 6 - numeral.width());
  const qreal labelW = std::min({labelNatural.width(), kLabelMax, room});
  l.label = QRectF(labelX, bottom - labelNatural.height(), labelW, labelNatural.height());
  l.numeral = QRectF(content.right() - numeral.width(), bottom - numeral.height(), numeral.width(), numeral.height());
  const qreal leaderX = l.label.right() + 6;
  // Takes what is left between the gaps: with that numeral and a label 60 wide it runs from 113 to
  // 184, 71 px. It shrinks to nothing when the label uses all the room.
  l.leader = QRectF(leaderX, bottom - 10, std::max<qreal>(0, l.numeral.left() - 6 - leaderX), 10);
  return l;
}

qreal NavTileLayout::heightFor(qreal labelHeight, qreal numeralHeight) {
  // The 12 and 11 are the top and bottom margins that of() takes off, so the two must change
  // together. Between them goes the tallest part, the icon counting 18 with its 2 px lift: a label
  // 20 high and a numeral 18 high give 12 + 20 + 11 = 43.
  return 12 + std::max({16.0 + 2, labelHeight, 10.0, numeralHeight}) + 11;
}

// ---------------------------------------------------------------- tiles

// A focusable button tile whose action runs on a left click released inside
// it, or on Return, Enter or Space.
class TapTile : public KitButton {
 public:
  TapTile(std::function<void()> onTap, qreal corner, QWidget *parent) : KitButton(parent) {
    ink()->setShape(InkResponse::rounded(corner));
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
      if (onTap) onTap();
    });
    markSelectableButton(this);
  }
};

class SideNav::NavTile : public TapTile {
 public:
  // The numeral comes as a function and is called at each layout and paint, so it can change
  // without a new tile. An empty string means no numeral.
  NavTile(Icon icon, const QString &label, std::function<QString()> numeral, std::function<void()> onTap,
          QWidget *parent)
      : TapTile(std::move(onTap), 0, parent),
        icon_(icon),
        label_(label),
        numeral_(std::move(numeral)),
        fill_(new KitAnimation(this, Millis(200), 0)) {
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(fill_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  }

  // Only the background fill fades, over 200 ms; the bar, the icon colour and the label's weight
  // switch at the next paint. With reduced motion the fill jumps to its end value too.
  void setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setAccessibleSelected(this, selected);
    if (Motion::reduceOf(this)) {
      fill_->setValue(selected ? 1 : 0);
    } else {
      fill_->animateTo(selected ? 1 : 0, Millis(200), Curves::linear);
    }
    update();
  }
  bool selected() const { return selected_; }
  QString numeral() const { return numeral_(); }
  qreal labelSize() const { return labelSize_; }
  void setLabelSize(qreal size) {
    if (size == labelSize_) return;
    labelSize_ = size;
    update();
  }
  // The size at which the label fits its room in the column (measured bold,
  // so that selecting the entry never cuts it), down to the floor.
  qreal fittingLabelSize() const {
    // The huge label width makes of() return the limit instead of the label: the smaller of 108
    // and the room beside the numeral. It uses the column's width, not the tile's present one, so
    // the result holds before the first layout.
    const NavTileLayout l = layoutFor(QSizeF(SideNav::kWidth, sizeHint().height()), 1e6);
    return fittingSize(labelFont(true), label_, l.label.width());
  }

  // With the label `labelWidth` wide; its natural width by default.
  NavTileLayout layoutFor(QSizeF size, std::optional<qreal> labelWidth = std::nullopt) const {
    const QFontMetricsF label(labelFont(selected_, labelSize_)), numeral(numeralFont());
    const QString n = numeral_();
    // An empty numeral takes no width, but the 6 px gap before it stays, so the leader ends 6 px
    // short of the content's right edge.
    return NavTileLayout::of(size, QSizeF(labelWidth.value_or(label.horizontalAdvance(label_)), label.height()),
                             QSizeF(n.isEmpty() ? 0 : numeral.horizontalAdvance(n), numeral.height()));
  }
  QSize sizeHint() const override {
    // Measured with the bold font at the full label size, so neither selecting a tile nor
    // shrinking the labels changes its height and shifts the tiles below.
    const qreal h =
        NavTileLayout::heightFor(QFontMetricsF(labelFont(true)).height(), QFontMetricsF(numeralFont()).height());
    return QSize(SideNav::kWidth, qCeil(h));
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    if (fill_->value() > 0) p.fillRect(box, slot(&AppPalette::accentSoft, fill_->value()));
    ink()->paint(p, box);
    if (selected_) {
      QPainterPath bar;
      const QRectF r(0, 7, 5, std::max<qreal>(0, box.height() - 14));
      // The rectangle starts 2 px left of the tile, as much as the corner radius, so its left
      // corners lie outside the clip and only the right ones look round.
      bar.addRoundedRect(r.adjusted(-2, 0, 0, 0), 2, 2);  // square on the left edge
      p.save();
      p.setClipRect(QRectF(0, 0, 5, box.height()));
      p.fillPath(bar, kAccent());
      p.restore();
    }
    NavTileLayout l = layoutFor(box.size());
    IconPainter::paint(p, l.icon, icon_, selected_ ? kAccent() : kInkFaint());

    // At the column's one size; what does not fit even at the floor is cut.
    const QFont lf = labelFont(selected_, labelSize_);
    const QFontMetricsF lm(lf);
    // The label's width here is already limited to its room, so a label that fits is drawn whole.
    const QString shown = elideLine(this, lm, label_, l.label.width());
    // The dots run on from the label as drawn, cut or not.
    l = NavTileLayout::of(box.size(), QSizeF(lm.horizontalAdvance(shown), l.label.height()), l.numeral.size());
    p.setFont(lf);
    p.setPen(kInk());
    // Drawing at a point places the baseline there, so the descent is taken off the box's bottom
    // edge.
    p.drawText(QPointF(l.label.left(), l.label.bottom() - lm.descent()), shown);

    p.setPen(Qt::NoPen);
    p.setBrush(slot(&AppPalette::inkFaint, 0.6));
    for (const QPointF dot : leaderDots(l.leader.size())) p.drawEllipse(l.leader.topLeft() + dot, 0.8, 0.8);

    const QString n = numeral_();
    if (!n.isEmpty()) {
      const QFontMetricsF nm(numeralFont());
      p.setFont(numeralFont());
      p.setPen(slot(&AppPalette::inkSoft));
      p.drawText(QPointF(l.numeral.left(), l.numeral.bottom() - nm.descent()), n);
    }
  }

 private:
  Icon icon_;
  QString label_;
  std::function<QString()> numeral_;
  KitAnimation *fill_;
  bool selected_ = false;
  qreal labelSize_ = kLabelSize;
};

class SideNav::AccountTile : public TapTile {
 public:
  AccountTile(const QString &email, std::function<void()> onTap, QWidget *parent)
      : TapTile(std::move(onTap), 4, parent) {
    setAccessibleName(email);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 9, 10, 9);
    row->setSpacing(0);
    row->addWidget(new SealLogo(24, SealMood::logo, true, this), 0, Qt::AlignVCenter);
    row->addSpacing(9);
    auto *text = new TextView(email, TextStyle{12.5, 400, 0, 0, kInk}, this);
    text->setMaxLines(1);
    // An ignored width keeps a long address from widening the tile; the stretch gives the text
    // whatever the seal and the chevron leave.
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text, 1, Qt::AlignVCenter);
    row->addWidget(new IconView(icons::chevronRight, 18, paletteTone(&AppPalette::inkSoft), this), 0, Qt::AlignVCenter);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 4, 4);
    // The fill and the ink lie under the seal, text and chevron, because child widgets are painted
    // after their parent.
    p.fillPath(shape, kGlassFillStrong());
    ink()->paint(p, QRectF(rect()));
  }
};

namespace {

// The brand: the seal, the brand name and the wordmark.
QWidget *brand(const QString &name, QWidget *parent) {
  auto *box = new QWidget(parent);
  auto *row = new QHBoxLayout(box);
  row->setContentsMargins(20, 10, 16, 0);
  row->setSpacing(0);
  row->addWidget(new SealLogo(46, SealMood::logo, false, box), 0, Qt::AlignVCenter);
  row->addSpacing(10);
  auto *column = new QWidget(box);
  auto *lines = new QVBoxLayout(column);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  auto *title = new TextView(name, TextStyle{20, 900, 2, 0, kInk}, column);
  title->setMaxLines(1);
  // As with the address in the account tile, a long name must not ask for more width than the
  // fixed column has.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto *mark =
      new TextView(QStringLiteral("QUILLON"), TextStyle{10.5, 400, 3.2, 0, paletteTone(&AppPalette::inkSoft)}, column);
  mark->setMaxLines(1);
  mark->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lines->addWidget(title);
  lines->addWidget(mark);
  row->addWidget(column, 1, Qt::AlignVCenter);
  return box;
}

// The contents heading between two rules; read by no screen reader.
class TocRule : public QWidget {
 public:
  explicit TocRule(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tocRule"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return QSize(SideNav::kWidth, qCeil(QFontMetricsF(headingFont()).height())); }
  // In the interface's language, whatever the desktop's locale.
  static QString heading() { return tocHeading(interfaceLocale()); }

 protected:
  void changeEvent(QEvent *e) override {
    // A repaint is enough, since paintEvent asks for the heading again.
    if (e->type() == QEvent::LanguageChange) update();
    QWidget::changeEvent(e);
  }
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    const QString heading = TocRule::heading();
    const QFontMetricsF fm(headingFont());
    const QRectF box = QRectF(rect()).adjusted(22, 0, -22, 0);
    // Letter spacing trails the last character too; the rules frame the ink.
    const qreal text = std::max<qreal>(0, fm.horizontalAdvance(heading) - headingFont().letterSpacing());
    // The 20 is a 10 px gap on each side of the heading. In a 224 px column the box is 180 wide,
    // so a heading 30 wide leaves (180 - 30 - 20) / 2 = 65 for each rule. A heading too wide for
    // the box leaves no rules.
    const qreal line = std::max<qreal>(0, (box.width() - text - 20) / 2);
    // Rounded down to a whole coordinate so that the 1 px rule does not straddle two rows.
    const qreal y = std::floor(box.center().y());
    p.fillRect(QRectF(box.left(), y, line, 1), slot(&AppPalette::glassStroke));
    p.fillRect(QRectF(box.right() - line, y, line, 1), slot(&AppPalette::glassStroke));
    p.setFont(headingFont());
    p.setPen(slot(&AppPalette::inkSoft));
    p.drawText(QPointF(box.left() + line + 10, box.top() + fm.ascent() + (box.height() - fm.height()) / 2), heading);
  }
};

class Rule : public QWidget {
 public:
  explicit Rule(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), slot(&AppPalette::glassStroke)); }
};

}  // namespace

// ---------------------------------------------------------------- column

SideNav::SideNav(std::vector<Entry> entries, const QString &brandName, QWidget *parent) : QWidget(parent) {
  setFixedWidth(kWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addSpacing(8);
  column->addWidget(brand(brandName, this));
  column->addSpacing(16);
  column->addWidget(new TocRule(this));
  column->addSpacing(8);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int index = static_cast<int>(i);
    // Both callbacks capture the index by value, as the loop variable is gone when they run.
    // Numerals count from one: index 0 shows 壹 in Chinese.
    auto *tile = new NavTile(
        entries[i].icon, entries[i].label, [index] { return tocNumeral(index + 1, interfaceLocale()); },
        [this, index] {
          // Read at the click, so setOnSelect may be called after construction; until then a tap
          // does nothing.
          if (onSelect_) onSelect_(index);
        },
        this);
    // The selection starts at 0, so the first entry is highlighted before the owner sets any.
    tile->setSelected(index == selected_);
    tiles_.push_back(tile);
    column->addWidget(tile);
  }
  column->addStretch(1);
  bottom_ = new QWidget(this);
  // This layout must exist before rebuildBottom runs, which fetches it from the widget without a
  // null check.
  new QVBoxLayout(bottom_);
  column->addWidget(bottom_);
  rebuildBottom();
}

void SideNav::fitLabels() {
  // One size for every entry: the largest at which each label fits.
  std::vector<NavTile *> all = tiles_;
  if (supportTile_) all.push_back(supportTile_);
  // The full size is the upper limit, and the tightest label decides: if one fits only at 13, all
  // are drawn at 13. The support tile counts as well, so a long support title can shrink the
  // entries.
  qreal size = kLabelSize;
  for (const NavTile *t : all) size = std::min(size, t->fittingLabelSize());
  for (NavTile *t : all) t->setLabelSize(size);
}

void SideNav::changeEvent(QEvent *event) {
  // Another language: other numerals, and maybe another face.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::FontChange) fitLabels();
  QWidget::changeEvent(event);
}

void SideNav::setSelectedIndex(int index) {
  // An index outside the entries is kept as given and leaves no tile highlighted.
  selected_ = index;
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->setSelected(static_cast<int>(i) == index);
}

void SideNav::setSupport(std::function<void()> action, const QString &title) {
  // The action and title are stored first because rebuildBottom makes the tile from these members.
  support_ = std::move(action);
  supportTitle_ = title;
  rebuildBottom();
}

void SideNav::setAccount(const std::optional<QString> &email, std::function<void()> onAccount) {
  email_ = email;
  onAccount_ = std::move(onAccount);
  rebuildBottom();
}

QWidget *SideNav::entryTile(int index) const {
  return index >= 0 && index < entryCount() ? tiles_[static_cast<std::size_t>(index)] : nullptr;
}
QString SideNav::heading() const { return TocRule::heading(); }
// fitLabels gives all tiles the same size, so the first one answers for the column.
qreal SideNav::labelSize() const { return tiles_.empty() ? kLabelSize : tiles_.front()->labelSize(); }
QString SideNav::numeral(int index) const {
  return index >= 0 && index < entryCount() ? tiles_[static_cast<std::size_t>(index)]->numeral() : QString();
}
QWidget *SideNav::supportTile() const { return supportTile_; }
QWidget *SideNav::accountTile() const { return accountTile_; }

// Empties the bottom area and builds it again from the stored support and account values, in that
// order. It needs no knowledge of which of them changed.
void SideNav::rebuildBottom() {
  auto *layout = static_cast<QVBoxLayout *>(bottom_->layout());
  while (QLayoutItem *item = layout->takeAt(0)) {
    // An item taken from the layout belongs to the caller and is deleted at once, but its widget
    // only later: if the support action calls setAccount, this runs while the support tile is
    // still handling its click.
    if (QWidget *w = item->widget()) w->deleteLater();
    delete item;
  }
  // Reset before anything else uses them, since a tile that is not built again would otherwise
  // leave a pointer to a widget awaiting deletion for fitLabels and the accessors.
  supportTile_ = nullptr;
  accountTile_ = nullptr;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (support_) {
    auto *divider = new QWidget(bottom_);
    auto *pad = new QHBoxLayout(divider);
    pad->setContentsMargins(20, 0, 20, 10);
    pad->addWidget(new Rule(divider));
    layout->addWidget(divider);
    // Built as a contents entry with an empty numeral, so it lines up with the others;
    // setSelectedIndex does not reach it.
    supportTile_ = new NavTile(
        icons::helpOutline, supportTitle_, [] { return QString(); },
        [this] {
          if (support_) support_();
        },
        bottom_);
    layout->addWidget(supportTile_);
  }
  // Presence decides, not content: an empty string still makes a tile.
  if (email_) {
    layout->addSpacing(4);
    auto *holder = new QWidget(bottom_);
    auto *pad = new QHBoxLayout(holder);
    pad->setContentsMargins(12, 0, 12, 14);
    accountTile_ = new AccountTile(
        *email_,
        [this] {
          if (onAccount_) onAccount_();
        },
        holder);
    pad->addWidget(accountTile_);
    layout->addWidget(holder);
  } else {
    // Keeps the same 14 px at the foot that the account tile's holder has below it.
    layout->addSpacing(14);
  }
  // A new support tile starts at the full label size, and one added or removed may change what the
  // entries can use, so the common size is worked out again.
  fitLabels();
}

void SideNav::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kGlassFillStrong());
  // A 1 px line along the right edge, drawn over the fill, separates the column from the page.
  p.fillRect(QRectF(width() - 1, 0, 1, height()), kGlassStroke());
}

// ---------------------------------------------------------------- folio

PageFolio::PageFolio(const QString &numeral, QWidget *parent) : QWidget(parent), numeral_(numeral) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PageFolio::setNumeral(const QString &numeral) {
  if (numeral == numeral_) return;
  numeral_ = numeral;
  // The size hint depends on the text, so the layout has to ask for it again; a repaint alone
  // would keep the old width.
  updateGeometry();
  update();
}

QString PageFolio::text() const { return QStringLiteral("— ") + numeral_ + QStringLiteral(" —"); }

QSize PageFolio::sizeHint() const {
  // Uses the same font and the same text(), dashes included, as paintEvent, and rounds up so that
  // a fractional width is not cut.
  const QFontMetricsF fm(folioFont());
  return QSize(qCeil(fm.horizontalAdvance(text())), qCeil(fm.height()));
}

void PageFolio::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setFont(folioFont());
  p.setPen(kInkFaint());
  p.drawText(QRectF(rect()), Qt::AlignCenter, text());
}

}  // namespace quillon
