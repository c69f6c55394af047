/*
 * Builds a dialog of three bands placed by hand, the title, a scrolling body and the actions, and
 * the routes that show it. measure() gives the bands' heights both to heightForWidth(), which says
 * how tall the dialog wants to be, and to relayout(), which divides the height it got, so the two
 * agree. The setters change their band and lay out again; the event filter does so when the body's
 * contents change. BusyDialog::show() hands back a handle on the route it pushed, for close().
 */
#include "ui/glass_dialog.h"

#include "ui/glass.h"
#include "ui/perf.h"
#include "ui/progress.h"
#include "ui/surface_effect.h"
#include "ui/wrap_layout.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quillon {

namespace {
constexpr int kSide = 22;
// Flutter's standard dialog barrier: black at 54 %.
const QColor kStandardBarrier(0, 0, 0, 0x8A);
}  // namespace

// ---------------------------------------------------------------- GlassDialogAction

GlassDialogAction::GlassDialogAction(const QString &label, std::function<void()> onPressed, ActionFlags flags,
                                     QWidget *parent)
    : TextButton(label, parent), flags_(flags) {
  setObjectName(QStringLiteral("glassDialogAction"));
  setPadding(QMargins(14, 10, 14, 10));
  setFontSize(14);
  setWeight(flags.primary || flags.danger ? 800 : 600);
  // Danger comes first: an action flagged both ways takes the danger colour.
  if (flags.danger) {
    setTone(kDanger);
  } else if (flags.primary) {
    setTone(kAccent);
  } else {
    setTone(paletteTone(&AppPalette::inkSoft));
  }
  if (onPressed) connect(this, &QAbstractButton::clicked, this, [fn = std::move(onPressed)] { fn(); });
}

// ---------------------------------------------------------------- GlassDialog

GlassDialog::GlassDialog(QWidget *content, QList<QWidget *> actions, QWidget *parent)
    : GlassDialog(QString(), content, std::move(actions), parent) {}

GlassDialog::GlassDialog(const QString &title, QWidget *content, QList<QWidget *> actions, QWidget *parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("glassDialog"));
  setMaximumWidth(kMaxWidth);
  // Presses on the panel that no control takes stop here rather than go on to the parent widget.
  setAttribute(Qt::WA_NoMousePropagation);
  SurfaceEffect::of(this)->setShadows(
      [] {
        return ShadowList{BoxShadow{QColor::fromRgba(kPalette().shadowDialog), QPointF(0, 10), 28, 0}};
      },
      kRadius, [] { return AppPerf::fill(kDialogFill()).alpha() == 255; });

  title_ = new TextView(QString(), TextStyle{17, 800}, this);
  title_->setObjectName(QStringLiteral("glassDialogTitle"));

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("glassDialogScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);  // Tab moves between the actions
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Sized here, by the same height for width the dialog measures itself by:
  // a content's minimum hints may ask for more than that.
  scroll_->setWidgetResizable(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->viewport()->installEventFilter(this);
  body_ = new QWidget();
  body_->setObjectName(QStringLiteral("glassDialogBody"));
  auto *column = new QVBoxLayout(body_);
  column->setSpacing(0);
  scroll_->setWidget(body_);
  body_->setAutoFillBackground(false);  // setWidget turned it on
  body_->installEventFilter(this);

  actionsBox_ = new QWidget(this);
  actionsBox_->setObjectName(QStringLiteral("glassDialogActions"));
  actions_ = new WrapLayout(Qt::AlignRight, 0, 4, actionsBox_);
  actions_->setContentsMargins(10, 0, 10, 0);

  // The setters end in relayout(), which touches the title, the scroll area, the body and the
  // action box, so they come after all of these are made.
  setTitle(title);
  setContent(content);
  setActions(std::move(actions));
}

TextView *GlassDialog::text(const QString &text) {
  auto *view = new TextView(text, TextStyle{14, 400, 0, 1.55, paletteTone(&AppPalette::inkSoft)});
  view->setObjectName(QStringLiteral("glassDialogText"));
  return view;
}

void GlassDialog::setTitle(const QString &title) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  // The space above the content depends on whether there is a title, 12 with one and 20 without.
  body_->layout()->setContentsMargins(contentPadding());
  relayout();
}

