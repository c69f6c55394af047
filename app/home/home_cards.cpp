// The connect card and the information cards.
#include "home/home_cards.h"

#include "home/formatters.h"
#include "home/pickers.h"
#include "home/squeeze.h"
#include "l10n/loc.h"
#include "model_text.h"
#include "ui/animation.h"
#include "ui/controls.h"
#include "ui/glass_dialog.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/progress.h"
#include "ui/seal.h"
#include "ui/shadow.h"
#include "ui/surface_effect.h"
#include "ui/text.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

namespace {

// Built from a pointer to the palette member instead of a colour value, so the caller gets a tone
// to evaluate when it paints and not a colour fixed at construction.
Tone inkSoft() { return paletteTone(&AppPalette::inkSoft); }

// Straight interpolation of the four channels, alpha included: t = 0 gives a, t = 1 gives b, and
// alphas 0.2 and 0.8 meet at 0.5 when t is 0.5. Callers pass an animation value, so t is expected
// to stay within 0..1; beyond that the channels would leave the range fromRgbF() takes.
QColor mix(const QColor &a, const QColor &b, qreal t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// The view comes back without a parent; the layout it is added to gives it one. A caller that
// keeps it out of a layout has to own it.
TextView *oneLine(const QString &text, TextStyle style) {
  auto *t = new TextView(text, std::move(style));
  t->setMaxLines(1);
  return t;
}

// The layout is installed on `host`, which then owns it, so host must not have a layout yet. The
// margins are zeroed because a style's default ones would push the row out of line with its
// neighbours; callers that need a gap set it afterwards.
QHBoxLayout *rowOf(QWidget *host, int spacing = 0) {
  auto *row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

// Two lines, 2 px apart.
QWidget *stacked(QWidget *top, QWidget *bottom) {
  auto *w = new QWidget();
  auto *column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(top);
  column->addWidget(bottom);
  return w;
}

// Lets the setModel() methods pass their texts on without comparing them one by one: a model that
// differs in a single field leaves the other views untouched.
void setTextIfChanged(TextView *view, const QString &text) {
  if (view->text() != text) view->setText(text);
}

// A header row: the label filling the row, then an accent link and a chevron.
QWidget *headerRow(TextView *label, TextView *link) {
  auto *w = new QWidget();
  auto *row = rowOf(w);
  row->addWidget(label, 1);
  row->addSpacing(8);
  row->addWidget(link);
  row->addWidget(new IconView(icons::chevronRight, 18, kAccent));
  return w;
}

// The 13 px above the divider and the 11 px below it belong to the returned widget, so hiding that
// one widget takes the line, both gaps and the content away together. The node and device cards
// keep it as detail_ for this purpose.
QWidget *dividerBlock(QWidget *rowContent) {
  auto *w = new QWidget();
  auto *column = new QVBoxLayout(w);
  column->setContentsMargins(0, 13, 0, 0);
  column->setSpacing(0);
  column->addWidget(new Divider());
  column->addSpacing(11);
  column->addWidget(rowContent);
  return w;
}

}  // namespace

// ================================================================ connect card

// The status title: cross-fades a change over 260 ms (old out, then new in).
class FadeTitle : public QWidget {
 public:
  static constexpr Millis kFade{260};
  explicit FadeTitle(QWidget *parent = nullptr) : QWidget(parent), fade_(new KitAnimation(this, kFade, 1)) {
    // With an ignored horizontal policy the layout disregards the hint's width, so a long title is
    // elided in paintEvent() and does not widen the card. The height is fixed to one line, which
    // also keeps the card still while two titles of different length cross.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(int(std::ceil(style().lineBox())));
    connect(fade_, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  }
  static TextStyle style() { return TextStyle{26, 800, -0.5}; }
  QString text() const { return text_; }
  bool fading() const { return fade_->isRunning(); }
  // Starts the cross-fade and returns at once: text() already gives the new title while the old
  // one is still being painted. Setting the same text again does nothing, so a repeated model does
  // not restart a running fade.
  void setText(const QString &text) {
    if (text == text_) return;
    // A null string means that no title was set yet. There is nothing to fade out then, and the
    // first title appears at once instead of after half a fade of emptiness.
    const bool first = text_.isNull();
    old_ = text_;
    text_ = text;
    setAccessibleName(text);
    // The title is painted by hand, so assistive technology has no label to watch. The event
    // announces the new name when the fade starts, not when it ends.
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (first || Motion::reduceOf(this)) {
      // The value 1 lies in the second half of paintEvent(), where the new text is drawn in full;
      // the old one is not drawn any more.
      fade_->setValue(1);
    } else {
      fade_->setValue(0);
      fade_->forward(0);
    }
    update();
  }
  QSize sizeHint() const override {
    return {int(std::ceil(QFontMetricsF(style().font()).horizontalAdvance(text_))), height()};
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(style().font());
    p.setPen(kInk());
    const qreal v = fade_->value();
    const QFontMetricsF fm(style().font());
    const auto draw = [&](const QString &t, qreal opacity) {
      if (opacity <= 0) return;
      p.setOpacity(opacity);
      p.drawText(rect(), Qt::AlignCenter, elideLine(this, fm, t, width(), t == text_ ? "label" : "leaving"));
    };
    // One value from 0 to 1 drives both halves, and only one text is drawn at a time. At 0.25 the
    // old title is at 1 - ease(0.5); at 0.5 it is gone and the new one starts from nothing; at
    // 0.75 the new one is at ease(0.5).
    if (v < 0.5) {
      draw(old_, 1 - Curves::ease(v / 0.5));
    } else {
      draw(text_, Curves::ease((v - 0.5) / 0.5));
    }
  }

 private:
  QString text_;
  QString old_;
  KitAnimation *fade_;
};

// The subtitle's soft ink, moving to the new palette's over 260 ms.
class ToneFade : public QObject {
 public:
  explicit ToneFade(QWidget *view) : QObject(view), view_(view), anim_(new KitAnimation(this, Millis(260), 1)) {
    // Both ends start at the present colour, so current() is right before the first palette change
    // whatever the animation's value is.
    from_ = to_ = QColor::fromRgba(kPalette().inkSoft);
    // The view only holds a tone and cannot know that its result moves, so every step of the
    // animation has to ask it for a repaint.
    connect(anim_, &KitAnimation::valueChanged, view, qOverload<>(&QWidget::update));
    connect(&paletteNotifier(), &PaletteNotifier::changed, this, [this](const AppPalette &p) {
      // Must be read before to_ and the animation value change, as current() is computed from
      // both. A palette change in the middle of a fade thus goes on from the colour on screen;
      // taken later, the start would jump to another one.
      from_ = current();
      to_ = QColor::fromRgba(p.inkSoft);
      if (Motion::reduceOf(view_)) {
        anim_->setValue(1);
      } else {
        anim_->setValue(0);
        anim_->animateTo(1, Millis(260), Curves::ease);
      }
    });
  }
  QColor current() const { return mix(from_, to_, anim_->value()); }
  // The returned tone reads the colour anew at each call and captures this object, so it must not
  // be used after it. Being a child of the view that it colours ties the two lifetimes together.
  Tone tone() const {
    return [this] { return current(); };
  }

 private:
  QWidget *view_;
  KitAnimation *anim_;
  QColor from_;
  QColor to_;
};

// Stacks the block of seal, title, subtitle and button above the extra rows, with an elastic
// spacer before the block, before each row and at the end. setModel() later decides which of these
// spacers grow. The button and the rows are handed in by the caller and are placed into the card's
// own layout here.
ConnectCard::ConnectCard(QWidget *button, const QList<QWidget *> &extraRows, QWidget *parent)
    : BrandCard(nullptr, QMargins(18, 18, 18, 16), {}, parent),
      seal_(new ConnectionSeal(118)),
      title_(new FadeTitle()),
      subtitle_(new TextView(QString(), TextStyle{13, 400, 0, 1.4})),
      subtitleTone_(new ToneFade(subtitle_)),
      button_(button) {
  setObjectName(QStringLiteral("connect-card"));
  // The tone object was made for subtitle_ in the initializer list, so the member order must keep
  // subtitle_ ahead of subtitleTone_.
  subtitle_->setColor(subtitleTone_->tone());
  subtitle_->setMaxLines(2);
  subtitle_->setAlignment(Qt::AlignHCenter);

  auto *block = new QWidget();
  auto *b = new QVBoxLayout(block);
  b->setContentsMargins(0, 0, 0, 0);
  b->setSpacing(0);
  b->addWidget(seal_, 0, Qt::AlignHCenter);
  b->addSpacing(10);
  b->addWidget(title_);
  b->addSpacing(6);
  b->addWidget(subtitle_);
  b->addSpacing(16);
  b->addWidget(button_);

  auto *column = new QWidget();
  // Assigned before the first flex() call, because the lambda adds its spacers through column_.
  column_ = new QVBoxLayout(column);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  const auto flex = [this] {
    // The layout owns the spacer; flex_ only keeps the pointer so that setModel() can resize it.
    // The list is in order from top to bottom, which makes its final entry the one under the last
    // row.
    auto *f = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(f);
    flex_.append(f);
  };
  // With one extra row the column reads spacer, block, spacer, gap, row, spacer: three entries in
  // flex_. Without rows there are two, so a final spacer distinct from the first one exists in any
  // case.
  flex();
  column_->addWidget(block);
  for (QWidget *row : extraRows) {
    flex();
    column_->addWidget(new SqueezeGap(14, 8));
    column_->addWidget(row);
  }
  flex();
  scope_ = new SqueezeScope(column, 0);
  setContent(scope_);
  setModel(ConnectCardModel{});
  model_.fillHeight = -1;  // the first real model applies every part
}

QWidget *ConnectCard::titleView() const { return title_; }
bool ConnectCard::titleFading() const { return title_->fading(); }

// Applies the parts in place and stores the model last. The checks on sealSize and fillHeight
// compare with the previous model, so moving the assignment up would make them see no change.
void ConnectCard::setModel(const ConnectCardModel &model) {
  if (model == model_) return;
  title_->setText(model.title);
  seal_->setStatus(model.status);
  if (model.sealSize != model_.sealSize) seal_->setSide(model.sealSize);
  setTextIfChanged(subtitle_, model.subtitle);
  scope_->setMaxSqueeze(model.maxSqueeze);
  if (model.fillHeight != model_.fillHeight) {
    // A height of zero or less means that the card takes its natural height. With a positive one
    // the card is at least that tall and its spacers share what is left over.
    const bool fill = model.fillHeight > 0;
    for (int i = 0; i < flex_.size(); ++i) {
      const bool last = i == flex_.size() - 1;
      // The last spacer expands even without a fill height, so height given to the card by its
      // surroundings collects under the last row. When filling, the others expand as well and the
      // block and rows spread out evenly.
      flex_[i]->changeSize(0, 0, QSizePolicy::Minimum, fill || last ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    }
    // A QLayout caches its size data and does not notice changeSize() on an item it already holds;
    // without this call the old spacing would stay.
    column_->invalidate();
    // Rounded up, so 300.2 asks for 301 px and the card does not end short of the requested
    // height. Zero lifts a minimum set by an earlier model.
    setMinimumHeight(fill ? int(std::ceil(model.fillHeight)) : 0);
  }
  model_ = model;
}

// ================================================================ node card

NodeCard::NodeCard(QWidget *parent)
    : BrandCard(nullptr, QMargins(16, 13, 16, 13), {}, parent),
      column_(new PartsColumn()),
      header_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      change_(oneLine(L()->homeNodeChange(), TextStyle{12.5, 700, 0, 0, kAccent})),
      region_(new RegionBadge(kAccentSoft, 4, kAccent)),
      name_(oneLine(QString(), TextStyle{15.5, 800})),
      sub_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      pillBadge_(new DelayBadge(false)),
      detail_(nullptr),
      signal_(new IconView(icons::signal, 16, inkSoft())),
      plainBadge_(new DelayBadge(true)),
      word_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})) {
  setObjectName(QStringLiteral("node-card"));
  column_->addPart(headerRow(header_, change_));

  auto *main = new QWidget();
  auto *row = rowOf(main);
  row->addWidget(region_, 0, Qt::AlignVCenter);
  // The name column takes the stretch, so the badges keep their width and a long node name is the
  // part that gives way.
  row->addSpacing(12);
  row->addWidget(stacked(name_, sub_), 1, Qt::AlignVCenter);
  // The badge sits in a box of its own that carries the 8 px gap before it. setModel() hides the
  // box and not just the badge, which would leave the gap behind.
  auto *pillBox = new QWidget();
  auto *pillRow = rowOf(pillBox);
  pillRow->setContentsMargins(8, 0, 0, 0);
  pillRow->addWidget(pillBadge_);
  row->addWidget(pillBox, 0, Qt::AlignVCenter);
  column_->addPart(main, 10);

  auto *detailRow = new QWidget();
  auto *d = rowOf(detailRow);
  d->addWidget(signal_, 0, Qt::AlignVCenter);
  d->addSpacing(7);
  d->addWidget(plainBadge_, 0, Qt::AlignVCenter);
  d->addStretch(1);
  d->addWidget(word_, 0, Qt::AlignVCenter);
  // detail_ starts as null in the initializer list and gets its widget here, before the first
  // setModel(), which dereferences it.
  detail_ = dividerBlock(detailRow);
  column_->addPart(detail_);
  setContent(column_);
  model_.detailed = true;  // differs from the first model: everything is applied
  setModel(NodeCardModel{});
}

QString NodeCard::delayWordShown() const { return word_->text(); }

// The latency shows in one of two places: as a pill beside the name in the plain card, or in the
// row under the divider with the signal icon and the word in the detailed one. Both badges are
// updated each time, so switching between the two forms never brings up an old value.
void NodeCard::setModel(const NodeCardModel &model) {
  if (model == model_) return;
  setTextIfChanged(header_, model.header);
  // The badge gets the raw node name, while the line beside it and the accessible name use the
  // display form from nodeDisplayName().
  region_->setNode(model.nodeName, model.regionCode);
  const QString shown = nodeDisplayName(model.nodeName);
  setTextIfChanged(name_, shown);
  setAccessibleName(shown);
  setTextIfChanged(sub_, model.subLine);
  pillBadge_->setState(model.delayMs, model.pending);
  pillBadge_->parentWidget()->setVisible(!model.detailed);
  // The padding and the refresh of the column are needed only when the detail row comes or goes.
  // The constructor presets model_.detailed to true so that the first model passes through here
  // and hides the row.
  if (model.detailed != model_.detailed) {
    detail_->setVisible(model.detailed);
    setPadding(QMargins(16, 13, 16, model.detailed ? 14 : 13));
    column_->refresh();
  }
  const std::optional<int> delay = model.delayMs;
  const bool pending = model.pending;
  // The tone outlives this call, so it captures copies of the two values. A capture of `model` by
  // reference would dangle as soon as the caller's model is gone.
  signal_->setColor([delay, pending] { return DelayBadge::tintFor(delay, pending); });
  plainBadge_->setState(model.delayMs, model.pending);
  setTextIfChanged(word_, delayWord(model.delayMs, model.pending));
  column_->setFill(model.fill);
  model_ = model;
}

// ================================================================ update chip

namespace {
const TextStyle kChipLabel{12.5, 700, 0, 1.1};
}

// Paints its own label and refresh icon; the spinner is a child widget laid over the icon's place
// while busy. The setters store their value and leave all visible consequences to apply().
UpdateSubChip::UpdateSubChip(QWidget *parent)
    : QAbstractButton(parent), spinner_(new Spinner(12, 1.6, this)), ring_(new InkResponse(this)) {
  setObjectName(QStringLiteral("update-sub-chip"));
  setFocusPolicy(Qt::StrongFocus);
  ring_->setShape(InkResponse::rounded(6));
  ring_->setColor(kAccent, 0, 0);
  spinner_->hide();
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!active() || !onTap_) return;
    // Runs a copy, as the callback may call setOnTap() and so destroy the function object stored
    // in the member while it is still executing.
    const std::function<void()> tap = onTap_;
    tap();
  });
  apply();
}

