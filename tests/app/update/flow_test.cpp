// The in-app update flow: its transitions, the watchdog, the markers it
// leaves for the next start, the clean-up at launch and the download section.

#include "core/host_methods.h"
#include "diag_log.h"
#include "flow_fixture.h"
#include "update/update_download.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Tests here move the flow by answering the promises in parts, then call drainEvents() to let it
// run to its next wait. Time passes only through advance().
class FlowTest : public AppTest {
 protected:
  FlowTest() {
    // Set before the flow is built, so its markers go to prefs, where has() and stored() look.
    Store::setBackend(prefs);
    flow = std::make_unique<InAppUpdate>(parts.options());
    // Bound to this first flow. A test that puts another one into flow adds nothing more to seen.
    QObject::connect(flow.get(), &InAppUpdate::stateChanged, [this] { seen.append(flow->state()); });
  }
  ~FlowTest() override {
    // The flow goes first, then its leftover work is drained while parts and prefs still exist,
    // and the backend is taken away last.
    flow.reset();
    drainEvents();
    Store::setBackend(nullptr);
  }

  void start(const QString &version = u"1.4.2"_s, const QString &panelLink = u"https://panel.example/dl?x=1"_s,
             BrandConfig brand = updateBrand()) {
    // Spawned rather than awaited: the flow waits for answers that the test gives only after this
    // call returns.
    spawn(flow->start(brand, connected, panelLink, InstallerTexts{u"prompt"_s}, version));
    drainEvents();
  }
  UpdatePhase phase() const { return flow->state().phase; }
  bool has(QStringView key) const { return prefs->data.contains(key.toString()); }
  QString stored(QStringView key) const { return prefs->data.value(key.toString()).toString(); }
  void handOff() {
    parts.finishDownload();
    drainEvents();
    // Expects the first install of the test, since installs keeps growing over repeated updates.
    ASSERT_EQ(parts.installs.size(), 1);
    parts.installs.last()->answer.setValue(InstallHandedOff{});
    drainEvents();
  }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  FakeUpdateParts parts;
  std::unique_ptr<InAppUpdate> flow;
  QList<UpdateFlowState> seen;
  int connectedCalls = 0;
  bool tunnelUp = true;
  // Reads tunnelUp at the moment of the call, so a test can change the answer between two looks of
  // the same flow.
  InAppUpdate::ConnectedTest connected = [this] {
    ++connectedCalls;
    return tunnelUp;
  };
};

TEST_F(FlowTest, AnUpdateRunsFromPreparingToTheHandOff) {
  start();
  ASSERT_EQ(parts.downloads.size(), 1);
  const auto &d = *parts.downloads.first();
  // Platform, version and extension of the target make up the name.
  EXPECT_EQ(d.fileName, u"macos-1.4.2.dmg"_s);
  EXPECT_EQ(d.directory, parts.target.directory);
  EXPECT_EQ(d.siteUrls,
            (QStringList{u"https://dl1.example/d/app/v/1.4.2/macos"_s, u"https://dl2.example/d/app/v/1.4.2/macos"_s}));
  // Of the panel link only the scheme and host remain; its path and query are replaced by the
  // pinned path.
  EXPECT_EQ(d.panelUrls, QStringList{u"https://panel.example/d/app/v/1.4.2/macos"_s});
  EXPECT_EQ(d.version, u"1.4.2"_s);
  ASSERT_EQ(parts.texts.size(), 1);
  EXPECT_EQ(parts.texts.first().adminPrompt, u"prompt"_s);

  d.progress(1500, 4000);
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::downloading, 1500, 4000}));
  // 1500 of 4000 is 0.375, which a double holds exactly.
  EXPECT_DOUBLE_EQ(*flow->state().fraction(), 0.375);
  handOff();
  EXPECT_EQ(parts.installs.first()->package, (VerifiedPackage{d.directory + u"/macos-1.4.2.dmg"_s, u"1.4.2"_s}));

  QList<UpdatePhase> phases;
  for (const auto &s : seen) phases.append(s.phase);
  // Downloading appears twice: once on entry with 0 of 0, and once for the progress report.
  EXPECT_EQ(phases, (QList<UpdatePhase>{UpdatePhase::preparing, UpdatePhase::downloading, UpdatePhase::downloading,
                                        UpdatePhase::installing, UpdatePhase::handedOff}));
  EXPECT_EQ(seen.at(1), (UpdateFlowState{UpdatePhase::downloading, 0, 0}));
  EXPECT_TRUE(parts.log.contains(u"target: macosDmg macos test copy"_s)) << parts.log.join(u'\n').toStdString();
  EXPECT_TRUE(parts.log.contains(u"install outcome: InstallHandedOff"_s));
}

