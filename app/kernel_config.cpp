/*
 * Turns share links into kernel outbounds and writes the whole kernel configuration as JSON text.
 * buildDocument fixes the tags for the full node list first, then hands each link to
 * buildOutbound, which picks a builder by scheme; the builder returns ordered fields that go
 * straight into the streaming writer. A link that cannot be used throws LinkFormatError, which
 * ends the build for the selected node and otherwise becomes a left-out entry with a note. The
 * writer only appends, so the document's sections follow the order of the calls, and each begin
 * call needs its matching end call.
 */
#include "kernel_config.h"

#include "json_writer.h"
#include "link_uri.h"
#include "net/mieru_link.h"
#include "rules_r1.h"
#include "subscription.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quillon {

// A null logMessage, the default argument, falls back to message. An empty string that is not null
// would be kept as it is, so the test is isNull and not isEmpty.
LinkFormatError::LinkFormatError(const QString &message, const QString &logMessage)
    : std::runtime_error(message.toStdString()),
      message_(message),
      logMessage_(logMessage.isNull() ? message : logMessage) {}

// Named in three places of the document: the upstream, the first proxy_server_nameserver and the
// address of the "cn" server. Changing it moves all three.
const char *const KernelConfig::kResolverA = "udp://223.5.5.5";
const char *const KernelConfig::kResolverB = "udp://119.29.29.29";
const char *const KernelConfig::kDohFallback = "https://1.1.1.1/dns-query";
const char *const KernelConfig::kNtpServers = "ntp.aliyun.com,time.apple.com,time.cloudflare.com,pool.ntp.org";

namespace {

// Being noreturn, it lets callers dereference an optional right after the check without an else
// branch. The text serves both the user and the log, so it must not quote a whole link.
[[noreturn]] void raise(const QString &message) { throw LinkFormatError(message); }

// A scheme as share links write one: a letter, then letters, digits, "+-.".
bool looksLikeScheme(QStringView scheme) {
  // Expects lower-case input: buildOutbound lowers the scheme first, and an upper-case letter is
  // refused here. "h2+x" passes, "2h" fails on its first character.
  if (scheme.isEmpty() || scheme.size() > 32) return false;
  for (qsizetype i = 0; i < scheme.size(); ++i) {
    const char16_t c = scheme[i].unicode();
    const bool letter = c >= u'a' && c <= u'z';
    if (!letter && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return false;
  }
  return true;
}

struct UriLink {
  LinkUri uri;
  QueryParams query;
};

// The scheme is used only to prefix the error texts; matching it is the work of buildOutbound.
// Query and address are both parsed before a builder adds its first field.
UriLink parseUriLink(QStringView link, QStringView scheme) {
  QString error;
  auto u = LinkUri::parse(link, &error);
  if (!u) raise(scheme + u": 链接格式不对(" + error + u')');
  auto q = QueryParams::parse(u->query);
  if (!q) raise(scheme + u": 链接参数的百分号编码不对");
  return {std::move(*u), std::move(*q)};
}

// For the protocols whose user part is a password, anytls and trojan. vless passes userInfo on as
// it stands, as its uuid.
QString decodedUserInfo(const LinkUri &u, QStringView scheme) {
  auto v = text::percentDecode(u.userInfo, false);
  if (!v) raise(scheme + u": 链接里的密码编码不对");
  return *v;
}

// "", "tcp", "raw", "none" -> no transport; ws/websocket -> ws; others as given.
QString transportOf(QStringView raw) {
  const QString t = text::lower(text::trimmed(raw));
  if (t.isEmpty() || t == u"tcp" || t == u"raw" || t == u"none") return QString();
  if (t == u"ws" || t == u"websocket") return QStringLiteral("ws");
  return t;
}

// Blank items are dropped, so "h2, ,http/1.1" gives two entries, "h2" and "http/1.1".
QStringList splitTrimmedList(QStringView raw) {
  QStringList list;
  for (QStringView item : raw.split(u',')) {
    QString t = text::trimmed(item);
    if (!t.isEmpty()) list.append(std::move(t));
  }
  return list;
}

// An optional setting without a value leaves its key out of the outbound instead of writing "".
void addIfNotEmpty(OutboundFields &o, const char *key, const QString &value) {
  if (!value.isEmpty()) o.add(key, value);
}

OutboundFields anytlsOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"anytls");
  OutboundFields o;
  o.add("type", QStringLiteral("anytls"));
  o.add("name", tag);
  o.add("server", u.host);
  // anytls links commonly leave out the port of their default, 443.
  o.add("port", qint64(u.hasPort ? u.port : 443));
  o.add("password", decodedUserInfo(u, u"anytls"));
  // sni wins over peer, and the host stands in when neither is given. The choice goes by has(),
  // not by whether the value is empty.
  o.add("servername", q.has(u"sni") ? q.last(u"sni") : q.has(u"peer") ? q.last(u"peer") : u.host);
  // Either spelling turns verification off, but only with the exact value "1"; "true" leaves it
  // on.
  o.add("skip_verify", q.last(u"insecure") == u"1" || q.last(u"allowInsecure") == u"1");
  const QString a = q.last(u"alpn");
  QStringList alpn;
  if (!a.isEmpty()) {
    // Items are kept exactly as written, without the trimming that splitTrimmedList does.
    for (QStringView item : QStringView(a).split(u',')) alpn.append(item.toString());
  } else {
    alpn = {QStringLiteral("h2"), QStringLiteral("http/1.1")};
  }
  o.add("alpn", std::move(alpn));
  return o;
}