void UpdateSubChip::setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

void UpdateSubChip::setState(bool busy, bool enabled) {
  if (busy == busy_ && enabled == enabled_) return;
  busy_ = busy;
  enabled_ = enabled;
  apply();
}

void UpdateSubChip::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  apply();
}

void UpdateSubChip::setBoxHeight(qreal height) {
  if (height == height_) return;
  height_ = height;
  apply();
}

QString UpdateSubChip::label() const { return busy_ ? L()->homeUpdatingSub() : L()->homeUpdateSub(); }

// The width that the chip would need with its label, whatever its present form. The title row uses
// it to choose between the forms, so it must not depend on compact_; otherwise the choice would
// feed back into itself.
qreal UpdateSubChip::fullWidth(bool busy) {
  return fullWidthFor(measureTextWidth(nullptr, busy ? L()->homeUpdatingSub() : L()->homeUpdateSub(), kChipLabel));
}

qreal UpdateSubChip::fullWidthFor(qreal labelWidth) {
  // The 30 px are 6 at each side, the 14 px icon and a 4 px gap: a 60 px label needs 90. A label
  // beyond kMaxLabel counts as infinitely wide, which makes titleRowPlan() go compact at any width
  // instead of showing it cut.
  return labelWidth > kMaxLabel ? std::numeric_limits<qreal>::infinity() : labelWidth + 30;
}