TEST_F(FlowTest, StartWhileBusyChangesNothing) {
  // preparing: the target is still being asked for.
  Promise<UpdateTarget> held;
  auto options = parts.options();
  // Replaces the provider from parts, so targetCalls does not count here and the flow stays in
  // preparing until held is answered.
  options.installer.target = [held]() -> QCoro::Task<UpdateTarget> { co_return co_await held.future(); };
  flow = std::make_unique<InAppUpdate>(options);
  start();
  ASSERT_EQ(phase(), UpdatePhase::preparing);
  start();
  held.setValue(parts.target);
  drainEvents();
  // One download proves that the second start was dropped, not queued until the target arrived.
  EXPECT_EQ(parts.downloads.size(), 1);

  // downloading, installing and handed off.
  parts.downloads.last()->progress(10, 100);
  start();
  EXPECT_EQ(parts.downloads.size(), 1);
  // A restart would have put the count back to 0.
  EXPECT_EQ(flow->state().received, 10);
  parts.finishDownload();
  drainEvents();
  ASSERT_EQ(phase(), UpdatePhase::installing);
  start();
  parts.installs.last()->answer.setValue(InstallHandedOff{});
  drainEvents();
  ASSERT_EQ(phase(), UpdatePhase::handedOff);
  start();
  // Four extra starts, one in each busy phase, have led to no second download or install.
  EXPECT_EQ(parts.downloads.size(), 1);
  EXPECT_EQ(parts.installs.size(), 1);
  EXPECT_EQ(phase(), UpdatePhase::handedOff);
}