OutboundFields trojanOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"trojan");
  OutboundFields o;
  o.add("type", QStringLiteral("trojan"));
  o.add("name", tag);
  o.add("server", u.host);
  o.add("port", qint64(u.port));
  o.add("password", decodedUserInfo(u, u"trojan"));
  o.add("tls", true);
  o.add("servername", q.has(u"sni") ? q.last(u"sni") : u.host);
  o.add("skip_verify", q.last(u"allowInsecure") == u"1" || q.last(u"insecure") == u"1");
  return o;
}

OutboundFields vlessOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"vless");
  const QString type = q.last(u"type");
  // transportOf passes unknown names through, so without this check "kcp" would end up in the
  // outbound as a transport.
  if (text::lower(text::trimmed(type)) == u"kcp") raise(QStringLiteral("vless: 暂不支持 mKCP 传输(experimental)"));
  const QString security = text::lower(q.last(u"security"));
  // The raw text is kept beside the normalised one so that the error can quote the value as the
  // link wrote it.
  const QString peRaw = q.last(u"packetEncoding");
  const QString pe = text::lower(text::trimmed(peRaw));
  QString packetEncoding;
  if (pe.isEmpty() || pe == u"xudp") packetEncoding = QStringLiteral("xudp");
  else if (pe == u"none") packetEncoding = QString();
  else if (pe == u"packet" || pe == u"packetaddr") packetEncoding = QStringLiteral("packetaddr");
  else raise(u"vless: packetEncoding=" + peRaw + u" 未知");

  OutboundFields o;
  o.add("type", QStringLiteral("vless"));
  o.add("name", tag);
  o.add("server", u.host);
  o.add("port", qint64(u.port));
  o.add("uuid", u.userInfo);
  // Written even when empty: a missing packetEncoding gives "xudp", while "none" gives an explicit
  // "". Using addIfNotEmpty here would make "none" look like an absent key.
  o.add("packet_encoding", packetEncoding);
  // reality counts as TLS too, so such a node carries both "tls" and "reality".
  o.add("tls", security == u"tls" || security == u"reality");
  addIfNotEmpty(o, "transport", transportOf(type));
  addIfNotEmpty(o, "servername", q.last(u"sni"));
  addIfNotEmpty(o, "ws_path", q.last(u"path"));
  addIfNotEmpty(o, "ws_host", q.last(u"host"));
  addIfNotEmpty(o, "grpc_service_name", q.last(u"serviceName"));
  addIfNotEmpty(o, "flow", q.last(u"flow"));
  addIfNotEmpty(o, "fingerprint", q.last(u"fp"));
  addIfNotEmpty(o, "encryption", q.last(u"encryption"));
  addIfNotEmpty(o, "ech", text::trimmed(q.last(u"ech")));
  // The keys pbk, sid and pqv are read only under reality; with any other security they are
  // ignored.
  if (security == u"reality") {
    o.add("reality", true);
    addIfNotEmpty(o, "public_key", q.last(u"pbk"));
    addIfNotEmpty(o, "short_id", q.last(u"sid"));
    addIfNotEmpty(o, "mldsa65_verify", text::trimmed(q.last(u"pqv")));
  }
  if (q.last(u"allowInsecure") == u"1" || q.last(u"insecure") == u"1") o.add("skip_verify", true);
  const QString alpn = q.last(u"alpn");
  if (!alpn.isEmpty()) o.add("alpn", splitTrimmedList(alpn));
  return o;
}

