// Subscription text and encrypted bodies: the parse, both ciphers and the
// strict Base64 and padding checks never crash, hang or accept a bad shape.
#include "fuzz_input.h"
#include "services/sub_crypto.h"
#include "subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace quillon;
  const QString text = fuzzText(data, size);
  for (const ProxyNode &n : Subscription::parse(text)) {
    if (n.link != text::trimmed(n.link) || !Subscription::_hasScheme(n.link)) __builtin_trap();
  }
  static const QString key = QStringLiteral("Abcdefghijklmnopqrstuvwxyz012_-9");
  static const QString iv = QStringLiteral("IvIvIvIv12345678");
  if (const auto plain = PanelSubCrypto::decryptV1(text, iv, key)) {
    // Whatever opened had the shape of a ciphertext.
    if (!PanelSubCrypto::hasCipherShape(text)) __builtin_trap();
  }
  PanelSubCrypto::looksEncrypted(text);
  SubCrypto::tryDecrypt(text, QStringLiteral("TOKENabc1234567890xyzWXYZ"));
  SubCrypto::tokenOf(text);
  const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
  if (const auto unpadded = PanelSubCrypto::_unpadPkcs7(raw)) {
    const int p = static_cast<unsigned char>(raw.back());
    if (p < 1 || p > 16 || unpadded->size() != raw.size() - p) __builtin_trap();
  }
  return 0;
}