// Every case runs on a fresh flow and ends without an install. A cancellation is no failure and
// returns to idle; the other errors keep their kind for the user.
TEST_F(FlowTest, DownloadOutcomesMapToIdleOrAFailureKind) {
  struct Case {
    const char *name;
    std::function<void(FakeUpdateParts &, InAppUpdate &)> end;
    UpdateFlowState expected;
  };
  const QList<Case> cases = {
      {"cancelled by the downloader",
       [](FakeUpdateParts &p, InAppUpdate &) { p.failDownload(UpdateDownloadFailure::cancelled); },
       {UpdatePhase::idle}},
      {"not found",
       [](FakeUpdateParts &p, InAppUpdate &) { p.failDownload(UpdateDownloadFailure::notFound); },
       {UpdatePhase::failed, 0, 0, u"notFound"_s}},
      {"disk full",
       [](FakeUpdateParts &p, InAppUpdate &) { p.failDownload(UpdateDownloadFailure::diskFull); },
       {UpdatePhase::failed, 0, 0, u"diskFull"_s}},
      {"another error",
       [](FakeUpdateParts &p, InAppUpdate &) {
         // An exception that is not an UpdateDownloadException is shown as a network failure; its
         // type name goes to the log.
         p.downloads.last()->answer.setException(std::make_exception_ptr(std::logic_error("boom")));
       },
       {UpdatePhase::failed, 0, 0, u"network"_s}},
      {"cancel, then a late success and late progress",
       [](FakeUpdateParts &p, InAppUpdate &f) {
         // After cancel() neither the late progress nor the finished package may take the flow out
         // of idle or start an install.
         f.cancel();
         p.downloads.last()->progress(50, 100);
         p.finishDownload();
       },
       {UpdatePhase::idle}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are shared by the cases, so they are emptied for the size check below to count
    // this case alone.
    parts.downloads.clear();
    parts.installs.clear();
    flow = std::make_unique<InAppUpdate>(parts.options());
    start();
    ASSERT_EQ(parts.downloads.size(), 1);
    c.end(parts, *flow);
    drainEvents();
    EXPECT_EQ(flow->state(), c.expected);
    EXPECT_TRUE(parts.installs.isEmpty());
  }
  // The log is not cleared between cases, so lines from the whole loop can be checked here.
  EXPECT_TRUE(parts.log.contains(u"download crashed: logic_error"_s)) << parts.log.join(u'\n').toStdString();
  EXPECT_TRUE(parts.log.contains(u"download failed: notFound x"_s));
}

TEST_F(FlowTest, WithoutSitesOrASupportedTargetTheUpdateIsUnsupported) {
  BrandConfig noSlug = updateBrand();
  noSlug.updateDownload.slugs.clear();
  BrandConfig noSites = updateBrand();
  noSites.updateDownload.sites.clear();
  struct Case {
    const char *name;
    BrandConfig brand;
    QString version;
    bool targetThrows;
    // The answer of available(), which knows no version: a version with a suffix makes start()
    // fail while the brand still counts as available.
    bool available;
  };
  const QList<Case> cases = {{"no slug", noSlug, u"1.4.2"_s, false, false},
                             {"no sites", noSites, u"1.4.2"_s, false, false},
                             {"a version with a suffix", updateBrand(), u"1.4.2 beta"_s, false, true},
                             {"no target", updateBrand(), u"1.4.2"_s, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parts.targetThrows = c.targetThrows;
    flow = std::make_unique<InAppUpdate>(parts.options());
    start(c.version, u"https://panel.example/x"_s, c.brand);
    EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::failed, 0, 0, u"unsupported"_s}));
    EXPECT_EQ(run(flow->available(c.brand)), c.available);
  }
  EXPECT_TRUE(parts.downloads.isEmpty());
  EXPECT_TRUE(parts.log.contains(u"target failed: runtime_error"_s)) << parts.log.join(u'\n').toStdString();
  // The line ends in two spaces: the platform and description that follow the kind are empty.
  EXPECT_TRUE(parts.log.contains(u"target: unsupported  "_s));

  // The target is asked for once per process, also when it failed.
  const int calls = parts.targetCalls;
  // This is the flow of the last case, whose target threw. The brand has sites and a slug, so the
  // remembered failure alone makes the answer false.
  EXPECT_FALSE(run(flow->available(updateBrand())));
  EXPECT_EQ(parts.targetCalls, calls);
}

TEST_F(FlowTest, APlainHttpPanelLinkIsDroppedAndTheSitesAreUsed) {
  // pinnedUrlOn() itself accepts http, as the test of the pinned URLs shows; refusing it here is a
  // rule of the flow.
  start(u"1.4.2"_s, u"http://panel.example/dl"_s);
  ASSERT_EQ(parts.downloads.size(), 1);
  EXPECT_TRUE(parts.downloads.first()->panelUrls.isEmpty());
  EXPECT_EQ(parts.downloads.first()->siteUrls.size(), 2);
  EXPECT_TRUE(parts.log.contains(u"panel download url not usable, using built-in sites only"_s));
}

TEST_F(FlowTest, TheWatchdogMarksAStallThenFailsAHandOffThatDidNotQuit) {
  start();
  parts.finishDownload();
  drainEvents();
  ASSERT_EQ(phase(), UpdatePhase::installing);
  // The limit is 120 s from the start of installing: 119 s leave the state alone and the next
  // second marks the stall.
  advance(119s);
  EXPECT_FALSE(flow->state().stalled);
  advance(1s);
  // The last field is stalled. The phase stays installing, so the install may still finish.
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::installing, 0, 0, {}, true}));
  // A stall is not an outcome: the hand-off still arrives, with a watchdog of its own.
  advance(300s);
  parts.installs.last()->answer.setValue(InstallHandedOff{});
  drainEvents();
  // The new phase starts with stalled false again.
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::handedOff}));
  ASSERT_TRUE(has(pref::updateInappAt));
  // These 120 s count from the hand-off. The app should be gone by then, so still running means
  // that the launch failed.
  advance(120s);
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::failed, 0, 0, u"launchFailed"_s}));
  // Giving up withdraws both markers, so the next start does not take this attempt for a finished
  // update.
  EXPECT_FALSE(has(pref::updateInappAt));
  EXPECT_FALSE(has(pref::updateReconnect));
  EXPECT_TRUE(parts.log.contains(u"handedOff for 0:02:00.000000 but still alive: treat as launchFailed"_s));
}

