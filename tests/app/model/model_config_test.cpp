#include "kernel_config.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

using namespace quillon;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

QString vmess(const char *json) { return u"vmess://" + QString::fromLatin1(QByteArray(json).toBase64()); }

QList<ProxyNode> everyScheme() {
  return {
      {q("🇭🇰 香港 01"), q("anytls://pw@hk.example:443?sni=sni.example&alpn=h2#a")},
      {q("香港 01"),
       q("ss://") + QString::fromLatin1(QByteArray("aes-128-gcm:secret@ss.example:8388").toBase64()) + q("#b")},
      {q(" 日本 Trojan "), q("trojan://pw@jp.example:443?allowInsecure=1#c")},
      {q("US Reality"),
       q("vless://11111111-2222-3333-4444-555555555555@us.example:443?security=reality&pbk=PUB&sid=ab&sni=www.example&fp=chrome&flow=xtls-rprx-vision&type=tcp")},
      {q("SG vmess"),
       vmess(
           R"({"v":"2","ps":"x","add":"sg.example","port":"8443","id":"uuid-1","aid":0,"net":"ws","path":"/ws","host":"cdn.example","tls":"tls","sni":"cdn.example"})")},
      {q(""),
       q("mierus://user:pass@mieru.example?port=2000-2010&port=2020&protocol=TCP&protocol=TCP&multiplexing=MULTIPLEXING_LOW#m")},
      {q("Plain SS"), q("ss://chacha20-ietf-poly1305:pw@[2001:db8::1]:8388/?plugin=x#p")},
  };
}

QList<CustomRule> everyRuleKind() {
  return {{RuleKind::domain, q("Example.CN"), RuleAction::direct},
          {RuleKind::domainFull, q("api.example.com"), RuleAction::proxy},
          {RuleKind::keyword, q("Ads"), RuleAction::reject},
          {RuleKind::ipCidr, q("192.168.7.9/24"), RuleAction::direct},
          {RuleKind::port, q("443, 80"), RuleAction::proxy},
          {RuleKind::process, q("Tool.app"), RuleAction::direct},
          {RuleKind::domain, q("example.cn"), RuleAction::reject},   // duplicate: dropped
          {RuleKind::domain, q("localhost"), RuleAction::direct}};    // invalid: dropped
}

Json doc(const QString &text) { return Json::parse(text.toStdString()); }

}  // namespace

TEST(KernelDocument, GoldenEverySchemeAndRuleKind) {
  const QString got = KernelConfig::buildMulti(everyScheme(), 2, q("/Library/Application Support/Quillon/geo"),
                                               q("Rule"), everyRuleKind());
  const QString path = QStringLiteral(QUILLON_GOLDEN_DIR "/kernel_config_full.json");
  if (qEnvironmentVariableIsSet("QUILLON_UPDATE_GOLDEN")) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(got.toUtf8());
  }
  QFile in(path);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << path.toStdString();
  EXPECT_EQ(got.toStdString(), in.readAll().toStdString());
  // Same inputs, same text.
  EXPECT_EQ(got, KernelConfig::buildMulti(everyScheme(), 2, q("/Library/Application Support/Quillon/geo"), q("Rule"),
                                          everyRuleKind()));
}

TEST(KernelDocument, WithoutGeographicFolder) {
  const Json d = doc(KernelConfig::buildMulti(everyScheme(), 0, QString(), q("Rule"), everyRuleKind()));
  EXPECT_FALSE(d.contains("geo_dir"));
  EXPECT_FALSE(d["dns"].contains("fallback_filter"));
  for (const auto &line : d["rules"]) EXPECT_EQ(line.get<std::string>().rfind("GEO", 0), std::string::npos);
  EXPECT_EQ(d["rules"].back(), "MATCH,proxy");
  EXPECT_EQ(d["rules"].size(), 6u + 17u + 1u);
  EXPECT_EQ(text::dumpCompact(d["dns"]["rules"]),
            R"([{"domain_suffix":["example.cn"],"server":"cn"},{"domain_suffix":["cn"],"server":"cn"}])");
  EXPECT_EQ(d["global_rules"].size(), 17u);
}

