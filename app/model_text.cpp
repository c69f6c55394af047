/*
 * Gives the model layer its own rules for white space, Base64, UTF-8, percent escapes, integers
 * and JSON, where the library defaults differ or accept too much. The functions keep no state
 * beyond a few constant tables built at first use, and report bad input through an empty optional
 * or false. They build on one another: the trimming functions share isTrimSpace(), percentDecode()
 * collects bytes and hands them to utf8Decode(), and base64UrlToStandardPadded() prepares text for
 * base64Decode().
 */
#include "model_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace quillon::text {

bool isPatternSpace(char16_t c) {
  if (c > 0x20 && c < 0xA0) return false;  // the common case: printable ASCII
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// U+0085 is tested here because it falls in the range that isPatternSpace() turns down with its
// first line.
bool isTrimSpace(char16_t c) { return c == 0x85 || isPatternSpace(c); }

// Lists the same characters as isPatternSpace(); a change to one must be made in the other, or
// matching and stripping would disagree.
QString patternSpaceClass() {
  return QStringLiteral(
      "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
      "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]");
}

QString trimmed(QStringView s) {
  // For text of white space alone the first loop runs b up to e, the second does nothing and the
  // result is empty.
  qsizetype b = 0, e = s.size();
  while (b < e && isTrimSpace(s[b].unicode())) ++b;
  while (e > b && isTrimSpace(s[e - 1].unicode())) --e;
  return s.mid(b, e - b).toString();
}

QString trimmedStart(QStringView s) {
  qsizetype b = 0;
  while (b < s.size() && isTrimSpace(s[b].unicode())) ++b;
  return s.mid(b).toString();
}

QString trimmedEnd(QStringView s) {
  qsizetype e = s.size();
  while (e > 0 && isTrimSpace(s[e - 1].unicode())) --e;
  return s.left(e).toString();
}

QString capped(const QString &s, qsizetype max) {
  if (s.size() <= max) return s;
  // One unit is kept free for the "…": "abcdefgh" with max 5 becomes "abcd…". Were the fourth unit
  // the first half of a surrogate pair, it would go too, leaving three units and the "…".
  qsizetype n = std::max<qsizetype>(0, max - 1);
  if (n > 0 && s.at(n - 1).isHighSurrogate()) --n;
  return s.left(n) + QChar(0x2026);
}

namespace {
constexpr char16_t kEmbeddingFirst = 0x202A, kEmbeddingLast = 0x202E;
constexpr char16_t kIsolateFirst = 0x2066, kIsolateLast = 0x2069;

bool isDirectionControl(char16_t c) {
  return (c >= kEmbeddingFirst && c <= kEmbeddingLast) || (c >= kIsolateFirst && c <= kIsolateLast);
}
}  // namespace

const QRegularExpression &directionControls() {
  // Built from the constants that isDirectionControl() uses, so the pattern and the character test
  // cover the same ranges.
  static const QRegularExpression pattern(QStringLiteral("[\\x{%1}-\\x{%2}\\x{%3}-\\x{%4}]")
                                              .arg(int(kEmbeddingFirst), 0, 16)
                                              .arg(int(kEmbeddingLast), 0, 16)
                                              .arg(int(kIsolateFirst), 0, 16)
                                              .arg(int(kIsolateLast), 0, 16));
  return pattern;
}

QString withoutDirectionControls(const QString &s) {
  const auto found = std::find_if(s.cbegin(), s.cend(), [](QChar c) { return isDirectionControl(c.unicode()); });
  if (found == s.cend()) return s;
  QString out = s;
  out.removeIf([](QChar c) { return isDirectionControl(c.unicode()); });
  return out;
}

QString withoutSpace(QStringView s) {
  // The result is never longer than the input, so one buffer of full size is enough; the unfilled
  // tail is cut off at the end.
  QString out(s.size(), Qt::Uninitialized);
  QChar *d = out.data();
  qsizetype n = 0;
  for (QChar c : s)
    if (!isPatternSpace(c.unicode())) d[n++] = c;
  out.truncate(n);
  return out;
}

QString upper(QStringView s) { return s.toString().toUpper(); }
QString lower(QStringView s) { return s.toString().toLower(); }

QString asciiLower(QStringView s) {
  QString out = s.toString();
  for (QChar &c : out)
    if (c.unicode() >= 'A' && c.unicode() <= 'Z') c = QChar(c.unicode() + 32);
  return out;
}

// Value of a standard Base64 character, -1 for anything else.
static int b64Value(char16_t c) {
  static const auto table = [] {
    std::array<signed char, 128> t{};
    // Zero is the value of 'A', so unused slots need a distinct mark.
    t.fill(-1);
    for (int i = 0; i < 26; ++i) t['A' + i] = char(i), t['a' + i] = char(26 + i);
    for (int i = 0; i < 10; ++i) t['0' + i] = char(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
  }();
  return c < 128 ? table[c] : -1;
}

std::optional<QByteArray> base64Decode(QStringView s) {
  if (s.size() % 4 != 0) return std::nullopt;
  qsizetype pad = 0;
  if (!s.isEmpty() && s.back() == u'=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == u'=') ++pad;
  const qsizetype body = s.size() - pad;
  // A block of four needs at least two data characters.
  if (pad > 0 && (body % 4) < 2) return std::nullopt;
  // Room for a last partial block as well; truncate() then cuts to the bytes really written.
  QByteArray out(body / 4 * 3 + 3, Qt::Uninitialized);
  char *d = out.data();
  qsizetype n = 0;
  quint32 acc = 0;
  int bits = 0;
  for (qsizetype i = 0; i < body; ++i) {
    const int v = b64Value(s[i].unicode());
    if (v < 0) return std::nullopt;
    // "TWE=" has three data characters, 19, 22 and 4. After two of them 12 bits are held, and the
    // top 8 give 77, 'M'; the third makes 10 bits and gives 97, 'a'. The last 2 bits are dropped
    // unread. Old bits shifted out of acc are no loss, since they have already been written.
    acc = (acc << 6) | quint32(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      d[n++] = char((acc >> bits) & 0xFF);
    }
  }
  out.truncate(n);
  return out;
}

// The padding does not make every length valid: "A" becomes "A===", which base64Decode() refuses
// because a "=" is left among the data characters.
QString base64UrlToStandardPadded(QStringView s) {
  QString out = s.toString();
  for (QChar &c : out) {
    if (c == u'-') c = u'+';
    else if (c == u'_') c = u'/';
  }
  while (out.size() % 4 != 0) out.append(u'=');
  return out;
}

bool isUtf8(const QByteArray &bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0 a second byte below A0 would be an overlong form of a character under U+0800;
      // after ED one above 9F would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // Below 90 after F0 would be an overlong form of a character under U+10000; above 8F after
      // F4 would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Has to come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (int k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::optional<QString> utf8Decode(const QByteArray &bytes) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  // decode() returns a lazy object, and the conversion to QString does the work. With auto here,
  // hasError() would be asked before anything was decoded.
  QString out = dec.decode(bytes);
  if (dec.hasError()) return std::nullopt;
  return out;
}

static int hexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<QString> percentDecode(QStringView s, bool plusAsSpace, PercentMode mode) {
  const bool strict = mode == PercentMode::strict;
  bool plain = true;
  for (QChar c : s)
    if (c == u'%' || (plusAsSpace && c == u'+')) {
      plain = false;
      break;
    }
  if (plain) return s.toString();
  // Bytes are gathered first and decoded together, because one character may span several escapes:
  // "%E4%BD%A0" is three bytes but a single character.
  QByteArray bytes;
  bytes.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c == u'%' && i + 2 < s.size() && hexValue(s[i + 1].unicode()) >= 0 && hexValue(s[i + 2].unicode()) >= 0) {
      bytes.append(char(hexValue(s[i + 1].unicode()) * 16 + hexValue(s[i + 2].unicode())));
      i += 2;
    } else if (c == u'%' && strict) {
      return std::nullopt;
    } else if (plusAsSpace && c == u'+') {
      bytes.append(' ');
    } else if (c < 0x80) {
      bytes.append(char(c));
    } else {
      // Copy the rest of a non-ASCII run as UTF-8.
      qsizetype j = i;
      while (j < s.size() && s[j].unicode() >= 0x80) ++j;
      // The run is converted as a whole, since the two halves of a surrogate pair only make sense
      // together.
      const QStringView run = s.mid(i, j - i);
      // toUtf8 would quietly replace a lone surrogate.
      if (strict && !run.isValidUtf16()) return std::nullopt;
      bytes.append(run.toUtf8());
      // Stops on the last unit of the run; the loop's own ++i then moves past it.
      i = j - 1;
    }
  }
  return utf8Decode(bytes);
}

std::optional<qint64> parseDecimal(QStringView raw) {
  const QString s = trimmed(raw);
  qsizetype i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    neg = s[i] == u'-';
    ++i;
  }
  if (i >= s.size()) return std::nullopt;
  quint64 v = 0;
  const quint64 limit =
      neg ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > limit) return std::nullopt;
  }
  // The magnitude 2^63 has no positive qint64, so the minimum is returned directly instead of
  // being negated.
  if (neg) return v == limit ? std::numeric_limits<qint64>::min() : -qint64(v);
  return qint64(v);
}

