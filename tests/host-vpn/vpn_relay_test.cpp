// quillon-host's bridge/vpn relay against a scripted helper on a local socket:
// the four states, the host's own codes, the exit record, single probes and
// the round without a tunnel. No root needed.

#include "app_side.h"
#include "core/host_methods.h"
#include "services/vpn_relay.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <unistd.h>

using quillon::HostValue;
using quillon::hosttest::Answer;
namespace vpn = quillon::host::vpn;
using namespace std::chrono_literals;

namespace {

// Text that is not a JSON object gives an empty object, so a wrong answer shows up as missing keys
// in the checks.
QJsonObject obj(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// A helper that answers each command as the test says. A script answering
// std::nullopt holds the connection open until release().
class ScriptedHelper {
 public:
  using Script = std::function<std::optional<QJsonObject>(const QJsonObject &cmd)>;

  // Listens at once, so a helper must exist before the relay under test first calls it. It runs on
  // the test's own event loop: commands are served while the test waits for an answer, not in a
  // thread of its own.
  explicit ScriptedHelper(const QString &path) {
    // Has to come before listen(), which creates the socket with these access rights.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // The fatal macros return from the function, which a constructor does not allow, so the
    // failure is recorded and the test goes on.
    if (!server_.listen(path)) ADD_FAILURE() << "cannot listen on " << path.toStdString();
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
      // One signal may stand for several waiting connections, hence the loop.
      while (QLocalSocket *s = server_.nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
          // A command may arrive in pieces, so bytes are gathered per socket until the newline
          // that ends it.
          buffers_[s] += s->readAll();
          const qsizetype nl = buffers_[s].indexOf('\n');
          if (nl < 0) return;
          const QJsonObject cmd = QJsonDocument::fromJson(buffers_[s].left(nl)).object();
          // One command is served per connection. Dropping the buffer here also keeps the map from
          // holding keys of sockets that are gone.
          buffers_.remove(s);
          // Recorded before the script decides, so a test can see a command whose answer is being
          // held back.
          commands.append(cmd);
          // Without a script every command succeeds with a bare {"ok":true}.
          const std::optional<QJsonObject> reply = script ? script(cmd) : QJsonObject{{QStringLiteral("ok"), true}};
          if (!reply) {
            held_.append(s);
            return;
          }
          answer(s, *reply);
        });
      }
    });
  }

  // Gives the same reply to every held connection. Sockets deleted in the meantime have turned
  // null and are skipped, and clearing the list lets a later release() start afresh.
  void release(const QJsonObject &reply) {
    for (const QPointer<QLocalSocket> &s : held_)
      if (s) answer(s, reply);
    held_.clear();
  }
  QStringList names() const {
    QStringList out;
    for (const QJsonObject &c : commands) out.append(c.value(QStringLiteral("cmd")).toString());
    return out;
  }

  // Called for each command as it arrives. Many tests let it read a local variable by reference
  // and change that variable between calls, so the variable must live as long as the helper can be
  // called.
  Script script;
  QList<QJsonObject> commands;

 private:
  // A reply is one line of compact JSON, as the newline marks its end. disconnectFromServer()
  // still sends what is left to write before the socket closes.
  static void answer(QLocalSocket *s, const QJsonObject &reply) {
    s->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n");
    s->flush();
    s->disconnectFromServer();
  }
  QLocalServer server_;
  QHash<QLocalSocket *, QByteArray> buffers_;
  QList<QPointer<QLocalSocket>> held_;
};

// Builds a successful reply with extra fields: ok({{"status", "running"}}) gives
// {"ok":true,"status":"running"}. A field named "ok" would replace the default.
QJsonObject ok(std::initializer_list<std::pair<QString, QJsonValue>> more = {}) {
  QJsonObject o{{QStringLiteral("ok"), true}};
  for (const auto &[k, v] : more) o.insert(k, v);
  return o;
}

