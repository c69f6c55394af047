// The signature paints: one page-curl frame at 1280 x 800 and ratio 2 (both
// forms), against drawing the two page images plainly; and a seal paint with
// a warm glyph cache.
//
//   build/bench/seal/bench_seal        (CurlAgainstPlain: the curl's ratios)
#include "ui/page_curl.h"
#include "ui/seal.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

using namespace quillon;

namespace {

// Images hold this many pixels per logical unit each way, so 1280 x 800 is drawn as 2560 x 1600
// while the painters keep to logical coordinates.
constexpr qreal kRatio = 2;

// Bars start at y = 40 and step by 28, so an 800-high page has 28 of them, the last at 796 and cut
// by the lower edge.
QImage page(QSize size, QColor base) {
  QImage img(size * kRatio, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(kRatio);
  img.fill(base);
  QPainter p(&img);
  for (int y = 40; y < size.height(); y += 28) p.fillRect(QRectF(30, y, size.width() - 60, 9), base.darker(130));
  return img;
}

// QImage leaves new pixels uninitialised. The plain pages cover all of them with opaque colour,
// but a paint that blends needs a fill first, as in SealPaint.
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
    // The front page goes down last and covers this one wholly, so a plain frame costs two
    // full-page draws.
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
    // t steps by 0.02 through 40 values: frame 0 gives 0.1, frame 20 gives 0.5, frame 39 gives
    // 0.88, and frame 40 starts again at 0.1.
    const qreal t = 0.1 + 0.8 * (frame++ % 40) / 40.0;  // mid-turn frames
    QPainter p(&out);
    PageCurlPainter{t, front, under, QColor(250, 246, 236), false}.paint(p, QSizeF(size));
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
}
BENCHMARK(CurlFrame)->Arg(1280)->Arg(700)->Unit(benchmark::kMillisecond);

// A curl frame against the two pages drawn plainly, interleaved frame by
// frame so that a load on the shared machine falls on both: the ratios of
// their wall times and of their process CPU times (Qt's raster threads
// included).
void CurlAgainstPlain(benchmark::State &state) {
  const QSize size(static_cast<int>(state.range(0)), 800);
  const QImage front = page(size, QColor(238, 226, 200)), under = page(size, QColor(220, 230, 238));
  QImage out = target(size);
  const auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  const auto wallNow = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  double plainWall = 0, plainCpu = 0, curlWall = 0, curlCpu = 0;
  int frame = 0;
  for (auto _ : state) {
    const qreal t = 0.1 + 0.8 * (frame++ % 40) / 40.0;
    double w0 = wallNow(), c0 = cpuNow();
    {
      QPainter p(&out);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRectF(QPointF(), QSizeF(size)), under);
      p.drawImage(QRectF(QPointF(), QSizeF(size)), front);
    }
    // One pair of readings closes the plain frame and opens the curl frame. Each painter sits in
    // its own block so that its destructor has ended the painting before the clocks are read.
    double w1 = wallNow(), c1 = cpuNow();
    plainWall += w1 - w0;
    plainCpu += c1 - c0;
    {
      QPainter p(&out);
      PageCurlPainter{t, front, under, QColor(250, 246, 236), false}.paint(p, QSizeF(size));
    }
    const double w2 = wallNow(), c2 = cpuNow();
    curlWall += w2 - w1;
    curlCpu += c2 - c1;
    benchmark::DoNotOptimize(out.constBits());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plainWall / n;
  state.counters["curl_ms"] = curlWall / n;
  // A ratio of summed times, not a mean of ratios: 300 ms of curl over 200 ms of plain gives 1.5.
  // With no plain time measured it is -1, which avoids a division by zero.
  state.counters["wall_ratio"] = plainWall > 0 ? curlWall / plainWall : -1;
  state.counters["cpu_ratio"] = plainCpu > 0 ? curlCpu / plainCpu : -1;
}
// The benchmark's own time column covers both draws together; only the counters tell them apart.
BENCHMARK(CurlAgainstPlain)->Arg(1280)->Arg(700)->Unit(benchmark::kMillisecond)->MinTime(2);

void SealPaint(benchmark::State &state) {
  const qreal side = static_cast<qreal>(state.range(0));
  QImage out = target(QSize(qCeil(side), qCeil(side)));
  out.fill(Qt::transparent);
  {
    // This first paint does its glyph building outside the timed loop. The count is read after it,
    // so the check below the loop sees only later builds.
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
  // Set before QApplication, whose constructor picks the platform plugin. It replaces any value
  // already in the environment, so the run needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