std::optional<Json> parseObject(const QString &text) {
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  Json v = Json::parse(text.toStdString(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The replace handler puts U+FFFD where a string holds invalid UTF-8; by default dump() would
// throw there.
std::string dumpCompact(const Json &v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

QString jsonText(const Json &v) {
  if (v.is_string()) return fromStd(v.get_ref<const std::string &>());
  if (v.is_null()) return QString();
  return fromStd(dumpCompact(v));
}

bool nestedDeeperThan(const Json &v, int limit) {
  std::vector<std::pair<const Json *, int>> todo{{&v, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    // With limit 2, [[1]] passes and [[[1]]] does not, as its innermost array is at level 3. Plain
    // values are skipped above and add no level.
    if (depth > limit) return true;
    for (const Json &child : *node) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

Json canonical(const Json &v) {
  if (v.is_object()) {
    std::vector<std::pair<QString, const std::string *>> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(fromStd(it.key()), &it.key());
    // Compared as QString because UTF-8 byte order differs: U+1F600 starts with the unit D83D and
    // sorts before U+FF5E here, but after it by bytes.
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json out = Json::object();
    // Json keeps insertion order, so adding the keys in sorted order is what fixes the order of
    // the output. The pointers refer to the keys inside v.
    for (const auto &k : keys) out[*k.second] = canonical(v.at(*k.second));
    return out;
  }
  if (v.is_array()) {
    // Array elements keep their order; only objects inside them are sorted.
    Json out = Json::array();
    for (const auto &e : v) out.push_back(canonical(e));
    return out;
  }
  return v;
}

void sortCodeUnits(QStringList &list) { std::sort(list.begin(), list.end()); }

}  // namespace quillon::text
