// The home parts under their update rates: one controller tick applied to the
// built cards, and a latency round over a list of 1,000 nodes (a result every
// few milliseconds, each one row and the node card). Both run with the window
// shown, so layout and the repaint of what changed are counted. The counter
// "widgets_made" is the number of widgets created after the first build (it
// should stay 0).
//
//   build/bench/home/bench_home            (offscreen at ratio 2)
#include "airport_api.h"
#include "home/home_parts_model.h"
#include "home/home_cards.h"
#include "home/node_list.h"
#include "l10n/loc.h"
#include "services/vpn_controller.h"
#include "theme.h"
#include "ui/tokens.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace quillon;
using namespace Qt::StringLiterals;

namespace {

QList<ProxyNode> manyNodes(int n) {
  static const char *const places[] = {"🇭🇰 香港", "🇯🇵 東京", "🇸🇬 Singapore", "🇺🇸 Los Angeles", "Москва"};
  QList<ProxyNode> out;
  for (int i = 0; i < n; ++i) {
    const QString name = QString::fromUtf8(places[i % 5]) + u' ' + QString::number(i);
    out.append({name, u"trojan://pw@10.0.%1.%2:443#x"_s.arg(i / 250).arg(i % 250)});
  }
  return out;
}

qsizetype widgetCount() { return QApplication::allWidgets().size(); }

void settle() { QCoreApplication::processEvents(); }

void BM_TickApply(benchmark::State &state) {
  BrandConfig config;
  config.apiBases = {u"https://panel.invalid/api/v1"_s};
  VpnController c(config);
  c.nodes = manyNodes(1000);
  c.status = u"connected"_s;
  const qint64 now0 = 1'800'000'000'000;
  c._connectedSince = now0;
  auto session = std::make_shared<AirportSession>();
  session->planName = u"Pro"_s;
  session->total = 200LL << 30;
  session->planId = 3;
  session->planIdKnown = true;
  c.session = session;
  c.aliveIp = 2;
  c.deviceLimit = 3;

  QWidget window;
  HomeParts parts(&window);
  auto *row = new QHBoxLayout(&window);
  auto *column = new QVBoxLayout();
  for (QWidget *w : {static_cast<QWidget *>(parts.node), static_cast<QWidget *>(parts.sub),
                     static_cast<QWidget *>(parts.speed), static_cast<QWidget *>(parts.devices)})
    column->addWidget(w);
  row->addWidget(parts.card, 6);
  row->addLayout(column, 4);
  window.resize(1000, 700);
  window.show();
  HomePartsInput in{.wide = true, .full = true, .nowMs = now0, .connectFillHeight = 560};
  parts.apply(homePartsModel(c, in));
  settle();
  const qsizetype before = widgetCount();
  qint64 tick = 0;
  for (auto _ : state) {
    ++tick;
    // What one second changes: rates, their histories, the connection time.
    c.downRate = 1'000'000 + (tick * 7919) % 900'000;
    c.upRate = 50'000 + (tick * 104'729) % 80'000;
    c._downHistory.append(c.downRate);
    c._upHistory.append(c.upRate);
    if (c._downHistory.size() > 40) c._downHistory.removeFirst();
    if (c._upHistory.size() > 40) c._upHistory.removeFirst();
    in.nowMs = now0 + tick * 1000;
    parts.apply(homePartsModel(c, in));
    if (state.range(0) != 0) settle();
  }
  settle();
  state.counters["widgets_made"] = double(widgetCount() - before);
  c.dispose();
}
// Arg 1: with layout and the repaint of what changed; 0: the model and the
// widgets' own updates only.
BENCHMARK(BM_TickApply)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The view model alone (reads of the controller, 1,000 nodes).
void BM_TickModel(benchmark::State &state) {
  VpnController c(BrandConfig{});
  c.nodes = manyNodes(1000);
  c.status = u"connected"_s;
  c._connectedSince = 1'800'000'000'000;
  HomePartsInput in{.wide = true, .full = true, .nowMs = 1'800'000'000'000};
  for (auto _ : state) {
    in.nowMs += 1000;
    benchmark::DoNotOptimize(homePartsModel(c, in));
  }
  c.dispose();
}
BENCHMARK(BM_TickModel)->Unit(benchmark::kMicrosecond);

void BM_LatencyRoundRows(benchmark::State &state) {
  const int n = 1000;
  const QList<ProxyNode> nodes = manyNodes(n);
  auto *memo = new NodeTileMemo();
  NodeListView list(memo, 24);
  memo->setParent(&list);
  QList<NodeRowKey> keys;
  for (int i = 0; i < n; ++i)
    keys.append(NodeTileMemo::keyOf(nodes[i].name, QString(), i == 0, std::nullopt, true, false, true, true));
  memo->update(n, memo, [&](int i) { return keys[i]; });
  list.resize(520, 800);
  auto *card = new NodeCard();
  card->setModel({.nodeName = nodes[0].name, .pending = true, .detailed = true});
  card->resize(400, 140);
  card->show();
  list.show();
  settle();
  const qsizetype before = widgetCount();
  int i = 0;
  for (auto _ : state) {
    // One result: the row stops testing and shows its delay; the node card follows the selected row.
    NodeRowKey &k = keys[i % n];
    k.pending = !k.pending;
    k.delay = k.pending ? std::nullopt : std::optional<int>(40 + (i * 37) % 700);
    memo->update(n, memo, [&](int r) { return keys[r]; });
    card->setModel({.nodeName = nodes[0].name, .delayMs = keys[0].delay, .pending = keys[0].pending, .detailed = true});
    settle();
    ++i;
  }
  state.counters["widgets_made"] = double(widgetCount() - before);
  delete card;
}
// One row of a node list painted (at ratio 2): a flag, a name, a delay.
void BM_NodeRowPaint(benchmark::State &state) {
  auto *memo = new NodeTileMemo();
  NodeListView list(memo, 24);
  memo->setParent(&list);
  const QList<ProxyNode> nodes = manyNodes(8);
  memo->update(8, memo, [&](int i) {
    return NodeTileMemo::keyOf(nodes[i].name, i % 3 ? u"HK"_s : u"JP"_s, i == 0, 40 + i * 90, false, false, true, true);
  });
  list.resize(520, 600);
  list.show();
  settle();
  QImage image(QSize(520, 68) * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  int row = 0;
  for (auto _ : state) {
    const QRect at = list.rowRect(row++ % 8);
    QPainter p(&image);
    list.viewport()->render(&p, -at.topLeft(), QRegion(at), QWidget::DrawChildren);
  }
}
BENCHMARK(BM_NodeRowPaint)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_LatencyRoundRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  Theme::install(0xFFA8321F);
  setL(lookupAppLoc(AppLocale(u"zh"_s)));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