// Brings everything that depends on the busy, enabled and compact flags and on the height up to
// date. The setters call it after storing their field, since label(), sizeHint() and the spinner's
// place are computed from the members.
void UpdateSubChip::apply() {
  setEnabled(active());
  setCursor(active() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(label());
  // The compact chip shows an icon alone, so its label moves to the tooltip. In the full form the
  // text is on screen and the tooltip is cleared.
  setToolTip(compact_ ? label() : QString());
  spinner_->setVisible(busy_);
  updateGeometry();
  // The label and the icon width change with the busy state, which moves the left edge even when
  // the widget's own size stays the same and no resize event comes.
  placeSpinner();
  update();
}

// Left edge of icon and label, centred as one group. The hint includes 12 px of padding, so a chip
// as wide as its hint starts at 6; with a hint of 90 in a widget 100 wide the content of 78 starts
// at 11.
qreal UpdateSubChip::contentLeft() const { return (width() - (sizeHint().width() - 12)) / 2.0; }

void UpdateSubChip::placeSpinner() { spinner_->setGeometry(QRect(int(contentLeft()), (height() - 12) / 2, 12, 12)); }

void UpdateSubChip::resizeEvent(QResizeEvent *event) {
  QAbstractButton::resizeEvent(event);
  placeSpinner();
}

QSize UpdateSubChip::sizeHint() const {
  const qreal icon = busy_ ? 12 : 14;
  qreal w = 12 + icon;
  // Capped at the same kMaxLabel to which paintEvent() elides the label. The two have to agree, or
  // the text would be cut by the widget's edge or leave a hole.
  if (!compact_) w += 4 + std::min(kMaxLabel, measureTextWidth(this, label(), kChipLabel));
  return {int(std::ceil(w)), int(std::ceil(height_))};
}

void UpdateSubChip::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  ring_->paint(p, QRectF(rect()));
  const QColor color = active() ? kAccent() : QColor::fromRgba(kPalette().inkSoft);
  const qreal icon = busy_ ? 12 : 14;
  const qreal left = contentLeft();
  const qreal mid = height() / 2.0;
  // While busy the spinner child occupies this spot, so only the still icon is painted here. Its
  // width of 12 instead of 14 is why `icon` is chosen by state above.
  if (!busy_) IconPainter::paint(p, QRectF(left, mid - 7, 14, 14), icons::refresh, color);
  if (compact_) return;
  const QFont font = kChipLabel.font();
  p.setFont(font);
  p.setPen(color);
  const qreal x = left + icon + 4;
  const QString shown = elideLine(this, QFontMetricsF(font), label(), kMaxLabel);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// ================================================================ subscription card

TitleRowPlan titleRowPlan(qreal w, qreal t, qreal m, qreal c, qreal d, bool hasUpdate) {
  TitleRowPlan plan;
  // The full chip is kept only if title, manage text, chip and chevron all fit. With t = 80, m =
  // 60, c = 110 and d = 18 the sum is 268: a row of 300 shows everything, a row of 250 goes
  // compact. An infinite c from fullWidthFor() is compact at every width.
  plan.compact = c + t + m + d > w;
  // In the compact form the chip takes 26 px (12 of padding and a 14 px icon), or nothing when
  // there is no update action. The figures above then need 80 + 26 + 60 + 18 = 184, so the manage
  // text stays at 250 and goes at 170.
  plan.showManage = !plan.compact || t + (hasUpdate ? 26 : 0) + m + d <= w;
  return plan;
}

UsageBar usageBar(double fraction) {
  // Replaced before the clamp because every comparison with NaN is false: std::clamp would hand it
  // on, and the bar's width would be computed from it.
  const double f = std::isnan(fraction) ? 0 : fraction;
  // The warning is judged on the value before clamping. 1.3 gives a full bar with the warning, 0.9
  // already warns, and -1 gives an empty bar without it.
  return {std::clamp<qreal>(f, 0, 1), f >= 0.9};
}

class UsageBarView : public QWidget {
 public:
  UsageBarView() { setFixedHeight(6); }
  void setFraction(double f) {
    if (f == fraction_) return;
    fraction_ = f;
    update();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kGlassFillStrong());
    const QRectF box(rect());
    p.drawRoundedRect(box, 3, 3);  // radius 5 on a 6 px bar: a stadium
    const UsageBar bar = usageBar(fraction_);
    // Nothing is drawn at zero, so an unused plan shows the bare track.
    if (bar.filled <= 0) return;
    p.setBrush(bar.warn ? kWarn() : kAccent());
    p.drawRoundedRect(QRectF(0, 0, box.width() * bar.filled, box.height()), 3, 3);
  }

 private:
  double fraction_ = -1;
};

// The title row: title, chip, manage text and chevron, fitted to the width.
class SubTitleRow : public QWidget {
 public:
  SubTitleRow()
      : title_(oneLine(L()->homeMySub(), kTitle)),
        chip_(new UpdateSubChip()),
        manage_(oneLine(L()->homeManageSub(), kManage)),
        chevron_(new IconView(icons::chevronRight, 18, kAccent)) {
    auto *row = rowOf(this);
    row->addWidget(title_, 1, Qt::AlignVCenter);
    row->addWidget(chip_, 0, Qt::AlignVCenter);
    manageBox_ = new QWidget();
    auto *m = rowOf(manageBox_);
    m->setContentsMargins(8, 0, 0, 0);
    m->addWidget(manage_);
    row->addWidget(manageBox_, 0, Qt::AlignVCenter);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    fit();
  }
  static inline const TextStyle kTitle{13.5, 800};
  static inline const TextStyle kManage{12.5, 700, 0, 0, kAccent};

  void setActions(bool hasUpdate, bool hasManage) {
    hasUpdate_ = hasUpdate;
    hasManage_ = hasManage;
    fit();
  }
  // Measures the texts, sets the row's height, asks titleRowPlan() for the form and applies it. It
  // has to run again after a change of width, of the actions or of the chip's busy state, since
  // each of them alters one of the inputs.
  void fit() {
    // The 18 px floor is the chevron's height. The height depends on the texts and not on the
    // width, so setting it from within resizeEvent() settles after one round.
    const qreal h = std::max({measureTextHeight(this, L()->homeMySub(), kTitle),
                              hasManage_ ? measureTextHeight(this, L()->homeManageSub(), kManage) : 0.0, 18.0});
    setFixedHeight(int(std::ceil(h)));
    chip_->setBoxHeight(std::ceil(h));
    const qreal t = measureTextWidth(this, L()->homeMySub(), kTitle);
    // The 8 px are the left margin of manageBox_, which shows and hides together with the text. A
    // part without an action counts as zero and leaves its room to the others.
    const qreal m = hasManage_ ? measureTextWidth(this, L()->homeManageSub(), kManage) + 8 : 0;
    // Reads the chip's present busy state, as the two labels differ in length. Whoever changes
    // that state must do so before calling fit().
    const qreal c = hasUpdate_ ? UpdateSubChip::fullWidth(chip_->busy()) : 0;
    const qreal d = hasManage_ ? 18 : 0;
    plan_ = titleRowPlan(width(), t, m, c, d, hasUpdate_);
    chip_->setVisible(hasUpdate_);
    chip_->setCompact(plan_.compact);
    manageBox_->setVisible(hasManage_ && plan_.showManage);
    chevron_->setVisible(hasManage_);
  }
  UpdateSubChip *chip() const { return chip_; }
  // isHidden() tells whether the box itself was hidden. isVisible() would also be false while the
  // card or its window is not on screen yet.
  bool manageShown() const { return !manageBox_->isHidden(); }

 protected:
  void resizeEvent(QResizeEvent *) override { fit(); }

 private:
  TextView *title_;
  UpdateSubChip *chip_;
  TextView *manage_;
  QWidget *manageBox_;
  IconView *chevron_;
  bool hasUpdate_ = false;
  bool hasManage_ = false;
  TitleRowPlan plan_;
};

