// The stored appearance, picks during the start-up read, the desktop's light
// and dark, and a palette change that repaints without rebuilding.
#include "kit_fixture.h"

#include "diag_log.h"
#include "gated_prefs.h"
#include "l10n/loc.h"
#include "store.h"
#include "ui/glass.h"
#include "ui/text.h"

#include <QPointer>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::GatedPrefs;
using testkit::KitTest;

// These tests run loading, picking and following the desktop against a store held in memory, then
// compare the palette in force with the stored texts. The fixture makes its own GatedPrefs the
// Store's backend, so a test can fill it beforehand, hold its start-up read or make it fail, and
// count what was written. Tests use run() where a task can finish by itself, and spawn() with
// drainEvents() where it has to wait behind the held read. Palettes are compared by address, so
// the result must be the shared palette object itself.
class AppearanceTest : public KitTest {
 protected:
  // Store and DiagLog hold static state, so both are reset before a test uses them. prefs already
  // exists here, because member initializers run before the constructor's body.
  AppearanceTest() {
    Store::resetForTesting();
    Store::setBackend(prefs);
    DiagLog::resetForTesting();
    DiagLog::setConsole([](const QString &) {});
  }
  // The backend is taken away while prefs is still a live member, so the next test does not start
  // with this test's preferences.
  ~AppearanceTest() override {
    Store::setBackend(nullptr);
    Store::resetForTesting();
    DiagLog::resetForTesting();
  }

  // Puts the texts straight into the backend's data, past the Store, so this setup does not show
  // up in paletteWrites().
  void stored(const QString &choice, const QString &light) {
    prefs->data.insert(QStringLiteral("pref_palette"), choice);
    prefs->data.insert(QStringLiteral("pref_palette_light"), light);
  }
  QString storedChoice() const { return prefs->data.value(QStringLiteral("pref_palette")).toString(); }
  QString storedLight() const { return prefs->data.value(QStringLiteral("pref_palette_light")).toString(); }
  // Counts whole entries equal to this text, so a write of pref_palette_light is not counted as a
  // palette write.
  int paletteWrites() const { return static_cast<int>(prefs->writes.count(QStringLiteral("set pref_palette"))); }
  // The text may stand anywhere in a line, so whatever the log puts before it does not matter.
  bool logged(const QString &start) const {
    for (const QString &line : DiagLog::lines())
      if (line.contains(start)) return true;
    return false;
  }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
};

TEST(AppearanceFromStoreTest, StoredTextsBecomeAChoice) {
  struct Case {
    const char *choice;
    const char *light;
    bool follows;
    const AppPalette *palette;
    const AppPalette *lightPalette;
  };
  // Empty and "system" both follow the desktop, and then the palette is the light one. An unknown
  // choice such as "sepia" becomes a fixed kraft but leaves a stored light "cream" alone. Night is
  // not accepted as a light palette and gives kraft there. A picked light palette with no stored
  // light, as in the cream row, becomes the light palette too.
  const Case cases[] = {
      {"", "", true, &kraftPalette(), &kraftPalette()},
      {"night", "night", false, &nightPalette(), &kraftPalette()},
      {"  cream  ", "", false, &creamPalette(), &creamPalette()},
      {"Kraft", "", false, &kraftPalette(), &kraftPalette()},
      {"sepia", "cream", false, &kraftPalette(), &creamPalette()},
      {"", "cream", true, &creamPalette(), &creamPalette()},
      {"system", " cream ", true, &creamPalette(), &creamPalette()},
      {"system", "night", true, &kraftPalette(), &kraftPalette()},
      {"night", "cream", false, &nightPalette(), &creamPalette()},
  };
  for (const Case &c : cases) {
    const AppearanceChoice got = appearanceFromStore(QString::fromUtf8(c.choice), QString::fromUtf8(c.light));
    // The rows share the same three checks, so the joined texts tell which row failed, for example
    // "sepia|cream".
    const std::string what = std::string(c.choice) + "|" + c.light;
    EXPECT_EQ(got.followsSystem, c.follows) << what;
    EXPECT_EQ(got.palette, c.palette) << what;
    EXPECT_EQ(got.light, c.lightPalette) << what;
  }
}

