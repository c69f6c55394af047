// The road of one connection, in-process: caller checks, framing, owner
// checks, dispatch and the exact reply bytes.

#include "cmd/vesk-helper/daemon.h"
#include "kit.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// State behind the fake system calls. The server thread in roundTrip reads it while the test
// thread owns it, so the uid and pid are atomics and the console pair sits behind mu. fakeSys
// keeps a reference to it, so it has to outlive any Daemon built from that Sys.
struct Fake {
  std::atomic<uint32_t> peerUid{0};
  std::atomic<int32_t> peerPid{4242};
  // Neither atomic nor locked: a test sets it before roundTrip starts the server thread, and
  // starting a thread orders that write before the thread's reads.
  std::string peerError;
  ConsoleUser console{0, ""};
  std::mutex mu;
};

// The 300 ms read limit keeps the silent-client case in Framing short. Tests that send megabytes
// raise it to 20 s on their own copy, so that a slow machine does not turn a size test into a
// deadline test.
Config testConfig() {
  Config cfg;
  cfg.paths = BuildPaths("/tmp/vesk test/Library/Application Support", "Quillon", "quillon-core", "/opt/h/vesk-helper");
  cfg.timings.requestRead = 300ms;
  cfg.timings.replyWrite = 2s;
  cfg.timings.busyWrite = 2s;
  return cfg;
}

Sys fakeSys(Fake &f) {
  Sys s;
  // The values are loaded on each call, so a test can change the caller between two connections to
  // the same Daemon.
  s.peerCred = [&f](int) { return PeerCred{f.peerUid.load(), f.peerPid.load(), f.peerError}; };
  s.consoleUser = [&f] {
    std::lock_guard lock(f.mu);
    return f.console;
  };
  return s;
}

// Scripted lifecycle that counts the calls reaching it. Its fields need no lock, because roundTrip
// joins the server thread before the test reads or changes them.
class FakeLife : public Lifecycle {
 public:
  // std::nullopt stands for success; a Failure becomes the error, code and owner of the start
  // reply.
  Outcome startResult;
  std::string status = "stopped";
  bool skip = false;
  int starts = 0, stops = 0;
  Outcome StartWithOpts(const Caller &, const std::string &, const std::string &, bool) override {
    ++starts;
    return startResult;
  }
  // The skipped flag travels beside the outcome: a skipped stop is still a success, answered with
  // ok true and an extra "skipped":true.
  Outcome StopWith(const Caller &, const std::string &, bool, bool *skipped) override {
    ++stops;
    *skipped = skip;
    return std::nullopt;
  }
  std::string StatusStr() override { return status; }
  void StatusReply(const Caller &, Reply &r) override {
    r.ok = true;
    r.status = status;
    r.helper = "37";
  }
  void Shutdown(std::chrono::steady_clock::time_point) override {}
};

// Echoes its arguments joined by "|", so the reply shows exactly what dispatch handed over. A bare
// stats request, for instance, comes back as "stats|||0": empty arg, empty key, seq 0.
class FakeVerbs : public VerbHandler {
 public:
  std::string ControlOne(const std::string &cmd, const std::string &arg, const std::string &oneKey,
                         int64_t seq) override {
    // An empty result makes the reply leave out the data field altogether, which
    // CommandTableAnswers checks with {"ok":true}.
    if (cmd == "exitIP") return "";
    // This is thrown on the server thread, where an exception that left the thread function would
    // end the whole test process. The daemon therefore has to catch it itself.
    if (cmd == "stats" && arg == "throw") throw std::runtime_error("boom");
    return cmd + "|" + arg + "|" + oneKey + "|" + std::to_string(seq);
  }
  void CancelBackgroundTest() override {}
  bool BackgroundTestRunning() override { return false; }
};

