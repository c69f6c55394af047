#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Odd-length inputs are read as UTF-16 so lone surrogates reach the parsers too.
inline QString fuzzText(const std::uint8_t *data, std::size_t size) {
  if (size % 2 == 1 && size > 1) return QString(reinterpret_cast<const QChar *>(data + 1), qsizetype((size - 1) / 2));
  return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}