TEST(KernelDocument, CustomLinesBeforeLanLinesAndDnsBeforeGeosite) {
  const Json d = doc(KernelConfig::buildMulti(everyScheme(), 0, q("/geo"), q("Rule"),
                                              {{RuleKind::ipCidr, q("10.1.0.0/16"), RuleAction::reject}}));
  EXPECT_EQ(d["rules"][0], "IP-CIDR,10.1.0.0/16,REJECT,no-resolve");
  EXPECT_EQ(d["rules"][1], "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
  EXPECT_EQ(d["rules"].size(), 1u + 17u + 9u + 1u);
  const Json d2 =
      doc(KernelConfig::buildMulti({}, 0, q("/geo"), q("Rule"), {{RuleKind::domain, q("a.com"), RuleAction::direct}}));
  EXPECT_EQ(d2["dns"]["rules"][0]["domain_suffix"][0], "a.com");
  EXPECT_TRUE(d2["dns"]["rules"][1].contains("geosite"));
}

TEST(KernelDocument, SelectedTagAndMode) {
  const QList<ProxyNode> two = {{q("A"), q("trojan://p@a:1")}, {q("A"), q("trojan://p@b:1")}};
  struct Case {
    int selected;
    const char *tag;
  };
  for (const Case &c : {Case{1, "A (2)"}, Case{-1, "A"}, Case{2, "A"}, Case{0, "A"}}) {
    const Json d = doc(KernelConfig::buildMulti(two, c.selected, QString()));
    EXPECT_EQ(d["groups"][0]["default"], c.tag) << c.selected;
    EXPECT_EQ(text::dumpCompact(d["groups"][0]["outbounds"]), R"x(["A","A (2)"])x");
    EXPECT_EQ(d["outbounds"][1]["name"], "A (2)");
  }
  for (const char *m : {"Global", "GLOBAL", "global"})
    EXPECT_EQ(doc(KernelConfig::buildMulti(two, 0, QString(), q(m)))["mode"], "global") << m;
  for (const char *m : {"Rule", "", "direct"})
    EXPECT_EQ(doc(KernelConfig::buildMulti(two, 0, QString(), q(m)))["mode"], "rule") << m;
}

TEST(KernelDocument, EmptyNodeList) {
  const QString text = KernelConfig::buildMulti({}, 0, QString());
  const Json d = doc(text);
  EXPECT_TRUE(d["outbounds"].empty());
  EXPECT_TRUE(d["groups"][0]["outbounds"].empty());
  EXPECT_EQ(d["groups"][0]["default"], "");
  EXPECT_TRUE(text.startsWith(u"{\n  \"outbounds\": [],\n  \"tun_mtu\": 1280,"));
}

namespace {

// A provider's list with lines that cannot become outbounds: the vmess URL
// form, a vless mKCP node and a line that is no share link at all.
QList<ProxyNode> listWithBadNodes() {
  return {
      {q("HK 01"), q("trojan://pw@hk.example:443#HK")},
      {q("VMess URL"),
       q("vmess://5f0c9a1e-3b7d-4c2a-9e8f-1d6b4a7c2e90@vm.example:443?type=ws&security=tls&path=%2Fws#VMess")},
      {q("HK 01"), q("anytls://pw2@hk2.example:443")},
      {q("KCP"), q("vless://5f0c9a1e-3b7d-4c2a-9e8f-1d6b4a7c2e90@kcp.example:443?type=kcp&seed=s")},
      {q("Raw line"), q("aes-256-gcm:hunter2@198.51.100.4:8388")},
      {q("JP 01"), q("ss://chacha20-ietf-poly1305:pw@jp.example:8388")},
  };
}

}  // namespace

TEST(KernelDocument, NodesThatCannotBeBuiltAreLeftOut) {
  const QList<ProxyNode> nodes = listWithBadNodes();
  const KernelDocument built = KernelConfig::buildDocument(nodes, 5, QString());
  const Json d = doc(built.text);
  // Tags are those of the whole list, so a node keeps its tag whatever else fails.
  std::vector<std::string> names;
  for (const auto &o : d["outbounds"]) names.push_back(o["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"HK 01", "HK 01 (2)", "JP 01"}));
  EXPECT_EQ(text::dumpCompact(d["groups"][0]["outbounds"]), R"x(["HK 01","HK 01 (2)","JP 01"])x");
  EXPECT_EQ(d["groups"][0]["default"], "JP 01");
  ASSERT_EQ(built.leftOut.size(), 3);
  EXPECT_EQ(built.leftOut[0].index, 1);
  EXPECT_EQ(built.leftOut[0].tag, q("VMess URL"));
  EXPECT_EQ(built.leftOut[0].error, q("vmess: 链接内容不是有效的 Base64"));
  EXPECT_EQ(built.leftOut[1].error, q("vless: 暂不支持 mKCP 传输(experimental)"));
  EXPECT_EQ(built.leftOut[2].index, 4);
  EXPECT_EQ(built.leftOut[2].error, q("暂不支持的协议(这一行不是分享链接)"));
  EXPECT_EQ(built.notes, QStringList({q("配置: 跳过无法使用的节点「VMess URL」: vmess: 链接内容不是有效的 Base64"),
                                      q("配置: 跳过无法使用的节点「KCP」: vless: 暂不支持 mKCP 传输(experimental)"),
                                      q("配置: 跳过无法使用的节点「Raw line」: 暂不支持的协议(这一行不是分享链接)")}));
  // buildMulti is the same document.
  EXPECT_EQ(KernelConfig::buildMulti(nodes, 5, QString()), built.text);
}

TEST(KernelDocument, SelectedNodeDecidesWhetherTheBuildFails) {
  const QList<ProxyNode> nodes = listWithBadNodes();
  auto errorOf = [&](const QList<ProxyNode> &list, int selected) {
    try {
      KernelConfig::buildDocument(list, selected, QString());
      return std::string("built");
    } catch (const LinkFormatError &e) {
      return e.message().toStdString();
    }
  };
  EXPECT_EQ(errorOf(nodes, 3), "vless: 暂不支持 mKCP 传输(experimental)");
  EXPECT_EQ(errorOf(nodes, 4), "暂不支持的协议: aes-256-gcm:hunter2@198.51.100.4:8388");
  EXPECT_EQ(errorOf(nodes, 0), "built");
  // Outside the list the default is the first node that could be built.
  const QList<ProxyNode> badFirst = nodes.mid(1);
  for (int outside : {-1, 99}) {
    const KernelDocument built = KernelConfig::buildDocument(badFirst, outside, QString());
    EXPECT_EQ(doc(built.text)["groups"][0]["default"], "HK 01") << outside;
  }
  // Nothing buildable and nothing selected: the first node's error.
  const QList<ProxyNode> allBad = {nodes[1], nodes[3]};
  EXPECT_EQ(errorOf(allBad, -1), "vmess: 链接内容不是有效的 Base64");
  EXPECT_EQ(errorOf(allBad, 1), "vless: 暂不支持 mKCP 传输(experimental)");
}

// The log lines and the reasons name the node, never its link or password.
TEST(KernelDocument, NotesCarryNoCredentials) {
  QList<ProxyNode> nodes = listWithBadNodes();
  nodes.append({q("mieru mixed"),
                q("mierus://bob:m1eru-pass@m.example?port=2012&port=2013&protocol=TCP&protocol=UDP&profile=p")});
  const KernelDocument built = KernelConfig::buildDocument(nodes, 0, QString());
  ASSERT_EQ(built.notes.size(), 4);
  EXPECT_EQ(built.notes.last(),
            q("配置: 节点「mieru mixed」的 mieru 链接同时有 TCP 和 UDP 端口,只用 TCP 的,没用上: 2013/UDP"));
  QStringList lines = built.notes;
  for (const LeftOutNode &n : built.leftOut) lines.append(n.error);
  for (const QString &line : lines)
    for (const char *secret : {"hunter2", "5f0c9a1e", "m1eru-pass", "://"})
      EXPECT_FALSE(line.contains(q(secret))) << line.toStdString();
  EXPECT_EQ(doc(built.text)["outbounds"].back()["port"], 2012);
}