void GlassDialog::setContent(QWidget *content) {
  if (content_) {
    body_->layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  // The cast holds because the constructor gives body_ a QVBoxLayout.
  if (content != nullptr) static_cast<QVBoxLayout *>(body_->layout())->addWidget(content);
  relayout();
}

void GlassDialog::setActions(QList<QWidget *> actions) {
  // takeAt() hands over the item, which is deleted at once; its widget goes later, so an action's
  // own click may replace the actions.
  while (QLayoutItem *item = actions_->takeAt(0)) {
    if (QWidget *w = item->widget()) w->deleteLater();
    delete item;
  }
  for (QWidget *a : actions) actions_->addWidget(a);
  actionsBox_->setVisible(!actions.isEmpty());
  body_->layout()->setContentsMargins(contentPadding());
  relayout();
}

QMargins GlassDialog::contentPadding() const {
  const bool titled = !title_->text().isEmpty();
  const bool acts = actions_->count() > 0;
  return {kSide, titled ? 12 : 20, kSide, acts ? 4 : 20};
}

// Heights of the bands, a missing title or action row counting 0. At width 400 the text gets 400 -
// 44 = 356. A title 22 high makes 20 + 22 = 42; content 100 high between title and actions makes
// 12 + 100 + 4 = 116; actions 40 high make 48 with the 8 below them. The sum is 206.
GlassDialog::Parts GlassDialog::measure(int width) const {
  Parts parts{0, 0, 0};
  const int inner = std::max(1, width - 2 * kSide);
  if (!title_->text().isEmpty()) parts.titleH = 20 + title_->heightForWidth(inner);
  const QMargins pad = contentPadding();
  parts.contentH = pad.top() + (content_ ? heightForWidthOf(content_, inner) : 0) + pad.bottom();
  if (actions_->count() > 0) parts.actionsH = actions_->heightForWidth(std::max(1, width)) + 8;
  return parts;
}

int GlassDialog::heightForWidth(int width) const {
  const Parts p = measure(width);
  return p.titleH + p.contentH + p.actionsH;
}

QSize GlassDialog::sizeHint() const { return {kMaxWidth, heightForWidth(kMaxWidth)}; }

void GlassDialog::relayout() {
  const int w = width();
  const int h = height();
  const Parts p = measure(w);
  if (p.titleH > 0) title_->setGeometry(kSide, 20, w - 2 * kSide, p.titleH - 20);
  // The actions hang from the bottom edge and the body takes what is left. With the numbers at
  // measure(), a height of 206 puts them at 158 and leaves the body 116; at 150 they sit at 102
  // and the body scrolls within 60.
  const int actionsTop = h - p.actionsH;
  actionsBox_->setGeometry(0, actionsTop, w, std::max(0, p.actionsH - 8));
  // The content gets what is left and scrolls when the window is short.
  scroll_->setGeometry(0, p.titleH, w, std::max(0, actionsTop - p.titleH));
  placeBody();
  updateGeometry();
}

void GlassDialog::placeBody() {
  const QMargins pad = contentPadding();
  const auto heightAt = [&](int w) {
    return pad.top() + (content_ ? heightForWidthOf(content_, std::max(1, w - pad.left() - pad.right())) : 0) +
           pad.bottom();
  };
  const int view = scroll_->viewport()->height();
  // Measured without a scroll bar first: a bar that came while the content
  // was taller must go again once it fits.
  int w = scroll_->width();
  // A body 160 high in a view of 100 needs the bar, so it is measured again at the width less the
  // bar, where wrapped text may come out taller.
  int h = heightAt(w);
  if (h > view) {
    w = scroll_->width() - scroll_->verticalScrollBar()->sizeHint().width();
    h = heightAt(w);
  }
  // Never shorter than the view, so the body fills it when the content is small.
  body_->resize(w, std::max(h, view));
}

void GlassDialog::resizeEvent(QResizeEvent *) { relayout(); }

bool GlassDialog::eventFilter(QObject *watched, QEvent *event) {
  if (watched == body_ && event->type() == QEvent::LayoutRequest) {
    updateGeometry();  // tells the route, which places the dialog again
    relayout();
  }
  // A scroll bar came or went.
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) placeBody();
  // Only watches: the body and the viewport still get their events.
  return false;
}

void GlassDialog::paintEvent(QPaintEvent *) {
  QPainter p(this);
  BoxDecoration d;
  d.fill = AppPerf::fill(kDialogFill());
  d.border = kGlassStroke();
  d.radius = kRadius;
  paintDecoration(p, QRectF(rect()), d);
}

// ---------------------------------------------------------------- routes

OverlayRoute *makeGlassDialogRoute(bool barrierDismissible) {
  // Comes back without content and not yet pushed; both are left to the caller.
  auto *route = new DialogRoute();
  route->setObjectName(QStringLiteral("glassDialogRoute"));
  route->setBarrier(kScrim);
  route->setDismissible(barrierDismissible);
  return route;
}

QCoro::Task<OverlayRoute::Outcome> showDialogRoute(QWidget *context, OverlayRoute *route) {
  return pushRoute(context, route);
}

BusyDialog BusyDialog::show(QWidget *context, const QString &title, const QString &message) {
  BusyDialog out;
  OverlayNavigator *nav = OverlayNavigator::of(context);
  // Without a navigator the handle stays empty and close() does nothing.
  if (nav == nullptr) return out;
  auto *route = new DialogRoute();
  route->setObjectName(QStringLiteral("busyDialogRoute"));
  route->setBarrier(fixedTone(kStandardBarrier));
  // The barrier doesn't dismiss it and the dialog gets no actions: close() is what ends it.
  route->setDismissible(false);

  auto *row = new QWidget();
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(14);
  line->addWidget(new Spinner(20, 2.4), 0, Qt::AlignVCenter);
  auto *text = new TextView(message, TextStyle{13, 400, 0, 0, paletteTone(&AppPalette::inkSoft)});
  text->setObjectName(QStringLiteral("busyDialogMessage"));
  line->addWidget(text, 1, Qt::AlignVCenter);

  route->setContent(new GlassDialog(title, row, {}));
  nav->push(route);
  out.route_ = route;
  return out;
}

void BusyDialog::close() const {
  // isActive() is tested since the route may have ended before the owner calls this.
  if (route_ && route_->isActive()) route_->dismiss();
}

}  // namespace quillon