// Builds four parts: title row, plan with server count, usage with its bar, and expiry. The part
// for the expiry is kept as a member because setModel() removes it when the model has no expiry
// line.
HomeSubCard::HomeSubCard(QWidget *parent)
    : BrandCard(nullptr, QMargins(16, 14, 16, 15), {}, parent),
      column_(new PartsColumn()),
      titleRow_(new SubTitleRow()),
      plan_(oneLine(QString(), TextStyle{14.5, 800})),
      count_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      used_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      total_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      bar_(new UsageBarView()),
      expiryRow_(new QWidget()),
      expiry_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      auto_(oneLine(L()->homePlanAutoUpdateOn(), TextStyle{11.5, 600, 0, 0, kGood})) {
  setObjectName(QStringLiteral("home-sub-card"));
  column_->addPart(titleRow_);

  auto *planRow = new QWidget();
  auto *pr = rowOf(planRow);
  pr->addWidget(plan_, 1);
  pr->addSpacing(8);
  pr->addWidget(count_);
  column_->addPart(planRow, 12);

  auto *usage = new QWidget();
  auto *uc = new QVBoxLayout(usage);
  uc->setContentsMargins(0, 0, 0, 0);
  uc->setSpacing(8);
  auto *usedRow = new QWidget();
  auto *ur = rowOf(usedRow);
  ur->addWidget(used_, 1);
  ur->addSpacing(8);
  ur->addWidget(total_);
  uc->addWidget(usedRow);
  uc->addWidget(bar_);
  column_->addPart(usage, 9);

  auto *er = rowOf(expiryRow_);
  er->addWidget(new IconView(icons::schedule, 15, inkSoft()), 0, Qt::AlignVCenter);
  er->addSpacing(6);
  // The date keeps its width; the auto-update note gives way first.
  expiry_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  er->addWidget(expiry_, 0, Qt::AlignVCenter);
  er->addStretch(1);
  auto *autoBox = new QWidget();
  auto *ab = rowOf(autoBox);
  ab->setContentsMargins(8, 0, 0, 0);
  ab->addWidget(auto_);
  er->addWidget(autoBox, 0, Qt::AlignVCenter);
  column_->addPart(expiryRow_, 12);
  setContent(column_);
  // Makes the stored model differ from a default one, so that the setModel() call below does not
  // return at its equality check and the views get their first texts.
  model_.serverCount = -1;
  setModel(HomeSubCardModel{});
}

UpdateSubChip *HomeSubCard::chip() const { return titleRow_->chip(); }
bool HomeSubCard::manageShown() const { return titleRow_->manageShown(); }

void HomeSubCard::setOnUpdate(std::function<void()> onUpdate) {
  // Taken before the move: afterwards the function object is in an unspecified state and would not
  // tell reliably whether an action was given.
  hasUpdate_ = static_cast<bool>(onUpdate);
  chip()->setOnTap(std::move(onUpdate));
  titleRow_->setActions(hasUpdate_, hasManage_);
}

// Managing is the tap on the whole card, while the update action belongs to the chip inside it. An
// empty function takes the manage text and the chevron off the title row.
void HomeSubCard::setOnManage(std::function<void()> onManage) {
  hasManage_ = static_cast<bool>(onManage);
  setOnTap(std::move(onManage));
  titleRow_->setActions(hasUpdate_, hasManage_);
}

void HomeSubCard::setModel(const HomeSubCardModel &model) {
  if (model == model_) return;
  // The chip comes first, because fit() measures the label for its present busy state. In reverse
  // order the row would be planned for the previous label.
  chip()->setState(model.busy, model.updateEnabled);
  titleRow_->fit();
  setTextIfChanged(plan_, model.planTitle);
  setTextIfChanged(count_, L()->homeServerCount(model.serverCount));
  setTextIfChanged(used_, L()->homePlanUsed(model.used));
  setTextIfChanged(total_, L()->homePlanTotal(model.total));
  bar_->setFraction(model.usedFraction);
  const bool expiry = model.expiryLine.has_value();
  // Without an expiry the label keeps its former text; its row is hidden below, so this is not
  // seen.
  if (expiry) setTextIfChanged(expiry_, *model.expiryLine);
  // The parent is the box holding the 8 px gap, so the note leaves no empty margin behind.
  auto_->parentWidget()->setVisible(model.autoUpdateOn);
  // Compares with the row's actual state instead of the previous model, and refreshes the column
  // only when the row really comes or goes.
  if (expiry != !expiryRow_->isHidden()) {
    expiryRow_->setVisible(expiry);
    column_->refresh();
  }
  column_->setFill(model.fill);
  model_ = model;
}

// ================================================================ device card

DeviceView deviceView(int online, std::optional<int> limit) {
  DeviceView v;
  // A missing limit and one below 1 are treated alike, as no limit. This early return also leaves
  // v.full at its default.
  const bool known = limit && *limit >= 1;
  v.count = known ? L()->homeDevicesCount(online, *limit) : L()->homeDevicesCountOnly(online);
  if (!known) {
    v.state = L()->homeDevicesOnline(online);
    v.limit = L()->homeDevicesNoLimit();
    return v;
  }
  const int left = *limit - online;
  v.limit = L()->homeDevicesLimit(*limit);
  // More devices online than allowed also counts as full: 3 of 5 leaves 2, while 6 of 5 gives -1
  // and shows the full text, so a negative remainder never reaches homeDevicesLeft().
  v.full = left <= 0;
  v.state = v.full ? L()->homeDevicesFull() : L()->homeDevicesLeft(left);
  return v;
}

// onHelp goes to the base card as its tap action, which makes the help text in the header a
// caption for the whole card and not a control of its own.
DeviceCard::DeviceCard(std::function<void()> onHelp, QWidget *parent)
    : BrandCard(nullptr, QMargins(16, 13, 16, 13), std::move(onHelp), parent),
      column_(new PartsColumn()),
      header_(oneLine(L()->homeDevicesTitle(), TextStyle{12, 400, 0, 0, inkSoft()})),
      help_(oneLine(L()->homeDevicesHelp(), TextStyle{12.5, 700, 0, 0, kAccent})),
      // Line boxes close to the type: the card's fixed height in the wide
      // layout holds them without squeezing them.
      count_(oneLine(QString(), TextStyle{15.5, 800, 0, 1.2})),
      sub_(oneLine(L()->homeDevicesSub(), TextStyle{12, 400, 0, 1.3, inkSoft()})),
      detail_(nullptr),
      stateIcon_(new IconView(icons::checkCircle, 16, kGood)),
      state_(oneLine(QString(), TextStyle{12, 400, 0, 1.3, inkSoft()})),
      limit_(oneLine(QString(), TextStyle{12, 400, 0, 1.3, inkSoft()})) {
  setObjectName(QStringLiteral("device-card"));
  column_->addPart(headerRow(header_, help_));
  auto *main = new QWidget();
  auto *row = rowOf(main);
  row->addWidget(new IconSquare(icons::devices, 40, 18, 4), 0, Qt::AlignVCenter);
  row->addSpacing(12);
  row->addWidget(stacked(count_, sub_), 1, Qt::AlignVCenter);
  column_->addPart(main, 10);
  auto *detailRow = new QWidget();
  auto *d = rowOf(detailRow);
  d->addWidget(stateIcon_, 0, Qt::AlignVCenter);
  d->addSpacing(7);
  d->addWidget(state_, 1, Qt::AlignVCenter);
  d->addSpacing(8);
  d->addWidget(limit_, 0, Qt::AlignVCenter);
  detail_ = dividerBlock(detailRow);
  column_->addPart(detail_);
  setContent(column_);
  model_.detailed = true;
  // A count of -1 and the preset detailed flag make the stored model differ from a default one, so
  // the first setModel() fills in the texts and settles the detail row.
  model_.online = -1;
  setModel(DeviceCardModel{});
}

void DeviceCard::setModel(const DeviceCardModel &model) {
  if (model == model_) return;
  // All three texts, the icon and the colours come from one DeviceView, so the count and the
  // warning cannot contradict each other.
  const DeviceView v = deviceView(model.online, model.limit);
  setTextIfChanged(count_, v.count);
  setTextIfChanged(state_, v.state);
  setTextIfChanged(limit_, v.limit);
  stateIcon_->setIcon(v.full ? icons::warning : icons::checkCircle);
  stateIcon_->setColor(v.full ? Tone(kWarn) : Tone(kGood));
  state_->setColor(v.full ? Tone(kWarn) : inkSoft());
  if (model.detailed != model_.detailed) {
    detail_->setVisible(model.detailed);
    setPadding(QMargins(16, 13, 16, model.detailed ? 14 : 13));
    column_->refresh();
  }
  column_->setFill(model.fill);
  model_ = model;
}