// Missing/null -> 0; integers as they are; other numbers truncated; anything
// else read as trimmed decimal text, 0 when that fails.
qint64 numberRule(const Json *it) {
  if (!it || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    // This test must come before is_number_integer, which is also true for unsigned values. A
    // value above the qint64 maximum is capped there instead of wrapping to a negative number.
    const auto v = it->get<std::uint64_t>();
    return v > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Truncates toward zero: 443.9 gives 443 and -1.5 gives -1. The limits of 9.2e18 lie just
    // inside the qint64 range, so the final cast is always defined. The comparisons are negated on
    // purpose: NaN fails the first one and yields the minimum.
    const double d = std::trunc(it->get<double>());
    if (!(d > -9.2e18)) return std::numeric_limits<qint64>::min();
    if (!(d < 9.2e18)) return std::numeric_limits<qint64>::max();
    return qint64(d);
  }
  return text::parseDecimal(text::jsonText(*it)).value_or(0);
}

OutboundFields vmessOutbound(QStringView link, const QString &tag) {
  QString error;
  const auto m = decodeVmessFields(link.mid(8), &error);
  if (!m) raise(error);
  // A linear search in which the first of several equal keys wins. The pointer refers into m and
  // holds only while m lives, that is, within this function.
  auto find = [&](const char *key) -> const Json * {
    for (const auto &f : *m)
      if (f.first == key) return &f.second;
    return nullptr;
  };
  auto field = [&](const char *key) {
    // A missing key reads as an empty string, which addIfNotEmpty then drops.
    const Json *v = find(key);
    return v ? text::jsonText(*v) : QString();
  };
  const QString net = field("net");
  if (text::lower(text::trimmed(net)) == u"kcp") raise(QStringLiteral("vmess: 暂不支持 mKCP 传输(experimental)"));
  const QString transport = transportOf(net);
  // A grpc node carries its service name in "path".
  const bool grpc = transport == u"grpc";
  OutboundFields o;
  o.add("type", QStringLiteral("vmess"));
  o.add("name", tag);
  o.add("server", field("add"));
  o.add("port", numberRule(find("port")));
  o.add("uuid", field("id"));
  const Json *aid = find("aid");
  // alterId is read only when aid is missing or null; an aid of 0 is used as it is. When both are
  // missing, numberRule gets a null pointer and returns 0.
  o.add("alter_id", numberRule(aid && !aid->is_null() ? aid : find("alterId")));
  o.add("tls", field("tls") == u"tls");
  addIfNotEmpty(o, "security", field("scy"));
  addIfNotEmpty(o, "transport", transport);
  addIfNotEmpty(o, "servername", field("sni"));
  // "path" goes to exactly one of two keys: with net=grpc and path=svc the outbound gets
  // grpc_service_name "svc" and no ws_path.
  if (!grpc) addIfNotEmpty(o, "ws_path", field("path"));
  addIfNotEmpty(o, "ws_host", field("host"));
  if (grpc) addIfNotEmpty(o, "grpc_service_name", field("path"));
  addIfNotEmpty(o, "fingerprint", field("fp"));
  addIfNotEmpty(o, "ech", text::trimmed(field("ech")));
  const QString alpn = field("alpn");
  if (!alpn.isEmpty()) o.add("alpn", splitTrimmedList(alpn));
  return o;
}

// Returns nothing both for bad base64 and for bytes that are not UTF-8. ssOutbound relies on this
// to tell an encoded part from a plain one.
std::optional<QString> ssBase64(QStringView v) {
  const auto bytes = text::base64Decode(text::base64UrlToStandardPadded(v));
  return bytes ? text::utf8Decode(*bytes) : std::nullopt;
}

