/*
 * Wraps OpenSSL's digest, HMAC, AES, Base64 and random calls as functions that take string views
 * and return strings of raw bytes or text. Both AES functions go through one helper that checks
 * the key and IV sizes, and the random-text functions draw through randomFrom and randomBytes.
 * Failed digests, encryption and random draws throw, while text that is not Base64 gives nullopt.
 * No state is kept between calls.
 */
#include "panel_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace quillon::panel::crypto {

namespace {

const unsigned char *bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The expected key and IV lengths come from the cipher, so ECB, whose IV length is 0, must be
// given an empty IV.
std::string encrypt(const EVP_CIPHER *cipher, std::string_view key, std::string_view iv, std::string_view plain) {
  if (key.size() != static_cast<size_t>(EVP_CIPHER_key_length(cipher)) ||
      iv.size() != static_cast<size_t>(EVP_CIPHER_iv_length(cipher)))
    throw std::invalid_argument("panel crypto: key or IV of the wrong size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // PKCS#7 adds 1 to 16 bytes, a whole block when the input already fills its blocks: 16 bytes in
  // give 32 out. The final resize drops the unused rest.
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), iv.empty() ? nullptr : bytes(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &tail) != 1)
    throw std::runtime_error("panel crypto: encryption failed");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("panel crypto: digest failed");
  return {reinterpret_cast<const char *>(md), len};
}

std::string toHex(std::string_view data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // the table.
  for (const unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len) == nullptr)
    throw std::runtime_error("panel crypto: HMAC failed");
  return toHex({reinterpret_cast<const char *>(md), len});
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64UrlNoPad(std::string_view data) {
  std::string s = base64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char &c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the branch below refuses any other
      // character after it.
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so QQ== comes back as 3 bytes and loses 2 here.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  return encrypt(EVP_aes_256_cbc(), key, iv, plain);
}

std::string aes128EcbEncrypt(std::string_view key, std::string_view plain) {
  return encrypt(EVP_aes_128_ecb(), key, {}, plain);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("panel crypto: no random bytes");
  return out;
}

std::string randomFrom(std::string_view alphabet, size_t n) {
  std::string out;
  out.reserve(n);
  // Bytes from limit up are thrown away so that each character is equally likely: 62 characters
  // give 256 - 8 = 248, four full rounds. The alphabet must hold 1 to 256 characters.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  while (out.size() < n) {
    for (const unsigned char c : randomBytes(n)) {
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string randomAlnum(size_t n) {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n);
}

std::string randomHex(size_t n) { return randomFrom("0123456789abcdef", n); }

}  // namespace quillon::panel::crypto
