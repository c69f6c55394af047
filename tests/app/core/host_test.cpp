// The host's side of the table: the stand-in's own answers, the endpoint's
// guarantees, and the built app library's entry point.
#include "app_test.h"
#include "core/host_methods.h"
#include "host_endpoint.h"
#include "standin_services.h"

#include <QLibrary>
#include <QWidget>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// A virtual clock and the stand-in host's endpoint in place of the fake host.
class StandInTest : public ::testing::Test {
 protected:
  StandInTest() {
    state.appVersionName = u"0.1.0"_s;
    state.appVersionCode = 100;
    state.quit = [this] { ++quits; };
    installStandInServices(endpoint, state);
    // ASSERT_TRUE returns from the function it is in, which a constructor does not allow, so a
    // failed attach is only recorded.
    EXPECT_TRUE(HostConnection::instance().attach(*endpoint.table()));
  }
  // The connection is shared by the whole process and outlives the fixture, so it must let go of
  // the endpoint's table before the members are destroyed. Draining comes next, while the clock
  // and endpoint still exist for queued work. Some tests have detached already, so a second detach
  // must be harmless.
  ~StandInTest() override {
    HostConnection::instance().detach();
    drainEvents();
  }

  // Blocks until the reply is in, so a test can check the state directly after a call. Without
  // arguments a null value is sent.
  ChannelResult call(QStringView channel, QStringView method, const HostValue &args = {}) {
    return runUntilDone(HostConnection::instance().invoke(channel, method, args));
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the endpoint
  // and the state.
  VirtualClock clock;
  HostEndpoint endpoint;
  StandInState state;
  int quits = 0;
};

}  // namespace

TEST_F(StandInTest, AnswersWhatItCanOnItsOwn) {
  EXPECT_EQ(call(host::kVpnChannel, host::vpn::appVersion),
            ChannelResult::success(HostValue::map({{u"name", u"0.1.0"}, {u"code", 100}})));
  EXPECT_EQ(call(host::kVpnChannel, host::vpn::isOnCellular), ChannelResult::success(false));
  EXPECT_EQ(call(host::kVpnChannel, host::vpn::setClockOffsetMs, HostValue::map({{host::vpn::arg::ms, -1500}})),
            ChannelResult::success());
  // The services write into the fixture's own state, which is how the tests see the effect of a
  // call. A negative offset must keep its sign.
  EXPECT_EQ(state.clockOffsetMs, -1500);
  call(host::kVpnChannel, host::vpn::setUrlTestTargets,
       HostValue::map({{host::vpn::arg::targets, u"https://a.example/gen_204\nhttps://b.example/\n"}}));
  // The targets travel as one text with a line each. The newline at the end must not add an empty
  // third entry.
  EXPECT_EQ(state.urlTestTargets, (QStringList{u"https://a.example/gen_204"_s, u"https://b.example/"_s}));
  call(host::kVpnChannel, host::vpn::setUrlTestMode, HostValue::map({{host::vpn::arg::mode, u"tcp"}}));
  EXPECT_EQ(state.urlTestMode, u"tcp"_s);
  call(host::kMenubarChannel, host::menubar::setState,
       HostValue::map({{host::menubar::arg::status, u"connected"}, {host::menubar::arg::node, u"HK 01"}}));
  EXPECT_EQ(state.menuState[host::menubar::arg::node].toString(), u"HK 01"_s);
  EXPECT_EQ(call(host::kMenubarChannel, host::menubar::reduceMotion), ChannelResult::success(false));
  EXPECT_EQ(call(host::kVpnChannel, host::vpn::stopMonitors), ChannelResult::success());
  EXPECT_EQ(call(host::kSupportChannel, host::support::reset), ChannelResult::success());
}

TEST_F(StandInTest, QuitsOnlyAfterAnswering) {
  EXPECT_EQ(call(host::kMenubarChannel, host::menubar::quitApp), ChannelResult::success());
  // Runs whatever the quit request left queued; a count of exactly 1 then shows that quit ran
  // once.
  drainEvents();
  EXPECT_EQ(quits, 1);
}

TEST_F(StandInTest, WhatItCannotDoYetIsNotImplemented) {
  // An unserved method on a known channel and a channel nobody registered must give the same
  // reply.
  for (const auto &[channel, method] :
       {std::pair{host::kVpnChannel, host::vpn::start}, std::pair{host::kVpnChannel, host::vpn::status},
        std::pair{host::kSecretChannel, host::secret::get}, std::pair{host::kSupportChannel, host::support::open},
        std::pair{QStringView(u"bridge/unknown"), QStringView(u"x")}})
    EXPECT_TRUE(call(channel, method).isNotImplemented()) << method.toString().toStdString();
}

TEST_F(StandInTest, AForgottenCallIsAnsweredWithAnError) {
  HostReply *kept = nullptr;
  // This handler lets its reply go without using it, which must end the call with "unanswered"
  // instead of leaving the app waiting.
  endpoint.on(host::kVpnChannel, host::vpn::neLog, [](const HostCall &, HostReply) {});
  // The copy on the heap keeps the call open after the handler has returned. The test owns it and
  // deletes it below.
  endpoint.on(host::kVpnChannel, host::vpn::readCrashLog,
              [&kept](const HostCall &, HostReply reply) { kept = new HostReply(reply); });
  EXPECT_EQ(call(host::kVpnChannel, host::vpn::neLog).errorCode(), u"unanswered"_s);
  auto task = HostConnection::instance().invoke(host::kVpnChannel, host::vpn::readCrashLog);
  // No events have run since invoke(), so this also shows that the handler is called within it.
  ASSERT_NE(kept, nullptr);
  kept->value(u"crash");
  // The first answer counts: the task must end with "crash", not "again".
  kept->value(u"again");
  EXPECT_TRUE(kept->answered());
  delete kept;
  EXPECT_EQ(runUntilDone(std::move(task)), ChannelResult::success(u"crash"));
}

