// Contents numerals and headings by locale, the column in the app's language
// whatever the desktop's, the entry's layout (leader and elision), the
// column's parts, taps and accessibility, the folio, and pictures.
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "ui/side_nav.h"
#include "laid_out.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

using namespace quillon;
using namespace quillon::testkit;

namespace {

// Checks the contents column from its pure parts up to the drawn widget: numerals and headings by
// locale, the geometry of an entry's row, then a live SideNav and its PageFolio. The pure tests
// pass locales and sizes in directly, while the widget tests set the interface language and the
// default locale, both shared by the whole process, so the fixture puts them back afterwards.
// Widgets are shown and drained before they are clicked, queried or drawn. The leader tests read
// pixels from a picture of the column, using the same offsets that the layout test fixes as
// numbers.
TEST(TocNumeral, ByLocaleAndIndex) {
  const QLocale zh(QLocale::Chinese, QLocale::China);
  const QLocale hant(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  struct Case {
    int index;
    std::optional<QLocale> locale;
    const char16_t *want;
  } cases[] = {
      {3, zh, u"叁"},           {11, zh, u"11"}, {3, en, u"3"},
      {0, std::nullopt, u"〇"}, {-1, zh, u"-1"}, {10, zh, u"拾"},
      {3, hant, u"叁"},         {5, zh, u"伍"},  {1, QLocale(QLocale::Japanese), u"1"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tocNumeral(c.index, c.locale), QString::fromUtf16(c.want))
        << c.index << " " << (c.locale ? c.locale->name().toStdString() : "none");
  }
  // Six tabs in Chinese read 壹 to 陆.
  QStringList six;
  for (int i = 1; i <= 6; ++i) six << tocNumeral(i, zh);
  EXPECT_EQ(six.join(QString()), QStringLiteral("壹贰叁肆伍陆"));
}

TEST(TocNumeral, HeadingByLocale) {
  // No locale reads as Simplified Chinese. Taiwan and Hong Kong get the traditional form even when
  // the script isn't named, Singapore the simplified one, and French, which has no heading of its
  // own, falls back to the English word.
  struct Case {
    std::optional<QLocale> locale;
    const char16_t *want;
  } cases[] = {
      {QLocale(QLocale::Chinese, QLocale::China), u"目录"},
      {std::nullopt, u"目录"},
      {QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::AnyTerritory), u"目錄"},
      {QLocale(QLocale::Chinese, QLocale::Taiwan), u"目錄"},
      {QLocale(QStringLiteral("zh_HK")), u"目錄"},
      {QLocale(QLocale::Chinese, QLocale::Singapore), u"目录"},
      {QLocale(QLocale::Japanese), u"目次"},
      {QLocale(QLocale::Korean), u"목차"},
      {QLocale(QLocale::Russian), u"Оглавление"},
      {QLocale(QLocale::Spanish, QLocale::Mexico), u"Índice"},
      {QLocale(QLocale::German, QLocale::Austria), u"Inhalt"},
      {QLocale(QLocale::French), u"Contents"},
      {QLocale(QLocale::English), u"Contents"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tocHeading(c.locale), QString::fromUtf16(c.want)) << (c.locale ? c.locale->name().toStdString() : "none");
  }
}

TEST(NavLayout, LeaderDots) {
  EXPECT_TRUE(leaderDots(QSizeF(0.9, 10)).empty());
  EXPECT_TRUE(leaderDots(QSizeF(1, 10)).empty());  // x = 1 is not below 1
  // Dots start at x = 1 and step by 4 while x is below the width: a width of 10 gives 1, 5 and 9,
  // and a width of 9 loses the last because 9 is not below 9. They sit 1.5 px above the bottom, so
  // y is 8.5 for a height of 10.
  const auto dots = leaderDots(QSizeF(10, 10));
  ASSERT_EQ(dots.size(), 3u);  // 1, 5, 9
  EXPECT_EQ(dots[2], QPointF(9, 8.5));
  EXPECT_EQ(leaderDots(QSizeF(9, 10)).size(), 2u);
}

TEST(NavLayout, LongLabelsAreCutAndTheLeaderRunsToTheNumeral) {
  const QSizeF tile(224, 46);
  // The row fills from both ends. The label spans 47 to 87, the 14 px numeral 190 to 204, and the
  // leader takes what lies between with 6 px clear on each side, 93 to 184.
  const NavTileLayout shortLabel = NavTileLayout::of(tile, QSizeF(40, 22), QSizeF(14, 19));
  EXPECT_EQ(shortLabel.label.width(), 40);
  EXPECT_EQ(shortLabel.label.left(), 22 + 16 + 9);
  EXPECT_EQ(shortLabel.numeral.right(), 224 - 20);
  EXPECT_EQ(shortLabel.leader.left(), shortLabel.label.right() + 6);
  EXPECT_EQ(shortLabel.leader.right(), shortLabel.numeral.left() - 6);
  // Every part sits on the row's bottom (the icon 2 px above it).
  const qreal bottom = 46 - 11;
  EXPECT_EQ(shortLabel.label.bottom(), bottom);
  EXPECT_EQ(shortLabel.numeral.bottom(), bottom);
  EXPECT_EQ(shortLabel.leader.bottom(), bottom);
  EXPECT_EQ(shortLabel.icon.bottom(), bottom - 2);

  const NavTileLayout longLabel = NavTileLayout::of(tile, QSizeF(300, 22), QSizeF(14, 19));
  // A 300 px label is held to the cap, which keeps a stretch of leader in a tile of normal width.
  EXPECT_EQ(longLabel.label.width(), NavTileLayout::kLabelMax);
  EXPECT_GT(longLabel.leader.width(), 0);
  EXPECT_EQ(longLabel.leader.right(), longLabel.numeral.left() - 6);

  // A tile too narrow for everything gives the label what is left, never less than 0.
  const NavTileLayout narrow = NavTileLayout::of(QSizeF(80, 46), QSizeF(300, 22), QSizeF(14, 19));
  EXPECT_GE(narrow.label.width(), 0);
  EXPECT_GE(narrow.leader.width(), 0);
}

class SideNavTest : public KitTest {
 protected:
  // Both settings outlive the test, so a language or locale left behind would change what later
  // tests in the same process read.
  ~SideNavTest() override {
    setL(nullptr);
    QLocale::setDefault(desktopBefore_);
  }
  // The interface's language, as the root view sets it.
  static void useLanguage(const QString &tag) { setL(lookupAppLoc(AppLocale::parse(tag))); }
  // The desktop's locale, which a widget's locale() follows.
  static void useDesktopLocale(const QLocale &locale) { QLocale::setDefault(locale); }