// Sends the request over a socket pair to a served connection and reads the reply.
std::string roundTrip(Daemon &d, const std::string &request, bool closeWrite = true,
                      std::chrono::milliseconds pauseAfter = 0ms, const std::string &more = "") {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The server end is handed over to ServeConnection; nothing in this helper closes sv[0].
  std::thread server([&d, fd = sv[0]] { d.ServeConnection(fd); });
  // Sending needs its own thread: a request larger than the socket buffer blocks in send until the
  // server reads, and meanwhile this thread has to be collecting the reply.
  std::thread writer([&, fd = sv[1]] {
    size_t off = 0;
    while (off < request.size()) {
      // The server may answer and close before it has taken the whole request. MSG_NOSIGNAL turns
      // the resulting SIGPIPE into a failed send, which ends the loop instead of the process. A
      // partial send just advances off.
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (pauseAfter.count() > 0) std::this_thread::sleep_for(pauseAfter);
    if (!more.empty()) (void)!::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
    // Only the write half is shut, so the server sees the end of input while the reply can still
    // arrive on sv[1]. With closeWrite false the server has to decide without that end.
    if (closeWrite) ::shutdown(fd, SHUT_WR);
  });
  std::string reply = testkit::ReadAll(sv[1]);
  // Both joins come before the close and the return: the writer still uses sv[1], and the caller
  // may look at counters and logs only once the server thread is done.
  writer.join();
  server.join();
  ::close(sv[1]);
  return reply;
}

// Member order matters. The Daemon holds hooks that refer to fake, and members are destroyed in
// reverse order, so fake is declared before d and goes after it.
class Serve : public ::testing::Test {
 protected:
  Fake fake;
  testkit::LogCatcher logs;
  Daemon d{testConfig(), fakeSys(fake)};
  std::shared_ptr<FakeLife> life = std::make_shared<FakeLife>();

  // Kept apart from construction so that a test can also run the Daemon with no lifecycle and no
  // verbs attached.
  void plugIn() {
    d.life = life;
    d.verbs = std::make_shared<FakeVerbs>();
  }
  void consoleIs(uint32_t uid, std::string err = "") {
    std::lock_guard lock(fake.mu);
    fake.console = {uid, std::move(err)};
  }
};

// Root passes whatever the console state is. Uid 501 passes only while the console is readable and
// belongs to 501. The three refusals differ in text: nobody logged in, somebody else logged in,
// console unreadable.
TEST_F(Serve, CallerMatrix) {
  plugIn();
  const std::string version = "{\"ok\":true,\"data\":\"37\"}\n";
  struct Case {
    uint32_t caller;
    uint32_t console;
    std::string consoleErr;
    std::string reply;
  } cases[] = {
      {0, 0, "", version},
      {0, 501, "", version},
      {0, 0, "stat /dev/console: no such file or directory", version},
      {501, 501, "", version},
      {501, 0, "",
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=501(pid=4242),但现在没有控制台登录用户(登录窗口/无人登录)—— "
       "这种时候只接受 root\",\"code\":\"unauthorized\"}\n"},
      {502, 501, "",
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=502(pid=4242),而坐在这台机器跟前的是 uid=501 —— "
       "不是当前登录用户也不是 root,不许驱动隧道\",\"code\":\"unauthorized\"}\n"},
      {501, 0, "stat /dev/console: permission denied",
       "{\"ok\":false,\"error\":\"unauthorized: 拒绝:调用方 uid=501(pid=4242),而读不到当前控制台登录用户(stat "
       "/dev/console: permission denied)—— 没法确认它是坐在这台机器跟前的人,这种时候只接受 root\",\"code\":"
       "\"unauthorized\"}\n"},
  };
  // All rows go through one Daemon, so a caller or console user remembered from an earlier
  // connection would make a later row fail.
  for (const auto &c : cases) {
    fake.peerUid = c.caller;
    consoleIs(c.console, c.consoleErr);
    EXPECT_EQ(roundTrip(d, R"({"cmd":"version"})"), c.reply) << c.caller << " vs " << c.console;
  }
  // The log line carries the same reason as the reply, with a mark in front in place of the
  // "unauthorized: " prefix.
  EXPECT_TRUE(
      logs.Has("⛔ 拒绝:调用方 uid=502(pid=4242),而坐在这台机器跟前的是 uid=501 —— 不是当前登录用户也不是 "
               "root,不许驱动隧道"));
}

// peerUid is still 0 here, which would pass as root. The error therefore has to be looked at
// before the uid.
TEST_F(Serve, UnreadableCredentialsAreRefusedWithoutReading) {
  plugIn();
  fake.peerError = "getsockopt SO_PEERCRED: bad file descriptor";
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version"})"),
            "{\"ok\":false,\"error\":\"unauthorized: 读不出调用方身份: getsockopt SO_PEERCRED: bad file "
            "descriptor\",\"code\":\"unauthorized\"}\n");
  EXPECT_TRUE(logs.Has("⛔ 拒绝连接:读不出调用方身份:getsockopt SO_PEERCRED: bad file descriptor"));
}

