/*
 * Turns a HostValue into a byte message and back. Both directions recurse over the value: a tag
 * byte names the type, then come the number, the sized bytes or the counted children. The encoder
 * appends to one growing buffer and the Reader moves one position through the input, and both
 * count padding from the start of the message, so a message must be encoded into an empty buffer
 * and decoded from its first byte. Encoding throws on an oversized part, while decoding reports an
 * error text and an offset.
 */
#include "core/message_codec.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quillon {

namespace {

// These numbers are the wire format shared with the other side, so they cannot be renumbered
// freely. The reader rejects a tag that is not listed.
enum Tag : quint8 {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kBytes = 8,
  kList = 12,
  kMap = 13,
};

// Writes the lowest byte first by shifting, so the result does not depend on the machine's byte
// order: quint16 300 (0x012c) gives 2c 01.
template <typename T>
void putLittle(QByteArray &out, T v) {
  unsigned char buf[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i)
    buf[i] = static_cast<unsigned char>((static_cast<quint64>(v) >> (8 * i)) & 0xff);
  out.append(reinterpret_cast<const char *>(buf), sizeof(T));
}

// Sizes below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit size that follows.
// So 253 is fd, 254 is fe fe 00, and 65536 is ff 00 00 01 00. A size past 32 bits throws, as it
// has no form here.
void putSize(QByteArray &out, qsizetype size) {
  if (size < 0 || static_cast<quint64>(size) > std::numeric_limits<quint32>::max())
    throw std::length_error("message part too large to encode");
  if (size < 254) {
    out.append(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.append(static_cast<char>(254));
    putLittle<quint16>(out, static_cast<quint16>(size));
  } else {
    out.append(static_cast<char>(255));
    putLittle<quint32>(out, static_cast<quint32>(size));
  }
}

void encodeInto(QByteArray &out, const HostValue &v) {
  switch (v.type()) {
    case HostValue::Type::Null: out.append(static_cast<char>(kNull)); return;
    case HostValue::Type::Bool: out.append(static_cast<char>(v.toBool() ? kTrue : kFalse)); return;
    case HostValue::Type::Int: {
      const qint64 i = v.toInt();
      // The narrow form is used whenever the value fits: 2147483647 takes four bytes after the
      // tag, 2147483648 takes eight.
      if (i >= std::numeric_limits<qint32>::min() && i <= std::numeric_limits<qint32>::max()) {
        out.append(static_cast<char>(kInt32));
        putLittle<quint32>(out, static_cast<quint32>(static_cast<qint32>(i)));
      } else {
        out.append(static_cast<char>(kInt64));
        putLittle<quint64>(out, static_cast<quint64>(i));
      }
      return;
    }
    case HostValue::Type::Double: {
      // The tag goes out before the padding, so the eight number bytes start at a multiple of 8. A
      // lone double has its tag at 0, zeros at 1 to 7 and its bits at 8 to 15.
      out.append(static_cast<char>(kFloat64));
      while (out.size() % 8 != 0) out.append('\0');
      const double d = v.toDouble();
      quint64 bits = 0;
      // Copying the bits keeps negative zero and NaN as they are.
      std::memcpy(&bits, &d, sizeof bits);
      putLittle<quint64>(out, bits);
      return;
    }
    case HostValue::Type::String: {
      // The size counts UTF-8 bytes, not QChars, so the text is converted first: one é gives size
      // 2.
      const QByteArray utf8 = v.toString().toUtf8();
      out.append(static_cast<char>(kString));
      putSize(out, utf8.size());
      out.append(utf8);
      return;
    }
    case HostValue::Type::Bytes: {
      const QByteArray bytes = v.toBytes();
      out.append(static_cast<char>(kBytes));
      putSize(out, bytes.size());
      out.append(bytes);
      return;
    }
    case HostValue::Type::List: {
      const HostValue::List list = v.toList();
      out.append(static_cast<char>(kList));
      putSize(out, list.size());
      for (const HostValue &item : list) encodeInto(out, item);
      return;
    }
    case HostValue::Type::Map: {
      const HostValue::Map map = v.toMap();
      out.append(static_cast<char>(kMap));
      putSize(out, map.size());
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Keys are written as ordinary string values, tag included, which is what the reader's key
        // check expects.
        encodeInto(out, HostValue(it.key()));
        encodeInto(out, it.value());
      }
      return;
    }
  }
}

// Decodes one message, once. It only borrows the input, which must outlive it; decoded text and
// bytes are copied out.
class Reader {
 public:
  Reader(QByteArrayView bytes, const DecodeLimits &limits) : bytes_(bytes), limits_(limits) {}

  DecodeResult run() {
    DecodeResult result;
    if (bytes_.size() > limits_.maxBytes) {
      result.error = QStringLiteral("message too large");
      result.errorOffset = 0;
      return result;
    }
    HostValue value;
    if (!readValue(value, 0)) {
      result.error = error_;
      result.errorOffset = errorAt_;
      return result;
    }
    // A complete value is not enough: leftover bytes fail the whole message, and result.value is
    // filled only after this check.
    if (pos_ != bytes_.size()) {
      result.error = QStringLiteral("trailing bytes after the value");
      result.errorOffset = pos_;
      return result;
    }
    result.value = std::move(value);
    return result;
  }

 private:
  // Records the current position as the error offset, so callers that want to blame an earlier
  // byte move pos_ back first. The false it returns is passed up through every level.
  bool fail(const char *message) {
    error_ = QString::fromUtf8(message);
    errorAt_ = pos_;
    return false;
  }

