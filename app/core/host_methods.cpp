/*
 * Lists the calls that may cross the host boundary as constant rows of channel, method and
 * argument keys, and looks a row up by its two names. The rows borrow their key lists from the
 * arrays above the table, and both live as long as the process, so the spans and pointers handed
 * out stay valid. Nothing here sends a call or checks its arguments; a caller fetches a row and
 * compares for itself. The rule file names are a separate list, built on first use.
 */
#include "core/host_methods.h"

#include <array>

namespace quillon::host {

namespace {

using A = QStringView;

// Shared by the rows that name no keys; whether other keys may still come is told by anyArgs
// alone.
constexpr std::array<A, 0> kNone{};
// These lists need static storage because a row holds only a span over them; a temporary would
// leave it dangling.
constexpr std::array<A, 3> kStart{vpn::arg::config, vpn::arg::autoReconnect, vpn::arg::noInstall};
constexpr std::array<A, 1> kTag{vpn::arg::tag};
constexpr std::array<A, 1> kMode{vpn::arg::mode};
constexpr std::array<A, 1> kMs{vpn::arg::ms};
constexpr std::array<A, 2> kRuleSet{vpn::arg::name, vpn::arg::bytes};
constexpr std::array<A, 1> kOn{vpn::arg::on};
constexpr std::array<A, 1> kConfig{vpn::arg::config};
constexpr std::array<A, 1> kTargets{vpn::arg::targets};
constexpr std::array<A, 2> kSecretSet{secret::arg::name, secret::arg::value};
constexpr std::array<A, 1> kSecretName{secret::arg::name};
constexpr std::array<A, 4> kMenuState{menubar::arg::status, menubar::arg::node, menubar::arg::ready,
                                      menubar::arg::reconnectWork};
// Only top-level keys are listed: meta counts as one key although its value is itself a map.
constexpr std::array<A, 5> kSupportOpen{support::arg::websiteId, support::arg::greetBase, support::arg::email,
                                        support::arg::nickname, support::arg::meta};

// A method added to the header needs a row here too, or findMethod answers nullptr for it. Rows
// with the same keys share an array, as switchNode and urltestOne share kTag.
const MethodSpec kTable[] = {
    {kVpnChannel, vpn::start, kStart},
    {kVpnChannel, vpn::stop, kNone},
    {kVpnChannel, vpn::status, kNone},
    {kVpnChannel, vpn::switchNode, kTag},
    {kVpnChannel, vpn::setMode, kMode},
    {kVpnChannel, vpn::stats, kNone},
    {kVpnChannel, vpn::lastExit, kNone},
    {kVpnChannel, vpn::lastError, kNone},
    {kVpnChannel, vpn::stopMonitors, kNone},
    {kVpnChannel, vpn::setClockOffsetMs, kMs},
    {kVpnChannel, vpn::writeRuleSet, kRuleSet},
    {kVpnChannel, vpn::rulesetDir, kNone},
    {kVpnChannel, vpn::urltest, kNone},
    {kVpnChannel, vpn::urltestRunning, kNone},
    {kVpnChannel, vpn::delays, kNone},
    {kVpnChannel, vpn::urltestOne, kTag},
    {kVpnChannel, vpn::urltestOneCancel, kNone},
    {kVpnChannel, vpn::isOnCellular, kNone},
    {kVpnChannel, vpn::setUrlTestOnCellular, kOn},
    {kVpnChannel, vpn::urltestConfigStart, kConfig},
    {kVpnChannel, vpn::urltestConfigResults, kNone},
    {kVpnChannel, vpn::urltestConfigDone, kNone},
    {kVpnChannel, vpn::urltestConfigReasons, kNone},
    {kVpnChannel, vpn::urltestSetup, kNone},
    {kVpnChannel, vpn::setUrlTestTargets, kTargets},
    {kVpnChannel, vpn::setUrlTestMode, kMode},
    {kVpnChannel, vpn::appVersion, kNone},
    {kVpnChannel, vpn::neLog, kNone},
    {kVpnChannel, vpn::readCrashLog, kNone},
    {kSecretChannel, secret::set, kSecretSet},
    {kSecretChannel, secret::get, kSecretName},
    {kSecretChannel, secret::remove, kSecretName},
    {kMenubarChannel, menubar::setState, kMenuState},
    {kMenubarChannel, menubar::labels, kNone, /*anyArgs=*/true},
    {kMenubarChannel, menubar::reduceMotion, kNone},
    {kMenubarChannel, menubar::quitApp, kNone},
    {kMenubarChannel, menubar::toggle, kNone, false, /*hostToApp=*/true},
    {kSupportChannel, support::open, kSupportOpen},
    {kSupportChannel, support::reset, kNone},
};

}  // namespace

std::span<const MethodSpec> methodTable() { return kTable; }

const QStringList &vpn::ruleSetFileNames() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const QStringList names{
      QStringLiteral("geosite-r1-ai.txt"),          QStringLiteral("geosite-r1-appleproxy.txt"),
      QStringLiteral("geosite-r1-intl.txt"),        QStringLiteral("geosite-r1-vendorcn.txt"),
      QStringLiteral("geosite-r1-appledirect.txt"), QStringLiteral("geosite-r1-notcn.txt"),
      QStringLiteral("geosite-r1-cn.txt"),          QStringLiteral("geoip-r1-cn.txt"),
      QStringLiteral("geoip-r1-telegram.txt")};
  return names;
}

// Scans from the top and compares both names exactly, case included. A known method on the wrong
// channel finds nothing: vpn::start with kSecretChannel gives nullptr.
const MethodSpec *findMethod(QStringView channel, QStringView method) {
  for (const MethodSpec &spec : kTable)
    if (spec.channel == channel && spec.method == method) return &spec;
  return nullptr;
}

}  // namespace quillon::host
