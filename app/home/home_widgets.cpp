// The node row, its badges, the card frame and text measuring.
#include "home/home_widgets.h"

#include "home/formatters.h"
#include "l10n/loc.h"
#include "region_table.h"
#include "ui/animation.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/surface_effect.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

static void initFlagResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(quillon_flags);
    return true;
  }();
  (void)done;
}

namespace quillon {

namespace {

Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

const TextStyle kPillStyle{12, 600};
const TextStyle kPlainDelayStyle{13.5, 800};

QSize pillSize(const QString &text) {
  const qreal w = QFontMetricsF(kPillStyle.font()).horizontalAdvance(text);
  return {int(std::ceil(w)) + 16, int(std::ceil(kPillStyle.lineBox())) + 6};
}

void paintPill(QPainter &p, const QRectF &box, const QString &text, const QColor &color) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(color, color.alphaF() * 0.15));
  p.drawRoundedRect(box, 8, 8);
  p.setPen(color);
  p.setFont(kPillStyle.font());
  p.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

// ================================================================ Pill

Pill::Pill(const QString &text, Tone color, QWidget *parent) : QWidget(parent), text_(text), color_(std::move(color)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void Pill::setText(const QString &text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void Pill::setColor(Tone color) {
  color_ = std::move(color);
  update();
}

void Pill::setGhost(bool ghost) {
  if (ghost == ghost_) return;
  ghost_ = ghost;
  update();
}

QSize Pill::sizeHint() const { return pillSize(text_); }

void Pill::paintEvent(QPaintEvent *) {
  if (ghost_) return;
  QPainter p(this);
  paintPill(p, QRectF(rect()), text_, color_());
}

// ================================================================ LatencyDots

LatencyDots::LatencyDots(bool pill, QWidget *parent) : QWidget(parent), pill_(pill) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(L()->homeTesting());
  connect(&Motion::changes(), &MotionSignals::changed, this, &LatencyDots::follow);
}

LatencyDots::~LatencyDots() = default;

LatencyDots::Dot LatencyDots::dotAt(qreal v, int index) {
  qreal t = std::fmod(v - 0.16 * index, 1.0);
  if (t < 0) t += 1;
  const qreal s = t < 0.42 ? std::sin(std::numbers::pi * t / 0.42) : 0.0;
  return {3 * s, 0.45 + 0.55 * s};
}

bool LatencyDots::running() const { return loop_ != nullptr && loop_->isRunning(); }

QSize LatencyDots::sizeHint() const { return pill_ ? QSize(41, 22) : QSize(21, 16); }

void LatencyDots::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  follow();
}

void LatencyDots::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  follow();
}

void LatencyDots::follow() {
  const bool run = isVisible() && !Motion::reduceOf(this);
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
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF box(rect());
  if (pill_) {
    p.setBrush(withOpacity(kPalette().inkSoft, 0.12));
    p.drawRoundedRect(box, 8, 8);
  }
  const qreal v = loop_ != nullptr ? loop_->value() : 0;
  const QColor accent = kAccent();
  const qreal left = box.center().x() - 10.5;
  const qreal top = box.center().y() - 2.5;
  for (int i = 0; i < 3; ++i) {
    const Dot d = dotAt(v, i);
    p.setBrush(withOpacity(accent, d.opacity));
    p.drawEllipse(QRectF(left + i * 8, top - d.raise, 5, 5));
  }
}

// ================================================================ DelayBadge

DelayBadge::DelayBadge(bool plain, QWidget *parent)
    : QWidget(parent), plain_(plain), dots_(new LatencyDots(!plain, this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  dots_->hide();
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
  const QSize before = sizeHint();
  delay_ = delayMs;
  testing_ = testing;
  dots_->setVisible(testing_ && !ghost_);
  dots_->setGeometry(QRect(QPoint(0, 0), dots_->sizeHint()));
  setAccessibleName(testing_ ? L()->homeTesting() : text());
  setVisible(shows());
  if (sizeHint() != before) updateGeometry();
  update();
}

void DelayBadge::setGhost(bool ghost) {
  if (ghost == ghost_) return;
  ghost_ = ghost;
  dots_->setVisible(testing_ && !ghost_);
  update();
}

QSize DelayBadge::sizeHint() const {
  if (testing_) return dots_->sizeHint();
  const QString t = text();
  if (t.isEmpty()) return {0, 0};
  if (!plain_) return pillSize(t);
  return {int(std::ceil(QFontMetricsF(kPlainDelayStyle.font()).horizontalAdvance(t))),
          int(std::ceil(kPlainDelayStyle.lineBox()))};
}

void DelayBadge::paintEvent(QPaintEvent *) {
  if (ghost_ || testing_) return;
  const QString t = text();
  if (t.isEmpty()) return;
  QPainter p(this);
  const QColor color = delay_ && *delay_ < 0 ? kDanger() : tintFor(delay_, false);
  if (!plain_) {
    paintPill(p, QRectF(rect()), t, color);
    return;
  }
  p.setPen(color);
  p.setFont(kPlainDelayStyle.font());
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, t);
}

