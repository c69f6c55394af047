#include "home/diag_scrub.h"

#include "link_uri.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace quillon {

namespace {

// "Whole word" is ASCII: Chinese text glued to an address must not shield it.
#define QL_NW "(?<![A-Za-z0-9_])"
#define QL_NWA "(?![A-Za-z0-9_])"

inline bool isWordChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
}

inline bool isSegmentChar(QChar c) { return isWordChar(c) || c == u'-'; }

inline bool isHex(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// The first "what" (ASCII) at or after from, or -1. A plain loop: Qt's search
// for a short text costs several times more per character on a long line.
qsizetype findAscii(QStringView s, QLatin1String what, qsizetype from = 0) {
  const char16_t first = char16_t(what[0].unicode());
  const qsizetype last = s.size() - what.size();
  for (qsizetype i = from; i <= last; ++i) {
    if (s[i].unicode() != first) continue;
    qsizetype k = 1;
    while (k < what.size() && s[i + k].unicode() == char16_t(what[k].unicode())) ++k;
    if (k == what.size()) return i;
  }
  return -1;
}

// Ends a URL: white space, quotes, brackets, "<>,", and full-width "，。；、".
inline bool isUrlStop(QChar c) {
  switch (c.unicode()) {
    case u'"':
    case u'\'':
    case u'<':
    case u'>':
    case u'(':
    case u')':
    case u'[':
    case u']':
    case u'{':
    case u'}':
    case u',':
    case u'\uFF0C':
    case u'\u3002':
    case u'\uFF1B':
    case u'\u3001': return true;
    default: return c.isSpace();
  }
}

QRegularExpression compiled(const QString &pattern, QRegularExpression::PatternOptions extra = {}) {
  QRegularExpression re(pattern, extra);
  re.optimize();
  return re;
}

// Rebuilds `text` with every match of `re` replaced by what `fn` appends.
template <typename Fn>
QString replaceEach(const QString &text, const QRegularExpression &re, Fn fn) {
  QRegularExpressionMatchIterator it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size() + 16);
  qsizetype last = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out.append(QStringView(text).mid(last, m.capturedStart() - last));
    fn(m, out);
    last = m.capturedEnd();
  }
  out.append(QStringView(text).mid(last));
  return out;
}

// A secret after a listed key is hidden whatever its length: short values
// would otherwise show most of themselves through _mask.
QString maskSecretValue(QStringView value) {
  if (value.size() < 6) return QStringLiteral("***");
  return _mask(value);
}

// Characters of Chinese, Japanese and Korean text (and their full-width
// punctuation): log text glued to an ASCII value, not part of it.
inline bool isCjk(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFFEF);
}

// Ends a plain value: white space, the ASCII separators, and the full-width
// punctuation that ends a clause or closes a bracket.
inline bool endsPlainValue(QChar c) {
  switch (c.unicode()) {
    case u'&':
    case u',':
    case u';':
    case u'"':
    case u'\'':
    case u')':
    case u']':
    case u'}':
    case u'>':
    case u'\uFF0C':
    case u'\u3002':
    case u'\uFF1B':
    case u'\u3001':
    case u'\uFF09':
    case u'\u3011':
    case u'\u300D':
    case u'\u300F':
    case u'\u300B': return true;
    default: return c.isSpace();
  }
}

inline bool startsWithCi(QStringView s, qsizetype at, QLatin1String what) {
  return s.mid(at, what.size()).compare(what, Qt::CaseInsensitive) == 0;
}

// A plain value starting at v: up to white space or a separator, whatever
// its script. Only Chinese text glued right after six or more ASCII
// characters is taken for the log's own words ("password=abcdef失败").
qsizetype plainValueEnd(QStringView text, qsizetype v) {
  qsizetype e = v;
  while (e < text.size() && !endsPlainValue(text[e])) ++e;
  qsizetype ascii = v;
  while (ascii < e && text[ascii].unicode() < 0x80) ++ascii;
  if (ascii < e && ascii - v >= 6 && isCjk(text[ascii])) return ascii;
  return e;
}

