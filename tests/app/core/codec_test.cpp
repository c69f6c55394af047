// The message encoding shared by the app and its host.
#include "core/host_value.h"
#include "core/message_codec.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cmath>
#include <limits>

using quillon::decodeMessage;
using quillon::encodeMessage;
using quillon::HostValue;

namespace {

// fromHex skips characters that are not hex digits, so a typo in a literal changes the bytes
// instead of failing here.
QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// The depth counts lists only, not the integer at the centre: nested(0) is a plain 7 and nested(2)
// is [[7]].
HostValue nested(int depth) {
  HostValue v = HostValue(qint64(7));
  for (int i = 0; i < depth; ++i) v = HostValue::list({v});
  return v;
}

// A message that uses every type, sizes of every width and doubles at
// several alignments.
HostValue everything() {
  HostValue::List list;
  list.append(HostValue());
  list.append(true);
  list.append(false);
  list.append(qint64(-5));
  // Once 1.25 has been written the offset is a multiple of 8. The text "x" takes three bytes (07
  // 01 78) and the next type byte one more, so 2.5 needs four bytes of padding.
  list.append(1.25);
  list.append(HostValue(QStringLiteral("x")));
  list.append(2.5);
  // The sizes reach every width: 300 characters need the 16-bit form and 70000 bytes the 32-bit
  // one, while the small lists fit one byte. The integers sit on both sides of the int32 limits,
  // so both integer encodings occur.
  return HostValue::map({
      {u"config", QString(300, u'c')},
      {u"bytes", QByteArray(70000, '\0')},
      {u"ints", HostValue::list({0, -1, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(),
                                 qint64(std::numeric_limits<qint32>::max()) + 1, std::numeric_limits<qint64>::min(),
                                 std::numeric_limits<qint64>::max()})},
      {u"mixed", HostValue(list)},
      {u"text", QStringLiteral("节点 🇭🇰 \u0000 end")},
      {u"empty", HostValue::map({})},
  });
}

}  // namespace

TEST(MessageCodec, RoundTripsEveryKindOfValue) {
  // The text lengths sit on the edges between size forms. 253 is the last that fits one byte,
  // because 254 (fe) and 255 (ff) are markers, and 65535 is the last that fits 16 bits.
  const HostValue cases[] = {
      HostValue(),
      HostValue(true),
      HostValue(false),
      HostValue(0),
      HostValue(std::numeric_limits<qint64>::min()),
      HostValue(-0.0),
      HostValue(1e308),
      HostValue(std::numeric_limits<double>::infinity()),
      HostValue(QString()),
      HostValue(QStringLiteral("连接 203.0.113.7 失败")),
      HostValue(QString(253, u'a')),
      HostValue(QString(254, u'a')),
      HostValue(QString(65535, u'a')),
      HostValue(QString(65536, u'a')),
      HostValue(QByteArray()),
      HostValue(QByteArray("\x00\xff\x01", 3)),
      HostValue::list({}),
      nested(64),
      everything(),
  };
  for (const HostValue &value : cases) {
    const QByteArray bytes = encodeMessage(value);
    const auto decoded = decodeMessage(bytes);
    // The text is cut to 200 characters because everything() holds a 70000-byte value that would
    // flood the log.
    ASSERT_TRUE(decoded.ok()) << decoded.error.toStdString() << " for "
                              << value.toDebugString().left(200).toStdString();
    EXPECT_EQ(decoded.value, value) << value.toDebugString().left(200).toStdString();
  }
}

// NaN is unequal to itself, so it cannot join the round-trip cases, which compare with EXPECT_EQ.
TEST(MessageCodec, NaNSurvivesAsNaN) {
  const auto decoded = decodeMessage(encodeMessage(HostValue(std::nan(""))));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(std::isnan(decoded.value.toDouble()));
}

