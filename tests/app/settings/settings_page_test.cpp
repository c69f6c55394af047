// The settings page: its rows by configuration and width, the version, each
// row's effect on the controller, the store and the host, the pickers' order
// of operations, the website launch, logging out, and its pictures.
#include "appearance.h"
#include "settings_fixture.h"
#include "ui/page_header.h"
#include "ui/shell_chrome.h"
#include "ui/text.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace quillon {
namespace {

using testkit::drainEvents;

// Checks the settings page on two levels. The plain tests feed SettingsInputs to
// settingsViewModel() and compare rows, texts and measures, with no widget involved. The fixture
// tests build the page, tap its rows and follow the effect to the controller, the store, the
// notifiers and the snack bar. Where the order of steps matters, a test holds a store write or a
// launch half way, checks what has already happened, then lets it go and checks the rest.
QStringList keysOf(const QList<SettingsRowModel> &card) {
  QStringList out;
  for (const SettingsRowModel &r : card) out << r.key.mid(9);  // without "settings-"
  return out;
}

// ---------------------------------------------------------------- the view model

TEST(SettingsViewModel, AboutCardByConfigurationAndVersion) {
  // The plain tests have no fixture, so they put a language in force themselves and take it out
  // again at the end.
  setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
  SettingsInputs in;
  in.appName = QStringLiteral("Quillon");
  SettingsViewModel m = settingsViewModel(in);
  // The card's rows shift with the configuration: "about" is at index 1 here and at 3 once support
  // and website show, where index 1 is the website.
  EXPECT_EQ(keysOf(m.cards[2]), (QStringList{QStringLiteral("diagnostics"), QStringLiteral("about")}));
  // With no version known the subtitle is the bare app name, without the separator and the "v".
  EXPECT_EQ(m.cards[2][1].subtitle, QStringLiteral("Quillon"));
  in.supportVisible = in.websiteVisible = true;
  in.version = settingsVersionText(57, QStringLiteral("2.4.1"));
  m = settingsViewModel(in);
  EXPECT_EQ(keysOf(m.cards[2]), (QStringList{QStringLiteral("support"), QStringLiteral("website"),
                                             QStringLiteral("diagnostics"), QStringLiteral("about")}));
  // The website row reads the same in every language.
  EXPECT_EQ(m.cards[2][1].title, QStringLiteral("前往官网"));
  EXPECT_EQ(m.cards[2][1].subtitle, QStringLiteral("在浏览器中打开"));
  EXPECT_EQ(m.cards[2][3].subtitle, QStringLiteral("Quillon  ·  v2.4.1 (57)"));
  EXPECT_EQ(m.cards[2][3].value, L()->setAboutDetail());
  EXPECT_EQ(keysOf(m.cards[1]), (QStringList{QStringLiteral("auto-reconnect"), QStringLiteral("auto-fastest"),
                                             QStringLiteral("terminal-proxy"), QStringLiteral("language")}));
  EXPECT_EQ(keysOf(m.cards[3]), QStringList{QStringLiteral("logout")});
  setL(nullptr);
}

// A build number shows only when it is above zero: 0 and -3 leave the name bare, 57 adds " (57)".
// An empty name gives an empty text even with build 57, so callers can test for "no version" by
// emptiness.
TEST(SettingsViewModel, VersionText) {
  EXPECT_EQ(settingsVersionText(0, QStringLiteral("2.4.1")), QStringLiteral("2.4.1"));
  EXPECT_EQ(settingsVersionText(-3, QStringLiteral("2.4.1")), QStringLiteral("2.4.1"));
  EXPECT_EQ(settingsVersionText(57, QStringLiteral("2.4.1")), QStringLiteral("2.4.1 (57)"));
  EXPECT_EQ(settingsVersionText(57, QString()), QString());
}

TEST(SettingsViewModel, WidthAndBottomBar) {
  setL(lookupAppLoc(AppLocale(QStringLiteral("en"))));
  SettingsInputs in;
  in.appName = QStringLiteral("Quillon");
  // 639 and 640 sit on either side of the width at which the page turns wide.
  in.width = 639;
  SettingsViewModel m = settingsViewModel(in);
  EXPECT_FALSE(m.wide);
  EXPECT_EQ(m.subtitle, QString());
  EXPECT_EQ(m.padding, QMargins(16, 12, 16, 110));
  EXPECT_EQ(m.headerGap, 14);
  in.width = 640;
  // Two inputs change together here. The width moves the side padding from 16 to 28, the top from
  // 12 to 22 and the header gap from 14 to 20; the bottom drops from 110 to 28 because the bar is
  // off, not because the page is wide.
  in.bottomNav = false;
  m = settingsViewModel(in);
  EXPECT_TRUE(m.wide);
  EXPECT_EQ(m.subtitle, L()->setPrefsSub(QStringLiteral("Quillon")));
  EXPECT_EQ(m.padding, QMargins(28, 22, 28, 28));
  EXPECT_EQ(m.headerGap, 20);
  setL(nullptr);
}

// ---------------------------------------------------------------- the page

class Settings : public testkit::SettingsTest {};

TEST_F(Settings, HeaderFollowsTheWidth) {
  // One pixel short of wide: the page header is hidden and the narrow title stands in its place.
  // The resize to 640 below must swap them on the living page, without a rebuild.
  makePage(639);
  EXPECT_FALSE(page->findChild<PageHeader *>()->isVisibleTo(page));
  EXPECT_TRUE(page->findChild<TextView *>(QStringLiteral("settingsNarrowTitle"))->isVisibleTo(page));
  page->resize(640, 800);
  drainEvents();
  auto *header = page->findChild<PageHeader *>();
  EXPECT_TRUE(header->isVisibleTo(page));
  EXPECT_EQ(header->subtitleView()->text(), L()->setPrefsSub(QStringLiteral("Quillon")));
  // Outside a shell the bottom bar counts as shown; a shell without one gives 28.
  EXPECT_EQ(page->viewModel().padding.bottom(), 110);
  // The chrome appears after the page was built and nothing is resized, so the page has to pick up
  // the missing bar by itself.
  ShellChrome chrome(&window, false);
  EXPECT_EQ(page->viewModel().padding.bottom(), 28);
}

// In a narrow window a long title word shrinks every row's title with it
// (the values share one size too, as the layout sweep sees); a value cut with
// "…" past the least text size shows whole in its row's tooltip.
TEST_F(Settings, RowTitlesShareOneSizeAndACutValueShowsWhole) {
  // German has the long title word "Erscheinungsbild", which does not fit at full size in a page
  // 360 wide.
  useLanguage(QStringLiteral("de"));
  makePage(360);
  // Painting the page once means that the drawn sizes and the cut lines read below belong to this
  // width.
  page->grab();
  QList<qreal> titles;
  QSet<QString> cutValues;
  QList<QWidget *> rows;
  for (const auto &card : page->viewModel().cards)
    for (const SettingsRowModel &r : card) rows.append(page->findChild<QWidget *>(r.key));
  for (QWidget *row : rows) {
    ASSERT_NE(row, nullptr);
    const QList<TextView *> texts = row->findChildren<TextView *>();
    ASSERT_GE(texts.size(), 1);
    // The first text found in a row is taken as its title; the later ones are its values.
    titles.append(texts[0]->drawnSize());
    EXPECT_FALSE(texts[0]->splitsWord()) << texts[0]->text().toStdString();
    for (QWidget *w : row->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
      for (const QString &cut : elidedLinesOf(w)) {
        cutValues.insert(cut);
        // Each cut text must equal the row's one tooltip, so a row with two different cut texts
        // would fail here.
        EXPECT_EQ(row->toolTip(), cut);
      }
  }
  // The size must fall below 15 but not below 12, and the loop then compares it exactly across the
  // rows: titles that each shrank only as far as their own words need would differ.
  EXPECT_LT(titles[0], 15) << "\"Erscheinungsbild\" shrinks the titles";
  EXPECT_GE(titles[0], 12);
  for (const qreal t : titles) EXPECT_EQ(t, titles[0]);
  EXPECT_TRUE(cutValues.contains(L()->settingsLanguageFollowSystem()))
      << "past the least size the language's value is cut";
}

TEST_F(Settings, VersionFromTheHost) {
  struct Case {
    const char *name;
    std::optional<std::pair<QString, qint64>> answer;  // none: the host fails
    QString subtitle;
    QString dialog;
  };
  // A missing name and a failing host must look the same: the row shows the app name alone and the
  // dialog a dash. The "no name" case carries build 5 to show that a build without a name is not
  // displayed.
  const std::vector<Case> cases = {
      {"build 0", std::pair{QStringLiteral("2.4.1"), qint64(0)}, QStringLiteral("Quillon  ·  v2.4.1"),
       QStringLiteral("Quillon\nv2.4.1")},
      {"build 57", std::pair{QStringLiteral("2.4.1"), qint64(57)}, QStringLiteral("Quillon  ·  v2.4.1 (57)"),
       QStringLiteral("Quillon\nv2.4.1 (57)")},
      {"no name", std::pair{QString(), qint64(5)}, QStringLiteral("Quillon"), QStringLiteral("Quillon\n—")},
      {"host error", std::nullopt, QStringLiteral("Quillon"), QStringLiteral("Quillon\n—")},
  };
  for (const Case &c : cases) {
    if (c.answer) {
      version(c.answer->first, c.answer->second);
    } else {
      host.on(host::kVpnChannel, host::vpn::appVersion, testkit::FakeAnswer::error(QStringLiteral("boom")));
    }
    // page is null in the first round, which delete allows. Later rounds need a fresh page so that
    // each case is shown from its own host answer.
    delete page;
    makePage();
    EXPECT_EQ(rowModel(QStringLiteral("settings-about")).subtitle, c.subtitle) << c.name;
    tap(QStringLiteral("settings-about"));
    auto *dialog = inDialog<GlassDialog>(QStringLiteral("aboutDialog"));
    ASSERT_NE(dialog, nullptr) << c.name;
    EXPECT_EQ(static_cast<TextView *>(dialog->content())->text(), c.dialog) << c.name;
    // The dialog gets a second to close, so that the next round's lookup finds its own dialog and
    // not this one.
    topRoute()->dismiss();
    advance(1s);
  }
}

TEST_F(Settings, RowsLeftOutByConfiguration) {
  makePage();
  EXPECT_EQ(page->row(QStringLiteral("settings-support")), nullptr);
  EXPECT_EQ(page->row(QStringLiteral("settings-website")), nullptr);
  EXPECT_NE(page->row(QStringLiteral("settings-diagnostics")), nullptr);
  EXPECT_NE(page->row(QStringLiteral("settings-logout")), nullptr);
  // The page is built again because config changes; the second makePage() keeps the running
  // controller.
  delete page;
  config.crispId = QStringLiteral("crisp-1");
  config.websiteUrls = {QStringLiteral("https://site.example")};
  makePage();
  EXPECT_NE(page->row(QStringLiteral("settings-support")), nullptr);
  EXPECT_NE(page->row(QStringLiteral("settings-website")), nullptr);
}

TEST_F(Settings, AutoReconnectShowsTheControllersValue) {
  run(Store::setAutoReconnect(false));
  // A page built before the controller read the store follows when it has.
  ctl = new VpnController(config);
  prefs->holdNextReady = 100;  // every read waits
  ctl->start();
  page = new SettingsPage(config, {}, ctl, &window);
  drainEvents();
  // The store already holds false, but the controller cannot have read it yet, so the row shows
  // the controller's starting value, on.
  EXPECT_TRUE(rowModel(QStringLiteral("settings-auto-reconnect")).on);
  // Lifted first, so that the loop has only the reads already waiting to release and does not meet
  // newly held ones.
  prefs->holdNextReady = 0;
  while (prefs->heldReadies() > 0) prefs->releaseReady();
  advance(10ms);
  EXPECT_FALSE(ctl->autoReconnectOn());
  EXPECT_FALSE(rowModel(QStringLiteral("settings-auto-reconnect")).on);
  EXPECT_FALSE(page->row(QStringLiteral("settings-auto-reconnect"))->findChild<Switch *>()->isChecked());
}

TEST_F(Settings, AutoReconnectOffCancelsAPendingReconnectBeforeItIsStored) {
  makePage();
  run(ctl->connect());
  advance(3s);
  ASSERT_EQ(ctl->status, u"connected");
  tunnel.crash();
  // Late enough for the crash to have armed the reconnect timer and too early for it to have
  // fired; the assertion below confirms this.
  advance(1500ms);
  ASSERT_TRUE(ctl->_autoTimer->isActive());
  // Taken after the first connection, so its start is included and any rise from here on is a
  // reconnect.
  const int startsBefore = host.callCount(host::kVpnChannel, host::vpn::start);
  prefs->holdNextReady = 1;  // the store write waits
  tap(QStringLiteral("settings-auto-reconnect"));
  // The write is still held, yet the timer is stopped and the flag is off while the key is absent.
  // Storing first would leave the timer running during a slow write, and the tunnel could come
  // back after the user had turned reconnecting off.
  EXPECT_FALSE(ctl->_autoTimer->isActive());
  EXPECT_FALSE(ctl->autoReconnectOn());
  EXPECT_FALSE(prefs->data.contains(QStringLiteral("pref_auto_reconnect")));
  prefs->releaseReady();
  // Ten seconds give a timer that was still armed ample time to fire and raise the start count.
  advance(10s);
  EXPECT_EQ(prefs->data.value(QStringLiteral("pref_auto_reconnect")).toString(), QStringLiteral("false"));
  EXPECT_EQ(host.callCount(host::kVpnChannel, host::vpn::start), startsBefore);
  EXPECT_FALSE(rowModel(QStringLiteral("settings-auto-reconnect")).on);
}

TEST_F(Settings, AutoFastestGoesThroughTheController) {
  makePage();
  ASSERT_TRUE(rowModel(QStringLiteral("settings-auto-fastest")).on);
  tap(QStringLiteral("settings-auto-fastest"));
  advance(10ms);
  // One tap is followed to its three ends: the controller's flag, the write to the store and the
  // switch on the row.
  EXPECT_FALSE(ctl->autoFastest);
  EXPECT_TRUE(prefs->writes.contains(QStringLiteral("set pref_auto_fastest")));
  EXPECT_FALSE(page->row(QStringLiteral("settings-auto-fastest"))->findChild<Switch *>()->isChecked());
}

TEST_F(Settings, PickingTheShownPaletteLeavesFollowingTheSystem) {
  makePage();
  ASSERT_TRUE(appearanceFollowsSystem());
  EXPECT_EQ(rowModel(QStringLiteral("settings-appearance")).value, L()->setAppearanceSystem());
  tap(QStringLiteral("settings-appearance"));
  auto *system = inDialog<QAbstractButton>(QStringLiteral("choice-system"));
  ASSERT_NE(system, nullptr);
  // Exactly one row is marked: following the system.
  EXPECT_EQ(inDialog<QWidget>(QStringLiteral("appearancePicker"))->findChildren<QAbstractButton *>().size(), 5);
  // The click picks the palette already on screen, so no colour changes. What must change is the
  // mode, from following the system to a fixed "kraft"; a picker that skipped an unchanged palette
  // would fail here.
  click(inDialog<QWidget>(QStringLiteral("choice-") + kPalette().id));
  advance(1s);
  EXPECT_FALSE(appearanceFollowsSystem());
  EXPECT_EQ(kPalette().id, QStringLiteral("kraft"));
  EXPECT_EQ(rowModel(QStringLiteral("settings-appearance")).value, L()->setAppearanceValue());
  // Night, then back to the system.
  tap(QStringLiteral("settings-appearance"));
  click(inDialog<QWidget>(QStringLiteral("choice-night")));
  advance(1s);
  EXPECT_EQ(kPalette().id, QStringLiteral("night"));
  EXPECT_EQ(rowModel(QStringLiteral("settings-appearance")).value, L()->setAppearanceNight());
  tap(QStringLiteral("settings-appearance"));
  click(inDialog<QWidget>(QStringLiteral("choice-system")));
  advance(1s);
  EXPECT_TRUE(appearanceFollowsSystem());
  // Cancel changes nothing.
  tap(QStringLiteral("settings-appearance"));
  // The system is being followed at this point, so a cancel that applied some palette would show
  // as a fixed one.
  click(inDialog<QWidget>(QStringLiteral("choice-cancel")));
  advance(1s);
  EXPECT_TRUE(appearanceFollowsSystem());
}

TEST_F(Settings, LanguageIsStoredBeforeTheInterfaceSwitches) {
  makePage();
  EXPECT_EQ(rowModel(QStringLiteral("settings-language")).value, L()->settingsLanguageFollowSystem());
  tap(QStringLiteral("settings-language"));
  // System default first, then the eight in their native names.
  QStringList order;
  // "choice-" has 7 characters, so "choice-zh-Hant" gives "zh-Hant"; buttons named otherwise are
  // left out. The list comes in child order, which is why it can check the order of the picker.
  for (auto *b : inDialog<QWidget>(QStringLiteral("languagePicker"))->findChildren<QAbstractButton *>())
    if (b->objectName().startsWith(u"choice-")) order << b->objectName().mid(7);
  EXPECT_EQ(order, (QStringList{QStringLiteral("system"), QStringLiteral("zh"), QStringLiteral("zh-Hant"),
                                QStringLiteral("en"), QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("ru"),
                                QStringLiteral("es"), QStringLiteral("de"), QStringLiteral("cancel")}));
  // Holding the write opens a gap between storing and switching, in which the notifier must still
  // be empty. Switching first would show a language that is lost at the next start if the write
  // failed.
  prefs->holdNextReady = 1;
  click(inDialog<QWidget>(QStringLiteral("choice-ru")));
  EXPECT_EQ(localeNotifier().value(), std::nullopt) << "shown before it was stored";
  prefs->releaseReady();
  advance(10ms);
  EXPECT_EQ(prefs->data.value(QStringLiteral("pref_locale")).toString(), QStringLiteral("ru"));
  ASSERT_TRUE(localeNotifier().value());
  EXPECT_EQ(localeToTag(*localeNotifier().value()), QStringLiteral("ru"));
  EXPECT_EQ(rowModel(QStringLiteral("settings-language")).value, QStringLiteral("Русский"));

  // Back to the system: "" stored, then no locale.
  tap(QStringLiteral("settings-language"));
  EXPECT_TRUE(static_cast<QAbstractButton *>(inDialog<QWidget>(QStringLiteral("choice-ru")))->accessibleName() ==
              QStringLiteral("Русский"));
  click(inDialog<QWidget>(QStringLiteral("choice-system")));
  advance(10ms);
  EXPECT_EQ(prefs->data.value(QStringLiteral("pref_locale")).toString(), QString());
  EXPECT_EQ(localeNotifier().value(), std::nullopt);
  EXPECT_EQ(rowModel(QStringLiteral("settings-language")).value, L()->settingsLanguageFollowSystem());
}

TEST_F(Settings, ASecondWebsiteTapWhileOpeningDoesNothing) {
  config.websiteUrls = {QStringLiteral("https://site.example")};
  makePage();
  Promise<> gate;
  // Takes the place of the fixture's opener and waits on gate, so the launch stays under way for
  // as long as the test needs.
  WebsiteEntry::setOpener([&](QString url) -> QCoro::Task<bool> {
    opened.append(url);
    co_await gate.future();
    co_return openerAnswers;
  });
  tap(QStringLiteral("settings-website"));
  EXPECT_TRUE(page->openingSite());
  EXPECT_EQ(snack(), L()->setOpeningWebsite());
  // The marker replaces the opening message. Without it, a second tap that showed the same message
  // again could not be told from one that did nothing.
  SnackBar::show(&window, QStringLiteral("marker"));
  tap(QStringLiteral("settings-website"));
  EXPECT_EQ(snack(), QStringLiteral("marker"));
  EXPECT_EQ(opened.size(), 1);
  // Set while the launch waits and read only after the gate opens, so this same launch ends as
  // refused and the failure message must follow.
  openerAnswers = false;
  gate.setValue();
  advance(10ms);
  EXPECT_FALSE(page->openingSite());
  EXPECT_EQ(snack(), L()->setOpenWebsiteFailed());
  EXPECT_EQ(opened, QStringList{QStringLiteral("https://site.example")});
}

TEST_F(Settings, LogOutRunsTheFlowWithThePageAndTheController) {
  makePage();
  QPointer<QWidget> seenContext;
  VpnController *seenController = nullptr;
  // This flow does not wait for anything, so it runs to its end inside the tap and loggedOut is 1
  // without time moving on. It is handed the page itself as context, through a QPointer that turns
  // null if the page is deleted during a longer flow.
  SettingsPage::setLogoutFlow(
      [&](QPointer<QWidget> context, std::function<void()> onLoggedOut, VpnController *controller) -> QCoro::Task<> {
        seenContext = context;
        seenController = controller;
        onLoggedOut();
        co_return;
      });
  tap(QStringLiteral("settings-logout"));
  EXPECT_EQ(seenContext.data(), page);
  EXPECT_EQ(seenController, ctl);
  EXPECT_EQ(loggedOut, 1);
}

TEST_F(Settings, GoingAwayWithAPickerOpenTouchesNothing) {
  makePage();
  tap(QStringLiteral("settings-language"));
  ASSERT_NE(topRoute(), nullptr);
  // The picker lies in the window's overlay and outlives the page. The click below therefore
  // reaches a choice whose page is gone, and must neither store a language nor switch to it.
  delete page;
  // Cleared so that the fixture's destructor does not delete the page again.
  page = nullptr;
  drainEvents();
  click(inDialog<QWidget>(QStringLiteral("choice-de")));
  advance(1s);
  EXPECT_EQ(localeNotifier().value(), std::nullopt);
  EXPECT_FALSE(prefs->data.contains(QStringLiteral("pref_locale")));
}

TEST_F(Settings, Pictures) {
  config.crispId = QStringLiteral("crisp-1");
  config.websiteUrls = {QStringLiteral("https://site.example")};
  // Only the controller is needed here: shootIn() builds a new view for each palette and deletes
  // it after the picture, so page stays null.
  controller();
  for (const QString &lang : {QStringLiteral("zh"), QStringLiteral("ru"), QStringLiteral("ja")}) {
    for (const auto &[suffix, size] :
         {std::pair{QStringLiteral("narrow"), QSize(390, 1240)}, std::pair{QStringLiteral("wide"), QSize(900, 1180)}}) {
      // The copy of size is spelled out because a lambda could not capture a structured binding by
      // name before C++20. A width of 390 gives the narrow form and 900 the wide one.
      shootIn(lang, QStringLiteral("settings-") + suffix, [&, size = size] {
        auto *p = new SettingsPage(config, {}, ctl);
        p->resize(size);
        return p;
      });
    }
  }
  shootIn(QStringLiteral("zh"), QStringLiteral("language-picker"), [&] {
    // Within this lambda the name hides the fixture's fake host. The widget is the page's parent
    // and is what the lambda returns, so the picture takes in the picker lying over the page, and
    // deleting it deletes the page too.
    auto *host = new QWidget;
    host->resize(420, 760);
    auto *p = new SettingsPage(config, {}, ctl, host);
    p->resize(host->size());
    host->show();
    // Started without waiting for its result, since the picker finishes only on a choice; the
    // picture is taken while it is still open.
    spawn(p->pickLanguage());
    return host;
  });
  shootIn(QStringLiteral("ru"), QStringLiteral("appearance-picker"), [&] {
    auto *host = new QWidget;
    host->resize(420, 600);
    auto *p = new SettingsPage(config, {}, ctl, host);
    p->resize(host->size());
    host->show();
    spawn(p->pickAppearance());
    return host;
  });
}

}  // namespace
}  // namespace quillon