TEST_F(FlowTest, AFailedOrCrashedInstallClearsTheMarkersAndShowsItsKind) {
  start();
  parts.finishDownload();
  drainEvents();
  // Written before the installer answers; tunnelUp and tunnelMine are both true by default.
  EXPECT_TRUE(has(pref::updateReconnect));
  // Put in by hand, as the host would do it, to show that the clean-up also removes a key the flow
  // did not write.
  prefs->data.insert(pref::updateReconnectRestored.toString(), u"1"_s);
  parts.installs.last()->answer.setValue(InstallFailed{u"signatureMismatch"_s, u"leaf differs"_s});
  drainEvents();
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::failed, 0, 0, u"signatureMismatch"_s}));
  for (QStringView key : {pref::updateReconnect, pref::updateInappAt, pref::updateReconnectRestored})
    EXPECT_FALSE(has(key)) << key.toString().toStdString();
  EXPECT_TRUE(parts.log.contains(u"install outcome: InstallFailed(signatureMismatch, leaf differs)"_s));
  // The watchdog of the install is gone with it.
  advance(200s);
  // 200 s are well past the 120 s limit, so a watchdog still running would have acted by now.
  EXPECT_EQ(phase(), UpdatePhase::failed);

  // Retry from failed; the installer throws this time.
  start();
  // Unlike the busy phases, failed lets start() begin again, so this answers a second download.
  parts.finishDownload();
  drainEvents();
  parts.installs.last()->answer.setException(std::make_exception_ptr(std::runtime_error("gone")));
  drainEvents();
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::failed, 0, 0, u"launchFailed"_s}));
  EXPECT_TRUE(parts.log.contains(u"install crashed: runtime_error"_s));
  // The exception becomes an ordinary InstallFailed with the type name as its detail, and so takes
  // the same path as a reported failure.
  EXPECT_TRUE(parts.log.contains(u"install outcome: InstallFailed(launchFailed, runtime_error)"_s));
}

// The marker needs three answers in a row: connected, the tunnel is ours, and still connected. The
// second look covers a tunnel that went down while the ownership was being asked for.
TEST_F(FlowTest, TheReconnectMarkerIsWrittenOnlyForThisAppsRunningTunnel) {
  struct Case {
    bool up, mine;
    bool downBeforeSecondLook;
    int connectedCalls, mineCalls;
    bool marker;
  };
  // The counts show where the flow stops. Down at the first look gives 1 and 0, a foreign tunnel 1
  // and 1, and the full path 2 and 1, whether or not the second look finds the tunnel up.
  const QList<Case> cases = {{true, true, false, 2, 1, true},
                             {false, true, false, 1, 0, false},
                             {true, false, false, 1, 1, false},
                             {true, true, true, 2, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "up " << c.up << " mine " << c.mine << " down " << c.downBeforeSecondLook);
    prefs->data.clear();
    // Left over from an earlier update. A case that writes no marker must still remove it.
    prefs->data.insert(pref::updateReconnect.toString(), u"stale"_s);
    prefs->data.insert(pref::updateReconnectRestored.toString(), u"1"_s);
    parts.mineCalls = 0;
    connectedCalls = 0;
    tunnelUp = c.up;
    parts.tunnelMine = c.mine;
    auto options = parts.options();
    options.tunnelIsMine = [this, c]() -> QCoro::Task<bool> {
      ++parts.mineCalls;
      // Drops the tunnel while the question is being answered, that is, between the two looks.
      if (c.downBeforeSecondLook) tunnelUp = false;
      co_return bool(c.mine);
    };
    flow = std::make_unique<InAppUpdate>(options);
    start();
    parts.finishDownload();
    drainEvents();
    ASSERT_EQ(phase(), UpdatePhase::installing);
    EXPECT_EQ(connectedCalls, c.connectedCalls);
    EXPECT_EQ(parts.mineCalls, c.mineCalls);
    // Written in all four cases, whatever the tunnel does. Virtual time has not moved, so the
    // stamp equals the present time exactly.
    EXPECT_EQ(stored(pref::updateInappAt), QString::number(clock.wallMs()));
    if (c.marker) {
      const auto marker = nlohmann::json::parse(stored(pref::updateReconnect).toStdString());
      EXPECT_EQ(marker, (nlohmann::json{{"at", clock.wallMs()}, {"to", "1.4.2"}}));
      // The parsed check covers the values; this one also fixes the order of the keys and the lack
      // of spaces.
      EXPECT_EQ(stored(pref::updateReconnect), u"{\"at\":%1,\"to\":\"1.4.2\"}"_s.arg(clock.wallMs()));
      // Left in place, the old mark would make takeReconnectMarker() refuse the new marker.
      EXPECT_FALSE(has(pref::updateReconnectRestored));
    } else {
      EXPECT_FALSE(has(pref::updateReconnect));
    }
  }
}

