// The update check: which version it offers, to whom, how often, and in which
// dialog; the version rules it leans on.

#include "core/host_methods.h"
#include "flow_fixture.h"
#include "store_fixture.h"
#include "update/update_platform.h"
#include "update_check.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
namespace vpn = quillon::host::vpn;

namespace {

// An offer that is one whole number is compared with the build code, if there is one: "120" beats
// 119 but not 120, whatever the name says. Anything else is compared field by field with the name,
// a missing field counting as zero, so "1.2" equals "1.2.0". "v2" is not a plain integer, so its
// field 2 is set against 1.9 and code 200 plays no part.
TEST(UpdateVersionRules, IsNewerComparesIntegersWithTheCodeAndFieldsWithTheName) {
  struct Case {
    const char *offered, *name;
    qint64 code;
    bool newer;
  };
  const Case cases[] = {
      {"120", "9.9.9", 119, true},  {"120", "0.0.1", 120, false}, {"1.10.0", "1.9.9", 0, true},
      {"1.2", "1.2.0", 0, false},   {"1.2.1", "1.2", 0, true},    {"1.2.0", "1.2.1", 0, false},
      {"0.0.1", "", 0, true},       {"5", "", 0, true},           {"0", "", 0, false},
      {"2.0-beta", "1.9", 0, true}, {"v2", "1.9", 200, true},     {"1.2 (3)", "1.2.3", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offered << " vs " << c.name << "/" << c.code);
    EXPECT_EQ(UpdateChecker::_isNewer(QString::fromUtf8(c.offered), QString::fromUtf8(c.name), c.code), c.newer);
  }
}

// The mark may be an ASCII "!" or its full-width form, before or after the version; versionOf
// drops it along with outer spaces. versionFields takes each run of digits as a number, which is
// why the 3 of "beta 3" becomes a fourth field.
TEST(UpdateVersionRules, ForcedMarksAndNotes) {
  EXPECT_TRUE(UpdateChecker::isForced(u"2.0.0!"_s));
  EXPECT_TRUE(UpdateChecker::isForced(u"！2.0.0"_s));
  EXPECT_FALSE(UpdateChecker::isForced(u"2.0.0"_s));
  EXPECT_EQ(UpdateChecker::versionOf(u" 2.0.0! "_s), u"2.0.0"_s);
  EXPECT_EQ(UpdateChecker::versionOf(u"！2.0.0"_s), u"2.0.0"_s);
  EXPECT_EQ(InAppUpdate::versionFields(u"1.10.2 (beta 3)"_s), (QList<qint64>{1, 10, 2, 3}));

  BrandConfig c;
  // Fields are compared as numbers, so "1.02" and "1.2" are both {1, 2} and the note applies.
  c.updateVersion = u"1.02"_s;
  c.updateNote = u"faster"_s;
  EXPECT_EQ(UpdateChecker::_noteFor(c, u"1.2"_s), u"faster"_s);
  // Unlike the newer-than rule, a trailing zero field makes another version here.
  EXPECT_EQ(UpdateChecker::_noteFor(c, u"1.2.0"_s), u""_s);
  // A note without a version belongs to no offer, so it is not shown.
  c.updateVersion.clear();
  EXPECT_EQ(UpdateChecker::_noteFor(c, u"1.2"_s), u""_s);
}

// ---------------------------------------------------------------- the check

class CheckTest : public StoreFixture {
 protected:
  struct Shown {
    QString kind;  // "inApp" or "plain"
    QString version, url, note;
    bool forced = false;
  };

