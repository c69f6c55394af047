#include "ui/text.h"

#include "l10n/loc.h"
#include "model_text.h"

#include <QCache>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quillon {

namespace {

const QString &simplifiedFace() {
  static const QString face = QStringLiteral("Noto Serif CJK SC");
  return face;
}

// The families for the language the memo was last made for; made again only
// when the interface language changes.
struct Faces {
  QString language;
  QString face;
  QStringList families;
};

const Faces &facesInForce() {
  static Faces memo;
  const QString language = L()->localeName;
  if (!memo.families.isEmpty() && memo.language == language) return memo;
  memo.language = language;
  memo.face = serifFaceFor(QLocale(language));
  QStringList behind{memo.face};
  if (memo.face != simplifiedFace()) behind.append(simplifiedFace());
  QFont::removeSubstitutions(kSerifFamily.toString());
  QFont::insertSubstitutions(kSerifFamily.toString(), behind);
  QStringList out{kSerifFamily.toString(), QStringLiteral("Songti SC"), QStringLiteral("STSong"),
                  simplifiedFace(),        QStringLiteral("serif"),     QStringLiteral("SimSun")};
  // Where the family is only an alias, the faces behind it come first: a
  // name the font database lacks sends every new size and weight through a
  // sort of all installed fonts before the alias is tried.
  static const bool aliasOnly = !QFontDatabase::hasFamily(kSerifFamily.toString());
  if (aliasOnly) {
    for (auto it = behind.crbegin(); it != behind.crend(); ++it) {
      out.removeAll(*it);
      out.prepend(*it);
    }
  }
  memo.families = out;
  return memo;
}

}  // namespace

QString serifFaceFor(const QLocale &locale) {
  switch (locale.language()) {
    case QLocale::Chinese:
      return locale.script() == QLocale::TraditionalHanScript ? QStringLiteral("Noto Serif CJK TC") : simplifiedFace();
    case QLocale::Korean: return QStringLiteral("Noto Serif CJK KR");
    // Japanese, and every language written in Latin or Cyrillic letters: the
    // same Latin glyphs and line metrics as the Chinese faces.
    default: return QStringLiteral("Noto Serif CJK JP");
  }
}

QStringList appFontFamilies() { return facesInForce().families; }

QString appSerifFace() { return facesInForce().face; }

void registerAppFonts() { facesInForce(); }

