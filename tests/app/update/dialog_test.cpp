// The update dialogs: what each phase of the flow shows, which buttons it has
// and whether the user may close it, forced or not; what the buttons do; and
// pictures of every phase.

#include "flow_fixture.h"
#include "kit_fixture.h"
#include "l10n/loc.h"
#include "store_fixture.h"
#include "ui/glass_dialog.h"
#include "ui/navigator.h"
#include "ui/progress.h"
#include "ui/text.h"
#include "update/update_dialog.h"
#include "update/update_platform.h"
#include "update_check.h"

#include <QApplication>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Public: the phase table's steps drive it from outside.
class UpdateDialogTest : public KitTest {
 public:
  using KitTest::advance;

  // English is set because some tests compare literal text such as "Downloading 0%". The opener
  // records addresses so that no browser starts, and fresh() comes last because it works on the
  // window.
  UpdateDialogTest() {
    area = u"update"_s;
    Store::resetForTesting();
    Store::setBackend(prefs);
    setL(lookupAppLoc(AppLocale::parse(u"en"_s)));
    setUpdateUrlOpenerForTesting([this](const QUrl &url) { opened.append(url.toString()); });
    window.resize(520, 600);
    window.show();
    fresh();
  }
  // Members are destroyed after this body, the flow before the window. The dialogs are therefore
  // removed here, while the flow they show still exists, and the globals that point into this
  // fixture are cleared.
  ~UpdateDialogTest() override {
    if (OverlayNavigator *nav = OverlayNavigator::find(&window))
      for (OverlayRoute *r : nav->routes()) nav->remove(r);
    drainEvents();
    setInAppUpdateForTesting(nullptr);
    setUpdateUrlOpenerForTesting(nullptr);
    setL(nullptr);
    Store::setBackend(nullptr);
  }

  // A new flow over new fakes, as at a new start.
  void fresh() {
    // The old dialogs go, and their pending events run, before the flow and fakes under them are
    // replaced. The navigator may be null, as no dialog may have been opened yet.
    if (OverlayNavigator *nav = OverlayNavigator::find(&window))
      for (OverlayRoute *r : nav->routes()) nav->remove(r);
    drainEvents();
    parts = std::make_unique<FakeUpdateParts>();
    // Built from the options of the new fakes, so the fakes have to be made first.
    flow = std::make_unique<InAppUpdate>(parts->options());
    setInAppUpdateForTesting(flow.get());
    // Set after the old dialogs are gone, as one that ends during the removal would set it to
    // true. The opened addresses and the stored preferences are not reset here and carry over.
    closed = false;
  }
  void open(bool forced, const QString &note = {}, BrandConfig brand = updateBrand()) {
    // Spawned, because the task lasts as long as the dialog and waiting for it here would block
    // the test. The spaces around the address check that it is trimmed before use.
    spawn(openAndNote(showInAppUpdateDialog(
        &window, brand, u" https://panel.example/download "_s, forced, [] { return false; }, note, u"2.0"_s)));
    drainEvents();
  }
  QCoro::Task<> openAndNote(QCoro::Task<> dialog) {
    co_await dialog;
    // Reached only when the dialog's own task ends, so closed means that the caller of the dialog
    // got control back, not just that something was hidden.
    closed = true;
  }
  OverlayRoute *route() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    return nav ? nav->top() : nullptr;
  }
  // Null when no route is open or its content is not a GlassDialog; the helpers below pass that on
  // as an empty list or a null pointer.
  GlassDialog *dialog() { return route() ? qobject_cast<GlassDialog *>(route()->content()) : nullptr; }
  // The buttons' names in order, the primary one marked with "*".
  QStringList buttons() {
    // A phase change may still be queued, and reading before it is handled would return the
    // buttons of the previous phase.
    drainEvents();
    QStringList out;
    if (!dialog()) return out;
    for (auto *a : dialog()->findChildren<GlassDialogAction *>())
      out.append(a->objectName() + (a->flags().primary ? u"*"_s : u""_s));
    return out;
  }
  GlassDialogAction *button(const QString &name) {
    drainEvents();
    return dialog() ? dialog()->findChild<GlassDialogAction *>(name) : nullptr;
  }
  void press(const QString &name) {
    GlassDialogAction *b = button(name);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // without the click.
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    drainEvents();
  }
  // Looked up on each call and not kept, since a phase change can replace the widgets. The same
  // holds for bar(), where null is also the expected result in phases without a progress bar.
  TextView *phaseText() { return dialog() ? dialog()->findChild<TextView *>(u"updatePhaseText"_s) : nullptr; }
  LinearProgress *bar() { return dialog() ? dialog()->findChild<LinearProgress *>(u"updateProgress"_s) : nullptr; }

  void start() {
    press(u"updateNow"_s);
    drainEvents();
  }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  // Declared before the fakes and the flow, so it is destroyed after them; the flow, declared last
  // of the three, goes before the fakes it was built on.
  QWidget window;
  std::unique_ptr<FakeUpdateParts> parts;
  std::unique_ptr<InAppUpdate> flow;
  QStringList opened;
  bool closed = false;
};