TEST_F(Serve, Framing) {
  plugIn();
  const std::string version = "{\"ok\":true,\"data\":\"37\"}\n";
  // Pins the prefix, the missing code and the final newline, but not the parser's own wording. An
  // empty reply already fails the prefix test, so back() is not reached on an empty string.
  auto isBadRequest = [](const std::string &reply) {
    return reply.rfind("{\"ok\":false,\"error\":\"bad request: ", 0) == 0 &&
           reply.find("\"code\"") == std::string::npos && reply.back() == '\n';
  };
  EXPECT_TRUE(isBadRequest(roundTrip(d, "hello, helper"))) << roundTrip(d, "hello, helper");
  EXPECT_TRUE(isBadRequest(roundTrip(d, "{abc", false)));  // answered at once, the client keeps its side open
  // The closing brace is missing, and the shut write side tells the server that it will not come.
  EXPECT_TRUE(isBadRequest(roundTrip(d, R"({"cmd":"version")")));
  // Well-formed JSON with a wrong field type, here and in the next case, is refused in the same
  // way as broken JSON.
  EXPECT_TRUE(isBadRequest(roundTrip(d, R"({"cmd":7})")));
  EXPECT_TRUE(isBadRequest(roundTrip(d, R"({"cmd":"version","seq":"1"})")));
  EXPECT_TRUE(isBadRequest(roundTrip(d, "")));
  // Trailing bytes after the value are ignored, even while the client keeps writing.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version"} {"cmd":"stop"} garbage)", false), version);
  // Leading blanks are skipped, the key matches in upper case too, and an unknown field with
  // nested content is ignored.
  EXPECT_EQ(roundTrip(d, R"(  {"CMD":"version","Unknown":[1,2,{"x":null}]})"), version);
  // A value that arrives in pieces is waited for.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"ver)", false, 100ms, R"(sion"})"), version);
  // The cut falls inside a three-byte UTF-8 character: E9 A6 comes first, 99 follows 100 ms later.
  // An unfinished character at the end of the buffer means more input is needed, not that the
  // input is bad.
  EXPECT_EQ(roundTrip(d, "{\"cmd\":\"version\",\"arg\":\"\xe9\xa6", false, 100ms, "\x99\"}"), version);
  // Cut right after a backslash: the quote that opens the second piece is escaped, so arg is a"b
  // and the string goes on.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version","arg":"a\)", false, 100ms, R"("b"})"), version);
  // Cut inside a number: seq is 12. A digit at the end of the buffer cannot be taken as the end of
  // the value.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version","seq":1)", false, 100ms, R"(2})"), version);
  // A client that sends nothing gets its answer when the read deadline passes.
  auto t0 = std::chrono::steady_clock::now();
  std::string silent = roundTrip(d, "", false, 1500ms);
  EXPECT_TRUE(isBadRequest(silent)) << silent;
  // The answer is due after 300 ms, but roundTrip also waits for the writer's 1500 ms sleep, so
  // the bound lies above that sum.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(Serve, RequestsBeyondFourMiBAreBadRequests) {
  Config cfg = testConfig();
  cfg.timings.requestRead = 20s;
  Daemon d(cfg, fakeSys(fake));
  // The text around the padding takes 26 bytes, so this request is 26 bytes over the limit, while
  // the one below, padded with 100 fewer, ends 74 bytes under it.
  std::string big = R"({"cmd":"version","pad":")" + std::string(kMaxRequestBytes, 'a') + "\"}";
  std::string reply = roundTrip(d, big);
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << reply.substr(0, 200);
  // The same value that ends inside the limit is read.
  std::string fits = R"({"cmd":"version","pad":")" + std::string(kMaxRequestBytes - 100, 'a') + "\"}";
  EXPECT_EQ(roundTrip(d, fits), "{\"ok\":true,\"data\":\"37\"}\n");
}

