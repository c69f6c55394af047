// Invariants of a laid-out window, read off its widget tree: every shown
// widget lies inside its parent (a scroll area's content may be taller than
// its viewport, never wider), no two sibling controls overlap, and no text is
// cut where the cut hides a digit or a page's title (nor a word split across
// lines), nothing squeezed below the height its content needs, nothing of a
// page scrolled to its end beneath the narrow bottom bar, and no scroll
// area squeezed to a slit: below that the page scrolls instead. And the text
// as painted (every widget painted alone into a recorder): no glyph cut by a
// clip, no text drawn below the least size, neighbours (the entries of one
// bar or list) drawn at one size, and no text field scrolled while its text
// would fit.
//
//   LayoutAudit audit;
//   audit.titles = {L()->navHome(), ...};
//   const QList<LayoutFinding> found = audit.run(window);
#pragma once

#include "ui/text.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

namespace quillon::testkit {

struct LayoutFinding {
  enum Kind { outside, overlap, cut, squeezed, cramped, clipped, small, uneven, scrolled };
  Kind kind;
  QPointer<QWidget> widget;
  QPointer<QWidget> other;  // the sibling of an overlap
  QRect box;                // in the window's coordinates
  QString what;             // one readable line

  static QString kindName(Kind kind);
};

// One run of text as a widget painted it.
struct DrawnText {
  QPointer<QWidget> widget;
  QString text;
  qreal size = 0;  // logical pixels, as drawn (the painter's scale counted)
  QRectF box;      // the run's advance and line height, in the widget's coordinates
  QRectF ink;      // the part of the box glyphs fill: cap height to half the descent
  QRectF clip;     // what the widget's painting let show, in its coordinates
};

class LayoutAudit {
 public:
  // Texts that must never be cut: the pages' and the navigation's titles.
  QSet<QString> titles;
  // The least a scroll area shows of content that does not fit it.
  int scrollFloor = 160;
  // The least size text is drawn at; texts drawn smaller by design are named
  // in `smallTexts` (the wordmark under the brand).
  qreal leastTextSize = kLeastTextSize;
  QSet<QString> smallTexts = {QStringLiteral("QUILLON")};

  QList<LayoutFinding> run(QWidget *window) const;

  // A short path of `w` for messages: class and object names up to the window.
  static QString describe(const QWidget *w);
  // A copy of `picture` (the window at its ratio) with the findings outlined.
  static QImage marked(QImage picture, const QWidget *window, const QList<LayoutFinding> &findings);
  // Paints `window` and the whole content of every scroll area in it, so that
  // painted labels note what they cut.
  static QImage paintAll(QWidget *window, qreal ratio);
  // Every run of text the shown widgets of `window` paint, each widget
  // painted alone and without its effect.
  static QList<DrawnText> drawnTexts(QWidget *window);

 private:
  void visit(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkOverlaps(QWidget *window, QWidget *parent, QList<LayoutFinding> &out) const;
  void checkCuts(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkHeight(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkScroll(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkClearOf(QWidget *window, QWidget *bar, QList<LayoutFinding> &out) const;
  void checkText(QWidget *window, const QList<DrawnText> &runs, QList<LayoutFinding> &out) const;
  // Whether `w` draws its text at the least size and offers it whole in its
  // tooltip and accessible name: a label cut as the kit cuts, past shrinking.
  bool cutPastTheFloor(const QWidget *w, const QString &text) const;

  mutable QHash<const QWidget *, qreal> drawnSize_;  // each widget's least text size this run
};

}  // namespace quillon::testkit
