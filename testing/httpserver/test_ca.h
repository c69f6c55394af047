// A certificate authority made at run time, and server certificates it signs
// for the loopback names (localhost, 127.0.0.1, ::1). Nothing touches disk.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quillon::testkit {

struct KeyPair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

class TestCa {
 public:
  explicit TestCa(const std::string &name = "Quillon Test CA");

  // The CA every test server of the process uses by default.
  static const TestCa &shared();

  // The CA certificate in PEM form: what a client must trust.
  const std::string &pem() const { return pem_; }
  // A server certificate for localhost, 127.0.0.1 and ::1 (and `extraDns`).
  KeyPair issueServer(const std::string &extraDns = {}) const;

 private:
  KeyPair ca_;
  std::string pem_;
};

}  // namespace quillon::testkit