OutboundFields ssOutbound(QStringView link, const QString &tag) {
  QString body = link.mid(5).toString();
  // Fragment and query go first, so that an '@' or ':' in a node name or plugin option cannot be
  // taken for a separator below.
  qsizetype cut = body.indexOf(u'#');
  if (cut >= 0) body.truncate(cut);
  cut = body.indexOf(u'?');
  if (cut >= 0) body.truncate(cut);
  QString user, address;
  // Two layouts are told apart here: an '@' in sight means only the user part may be encoded, none
  // means the whole body is. The last '@' is used, so an '@' inside the password stays with the
  // user part.
  const qsizetype at = body.lastIndexOf(u'@');
  if (at >= 0) {
    user = body.left(at);
    address = body.mid(at + 1);
    // The common "host:port/?plugin=..." form: the slash is no part of the port.
    if (address.endsWith(u'/')) address.chop(1);
    // Percent-decoding is tried only when base64 gives nothing, so a decoded password that
    // contains '%' is not decoded a second time.
    if (auto d = ssBase64(user)) {
      user = *d;
    } else {
      // The plain form (the 2022 ciphers' keys) is percent-encoded.
      auto plain = text::percentDecode(user, false);
      if (!plain) raise(QStringLiteral("ss: 链接里的密码编码不对"));
      user = *plain;
    }
  } else {
    // A body that does not decode stays as it was. It holds no '@', so the check below then
    // rejects it.
    if (auto d = ssBase64(body)) body = *d;
    const qsizetype at2 = body.lastIndexOf(u'@');
    if (at2 < 0) raise(QStringLiteral("ss: 链接里缺少 @"));
    user = body.left(at2);
    address = body.mid(at2 + 1);
  }
  // The first colon splits, so the password may contain more of them: "m:a:b" is method "m" and
  // password "a:b".
  const qsizetype colon = user.indexOf(u':');
  if (colon < 0) raise(QStringLiteral("ss: 链接里缺少加密方式与密码的分隔符 :"));
  // The last colon splits, because an IPv6 host has colons of its own: "[::1]:8388" gives port
  // 8388 and "[::1]", which loses its brackets and becomes "::1".
  const qsizetype portColon = address.lastIndexOf(u':');
  if (portColon < 0) raise(QStringLiteral("ss: 链接里缺少端口"));
  QString host = address.left(portColon);
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  const auto port = text::parseDecimal(QStringView(address).mid(portColon + 1));
  if (!port) raise(u"ss: 端口不是数字: " + address.mid(portColon + 1));
  OutboundFields o;
  o.add("type", QStringLiteral("shadowsocks"));
  o.add("name", tag);
  o.add("server", host);
  o.add("port", *port);
  o.add("method", user.left(colon));
  o.add("password", user.mid(colon + 1));
  return o;
}

}  // namespace

namespace {

// The outbound of one link; *unusedBindings receives what a mieru link lists
// beyond what its outbound uses.
OutboundFields buildOutbound(QStringView link, const QString &tag, QStringList *unusedBindings) {
  // A mieru link is recognised the same way here as in the key and host helpers.
  if (MieruLink::isMieru(link)) {
    auto o = MieruLink::toOutboundFields(link, tag, unusedBindings);
    if (!o) raise(QStringLiteral("mieru 链接格式不对"));
    return std::move(*o);
  }
  const qsizetype sep = link.indexOf(u"://");
  // Without "://" the whole line is taken as the scheme, so plain text normally ends in the
  // unsupported-protocol error below.
  const QString scheme = text::lower(sep < 0 ? link : link.left(sep));
  if (scheme == u"anytls") return anytlsOutbound(link, tag);
  if (scheme == u"trojan") return trojanOutbound(link, tag);
  if (scheme == u"vless") return vlessOutbound(link, tag);
  if (scheme == u"ss") return ssOutbound(link, tag);
  if (scheme == u"vmess") return vmessOutbound(link, tag);
  const QString message = u"暂不支持的协议: " + scheme;
  if (sep >= 0 && looksLikeScheme(scheme)) throw LinkFormatError(message);
  throw LinkFormatError(message, QStringLiteral("暂不支持的协议(这一行不是分享链接)"));
}

}  // namespace

