// The tunnel channel's wrappers used at start-up and by the report: each
// failure gives its fallback.
#include "app_test.h"

#include "core/host_methods.h"
#include "services/vpn_bridge.h"

using namespace quillon;
using namespace quillon::testkit;
namespace vpn = quillon::host::vpn;

namespace {

// Scripts the tunnel channel's reply with answer(), runs a VpnBridge wrapper to its end and
// compares the result. A later answer() for the same method takes over from the earlier one, so a
// test can walk through several replies in turn. No wrapper lets a host error out as an exception:
// it comes back as an empty version, a text, nullopt or false.
class VpnBridgeTest : public AppTest {
 protected:
  void answer(QStringView method, FakeAnswer a) { host.on(host::kVpnChannel, method, std::move(a)); }
};

TEST_F(VpnBridgeTest, AppVersion) {
  struct Case {
    const char *what;
    FakeAnswer answer;
    AppVersion expected;
  };
  // A missing code becomes 0 and keeps the name, and 7.9 is cut to 7. A code of the wrong type
  // drops the whole answer, so name "2" with code "7" gives 0 and no name.
  const Case cases[] = {
      {"both",
       FakeAnswer::value(HostValue::map({{vpn::key::name, u"1.4.0"}, {vpn::key::code, 140}})),
       {140, QStringLiteral("1.4.0")}},
      {"fractional code",
       FakeAnswer::value(HostValue::map({{vpn::key::name, u"1"}, {vpn::key::code, 7.9}})),
       {7, QStringLiteral("1")}},
      {"no code", FakeAnswer::value(HostValue::map({{vpn::key::name, u"2"}})), {0, QStringLiteral("2")}},
      {"code as text",
       FakeAnswer::value(HostValue::map({{vpn::key::name, u"2"}, {vpn::key::code, u"7"}})),
       {0, QString()}},
      {"not a map", FakeAnswer::value(QStringLiteral("1.0")), {0, QString()}},
      {"error", FakeAnswer::error(QStringLiteral("x")), {0, QString()}},
      {"missing", FakeAnswer::notImplemented(), {0, QString()}},
  };
  for (const Case &c : cases) {
    answer(vpn::appVersion, c.answer);
    EXPECT_EQ(run(VpnBridge::appVersion()), c.expected) << c.what;
  }
}

TEST_F(VpnBridgeTest, LogsAndStatus) {
  // Null counts as an empty log and has its own text, distinct from a failed read, which shows the
  // error's code and message joined: "io" and "gone" give "io: gone".
  answer(vpn::neLog, FakeAnswer::value());
  EXPECT_EQ(run(VpnBridge::kernelLog()), u"(空)");
  answer(vpn::neLog, FakeAnswer::value(QStringLiteral("line")));
  EXPECT_EQ(run(VpnBridge::kernelLog()), u"line");
  answer(vpn::neLog, FakeAnswer::error(QStringLiteral("io"), QStringLiteral("gone")));
  EXPECT_EQ(run(VpnBridge::kernelLog()), u"读取失败:io: gone");
  answer(vpn::neLog, FakeAnswer::value(42));
  EXPECT_TRUE(run(VpnBridge::kernelLog()).startsWith(u"读取失败:"));

  // Unlike the kernel log, null and an error look the same here, so a caller can't tell a failed
  // read from no crash.
  answer(vpn::readCrashLog, FakeAnswer::value());
  EXPECT_EQ(run(VpnBridge::crashLog()), u"");
  answer(vpn::readCrashLog, FakeAnswer::error(QStringLiteral("io")));
  EXPECT_EQ(run(VpnBridge::crashLog()), u"");
  answer(vpn::readCrashLog, FakeAnswer::value(QStringLiteral("boom")));
  EXPECT_EQ(run(VpnBridge::crashLog()), u"boom");

  answer(vpn::status, FakeAnswer::value(QStringLiteral("connected")));
  EXPECT_EQ(run(VpnBridge::status()), std::optional<QString>(QStringLiteral("connected")));
  answer(vpn::status, FakeAnswer::error(QStringLiteral("x")));
  EXPECT_EQ(run(VpnBridge::status()), std::nullopt);
}

TEST_F(VpnBridgeTest, UrlTestSettingsAnswerWhetherTheHostTookThem) {
  // What the host replies doesn't matter, only that it does: a text and null both count as taken,
  // an error or a missing method doesn't.
  answer(vpn::setUrlTestMode, FakeAnswer::value(QStringLiteral("whatever")));
  EXPECT_TRUE(run(VpnBridge::setUrlTestMode(QStringLiteral("auto"))));
  EXPECT_EQ(host.lastCall(host::kVpnChannel, vpn::setUrlTestMode)->arg(vpn::arg::mode).toString(), u"auto");
  answer(vpn::setUrlTestMode, FakeAnswer::error(QStringLiteral("x")));
  EXPECT_FALSE(run(VpnBridge::setUrlTestMode(QStringLiteral("auto"))));
  answer(vpn::setUrlTestTargets, FakeAnswer::notImplemented());
  EXPECT_FALSE(run(VpnBridge::setUrlTestTargets(QStringLiteral("a\nb"))));
  answer(vpn::setUrlTestTargets, FakeAnswer::value());
  EXPECT_TRUE(run(VpnBridge::setUrlTestTargets(QStringLiteral("a\nb"))));
  // The targets travel as one text, with the newline between them intact.
  EXPECT_EQ(host.lastCall(host::kVpnChannel, vpn::setUrlTestTargets)->arg(vpn::arg::targets).toString(), u"a\nb");
}

}  // namespace
