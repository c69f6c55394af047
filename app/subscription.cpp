#include "subscription.h"

#include "link_uri.h"
#include "net/mieru_link.h"

#include <algorithm>

namespace quillon {

namespace {

// Deeper payloads are refused so that no walk over them can exhaust the stack.
constexpr int kMaxVmessDepth = 64;

// The deepest nesting of arrays and objects, strings skipped.
int nestingDepth(const std::string &json) {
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

bool startsWithCi(QStringView s, QStringView prefix) {
  return s.size() >= prefix.size() && s.left(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<Json> decodeVmessPayload(QStringView payload, QString *error) {
  auto fail = [&](const char16_t *why) -> std::optional<Json> {
    if (error) *error = QString::fromUtf16(why);
    return std::nullopt;
  };
  QString s = text::trimmed(payload);
  const qsizetype hash = s.indexOf(u'#');
  if (hash >= 0) s.truncate(hash);
  s = text::base64UrlToStandardPadded(text::withoutSpace(s));
  const auto bytes = text::base64Decode(s);
  if (!bytes) return fail(u"vmess: 链接内容不是有效的 Base64");
  if (!text::isUtf8(*bytes)) return fail(u"vmess: 链接内容不是有效的 UTF-8");
  // JSON text cannot start with a byte-order mark.
  if (bytes->startsWith("\xEF\xBB\xBF")) return fail(u"vmess: 链接内容不是有效的 JSON");
  const std::string json = bytes->toStdString();
  if (nestingDepth(json) > kMaxVmessDepth) return fail(u"vmess: 链接内容不是有效的 JSON");
  const Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return fail(u"vmess: 链接内容不是有效的 JSON");
  if (!j.is_object()) return fail(u"vmess: 链接内容不是 JSON 对象");
  return j;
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
