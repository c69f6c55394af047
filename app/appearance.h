// The user's appearance: follow the system (night while the desktop is dark,
// else the last light palette chosen) or one palette. Stored in pref_palette
// ("system" or a palette id) and pref_palette_light, read at start-up, shown
// at once on every pick and stored afterwards.
//
//   co_await loadPalette();                      // start-up, once
//   co_await guarded(this, applyPalette(nightPalette()));   // settings page
//   label->setText(appearanceLabel());
#pragma once

#include "ui/tokens.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace quillon {

// Replaced whole on every change. `palette` equals `light` while following the
// system; `light` is never night.
struct AppearanceChoice {
  bool followsSystem = true;
  const AppPalette *palette = &kraftPalette();
  const AppPalette *light = &kraftPalette();
  bool operator==(const AppearanceChoice &) const = default;
};

// The two stored texts ("" when absent) as a choice.
AppearanceChoice appearanceFromStore(const QString &choiceText, const QString &lightText);

// Shows the follow-system default at once, then the stored choice when the
// preferences answer (unless the user picked meanwhile). Start-up calls it once.
QCoro::Task<> loadPalette();
// The user picks a palette / following the system: shown at once, completes
// when stored (or when storing failed and was logged).
QCoro::Task<> applyPalette(const AppPalette &palette);
QCoro::Task<> applyFollowSystem();
// The desktop switched between light and dark.
void onSystemBrightnessChanged();

bool appearanceFollowsSystem();
const AppearanceChoice &appearanceChoice();
// The settings page's label of the current appearance, and of one palette.
QString appearanceLabel();
QString paletteLabel(const AppPalette &palette);

// Forces every widget to repaint (after the palette changed).
void repaintEverything();
int repaintEverythingCount();  // how often it ran (tests)

// Back to the process start: follow the system with kraft, no load, no picks.
void resetAppearanceForTesting();

}  // namespace quillon
