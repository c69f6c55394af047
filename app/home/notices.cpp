/*
 * Fetches notices once, turns them into tappable rows in a sliding bar, and opens the tapped one
 * in a dialog with its Markdown rendered or, when the tests refuse it, as plain text. The feed is
 * a shared object whose change signal makes a bar rebuild its rows from the current list. In the
 * bar, a fractional page offset drives row positions for timed turns and drags alike, while the
 * page number is settled at once and decides dots and keyboard focus. The body view lays its text
 * out in a document and paints code boxes, rules, quote bars and list marks itself from block
 * properties, so a palette change means building the document again.
 */
#include "home/notices.h"

#include "core/async.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "ui/animation.h"
#include "ui/glass.h"
#include "ui/glass_dialog.h"
#include "ui/icons.h"
#include "ui/ink.h"
#include "ui/motion.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "website_entry.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>

#include <cmath>

namespace quillon {

// ---------------------------------------------------------------- feed

NoticeFeed &NoticeFeed::instance() {
  // Allocated once and never deleted, so no bar can outlive the feed it listens to.
  static NoticeFeed *feed = new NoticeFeed();
  return *feed;
}

// Signals even when the new list equals the old one, and each connected bar then recreates its
// rows.
void NoticeFeed::setNotices(QList<Notice> notices) {
  notices_ = std::move(notices);
  Q_EMIT changed();
}

QCoro::Task<> NoticeFeed::load() {
  NoticeFeed &feed = instance();
  if (feed.loadStarted_) co_return;
  // Set before the await, so a second call made while the fetch is pending returns at once. A
  // failed or empty fetch leaves it set, so later calls do not try again.
  feed.loadStarted_ = true;
  QList<Notice> fetched;
  try {
    fetched = co_await V2Board::fetchNotices();
  } catch (const std::exception &) {
    co_return;
  }
  if (fetched.isEmpty()) co_return;
  // Counted before the move below, which leaves the list without its contents.
  const qsizetype count = fetched.size();
  feed.setNotices(std::move(fetched));
  DiagLog::add(QStringLiteral("公告: 显示 ") + QString::number(count) + QStringLiteral(" 条(顶部横幅)"));
}

void NoticeFeed::resetForTesting() {
  NoticeFeed &feed = instance();
  feed.loadStarted_ = false;
  // An empty list still goes out through the signal, so existing bars drop their rows and hide.
  feed.setNotices({});
}

// ---------------------------------------------------------------- style and links

NoticeStyle noticeMarkdownStyle() {
  NoticeStyle s;
  s.font = [](qreal size, int weight) { return appFont(size, weight); };
  s.mono = [](qreal size) {
    QFont f;
    f.setFamilies({QStringLiteral("Menlo"), QStringLiteral("Consolas"), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    // Sizes arrive in the same unit as the body text, and three quarters of that is used as
    // points: 13 becomes 9.75.
    f.setPointSizeF(size * 0.75);
    return f;
  };
  // Colours are copied as values here, so a style keeps the palette of the moment it was made.
  s.soft = QColor::fromRgba(kPalette().inkSoft);
  s.ink = kInk();
  s.accent = kAccent();
  s.stroke = kGlassStroke();
  return s;
}

void openNoticeLink(const QString &target) {
  // Clicks in a notice pass through this test before anything is launched, so new ways to open a
  // link should come through here too.
  if (!noticeLinkOpenable(target)) return;
  spawn(WebsiteEntry::launchExternal(target.trimmed()));
}

// ---------------------------------------------------------------- the rendered body

NoticeMarkdownView::NoticeMarkdownView(const QString &markdown, QWidget *parent)
    : QWidget(parent), markdown_(markdown), doc_(new NoticeDocument(this)) {
  // Without tracking, moves would arrive only while a button is held, and the cursor would not
  // change when hovering over a link.
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  rebuild();
  connect(&paletteNotifier(), &PaletteNotifier::changed, this, [this] { rebuild(); });
}

void NoticeMarkdownView::rebuild() {
  // Kept as a member because the box painting reads it later; text and boxes then share one set of
  // colours and sizes.
  style_ = noticeMarkdownStyle();
  buildNoticeDocument(*doc_, markdown_, style_);
  // The rebuilt document must be wrapped to the widget again, but before the first layout there
  // may be no usable width.
  if (width() > 0) doc_->setTextWidth(width());
  updateGeometry();
  update();
}

// Widget and document coordinates are the same here, since the document is drawn at the origin
// without scrolling.
QString NoticeMarkdownView::anchorAt(QPointF pos) const { return doc_->documentLayout()->anchorAt(pos); }

QSize NoticeMarkdownView::sizeHint() const {
  // Rounded up so that a fraction of a pixel does not force an extra line break. The width is
  // capped at 420, so an ideal width of 900 gives 420 and the height of the text wrapped to that.
  const qreal ideal = std::ceil(doc_->idealWidth());
  return {int(qMin<qreal>(ideal, 420)), heightForWidth(int(qMin<qreal>(ideal, 420)))};
}

QSize NoticeMarkdownView::minimumSizeHint() const { return {80, 0}; }

int NoticeMarkdownView::heightForWidth(int width) const {
  if (width <= 0) return 0;
  // Measuring means laying the shared document out at the asked width, even in a const method. The
  // former width is put back afterwards, otherwise painting and link lookup would use a layout
  // that does not match the widget.
  const qreal before = doc_->textWidth();
  doc_->setTextWidth(width);
  const int h = int(std::ceil(doc_->size().height()));
  if (before != width) doc_->setTextWidth(before);
  return h;
}

void NoticeMarkdownView::resizeEvent(QResizeEvent *) { doc_->setTextWidth(width()); }

namespace {

// Vertical extent of a block's text in document coordinates; ok stays false when the block has no
// laid-out lines.
struct TextBox {
  qreal top = 0;
  qreal bottom = 0;
  qreal firstBaseline = 0;
  bool ok = false;
};

TextBox textBoxOf(const QTextBlock &block) {
  const QTextLayout *layout = block.layout();
  if (!layout || layout->lineCount() == 0) return {};
  const QPointF at = layout->position();
  const QTextLine first = layout->lineAt(0);
  const QTextLine last = layout->lineAt(layout->lineCount() - 1);
  // Line positions are relative to the block's layout, so its position is added. With the layout
  // at y 20, a first line at 0 and an ascent of 11, the baseline is at 31.
  return {at.y() + first.y(), at.y() + last.y() + last.height(), at.y() + first.y() + first.ascent(), true};
}

}  // namespace

void NoticeMarkdownView::paintBoxes(QPainter &p) const {
  const qreal width = doc_->textWidth();
  QHash<int, qreal> barBottom;  // a bar's x (quarter pixels) -> its bottom so far
  for (QTextBlock block = doc_->begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat bf = block.blockFormat();
    const TextBox box = textBoxOf(block);
    // Skipping leaves the running bar bottoms untouched, so a quote bar can continue across such a
    // block.
    if (!box.ok) continue;
    const qreal left = bf.leftMargin();
    if (bf.boolProperty(notice_prop::kCodeBox)) {
      // The padding cancels out on the right, so the box ends at the text width: with width 400,
      // left 22 and padding 10 it starts at 12 and is 388 wide.
      const QRectF r(left - style_.codePad, box.top - style_.codePad, width - left + style_.codePad,
                     box.bottom - box.top + 2 * style_.codePad);
      p.setPen(QPen(style_.stroke, 1));
      p.setBrush(withOpacity(style_.ink, 0.05));
      // The half-pixel inset centres the one-pixel border on pixels and keeps it inside the box.
      p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (bf.boolProperty(notice_prop::kRule)) {
      const qreal y = std::round((box.top + box.bottom) / 2) + 0.5;
      p.setPen(QPen(style_.stroke, 1));
      p.drawLine(QPointF(left, y), QPointF(width, y));
    }
    // Quote bars run through the gaps between the blocks of one quote.
    const QVariantList bars = bf.property(notice_prop::kQuoteBars).toList();
    QHash<int, qreal> nextBottom;
    for (const QVariant &v : bars) {
      const qreal x = v.toReal();
      // Rounding to quarter pixels gives an integer key, so tiny floating-point differences do not
      // split one bar into two.
      const int key = int(std::lround(x * 4));
      // A bar continues from where the previous block left it. If one block's text spans 0 to 20
      // and the next 28 to 48, the first piece covers -2 to 22 and the second 22 to 50, leaving no
      // gap and no overlap to darken the translucent fill.
      const qreal top = barBottom.contains(key) ? barBottom.value(key) : box.top - 2;
      p.fillRect(QRectF(x, top, style_.quoteBar, box.bottom + 2 - top), withOpacity(style_.accent, 0.6));
      nextBottom.insert(key, box.bottom + 2);
    }
    // Replaced, not merged: a bar missing from this block is forgotten, so a later quote at the
    // same x starts afresh instead of stretching up to the earlier one.
    barBottom = nextBottom;
    const QString mark = bf.property(notice_prop::kListMark).toString();
    if (!mark.isEmpty()) {
      QFont f = block.charFormat().font();
      const QTextBlock::iterator it = block.begin();
      // The marker follows the font of the item's first piece of text; an item without text keeps
      // the block's own font.
      if (!it.atEnd()) f = it.fragment().charFormat().font();
      const QFontMetricsF fm(f);
      if (mark == u"•") {
        // A drawn dot: the face's bullet glyph is tiny in CJK fonts.
        const QPointF centre(left - 11, box.firstBaseline - fm.xHeight() / 2);
        p.setPen(Qt::NoPen);
        p.setBrush(style_.soft);
        p.drawEllipse(centre, 2.5, 2.5);
      } else {
        p.setFont(f);
        p.setPen(style_.soft);
        // Right-aligned to end 6 before the text, so "9." and "10." line up at their dots. With
        // left 22 and a mark 14 wide, drawing starts at 2.
        p.drawText(QPointF(left - 6 - fm.horizontalAdvance(mark), box.firstBaseline), mark);
      }
    }
  }
}

void NoticeMarkdownView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Boxes go first so that their fills lie behind the text.
  paintBoxes(p);
  QAbstractTextDocumentLayout::PaintContext ctx;
  // Applies to text that carries no colour of its own.
  ctx.palette.setColor(QPalette::Text, style_.soft);
  doc_->documentLayout()->draw(&p, ctx);
}

void NoticeMarkdownView::mouseMoveEvent(QMouseEvent *event) {
  setCursor(anchorAt(event->position()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void NoticeMarkdownView::mousePressEvent(QMouseEvent *event) {
  // A press with another button clears the remembered link, so its release cannot count as a tap.
  pressedAnchor_ = event->button() == Qt::LeftButton ? anchorAt(event->position()) : QString();
  event->accept();
}

void NoticeMarkdownView::mouseReleaseEvent(QMouseEvent *event) {
  const QString anchor = anchorAt(event->position());
  // Press and release must hit the same target, so dragging off a link, or from one link to
  // another with a different target, opens nothing.
  const bool tap = event->button() == Qt::LeftButton && !anchor.isEmpty() && anchor == pressedAnchor_;
  pressedAnchor_.clear();
  event->accept();
  if (tap) openNoticeLink(anchor);
}

// Exactly one of the two children is created, and the size and geometry methods rely on that. The
// fallback is separate text shown as it is, not the refused Markdown.
NoticeMarkdown::NoticeMarkdown(const QString &source, const QString &fallback, QWidget *parent) : QWidget(parent) {
  const QString prepared = prepareNoticeMarkdown(source);
  if (noticeRenderable(prepared)) {
    rendered_ = new NoticeMarkdownView(prepared, this);
    rendered_->setObjectName(QStringLiteral("noticeMarkdown"));
  } else {
    fallback_ = GlassDialog::text(fallback);
    fallback_->setParent(this);
    fallback_->setObjectName(QStringLiteral("noticeFallback"));
  }
}

QWidget *NoticeMarkdown::child() const {
  if (rendered_) return rendered_;
  return fallback_;
}

int NoticeMarkdown::heightForWidth(int width) const { return child()->heightForWidth(width); }

QSize NoticeMarkdown::sizeHint() const { return child()->sizeHint(); }

// There is no layout here, so the child has to be stretched by hand on each resize.
void NoticeMarkdown::resizeEvent(QResizeEvent *) { child()->setGeometry(rect()); }

// The notice is taken by value because the coroutine outlives the call that started it; a
// reference could dangle while the dialog is open.
QCoro::Task<> showNoticeDialog(QWidget *context, Notice notice) {
  QString title = noticePlainText(notice.title);
  if (title.isEmpty()) title = L()->noticeTitle();
  // The reference captures point into the coroutine frame, which stays alive until the await below
  // finishes.
  std::function<QWidget *(RouteHandle<bool>)> builder = [&](RouteHandle<bool> h) -> QWidget * {
    QWidget *body = nullptr;
    if (!notice.text.isEmpty()) {
      const QString source = notice.content.isEmpty() ? notice.text : notice.content;
      body = new NoticeMarkdown(source, notice.text);
    } else {
      body = GlassDialog::text(L()->meNoticeEmptyBody());
    }
    auto *ok = new GlassDialogAction(L()->ok(), [h] { h.close(true); }, {.primary = true});
    ok->setObjectName(QStringLiteral("noticeOk"));
    auto *dialog = new GlassDialog(title, body, {ok});
    dialog->setObjectName(QStringLiteral("noticeDialog"));
    return dialog;
  };
  QCoro::Task<std::optional<bool>> shown = showGlassDialog<bool>(context, std::move(builder));
  co_await std::move(shown);
}

// ---------------------------------------------------------------- the carousel

namespace {

// Page dots in which the current one is a wider pill. One progress value from 0 to 1 moves both
// width and colour from the previous dot to the new one.
class NoticeDots : public QWidget {
 public:
  NoticeDots(int count, QWidget *parent)
      : QWidget(parent), count_(count), move_(new KitAnimation(this, NoticeBar::kDotsMove, 1)) {
    connect(move_, &KitAnimation::valueChanged, this, [this] { update(); });
    setObjectName(QStringLiteral("noticeDots"));
  }
  void setCurrent(int index) {
    // Repeating the current index must not restart the animation.
    if (index == to_) return;
    from_ = to_;
    to_ = index;
    if (Motion::reduceOf(this)) {
      move_->setValue(1);
    } else {
      move_->setValue(0);
      move_->animateTo(1, NoticeBar::kDotsMove, Curves::easeOut);
    }
  }
  int current() const { return to_; }
  // The dots need 11 per item plus 3, and 6 is spare: three dots take 14 + 5 + 5 and two gaps of
  // 6, which is 36, within a hint of 42.
  QSize sizeHint() const override { return {count_ * 11 + 9, 5}; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal t = move_->value();
    QList<qreal> widths;
    qreal total = 0;
    for (int i = 0; i < count_; ++i) {
      // One dot grows by what the other shrinks, so the total stays fixed and the row does not
      // shift during a move. Halfway, both are 9.5 wide.
      const qreal w = i == to_ ? 5 + 9 * t : (i == from_ ? 14 - 9 * t : 5);
      widths.append(w);
      total += w;
    }
    total += (count_ - 1) * 6;
    qreal x = (width() - total) / 2;
    const QColor soft = withOpacity(QColor::fromRgba(kPalette().inkSoft), 0.45);
    for (int i = 0; i < count_; ++i) {
      // The same progress weights the colour, from 0 for the soft tone to 1 for the accent, alpha
      // included.
      const qreal current = i == to_ ? t : (i == from_ ? 1 - t : 0);
      QColor c = kAccent();
      c = QColor::fromRgbF(
          soft.redF() + (c.redF() - soft.redF()) * current, soft.greenF() + (c.greenF() - soft.greenF()) * current,
          soft.blueF() + (c.blueF() - soft.blueF()) * current, soft.alphaF() + (c.alphaF() - soft.alphaF()) * current);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawRoundedRect(QRectF(x, (height() - 5) / 2.0, widths[i], 5), 2.5, 2.5);
      x += widths[i] + 6;
    }
  }

 private:
  int count_;
  int from_ = -1;
  int to_ = 0;
  KitAnimation *move_;
};

QWidget *makeRow(const Notice &notice, bool compact, QWidget *parent) {
  auto *row = new GlassTappable(parent);
  row->setObjectName(QStringLiteral("noticeRow"));
  QString label = noticePlainText(notice.title);
  if (label.isEmpty()) label = L()->noticeTitle();
  row->setAccessibleName(L()->noticeTitle() + QStringLiteral(": ") + label);
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 0, 10, 0);
  layout->setSpacing(compact ? 8 : 10);
  layout->addWidget(new IconView(icons::campaign, compact ? 16 : 18, kAccent, row), 0, Qt::AlignVCenter);
  auto *text = new TextView(label, TextStyle{13, 600, 0, 0, kInk}, row);
  text->setMaxLines(1);
  text->setObjectName(QStringLiteral("noticeLabel"));
  layout->addWidget(text, 1, Qt::AlignVCenter);
  layout->addWidget(new IconView(icons::expandMore, 18, paletteTone(&AppPalette::inkSoft), row), 0, Qt::AlignVCenter);
  // The tap handler needs its own copy, because the reference points into the feed's list, which
  // may be replaced later.
  const Notice copy = notice;
  row->setOnTap([row, copy] { spawn(showNoticeDialog(row, copy)); });
  return row;
}

// Horizontal distance a press must travel before it becomes a drag; anything shorter stays a tap.
constexpr qreal kDragSlop = 8;

}  // namespace

NoticeBar::NoticeBar(bool compact, QWidget *parent)
    : QWidget(parent), compact_(compact), strip_(new QWidget(this)), offset_(new KitAnimation(this)) {
  setObjectName(QStringLiteral("noticeBar"));
  connect(offset_, &KitAnimation::valueChanged, this, [this] { placeRows(); });
  connect(&NoticeFeed::instance(), &NoticeFeed::changed, this, [this] { rebuild(); });
  // Picks up notices that arrived before this bar was connected.
  rebuild();
}

NoticeBar::~NoticeBar() {
  // The timer goes with the bar; nothing fires after this.
  if (timer_) timer_->stop();
}

bool NoticeBar::autoAdvancing() const { return timer_ && timer_->isActive(); }

// Runs at construction and on each feed change. Dots must exist before the page is set, since
// setting it also updates them.
void NoticeBar::rebuild() {
  qDeleteAll(rows_);
  rows_.clear();
  delete dots_;
  dots_ = nullptr;
  const QList<Notice> &notices = NoticeFeed::instance().notices();
  for (const Notice &n : notices) {
    QWidget *row = makeRow(n, compact_, strip_);
    // Presses land on the rows, so the bar has to watch their events to notice a drag.
    row->installEventFilter(this);
    // Children added to a parent that is already visible stay hidden until shown explicitly.
    row->show();
    rows_.append(row);
  }
  if (rows_.size() >= 2) {
    dots_ = new NoticeDots(int(rows_.size()), this);
    dots_->show();
  }
  // The shown position survives a refresh when it still exists; page 3 with two notices left goes
  // back to 0.
  if (page_ >= rows_.size()) page_ = 0;
  offset_->setValue(page_);
  setPage(page_);
  ensureAuto(int(rows_.size()));
  setVisible(!rows_.isEmpty());
  updateGeometry();
  // Called directly so that new rows get a geometry even if the offset kept its value.
  placeRows();
}

void NoticeBar::ensureAuto(int count) {
  // Nothing to turn with fewer than two rows, and after a user's drag later rebuilds must not
  // bring the timer back.
  if (count < 2 || dragged_) {
    delete timer_;
    timer_ = nullptr;
    return;
  }
  // A running timer is left alone, so a refresh does not postpone the next turn.
  if (timer_ && timer_->isActive()) return;
  if (!timer_) {
    timer_ = new Timer(this);
    connect(timer_, &Timer::timeout, this, [this] { advance(); });
  }
  timerCount_ = count;
  timer_->start(kAdvanceEvery);
}

void NoticeBar::advance() {
  if (dragged_ || rows_.isEmpty() || timerCount_ < 1) return;
  // Wraps around: with three notices, page 2 is followed by 0.
  turnTo((page_ + 1) % timerCount_);
}

void NoticeBar::turnTo(int page) {
  if (page >= rows_.size()) return;
  if (Motion::reduceOf(this)) {
    offset_->setValue(page);
  } else {
    offset_->animateTo(page, kTurn, Curves::easeOut);
  }
  // The page changes at once while the offset may still be sliding, so dots and focus do not wait
  // for the animation.
  setPage(page);
}

void NoticeBar::setPage(int page) {
  page_ = page;
  if (dots_) static_cast<NoticeDots *>(dots_)->setCurrent(page);
  keyboardToShownRow();
}

// The notices beside the strip are out of sight: only the one shown is a Tab
// stop, and the keyboard on a notice that turns away goes to the one that comes.
void NoticeBar::keyboardToShownRow() {
  GlassTappable *left = nullptr;
  for (int i = 0; i < rows_.size(); ++i) {
    auto *row = static_cast<GlassTappable *>(rows_[i]);
    // Remembered before focus moves, because changing the focus policy does not itself take focus
    // away from the row.
    if (i != page_ && row->hasFocus()) left = row;
    row->setFocusPolicy(i == page_ ? Qt::StrongFocus : Qt::NoFocus);
  }
  if (left == nullptr || page_ >= rows_.size()) return;
  // The focus reason depends on whether the old row showed its ring, so keyboard users keep a
  // visible focus and others do not suddenly get one.
  rows_[page_]->setFocus(left->ink()->focusRingShown() ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

QSize NoticeBar::sizeHint() const {
  if (rows_.isEmpty()) return {0, 0};
  const int rowH = compact_ ? 34 : 44;
  // Gap plus dot height, in step with the row placement: a regular bar with dots is 44 + 6 + 5 =
  // 55 high, a compact one 34 + 3 + 5 = 42.
  const int dotsH = dots_ ? (compact_ ? 3 : 6) + 5 : 0;
  return {240, rowH + dotsH};
}

QSize NoticeBar::minimumSizeHint() const { return {0, sizeHint().height()}; }

void NoticeBar::resizeEvent(QResizeEvent *) { placeRows(); }

void NoticeBar::placeRows() {
  const int rowH = compact_ ? 34 : 44;
  strip_->setGeometry(0, 0, width(), rowH);
  // The offset counts pages, not pixels, so a resize keeps the same notice in view. At offset 1.25
  // and width 400, row 1 sits at -100 and row 2 at 300; the strip clips what falls outside.
  const qreal offset = offset_->value();
  for (int i = 0; i < rows_.size(); ++i)
    rows_[i]->setGeometry(int(std::lround((i - offset) * width())), 0, width(), rowH);
  if (dots_) dots_->setGeometry(0, rowH + (compact_ ? 3 : 6), width(), 5);
}

// Shared by the event filter and the bar's own handlers. True means the event was used for a drag
// and must not reach the row.
bool NoticeBar::dragEvent(QEvent *event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto *e = static_cast<QMouseEvent *>(event);
      if (e->button() != Qt::LeftButton) return false;
      // Global coordinates, because the row moves under the pointer during a drag and local ones
      // would move with it.
      pressAt_ = e->globalPosition();
      // May be fractional if the press catches a turn halfway; the drag then continues from there.
      pressOffset_ = offset_->value();
      dragging_ = false;
      return false;
    }
    case QEvent::MouseMove: {
      auto *e = static_cast<QMouseEvent *>(event);
      if (!pressAt_ || rows_.size() < 2 || width() <= 0) return false;
      const qreal dx = e->globalPosition().x() - pressAt_->x();
      if (!dragging_ && std::abs(dx) < kDragSlop) return false;
      if (!dragging_) {
        // The first drag of the user stops the carousel for good.
        dragging_ = true;
        dragged_ = true;
        ensureAuto(int(rows_.size()));
      }
      // Dragging left moves forward: from offset 1 at width 400, a dx of -100 gives 1.25. The
      // bounds stop the strip at the first and last notice, without wrapping.
      offset_->setValue(qBound<qreal>(0, pressOffset_ - dx / width(), rows_.size() - 1));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      pressAt_.reset();
      // A press that never became a drag passes through, so the row can treat it as a tap.
      if (!dragging_) return false;
      dragging_ = false;
      // Snaps to the nearest page: 1.25 returns to 1, 1.5 goes on to 2.
      turnTo(int(std::lround(offset_->value())));
      return true;
    }
    default: return false;
  }
}

bool NoticeBar::eventFilter(QObject *, QEvent *event) { return dragEvent(event); }

// Covers presses outside the rows, such as on the dots, which leave mouse events to their parent.
void NoticeBar::mousePressEvent(QMouseEvent *event) { dragEvent(event); }
void NoticeBar::mouseMoveEvent(QMouseEvent *event) { dragEvent(event); }
void NoticeBar::mouseReleaseEvent(QMouseEvent *event) { dragEvent(event); }

}  // namespace quillon
