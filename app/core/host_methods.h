// The native host's method channels: every channel, method and argument key
// the app's wrappers use, written down once. Answers are described beside each
// method; the wrappers own the fallbacks.
#pragma once

#include <QStringList>

#include <QStringView>

#include <span>

namespace quillon::host {

inline constexpr QStringView kVpnChannel = u"bridge/vpn";
inline constexpr QStringView kSecretChannel = u"bridge/secret";
inline constexpr QStringView kMenubarChannel = u"bridge/menubar";
inline constexpr QStringView kSupportChannel = u"bridge/support";

// bridge/vpn: the tunnel (relayed to the helper) and the host's own services.
namespace vpn {
inline constexpr QStringView start =
    u"start";          // {config, auto?, noInstall?} -> null when accepted, else error; waited 90 s
inline constexpr QStringView stop = u"stop";            // -> true when accepted (null = true)
inline constexpr QStringView status = u"status";        // -> one of the tunnel states below
inline constexpr QStringView switchNode = u"switchNode";  // {tag} -> "ok" on success
inline constexpr QStringView setMode = u"setMode";      // {mode} -> "ok" | "fail"
inline constexpr QStringView stats = u"stats";          // -> "<up>,<down>"
inline constexpr QStringView lastExit = u"lastExit";    // -> JSON text {crashed, mine, code, detail, tunnelMine}
inline constexpr QStringView lastError = u"lastError";  // -> "<code>|<detail>"; "revoked|" marks a revoked permission
inline constexpr QStringView stopMonitors = u"stopMonitors";  // -> null
inline constexpr QStringView setClockOffsetMs = u"setClockOffsetMs";  // {ms} -> null
inline constexpr QStringView writeRuleSet = u"writeRuleSet";  // {name, bytes} -> null
inline constexpr QStringView rulesetDir = u"rulesetDir";  // -> folder path, "" for none
inline constexpr QStringView urltest = u"urltest";  // -> starts a round in the tunnel
inline constexpr QStringView urltestRunning = u"urltestRunning";  // -> "1" | "0"
inline constexpr QStringView delays = u"delays";  // -> JSON text {tag: ms}
inline constexpr QStringView urltestOne = u"urltestOne";  // {tag} -> JSON text {delay, reason}
inline constexpr QStringView urltestOneCancel = u"urltestOneCancel";  // -> null
inline constexpr QStringView isOnCellular = u"isOnCellular";  // -> bool
inline constexpr QStringView setUrlTestOnCellular = u"setUrlTestOnCellular";  // {on} -> null
inline constexpr QStringView urltestConfigStart = u"urltestConfigStart";  // {config} -> null; a round without tunnel
inline constexpr QStringView urltestConfigResults = u"urltestConfigResults";  // -> JSON text {tag: ms}
inline constexpr QStringView urltestConfigDone = u"urltestConfigDone";  // -> true when done
inline constexpr QStringView urltestConfigReasons = u"urltestConfigReasons";  // -> JSON text {tag: reason}
inline constexpr QStringView urltestSetup = u"urltestSetup";  // -> log text
inline constexpr QStringView setUrlTestTargets = u"setUrlTestTargets";  // {targets} (one URL a line) -> null
inline constexpr QStringView setUrlTestMode = u"setUrlTestMode";  // {mode} -> null
inline constexpr QStringView appVersion = u"appVersion";  // -> {name, code (integer)}
inline constexpr QStringView neLog = u"neLog";  // -> kernel log text
inline constexpr QStringView readCrashLog = u"readCrashLog";  // -> crash log text

namespace arg {
inline constexpr QStringView config = u"config";
inline constexpr QStringView autoReconnect = u"auto";
inline constexpr QStringView noInstall = u"noInstall";
inline constexpr QStringView tag = u"tag";
inline constexpr QStringView mode = u"mode";
inline constexpr QStringView ms = u"ms";
inline constexpr QStringView name = u"name";
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView on = u"on";
inline constexpr QStringView targets = u"targets";
}  // namespace arg

// Keys of the answers.
namespace key {
inline constexpr QStringView name = u"name";  // appVersion
inline constexpr QStringView code = u"code";  // appVersion, lastExit
inline constexpr QStringView crashed = u"crashed";
inline constexpr QStringView mine = u"mine";
inline constexpr QStringView detail = u"detail";
inline constexpr QStringView tunnelMine = u"tunnelMine";
inline constexpr QStringView delay = u"delay";  // urltestOne: ms, negative = failed
inline constexpr QStringView reason = u"reason";  // urltestOne
}  // namespace key

// The four tunnel states the host reports; the two middle ones count as busy.
namespace state {
inline constexpr QStringView disconnected = u"disconnected";
inline constexpr QStringView connecting = u"connecting";
inline constexpr QStringView connected = u"connected";
inline constexpr QStringView disconnecting = u"disconnecting";
inline bool busy(QStringView s) { return s == connecting || s == disconnecting; }
}  // namespace state
// The nine rule files the app hands over with `writeRuleSet`; the host takes
// no other name.
const QStringList &ruleSetFileNames();
}  // namespace vpn

// bridge/secret: the keychain item.
namespace secret {
inline constexpr QStringView set = u"set";  // {name, value} -> true when stored
inline constexpr QStringView get = u"get";  // {name} -> the text, or null/"" when none
inline constexpr QStringView remove = u"delete";  // {name}
namespace arg {
inline constexpr QStringView name = u"name";
inline constexpr QStringView value = u"value";
}  // namespace arg
inline constexpr QStringView kSubscriptionKey = u"subscription_key";
}  // namespace secret

// bridge/menubar: menu-bar state and labels, reduce motion, quit; the host
// calls the app's `toggle` when the user picks connect or disconnect.
namespace menubar {
inline constexpr QStringView setState = u"setState";  // {status, node, ready, reconnectWork}
inline constexpr QStringView labels = u"labels";  // {key: text}; the host fills in "{app}"
inline constexpr QStringView reduceMotion = u"reduceMotion";  // -> true to reduce motion
inline constexpr QStringView quitApp = u"quitApp";
inline constexpr QStringView toggle = u"toggle";  // host to app
namespace arg {
inline constexpr QStringView status = u"status";
inline constexpr QStringView node = u"node";
inline constexpr QStringView ready = u"ready";
inline constexpr QStringView reconnectWork = u"reconnectWork";
}  // namespace arg
}  // namespace menubar

// bridge/support: the support chat.
namespace support {
inline constexpr QStringView open =
    u"open";  // {websiteId, greetBase, email, nickname, meta (text map)} -> true when opened
inline constexpr QStringView reset = u"reset";  // forgets the user (logout)
namespace arg {
inline constexpr QStringView websiteId = u"websiteId";
inline constexpr QStringView greetBase = u"greetBase";
inline constexpr QStringView email = u"email";
inline constexpr QStringView nickname = u"nickname";
inline constexpr QStringView meta = u"meta";
}  // namespace arg
}  // namespace support

// One method of the contract, for checks in tests and in the stand-in host.
struct MethodSpec {
  QStringView channel;
  QStringView method;
  std::span<const QStringView> args;  // keys a call may carry
  bool anyArgs = false;  // the arguments are a free map (labels)
  bool hostToApp = false;  // the host calls the app
};

// Every method above.
std::span<const MethodSpec> methodTable();
// The entry for a channel and method, or nullptr.
const MethodSpec *findMethod(QStringView channel, QStringView method);

}  // namespace quillon::host
