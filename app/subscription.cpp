/*
 * Turns subscription text into nodes, and takes the name, host and connection key from single
 * share links. parse tries the whole text as Base64, splits the result into lines, keeps those
 * with a known scheme and asks nameOf for their names. A vmess link first has its payload turned
 * into checked bytes; names then read those through a fast flat scanner with the full JSON parser
 * behind it, while hosts and keys go to the full parser directly. The functions share no changing
 * state, and a payload that cannot be decoded comes back as an empty optional, so the callers fall
 * through to their next source.
 */
#include "subscription.h"

#include "link_uri.h"
#include "net/mieru_link.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillon {

namespace {

// Deeper payloads are refused so that no walk over them can exhaust the stack.
constexpr int kMaxVmessDepth = 64;

// The deepest nesting of arrays and objects, strings skipped.
int nestingDepth(const std::string &json) {
  // {"a":[1]} gives 2. Unmatched closers may push depth below zero, which does no harm here: this
  // is a bound and not a syntax check, and the parser that runs next refuses such text.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// prefix is lower case; the link's start is lower-cased the way the outbound dispatch does it.
bool startsWithCi(QStringView s, QStringView prefix) {
  // The size test comes first because left() would return a shorter view for a short link. prefix
  // is compared as given, so an upper-case letter in it could not match.
  return s.size() >= prefix.size() && text::lower(s.left(prefix.size())) == prefix;
}

}  // namespace

namespace {

// Returns false so that callers can report and give up in one statement, with the comma operator:
// setError(...), std::nullopt. A null error pointer means the caller does not want the reason.
bool setError(QString *error, const char16_t *why) {
  if (error) *error = QString::fromUtf16(why);
  return false;
}

// Trimmed, cut at "#", URL-safe alphabet mapped, white space removed and
// padded in one pass, then Base64 and a UTF-8 check.
std::optional<QByteArray> vmessBytes(QStringView payload, QString *error) {
  qsizetype b = 0, e = payload.size();
  while (b < e && text::isTrimSpace(payload[b].unicode())) ++b;
  while (e > b && text::isTrimSpace(payload[e - 1].unicode())) --e;
  QStringView body = payload.mid(b, e - b);
  const qsizetype hash = body.indexOf(u'#');
  if (hash >= 0) body = body.left(hash);
  // Three spare places are enough: the loop writes at most one character per input character, and
  // rounding up to a multiple of 4 adds at most three "=". "YWI" becomes "YWI=", which decodes to
  // "ab". The buffer starts uninitialized, so just the first n characters may be read.
  QString prepared(body.size() + 3, Qt::Uninitialized);
  QChar *d = prepared.data();
  qsizetype n = 0;
  for (QChar c : body) {
    if (text::isPatternSpace(c.unicode())) continue;
    d[n++] = c == u'-' ? QChar(u'+') : c == u'_' ? QChar(u'/') : c;
  }
  while (n % 4 != 0) d[n++] = u'=';
  const auto bytes = text::base64Decode(QStringView(d, n));
  if (!bytes) return setError(error, u"vmess: 链接内容不是有效的 Base64"), std::nullopt;
  if (!text::isUtf8(*bytes)) return setError(error, u"vmess: 链接内容不是有效的 UTF-8"), std::nullopt;
  return bytes;
}

// The order of the checks matters. The parser would skip a byte-order mark silently, so it is
// refused beforehand, and the depth is measured before a tree exists. With the third argument
// false, parse reports bad text as a discarded value and does not throw.
std::optional<Json> vmessJson(const QByteArray &bytes, QString *error) {
  // JSON text cannot start with a byte-order mark.
  if (bytes.startsWith("\xEF\xBB\xBF")) return setError(error, u"vmess: 链接内容不是有效的 JSON"), std::nullopt;
  const std::string json = bytes.toStdString();
  if (nestingDepth(json) > kMaxVmessDepth) return setError(error, u"vmess: 链接内容不是有效的 JSON"), std::nullopt;
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return setError(error, u"vmess: 链接内容不是有效的 JSON"), std::nullopt;
  if (!j.is_object()) return setError(error, u"vmess: 链接内容不是 JSON 对象"), std::nullopt;
  return j;
}

// Reads the usual vmess payload, a flat object of plain strings and integers,
// without building a JSON tree. Anything else (nesting, \u escapes, fractions,
// exponents, errors) gives nothing and takes the full parser's road, which
// also words the errors.
class FlatObjectScanner {
 public:
  // Keeps bare pointers into the caller's buffer, which must outlive the scan. p_ moves forward
  // through the text and is not rewound after a mismatch, so one object serves for one scan.
  FlatObjectScanner(const char *p, const char *end) : p_(p), end_(end) {}

