/*
 * Checks the path of a user's own routing rule from typed text to the lines handed to the kernel.
 * The first tests cover normalize, which either returns one canonical value for a rule kind or
 * names an error. The next ones cover lists: sanitizing, reading and writing the stored JSON, the
 * editor's extra checks, and the order, rule lines, DNS rules and fingerprint made from a list.
 * The last test pins the built-in lines. Many checks sit on both sides of a limit, so a changed
 * limit shows up here at once.
 */
#include "custom_rules.h"
#include "rules_r1.h"

#include <gtest/gtest.h>

using namespace quillon;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

// "=value" when accepted, else the error's name.
std::string norm(RuleKind kind, const QString &input) {
  const auto r = CustomRules::normalize(kind, input);
  // Exactly one of the two must be set; both or neither would make the flags equal. The line below
  // reads the error whenever there is no value.
  EXPECT_NE(r.value.has_value(), r.error.has_value());
  return r.value ? "=" + r.value->toStdString() : ruleInputErrorName(*r.error).toStdString();
}

// Builds the rule as given, without normalizing, so a test can pass in raw values such as
// "EXAMPLE.com" or "bad".
CustomRule rule(RuleKind k, const char *v, RuleAction a = RuleAction::proxy) { return {k, q(v), a}; }

}  // namespace

TEST(Normalize, Domain) {
  struct Case {
    const char *in;
    const char *want;
  };
  // Everything around the host is cut off and the rest lowercased, including a port, though a
  // six-digit one is refused. Leading wildcards and outer dots go too, and if nothing is left the
  // answer is "empty". An all-digit last label counts as an address, as in "example.123", and a
  // single label such as "localhost" is no domain.
  const Case cases[] = {
      {"https://user:pw@Example.COM:8443/path?q=1#f", "=example.com"},
      {"*.example.com.", "=example.com"},
      {"+.*.example.com", "=example.com"},
      {"..a.example.com..", "=a.example.com"},
      {"Example.com:443", "=example.com"},
      {"example.com:123456", "badDomain"},
      {"a_b.example.com", "=a_b.example.com"},
      {"localhost", "badDomain"},
      {"1.2.3.4", "looksLikeIp"},
      {"[::1]", "looksLikeIp"},
      {"example.123", "looksLikeIp"},
      {"-a.example.com", "badDomain"},
      {"a-.example.com", "badDomain"},
      {"exa mple.com", "badDomain"},
      {"b\xC3\xBC"
       "cher.de",
       "notAscii"},
      {"   ", "empty"},
      {"*.", "empty"},
      {"\xEF\xBB\xBF"
       "Example.com\xE3\x80\x80",
       "=example.com"},
      {"2.t28\n/.4.7$", "badDomain"},  // a line break before the cut is no part of a label
  };
  for (const Case &c : cases) EXPECT_EQ(norm(RuleKind::domain, q(c.in)), c.want) << c.in;
  QString label(63, u'a');
  // Three labels of 63, three dots and 61 more letters make 189 + 3 + 61 = 253, the longest name
  // accepted.
  const QString d253 = label + u'.' + label + u'.' + label + u'.' + QString(61, u'a');
  EXPECT_EQ(norm(RuleKind::domain, d253), "=" + d253.toStdString());
  // The last label is still only 62 long, so it is the total of 254 that fails. The next line does
  // the reverse: a short name with one label of 64.
  EXPECT_EQ(norm(RuleKind::domain, d253 + u'b'), "tooLong");
  EXPECT_EQ(norm(RuleKind::domain, QString(64, u'a') + u".com"), "badDomain");
}

