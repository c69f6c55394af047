/*
 * Checks how a node's display name becomes a region code, and how those codes, the links and
 * measured delays lead to the choice of one node. The first tests feed single names, flags and
 * domain-like texts to the free functions; the later ones build ProxyNode lists, where a name
 * without a region can take one from another node at the same endpoint. The last test ties these
 * together: the facts gathered for a whole list must equal what the separate functions return.
 * Expected values are written out by hand, except where two ways of working out the same result
 * are compared.
 */
#include "auto_node_selection.h"
#include "kernel_config.h"
#include "node_list_facts.h"
#include "node_regions.h"
#include "region_table.h"
#include "subscription.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <utility>
#include <vector>

using namespace quillon;

namespace {
QString q(const char *utf8) { return QString::fromUtf8(utf8); }
}  // namespace

TEST(Region, NamesToCodes) {
  struct Case {
    const char *name;
    const char *want;
  };
  // Rows probe which hint wins. A leading flag of the 55 beats the text, but the CN flag yields to
  // 香港, and the KH flag counts only when the text names no place. Among several places, one marked
  // 落地 wins, while one marked as entry or transit (入口, 经, 中转) is passed over, so "深圳入口 香港" is HK.
  // Letter codes must stand apart: "HK01" counts, "HKBN" and "1HK" do not.
  const Case cases[] = {
      {"", ""},
      {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", "HK"},                       // 🇭🇰
      {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB2 Guam", "US"},                   // 🇺🇲
      {"node \xF0\x9F\x87\xBA\xF0\x9F\x87\xB2", "US"},
      {"日本 \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", "JP"},
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 香港 IPLC", "HK"},               // 🇨🇳
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 上海", "CN"},
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3 日本", "CN"},
      {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xAD Tokyo", "JP"},                  // 🇰🇭
      {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xAD xyz", "KH"},
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 美国", "JP"},                    // a flag of the 55 wins over the text
      {"HK01", "HK"},
      {"Hong-Kong", "HK"},
      {"HKBN", ""},
      {"1HK", ""},
      {"hk 02", "HK"},
      {"USA 01", "US"},
      {"Los_Angeles", "US"},
      {"ID 01", ""},
      {"sin 02", ""},
      {"Sin 02", ""},
      {"SIN 02", "SG"},
      {"SIN stra\xC3\x9F"
       "e",
       ""},
      {"中华电信 HiNet", "TW"},
      {"香港 HiNet", "HK"},
      {"HiNet", "TW"},
      {"CHT-1", "TW"},
      {"中国移动 日本", "JP"},
      {"CHINA UNICOM", "CN"},
      {"中國電信", "CN"},
      {"jp.example.com 美国", "US"},
      {"us.top", "US"},
      {"JP.HK", "HK"},
      {"hk01.example.com", ""},
      {"https://Hk.Example 日本", "JP"},
      {"abc.TOP 日本", "JP"},
      {"Tokyo.Lol 韩国", "KR"},
      {"新加坡 @hk_notice_bot", "SG"},
      {"新加坡 a@hk_01", "HK"},
      {"深圳入口 香港", "HK"},
      {"经香港 东京", "JP"},
      {"香港中转 上海", "CN"},
      {"上海中转 日本", "JP"},
      {"日本 上海", "CN"},
      {"香港 → 日本 落地", "JP"},
      {"日本落地 香港", "JP"},
      {"广港专线", "HK"},
      {"SIN 01", "SG"},
      {"美国 01 | abc.example.com", "US"},
      {"中国香港", "HK"},
      {"印度尼西亚", "ID"},
      {"白俄罗斯", "BY"},
      {"Kuala Lumpur", "MY"},
      {"\xEF\xBC\xA8\xEF\xBC\xAB", ""},  // full-width letters are no alias
  };
  for (const Case &c : cases) EXPECT_EQ(regionCodeOf(q(c.name)).toStdString(), c.want) << c.name;
}

// The domain step's one-pass scanner finds exactly the matches of its
// pattern, on texts built from the characters that matter to it.
TEST(Region, DomainCandidatesMatchThePattern) {
  const QRegularExpression pattern(QStringLiteral(
      "(?:[hH][tT][tT][pP][sS]?://)?(?:[a-zA-Z0-9-]+\\.)+[a-zA-Z]{2,}(?![a-zA-Z0-9-])(?::[0-9]+)?(?:[/?#]\\S*)?"));
  auto viaPattern = [&](const QString &s) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    auto it = pattern.globalMatch(s);
    while (it.hasNext()) {
      const auto m = it.next();
      out.emplace_back(m.capturedStart(), m.capturedEnd());
    }
    return out;
  };
  // Each search resumes at the exclusive end of the last hit, as globalMatch does. The loop ends
  // because a match of the pattern is never empty, so the position moves on every time.
  auto viaScanner = [](const QString &s) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    qsizetype pos = 0;
    while (const auto m = nextDomainCandidate(s, pos)) {
      out.push_back(*m);
      pos = m->second;
    }
    return out;
  };
  QStringList texts = {q("a.com"),
                       q("xhttps://a.com/x y"),
                       q("https://a.b1.cd-x.com:80x.org"),
                       q("a..b.cd"),
                       q("a.com.1.1.b"),
                       q("HTTP://Hk.Example:8080?q=1 日本"),
                       q("hk01.example.com 美国"),
                       q("a.b-.cd"),
                       q("1.2.3.4"),
                       q("-.ab"),
                       q("a.bc1.de:/x"),
                       q("http://.ab a.b"),
                       q("ahttp://http://a.bc"),
                       q("a.http://b.cd"),
                       q("美国 01 | abc.example.com")};
  // A small alphabet makes schemes, dots, ports and path marks meet often in short random texts.
  const QString alphabet = q("ab1-.:/?#hHtpsS xZ9");
  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::uint32_t seed = 12345;
  // The comma operator stores the new state first and then returns it without its low 8 bits,
  // which repeat after short cycles in a generator that wraps at 2^32.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int n = 0; n < 20000; ++n) {
    QString s;
    // Lengths run from 0 to 23, so empty texts are tried too.
    const int len = int(next() % 24);
    for (int i = 0; i < len; ++i) s += alphabet[int(next() % alphabet.size())];
    texts.append(s);
  }
  // Stops at the first text that differs, instead of reporting up to 20,015 of them.
  for (const QString &s : texts) ASSERT_EQ(viaScanner(s), viaPattern(s)) << s.toStdString();
}

TEST(Region, FlagsAndAssets) {
  // Removing a flag also trims the blanks around the rest; the next check shows that a name
  // without a flag keeps even its trailing blank.
  EXPECT_EQ(nameWithoutFlag(q("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0  香港 01 ")), q("香港 01"));
  EXPECT_EQ(nameWithoutFlag(q("香港 01 ")), q("香港 01 "));
  // A flag is two regional indicators, so of three in a row the first two are taken. A single
  // indicator, or only the first UTF-16 half of one, gives an empty result.
  EXPECT_EQ(flagOf(q("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0\xF0\x9F\x87\xB0 x")), q("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0"));
  EXPECT_EQ(flagOf(q("\xF0\x9F\x87\xAD")), u"");
  EXPECT_EQ(flagOf(QString(QChar(0xD83C))), u"");
  EXPECT_TRUE(hasFlag(u"hk"));
  EXPECT_FALSE(hasFlag(u"KH"));
  EXPECT_EQ(flagAssetOf(u"HK"), u"assets/flags/hk.png");
  ASSERT_EQ(flagCodes().size(), 55);
  // The set drops repeats, so an equal size proves that no code is listed twice.
  EXPECT_EQ(QSet<QString>(flagCodes().begin(), flagCodes().end()).size(), 55);
}

TEST(Region, MemoIsBounded) {
  // The memo is shared by the whole process and outlives a test, so the counts below hold only
  // from a cleared start.
  clearRegionMemo();
  // Names 0 to 4000 are 4001 different texts and all are kept, one more than a round 4000.
  for (int i = 0; i < 4001; ++i) matchRegionCode(QStringLiteral("name %1").arg(i));
  EXPECT_EQ(regionMemoSize(), 4001);
  matchRegionCode(QStringLiteral("name 7"));  // a known text does not grow it
  EXPECT_EQ(regionMemoSize(), 4001);
  EXPECT_EQ(matchRegionCode(QStringLiteral("HK new")), u"HK");  // the 4002nd text empties it first
  EXPECT_EQ(regionMemoSize(), 1);
}

namespace {

ProxyNode node(const char *name, const char *link) { return {q(name), q(link)}; }

}  // namespace

TEST(NodeChoice, NoticeEntries) {
  struct Case {
    const char *name;
    bool info;
  };
  // 剩余流量 marks a notice even beside a region, but a bare size or 官网 does so only without one:
  // "10GB" is a notice, "HK 10GB" is not. The unit must end there, so "5 gbps" is no size.
  const Case cases[] = {
      {"HK 剩余流量 10GB", true}, {"HK 10GB", false},         {"10GB", true},
      {"12.5 gib left", true},    {"5 gbps", false},          {"Expire：2025-01-01", true},
      {"expire : 2025", true},    {"官网 example.com", true}, {"香港 官网", false},
      {"t.me/channel", true},     {"剩余流量：120GB", true},  {"Premium 01", false},
      {"流量: 1", true},
  };
  for (const Case &c : cases) EXPECT_EQ(looksLikeInfoNode(q(c.name)), c.info) << c.name;
}

TEST(NodeChoice, BorrowedRegions) {
  // The first three links share host and port, and both names that carry a region say HK, so
  // "Premium 01" borrows HK although its query differs. "Other" has no neighbour to borrow from.
  const QList<ProxyNode> shared = {node("香港 01", "trojan://p@h.example:443#a"),
                                   node("香港 02", "trojan://p@h.example:443#b"),
                                   node("Premium 01", "trojan://p@h.example:443?sni=h.example#c"),
                                   node("Other", "trojan://p@other.example:443"), node("Bad", "gopher://x")};
  EXPECT_EQ(nodeRegionCodes(shared).join(u','), u"HK,HK,HK,,");
  // Here the named nodes at the endpoint disagree, HK against JP, so nothing is lent and "Premium
  // 01" stays without a code.
  const QList<ProxyNode> mixed = {node("香港 03", "trojan://p@h.example:443"),
                                  node("日本 01", "trojan://p@h.example:443?sni=h.example"),
                                  node("Premium 01", "trojan://p@h.example:443#x")};
  EXPECT_EQ(nodeRegionCodes(mixed).join(u','), u"HK,JP,");
  // No port means no endpoint: nothing to borrow.
  EXPECT_EQ(nodeRegionCodes({node("香港", "trojan://p@h"), node("x", "trojan://p@h#2")}).join(u','), u"HK,");
  EXPECT_FALSE(endpointKeyOf(q("trojan://p@:443")));
  // This link has no port after its host; the port range in the query is enough to give it an
  // endpoint.
  EXPECT_TRUE(endpointKeyOf(q("mierus://u:p@h?port=1-2&protocol=TCP")));

  // A node at a time gives the same codes as all at once.
  QList<ProxyNode> all = shared + mixed;
  all.append(node("日本 02", "trojan://p@other.example:443"));
  all.append(node("Premium 02", "trojan://p@other.example:443#y"));
  RegionCodesBuilder builder(all);
  int steps = 0;
  while (!builder.step(1)) ++steps;
  // Ten nodes need more than ten unfinished steps. A node can't be settled at first sight, since a
  // later one may still lend a region or dispute it.
  EXPECT_GT(steps, all.size());
  EXPECT_EQ(builder.codes(), nodeRegionCodes(all));
  // Joining the lists changes earlier answers: h.example now has both HK and JP, so index 2 loses
  // its HK, while index 3 gains JP from "日本 02" further down.
  EXPECT_EQ(builder.codes().join(u','), u"HK,HK,,JP,,HK,JP,,JP,JP");
}

TEST(NodeChoice, Eligibility) {
  auto all = [](int) { return true; };
  const QList<ProxyNode> list = {
      node("香港 01", "trojan://p@h.example:443#a"),
      node("备用 01", "trojan://p@h.example:443#b"),       // borrows HK, same connection
      node("Premium", "trojan://p@h.example:443?sni=h.example"),  // borrows HK, own connection
      node("香港 官网", "trojan://p@h.example:443#c"),     // marked, same as a clean one
      node("香港 官网", "trojan://p@solo.example:443"),   // marked, own connection
      node("剩余流量：1GB", "trojan://p@n.example:443")};
  QList<int> calls;
  const QList<bool> ok = autoPickEligible(list, [&](int i) {
    calls.append(i);
    return i != 2 || true;
  });
  // The callback is asked once for each index, in list order, also for entries that are turned
  // down in the end.
  EXPECT_EQ(calls, (QList<int>{0, 1, 2, 3, 4, 5}));
  // Index 1 differs from index 0 only in the fragment, which is no part of the connection, so it
  // drops out. The sni gives index 2 a connection of its own. Index 4 is marked but stays, as no
  // clean node offers its connection. Index 5 is a notice.
  EXPECT_EQ(ok, (QList<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(autoPickEligible(list, [](int i) { return i != 0; })[0], false);
  EXPECT_TRUE(autoPickEligible({}, all).isEmpty());
}

TEST(NodeChoice, PreferredFastest) {
  const QList<ProxyNode> list = {
      node("Germany", "trojan://p@de.example:1"),  node("日本", "trojan://p@jp.example:1"),
      node("台湾", "trojan://p@tw.example:1"),     node("香港 A", "trojan://p@hk1.example:1"),
      node("香港 B", "trojan://p@hk2.example:1"),  node("上海", "trojan://p@sh.example:1"),
      node("Plain", "trojan://p@plain.example:1"), node("Plain", "trojan://p@plain2.example:1")};
  using D = QHash<QString, int>;
  // Delays are keyed by tag, and the result holds the delay first and the list index second.
  auto pick = [&](const D &d) { return preferredFastestNode(list, d); };
  EXPECT_FALSE(pick({}));
  // Zero and negative delays do not count as measured, and a tag that is not in the list is
  // ignored.
  EXPECT_FALSE(pick({{QStringLiteral("日本"), 0}, {QStringLiteral("台湾"), -1}, {QStringLiteral("nope"), 5}}));
  // Region goes before speed: TW at 200 beats JP at 80, and below HK at 120 beats TW at 5. Equal
  // delays within HK go to the lower index.
  EXPECT_EQ(pick({{QStringLiteral("日本"), 80}, {QStringLiteral("台湾"), 200}}), (NodePick{200, 2}));
  EXPECT_EQ(pick({{QStringLiteral("香港 A"), 120}, {QStringLiteral("香港 B"), 120}, {QStringLiteral("台湾"), 5}}),
            (NodePick{120, 3}));
  EXPECT_EQ(pick({{QStringLiteral("香港 B"), 300}, {QStringLiteral("Germany"), 40}}), (NodePick{300, 4}));
  EXPECT_EQ(pick({{QStringLiteral("上海"), 30}}), (NodePick{30, 5}));
  // CN is a last resort, taken above only when nothing else was measured, so 30 loses to 90 here.
  // "Plain (2)" is the tag of the second node named "Plain", index 7.
  EXPECT_EQ(pick({{QStringLiteral("上海"), 30}, {QStringLiteral("Plain (2)"), 90}, {QStringLiteral("Plain"), 95}}),
            (NodePick{90, 7}));
  EXPECT_EQ(pick({{QStringLiteral("Germany"), 50}, {QStringLiteral("Plain"), 50}}), (NodePick{50, 0}));

  const QList<ProxyNode> notices = {node("剩余流量：120GB", "trojan://p@a.example:1"),
                                    node("官网 example.com", "trojan://p@b.example:1")};
  EXPECT_FALSE(preferredFastestNode(notices, {{q("剩余流量：120GB"), 10}, {q("官网 example.com"), 10}}));
  EXPECT_FALSE(preferredFastestNode({}, {}));
}

// A list's facts, worked out in one pass (off the event loop for a long
// list), are what each function gives on its own.
TEST(NodeChoice, ListFactsAgreeWithTheFunctions) {
  const QList<ProxyNode> list = {node("香港 01", "trojan://p@h.example:443#a"),
                                 node("备用 01", "trojan://p@h.example:443#b"),
                                 node("Premium", "trojan://p@h.example:443?sni=h.example"),
                                 node("香港 官网", "trojan://p@h.example:443#c"),
                                 node("剩余流量：1GB", "trojan://p@n.example:443"),
                                 node("日本", "trojan://p@127.0.0.1:443"),
                                 node("日本", "trojan://p@jp.example:443"),
                                 node("Plain", "ss://YWVzLTEyOC1nY206cA@plain.example:2#x")};
  const auto unreachable = [](const ProxyNode &n) { return n.link.contains(u"127.0.0.1"); };
  const NodeListFacts f = nodeListFactsOf(list, unreachable);
  EXPECT_EQ(f.tags, KernelConfig::tagsFor(list));
  QStringList keys;
  for (const ProxyNode &n : list) keys.append(Subscription::connKeyOf(n.link));
  EXPECT_EQ(f.keys, keys);
  QStringList sorted = keys;
  sorted.sort();
  // Sorting the keys first makes the fingerprint independent of the order of the nodes.
  EXPECT_EQ(f.fingerprint, sorted.join(u'\n'));
  // The two nodes named 日本 need different tags; with a shared one the map would hold one entry
  // fewer than the list.
  ASSERT_EQ(f.tagToKey.size(), list.size());
  for (qsizetype i = 0; i < list.size(); ++i) EXPECT_EQ(f.tagToKey.value(f.tags[i]), keys[i]);
  EXPECT_EQ(f.codes, nodeRegionCodes(list));
  EXPECT_EQ(f.unreachable, (QList<bool>{false, false, false, false, false, true, false, false}));
  const auto reachable = [&](int i) { return !unreachable(list[i]); };
  QList<bool> eligible;
  // The facts keep reachability in a list of its own, while autoPickEligible takes it through its
  // callback, so the two are joined before comparing.
  for (qsizetype i = 0; i < list.size(); ++i) eligible.append(f.pickable[i] && !f.unreachable[i]);
  EXPECT_EQ(eligible, autoPickEligible(list, reachable));
  using D = QHash<QString, int>;
  // The maps cover no delays at all, JP against a node without a region, a slow HK against a fast
  // JP, and last the two entries that are not pickable, a notice and a marked double.
  for (const D &d : {D{}, D{{f.tags[6], 90}, {f.tags[7], 40}}, D{{f.tags[0], 300}, {f.tags[6], 20}},
                     D{{f.tags[4], 5}, {f.tags[3], 5}}}) {
    EXPECT_EQ(preferredFastestNode(f.codes, f.tags, f.pickable, d), preferredFastestNode(list, d));
  }
  EXPECT_TRUE(nodeListFactsOf({}, unreachable).keys.isEmpty());
}
