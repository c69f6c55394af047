/*
 * Splits a link into its URI parts, decodes query parameters, and parses, masks and prints IP
 * addresses. LinkUri::parse consumes the text from left to right and leaves user info, path, query
 * and fragment undecoded; a bracketed host is checked by IpAddress::parseV6. A raw query goes on
 * to QueryParams::parse, which does the percent-decoding. The parsers return nullopt on malformed
 * input, and fragmentlessSortedQuery gives links that differ only in fragment or parameter order
 * the same text.
 */
#include "link_uri.h"

#include "model_text.h"

namespace quillon {

static bool isSchemeChar(QChar c, bool first) {
  const char16_t u = c.unicode();
  const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
  if (first) return alpha;
  return alpha || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// The error pointer may be null. A successful parse leaves the caller's string untouched.
static std::optional<LinkUri> fail(QString *error, const char16_t *why) {
  if (error) *error = QString::fromUtf16(why);
  return std::nullopt;
}

std::optional<LinkUri> LinkUri::parse(QStringView s, QString *error) {
  LinkUri u;
  qsizetype pos = 0;
  // The scheme is the text before the first ":" that comes before any "/?#".
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c == u'/' || c == u'?' || c == u'#') break;
    if (c == u':') {
      if (i == 0) return fail(error, u"URI: empty scheme");
      for (qsizetype j = 0; j < i; ++j)
        if (!isSchemeChar(s[j], j == 0)) return fail(error, u"URI: invalid scheme");
      u.scheme = s.left(i).toString();
      pos = i + 1;
      break;
    }
  }
  QStringView rest = s.mid(pos);
  if (rest.startsWith(u"//")) {
    u.hasAuthority = true;
    qsizetype end = 2;
    while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#') ++end;
    QStringView authority = rest.mid(2, end - 2);
    rest = rest.mid(end);
    // The last "@" separates, so an unescaped one stays in the user info: "a@b@h" has user info
    // "a@b" and host "h".
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
      u.hasUserInfo = true;
      u.userInfo = authority.left(at).toString();
      authority = authority.mid(at + 1);
    }
    QStringView portText;
    bool portGiven = false;
    // Brackets are handled first because the address's own colons would otherwise be taken for the
    // port separator.
    if (authority.startsWith(u'[')) {
      const qsizetype close = authority.indexOf(u']');
      if (close < 0) return fail(error, u"URI: unterminated IPv6 literal");
      QStringView literal = authority.mid(1, close - 1);
      QStringView after = authority.mid(close + 1);
      if (!after.isEmpty()) {
        if (after[0] != u':') return fail(error, u"URI: text after IPv6 literal");
        portGiven = true;
        portText = after.mid(1);
      }
      QStringView addr = literal;
      QString zone;
      const qsizetype pct = literal.indexOf(u'%');
      if (pct >= 0) {
        addr = literal.left(pct);
        QStringView z = literal.mid(pct + 1);
        // Both "%eth0" and "%25eth0" are accepted, and the host is stored with "%25" either way.
        // The zone keeps its case.
        if (z.startsWith(u"25")) z = z.mid(2);
        if (z.isEmpty()) return fail(error, u"URI: empty IPv6 zone");
        zone = z.toString();
      }
      if (!IpAddress::parseV6(addr)) return fail(error, u"URI: invalid IPv6 address");
      // The address is checked but kept as written apart from case, without brackets; it is not
      // shortened as toString would do.
      u.host = text::asciiLower(addr);
      if (pct >= 0) u.host += u"%25" + zone;
    } else {
      // Splitting at the first colon leaves "1:2" as the port of "h:1:2", which the digit check
      // then refuses.
      const qsizetype colon = authority.indexOf(u':');
      QStringView hostText = authority;
      if (colon >= 0) {
        hostText = authority.left(colon);
        portGiven = true;
        portText = authority.mid(colon + 1);
      }
      for (QChar c : hostText) {
        const char16_t ch = c.unicode();
        if (ch == u'[' || ch == u']' || ch < 0x20 || ch == 0x7F) return fail(error, u"URI: invalid character in host");
      }
      u.host = text::asciiLower(hostText);
    }
    // "h:" is accepted and counts as having no port.
    if (portGiven && !portText.isEmpty()) {
      qint64 v = 0;
      for (QChar c : portText) {
        if (c.unicode() < '0' || c.unicode() > '9') return fail(error, u"URI: invalid port");
        v = v * 10 + (c.unicode() - '0');
        // Checked after each digit, so v cannot overflow however long the text is, and the cast to
        // int below loses nothing.
        if (v > 0x7FFFFFFF) return fail(error, u"URI: port out of range");
      }
      u.hasPort = true;
      u.port = int(v);
    }
  }
  // Stopping at whichever comes first keeps a "?" after "#" in the fragment instead of starting a
  // query.
  qsizetype q = 0;
  while (q < rest.size() && rest[q] != u'?' && rest[q] != u'#') ++q;
  u.path = rest.left(q).toString();
  rest = rest.mid(q);
  if (rest.startsWith(u'?')) {
    qsizetype h = rest.indexOf(u'#');
    if (h < 0) h = rest.size();
    u.hasQuery = true;
    u.query = rest.mid(1, h - 1).toString();
    rest = rest.mid(h);
  }
  if (rest.startsWith(u'#')) {
    u.hasFragment = true;
    u.fragment = rest.mid(1).toString();
  }
  return u;
}

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value.
// "a=1&&b" gives a with "1" and b with an empty value; one piece that fails to decode rejects the
// whole query.
std::optional<QueryParams> QueryParams::parse(QStringView rawQuery) {
  QueryParams out;
  for (QStringView piece : rawQuery.split(u'&')) {
    if (piece.isEmpty()) continue;
    const qsizetype eq = piece.indexOf(u'=');
    auto name = text::percentDecode(eq < 0 ? piece : piece.left(eq), true);
    auto value = eq < 0 ? std::optional<QString>(QString()) : text::percentDecode(piece.mid(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.pairs.append({*name, *value});
  }
  return out;
}

bool QueryParams::has(QStringView name) const {
  for (const auto &p : pairs)
    if (p.first == name) return true;
  return false;
}

// The last of repeated names wins. An absent name and an empty value both give an empty string;
// has tells them apart.
QString QueryParams::last(QStringView name) const {
  for (qsizetype i = pairs.size() - 1; i >= 0; --i)
    if (pairs[i].first == name) return pairs[i].second;
  return QString();
}

QStringList QueryParams::all(QStringView name) const {
  QStringList out;
  for (const auto &p : pairs)
    if (p.first == name) out.append(p.second);
  return out;
}

std::optional<IpAddress> IpAddress::parse(QStringView s) {
  if (auto v4 = parseV4(s)) return v4;
  return parseV6(s);
}

std::optional<IpAddress> IpAddress::parseV4(QStringView s) {
  IpAddress a;
  int part = 0;
  qsizetype i = 0;
  while (true) {
    // Refuses a fifth part before it could be written past the four used bytes.
    if (part > 3) return std::nullopt;
    qsizetype start = i;
    int v = 0;
    while (i < s.size() && s[i].unicode() >= '0' && s[i].unicode() <= '9') {
      v = v * 10 + (s[i].unicode() - '0');
      // Stops at a fourth digit or a value above 255.
      if (i - start >= 3 || v > 255) return std::nullopt;
      ++i;
    }
    const qsizetype len = i - start;
    // "010" is refused because some parsers read a leading zero as octal. The length test also
    // catches "1..2.3" and a trailing dot.
    if (len == 0 || (len > 1 && s[start] == u'0')) return std::nullopt;
    a.bytes[part++] = std::uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != u'.') return std::nullopt;
    ++i;
  }
  if (part != 4) return std::nullopt;
  return a;
}

static int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Groups are collected from the left and those after "::" are then moved to the end. "2001:db8::1"
// gives three words with the gap at 2; the word 1 moves to index 7 and words 2 to 6 become zero.
std::optional<IpAddress> IpAddress::parseV6(QStringView s) {
  IpAddress a;
  a.v6 = true;
  std::array<std::uint16_t, 8> words{};
  int count = 0;
  int gap = -1;  // index in words where "::" stands
  qsizetype i = 0;
  // The loop notices "::" only after a group, so a leading one is handled here.
  if (s.startsWith(u"::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return a;
  } else if (s.startsWith(u':')) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (count >= 8) return std::nullopt;
    // An embedded IPv4 address takes the last two words.
    const qsizetype nextColon = s.indexOf(u':', i);
    const QStringView group = s.mid(i, (nextColon < 0 ? s.size() : nextColon) - i);
    if (nextColon < 0 && group.contains(u'.')) {
      auto v4 = parseV4(group);
      // The dotted form needs two words, so at most six may precede it.
      if (!v4 || count > 6) return std::nullopt;
      words[count++] = std::uint16_t(v4->bytes[0] << 8 | v4->bytes[1]);
      words[count++] = std::uint16_t(v4->bytes[2] << 8 | v4->bytes[3]);
      i = s.size();
      break;
    }
    if (group.isEmpty() || group.size() > 4) return std::nullopt;
    std::uint16_t w = 0;
    for (QChar c : group) {
      const int d = hexDigit(c);
      if (d < 0) return std::nullopt;
      w = std::uint16_t(w << 4 | d);
    }
    words[count++] = w;
    i += group.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == u':') {
      // With two gaps it would be unclear how many zeros each stands for.
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (gap < 0) {
    if (count != 8) return std::nullopt;
  } else {
    // "::" must stand for at least one zero word, so eight written groups leave no room for it.
    if (count > 7) return std::nullopt;
    const int move = count - gap;
    // Copies from the last word down, because source and target ranges can overlap and a word must
    // be read before it is overwritten.
    for (int k = 0; k < move; ++k) words[7 - k] = words[count - 1 - k];
    for (int k = gap; k < 8 - move; ++k) words[k] = 0;
  }
  for (int k = 0; k < 8; ++k) {
    a.bytes[2 * k] = std::uint8_t(words[k] >> 8);
    a.bytes[2 * k + 1] = std::uint8_t(words[k] & 0xFF);
  }
  return a;
}

// Matches ten zero bytes followed by FF FF, the ::ffff:0:0/96 range.
bool IpAddress::isV4Mapped() const {
  if (!v6) return false;
  for (int k = 0; k < 10; ++k)
    if (bytes[k] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// Takes the last four bytes without checking the form, so call it only when isV4Mapped is true.
IpAddress IpAddress::mappedV4() const {
  IpAddress a;
  for (int k = 0; k < 4; ++k) a.bytes[k] = bytes[12 + k];
  return a;
}

void IpAddress::clearAfter(int prefix) {
  const int len = bitLength() / 8;
  for (int k = 0; k < len; ++k) {
    const int keep = prefix - k * 8;
    if (keep >= 8) continue;
    if (keep <= 0) bytes[k] = 0;
    else bytes[k] = std::uint8_t(bytes[k] & (0xFF << (8 - keep)));
  }
}

QString IpAddress::toString() const {
  if (!v6)
    return QString::number(bytes[0]) + u'.' + QString::number(bytes[1]) + u'.' + QString::number(bytes[2]) + u'.' +
           QString::number(bytes[3]);
  std::array<int, 8> w{};
  for (int k = 0; k < 8; ++k) w[k] = bytes[2 * k] << 8 | bytes[2 * k + 1];
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (w[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison lets the first of equally long zero runs win: 2001:db8:0:0:1:0:0:1
    // prints as "2001:db8::1:0:0:1".
    if (j - k > bestLen) {
      bestStart = k;
      bestLen = j - k;
    }
    k = j;
  }
  // A lone zero word is written as "0", not shortened.
  if (bestLen < 2) bestStart = -1;
  QString out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += u"::";
      // One less than the run, as the loop's own step adds the last.
      k += bestLen - 1;
      continue;
    }
    if (!out.isEmpty() && !out.endsWith(u':')) out += u':';
    out += QString::number(w[k], 16);
  }
  return out;
}

}  // namespace quillon

namespace quillon {
QString fragmentlessSortedQuery(QStringView link) {
  QStringView s = link;
  // The fragment is cut before the "?" is sought, so a "?" inside it is not taken for a query.
  const qsizetype hash = s.indexOf(u'#');
  if (hash >= 0) s = s.left(hash);
  const qsizetype q = s.indexOf(u'?');
  if (q < 0) return s.toString();
  QStringList pieces;
  for (QStringView p : s.mid(q + 1).split(u'&')) pieces.append(p.toString());
  text::sortCodeUnits(pieces);
  return s.left(q + 1).toString() + pieces.join(u'&');
}
}  // namespace quillon