TEST(Normalize, FullDomainKeywordProcess) {
  // A full-domain rule stands for one exact name, so a leading wildcard or dot is an error here,
  // where the domain kind just strips it. The scheme is removed before this check.
  EXPECT_EQ(norm(RuleKind::domainFull, q("*.example.com")), "wildcardInFull");
  EXPECT_EQ(norm(RuleKind::domainFull, q(".example.com")), "wildcardInFull");
  EXPECT_EQ(norm(RuleKind::domainFull, q("HTTPS://+.example.com")), "wildcardInFull");
  EXPECT_EQ(norm(RuleKind::domainFull, q("HTTPS://WWW.Example.com/x")), "=www.example.com");
  EXPECT_EQ(norm(RuleKind::domain, q(".example.com")), "=example.com");

  EXPECT_EQ(norm(RuleKind::keyword, q("Video")), "=video");
  EXPECT_EQ(norm(RuleKind::keyword, q("a")), "badKeyword");
  EXPECT_EQ(norm(RuleKind::keyword, q("a b")), "badKeyword");
  EXPECT_EQ(norm(RuleKind::keyword, q("\xE8\xA7\x86\xE9\xA2\x91")), "notAscii");
  EXPECT_EQ(norm(RuleKind::keyword, QString(63, u'k')), "=" + std::string(63, 'k'));
  EXPECT_EQ(norm(RuleKind::keyword, QString(64, u'k')), "tooLong");

  EXPECT_EQ(norm(RuleKind::process, q("MyTool.app")), "=MyTool");
  // The suffix is removed repeatedly and in any case, and the blank it leaves behind is trimmed:
  // "My Tool .APP.app" becomes "My Tool .APP", then "My Tool".
  EXPECT_EQ(norm(RuleKind::process, q("My Tool .APP.app")), "=My Tool");
  EXPECT_EQ(norm(RuleKind::process, q("My Tool (Beta)")), "=My Tool (Beta)");
  // A process name ends up inside a bracketed, comma-separated rule line, where these characters
  // would break the structure. Balanced parentheses pass; "a)b(" has one of each but in the wrong
  // order, so counting them is not enough.
  for (const char *bad : {"a:b", "a(b", "a)b(", "a,b", "a/b", "a|b", "a\tb"})
    EXPECT_EQ(norm(RuleKind::process, q(bad)), "badProcess") << bad;
  EXPECT_EQ(norm(RuleKind::process, q(".app")), "empty");
  EXPECT_EQ(norm(RuleKind::process, QString(128, u'p')), "=" + std::string(128, 'p'));
  EXPECT_EQ(norm(RuleKind::process, QString(129, u'p')), "tooLong");
}

TEST(Normalize, AddressRange) {
  struct Case {
    const char *in;
    const char *want;
  };
  // Bits after the prefix are cleared, and a missing prefix means a single address, /32 or /128.
  // An IPv4-mapped address is turned into IPv4 by taking 96 off its prefix: /104 becomes /8, while
  // /64 would fall below zero and is refused.
  const Case cases[] = {
      {"192.168.1.77/24", "=192.168.1.0/24"},
      {"10.0.0.1", "=10.0.0.1/32"},
      {" 10.0.0.1 / 8 ", "=10.0.0.0/8"},
      {"::ffff:10.1.2.3/104", "=10.0.0.0/8"},
      {"::ffff:10.1.2.3/64", "badPrefix"},
      {"::ffff:10.1.2.3", "=10.1.2.3/32"},
      {"10.0.0.0/0", "badPrefix"},
      {"10.0.0.0/33", "badPrefix"},
      {"10.0.0.0/x", "badPrefix"},
      {"[2001:DB8::1]/32", "=2001:db8::/32"},
      {"2001:db8::1", "=2001:db8::1/128"},
      {"fe80::1%en0/64", "badIp"},
      {"300.1.1.1", "badIp"},
      {"", "empty"},
  };
  for (const Case &c : cases) EXPECT_EQ(norm(RuleKind::ipCidr, q(c.in)), c.want) << c.in;
}

TEST(Normalize, Ports) {
  struct Case {
    const char *in;
    const char *want;
  };
  // Full-width digits and separators are read like plain ones, reversed ranges are turned round,
  // and the result is sorted. Ranges that overlap or touch are merged, so "100-200/150-300/301"
  // gives 100-301. A result that covers 1 to 65535 is refused, also when put together from two
  // parts. The limit of 16 counts the parts before merging: 1 to 17 would fit in one range but is
  // too long.
  const Case cases[] = {
      {"443, 80\xEF\xBC\x8C"
       "8000\xEF\xBD\x9E"
       "8100",
       "=80/443/8000-8100"},
      {"\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x90", "=8080"},
      {"100-200/150-300/301", "=100-301"},
      {"9000 - 8000\xE3\x80\x80\xE3\x80\x81 22", "=22/8000-9000"},
      {"1-100/101-65535", "badPort"},
      {"1-65535", "badPort"},
      {"0", "badPort"},
      {"65536", "badPort"},
      {"123456", "badPort"},
      {"80-", "badPort"},
      {"  /, ", "empty"},
      {"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16", "=1-16"},
      {"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17", "tooLong"},
  };
  for (const Case &c : cases) EXPECT_EQ(norm(RuleKind::port, q(c.in)), c.want) << c.in;
}

