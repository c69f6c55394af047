/*
 * Checks the helper's request and reply rules by calling the functions directly, with no socket or
 * running helper. On the way in, ScanJsonValue finds where one JSON value ends in a buffer,
 * ParseCommand turns JSON text into a command and CallerRefusal judges the calling uid. On the way
 * out, ErrCode derives the machine-readable code of a failure and EncodeReply fixes the bytes of
 * the answer. The tests share no state and can run in any order.
 */
#include "cmd/vesk-helper/auth.h"
#include "cmd/vesk-helper/protocol.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Keys that match no field, such as "extra", are skipped whatever their value, and a field without
// a key keeps its empty default.
TEST(Command, KeysMatchExactlyThenWithoutCase) {
  std::string err;
  auto c = ParseCommand(
      R"({"CMD":"stop","Client":"app","ONLYIFOWNER":true,"onlyifidle":true,"oneKEY":"k","SEQ":-7,"arg":"x","extra":{"a":[1]}})",
      &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->cmd, "stop");
  EXPECT_EQ(c->client, "app");
  EXPECT_TRUE(c->onlyIfOwner);
  EXPECT_TRUE(c->onlyIfIdle);
  EXPECT_EQ(c->oneKey, "k");
  EXPECT_EQ(c->seq, -7);
  EXPECT_EQ(c->arg, "x");
  EXPECT_TRUE(c->config.empty());
  // The Kelvin sign and the long s fold onto k and s.
  c = ParseCommand(
      "{\"one\xe2\x84\xaa"
      "ey\":\"kk\",\"\xc5\xbf"
      "eq\":3}",
      &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->oneKey, "kk");
  EXPECT_EQ(c->seq, 3);
}

TEST(Command, TheLastOfRepeatedKeysWins) {
  std::string err;
  auto c = ParseCommand(R"({"cmd":"a","CMD":"b","cmd":"c"})", &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->cmd, "c");
  // An exact spelling has no priority over a later one in other case: the later "Cmd" replaces
  // "cmd".
  c = ParseCommand(R"({"cmd":"a","Cmd":"b"})", &err);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cmd, "b");
}

// Numbers must be written as plain integers within 64 bits, so 1e3 is refused although its value
// is whole, and 9223372036854775808 is one too many. config has to be a string holding JSON, not
// an object.
TEST(Command, WrongTypesAndOtherValuesAreBadRequests) {
  const char *bad[] = {
      R"({"cmd":1})",
      R"({"cmd":["version"]})",
      R"({"onlyIfOwner":"true"})",
      R"({"seq":1.5})",
      R"({"seq":"3"})",
      R"({"seq":1e3})",
      R"({"seq":9223372036854775808})",
      R"(["version"])",
      R"("version")",
      R"(42)",
      R"({"config":{"a":1}})",
  };
  for (const char *text : bad) {
    std::string err;
    EXPECT_FALSE(ParseCommand(text, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
  std::string err;
  // A bare null is accepted and gives an empty command, and a null value leaves its field at the
  // default.
  auto c = ParseCommand("null", &err);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cmd.empty());
  c = ParseCommand(R"({"cmd":null,"seq":9223372036854775807})", &err);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seq, INT64_MAX);
}

TEST(Command, MangledRequestsNeverEscapeAsExceptions) {
  const std::string base =
      R"({"cmd":"urltestOne","arg":"香港 01","oneKey":"k","seq":12,"config":"{\"a\":[1,2.5,null]}","onlyIfIdle":false})";
  uint32_t x = 12345;
  // A fixed seed makes the sequence the same on each run, so a failing input comes back. The
  // unsigned arithmetic wraps by design.
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % s.size();
      switch (next() % 3) {
        case 0: s[at] = static_cast<char>(next() & 0xFF); break;
        case 1: s.erase(at, 1 + next() % 8); break;
        default: s.insert(at, 1, "{}[]\",:\\\x80"[next() % 9]);
      }
      // An erase can remove the whole text, and the next edit would then take a remainder by zero.
      if (s.empty()) s = "{";
    }
    std::string err;
    EXPECT_NO_THROW({
      auto c = ParseCommand(s, &err);
      if (!c) {
        EXPECT_FALSE(err.empty()) << s;
      }
      (void)ScanJsonValue(s, i % 2 == 0);
    }) << s;
  }
}