// Holds both ends of one endpoint in a single process: the relay under test and an app side that
// calls it as the app would. Each test has its own temporary directory for the socket, the rule
// files and the log, so tests do not see each other's files. A test calls makeRelay() before its
// first call.
class VpnRelayTest : public ::testing::Test {
 protected:
  VpnRelayTest() : socket(dir.path() + QStringLiteral("/helper.sock")) {}

  // The tune function runs after the defaults are filled in and before the relay is built, so it
  // can override any of them. No connection to the helper is needed for this step.
  void makeRelay(std::function<void(quillon::VpnRelayOptions &)> tune = {}) {
    quillon::VpnRelayOptions o;
    o.helperSocket = socket;
    o.clientName = QStringLiteral("Quillon");
    o.rulesetDir = dir.path() + QStringLiteral("/rules");
    // The shorter limit is for ordinary commands; a start gets more time because its answer waits
    // for the kernel launch.
    o.callTimeout = 2s;
    o.startTimeout = 5s;
    if (tune) tune(o);
    relay = std::make_unique<quillon::VpnRelay>(endpoint, o);
    app = std::make_unique<quillon::hosttest::AppSide>(endpoint);
  }
  // The 10 s limit lies above both relay limits, so a silent helper shows up as the relay's own
  // error and not as a timeout of this call.
  Answer call(QStringView method, const HostValue &args = {}) {
    return app->call(quillon::host::kVpnChannel, method, args, 10000);
  }
  // For calls that should succeed. An error is reported with the full answer, and the test then
  // carries on with whatever text the answer holds.
  QString text(QStringView method, const HostValue &args = {}) {
    const Answer a = call(method, args);
    EXPECT_TRUE(a.isValue()) << a;
    return a.value.toString();
  }

  // Declared before the socket path, which is built from it in the constructor, and destroyed
  // last, after everything that uses files in it.
  QTemporaryDir dir;
  QString socket;
  // Stands before the relay and the app side so that both are destroyed before the endpoint they
  // were built with.
  quillon::HostEndpoint endpoint;
  std::unique_ptr<quillon::VpnRelay> relay;
  std::unique_ptr<quillon::hosttest::AppSide> app;
};

