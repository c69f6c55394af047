/*
 * Pins the exact output of the base text, JSON and IP prefix helpers against literal expected
 * values. Tests with many inputs walk a local table and compare each row, the others make single
 * calls, and no test shares variables with another. The JSON tests start either from parsed
 * documents or from objects built in insertion order, which is how sorted and order-keeping dumps
 * are told apart. The prefix test parses text first and then works on the parsed value.
 */
#include "base/ipnet.h"
#include "base/json_out.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace vesk {
namespace {

using namespace std::chrono;

TEST(Text, QuoteEscapesLikeTheLogLinesShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"auto", "\"auto\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"香港 01 🇭🇰", "\"香港 01 🇭🇰\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto &c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, DurationsReadAsHoursMinutesSeconds) {
  struct Case {
    // Nanoseconds accept every coarser chrono unit in the table implicitly and without loss.
    nanoseconds d;
    const char *want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(45), "45s"},
      {seconds(55), "55s"},
      {seconds(60), "1m0s"},
      {seconds(65), "1m5s"},
      {seconds(240), "4m0s"},
      {seconds(3723), "1h2m3s"},
      {milliseconds(17998), "17.998s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(300), "300µs"},
      {nanoseconds(12), "12ns"},
      {seconds(-5), "-5s"},
      {hours(2), "2h0m0s"},
  };
  // From one second up, smaller units stay once a larger one is shown: 3723 s is 3600 + 120 + 3,
  // so 1h2m3s, and two hours keep 0m0s. Below a second a single unit with a fraction is used.
  for (const auto &c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, FmtFillsPlaceholdersInOrder) {
  // %q quotes and escapes its argument, while %% uses none up, so five arguments fill this format.
  EXPECT_EQ(Fmt("a %s b %d c %q d %v e %w %%", {"x", "7", "y\"", "v", "w"}), "a x b 7 c \"y\\\"\" d v e w %");
  // A missing argument leaves a marker naming the verb instead of failing.
  EXPECT_EQ(Fmt("%s %s", {"only"}), "only %!s(MISSING)");
}

TEST(Text, SignalDescriptionsAreTheLowerCaseWords) {
  EXPECT_EQ(SignalDescription(SIGHUP), "hangup");
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGKILL), "killed");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGSEGV), "segmentation fault");
  // A number without a known description falls back to the number itself.
  EXPECT_EQ(SignalDescription(99), "signal 99");
}