TEST(RuleList, SanitizeKeepsFirstAndCaps) {
  // The action is no part of a rule's identity, so the second example.com is a duplicate and the
  // first one's action stays. Process names are compared without case, but the first spelling is
  // kept.
  const QList<CustomRule> in = {rule(RuleKind::domain, "example.com"),
                                rule(RuleKind::domain, "EXAMPLE.com", RuleAction::direct),
                                rule(RuleKind::process, "MyTool"), rule(RuleKind::process, "mytool"),
                                rule(RuleKind::keyword, "Video", RuleAction::reject)};
  const auto out = CustomRules::sanitize(in);
  ASSERT_EQ(out.size(), 3);
  EXPECT_EQ(out[0].toString(), q("domain:example.com\xE2\x86\x92proxy"));
  EXPECT_EQ(out[1].v, u"MyTool");
  EXPECT_EQ(out[2], rule(RuleKind::keyword, "video", RuleAction::reject));

  QList<CustomRule> many;
  for (int i = 0; i < 10; ++i) many.append(rule(RuleKind::domain, "bad"));
  for (int i = 0; i < 400; ++i)
    many.append({RuleKind::domain, QStringLiteral("d%1.example.com").arg(i), RuleAction::proxy});
  const auto capped = CustomRules::sanitize(many);
  ASSERT_EQ(capped.size(), 300);
  // The ten invalid rules take none of the 300 places, so the last one kept is d299 and not d289.
  EXPECT_EQ(capped.back().v, u"d299.example.com");
}

TEST(RuleList, StoredFormKeepsUnknownEntries) {
  // Of the seven entries only the first is a rule this code understands. Those with an unknown
  // kind or action are carried along; a value that is no string, an invalid domain and items that
  // are no objects are dropped.
  const QString stored = q(R"([{"k":"domain","v":"Example.com","a":"direct"},)"
                           R"({"k":"future","v":"x","a":"proxy","extra":[1]},)"
                           R"({"k":"domain","v":7,"a":"proxy"},)"
                           R"({"k":"domain","v":"bad","a":"proxy"},)"
                           R"({"k":"port","v":"443","a":"sideways"},"text",5])");
  const auto rules = CustomRules::decode(stored);
  ASSERT_EQ(rules.size(), 1);
  EXPECT_EQ(rules[0], rule(RuleKind::domain, "example.com", RuleAction::direct));
  const auto unknown = CustomRules::unknownEntries(stored);
  ASSERT_EQ(unknown.size(), 2u);
  auto edited = rules;
  edited.append(rule(RuleKind::port, "443", RuleAction::reject));
  // Known rules are written first and the unknown entries after them, with extra fields such as
  // "extra" intact, so saving an edited list does not lose them.
  EXPECT_EQ(CustomRules::encode(edited, unknown).toStdString(),
            R"([{"k":"domain","v":"example.com","a":"direct"},{"k":"port","v":"443","a":"reject"},)"
            R"({"k":"future","v":"x","a":"proxy","extra":[1]},{"k":"port","v":"443","a":"sideways"}])");
  // Text that is no JSON array gives two empty lists instead of an error.
  for (const char *bad : {"", "{}", "not json", "[1,"}) {
    EXPECT_TRUE(CustomRules::decode(q(bad)).isEmpty()) << bad;
    EXPECT_TRUE(CustomRules::unknownEntries(q(bad)).empty()) << bad;
  }
  QString lots = QStringLiteral("[");
  for (int i = 0; i < 310; ++i) lots += QStringLiteral("{\"k\":\"x%1\",\"v\":\"v\",\"a\":\"proxy\"},").arg(i);
  // Drops the comma after the last entry, since JSON allows none before the closing bracket.
  lots.chop(1);
  lots += u']';
  EXPECT_EQ(CustomRules::unknownEntries(lots).size(), 300u);
  EXPECT_FALSE(CustomRule::fromJson(Json::parse(R"({"k":"Domain","v":"a","a":"proxy"})")));
}

// A stored unknown entry nested far beyond any real rule used to be copied and
// printed recursively on every save until the stack ran out. It is dropped;
// the rules and the other unknown entries stay.
TEST(RuleList, DeeplyNestedUnknownEntryIsDroppedNotWalked) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string stored = R"([{"k":"future","v":"a","a":"proxy","x":)" + nested(300000) +
                             R"(},{"k":"domain","v":"example.com","a":"direct"},)"
                             R"({"k":"future","v":"b","a":"proxy","x":)" +
                             nested(63) + R"(},{"k":"future","v":"c","a":"proxy","x":)" + nested(64) + "}]";
  const auto rules = CustomRules::decode(q(stored.c_str()));
  ASSERT_EQ(rules.size(), 1);
  const auto unknown = CustomRules::unknownEntries(q(stored.c_str()));
  ASSERT_EQ(unknown.size(), 1u);  // 63 levels inside the entry (64 with it) stay; one more is dropped
  EXPECT_EQ(
      CustomRules::encode(rules, unknown).toStdString(),
      R"([{"k":"domain","v":"example.com","a":"direct"},{"k":"future","v":"b","a":"proxy","x":)" + nested(63) + "}]");
  // A dropped entry does not take one of the 300 places.
  std::string lots = "[" + std::string(R"({"k":"deep","v":"v","a":"proxy","x":)") + nested(100) + "}";
  // These 300 entries are identical and still all counted: unknown entries are capped but not
  // merged.
  for (int i = 0; i < 300; ++i) lots += R"(,{"k":"x","v":"v","a":"proxy"})";
  EXPECT_EQ(CustomRules::unknownEntries(q((lots + "]").c_str())).size(), 300u);
}

