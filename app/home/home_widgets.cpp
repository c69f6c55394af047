// The node badges, the card frame and text measuring.
#include "home/home_widgets.h"

#include "home/formatters.h"
#include "l10n/loc.h"
#include "region_table.h"
#include "ui/animation.h"
#include "ui/motion.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

// Stands outside the namespace because Q_INIT_RESOURCE declares a function that has to be found at
// global scope. The static's initialiser runs once, so later calls cost no more than a check.
static void initFlagResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(quillon_flags);
    return true;
  }();
  (void)done;
}

namespace quillon {

namespace {

const TextStyle kPillStyle{12, 600};
const TextStyle kPlainDelayStyle{13.5, 800};

}  // namespace

// ================================================================ pill

QSize pillSize(const QString &text) {
  // Asked for every row a list paints or points at: each face's metrics once
  // (never freed: they must not outlive the fonts at exit).
  static auto &byFace = *new QHash<QString, QFontMetricsF>;
  const QString face = appSerifFace();
  auto metrics = byFace.constFind(face);
  // The face is the key, so a change of face gets metrics of its own instead of widths measured
  // for the previous one.
  if (metrics == byFace.cend()) metrics = byFace.insert(face, QFontMetricsF(kPillStyle.font()));
  static const int height = int(std::ceil(kPillStyle.lineBox())) + 6;
  // The text is drawn centred, so the 16 px give 8 on either side. An advance of 30.2 is rounded
  // up to 31 and makes a pill 47 wide; rounding down could cut the last glyph.
  return {int(std::ceil(metrics->horizontalAdvance(text))) + 16, height};
}

void paintPill(QPainter &p, const QRectF &box, const QString &text, const QColor &color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // The factor is applied to the colour's own alpha, so a colour at alpha 0.5 asks for a fill at
  // 0.075, not 0.15.
  p.setBrush(withOpacity(color, color.alphaF() * 0.15));
  p.drawRoundedRect(box, 8, 8);
  p.setPen(color);
  p.setFont(kPillStyle.font());
  p.drawText(box, Qt::AlignCenter, text);
  p.restore();
}

// ================================================================ LatencyDots

LatencyDots::LatencyDots(bool pill, QWidget *parent) : QWidget(parent), pill_(pill) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(L()->homeTesting());
  connect(&Motion::changes(), &MotionSignals::changed, this, &LatencyDots::follow);
}

LatencyDots::~LatencyDots() = default;

// A dot hops during the first 42 % of its loop along half a sine and rests for the remainder; each
// later dot lags by 0.16. For index 0, v = 0.21 is the top of the hop: s = 1, raise 3, opacity 1.
// At v = 0, index 1 has t = 0.84 and rests at opacity 0.45.
LatencyDots::Dot LatencyDots::dotAt(qreal v, int index) {
  qreal t = std::fmod(v - 0.16 * index, 1.0);
  // std::fmod keeps the sign of its first argument, so -0.16 stays -0.16 and has to be lifted to
  // 0.84.
  if (t < 0) t += 1;
  const qreal s = t < 0.42 ? std::sin(std::numbers::pi * t / 0.42) : 0.0;
  return {3 * s, 0.45 + 0.55 * s};
}

bool LatencyDots::running() const { return loop_ != nullptr && loop_->isRunning(); }

QSize LatencyDots::sizeFor(bool pill) { return pill ? QSize(41, 22) : QSize(21, 16); }

QSize LatencyDots::sizeHint() const { return sizeFor(pill_); }

void LatencyDots::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  follow();
}

void LatencyDots::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  follow();
}

// Brings the loop in line with visibility and the reduced motion setting. It may be called at any
// time, since it acts only when the wanted state differs from the running one. Qt has already
// updated isVisible() when the show and hide events arrive.
void LatencyDots::follow() {
  const bool run = isVisible() && !Motion::reduceOf(this);
  // With reduced motion no loop is made, and paintEvent() then draws value 0, where the three dots
  // rest.
  if (run && loop_ == nullptr) {
    loop_ = new KitAnimation(this, std::chrono::milliseconds(kLoopMs));
    connect(loop_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  }
  if (loop_ == nullptr) return;
  if (run && !loop_->isRunning()) loop_->repeat();
  if (!run && loop_->isRunning()) loop_->stop();
}

void LatencyDots::paintEvent(QPaintEvent *) {
  QPainter p(this);
  paint(p, QRectF(rect()), pill_, loop_ != nullptr ? loop_->value() : 0);
}

void LatencyDots::paint(QPainter &p, const QRectF &box, bool pill, qreal v) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (pill) {
    p.setBrush(withOpacity(kPalette().inkSoft, 0.12));
    p.drawRoundedRect(box, 8, 8);
  }
  const QColor accent = kAccent();
  // Three 5 px dots at steps of 8 span 2 * 8 + 5 = 21 px, so the first starts 10.5 left of the
  // centre.
  const qreal left = box.center().x() - 10.5;
  const qreal top = box.center().y() - 2.5;
  for (int i = 0; i < 3; ++i) {
    const Dot d = dotAt(v, i);
    p.setBrush(withOpacity(accent, d.opacity));
    p.drawEllipse(QRectF(left + i * 8, top - d.raise, 5, 5));
  }
  p.restore();
}