// The byte layout other hosts speak.
TEST(MessageCodec, WritesTheStandardLayout) {
  // Numbers are little-endian: -2 is type 03 and then fe ff ff ff. 1 << 31 is one more than an
  // int32 holds, so it takes type 04 and eight bytes. A text's size counts UTF-8 bytes, so "é" has
  // size 2, and a map key carries its own type byte, 07.
  struct Case {
    HostValue value;
    const char *bytes;
  } cases[] = {
      {HostValue(), "00"},
      {HostValue(true), "01"},
      {HostValue(false), "02"},
      {HostValue(-2), "03feffffff"},
      {HostValue(qint64(1) << 31), "040000008000000000"},
      {HostValue(QStringLiteral("é")), "0702c3a9"},
      {HostValue(QByteArray("\x01\x02", 2)), "08020102"},
      {HostValue::map({{u"a", 1}}),
       "0d01070161"
       "0301000000"},
      // The double is padded to a multiple of 8 from the message's start.
      {HostValue::list({1.5}),
       "0c0106"
       "0000000000"
       "000000000000f83f"},
  };
  for (const Case &c : cases) {
    const QByteArray bytes = encodeMessage(c.value);
    if (c.bytes != nullptr) {
      EXPECT_EQ(bytes.toHex(), hex(c.bytes).toHex()) << c.value.toDebugString().toStdString();
    }
  }
  // Sizes from 254 up take a marker byte and 16 bits.
  EXPECT_EQ(encodeMessage(HostValue(QByteArray(254, 'z'))).left(4).toHex(), QByteArray("08fefe00"));
  // 65536 needs 17 bits, so the marker is ff and the size takes four bytes, 00 00 01 00.
  EXPECT_EQ(encodeMessage(HostValue(QByteArray(65536, 'z'))).left(6).toHex(), QByteArray("08ff00000100"));
}

TEST(MessageCodec, ReadsTheLongFormsOfOtherEncoders) {
  // int64 for a small number, and a 16-bit size where one byte would do.
  auto decoded = decodeMessage(hex("040500000000000000"));
  // Equality with HostValue(5) shows that the width used in the message leaves no trace in the
  // value.
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value, HostValue(5));
  decoded = decodeMessage(hex("07fe02006869"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value, HostValue(u"hi"));
}

TEST(MessageCodec, RejectsMalformedMessages) {
  // Each message breaks one rule. "Text past the end" claims 5 bytes and has 3. The huge list
  // claims 4294967295 elements with one byte left, so reserving room for the claimed count before
  // checking it would exhaust memory. In "invalid UTF-8", c3 opens a two-byte sequence and 28
  // cannot continue it.
  struct Case {
    const char *name;
    QByteArray bytes;
  } cases[] = {
      {"empty", QByteArray()},
      {"unknown type", hex("63")},
      {"large integer as text", hex("050131")},
      {"typed list", hex("0900")},
      {"truncated int32", hex("030102")},
      {"truncated int64", hex("04010203040506")},
      {"truncated padding", hex("0c0106000000")},
      {"truncated double", hex("0c0106"
                               "0000000000"
                               "0000f83f")},
      {"text past the end", hex("0705616263")},
      {"truncated size", hex("07fe01")},
      {"huge list in a short message", hex("0cffffffffff00")},
      {"huge map in a short message", hex("0dffffffff7f0000")},
      {"invalid UTF-8", hex("0702c328")},
      {"overlong UTF-8", hex("0702c0af")},
      {"lone surrogate", hex("0703eda080")},
      {"number as map key", hex("0d01030100000001")},
      {"duplicate map key", hex("0d020701610107016102")},
      {"trailing bytes", hex("0000")},
      {"missing map value", hex("0d01070161")},
  };
  for (const Case &c : cases) {
    const auto decoded = decodeMessage(c.bytes);
    EXPECT_FALSE(decoded.ok()) << c.name;
    // A failure must give a usable offset and a null value, so that no half-built list or map
    // reaches the caller.
    EXPECT_GE(decoded.errorOffset, 0) << c.name;
    EXPECT_TRUE(decoded.value.isNull()) << c.name;
  }
}

TEST(MessageCodec, BoundsNesting) {
  EXPECT_TRUE(decodeMessage(encodeMessage(nested(64))).ok());
  // encodeMessage has no depth limit of its own here: it writes all 65 levels and the decoder
  // refuses them.
  const auto tooDeep = decodeMessage(encodeMessage(nested(65)));
  EXPECT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error, QStringLiteral("nested too deeply"));
  // A hostile message of a million list openers fails fast, without recursion
  // a million deep.
  QByteArray deep;
  // Each pair opens a list of one element, and the final null closes the innermost. The message is
  // well formed, so only a limit can refuse it.
  for (int i = 0; i < 1000000; ++i) deep.append("\x0c\x01", 2);
  deep.append('\0');
  EXPECT_FALSE(decodeMessage(deep).ok());
  EXPECT_FALSE(decodeMessage(encodeMessage(nested(10)), quillon::DecodeLimits{5}).ok());
}

