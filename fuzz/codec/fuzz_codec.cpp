// Any byte string either decodes to a value that survives a round trip, or
// is refused with an error; never a crash, a hang or an over-read.
#include "core/message_codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  const quillon::DecodeResult first = quillon::decodeMessage(bytes);
  if (!first.ok()) return 0;
  // Our encoder may choose other size widths than the input, and NaN never
  // equals itself, so compare our own encodings of the two values.
  const QByteArray again = quillon::encodeMessage(first.value);
  const quillon::DecodeResult second = quillon::decodeMessage(again);
  if (!second.ok() || quillon::encodeMessage(second.value) != again) std::abort();
  return 0;
}