// ================================================================ traffic rates

QPainterPath sparklinePath(const QList<qint64> &history, qreal w, qreal h, bool closed) {
  QPainterPath path;
  const qsizetype n = history.size();
  // Fewer than two points make no line, and one point would divide by n - 1 = 0 below. Written as
  // !(w > 0), the test also rejects NaN.
  if (n < 2 || !(w > 0) || !(h > 0)) return path;
  qint64 top = *std::max_element(history.begin(), history.end());
  // The largest sample touches the top edge. If no sample is above zero the divisor is 1, so an
  // idle history runs flat along the bottom instead of dividing by zero.
  const qreal m = top > 0 ? qreal(top) : 1;
  for (qsizetype j = 0; j < n; ++j) {
    // Samples are spread evenly from edge to edge, and y is turned round as it grows downwards.
    // {0, 50, 100} in a box of 100 by 20 gives (0, 20), (50, 10) and (100, 0).
    const QPointF pt(w / qreal(n - 1) * qreal(j), h - qreal(history[j]) / m * h);
    if (j == 0) {
      path.moveTo(pt);
    } else {
      path.lineTo(pt);
    }
  }
  // Goes down to the bottom right corner and back along the base to enclose the area for filling.
  if (closed) {
    path.lineTo(w, h);
    path.lineTo(0, h);
    path.closeSubpath();
  }
  return path;
}

Sparkline::Sparkline(Tone color, QWidget *parent) : QWidget(parent), color_(std::move(color)) { setMinimumHeight(26); }

void Sparkline::setHistory(const QList<qint64> &history) {
  if (history == history_) return;
  history_ = history;
  update();
}

void Sparkline::paintEvent(QPaintEvent *) {
  const QPainterPath area = sparklinePath(history_, width(), height(), true);
  // An empty path means too little history or no room, so the painter is not even opened.
  if (area.isEmpty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = color_();
  // The opacities are multiplied by the colour's own alpha, so an already translucent tone stays
  // proportionally fainter.
  p.fillPath(area, withOpacity(c, c.alphaF() * 0.10));
  QPen pen(withOpacity(c, c.alphaF() * 0.75), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  // Strokes the open path. The closed one used for the fill would also draw lines down both sides
  // and along the base.
  p.strokePath(sparklinePath(history_, width(), height()), pen);
}

// A value drawn on one line, scaled down to fit its width.
class FitText : public QWidget {
 public:
  explicit FitText(TextStyle style) : style_(std::move(style)) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(int(std::ceil(style_.lineBox())));
  }
  void setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    update();
  }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QFont font = style_.font();
    const qreal natural = QFontMetricsF(font).horizontalAdvance(text_);
    // Scales by the ratio of available to natural width: a value 200 px wide in 150 px is drawn at
    // three quarters of its size. Shorter values keep the full size and are not enlarged.
    if (natural > width() && natural > 0) font.setPointSizeF(font.pointSizeF() * width() / natural);
    // pixelSize() is -1 for a font sized in points, so this branch serves fonts sized in pixels.
    // Cutting to an int rounds the size down, which favours fitting, and 1 is the least size that
    // setPixelSize() accepts.
    if (font.pixelSize() > 0 && natural > width() && natural > 0)
      font.setPixelSize(std::max(1, int(font.pixelSize() * width() / natural)));
    p.setFont(font);
    p.setPen(style_.color());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
  }

 private:
  TextStyle style_;
  QString text_;
};

class VerticalRule : public QWidget {
 public:
  VerticalRule() { setFixedWidth(1); }

 protected:
  void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kGlassStroke()); }
};

// One direction of the traffic card: icon and label, the value, and a sparkline that disappears
// together with the gap above it. The gap is a spacer item, which has no visibility of its own, so
// it is set to height 0 instead.
class SpeedHalf : public QWidget {
 public:
  SpeedHalf(Icon icon, const QString &label)
      : label_(oneLine(label, TextStyle{12, 400, 0, 0, inkSoft()})),
        value_(new FitText(TextStyle{21, 800})),
        line_(new Sparkline(kAccent)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 0);
    column->setSpacing(0);
    auto *head = new QHBoxLayout();
    head->setSpacing(6);
    head->addWidget(new IconView(icon, 15, kAccent), 0, Qt::AlignVCenter);
    head->addWidget(label_, 1, Qt::AlignVCenter);
    column->addLayout(head);
    column->addSpacing(6);
    column->addWidget(value_);
    lineGap_ = new QSpacerItem(0, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addItem(lineGap_);
    column->addWidget(line_, 1);
    layout_ = column;
    apply();
  }
  // Takes the parts of one direction from SpeedCards::setModel(). The final apply() runs on every
  // call because the history alone can make the line appear, even when `fill` stays the same.
  void set(const QString &label, const QString &value, const QList<qint64> &history, bool fill) {
    setTextIfChanged(label_, label);
    value_->setText(value);
    line_->setHistory(history);
    if (fill != fill_) {
      fill_ = fill;
      line_->setSizePolicy(QSizePolicy::Preferred, fill ? QSizePolicy::Expanding : QSizePolicy::Fixed);
      line_->setMinimumHeight(26);
      // When filling, the line may take all the height that the layout has left; otherwise it is
      // held at 26 px.
      line_->setMaximumHeight(fill ? QWIDGETSIZE_MAX : 26);
    }
    apply();
  }
  Sparkline *line() const { return line_; }

