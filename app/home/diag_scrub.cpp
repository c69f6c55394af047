#include "home/diag_scrub.h"

#include <QRegularExpression>

#include <array>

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

// 1. Listed keys and their values, plain (key=value, key: value), quoted
//    (key="...", 'key': '...'), JSON ("key":"...") and JSON inside a JSON
//    string (\"key\":\"...\"). Each alternative captures the value as group 1..4.
//    A plain value is taken whatever its characters up to white space, a
//    separator (& , ;), a quote, a closing bracket or non-ASCII text (Chinese
//    glued to it); quoted values are taken whole.
QString scrubKeyValues(const QString &text) {
  static const QRegularExpression re = compiled(QStringLiteral(
      QL_NW "(?i:token|auth_data|authorization|password|passwd|pwd|secret|uuid|id)" QL_NWA "(?:\\\\?[\"'])?\\s*[=:]\\s*"
            "(?:"
            "\\\\\"((?:(?!\\\\\").)*)\\\\\""        // \"...\"
            "|\"((?:[^\"\\\\]|\\\\.)*)\""           // "..."
            "|'([^']*)'"                             // '...'
            "|(?:(?i:bearer|basic|digest)\\s+)?\\\\?[\"']?"
            "([^\\s&,;\"')\\]}>\\x{0080}-\\x{FFFF}]+)"  // plain: ASCII up to a separator
            ")"));
  // Case-blind only for the words: a case-blind class would also refuse
  // "s" and "k" for their look-alikes above U+007F.
  return replaceEach(text, re, [&text](const QRegularExpressionMatch &m, QString &out) {
    int g = 1;
    while (g <= 4 && m.capturedStart(g) < 0) ++g;
    const qsizetype vs = m.capturedStart(g);
    const qsizetype ve = m.capturedEnd(g);
    out.append(QStringView(text).mid(m.capturedStart(), vs - m.capturedStart()));
    if (ve > vs) out.append(maskSecretValue(QStringView(text).mid(vs, ve - vs)));
    out.append(QStringView(text).mid(ve, m.capturedEnd() - ve));
  });
}

// 2. Long path segments of http(s) URLs; the part up to the first "/" after
//    "://" stays.
QString scrubUrlPaths(const QString &text) {
  if (!text.contains(QLatin1String("http"))) return text;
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
  if (!text.contains(QLatin1String("://"))) return text;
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
  text = scrubUrlPaths(text);
  text = scrubUuids(text);
  text = scrubShareLinks(text);
  if (text.contains(u'.')) text = scrubIpv4(text);
  text = scrubIpv6(text);
  text = scrubDomains(text);
  return text;
}

}  // namespace quillon
