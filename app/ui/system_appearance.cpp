/*
 * Keeps one answer to light or dark and to fewer animations, and tells listeners when it changes.
 * current() picks the installed provider, or else a desktop one made at first need from the
 * environment and the settings portal. A provider's own signals go to a relay that forwards those
 * of the current provider and drops the rest; a swap compares the values before and after and
 * signals the relay directly.
 */
#include "ui/system_appearance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPointer>
#include <QVariant>

#include <optional>

namespace quillon {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");
constexpr int kPortalTimeoutMs = 500;

// The pointer to the installed provider clears itself when that object is destroyed, which makes
// current() fall back to the desktop's; the raw one is set once and its object is never deleted.
struct Installed {
  QPointer<SystemAppearance> provider;
  SystemAppearance *desktop = nullptr;
};
Installed &installed() {
  static Installed s;
  return s;
}

// Portals wrap the value in one or two variants.
QVariant unwrap(QVariant v) {
  // A doubly wrapped 1 is opened twice, then canConvert fails and the loop ends; the bound of
  // three limits deeper nesting.
  for (int i = 0; i < 3 && v.canConvert<QDBusVariant>(); ++i) v = qvariant_cast<QDBusVariant>(v).variant();
  return v;
}

// Blocks the calling thread until the answer or the timeout; an error reply, a timeout or an empty
// reply gives nullopt, so the caller keeps its default.
std::optional<QVariant> readPortal(QDBusConnection &bus, const QString &group, const QString &key) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  call << group << key;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrap(reply.arguments().constFirst());
}

}  // namespace

SystemAppearance::~SystemAppearance() = default;

SystemAppearanceRelay &SystemAppearance::relay() {
  static SystemAppearanceRelay *r = new SystemAppearanceRelay();  // lives for the process
  return *r;
}

namespace {
// Connects once per provider, marked by the property, since a second install would otherwise
// connect again and send each change twice. The connections outlast a swap, so each checks at
// signal time that its provider is still the current one.
void connectRelay(SystemAppearance *provider) {
  if (provider->property("_quillonRelayed").toBool()) return;
  provider->setProperty("_quillonRelayed", true);
  SystemAppearanceRelay *r = &SystemAppearance::relay();
  QObject::connect(provider, &SystemAppearance::darkChanged, r, [provider, r](bool dark) {
    if (&SystemAppearance::current() == provider) Q_EMIT r->darkChanged(dark);
  });
  QObject::connect(provider, &SystemAppearance::animationsDisabledChanged, r, [provider, r](bool disabled) {
    if (&SystemAppearance::current() == provider) Q_EMIT r->animationsDisabledChanged(disabled);
  });
}
}  // namespace

SystemAppearance &SystemAppearance::current() {
  Installed &s = installed();
  if (s.provider) return *s.provider;
  if (s.desktop == nullptr) {
    s.desktop = new DesktopAppearance();  // lives for the process
    connectRelay(s.desktop);
  }
  return *s.desktop;
}

SystemAppearance *SystemAppearance::install(SystemAppearance *provider) {
  Installed &s = installed();
  // The desktop's provider is not made just to compare with it.
  const SystemAppearance *old = s.provider ? s.provider.data() : s.desktop;
  // Taken before the swap; with no provider yet both count as false, so installing a dark one
  // first signals darkChanged(true).
  const bool wasDark = old != nullptr && old->isDark();
  const bool wasReduced = old != nullptr && old->animationsDisabled();
  // Null when the desktop's provider was in use, so passing the answer back to install() selects
  // the desktop's again.
  SystemAppearance *before = s.provider.data();
  if (provider != nullptr) connectRelay(provider);
  s.provider = provider;
  if (provider == nullptr && s.desktop == nullptr) return before;
  SystemAppearance &now = current();
  if (now.isDark() != wasDark) Q_EMIT relay().darkChanged(now.isDark());
  if (now.animationsDisabled() != wasReduced) Q_EMIT relay().animationsDisabledChanged(now.animationsDisabled());
  return before;
}

FixedAppearance::FixedAppearance(bool dark, bool animationsDisabled)
    : dark_(dark), animationsDisabled_(animationsDisabled) {}

void FixedAppearance::setDark(bool dark) {
  if (dark == dark_) return;
  // Stored before the signal, so a listener that asks isDark() gets the new value.
  dark_ = dark;
  Q_EMIT darkChanged(dark_);
}

void FixedAppearance::setAnimationsDisabled(bool disabled) {
  if (disabled == animationsDisabled_) return;
  animationsDisabled_ = disabled;
  Q_EMIT animationsDisabledChanged(disabled);
}

DesktopAppearance::DesktopAppearance() {
  const QByteArray scheme = qgetenv("QUILLON_COLOR_SCHEME").trimmed().toLower();
  if (scheme == "dark" || scheme == "light") {
    dark_ = scheme == "dark";
    schemeFixed_ = true;
  }
  const QByteArray reduce = qgetenv("QUILLON_REDUCE_MOTION").trimmed();
  if (!reduce.isEmpty()) {
    // Anything but 0 turns animations off, even "false"; 0 keeps them on and still shuts out the
    // portal's value.
    animationsDisabled_ = reduce != "0";
    motionFixed_ = true;
  }
  if (schemeFixed_ && motionFixed_) return;

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return;
  // Only a portal that already runs: starting one on demand can take seconds.
  if (!bus.interface()->isServiceRegistered(kPortalService).value()) return;
  if (const auto v = readPortal(bus, kAppearanceGroup, kColorScheme)) apply(kAppearanceGroup, kColorScheme, *v);
  if (const auto v = readPortal(bus, kGnomeInterface, kEnableAnimations)) apply(kGnomeInterface, kEnableAnimations, *v);
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void DesktopAppearance::onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value) {
  apply(group, key, unwrap(value.variant()));
}

// Shared by the first reads and the change signal. Values the environment fixed, other keys and
// unusable values change nothing, and a repeated value sends no signal.
void DesktopAppearance::apply(const QString &group, const QString &key, const QVariant &value) {
  if (group == kAppearanceGroup && key == kColorScheme && !schemeFixed_) {
    bool ok = false;
    const uint v = value.toUInt(&ok);
    if (!ok) return;
    const bool dark = darkFromColorScheme(v);
    if (dark == dark_) return;
    dark_ = dark;
    Q_EMIT darkChanged(dark_);
  } else if (group == kGnomeInterface && key == kEnableAnimations && !motionFixed_) {
    if (!value.canConvert<bool>()) return;
    // The setting says enabled, the field says disabled: false from the portal becomes true here.
    const bool disabled = !value.toBool();
    if (disabled == animationsDisabled_) return;
    animationsDisabled_ = disabled;
    Q_EMIT animationsDisabledChanged(disabled);
  }
}

}  // namespace quillon
