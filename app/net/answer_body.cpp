#include "net/answer_body.h"

#include <QStringDecoder>

#include <zlib.h>

namespace quillon {

namespace {

// Longer bodies are read off the event loop: a few milliseconds of UTF-8.
constexpr qsizetype kHeavyBytes = 256 * 1024;

enum class Packing { none, gzip, deflate };

Packing packingOf(const QByteArray &encoding) {
  const QByteArray e = encoding.trimmed().toLower();
  if (e == "gzip" || e == "x-gzip") return Packing::gzip;
  if (e == "deflate") return Packing::deflate;
  return Packing::none;
}

// Unpacks into `out`, at most `cap` bytes; the failure otherwise (`tooLarge`
// set when it is the cap).
std::optional<QString> unpack(const QByteArray &in, Packing packing, qsizetype cap, QByteArray &out, bool &tooLarge) {
  // gzip: zlib's gzip header; deflate: the zlib wrapper, or (as some servers
  // send it) the raw stream.
  const bool rawDeflate = packing == Packing::deflate && (in.size() < 2 || (uchar(in[0]) & 0x0F) != 8 ||
                                                          ((uchar(in[0]) << 8) | uchar(in[1])) % 31 != 0);
  const int bits = packing == Packing::gzip ? 15 + 16 : rawDeflate ? -15 : 15;
  z_stream z{};
  if (inflateInit2(&z, bits) != Z_OK) return QStringLiteral("解压初始化失败");
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char chunk[64 * 1024];
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef *>(chunk);
    z.avail_out = sizeof chunk;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    const qsizetype produced = qsizetype(sizeof chunk) - qsizetype(z.avail_out);
    if (out.size() + produced > cap) {
      inflateEnd(&z);
      out.clear();
      tooLarge = true;
      return QStringLiteral("解压后超过 %1 MB 上限(疑似压缩炸弹)").arg(cap / (1024 * 1024));
    }
    out.append(chunk, produced);
    if (r == Z_OK && produced == 0 && z.avail_in == 0) break;  // the stream ended early
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) {
    out.clear();
    return QStringLiteral("压缩的回应解不开或不完整");
  }
  return std::nullopt;
}

}  // namespace

AnswerBody readAnswerBody(const QByteArray &bytes, const QByteArray &encoding, qsizetype cap) {
  AnswerBody body;
  if (bytes.size() > cap) {
    body.tooLarge = true;
    body.failure = answerPastCapText(cap);
    return body;
  }
  const Packing packing = packingOf(encoding);
  QByteArray unpacked;
  if (packing != Packing::none && !bytes.isEmpty()) {
    body.failure = unpack(bytes, packing, cap, unpacked, body.tooLarge);
    if (body.failure) return body;
  }
  // Stateless: a sequence cut at the end is malformed too, not held back.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  body.text = utf8(packing == Packing::none || bytes.isEmpty() ? bytes : unpacked);
  body.malformed = utf8.hasError();
  return body;
}

QString answerPastCapText(qsizetype cap) { return QStringLiteral("回应超过 %1 MB 上限").arg(cap / (1024 * 1024)); }

bool answerBodyIsHeavy(qsizetype size, const QByteArray &encoding) {
  return size > kHeavyBytes || (size > 0 && packingOf(encoding) != Packing::none);
}

}  // namespace quillon