// One row describes both variants of a phase: the test runs it unforced and forced and derives the
// forced expectations from the marks in buttons.
struct PhaseCase {
  const char *name;
  std::function<void(UpdateDialogTest &)> drive;
  // A function, so the text is looked up when it is compared, in the language set at that moment.
  std::function<QString()> text;
  // A trailing "*" marks the primary button, in the form that buttons() returns.
  QStringList buttons;  // unforced; "-" marks those a forced dialog leaves out
  bool closable;        // unforced
  bool bar;
};

// For the idle row, {"-updateSkip", "-updateLater", "updateNow*"} becomes {"updateNow*"}: a forced
// dialog loses each way to put the update off.
QStringList forcedButtons(const QStringList &all) {
  QStringList out;
  for (const QString &b : all)
    if (!b.startsWith(u'-')) out.append(b);
  return out;
}
// Keeps the whole list and only strips the mark, so "-updateLater" becomes "updateLater".
QStringList unforcedButtons(const QStringList &all) {
  QStringList out;
  for (const QString &b : all) out.append(b.startsWith(u'-') ? b.mid(1) : b);
  return out;
}

void failDownloadWith(UpdateDialogTest &, FakeUpdateParts &p, UpdateDownloadFailure kind) {
  p.failDownload(kind);
  // Lets the flow handle the failure and the dialog follow before the caller goes on.
  drainEvents();
}

