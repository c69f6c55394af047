// The host boundary's encoding on the messages that matter for size: a tunnel
// start with a large kernel configuration, a rule file, and a latency answer
// with many nodes.
#include "core/host_value.h"
#include "core/message_codec.h"

#include <benchmark/benchmark.h>

using quillon::HostValue;

namespace {

// All nodes go into one string value, so a larger count lengthens a single string while the map
// keeps its three entries.
HostValue startArgs(int nodes) {
  QString config;
  for (int i = 0; i < nodes; ++i)
    config += QStringLiteral(R"({"tag":"香港 %1","type":"vless","server":"203.0.113.%2","server_port":443},)")
                  .arg(i)
                  .arg(i % 250);
  return HostValue::map({{u"config", config}, {u"auto", true}, {u"noInstall", true}});
}

HostValue delays(int nodes) {
  HostValue::Map m;
  // The index in the key keeps entries distinct, so the map holds one per node; delays run from 40
  // to 939, and node 900 starts again at 40.
  for (int i = 0; i < nodes; ++i) m.insert(QStringLiteral("节点 %1").arg(i), HostValue(qint64(40 + i % 900)));
  return HostValue(m);
}

void BM_EncodeStart(benchmark::State &state) {
  // Built before the loop, so the timing covers encoding alone.
  const HostValue v = startArgs(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quillon::encodeMessage(v));
}
BENCHMARK(BM_EncodeStart)->Arg(100)->Arg(5000);

void BM_DecodeStart(benchmark::State &state) {
  const QByteArray bytes = quillon::encodeMessage(startArgs(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(quillon::decodeMessage(bytes));
  // Throughput counts encoded bytes, the input of each decode.
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeStart)->Arg(100)->Arg(5000);

void BM_DecodeRuleSet(benchmark::State &state) {
  // 4 << 20 makes a payload of 4,194,304 bytes in one value.
  const QByteArray bytes =
      quillon::encodeMessage(HostValue::map({{u"name", u"geosite-cn.srs"}, {u"bytes", QByteArray(4 << 20, 'r')}}));
  for (auto _ : state) benchmark::DoNotOptimize(quillon::decodeMessage(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeRuleSet);

void BM_RoundTripDelays(benchmark::State &state) {
  const HostValue v = delays(static_cast<int>(state.range(0)));
  // Each iteration times both directions together.
  for (auto _ : state) benchmark::DoNotOptimize(quillon::decodeMessage(quillon::encodeMessage(v)));
}
BENCHMARK(BM_RoundTripDelays)->Arg(2000);

}  // namespace
