/*
 * Walks the widget tree of a shown window and lists where its layout breaks a rule, partly from
 * widget geometry and partly from the text the widgets really draw. run() first paints each widget
 * into a recorder that keeps only text, stores the smallest drawn size per widget in drawnSize_,
 * then does the geometry walk and last judges the recorded text. That order matters, because the
 * walk's check for cut text looks sizes up in drawnSize_. The same check reads notes that labels
 * leave while painting, so paintAll() should run on the window before run(). marked() draws the
 * resulting boxes over a picture.
 */
#include "layout_audit.h"

#include "app_shell.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/text.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QGraphicsEffect>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextEdit>
#include <QTextItem>

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace quillon::testkit {

namespace {

// One pixel of slack: rounding of fractional layouts.
constexpr int kSlack = 1;

// Child windows are left out because they have a place of their own on screen, and empty widgets
// because they can neither overlap nor be cut.
bool shown(const QWidget *w) { return w->isVisible() && !w->isWindow() && w->width() > 0 && w->height() > 0; }

QRect inWindow(const QWidget *window, const QWidget *w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// The scroll area whose viewport `w` is, if any.
const QAbstractScrollArea *areaOfViewport(const QWidget *w) {
  // A viewport is a direct child of its scroll area, but so are other helpers such as scroll bar
  // containers; the comparison with viewport() rules those out.
  const auto *area = qobject_cast<const QAbstractScrollArea *>(w->parentWidget());
  return area != nullptr && area->viewport() == w ? area : nullptr;
}

// Decides what counts as something the user reads or operates. Plain containers do not count, so
// their backgrounds may overlap freely.
bool isControl(const QWidget *w) {
  if (qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QLineEdit *>(w) ||
      qobject_cast<const QTextEdit *>(w) || qobject_cast<const QPlainTextEdit *>(w) ||
      qobject_cast<const QAbstractSpinBox *>(w) || qobject_cast<const TextView *>(w) ||
      qobject_cast<const IconView *>(w))
    return true;
  if (const auto *label = qobject_cast<const QLabel *>(w)) return !label->text().isEmpty();
  // Catches controls that are painted by hand and have none of the classes above. StrongFocus
  // contains the TabFocus bit and passes; ClickFocus alone does not.
  return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

// Layers meant to lie over their siblings: overlays that let the pointer
// through (texts and icons let it through too, and are no layers), the dialog
// and sheet routes, and the layers of a stack.
bool isLayer(const QWidget *w) {
  // The narrow bottom bar lies over the page area, whose pages leave it room
  // (checked apart: nothing of a page scrolled to its end lies beneath it).
  if (qobject_cast<const GlassNavBar *>(w)) return true;
  // The control test is needed because texts and icons can be transparent for the mouse as well,
  // and would otherwise drop out of the overlap check.
  if (w->testAttribute(Qt::WA_TransparentForMouseEvents) && !isControl(w)) return true;
  if (qobject_cast<const OverlayNavigator *>(w) || qobject_cast<const OverlayRoute *>(w)) return true;
  if (qobject_cast<const QScrollBar *>(w)) return false;
  const QWidget *parent = w->parentWidget();
  if (parent != nullptr) {
    // Only StackAll shows several pages of a stack at once, so only there is lying over a sibling
    // intended.
    if (const auto *stack = qobject_cast<const QStackedLayout *>(parent->layout()))
      return stack->stackingMode() == QStackedLayout::StackAll && stack->indexOf(const_cast<QWidget *>(w)) >= 0;
  }
  return false;
}

// Looks down through shown descendants and stops at the first control. The memo keeps negative
// answers too, so no subtree is searched twice within one overlap check.
bool holdsControl(const QWidget *w, QHash<const QWidget *, bool> &memo) {
  if (auto it = memo.constFind(w); it != memo.constEnd()) return *it;
  bool holds = isControl(w);
  if (!holds) {
    for (const QObject *o : w->children()) {
      const auto *c = qobject_cast<const QWidget *>(o);
      if (c != nullptr && shown(c) && holdsControl(c, memo)) {
        holds = true;
        break;
      }
    }
  }
  memo.insert(w, holds);
  return holds;
}

// A text laid over an empty field is its placeholder (one that wraps).
bool placeholderPair(const QWidget *a, const QWidget *b) {
  const auto over = [](const QWidget *field, const QWidget *text) {
    const auto *edit = qobject_cast<const QLineEdit *>(field);
    return edit != nullptr && edit->text().isEmpty() && qobject_cast<const TextView *>(text) != nullptr;
  };
  // Siblings are compared in child order, so either of the two may be the field. Once the field
  // has text, a label over it is an overlap again.
  return over(a, b) || over(b, a);
}

bool holdsDigit(const QString &text) {
  for (const QChar c : text)
    if (c.isDigit()) return true;
  return false;
}

}  // namespace

QString LayoutFinding::kindName(Kind kind) {
  switch (kind) {
    case outside: return QStringLiteral("outside");
    case overlap: return QStringLiteral("overlap");
    case cut: return QStringLiteral("cut");
    case squeezed: return QStringLiteral("squeezed");
    case cramped: return QStringLiteral("cramped");
    case clipped: return QStringLiteral("clipped");
    case small: return QStringLiteral("small");
    case uneven: return QStringLiteral("uneven");
    case scrolled: return QStringLiteral("scrolled");
  }
  return {};
}

// Gives at most four levels, outermost first and without the window, for example "Page >
// Card#traffic > TextView". A class without its own meta-object appears under its nearest base
// that has one.
QString LayoutAudit::describe(const QWidget *w) {
  QStringList parts;
  for (const QWidget *at = w; at != nullptr && !at->isWindow() && parts.size() < 4; at = at->parentWidget()) {
    QString part = QString::fromLatin1(at->metaObject()->className()).remove(QStringLiteral("quillon::"));
    if (!at->objectName().isEmpty()) part += u'#' + at->objectName();
    parts.prepend(part);
  }
  return parts.join(QStringLiteral(" > "));
}

QList<LayoutFinding> LayoutAudit::run(QWidget *window) const {
  QList<LayoutFinding> out;
  // Recording comes before the walk because cutPastTheFloor(), reached from visit(), needs the
  // sizes gathered from it.
  const QList<DrawnText> runs = drawnTexts(window);
  drawnSize_.clear();
  for (const DrawnText &r : runs) {
    if (r.widget == nullptr) continue;
    // The smallest size wins: a widget drawing at 14 and 11 px is remembered with 11.
    auto it = drawnSize_.find(r.widget);
    if (it == drawnSize_.end()) {
      drawnSize_.insert(r.widget, r.size);
    } else {
      *it = std::min(*it, r.size);
    }
  }
  visit(window, window, out);
  for (GlassNavBar *bar : window->findChildren<GlassNavBar *>())
    if (shown(bar)) checkClearOf(window, bar, out);
  checkText(window, runs, out);
  return out;
}

namespace {

// The part of `w` its ancestors up to `top` let show, in the window's coordinates.
QRect visiblePart(const QWidget *window, const QWidget *w, const QWidget *top) {
  // Each ancestor below `top` trims the rectangle, so a row scrolled out of its viewport ends up
  // empty. `top` itself does not clip.
  QRect seen = inWindow(window, w);
  for (const QWidget *at = w->parentWidget(); at != nullptr && at != top; at = at->parentWidget())
    seen &= inWindow(window, at);
  return seen;
}

}  // namespace

// Scrolls each area beside the bar to its end and reports controls still under the bar there.
// Content passing beneath the bar on the way is allowed, as long as the last of it can be brought
// clear.
void LayoutAudit::checkClearOf(QWidget *window, QWidget *bar, QList<LayoutFinding> &out) const {
  QWidget *area = bar->parentWidget();
  const QRect barBox = inWindow(window, bar);
  // Every scroll area of the page area at its end, where the last controls
  // must stand clear of the bar; put back afterwards.
  QList<QPair<QScrollBar *, int>> scrolled;
  for (QAbstractScrollArea *s : area->findChildren<QAbstractScrollArea *>()) {
    if (!shown(s)) continue;
    QScrollBar *v = s->verticalScrollBar();
    // The old position is noted before the jump and put back after the loop, so the checks and
    // pictures that follow see the window as it was.
    scrolled.append({v, v->value()});
    v->setValue(v->maximum());
  }
  for (QWidget *w : area->findChildren<QWidget *>()) {
    // The bar's own buttons lie within its box by design and are skipped along with the bar.
    if (!shown(w) || !w->isVisibleTo(window) || !isControl(w) || w == bar || bar->isAncestorOf(w)) continue;
    // A scroll area of widgets is judged by what it holds.
    if (qobject_cast<const QScrollBar *>(w) || qobject_cast<const QScrollArea *>(w) || isLayer(w)) continue;
    const QRect under = visiblePart(window, w, area) & barBox;
    // Both sides have to exceed the slack: a touching edge gives a thin strip, which is no
    // overlap.
    if (under.width() <= kSlack || under.height() <= kSlack) continue;
    out.append({LayoutFinding::overlap, w, bar, under,
                QStringLiteral("%1 lies %2 px beneath the bottom bar").arg(describe(w)).arg(under.height())});
  }
  for (const auto &[v, value] : scrolled) v->setValue(value);
}

void LayoutAudit::visit(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const {
  const QAbstractScrollArea *area = areaOfViewport(w);
  // A visible horizontal bar means the content is meant to be wider than the view, and then its
  // width is not held against it.
  const bool scrollsSideways = area != nullptr && area->horizontalScrollBar()->isVisible();
  for (QObject *o : w->children()) {
    auto *c = qobject_cast<QWidget *>(o);
    if (c == nullptr || !shown(c)) continue;
    // geometry() is in the parent's coordinates and so can be compared with w's own rectangle
    // without mapping.
    const QRect g = c->geometry();
    bool inside = true;
    if (area != nullptr) {
      // A scroll area's content scrolls up and down; it must not be wider.
      inside = scrollsSideways || (g.left() >= -kSlack && g.right() <= w->width() - 1 + kSlack);
    } else {
      // With one pixel of slack, a child of a 100 px wide parent may reach from -1 to 101 before
      // it is reported.
      inside = w->rect().adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(g);
    }
    if (!inside) {
      out.append({LayoutFinding::outside, c, w, inWindow(window, c),
                  QStringLiteral("%1 at %2,%3 %4x%5 leaves its parent %6x%7")
                      .arg(describe(c))
                      .arg(g.x())
                      .arg(g.y())
                      .arg(g.width())
                      .arg(g.height())
                      .arg(w->width())
                      .arg(w->height())});
    }
    checkCuts(window, c, out);
    checkHeight(window, c, out);
    checkScroll(window, c, out);
    // The walk goes on below a child that was already reported, so one fault does not hide those
    // inside it.
    visit(window, c, out);
  }
  // Runs once per parent, over its direct children. Controls in different branches are caught here
  // when the branches holding them overlap.
  checkOverlaps(window, w, out);
}

void LayoutAudit::checkOverlaps(QWidget *window, QWidget *parent, QList<LayoutFinding> &out) const {
  // Shared by all children of this parent and dropped afterwards, so it cannot outlive a change of
  // visibility.
  QHash<const QWidget *, bool> memo;
  QList<QWidget *> controls;
  for (QObject *o : parent->children()) {
    auto *c = qobject_cast<QWidget *>(o);
    // Containers count when they hold a control somewhere inside, which leaves out purely
    // decorative boxes.
    if (c != nullptr && shown(c) && !isLayer(c) && holdsControl(c, memo)) controls.append(c);
  }
  for (qsizetype i = 0; i < controls.size(); ++i) {
    for (qsizetype j = i + 1; j < controls.size(); ++j) {
      const QRect both = controls[i]->geometry() & controls[j]->geometry();
      if (both.width() <= kSlack || both.height() <= kSlack || placeholderPair(controls[i], controls[j])) continue;
      out.append({LayoutFinding::overlap, controls[i], controls[j],
                  QRect(parent->mapTo(window, both.topLeft()), both.size()),
                  QStringLiteral("%1 and %2 overlap by %3x%4")
                      .arg(describe(controls[i]), describe(controls[j]))
                      .arg(both.width())
                      .arg(both.height())});
    }
  }
}

void LayoutAudit::checkCuts(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const {
  // Two sources are joined: the notes painted labels leave about the lines they shortened, and the
  // state a TextView reports itself.
  QStringList cut = elidedLinesOf(w);
  if (const auto *text = qobject_cast<const TextView *>(w); text != nullptr && text->isElided())
    cut.append(text->text());
  // A split word is reported whatever the text says, unlike a cut, which the loop below filters.
  if (const auto *text = qobject_cast<const TextView *>(w); text != nullptr && text->splitsWord())
    out.append({LayoutFinding::cut, w, nullptr, inWindow(window, w),
                QStringLiteral("%1 splits a word of \"%2\" at %3 px").arg(describe(w), text->text()).arg(w->width())});
  for (const QString &t : cut) {
    // An ordinary text may be shortened. One holding a digit, such as "12.5 GB", may not, since a
    // figure with its end missing reads as another figure.
    if (!holdsDigit(t) && !titles.contains(t)) continue;
    // A title is let off when it could not be made any smaller and its full text can be reached
    // elsewhere. A text with a digit never gets this exemption.
    if (!holdsDigit(t) && cutPastTheFloor(w, t)) continue;
    out.append(
        {LayoutFinding::cut, w, nullptr, inWindow(window, w), QStringLiteral("%1 cuts \"%2\"").arg(describe(w), t)});
  }
}

void LayoutAudit::checkHeight(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const {
  // Leaves only: a squeezed box shows in what it holds.
  for (const QObject *o : w->children())
    if (const auto *c = qobject_cast<const QWidget *>(o); c != nullptr && shown(c)) return;
  // The Ignored policy says the size hint is to be disregarded, so falling short of it is no
  // fault.
  if (w->sizePolicy().verticalPolicy() == QSizePolicy::Ignored) return;
  // A wrapping text needs a height that depends on its present width, so its general minimum would
  // judge it for the wrong width.
  int needs = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
  needs = std::max(needs, w->minimumHeight());
  // If 20 px are needed, 19 pass and 18 are reported.
  if (w->height() + kSlack >= needs) return;
  out.append({LayoutFinding::squeezed, w, nullptr, inWindow(window, w),
              QStringLiteral("%1 is %2 high of the %3 it needs").arg(describe(w)).arg(w->height()).arg(needs)});
}

void LayoutAudit::checkScroll(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const {
  const auto *area = qobject_cast<const QScrollArea *>(w);
  if (area == nullptr || area->widget() == nullptr) return;
  const int view = area->viewport()->height();
  const int content = area->widget()->height();
  // Scrolling is fine in itself. It is reported only when the content does not fit and the view is
  // lower than scrollFloor.
  if (content <= view || view >= scrollFloor) return;
  out.append({LayoutFinding::cramped, w, nullptr, inWindow(window, w),
              QStringLiteral("%1 shows %2 of %3").arg(describe(w)).arg(view).arg(content)});
}

namespace {

// A paint device that keeps the runs of text painted on it and draws nothing.
class TextRecorder final : public QPaintDevice {
 public:
  // The engine is handed `this` before construction is finished, which works because its
  // constructor only stores the pointer.
  explicit TextRecorder(QSize size) : size_(size), engine_(this) {}
  QPaintEngine *paintEngine() const override { return &engine_; }
  QList<DrawnText> runs;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      // Millimetres at 96 dpi are px * 25.4 / 96, written in whole numbers: 96 px give 25. This
      // keeps the physical size in step with the dpi reported below.
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  class Engine final : public QPaintEngine {
   public:
    // AllFeatures tells QPainter that the engine handles everything itself, so text arrives at
    // drawTextItem() as text and is not first turned into something else.
    explicit Engine(TextRecorder *device) : QPaintEngine(AllFeatures), device_(device) {}
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }
    void updateState(const QPaintEngineState &) override {}
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override {}
    void drawPath(const QPainterPath &) override {}
    void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint *, int, PolygonDrawMode) override {}
    void drawLines(const QLineF *, int) override {}
    void drawLines(const QLine *, int) override {}
    void drawPoints(const QPointF *, int) override {}
    void drawPoints(const QPoint *, int) override {}
    void drawRects(const QRectF *, int) override {}
    void drawRects(const QRect *, int) override {}
    void drawEllipse(const QRectF &) override {}
    // `p` is the left end of the baseline in the painter's coordinates. Boxes are worked out there
    // and mapped to the device afterwards, so a scaled or shifted painter still gives true
    // positions.
    void drawTextItem(const QPointF &p, const QTextItem &item) override {
      const QString text = item.text();
      if (text.trimmed().isEmpty() || painter() == nullptr) return;
      const QTransform t = painter()->deviceTransform();
      const QFont font = item.font();
      const QFontMetricsF fm(font);
      const qreal px = pixelSizeOf(font);
      // The square root of the determinant is the mean scale of both axes: drawing at double size
      // gives determinant 4 and scale 2, so a 7 px font counts as 14 px. Mirroring turns the sign,
      // hence abs().
      const qreal scale = std::sqrt(std::abs(t.determinant()));
      DrawnText run;
      run.text = text;
      run.size = px * scale;
      // The full line box from ascent to descent, including blanks. The ink box below it is
      // narrower and is the one used to judge clipped letters.
      const QRectF box(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent());
      // Blanks and the spacing after the last letter draw nothing.
      qsizetype lead = 0;
      while (lead < text.size() && text.at(lead).isSpace()) ++lead;
      qsizetype tail = text.size();
      while (tail > lead && text.at(tail - 1).isSpace()) --tail;
      const qreal before = lead > 0 ? fm.horizontalAdvance(text.left(lead)) : 0;
      qreal after = tail < text.size() ? fm.horizontalAdvance(text.mid(tail)) : 0;
      // Absolute letter spacing is also added after the last letter, where it holds no ink;
      // without this a spaced text could be reported as cut at its right edge.
      if (font.letterSpacingType() == QFont::AbsoluteSpacing) after += font.letterSpacing();
      // Cap height down to the baseline: a line box tighter than the face
      // may trim the descenders' room, never the letters.
      const QRectF ink(box.left() + before, p.y() - fm.capHeight(), std::max<qreal>(0, box.width() - before - after),
                       fm.capHeight());
      run.box = t.mapRect(box);
      run.ink = t.mapRect(ink);
      QRectF clip(QPointF(0, 0), QSizeF(device_->width(), device_->height()));
      // clipBoundingRect() is given in the painter's coordinates and needs the same mapping as the
      // boxes before they can be compared.
      if (painter()->hasClipping()) clip &= t.mapRect(painter()->clipBoundingRect());
      run.clip = clip;
      device_->runs.append(run);
    }

   private:
    TextRecorder *device_;
  };

  QSize size_;
  mutable Engine engine_;
};

}  // namespace

QList<DrawnText> LayoutAudit::drawnTexts(QWidget *window) {
  QList<DrawnText> out;
  for (QWidget *w : window->findChildren<QWidget *>()) {
    if (!shown(w) || !w->isVisibleTo(window)) continue;
    // Each widget gets a recorder of its own size, so the runs are in that widget's coordinates
    // and its edges act as the clip.
    TextRecorder recorder(w->size());
    QGraphicsEffect *effect = w->graphicsEffect();
    const bool on = effect != nullptr && effect->isEnabled();
    // An effect can draw its widget through a pixmap, and the recorder would then see an image and
    // no text. It is switched back on right after, but only if it was on before.
    if (on) effect->setEnabled(false);
    // The empty flags leave out the children. They have their own turn in this loop, so no text is
    // recorded twice or credited to its parent.
    w->render(&recorder, QPoint(), QRegion(w->rect()), QWidget::RenderFlags());
    if (on) effect->setEnabled(true);
    for (DrawnText &run : recorder.runs) {
      run.widget = w;
      out.append(run);
    }
  }
  return out;
}

namespace {

// The scroll view's content or the window `w` stands in: its page.
const QWidget *pageOf(const QWidget *w) {
  // The search starts at the parent and returns the nearest viewport or, failing that, the window.
  // Two entries are on one page when this gives the same pointer.
  for (const QWidget *at = w->parentWidget(); at != nullptr; at = at->parentWidget())
    if (areaOfViewport(at) != nullptr || at->isWindow()) return at;
  return nullptr;
}

// Whether `a` and `b` are entries of one bar or list: controls of one class
// side by side, or the like parts (one class, one style) of like entries of
// one page.
bool neighbours(const QWidget *a, const QWidget *b) {
  // By C++ type: many painted controls declare no meta-object of their own.
  if (typeid(*a) != typeid(*b)) return false;
  const QWidget *pa = a->parentWidget();
  const QWidget *pb = b->parentWidget();
  if (pa == nullptr || pb == nullptr) return false;
  if (const auto *ta = qobject_cast<const TextView *>(a)) {
    const auto *tb = qobject_cast<const TextView *>(b);
    // The second cast cannot fail, since both have the same dynamic type. Texts count as alike
    // only with equal size, weight and line limit, so a heading is not compared with the caption
    // beside it.
    const TextStyle &sa = ta->style();
    const TextStyle &sb = tb->style();
    if (sa.size != sb.size || sa.weight != sb.weight || ta->maxLines() != tb->maxLines()) return false;
  } else if (typeid(*a) == typeid(QWidget) || qobject_cast<const QLabel *>(a) != nullptr) {
    // Plain boxes and labels hold anything.
    return false;
  }
  if (pa == pb) return true;
  // Parts of entries: entries of one kind that are not plain boxes, on one page.
  return typeid(*pa) == typeid(*pb) && typeid(*pa) != typeid(QWidget) && pageOf(pa) == pageOf(pb);
}

}  // namespace

// True when the text is already drawn at the least size and both the tooltip and the accessible
// name carry it in full. A widget that drew nothing has no entry and gets no exemption.
bool LayoutAudit::cutPastTheFloor(const QWidget *w, const QString &text) const {
  const auto size = drawnSize_.constFind(w);
  return size != drawnSize_.constEnd() && *size <= leastTextSize + 0.05 && w->toolTip() == text &&
         w->accessibleName() == text;
}

void LayoutAudit::checkText(QWidget *window, const QList<DrawnText> &runs, QList<LayoutFinding> &out) const {
  // A label of several lines draws several runs; without this each line would repeat the same
  // finding.
  QSet<QPair<const QWidget *, int>> told;  // one finding of a kind per widget
  const auto tell = [&](QWidget *w, LayoutFinding::Kind kind, const QString &what) {
    if (told.contains({w, kind})) return;
    told.insert({w, kind});
    out.append({kind, w, nullptr, inWindow(window, w), what});
  };
  QList<QPair<QWidget *, qreal>> firstSizes;  // each widget's first run, in paint order
  QSet<const QWidget *> measured;
  for (const DrawnText &r : runs) {
    QWidget *w = r.widget;
    if (w == nullptr) continue;
    const QString where = describe(w);
    // Fields are judged apart, because a long text legitimately runs past their edges while the
    // cursor is in it.
    if (qobject_cast<const QLineEdit *>(w) != nullptr) {
      // A field scrolls a text longer than its room; one that fits starts at its start.
      if (r.box.width() <= r.clip.width() + 0.5 && r.box.left() < r.clip.left() - 0.5)
        tell(w, LayoutFinding::scrolled,
             QStringLiteral("%1 shows \"%2\" scrolled %3 px though its %4 px fit the %5 px it has")
                 .arg(where, r.text)
                 .arg(qRound(r.clip.left() - r.box.left()))
                 .arg(qRound(r.box.width()))
                 .arg(qRound(r.clip.width())));
      continue;
    }
    // Each figure is the overhang on one side and is negative where there is room: ink ending at
    // 103 with the clip at 100 gives 3 on the right. Text wholly outside the clip is not counted
    // further down, since no glyph is cut through.
    const qreal left = r.clip.left() - r.ink.left();
    const qreal right = r.ink.right() - r.clip.right();
    const qreal top = r.clip.top() - r.ink.top();
    const qreal bottom = r.ink.bottom() - r.clip.bottom();
    // Rows scroll under a viewport's edges.
    if (std::max({left, right, top, bottom}) > kSlack && r.ink.intersects(r.clip) && areaOfViewport(w) == nullptr)
      tell(w, LayoutFinding::clipped,
           QStringLiteral("%1 cuts through the glyphs of \"%2\" (%3 px left, %4 right, %5 above, %6 below)")
               .arg(where, r.text)
               .arg(std::max(0, qRound(left)))
               .arg(std::max(0, qRound(right)))
               .arg(std::max(0, qRound(top)))
               .arg(std::max(0, qRound(bottom))));
    // The 0.05 absorbs rounding from scaled fonts, and smallTexts lists the texts that are allowed
    // to be smaller.
    if (r.size < leastTextSize - 0.05 && !smallTexts.contains(r.text))
      tell(w, LayoutFinding::small,
           QStringLiteral("%1 draws \"%2\" at %3 px, below the least %4 px")
               .arg(where, r.text)
               .arg(r.size, 0, 'f', 1)
               .arg(leastTextSize));
    // The first run stands for the widget in the comparison of neighbours, so a smaller second
    // line does not count as uneven.
    if (!measured.contains(w)) {
      measured.insert(w);
      firstSizes.append({w, r.size});
    }
  }
  // Compares each widget with the largest of its neighbours and reports the smaller ones only: of
  // three tabs drawn at 12, 14 and 14 px, just the first gets a finding.
  for (qsizetype i = 0; i < firstSizes.size(); ++i) {
    const auto &[w, size] = firstSizes[i];
    qreal largest = size;
    for (qsizetype j = 0; j < firstSizes.size(); ++j)
      if (i != j && firstSizes[j].second > largest + 0.05 && neighbours(w, firstSizes[j].first))
        largest = firstSizes[j].second;
    if (largest > size)
      tell(w, LayoutFinding::uneven,
           QStringLiteral("%1 draws at %2 px where its neighbours draw at %3 px")
               .arg(describe(w))
               .arg(size, 0, 'f', 1)
               .arg(largest, 0, 'f', 1));
  }
}

// Returns the window's picture, and as a side effect refreshes the notes about cut lines that
// checkCuts() reads.
QImage LayoutAudit::paintAll(QWidget *window, qreal ratio) {
  // What painted labels noted before is stale: every label paints afresh.
  for (QWidget *w : window->findChildren<QWidget *>())
    for (const QByteArray &name : w->dynamicPropertyNames())
      if (name.startsWith("quillonElided.")) w->setProperty(name.constData(), QVariant());
  // The image has size times ratio real pixels, and the ratio set on it keeps painting in the
  // window's own units.
  QImage img(window->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(ratio);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    window->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  // Painting the window leaves out what is scrolled away, so labels there would note nothing. The
  // whole content is painted once more onto a scratch image that is thrown away; only the notes
  // are wanted.
  for (QScrollArea *area : window->findChildren<QScrollArea *>()) {
    QWidget *content = area->widget();
    if (content == nullptr || !area->isVisible() || content->height() <= area->viewport()->height()) continue;
    QImage scratch(content->size(), QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    QPainter p(&scratch);
    content->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  return img;
}

// The picture is taken by value and painted on, so the caller's image stays as it was. The boxes
// are in window units, which fits the pixel ratio paintAll() sets.
QImage LayoutAudit::marked(QImage picture, const QWidget *window, const QList<LayoutFinding> &findings) {
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  for (const LayoutFinding &f : findings) {
    const QColor c =
        f.kind == LayoutFinding::outside || f.kind == LayoutFinding::squeezed || f.kind == LayoutFinding::cramped
            ? QColor(220, 0, 0)
        : f.kind == LayoutFinding::overlap                                 ? QColor(230, 0, 200)
        : f.kind == LayoutFinding::cut || f.kind == LayoutFinding::clipped ? QColor(0, 90, 230)
                                                                           : QColor(240, 140, 0);
    p.setPen(QPen(c, 2));
    p.setBrush(Qt::NoBrush);
    // A 2 px pen covers one pixel on each side of its line, so moving the line in by one keeps the
    // frame within the box.
    p.drawRect(QRectF(f.box).adjusted(1, 1, -1, -1));
    // The solid frame shows only the shared part of an overlap, so both widgets are also outlined
    // in full with dashes.
    if (f.kind == LayoutFinding::overlap && f.widget && f.other) {
      p.setPen(QPen(c, 1, Qt::DashLine));
      p.drawRect(QRectF(inWindow(window, f.widget)));
      p.drawRect(QRectF(inWindow(window, f.other)));
    }
  }
  return picture;
}

}  // namespace quillon::testkit