// A URL-encoded value at v: up to the encoded "&", "," or ";", a quote, or
// anything that ends a plain value; an encoded opening quote is skipped.
std::pair<qsizetype, qsizetype> encodedValue(QStringView text, qsizetype v) {
  if (startsWithCi(text, v, QLatin1String("%22"))) v += 3;
  qsizetype e = v;
  while (e < text.size() && !endsPlainValue(text[e])) {
    if (text[e] == u'%' &&
        (startsWithCi(text, e, QLatin1String("%22")) || startsWithCi(text, e, QLatin1String("%26")) ||
         startsWithCi(text, e, QLatin1String("%2C")) || startsWithCi(text, e, QLatin1String("%3B"))))
      break;
    ++e;
  }
  return {v, e};
}

// The value after a key's separator at v, as [start, end); end == start when
// there is none. Quoted forms are taken whole; an unclosed quote is read as
// the start of a plain value.
std::pair<qsizetype, qsizetype> quotedOrPlainValue(QStringView text, qsizetype v, bool toLineEnd) {
  if (text.mid(v).startsWith(u"\\\"")) {  // JSON inside a JSON string: \"...\"
    for (qsizetype i = v + 2; i + 1 < text.size() && text[i] != u'\n'; ++i)
      if (text[i] == u'\\' && text[i + 1] == u'"') return {v + 2, i};
  } else if (v < text.size() && text[v] == u'"') {
    for (qsizetype i = v + 1; i < text.size(); ++i) {
      if (text[i] == u'\\') ++i;
      else if (text[i] == u'"') return {v + 1, i};
    }
  } else if (v < text.size() && text[v] == u'\'') {
    const qsizetype close = text.indexOf(u'\'', v + 1);
    if (close >= 0) return {v + 1, close};
  }
  // A header's scheme word stays readable; the credential after it does not.
  for (QLatin1String word : {QLatin1String("bearer"), QLatin1String("basic"), QLatin1String("digest")}) {
    qsizetype after = v + word.size();
    if (!startsWithCi(text, v, word) || after >= text.size() || !text[after].isSpace()) continue;
    while (after < text.size() && text[after].isSpace()) ++after;
    v = after;
    break;
  }
  if (text.mid(v).startsWith(u'\\')) ++v;
  if (v < text.size() && (text[v] == u'"' || text[v] == u'\'')) ++v;
  if (toLineEnd) {
    qsizetype e = v;
    while (e < text.size() && text[e] != u'\n' && text[e] != u'\r') ++e;
    return {v, e};
  }
  return {v, plainValueEnd(text, v)};
}

// 1. Listed keys and their values, plain (key=value, key: value), quoted
//    (key="...", 'key': '...'), JSON ("key":"..."), JSON inside a JSON string
//    (\"key\":\"...\") and URL-encoded (key%3Dvalue, %22key%22%3A%22...%22).
//    Besides the listed keys, common secret names of headers and APIs count;
//    a cookie header is hidden to the end of its line.
QString scrubKeyValues(const QString &text) {
  static const QRegularExpression re = compiled(QStringLiteral(
      "(?i:(token|auth_data|authorization|pass(?:word|wd|phrase)?|pwd|secret|uuid|id|access_token|refresh_token"
      "|client_secret|private_key|api[-_]?key|session(?:_?id)?|(cookie)))" QL_NWA
      "(?:((?:%22)?%3[DdAa])|(?:\\\\?[\"'])?\\s*[=:]\\s*)"));
  // Case-blind only for the words: a case-blind class would also refuse
  // "s" and "k" for their look-alikes above U+007F.
  QRegularExpressionMatchIterator it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size() + 16);
  qsizetype last = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const qsizetype k = m.capturedStart();
    if (k < last) continue;  // a key inside the value just hidden
    // A whole word, or one right after a URL escape ("%26password%3D...").
    // Tested here: as a look-behind in the pattern it costs more on every
    // character the search passes.
    if (k > 0 && isWordChar(text[k - 1]) &&
        !(k >= 3 && text[k - 3] == u'%' && isHex(text[k - 2]) && isHex(text[k - 1])))
      continue;
    const qsizetype sepEnd = m.capturedEnd();
    const auto [vs, ve] = m.capturedStart(3) >= 0 ? encodedValue(text, sepEnd)
                                                  : quotedOrPlainValue(text, sepEnd, m.capturedStart(2) >= 0);
    out.append(QStringView(text).mid(last, vs - last));
    if (ve > vs) out.append(maskSecretValue(QStringView(text).mid(vs, ve - vs)));
    last = std::max(ve, sepEnd);
  }
  out.append(QStringView(text).mid(last));
  return out;
}

