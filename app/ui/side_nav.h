// The wide shell's contents column: the brand, a contents heading between two
// rules, one numbered entry per tab with a dotted leader to its numeral, and
// the support and account entries at the bottom. PageFolio is the folio line
// under a page ("— 伍 —").
//
//   auto *nav = new SideNav({{icons::home, L()->tabHome()}, ...}, brandName, this);
//   nav->setOnSelect([this](int i) { showTab(i); });
//   nav->setSupport([this] { openSupport(); }, L()->support());
//   nav->setAccount(email, [this] { openAccount(); });
//   auto *folio = new PageFolio(tocNumeral(tab + 1, interfaceLocale()), this);
//
// Numerals and the heading follow the interface's language (L), never the
// desktop's locale; the entries are buttons with a selected state.
#pragma once

#include "ui/icons.h"

#include <QLocale>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace quillon {

class InkResponse;
class KitAnimation;
class TextView;

// A contents entry's numeral: Chinese financial numerals 〇..拾 for 0..10 in
// Chinese (and without a locale), decimal digits otherwise.
QString tocNumeral(int index, const std::optional<QLocale> &locale);
// The contents heading in the locale's language ("目录", "Contents", ...).
QString tocHeading(const std::optional<QLocale> &locale);

// Centres of a dotted leader's dots in a box of `size`: x = 1, 5, 9, ...
// below the width, at the height less 1.5.
std::vector<QPointF> leaderDots(QSizeF size);

// Where a contents entry's parts go in a tile of `tile`, the label as wide as
// it needs up to 108 px (and what is left), the leader taking the rest; every
// part sits on the row's bottom edge.
struct NavTileLayout {
  static constexpr qreal kLabelMax = 108;
  QRectF icon;
  QRectF label;
  QRectF leader;
  QRectF numeral;

  static NavTileLayout of(QSizeF tile, QSizeF labelNatural, QSizeF numeral);
  // The tile's height for these text heights.
  static qreal heightFor(qreal labelHeight, qreal numeralHeight);
};

class SideNav : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 224;

  struct Entry {
    Icon icon;
    QString label;
  };

  SideNav(std::vector<Entry> entries, const QString &brandName, QWidget *parent = nullptr);

  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }
  void setOnSelect(std::function<void(int)> onSelect) { onSelect_ = std::move(onSelect); }
  // No action: no support entry.
  void setSupport(std::function<void()> action, const QString &title);
  // No e-mail: no account tile.
  void setAccount(const std::optional<QString> &email, std::function<void()> onAccount);

  int entryCount() const { return static_cast<int>(tiles_.size()); }
  // The contents heading and an entry's numeral as drawn.
  QString heading() const;
  QString numeral(int index) const;
  QWidget *entryTile(int index) const;
  // The one size the entries draw their labels at.
  qreal labelSize() const;
  QWidget *supportTile() const;
  QWidget *accountTile() const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  class NavTile;
  class AccountTile;
  void rebuildBottom();
  void fitLabels();

  std::vector<NavTile *> tiles_;
  int selected_ = 0;
  std::function<void(int)> onSelect_;
  std::function<void()> support_;
  QString supportTitle_;
  std::optional<QString> email_;
  std::function<void()> onAccount_;
  QWidget *bottom_;
  NavTile *supportTile_ = nullptr;
  AccountTile *accountTile_ = nullptr;
};

// "— numeral —" in faint ink.
class PageFolio : public QWidget {
  Q_OBJECT
 public:
  explicit PageFolio(const QString &numeral, QWidget *parent = nullptr);

  void setNumeral(const QString &numeral);
  QString text() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString numeral_;
};

}  // namespace quillon
