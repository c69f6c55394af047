#include "kernel_config.h"

#include "link_uri.h"
#include "net/mieru_link.h"
#include "rules_r1.h"
#include "subscription.h"

#include <QHash>
#include <QSet>

#include <cmath>
#include <limits>

namespace quillon {

LinkFormatError::LinkFormatError(const QString &message)
    : std::runtime_error(message.toStdString()), message_(message) {}

const char *const KernelConfig::kResolverA = "udp://223.5.5.5";
const char *const KernelConfig::kResolverB = "udp://119.29.29.29";
const char *const KernelConfig::kDohFallback = "https://1.1.1.1/dns-query";
const char *const KernelConfig::kNtpServers = "ntp.aliyun.com,time.apple.com,time.cloudflare.com,pool.ntp.org";

namespace {

[[noreturn]] void raise(const QString &message) { throw LinkFormatError(message); }

std::string s(const QString &v) { return text::toStd(v); }

struct UriLink {
  LinkUri uri;
  QueryParams query;
};

UriLink parseUriLink(QStringView link, QStringView scheme) {
  QString error;
  auto u = LinkUri::parse(link, &error);
  if (!u) raise(scheme + u": 链接格式不对(" + error + u')');
  auto q = QueryParams::parse(u->query);
  if (!q) raise(scheme + u": 链接参数的百分号编码不对");
  return {std::move(*u), std::move(*q)};
}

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

Json splitTrimmedList(QStringView raw) {
  Json list = Json::array();
  for (QStringView item : raw.split(u',')) {
    const QString t = text::trimmed(item);
    if (!t.isEmpty()) list.push_back(s(t));
  }
  return list;
}

Json anytlsOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"anytls");
  Json o = Json::object();
  o["type"] = "anytls";
  o["name"] = s(tag);
  o["server"] = s(u.host);
  o["port"] = u.port;
  o["password"] = s(decodedUserInfo(u, u"anytls"));
  o["servername"] = s(q.has(u"sni") ? q.last(u"sni") : q.has(u"peer") ? q.last(u"peer") : u.host);
  o["skip_verify"] = q.last(u"insecure") == u"1" || q.last(u"allowInsecure") == u"1";
  Json alpn = Json::array();
  const QString a = q.last(u"alpn");
  if (!a.isEmpty()) {
    for (QStringView item : QStringView(a).split(u',')) alpn.push_back(s(item.toString()));
  } else {
    alpn = Json::array({"h2", "http/1.1"});
  }
  o["alpn"] = std::move(alpn);
  return o;
}

Json trojanOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"trojan");
  Json o = Json::object();
  o["type"] = "trojan";
  o["name"] = s(tag);
  o["server"] = s(u.host);
  o["port"] = u.port;
  o["password"] = s(decodedUserInfo(u, u"trojan"));
  o["tls"] = true;
  o["servername"] = s(q.has(u"sni") ? q.last(u"sni") : u.host);
  o["skip_verify"] = q.last(u"allowInsecure") == u"1" || q.last(u"insecure") == u"1";
  return o;
}

Json vlessOutbound(QStringView link, const QString &tag) {
  const auto [u, q] = parseUriLink(link, u"vless");
  const QString type = q.last(u"type");
  if (text::lower(text::trimmed(type)) == u"kcp")
    raise(QStringLiteral("vless: 暂不支持 mKCP 传输(experimental)"));
  const QString security = text::lower(q.last(u"security"));
  const QString peRaw = q.last(u"packetEncoding");
  const QString pe = text::lower(text::trimmed(peRaw));
  QString packetEncoding;
  if (pe.isEmpty() || pe == u"xudp") packetEncoding = QStringLiteral("xudp");
  else if (pe == u"none") packetEncoding = QString();
  else if (pe == u"packet" || pe == u"packetaddr") packetEncoding = QStringLiteral("packetaddr");
  else raise(u"vless: packetEncoding=" + peRaw + u" 未知");

  Json o = Json::object();
  o["type"] = "vless";
  o["name"] = s(tag);
  o["server"] = s(u.host);
  o["port"] = u.port;
  o["uuid"] = s(u.userInfo);
  o["packet_encoding"] = s(packetEncoding);
  o["tls"] = security == u"tls" || security == u"reality";
  auto optional = [&](const char *key, const QString &value) {
    if (!value.isEmpty()) o[key] = s(value);
  };
  optional("transport", transportOf(type));
  optional("servername", q.last(u"sni"));
  optional("ws_path", q.last(u"path"));
  optional("ws_host", q.last(u"host"));
  optional("grpc_service_name", q.last(u"serviceName"));
  optional("flow", q.last(u"flow"));
  optional("fingerprint", q.last(u"fp"));
  optional("encryption", q.last(u"encryption"));
  optional("ech", text::trimmed(q.last(u"ech")));
  if (security == u"reality") {
    o["reality"] = true;
    optional("public_key", q.last(u"pbk"));
    optional("short_id", q.last(u"sid"));
    optional("mldsa65_verify", text::trimmed(q.last(u"pqv")));
  }
  if (q.last(u"allowInsecure") == u"1" || q.last(u"insecure") == u"1") o["skip_verify"] = true;
  const QString alpn = q.last(u"alpn");
  if (!alpn.isEmpty()) o["alpn"] = splitTrimmedList(alpn);
  return o;
}

