// The two subscription ciphers against vectors made with the openssl command
// line (vectors/README.md), and the strict decoders around them.
#include "services/sub_crypto.h"

#include <gtest/gtest.h>

#include <QFile>

namespace quillon {
namespace {

// 32 characters, an underscore and a hyphen among them, so the good cases also prove that both are
// accepted in a key. The v1 vectors open only with this key and the IV below, so changing either
// means making those files again.
const QString kKey = QStringLiteral("Abcdefghijklmnopqrstuvwxyz012_-9");
const QString kIv = QStringLiteral("IvIvIvIv12345678");
const QString kLegacyToken = QStringLiteral("TOKENabc1234567890xyzWXYZ");

// A missing file is only recorded as a failure here, since ASSERT cannot be used in a function
// that returns a value. The caller goes on with empty bytes.
QByteArray vector(const char *name) {
  QFile f(QStringLiteral(ACCOUNT_VECTORS "/") + QLatin1String(name));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return f.readAll();
}
QString text(const char *name) { return QString::fromUtf8(vector(name)); }

TEST(PanelSubCrypto, OpensTheOpensslVectorsAndMatchesTheDigest) {
  const auto plain = PanelSubCrypto::decryptV1(text("v1.b64"), kIv, kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, vector("v1.plain"));
  EXPECT_EQ(PanelSubCrypto::sha16OfBytes(*plain), text("v1.sha16").trimmed());
  // The ends may carry white space; a whole block of padding gives the 16 bytes.
  EXPECT_EQ(PanelSubCrypto::decryptV1(QString(u"\n " + text("v1b.b64") + u"\r\n"), kIv, kKey), vector("v1b.plain"));
}

// Each row spoils one input and keeps the others good, so a refusal points at one rule.
TEST(PanelSubCrypto, RefusesWhatIsNotExactlyRight) {
  const QString body = text("v1.b64");
  QString inner = body;
  inner.insert(8, u'\n');
  // Still 32 allowed characters, so the refusal has to come from what the decryption yields and
  // not from the key's form.
  QString wrongKey = kKey;
  wrongKey[0] = u'B';
  // The dot and the underscore replace the last character, which keeps the length right and leaves
  // only the character wrong. QUJDRA== is sound Base64, but of 4 bytes and not of a 16-byte block.
  // The url-safe row tests something only while v1.b64 contains a plus or a slash.
  const struct {
    const char *what;
    QString body, iv, key;
  } cases[] = {
      {"padding byte 0", text("pad0.b64"), kIv, kKey},
      {"padding byte 17", text("pad17.b64"), kIv, kKey},
      {"wrong key", body, kIv, wrongKey},
      {"key of 31", body, kIv, kKey.left(31)},
      {"key with a dot", body, kIv, kKey.left(31) + u'.'},
      {"iv with an underscore", body, kIv.left(15) + u'_', kKey},
      {"white space inside", inner, kIv, kKey},
      {"url-safe alphabet", QString(body).replace(u'+', u'-').replace(u'/', u'_'), kIv, kKey},
      {"three pad signs", body.left(body.size() - 4) + QStringLiteral("A==="), kIv, kKey},
      {"not a whole block", QStringLiteral("QUJDRA=="), kIv, kKey},
      {"empty", QString(), kIv, kKey},
  };
  for (const auto &c : cases) EXPECT_FALSE(PanelSubCrypto::decryptV1(c.body, c.iv, c.key)) << c.what;
}

TEST(PanelSubCrypto, PaddingAndShapes) {
  // The length is given because the one-argument constructor would stop at the zero byte, which is
  // the one under test.
  EXPECT_FALSE(PanelSubCrypto::_unpadPkcs7(QByteArray("abc\x00", 4)));
  // 0x11 is 17, one more than a block can hold; 0x10 below is 16, a whole block of padding, which
  // leaves an empty result and not a failure.
  EXPECT_FALSE(PanelSubCrypto::_unpadPkcs7(QByteArray(16, '\x11')));
  EXPECT_EQ(PanelSubCrypto::_unpadPkcs7(QByteArray(16, '\x10')), QByteArray());
  EXPECT_FALSE(PanelSubCrypto::_unpadPkcs7(QByteArray("ab\x03\x03", 4)));  // the third from last is not 3
  EXPECT_EQ(PanelSubCrypto::_unpadPkcs7(QByteArray("ab\x02\x02", 4)), QByteArray("ab"));

  // 32 readable bytes: Base64 of whole blocks, but text, so not "encrypted".
  const QString readable = QString::fromLatin1(QByteArray(32, 'a').toBase64());
  EXPECT_TRUE(PanelSubCrypto::hasCipherShape(readable));
  EXPECT_FALSE(PanelSubCrypto::looksEncrypted(readable));
  QString broken = text("v1.b64");
  broken.insert(20, QStringLiteral("\r\n"));
  EXPECT_TRUE(PanelSubCrypto::looksEncrypted(broken));  // lines allowed here
  EXPECT_FALSE(PanelSubCrypto::hasCipherShape(broken));  // but not here

  // Fifty draws, because a character outside the allowed set might turn up only now and then.
  for (int i = 0; i < 50; ++i) {
    const QString iv = PanelSubCrypto::newIv();
    EXPECT_TRUE(PanelSubCrypto::isV1Iv(iv)) << iv.toStdString();
  }
}

TEST(SubCrypto, OpensTheLegacyVectorBrokenOverLines) {
  QString body = text("legacy.b64");
  // Position 30 is inside a group of four Base64 characters, so the white space has to go before
  // the groups are read.
  body.insert(30, QStringLiteral("\n  "));
  EXPECT_EQ(SubCrypto::tryDecrypt(body, kLegacyToken), text("legacy.plain"));
  // Only the last of the 25 characters differs, so a key taken from the first 16 alone would
  // wrongly open the body.
  EXPECT_FALSE(SubCrypto::tryDecrypt(body, QStringLiteral("TOKENabc1234567890xyzWXYQ")));
}

TEST(SubCrypto, KeyAndTokenOfUrl) {
  // The ends are trimmed before counting, and 15 characters are too few. The two strings with an é
  // do have 16, so it is the letter that is refused, at either end.
  EXPECT_FALSE(SubCrypto::keyOf(u"123456789012345"));
  EXPECT_EQ(SubCrypto::keyOf(u" 1234567890123456 "), QByteArray("1234567890123456"));
  EXPECT_FALSE(SubCrypto::keyOf(u"é234567890123456"));
  EXPECT_FALSE(SubCrypto::keyOf(u"123456789012345é"));

  // A token parameter wins and may be short. A blank one, as %20 decodes to, gives way to the last
  // path segment, which needs another segment before it and at least 16 characters.
  const struct {
    const char *url, *token;
  } cases[] = {
      {"https://h.example/api/v1/client/subscribe?token=abc", "abc"},
      {"https://h.example/s/abcdefghijklmnop?token=%20", "abcdefghijklmnop"},
      {"https://h.example/abcdefghijklmnop", ""},             // a single segment
      {"https://h.example/s/abcdefghijklmno", ""},            // 15 characters
      {"https://h.example/s/abcdefgh!jklmnop", ""},           // a character outside the set
      {"https://h.example/s/abc.defgh_ijk-lm=", "abc.defgh_ijk-lm="},
      {"not a url", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SubCrypto::tokenOf(QString::fromUtf8(c.url)), QString::fromUtf8(c.token)) << c.url;
}

}  // namespace
}  // namespace quillon