namespace {
// The weights the serif family has (Noto Serif CJK: 200 to 700 and 900, alike
// in every face of the collection).
const QList<int> &familyWeights() {
  static const QList<int> weights = [] {
    QList<int> out;
    const QString &family = simplifiedFace();
    for (const QString &style : QFontDatabase::styles(family)) {
      const int w = QFontDatabase::weight(family, style);
      if (w > 0 && !out.contains(w)) out.append(w);
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return weights;
}
}  // namespace

int resolvedWeight(int weight) {
  weight = std::clamp(weight, 100, 900);
  const QList<int> &have = familyWeights();
  if (have.isEmpty() || have.contains(weight)) return weight;
  // CSS font matching: above 500 the next heavier face first, then lighter;
  // at or below 500 the next lighter first (400 and 500 try each other).
  if (weight > 500) {
    for (int w : have)
      if (w > weight) return w;
    return have.last();
  }
  if (weight == 400 && have.contains(500)) return 500;
  for (auto it = have.crbegin(); it != have.crend(); ++it)
    if (*it < weight) return *it;
  return have.first();
}

QFont appFont(qreal size, int weight, qreal letterSpacing) {
  QFont f;
  f.setFamilies(appFontFamilies());
  // Logical pixels at the 96 dpi Qt lays widgets out in.
  f.setPointSizeF(size * 0.75);
  f.setWeight(static_cast<QFont::Weight>(resolvedWeight(weight)));
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

qreal TextStyle::lineBox() const {
  if (lineHeight > 0) return size * lineHeight;
  const QFontMetricsF fm(font());
  return fm.ascent() + fm.descent();
}

struct TextView::Laid {
  int width = -1;
  qreal scale = 1;
  QTextLayout layout;
  int shown = 0;        // lines drawn
  bool elided = false;  // the last drawn line is cut
  bool splitWord = false;  // a drawn line ends inside a word that did not fit
  QFont font;              // the style's, or smaller so that the longest word fits
  qreal box = 0;           // the line box of that font
  QString lastLine;     // its text when cut
  qreal height = 0;
};

namespace {

void layText(TextView::Laid &l, const QString &text, const TextStyle &style, int maxLines, int width, qreal scale = 1) {
  l.width = width;
  l.scale = scale;
  QFont font = style.font();
  if (scale < 1) font.setPointSizeF(font.pointSizeF() * scale);
  const qreal box = style.lineBox() * scale;
  l.font = font;
  l.box = box;
  // Line breaks in the text are kept; QTextLayout wants them as separators.
  QString shown = text;
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  l.layout.setText(shown);
  l.layout.setFont(font);
  QTextOption option;
  option.setWrapMode(maxLines == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setUseDesignMetrics(true);
  l.layout.setTextOption(option);
  l.layout.beginLayout();
  int count = 0;
  while (true) {
    QTextLine line = l.layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, count * box));
    ++count;
    if (maxLines > 0 && count > maxLines) break;
  }
  l.layout.endLayout();
  const int total = l.layout.lineCount();
  l.shown = maxLines > 0 ? std::min(total, maxLines) : total;
  const bool overflow = maxLines > 0 && total > maxLines;
  bool cut = overflow;
  if (!cut && l.shown > 0 && maxLines > 0) {
    // The last line may still be wider than the box (one line, no wrap).
    cut = l.layout.lineAt(l.shown - 1).naturalTextWidth() > width + 0.5;
  }
  if (cut && l.shown > 0) {
    const QTextLine last = l.layout.lineAt(l.shown - 1);
    QString rest = text.mid(last.textStart());
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (overflow) rest += QChar(0x2026);  // make sure it reads as cut
    l.lastLine = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
    l.elided = true;
  }
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, shown);
  for (int i = 1; i < l.shown && !l.splitWord; ++i) {
    const int at = l.layout.lineAt(i).textStart();
    breaks.setPosition(at);
    l.splitWord = shown.at(at - 1) != QChar::LineSeparator && !breaks.isAtBoundary();
  }
  l.height = l.shown > 0 ? l.shown * box : 0;
}

void paintLaid(QPainter &p, const TextView::Laid &l, const TextStyle &style, QPointF at, Qt::Alignment alignment) {
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(style.color ? style.color() : kInk());
  p.setFont(l.font);
  const QFontMetricsF fm(l.font);
  const qreal box = l.box;
  const qreal baseline = (box - (fm.ascent() + fm.descent())) / 2 + fm.ascent();
  for (int i = 0; i < l.shown; ++i) {
    const QTextLine line = l.layout.lineAt(i);
    const bool last = i == l.shown - 1;
    const qreal lineWidth = (last && l.elided) ? fm.horizontalAdvance(l.lastLine) : line.naturalTextWidth();
    qreal x = at.x();
    if (alignment & Qt::AlignHCenter) {
      x += (l.width - lineWidth) / 2;
    } else if (alignment & Qt::AlignRight) {
      x += l.width - lineWidth;
    }
    const qreal y = at.y() + i * box;
    if (last && l.elided) {
      p.drawText(QPointF(x, y + baseline), l.lastLine);
    } else {
      // Draw the line where its own layout put it, moved to the box's baseline.
      line.draw(&p, QPointF(x - line.x(), y + baseline - line.ascent() - line.y()));
    }
  }
}

const TextView::Laid &cachedLaid(int width, const QString &text, const TextStyle &style, int maxLines) {
  // The texts on screen are painted again and again (a list's rows): keep
  // the last ones laid out. Never freed: layouts must not outlive the fonts
  // at exit.
  static auto &laid = *new QCache<QString, TextView::Laid>(256);
  const QString key = text + QChar(0x1F) + appSerifFace() + u' ' + QString::number(width) + u' ' +
                      QString::number(style.size) + u' ' + QString::number(style.weight) + u' ' +
                      QString::number(style.letterSpacing) + u' ' + QString::number(style.lineHeight) + u' ' +
                      QString::number(maxLines);
  TextView::Laid *l = laid.object(key);
  if (l == nullptr) {
    l = new TextView::Laid;
    layText(*l, text::withoutDirectionControls(text), style, maxLines, width);
    laid.insert(key, l);
  }
  return *l;
}

}  // namespace

void paintText(QPainter &p, QPointF at, int width, const QString &text, const TextStyle &style, int maxLines,
               Qt::Alignment alignment) {
  if (text.isEmpty()) return;
  const TextView::Laid &l = cachedLaid(std::max(1, width), text, style, std::max(0, maxLines));
  p.save();
  paintLaid(p, l, style, at, alignment);
  p.restore();
}

TextFit measureText(int width, const QString &text, const TextStyle &style, int maxLines) {
  if (text.isEmpty()) return {};
  const TextView::Laid &l = cachedLaid(std::max(1, width), text, style, std::max(0, maxLines));
  return {l.shown, l.elided};
}

// ---------------------------------------------------------------- TextView

TextView::TextView(QWidget *parent) : QWidget(parent), face_(appSerifFace()) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

TextView::TextView(const QString &text, TextStyle style, QWidget *parent) : TextView(parent) {
  text_ = text::withoutDirectionControls(text);
  style_ = std::move(style);
  setAccessibleName(text_);
}

TextView::~TextView() = default;

void TextView::changed() {
  laid_.reset();
  naturalWidth_ = -1;
  longestWord_ = -1;
  need_ = {-1, 1};
  updateGeometry();
  update();
  if (group_) {
    needShown_ = neededScale(width());
    group_->changedBy(this);
  }
}

void TextView::groupChanged() {
  laid_.reset();
  updateGeometry();
  update();
}

void TextView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (!group_) return;
  const qreal need = neededScale(width());
  if (need == needShown_) return;
  needShown_ = need;
  group_->changedBy(this);
}