  // The checker's state is static and outlives a test, so it is reset before anything else. The
  // saved link supplies the token, and the hooks stand in for the panel and both dialogs.
  CheckTest() {
    UpdateChecker::resetForTesting();
    flow = std::make_unique<InAppUpdate>(parts.options());
    setInAppUpdateForTesting(flow.get());
    run(Store::saveSub(u"https://sub.example/api/v1/client/subscribe?token=tok123"_s, Store::accountEpoch()));
    running(u"1.9.9"_s, 199);
    UpdateChecker::Hooks hooks;
    hooks.panelVersion = [this](QString token) -> QCoro::Task<std::pair<QString, QString>> {
      // Recorded before the failure is thrown, so the size of tokens counts requests made, not
      // answers received.
      tokens.append(token);
      if (panelFails) throw std::runtime_error("panel down");
      co_return std::pair{panelVersion, panelUrl};
    };
    hooks.inAppDialog = [this](QWidget *, BrandConfig, QString url, bool forced, InAppUpdate::ConnectedTest,
                               QString note, QString version) -> QCoro::Task<> {
      // Recorded before the wait, so a test can see the dialog while it is still held open.
      shown.append({u"inApp"_s, version, url, note, forced});
      co_await dialogDone();
    };
    hooks.plainDialog = [this](QWidget *, QString version, QString url, QString note, bool forced) -> QCoro::Task<> {
      shown.append({u"plain"_s, version, url, note, forced});
      co_await dialogDone();
    };
    UpdateChecker::setHooksForTesting(hooks);
  }
  // The hooks capture this fixture and the global flow pointer is a raw one, so both are cleared
  // before the members they refer to are destroyed.
  ~CheckTest() override {
    UpdateChecker::setHooksForTesting({});
    UpdateChecker::resetForTesting();
    setInAppUpdateForTesting(nullptr);
  }

  QCoro::Task<> dialogDone() {
    if (dialogThrows) throw std::runtime_error("dialog failed");
    if (holdDialog) co_await dialogGate.future();
  }
  void running(const QString &name, qint64 code) {
    host.on(host::kVpnChannel, vpn::appVersion,
            FakeAnswer::value(HostValue::map({{vpn::key::name, name}, {vpn::key::code, code}})));
  }
  // One check with a fresh throttle.
  void check(BrandConfig brand = updateBrand()) {
    // Moves the clock a full interval on, so when check() shows nothing, the throttle is not the
    // reason.
    advance(UpdateChecker::kThrottle);
    run(UpdateChecker::check(&view, brand, [] { return false; }));
  }

