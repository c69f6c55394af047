// Method channels over the C table: answers, errors, missing methods, hostile
// hosts, and calls from the host to the app.
#include "app_test.h"
#include "core/host_methods.h"
#include "core/message_codec.h"
#include "core/method_channel.h"

#include <QThread>

#include <cstdint>
#include <thread>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// A channel is a name on the one shared HostConnection, so a test can attach another host and go
// on using the same two channels.
class ChannelTest : public AppTest {
 protected:
  MethodChannel vpn{host::kVpnChannel};
  MethodChannel menubar{host::kMenubarChannel};
};

// A host written by hand, to misbehave in ways the endpoint never would.
struct RawHost {
  // The table holds this object's address as its context, so a copied RawHost would still direct
  // calls to the original. Copying just the table is fine while the RawHost lives.
  QuillonHostTable table{QUILLON_HOST_ABI_VERSION, this, &RawHost::invoke, &RawHost::setAppHandler};
  // While this is empty, calls stay unanswered and a test can reply later through lastReply and
  // lastContext.
  std::function<void(QuillonReplyFn, void *)> onCall;
  QuillonReplyFn lastReply = nullptr;
  void *lastContext = nullptr;

  static void invoke(void *ctx, const char *, const char *, const unsigned char *, size_t, QuillonReplyFn reply,
                     void *replyContext) {
    auto *self = static_cast<RawHost *>(ctx);
    // Stored before onCall runs. Only the latest call is remembered.
    self->lastReply = reply;
    self->lastContext = replyContext;
    if (self->onCall) self->onCall(reply, replyContext);
  }
  // Drops the app's handler, so this host cannot call into the app.
  static void setAppHandler(void *, QuillonCallFn, void *) {}
};

}  // namespace

TEST_F(ChannelTest, DeliversEachKindOfAnswer) {
  struct Case {
    const char *name;
    FakeAnswer answer;
    ChannelResult expected;
    Millis elapsed;
  } cases[] = {
      {"value", FakeAnswer::value(u"connected"), ChannelResult::success(u"connected"), 0ms},
      {"null", FakeAnswer::value(), ChannelResult::success(), 0ms},
      {"map", FakeAnswer::value(HostValue::map({{u"name", u"1.0"}, {u"code", 7}})),
       ChannelResult::success(HostValue::map({{u"name", u"1.0"}, {u"code", 7}})), 0ms},
      {"error", FakeAnswer::error(u"helper_busy"_s, u"忙"_s), ChannelResult::failure(u"helper_busy"_s, u"忙"_s), 0ms},
      {"missing method", FakeAnswer::notImplemented(), ChannelResult::notImplemented(), 0ms},
      {"delayed", FakeAnswer::value(u"late").after(20s), ChannelResult::success(u"late"), 20s},
      {"delayed error", FakeAnswer::error(u"x"_s).after(3s), ChannelResult::failure(u"x"_s), 3s},
  };
  for (const Case &c : cases) {
    // The answer is set for one call only, so a case cannot be served by the one before it.
    host.once(host::kVpnChannel, host::vpn::status, c.answer);
    const Millis before = clock.elapsed();
    EXPECT_EQ(run(vpn.invoke(host::vpn::status)), c.expected) << c.name;
    // The time is virtual: the 20 s case must move the clock by exactly 20 s, and immediate
    // answers must not move it.
    EXPECT_EQ(clock.elapsed() - before, c.elapsed) << c.name;
  }
  // Every finished call, whatever its outcome, must have left the table of open calls.
  EXPECT_EQ(HostConnection::instance().pendingCount(), 0);
}

TEST_F(ChannelTest, ArgumentsReachTheHostAsSent) {
  host.on(host::kVpnChannel, host::vpn::writeRuleSet, FakeAnswer::value());
  // Moves the clock on from its start, so the time recorded with the call is not simply the
  // initial one.
  advance(7s);
  // The length must be given because the text holds a NUL: 26 bytes up to the newline, the NUL and
  // "tail" make 31. Without it the array would stop at the NUL.
  const QByteArray rules("DOMAIN-SUFFIX,example.com\n\0tail", 31);
  run(vpn.invoke(host::vpn::writeRuleSet,
                 HostValue::map({{host::vpn::arg::name, u"geosite-cn.srs"}, {host::vpn::arg::bytes, rules}})));
  const auto call = host.lastCall(host::kVpnChannel, host::vpn::writeRuleSet);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->arg(host::vpn::arg::name).toString(), u"geosite-cn.srs"_s);
  EXPECT_EQ(call->arg(host::vpn::arg::bytes).toBytes(), rules);
  EXPECT_EQ(call->atMs, clock.monotonicMs());
  EXPECT_TRUE(call->answered());
}