// Missing/null -> 0; integers as they are; other numbers truncated; anything
// else read as trimmed decimal text, 0 when that fails.
qint64 numberRule(const Json &obj, const char *key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (!(d > -9.2e18)) return std::numeric_limits<qint64>::min();
    if (!(d < 9.2e18)) return std::numeric_limits<qint64>::max();
    return qint64(d);
  }
  return text::parseDecimal(text::jsonText(*it)).value_or(0);
}

Json vmessOutbound(QStringView link, const QString &tag) {
  QString error;
  const auto m = decodeVmessPayload(link.mid(8), &error);
  if (!m) raise(error);
  auto field = [&](const char *key) {
    const auto it = m->find(key);
    return it == m->end() ? QString() : text::jsonText(*it);
  };
  const QString net = field("net");
  if (text::lower(text::trimmed(net)) == u"kcp") raise(QStringLiteral("vmess: 暂不支持 mKCP 传输(experimental)"));
  Json o = Json::object();
  o["type"] = "vmess";
  o["name"] = s(tag);
  o["server"] = s(field("add"));
  o["port"] = numberRule(*m, "port");
  o["uuid"] = s(field("id"));
  const auto aid = m->find("aid");
  o["alter_id"] = numberRule(*m, aid == m->end() || aid->is_null() ? "alterId" : "aid");
  o["tls"] = field("tls") == u"tls";
  auto optional = [&](const char *key, const QString &value) {
    if (!value.isEmpty()) o[key] = s(value);
  };
  optional("security", field("scy"));
  optional("transport", transportOf(net));
  optional("servername", field("sni"));
  optional("ws_path", field("path"));
  optional("ws_host", field("host"));
  optional("fingerprint", field("fp"));
  optional("ech", text::trimmed(field("ech")));
  const QString alpn = field("alpn");
  if (!alpn.isEmpty()) o["alpn"] = splitTrimmedList(alpn);
  return o;
}

std::optional<QString> ssBase64(QStringView v) {
  const auto bytes = text::base64Decode(text::base64UrlToStandardPadded(v));
  return bytes ? text::utf8Decode(*bytes) : std::nullopt;
}

Json ssOutbound(QStringView link, const QString &tag) {
  QString body = link.mid(5).toString();
  qsizetype cut = body.indexOf(u'#');
  if (cut >= 0) body.truncate(cut);
  cut = body.indexOf(u'?');
  if (cut >= 0) body.truncate(cut);
  QString user, address;
  const qsizetype at = body.lastIndexOf(u'@');
  if (at >= 0) {
    user = body.left(at);
    address = body.mid(at + 1);
    // The common "host:port/?plugin=..." form: the slash is no part of the port.
    if (address.endsWith(u'/')) address.chop(1);
    if (auto d = ssBase64(user)) user = *d;
  } else {
    if (auto d = ssBase64(body)) body = *d;
    const qsizetype at2 = body.lastIndexOf(u'@');
    if (at2 < 0) raise(QStringLiteral("ss: 链接里缺少 @"));
    user = body.left(at2);
    address = body.mid(at2 + 1);
  }
  const qsizetype colon = user.indexOf(u':');
  if (colon < 0) raise(QStringLiteral("ss: 链接里缺少加密方式与密码的分隔符 :"));
  const qsizetype portColon = address.lastIndexOf(u':');
  if (portColon < 0) raise(QStringLiteral("ss: 链接里缺少端口"));
  QString host = address.left(portColon);
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  const auto port = text::parseDecimal(QStringView(address).mid(portColon + 1));
  if (!port) raise(u"ss: 端口不是数字: " + address.mid(portColon + 1));
  Json o = Json::object();
  o["type"] = "shadowsocks";
  o["name"] = s(tag);
  o["server"] = s(host);
  o["port"] = *port;
  o["method"] = s(user.left(colon));
  o["password"] = s(user.mid(colon + 1));
  return o;
}

}  // namespace

