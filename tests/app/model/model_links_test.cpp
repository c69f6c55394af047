#include "kernel_config.h"
#include "link_uri.h"
#include "model_text.h"
#include "net/mieru_link.h"
#include "node.h"
#include "subscription.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>
#include <QString>

using namespace quillon;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }
std::string compact(const Json &j) { return text::dumpCompact(j); }

QString b64(const std::string &s, bool urlSafe = false, bool pad = true) {
  QByteArray::Base64Options opts = urlSafe ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
  if (!pad) opts |= QByteArray::OmitTrailingEquals;
  return QString::fromLatin1(QByteArray::fromStdString(s).toBase64(opts));
}

QString vmess(const std::string &json) { return u"vmess://" + b64(json); }

// The outbound as compact JSON, or "!" and the error message.
std::string outbound(const QString &link, const QString &tag = QStringLiteral("t")) {
  try {
    return compact(KernelConfig::outboundFor(link, tag));
  } catch (const LinkFormatError &e) {
    return "!" + e.message().toStdString();
  }
}

}  // namespace

TEST(ModelText, DirectionControlsAreDropped) {
  // The embeddings, overrides and isolates go; marks and other format
  // characters stay.
  QString all;
  for (char16_t c = 0x202A; c <= 0x202E; ++c) all += QChar(c);
  for (char16_t c = 0x2066; c <= 0x2069; ++c) all += QChar(c);
  EXPECT_EQ(text::withoutDirectionControls(u"a" + all + u"b"), u"ab");
  const QString kept = QStringLiteral("\u200E\u200F\u2029\u202F\u2065\u206A x");
  EXPECT_EQ(text::withoutDirectionControls(kept), kept);
  EXPECT_EQ(text::withoutDirectionControls(QStringLiteral("\u202Eexe.nalP")), u"exe.nalP");
  EXPECT_EQ(text::withoutDirectionControls(QString()), QString());
}

TEST(ModelText, TrimAndCase) {
  EXPECT_EQ(text::trimmed(q("\xEF\xBB\xBF\xC2\xA0 a b\xE3\x80\x80\t\xC2\x85")), u"a b");
  EXPECT_EQ(text::trimmedStart(q("\xEF\xBB\xBF x ")), u"x ");
  EXPECT_EQ(text::upper(q("stra\xC3\x9F"
                          "e")),
            u"STRASSE");
  EXPECT_TRUE(text::isPatternSpace(0x3000));
  EXPECT_TRUE(text::isPatternSpace(0xFEFF));
  EXPECT_FALSE(text::isPatternSpace(0x85));
  EXPECT_EQ(text::withoutSpace(q("a\xC2\xA0"
                                 "b c\n")),
            u"abc");
}