TEST_F(ChannelTest, RepliesNeverResumeInsideTheHostsCall) {
  // The fake host answers inside invoke(); the caller must still resume later.
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  auto task = vpn.invoke(host::vpn::status);
  // The answer is already there, yet the task is not ready. Resuming inside the host's call would
  // let app code run in the middle of the host's own work.
  EXPECT_FALSE(task.isReady());
  EXPECT_EQ(run(std::move(task)).value().toString(), u"connected"_s);
}

TEST_F(ChannelTest, WithoutAHostEveryMethodIsMissing) {
  HostConnection::instance().detach();
  EXPECT_FALSE(HostConnection::instance().isAttached());
  // Having no host counts as a missing method, unlike losing the host during a call, which is an
  // error.
  EXPECT_TRUE(run(vpn.invoke(host::vpn::status)).isNotImplemented());
}

TEST_F(ChannelTest, CallsOpenWhenTheHostGoesEndWithAnError) {
  host.on(host::kVpnChannel, host::vpn::stop, FakeAnswer::hold());
  // The held answer keeps this call open, so it is the one pending when the host is detached.
  auto task = vpn.invoke(host::vpn::stop);
  advance(1s);
  EXPECT_EQ(HostConnection::instance().pendingCount(), 1);
  HostConnection::instance().detach();
  const ChannelResult r = run(std::move(task));
  EXPECT_TRUE(r.isError());
  EXPECT_EQ(r.errorCode(), u"host_gone"_s);
  // The host answering after all changes nothing.
  host.releaseAll(host::kVpnChannel, host::vpn::stop, FakeAnswer::value(true));
  advance(0ms);
}

TEST_F(ChannelTest, AttachRefusesAForeignTable) {
  RawHost raw;
  // Each table differs from a good one in a single field, so each refusal has one possible cause.
  QuillonHostTable wrongVersion = raw.table;
  wrongVersion.abiVersion = QUILLON_HOST_ABI_VERSION + 1;
  QuillonHostTable noInvoke = raw.table;
  noInvoke.invoke = nullptr;
  QuillonHostTable noHandler = raw.table;
  noHandler.setAppHandler = nullptr;
  for (const QuillonHostTable &t : {wrongVersion, noInvoke, noHandler})
    EXPECT_FALSE(HostConnection::instance().attach(t));
  // The fake host is still the one answering.
  host.on(host::kVpnChannel, host::vpn::status, FakeAnswer::value(u"connected"));
  EXPECT_TRUE(run(vpn.invoke(host::vpn::status)).isValue());
}