Json KernelConfig::outboundFor(QStringView link, const QString &tag) {
  // A mieru link is recognised the same way here as in the key and host helpers.
  if (MieruLink::isMieru(link)) {
    auto o = MieruLink::toOutbound(link, tag);
    if (!o) raise(QStringLiteral("mieru 链接格式不对"));
    return std::move(*o);
  }
  const qsizetype sep = link.indexOf(u"://");
  const QString scheme = text::lower(sep < 0 ? link : link.left(sep));
  if (scheme == u"anytls") return anytlsOutbound(link, tag);
  if (scheme == u"trojan") return trojanOutbound(link, tag);
  if (scheme == u"vless") return vlessOutbound(link, tag);
  if (scheme == u"ss") return ssOutbound(link, tag);
  if (scheme == u"vmess") return vmessOutbound(link, tag);
  raise(u"暂不支持的协议: " + scheme);
}

QStringList KernelConfig::tagsFor(const QList<ProxyNode> &nodes) {
  QStringList bases;
  bases.reserve(nodes.size());
  for (const ProxyNode &n : nodes) {
    const QString t = text::trimmed(n.name);
    bases.append(t.isEmpty() ? QStringLiteral("节点") : t);
  }
  const QSet<QString> baseSet(bases.begin(), bases.end());
  QHash<QString, int> counts;
  QSet<QString> given;
  QStringList tags;
  tags.reserve(nodes.size());
  for (const QString &base : bases) {
    const int k = ++counts[base];
    QString tag = base;
    if (k > 1) {
      for (int c = k;; ++c) {
        tag = base + u" (" + QString::number(c) + u')';
        if (!baseSet.contains(tag) && !given.contains(tag)) break;
      }
    }
    given.insert(tag);
    tags.append(tag);
  }
  return tags;
}

QString KernelConfig::buildMulti(const QList<ProxyNode> &nodes, int selected, const QString &geoDir,
                                 const QString &mode, const QList<CustomRule> &customRules) {
  const QList<CustomRule> rules = CustomRules::sanitize(customRules);
  const QStringList customLines = CustomRules::ruleLines(rules);
  Json dnsRules = CustomRules::directDnsRules(rules);
  const QStringList tags = tagsFor(nodes);
  const bool geo = !geoDir.isEmpty();

  Json outbounds = Json::array();
  for (qsizetype i = 0; i < nodes.size(); ++i) outbounds.push_back(outboundFor(nodes[i].link, tags[i]));

  Json tagList = Json::array();
  for (const QString &t : tags) tagList.push_back(s(t));
  QString selectedTag;
  if (!tags.isEmpty()) selectedTag = selected >= 0 && selected < tags.size() ? tags[selected] : tags.first();

  Json group = Json::object();
  group["type"] = "selector";
  group["name"] = "proxy";
  group["outbounds"] = std::move(tagList);
  group["default"] = s(selectedTag);
  group["interrupt_exist_connections"] = true;

  const QStringList lan = lanRules();
  Json ruleList = Json::array();
  for (const QString &l : customLines) ruleList.push_back(s(l));
  for (const QString &l : lan) ruleList.push_back(s(l));
  if (geo)
    for (const QString &l : r1Rules()) ruleList.push_back(s(l));
  ruleList.push_back("MATCH,proxy");
  Json globalRules = Json::array();
  for (const QString &l : lan) globalRules.push_back(s(l));

  Json dns = Json::object();
  dns["fake_ip"] = true;
  dns["timeout_ms"] = 2000;
  dns["upstream"] = kResolverA;
  dns["fallback"] = Json::array({kDohFallback});
  if (geo) {
    Json filter = Json::object();
    filter["geoip"] = true;
    filter["geoip_code"] = "r1-cn";
    dns["fallback_filter"] = std::move(filter);
  }
  dns["proxy_server_nameserver"] = Json::array({kResolverA, kResolverB});
  Json server = Json::object();
  server["tag"] = "cn";
  server["address"] = kResolverA;
  dns["servers"] = Json::array({std::move(server)});
  if (geo) {
    Json geosite = Json::object();
    geosite["geosite"] = Json::array({"r1-cn", "r1-vendorcn", "r1-appledirect"});
    geosite["server"] = "cn";
    dnsRules.push_back(std::move(geosite));
  }
  Json cn = Json::object();
  cn["domain_suffix"] = Json::array({"cn"});
  cn["server"] = "cn";
  dnsRules.push_back(std::move(cn));
  dns["rules"] = std::move(dnsRules);

  Json doc = Json::object();
  doc["outbounds"] = std::move(outbounds);
  doc["tun_mtu"] = 1280;
  doc["groups"] = Json::array({std::move(group)});
  doc["rules"] = std::move(ruleList);
  doc["global_rules"] = std::move(globalRules);
  doc["mode"] = text::lower(mode) == u"global" ? "global" : "rule";
  doc["block_quic"] = true;
  doc["final"] = "proxy";
  doc["proxy_group"] = "proxy";
  if (geo) doc["geo_dir"] = s(geoDir);
  doc["dns"] = std::move(dns);
  doc["ntp"] = true;
  doc["ntp_server"] = kNtpServers;
  return text::fromStd(text::dumpPretty(doc));
}

}  // namespace quillon
