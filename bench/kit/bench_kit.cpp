// The kit's paint costs: a 1280 x 800 window of a dozen glass panels repainted
// after a palette change, against the same window of plain filled rectangles;
// and a shadow blurred the first time against one from the cache.
//
//   build/bench/kit/bench_kit            (offscreen at ratio 2; compare glass with plain)
#include "theme.h"
#include "ui/glass.h"
#include "ui/shadow.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quillon;

namespace {

class PlainBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), kGlassFill());
  }
};

// A window of 4 x 3 cards, each with two lines of text.
std::unique_ptr<QWidget> makeWindow(bool glass) {
  auto window = std::make_unique<AuroraBackground>();
  window->resize(1280, 800);
  auto *content = new QWidget();
  auto *grid = new QGridLayout(content);
  grid->setContentsMargins(40, 40, 40, 40);
  grid->setSpacing(28);
  for (int i = 0; i < 12; ++i) {
    QWidget *card = nullptr;
    auto *column = new QWidget();
    auto *l = new QVBoxLayout(column);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(new TextView(QStringLiteral("香港 %1 · Hong Kong").arg(i), TextStyle{15.5, 800}));
    l->addWidget(new TextView(QStringLiteral("延迟 42 ms · 已选"), TextStyle{12, 400, 0, 0, kInkFaint}));
    if (glass) {
      auto *panel = new GlassPanel();
      panel->setPadding(QMargins(18, 18, 18, 16));
      panel->setChild(column);
      card = panel;
    } else {
      auto *plain = new PlainBox();
      auto *pl = new QVBoxLayout(plain);
      pl->setContentsMargins(18, 18, 18, 16);
      pl->addWidget(column);
      card = plain;
    }
    grid->addWidget(card, i / 4, i % 4);
  }
  window->addLayer(content);
  window->show();
  QCoreApplication::processEvents();
  return window;
}

// The window repaints itself into its backing store (what a user sees), or
// is rendered into an image (a page snapshot).
void repaintAfterPaletteChange(benchmark::State &state, bool glass, bool snapshot) {
  auto window = makeWindow(glass);
  QImage frame(QSize(1280, 800) * 2, QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(2);
  bool night = false;
  for (auto _ : state) {
    state.PauseTiming();
    night = !night;
    paletteNotifier().setValue(night ? nightPalette() : kraftPalette());
    QCoreApplication::processEvents();
    state.ResumeTiming();
    if (snapshot) {
      QPainter p(&frame);
      window->render(&p);
      p.end();
      benchmark::DoNotOptimize(frame.constBits());
    } else {
      window->repaint();
    }
  }
  paletteNotifier().setValue(kraftPalette());
}

void BM_RepaintGlassWindow(benchmark::State &state) { repaintAfterPaletteChange(state, true, false); }
void BM_RepaintPlainWindow(benchmark::State &state) { repaintAfterPaletteChange(state, false, false); }
void BM_SnapshotGlassWindow(benchmark::State &state) { repaintAfterPaletteChange(state, true, true); }
void BM_SnapshotPlainWindow(benchmark::State &state) { repaintAfterPaletteChange(state, false, true); }
BENCHMARK(BM_RepaintGlassWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintPlainWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotGlassWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotPlainWindow)->Unit(benchmark::kMillisecond);

void paintShadow(benchmark::State &state, bool cached) {
  QImage img(QSize(420, 320) * 2, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  const ShadowList shadows = kGlassShadow();
  ShadowPainter::clearCache();
  for (auto _ : state) {
    if (!cached) ShadowPainter::clearCache();
    QPainter p(&img);
    ShadowPainter::paint(p, QRectF(60, 50, 300, 200), 6, shadows);
  }
}

void BM_ShadowFirst(benchmark::State &state) { paintShadow(state, false); }
void BM_ShadowCached(benchmark::State &state) { paintShadow(state, true); }
BENCHMARK(BM_ShadowFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShadowCached)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A Retina-like screen: every pixel figure at ratio 2.
  if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  Theme::install(0xFFA8321F);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