  qsizetype left() const { return bytes_.size() - pos_; }

  template <typename T>
  bool readLittle(T &out) {
    // Checked before pos_ moves, so a truncated number is reported at its first byte.
    if (left() < static_cast<qsizetype>(sizeof(T))) return fail("truncated number");
    quint64 v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<quint64>(static_cast<quint8>(bytes_[pos_ + static_cast<qsizetype>(i)])) << (8 * i);
    pos_ += sizeof(T);
    out = static_cast<T>(v);
    return true;
  }

  bool readSize(qsizetype &out) {
    if (left() < 1) return fail("truncated size");
    const quint8 first = static_cast<quint8>(bytes_[pos_++]);
    if (first < 254) {
      out = first;
    } else if (first == 254) {
      quint16 s = 0;
      if (!readLittle(s)) return false;
      out = s;
    } else {
      quint32 s = 0;
      if (!readLittle(s)) return false;
      out = static_cast<qsizetype>(s);
    }
    return true;
  }

  // Depth is 0 for the outermost value and grows by one per container. With maxDepth 1 a list of
  // numbers is accepted, but a list inside it is refused; this bounds the recursion.
  bool readValue(HostValue &out, int depth) {
    if (left() < 1) return fail("truncated value");
    const qsizetype tagAt = pos_;
    const quint8 tag = static_cast<quint8>(bytes_[pos_++]);
    switch (tag) {
      case kNull: out = HostValue(); return true;
      case kTrue: out = HostValue(true); return true;
      case kFalse: out = HostValue(false); return true;
      case kInt32: {
        quint32 v = 0;
        if (!readLittle(v)) return false;
        out = HostValue(static_cast<qint64>(static_cast<qint32>(v)));
        return true;
      }
      case kInt64: {
        quint64 v = 0;
        if (!readLittle(v)) return false;
        out = HostValue(static_cast<qint64>(v));
        return true;
      }
      case kFloat64: {
        // Mirrors the encoder's padding: at position 1 it skips 7 bytes, and at position 8 the
        // outer remainder turns 8 into 0. The skipped bytes are not examined.
        const qsizetype pad = (8 - pos_ % 8) % 8;
        if (left() < pad) return fail("truncated padding");
        pos_ += pad;
        quint64 bits = 0;
        if (!readLittle(bits)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        out = HostValue(d);
        return true;
      }
      case kString: {
        qsizetype size = 0;
        if (!readSize(size)) return false;
        if (size > left()) return fail("text longer than the message");
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoder converts when its result becomes a QString, so hasError is meaningful only
        // after this line. Stateless makes a sequence cut off at the end an error instead of
        // waiting for more input.
        QString text = decoder(bytes_.sliced(pos_, size));
        if (decoder.hasError()) return fail("text is not valid UTF-8");
        pos_ += size;
        out = HostValue(std::move(text));
        return true;
      }
      case kBytes: {
        qsizetype size = 0;
        if (!readSize(size)) return false;
        if (size > left()) return fail("bytes longer than the message");
        out = HostValue(bytes_.sliced(pos_, size).toByteArray());
        pos_ += size;
        return true;
      }
      case kList: {
        if (depth >= limits_.maxDepth) return fail("nested too deeply");
        qsizetype count = 0;
        if (!readSize(count)) return false;
        // Every item takes at least one byte.
        if (count > left()) return fail("list longer than the message");
        HostValue::List list;
        // The count is only a claim until the items are read, so the reservation is capped and
        // longer lists grow as they decode.
        list.reserve(std::min<qsizetype>(count, 1024));
        for (qsizetype i = 0; i < count; ++i) {
          HostValue item;
          if (!readValue(item, depth + 1)) return false;
          list.append(std::move(item));
        }
        out = HostValue(std::move(list));
        return true;
      }
      case kMap: {
        if (depth >= limits_.maxDepth) return fail("nested too deeply");
        qsizetype count = 0;
        if (!readSize(count)) return false;
        // A key and a value take at least one byte each, so with 5 bytes left a count of 3 is
        // refused at once.
        if (count > left() / 2) return fail("map longer than the message");
        HostValue::Map map;
        for (qsizetype i = 0; i < count; ++i) {
          const qsizetype keyAt = pos_;
          HostValue key;
          if (!readValue(key, depth + 1)) return false;
          if (!key.isString()) {
            // Points the error at the key's first byte instead of the byte after it.
            pos_ = keyAt;
            return fail("map key is not text");
          }
          HostValue item;
          if (!readValue(item, depth + 1)) return false;
          const QString k = key.toString();
          // insert would silently replace the earlier entry, so a repeated key is refused before
          // it.
          if (map.contains(k)) {
            pos_ = keyAt;
            return fail("duplicate map key");
          }
          map.insert(k, item);
        }
        out = HostValue(std::move(map));
        return true;
      }
      default: pos_ = tagAt; return fail("unsupported type");
    }
  }

  QByteArrayView bytes_;
  DecodeLimits limits_;
  qsizetype pos_ = 0;
  QString error_;
  qsizetype errorAt_ = -1;
};

}  // namespace

// Starts from an empty buffer, as the padding needs, and lets the length error from putSize reach
// the caller.
QByteArray encodeMessage(const HostValue &value) {
  QByteArray out;
  encodeInto(out, value);
  return out;
}

DecodeResult decodeMessage(QByteArrayView bytes, const DecodeLimits &limits) { return Reader(bytes, limits).run(); }

}  // namespace quillon