TEST(RuleList, EditorChecksAndDuplicates) {
  EXPECT_EQ(CustomRules::editorCheck(RuleKind::domainFull, u"setup.EXE"), RuleInputError::looksLikeProcess);
  EXPECT_EQ(CustomRules::editorCheck(RuleKind::keyword, u"a.exe"), RuleInputError::looksLikeProcess);
  EXPECT_FALSE(CustomRules::editorCheck(RuleKind::port, u"1.exe"));
  EXPECT_EQ(CustomRules::editorCheck(RuleKind::process, QString(32, u'p')), RuleInputError::processTooLongMac);
  EXPECT_FALSE(CustomRules::editorCheck(RuleKind::process, QString(31, u'p')));
  // The limit of 31 counts UTF-8 bytes. This character takes three, so 11 of them make 33 and are
  // too long, although 31 plain letters pass.
  EXPECT_EQ(CustomRules::editorCheck(RuleKind::process, QString(11, QChar(0x4E2D))), RuleInputError::processTooLongMac);
  const QList<CustomRule> list = {rule(RuleKind::process, "MyTool"), rule(RuleKind::domain, "a.com")};
  EXPECT_TRUE(CustomRules::isDuplicate(list, RuleKind::process, u"mytool"));
  EXPECT_FALSE(CustomRules::isDuplicate(list, RuleKind::domainFull, u"a.com"));
  // Domains are compared exactly, so a value has to be normalized before it is checked; only the
  // process comparison above ignores case.
  EXPECT_FALSE(CustomRules::isDuplicate(list, RuleKind::domain, u"A.com"));
}

TEST(RuleList, OrderAndLines) {
  const QList<CustomRule> in = {rule(RuleKind::process, "Tool"),
                                rule(RuleKind::port, "8000-8100"),
                                rule(RuleKind::port, "443", RuleAction::direct),
                                rule(RuleKind::ipCidr, "10.0.0.0/16"),
                                rule(RuleKind::ipCidr, "fc00::/64", RuleAction::reject),
                                rule(RuleKind::keyword, "ads", RuleAction::reject),
                                rule(RuleKind::domain, "example.com"),
                                rule(RuleKind::domain, "a.b.example.com", RuleAction::direct),
                                rule(RuleKind::domainFull, "x.io")};
  QStringList order;
  for (const auto &r : CustomRules::ordered(in)) order.append(r.v);
  // Kinds run from the most exact to the broadest, and within a kind the narrower rule goes first.
  // Where the first match decides, example.com placed ahead of a.b.example.com would hide the
  // latter's direct action.
  EXPECT_EQ(order.join(u' '), u"x.io a.b.example.com example.com ads fc00::/64 10.0.0.0/16 443 8000-8100 Tool");

  // Keyword, port and process rules could also match traffic inside the local network, so this
  // condition is added to them and such traffic is left to other rules.
  const QString notLan = QStringLiteral(
      "(NOT,((OR,((IP-CIDR,10.0.0.0/8,no-resolve),(IP-CIDR,172.16.0.0/12,no-resolve),"
      "(IP-CIDR,192.168.0.0/16,no-resolve),(IP-CIDR,127.0.0.0/8,no-resolve),(IP-CIDR,169.254.0.0/16,no-resolve),"
      "(IP-CIDR,100.64.0.0/10,no-resolve),(IP-CIDR,224.0.0.0/4,no-resolve),(IP-CIDR,255.255.255.255/32,no-resolve),"
      "(IP-CIDR,0.0.0.0/32,no-resolve),(IP-CIDR6,::1/128,no-resolve),(IP-CIDR6,fc00::/7,no-resolve),"
      "(IP-CIDR6,fe80::/10,no-resolve),(IP-CIDR6,ff00::/8,no-resolve),(IP-CIDR6,::/128,no-resolve),"
      "(DOMAIN-SUFFIX,local),(DOMAIN-SUFFIX,lan),(DOMAIN-SUFFIX,home.arpa)))))");
  const QStringList lines = CustomRules::ruleLines(in);
  ASSERT_EQ(lines.size(), 9);
  EXPECT_EQ(lines[0], u"DOMAIN,x.io,proxy");
  EXPECT_EQ(lines[1], u"DOMAIN-SUFFIX,a.b.example.com,DIRECT");
  // The extra condition keeps a keyword from matching hosts that are bare addresses: only digits
  // and dots, or anything with a colon.
  EXPECT_EQ(lines[3], u"AND,((DOMAIN-KEYWORD,ads),(NOT,((OR,((DOMAIN-REGEX,^[0-9.]+$),(DOMAIN-REGEX,:)))))," + notLan +
                          u"),REJECT");
  // An address rule carries no local-network condition, so a rule for a private range such as this
  // one still works. With no-resolve, a domain is not looked up just to test the rule.
  EXPECT_EQ(lines[4], u"IP-CIDR6,fc00::/64,REJECT,no-resolve");
  EXPECT_EQ(lines[6], u"AND,((DST-PORT,443)," + notLan + u"),DIRECT");
  EXPECT_EQ(lines[8], u"AND,((PROCESS-NAME,Tool)," + notLan + u"),proxy");
}