// 1b. The user part of any URL: the password after "user:" is hidden, and a
//     user part without ":" is hidden whole (a token is often put there).
QString scrubUserInfo(const QString &text) {
  if (!text.contains(u'@')) return text;
  qsizetype hit = findAscii(text, QLatin1String("://"));
  if (hit < 0) return text;
  QString out;
  qsizetype last = 0;
  for (; hit >= 0; hit = findAscii(text, QLatin1String("://"), hit + 3)) {
    const qsizetype from = hit + 3;
    if (from < last) continue;
    qsizetype end = from;
    while (end < text.size() && !isUrlStop(text[end]) && text[end] != u'/' && text[end] != u'?' && text[end] != u'#')
      ++end;
    const qsizetype at = QStringView(text).mid(from, end - from).lastIndexOf(u'@');
    if (at <= 0) continue;
    const QStringView user = QStringView(text).mid(from, at);
    const qsizetype colon = user.indexOf(u':');
    const qsizetype secret = colon < 0 ? from : from + colon + 1;
    if (from + at == secret) continue;  // "user:@host": nothing to hide
    out.append(QStringView(text).mid(last, secret - last));
    out.append(maskSecretValue(QStringView(text).mid(secret, from + at - secret)));
    last = from + at;
  }
  if (last == 0) return text;
  out.append(QStringView(text).mid(last));
  return out;
}

// 2. Long path segments of http(s) URLs; the part up to the first "/" after
//    "://" stays.
QString scrubUrlPaths(const QString &text) {
  if (findAscii(text, QLatin1String("http")) < 0) return text;
  static const QRegularExpression re = compiled(QStringLiteral(
      "https?://(?:\\[[0-9A-Fa-f:.]+\\](?::[0-9]+)?|[^\\s\"'<>()\\[\\]{},\\x{FF0C}\\x{3002}\\x{FF1B}\\x{3001}/]+)"
      "[^\\s\"'<>()\\[\\]{},\\x{FF0C}\\x{3002}\\x{FF1B}\\x{3001}]*"));
  return replaceEach(text, re, [&text](const QRegularExpressionMatch &m, QString &out) {
    const QStringView url = QStringView(text).mid(m.capturedStart(), m.capturedLength());
    const qsizetype schemeEnd = url.indexOf(u"://") + 3;
    const qsizetype firstSlash = url.indexOf(u'/', schemeEnd);
    if (firstSlash < 0) {
      out.append(url);
      return;
    }
    out.append(url.left(firstSlash));
    qsizetype i = firstSlash;
    while (i < url.size()) {
      out.append(url[i]);
      if (url[i] != u'/') {
        ++i;
        continue;
      }
      qsizetype j = i + 1;
      while (j < url.size() && isSegmentChar(url[j])) ++j;
      const qsizetype len = j - i - 1;
      if (len >= 16) {
        out.append(_mask(url.mid(i + 1, len)));
        i = j;
      } else {
        ++i;
      }
    }
  });
}

// 3. UUIDs.
QString scrubUuids(const QString &text) {
  if (!text.contains(u'-')) return text;
  static const QRegularExpression re = compiled(
      QStringLiteral(QL_NW "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}" QL_NWA));
  static const QString masked = QStringLiteral("********-****-****-****-************");
  return replaceEach(text, re, [](const QRegularExpressionMatch &, QString &out) { out.append(masked); });
}

// 4. Share links, up to the next white space.
QString scrubShareLinks(const QString &text) {
  if (findAscii(text, QLatin1String("://")) < 0) return text;
  static const QRegularExpression re =
      compiled(QStringLiteral(QL_NW "(?:ss|ssr|vmess|vless|trojan|anytls|hysteria|hysteria2|tuic|mieru|mierus)://\\S*"),
               QRegularExpression::CaseInsensitiveOption);
  static const QString masked = QStringLiteral("<节点链接已隐去>");
  return replaceEach(text, re, [](const QRegularExpressionMatch &, QString &out) { out.append(masked); });
}

bool isPrivateV4(int a, int b) {
  return a == 10 || a == 127 || a == 0 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 169 && b == 254) || (a == 198 && (b == 18 || b == 19));
}

