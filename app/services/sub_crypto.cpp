/*
 * Opens subscription bodies encrypted in either of two ways: AES-256-CBC with a key and IV passed
 * in, or AES-128-ECB with a key cut from the URL's token. Both go through strict Base64, then
 * aesBlocks, then PKCS#7 removal, and the second also requires the result to be UTF-8. The other
 * functions check the shape of keys, IVs and bodies, hash bytes and draw new IVs. Neither cipher
 * authenticates its data, so a wrong key usually shows as bad padding but can pass by chance.
 */
#include "services/sub_crypto.h"

#include "link_uri.h"
#include "model_text.h"
#include "subscription.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace quillon {

namespace {

bool isAlnum(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); }

bool isB64Char(char16_t c) { return isAlnum(c) || c == u'+' || c == u'/'; }

// Every whole 16-byte block through the cipher, no padding handling.
std::optional<QByteArray> aesBlocks(const EVP_CIPHER *cipher, const QByteArray &key, const QByteArray *iv,
                                    const QByteArray &data) {
  // PKCS#7 data fills at least one block, so empty input is refused along with a partial block.
  if (data.isEmpty() || data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
  const auto *v = iv ? reinterpret_cast<const unsigned char *>(iv->constData()) : nullptr;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1) return std::nullopt;
  // Otherwise OpenSSL would strip the padding itself and _unpadPkcs7 would look for it a second
  // time.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // EVP_DecryptUpdate may need room for one block more than its input.
  QByteArray out(data.size() + 16, Qt::Uninitialized);
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                        reinterpret_cast<const unsigned char *>(data.constData()), int(data.size())) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &tail) != 1)
    return std::nullopt;
  out.truncate(n + tail);
  return out;
}

}  // namespace

QString subCryptoReasonName(SubCryptoReason reason) {
  switch (reason) {
    case SubCryptoReason::needsLogin: return QStringLiteral("needsLogin");
    case SubCryptoReason::keyMalformed: return QStringLiteral("keyMalformed");
    case SubCryptoReason::keyUnavailable: return QStringLiteral("keyUnavailable");
    case SubCryptoReason::decryptFailed: return QStringLiteral("decryptFailed");
    case SubCryptoReason::encryptionLost: return QStringLiteral("encryptionLost");
  }
  return QStringLiteral("?");
}

bool PanelSubCrypto::_isStrictB64(QStringView s) {
  if (s.isEmpty() || s.size() % 4 != 0) return false;
  // At most two "=" come off the end: "AAA=" and "AA==" pass, while "A===" leaves "A=" for the
  // loop below, which rejects it.
  qsizetype end = s.size();
  int pad = 0;
  while (end > 0 && s[end - 1] == u'=' && pad < 2) --end, ++pad;
  if (end == 0) return false;
  for (qsizetype i = 0; i < end; ++i)
    if (!isB64Char(s[i].unicode())) return false;
  return true;
}

std::optional<QByteArray> PanelSubCrypto::_base64Bytes(QStringView text) {
  const QString compact = text::withoutSpace(text);
  if (!_isStrictB64(compact)) return std::nullopt;
  return text::base64Decode(compact);
}

// The last byte gives the padding length, and that many bytes must all hold the same value. A
// 5-byte text ends in eleven bytes of 11, and 16 - 11 = 5 remain. A text that fills its blocks is
// followed by a whole block of 16s, so one block can unpad to an empty result.
std::optional<QByteArray> PanelSubCrypto::_unpadPkcs7(const QByteArray &bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  const int p = static_cast<unsigned char>(bytes.back());
  if (p < 1 || p > 16 || bytes.size() < p) return std::nullopt;
  for (qsizetype i = bytes.size() - p; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != p) return std::nullopt;
  return bytes.left(bytes.size() - p);
}

bool PanelSubCrypto::isV1Iv(QStringView s) {
  if (s.size() != 16) return false;
  for (QChar c : s)
    if (!isAlnum(c.unicode())) return false;
  return true;
}

bool PanelSubCrypto::isV1Key(QStringView s) {
  if (s.size() != 32) return false;
  for (QChar c : s)
    if (!isAlnum(c.unicode()) && c != u'_' && c != u'-') return false;
  return true;
}

