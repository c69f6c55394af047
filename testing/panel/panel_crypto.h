// The panel stand-in's own cryptography, on OpenSSL: what the service does to
// subscriptions, keys and proof-of-work challenges. Shares nothing with the app.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::panel::crypto {

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256Hex(std::string_view data);   // 64 lower-case hex digits
std::string hmacSha256Hex(std::string_view key, std::string_view data);
std::string toHex(std::string_view bytes);

std::string base64(std::string_view data);            // standard alphabet, padded
std::string base64UrlNoPad(std::string_view data);    // "-" and "_", no "="
std::optional<std::string> unbase64(std::string_view text);  // standard, padded, nothing else

// PKCS#7 padded. The key and IV are taken as bytes: 32 and 16 for CBC, 16 for ECB.
std::string aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
std::string aes128EcbEncrypt(std::string_view key, std::string_view plain);

std::string randomBytes(size_t n);
std::string randomFrom(std::string_view alphabet, size_t n);  // uniform, no modulo bias
std::string randomAlnum(size_t n);                             // A-Z a-z 0-9
std::string randomHex(size_t n);                               // lower case

}  // namespace quillon::panel::crypto