TEST(TunnelState, HelperWordsAndPhasesMapToTheFourStates) {
  struct Case {
    // Just "running" with the phase "ready" counts as connected; any other phase, or none, still
    // means connecting. An empty status, as when the helper sends none, reads as disconnected. The
    // pending flag comes first and hides whatever the helper reports.
    const char16_t *status, *phase;
    bool pending;
    const char16_t *want;
  } cases[] = {
      {u"running", u"ready", false, u"connected"},
      {u"running", u"install-routes", false, u"connecting"},
      {u"running", u"", false, u"connecting"},
      {u"stopping", u"", false, u"disconnecting"},
      {u"stopped", u"", false, u"disconnected"},
      {u"", u"", false, u"disconnected"},
      // Our own start still waits for the helper: whatever its gate shows.
      {u"stopped", u"", true, u"connecting"},
      {u"stopping", u"", true, u"connecting"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quillon::tunnelStateOf(QString::fromUtf16(c.status), QString::fromUtf16(c.phase), c.pending),
              QString::fromUtf16(c.want))
        << QString::fromUtf16(c.status).toStdString() << " " << QString::fromUtf16(c.phase).toStdString();
}

TEST_F(VpnRelayTest, TheStartIsAnsweredOnlyOnceTheHelperHasLaunchedTheKernel) {
  ScriptedHelper helper(socket);
  helper.script = [](const QJsonObject &cmd) -> std::optional<QJsonObject> {
    // Holds the start open while other commands are answered at once, so the test can look at the
    // relay in between.
    if (cmd.value(QStringLiteral("cmd")).toString() == u"start") return std::nullopt;
    return ok({{QStringLiteral("status"), QStringLiteral("stopped")}});
  };
  makeRelay();
  // send() returns without waiting, unlike call(). The kind stays -1 until the answer arrives,
  // which is what the checks below rely on.
  const auto started =
      app->send(quillon::host::kVpnChannel, vpn::start, HostValue::map({{vpn::arg::config, QStringLiteral("{}")}}));
  // Runs the event loop until the start has reached the helper. Before that the checks below could
  // pass or fail by timing alone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return helper.names().contains(QStringLiteral("start")); }, 5000));
  // The helper still says "stopped"; the relay's own pending start turns this into connecting.
  EXPECT_EQ(text(vpn::status), u"connecting");
  EXPECT_TRUE(obj(text(vpn::lastExit)).value(QStringLiteral("tunnelMine")).toBool());
  // An automatic start meanwhile is this app's own tunnel still coming up.
  const Answer again = call(vpn::start, HostValue::map({{vpn::arg::config, QStringLiteral("{}")},
                                                        {vpn::arg::autoReconnect, true},
                                                        {vpn::arg::noInstall, true}}));
  // The refusal comes from the relay while its first start is open: the helper has still seen a
  // single start command, as the count below shows.
  EXPECT_TRUE(again.isError() && again.code == u"tunnel_occupied_mine") << again;
  // The kept error has the form code|message.
  EXPECT_EQ(text(vpn::lastError), u"tunnel_occupied_mine|" + again.message) << "every failure is kept";
  EXPECT_EQ(helper.names().count(QStringLiteral("start")), 1);
  EXPECT_EQ(started->kind, -1);

  helper.release(ok({{QStringLiteral("status"), QStringLiteral("running")}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->kind != -1; }, 5000));
  // Success carries no value; the app learns that the tunnel is up from the status.
  EXPECT_TRUE(started->isValue() && started->value.isNull()) << *started;
  const QJsonObject sent = helper.commands.first();
  EXPECT_EQ(sent.value(QStringLiteral("config")).toString(), u"{}");
  EXPECT_EQ(sent.value(QStringLiteral("client")).toString(), u"Quillon");
  // A start by hand leaves the field out, while automatic starts send it so that the helper
  // refuses when a tunnel is already there.
  EXPECT_FALSE(sent.contains(QStringLiteral("onlyIfIdle")));
}

TEST_F(VpnRelayTest, StartFailuresCarryTheHelpersOrTheHostsCodes) {
  ScriptedHelper helper(socket);
  // Read by reference in the script, so each round sets the reply before it calls.
  QJsonObject next;
  helper.script = [&](const QJsonObject &) -> std::optional<QJsonObject> { return next; };
  makeRelay();
  // The owner decides between the first two cases: a tunnel held under this client's name,
  // "Quillon", becomes tunnel_occupied_mine, and any other owner keeps the helper's code. Other
  // codes pass through unchanged, and a refusal without a code becomes start_failed.
  struct Case {
    QJsonObject reply;
    bool autoStart;
    QString code;
  } cases[] = {
      {QJsonObject{{QStringLiteral("ok"), false},
                   {QStringLiteral("code"), QStringLiteral("tunnel_occupied")},
                   {QStringLiteral("error"), QStringLiteral("已有隧道在跑")},
                   {QStringLiteral("owner"), QStringLiteral("Quillon")}},
       true, QStringLiteral("tunnel_occupied_mine")},
      {QJsonObject{{QStringLiteral("ok"), false},
                   {QStringLiteral("code"), QStringLiteral("tunnel_occupied")},
                   {QStringLiteral("error"), QStringLiteral("已有隧道在跑")},
                   {QStringLiteral("owner"), QStringLiteral("other")}},
       true, QStringLiteral("tunnel_occupied")},
      {QJsonObject{{QStringLiteral("ok"), false},
                   {QStringLiteral("code"), QStringLiteral("helper_busy")},
                   {QStringLiteral("error"), QStringLiteral("上一步(stopping)还在收尾")}},
       false, QStringLiteral("helper_busy")},
      {QJsonObject{{QStringLiteral("ok"), false},
                   {QStringLiteral("error"), QStringLiteral("这个版本的小助手还不支持…(尚未接入)")}},
       false, QStringLiteral("start_failed")},
  };
  for (const Case &c : cases) {
    next = c.reply;
    auto args = HostValue::map({{vpn::arg::config, QStringLiteral("{}")}});
    if (c.autoStart) args = HostValue::map({{vpn::arg::config, QStringLiteral("{}")}, {vpn::arg::autoReconnect, true}});
    const Answer a = call(vpn::start, args);
    EXPECT_TRUE(a.isError() && a.code == c.code) << a;
    // The helper's text reaches the app unchanged, whichever code goes with it.
    EXPECT_EQ(a.message, c.reply.value(QStringLiteral("error")).toString());
    EXPECT_EQ(text(vpn::lastError), c.code + u'|' + a.message);
    // A missing field reads as false, so this covers both kinds of start.
    EXPECT_EQ(helper.commands.last().value(QStringLiteral("onlyIfIdle")).toBool(), c.autoStart);
  }
}

TEST_F(VpnRelayTest, AHelperThatDoesNotAnswerIsNotAnsweringAndNotMissing) {
  // A socket file nobody listens on.
  QFile stale(socket);
  // The path now exists but nothing answers behind it, which must give helper_no_reply for a start
  // and a status alike.
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  makeRelay();
  Answer a = call(vpn::start, HostValue::map({{vpn::arg::config, QStringLiteral("{}")}, {vpn::arg::noInstall, true}}));
  EXPECT_TRUE(a.isError() && a.code == u"helper_no_reply") << a;
  // The status is an error here and not "disconnected", because the relay cannot know what state
  // the tunnel is in.
  a = call(vpn::status);
  EXPECT_TRUE(a.isError() && a.code == u"helper_no_reply") << a;
  EXPECT_TRUE(text(vpn::lastError).startsWith(u"helper_no_reply|"));
  // A probe reports the same trouble as a value with a reason, not as an error, so one dead node
  // and a dead helper can be handled in the same place.
  const QJsonObject probe = obj(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK")}})));
  EXPECT_EQ(probe.value(QStringLiteral("reason")).toString(), u"NO_SERVICE");
}

TEST_F(VpnRelayTest, AHelperThatHangsTimesOut) {
  ScriptedHelper helper(socket);
  helper.script = [](const QJsonObject &) -> std::optional<QJsonObject> { return std::nullopt; };
  // Cuts the 2 s limit so the test ends soon. The connection is accepted and then held, a
  // different path from the refused one above with the same code.
  makeRelay([](quillon::VpnRelayOptions &o) { o.callTimeout = 200ms; });
  const Answer a = call(vpn::stats);
  EXPECT_TRUE(a.isError() && a.code == u"helper_no_reply") << a;
}

// The steps depend on each other: the relay remembers the tunnel it last saw running and its
// owner, and compares that with the next status. Swapping or dropping a step changes what the
// later ones should return.
TEST_F(VpnRelayTest, TheExitRecordFollowsTheHelper) {
  ScriptedHelper helper(socket);
  QJsonObject status;
  helper.script = [&](const QJsonObject &) -> std::optional<QJsonObject> { return status; };
  makeRelay();
  status = ok({{QStringLiteral("status"), QStringLiteral("stopped")}});
  EXPECT_EQ(text(vpn::lastExit), QString()) << "no record, no tunnel";

  status = ok({{QStringLiteral("status"), QStringLiteral("running")},
               {QStringLiteral("phase"), QStringLiteral("ready")},
               {QStringLiteral("owner"), QStringLiteral("Quillon")}});
  // The relay has to see the tunnel running once, or the stop that follows would be nothing it
  // could record.
  EXPECT_EQ(text(vpn::status), u"connected");
  // Compares the whole object: while the own tunnel is up there are no fields of an earlier exit.
  EXPECT_EQ(obj(text(vpn::lastExit)), (QJsonObject{{QStringLiteral("tunnelMine"), true}}));

  status = ok({{QStringLiteral("status"), QStringLiteral("stopped")},
               {QStringLiteral("lastExit"), QStringLiteral("tun_create_stuck")},
               {QStringLiteral("lastExitMsg"), QStringLiteral("建虚拟网卡卡住了(退出码 75)")},
               {QStringLiteral("lastExitOwner"), QStringLiteral("Quillon")}});
  EXPECT_EQ(text(vpn::status), u"disconnected");
  QJsonObject e = obj(text(vpn::lastExit));
  // Compares JSON values and not toBool(), so a missing key fails even where false is expected.
  EXPECT_EQ(e.value(QStringLiteral("crashed")), true);
  EXPECT_EQ(e.value(QStringLiteral("code")).toString(), u"tun_create_stuck");
  EXPECT_EQ(e.value(QStringLiteral("detail")).toString(), u"建虚拟网卡卡住了(退出码 75)");
  // Derived from lastExitOwner matching the client name; tunnelMine is about a tunnel running now,
  // so it is false here.
  EXPECT_EQ(e.value(QStringLiteral("mine")), true);
  EXPECT_EQ(e.value(QStringLiteral("tunnelMine")), false);

  // Another app's tunnel comes up and is stopped by it: not a crash, not ours.
  status = ok({{QStringLiteral("status"), QStringLiteral("running")},
               {QStringLiteral("phase"), QStringLiteral("ready")},
               {QStringLiteral("owner"), QStringLiteral("other")}});
  EXPECT_EQ(text(vpn::status), u"connected");
  // A newly running tunnel clears the earlier crash, and as it is not ours the record is empty.
  EXPECT_EQ(text(vpn::lastExit), QString());
  status = ok({{QStringLiteral("status"), QStringLiteral("stopping")}});
  EXPECT_EQ(text(vpn::status), u"disconnecting");
  e = obj(text(vpn::lastExit));
  EXPECT_EQ(e.value(QStringLiteral("crashed")), false);
  // The helper gave no exit reason, so the end counts as a plain stop. The owner is the one
  // remembered from the running state, since this reply names none.
  EXPECT_EQ(e.value(QStringLiteral("code")).toString(), u"stopped");
  EXPECT_EQ(e.value(QStringLiteral("mine")), false);

  // Another user's tunnel (the helper names the owner only to its user) ends:
  // its exit is shown to that user alone, so here it was stopped, not ours.
  status =
      ok({{QStringLiteral("status"), QStringLiteral("running")}, {QStringLiteral("phase"), QStringLiteral("ready")}});
  EXPECT_EQ(text(vpn::status), u"connected");
  // Without an owner the tunnel is treated like another app's: connected, but with nothing to tell
  // about ownership.
  EXPECT_EQ(text(vpn::lastExit), QString());
  status = ok({{QStringLiteral("status"), QStringLiteral("stopped")}});
  // Asked without a status call in between: reading the record brings the relay's view up to date
  // by itself.
  e = obj(text(vpn::lastExit));
  EXPECT_EQ(e.value(QStringLiteral("crashed")), false);
  EXPECT_EQ(e.value(QStringLiteral("mine")), false);

  // A crash of another app's tunnel is not ours.
  status = ok({{QStringLiteral("status"), QStringLiteral("stopped")},
               {QStringLiteral("lastExit"), QStringLiteral("core_crashed")},
               {QStringLiteral("lastExitMsg"), QStringLiteral("内核崩溃了")},
               {QStringLiteral("lastExitOwner"), QStringLiteral("other")}});
  // The helper's own exit record names its owner, which decides here although no running tunnel
  // was seen just before.
  EXPECT_EQ(obj(text(vpn::lastExit)).value(QStringLiteral("mine")), false);
}

TEST_F(VpnRelayTest, SingleProbesAreKeyedSoACancelReachesOnlyEarlierOnes) {
  ScriptedHelper helper(socket);
  helper.script = [](const QJsonObject &cmd) -> std::optional<QJsonObject> {
    // The probe result is JSON inside a string, and the relay hands that string on untouched.
    if (cmd.value(QStringLiteral("cmd")).toString() == u"urltestOne")
      return ok({{QStringLiteral("data"), QStringLiteral("{\"delay\":42}")}});
    return ok({{QStringLiteral("data"), QStringLiteral("ok")}});
  };
  makeRelay();
  EXPECT_EQ(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}})), u"{\"delay\":42}");
  text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("JP 2")}}));
  EXPECT_TRUE(call(vpn::urltestOneCancel).isValue());
  text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK 1")}}));
  // Two probes, the cancel and one more probe, in the order they were called; the indexes below
  // rely on it.
  ASSERT_EQ(helper.commands.size(), 4);
  // A missing number reads as -1.
  const auto seq = [&](int i) { return helper.commands[i].value(QStringLiteral("seq")).toInteger(-1); };
  // The helper keeps a key's mark while it runs: the key is this host run's
  // own, so neither a reopened app nor another user's falls under its marks.
  const QString key = relay->probeKey();
  EXPECT_TRUE(key.startsWith(QStringLiteral("Quillon/%1/").arg(::getuid()))) << key.toStdString();
  // The cancel carries the same key as the probes, otherwise its mark would not apply to them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(helper.commands[i].value(QStringLiteral("oneKey")).toString(), key);
  quillon::HostEndpoint otherEndpoint;
  quillon::VpnRelay reopened(otherEndpoint, relay->options());
  // The same options give a different key, so the part after client name and user id belongs to
  // the single relay object.
  EXPECT_NE(reopened.probeKey(), key);
  EXPECT_EQ(helper.commands[0].value(QStringLiteral("arg")).toString(), u"HK 1");
  EXPECT_EQ(helper.commands[2].value(QStringLiteral("cmd")).toString(), u"urltestOneCancel");
  // The mark lies above both earlier probes and not above the later one.
  EXPECT_LT(seq(0), seq(2));
  EXPECT_LT(seq(1), seq(2));
  // Equal is allowed: a mark cancels the numbers below it, so a probe that shares its number is
  // not hit.
  EXPECT_GE(seq(3), seq(2));
}