TEST(RuleList, DnsRulesAndFingerprint) {
  const QList<CustomRule> in = {rule(RuleKind::domain, "printer.local", RuleAction::direct),
                                rule(RuleKind::keyword, "local", RuleAction::direct),
                                rule(RuleKind::domainFull, "a.cn.example", RuleAction::direct),
                                rule(RuleKind::domain, "b.example", RuleAction::direct),
                                rule(RuleKind::domain, "c.example", RuleAction::proxy),
                                rule(RuleKind::domain, "localhost.example", RuleAction::direct),
                                rule(RuleKind::domainFull, "x.lan", RuleAction::direct)};
  // Only direct rules get a DNS entry, so c.example is left out, as are printer.local and x.lan,
  // whose endings belong to the local network. "localhost.example" merely starts with a local name
  // and stays. Values follow the rule order, which puts it before the shorter b.example.
  EXPECT_EQ(
      text::dumpCompact(CustomRules::directDnsRules(in)),
      R"([{"domain_full":["a.cn.example"],"server":"cn"},{"domain_suffix":["localhost.example","b.example"],"server":"cn"},)"
      R"({"domain_keyword":["local"],"server":"cn"}])");
  // With nothing left the array itself is empty; no entry with an empty list is written.
  EXPECT_EQ(
      text::dumpCompact(CustomRules::directDnsRules({rule(RuleKind::domain, "printer.local", RuleAction::direct)})),
      "[]");

  const QList<CustomRule> a = {rule(RuleKind::domain, "b.com"), rule(RuleKind::port, "443", RuleAction::direct)};
  const QList<CustomRule> b = {rule(RuleKind::port, "443", RuleAction::direct), rule(RuleKind::domain, "B.com"),
                               rule(RuleKind::domain, "b.com", RuleAction::reject)};
  // The list is sanitized and ordered first, so neither the order, the case of B.com nor the later
  // duplicate with another action makes a difference.
  EXPECT_EQ(CustomRules::fingerprint(a), CustomRules::fingerprint(b));
  EXPECT_EQ(CustomRules::fingerprint(a), u"domain|b.com|proxy\nport|443|direct");
  EXPECT_EQ(CustomRules::fingerprint({}), u"");
}

TEST(BuiltInLines, LanAndGeographic) {
  const QStringList lan = lanRules();
  // Nine IPv4 ranges, five IPv6 ranges and three name endings make 17, so index 9 is the first
  // IPv6 line and 16 the last ending.
  ASSERT_EQ(lan.size(), 17);
  EXPECT_EQ(lan[0], u"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
  EXPECT_EQ(lan[9], u"IP-CIDR6,::1/128,DIRECT,no-resolve");
  EXPECT_EQ(lan[16], u"DOMAIN-SUFFIX,home.arpa,DIRECT");
  const QStringList r1 = r1Rules();
  ASSERT_EQ(r1.size(), 9);
  EXPECT_EQ(r1[0], u"GEOSITE,r1-ai,proxy");
  EXPECT_EQ(r1[8], u"GEOIP,r1-cn,DIRECT,no-resolve");
  EXPECT_EQ(cidrRuleType(u"::/0"), u"IP-CIDR6");
}