 private:
  void apply() {
    // When filling, the line keeps its place even without data, so the halves do not change their
    // layout as samples arrive. Otherwise it needs the two points below which sparklinePath()
    // draws nothing.
    const bool shown = fill_ || line_->history().size() >= 2;
    if (shown == !line_->isHidden()) return;
    line_->setVisible(shown);
    lineGap_->changeSize(0, shown ? 8 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Needed after changeSize() for the layout to drop its cached sizes; without it the 8 px gap
    // would stay after the line has gone.
    layout_->invalidate();
  }
  TextView *label_;
  FitText *value_;
  Sparkline *line_;
  QSpacerItem *lineGap_;
  QVBoxLayout *layout_;
  bool fill_ = false;
};

SpeedCards::SpeedCards(QWidget *parent)
    : BrandCard(nullptr, QMargins(4, 13, 4, 13), {}, parent),
      down_(new SpeedHalf(icons::arrowDownward, L()->homeStatDownload())),
      up_(new SpeedHalf(icons::arrowUpward, L()->homeStatUpload())) {
  setObjectName(QStringLiteral("speed-cards"));
  auto *halves = new QWidget();
  auto *row = rowOf(halves);
  row->addWidget(down_, 1);
  row->addWidget(new VerticalRule());
  row->addWidget(up_, 1);
  setContent(halves);
  // Differs from a default model, so the constructor's setModel() passes the equality check.
  model_.wide = true;
  setModel(SpeedCardsModel{});
}

Sparkline *SpeedCards::downLine() const { return down_->line(); }

void SpeedCards::setModel(const SpeedCardsModel &model) {
  if (model == model_) return;
  // In the narrow form both halves get an empty history, which hides their lines unless they fill.
  // Being static, the list can be passed by reference without building one per call.
  static const QList<qint64> none;
  down_->set(L()->homeStatDownload(), model.downText, model.wide ? model.downHistory : none, model.fill);
  up_->set(L()->homeStatUpload(), model.upText, model.wide ? model.upHistory : none, model.fill);
  model_ = model;
}

// ================================================================ segmented bar

namespace {
const TextStyle kSegmentLabel{13, 500};
constexpr Millis kSegmentChange{160};
}  // namespace

// A bar of equal segments, each with its own animation in shown_ running from 0 (idle) to 1
// (selected). The bar only reports what the user picks; the highlight follows when the owner calls
// setSelected().
SegmentedBar::SegmentedBar(QList<Segment> segments, int labelLines, QWidget *parent)
    : QWidget(parent), labelLines_(std::max(1, labelLines)) {
  setObjectName(QStringLiteral("segmented-bar"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Labels of more lines wrap and shrink with the width: the height follows
  // the width, not the hint's.
  QSizePolicy policy(QSizePolicy::Expanding, labelLines_ == 1 ? QSizePolicy::Fixed : QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setSegments(std::move(segments));
}

SegmentedBar::~SegmentedBar() = default;

void SegmentedBar::setSegments(QList<Segment> segments) {
  segments_ = std::move(segments);
  // shown_ must have exactly one animation per segment before syncAnimations() and paintEvent()
  // index it in step with segments_. Existing animations are reused, and surplus ones are deleted
  // further on.
  while (shown_.size() < segments_.size()) {
    auto *a = new KitAnimation(this, kSegmentChange);
    connect(a, &KitAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    shown_.append(a);
  }
  while (shown_.size() > segments_.size()) delete shown_.takeLast();
  // An empty list gives the range 0..0, so the index is 0 and not -1. activate() and
  // keyPressEvent() check for emptiness themselves.
  focusIndex_ = std::clamp(focusIndex_, 0, std::max(0, int(segments_.size()) - 1));
  // New segments take their state at once. Animating here would fade between segments that have
  // nothing to do with each other.
  syncAnimations(false);
  QStringList names;
  for (const Segment &s : segments_) names << s.label;
  setAccessibleName(names.join(u" / "));
  updateGeometry();
  update();
  // Other labels may change the size the bars standing with it share.
  for (const QPointer<SegmentedBar> &bar : together_) {
    // A QPointer turns null when its bar is destroyed, so a bar that has gone is just passed over.
    if (!bar) continue;
    bar->updateGeometry();
    bar->update();
  }
}

// The value is kept even if no segment has it: nothing is highlighted then, the keyboard focus
// stays put, and a later setSegments() containing the value selects it.
void SegmentedBar::setSelected(const QString &value) {
  if (value == selected_) return;
  selected_ = value;
  for (int i = 0; i < segments_.size(); ++i)
    if (segments_[i].value == value) focusIndex_ = i;
  syncAnimations(isVisible());
}

void SegmentedBar::setOnChange(std::function<void(const QString &)> onChange) { onChange_ = std::move(onChange); }

void SegmentedBar::syncAnimations(bool animate) {
  for (int i = 0; i < segments_.size(); ++i) {
    const qreal target = segments_[i].value == selected_ ? 1 : 0;
    // Setting the value directly skips the transition: for a bar not on screen, for replaced
    // segments and for users who asked for reduced motion.
    if (!animate || Motion::reduceOf(this)) {
      shown_[i]->setValue(target);
    } else if (shown_[i]->value() != target) {
      shown_[i]->animateTo(target, kSegmentChange, Curves::ease);
    }
  }
}

// A 4 px border runs round the bar and the rest is divided evenly. A bar 308 wide with 3 segments
// gives 100 px each, starting at 4, 104 and 204. Painting, clicks and tooltips all use this one
// geometry.
QRectF SegmentedBar::segmentRect(int index) const {
  const int n = std::max(1, int(segments_.size()));
  const qreal w = (width() - 8.0) / n;
  return {4 + w * index, 4, w, height() - 8.0};
}

namespace {
// The runs of a label no line may break within.
QStringList wordsOf(const QString &text) {
  QStringList out;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  // toNextBoundary() returns -1 at the end of the text, which ends the loop. Each run carries its
  // trailing space, hence the trim: "One two" yields "One" and "two".
  for (qsizetype from = 0, to = breaks.toNextBoundary(); to > 0; from = to, to = breaks.toNextBoundary()) {
    const QString word = text.mid(from, to - from).trimmed();
    if (!word.isEmpty()) out.append(word);
  }
  return out;
}

// The font a multi-line label is painted with.
QFont segmentFont(qreal size, bool bold) { return TextStyle{size, bold ? 700 : 500}.font(); }

// A segment's label box within a bar `width` wide with `n` segments.
qreal innerWidth(int width, int n) { return std::max(1.0, std::floor((width - 8.0) / std::max(1, n) - 8)); }
}  // namespace

// Links each bar with all the others, so that labelSize() can settle on one size for the whole
// group. The links are weak and do not keep a bar alive.
void SegmentedBar::shareLabelSize(const QList<SegmentedBar *> &bars) {
  for (SegmentedBar *bar : bars) {
    bar->together_.clear();
    for (SegmentedBar *other : bars)
      if (other != bar) bar->together_.append(other);
    bar->updateGeometry();
    bar->update();
  }
}

qreal SegmentedBar::ownLabelSize(int width) const {
  // Measured bold, so that selecting a segment never cuts its label.
  const QFont bold = segmentFont(kSegmentLabel.size, true);
  const qreal inner = innerWidth(width, int(segments_.size()));
  qreal size = kSegmentLabel.size;
  // The widest word of any label decides. The size can only go down from the normal one, and each
  // further word can only lower it.
  for (const Segment &s : segments_)
    for (const QString &word : wordsOf(s.label)) size = std::min(size, fittingSize(bold, word, inner));
  return size;
}

qreal SegmentedBar::labelSize(int width) const {
  if (labelLines_ == 1) return kSegmentLabel.size;
  // The bars standing together are as wide as each other (one column).
  qreal size = ownLabelSize(width);
  // Asks the others for ownLabelSize() and not labelSize(): the bars refer to each other, so the
  // latter would recurse without end. A hidden bar does not count, so its long words do not shrink
  // those in view.
  for (const QPointer<SegmentedBar> &bar : together_)
    if (bar && !bar->isHidden()) size = std::min(size, bar->ownLabelSize(width));
  return size;
}

QString SegmentedBar::wrappable(const QString &label, qreal size, qreal inner, bool *cut) const {
  const QFontMetricsF bold(segmentFont(size, true));
  // Word by word, so a cut word never changes another that contains it.
  QString out;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, label);
  for (qsizetype from = 0, to = breaks.toNextBoundary(); to > 0; from = to, to = breaks.toNextBoundary()) {
    QString part = label.mid(from, to - from);
    const QString word = part.trimmed();
    if (!word.isEmpty() && bold.horizontalAdvance(word) > inner) {
      // Replaces the word within its run and so keeps the space after it, which is where the line
      // may break.
      part.replace(word, bold.elidedText(word, Qt::ElideRight, inner));
      // The flag is raised but never cleared here, so the caller has to start it at false. Null is
      // allowed when only the text matters, as in segmentHeight().
      if (cut != nullptr) *cut = true;
    }
    out += part;
  }
  return out;
}

// Height of one segment. The 20 px are the 10 above and below the content that paintEvent() takes
// off again, so the two have to change together.
qreal SegmentedBar::segmentHeight(int width) const {
  const int n = std::max(1, int(segments_.size()));
  if (labelLines_ == 1) return std::max<qreal>(16, kSegmentLabel.lineBox()) + 20;
  const qreal size = labelSize(width);
  const qreal inner = innerWidth(width, n);
  const TextStyle bold{size, 700};
  qreal tallest = 0;
  for (const Segment &s : segments_) {
    // Measured bold and after cutting, that is, the widest form the label can be painted in.
    // Selecting a segment therefore does not add a line and change the bar's height.
    const int lines =
        std::clamp(measureText(int(inner), wrappable(s.label, size, inner), bold, labelLines_).lines, 1, labelLines_);
    // Icon of 16, a gap of 3, then the lines. With a line box of 17, two lines make 53; adding 20
    // gives a segment of 73, and heightForWidth() a bar of 81. The tallest segment decides for
    // all.
    tallest = std::max(tallest, 16 + 3 + lines * bold.lineBox());
  }
  return tallest + 20;
}

int SegmentedBar::heightForWidth(int width) const { return int(std::ceil(segmentHeight(width) + 8)); }

QSize SegmentedBar::sizeHint() const { return {240, heightForWidth(240)}; }
QSize SegmentedBar::minimumSizeHint() const {
  // One line of labels at the least size is as low as it gets.
  const qreal lowest = labelLines_ == 1 ? segmentHeight(240) : 16 + 3 + TextStyle{kLeastTextSize}.lineBox() + 20;
  return {int(segments_.size()) * 40 + 8, int(std::ceil(lowest + 8))};
}

bool SegmentedBar::event(QEvent *event) {
  if (event->type() == QEvent::ToolTip) {
    // A label cut with "…" shows whole over its segment.
    const auto *help = static_cast<QHelpEvent *>(event);
    // cut_ is filled by paintEvent() and can lag behind segments_ after setSegments(), so the loop
    // is bounded by both lengths.
    for (int i = 0; i < segments_.size() && i < cut_.size(); ++i) {
      if (!segmentRect(i).contains(help->pos())) continue;
      if (cut_[i]) {
        QToolTip::showText(help->globalPos(), segments_[i].label, this, segmentRect(i).toAlignedRect());
        return true;
      }
    }
    QToolTip::hideText();
    // Nothing is cut under the pointer. An ignored help event is offered to the parent widgets, so
    // a tooltip of theirs can still appear.
    event->ignore();
    return true;
  }
  return QWidget::event(event);
}

void SegmentedBar::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kGlassFillStrong());
  p.drawRoundedRect(QRectF(rect()), 4, 4);
  const QColor soft = QColor::fromRgba(kPalette().inkSoft);
  const QColor accent = kAccent();
  // Multi-line labels: whole words at the picker's one size, worked out once a paint.
  const qreal size = labelSize();
  const qreal room = innerWidth(width(), int(segments_.size()));
  // Brought to length before the loop below writes to it by index. The flags are recomputed with
  // every paint, as they depend on the width and the font.
  if (cut_.size() != segments_.size()) cut_ = QList<bool>(segments_.size(), false);
  for (int i = 0; i < segments_.size(); ++i) {
    const Segment &s = segments_[i];
    const QRectF box = segmentRect(i);
    // One value drives shadow, fill, colour and weight, so during a change the old segment fades
    // out while the new one fades in.
    const qreal t = shown_[i]->value();
    if (t > 0) {
      QColor shadow = QColor::fromRgba(kPalette().shadowSegment);
      shadow.setAlphaF(shadow.alphaF() * t);
      ShadowPainter::paint(p, box, 2, BoxShadow{shadow, QPointF(0, 1), 6, 0});
      QColor fill = kGlassFill();
      fill.setAlphaF(fill.alphaF() * t);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(box, 2, 2);
    }
    // The ring appears only after keyboard use; a click clears focusByKey_ although the bar has
    // the focus then too.
    if (hasFocus() && i == focusIndex_ && focusByKey_) {
      p.setPen(QPen(accent, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
    }
    const QColor color = mix(soft, accent, t);
    p.setPen(color);
    const QRectF inner = box.adjusted(4, 10, -4, -10);
    if (labelLines_ == 1) {
      QFont font = kSegmentLabel.font();
      font.setWeight(t >= 0.5 ? QFont::Bold : QFont::Medium);
      const QFontMetricsF fm(font);
      p.setFont(font);
      // Room left for the label after the 16 px icon and the 6 px between them, not below zero in
      // a very narrow bar.
      const qreal lineRoom = std::max<qreal>(0, inner.width() - 16 - 6);
      const QString label = elideLine(this, fm, s.label, lineRoom, qPrintable(s.value));
      // Compared with the label stripped of its direction controls, so that their removal alone
      // does not count as a cut and bring up a needless tooltip.
      cut_[i] = label != text::withoutDirectionControls(s.label);
      const qreal w = 16 + 6 + fm.horizontalAdvance(label);
      // Icon and label are centred as one group, using the width after eliding. The text starts at
      // 22, past icon and gap.
      const qreal x = inner.center().x() - w / 2;
      IconPainter::paint(p, QRectF(x, inner.center().y() - 8, 16, 16), s.icon, color);
      p.drawText(QRectF(x + 22, inner.top(), w - 22 + 1, inner.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    } else {
      IconPainter::paint(p, QRectF(inner.center().x() - 8, inner.top(), 16, 16), s.icon, color);
      // A word that does not fit even at the floor is cut with "…", never
      // through its glyphs.
      bool cut = false;
      const QString label = wrappable(s.label, size, room, &cut);
      const TextStyle style{size, t >= 0.5 ? 700 : 500, 0, 0, fixedTone(color)};
      // A label can lose text in two ways: too many lines, or a single word too wide for one.
      // Either one enables the tooltip in event().
      cut_[i] = measureText(int(room), label, style, labelLines_).elided || cut;
      // Uses the same floored width with which segmentHeight() measured; another width could wrap
      // differently and need a line that the height has no room for. The 19 px are the icon and
      // its gap.
      paintText(p, QPointF(inner.center().x() - room / 2, inner.top() + 19), int(room), label, style, labelLines_,
                Qt::AlignHCenter);
    }
  }
}

void SegmentedBar::mousePressEvent(QMouseEvent *event) {
  focusByKey_ = false;
  QWidget::mousePressEvent(event);
  // QWidget's handler ignores the press, so accepting has to come after it. Only an accepted press
  // makes this widget the one to receive the release, on which the choice is made.
  event->accept();
}

void SegmentedBar::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  // The segment under the pointer at release counts, wherever the press began. A release on the
  // outer border hits none.
  for (int i = 0; i < segments_.size(); ++i)
    if (segmentRect(i).contains(event->position())) activate(i);
}

void SegmentedBar::keyPressEvent(QKeyEvent *event) {
  const int n = int(segments_.size());
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (n == 0) break;
      focusByKey_ = true;
      // The arrows move the focus ring and stop at the ends without wrapping. They select nothing
      // until Return, Enter or Space is pressed.
      focusIndex_ = std::clamp(focusIndex_ + (event->key() == Qt::Key_Right ? 1 : -1), 0, n - 1);
      update();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      focusByKey_ = true;
      activate(focusIndex_);
      return;
    default: break;
  }
  QWidget::keyPressEvent(event);
}

void SegmentedBar::focusInEvent(QFocusEvent *event) {
  QWidget::focusInEvent(event);
  focusByKey_ = keyboardFocus(event->reason());
  update();
}

// Reports the pick without touching selected_, and does so for the segment already selected as
// well. An owner that refuses the change simply does not call setSelected().
void SegmentedBar::activate(int index) {
  if (index < 0 || index >= segments_.size()) return;
  focusIndex_ = index;
  if (!onChange_) return;
  // A copy is called, because the callback may replace onChange_ and would otherwise destroy
  // itself while running.
  const auto change = onChange_;
  change(segments_[index].value);
}

// ================================================================ rules row

namespace {
const TextStyle kRulesTitle{13, 600};
const TextStyle kRulesValue{12.5, 400};
}  // namespace

RulesSourceRow::RulesSourceRow(QWidget *parent) : QAbstractButton(parent), ink_(new InkResponse(this)) {
  setObjectName(QStringLiteral("rules-source-row"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  ink_->setShape(InkResponse::rounded(5));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!onTap_) return;
    const auto tap = onTap_;
    tap();
  });
}

void RulesSourceRow::setValue(const QString &value) {
  if (value == value_) return;
  value_ = value;
  setAccessibleName(L()->homeRulesSource() + u' ' + value);
  // A longer or shorter value can move the row between one line and two, which changes its height.
  updateGeometry();
  update();
}

void RulesSourceRow::setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

bool RulesSourceRow::wraps(int width) const {
  // Takes off 2 px at each side, 2 before the chevron and its 18. At a width of 200 that leaves
  // 176: a title of 90, the 12 px gap and a value of 70 fit at 172, while a value of 75 makes 177
  // and wraps.
  const qreal room = width - 4 - 2 - 18;
  return measureTextWidth(this, L()->homeRulesSource(), kRulesTitle) + 12 +
             measureTextWidth(this, value_, kRulesValue) >
         room;
}

int RulesSourceRow::heightForWidth(int width) const {
  const qreal a = kRulesTitle.lineBox();
  const qreal b = kRulesValue.lineBox();
  const qreal text = wraps(width) ? a + 2 + b : std::max(a, b);
  // The text is at least as tall as the 18 px chevron. The other 18 are the 9 px above and below
  // that paintEvent() insets.
  return int(std::ceil(std::max<qreal>(18, text) + 18));
}

QSize RulesSourceRow::sizeHint() const {
  // The 24 px are what wraps() takes off, so at its preferred width the row stays on one line.
  const qreal w = measureTextWidth(this, L()->homeRulesSource(), kRulesTitle) + 12 +
                  measureTextWidth(this, value_, kRulesValue) + 24;
  return {int(std::ceil(w)), heightForWidth(int(std::ceil(w)))};
}

QSize RulesSourceRow::minimumSizeHint() const { return {80, heightForWidth(80)}; }

void RulesSourceRow::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  ink_->paint(p, QRectF(rect()));
  const QRectF inner = QRectF(rect()).adjusted(2, 9, -2, -9);
  const QRectF textBox(inner.left(), inner.top(), inner.width() - 2 - 18, inner.height());
  const QColor soft = QColor::fromRgba(kPalette().inkSoft);
  IconPainter::paint(p, QRectF(inner.right() - 18, inner.center().y() - 9, 18, 18), icons::chevronRight, soft);
  const QFontMetricsF ft(kRulesTitle.font());
  const QFontMetricsF fv(kRulesValue.font());
  const qreal a = kRulesTitle.lineBox();
  const qreal b = kRulesValue.lineBox();
  const QString title = elideLine(this, ft, L()->homeRulesSource(), textBox.width(), "title");
  const QString value = elideLine(this, fv, value_, textBox.width(), "value");
  p.setFont(kRulesTitle.font());
  p.setPen(kInk());
  // Uses the same test as heightForWidth(), so the row is painted in the form its height was made
  // for. On one line both texts are known to fit beside each other, which is why they may share
  // one box.
  if (!wraps(width())) {
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setFont(kRulesValue.font());
    p.setPen(soft);
    p.drawText(textBox, Qt::AlignRight | Qt::AlignVCenter, value);
    return;
  }
  // Centres the two lines with the 2 px between them as one block, in case the row is taller than
  // needed.
  const qreal top = textBox.center().y() - (a + 2 + b) / 2;
  p.drawText(QRectF(textBox.left(), top, textBox.width(), a), Qt::AlignLeft | Qt::AlignVCenter, title);
  p.setFont(kRulesValue.font());
  p.setPen(soft);
  p.drawText(QRectF(textBox.left(), top + a + 2, textBox.width(), b), Qt::AlignLeft | Qt::AlignVCenter, value);
}

void RulesSourceRow::keyPressEvent(QKeyEvent *event) {
  // Handles Return and Enter here and leaves the other keys, Space among them, to the base class.
  // The ink is flashed by hand, as click() comes from no pointer press.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ink_->flash();
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// ================================================================ mode block

namespace {

// The info button beside the mode label: a 16 px outlined icon, 4 px around.
class HelpButton : public QAbstractButton {
 public:
  HelpButton() : ink_(new InkResponse(this)) {
    setObjectName(QStringLiteral("mode-help"));
    setFixedSize(24, 24);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    ink_->setShape(InkResponse::circle(20));
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ink_->paint(p, QRectF(rect()));
    IconPainter::paint(p, QRectF(4, 4, 16, 16), icons::infoOutline, QColor::fromRgba(kPalette().inkSoft));
  }
  void keyPressEvent(QKeyEvent *event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }

 private:
  InkResponse *ink_;
};

}  // namespace

ModeChoice::ModeChoice(QWidget *parent)
    : QWidget(parent),
      label_(oneLine(QString(), TextStyle{12, 400, 0, 0, inkSoft()})),
      help_(new HelpButton()),
      bar_(new SegmentedBar(kModeSegments(), 1)),
      rulesGap_(new SqueezeGap(8, 4)),
      rules_(new RulesSourceRow()),
      descGap_(new SqueezeGap(8, 4)),
      desc_(new TextView(QString(), TextStyle{11, 400, 0, 1.4, inkSoft()})) {
  setObjectName(QStringLiteral("mode-choice"));
  desc_->setAlignment(Qt::AlignHCenter);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto *head = new QHBoxLayout();
  head->setSpacing(0);
  head->addWidget(label_, 1, Qt::AlignVCenter);
  head->addWidget(help_, 0, Qt::AlignVCenter);
  column->addLayout(head);
  column->addWidget(new SqueezeGap(6, 3));
  column->addWidget(bar_);
  column->addWidget(rulesGap_);
  column->addWidget(rules_);
  column->addWidget(descGap_);
  column->addWidget(desc_);
  // A mode that differs from a default model's, so that the first setModel() passes its equality
  // check and hides the optional rows.
  model_.mode = QStringLiteral("-");
  setModel(ModeChoiceModel{});
}

void ModeChoice::setOnChange(std::function<void(const QString &)> onChange) { bar_->setOnChange(std::move(onChange)); }

void ModeChoice::setOnHelp(std::function<void()> onHelp) {
  // Null receiver and slot drop every connection of this signal, so a second call replaces the
  // handler instead of adding one that would run as well. An empty function leaves the button
  // without effect.
  disconnect(help_, &QAbstractButton::clicked, nullptr, nullptr);
  if (onHelp) connect(help_, &QAbstractButton::clicked, this, [onHelp] { onHelp(); });
}

void ModeChoice::setOnRules(std::function<void()> onRules) { rules_->setOnTap(std::move(onRules)); }

// Replaces the segments and their labels only; the bar keeps its selected value and shows it
// without a transition. The other texts come in with the model.
void ModeChoice::retranslate() { bar_->setSegments(kModeSegments()); }

void ModeChoice::setModel(const ModeChoiceModel &model) {
  if (model == model_) return;
  setTextIfChanged(label_, model.label);
  // The fixed "说明" ("explanation") follows the label in every language.
  help_->setAccessibleName(model.label + QStringLiteral("说明"));
  bar_->setSelected(model.mode);
  // Each optional row has its own gap widget, and both switch together; a gap left visible would
  // show as a hole in the column.
  rules_->setVisible(model.rulesValue.has_value());
  rulesGap_->setVisible(model.rulesValue.has_value());
  if (model.rulesValue) rules_->setValue(*model.rulesValue);
  desc_->setVisible(model.globalDescription.has_value());
  descGap_->setVisible(model.globalDescription.has_value());
  if (model.globalDescription) setTextIfChanged(desc_, *model.globalDescription);
  model_ = model;
}

// ================================================================ small pieces

MiniGradientButton::MiniGradientButton(const QString &label, QWidget *parent)
    : QAbstractButton(parent), ink_(new InkResponse(this)) {
  setObjectName(QStringLiteral("mini-gradient-button"));
  setFocusPolicy(Qt::StrongFocus);
  ink_->setShape(InkResponse::rounded(5));
  ink_->setColor(fixedTone(Qt::white), 0.08, 0.14);
  ink_->setRing(fixedTone(Qt::white), 2);
  setLabel(label);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!onTap_) return;
    const auto tap = onTap_;
    tap();
  });
  // Starts without an action, which puts ink, cursor and opacity into their inactive state from
  // the outset.
  setOnTap({});
}