// ================================================================ RegionBadge

RegionBadge::RegionBadge(Tone background, qreal radius, Tone iconColor, QWidget *parent)
    : QWidget(parent), background_(std::move(background)), radius_(radius), iconColor_(std::move(iconColor)) {
  setFixedSize(40, 40);
}

QPixmap RegionBadge::flagFor(const QString &code) {
  if (code.isEmpty() || !hasFlag(code)) return {};
  initFlagResources();
  static QHash<QString, QPixmap> cache;
  auto it = cache.find(code);
  if (it == cache.end()) it = cache.insert(code, QPixmap(u":/" + flagAssetOf(code)));
  return *it;
}

void RegionBadge::setNode(const QString &name, const std::optional<QString> &code) {
  const QString next = code ? *code : regionCodeOf(name);
  if (set_ && next == code_) return;
  set_ = true;
  code_ = next;
  flag_ = flagFor(code_);
  update();
}

void RegionBadge::setColors(Tone background, Tone iconColor) {
  background_ = std::move(background);
  iconColor_ = std::move(iconColor);
  update();
}

void RegionBadge::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(background_());
  const QRectF box(0, 0, 40, 40);
  p.drawRoundedRect(box, radius_, radius_);
  if (flag_.isNull()) {
    IconPainter::paint(p, QRectF(11, 11, 18, 18), icons::dns, iconColor_());
    return;
  }
  const QRectF target(6, 9.5, 28, 21);
  QPainterPath clip;
  clip.addRoundedRect(target, 3, 3);
  p.save();
  p.setClipPath(clip);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Contained: the image keeps its aspect inside the 28 x 21 box.
  QSizeF fit = QSizeF(flag_.size()).scaled(target.size(), Qt::KeepAspectRatio);
  p.drawPixmap(QRectF(target.center() - QPointF(fit.width() / 2, fit.height() / 2), fit), flag_, QRectF(flag_.rect()));
  p.restore();
  p.setPen(QPen(QColor::fromRgba(0x1A000000), 0.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(target.adjusted(0.25, 0.25, -0.25, -0.25), 3, 3);
}

// ================================================================ node row

QString nodeDisplayName(const QString &name) {
  const QString stripped = nameWithoutFlag(name);
  return stripped.isEmpty() ? name : stripped;
}

// The row's retest part: a "Test" pill for an unmeasured node, else its delay;
// dots over it while a single retest runs. Tab skips it; clicks give it focus.
class RetestArea : public QAbstractButton {
 public:
  explicit RetestArea(QWidget *parent)
      : QAbstractButton(parent),
        check_(new Pill(L()->retestCheck(), kAccent, this)),
        badge_(new DelayBadge(false, this)),
        dots_(new LatencyDots(false, this)),
        ink_(new InkResponse(this)) {
    setObjectName(QStringLiteral("node-tile-retest"));
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(L()->retestTooltip());
    ink_->setShape(InkResponse::rounded(4));
    dots_->hide();
    connect(this, &QAbstractButton::clicked, this, [this] {
      if (!retesting_ && onRetest) onRetest();
    });
  }

  void setState(const NodeTileModel &m, const QString &displayName) {
    unmeasured_ = !m.delayMs && !m.testing;
    retesting_ = m.retesting;
    check_->setVisible(unmeasured_);
    badge_->setState(m.delayMs, m.testing);
    if (unmeasured_) badge_->hide();
    check_->setGhost(retesting_);
    badge_->setGhost(retesting_);
    dots_->setVisible(retesting_);
    const QString name = L()->retestSemantics(displayName);
    if (name != accessibleName()) setAccessibleName(name);
    const QSize hint = sizeHint();
    if (hint != lastHint_) {
      lastHint_ = hint;
      updateGeometry();
    }
    place();
    update();
  }

  QWidget *content() const { return unmeasured_ ? static_cast<QWidget *>(check_) : badge_; }

  QSize sizeHint() const override {
    const QSize c = content()->sizeHint();
    return {std::max(44, c.width()), std::max(44, c.height())};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

  std::function<void()> onRetest;

 protected:
  void resizeEvent(QResizeEvent *) override { place(); }
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    ink_->paint(p, QRectF(rect()));
    if (!retesting_) return;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(kPalette().inkSoft, 0.12));
    p.drawRoundedRect(QRectF(content()->geometry()), 8, 8);
  }
  void keyPressEvent(QKeyEvent *event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      ink_->flash();
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  // At the end, so that the badges of a list line up on their right edges
  // whatever their width.
  void place() {
    QWidget *c = content();
    const QSize s = c->sizeHint();
    const QRect box(QPoint(width() - s.width(), (height() - s.height()) / 2), s);
    c->setGeometry(box);
    const QSize d = dots_->sizeHint();
    dots_->setGeometry(QRect(box.center() - QPoint(d.width() / 2, d.height() / 2), d));
    dots_->raise();
  }

  Pill *check_;
  DelayBadge *badge_;
  LatencyDots *dots_;
  InkResponse *ink_;
  bool unmeasured_ = true;
  bool retesting_ = false;
  QSize lastHint_;
};

NodeTile::NodeTile(QWidget *parent)
    : GlassTappable(parent),
      region_(new RegionBadge([this] { return model_.selected ? kGlassFill() : kGlassFillStrong(); }, 5, inkSoft())),
      name_(new TextView(QString(), TextStyle{14, 500})),
      current_(new TextView(L()->homeNodeCurrent(), TextStyle{11, 400, 0, 0, kAccent})),
      badge_(new DelayBadge(false)),
      retest_(new RetestArea(nullptr)),
      checkBox_(new QWidget()),
      strut_(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed)) {
  setObjectName(QStringLiteral("node-tile-row"));
  setFill([this] { return model_.selected ? kAccentSoft() : kGlassFill(); });
  setStroke([this] { return model_.selected ? withOpacity(kAccent(), 0.45) : kGlassStroke(); });
  name_->setMaxLines(1);
  current_->setMaxLines(1);

  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // A badge that changes width must not re-lay out the whole list the row is
  // in: the row sets no size limits of its own and tells its list only when
  // its height can change (apply()).
  row->setSizeConstraint(QLayout::SetNoConstraint);
  row->addWidget(region_, 0, Qt::AlignVCenter);
  row->addSpacing(12);
  auto *names = new QWidget();
  auto *column = new QVBoxLayout(names);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(name_);
  column->addWidget(current_);
  row->addWidget(names, 1, Qt::AlignVCenter);
  row->addSpacing(8);
  row->addWidget(badge_, 0, Qt::AlignVCenter);
  row->addWidget(retest_, 0, Qt::AlignVCenter);
  auto *check = new QHBoxLayout(checkBox_);
  check->setContentsMargins(8, 0, 0, 0);
  check->addWidget(new IconView(icons::checkCircle, 20, kAccent));
  row->addWidget(checkBox_, 0, Qt::AlignVCenter);
  // A row with a retest area keeps its height when the area hides, so that
  // pointing at a row does not move the rows below it.
  row->addItem(strut_);

  retest_->installEventFilter(this);
  retest_->hide();
  setOnTap({});
  apply();
}