  // Tests pick entries by their position here, counted from 0, while the numerals count from 1:
  // index 4 is 订单 and shows 5.
  std::vector<SideNav::Entry> tabs() const {
    return {{icons::home, QStringLiteral("首页")},           {icons::publicGlobe, QStringLiteral("线路")},
            {icons::cardMembership, QStringLiteral("套餐")}, {icons::descriptionOutlined, QStringLiteral("规则")},
            {icons::receiptLong, QStringLiteral("订单")},    {icons::settings, QStringLiteral("设置")}};
  }
  static void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

 private:
  // A default-constructed QLocale takes the default in force at that moment. As a member it is
  // built before the test body runs, so it holds the locale from before any useDesktopLocale call.
  const QLocale desktopBefore_;
};

// The heading and the numerals follow the interface's language, not the
// desktop's locale: a Chinese interface on an English desktop reads 目录 and
// 壹 to 陆; a Russian one on a Chinese desktop, Оглавление and 1 to 6.
TEST_F(SideNavTest, TheContentsFollowTheInterfaceLanguage) {
  const struct {
    const char *lang;
    QLocale desktop;
    const char16_t *heading;
    const char16_t *numerals;
  } cases[] = {
      {"zh", QLocale(QLocale::English, QLocale::UnitedStates), u"目录", u"壹贰叁肆伍陆"},
      {"zh-Hant", QLocale(QLocale::English, QLocale::UnitedStates), u"目錄", u"壹贰叁肆伍陆"},
      {"ru", QLocale(QLocale::Chinese, QLocale::China), u"Оглавление", u"123456"},
      {"ja", QLocale(QLocale::Chinese, QLocale::China), u"目次", u"123456"},
      {"en", QLocale(QLocale::Russian), u"Contents", u"123456"},
  };
  for (const auto &c : cases) {
    // Both settings are made before the column is built, so each round starts with a fresh SideNav
    // and owes nothing to a change event.
    useDesktopLocale(c.desktop);
    useLanguage(QString::fromLatin1(c.lang));
    SideNav nav(tabs(), QStringLiteral("羽笺"));
    nav.resize(SideNav::kWidth, 720);
    nav.show();
    drainEvents();
    EXPECT_EQ(nav.heading(), QString::fromUtf16(c.heading)) << c.lang;
    QString numerals;
    for (int i = 0; i < nav.entryCount(); ++i) numerals += nav.numeral(i);
    EXPECT_EQ(numerals, QString::fromUtf16(c.numerals)) << c.lang;
  }
  // A language change reaches a column already shown.
  useDesktopLocale(QLocale(QLocale::English));
  useLanguage(QStringLiteral("zh"));
  SideNav nav(tabs(), QStringLiteral("羽笺"));
  nav.show();
  drainEvents();
  useLanguage(QStringLiteral("ru"));
  // The event is sent by hand after the language is switched. sendEvent delivers it before
  // returning, so the new heading can be read without draining.
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(&nav, &change);
  EXPECT_EQ(nav.heading(), QStringLiteral("Оглавление"));
  EXPECT_EQ(nav.numeral(4), QStringLiteral("5"));
}

// Every entry is a button with the selected state, as the bottom bar's tabs
// are; pressing one through assistive technology selects it.
TEST_F(SideNavTest, EntriesAreButtonsWithTheSelectedState) {
  SideNav nav(tabs(), QStringLiteral("羽笺"));
  QList<int> selected;
  int support = 0;
  nav.setOnSelect([&](int i) { selected << i; });
  nav.setSupport([&] { ++support; }, QStringLiteral("客服"));
  nav.setAccount(QStringLiteral("reader@example.com"), [] {});
  nav.setSelectedIndex(2);
  nav.resize(SideNav::kWidth, 720);
  nav.show();
  drainEvents();
  // Draws the selection as one character per entry, x for selected and a dot for the rest, so a
  // single comparison also catches a second selected entry or none. An entry without an accessible
  // interface shows as a dot.
  const auto states = [&] {
    QString out;
    for (int i = 0; i < nav.entryCount(); ++i) {
      QAccessibleInterface *a = QAccessible::queryAccessibleInterface(nav.entryTile(i));
      out += a != nullptr && a->state().selected ? u'x' : u'.';
    }
    return out;
  };
  for (int i = 0; i < nav.entryCount(); ++i) {
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(nav.entryTile(i));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button) << i;
    EXPECT_TRUE(a->state().selectable) << i;
    EXPECT_EQ(a->text(QAccessible::Name), tabs()[static_cast<std::size_t>(i)].label) << i;
  }
  EXPECT_EQ(states(), QStringLiteral("..x..."));
  // The same column is queried again without a rebuild, so the accessible state has to be current
  // each time it is read.
  nav.setSelectedIndex(4);
  EXPECT_EQ(states(), QStringLiteral("....x."));