TEST_F(FlowTest, MarkerWritesThatFailDoNotStopTheInstall) {
  // Set before start(), so the writes made ahead of the install fail as well.
  prefs->failWrites = true;
  start();
  parts.finishDownload();
  drainEvents();
  ASSERT_EQ(parts.installs.size(), 1);
  parts.installs.last()->answer.setValue(InstallFailed{u"notNewer"_s, u"13"_s});
  drainEvents();
  // The installer's own error comes through, not one about the markers.
  EXPECT_EQ(flow->state().error, u"notNewer"_s);
}

TEST_F(FlowTest, ResetAndPrepareForTheDialog) {
  // A dialog closed while downloading cancels it.
  start();
  flow->reset();
  EXPECT_EQ(phase(), UpdatePhase::idle);
  // The token was handed to the downloader, so cancelling it is how the running download learns
  // that it should stop.
  EXPECT_TRUE(parts.downloads.last()->token->isCancelled());
  // The downloader's late answer to the cancellation must not turn idle into failed.
  parts.failDownload(UpdateDownloadFailure::cancelled);
  drainEvents();
  EXPECT_EQ(phase(), UpdatePhase::idle);

  // The last swap's failure shows before the dialog opens; once read it is gone.
  parts.lastFailure = InstallFailed{u"launchFailed"_s, u"目标版本 1.4.2，退出码 23"_s};
  run(flow->prepareForDialog());
  // The state carries just the kind; the detail text is found in the log.
  EXPECT_EQ(flow->state(), (UpdateFlowState{UpdatePhase::failed, 0, 0, u"launchFailed"_s}));
  EXPECT_TRUE(
      parts.log.contains(u"last install failed after exit: InstallFailed(launchFailed, 目标版本 1.4.2，退出码 23)"_s));
  // Back to idle first, so that the idle below shows that a read which throws does not count as a
  // failed install.
  flow->reset();
  parts.lastFailureThrows = true;
  run(flow->prepareForDialog());
  EXPECT_EQ(phase(), UpdatePhase::idle);
  EXPECT_TRUE(parts.log.contains(u"takeLastFailure failed: runtime_error"_s));

  // Neither asks nor changes anything while an install runs.
  parts.lastFailureThrows = false;
  start();
  parts.finishDownload();
  drainEvents();
  const int asked = parts.lastFailureCalls;
  // lastFailure is still set in parts, so a flow that asked now would replace installing with
  // failed.
  run(flow->prepareForDialog());
  flow->reset();
  EXPECT_EQ(phase(), UpdatePhase::installing);
  EXPECT_EQ(parts.lastFailureCalls, asked);
}

TEST_F(FlowTest, TheQuitGoesThroughTheHostAndAFailureIsLoggedAndRaised) {
  QStringList diag;
  // The console writes into the local diag, so it must be reset before the test returns. An ASSERT
  // in between would leave it pointing at a list that is gone.
  DiagLog::setConsole([&diag](const QString &line) { diag.append(line); });
  host.once(host::kMenubarChannel, host::menubar::quitApp, FakeAnswer::value());
  EXPECT_NO_THROW(run(InAppUpdate::quitAppThroughHost()));
  // The first answer is used up, so the second call gets this error.
  host.once(host::kMenubarChannel, host::menubar::quitApp, FakeAnswer::error(u"busy"_s));
  EXPECT_THROW(run(InAppUpdate::quitAppThroughHost()), std::runtime_error);
  EXPECT_EQ(host.callCount(host::kMenubarChannel, host::menubar::quitApp), 2);
  EXPECT_TRUE(diag.join(u'\n').contains(u"[更新] 叫 App 退出失败：PlatformException(busy)"_s))
      << diag.join(u'\n').toStdString();
  DiagLog::resetForTesting();
}

