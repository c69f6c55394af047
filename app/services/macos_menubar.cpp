/*
 * Pushes the tunnel state and the translated texts to the host over the menubar channel, and turns
 * the host's toggle call into a run of the callback given to attach. Everything works on one
 * process-wide MenuState, which remembers what was last sent so that repeats can be dropped.
 * setState runs syncLabels first, so changed texts are handed to the channel ahead of the state
 * that is shown with them. attach installs the host-call handler once; detach leaves it in place
 * and only empties the toggle, after which host calls do nothing.
 */
#include "services/macos_menubar.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/method_channel.h"
#include "l10n/loc.h"

#include <QStringList>

#include <exception>
#include <optional>

namespace quillon {

namespace {

namespace mb = host::menubar;

// The fields of the last state message plus its send time, kept so setState can recognise a
// repeat.
struct SentState {
  QString status;
  QString node;
  bool reconnectWork = false;
  qint64 atMs = 0;
};

struct MenuState {
  MacMenuBar::Toggle toggle;
  bool handlerRegistered = false;
  bool reconnectWork = false;
  // Empty before the first setState and again after detach, so the next state is sent whatever it
  // says.
  std::optional<SentState> lastState;
  // The texts alone, joined into one string. It outlives detach, so a new home screen does not
  // resend unchanged labels.
  std::optional<QString> lastLabels;
  MethodChannel *channel = nullptr;  // lives for the process once made
};

// Built on first use, so callers do not depend on the order in which static objects are
// initialised.
MenuState &state() {
  static MenuState s;
  return s;
}

// Both arguments are taken by value because the coroutine is spawned and can outlive its caller's
// locals. The channel object sits in the coroutine frame and so lasts until invoke has finished.
QCoro::Task<> send(QString method, HostValue args) {
  MethodChannel channel(host::kMenubarChannel);
  co_await channel.invoke(method, args);  // a failing host is ignored
}

// Holding the pointer by value keeps the function object alive while its task runs, even if detach
// drops the other references. Catching everything lets the host call still be answered normally.
QCoro::Task<> runToggle(MacMenuBar::Toggle toggle) {
  try {
    co_await (*toggle)();
  } catch (...) {
    // A toggle that fails is the home screen's to report.
  }
}

QCoro::Task<ChannelResult> onHostCall(const QString &method, const HostValue &) {
  if (method == mb::toggle) {
    MacMenuBar::Toggle toggle = state().toggle;  // a copy: detach may run meanwhile
    // With nothing attached the host gets its empty result straight away; otherwise the answer
    // waits until the toggle's task has ended. Other method names get the same empty result.
    if (toggle) co_await runToggle(toggle);
  }
  co_return ChannelResult();
}

// Repeated attaches do nothing here. After resetForTesting the flag is false but the channel still
// exists, so the handler goes back on the same channel and no second one is allocated.
void registerHandler() {
  MenuState &s = state();
  if (s.handlerRegistered) return;
  s.handlerRegistered = true;
  if (s.channel == nullptr) s.channel = new MethodChannel(host::kMenubarChannel);
  s.channel->setHandler(onHostCall);
}

}  // namespace

// Each call yields a new pointer, even for the same function, so the caller must keep the returned
// one to be able to detach later.
MacMenuBar::Toggle MacMenuBar::makeToggle(std::function<QCoro::Task<>()> fn) {
  return std::make_shared<const std::function<QCoro::Task<>()>>(std::move(fn));
}

QList<std::pair<QString, QString>> MacMenuBar::labels() {
  // One locale object is held for the whole list, so the texts cannot come from two languages.
  const std::shared_ptr<const AppLoc> l = L();
  // Given as the name argument, so the texts are built with this literal marker and not with a
  // real name.
  const QString app = QStringLiteral("{app}");
  return {
      {QStringLiteral("statusConnected"), l->menubarStatusConnected()},
      {QStringLiteral("statusConnecting"), l->menubarStatusConnecting()},
      {QStringLiteral("statusDisconnecting"), l->menubarStatusDisconnecting()},
      {QStringLiteral("statusDisconnected"), l->menubarStatusDisconnected()},
      {QStringLiteral("nodePrefix"), l->menubarNodePrefix()},
      {QStringLiteral("connect"), l->menubarConnect()},
      {QStringLiteral("disconnect"), l->menubarDisconnect()},
      {QStringLiteral("openWindow"), l->menubarOpenWindow()},
      {QStringLiteral("wayTitle"), l->menubarWayTitle()},
      {QStringLiteral("wayTun"), l->menubarWayTun()},
      {QStringLiteral("wayTunTip"), l->menubarWayTunTip()},
      {QStringLiteral("wayFast"), l->menubarWayFast()},
      {QStringLiteral("wayFastTip"), l->menubarWayFastTip()},
      {QStringLiteral("wayLocked"), l->menubarWayLocked()},
      {QStringLiteral("quit"), l->menubarQuit()},
      {QStringLiteral("wayChangedTun"), l->menubarWayChangedTun()},
      {QStringLiteral("wayChangedFast"), l->menubarWayChangedFast()},
      {QStringLiteral("wayChangedTunBody"), l->menubarWayChangedTunBody()},
      {QStringLiteral("wayChangedFastBody"), l->menubarWayChangedFastBody()},
      {QStringLiteral("gotIt"), l->homeGotIt()},
      {QStringLiteral("disconnectFailed"), l->menubarDisconnectFailed()},
      {QStringLiteral("helperInstallPrompt"), l->menubarHelperInstallPrompt(app)},
      {QStringLiteral("supportTitle"), l->setSupportTitle()},
      {QStringLiteral("menu.about"), l->macMenuAbout(app)},
      {QStringLiteral("menu.settings"), l->macMenuSettings()},
      {QStringLiteral("menu.services"), l->macMenuServices()},
      {QStringLiteral("menu.hide"), l->macMenuHide(app)},
      {QStringLiteral("menu.hideOthers"), l->macMenuHideOthers()},
      {QStringLiteral("menu.showAll"), l->macMenuShowAll()},
      {QStringLiteral("menu.quit"), l->macMenuQuit(app)},
      {QStringLiteral("menu.edit"), l->macMenuEdit()},
      {QStringLiteral("menu.undo"), l->macMenuUndo()},
      {QStringLiteral("menu.redo"), l->macMenuRedo()},
      {QStringLiteral("menu.cut"), l->macMenuCut()},
      {QStringLiteral("menu.copy"), l->macMenuCopy()},
      {QStringLiteral("menu.paste"), l->macMenuPaste()},
      {QStringLiteral("menu.pasteAndMatchStyle"), l->macMenuPasteAndMatchStyle()},
      {QStringLiteral("menu.delete"), l->macMenuDelete()},
      {QStringLiteral("menu.selectAll"), l->macMenuSelectAll()},
      {QStringLiteral("menu.find"), l->macMenuFind()},
      {QStringLiteral("menu.findEllipsis"), l->macMenuFindEllipsis()},
      {QStringLiteral("menu.findAndReplace"), l->macMenuFindAndReplace()},
      {QStringLiteral("menu.findNext"), l->macMenuFindNext()},
      {QStringLiteral("menu.findPrevious"), l->macMenuFindPrevious()},
      {QStringLiteral("menu.useSelectionForFind"), l->macMenuUseSelectionForFind()},
      {QStringLiteral("menu.jumpToSelection"), l->macMenuJumpToSelection()},
      {QStringLiteral("menu.spellingAndGrammar"), l->macMenuSpellingAndGrammar()},
      {QStringLiteral("menu.showSpellingAndGrammar"), l->macMenuShowSpellingAndGrammar()},
      {QStringLiteral("menu.checkDocumentNow"), l->macMenuCheckDocumentNow()},
      {QStringLiteral("menu.checkSpellingWhileTyping"), l->macMenuCheckSpellingWhileTyping()},
      {QStringLiteral("menu.checkGrammarWithSpelling"), l->macMenuCheckGrammarWithSpelling()},
      {QStringLiteral("menu.correctSpellingAutomatically"), l->macMenuCorrectSpellingAutomatically()},
      {QStringLiteral("menu.substitutions"), l->macMenuSubstitutions()},
      {QStringLiteral("menu.showSubstitutions"), l->macMenuShowSubstitutions()},
      {QStringLiteral("menu.smartCopyPaste"), l->macMenuSmartCopyPaste()},
      {QStringLiteral("menu.smartQuotes"), l->macMenuSmartQuotes()},
      {QStringLiteral("menu.smartDashes"), l->macMenuSmartDashes()},
      {QStringLiteral("menu.smartLinks"), l->macMenuSmartLinks()},
      {QStringLiteral("menu.dataDetectors"), l->macMenuDataDetectors()},
      {QStringLiteral("menu.textReplacement"), l->macMenuTextReplacement()},
      {QStringLiteral("menu.transformations"), l->macMenuTransformations()},
      {QStringLiteral("menu.makeUpperCase"), l->macMenuMakeUpperCase()},
      {QStringLiteral("menu.makeLowerCase"), l->macMenuMakeLowerCase()},
      {QStringLiteral("menu.capitalize"), l->macMenuCapitalize()},
      {QStringLiteral("menu.speech"), l->macMenuSpeech()},
      {QStringLiteral("menu.startSpeaking"), l->macMenuStartSpeaking()},
      {QStringLiteral("menu.stopSpeaking"), l->macMenuStopSpeaking()},
      {QStringLiteral("menu.view"), l->macMenuView()},
      {QStringLiteral("menu.enterFullScreen"), l->macMenuEnterFullScreen()},
      {QStringLiteral("menu.window"), l->macMenuWindow()},
      {QStringLiteral("menu.minimize"), l->macMenuMinimize()},
      {QStringLiteral("menu.zoom"), l->macMenuZoom()},
      {QStringLiteral("menu.bringAllToFront"), l->macMenuBringAllToFront()},
      {QStringLiteral("menu.help"), l->macMenuHelp()},
  };
}

// Compares the texts in list order with the last ones sent. That works because labels returns its
// keys in a fixed order, so a changed string can only mean a changed text.
void MacMenuBar::syncLabels() {
  const QList<std::pair<QString, QString>> list = labels();
  QStringList values;
  values.reserve(list.size());
  HostValue::Map map;
  for (const auto &[key, text] : list) {
    values.append(text);
    map.insert(key, HostValue(text));
  }
  // The NUL separator keeps the boundaries visible: "ab","c" and "a","bc" would otherwise both
  // join to "abc" and a change would go unnoticed.
  const QString joined = values.join(QChar(u'\0'));
  MenuState &s = state();
  if (s.lastLabels && *s.lastLabels == joined) return;
  s.lastLabels = joined;
  spawn(send(mb::labels.toString(), HostValue(std::move(map))));
}

void MacMenuBar::setState(const QString &status, const QString &node) {
  syncLabels();
  MenuState &s = state();
  const qint64 now = Clock::current().wallMs();
  if (s.lastState && s.lastState->status == status && s.lastState->node == node &&
      s.lastState->reconnectWork == s.reconnectWork) {
    const qint64 age = now - s.lastState->atMs;
    // With the last send at 10000, a repeat at 11999 is dropped and one at 12000 goes out. A
    // negative age means the wall clock was set back; the state is then sent, or repeats could
    // stay blocked for long. Dropped repeats leave atMs alone, so a steady stream still gets
    // through every 2 s or so.
    if (age >= 0 && age < kRepeatWindowMs) return;
  }
  s.lastState = SentState{status, node, s.reconnectWork, now};
  const HostValue args = HostValue::map({{mb::arg::status, status},
                                         {mb::arg::node, node},
                                         {mb::arg::ready, true},
                                         {mb::arg::reconnectWork, s.reconnectWork}});
  spawn(send(mb::setState.toString(), args));
}

void MacMenuBar::attach(Toggle toggle) {
  state().toggle = std::move(toggle);
  registerHandler();
}

// A new screen may attach before the old one detaches; the old pointer then no longer matches and
// the new toggle stays. The null test is needed because a null argument would equal an already
// empty toggle.
void MacMenuBar::detach(const Toggle &toggle) {
  MenuState &s = state();
  if (!toggle || s.toggle != toggle) return;
  s.toggle.reset();
  // Without this, a screen attached again within the window could have its first state dropped
  // while the host still shows "not ready".
  s.lastState.reset();
  const HostValue args =
      HostValue::map({{mb::arg::ready, false}, {mb::arg::node, QString()}, {mb::arg::reconnectWork, false}});
  spawn(send(mb::setState.toString(), args));
}

bool MacMenuBar::reconnectWork() { return state().reconnectWork; }
// Stores only. The value travels with the next setState, where a changed flag also defeats the
// repeat check.
void MacMenuBar::setReconnectWork(bool on) { state().reconnectWork = on; }

void MacMenuBar::resetForTesting() {
  MenuState &s = state();
  if (s.channel != nullptr) s.channel->setHandler(nullptr);
  s.toggle.reset();
  s.handlerRegistered = false;
  s.reconnectWork = false;
  s.lastState.reset();
  s.lastLabels.reset();
}

}  // namespace quillon
