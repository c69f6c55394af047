// The signature paints: one page-curl frame at 1280 x 800 and ratio 2 (both
// forms), against drawing the two page images plainly; and a seal paint with
// a warm glyph cache.
//
//   build/bench/seal/bench_seal        (compare CurlFrame with PlainPages)
#include "ui/page_curl.h"
#include "ui/seal.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace quillon;

namespace {

constexpr qreal kRatio = 2;

QImage page(QSize size, QColor base) {
  QImage img(size * kRatio, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(kRatio);
  img.fill(base);
  QPainter p(&img);
  for (int y = 40; y < size.height(); y += 28) p.fillRect(QRectF(30, y, size.width() - 60, 9), base.darker(130));
  return img;
}

QImage target(QSize size) {
  QImage img(size * kRatio, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(kRatio);
  return img;
}

void PlainPages(benchmark::State &state) {
  const QSize size(static_cast<int>(state.range(0)), 800);
  const QImage front = page(size, QColor(238, 226, 200)), under = page(size, QColor(220, 230, 238));
  QImage out = target(size);
  for (auto _ : state) {
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(), QSizeF(size)), under);
    p.drawImage(QRectF(QPointF(), QSizeF(size)), front);
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
}
BENCHMARK(PlainPages)->Arg(1280)->Arg(700)->Unit(benchmark::kMillisecond);

void CurlFrame(benchmark::State &state) {
  const QSize size(static_cast<int>(state.range(0)), 800);
  const QImage front = page(size, QColor(238, 226, 200)), under = page(size, QColor(220, 230, 238));
  QImage out = target(size);
  int frame = 0;
  for (auto _ : state) {
    const qreal t = 0.1 + 0.8 * (frame++ % 40) / 40.0;  // mid-turn frames
    QPainter p(&out);
    PageCurlPainter{t, front, under, QColor(250, 246, 236), false}.paint(p, QSizeF(size));
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
}
BENCHMARK(CurlFrame)->Arg(1280)->Arg(700)->Unit(benchmark::kMillisecond);

void SealPaint(benchmark::State &state) {
  const qreal side = static_cast<qreal>(state.range(0));
  QImage out = target(QSize(qCeil(side), qCeil(side)));
  out.fill(Qt::transparent);
  {
    QPainter warm(&out);
    SealPainter{SealMood::logo, false}.paint(warm, QRectF(0, 0, side, side));
  }
  const int builds = sealGlyphBuildCount();
  for (auto _ : state) {
    QPainter p(&out);
    SealPainter{SealMood::logo, false}.paint(p, QRectF(0, 0, side, side));
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
  if (sealGlyphBuildCount() != builds) state.SkipWithError("the glyph cache built paths after warming");
}
BENCHMARK(SealPaint)->Arg(46)->Arg(88)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