TEST_F(VpnRelayTest, AProbeTheHelperRefusesIsNoResult) {
  ScriptedHelper helper(socket);
  QJsonObject next;
  helper.script = [&](const QJsonObject &) -> std::optional<QJsonObject> { return next; };
  makeRelay();
  // Two refusals with a code and one without must look the same to the app.
  const QJsonObject refusals[] = {
      {{QStringLiteral("ok"), false},
       {QStringLiteral("error"), QStringLiteral("busy: 同时在线的连接已达上限 64,请稍后再试")},
       {QStringLiteral("code"), QStringLiteral("busy")}},
      {{QStringLiteral("ok"), false},
       {QStringLiteral("error"), QStringLiteral("unauthorized: 拒绝")},
       {QStringLiteral("code"), QStringLiteral("unauthorized")}},
      {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("bad request: unexpected end")}},
  };
  for (const QJsonObject &r : refusals) {
    next = r;
    const QJsonObject probe = obj(text(vpn::urltestOne, HostValue::map({{vpn::arg::tag, QStringLiteral("HK")}})));
    // The whole object is compared, so neither the helper's code nor its text may appear next to
    // the fixed reason.
    EXPECT_EQ(probe,
              (QJsonObject{{QStringLiteral("delay"), -1}, {QStringLiteral("reason"), QStringLiteral("NO_SERVICE")}}))
        << r.value(QStringLiteral("error")).toString().toStdString();
  }
}

