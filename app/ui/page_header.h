// A page's title block with its double rule, and the stamp-like status pill.
//
//   auto *header = new PageHeader(L()->shopOrdersTitle(), L()->shopOrdersSubtitle(), nullptr, refreshButton, this);
//   column->addWidget(header);
//   column->addSpacing(PageHeader::kRuleReach + 8);   // the rules are drawn below the header's box
//   auto *pill = new HeaderPill(L()->subActive(), true);
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace quillon {

class TextView;

class PageHeader : public QWidget {
  Q_OBJECT
 public:
  // The double rule lies this far below the header's bottom edge.
  static constexpr int kRuleReach = 10;

  // Takes ownership of `middle` and `trailing` (either may be none).
  PageHeader(const QString &title, const QString &subtitle, QWidget *middle = nullptr, QWidget *trailing = nullptr,
             QWidget *parent = nullptr);

  void setTitle(const QString &title);
  void setSubtitle(const QString &subtitle);
  TextView *titleView() const { return title_; }
  TextView *subtitleView() const { return subtitle_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  bool event(QEvent *event) override;

 private:
  int columnWidth(int width) const;
  int columnHeight(int columnW) const;

  TextView *title_;
  TextView *subtitle_;
  QPointer<QWidget> middle_;
  QPointer<QWidget> trailing_;
};

class HeaderPill : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kTilt = -0.05;  // radians, counter-clockwise

  HeaderPill(const QString &text, bool good, QWidget *parent = nullptr);
  void setText(const QString &text);
  void setGood(bool good);
  QString text() const { return text_; }
  bool good() const { return good_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  void paintPill(QPainter &p, const QRectF &box) const;
  QString text_;
  bool good_;
};

// The margins of a page whose header switches at a width: 28 px at the sides
// and 22 on top when wide, 16 and 12 when narrow; below, room for the shell's
// bottom bar when it shows one.
struct PageMargins {
  int side;
  int top;
  int bottom;
  int inner;  // the content's width between the sides

  static PageMargins of(const QWidget *page, int width, bool wide);
};

// Shows the page header when wide and the compact one when narrow; with
// `apply` puts the shown one at the margins' top. Returns its height.
int placeSwitchingHeader(PageHeader *wideHeader, QWidget *narrowHeader, bool wide, const PageMargins &margins,
                         bool apply);

}  // namespace quillon