// 5. Public IPv4 addresses keep their first two groups.
QString scrubIpv4(const QString &text) {
  static const QRegularExpression re =
      compiled(QStringLiteral(QL_NW "([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})" QL_NWA));
  return replaceEach(text, re, [](const QRegularExpressionMatch &m, QString &out) {
    std::array<int, 4> g{};
    bool inRange = true;
    for (int i = 0; i < 4; ++i) {
      g[i] = m.capturedView(i + 1).toInt();
      if (g[i] > 255) inRange = false;
    }
    if (!inRange || isPrivateV4(g[0], g[1])) {
      out.append(m.capturedView(0));
      return;
    }
    out.append(m.capturedView(1));
    out.append(u'.');
    out.append(m.capturedView(2));
    out.append(QLatin1String(".*.*"));
  });
}

// 6. IPv6 addresses with four or more groups before any "::" (and hardware
//    addresses, which look alike).
QString scrubIpv6(const QString &text) {
  if (!text.contains(u':')) return text;
  static const QRegularExpression re =
      compiled(QStringLiteral(QL_NW "(?:[0-9A-Fa-f]{1,4}:){4,}[0-9A-Fa-f]{0,4}" QL_NWA));
  static const QString masked = QStringLiteral("<IPv6已隐去>");
  return replaceEach(text, re, [](const QRegularExpressionMatch &, QString &out) { out.append(masked); });
}

// 6b. Compressed IPv6 addresses with fewer groups before "::" that lie in the
//     global unicast range 2000::/3. Other compressed forms (loopback,
//     link-local, unique local, multicast, and words such as "Abc::Def") stay.
QString scrubCompressedIpv6(const QString &text) {
  if (findAscii(text, QLatin1String("::")) < 0) return text;
  static const QRegularExpression re = compiled(
      QStringLiteral("(?<![A-Za-z0-9_:.])(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::"
                     "(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6}(?:\\.[0-9]{1,3}){0,3})?(?![A-Za-z0-9_:])"));
  static const QString masked = QStringLiteral("<IPv6已隐去>");
  return replaceEach(text, re, [](const QRegularExpressionMatch &m, QString &out) {
    const auto ip = IpAddress::parseV6(m.capturedView(0));
    if (ip && (ip->bytes[0] & 0xE0) == 0x20) out.append(masked);
    else out.append(m.capturedView(0));
  });
}

bool isAllowedDomain(QStringView domain) {
  static const std::array<QLatin1String, 12> allowed = {
      QLatin1String("localhost"),          QLatin1String("google.com"),    QLatin1String("gstatic.com"),
      QLatin1String("cloudflare.com"),     QLatin1String("apple.com"),     QLatin1String("github.com"),
      QLatin1String("openai.com"),         QLatin1String("chatgpt.com"),   QLatin1String("oaistatic.com"),
      QLatin1String("oaiusercontent.com"), QLatin1String("anthropic.com"), QLatin1String("claude.ai")};
  for (const QLatin1String &name : allowed) {
    if (domain.compare(name, Qt::CaseInsensitive) == 0) return true;
    if (domain.size() > name.size() && domain.endsWith(name, Qt::CaseInsensitive) &&
        domain[domain.size() - name.size() - 1] == u'.')
      return true;
  }
  return domain.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

// 7. Domain names (and file names, and the domain of e-mail addresses). At
//    most 64 labels per match (real names have far fewer): an unbounded chain
//    makes long dotted text cost quadratic time.
QString scrubDomains(const QString &text) {
  if (!text.contains(u'.')) return text;
  static const QRegularExpression re =
      compiled(QStringLiteral(QL_NW "(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\\.){1,64}([A-Za-z]{2,24})" QL_NWA));
  return replaceEach(text, re, [](const QRegularExpressionMatch &m, QString &out) {
    if (isAllowedDomain(m.capturedView(0))) {
      out.append(m.capturedView(0));
      return;
    }
    out.append(QLatin1String("***."));
    out.append(m.capturedView(1));
  });
}

}  // namespace

QString _mask(QStringView value) {
  if (value.size() <= 4) return QStringLiteral("***");
  QString out;
  out.reserve(7);
  out.append(value.left(2));
  out.append(QLatin1String("***"));
  out.append(value.right(2));
  return out;
}

QString scrubDiagnostics(QStringView input) {
  QString text = input.toString();
  text = scrubKeyValues(text);
  text = scrubUserInfo(text);
  text = scrubUrlPaths(text);
  text = scrubUuids(text);
  text = scrubShareLinks(text);
  if (text.contains(u'.')) text = scrubIpv4(text);
  text = scrubIpv6(text);
  text = scrubCompressedIpv6(text);
  text = scrubDomains(text);
  return text;
}

}  // namespace quillon