TEST_F(VpnRelayTest, VerbsPassTheirArgumentAndTheHelpersText) {
  ScriptedHelper helper(socket);
  helper.script = [](const QJsonObject &cmd) -> std::optional<QJsonObject> {
    const QString c = cmd.value(QStringLiteral("cmd")).toString();
    // The one verb that fails here, to show that the helper's code passes through for verbs other
    // than start too.
    if (c == u"switchNode")
      return QJsonObject{{QStringLiteral("ok"), false},
                         {QStringLiteral("code"), QStringLiteral("foreign_owner")},
                         {QStringLiteral("error"), QStringLiteral("foreign_owner: 隧道正归另一个登录用户")}};
    if (c == u"status")
      return ok({{QStringLiteral("status"), QStringLiteral("running")}, {QStringLiteral("urltesting"), true}});
    // A successful verb returns the data text as it is, as the traffic figures below show.
    return ok({{QStringLiteral("data"), c == u"stats" ? QStringLiteral("12,34") : QStringLiteral("ok")}});
  };
  makeRelay();
  EXPECT_EQ(text(vpn::stats), u"12,34");
  EXPECT_EQ(text(vpn::setMode, HostValue::map({{vpn::arg::mode, QStringLiteral("Global")}})), u"ok");
  // The mode arrives under the general "arg" field, the same one that carries a probe's tag.
  EXPECT_EQ(helper.commands.last().value(QStringLiteral("arg")).toString(), u"Global");
  const Answer a = call(vpn::switchNode, HostValue::map({{vpn::arg::tag, QStringLiteral("JP 2")}}));
  EXPECT_TRUE(a.isError() && a.code == u"foreign_owner") << a;
  // Taken from the urltesting flag in the helper's status and turned into the text "1".
  EXPECT_EQ(text(vpn::urltestRunning), u"1");
}