// The reader's error quotes the token it stopped at; the reply must not echo
// the caller's bytes back by the megabyte.
TEST_F(Serve, BadRequestRepliesQuoteOnlyAFewHundredBytes) {
  Config cfg = testConfig();
  cfg.timings.requestRead = 20s;
  Daemon d(cfg, fakeSys(fake));
  std::string han;
  // Three bytes per character make 600000 bytes, so a quote shortened at a fixed byte count could
  // land in the middle of a character.
  for (int i = 0; i < 200000; ++i) han += "香";
  struct Case {
    const char *what;
    std::string request;
  };
  const Case cases[] = {
      {"a string that never ends within the limit", R"({"cmd":"version","pad":")" + std::string(kMaxRequestBytes, 'a')},
      {"a string cut off by the client", R"({"cmd":"version","pad":")" + std::string(1 << 20, 'a')},
      {"a number too large for a double", R"({"cmd":"version","seq":)" + std::string(1 << 20, '9') + "}"},
      {"a bad escape after a long string", R"({"cmd":"version","pad":")" + std::string(1 << 20, 'a') + "\\q\"}"},
      {"a long non-ASCII string with a bad escape", "{\"cmd\":\"" + han + "\\x\"}"},
  };
  for (const Case &c : cases) {
    const std::string reply = roundTrip(d, c.request);
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << c.what << ": " << reply.substr(0, 300);
    EXPECT_LT(reply.size(), 1024u) << c.what;
    // Parsing without exceptions gives a discarded value on bad input. It would catch a quote cut
    // inside a UTF-8 character or an escape, since the reply would then no longer be valid JSON.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.what << ": " << reply;
    EXPECT_FALSE(parsed.contains("code")) << c.what;
  }
  // A short token is quoted whole.
  const std::string reply = roundTrip(d, R"({"cmd":"version","seq":tru})");
  // The reply is JSON itself, so the quoted token shows up with its quote escaped. The closing '
  // right after the brace proves that nothing was cut off.
  EXPECT_NE(reply.find(R"(seq\":tru}')"), std::string::npos) << reply;
}

TEST_F(Serve, CommandTableAnswers) {
  plugIn();
  EXPECT_EQ(roundTrip(d, R"({"cmd":"nope"})"), "{\"ok\":false,\"error\":\"unknown cmd: nope\"}\n");
  EXPECT_EQ(roundTrip(d, R"({"cmd":""})"), "{\"ok\":false,\"error\":\"unknown cmd: \"}\n");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"exitIP"})"), "{\"ok\":true}\n");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"status"})"), "{\"ok\":true,\"status\":\"stopped\",\"helper\":\"37\"}\n");
  // Verbs without owner check get arg, oneKey and seq as sent; owner verbs an empty key and 0.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"urltestOne","arg":"HK <1>","oneKey":"k","seq":5})"),
            "{\"ok\":true,\"data\":\"urltestOne|HK \\u003c1\\u003e|k|5\"}\n");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"switchNode","arg":"JP","oneKey":"k","seq":5})"),
            "{\"ok\":true,\"data\":\"switchNode|JP||0\"}\n");
  life->startResult = std::nullopt;
  // The fake still reports "stopped" at this point, so "running" in a start reply does not come
  // from StatusStr.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"start","config":"{}"})"), "{\"ok\":true,\"status\":\"running\"}\n");
  life->status = "stopping";
  life->skip = true;
  EXPECT_EQ(roundTrip(d, R"({"cmd":"stop","client":"a","onlyIfOwner":true})"),
            "{\"ok\":true,\"status\":\"stopping\",\"skipped\":true}\n");
}

// The owner field appears only with the code tunnel_occupied and a non-empty owner. The second
// case has an empty owner and the third another code; both replies leave the field out.
TEST_F(Serve, StartFailuresCarryTheirCodeAndOwner) {
  plugIn();
  life->startResult = Failure::Coded("tunnel_occupied", "已有隧道在跑(另一款 App 刚连上),自动重连不接管", "Quillon");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"start","onlyIfIdle":true})"),
            "{\"ok\":false,\"error\":\"已有隧道在跑(另一款 App 刚连上),自动重连不接管\",\"code\":\"tunnel_occupied\","
            "\"owner\":\"Quillon\"}\n");
  life->startResult = Failure::Coded("tunnel_occupied", "已有隧道在跑(另一款 App 刚连上),自动重连不接管", "");
  EXPECT_EQ(
      roundTrip(d, R"({"cmd":"start","onlyIfIdle":true})"),
      "{\"ok\":false,\"error\":\"已有隧道在跑(另一款 App 刚连上),自动重连不接管\",\"code\":\"tunnel_occupied\"}\n");
  life->startResult = Failure::Coded("core_launch_failed", "fork/exec /x: permission denied", "ignored");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"start"})"),
            "{\"ok\":false,\"error\":\"fork/exec /x: permission denied\",\"code\":\"core_launch_failed\"}\n");
}