// The installer's reasons differ in what they offer: signatureMismatch, packageMismatch and
// notNewer leave only the website, while invalidPackage shows the same text but can be retried. A
// new reason needs a row here for its text and its buttons.
TEST_F(UpdateDialogTest, EachPhaseShowsItsTextButtonsAndClosingRule) {
  const auto installFails = [](const char *kind) {
    return [kind](UpdateDialogTest &t) {
      t.start();
      t.parts->finishDownload();
      // The flow asks for the install only after it has handled the finished download; without
      // this, installs would have no last entry to answer.
      drainEvents();
      t.parts->installs.last()->answer.setValue(InstallFailed{QString::fromUtf8(kind), u"d"_s});
      drainEvents();
    };
  };
  const QList<PhaseCase> cases = {
      {"idle",
       [](UpdateDialogTest &) {},
       [] { return L()->meUpdateHowToMac(); },
       {u"-updateSkip"_s, u"-updateLater"_s, u"updateNow*"_s},
       true,
       false},
      {"preparing",
       [](UpdateDialogTest &t) {
         // Has to be set before the start: the flow then waits for its target and stays in the
         // preparing phase until the gate is opened.
         t.parts->holdTarget = true;
         t.start();
       },
       [] { return L()->meUpdatePreparing(); },
       {},
       false,
       true},
      {"downloading",
       [](UpdateDialogTest &t) { t.start(); },
       [] { return u"Downloading 0%"_s; },
       {u"updateCancel"_s},
       false,
       true},
      {"installing",
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
       },
       [] { return L()->meUpdateInstalling(); },
       {},
       false,
       true},
      {"installing, stalled",
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
         drainEvents();
         // The install has not answered, and after 120 seconds on the test's clock the dialog
         // treats it as stalled. The text and the bar stay, but the website button appears and an
         // unforced dialog may be closed.
         t.advance(120s);
       },
       [] { return L()->meUpdateInstalling(); },
       {u"-updateClose"_s, u"updateSite"_s},
       true,
       true},
      {"handed off",
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
         drainEvents();
         // From here the dialog offers no button and cannot be closed, even unforced.
         t.parts->installs.last()->answer.setValue(InstallHandedOff{});
       },
       [] { return L()->meUpdateHandedOff(); },
       {},
       false,
       false},
      {"failed: not found",
       [](UpdateDialogTest &t) {
         t.start();
         failDownloadWith(t, *t.parts, UpdateDownloadFailure::notFound);
       },
       [] { return L()->meUpdateFailNotFound(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
      {"failed: corrupt",
       [](UpdateDialogTest &t) {
         t.start();
         failDownloadWith(t, *t.parts, UpdateDownloadFailure::corrupt);
       },
       [] { return L()->meUpdateFailCorrupt(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
      {"failed: disk full",
       [](UpdateDialogTest &t) {
         t.start();
         failDownloadWith(t, *t.parts, UpdateDownloadFailure::diskFull);
       },
       [] { return L()->meUpdateFailDiskFull(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
      {"failed: network",
       [](UpdateDialogTest &t) {
         t.start();
         failDownloadWith(t, *t.parts, UpdateDownloadFailure::network);
       },
       [] { return L()->meUpdateFailNetwork(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
      {"failed: unsupported",
       [](UpdateDialogTest &t) {
         // Replaced before the start, because the flow asks for the target as it begins. It then
         // fails without a download, so there is none to answer here.
         t.parts->target = UpdateTarget::unsupportedTarget();
         t.start();
       },
       [] { return L()->meUpdateFailUnsupported(); },
       {u"-updateLater"_s, u"updateSite*"_s},
       true,
       false},
      {"failed: signatureMismatch",
       installFails("signatureMismatch"),
       [] { return L()->meUpdateFailPackage(); },
       {u"-updateLater"_s, u"updateSite*"_s},
       true,
       false},
      {"failed: packageMismatch",
       installFails("packageMismatch"),
       [] { return L()->meUpdateFailPackage(); },
       {u"-updateLater"_s, u"updateSite*"_s},
       true,
       false},
      {"failed: notNewer",
       installFails("notNewer"),
       [] { return L()->meUpdateFailPackage(); },
       {u"-updateLater"_s, u"updateSite*"_s},
       true,
       false},
      {"failed: invalidPackage",
       installFails("invalidPackage"),
       [] { return L()->meUpdateFailPackage(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
      {"failed: launchFailed",
       installFails("launchFailed"),
       [] { return L()->meUpdateFailInstall(); },
       {u"-updateLater"_s, u"updateSite"_s, u"updateRetry*"_s},
       true,
       false},
  };
  for (bool forced : {false, true}) {
    for (const PhaseCase &c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (forced ? ", forced" : ""));
      // The phase lives in the flow and not in the dialog, so a reused flow would open the next
      // row in the phase of the last one.
      fresh();
      open(forced);
      ASSERT_NE(dialog(), nullptr);
      c.drive(*this);
      drainEvents();
      ASSERT_NE(phaseText(), nullptr);
      EXPECT_EQ(phaseText()->text(), c.text());
      EXPECT_EQ(buttons(), forced ? forcedButtons(c.buttons) : unforcedButtons(c.buttons));
      // Forced wins in every phase: a stalled install can be closed when unforced, but not when
      // forced.
      EXPECT_EQ(route()->isDismissible(), c.closable && !forced);
      EXPECT_EQ(bar() != nullptr, c.bar);
      EXPECT_EQ(dialog()->findChild<TextView *>(u"updateForcedBody"_s) != nullptr, forced);
      // Ends the wait of the preparing row before fresh() replaces the fakes that own the gate.
      if (parts->holdTarget) parts->targetGate.setValue();
    }
  }
}

// 1500 of 4000 is 37.5 percent: the text rounds down to 37 while the bar keeps the exact 0.375, so
// the bar is not fed from the displayed number.
TEST_F(UpdateDialogTest, ProgressShowsTheRoundedDownPercentage) {
  open(false);
  start();
  ASSERT_NE(bar(), nullptr);
  EXPECT_EQ(phaseText()->text(), u"Downloading 0%"_s);
  // Before the first progress report the bar has no value, although the text already says 0%.
  EXPECT_EQ(bar()->value(), std::nullopt);
  parts->downloads.last()->progress(1500, 4000);
  drainEvents();
  EXPECT_EQ(phaseText()->text(), u"Downloading 37%"_s);
  EXPECT_DOUBLE_EQ(*bar()->value(), 0.375);
  parts->downloads.last()->progress(4000, 4000);
  drainEvents();
  EXPECT_EQ(phaseText()->text(), u"Downloading 100%"_s);

  // Cancel ends in idle, with the offer's buttons back.
  press(u"updateCancel"_s);
  EXPECT_TRUE(parts->downloads.last()->token->isCancelled());
  // Pressing cancel only marks the token. The download still has to end with cancelled, and that
  // answer is what brings the flow back to idle.
  parts->failDownload(UpdateDownloadFailure::cancelled);
  EXPECT_EQ(buttons(), (QStringList{u"updateSkip"_s, u"updateLater"_s, u"updateNow*"_s}));
  EXPECT_TRUE(route()->isDismissible());
}

TEST_F(UpdateDialogTest, UpdateNowStartsTheFlowWithTheBrandsPrompt) {
  open(false);
  start();
  ASSERT_EQ(parts->texts.size(), 1);
  // The prompt carries the brand's name, so it has to be built from the brand passed to the
  // dialog.
  EXPECT_EQ(parts->texts.first().adminPrompt,
            u"\"Quillon\" needs your password to replace the old version in the Applications folder."_s);
  ASSERT_EQ(parts->downloads.size(), 1);
  // The address names the offered version and the platform, so it is a direct download and not the
  // page that the website button opens.
  EXPECT_EQ(parts->downloads.first()->panelUrls, QStringList{u"https://panel.example/d/app/v/2.0/macos"_s});

  // Retry after a failure starts again.
  parts->failDownload(UpdateDownloadFailure::network);
  press(u"updateRetry"_s);
  // A retry makes a new download request and does not revive the failed one, which is why the list
  // grows to two.
  EXPECT_EQ(parts->downloads.size(), 2);
  EXPECT_EQ(flow->state().phase, UpdatePhase::downloading);
}

// The ways out differ in what they leave behind: skip stores the version, later resets a failed
// flow, close keeps a running install, and the website button does not close the dialog at all.
// Each part starts from a fresh flow.
TEST_F(UpdateDialogTest, SkipLaterCloseAndWebsite) {
  // Skip stores the version, then closes; the flow is back at idle.
  open(false);
  press(u"updateSkip"_s);
  EXPECT_TRUE(closed);
  // This stored value is what the update check reads to keep an unforced version from being
  // offered again.
  EXPECT_EQ(run(Store::getIgnoredVersion()), u"2.0"_s);

  // Later closes a failed update and resets the flow.
  fresh();
  open(false);
  start();
  parts->failDownload(UpdateDownloadFailure::notFound);
  press(u"updateSite"_s);
  EXPECT_EQ(opened, QStringList{u"https://panel.example/download"_s});
  EXPECT_FALSE(closed);
  press(u"updateLater"_s);
  EXPECT_TRUE(closed);
  // Without the reset, the next dialog would open on this old failure instead of the offer.
  EXPECT_EQ(flow->state().phase, UpdatePhase::idle);

  // Close on a stalled install leaves the install running.
  fresh();
  open(false);
  start();
  parts->finishDownload();
  drainEvents();
  // The close button exists only once the install counts as stalled, so the clock has to move
  // first.
  advance(120s);
  press(u"updateClose"_s);
  EXPECT_TRUE(closed);
  // Unlike later, close must not reset the flow: the installer is still at work and its answer has
  // yet to come.
  EXPECT_EQ(flow->state().phase, UpdatePhase::installing);

  // Escape closes an idle offer, never a forced one.
  fresh();
  open(false);
  // The key goes to the focused widget, as real input would. Nothing may have the focus in a test
  // run, and then the window gets it.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
  drainEvents();
  EXPECT_TRUE(closed);
  fresh();
  open(true);
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Escape);
  drainEvents();
  EXPECT_FALSE(closed);
}

TEST_F(UpdateDialogTest, ADialogOpenedAfterAFailedSwapStartsWithItsFailure) {
  // Set after the flow was made and before the dialog opens, so the failure has to be picked up on
  // opening. No download or install runs in this test, yet the dialog starts with the retry
  // buttons instead of the offer.
  parts->lastFailure = InstallFailed{u"launchFailed"_s, u"目标版本 2.0，退出码 23"_s};
  open(false);
  ASSERT_NE(phaseText(), nullptr);
  EXPECT_EQ(phaseText()->text(), L()->meUpdateFailInstall());
  EXPECT_EQ(buttons(), (QStringList{u"updateLater"_s, u"updateSite"_s, u"updateRetry*"_s}));
}

TEST(UpdateUrlTest, OnlyWebAddressesReachTheBrowser) {
  QStringList opened;
  setUpdateUrlOpenerForTesting([&opened](const QUrl &url) { opened.append(url.toString()); });
  for (const char *text : {"https://a.example/x?y=1", " http://a.example ", "file:///etc/passwd", "javascript:alert(1)",
                           "quillon://update", "smb://a.example/share", "https://", "", "::"})
    openUpdateUrl(QString::fromUtf8(text));
  // The opener holds a reference to the local list, so it must be gone before the test returns.
  setUpdateUrlOpenerForTesting(nullptr);
  EXPECT_EQ(opened, (QStringList{u"https://a.example/x?y=1"_s, u"http://a.example"_s}));
}

// ---------------------------------------------------------------- the plain dialog

TEST_F(UpdateDialogTest, ThePlainDialogSendsTheUserToTheDownloadPage) {
  spawn(openAndNote(showPlainUpdateDialog(&window, u"2.0"_s, u"https://panel.example/download"_s, {}, false)));
  drainEvents();
  EXPECT_EQ(buttons(), (QStringList{u"updateSkip"_s, u"updateLater"_s, u"updateDownloadNow*"_s}));
  EXPECT_TRUE(route()->isDismissible());
  press(u"updateDownloadNow"_s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(opened, QStringList{u"https://panel.example/download"_s});

  // Reset by hand and without fresh(), so opened keeps its one address and the size check below
  // shows that the file address added nothing.
  closed = false;
  spawn(openAndNote(showPlainUpdateDialog(&window, u"2.0"_s, u"file:///Applications"_s, {}, true)));
  drainEvents();
  EXPECT_EQ(buttons(), QStringList{u"updateDownloadNow*"_s});
  EXPECT_FALSE(route()->isDismissible());
  press(u"updateDownloadNow"_s);
  EXPECT_FALSE(closed);
  EXPECT_EQ(opened.size(), 1);  // not a web address

  fresh();
  spawn(openAndNote(showPlainUpdateDialog(&window, u"2.1"_s, u"https://panel.example/download"_s, {}, false)));
  drainEvents();
  press(u"updateSkip"_s);
  EXPECT_TRUE(closed);
  // The stored version is the one given to this dialog, 2.1, and not the 2.0 used elsewhere in the
  // test.
  EXPECT_EQ(run(Store::getIgnoredVersion()), u"2.1"_s);
}

// Sixty lines are far more than 220 pixels can hold, so the box has to scroll; a maximum above
// zero proves that it has somewhere to scroll to.
TEST_F(UpdateDialogTest, ALongReleaseNoteScrollsInsideItsBox) {
  QStringList lines;
  for (int i = 1; i <= 60; ++i) lines << u"· 第 %1 条改动 / change %1"_s.arg(i);
  spawn(openAndNote(showPlainUpdateDialog(&window, u"2.0"_s, u"https://panel.example"_s, lines.join(u'\n'), false)));
  drainEvents();
  // Lets the entrance finish, so that the sizes are read from a settled layout.
  advance(300ms);
  auto *box = dialog()->findChild<QScrollArea *>(u"updateNoteBox"_s);
  ASSERT_NE(box, nullptr);
  EXPECT_LE(box->height(), 220);
  EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
  EXPECT_FALSE(buttons().isEmpty());  // the buttons stay in the dialog
}

// ---------------------------------------------------------------- pictures

TEST_F(UpdateDialogTest, Pictures) {
  const QString note = u"· 连接更稳：断线后自动重连更快\n· Faster node switching\n· Исправлены ошибки"_s;
  struct Shot {
    const char *name;
    bool forced;
    bool withNote;
    std::function<void(UpdateDialogTest &)> drive;
  };
  const QList<Shot> shots = {
      {"idle", false, true, [](UpdateDialogTest &) {}},
      {"idle-forced", true, false, [](UpdateDialogTest &) {}},
      {"preparing", false, false,
       [](UpdateDialogTest &t) {
         t.parts->holdTarget = true;
         t.start();
       }},
      {"downloading", false, true,
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->downloads.last()->progress(1500, 4000);
       }},
      {"installing-stalled", false, false,
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
         drainEvents();
         t.advance(120s);
       }},
      {"handed-off", false, false,
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
         drainEvents();
         t.parts->installs.last()->answer.setValue(InstallHandedOff{});
       }},
      {"failed-retry", false, false,
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->failDownload(UpdateDownloadFailure::diskFull);
       }},
      {"failed-package-forced", true, false,
       [](UpdateDialogTest &t) {
         t.start();
         t.parts->finishDownload();
         drainEvents();
         t.parts->installs.last()->answer.setValue(InstallFailed{u"signatureMismatch"_s, {}});
       }},
  };
  const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + u"/update"_s;
  // QImage::save does not create missing folders and would just return false.
  QDir().mkpath(dir);
  const auto save = [&](const QString &name, const QString &lang) {
    for (const AppPalette *p : allPalettes()) {
      // The palette changes while the dialog is open, so the same dialog is repainted for each
      // picture instead of being built again. The events must run first, or the picture could
      // still show the previous colours.
      paletteNotifier().setValue(*p);
      drainEvents();
      const QImage img = picture(&window);
      EXPECT_TRUE(img.save(dir + u'/' + name + u'-' + p->id + u'-' + lang + u".png"_s)) << name.toStdString();
    }
  };
  for (const char *lang : {"zh", "ru", "en"}) {
    // Set before the dialogs are opened, so that they are built with their texts in this language.
    setL(lookupAppLoc(AppLocale::parse(QString::fromUtf8(lang))));
    for (const Shot &s : shots) {
      fresh();
      open(s.forced, s.withNote ? note : QString());
      s.drive(*this);
      drainEvents();
      advance(300ms);  // the route's entrance
      // The dialog is as tall as its content: nothing scrolls.
      for (auto *area : dialog()->findChildren<QScrollArea *>())
        EXPECT_FALSE(area->verticalScrollBar()->isVisible()) << s.name << " " << lang;
      save(QString::fromUtf8(s.name), QString::fromUtf8(lang));
      // Only the preparing shot holds the gate; it is opened before the next fresh() drops these
      // fakes.
      if (parts->holdTarget) parts->targetGate.setValue();
    }
    fresh();
    // Spawned without openAndNote, since nothing here looks at closed; the next fresh() removes
    // the dialog.
    spawn(showPlainUpdateDialog(&window, u"2.0"_s, u"https://panel.example"_s, note, false));
    drainEvents();
    advance(300ms);
    save(u"plain"_s, QString::fromUtf8(lang));
    fresh();
    spawn(showPlainUpdateDialog(&window, u"2.0"_s, u"https://panel.example"_s, {}, true));
    drainEvents();
    advance(300ms);
    save(u"plain-forced"_s, QString::fromUtf8(lang));
  }
}

}  // namespace