OutboundFields KernelConfig::outboundFieldsFor(QStringView link, const QString &tag) {
  // A single-link caller has no use for the list of unused mieru bindings, so none is collected.
  return buildOutbound(link, tag, nullptr);
}

Json KernelConfig::outboundFor(QStringView link, const QString &tag) { return outboundFieldsFor(link, tag).toJson(); }

QStringList KernelConfig::tagsFor(const QList<ProxyNode> &nodes) {
  QStringList bases;
  bases.reserve(nodes.size());
  for (const ProxyNode &n : nodes) {
    const QString t = text::trimmed(n.name);
    // Nameless nodes share one base and are numbered like any other repeated name.
    bases.append(t.isEmpty() ? QStringLiteral("节点") : t);
  }
  // All bases are known before the first suffix is tried, so a made-up tag cannot take the real
  // name of a later node. Names "A", "A", "A (2)" give the tags "A", "A (3)", "A (2)".
  const QSet<QString> baseSet(bases.begin(), bases.end());
  // Per base: how many times it came, and the suffix below which every one is
  // taken. A suffix once taken stays taken (the bases are fixed, the given tags
  // only grow), so each repeat's search goes on where the last one stopped and
  // the whole walk stays linear.
  struct Seen {
    int count = 0;
    qint64 nextFree = 0;
  };
  QHash<QString, Seen> seen;
  QSet<QString> given;
  QStringList tags;
  tags.reserve(nodes.size());
  for (const QString &base : bases) {
    // The reference is good only for this pass: the next insertion into seen may rehash and move
    // the entries.
    Seen &s = seen[base];
    const int k = ++s.count;
    QString tag = base;
    if (k > 1) {
      // Numbering starts at 2 for the second occurrence. If "A (2)" was taken and "A (3)" given,
      // nextFree is 4, so the third "A" starts at 4 instead of at its count, 3.
      for (qint64 c = std::max<qint64>(k, s.nextFree);; ++c) {
        tag = base + u" (" + QString::number(c) + u')';
        if (!baseSet.contains(tag) && !given.contains(tag)) {
          s.nextFree = c + 1;
          break;
        }
      }
    }
    given.insert(tag);
    tags.append(tag);
  }
  return tags;
}

QString KernelConfig::buildMulti(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                                 const QString &mode, const QList<CustomRule> &customRules) {
  return buildDocument(nodes, selected, geoDir, mode, customRules).text;
}