void TextView::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (group_ && neededScale(width()) < 1) group_->changedBy(this);
}

void TextView::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  if (group_ && needShown_ < 1) group_->changedBy(this);
}

// ---------------------------------------------------------------- TextSizeGroup

void TextSizeGroup::add(TextView *view) {
  members_.append(view);
  view->group_ = this;
  view->needShown_ = view->neededScale(view->width());
  changedBy(view);
}

qreal TextSizeGroup::scaleBesides(const TextView *except) const {
  qreal scale = 1;
  for (const QPointer<TextView> &m : members_) {
    if (!m || m == except || !m->isVisibleTo(m->window())) continue;
    scale = std::min(scale, m->neededScale(m->width()));
  }
  return scale;
}

void TextSizeGroup::changedBy(const TextView *member) {
  for (const QPointer<TextView> &m : members_)
    if (m && m != member) m->groupChanged();
}

void TextView::setText(const QString &text) {
  // Shown as sent: no override or isolate in a panel's text reorders it.
  const QString shown = text::withoutDirectionControls(text);
  if (shown == text_) return;
  text_ = shown;
  setAccessibleName(shown);
  changed();
}

void TextView::setStyle(TextStyle style) {
  style_ = std::move(style);
  changed();
}

void TextView::setColor(Tone color) {
  style_.color = std::move(color);
  update();
}

void TextView::setMaxLines(int lines) {
  maxLines_ = std::max(0, lines);
  changed();
}

void TextView::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment & Qt::AlignHorizontal_Mask;
  update();
}

namespace {
// The least scale a style may shrink to: `floor` of its size, and never below
// the least text size (a smaller style keeps its size).
qreal leastScale(qreal size, qreal floor) {
  if (size <= kLeastTextSize) return 1;
  return std::max(floor, kLeastTextSize / size);
}
}  // namespace

const TextView::Laid &TextView::laidOut(int width) const {
  width = std::max(1, width);
  const qreal own = neededScale(width);
  const qreal scale = group_ ? std::min(own, group_->scaleBesides(this)) : own;
  if (!laid_ || laid_->width != width || laid_->scale != scale) layOut(width, scale);
  return *laid_;
}

qreal TextView::neededScale(int width) const {
  width = std::max(1, width);
  if (need_.first == width) return need_.second;
  // A word wider than the box shrinks the type a little (to the floor) before
  // it is split: from the measured ratio, then in small steps while it splits.
  const qreal least = leastScale(style_.size, kShrinkFloor);
  qreal scale = 1;
  if (maxLines_ != 1 && longestWord() > width) scale = std::max(least, width / longestWord());
  while (true) {
    layOut(width, scale);
    if (!laid_->splitWord || scale <= least) break;
    scale = std::max(least, scale - 0.03);
  }
  need_ = {width, scale};
  return scale;
}

qreal TextView::drawnSize() const { return style_.size * laidOut(width()).scale; }

void TextView::layOut(int width, qreal scale) const {
  laid_ = std::make_unique<Laid>();
  layText(*laid_, text_, style_, maxLines_, width, scale);
}

namespace {
constexpr QByteArrayView kElidedPrefix = "quillonElided.";
// The tooltip elideLine set, told apart from one the owner set.
constexpr const char *kElidedTip = "quillonElidedTip";
}// namespace

qreal pixelSizeOf(const QFont &font) { return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() / 0.75; }

QFont withPixelSize(QFont font, qreal size) {
  font.setPointSizeF(size * 0.75);
  return font;
}