TEST(Text, TrimAndListForms) {
  // The bytes e3 80 80 are U+3000, the ideographic space, which is trimmed as one character.
  EXPECT_EQ(TrimSpace(" \t\xe3\x80\x80 a b \n"), "a b");
  EXPECT_TRUE(IsBlank(" \n\t"));
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  // 0xc3 opens a two-byte sequence that "(" cannot finish, so that byte alone is replaced and "("
  // survives.
  EXPECT_EQ(SanitizeUtf8("a\xff\xc3(b"), "a\xef\xbf\xbd\xef\xbf\xbd(b");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(JsonOut, NumbersAreShortestRoundTripDoubles) {
  struct Case {
    double v;
    const char *want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {9000, "9000"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012, "123456789012"},
  };
  // Exponents begin at 1e21 and below 1e-6. 9007199254740993 is 2^53 + 1, which no double holds,
  // so the literal itself is already ...992.
  for (const auto &c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.want) << c.v;
}

TEST(JsonOut, StringsEscapeHtmlSeparatorsAndBadBytes) {
  EXPECT_EQ(JsonString("<a href=\"x\">&</a>"), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"");
  EXPECT_EQ(JsonString("\xe2\x80\xa8|\xe2\x80\xa9"), "\"\\u2028|\\u2029\"");
  // Unlike Quote, the bad byte is lost here: JSON has no \x escape, so U+FFFD takes its place.
  EXPECT_EQ(JsonString("bad\xff"), "\"bad\\ufffd\"");
  EXPECT_EQ(JsonString(std::string("\x01\n\t\\", 4)), "\"\\u0001\\n\\t\\\\\"");
  EXPECT_EQ(JsonString("节点 🇯🇵"), "\"节点 🇯🇵\"");
}

TEST(JsonOut, DocumentsHaveSortedKeysAtEveryLevel) {
  // The ordered parser keeps the source order, so any sorting seen below comes from DumpSorted.
  // Array elements must not move, and the big integer is printed as a double, ending in 992.
  auto doc = nlohmann::ordered_json::parse(
      R"({"zeta":1,"Alpha":{"b":[3,{"y":1,"x":2}],"a":true},"tun_mtu":9000.0,"big":9007199254740993,"s":"<&>","n":null})");
  EXPECT_EQ(
      DumpSorted(doc),
      R"({"Alpha":{"a":true,"b":[3,{"x":2,"y":1}]},"big":9007199254740992,"n":null,"s":"\u003c\u0026\u003e","tun_mtu":9000,"zeta":1})");
  // Byte order puts upper case before lower case and multi-byte text last.
  auto keys = nlohmann::json::parse(R"({"é":1,"b":2,"B":3,"_":4})");
  EXPECT_EQ(DumpSorted(keys), R"({"B":3,"_":4,"b":2,"é":1})");
}

TEST(JsonOut, RecordsKeepTheirOrderAndIndent) {
  nlohmann::ordered_json snap;
  snap["version"] = 1;
  snap["kernel"] = "vesk-darwin-tun";
  snap["routes"] = nlohmann::ordered_json::array({{{"kind", "net"}, {"dest", "203.0.113.0/24"}, {"v6", false}}});
  snap["dns"] = nlohmann::ordered_json::array();
  snap["extra"] = nlohmann::ordered_json::object();
  EXPECT_EQ(
      DumpOrdered(snap, 2),
      "{\n  \"version\": 1,\n  \"kernel\": \"vesk-darwin-tun\",\n  \"routes\": [\n    {\n      \"kind\": \"net\",\n"
      "      \"dest\": \"203.0.113.0/24\",\n      \"v6\": false\n    }\n  ],\n  \"dns\": [],\n  \"extra\": {}\n}");
  // Without an indent the dump is compact, and number and escape rules match the sorted dump.
  EXPECT_EQ(DumpOrdered(nlohmann::ordered_json{{"port", 7890.0}, {"a", "<"}}), R"({"port":7890,"a":"\u003c"})");
  EXPECT_EQ(FormatRecord({{"Kind", "net"}, {"Dest", "10.0.0.0/8"}, {"Gateway", ""}, {"V6", "false"}}),
            "{Kind:net Dest:10.0.0.0/8 Gateway: V6:false}");
}

TEST(IpNet, PrefixesMaskAndOverlap) {
  auto p = Prefix::Parse("198.51.100.73/30");
  ASSERT_TRUE(p);
  // A /30 keeps all but the last two bits: 73 falls in the block 72 to 75, and 76 starts the next
  // one.
  EXPECT_EQ(p->Masked().String(), "198.51.100.72/30");
  EXPECT_TRUE(p->Overlaps(*Prefix::Parse("198.51.100.0/24")));
  EXPECT_TRUE(Prefix::Parse("198.51.100.0/24")->Overlaps(*p));
  EXPECT_FALSE(p->Overlaps(*Prefix::Parse("198.51.100.76/30")));
  EXPECT_FALSE(p->Overlaps(*Prefix::Parse("fdd8::/16")));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4/33"));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4"));
  EXPECT_FALSE(Prefix::Parse("fe80::1%en0/64"));
  // Parsing keeps the host bits; clearing them takes Masked().
  EXPECT_EQ(Prefix::Parse("fd61:3e8b:d72::1/126")->addr.String(), "fd61:3e8b:d72::1");
  EXPECT_TRUE(IPAddr::Parse("::ffff:192.0.2.73")->Is4In6());
  EXPECT_EQ(IPAddr::Parse("::ffff:192.0.2.73")->Unmap().String(), "192.0.2.73");
  const uint8_t m1[4] = {255, 255, 255, 252}, m2[4] = {255, 0, 255, 0};
  EXPECT_EQ(MaskLength(m1, 4), 30);
  // A mask with a gap has no prefix length and gives 0, whereas 8 + 8 + 8 + 6 gives 30 above.
  EXPECT_EQ(MaskLength(m2, 4), 0);
}

}  // namespace
}  // namespace vesk