TEST_F(StandInTest, HostToAppWithoutAnAppHandler) {
  HostConnection::instance().detach();
  EXPECT_FALSE(endpoint.hasAppHandler());
  bool called = false;
  endpoint.callApp(host::kMenubarChannel, host::menubar::toggle, {}, [&called](const AppReply &reply) {
    called = true;
    EXPECT_EQ(reply.kind, QUILLON_REPLY_NOT_IMPLEMENTED);
  });
  // Checked without draining events: with no app handler the answer comes inside callApp itself.
  EXPECT_TRUE(called);
}

// The built library: its one export, and what it does with good and bad tables.
TEST(AppLibrary, ExportsOnlyItsEntryPointAndChecksTheTable) {
  QLibrary library(QStringLiteral(QUILLON_APP_LIB));
  ASSERT_TRUE(library.load()) << library.errorString().toStdString();
  auto start = reinterpret_cast<QuillonAppStartFn>(library.resolve("quillon_app_start"));
  ASSERT_NE(start, nullptr);
  // These are the mangled names of HostConnection::instance() and encodeMessage(const HostValue
  // &). They resolve only if the library exports its internals.
  EXPECT_EQ(library.resolve("_ZN7quillon14HostConnection8instanceEv"), nullptr);
  EXPECT_EQ(library.resolve("_ZN7quillon13encodeMessageERKNS_9HostValueE"), nullptr);

  VirtualClock clock;
  HostEndpoint endpoint;
  QWidget window;
  // A copy, so that changing the version leaves the endpoint's own table good for the successful
  // start below.
  QuillonHostTable wrong = *endpoint.table();
  wrong.abiVersion = 1;
  EXPECT_NE(start(&wrong, &window), 0);
  EXPECT_NE(start(nullptr, &window), 0);
  EXPECT_NE(start(endpoint.table(), nullptr), 0);
  // A refused start must leave nothing registered with the host.
  EXPECT_FALSE(endpoint.hasAppHandler());

  ASSERT_EQ(start(endpoint.table(), &window), 0);
  EXPECT_EQ(window.windowTitle(), u"Quillon"_s);
  EXPECT_TRUE(endpoint.hasAppHandler());
  // Nothing in the app serves the menu bar's toggle yet.
  std::optional<AppReply> answer;
  endpoint.callApp(host::kMenubarChannel, host::menubar::toggle, {},
                   [&answer](const AppReply &reply) { answer = reply; });
  drainEvents();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, QUILLON_REPLY_NOT_IMPLEMENTED);
}

TEST_F(StandInTest, RefusesUndecodableArgumentsFromTheApp) {
  struct Capture {
    // -1 marks that no reply has come yet.
    int kind = -1;
    QString code;
  } capture;
  auto onReply = [](void *ctx, const QuillonReply *r) {
    auto *c = static_cast<Capture *>(ctx);
    c->kind = r->kind;
    c->code = QString::fromUtf8(r->errorCode != nullptr ? r->errorCode : "");
  };
  // A list (0c) whose 32-bit size, ff ff ff 7f, claims 2147483647 elements, with none following.
  static const unsigned char hostile[] = {0x0c, 0xff, 0xff, 0xff, 0xff, 0x7f};
  const QuillonHostTable *t = endpoint.table();
  // Calls the table directly because HostConnection encodes its arguments itself and would not
  // send bytes like these.
  t->invoke(t->hostContext, "bridge/vpn", "appVersion", hostile, sizeof hostile, onReply, &capture);
  EXPECT_EQ(capture.kind, QUILLON_REPLY_ERROR);
  EXPECT_EQ(capture.code, u"bad_args"_s);
  // No reply function: nothing to answer, and nothing breaks.
  t->invoke(t->hostContext, "bridge/vpn", "appVersion", nullptr, 0, nullptr, nullptr);
}

TEST_F(StandInTest, AnAppAnswerAfterTheHostIsGoneIsDropped) {
  MethodChannel menubar(host::kMenubarChannel);
  menubar.setHandler([](const QString &, const HostValue &) -> QCoro::Task<ChannelResult> {
    co_await sleepFor(5s);
    co_return ChannelResult::success(true);
  });
  // Declared outside the block because a late answer would still write to it after the endpoint is
  // gone.
  bool answered = false;
  {
    HostEndpoint shortLived;
    ASSERT_TRUE(HostConnection::instance().attach(*shortLived.table()));
    shortLived.callApp(host::kMenubarChannel, host::menubar::toggle, {},
                       [&answered](const AppReply &) { answered = true; });
    // Lets the handler start and reach its five-second sleep, so that the call is open when the
    // host goes.
    drainEvents();
    HostConnection::instance().detach();
  }
  // Takes the handler past its sleep; its answer now has no host to go to.
  clock.advance(10s);
  EXPECT_FALSE(answered);
}
