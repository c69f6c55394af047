/*
 * Keeps the user's appearance choice, works out which palette it shows now, and stores it. User
 * picks, the start-up read and the desktop's brightness changes all work on one process-wide
 * state, and what they change goes out through show() before any write begins. A pick made while
 * the start-up read still runs holds its write back until that read has settled. Pick counters
 * then decide how much of the stored choice is still wanted.
 */
#include "appearance.h"

#include "core/async.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "store.h"
#include "theme.h"
#include "ui/system_appearance.h"

#include <QApplication>
#include <QWidget>

#include <optional>

namespace quillon {

namespace {

struct AppearanceState {
  AppearanceChoice choice;
  // pickGen counts the user's picks; lightPickGen holds its value at the last light one. Starting
  // at -1 keeps "no light pick yet" below a load that starts at 0.
  int pickGen = 0;
  int lightPickGen = -1;
  // Empty until loadPalette() runs; without it persist() has nothing to wait for and writes at
  // once.
  std::optional<Promise<>> loadDone;
  int waitingWrites = 0;  // picks whose write waits for the start-up read
  bool watcher = false;
  int repaints = 0;
};

AppearanceState &state() {
  static AppearanceState s;
  return s;
}

bool systemIsDark() { return SystemAppearance::current().isDark(); }

// A light palette named by the trimmed text; none for night or an unknown id.
const AppPalette *lightOf(const QString &text) {
  const QString id = text.trimmed();
  for (const AppPalette *p : allPalettes())
    if (p->id == id && !p->dark) return p;
  return nullptr;
}

// What a choice shows now.
const AppPalette &shownFor(const AppearanceChoice &c) {
  if (!c.followsSystem) return *c.palette;
  return systemIsDark() ? nightPalette() : *c.light;
}

void show(const AppPalette &palette) {
  // Compared before setValue() replaces the old palette; afterwards the ids would match and no
  // repaint would follow.
  const bool differs = palette.id != paletteNotifier().value().id;
  paletteNotifier().setValue(palette);
  Theme::setSystemOverlayStyle(overlayStyleFor(palette));
  if (differs) repaintEverything();
}

QString errorText(std::exception_ptr e) { return describeException(std::move(e)); }

QCoro::Task<> persist() {
  AppearanceState &s = state();
  if (s.loadDone && !s.loadDone->isSettled()) {
    const Future<> done = s.loadDone->future();
    ++s.waitingWrites;
    co_await done;
    --state().waitingWrites;
  }
  // Read after the wait, since the load may have merged in the stored light palette and a later
  // pick may have replaced the choice. Two picks that wait together therefore both write the last
  // one.
  const AppearanceChoice c = state().choice;
  const QString first = c.followsSystem ? QStringLiteral("system") : c.palette->id;
  try {
    co_await Store::setPaletteChoice(first, c.light->id);
  } catch (const Cancelled &) {
    throw;
  } catch (...) {
    // A failed write ends here, so the pick's task still completes and the palette stays on
    // screen.
    DiagLog::add(QStringLiteral("存外观失败(这次照样生效,下次启动回到默认): ") + errorText(std::current_exception()));
  }
}

}  // namespace

AppearanceChoice appearanceFromStore(const QString &choiceText, const QString &lightText) {
  const QString choice = choiceText.trimmed();
  const AppPalette *light = lightOf(lightText);
  // Without a usable light id, a light palette in the choice doubles as the light one. Night with
  // an empty light text fails both lookups and becomes night over kraft.
  if (light == nullptr) light = lightOf(choice);
  if (light == nullptr) light = &kraftPalette();
  if (!choice.isEmpty() && choice != u"system") return {false, &paletteById(choice), light};
  return {true, light, light};
}

QCoro::Task<> loadPalette() {
  AppearanceState &s = state();
  if (!s.watcher) {
    s.watcher = true;
    QObject::connect(&SystemAppearance::relay(), &SystemAppearanceRelay::darkChanged, &SystemAppearance::relay(),
                     [](bool) { onSystemBrightnessChanged(); });
  }
  const int startGen = s.pickGen;
  Promise<> done;
  s.loadDone = done;
  s.choice = appearanceFromStore(QString(), QString());
  show(shownFor(s.choice));

  QString choiceText;
  QString lightText;
  try {
    const Store::PaletteChoice stored = co_await Store::getPaletteChoice();
    choiceText = stored.choice;
    lightText = stored.lightId;
  } catch (const Cancelled &) {
    // Settled on cancellation too, or writes waiting in persist() would never resume.
    done.setValue();
    throw;
  } catch (...) {
    DiagLog::add(QStringLiteral("读配色失败,按跟随系统: ") + errorText(std::current_exception()));
  }

  // The stored choice is settled before a pick's waiting write resumes, so
  // that write carries it.
  AppearanceState &now = state();
  const AppearanceChoice stored = appearanceFromStore(choiceText, lightText);
  bool store = false;
  // Example from startGen 0: picking night gives pickGen 1 and leaves lightPickGen at -1, so 0 >=
  // -1 and the stored light palette is merged in. Picking a light palette sets both to 1, and
  // neither branch runs, even if night is picked next.
  if (now.pickGen == startGen) {
    now.choice = stored;
    show(shownFor(now.choice));
  } else if (startGen >= now.lightPickGen) {
    // The user's picks meanwhile were night or following the system: keep them,
    // but take the stored light palette.
    if (stored.light->id != now.choice.light->id) {
      const AppearanceChoice c = now.choice;
      now.choice = {c.followsSystem, c.followsSystem ? stored.light : c.palette, stored.light};
      show(shownFor(now.choice));
      store = true;
    }
  }
  // Otherwise the user picked a light palette meanwhile: the stored values go.
  // A pick's write that waits for this read carries the choice as it is now.
  const bool pickWrites = now.waitingWrites > 0;
  // Settling can resume waiting writes, which lowers their count, so the count was sampled first.
  // The write below is for a merged light palette that no waiting pick will carry.
  done.setValue();
  if (store && !pickWrites) co_await persist();
}

QCoro::Task<> applyPalette(const AppPalette &palette) {
  AppearanceState &s = state();
  ++s.pickGen;
  if (!palette.dark) s.lightPickGen = s.pickGen;
  // Only the address is kept, so the palette must outlive the choice. A dark pick leaves the
  // previous light palette in place for a later return to following the system.
  s.choice = {false, &palette, palette.dark ? s.choice.light : &palette};
  show(palette);
  co_await persist();
}

QCoro::Task<> applyFollowSystem() {
  AppearanceState &s = state();
  ++s.pickGen;
  // lightPickGen stays as it was: this is no light pick, so a running load may still supply the
  // stored light palette.
  s.choice = {true, s.choice.light, s.choice.light};
  show(shownFor(s.choice));
  co_await persist();
}

void onSystemBrightnessChanged() {
  const AppearanceState &s = state();
  if (!s.choice.followsSystem) return;
  show(shownFor(s.choice));
}

bool appearanceFollowsSystem() { return state().choice.followsSystem; }

const AppearanceChoice &appearanceChoice() { return state().choice; }

QString paletteLabel(const AppPalette &palette) {
  if (palette.id == u"cream") return L()->setAppearanceCloud();
  if (palette.id == u"night") return L()->setAppearanceNight();
  return L()->setAppearanceValue();
}

QString appearanceLabel() {
  // Asked first, because while following a dark desktop the palette shown is night, which would
  // otherwise be named as the user's pick.
  if (appearanceFollowsSystem()) return L()->setAppearanceSystem();
  return paletteLabel(kPalette());
}

void repaintEverything() {
  if (QApplication::topLevelWidgets().isEmpty()) return;  // no view yet
  ++state().repaints;
  for (QWidget *w : QApplication::allWidgets()) w->update();
}

int repaintEverythingCount() { return state().repaints; }

void resetAppearanceForTesting() {
  AppearanceState &s = state();
  // Carried over the reset, or the next loadPalette() would connect a second time and handle each
  // brightness change twice.
  const bool watcher = s.watcher;
  s = AppearanceState();
  s.watcher = watcher;  // the connection lives for the process
  paletteNotifier().setValue(kraftPalette());
}

}  // namespace quillon