TEST_F(VpnRelayTest, TheRoundWithoutTunnelDialsAtMostTenAtOnce) {
  // No helper listens in this test: the round is run by the relay itself and needs just the
  // dialer.
  makeRelay();
  // A dial that was begun and not yet answered. Calling done reports the delay, or -1 with a
  // reason.
  struct Pending {
    QString host;
    quint16 port;
    std::function<void(qint64, QString)> done;
  };
  QList<Pending> pending;
  int most = 0;
  // Replaces real connections by a list the test answers by hand, so no network is touched and the
  // number of open dials can be counted. The peak is taken after each new dial.
  relay->setDialer([&](const QString &host, quint16 port, std::chrono::milliseconds, QObject *,
                       std::function<void(qint64, QString)> done) {
    pending.append({host, port, std::move(done)});
    most = std::max(most, static_cast<int>(pending.size()));
  });
  QJsonArray outbounds;
  // 25 plain entries, one with a port range, one with an odd tag and a second "n0" make 28 entries
  // but 27 different tags.
  for (int i = 0; i < 25; ++i)
    outbounds.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("n%1").arg(i)},
                                 {QStringLiteral("server"), QStringLiteral("10.0.0.%1").arg(i)},
                                 {QStringLiteral("port"), 1000 + i}});
  outbounds.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("mieru")},
                               {QStringLiteral("server"), QStringLiteral("m.example")},
                               {QStringLiteral("mieru_ports"), QJsonArray{QStringLiteral("2000-2010")}}});
  // A tag the results' text must escape.
  const QString odd = QStringLiteral("say \"hi\"\\\t🇭🇰");
  outbounds.append(QJsonObject{{QStringLiteral("name"), odd},
                               {QStringLiteral("server"), QStringLiteral("10.0.1.1")},
                               {QStringLiteral("port"), 1}});
  outbounds.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("n0")},
                               {QStringLiteral("server"), QStringLiteral("dup")},
                               {QStringLiteral("port"), 1}});
  const QString config =
      QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("outbounds"), outbounds}}).toJson());
  ASSERT_TRUE(call(vpn::urltestConfigStart, HostValue::map({{vpn::arg::config, config}})).isValue());
  // The first ten are dialed before the call returns; the other seventeen wait for a free place.
  EXPECT_EQ(pending.size(), 10);
  EXPECT_EQ(call(vpn::urltestConfigDone).value, HostValue(false));

  int answered = 0;
  // Each answer lets the relay begin the next dial inside done(), which appends to this list. That
  // is why the entry is taken out before it is answered, and why the loop ends when no dial is
  // left without running the event loop.
  while (!pending.isEmpty()) {
    Pending p = pending.takeFirst();
    if (p.host == u"m.example") {
      // Of a port range such as 2000-2010 the first port is dialed.
      EXPECT_EQ(p.port, 2000);
    }
    // Answers 0, 3, 6 and so on fail and the others report their own number as the delay. Dials
    // start in list order, so n0 fails and n1 gets 1.
    if (answered % 3 == 0) {
      p.done(-1, QStringLiteral("DIAL_TIMEOUT"));
    } else {
      p.done(answered, QString());
    }
    ++answered;
  }
  EXPECT_EQ(answered, 27) << "a tag measured once";
  EXPECT_EQ(most, 10);
  EXPECT_EQ(call(vpn::urltestConfigDone).value, HostValue(true));
  const QJsonObject results = obj(text(vpn::urltestConfigResults));
  const QJsonObject reasons = obj(text(vpn::urltestConfigReasons));
  EXPECT_EQ(results.size(), 27);
  EXPECT_TRUE(results.contains(odd));
  // The first entry of a repeated tag counts. A failure is kept as -1 here with its reason in the
  // other object, and a success has no reason at all.
  EXPECT_EQ(results.value(QStringLiteral("n0")).toInteger(), -1);
  EXPECT_EQ(reasons.value(QStringLiteral("n0")).toString(), u"DIAL_TIMEOUT");
  EXPECT_EQ(results.value(QStringLiteral("n1")).toInteger(), 1);
  EXPECT_FALSE(reasons.contains(QStringLiteral("n1")));

  // A new round supersedes one still dialing: its late answers are dropped.
  ASSERT_TRUE(call(vpn::urltestConfigStart, HostValue::map({{vpn::arg::config, config}})).isValue());
  // Keeps the callbacks of the second round's ten open dials before the list is emptied for the
  // third.
  QList<Pending> old = pending;
  pending.clear();
  ASSERT_TRUE(call(vpn::urltestConfigStart, HostValue::map({{vpn::arg::config, config}})).isValue());
  // Answers that belong to the replaced round must neither add results nor begin further dials.
  for (Pending &p : old) p.done(5, QString());
  EXPECT_EQ(obj(text(vpn::urltestConfigResults)).size(), 0);
  // Still just the new round's own ten.
  EXPECT_EQ(pending.size(), 10);
}