void MiniGradientButton::setLabel(const QString &label) {
  if (label == text()) return;
  setText(label);
  setAccessibleName(label);
  updateGeometry();
  update();
}

// An empty function makes the button look inactive: no ink, a plain arrow and 60 % opacity. The
// widget itself is not disabled, so clicks still arrive and are dropped by the check in the
// constructor's lambda.
void MiniGradientButton::setOnTap(std::function<void()> onTap) {
  onTap_ = std::move(onTap);
  const bool on = static_cast<bool>(onTap_);
  ink_->setEnabled(on);
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

QSize MiniGradientButton::sizeHint() const {
  const TextStyle style{13, 700};
  // 16 px at each side and 10 above and below the label. The text style has to match the one in
  // paintEvent(), which draws the label without eliding it.
  return {int(std::ceil(measureTextWidth(this, text(), style))) + 32, int(std::ceil(style.lineBox())) + 20};
}

void MiniGradientButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!onTap_) p.setOpacity(0.6);
  BoxDecoration d;
  d.gradient = kGradient();
  d.radius = 5;
  paintDecoration(p, QRectF(rect()), d);
  ink_->paint(p, QRectF(rect()));
  p.setPen(Qt::white);
  p.setFont(TextStyle{13, 700}.font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

void MiniGradientButton::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

SealLogo *makeBrandMark(qreal size, QWidget *parent) { return new SealLogo(size, SealMood::logo, false, parent); }

// The strings are taken by value because a coroutine outlives the call that started it: references
// to the caller's temporaries would dangle after the first suspension.
QCoro::Task<> showInfoDialog(QWidget *context, QString title, QString body, QString okLabel) {
  const QString label = okLabel.isEmpty() ? L()->ok() : okLabel;
  // Built apart from the co_await: GCC 12 destroys a closure made in its arguments twice.
  const std::function<QWidget *(RouteHandle<bool>)> builder = [=](RouteHandle<bool> h) -> QWidget * {
    return new GlassDialog(title, GlassDialog::text(body),
                           {new GlassDialogAction(
                               label, [h] { h.close(true); }, ActionFlags{.primary = true})});
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(context, builder);
  // Resumes when the dialog has closed. The result is dropped, since there is nothing to decide:
  // the button and any other way of closing mean the same to the caller.
  co_await std::move(shown);
}

}  // namespace quillon