NodeTile::~NodeTile() { retest_->removeEventFilter(this); }

void NodeTile::setModel(const NodeTileModel &model) {
  if (model == model_) return;
  const bool selectionChanged = model.selected != model_.selected;
  model_ = model;
  if (selectionChanged) update();
  apply();
}

void NodeTile::setOnTap(std::function<void()> onTap) {
  tappable_ = static_cast<bool>(onTap);
  GlassTappable::setOnTap(std::move(onTap));
  // No effect on a live row: a list of hundreds of rows with one effect each
  // makes every repaint walk all of them. The border draws the row's edge.
  if (tappable_) {
    setGraphicsEffect(nullptr);
  } else {
    SurfaceEffect::of(this)->setOpacity(0.5);
  }
}

void NodeTile::setOnRetest(std::function<void()> onRetest) {
  const bool had = hasRetest();
  onRetest_ = std::move(onRetest);
  retest_->onRetest = onRetest_;
  if (had != hasRetest()) apply();
}

QAbstractButton *NodeTile::retestArea() const { return retest_; }

bool NodeTile::revealed() const { return hover_ || retest_->hasFocus(); }

bool NodeTile::checkShown() const {
  return model_.selected && !(hasRetest() && !model_.delayMs && !model_.testing && revealed());
}

bool NodeTile::retestShown() const {
  const bool unmeasured = !model_.delayMs && !model_.testing;
  return hasRetest() && !(unmeasured && !model_.retesting && !revealed());
}