TEST_F(AppearanceTest, WithoutPreferencesTheAppFollowsTheDesktop) {
  run(loadPalette());
  EXPECT_TRUE(appearanceFollowsSystem());
  EXPECT_EQ(&kPalette(), &kraftPalette());
  // The palette is checked right after setDark, with no drainEvents in between: the switch has to
  // happen within the call.
  desktop.setDark(true);
  EXPECT_EQ(&kPalette(), &nightPalette());
  desktop.setDark(false);
  EXPECT_EQ(&kPalette(), &kraftPalette());
  EXPECT_EQ(appearanceLabel(), L()->setAppearanceSystem());
  EXPECT_EQ(paletteWrites(), 0);  // loading writes nothing

  // A dark desktop at start shows night before the preferences answer.
  resetAppearanceForTesting();
  desktop.setDark(true);
  // Holding the read keeps loadPalette waiting, so the night palette checked below can come only
  // from the desktop's state.
  prefs->holdNextReady = 1;
  spawn(loadPalette());
  EXPECT_EQ(&kPalette(), &nightPalette());
  // Lets the spawned load finish while the fixture and its backend are still alive.
  prefs->releaseReady();
  drainEvents();
}

TEST_F(AppearanceTest, StoredNightKeepsKraftAsTheLightPalette) {
  stored(QStringLiteral("night"), QStringLiteral("night"));
  run(loadPalette());
  EXPECT_EQ(&kPalette(), &nightPalette());
  EXPECT_FALSE(appearanceFollowsSystem());
  EXPECT_EQ(appearanceChoice().light, &kraftPalette());
  EXPECT_EQ(appearanceLabel(), L()->setAppearanceNight());
  // Not following: the desktop turning dark and light changes nothing.
  desktop.setDark(true);
  // The desktop ends up light again, which is why following it further down gives kraft and not
  // night.
  desktop.setDark(false);
  EXPECT_EQ(&kPalette(), &nightPalette());

  // Both keys are written. The stored light "night" was not usable as a light palette, so the
  // store now gets "kraft", the value really in use.
  run(applyFollowSystem());
  EXPECT_EQ(&kPalette(), &kraftPalette());
  EXPECT_EQ(storedChoice(), u"system");
  EXPECT_EQ(storedLight(), u"kraft");
}

// Night says nothing about the light palette, so the two sources are merged: the choice comes from
// the pick and the light palette from the store.
TEST_F(AppearanceTest, NightPickedDuringTheStartUpReadKeepsTheStoredLightPalette) {
  stored(QStringLiteral("system"), QStringLiteral("cream"));
  prefs->holdNextReady = 1;
  spawn(loadPalette());
  // Makes sure the load really is waiting; otherwise the rest would only test a pick made after
  // loading.
  ASSERT_EQ(prefs->heldReadies(), 1);
  QList<QString> shown;
  // Context object of the connection. It is declared after shown and so destroyed before it, which
  // ends the connection while the list still exists.
  QObject listening;
  QObject::connect(&paletteNotifier(), &PaletteNotifier::changed, &listening,
                   [&shown](const AppPalette &p) { shown.append(p.id); });

  // Spawned and not run, because this task cannot finish until the gate opens further down.
  spawn(applyPalette(nightPalette()));
  drainEvents();
  EXPECT_EQ(&kPalette(), &nightPalette());
  EXPECT_EQ(paletteWrites(), 0);  // the pick's write waits for the read

  prefs->releaseReady();
  drainEvents();
  EXPECT_EQ(&kPalette(), &nightPalette());
  EXPECT_EQ(appearanceChoice().light, &creamPalette());
  EXPECT_EQ(storedChoice(), u"night");
  EXPECT_EQ(storedLight(), u"cream");
  EXPECT_EQ(paletteWrites(), 1);
  EXPECT_EQ(shown, QList<QString>{QStringLiteral("night")});  // nothing else flashed
}

// Cream is itself a light palette, so unlike a night pick it replaces both stored values, and the
// stored night and kraft are gone after the single write.
TEST_F(AppearanceTest, LightPickDuringTheStartUpReadWinsOverTheStoredValues) {
  stored(QStringLiteral("night"), QStringLiteral("kraft"));
  prefs->holdNextReady = 1;
  spawn(loadPalette());
  spawn(applyPalette(creamPalette()));
  drainEvents();
  EXPECT_EQ(paletteWrites(), 0);
  prefs->releaseReady();
  drainEvents();
  EXPECT_EQ(&kPalette(), &creamPalette());
  EXPECT_EQ(storedChoice(), u"cream");
  EXPECT_EQ(storedLight(), u"cream");
  EXPECT_EQ(paletteWrites(), 1);
  EXPECT_EQ(appearanceLabel(), L()->setAppearanceCloud());
}