TEST_F(VpnRelayTest, RuleFilesAreWrittenWholeAndLogsReadFromBesideTheSocket) {
  makeRelay();
  const QByteArray body("DOMAIN-SUFFIX,example.cn\n");
  for (const QString &name : quillon::ruleSetFileNames())
    ASSERT_TRUE(call(vpn::writeRuleSet, HostValue::map({{vpn::arg::name, name}, {vpn::arg::bytes, body}})).isValue());
  const QString folder = text(vpn::rulesetDir);
  // Compared as directories, not as text.
  EXPECT_EQ(QDir(folder), QDir(dir.path() + QStringLiteral("/rules")));
  QFile f(folder + QStringLiteral("/geoip-r1-cn.txt"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), body);
  // Hidden files are listed too, so a temporary file under a dotted name would raise the count
  // above the nine rule files.
  EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size() == 9) << "no temporary files left";

  // A missing log is a null value and not an error.
  EXPECT_TRUE(call(vpn::neLog).value.isNull()) << "no kernel log yet";
  // The log is looked for in the directory of the helper socket, where the test puts it.
  QFile log(dir.path() + QStringLiteral("/vesk-core.log"));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("2026-12-16T22:04:16.123Z INFO [phase] ready\n");
  log.close();
  EXPECT_EQ(text(vpn::neLog), u"2026-12-16T22:04:16.123Z INFO [phase] ready\n");
}

}  // namespace