std::optional<QByteArray> PanelSubCrypto::decryptV1(QStringView body, QStringView iv, QStringView key) {
  if (!isV1Key(key) || !isV1Iv(iv)) return std::nullopt;
  // Only the ends are trimmed. White space inside the body fails the strict check here, whereas
  // tryDecrypt removes it.
  const QString trimmed = text::trimmed(body);
  if (!_isStrictB64(trimmed)) return std::nullopt;
  const auto data = text::base64Decode(trimmed);
  if (!data) return std::nullopt;
  // The checks above admit ASCII only, so these are exactly 32 and 16 bytes. OpenSSL reads that
  // many through bare pointers and is given no length.
  const QByteArray k = key.toUtf8();
  const QByteArray v = iv.toUtf8();
  const auto plain = aesBlocks(EVP_aes_256_cbc(), k, &v, *data);
  if (!plain) return std::nullopt;
  return _unpadPkcs7(*plain);
}

bool PanelSubCrypto::hasCipherShape(QStringView text) {
  const QString trimmed = text::trimmed(text);
  if (!_isStrictB64(trimmed)) return false;
  const auto data = text::base64Decode(trimmed);
  return data && !data->isEmpty() && data->size() % 16 == 0;
}

bool PanelSubCrypto::looksEncrypted(QStringView text) {
  const auto data = _base64Bytes(text);
  // Plain text in Base64 can also decode to a multiple of 16 bytes. Ciphertext is very unlikely to
  // be valid UTF-8, which tells the two apart.
  return data && !data->isEmpty() && data->size() % 16 == 0 && !text::isUtf8(*data);
}

QString PanelSubCrypto::sha16OfBytes(const QByteArray &bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()), digest);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 8).toHex());
}

QString PanelSubCrypto::newIv() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString iv;
  iv.reserve(16);
  // Only 8 of the 256 byte values are skipped, so one pool of 64 nearly always yields 16
  // characters; the outer loop draws again when it does not.
  unsigned char pool[64];
  while (iv.size() < 16) {
    if (RAND_bytes(pool, sizeof pool) != 1) throw std::runtime_error("secure random source failed");
    for (unsigned char b : pool) {
      // 248 = 4 * 62: the bytes above it would favour the first letters.
      if (b >= 248) continue;
      // The highest byte let through, 247, gives 247 % 62 = 61, the last character.
      iv.append(QLatin1Char(kAlphabet[b % 62]));
      if (iv.size() == 16) break;
    }
  }
  return iv;
}

std::optional<QByteArray> SubCrypto::keyOf(QStringView token) {
  const QString t = text::trimmed(token);
  if (t.size() < 16) return std::nullopt;
  // A 16-character token is used whole; in a 20-character one the middle four characters play no
  // part.
  const QByteArray key = (t.left(8) + t.right(8)).toUtf8();
  // A non-ASCII character takes several bytes, so 16 characters can exceed the 16 bytes AES-128
  // needs.
  if (key.size() != 16) return std::nullopt;
  return key;
}

std::optional<QString> SubCrypto::tryDecrypt(QStringView body, QStringView token) {
  const auto key = keyOf(token);
  if (!key) return std::nullopt;
  const auto data = _fromBase64(body);
  if (!data) return std::nullopt;
  const auto plain = aesBlocks(EVP_aes_128_ecb(), *key, nullptr, *data);
  if (!plain) return std::nullopt;
  const auto unpadded = PanelSubCrypto::_unpadPkcs7(*plain);
  if (!unpadded) return std::nullopt;
  return text::utf8Decode(*unpadded);
}

QString SubCrypto::tokenOf(QStringView url) {
  const auto u = LinkUri::parse(text::trimmed(url));
  if (!u) return {};
  if (u->hasQuery) {
    const auto params = QueryParams::parse(u->query);
    if (!params) return {};
    if (params->has(u"token")) {
      const QString token = text::trimmed(params->last(u"token"));
      // A blank parameter does not end the search; the path is tried next.
      if (!token.isEmpty()) return token;
    }
  }
  QStringList segments;
  // Splitting comes before decoding, so an escaped slash stays inside its segment. One bad escape
  // in the path gives "" for the whole URL.
  for (QStringView raw : QStringView(u->path).split(u'/')) {
    const auto decoded = text::percentDecode(raw, false, text::PercentMode::strict);
    if (!decoded) return {};
    if (!text::trimmed(*decoded).isEmpty()) segments.append(*decoded);
  }
  // A lone segment is not taken for a token: "/s/abcdefghijklmnop" gives its last part,
  // "/abcdefghijklmnop" gives "". Blank segments, as after a trailing slash, do not count.
  if (segments.size() < 2) return {};
  const QString last = text::trimmed(segments.back());
  // keyOf could not build a key from fewer than 16 characters.
  if (last.size() < 16) return {};
  for (QChar c : last)
    if (!isAlnum(c.unicode()) && c != u'_' && c != u'-' && c != u'=' && c != u'.') return {};
  return last;
}

}  // namespace quillon