KernelDocument KernelConfig::buildDocument(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                                           const QString &mode, const QList<CustomRule> &customRules) {
  // Cleaned once and used for both the routing lines and the DNS rules, so the two always come
  // from the same set.
  const QList<CustomRule> rules = CustomRules::sanitize(customRules);
  const QStringList customLines = CustomRules::ruleLines(rules);
  const Json dnsRules = CustomRules::directDnsRules(rules);
  // Computed over the full list before any node is built, so a node that fails later does not
  // shift the numbers of the others.
  const QStringList tags = tagsFor(nodes);
  const bool geo = !geoDir.isEmpty();
  const bool selectedInList = selected >= 0 && selected < nodes.size();

  KernelDocument doc;
  PrettyJsonWriter w;
  // Only a guess at the size, to avoid repeated regrowth: 10,000 nodes reserve 4,008,192
  // characters. Longer text still works.
  w.reserve(8192 + nodes.size() * 400);
  w.beginObject();
  w.key("outbounds");
  w.beginArray();
  // A node that cannot be built is left out; the others keep their tags, so
  // latency results and the selection still name the same nodes.
  QStringList builtTags;
  builtTags.reserve(nodes.size());
  std::optional<LinkFormatError> firstError;
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    QStringList unused;
    try {
      // The outbound is complete before the writer is called, so a link that throws leaves no
      // half-written object in the array. Keep the two steps in this order.
      w.value(buildOutbound(nodes[i].link, tags[i], &unused));
    } catch (const LinkFormatError &e) {
      // Leaving out the selected node would make the selector's default name an outbound that is
      // not there, so its error ends the build. Exceptions of other types are not caught here at
      // all.
      if (selectedInList && i == selected) throw;
      if (!firstError) firstError = e;
      doc.leftOut.append({i, tags[i], e.logMessage()});
      doc.notes.append(u"配置: 跳过无法使用的节点「" + tags[i] + u"」: " + e.logMessage());
      continue;
    }
    builtTags.append(tags[i]);
    if (!unused.isEmpty())
      doc.notes.append(u"配置: 节点「" + tags[i] + u"」的 mieru 链接同时有 TCP 和 UDP 端口,只用 TCP 的,没用上: " +
                       unused.join(u','));
  }
  // Reached with an error only when the selected index is outside the list, since otherwise the
  // loop has already thrown. An empty node list has no error and still yields a document, with an
  // empty default.
  if (builtTags.isEmpty() && firstError) throw *firstError;
  w.endArray();
  w.key("tun_mtu");
  w.value(1280);

  QString selectedTag;
  // This tag is certain to be among builtTags, because a selected node that failed has thrown
  // above.
  if (selectedInList) selectedTag = tags[selected];
  else if (!builtTags.isEmpty()) selectedTag = builtTags.first();
  w.key("groups");
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.value("selector");
  w.key("name");
  w.value("proxy");
  w.key("outbounds");
  w.value(builtTags);
  w.key("default");
  w.value(QStringView(selectedTag));
  w.key("interrupt_exist_connections");
  w.value(true);
  w.endObject();
  w.endArray();

  const QStringList lan = lanRules();
  // The user's lines come before the LAN and r1 rules, and the catch-all MATCH closes the list. A
  // new rule has to be added before that last append.
  QStringList ruleList = customLines + lan;
  if (geo) ruleList += r1Rules();
  ruleList.append(QStringLiteral("MATCH,proxy"));
  w.key("rules");
  w.value(ruleList);
  w.key("global_rules");
  w.value(lan);
  w.key("mode");
  // Any mode other than "global", in whatever case, becomes "rule"; that includes an empty string.
  w.value(text::lower(mode) == u"global" ? "global" : "rule");
  w.key("block_quic");
  w.value(true);
  w.key("final");
  w.value("proxy");
  w.key("proxy_group");
  w.value("proxy");
  // The same flag governs the r1 rules above, and the fallback_filter and geosite DNS rule below.
  // They must stay together, as they name data found in this directory.
  if (geo) {
    w.key("geo_dir");
    w.value(QStringView(geoDir));
  }

  w.key("dns");
  w.beginObject();
  w.key("fake_ip");
  w.value(true);
  w.key("timeout_ms");
  w.value(2000);
  w.key("upstream");
  w.value(kResolverA);
  w.key("fallback");
  w.value(QStringList{QString::fromUtf8(kDohFallback)});
  if (geo) {
    w.key("fallback_filter");
    w.beginObject();
    w.key("geoip");
    w.value(true);
    w.key("geoip_code");
    w.value("r1-cn");
    w.endObject();
  }
  w.key("proxy_server_nameserver");
  w.value(QStringList{QString::fromUtf8(kResolverA), QString::fromUtf8(kResolverB)});
  w.key("servers");
  w.beginArray();
  w.beginObject();
  w.key("tag");
  // The DNS rules written below refer to this server by its tag, so a rename has to reach them
  // too.
  w.value("cn");
  w.key("address");
  w.value(kResolverA);
  w.endObject();
  w.endArray();
  w.key("rules");
  w.beginArray();
  // Custom DNS rules are written ahead of the built-in geosite and "cn" suffix rules, matching the
  // order of the routing rules.
  for (const Json &r : dnsRules) w.value(r);
  if (geo) {
    w.beginObject();
    w.key("geosite");
    w.value(QStringList{QStringLiteral("r1-cn"), QStringLiteral("r1-vendorcn"), QStringLiteral("r1-appledirect")});
    w.key("server");
    w.value("cn");
    w.endObject();
  }
  w.beginObject();
  w.key("domain_suffix");
  w.value(QStringList{QStringLiteral("cn")});
  w.key("server");
  w.value("cn");
  w.endObject();
  w.endArray();
  w.endObject();

  w.key("ntp");
  w.value(true);
  w.key("ntp_server");
  w.value(kNtpServers);
  w.endObject();
  // Moves the text out of the writer, so it must follow the last endObject, and w must not be used
  // for text afterwards.
  doc.text = w.take();
  return doc;
}

}  // namespace quillon
