// A subscription of 10,000 links opened and parsed, and the proof-of-work
// search's hash rate (compare with `openssl speed -bytes 16 sha256`).
#include "services/auth.h"
#include "services/sub_crypto.h"
#include "subscription.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <openssl/evp.h>

#include <memory>

namespace {

using namespace quillon;

const QString kKey = QStringLiteral("Abcdefghijklmnopqrstuvwxyz012_-9");
const QString kIv = QStringLiteral("IvIvIvIv12345678");

QByteArray links(int n) {
  QByteArray out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        out += "trojan://pw-" + QByteArray::number(i) + "@10.0.0.1:443?sni=a.example#HK%20" + QByteArray::number(i);
        break;
      case 1:
        out += "ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.2:" + QByteArray::number(1000 + i % 5000) + "#JP%20" +
               QByteArray::number(i);
        break;
      case 2:
        out += "vless://11111111-1111-1111-1111-111111111111@10.0.0.3:443?security=tls&type=ws#SG%20" +
               QByteArray::number(i);
        break;
      default: out += "anytls://pw@10.0.0.4:443#US%20" + QByteArray::number(i); break;
    }
    out += '\n';
  }
  return out;
}

QString encrypt(const QByteArray &plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const QByteArray k = kKey.toUtf8(), v = kIv.toUtf8();
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(k.constData()),
                     reinterpret_cast<const unsigned char *>(v.constData()));
  QByteArray out(plain.size() + 32, Qt::Uninitialized);
  int n = 0, t = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n,
                    reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &t);
  out.truncate(n + t);
  return QString::fromLatin1(out.toBase64());
}

void BM_DecryptAndParse10k(benchmark::State &state) {
  const QByteArray plain = links(10000);
  const QString body = encrypt(plain);
  const QString sha = PanelSubCrypto::sha16OfBytes(plain);
  for (auto _ : state) {
    const auto opened = PanelSubCrypto::decryptV1(body, kIv, kKey);
    if (!opened || PanelSubCrypto::sha16OfBytes(*opened) != sha) state.SkipWithError("did not open");
    const QList<ProxyNode> nodes = Subscription::parse(QString::fromUtf8(*opened));
    if (nodes.size() != 10000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["per_link_us"] = benchmark::Counter(
      10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_DecryptAndParse10k)->Unit(benchmark::kMillisecond);

// Candidates per second over a range that holds no solution.
void BM_PowSearch(benchmark::State &state) {
  PowChallenge c;
  c.algorithm = QStringLiteral("SHA-256");
  c.challenge = QString(64, u'f');
  c.salt = QStringLiteral("0123456789abcdef0123456789abcdef?expires=1800000000");
  c.signature = QString(64, u'0');
  c.maxnumber = 200000;
  for (auto _ : state) benchmark::DoNotOptimize(solvePow(c));
  state.counters["hashes_per_s"] =
      benchmark::Counter(double(c.maxnumber + 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PowSearch)->Unit(benchmark::kMillisecond);

}  // namespace