TEST(ModelText, Base64Utf8PercentAndNumbers) {
  EXPECT_EQ(*text::base64Decode(u"YWI="), QByteArray("ab"));
  EXPECT_EQ(*text::base64Decode(u""), QByteArray());
  for (const char16_t *bad : {u"YWI", u"Y===", u"YW=I", u"YW I", u"YW-_"})
    EXPECT_FALSE(text::base64Decode(bad)) << QString::fromUtf16(bad).toStdString();
  EXPECT_EQ(text::base64UrlToStandardPadded(u"a-_"), u"a+/=");
  EXPECT_FALSE(text::utf8Decode(QByteArray("\xC0\x80", 2)));
  EXPECT_FALSE(text::utf8Decode(QByteArray("\xED\xA0\x80", 3)));
  EXPECT_EQ(text::utf8Decode(QByteArray("\xEF\xBB\xBF"
                                        "a"))
                ->size(),
            2);  // the BOM is kept
  EXPECT_EQ(*text::percentDecode(u"a%20b+c", true), u"a b c");
  EXPECT_EQ(*text::percentDecode(u"a%2Bb+c", false), u"a+b+c");
  EXPECT_EQ(*text::percentDecode(u"100%zz", false), u"100%zz");
  EXPECT_FALSE(text::percentDecode(u"%FF", false));
  const QString loneHigh = QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("%20");
  EXPECT_EQ(text::percentDecode(loneHigh, false)->size(), 3);  // lenient replaces it
  {
    const auto strict = [](QStringView s, bool plus) {
      return text::percentDecode(s, plus, text::PercentMode::strict);
    };
    EXPECT_EQ(*strict(u"a%20b+c", true), u"a b c");
    EXPECT_EQ(*strict(u"%E4%B8%AD\U0001F600%21", false), QString::fromUtf8("\xE4\xB8\xAD\xF0\x9F\x98\x80!"));
    const QString loneLow = QStringLiteral("x") + QChar(0xDE00) + QStringLiteral("%21");
    for (const QString &bad : {QStringLiteral("100%zz"), QStringLiteral("50%"), QStringLiteral("%2"),
                               QStringLiteral("%FF"), loneHigh, loneLow})
      EXPECT_FALSE(strict(bad, false)) << bad.toStdString();
  }
  EXPECT_EQ(text::parseDecimal(u" +443 "), 443);
  EXPECT_EQ(text::parseDecimal(u"-7"), -7);
  for (const char16_t *bad : {u"", u"+", u"0x1F", u"1 2", u"99999999999999999999"})
    EXPECT_FALSE(text::parseDecimal(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(ModelText, CanonicalSortsByUtf16CodeUnits) {
  // U+FF5E sorts before U+1F600 in UTF-16 although it is a smaller code point... in UTF-8 it is the reverse.
  const Json j = Json::parse(R"({"b":1,"\ud83d\ude00":2,"～":3,"a":{"z":1,"y":[{"d":1,"c":2}]}})");
  EXPECT_EQ(compact(text::canonical(j)), R"({"a":{"y":[{"c":2,"d":1}],"z":1},"b":1,"😀":2,"～":3})");
}

TEST(LinkUri, Splits) {
  auto u = LinkUri::parse(u"trojan://p%40ss@Example.COM:443/x?sni=a&b=c#N%20ame");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, u"trojan");
  EXPECT_EQ(u->userInfo, u"p%40ss");
  EXPECT_EQ(u->host, u"example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, u"/x");
  EXPECT_EQ(u->query, u"sni=a&b=c");
  EXPECT_EQ(u->fragment, u"N%20ame");
  u = LinkUri::parse(u"vless://id@[2001:DB8::1]?a=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, u"2001:db8::1");
  EXPECT_EQ(u->port, 0);
  EXPECT_FALSE(u->hasPort);
  u = LinkUri::parse(u"mierus://a:b@[fe80::1%25en0]?port=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, u"fe80::1%25en0");
  // No IDNA and no percent normalisation of hosts.
  EXPECT_EQ(LinkUri::parse(q("x://b\xC3\xBC"
                             "cher.de%41"))
                ->host,
            q("b\xC3\xBC"
              "cher.de%41"));
  for (const char16_t *bad :
       {u"://x", u"1x://h", u"x://h:12a", u"x://[::1", u"x://[zz::1]", u"x://[::1]x", u"x://h:99999999999"})
    EXPECT_FALSE(LinkUri::parse(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(IpAddress, ParsesAndPrints) {
  struct Case {
    const char16_t *in;
    const char16_t *out;
  };
  for (const Case &c : {Case{u"1.2.3.4", u"1.2.3.4"}, Case{u"::", u"::"}, Case{u"::1", u"::1"},
                        Case{u"2001:DB8:0:0:1:0:0:1", u"2001:db8::1:0:0:1"}, Case{u"1:0:0:2:0:0:0:3", u"1:0:0:2::3"},
                        Case{u"1:2:3:4:5:6:7:8", u"1:2:3:4:5:6:7:8"}, Case{u"1:0:2:3:4:5:6:7", u"1:0:2:3:4:5:6:7"},
                        Case{u"::ffff:10.1.2.3", u"::ffff:a01:203"}, Case{u"fe80::", u"fe80::"}}) {
    auto ip = IpAddress::parse(c.in);
    ASSERT_TRUE(ip) << QString::fromUtf16(c.in).toStdString();
    EXPECT_EQ(ip->toString(), QString::fromUtf16(c.out));
  }
  for (const char16_t *bad : {u"1.2.3", u"1.2.3.4.5", u"01.2.3.4", u"256.1.1.1", u"1::2::3", u":1:2",
                              u"1:2:3:4:5:6:7:8:9", u"12345::", u"::1.2.3", u"1.2.3.4:", u"", u"fe80::1%en0"})
    EXPECT_FALSE(IpAddress::parse(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(ProxyNode, JsonShape) {
  const ProxyNode n{QStringLiteral(" HK "), QStringLiteral("ss://x")};
  EXPECT_EQ(compact(n.toJson()), R"({"name":" HK ","link":"ss://x"})");
  EXPECT_EQ(ProxyNode::fromJson(n.toJson()), n);
  for (const char *bad : {R"({"name":1,"link":"x"})", R"({"link":"x"})", R"(["a","b"])", "null"})
    EXPECT_FALSE(ProxyNode::fromJson(Json::parse(bad))) << bad;
}

TEST(Outbound, UriSchemes) {
  struct Case {
    const char *link;
    const char *want;
  };
  const Case cases[] = {
      {"ANYTLS://p%40ss@Host.example:443?alpn=h2,,http/1.1&insecure=1#n",
       R"({"type":"anytls","name":"t","server":"host.example","port":443,"password":"p@ss","servername":"host.example","skip_verify":true,"alpn":["h2","","http/1.1"]})"},
      {"anytls://pw@h:1?peer=p&allowInsecure=true",
       R"({"type":"anytls","name":"t","server":"h","port":1,"password":"pw","servername":"p","skip_verify":false,"alpn":["h2","http/1.1"]})"},
      {"anytls://pw@h:1?sni=&peer=p",
       R"({"type":"anytls","name":"t","server":"h","port":1,"password":"pw","servername":"","skip_verify":false,"alpn":["h2","http/1.1"]})"},
      {"trojan://pw@h.example:8443",
       R"({"type":"trojan","name":"t","server":"h.example","port":8443,"password":"pw","tls":true,"servername":"h.example","skip_verify":false})"},
      {"trojan://pw@h?sni=&allowInsecure=1",
       R"({"type":"trojan","name":"t","server":"h","port":0,"password":"pw","tls":true,"servername":"","skip_verify":true})"},
      {"trojan://pw@[2001:db8::1]:443?sni=a&sni=b",
       R"({"type":"trojan","name":"t","server":"2001:db8::1","port":443,"password":"pw","tls":true,"servername":"b","skip_verify":false})"},
      {"vless://uu%20id@h:443?security=REALITY&pbk=K&sid=S&pqv=%20Q%20&sni=s&fp=chrome&flow=xtls-rprx-vision&type=tcp&alpn=h2,,http/1.1",
       R"({"type":"vless","name":"t","server":"h","port":443,"uuid":"uu%20id","packet_encoding":"xudp","tls":true,"servername":"s","flow":"xtls-rprx-vision","fingerprint":"chrome","reality":true,"public_key":"K","short_id":"S","mldsa65_verify":"Q","alpn":["h2","http/1.1"]})"},
      {"vless://id@h:80?security=none&packetEncoding=none&type=WebSocket&path=/p&host=x&ech=%20e%20&encryption=none&insecure=1",
       R"({"type":"vless","name":"t","server":"h","port":80,"uuid":"id","packet_encoding":"","tls":false,"transport":"ws","ws_path":"/p","ws_host":"x","encryption":"none","ech":"e","skip_verify":true})"},
      {"vless://id@h:80?type=grpc&serviceName=svc&packetEncoding=Packet&security=tls",
       R"({"type":"vless","name":"t","server":"h","port":80,"uuid":"id","packet_encoding":"packetaddr","tls":true,"transport":"grpc","grpc_service_name":"svc"})"},
      {"vless://id@h:80?type=%20H2%20",
       R"({"type":"vless","name":"t","server":"h","port":80,"uuid":"id","packet_encoding":"xudp","tls":false,"transport":"h2"})"},
      {"vless://id@h:80?type=kcp", "!vless: 暂不支持 mKCP 传输(experimental)"},
      {"vless://id@h:80?packetEncoding=Weird", "!vless: packetEncoding=Weird 未知"},
      {"gopher://h", "!暂不支持的协议: gopher"},
      {" anytls://pw@h:1", "!暂不支持的协议:  anytls"},
      {"justtext", "!暂不支持的协议: justtext"},
  };
  for (const Case &c : cases) EXPECT_EQ(outbound(q(c.link)), c.want) << c.link;
  EXPECT_EQ(outbound(q("trojan://pw@h:12x"))[0], '!');
  // anytls links leave out their default port 443; the other schemes keep 0.
  for (const char *link : {"anytls://pw@any.example?sni=any.example#HK", "anytls://pw@any.example:/?sni=any.example",
                           "anytls://pw@[2001:db8::7]"})
    EXPECT_EQ(compact(KernelConfig::outboundFor(q(link), q("t"))["port"]), "443") << link;
  EXPECT_EQ(compact(KernelConfig::outboundFor(q("anytls://pw@any.example:8443"), q("t"))["port"]), "8443");
  for (const char *link : {"trojan://pw@t.example", "vless://id@v.example?security=tls"})
    EXPECT_EQ(compact(KernelConfig::outboundFor(q(link), q("t"))["port"]), "0") << link;
  EXPECT_EQ(outbound(q("anytls://%FF@h:1"))[0], '!');
}

TEST(Outbound, Vmess) {
  const std::string full =
      R"({"v":"2","ps":"名字","add":"v.example","port":"443","id":"uuid","aid":null,"alterId":4,"scy":"auto","net":"ws","tls":"tls","sni":"s","path":"/w","host":"hh","fp":"ff","ech":" e ","alpn":"h2, ,http/1.1"})";
  EXPECT_EQ(
      outbound(vmess(full)),
      R"({"type":"vmess","name":"t","server":"v.example","port":443,"uuid":"uuid","alter_id":4,"tls":true,"security":"auto","transport":"ws","servername":"s","ws_path":"/w","ws_host":"hh","fingerprint":"ff","ech":"e","alpn":["h2","http/1.1"]})");
  EXPECT_EQ(outbound(vmess(R"({"add":1.5,"port":"x","aid":7.9,"tls":"TLS","net":"tcp"})")),
            R"({"type":"vmess","name":"t","server":"1.5","port":0,"uuid":"","alter_id":7,"tls":false})");
  EXPECT_EQ(outbound(vmess(R"({"add":"a","port":8443.7,"net":" KCP "})")), "!vmess: 暂不支持 mKCP 传输(experimental)");
  // grpc carries its service name in "path": it goes where vless puts serviceName.
  EXPECT_EQ(
      outbound(vmess(
          R"({"v":"2","ps":"JP grpc","add":"g.example","port":443,"id":"0f4c2d9e-7b1a-4e3c-8d5f-6a2b9c1e0d47","aid":0,"scy":"auto","net":"grpc","type":"gun","host":"g.example","path":"vm-grpc","tls":"tls","sni":"g.example"})")),
      R"({"type":"vmess","name":"t","server":"g.example","port":443,"uuid":"0f4c2d9e-7b1a-4e3c-8d5f-6a2b9c1e0d47","alter_id":0,"tls":true,"security":"auto","transport":"grpc","servername":"g.example","ws_host":"g.example","grpc_service_name":"vm-grpc"})");
  EXPECT_EQ(outbound(q("vmess://bm90IGpzb24=")), "!vmess: 链接内容不是有效的 JSON");
  EXPECT_EQ(outbound(vmess("[1,2]")), "!vmess: 链接内容不是 JSON 对象");
  EXPECT_EQ(outbound(q("vmess://@@@@")), "!vmess: 链接内容不是有效的 Base64");
  // A payload nested beyond reason is refused instead of walked.
  EXPECT_EQ(outbound(vmess(std::string(200, '[') + std::string(200, ']')))[0], '!');
}

// A vmess link with a display-name fragment or wrapped lines used to give a
// connection key and a host but fail every build; it now builds.
TEST(Outbound, VmessFragmentAndWhiteSpaceBuild) {
  const std::string json = R"({"ps":"a","add":"v.example","port":443,"id":"u"})";
  const QString base = b64(json, true, false);
  const QString link = u"VMESS://" + base.left(5) + u"\n " + base.mid(5) + u"#HK%2001";
  EXPECT_EQ(outbound(link),
            R"({"type":"vmess","name":"t","server":"v.example","port":443,"uuid":"u","alter_id":0,"tls":false})");
  EXPECT_EQ(Subscription::hostOf(link), u"v.example");
  EXPECT_EQ(Subscription::connKeyOf(link), Subscription::connKeyOf(vmess(json)));
}

// The quick reader of flat payloads agrees with the full JSON parser.
TEST(Outbound, VmessFieldsMatchTheFullParser) {
  const char *payloads[] = {
      R"({"add":"a","port":443,"aid":-0,"x":-9223372036854775808,"y":18446744073709551615})",
      R"( { "ps" : "a\"b\\c\/d\n\t" , "ps":"dup", "b":true,"c":false,"d":null } )",
      R"({"port":"443","f":1.5,"e":1e3})",             // fractions: full parser
      R"({"u":"\u9999\ud83d\ude00"})",               // \u escapes: full parser
      R"({"net":{"a":[1,2]},"add":"x"})",              // nesting: full parser
      R"({"big":99999999999999999999})",               // beyond 64 bits: full parser
      R"({})",
  };
  for (const char *p : payloads) {
    const QString b = b64(p);
    const auto fields = decodeVmessFields(b);
    const auto dom = decodeVmessPayload(b);
    ASSERT_TRUE(fields && dom) << p;
    Json rebuilt = Json::object();
    for (const auto &[k, v] : *fields) rebuilt[k] = v;
    EXPECT_EQ(compact(rebuilt), compact(*dom)) << p;
  }
  for (const char *bad :
       {R"({"a":01})", R"({"a":-})", R"({"a":"x)", R"({"a" 1})", R"({"a":1,})", "[]", R"({"a":tru})"}) {
    QString error;
    EXPECT_FALSE(decodeVmessFields(b64(bad), &error)) << bad;
    EXPECT_FALSE(error.isEmpty()) << bad;
  }
}

TEST(Outbound, Shadowsocks) {
  const std::string want =
      R"({"type":"shadowsocks","name":"t","server":"1.2.3.4","port":8388,"method":"aes-256-gcm","password":"p@ss:w"})";
  EXPECT_EQ(outbound(u"ss://" + b64("aes-256-gcm:p@ss:w@1.2.3.4:8388") + u"#name"), want);
  // The usual "/?plugin=" form: the slash before the query is no part of the port.
  EXPECT_EQ(outbound(u"ss://" + b64("aes-256-gcm:p@ss:w", true, false) + u"@1.2.3.4:8388/?plugin=obfs#x"), want);
  EXPECT_EQ(outbound(u"ss://" + b64("aes-256-gcm:p@ss:w", true, false) + u"@1.2.3.4:8388?plugin=obfs#x"), want);
  EXPECT_EQ(
      outbound(q("ss://chacha20:pw@[2001:db8::1]:443")),
      R"({"type":"shadowsocks","name":"t","server":"2001:db8::1","port":443,"method":"chacha20","password":"pw"})");
  // The plain user part of the 2022 ciphers is percent-encoded (its key is
  // Base64 with "+", "/" and "="); the Base64 form is taken as it decodes.
  EXPECT_EQ(
      outbound(q(
          "ss://2022-blake3-aes-256-gcm:q7Xk3h%2FZp%2B2mVb9sT1wLr4YcN8eJdU0aFgHiKoPzRxE%3D@203.0.113.9:8443#JP%2001")),
      R"({"type":"shadowsocks","name":"t","server":"203.0.113.9","port":8443,"method":"2022-blake3-aes-256-gcm","password":"q7Xk3h/Zp+2mVb9sT1wLr4YcN8eJdU0aFgHiKoPzRxE="})");
  EXPECT_EQ(
      outbound(q("ss://2022-blake3-aes-128-gcm%3Ah4Rw0Lq9TzVn2Kc8YbXe1g%3D%3D@[2001:db8::9]:443")),
      R"({"type":"shadowsocks","name":"t","server":"2001:db8::9","port":443,"method":"2022-blake3-aes-128-gcm","password":"h4Rw0Lq9TzVn2Kc8YbXe1g=="})");
  EXPECT_EQ(
      outbound(u"ss://" + b64("aes-256-gcm:p%41ss", true, false) + u"@1.2.3.4:8388"),
      R"({"type":"shadowsocks","name":"t","server":"1.2.3.4","port":8388,"method":"aes-256-gcm","password":"p%41ss"})");
  EXPECT_EQ(outbound(q("ss://2022-blake3-aes-128-gcm:%FF%FE@h:1")), "!ss: 链接里的密码编码不对");
  EXPECT_EQ(outbound(q("ss://nothing")), "!ss: 链接里缺少 @");
  EXPECT_EQ(outbound(q("ss://nocolon@h:1")), "!ss: 链接里缺少加密方式与密码的分隔符 :");
  EXPECT_EQ(outbound(q("ss://m:p@hostonly")), "!ss: 链接里缺少端口");
  EXPECT_EQ(outbound(q("ss://m:p@h:x")), "!ss: 端口不是数字: x");
}

TEST(Tags, UniqueInNodeOrder) {
  auto tags = [](std::initializer_list<const char *> names) {
    QList<ProxyNode> nodes;
    for (const char *n : names) nodes.append({q(n), QStringLiteral("ss://x")});
    return KernelConfig::tagsFor(nodes).join(u'|').toStdString();
  };
  EXPECT_EQ(tags({"A", "A", "A (2)"}), "A|A (3)|A (2)");
  EXPECT_EQ(tags({"HK", "HK", "HK"}), "HK|HK (2)|HK (3)");
  EXPECT_EQ(tags({"HK", "HK", "HK (2)", "HK"}), "HK|HK (3)|HK (2)|HK (4)");
  EXPECT_EQ(tags({"", " ", "\xEF\xBB\xBF"}), "节点|节点 (2)|节点 (3)");
  EXPECT_EQ(tags({" x ", "x"}), "x|x (2)");
  EXPECT_EQ(tags({}), "");
}

// The suffix search remembers where it stopped per name; these lists mix taken
// suffixes, names that look like suffixed names and repeats, and the tags must
// be what a search from k for every repeat gives.
TEST(Tags, SameAsAFreshSearchPerRepeat) {
  auto fresh = [](const QList<ProxyNode> &nodes) {
    QStringList bases;
    for (const ProxyNode &n : nodes) bases.append(text::trimmed(n.name).isEmpty() ? q("节点") : text::trimmed(n.name));
    QStringList tags;
    QHash<QString, int> counts;
    for (const QString &b : bases) {
      const int k = ++counts[b];
      QString tag = b;
      for (int c = k; k > 1; ++c) {
        tag = b + u" (" + QString::number(c) + u')';
        if (!bases.contains(tag) && !tags.contains(tag)) break;
      }
      tags.append(tag);
    }
    return tags;
  };
  auto list = [](std::initializer_list<const char *> names) {
    QList<ProxyNode> nodes;
    for (const char *n : names) nodes.append({q(n), QStringLiteral("ss://x")});
    return nodes;
  };
  QList<QList<ProxyNode>> lists = {
      list({"A (2)", "A (3)", "A (5)", "A", "A", "A", "A", "A (4)", "A"}),
      list({"A", "A (2)", "A", "A (2)", "A (2)", "A (3)", "A", "A (2) (2)", "A (2)"}),
      list({"B", "B (3)", "B", "B", "B (2)", "B", "x", "x (1)", "x", "x (1)", "x (1)"}),
      list({"", "节点 (2)", " ", "节点", "\t", "节点 (3)", "节点"}),
  };
  QList<ProxyNode> hostile;
  for (int i = 2; i <= 40; ++i) hostile.append({QStringLiteral("A (%1)").arg(i), QStringLiteral("ss://x")});
  for (int i = 0; i < 40; ++i) hostile.append({q(i % 3 ? "A" : "A (7)"), QStringLiteral("ss://x")});
  lists.append(hostile);
  for (const auto &nodes : lists) {
    const QStringList got = KernelConfig::tagsFor(nodes);
    EXPECT_EQ(got, fresh(nodes)) << got.join(u'|').toStdString();
    EXPECT_EQ(QSet<QString>(got.begin(), got.end()).size(), got.size());
  }
}

TEST(ConnKey, SameConnectionWhateverNameAndOrder) {
  EXPECT_EQ(Subscription::connKeyOf(u"trojan://p@h:1?b=2&a=1#one"),
            Subscription::connKeyOf(u"trojan://p@h:1?a=1&b=2#two"));
  EXPECT_EQ(Subscription::connKeyOf(u"trojan://p@h:1?b=2&a=1#one"), u"trojan://p@h:1?a=1&b=2");
  EXPECT_NE(Subscription::connKeyOf(u"trojan://p@H:1"), Subscription::connKeyOf(u"trojan://p@h:1"));
  const QString a = vmess(R"({"ps":"A","add":"h","port":1,"net":{"z":1,"a":2}})");
  const QString b = vmess(R"({"net":{"a":2,"z":1},"port":1,"add":"h","ps":"B"})");
  EXPECT_EQ(Subscription::connKeyOf(a), Subscription::connKeyOf(b));
  EXPECT_EQ(Subscription::connKeyOf(a), u"vmess:{\"add\":\"h\",\"net\":{\"a\":2,\"z\":1},\"port\":1}");
  EXPECT_NE(Subscription::connKeyOf(a), Subscription::connKeyOf(vmess(R"({"add":"h","port":2})")));
}

TEST(HostOf, EachKindOfLink) {
  struct Case {
    QString link;
    const char *want;
  };
  const Case cases[] = {
      {vmess(R"({"add":"v.example"})"), "v.example"},
      {vmess(R"({"port":1})"), ""},
      {vmess(R"({"add":null})"), ""},
      {u"ss://" + b64("m:p@[2001:db8::1]:443") + u"#n", "[2001:db8::1]"},
      {u"ss://" + b64("m:p@host"), "host"},
      {u"SS://" + b64("m:p@h.example:1"), "h.example"},
      {q("ss://m:p@H.example:1"), "h.example"},
      {q("trojan://p@[::1]:1"), "::1"},
      {q("vless://id@:443"), "?"},
      {q("not a link"), "?"},
      {q("://bad"), "?"},
  };
  for (const Case &c : cases) EXPECT_EQ(Subscription::hostOf(c.link).toStdString(), c.want) << c.link.toStdString();
}

TEST(VmessMap, OnlyVmessObjects) {
  EXPECT_TRUE(Subscription::_vmessMap(QString(u"VmEsS://" + b64(R"({"a":1})"))));
  EXPECT_FALSE(Subscription::_vmessMap(QString(u" vmess://" + b64(R"({"a":1})"))));
  EXPECT_FALSE(Subscription::_vmessMap(QString(u"vmess://" + b64("\"text\""))));
  EXPECT_EQ(Subscription::_hostOf(u"https://Example.com/x"), u"example.com");
  EXPECT_EQ(Subscription::_hostOf(u"file:///x"), u"?");
}

namespace {
std::string mieru(const char *link) {
  const auto o = MieruLink::toOutbound(q(link), QStringLiteral("t"));
  return o ? compact(*o) : std::string("-");
}
}  // namespace

TEST(Mieru, AcceptsAndRefuses) {
  struct Case {
    const char *link;
    const char *want;
  };
  const std::string u64(64, 'u'), u65(65, 'u');
  const Case cases[] = {
      {"mierus://user:pass@h.example?port=443&protocol=TCP#n",
       R"({"type":"mieru","name":"t","server":"h.example","username":"user","password":"pass","transport":"TCP","port":443})"},
      {" mierus://u%40:p%3A@1.2.3.4?port=2000-2010&protocol=udp&multiplexing=MULTIPLEXING_LOW&handshake-mode=HANDSHAKE_NO_WAIT&traffic-pattern=YWJj&mtu=1400 ",
       R"({"type":"mieru","name":"t","server":"1.2.3.4","username":"u@","password":"p:","transport":"UDP","mieru_ports":["2000-2010"],"multiplexing":"MULTIPLEXING_LOW","handshake_mode":"HANDSHAKE_NO_WAIT","traffic_pattern":"YWJj","mtu":1400})"},
      {"mierus://u:p@h?port=1&port=3-4&protocol=tcp&protocol=%20TCP&mtu=0&multiplexing=",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","mieru_ports":["1","3-4"]})"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=%2B1400",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","port":1,"mtu":1400})"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=1280&traffic-pattern=YW%2Bj",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","port":1,"traffic_pattern":"YW+j","mtu":1280})"},
      {"mierus://u:p@[fe80::1%25en0]?port=1&protocol=TCP",
       R"({"type":"mieru","name":"t","server":"fe80::1%en0","username":"u","password":"p","transport":"TCP","port":1})"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=1500",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","port":1,"mtu":1500})"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=1279", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=1501", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=abc", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=1400%0A", "-"},
      {"mierus://u:p@h?port=443%0A&protocol=TCP", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&mtu=+1400", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&traffic-pattern=YW+j", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&multiplexing=multiplexing_low", "-"},
      {"mierus://u:p@h?port=443&port=8443&protocol=TCP", "-"},
      {"mierus://u:p@h?port=443&port=444&protocol=TCP&protocol=UDP",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","port":443})"},
      {"mierus://u:p@h?port=443&port=444&protocol=TCP&protocol=QUIC", "-"},
      {"mierus://u:p@h?port=0&protocol=TCP", "-"},
      {"mierus://u:p@h?port=70000&protocol=TCP", "-"},
      {"mierus://u:p@h?port=9000-8000&protocol=TCP", "-"},
      {"mierus://u:p@h?port=99999999999999999999999&protocol=TCP", "-"},
      {"mierus://u:p@h?protocol=TCP", "-"},
      {"mierus://u:p@h:443?port=443&protocol=TCP", "-"},
      {"mierus://:p@h?port=1&protocol=TCP", "-"},
      {"mierus://u:@h?port=1&protocol=TCP", "-"},
      {"mierus://u@h?port=1&protocol=TCP", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP&x=%4", "-"},
      {"mierus://u:p@h?port=1&protocol=TCP#%zz", "-"},
      {"mierus://u:p@h?port=1;protocol=TCP", "-"},
      {"mierus://u:p@?port=1&protocol=TCP", "-"},
      {"mieru://u:p@h?port=1&protocol=TCP", "-"},
  };
  for (const Case &c : cases) EXPECT_EQ(mieru(c.link), c.want) << c.link;
  const QString user64 = u"mierus://" + QString::fromStdString(u64) + u":p@h?port=1&protocol=TCP";
  const QString user65 = u"mierus://" + QString::fromStdString(u65) + u":p@h?port=1&protocol=TCP";
  EXPECT_TRUE(MieruLink::toOutbound(user64, QString()));
  EXPECT_FALSE(MieruLink::toOutbound(user65, QString()));
  // 22 three-byte characters are 66 bytes although only 22 code units.
  EXPECT_FALSE(MieruLink::toOutbound(QString(u"mierus://u:" + QString(22, QChar(0x4E2D)) + u"@h?port=1&protocol=TCP"),
                                     QString()));
}

// mieru's own documentation lists TCP and UDP bindings in one link; the
// outbound speaks one protocol, so it keeps the TCP ones and names the rest.
TEST(Mieru, MixedBindingsKeepTcp) {
  struct Case {
    const char *link;
    const char *want;
    const char *unused;
  };
  const Case cases[] = {
      {"mierus://alice:s3cr3t-pw@m.example?handshake-mode=HANDSHAKE_NO_WAIT&mtu=1400&multiplexing=MULTIPLEXING_HIGH"
       "&port=2012&port=3000-3003&port=2013&port=4000&profile=home&protocol=TCP&protocol=TCP&protocol=UDP"
       "&protocol=UDP&traffic-pattern=CAESAggD",
       R"({"type":"mieru","name":"t","server":"m.example","username":"alice","password":"s3cr3t-pw","transport":"TCP","mieru_ports":["2012","3000-3003"],"multiplexing":"MULTIPLEXING_HIGH","handshake_mode":"HANDSHAKE_NO_WAIT","traffic_pattern":"CAESAggD","mtu":1400})",
       "2013/UDP,4000/UDP"},
      {"mierus://u:p@[2001:db8::5]?port=5000-5010&port=443&protocol=udp&protocol=%20tcp",
       R"({"type":"mieru","name":"t","server":"2001:db8::5","username":"u","password":"p","transport":"TCP","port":443})",
       "5000-5010/UDP"},
      {"mierus://u:p@h?port=5000&port=5001&protocol=UDP&protocol=udp",
       R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"UDP","mieru_ports":["5000","5001"]})",
       ""},
  };
  for (const Case &c : cases) {
    QStringList unused;
    const auto o = MieruLink::toOutboundFields(q(c.link), q("t"), &unused);
    ASSERT_TRUE(o) << c.link;
    EXPECT_EQ(compact(o->toJson()), c.want) << c.link;
    EXPECT_EQ(unused.join(u',').toStdString(), c.unused) << c.link;
  }
  // Still refused when any binding is bad, also one of the protocol set aside.
  EXPECT_FALSE(MieruLink::toOutbound(q("mierus://u:p@h?port=443&port=0&protocol=TCP&protocol=UDP"), q("t")));
  // The key follows the bindings the node uses.
  EXPECT_EQ(MieruLink::connKeyOf(q("mierus://u:p@h?port=443&port=53&protocol=TCP&protocol=UDP")),
            MieruLink::connKeyOf(q("mierus://u:p@h?port=443&protocol=TCP")));
}

TEST(Mieru, ConnectionKeyAndNames) {
  const QString a = QStringLiteral("mierus://u:p@h?port=8443&port=8444&protocol=TCP&protocol=TCP&profile=A#x");
  const QString b = QStringLiteral("mierus://u:p@h?protocol=TCP&port=8443-8444&profile=B#y");
  EXPECT_EQ(MieruLink::connKeyOf(a), MieruLink::connKeyOf(b));
  EXPECT_EQ(
      MieruLink::connKeyOf(b),
      u"mierus:{\"password\":\"p\",\"ports\":[\"8443-8444\"],\"server\":\"h\",\"transport\":\"TCP\",\"type\":\"mieru\",\"username\":\"u\"}");
  EXPECT_EQ(MieruLink::connKeyOf(u"mierus://u:p@h?port=1000-2000&port=2001-3000&protocol=TCP&protocol=TCP"),
            MieruLink::connKeyOf(u"mierus://u:p@h?port=1000-3000&protocol=TCP"));
  // One single port keeps "port"; several merging into one port give "ports".
  EXPECT_NE(MieruLink::connKeyOf(u"mierus://u:p@h?port=5&protocol=TCP"),
            MieruLink::connKeyOf(u"mierus://u:p@h?port=5&port=5&protocol=TCP&protocol=TCP"));
  EXPECT_EQ(MieruLink::connKeyOf(u"mierus://bad?b=1&a=2#n"), u"mierus://bad?a=2&b=1");
  EXPECT_EQ(Subscription::connKeyOf(QString(u" " + a)), MieruLink::connKeyOf(b));

  EXPECT_EQ(MieruLink::nameOf(u"mierus://u:p@h?port=1&profile=P#%E9%A6%99+1"), q("香+1"));
  EXPECT_EQ(MieruLink::nameOf(u"mierus://u:p@h?port=1&profile=P#"), u"P");
  EXPECT_EQ(MieruLink::nameOf(u"mierus://u:p@h?port=1&profile=P#50%"), u"50%");
  EXPECT_FALSE(MieruLink::nameOf(u"mierus://u:p@h?port=1"));
  EXPECT_EQ(MieruLink::hostOf(u" mierus://u:p@[fe80::1%25en0]?port=1"), u"fe80::1%en0");
  EXPECT_EQ(MieruLink::hostOf(u"::"), u"");
  EXPECT_EQ(MieruLink::serverOf(u"mierus://u:p@[2001:db8::1]?port=443&port=8443"), u"[2001:db8::1]:443,8443");
  EXPECT_EQ(MieruLink::serverOf(u"mierus://u:p@h"), u"h");
  EXPECT_EQ(MieruLink::serverOf(u"::"), u"?");
  EXPECT_TRUE(MieruLink::isMieru(q("\xEF\xBB\xBF MIERUS://x")));
  EXPECT_FALSE(MieruLink::isMieru(u"mieru://x"));
}

// A mieru link with leading white space used to be mieru for the key and host
// but an unknown scheme for the outbound; it is mieru everywhere now.
TEST(Mieru, LeadingWhiteSpaceIsStillMieru) {
  const QString link = QStringLiteral("  mierus://u:p@h?port=1&protocol=TCP");
  EXPECT_EQ(outbound(link),
            R"({"type":"mieru","name":"t","server":"h","username":"u","password":"p","transport":"TCP","port":1})");
  EXPECT_EQ(outbound(QStringLiteral(" mierus://u:p@h?port=0&protocol=TCP")), "!mieru 链接格式不对");
}
