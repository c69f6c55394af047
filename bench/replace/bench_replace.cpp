// A subscription update that replaces a long node list, step by step:
//
// - take: what the event loop does once the new list is in (the tag-to-key
//   map for the latency results, the pin of the selection, the fallback pick).
//   "inline" works the list's facts out on the spot, as the controller did
//   before they moved off the loop; "facts ready" takes them worked out.
// - facts: working them out (on the background worker now).
// - latency cache: writing 20,000 results (ordered JSON built member by member
//   against the streaming writer the controller uses), reading them back.
// - answer: unpacking a packed list of 20,000 links, and a compressed bomb
//   (10 MB of zeros in 10 kB) up to the cap.
//
//   build/bench/replace/bench_replace
//   build/bench/replace/bench_replace --benchmark_filter=Take
#include "auto_node_selection.h"
#include "kernel_config.h"
#include "net/answer_body.h"
#include "node_list_facts.h"
#include "services/vpn_controller.h"
#include "store.h"
#include "subscription.h"

#include <QCoreApplication>
#include <QHash>

#include <benchmark/benchmark.h>
#include <zlib.h>

using namespace quillon;
using namespace Qt::StringLiterals;

namespace {

QList<ProxyNode> manyNodes(int n, int seed) {
  // Five places, and now and then a provider's notice.
  static const char *const places[] = {"🇭🇰 香港", "🇯🇵 東京", "🇸🇬 Singapore", "🇺🇸 Los Angeles", "Москва", "剩余流量："};
  QList<ProxyNode> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const QString name = QString::fromUtf8(places[(i + seed) % 6]) + u' ' + QString::number(i);
    out.append({name, u"trojan://pw@10.%1.%2.%3:443?sni=s%4.example#x"_s.arg(seed).arg(i / 250).arg(i % 250).arg(i)});
  }
  return out;
}

bool unreachable(const ProxyNode &n) { return VpnController::_looksUnreachable(n.link); }

// A preference store in memory, so that writes cost what the app's side costs.
class MemoryPrefs final : public PrefsBackend {
 public:
  QCoro::Task<> ready() override { co_return; }
  QCoro::Task<QVariant> value(QString key) override { co_return data_.value(key); }
  QCoro::Task<> setValue(QString key, QVariant value) override {
    data_.insert(key, value);
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    data_.remove(key);
    co_return;
  }

 private:
  QHash<QString, QVariant> data_;
};

// The controller holding list A with results for a tenth of it, list B to take.
struct Stage {
  VpnController c{BrandConfig{}};
  QList<ProxyNode> next;
  std::optional<VpnController::PinRef> pin;
  std::shared_ptr<const NodeListFacts> nextFacts;

  explicit Stage(int n) {
    c._takeList(manyNodes(n, 1), std::make_shared<const NodeListFacts>(nodeListFactsOf(manyNodes(n, 1), unreachable)));
    const QStringList tags = c.nodeTags();
    for (int i = 0; i < n; i += 10) c.delays.insert(tags[i], 40 + i % 300);
    c.selected = n / 2;
    pin = c._pinRefAt(c.selected);
    next = manyNodes(n, 2);
    nextFacts = std::make_shared<const NodeListFacts>(nodeListFactsOf(next, unreachable));
  }
  ~Stage() { c.dispose(); }
};

