/*
 * Builds a P-256 certificate authority in memory and signs server certificates with it. The
 * constructor makes a key, a self-signed certificate and its PEM text; issueServer later makes a
 * fresh key and a certificate naming the authority as issuer. Both go through newKey, newCert and
 * addExtension, and sign last because the signature covers everything set before it.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quillon::testkit {

namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test CA: key generation failed");
  return {key, EVP_PKEY_free};
}

// The context supplies both certificates: "hash" is computed from the key of cert and "keyid" is
// read from the issuer, so the key must be set before this is called. X509_add_ext stores a copy,
// which is why ext is freed here.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> newCert(const std::string &commonName, EVP_PKEY *key) {
  X509 *cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the number fits 16 bytes in DER; a first byte of 0xff becomes 0x7f and
  // needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                             -1, 0);
  return {cert, X509_free};
}

}  // namespace

TestCa::TestCa(const std::string &name) {
  ca_.key = newKey();
  ca_.cert = newCert(name, ca_.key.get());
  X509 *cert = ca_.cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The "keyid" extension in issueServer copies this identifier.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, ca_.key.get(), EVP_sha256()) == 0) throw std::runtime_error("test CA: signing failed");
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  pem_.assign(data, static_cast<size_t>(size));
  BIO_free(bio);
}

const TestCa &TestCa::shared() {
  static const TestCa ca;
  return ca;
}

KeyPair TestCa::issueServer(const std::string &extraDns) const {
  KeyPair pair;
  pair.key = newKey();
  pair.cert = newCert("localhost", pair.key.get());
  X509 *cert = pair.cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(ca_.cert.get()));
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!extraDns.empty()) san += ",DNS:" + extraDns;
  addExtension(cert, ca_.cert.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(cert, ca_.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, ca_.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert, ca_.cert.get(), NID_subject_alt_name, san.c_str());
  addExtension(cert, ca_.cert.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, ca_.key.get(), EVP_sha256()) == 0) throw std::runtime_error("test CA: signing failed");
  return pair;
}

}  // namespace quillon::testkit
