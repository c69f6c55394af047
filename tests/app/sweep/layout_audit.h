// Invariants of a laid-out window, read off its widget tree: every shown
// widget lies inside its parent (a scroll area's content may be taller than
// its viewport, never wider), no two sibling controls overlap, and no text is
// cut where the cut hides a digit or a page's title (nor a word split across
// lines), nothing squeezed below the height its content needs, nothing of a
// page scrolled to its end beneath the narrow bottom bar, and no scroll
// area squeezed to a slit: below that the page scrolls instead.
//
//   LayoutAudit audit;
//   audit.titles = {L()->navHome(), ...};
//   const QList<LayoutFinding> found = audit.run(window);
#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

namespace quillon::testkit {

struct LayoutFinding {
  enum Kind { outside, overlap, cut, squeezed, cramped };
  Kind kind;
  QPointer<QWidget> widget;
  QPointer<QWidget> other;  // the sibling of an overlap
  QRect box;                // in the window's coordinates
  QString what;             // one readable line

  static QString kindName(Kind kind);
};

class LayoutAudit {
 public:
  // Texts that must never be cut: the pages' and the navigation's titles.
  QSet<QString> titles;
  // The least a scroll area shows of content that does not fit it.
  int scrollFloor = 160;

  QList<LayoutFinding> run(QWidget *window) const;

  // A short path of `w` for messages: class and object names up to the window.
  static QString describe(const QWidget *w);
  // A copy of `picture` (the window at its ratio) with the findings outlined.
  static QImage marked(QImage picture, const QWidget *window, const QList<LayoutFinding> &findings);
  // Paints `window` and the whole content of every scroll area in it, so that
  // painted labels note what they cut.
  static QImage paintAll(QWidget *window, qreal ratio);

 private:
  void visit(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkOverlaps(QWidget *window, QWidget *parent, QList<LayoutFinding> &out) const;
  void checkCuts(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkHeight(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkScroll(QWidget *window, QWidget *w, QList<LayoutFinding> &out) const;
  void checkClearOf(QWidget *window, QWidget *bar, QList<LayoutFinding> &out) const;
};

}  // namespace quillon::testkit