  FakeUpdateParts parts;
  std::unique_ptr<InAppUpdate> flow;
  QWidget view;
  QString panelVersion = u"2.0"_s;
  // The outer spaces are deliberate: the dialogs are expected to get the address trimmed.
  QString panelUrl = u" https://panel.example/download "_s;
  bool panelFails = false;
  bool dialogThrows = false;
  bool holdDialog = false;
  Promise<> dialogGate;
  QStringList tokens;
  QList<Shown> shown;
};

// The in-app dialog needs a brand with download sites and a purely numeric version of several
// fields. "200" is newer than code 199 but has one field, and "2.0-beta" has a suffix, so both go
// to the plain dialog. A forced mark does not make the running version newer: "1.9.9!" shows
// nothing.
TEST_F(CheckTest, ChoosesTheDialogByTheVersionAndWhetherTheBrandCanInstallInPlace) {
  BrandConfig noSites = updateBrand();
  noSites.updateDownload.sites.clear();
  struct Case {
    const char *version;
    BrandConfig brand;
    const char *kind;  // "" for nothing shown
    const char *shownVersion;
    bool forced;
  };
  const QList<Case> cases = {
      {"2.0", updateBrand(), "inApp", "2.0", false},
      {"2.0", noSites, "plain", "2.0", false},
      {"200", updateBrand(), "plain", "200", false},  // a build code: one field
      {"2.0-beta", updateBrand(), "plain", "2.0-beta", false},
      {"2.0.0!", updateBrand(), "inApp", "2.0.0", true},
      {"！3.0", noSites, "plain", "3.0", true},
      {"1.9.9", updateBrand(), "", "", false},
      {"1.9.9!", updateBrand(), "", "", false},
      {"  ", updateBrand(), "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    // Without this the second "2.0" row would count as already offered and show nothing.
    UpdateChecker::resetForTesting();
    shown.clear();
    panelVersion = QString::fromUtf8(c.version);
    check(c.brand);
    if (QByteArray(c.kind).isEmpty()) {
      EXPECT_TRUE(shown.isEmpty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QString::fromUtf8(c.kind));
    EXPECT_EQ(shown[0].version, QString::fromUtf8(c.shownVersion));
    EXPECT_EQ(shown[0].forced, c.forced);
    EXPECT_EQ(shown[0].url, u"https://panel.example/download"_s);
  }
  EXPECT_EQ(tokens.first(), u"tok123"_s);
  EXPECT_FALSE(UpdateChecker::dialogOpen());
}

// The version is forced, so having been offered before cannot explain an empty result. The first
// two checks ask the panel and then stop; the third has no token and stops before asking, hence
// two tokens from three checks.
TEST_F(CheckTest, ShowsNothingWithoutATokenAUrlOrAPanelAnswer) {
  panelUrl = u"  "_s;
  panelVersion = u"5.0!"_s;
  check();
  panelUrl = u"https://panel.example/d"_s;
  panelFails = true;
  check();
  run(Store::saveSub(u""_s, Store::accountEpoch()));
  panelFails = false;
  check();
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_EQ(tokens.size(), 2);
}

TEST_F(CheckTest, AnUnforcedVersionIsOfferedOncePerRunAndNeverWhenSkipped) {
  check();
  check();
  EXPECT_EQ(shown.size(), 1);

  // Skipped in an earlier run: kept away.
  UpdateChecker::resetForTesting();
  // The reset forgot that 2.0 was offered, so only this stored choice can hold it back now.
  run(Store::setIgnoredVersion(u"2.0"_s));
  check();
  EXPECT_EQ(shown.size(), 1);

  // A forced version ignores both.
  panelVersion = u"2.0!"_s;
  check();
  check();
  EXPECT_EQ(shown.size(), 3);

  // A newer one is offered.
  panelVersion = u"2.1"_s;
  check();
  EXPECT_EQ(shown.size(), 4);
}

// The first check finds nothing newer but still starts the interval. One millisecond short of it,
// the next check ends before asking the panel, so tokens stays at 1; at exactly the interval the
// check goes through.
TEST_F(CheckTest, ChecksAtMostEveryThirtyMinutesWhateverTheOutcome) {
  panelVersion = u"1.0"_s;  // nothing newer
  run(UpdateChecker::check(&view, updateBrand(), {}));
  panelVersion = u"2.0"_s;
  advance(UpdateChecker::kThrottle - 1ms);
  run(UpdateChecker::check(&view, updateBrand(), {}));
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_EQ(tokens.size(), 1);
  advance(1ms);
  run(UpdateChecker::check(&view, updateBrand(), {}));
  EXPECT_EQ(shown.size(), 1);
}

TEST_F(CheckTest, AnOpenDialogBlocksTheNextCheckAndAFailedOneDoesNot) {
  holdDialog = true;
  panelVersion = u"2.0!"_s;
  advance(UpdateChecker::kThrottle);
  // Spawned, not run: the check does not finish until the dialog does, and the gate is still shut.
  spawn(UpdateChecker::check(&view, updateBrand(), {}));
  drainEvents();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(UpdateChecker::dialogOpen());
  // The clock has moved and the version is forced, so only the open dialog can block this check.
  check();
  EXPECT_EQ(shown.size(), 1);
  dialogGate.setValue();
  drainEvents();
  EXPECT_FALSE(UpdateChecker::dialogOpen());

  holdDialog = false;
  // A dialog that throws must still clear the open flag, or later checks would stay blocked.
  dialogThrows = true;
  check();
  EXPECT_EQ(shown.size(), 2);
  EXPECT_FALSE(UpdateChecker::dialogOpen());
  dialogThrows = false;
  check();
  EXPECT_EQ(shown.size(), 3);
}

TEST_F(CheckTest, AViewGoneBeforeTheDialogShowsNothingButTheVersionCountsAsOffered) {
  auto *gone = new QWidget;
  // The view is deleted while the check waits for the running version, which is after it started
  // and before it could open a dialog.
  host.on(host::kVpnChannel, vpn::appVersion, FakeAnswer::compute([gone](const FakeCall &) {
            delete gone;
            return FakeAnswer::value(HostValue::map({{vpn::key::name, u"1.0"_s}, {vpn::key::code, 1}}));
          }));
  advance(UpdateChecker::kThrottle);
  run(UpdateChecker::check(gone, updateBrand(), {}));
  EXPECT_TRUE(shown.isEmpty());
  // Replaces the answer above, which would delete the view a second time. Version 1.0 keeps 2.0
  // newer, so the empty result can only mean that 2.0 already counts as offered.
  running(u"1.0"_s, 1);
  check();
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_FALSE(UpdateChecker::dialogOpen());
}

}  // namespace
