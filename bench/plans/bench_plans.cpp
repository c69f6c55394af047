// The plan description reader over a large operator page (a whole HTML page
// with styles, a header block and a few hundred feature rows), over hostile
// text at the input bound, and the cached read a card build does.
#include "plan_content.h"

#include <benchmark/benchmark.h>

#include <QString>

namespace {

using namespace quillon;

QString largePage(int rows) {
  QString s = QStringLiteral(
      "<!DOCTYPE html><html><head><title>Plan</title><style>.x{color:red}</style></head><body>"
      "<div class=\"subscription-container\"><span class=\"subscription-text\">旗舰专线</span><text>推荐</text>"
      "<div class=\"price-text\">¥30/月</div><p class=\"recommend-text\">重度用户之选</p></div>");
  for (int i = 0; i < rows; ++i) {
    s += QStringLiteral(
             "<div class=\"row\"><p style=\"color:%1\"><i class=\"fas fa-%2\"></i> 第 %3 项 <b>特性</b> "
             "&amp; 说明&hellip;</p></div>")
             .arg(i % 7 == 0 ? QStringLiteral("#e0201a") : QStringLiteral("#333333"),
                  i % 2 ? QStringLiteral("bolt") : QStringLiteral("check"))
             .arg(i);
    if (i % 25 == 24) s += QStringLiteral("<hr>");
  }
  return s + QStringLiteral("</body></html>");
}

void BM_ParseLargePage(benchmark::State &state) {
  const QString page = largePage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parsePlanContent(page));
  state.SetBytesProcessed(state.iterations() * page.size() * 2);
  state.counters["chars"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ParseLargePage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Text the scanner's obvious form is quadratic or deeper on, at 1 MB (cut to the bound).
void BM_ParseHostile(benchmark::State &state) {
  const char *units[] = {"<p>", "<div>", "<svg", "<p>x</p><hr>", "<b class=\"price-text\">"};
  const QString unit = QString::fromLatin1(units[state.range(0)]);
  QString text;
  while (text.size() < 1024 * 1024) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(parsePlanContent(text));
  state.SetLabel(unit.toStdString());
}
BENCHMARK(BM_ParseHostile)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_CachedRead(benchmark::State &state) {
  const QString page = largePage(1000);
  planContentModel(page);
  for (auto _ : state) benchmark::DoNotOptimize(planContentModel(page));
}
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond);

}  // namespace
