// The standard message encoding of the host boundary.
//
// One type byte, then the payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64 (padded to a multiple
//   of 8 from the start of the message), 7 UTF-8 text, 8 bytes, 12 list, 13 map.
// Texts, bytes, lists and maps carry a size first: one byte below 254, else 254
// and a 16-bit size, or 255 and a 32-bit size. Map keys must be texts.
//
// Decoding takes bytes from another binary: every size is checked against what
// is left, nesting is bounded, and anything malformed is an error value.
#pragma once

#include "core/host_value.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace quillon {

struct DecodeLimits {
  int maxDepth = 64;                 // lists and maps inside one another
  qsizetype maxBytes = 256 << 20;    // whole message; far above any real call
};

struct DecodeResult {
  HostValue value;
  QString error;             // empty when decoding succeeded
  qsizetype errorOffset = -1;  // byte where decoding failed
  bool ok() const { return error.isEmpty(); }
};

// Encodes a value. Integers that fit 32 bits use the short form.
QByteArray encodeMessage(const HostValue &value);

// Decodes exactly one value that must fill the whole buffer.
DecodeResult decodeMessage(QByteArrayView bytes, const DecodeLimits &limits = {});

}  // namespace quillon
