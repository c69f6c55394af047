// A plain HTTP client and OpenSSL helpers for the panel stand-in's
// conformance tests: they talk to the panel as any client would and open
// its ciphers with their own code, not the panel's or the app's.
#pragma once

#include "panel.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::panel::test {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the panel tests an HTTP client, a few crypto helpers and a ready-made panel. A request
// goes through Client::send, which folds transport failures and HTTP answers alike into this
// struct, so tests can check either without exceptions. The proof-of-work helpers pass a challenge
// from JSON to a number to a header value. PanelTest's constructor sets up bases, account, plan
// and token in that order, and later requests depend on that state.
struct Answer {
  bool answered = false;  // an HTTP answer came
  httplib::Error error = httplib::Error::Success;
  int status = 0;
  std::string body;
  httplib::Headers headers;

  // A missing header and an empty one both give an empty string; use hasHeader to tell them apart.
  // Names match in any case, as httplib::Headers compares them so.
  std::string header(const std::string &name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string &name) const { return headers.find(name) != headers.end(); }
  // With exceptions off, a body that is not JSON gives a discarded value, so an HTML page can be
  // passed through here.
  json js() const { return json::parse(body, nullptr, false); }
  // Null stands for a body that is not an object, a missing "data" and a "data" that is null;
  // check the status or js() where that matters.
  json data() const {
    const json j = js();
    return j.is_object() && j.contains("data") ? j["data"] : json();
  }
};

// Keeps the given order and repeated names, and percent-encodes both sides, so {"email", "a b@c"}
// becomes email=a%20b%40c.
inline std::string formEncode(const Headers &fields) {
  std::string out;
  for (const auto &[k, v] : fields) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

// One connection per request, no compression, the test CA trusted.
class Client {
 public:
  explicit Client(std::string base, std::chrono::milliseconds readTimeout = std::chrono::seconds(5))
      : base_(std::move(base)), timeout_(readTimeout) {}

  Answer send(const std::string &method, const std::string &path, const std::string &body = {},
              const std::string &contentType = {}, const Headers &headers = {}) const {
    httplib::Client c(base_);
    c.set_keep_alive(false);
    c.set_decompress(false);
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(timeout_);
    // Only https bases need the store. Verification stays on, so a certificate not issued by the
    // test CA fails the request.
    if (base_.rfind("https://", 0) == 0) {
      c.set_ca_cert_store(caStore());
      c.enable_server_certificate_verification(true);
    }
    httplib::Headers h;
    for (const auto &[k, v] : headers) h.emplace(k, v);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    req.body = body;
    if (!contentType.empty()) req.set_header("Content-Type", contentType);
    httplib::Result r = c.send(req);
    // Without a response the defaults stay: answered is false, status is 0 and only error tells
    // what happened.
    Answer a;
    a.error = r.error();
    if (r) {
      a.answered = true;
      a.status = r->status;
      a.body = r->body;
      a.headers = r->headers;
    }
    return a;
  }
  Answer get(const std::string &path, const Headers &headers = {}) const { return send("GET", path, {}, {}, headers); }
  Answer post(const std::string &path, const Headers &form, const Headers &headers = {}) const {
    return send("POST", path, formEncode(form), "application/x-www-form-urlencoded", headers);
  }

 private:
  // Builds a new store for each request because the httplib client frees the one it is given.
  // X509_STORE_add_cert takes its own reference, which is why ca is freed here as well.
  static X509_STORE *caStore() {
    const std::string pem = Panel::caPem();
    X509_STORE *store = X509_STORE_new();
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    BIO_free(bio);
    return store;  // the client owns it
  }

  std::string base_;
  std::chrono::milliseconds timeout_;
};

// --- independent cryptography ---------------------------------------------------------------------------

inline std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string sha256Hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string(reinterpret_cast<char *>(md), n));
}