  std::optional<VmessFields> scan() {
    VmessFields fields;
    skipSpace();
    if (!eat('{')) return std::nullopt;
    skipSpace();
    // "{}" is a success with no fields, distinct from the empty optional that sends the caller to
    // the full parser. A comma must be followed by another quoted name, so {"a":1,} is turned away
    // by readString.
    if (!eat('}')) {
      while (true) {
        std::string key;
        if (!readString(key)) return std::nullopt;
        skipSpace();
        if (!eat(':')) return std::nullopt;
        skipSpace();
        Json value;
        if (!readValue(value)) return std::nullopt;
        put(fields, std::move(key), std::move(value));
        skipSpace();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        skipSpace();
      }
    }
    skipSpace();
    // Text after the closing brace makes the whole scan fail, even though the fields were read.
    if (p_ != end_) return std::nullopt;
    return fields;
  }

 private:
  // A repeated name keeps its first position and takes the new value: {"a":1,"b":2,"a":3} gives
  // a=3, b=2. The linear search suits the handful of fields in a usual payload.
  static void put(VmessFields &fields, std::string key, Json value) {
    for (auto &f : fields)
      if (f.first == key) {
        f.second = std::move(value);  // a repeated name: the last one counts
        return;
      }
    fields.emplace_back(std::move(key), std::move(value));
  }

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Appends to out, so callers pass an empty string; on failure out may hold a part of the text.
  // Bytes from 0x20 up are copied unchecked, as vmessBytes has already verified the UTF-8.
  bool readString(std::string &out) {
    if (!eat('"')) return false;
    while (p_ != end_) {
      // Unsigned on purpose: where char is signed, the bytes of a Chinese name such as 0xE8 would
      // be negative and fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(char(c));
        continue;
      }
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;
      }
    }
    return false;
  }

  // The length is compared first so that memcmp cannot read past end_. "nullx" matches here, but
  // scan() then finds neither "," nor "}" and gives up.
  bool literal(const char *word) {
    const std::size_t n = std::strlen(word);
    if (std::size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool readValue(Json &out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!readString(s)) return false;
        out = std::move(s);
        return true;
      }
      // out is set before the word is known to match; on false the caller drops it.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return readInteger(out);
    }
  }

  bool readInteger(Json &out) {
    const bool negative = eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t v = 0;
    // A leading zero stands alone. In "007" the second zero is then still waiting and the check
    // after the loop refuses it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        // Guarantees that v * 10 + 9 still fits in 64 bits. The limit is 1844674407370955160, so
        // the last few values that would fit, from 18446744073709551610 on, are also left to the
        // full parser.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
        v = v * 10 + std::uint64_t(*p_++ - '0');
      }
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (negative) {
      // Keeps the negation within int64. The lowest int64 value has a magnitude one above this
      // limit and therefore goes to the full parser.
      if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
      out = Json(std::int64_t(-std::int64_t(v)));
    } else {
      out = Json(v);
    }
    return true;
  }

  const char *p_;
  const char *end_;
};

}  // namespace

