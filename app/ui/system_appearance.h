// What the desktop says about appearance: light or dark, and whether the user
// asked for fewer animations. Qt 6.4 cannot tell either, so the app reads the
// freedesktop settings portal over D-Bus (org.freedesktop.appearance
// color-scheme; org.gnome.desktop.interface enable-animations) and follows its
// change signal. Without a portal: light, animations on. The environment
// overrides both (QUILLON_COLOR_SCHEME=dark|light, QUILLON_REDUCE_MOTION=1).
//
//   SystemAppearance::current().isDark();
//   connect(&SystemAppearance::relay(), &SystemAppearanceRelay::darkChanged, ...);
//   FixedAppearance fake; auto *before = SystemAppearance::install(&fake);  // tests
#pragma once

#include <QObject>

class QDBusVariant;

namespace quillon {

// Passes on the changes of whichever provider is installed, so listeners stay
// connected when a test swaps the provider.
class SystemAppearanceRelay : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void darkChanged(bool dark);
  void animationsDisabledChanged(bool disabled);
};

class SystemAppearance : public QObject {
  Q_OBJECT
 public:
  ~SystemAppearance() override;

  virtual bool isDark() const = 0;
  virtual bool animationsDisabled() const = 0;

  // The desktop's provider unless another was installed.
  static SystemAppearance &current();
  // Installs `provider` (nullptr = the desktop's); answers the one before. The
  // caller keeps ownership; a provider that is destroyed uninstalls itself.
  // The relay tells of every difference the swap makes.
  static SystemAppearance *install(SystemAppearance *provider);
  static SystemAppearanceRelay &relay();

 Q_SIGNALS:
  void darkChanged(bool dark);
  void animationsDisabledChanged(bool disabled);
};

// A provider whose answers the owner sets; tests use it.
class FixedAppearance final : public SystemAppearance {
  Q_OBJECT
 public:
  explicit FixedAppearance(bool dark = false, bool animationsDisabled = false);
  bool isDark() const override { return dark_; }
  bool animationsDisabled() const override { return animationsDisabled_; }
  void setDark(bool dark);
  void setAnimationsDisabled(bool disabled);

 private:
  bool dark_;
  bool animationsDisabled_;
};

// The settings portal, read once at creation (a short blocking call, only when
// the portal already runs) and followed through its SettingChanged signal.
class DesktopAppearance final : public SystemAppearance {
  Q_OBJECT
 public:
  DesktopAppearance();
  bool isDark() const override { return dark_; }
  bool animationsDisabled() const override { return animationsDisabled_; }

  // The portal's color-scheme value (1 prefers dark) as a dark flag.
  static bool darkFromColorScheme(uint value) { return value == 1; }

 private Q_SLOTS:
  void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

 private:
  void apply(const QString &group, const QString &key, const QVariant &value);

  bool dark_ = false;
  bool animationsDisabled_ = false;
  bool schemeFixed_ = false;  // the environment decided
  bool motionFixed_ = false;
};

}  // namespace quillon