void BM_Take(benchmark::State &state) {
  const bool ready = state.range(1) != 0;
  Stage stage(int(state.range(0)));
  VpnController &c = stage.c;
  const QList<ProxyNode> held = c.nodes;
  const auto heldFacts = std::make_shared<const NodeListFacts>(nodeListFactsOf(held, unreachable));
  for (auto _ : state) {
    state.PauseTiming();
    c._takeList(held, heldFacts);
    const QHash<QString, QString> old = c._tagToConnKey();
    QList<ProxyNode> next = stage.next;  // a list object of its own each time
    next.detach();
    state.ResumeTiming();
    if (ready) {
      c._takeList(next, stage.nextFacts);
    } else {
      c.nodes = next;
      c.nodeTags();
    }
    benchmark::DoNotOptimize(c._tagToConnKey().size() == old.size());
    benchmark::DoNotOptimize(c._findPinned(*stage.pin));
    benchmark::DoNotOptimize(c._fallbackIndex());
    benchmark::DoNotOptimize(c._nodesFingerprint().size());
  }
}
BENCHMARK(BM_Take)
    ->ArgsProduct({{1000, 20000}, {0, 1}})
    ->ArgNames({"nodes", "factsReady"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_Facts(benchmark::State &state) {
  const QList<ProxyNode> list = manyNodes(int(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(nodeListFactsOf(list, unreachable));
}
BENCHMARK(BM_Facts)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LatencyCacheWrite(benchmark::State &state) {
  const bool ordered = state.range(1) != 0;
  Stage stage(int(state.range(0)));
  VpnController &c = stage.c;
  const QStringList tags = c.nodeTags();
  for (const QString &t : tags) c.delays.insert(t, 80);
  // The text the controller writes, built as its write builds it.
  VpnController::LatencyCacheRows rows;
  rows.tags = tags;
  rows.delays = c.delays;
  rows.keys = c._tagToConnKey();
  rows.now = 1'800'000'000'000;
  for (auto _ : state) {
    if (!ordered) {
      benchmark::DoNotOptimize(VpnController::_latencyCacheText(rows));
      continue;
    }
    // The ordered object built a member at a time, as it was: every member
    // is looked for among those before it.
    Json entries = Json::object();
    const QHash<QString, QString> keys = c._tagToConnKey();
    for (const QString &t : tags)
      entries[t.toStdString()] = Json::array({80, 0, VpnController::_machineFp(keys.value(t)).toStdString()});
    Json doc = Json::object();
    doc["e"] = std::move(entries);
    benchmark::DoNotOptimize(doc.dump());
  }
}
BENCHMARK(BM_LatencyCacheWrite)
    ->ArgsProduct({{2000, 20000}, {0, 1}})
    ->ArgNames({"results", "orderedObject"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_LatencyCacheRead(benchmark::State &state) {
  const bool ordered = state.range(1) != 0;
  Stage stage(int(state.range(0)));
  VpnController &c = stage.c;
  QHash<QString, QString> fps;
  nlohmann::json entries = nlohmann::json::object();
  const QHash<QString, QString> keys = c._tagToConnKey();
  for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
    fps.insert(it.key(), VpnController::_machineFp(it.value()));
    entries[it.key().toStdString()] = nlohmann::json::array({80, 0, fps.value(it.key()).toStdString()});
  }
  const QString text = QString::fromStdString(nlohmann::json{{"v", 1}, {"roundAt", 0}, {"e", entries}}.dump());
  for (auto _ : state) {
    if (ordered) {
      // Read into an ordered object, as it was: every member is looked for
      // among those before it.
      benchmark::DoNotOptimize(Json::parse(text.toStdString()).size());
    } else {
      benchmark::DoNotOptimize(VpnController::parseLatencyCache(text, fps, 0));
    }
  }
  state.counters["kB"] = double(text.size()) / 1024;
}
BENCHMARK(BM_LatencyCacheRead)
    ->ArgsProduct({{20000}, {0, 1}})
    ->ArgNames({"results", "orderedObject"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

QByteArray gzipped(const QByteArray &bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  QByteArray out(qsizetype(deflateBound(&z, uLong(bytes.size()))), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(qsizetype(z.total_out));
  deflateEnd(&z);
  return out;
}

void BM_Answer(benchmark::State &state) {
  QByteArray body;
  if (state.range(0) == 0) {
    for (const ProxyNode &n : manyNodes(20000, 4)) body += n.link.toUtf8() + '\n';
  } else {
    body = QByteArray(10'000'000, '\0');
  }
  const QByteArray packed = gzipped(body);
  for (auto _ : state) benchmark::DoNotOptimize(readAnswerBody(packed, "gzip"));
  state.counters["packed_kB"] = double(packed.size()) / 1024;
  state.counters["inside_kB"] = double(body.size()) / 1024;
}
BENCHMARK(BM_Answer)->Arg(0)->Arg(1)->ArgName("bomb")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  Store::setBackend(std::make_shared<MemoryPrefs>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