std::optional<Json> decodeVmessPayload(QStringView payload, QString *error) {
  const auto bytes = vmessBytes(payload, error);
  if (!bytes) return std::nullopt;
  return vmessJson(*bytes, error);
}

std::optional<VmessFields> decodeVmessFields(QStringView payload, QString *error) {
  const auto bytes = vmessBytes(payload, error);
  if (!bytes) return std::nullopt;
  // A scan that gives nothing has not touched *error, so the full parser can decide afresh from
  // the same bytes whether the payload is bad or just unusual.
  if (auto flat = FlatObjectScanner(bytes->cbegin(), bytes->cend()).scan()) return flat;
  const auto j = vmessJson(*bytes, error);
  if (!j) return std::nullopt;
  VmessFields fields;
  for (auto it = j->begin(); it != j->end(); ++it) fields.emplace_back(it.key(), it.value());
  return fields;
}

std::optional<Json> Subscription::_vmessMap(QStringView link) {
  if (!startsWithCi(link, u"vmess://")) return std::nullopt;
  return decodeVmessPayload(link.mid(8));
}

QString Subscription::_hostOf(QStringView url) {
  const auto u = LinkUri::parse(url);
  if (!u || u->host.isEmpty()) return QStringLiteral("?");
  return u->host;
}

QString Subscription::connKeyOf(QStringView link) {
  if (MieruLink::isMieru(link)) return MieruLink::connKeyOf(link);
  if (auto m = _vmessMap(link)) {
    // The display name is dropped before the key is built, so renaming a vmess link leaves its key
    // unchanged. A vmess link whose payload does not decode falls through to the general road
    // below.
    m->erase("ps");
    return u"vmess:" + text::fromStd(text::dumpCompact(text::canonical(*m)));
  }
  return fragmentlessSortedQuery(link);
}

QString Subscription::hostOf(QStringView link) {
  if (auto m = _vmessMap(link)) {
    const auto add = m->find("add");
    return add == m->end() ? QString() : text::jsonText(*add);
  }
  if (startsWithCi(link, u"ss://")) {
    QStringView body = link.mid(5);
    const qsizetype hash = body.indexOf(u'#');
    if (hash >= 0) body = body.left(hash);
    if (!body.contains(u'@')) {
      const auto bytes = text::base64Decode(text::base64UrlToStandardPadded(text::withoutSpace(body)));
      const auto decoded = bytes ? text::utf8Decode(*bytes) : std::nullopt;
      if (decoded && decoded->contains(u'@')) {
        QString rest = decoded->mid(decoded->lastIndexOf(u'@') + 1);
        const qsizetype colon = rest.lastIndexOf(u':');
        if (colon > 0) rest.truncate(colon);
        return rest;
      }
    }
  }
  return _hostOf(link);
}

}  // namespace quillon

// ---- Parsing