TEST_F(AppearanceTest, ShowingThePaletteInForceNeitherNotifiesNorRepaints) {
  run(loadPalette());
  // Made after loading, so a signal from the start-up read is not counted.
  QSignalSpy spy(&paletteNotifier(), &PaletteNotifier::changed);
  QWidget window;
  window.show();
  // A baseline: the checks compare against it, so repaints before this point do not matter.
  const int repaints = repaintEverythingCount();
  run(applyPalette(kraftPalette()));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(repaintEverythingCount(), repaints);
  run(applyPalette(creamPalette()));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(repaintEverythingCount(), repaints + 1);
}

TEST_F(AppearanceTest, FailuresAreLoggedAndTheAppGoesOn) {
  prefs->failReads = true;
  // Values that differ from the defaults, so following with kraft proves that nothing of them was
  // used.
  stored(QStringLiteral("night"), QStringLiteral("cream"));
  run(loadPalette());
  EXPECT_TRUE(logged(QStringLiteral("读配色失败,按跟随系统: ")));
  EXPECT_TRUE(appearanceFollowsSystem());
  EXPECT_EQ(&kPalette(), &kraftPalette());

  prefs->failReads = false;
  prefs->failWrites = true;
  // The order matters to the user: the palette changes even though storing it fails, and the
  // failure is only logged.
  run(applyPalette(nightPalette()));
  EXPECT_TRUE(logged(QStringLiteral("存外观失败(这次照样生效,下次启动回到默认): ")));
  EXPECT_EQ(&kPalette(), &nightPalette());  // in force for this run
}

// A view painted before and after a palette change: the same widget, repainted
// with the new colours (no rebuild, no colour kept from before).
TEST_F(AppearanceTest, PaletteChangeRepaintsTheSameWidgetsWithTheNewColours) {
  run(loadPalette());
  AuroraBackground stage;
  stage.resize(240, 120);
  auto *panel = new GlassPanel();
  // Large and heavy, so the strokes have fully covered pixels. The search below wants the exact
  // ink colour, which a blended edge pixel does not have.
  auto *text = new TextView(QStringLiteral("纸"), TextStyle{40, 900});
  panel->setPadding(QMargins(20, 20, 20, 20));
  panel->setChild(text);
  auto *holder = new QWidget();
  holder->setContentsMargins(20, 20, 20, 20);
  auto *l = new QVBoxLayout(holder);
  l->setContentsMargins(20, 20, 20, 20);
  l->addWidget(panel);
  stage.addLayer(holder);
  stage.show();
  drainEvents();
  // Turns null if the panel is deleted. It is asserted before panel is used again, so a rebuild
  // fails the test and does not read a dead pointer.
  QPointer<GlassPanel> same(panel);

  const QImage before = picture(&stage);
  // (5, 5) lies in the holder's margin, where there is only background. The panel's (6, 8) lies
  // within its 20 px padding, so there is fill but no text.
  EXPECT_EQ(at(before, QPointF(5, 5)).rgba(), kraftPalette().bgDeep);
  EXPECT_EQ(at(before, panel->mapTo(&stage, QPointF(6, 8))).rgba(), kraftPalette().glassFill);

  run(applyPalette(nightPalette()));
  drainEvents();
  const QImage after = picture(&stage);
  ASSERT_TRUE(same);
  EXPECT_EQ(at(after, QPointF(5, 5)).rgba(), nightPalette().bgDeep);
  EXPECT_EQ(at(after, panel->mapTo(&stage, QPointF(6, 8))).rgba(), nightPalette().glassFill);
  // The text's ink moved too: some pixel of it now has the night ink.
  bool nightInk = false;
  // The picture has two pixels for each logical one, so the text's place and size are doubled
  // before pixels are read from it directly.
  const QRect glyphs(text->mapTo(&stage, QPoint(0, 0)) * 2, text->size() * 2);
  for (int y = glyphs.top(); y < glyphs.bottom() && !nightInk; ++y)
    for (int x = glyphs.left(); x < glyphs.right() && !nightInk; ++x)
      nightInk = after.pixel(x, y) == nightPalette().ink;
  EXPECT_TRUE(nightInk);
  shoot(&stage, QStringLiteral("palette-repaint"));
}

}  // namespace
}  // namespace quillon