void NodeTile::apply() {
  const QMargins padding = hasRetest() ? QMargins(10, 8, 8, 8) : QMargins(10, 10, 14, 10);
  const int strut = hasRetest() ? retest_->sizeHint().height() : 0;
  const bool taller =
      padding != contentsMargins() || current_->isHidden() == model_.selected || strut != strut_->sizeHint().height();
  if (strut != strut_->sizeHint().height()) {
    strut_->changeSize(0, strut, QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout()->invalidate();
  }
  setPadding(padding);
  region_->setNode(model_.name, model_.regionCode);
  const QString shown = displayName();
  name_->setText(shown);
  if (name_->style().weight != (model_.selected ? 700 : 500))
    name_->setStyle(TextStyle{14, model_.selected ? 700 : 500});
  current_->setVisible(model_.selected);
  if (shown != accessibleName()) setAccessibleName(shown);

  badge_->setState(model_.delayMs, model_.testing);
  if (hasRetest()) badge_->hide();
  retest_->setState(model_, shown);
  retest_->setVisible(retestShown());
  checkBox_->setVisible(checkShown());
  if (taller) updateGeometry();
}

void NodeTile::enterEvent(QEnterEvent *event) {
  GlassTappable::enterEvent(event);
  if (hover_) return;
  hover_ = true;
  if (hasRetest()) apply();
}

void NodeTile::leaveEvent(QEvent *event) {
  GlassTappable::leaveEvent(event);
  if (!hover_) return;
  hover_ = false;
  if (hasRetest()) apply();
}

void NodeTile::keyPressEvent(QKeyEvent *event) {
  if (handleKey(this, event)) return;
  GlassTappable::keyPressEvent(event);
}

bool NodeTile::eventFilter(QObject *watched, QEvent *event) {
  if (watched == retest_) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      if (hasRetest()) apply();
    } else if (event->type() == QEvent::KeyPress && handleKey(retest_, static_cast<QKeyEvent *>(event))) {
      return true;
    }
  }
  return GlassTappable::eventFilter(watched, event);
}

bool NodeTile::handleKey(QObject *target, QKeyEvent *event) {
  const int key = event->key();
  if (target == this) {
    if (key != Qt::Key_Right || !retestShown() || !retest_->isEnabled()) return false;
    retest_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  if (key == Qt::Key_Left) {
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  if (key == Qt::Key_Up || key == Qt::Key_Down) {
    setFocus(Qt::OtherFocusReason);
    focusNeighbour(key == Qt::Key_Down);
    return true;
  }
  return false;
}

void NodeTile::focusNeighbour(bool down) {
  QWidget *w = this;
  for (int guard = 0; guard < 100000; ++guard) {
    w = down ? w->nextInFocusChain() : w->previousInFocusChain();
    if (w == nullptr || w == this) return;
    auto *tile = qobject_cast<NodeTile *>(w);
    if (tile != nullptr && tile->isVisible() && (tile->focusPolicy() & Qt::TabFocus)) {
      tile->setFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

// ================================================================ frame

BrandCard::BrandCard(QWidget *content, QMargins padding, std::function<void()> onTap, QWidget *parent)
    : GlassTappable(parent) {
  setPadding(padding);
  if (content != nullptr) setContent(content);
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
    const bool shown = !e.part->isHidden();
    const bool between = shown && before;
    e.gapItem->changeSize(0, between ? e.gap : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    e.flex->changeSize(0, 0, QSizePolicy::Minimum, between && fill_ ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    before = before || shown;
  }
  tail_->changeSize(0, 0, QSizePolicy::Minimum, fill_ ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  layout_->invalidate();
}

// ================================================================ measuring

qreal measureTextWidth(const QWidget *, const QString &text, const TextStyle &style) {
  return QFontMetricsF(style.font()).horizontalAdvance(text);
}

qreal measureTextHeight(const QWidget *, const QString &, const TextStyle &style) { return style.lineBox(); }

}  // namespace quillon
