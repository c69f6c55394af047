/*
 * Seals text with AES-256-GCM into a printable form and opens it again, under a key that lives in
 * the keychain and is cached in one process-wide state. Sealing and opening both ask for the key
 * through a shared lookup; only sealing goes on to create one, when the lookup says it is absent.
 * The cipher functions are synchronous and get the key as an argument, so long texts can run on a
 * worker without touching the shared state. The cache is filled only from a well-formed stored key
 * or after a confirmed write.
 */
#include "services/secure_box.h"

#include "core/async.h"
#include "core/worker.h"
#include "services/secret_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>

namespace quillon {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

enum class KeyState { Present, Absent, Failed };
struct KeyLookup {
  KeyState state = KeyState::Failed;
  QByteArray key;
};

KeyLookup lookupResult(KeyState state, QByteArray key = {}) {
  KeyLookup out;
  out.state = state;
  out.key = std::move(key);
  return out;
}

struct BoxState {
  std::optional<QByteArray> key;
  // A created key whose storing was not confirmed: a retry stores the same
  // key again, so a late first write can never leave a different key behind.
  std::optional<QByteArray> candidate;
  SingleFlight<KeyLookup> lookup;
  SingleFlight<QByteArray> creation;
};

BoxState &box() {
  static BoxState s;
  return s;
}

QByteArray randomBytes(int n) {
  QByteArray out(n, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n) != 1)
    throw SecureBoxUnavailable("no secure random source");
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QCoro::Task<KeyLookup> readKey() {
  if (box().key) co_return lookupResult(KeyState::Present, *box().key);
  const SecretStore::ReadResult r = co_await SecretStore::readItem(SecureBox::kKeyItem.toString());
  if (r.outcome == SecretStore::Outcome::Absent) co_return lookupResult(KeyState::Absent);
  if (r.outcome == SecretStore::Outcome::Failed) co_return lookupResult(KeyState::Failed);
  // Decoding is strict, so a stray character fails the whole text instead of being skipped, and
  // damaged text does not turn into a different key. A valid item is 44 Base64 characters for 32
  // bytes.
  const auto decoded = QByteArray::fromBase64Encoding(r.value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // Something else under our name: never replace it.
  if (!decoded || decoded.decoded.size() != kKeyBytes) co_return lookupResult(KeyState::Failed);
  box().key = decoded.decoded;
  co_return lookupResult(KeyState::Present, decoded.decoded);
}

// QCoro's co_return moves from a non-const lvalue: return copies of the key.
QCoro::Task<QByteArray> createKey() {
  // Another caller may have finished creating the key between this caller's lookup and its turn
  // here. A second key would make texts sealed under the first unreadable.
  if (box().key) co_return QByteArray(*box().key);
  if (!box().candidate) box().candidate = randomBytes(kKeyBytes);
  // A local copy, because the shared candidate can be cleared while the write below is awaited.
  const QByteArray candidate = *box().candidate;
  const QString text = QString::fromLatin1(candidate.toBase64());
  const std::optional<bool> stored =
      co_await withTimeout(SecretStore::writeItem(SecureBox::kKeyItem.toString(), text), SecureBox::kKeyWriteLimit);
  // An empty optional is a timeout and false is a refusal. Throwing before the key is set keeps
  // any text from being sealed under a key that may not survive a restart.
  if (!stored || !*stored) throw SecureBoxUnavailable("the keychain did not store the sealing key");
  // The shared state may have moved on during the wait: a key that is already set wins, and the
  // candidate is cleared only if it is still the one written here.
  if (!box().key) box().key = candidate;
  if (box().candidate == candidate) box().candidate.reset();
  co_return QByteArray(*box().key);
}

QCoro::Task<KeyLookup> lookupKey() {
  if (box().key) co_return lookupResult(KeyState::Present, *box().key);
  co_return co_await box().lookup.run([] { return readKey(); });
}

}  // namespace

bool SecureBox::isSealed(QStringView stored) { return stored.startsWith(kPrefix); }

// Lays out nonce, ciphertext and tag in one buffer and puts its Base64 after the prefix. GCM adds
// no padding, so a 5-byte value gives 12 + 5 + 16 = 33 bytes, which are 44 Base64 characters, or
// 49 with the prefix.
QString SecureBox::sealWithKey(const QString &value, const QByteArray &key) {
  if (key.size() != kKeyBytes) throw SecureBoxUnavailable("bad sealing key");
  // GCM needs a new nonce for each text under the same key; a repeat would break both its secrecy
  // and its protection against changes.
  const QByteArray nonce = randomBytes(kNonceBytes);
  const QByteArray plain = value.toUtf8();
  // The prefix is authenticated but not encrypted. openWithKey must feed in the same bytes, or the
  // tag does not match.
  const QByteArray aad = kPrefix.toLatin1();
  QByteArray out(kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  std::memcpy(o, nonce.constData(), kNonceBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  // The order matters: cipher, nonce length, key and nonce, then the additional data, marked as
  // such by a null output. A null context or a failed step skips all the later ones.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               o) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                              static_cast<int>(aad.size())) == 1;
  ok = ok &&
       EVP_EncryptUpdate(ctx.get(), o + kNonceBytes, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
                         static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + kNonceBytes + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + kNonceBytes + total) == 1;
  if (!ok || total != plain.size()) throw SecureBoxUnavailable("sealing failed");
  return kPrefix.toString() + QString::fromLatin1(out.toBase64());
}

std::optional<QString> SecureBox::openWithKey(QStringView stored, const QByteArray &key) {
  // A key of the wrong size gives none here, whereas sealing throws for it.
  if (!isSealed(stored) || key.size() != kKeyBytes) return std::nullopt;
  const auto decoded =
      QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray &raw = decoded.decoded;
  // An empty value still has a nonce and a tag, 28 bytes together. With less, cipherLen would be
  // negative.
  if (raw.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const qsizetype cipherLen = raw.size() - kNonceBytes - kTagBytes;
  const auto *r = reinterpret_cast<const unsigned char *>(raw.constData());
  const QByteArray aad = kPrefix.toLatin1();
  QByteArray plain(cipherLen, Qt::Uninitialized);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // Copied out because the ctrl call below takes a non-const pointer.
  QByteArray tag(reinterpret_cast<const char *>(r + kNonceBytes + cipherLen), kTagBytes);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               r) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                              static_cast<int>(aad.size())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len, r + kNonceBytes,
                               static_cast<int>(cipherLen)) == 1;
  // The tag must be set before the final step, which compares it. Until that succeeds the bytes in
  // plain are unverified, and on failure they are dropped.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  int finalLen = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + len, &finalLen) == 1;
  if (!ok) return std::nullopt;
  return QString::fromUtf8(plain);
}

namespace {

// Longer values (a long node list) are sealed and opened on the background
// worker: megabytes take a frame or more.
constexpr qsizetype kOnLoopChars = 256 * 1024;

QCoro::Task<QString> sealed(QString value, QByteArray key) {
  // Measured first, since the next statement moves value away. The lambda holds its own value and
  // key because the work may run after this function has returned.
  const bool here = value.size() <= kOnLoopChars;
  return offLoopUnless(here, [value = std::move(value), key] { return SecureBox::sealWithKey(value, key); });
}

}  // namespace

QCoro::Task<QString> SecureBox::seal(QString value) {
  const KeyLookup found = co_await lookupKey();
  if (found.state == KeyState::Failed) throw SecureBoxUnavailable("the keychain could not be read");
  if (found.state == KeyState::Present) co_return co_await sealed(std::move(value), found.key);
  const QByteArray created = co_await box().creation.run([] { return createKey(); });
  co_return co_await sealed(std::move(value), created);
}

QCoro::Task<QString> SecureBox::open(QString stored) {
  if (!isSealed(stored)) co_return stored;
  const KeyLookup found = co_await lookupKey();
  if (found.state == KeyState::Failed) throw SecureBoxUnavailable("the keychain could not be read");
  if (found.state == KeyState::Absent) co_return QString();
  const QByteArray key = found.key;
  QCoro::Task<std::optional<QString>> opening =
      offLoopUnless(stored.size() <= kOnLoopChars, [stored, key] { return openWithKey(stored, key); });
  const std::optional<QString> opened = co_await opening;
  co_return opened.value_or(QString());
}

// The keychain item stays as it is, so the next use reads it afresh.
void SecureBox::resetForTesting() {
  BoxState &s = box();
  s.key.reset();
  s.candidate.reset();
  s.lookup = SingleFlight<KeyLookup>();
  s.creation = SingleFlight<QByteArray>();
}

}  // namespace quillon