TEST(Reply, BytesFollowTheFixedKeyOrderAndLeaveEmptyKeysOut) {
  Reply r;
  r.ok = true;
  r.data = "37";
  EXPECT_EQ(EncodeReply(r), "{\"ok\":true,\"data\":\"37\"}\n");
  Reply bare;
  bare.ok = true;
  EXPECT_EQ(EncodeReply(bare), "{\"ok\":true}\n");
  Reply full{true, "stopped", "d", "e<>&", "c", "ready", "37", "app", "core_killed", "msg", "own", true, true};
  EXPECT_EQ(EncodeReply(full),
            "{\"ok\":true,\"status\":\"stopped\",\"data\":\"d\",\"error\":\"e\\u003c\\u003e\\u0026\",\"code\":\"c\","
            "\"phase\":\"ready\",\"helper\":\"37\",\"owner\":\"app\",\"lastExit\":\"core_killed\",\"lastExitMsg\":"
            "\"msg\",\"lastExitOwner\":\"own\",\"skipped\":true,\"urltesting\":true}\n");
}

TEST(Reply, ErrCodeTakesTheOwnCodeThenThePrefix) {
  EXPECT_EQ(ErrCode(std::nullopt), "");
  EXPECT_EQ(ErrCode(Failure::Coded("helper_busy", "上一步(starting)还在收尾")), "helper_busy");
  // The failure's own code wins over a prefix in its text. Without one, a known word counts only
  // at the very start and directly before a colon.
  EXPECT_EQ(ErrCode(Failure::Coded("bad_config", "foreign_owner: x")), "bad_config");
  EXPECT_EQ(ErrCode(Failure::Plain("foreign_owner: 隧道正归")), "foreign_owner");
  EXPECT_EQ(ErrCode(Failure::Plain("unauthorized: x")), "unauthorized");
  EXPECT_EQ(ErrCode(Failure::Plain("busy: x")), "busy");
  EXPECT_EQ(ErrCode(Failure::Plain("busy x")), "");
  EXPECT_EQ(ErrCode(Failure::Plain("write: busy: x")), "");
}

// A bare number can still grow, so "123" needs more input until a blank or the end of input closes
// it. Braces inside strings do not count, which puts the end of the second case at 15.
TEST(Framing, ValueEndIsFoundWithoutTheRest) {
  struct Case {
    const char *buf;
    bool eof;
    ValueScan::State state;
    size_t end;
  } cases[] = {
      {R"({"cmd":"version"}garbage)", false, ValueScan::kComplete, 17},
      {R"(  {"a":"}{\"}"} x)", false, ValueScan::kComplete, 15},
      {R"({"cmd":"ver)", false, ValueScan::kNeedMore, 0},
      {R"({"cmd":"ver)", true, ValueScan::kInvalid, 0},
      {"123", false, ValueScan::kNeedMore, 0},
      {"123 ", false, ValueScan::kComplete, 3},
      {"null", true, ValueScan::kComplete, 4},
      {"  ", false, ValueScan::kNeedMore, 0},
      {"", true, ValueScan::kInvalid, 0},
      {"hello", false, ValueScan::kInvalid, 1},
  };
  for (const auto &c : cases) {
    ValueScan s = ScanJsonValue(c.buf, c.eof);
    EXPECT_EQ(s.state, c.state) << c.buf;
    if (c.state == ValueScan::kComplete) {
      EXPECT_EQ(s.end, c.end) << c.buf;
    }
  }
}

TEST(CallerCheck, RootAndTheConsoleUserPassOthersGetTheirText) {
  // The login window and the unreadable console both carry uid 0; the error text alone tells them
  // apart and selects the other refusal.
  const ConsoleUser user{501, ""}, loginWindow{0, ""}, unreadable{0, "stat /dev/console: no such file or directory"};
  EXPECT_FALSE(CallerRefusal({0, 10}, user));
  EXPECT_FALSE(CallerRefusal({0, 10}, loginWindow));
  EXPECT_FALSE(CallerRefusal({0, 10}, unreadable));
  EXPECT_FALSE(CallerRefusal({501, 10}, user));
  EXPECT_EQ(*CallerRefusal({502, 11}, user),
            "拒绝:调用方 uid=502(pid=11),而坐在这台机器跟前的是 uid=501 —— 不是当前登录用户也不是 root,不许驱动隧道");
  EXPECT_EQ(*CallerRefusal({501, 12}, loginWindow),
            "拒绝:调用方 uid=501(pid=12),但现在没有控制台登录用户(登录窗口/无人登录)—— 这种时候只接受 root");
  EXPECT_EQ(*CallerRefusal({501, 0}, unreadable),
            "拒绝:调用方 uid=501(pid=0),而读不到当前控制台登录用户(stat /dev/console: no such file or directory)—— "
            "没法确认它是坐在这台机器跟前的人,这种时候只接受 root");
  EXPECT_EQ(OwnerRefusal(501, 0),
            "隧道正归另一个登录用户(uid=501)使用,uid=0 不能动它 —— 请让那个用户自己断开,或注销他的会话");
}

}  // namespace
}  // namespace vesk
