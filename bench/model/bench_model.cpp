// Share link to outbound per scheme, the kernel document for large node
// lists, region detection with a cold and a warm memo, a whole list's region
// codes, and the automatic pick.
#include "auto_node_selection.h"
#include "custom_rules.h"
#include "kernel_config.h"
#include "node_regions.h"
#include "region_table.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

using namespace quillon;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

const QString &vmessLink() {
  static const QString v =
      u"vmess://" +
      QString::fromLatin1(
          QByteArray(
              R"({"v":"2","ps":"SG 01","add":"sg.example","port":"8443","id":"8c1c5c6e-1a2b-4c3d-9e8f-0a1b2c3d4e5f","aid":0,"net":"ws","path":"/ws","host":"cdn.example","tls":"tls","sni":"cdn.example"})")
              .toBase64());
  return v;
}

QString linkFor(int scheme, int i) {
  const QString n = QString::number(i);
  switch (scheme) {
    case 0: return u"anytls://password" + n + u"@hk" + n + u".example.com:443?sni=hk.example.com&insecure=0#HK%20" + n;
    case 1:
      return u"ss://" +
             QString::fromLatin1(QByteArray("aes-256-gcm:secret" + QByteArray::number(i))
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
             u"@jp" + n + u".example.com:8388#JP";
    case 2: return u"trojan://pw" + n + u"@us" + n + u".example.com:443?sni=www.example.com&allowInsecure=1#US";
    case 3:
      return u"vless://8c1c5c6e-1a2b-4c3d-9e8f-0a1b2c3d4e5f@sg" + n +
             u".example.com:443?security=reality&pbk=PUBKEY&sid=ab12&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision&type=tcp#SG";
    case 4: return vmessLink();
    default:
      return u"mierus://user:pass@tw" + n +
             u".example.com?port=2000-2010&port=443&protocol=TCP&protocol=TCP&multiplexing=MULTIPLEXING_LOW#TW";
  }
}

const char *const kNames[] = {"🇭🇰 香港 %1 IPLC", "日本 东京 %1", "US Los Angeles %1", "新加坡 %1 | example.com",
                              "台湾 HiNet %1",   "Premium %1",   "剩余流量：%1GB",    "上海中转 韩国 %1"};

// A node list mixing all six schemes, or of one scheme only.
QList<ProxyNode> nodeList(int n, int onlyScheme = -1) {
  QList<ProxyNode> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.append({q(kNames[i % 8]).arg(i / 8), linkFor(onlyScheme >= 0 ? onlyScheme : i % 6, i)});
  return out;
}

QList<CustomRule> someRules() {
  return {{RuleKind::domain, q("example.cn"), RuleAction::direct},
          {RuleKind::keyword, q("ads"), RuleAction::reject},
          {RuleKind::ipCidr, q("10.1.0.0/16"), RuleAction::direct},
          {RuleKind::port, q("22"), RuleAction::direct},
          {RuleKind::process, q("Tool"), RuleAction::proxy}};
}

void BM_OutboundFor(benchmark::State &state) {
  const QString link = linkFor(int(state.range(0)), 7);
  const QString tag = QStringLiteral("tag");
  for (auto _ : state) benchmark::DoNotOptimize(KernelConfig::outboundFor(link, tag));
}
BENCHMARK(BM_OutboundFor)->DenseRange(0, 5)->ArgNames({"scheme(anytls,ss,trojan,vless,vmess,mieru)"});

void BM_BuildMulti(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)));
  const QList<CustomRule> rules = someRules();
  for (auto _ : state)
    benchmark::DoNotOptimize(KernelConfig::buildMulti(nodes, 3, QStringLiteral("/geo"), QStringLiteral("Rule"), rules));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildMulti)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The slowest scheme alone: 10,000 vmess nodes.
void BM_BuildMultiAllVmess(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)), 4);
  for (auto _ : state) benchmark::DoNotOptimize(KernelConfig::buildMulti(nodes, 0, QStringLiteral("/geo")));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildMultiAllVmess)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every name distinct and the memo emptied first: the cost of a first look.