// ================================================================ DelayBadge

DelayBadge::DelayBadge(bool plain, QWidget *parent)
    : QWidget(parent), plain_(plain), dots_(new LatencyDots(!plain, this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  dots_->hide();
  // Hidden until setState() brings something to show, so an unused badge takes no room in a
  // layout.
  hide();
}

QColor DelayBadge::tintFor(std::optional<int> delayMs, bool testing) {
  switch (delayBand(delayMs, testing)) {
    case DelayBand::good: return kGood();
    case DelayBand::fair: return kWarn();
    case DelayBand::slow:
    case DelayBand::timeout: return kDanger();
    case DelayBand::none: break;
  }
  return kPalette().inkSoft;
}

QString DelayBadge::text() const { return testing_ ? QString() : delayText(delay_); }

void DelayBadge::setState(std::optional<int> delayMs, bool testing) {
  if (delayMs == delay_ && testing == testing_) return;
  // Taken before the fields change, because sizeHint() reads them. The layout is asked to run
  // again only if the size really differs.
  const QSize before = sizeHint();
  delay_ = delayMs;
  testing_ = testing;
  dots_->setVisible(testing_);
  // While testing, the badge's own size hint equals that of the dots, so placing them at the
  // origin fills it.
  dots_->setGeometry(QRect(QPoint(0, 0), dots_->sizeHint()));
  setAccessibleName(testing_ ? L()->homeTesting() : text());
  setVisible(shows());
  if (sizeHint() != before) updateGeometry();
  update();
}

QSize DelayBadge::sizeFor(std::optional<int> delayMs, bool testing, bool plain) {
  if (testing) return LatencyDots::sizeFor(!plain);
  const QString t = delayText(delayMs);
  if (t.isEmpty()) return {0, 0};
  if (!plain) return pillSize(t);
  return {int(std::ceil(QFontMetricsF(kPlainDelayStyle.font()).horizontalAdvance(t))),
          int(std::ceil(kPlainDelayStyle.lineBox()))};
}

QSize DelayBadge::sizeHint() const { return sizeFor(delay_, testing_, plain_); }

void DelayBadge::paintEvent(QPaintEvent *) {
  // The child LatencyDots paints itself over the badge while a test runs.
  if (testing_) return;
  QPainter p(this);
  paintDelay(p, QRectF(rect()), delay_, plain_);
}

void DelayBadge::paintDelay(QPainter &p, const QRectF &box, std::optional<int> delayMs, bool plain) {
  const QString t = delayText(delayMs);
  if (t.isEmpty()) return;
  const QColor color = delayMs && *delayMs < 0 ? kDanger() : tintFor(delayMs, false);
  if (!plain) {
    paintPill(p, box, t, color);
    return;
  }
  p.save();
  p.setPen(color);
  p.setFont(kPlainDelayStyle.font());
  p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, t);
  p.restore();
}

// ================================================================ RegionBadge

RegionBadge::RegionBadge(Tone background, qreal radius, Tone iconColor, QWidget *parent)
    : QWidget(parent), background_(std::move(background)), radius_(radius), iconColor_(std::move(iconColor)) {
  setFixedSize(40, 40);
}

QPixmap RegionBadge::flagFor(const QString &code) {
  if (code.isEmpty() || !hasFlag(code)) return {};
  // The resource has to be registered before the first ":/" path is opened, or the pixmap would
  // load as null and stay in the cache that way.
  initFlagResources();
  static QHash<QString, QPixmap> cache;
  auto it = cache.find(code);
  if (it == cache.end()) it = cache.insert(code, QPixmap(u":/" + flagAssetOf(code)));
  return *it;
}

void RegionBadge::setNode(const QString &name, const std::optional<QString> &code) {
  const QString next = code ? *code : regionCodeOf(name);
  // code_ starts out empty, so set_ is needed to tell a first call with an empty code from a
  // repeated one. A code that is given but empty is used as it is; the name is not consulted.
  if (set_ && next == code_) return;
  set_ = true;
  code_ = next;
  flag_ = flagFor(code_);
  update();
}

