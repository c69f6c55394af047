// The tunnel channel's wrappers with their fallbacks, the operation counters,
// and the tables that turn host codes into texts.
#include "controller_fixture.h"

#include "mac_strings.h"
#include "native_text.h"

// Q_INIT_RESOURCE declares a function where it is used and does not work inside a namespace, so
// this wrapper has to stand outside them.
void initControllerResources() { Q_INIT_RESOURCE(quillon_rulesets); }

using namespace quillon;
using namespace quillon::testkit;

namespace {

QString s(const char *t) { return QString::fromUtf8(t); }

class BridgeTest : public ControllerTest {
 protected:
  // Tests call this repeatedly for the same method; the latest answer is the one that counts.
  void answer(QStringView method, FakeAnswer a) { host.on(host::kVpnChannel, method, std::move(a)); }
  static FakeAnswer text(const char *t) { return FakeAnswer::value(QString::fromUtf8(t)); }
};

TEST_F(BridgeTest, AnswersAreParsedAndFailuresGiveFallbacks) {
  struct StatsCase {
    FakeAnswer answer;
    TrafficRates expected;
  };
  // The two numbers arrive in the opposite order to the fields of TrafficRates: "12,34" gives {34,
  // 12}. Any other count of parts gives zeros, while one unreadable part only zeroes itself, as in
  // "x,34".
  const StatsCase stats[] = {{text("12,34"), {34, 12}},     {text("12"), {0, 0}},
                             {text("1,2,3"), {0, 0}},       {text("x,34"), {34, 0}},
                             {FakeAnswer::value(), {0, 0}}, {FakeAnswer::error(QStringLiteral("x")), {0, 0}}};
  for (const StatsCase &c : stats) {
    answer(vpn::stats, c.answer);
    EXPECT_EQ(run(VpnBridge::stats()), c.expected);
  }

  answer(vpn::delays, text(R"({"a":120,"b":"95","c":1.5,"d":null})"));
  const QHash<QString, int> d = run(VpnBridge::delays());
  // Numbers written as text are read. A fraction or null becomes 0, but its key stays in the
  // table.
  EXPECT_EQ(d, (QHash<QString, int>{{s("a"), 120}, {s("b"), 95}, {s("c"), 0}, {s("d"), 0}}));
  answer(vpn::delays, text("[1,2]"));
  EXPECT_TRUE(run(VpnBridge::delays()).isEmpty());

  struct ProbeCase {
    FakeAnswer answer;
    RetestReply expected;
    bool noResult;
  };
  // noResult() separates a probe that ran and failed from one that gave no answer: a delay of -1
  // is a result, a null reply or an unsupported method is not. A reason is dropped when there is a
  // usable delay, and "FAILED" stands in when neither is given.
  const ProbeCase probes[] = {
      {text(R"({"delay":88,"reason":"x"})"), {88, s("")}, false},
      {text(R"({"delay":-1})"), {-1, s("FAILED")}, false},
      {text(R"({"reason":"TIMEOUT"})"), {-1, s("TIMEOUT")}, false},
      {text("null"), {-1, s("BRIDGE_ERROR")}, true},
      {FakeAnswer::value(), {-1, s("BRIDGE_ERROR")}, true},
      {FakeAnswer::notImplemented(), {-1, s("UNSUPPORTED")}, true},
  };
  for (const ProbeCase &c : probes) {
    answer(vpn::urltestOne, c.answer);
    const RetestReply r = run(VpnBridge::urlTestOne(QStringLiteral("t")));
    EXPECT_EQ(r, c.expected) << r.reason.toStdString();
    EXPECT_EQ(r.noResult(), c.noResult) << r.reason.toStdString();
  }

  // Only a real boolean counts as crashed. The text "yes" gives false, yet the key is present, so
  // the exit is known; without the key, as in the next answer, it is not.
  answer(vpn::lastExit, text(R"({"crashed":"yes","code":"core_killed"})"));
  NativeExit e = run(VpnBridge::lastExit());
  EXPECT_TRUE(e.known);
  EXPECT_FALSE(e.crashed);
  answer(vpn::lastExit, text(R"({"code":"core_crashed"})"));
  EXPECT_FALSE(run(VpnBridge::lastExit()).known);
  answer(vpn::lastExit, text(R"({"crashed":true,"mine":1,"code":"core_crashed"})"));
  e = run(VpnBridge::lastExit());
  EXPECT_TRUE(e.known && e.crashed);
  // The number 1 is not taken for true. The owner stays undecided and prints as "?".
  EXPECT_FALSE(e.mine.has_value());
  EXPECT_EQ(e.toString(), u"crashed=true code=core_crashed mine=?");

  answer(vpn::stop, FakeAnswer::value());
  EXPECT_TRUE(run(VpnBridge::stop()));
  answer(vpn::stop, FakeAnswer::error(QStringLiteral("foreign_owner")));
  EXPECT_FALSE(run(VpnBridge::stop())) << "a refused stop never fails toward the caller";
  answer(vpn::setMode, FakeAnswer::notImplemented());
  EXPECT_EQ(run(VpnBridge::setMode(QStringLiteral("Rule"))), std::nullopt);
  // An empty answer means different things per method: success for stop and urlTestDone, but "err"
  // for switchNode.
  answer(vpn::switchNode, FakeAnswer::value());
  EXPECT_EQ(run(VpnBridge::switchNode(QStringLiteral("t"))), u"err");
  answer(vpn::urltestConfigDone, FakeAnswer::value());
  EXPECT_TRUE(run(VpnBridge::urlTestDone()));

  answer(vpn::start, FakeAnswer::error(QStringLiteral("bad_config"), QStringLiteral("why")));
  try {
    run(VpnBridge::start(QStringLiteral("{}")));
    // Reached only if start returned normally. It is the one wrapper in this test that throws
    // instead of giving a fallback.
    ADD_FAILURE() << "start passes the host's failure on";
  } catch (const VpnStartError &err) {
    EXPECT_EQ(err.code(), u"bad_config");
    EXPECT_EQ(err.message(), u"why");
  }
}

TEST_F(BridgeTest, LastErrorSetsTheCodeAndTheText) {
  answer(vpn::lastError, text("revoked|gone"));
  // For a known code the translated text wins and the host's own "gone" is not shown.
  EXPECT_EQ(run(VpnBridge::lastError()), L()->vpnErrRevoked());
  EXPECT_TRUE(VpnBridge::lastErrorRevoked());
  EXPECT_EQ(VpnBridge::lastErrorCode(), u"revoked");

  answer(vpn::lastError, text("plain english"));
  EXPECT_EQ(run(VpnBridge::lastError()), u"plain english");
  // The code is shared state that the previous answer had set to "revoked"; a message without a
  // code has to clear it.
  EXPECT_EQ(VpnBridge::lastErrorCode(), u"");
  EXPECT_FALSE(VpnBridge::lastErrorRevoked());

  answer(vpn::lastError, text("内核起不来"));
  // Host text in Chinese is replaced by a general hint here, and the original goes to the log so
  // that it is not lost.
  EXPECT_EQ(run(VpnBridge::lastError()), L()->nativeErrorSeeDiag());
  EXPECT_TRUE(logged(QStringLiteral("原话(界面没显示)·lastError:内核起不来")));

  answer(vpn::lastError, text("core_start_failed|"));
  // The text for this code has a place for the detail, so an empty detail is filled with the
  // unknown-error text.
  EXPECT_EQ(run(VpnBridge::lastError()), L()->vpnKernelStartFailed(L()->vpnErrUnknown()));
  answer(vpn::lastError, text("fatal|"));
  EXPECT_EQ(run(VpnBridge::lastError()), u"");
  answer(vpn::lastError, FakeAnswer::error(QStringLiteral("x")));
  EXPECT_EQ(run(VpnBridge::lastError()), u"");
  EXPECT_EQ(VpnBridge::lastErrorCode(), u"");

  // A capital letter or a hyphen in front of the bar means that it is not a code, which keeps
  // ordinary messages containing a bar from being split.
  EXPECT_EQ(NativeText::splitCode(QStringLiteral("Revoked|x")).first, u"");
  EXPECT_EQ(NativeText::splitCode(QStringLiteral("a|")), (std::pair<QString, QString>{s("a"), s("")}));
  EXPECT_EQ(NativeText::splitCode(QStringLiteral("a-b|x")).first, u"");
}

TEST_F(BridgeTest, StopIsRecentForFifteenSecondsUnlessAStartFollows) {
  answer(vpn::stop, FakeAnswer::error(QStringLiteral("x")));
  answer(vpn::start, FakeAnswer::value());
  run(VpnBridge::stop());
  EXPECT_TRUE(VpnBridge::stopRequestedRecently()) << "a failed stop still counts as asked for";
  advance(Millis(14900));
  EXPECT_TRUE(VpnBridge::stopRequestedRecently());
  // 14900 + 200 = 15100 ms, just past the limit of fifteen seconds.
  advance(Millis(200));
  EXPECT_FALSE(VpnBridge::stopRequestedRecently());
  run(VpnBridge::stop());
  run(VpnBridge::start(QStringLiteral("{}")));
  EXPECT_FALSE(VpnBridge::stopRequestedRecently());
  // Two stops and one start. The failed stops count as well.
  EXPECT_EQ(VpnBridge::opSeq(), 3);
}

TEST_F(BridgeTest, WaitUntilDownGivesUpAfterEightSeconds) {
  answer(vpn::status, text("disconnecting"));
  const qint64 t0 = clock.monotonicMs();
  EXPECT_FALSE(run(VpnBridge::waitUntilDown()));
  EXPECT_GE(clock.monotonicMs() - t0, 8000);
  // 8000 / 200 = 40 polls; the tolerance of one leaves open whether there is a poll at both ends
  // of the wait.
  EXPECT_NEAR(host.callCount(host::kVpnChannel, vpn::status), 40, 1) << "one poll every 200 ms";
  answer(vpn::status, text("disconnected"));
  EXPECT_TRUE(run(VpnBridge::waitUntilDown()));
}

TEST_F(BridgeTest, FailureTextsByLanguage) {
  struct Case {
    const char *code;
    const char *detail;
    // A pointer to the text's getter, not the text itself, so one table serves both languages.
    QString (AppLoc::*key)() const;
    bool detailInZh;  // the detail follows the text in a Chinese interface
  };
  const Case cases[] = {
      {"helper_install_cancelled", "d", &AppLoc::macErrHelperInstallCancelled, false},
      {"helper_quarantined", "d", &AppLoc::macErrHelperQuarantined, false},
      {"helper_install_failed", "细节", &AppLoc::macErrHelperInstallFailed, true},
      {"helper_install_needed", "d", &AppLoc::macErrHelperInstallNeeded, false},
      {"helper_not_installed", "细节", &AppLoc::macErrHelperNotInstalled, true},
      {"helper_no_reply", "d", &AppLoc::macErrHelperNoReply, false},
      {"foreign_owner", "d", &AppLoc::macErrForeignOwner, false},
      {"unauthorized", "d", &AppLoc::macErrForeignOwner, false},
      {"canceled", "d", &AppLoc::macErrCanceled, false},
      {"busy", "d", &AppLoc::macErrHelperBusy, false},
      {"helper_exiting", "d", &AppLoc::macErrHelperExiting, false},
      {"port_exhausted", "d", &AppLoc::macErrPortExhausted, false},
      {"sysproxy_failed", "d", &AppLoc::macErrSysproxyFailed, false},
      {"bad_config", "细节", &AppLoc::macErrBadConfig, true},
      {"core_launch_failed", "细节", &AppLoc::macErrCoreLaunchFailed, true},
      {"tunnel_occupied", "d", &AppLoc::vpnAutoReconnectTunnelBusy, false},
      {"tunnel_occupied_mine", "d", &AppLoc::vpnConnectingPleaseWait, false},
  };
  for (const char *lang : {"zh", "en"}) {
    useLanguage(QString::fromLatin1(lang));
    const bool zh = QByteArray(lang) == "zh";
    // Fetched after the language switch; texts taken from an earlier object could be in the wrong
    // language.
    const auto l = L();
    for (const Case &c : cases) {
      const QString detail = QString::fromUtf8(c.detail);
      // In Chinese "bad_config" gives its text, a blank line and the detail; in English the text
      // alone. Rows with the detail "d" check that it is left out in both.
      const QString expected = (l.get()->*c.key)() + (zh && c.detailInZh ? QStringLiteral("\n\n") + detail : QString());
      EXPECT_EQ(MacStrings::failure(QString::fromLatin1(c.code), detail), expected) << lang << " " << c.code;
    }
    // For an unknown code the host's own words are shown in Chinese only. Without any words even
    // Chinese gets the general text.
    EXPECT_EQ(MacStrings::failure(QStringLiteral("odd_code"), QStringLiteral("小助手说")),
              zh ? QStringLiteral("小助手说") : l->macErrUnknown());
    EXPECT_EQ(MacStrings::failure(QStringLiteral("odd_code"), QString()), l->macErrUnknown());
    EXPECT_EQ(NativeText::exitText(QStringLiteral("core_killed"), QStringLiteral("x")), l->macExitCoreKilled());
    EXPECT_EQ(NativeText::exitText(QStringLiteral("odd"), QStringLiteral("内核挂了")),
              zh ? QStringLiteral("内核挂了") : l->nativeErrorSeeDiag());
  }
  // The English round hid these words, so the log has to keep them together with the code.
  EXPECT_TRUE(logged(QStringLiteral("内核退出原因(原话,code=odd):内核挂了")));
  for (const char *code : {"helper_busy", "helper_exiting", "helper_no_reply", "busy", "sysproxy_failed"})
    EXPECT_TRUE(MacStrings::retryable(QString::fromLatin1(code))) << code;
  // Being busy or giving no reply may be tried again, but a helper time-out may not, close as the
  // codes look.
  EXPECT_FALSE(MacStrings::retryable(QStringLiteral("helper_timeout")));
}

}  // namespace