TEST_F(ChannelTest, HostileRepliesBecomeErrors) {
  RawHost raw;
  // Takes the place of the fake host without a detach in between. The RawHost is local, so the
  // connection must be detached before the test returns.
  ASSERT_TRUE(HostConnection::instance().attach(raw.table));
  struct Case {
    const char *name;
    QuillonReply reply;
    const char *code;
  };
  // A text (07) whose 32-bit size, ff ff ff 01, claims 33554431 bytes, with none following.
  static const unsigned char garbage[] = {0x07, 0xff, 0xff, 0xff, 0xff, 0x01};
  static const unsigned char badUtf8[] = {0x07, 0x02, 0xc3, 0x28};
  // A malformed value, an unknown kind and an error without a code all become "bad_reply", so the
  // caller gets an ordinary error result. The last case shows that a proper error keeps the host's
  // own code.
  const Case cases[] = {
      {"truncated value", {QUILLON_REPLY_VALUE, garbage, sizeof garbage, nullptr, nullptr}, "bad_reply"},
      {"invalid text", {QUILLON_REPLY_VALUE, badUtf8, sizeof badUtf8, nullptr, nullptr}, "bad_reply"},
      {"unknown kind", {77, nullptr, 0, nullptr, nullptr}, "bad_reply"},
      {"error without code", {QUILLON_REPLY_ERROR, nullptr, 0, nullptr, nullptr}, "bad_reply"},
      {"error", {QUILLON_REPLY_ERROR, nullptr, 0, "tunnel_occupied", "别的用户"}, "tunnel_occupied"},
  };
  for (const Case &c : cases) {
    raw.onCall = [&c](QuillonReplyFn reply, void *ctx) { reply(ctx, &c.reply); };
    const ChannelResult r = run(vpn.invoke(host::vpn::status));
    EXPECT_TRUE(r.isError()) << c.name;
    EXPECT_EQ(r.errorCode(), QString::fromUtf8(c.code)) << c.name;
  }

  // A null reply pointer, an answer twice: the second is ignored.
  raw.onCall = [](QuillonReplyFn reply, void *ctx) {
    // The single byte 01 is the encoding of true.
    static const unsigned char one[] = {0x01};
    const QuillonReply yes{QUILLON_REPLY_VALUE, one, 1, nullptr, nullptr};
    reply(ctx, &yes);
    reply(ctx, nullptr);
    reply(ctx, &yes);
  };
  EXPECT_EQ(run(vpn.invoke(host::vpn::stop)), ChannelResult::success(true));
  // An empty value is null.
  raw.onCall = [](QuillonReplyFn reply, void *ctx) {
    const QuillonReply empty{QUILLON_REPLY_VALUE, nullptr, 0, nullptr, nullptr};
    reply(ctx, &empty);
  };
  EXPECT_EQ(run(vpn.invoke(host::vpn::stop)), ChannelResult::success());
  // A reply whose context names no call.
  raw.onCall = nullptr;
  auto waiting = vpn.invoke(host::vpn::stop);
  const QuillonReply stray{QUILLON_REPLY_NOT_IMPLEMENTED, nullptr, 0, nullptr, nullptr};
  // The context is not a valid address, so the connection has to look it up among its open calls
  // and must not follow it as a pointer.
  raw.lastReply(reinterpret_cast<void *>(std::uintptr_t{999999}), &stray);
  advance(1s);
  EXPECT_FALSE(waiting.isReady());
  // The same reply with the context the host was given does end the call.
  raw.lastReply(raw.lastContext, &stray);
  EXPECT_TRUE(run(std::move(waiting)).isNotImplemented());
  HostConnection::instance().detach();
}

TEST_F(ChannelTest, ARepliesFromAnotherThreadArriveOnTheUiThread) {
  RawHost raw;
  ASSERT_TRUE(HostConnection::instance().attach(raw.table));
  std::thread worker;
  raw.onCall = [&worker](QuillonReplyFn reply, void *ctx) {
    // The reply function and context are captured by value because onCall's parameters are gone by
    // the time the thread uses them.
    worker = std::thread([reply, ctx] {
      static const unsigned char yes[] = {0x01};
      const QuillonReply r{QUILLON_REPLY_VALUE, yes, 1, nullptr, nullptr};
      reply(ctx, &r);
    });
  };
  // The thread is read after the co_await, so it is the one the coroutine was resumed on, not the
  // one that started the call.
  auto resumedOn = [](MethodChannel &ch) -> QCoro::Task<QThread *> {
    co_await ch.invoke(host::vpn::stop);
    co_return QThread::currentThread();
  };
  auto task = resumedOn(vpn);
  // The coroutine runs up to its first wait when called, so the worker exists by now. After the
  // join the reply has been handed over, and what remains is its delivery on the UI thread.
  worker.join();
  EXPECT_EQ(run(std::move(task), RunLimits{.realGrace = 200ms}), QCoreApplication::instance()->thread());
  HostConnection::instance().detach();
}

