// How long the window stops when the gateway's hidden web view starts for the
// first time in a process, and when it is removed: the longest gap between
// two turns of the event loop from the gateway's call for the view until the
// view is ready (and in the 2 s after its removal), with the time to ready
// beside it. Every round is a fresh child process of this program (the app's
// side starts cold); each figure is the median of the rounds with min and max
// beside it. A ballast of heap memory (the argument, MiB) stands for a process
// that holds a large node list (the demo's app with 20,000 nodes: 190 MB).
//
//   QUILLON_BENCH_ROUNDS=5 build/bench/webview/bench_webview_freeze
//   build/bench/webview/bench_webview_freeze --child 0     # one round, JSON on stdout
#include "child_rounds.h"
#include "loop_gaps.h"
#include "airport_gateway.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "panel.h"
#include "store.h"
#include "webview/gateway_web.h"
#include "webview/gateway_web_layer.h"
#include "webview/gateway_web_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using namespace quillon;
using bench::pumpUntil;
using testkit::LoopGaps;

// One round in this process: the view asked for as the gateway asks for it,
// ready, idle, removed.
int child(int ballastMiB) {
  QTemporaryDir home;
  if (qEnvironmentVariableIsEmpty("XDG_CACHE_HOME")) qputenv("XDG_CACHE_HOME", qgetenv("HOME") + "/.cache");
  qputenv("HOME", home.path().toLocal8Bit());
  DiagLogFile::setTestRunOverride(true);  // no log file: its writes are not the view's
  DiagLog::setConsole([](const QString &line) { fprintf(stderr, "%s\n", qPrintable(line)); });
  Store::setBackend(std::make_shared<SettingsPrefs>(home.path() + QStringLiteral("/prefs.ini")));
  std::vector<std::unique_ptr<char[]>> ballast;
  for (int i = 0; i < ballastMiB; ++i) {
    ballast.emplace_back(new char[1 << 20]);
    std::memset(ballast.back().get(), i & 0xff, 1 << 20);
  }
  panel::Panel panel;
  panel.addBase("a");
  const QString base = QString::fromStdString(panel.baseUrl("a"));
  AirportGateway &gateway = AirportGateway::instance();
  gateway.setBases({base});
  installGatewayWeb();
  QWidget window;
  window.resize(400, 300);
  window.show();
  auto *layer = new GatewayWebLayer({base}, &window);
  pumpUntil([] { return false; }, 500);

  LoopGaps gaps;
  QElapsedTimer clock;
  QJsonObject out;
  gaps.restart();
  clock.start();
  QTimer::singleShot(0, [&] { gateway.webFallback.setValue(true); });
  const bool ready = pumpUntil([&] { return gateway.webReady(); }, 60000);
  out.insert(QStringLiteral("ready"), ready);
  out.insert(QStringLiteral("ready_ms"), double(clock.elapsed()));
  out.insert(QStringLiteral("start_gap_ms"), double(gaps.longestMs()));

  pumpUntil([] { return false; }, 2000);
  gaps.restart();
  QTimer::singleShot(0, [&] { gateway.webFallback.setValue(false); });
  // The engine's own work after the page goes (its renderer ending) comes in.
  pumpUntil([] { return false; }, 2000);
  out.insert(QStringLiteral("unload_gap_ms"), double(gaps.longestMs()));
  printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  fflush(stdout);
  delete layer;
  AirportGateway::resetForTesting();
  Store::setBackend(nullptr);
  return ready ? 0 : 1;
}

void BM_WebViewFreeze(benchmark::State &state) {
  const int rounds = std::max(1, qEnvironmentVariableIntValue("QUILLON_BENCH_ROUNDS") ?: 5);
  bench::Figures figures;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      QProcess p;
      p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), QString::number(state.range(0))});
      if (!p.waitForFinished(120000)) {
        p.kill();
        state.SkipWithError("a round did not finish");
        return;
      }
      const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
      if (!o.value(QStringLiteral("ready")).toBool()) {
        state.SkipWithError("the view never got ready");
        return;
      }
      bench::gather(figures, o);
    }
  }
  bench::report(state, figures);
}
BENCHMARK(BM_WebViewFreeze)->Arg(0)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (getuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