qreal fittingSize(const QFont &font, const QString &text, qreal width, qreal floor) {
  const qreal size = pixelSizeOf(font);
  const qreal natural = QFontMetricsF(font).horizontalAdvance(text);
  if (natural <= width || natural <= 0) return size;
  const qreal least = size * leastScale(size, floor);
  // Widths follow the size nearly in proportion; measured again to be sure.
  qreal fit = std::max(least, size * std::max<qreal>(0, width) / natural);
  while (fit > least && QFontMetricsF(withPixelSize(font, fit)).horizontalAdvance(text) > width)
    fit = std::max(least, fit - 0.1);
  return fit;
}

QString elideLine(const QWidget *owner, const QFontMetricsF &metrics, const QString &whole, qreal width,
                  const char *slot) {
  const QString text = text::withoutDirectionControls(whole);
  const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max<qreal>(0, width));
  if (owner != nullptr) {
    const QByteArray name = kElidedPrefix.toByteArray() + slot;
    const QVariant now = shown == text ? QVariant() : QVariant(text);
    // A note beside the widget's state, written from const paint routines too.
    if (owner->property(name.constData()) != now) {
      auto *w = const_cast<QWidget *>(owner);
      w->setProperty(name.constData(), now);
      // The whole text as the tooltip while it is cut; a tooltip the owner
      // set itself stays.
      const QString tip = elidedLinesOf(w).join(u'\n');
      const QString ours = w->property(kElidedTip).toString();
      if (w->toolTip().isEmpty() || w->toolTip() == ours) {
        w->setToolTip(tip);
        w->setProperty(kElidedTip, tip.isEmpty() ? QVariant() : QVariant(tip));
      }
    }
  }
  return shown;
}

QStringList elidedLinesOf(const QWidget *owner) {
  QStringList out;
  for (const QByteArray &name : owner->dynamicPropertyNames())
    if (name.startsWith(kElidedPrefix)) out.append(owner->property(name.constData()).toString());
  return out;
}

int TextView::lineCountFor(int width) const { return laidOut(width).shown; }

bool TextView::isElided() const { return laidOut(width()).elided; }

bool TextView::splitsWord() const { return laidOut(width()).splitWord; }

int TextView::heightForWidth(int width) const {
  const qreal h = laidOut(width).height;
  return static_cast<int>(std::ceil(text_.isEmpty() ? style_.lineBox() : h));
}

QSize TextView::sizeHint() const {
  if (naturalWidth_ < 0) {
    QTextLayout layout(QString(text_).replace(QLatin1Char('\n'), QChar::LineSeparator), style_.font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal w = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(1e6);
      w = std::max(w, line.naturalTextWidth());
    }
    layout.endLayout();
    naturalWidth_ = w;
  }
  const int w = static_cast<int>(std::ceil(naturalWidth_));
  return {w, heightForWidth(std::max(1, w))};
}

qreal TextView::longestWord() const {
  if (longestWord_ < 0) {
    longestWord_ = 0;
    const QFontMetricsF fm(style_.font());
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text_);
    for (qsizetype from = 0, to = breaks.toNextBoundary(); to > 0; from = to, to = breaks.toNextBoundary())
      longestWord_ = std::max(longestWord_, fm.horizontalAdvance(text_.mid(from, to - from).trimmed()));
  }
  return longestWord_;
}

QSize TextView::minimumSizeHint() const {
  const QFontMetricsF fm(style_.font());
  int w = std::min(sizeHint().width(), static_cast<int>(std::ceil(fm.horizontalAdvance(QChar(0x2026)) * 2)));
  // Wrapping text keeps its words whole, shrunk at most to the floor; past a
  // cap a word (an address, say) may still break.
  if (maxLines_ != 1)
    w = std::max(
        w, static_cast<int>(std::ceil(std::min(longestWord() * leastScale(style_.size, kShrinkFloor), kWordCap))) + 2);
  return {w, static_cast<int>(std::ceil(style_.lineBox()))};
}

void TextView::changeEvent(QEvent *event) {
  // A language change may put another face behind the family: the text is
  // laid out again in it, even where the words stay the same.
  const QEvent::Type type = event->type();
  if ((type == QEvent::LanguageChange || type == QEvent::FontChange) && face_ != appSerifFace()) {
    face_ = appSerifFace();
    changed();
  }
  QWidget::changeEvent(event);
}

void TextView::paintEvent(QPaintEvent *) {
  if (text_.isEmpty()) return;
  QPainter p(this);
  paintLaid(p, laidOut(width()), style_, QPointF(0, 0), alignment_);
}

}  // namespace quillon