// ---------------------------------------------------------------- markers at the next start

class ReconnectMarkerTest : public AppTest {
 protected:
  // No flow is needed: the marker functions are static and reach prefs through the Store.
  ReconnectMarkerTest() { Store::setBackend(prefs); }
  ~ReconnectMarkerTest() override { Store::setBackend(nullptr); }
  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
};

TEST_F(ReconnectMarkerTest, TakesTheMarkerOnceWithinTenMinutes) {
  const qint64 now = clock.wallMs();
  const auto marker = [](qint64 at) { return QVariant(u"{\"at\":%1,\"to\":\"1.4.2\"}"_s.arg(at)); };
  struct Case {
    const char *name;
    QVariant marker, restored;
    bool answer;
    // Whether the two keys are still stored after the call.
    bool markerLeft, restoredLeft;
  };
  // An age from 0 to 600000 ms is accepted, both ends included; one millisecond more, or a stamp
  // one millisecond ahead, is refused. Refused markers are removed as well, so they are not looked
  // at again. The exception is a value that is not text: then the answer is false and both keys
  // stay.
  const QList<Case> cases = {
      {"600 s old", marker(now - 600'000), {}, true, false, false},
      {"just written", marker(now), {}, true, false, false},
      {"600.001 s old", marker(now - 600'001), {}, false, false, false},
      {"from the future", marker(now + 1), {}, false, false, false},
      {"the host restored it already", marker(now), u"1"_s, false, false, false},
      {"at as text", u"{\"at\":\"%1\",\"to\":\"1\"}"_s.arg(now), {}, false, false, false},
      {"not JSON", u"{at"_s, {}, false, false, false},
      {"no marker", {}, {}, false, false, false},
      {"restored alone", {}, u""_s, false, false, false},
      {"a marker that is not text", QVariant(qint64(now)), u"1"_s, false, true, true},
      {"restored that is not text", marker(now), QVariant(1), false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prefs->data.clear();
    // An invalid QVariant stands for a missing key, which is not the same as an empty text.
    if (c.marker.isValid()) prefs->data.insert(pref::updateReconnect.toString(), c.marker);
    if (c.restored.isValid()) prefs->data.insert(pref::updateReconnectRestored.toString(), c.restored);
    EXPECT_EQ(run(InAppUpdate::takeReconnectMarker()), c.answer);
    EXPECT_EQ(prefs->data.contains(pref::updateReconnect.toString()), c.markerLeft);
    EXPECT_EQ(prefs->data.contains(pref::updateReconnectRestored.toString()), c.restoredLeft);
  }
  // Written and taken: a second start does not reconnect again.
  run(InAppUpdate::writeReconnectMarker(u"2.0"_s));
  EXPECT_TRUE(run(InAppUpdate::takeReconnectMarker()));
  // The first take removed the marker, although its age is still 0 and within the limit.
  EXPECT_FALSE(run(InAppUpdate::takeReconnectMarker()));
  run(InAppUpdate::writeReconnectMarker(u"2.0"_s));
  run(InAppUpdate::clearReconnectMarker());
  EXPECT_FALSE(run(InAppUpdate::takeReconnectMarker()));
}

TEST_F(ReconnectMarkerTest, ReadsWhatTheHostWroteWhileTheAppRan) {
  QTemporaryDir dir;
  const QString ini = dir.filePath(u"prefs.ini"_s);
  // A backend on a real file instead of GatedPrefs, because a second writer is part of this test.
  auto shared = std::make_shared<SettingsPrefs>(ini);
  Store::setBackend(shared);
  run(InAppUpdate::writeReconnectMarker(u"2.0"_s));
  {
    // The host marks it restored behind the app's back.
    QSettings hostSide(ini, QSettings::IniFormat);
    hostSide.setValue(pref::updateReconnectRestored.toString(), u"1"_s);
    // Brings the value into the file now; QSettings may otherwise write it later.
    hostSide.sync();
  }
  // False although the marker is fresh: the host's mark says that the reconnect has been done.
  // Both keys are consumed all the same.
  EXPECT_FALSE(run(InAppUpdate::takeReconnectMarker()));
  QSettings after(ini, QSettings::IniFormat);
  EXPECT_FALSE(after.contains(pref::updateReconnect.toString()));
  EXPECT_FALSE(after.contains(pref::updateReconnectRestored.toString()));

  // A marker the app wrote survives the store's own round trip.
  run(InAppUpdate::writeReconnectMarker(u"2.0"_s));
  // A new backend on the same file, so the marker has to come from what was stored there.
  Store::setBackend(std::make_shared<SettingsPrefs>(ini));
  EXPECT_TRUE(run(InAppUpdate::takeReconnectMarker()));
}

// ---------------------------------------------------------------- clean-up at launch

TEST_F(FlowTest, CleanupKeepsOnlyNewerFilesOfTheTargetAndNeverFollowsALink) {
  QTemporaryDir dir;
  const QString d = dir.filePath(u"update"_s);
  ASSERT_TRUE(QDir().mkpath(d + u"/folder/inner"_s));
  // The running version is 1.9.9, so only the two files of 2.0 stay, the partial download and its
  // tag. The others go: equal or older versions, another platform, a name without a version, a
  // hidden file and a folder with content.
  const QStringList files{
      u"macos-2.0.dmg.part"_s, u"macos-2.0.dmg.part.etag"_s, u"macos-1.9.9.dmg"_s, u"macos-1.9.9.dmg.etag"_s,
      u"macos-1.9.dmg"_s,      u"other-2.0.dmg"_s,           u"macos-.dmg"_s,      u".hidden"_s,
      u"folder/inner/x"_s};
  for (const QString &f : files) {
    QFile file(d + u'/' + f);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  const QString outside = dir.filePath(u"keep-me.txt"_s);
  {
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("precious");
  }
  ASSERT_TRUE(QFile::link(outside, d + u"/link-to-outside"_s));
  // Points at the parent of the update folder. Deleting through this link would take keep-me.txt
  // and the update folder with it.
  ASSERT_TRUE(QFile::link(dir.path(), d + u"/link-to-folder"_s));

  parts.target.directory = d;
  // The target is asked for once per flow, so the changed directory needs a new one.
  flow = std::make_unique<InAppUpdate>(parts.options());
  run(flow->cleanupOnLaunch(u"1.9.9"_s));
  // Hidden and System make leftovers such as .hidden or a broken link show up in the list. Both
  // links are gone while what they point to remains.
  EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name),
            (QStringList{u"macos-2.0.dmg.part"_s, u"macos-2.0.dmg.part.etag"_s}));
  EXPECT_TRUE(QFileInfo::exists(outside));
  EXPECT_TRUE(QFileInfo::exists(dir.filePath(u"keep-me.txt"_s)));

  // A missing folder or an unsupported target: nothing happens.
  parts.target.directory = dir.filePath(u"missing"_s);
  flow = std::make_unique<InAppUpdate>(parts.options());
  run(flow->cleanupOnLaunch(u""_s));
  // The clean-up must not create the folder it looks for.
  EXPECT_FALSE(QFileInfo::exists(parts.target.directory));
}

// ---------------------------------------------------------------- the download section

TEST(UpdateDownloadTest, FromJsonKeepsUsableSitesAndSlugs) {
  const auto doc = nlohmann::ordered_json::parse(R"({
    "sites": ["https://a.example/", " https://a.example// ", "http://plain.example", 7, "https://", "HTTPS://B.example"],
    "slugs": {"macos": " app ", "win": "a b", "linux": 3, " ": "x", "ios": "ok_-1"}
  })");
  const UpdateDownload d = UpdateDownload::fromJson(doc);
  // Blanks and trailing slashes are cut, which makes the second entry a duplicate of the first.
  // Plain http, the number and the address without a host are dropped. The scheme is matched in
  // any case, but the spelling is kept.
  EXPECT_EQ(d.sites, (QStringList{u"https://a.example"_s, u"HTTPS://B.example"_s}));
  // A slug is trimmed but may not contain a blank, so "a b" is dropped, as are the number and the
  // entry with a blank key.
  EXPECT_EQ(d.slugs, (QMap<QString, QString>{{u"macos"_s, u"app"_s}, {u"ios"_s, u"ok_-1"_s}}));
  EXPECT_TRUE(d.supports(u"macos"_s));
  EXPECT_FALSE(d.supports(u"win"_s));
  // A section of the wrong JSON type gives an empty result instead of an exception.
  EXPECT_FALSE(UpdateDownload::fromJson(nlohmann::ordered_json::array()).supports(u"macos"_s));
}

TEST(UpdateDownloadTest, PinnedUrlsOnTheSitesAndOnThePanelsHost) {
  UpdateDownload d;
  d.sites = {u"https://dl.example"_s, u"https://mirror.example/base"_s};
  d.slugs.insert(u"macos"_s, u"app"_s);
  // The version is trimmed first, and a site's own path, such as /base, stays in front of the
  // pinned path.
  EXPECT_EQ(
      d.pinnedUrls(u"macos"_s, u" 1.4.2 "_s),
      (QStringList{u"https://dl.example/d/app/v/1.4.2/macos"_s, u"https://mirror.example/base/d/app/v/1.4.2/macos"_s}));
  // A version with a suffix or a platform without a slug gives an empty list, which the flow
  // reports as unsupported.
  EXPECT_TRUE(d.pinnedUrls(u"macos"_s, u"1.4.2 beta"_s).isEmpty());
  EXPECT_TRUE(d.pinnedUrls(u"win"_s, u"1.4.2"_s).isEmpty());

  struct Case {
    const char *link;
    const char *version;
    std::optional<QString> expected;
  };
  // The port is kept unless it is the default of its scheme, 443 for https or 80 for http. Scheme
  // and host come out in lower case, and path, query and fragment are dropped, so the token in the
  // first link does not reach the download URL. Another scheme, a missing host or a version with a
  // suffix gives no URL.
  const QList<Case> cases = {
      {"https://panel.example:8443/some/path?token=secret#frag", "1.4.2",
       u"https://panel.example:8443/d/app/v/1.4.2/macos"_s},
      {"https://panel.example:443/x", "1.4.2", u"https://panel.example/d/app/v/1.4.2/macos"_s},
      {"HTTP://Panel.Example:80/x", "1.4.2", u"http://panel.example/d/app/v/1.4.2/macos"_s},
      {"  https://panel.example  ", "2", u"https://panel.example/d/app/v/2/macos"_s},
      {"ftp://panel.example/x", "1.4.2", std::nullopt},
      {"https:///nohost", "1.4.2", std::nullopt},
      {"not a url", "1.4.2", std::nullopt},
      {"https://panel.example/x", "1.4.2-beta", std::nullopt},
      {"", "1.4.2", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(d.pinnedUrlOn(QString::fromUtf8(c.link), u"macos"_s, QString::fromUtf8(c.version)), c.expected);
  }
}

TEST(UpdateFlowStateTest, FractionAndTheSafeFileName) {
  // A total of 0 means the size is not known, so there is no fraction and no division by zero.
  EXPECT_EQ((UpdateFlowState{UpdatePhase::downloading, 5, 0}).fraction(), std::nullopt);
  // 9 of 4 would be 2.25; the value is capped at 1.
  EXPECT_EQ((UpdateFlowState{UpdatePhase::downloading, 9, 4}).fraction(), 1.0);
  // Blanks and slashes become underscores while dots stay, so the result is a single file name and
  // cannot lead into another folder.
  EXPECT_EQ(InAppUpdate::_safe(u"1.4.2 beta/../x"_s), u"1.4.2_beta_.._x"_s);
  // Parts are compared as numbers: 10 is above 9, where a comparison as text would say the
  // opposite.
  EXPECT_TRUE(InAppUpdate::_newer(u"1.10"_s, u"1.9.9"_s));
  // A missing part counts as 0, so 1.2 and 1.2.0 are equal and neither is newer.
  EXPECT_FALSE(InAppUpdate::_newer(u"1.2"_s, u"1.2.0"_s));
  // An empty version is older than any real one tested here, which is the value cleanupOnLaunch()
  // gets above.
  EXPECT_TRUE(InAppUpdate::_newer(u"0.1"_s, u""_s));
}

}  // namespace
