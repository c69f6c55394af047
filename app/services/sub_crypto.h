// The two ciphers that open a subscription.
//
//   auto plain = PanelSubCrypto::decryptV1(body, iv, key);   // "aes-cbc-v1": AES-256-CBC, PKCS#7
//   if (plain && PanelSubCrypto::sha16OfBytes(*plain) == reply.headers["x-content-sha"]) ...
//   auto text = SubCrypto::tryDecrypt(body, SubCrypto::tokenOf(url));   // the older URL-token scheme
//
// The older scheme keys AES-128-ECB with characters of the URL's own token:
// it only obfuscates and is kept for panels that still serve it. None of these
// functions throws; every malformed input or wrong key gives none.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

namespace quillon {

// Why an encrypted subscription stays locked.
enum class SubCryptoReason {
  needsLogin,      // no valid login for the key
  keyMalformed,    // the panel's key answer was invalid
  keyUnavailable,  // no key could be had
  decryptFailed,   // the key did not open the subscription
  encryptionLost,  // an answer that should have been encrypted was not, or its headers were unusable
};
// The value's name as written above ("decryptFailed").
QString subCryptoReasonName(SubCryptoReason reason);

class PanelSubCrypto {
 public:
  PanelSubCrypto() = delete;

  // The body (standard Base64, only trimmed) opened with the 32-character key
  // and the 16-character IV; the plaintext bytes, or none.
  static std::optional<QByteArray> decryptV1(QStringView body, QStringView iv, QStringView key);
  // Trimmed, strict Base64 of a whole number of 16-byte blocks.
  static bool hasCipherShape(QStringView text);
  // Base64 (white space anywhere allowed) of whole blocks that are not UTF-8.
  static bool looksEncrypted(QStringView text);
  // The first 16 lower-case hex digits of the SHA-256 of the bytes.
  static QString sha16OfBytes(const QByteArray &bytes);
  static bool isV1Iv(QStringView text);   // ^[A-Za-z0-9]{16}$
  static bool isV1Key(QStringView text);  // ^[A-Za-z0-9_-]{32}$

  // A fresh IV: 16 characters drawn uniformly from A-Z, a-z, 0-9 by the
  // system's secure random source.
  static QString newIv();

  // Every white space removed, then strict Base64; none when that fails.
  static std::optional<QByteArray> _base64Bytes(QStringView text);
  static std::optional<QByteArray> _unpadPkcs7(const QByteArray &bytes);
  // ^[A-Za-z0-9+/]+={0,2}$ over the whole text, and a length that is a multiple of 4.
  static bool _isStrictB64(QStringView text);
};

class SubCrypto {
 public:
  SubCrypto() = delete;

  // The body opened with the key of the token; strict UTF-8 text or none.
  static std::optional<QString> tryDecrypt(QStringView body, QStringView token);
  // The token's first 8 and last 8 characters, when they are 16 UTF-8 bytes.
  static std::optional<QByteArray> keyOf(QStringView token);
  // The "token" query parameter, else a long last path segment; "" for none.
  static QString tokenOf(QStringView url);

  static std::optional<QByteArray> _fromBase64(QStringView text) { return PanelSubCrypto::_base64Bytes(text); }
};

}  // namespace quillon