TEST_F(Serve, AnotherUidsTunnelRefusesTheSixChangingCommands) {
  plugIn();
  {
    // The block ends before the first request, so the record's lock is not held while the server
    // thread works.
    std::lock_guard lock(d.rec.mu);
    d.rec.hasOwner = true;
    d.rec.ownerUID = 501;
    d.rec.ownerClient = "Quillon";
  }
  // Uid 502 is also the console user, so it passes the caller check and only the owner check can
  // refuse it.
  fake.peerUid = 502;
  consoleIs(502);
  const std::string refusal =
      "foreign_owner: 隧道正归另一个登录用户(uid=501)使用,uid=502 不能动它 —— 请让那个用户自己断开,或注销他的会话";
  for (const char *cmd : {"start", "stop", "setMode", "switchNode", "unfixNode", "clearProxy"}) {
    EXPECT_EQ(roundTrip(d, std::string(R"({"cmd":")") + cmd + R"("})"),
              "{\"ok\":false,\"error\":\"" + refusal + "\",\"code\":\"foreign_owner\"}\n")
        << cmd;
    EXPECT_TRUE(logs.Has(std::string("⛔ 指令 ") + cmd + " 被拒(调用方 uid=502 pid=4242):" + refusal)) << cmd;
  }
  // Zero calls show that the refusal comes before the lifecycle is touched, not after a start or
  // stop has begun.
  EXPECT_EQ(life->starts + life->stops, 0);
  // Reading commands and the verbs without owner check still pass.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"status"})"), "{\"ok\":true,\"status\":\"stopped\",\"helper\":\"37\"}\n");
  EXPECT_EQ(roundTrip(d, R"({"cmd":"stats"})"), "{\"ok\":true,\"data\":\"stats|||0\"}\n");
  // Root may stop it (the owner may have left the console), nothing else.
  fake.peerUid = 0;
  // Root passes the caller check but is still not the owner, so switchNode is refused with uid=0
  // in the text.
  std::string rootSwitch = roundTrip(d, R"({"cmd":"switchNode"})");
  EXPECT_NE(rootSwitch.find("uid=0 不能动它"), std::string::npos) << rootSwitch;
  EXPECT_NE(rootSwitch.find("\"code\":\"foreign_owner\""), std::string::npos) << rootSwitch;
  EXPECT_EQ(roundTrip(d, R"({"cmd":"stop"})").rfind("{\"ok\":true", 0), 0u);
  EXPECT_EQ(life->stops, 1);
  // The owner itself passes, and the command is logged.
  fake.peerUid = 501;
  consoleIs(501);
  // A config of blanks and a newline counts as none: the log says false for it, and true for the
  // "{}" sent with start below. The arg is logged quoted and escaped, so it cannot break the line.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"switchNode","arg":"香港 \"01\"","config":"  \n"})"),
            "{\"ok\":true,\"data\":\"switchNode|香港 \\\"01\\\"||0\"}\n");
  EXPECT_TRUE(logs.Has("收到指令 switchNode(调用方 uid=501 pid=4242,带配置=false,参数=\"香港 \\\"01\\\"\")"));
  EXPECT_EQ(roundTrip(d, R"({"cmd":"start","config":"{}"})"), "{\"ok\":true,\"status\":\"running\"}\n");
  EXPECT_TRUE(logs.Has("收到指令 start(调用方 uid=501 pid=4242,带配置=true,参数=\"\")"));
}

// plugIn is left out on purpose. The caller is root by default and no owner is recorded, so each
// command gets past both checks and meets the missing part. Version still answers, as it needs
// neither.
TEST_F(Serve, MissingStagesAnswerAFailureNeverASuccess) {
  for (const char *cmd : {"start", "stop", "status", "clearProxy", "stats", "switchNode", "exitIP", "urltest"}) {
    std::string reply = roundTrip(d, std::string(R"({"cmd":")") + cmd + R"("})");
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"这个版本的小助手还不支持", 0), 0u) << cmd << reply;
    EXPECT_EQ(reply.find("\"code\""), std::string::npos) << cmd;
  }
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");
}

TEST_F(Serve, AFaultInAHandlerClosesWithoutReply) {
  plugIn();
  // The client sees the end of the stream without a single byte. The version request afterwards
  // shows that the same Daemon goes on serving.
  EXPECT_EQ(roundTrip(d, R"({"cmd":"stats","arg":"throw"})"), "");
  EXPECT_TRUE(logs.Has("⚠️ 处理请求时发生异常(已拦下,小助手继续运行): boom"));
  EXPECT_EQ(roundTrip(d, R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"37\"}\n");
}

TEST_F(Serve, BusyReplyBytes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // No request is sent: the refusal does not wait for one. The reply is small enough to stay in
  // the socket buffer, so writing and then reading on one thread does not block.
  d.BusyReply(sv[0]);
  EXPECT_EQ(testkit::ReadAll(sv[1]),
            "{\"ok\":false,\"error\":\"busy: 同时在线的连接已达上限 64,请稍后再试\",\"code\":\"busy\"}\n");
  ::close(sv[1]);
}

}  // namespace
}  // namespace vesk