namespace quillon {

namespace {

// Must stay lower case, since _hasScheme folds just the line's letters.
constexpr QStringView kSchemes[] = {u"anytls://", u"ss://", u"trojan://", u"vless://", u"vmess://", u"mierus://"};

}  // namespace

bool Subscription::_hasScheme(QStringView line) {
  for (QStringView scheme : kSchemes) {
    if (line.size() < scheme.size()) continue;
    bool same = true;
    for (qsizetype i = 0; i < scheme.size() && same; ++i) {
      char16_t c = line[i].unicode();
      if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
      same = c == scheme[i].unicode();
    }
    if (same) return true;
  }
  return false;
}

std::optional<QString> Subscription::_tryBase64(QStringView input) {
  QString prepared(input.size() + 3, Qt::Uninitialized);
  QChar *d = prepared.data();
  qsizetype n = 0;
  for (QChar c : input) {
    if (text::isPatternSpace(c.unicode())) continue;
    d[n++] = c == u'-' ? QChar(u'+') : c == u'_' ? QChar(u'/') : c;
  }
  while (n % 4 != 0) d[n++] = u'=';
  const auto bytes = text::base64Decode(QStringView(d, n));
  if (!bytes) return std::nullopt;
  auto decoded = text::utf8Decode(*bytes);
  // The "://" test keeps a plain text that happens to decode as Base64 from replacing itself with
  // garbage; parse then reads the original.
  if (!decoded || !decoded->contains(u"://")) return std::nullopt;
  return decoded;
}

QList<ProxyNode> Subscription::parse(QStringView input, const std::function<void(const QString &)> &log) {
  const QString trimmedText = text::trimmed(input);
  const auto decoded = _tryBase64(trimmedText);
  const QString &body = decoded ? *decoded : trimmedText;
  QList<ProxyNode> nodes;
  qsizetype start = 0;
  const qsizetype size = body.size();
  // "a\r\nb" is cut into "a", "" and "b", and the empty piece is skipped, so both line endings
  // work. start ends at size + 1, which stops the loop.
  while (start <= size) {
    qsizetype end = start;
    while (end < size && body[end] != u'\n' && body[end] != u'\r') ++end;
    const QStringView raw = QStringView(body).mid(start, end - start);
    if (!raw.isEmpty()) {
      const QString line = text::trimmed(raw);
      if (_hasScheme(line)) {
        if (line.size() >= 9 && (line[0] == u'm' || line[0] == u'M') && MieruLink::isMieru(line) &&
            !MieruLink::toOutboundFields(line, QStringLiteral("x"))) {
          if (log) log(QStringLiteral("订阅: 跳过一条格式不对的 mieru 线路"));
        } else {
          nodes.append(ProxyNode{nameOf(line), line});
        }
      }
    }
    start = end + 1;
  }
  return nodes;
}

std::optional<QString> Subscription::_vmessPs(QStringView link) {
  if (!startsWithCi(link, u"vmess://")) return std::nullopt;
  const auto fields = decodeVmessFields(link.mid(8));
  if (!fields) return std::nullopt;
  for (const auto &[key, value] : *fields)
    if (key == "ps") return value.is_null() ? std::nullopt : std::optional<QString>(text::jsonText(value));
  return std::nullopt;
}

// The first source that is not empty wins: mieru's own name and host, the fragment, the vmess "ps"
// field, then the URI host. The fixed word is for links that do not parse at all.
QString Subscription::nameOf(QStringView link) {
  if (MieruLink::isMieru(link)) {
    if (auto name = MieruLink::nameOf(link); name && !name->isEmpty()) return *name;
    const QString host = MieruLink::hostOf(link);
    if (!host.isEmpty()) return host;
  }
  const qsizetype hash = link.indexOf(u'#');
  if (hash >= 0 && hash + 1 < link.size()) {
    const QStringView fragment = link.mid(hash + 1);
    const auto decoded = text::percentDecode(fragment, true, text::PercentMode::strict);
    // A fragment with broken percent escapes is shown raw, which is better than losing the name.
    const QString name = decoded ? *decoded : fragment.toString();
    if (!name.isEmpty()) return name;
  }
  if (auto ps = _vmessPs(link); ps && !ps->isEmpty()) return *ps;
  const auto uri = LinkUri::parse(link);
  if (!uri) return QStringLiteral("节点");
  return uri->host;
}

QString Subscription::bustedUrl(QStringView url, qint64 nowMs) {
  const qsizetype hash = url.indexOf(u'#');
  // "?" is looked for before the fragment alone, since one inside it starts no query. "h?a=1#f"
  // with 5 gives "h?a=1&_=5#f".
  const QStringView head = hash >= 0 ? url.left(hash) : url;
  QString out = head.toString();
  out += head.contains(u'?') ? u'&' : u'?';
  out += u"_=" + QString::number(nowMs);
  if (hash >= 0) out += url.mid(hash);
  return out;
}

}  // namespace quillon