TEST_F(ChannelTest, HostCallsReachTheChannelsHandler) {
  int toggles = 0;
  menubar.setHandler([&toggles](const QString &method, const HostValue &) -> QCoro::Task<ChannelResult> {
    // A handler refuses a method it does not know by returning this result; the channel does not
    // check names for it.
    if (method != host::menubar::toggle) co_return ChannelResult::notImplemented();
    co_await sleepFor(2s);  // the toggle answers when done
    ++toggles;
    co_return ChannelResult::success(true);
  });
  EXPECT_EQ(run(host.callApp(host::kMenubarChannel, host::menubar::toggle)), ChannelResult::success(true));
  EXPECT_EQ(toggles, 1);
  // Exactly the handler's sleep: the host's call is answered when the coroutine finishes, not when
  // it starts.
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_TRUE(run(host.callApp(host::kMenubarChannel, u"other")).isNotImplemented());
  // No handler was set on this channel, and the host gets the same reply as for an unknown method.
  EXPECT_TRUE(run(host.callApp(host::kSupportChannel, u"open")).isNotImplemented());
}

TEST_F(ChannelTest, HandlerFailuresAndRemovalAreAnswered) {
  auto channel = std::make_unique<MethodChannel>(host::kMenubarChannel);
  channel->setHandler([](const QString &, const HostValue &args) -> QCoro::Task<ChannelResult> {
    // An exception leaving the handler must still answer the host: it arrives as "app_error" with
    // the exception's text as the message.
    if (args.value(u"fail").toBool()) throw std::runtime_error("handler broke");
    co_return ChannelResult::failure(u"busy"_s, u"not now"_s);
  });
  EXPECT_EQ(run(host.callApp(host::kMenubarChannel, host::menubar::toggle)),
            ChannelResult::failure(u"busy"_s, u"not now"_s));
  EXPECT_EQ(run(host.callApp(host::kMenubarChannel, host::menubar::toggle, HostValue::map({{u"fail", true}}))),
            ChannelResult::failure(u"app_error"_s, u"handler broke"_s));

  // Another channel object of the same name does not lose the handler when it
  // goes; the one that set it does.
  { MethodChannel other(host::kMenubarChannel); }
  // The handler still answers with its "busy" error; had it been lost, the reply would be "not
  // implemented".
  EXPECT_TRUE(run(host.callApp(host::kMenubarChannel, host::menubar::toggle)).isError());
  channel.reset();
  EXPECT_TRUE(run(host.callApp(host::kMenubarChannel, host::menubar::toggle)).isNotImplemented());
}

TEST_F(ChannelTest, UndecodableHostArgumentsAreRefused) {
  menubar.setHandler([](const QString &, const HostValue &) -> QCoro::Task<ChannelResult> {
    // Arguments are decoded before the handler is called, so reaching this line is the failure.
    ADD_FAILURE() << "the handler must not see undecodable arguments";
    co_return ChannelResult::success();
  });
  // Straight through the app's handler as registered with the host.
  QuillonCallFn handler = nullptr;
  void *context = nullptr;
  struct Grab {
    static void set(void *self, QuillonCallFn h, void *c) {
      // The context is a pair of pointers to the test's local variables, through which the
      // registered handler and its context are stored.
      auto *g = static_cast<std::pair<QuillonCallFn *, void **> *>(self);
      *g->first = h;
      *g->second = c;
    }
  };
  std::pair<QuillonCallFn *, void **> grab{&handler, &context};
  RawHost raw;
  QuillonHostTable table = raw.table;
  // The context no longer points to a RawHost, but the table's invoke still casts it to one. No
  // call to the host may be made while this table is attached.
  table.hostContext = &grab;
  table.setAppHandler = &Grab::set;
  ASSERT_TRUE(HostConnection::instance().attach(table));
  // Registration happens within attach(), so the handler is known as soon as it returns.
  ASSERT_NE(handler, nullptr);
  // Static, because the reply lambda must have no captures to convert to a C function pointer.
  static QString code;
  static bool answered = false;
  auto onReply = [](void *, const QuillonReply *r) {
    answered = true;
    code = QString::fromUtf8(r->errorCode != nullptr ? r->errorCode : "");
  };
  // A map with one entry whose key is the integer 1 (03 01 00 00 00) and whose value is null. It
  // is complete, but a key must be text.
  static const unsigned char hostile[] = {0x0d, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00};
  handler(context, "bridge/menubar", "toggle", hostile, sizeof hostile, onReply, nullptr);
  // Runs queued work without moving the clock, in case the answer is not given inside the call.
  advance(0ms);
  EXPECT_TRUE(answered);
  EXPECT_EQ(code, u"bad_args"_s);
  // Detached while grab and raw are still alive, since the attached table points at both.
  HostConnection::instance().detach();
}