TEST(MessageCodec, BoundsMessageSize) {
  const QByteArray big = encodeMessage(HostValue(QByteArray(1000, 'x')));
  // The size limit is inclusive. This message has 1004 bytes (type, three for the size, 1000 of
  // content), so 1004 passes and 1003 is refused.
  EXPECT_TRUE(decodeMessage(big, quillon::DecodeLimits{64, big.size()}).ok());
  const auto refused = decodeMessage(big, quillon::DecodeLimits{64, big.size() - 1});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error, QStringLiteral("message too large"));
}

TEST(MessageCodec, EveryTruncationIsAnError) {
  const QByteArray full = encodeMessage(everything());
  // The step is one byte up to 400, then 997, which crosses the 70000-byte value in about seventy
  // rounds instead of decoding every prefix.
  for (qsizetype n = 0; n < full.size(); n += (n < 400 ? 1 : 997)) {
    // A copy of exactly n bytes, so any read past the end is caught by ASan.
    const QByteArray part = full.left(n);
    EXPECT_FALSE(decodeMessage(part).ok()) << "prefix of " << n << " bytes";
  }
}

TEST(MessageCodec, CorruptedMessagesNeverCrash) {
  QByteArray base = encodeMessage(HostValue::map({
      {u"a", HostValue::list({1, 2.5, u"x", QByteArray("yz")})},
      {u"b", HostValue::map({{u"c", true}, {u"d", qint64(1) << 40}})},
  }));
  // The fixed seed makes each run try the same corruptions, so a failure can be repeated.
  QRandomGenerator rng(20260301);
  int decodedOk = 0;
  for (int round = 0; round < 20000; ++round) {
    QByteArray bytes = base;
    // bounded(4) gives 0 to 3, hence one to four writes. A write may hit the same place twice or
    // put back the same byte.
    const int flips = 1 + static_cast<int>(rng.bounded(4));
    for (int i = 0; i < flips; ++i)
      bytes[static_cast<qsizetype>(rng.bounded(static_cast<quint32>(bytes.size())))] =
          static_cast<char>(rng.bounded(256));
    const auto decoded = decodeMessage(bytes);
    if (!decoded.ok()) continue;
    ++decodedOk;
    // Whatever decodes is a value like any other.
    const auto again = decodeMessage(encodeMessage(decoded.value));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value, decoded.value);
  }
  // Without this, the re-encoding checks above could pass by not running at all.
  EXPECT_GT(decodedOk, 0);
}

TEST(HostValue, ReadersAreLenientWithFallbacks) {
  // Fractions are cut towards zero. 1e20 exceeds the int64 range and gives the fallback, but -2^63
  // is exactly the smallest int64 and must pass. Text is not parsed as a number.
  EXPECT_EQ(HostValue(3.9).toInt(), 3);
  EXPECT_EQ(HostValue(-3.9).toInt(), -3);
  EXPECT_EQ(HostValue(std::nan("")).toInt(-1), -1);
  EXPECT_EQ(HostValue(1e20).toInt(-1), -1);
  EXPECT_EQ(HostValue(-9223372036854775808.0).toInt(), std::numeric_limits<qint64>::min());
  EXPECT_EQ(HostValue(u"12").toInt(-1), -1);
  EXPECT_DOUBLE_EQ(HostValue(4).toDouble(), 4.0);
  EXPECT_EQ(HostValue(4).toString(QStringLiteral("none")), QStringLiteral("none"));
  EXPECT_FALSE(HostValue(u"true").toBool());
  EXPECT_TRUE(HostValue(1).value(u"x").isNull());

  const HostValue m = HostValue::map({{u"code", 42}, {u"name", u"1.2.3"}});
  EXPECT_EQ(m[u"code"].toInt(), 42);
  EXPECT_EQ(m[u"name"].toString(), QStringLiteral("1.2.3"));
  EXPECT_TRUE(m[u"missing"].isNull());
  EXPECT_TRUE(m.contains(u"code"));
  EXPECT_EQ(m.size(), 2);
  // An integer and a double of the same amount are different values, which the round-trip checks
  // rely on to notice a changed type.
  EXPECT_NE(HostValue(1), HostValue(1.0));
  EXPECT_EQ(m.toDebugString(), QStringLiteral("{\"code\":42,\"name\":\"1.2.3\"}"));
}