void RegionBadge::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // The tones are called at each paint, so the colours are the ones they give at that moment.
  paint(p, QPointF(0, 0), flag_, background_(), radius_, iconColor_());
}

void RegionBadge::paint(QPainter &p, QPointF at, const QPixmap &flag, const QColor &background, qreal radius,
                        const QColor &iconColor) {
  p.save();
  p.translate(at);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(background);
  const QRectF box(0, 0, 40, 40);
  p.drawRoundedRect(box, radius, radius);
  if (flag.isNull()) {
    IconPainter::paint(p, QRectF(11, 11, 18, 18), icons::dns, iconColor);
    p.restore();
    return;
  }
  // Centred in the 40 px box: 6 + 28 + 6 across and 9.5 + 21 + 9.5 down.
  const QRectF target(6, 9.5, 28, 21);
  QPainterPath clip;
  clip.addRoundedRect(target, 3, 3);
  // A second save, so that the clip is gone before the hairline is drawn around the flag.
  p.save();
  p.setClipPath(clip, Qt::IntersectClip);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Contained: the image keeps its aspect inside the 28 x 21 box.
  QSizeF fit = QSizeF(flag.size()).scaled(target.size(), Qt::KeepAspectRatio);
  // A 4:3 image fills the target. A 2:1 image is fitted to 28 x 14 and starts at y = 20 - 7 = 13.
  p.drawPixmap(QRectF(target.center() - QPointF(fit.width() / 2, fit.height() / 2), fit), flag, QRectF(flag.rect()));
  p.restore();
  p.setPen(QPen(QColor::fromRgba(0x1A000000), 0.5));
  p.setBrush(Qt::NoBrush);
  // Inset by half the 0.5 px pen, which keeps the stroke inside the target.
  p.drawRoundedRect(target.adjusted(0.25, 0.25, -0.25, -0.25), 3, 3);
  p.restore();
}

// ================================================================ node row

QString nodeDisplayName(const QString &name) {
  const QString stripped = nameWithoutFlag(name);
  return stripped.isEmpty() ? name : stripped;
}

// ================================================================ frame

BrandCard::BrandCard(QWidget *content, QMargins padding, std::function<void()> onTap, QWidget *parent)
    : GlassTappable(parent) {
  setPadding(padding);
  if (content != nullptr) setContent(content);
  // An empty function is not passed on, so a card without an action gets no tap handler.
  if (onTap) setOnTap(std::move(onTap));
}

void BrandCard::setContent(QWidget *content) {
  setChild(content);
  layout()->setContentsMargins(0, 0, 0, 0);  // the padding is the only space
}

PartsColumn::PartsColumn(QWidget *parent)
    : QWidget(parent),
      layout_(new QVBoxLayout(this)),
      tail_(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->addItem(tail_);
}

// A part takes three layout items in the order flex, gap, part, and the tail stays last. With two
// parts they are items 0 to 2 and 3 to 5, with the tail at 6. The layout owns the spacers; the
// entry keeps plain pointers for refresh().
void PartsColumn::addPart(QWidget *part, int gap) {
  int index = layout_->count() - 1;  // before the tail
  Entry e{part, gap, new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
          new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed)};
  layout_->insertItem(index++, e.flex);
  layout_->insertItem(index++, e.gapItem);
  layout_->insertWidget(index, part);
  entries_.append(e);
  refresh();
}

void PartsColumn::setFill(bool fill) {
  if (fill == fill_) return;
  fill_ = fill;
  refresh();
}

void PartsColumn::refresh() {
  bool before = false;
  for (const Entry &e : entries_) {
    // isHidden() tells an explicitly hidden part from one whose parent is not on screen yet;
    // isVisible() would be false for both.
    const bool shown = !e.part->isHidden();
    // With A shown, B hidden and C shown with a gap of 12, B gets 0 and C gets 12. The first shown
    // part has no gap above it.
    const bool between = shown && before;
    e.gapItem->changeSize(0, between ? e.gap : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    e.flex->changeSize(0, 0, QSizePolicy::Minimum, between && fill_ ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    before = before || shown;
  }
  // Without fill the tail swallows the spare height and the parts stay packed at the top; with
  // fill it gives way to the flex items.
  tail_->changeSize(0, 0, QSizePolicy::Minimum, fill_ ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  // changeSize() does not tell the layout, so the new sizes take effect through this call.
  layout_->invalidate();
}

// ================================================================ measuring

qreal measureTextWidth(const QWidget *, const QString &text, const TextStyle &style) {
  return QFontMetricsF(style.font()).horizontalAdvance(text);
}

qreal measureTextHeight(const QWidget *, const QString &, const TextStyle &style) { return style.lineBox(); }

}  // namespace quillon