// Accepts the URL-safe alphabet and missing padding by converting to the standard form first.
// EVP_DecodeBlock counts padding as zero bytes, so these are cut off at the end: "TQ" becomes
// "TQ==", decodes to 3 bytes, loses 2 and leaves "M".
inline std::optional<std::string> unbase64(const std::string &text) {
  std::string s = text;
  for (char &c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string base64(const std::string &data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES decryption with PKCS#7 removed; nullopt on a bad key or padding.
inline std::optional<std::string> decrypt(const EVP_CIPHER *cipher, const std::string &key, const std::string &iv,
                                          const std::string &data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL may write up to one block beyond the input length while decrypting, hence the spare
  // room.
  std::string out(data.size() + 32, '\0');
  int n = 0, tail = 0;
  // OpenSSL takes the key length from the cipher, not from the string, so key must hold at least
  // that many bytes. An empty iv becomes null, for modes that use none.
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  const auto *v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char *>(iv.data());
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The client's side of the proof of work: find n with sha256(salt + n) == challenge.
inline std::optional<long long> solve(const json &challenge, long long limit = 5000000) {
  const std::string salt = challenge["salt"];
  std::string target = challenge["challenge"];
  for (char &c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (long long n = 0; n <= limit; ++n)
    if (sha256Hex(salt + std::to_string(n)) == target) return n;
  return std::nullopt;
}

// The X-QL-Pow value: Base64 of the compact JSON in the client's member order.
inline std::string powHeader(const json &challenge, long long number) {
  // ordered_json writes members in the order they are added, and the panel refuses any other
  // order, so keep these assignments as they are.
  nlohmann::ordered_json j;
  j["algorithm"] = challenge["algorithm"];
  std::string c = challenge["challenge"];
  for (char &ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  j["challenge"] = c;
  j["number"] = number;
  j["salt"] = challenge["salt"];
  j["signature"] = challenge["signature"];
  return base64(j.dump());
}

// A panel with one plain base "a", a TLS base "b" on localhost, a light
// proof of work and one account with a plan and links.
class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    a = panel.addBase("a");
    b = panel.addBase("b", Scheme::Https, "localhost");
    panel.edit([](State &s) {
      // Bounds the search: a solution within 20000 costs at most 20001 hashes.
      s.pow.maxnumber = 20000;
      Account &u = s.addAccount("user@quillon.test", "password1");
      u.planId = 1;
      // 100 GiB in bytes, 107374182400. The LL is needed because the shift would overflow a 32-bit
      // int.
      u.transferEnable = 100LL << 30;
      u.expiredAt = s.now() + 86400;
      u.links = {"trojan://p@127.0.0.1:1#A", "ss://YWVzLTEyOC1nY206cA@127.0.0.1:2#B"};
      Plan p;
      p.id = 1;
      p.name = "Basic";
      p.transferEnable = 100;
      p.prices = {{"month_price", 1000}, {"year_price", 10000}};
      s.plans.push_back(p);
      // Tests pay by sending the id as "method"; 2 is the one that takes from the balance.
      s.methods = {{1, "Web", "W", "url", "", ""}, {2, "Balance", "B", "paid", "", ""}};
    });
    // Must follow the edit, since the token belongs to the account created there.
    token = panel.token("user@quillon.test");
  }

  // Reads the prefix on each call, so paths follow a setPrefix made during a test.
  std::string api(const std::string &route) const { return panel.state().prefix + "/" + route; }
  Headers auth() const { return {{"Authorization", token}}; }
  // Returns a copy taken now; call it again after a request to see what changed.
  Account user() const {
    State s = panel.state();
    return *s.account("user@quillon.test");
  }
  // The account's balance in cents: what a balance payment takes from.
  void setBalance(json cents) {
    panel.edit([&](State &s) { s.account("user@quillon.test")->balance = cents; });
  }

  Panel panel;
  std::string a, b;
  std::string token;
};

}  // namespace quillon::panel::test