void BM_RegionCold(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)));
  for (auto _ : state) {
    clearRegionMemo();
    for (const ProxyNode &n : nodes) benchmark::DoNotOptimize(regionCodeOf(n.name));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegionCold)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RegionWarm(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)));
  clearRegionMemo();
  for (const ProxyNode &n : nodes) regionCodeOf(n.name);
  for (auto _ : state)
    for (const ProxyNode &n : nodes) benchmark::DoNotOptimize(regionCodeOf(n.name));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegionWarm)->Arg(1000)->Unit(benchmark::kMillisecond);

// The region codes of a whole list (a node without a code of its own borrows
// one through its endpoint), names seen before.
void BM_NodeRegionCodes(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)));
  for (const ProxyNode &n : nodes) regionCodeOf(n.name);
  for (auto _ : state) benchmark::DoNotOptimize(nodeRegionCodes(nodes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NodeRegionCodes)->Arg(20000)->Unit(benchmark::kMillisecond);

// Hostile names: one alias (or a dotted word) repeated n times. The lookup
// must grow linearly with the name: doubling n about doubles the time.
QString repeated(int shape, int n) {
  static const char *const kUnits[] = {"香港", "HK ", "中国香港 ", "a.", "ab.cd "};
  return q(kUnits[shape]).repeated(n);
}

void BM_RegionHostileName(benchmark::State &state, int shape) {
  const QString name = repeated(shape, int(state.range(0)));
  for (auto _ : state) {
    clearRegionMemo();
    benchmark::DoNotOptimize(regionCodeOf(name));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_RegionHostileName, chinese_alias, 0)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();
BENCHMARK_CAPTURE(BM_RegionHostileName, latin_alias, 1)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();
BENCHMARK_CAPTURE(BM_RegionHostileName, nested_alias, 2)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();
BENCHMARK_CAPTURE(BM_RegionHostileName, dotted, 3)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();
BENCHMARK_CAPTURE(BM_RegionHostileName, domain_words, 4)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();

// A stored rule list whose unknown entry nests n levels deep, read and saved
// the way the store does it: it used to overflow the stack; now the entry is
// dropped and the cost grows with the text.
void BM_StoredRulesDeepEntry(benchmark::State &state) {
  const int n = int(state.range(0));
  const QString stored =
      u"[{\"k\":\"domain\",\"v\":\"example.com\",\"a\":\"direct\"},"
      u"{\"k\":\"future\",\"v\":\"x\",\"a\":\"proxy\",\"x\":" +
      QString(n, u'[') + QString(n, u']') + u"}]";
  for (auto _ : state) {
    const QList<CustomRule> rules = CustomRules::decode(stored);
    benchmark::DoNotOptimize(CustomRules::encode(rules, CustomRules::unknownEntries(stored)));
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_StoredRulesDeepEntry)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// "A (2)" ... "A (n)" followed by n names "A": each repeat's search for a free
// suffix used to walk past every taken one again.
void BM_TagsForHostile(benchmark::State &state) {
  const int n = int(state.range(0));
  QList<ProxyNode> nodes;
  for (int i = 2; i <= n + 1; ++i) nodes.append({QStringLiteral("A (%1)").arg(i), QStringLiteral("ss://x")});
  for (int i = 0; i < n; ++i) nodes.append({QStringLiteral("A"), QStringLiteral("ss://x")});
  for (auto _ : state) benchmark::DoNotOptimize(KernelConfig::tagsFor(nodes));
  state.SetComplexityN(n);
}
BENCHMARK(BM_TagsForHostile)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_PreferredFastestNode(benchmark::State &state) {
  const QList<ProxyNode> nodes = nodeList(int(state.range(0)));
  const QStringList tags = KernelConfig::tagsFor(nodes);
  QHash<QString, int> delays;
  for (int i = 0; i < tags.size(); ++i) delays.insert(tags[i], 50 + (i * 37) % 400);
  clearRegionMemo();
  for (auto _ : state) benchmark::DoNotOptimize(preferredFastestNode(nodes, delays));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PreferredFastestNode)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
