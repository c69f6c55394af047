// The panel gateway: what a request through it costs over a bare request of
// the HTTP layer to the same loopback base (the ratio), and what the hidden
// web view costs in memory while mounted and after it is removed (this
// process and the browser engine's processes under it).
#include "airport_gateway.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "net/portal_api.h"
#include "net_client.h"
#include "panel.h"
#include "store.h"
#include "webview/gateway_web.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

namespace {

using namespace quillon;

// Runs the event loop until `task` is done.
template <typename T>
T runTask(QCoro::Task<T> task) {
  std::optional<T> out;
  bool done = false;
  [](QCoro::Task<T> t, std::optional<T> &o, bool &d) -> QCoro::Task<> {
    o.emplace(co_await t);
    d = true;
  }(std::move(task), out, done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  return std::move(*out);
}

bool pumpUntil(const std::function<bool()> &done, int realMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > realMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

struct Setup {
  QTemporaryDir home;
  Setup() {
    qputenv("HOME", home.path().toLocal8Bit());
    DiagLogFile::resetForTesting();
    DiagLogFile::setTestRunOverride(false);
    DiagLog::resetForTesting();
    DiagLog::setConsole([](const QString &) {});
    Store::setBackend(std::make_shared<SettingsPrefs>(home.path() + QStringLiteral("/prefs.ini")));
    AirportGateway::resetForTesting();
  }
  ~Setup() {
    AirportGateway::resetForTesting();
    DiagLogFile::flush();
    QCoreApplication::processEvents();
    DiagLogFile::resetForTesting();
    DiagLog::resetForTesting();
    Store::setBackend(nullptr);
  }
};

// One bare request and one through the gateway per iteration, alternating,
// so both see the same machine; the time reported is the gateway's.
void BM_RequestOverhead(benchmark::State &state) {
  Setup setup;
  panel::Panel panel;
  panel.addBase("a");
  const QString base = QString::fromStdString(panel.baseUrl("a"));
  AirportGateway &gateway = AirportGateway::instance();
  gateway.setBases({base});
  const QString url = base + PortalApi::site();
  // Warm both roads (engines, log file).
  runTask(robustRequest(url));
  runTask(gateway.request(PortalApi::site()));

  double bareNs = 0, gatewayNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto bare = runTask(robustRequest(url));
    auto t1 = std::chrono::steady_clock::now();
    PanelAnswer through = runTask(gateway.request(PortalApi::site()));
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bare);
    benchmark::DoNotOptimize(through);
    bareNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double g = std::chrono::duration<double, std::nano>(t2 - t1).count();
    gatewayNs += g;
    state.SetIterationTime(g / 1e9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bareNs / n / 1e3;
  state.counters["gateway_us"] = gatewayNs / n / 1e3;
  state.counters["ratio"] = gatewayNs / bareNs;
}
BENCHMARK(BM_RequestOverhead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// ---- memory

// Sum over this process and every process under it, in kB.
struct Memory {
  double rssKb = 0;
  double pssKb = 0;
  int processes = 0;
};

double fieldKb(const QString &file, const QByteArray &name) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ').value(0).toDouble();
  }
  return 0;
}

Memory measure() {
  QList<qint64> family{getpid()};
  bool grew = true;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  while (grew) {
    grew = false;
    for (const QString &e : entries) {
      bool ok = false;
      const qint64 pid = e.toLongLong(&ok);
      if (!ok || family.contains(pid)) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray s = stat.readAll();
      const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
      if (family.contains(rest.value(1).toLongLong())) {
        family.append(pid);
        grew = true;
      }
    }
  }
  Memory m;
  for (qint64 pid : family) {
    m.rssKb += fieldKb(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:");
    m.pssKb += fieldKb(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:");
    ++m.processes;
  }
  return m;
}

void BM_WebViewMemory(benchmark::State &state) {
  Setup setup;
  panel::Panel panel;
  panel.addBase("a");
  const QString base = QString::fromStdString(panel.baseUrl("a"));
  AirportGateway &gateway = AirportGateway::instance();
  gateway.setBases({base});
  // Every view starts an engine process of its own; the first also brings
  // the engine's files into the page cache, so measure a second one.
  {
    std::unique_ptr<GatewayWebView> warm(buildGatewayWeb({base}));
    pumpUntil([&] { return warm->settled(); }, 60000);
  }
  pumpUntil([] { return false; }, 3000);
  for (auto _ : state) {
    const Memory before = measure();
    std::unique_ptr<GatewayWebView> view(buildGatewayWeb({base}));
    if (!pumpUntil([&] { return gateway.webReady(); }, 60000)) state.SkipWithError("the view never got ready");
    pumpUntil([] { return false; }, 2000);
    const Memory mounted = measure();
    view.reset();
    // The page's renderer goes away on its own after the page is deleted.
    pumpUntil([&] { return measure().processes < mounted.processes; }, 10000);
    pumpUntil([] { return false; }, 2000);
    const Memory released = measure();
    state.counters["rss_before_mb"] = before.rssKb / 1024;
    state.counters["rss_mounted_mb"] = mounted.rssKb / 1024;
    state.counters["rss_released_mb"] = released.rssKb / 1024;
    state.counters["pss_mounted_delta_mb"] = (mounted.pssKb - before.pssKb) / 1024;
    state.counters["pss_released_delta_mb"] = (released.pssKb - before.pssKb) / 1024;
    state.counters["processes_mounted"] = mounted.processes;
    state.counters["processes_released"] = released.processes;
  }
}
BENCHMARK(BM_WebViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (getuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