  QAccessibleInterface *orders = QAccessible::queryAccessibleInterface(nav.entryTile(1));
  ASSERT_NE(orders->actionInterface(), nullptr);
  EXPECT_TRUE(orders->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  orders->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Exact equality also shows that the two setSelectedIndex calls above did not reach the
  // callback: it reports presses, not changes made by code.
  EXPECT_EQ(selected, QList<int>{1});

  for (QWidget *other : {nav.supportTile(), nav.accountTile()}) {
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(other);
    EXPECT_EQ(a->role(), QAccessible::Button);
    // Support and account are plain actions, outside the selection that the entries share.
    EXPECT_FALSE(a->state().selected);
  }
  QAccessible::queryAccessibleInterface(nav.supportTile())
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(support, 1);
}

TEST_F(SideNavTest, TapsReachTheirCallbacks) {
  SideNav nav(tabs(), QStringLiteral("羽笺"));
  QList<int> selected;
  int support = 0, account = 0;
  nav.setOnSelect([&](int i) { selected << i; });
  nav.setSupport([&] { ++support; }, QStringLiteral("客服"));
  nav.setAccount(QStringLiteral("reader@example.com"), [&] { ++account; });
  nav.resize(SideNav::kWidth, 720);
  nav.show();
  drainEvents();
  ASSERT_EQ(nav.entryCount(), 6);
  click(nav.entryTile(4));
  click(nav.entryTile(0));
  click(nav.supportTile());
  click(nav.accountTile());
  // The parentheses keep the comma inside the braces from being read as a macro argument
  // separator.
  EXPECT_EQ(selected, (QList<int>{4, 0}));
  EXPECT_EQ(support, 1);
  EXPECT_EQ(account, 1);
  // Keyboard activation too.
  nav.entryTile(2)->setFocus();
  // The key goes to the tile itself, and Return must reach the same callback as a click, with the
  // tile's own index.
  QTest::keyClick(nav.entryTile(2), Qt::Key_Return);
  EXPECT_EQ(selected.last(), 2);
}

TEST_F(SideNavTest, WithoutSupportAndEmailTheColumnEndsAfterTheEntries) {
  SideNav nav(tabs(), QStringLiteral("羽笺"));
  nav.resize(SideNav::kWidth, 720);
  nav.show();
  drainEvents();
  EXPECT_EQ(nav.supportTile(), nullptr);
  EXPECT_EQ(nav.accountTile(), nullptr);
  // The last entry, the flexible space, then 14 px: the natural height ends
  // 14 px below the last entry.
  nav.resize(SideNav::kWidth, nav.sizeHint().height());
  drainEvents();
  QWidget *last = nav.entryTile(5);
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence the
  // + 1.
  EXPECT_EQ(nav.height() - (last->geometry().bottom() + 1), 14);
}

TEST_F(SideNavTest, ALongLabelIsElidedWithTheLeaderStillRunning) {
  std::vector<SideNav::Entry> entries = {
      {icons::home, QStringLiteral("An uncommonly long entry label that cannot fit")}};
  useLanguage(QStringLiteral("en"));
  SideNav nav(entries, QStringLiteral("Quillon"));
  nav.resize(SideNav::kWidth, 400);
  nav.show();
  drainEvents();
  const QImage img = picture(&nav);
  // Dots of the leader exist between the label's end and the numeral: probe
  // the tile's row just above its bottom.
  QWidget *tile = nav.entryTile(0);
  // The + 1 gives the tile's true lower edge, 11 px is the padding under the row, and 1.5 px is
  // the height of the dots above the row's bottom.
  const qreal y = tile->geometry().bottom() + 1 - 11 - 1.5;
  int dark = 0;
  // The label starts at 22 + 25 = 47; 108 px for it and the 6 px gap bring the probe to 161. It
  // ends at 190, where a 14 px numeral begins, so neither text is counted as dots.
  for (qreal x = 22 + 25 + 108 + 6; x < 224 - 20 - 14; x += 0.5) {
    const QColor c = at(img, QPointF(x, y));
    // The background is read 4 px above the dots in the same column, so the comparison doesn't
    // depend on what colour the tile is painted.
    const QColor bg = at(img, QPointF(x, y - 4));
    if (c != bg) ++dark;
  }
  EXPECT_GT(dark, 2);
}

TEST_F(SideNavTest, FolioText) {
  PageFolio folio(tocNumeral(5, QLocale(QLocale::Chinese)));
  EXPECT_EQ(folio.text(), QStringLiteral("— 伍 —"));
  // The caller passes the bare numeral; the folio adds the dashes and spaces again on each change.
  folio.setNumeral(QStringLiteral("3"));
  EXPECT_EQ(folio.text(), QStringLiteral("— 3 —"));
}

// A label too long for its row is drawn smaller or cut; the leader's dots
// start right after it, as they do after a short one.
TEST_F(SideNavTest, TheLeaderStartsWhereALongLabelEnds) {
  useLanguage(QStringLiteral("en"));
  SideNav nav(
      {{icons::home, QStringLiteral("Home")}, {icons::descriptionOutlined, QStringLiteral("Routing rules and more")}},
      QStringLiteral("Quillon"));
  nav.resize(SideNav::kWidth, 400);
  nav.show();
  drainEvents();
  const QImage img = picture(&nav);
  // From the label's last ink (letters and a cut's ellipsis stand on the
  // baseline, above the dots) to the first dot on the row's bottom.
  const auto gapAfterLabel = [&](int entry) -> qreal {
    const QRect tile = nav.entryTile(entry)->geometry();
    const qreal bottom = tile.bottom() + 1 - 11;
    // Taken 2 px inside the tile's corner, clear of icon and text, as the colour that ink is
    // measured against.
    const QColor paper = at(img, QPointF(tile.left() + 2, tile.top() + 2));
    // The three channel differences are added and must pass 60, so faint antialiasing at a
    // letter's edge doesn't count as ink.
    const auto inked = [&](qreal x, qreal y) {
      const QColor c = at(img, QPointF(x, y));
      return std::abs(c.red() - paper.red()) + std::abs(c.green() - paper.green()) + std::abs(c.blue() - paper.blue()) >
             60;
    };
    const qreal numeralLeft = SideNav::kWidth - 20 - 16;
    qreal labelRight = -1;
    // Stopping 3 px above the row's bottom leaves the dots out; otherwise the last dot would be
    // taken for the end of the label. The scan starts at x = 47 to pass over the icon.
    for (qreal y = tile.top() + 12; y < bottom - 3; y += 0.5)
      for (qreal x = 47; x < numeralLeft; x += 0.5)
        if (inked(x, y)) labelRight = std::max(labelRight, x);
    // Columns form the outer loop, so the first hit is the leftmost dot. The band from 2.5 to 0.5
    // px above the bottom surrounds the dots' line, and labelRight > 0 skips the search when there
    // was no label.
    for (qreal x = labelRight + 0.5; labelRight > 0 && x < numeralLeft; x += 0.5)
      for (qreal y = bottom - 2.5; y <= bottom - 0.5; y += 0.5)
        if (inked(x, y)) return x - labelRight;
    return -1;
  };
  const qreal shortGap = gapAfterLabel(0), longGap = gapAfterLabel(1);
  ASSERT_GT(shortGap, 0);
  ASSERT_GT(longGap, 0) << "no leader after the long label";
  // The short label's gap is the measure, so the test holds whatever the font. Both ends are found
  // in half-pixel steps and letter shapes differ at their edges, which the 1.5 px allows for.
  EXPECT_LE(longGap, shortGap + 1.5) << "short " << shortGap;
}

TEST_F(SideNavTest, Pictures) {
  struct Lang {
    const char *tag;
    std::vector<SideNav::Entry> entries;
    QString brand, support;
  } langs[] = {
      {"zh", tabs(), QStringLiteral("羽笺"), QStringLiteral("联系客服")},
      {"en",
       {{icons::home, QStringLiteral("Home")},
        {icons::publicGlobe, QStringLiteral("Nodes")},
        {icons::cardMembership, QStringLiteral("Plans")},
        {icons::descriptionOutlined, QStringLiteral("Routing rules and more")},
        {icons::receiptLong, QStringLiteral("Orders")},
        {icons::settings, QStringLiteral("Settings")}},
       QStringLiteral("Quillon"),
       QStringLiteral("Support")},
  };
  for (Lang &lang : langs) {
    useLanguage(QString::fromLatin1(lang.tag));
    // The frame lives on the stack and becomes the parent of the column and the page when its
    // layout takes them, so each round deletes its own widgets.
    QWidget frame;
    auto *row = new QHBoxLayout(&frame);
    row->setContentsMargins(0, 0, 0, 0);
    auto *nav = new SideNav(lang.entries, lang.brand);
    nav->setSelectedIndex(1);
    nav->setSupport([] {}, lang.support);
    // The long address has to fit the account tile for laidOut to hold.
    nav->setAccount(QStringLiteral("a.very.long.reader.name@example.com"), [] {});
    row->addWidget(nav);
    auto *page = new QWidget;
    auto *col = new QVBoxLayout(page);
    col->addStretch(1);
    // The numeral is worked out once, here, from the interface's locale, so useLanguage has to
    // come before it. Folio 2 matches the selected index 1.
    col->addWidget(new PageFolio(tocNumeral(2, interfaceLocale())), 0, Qt::AlignHCenter);
    row->addWidget(page, 1);
    frame.resize(420, 640);
    frame.show();
    advance(Millis(250));
    EXPECT_TRUE(laidOut(&frame)) << lang.tag;
    EXPECT_EQ(nav->selectedIndex(), 1);
    shoot(&frame, QStringLiteral("side-nav-%1").arg(QLatin1String(lang.tag)), [&] { advance(Millis(250)); });
  }
}

}  // namespace
