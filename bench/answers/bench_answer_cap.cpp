// What an answer without end costs the app: the peak memory of the process
// (VmHWM) and the longest gap between two turns of its event loop, for an
// endless answer on a panel route and an endless (or 2 GiB) subscription on
// either engine, a 50 MB compressed bomb through the web road (the real
// engine; its processes' peak memory beside the app's), a 300 MB answer line
// from the engine's program (its stand-in), and how long the web road takes
// to come back after its program is killed (while it serves a request: how
// soon that request fails, and when the next one has its answer through a new
// program). Every round is a fresh child process of this program (the app's
// side alone: the panel stand-in serves from this one, so its buffers are
// not counted); each figure is the median of the rounds with min and max
// beside it.
//
//   QUILLON_BENCH_ROUNDS=3 build/bench/answers/bench_answer_cap
//   build/bench/answers/bench_answer_cap --child route-io <base> <token>   # one round, JSON on stdout
#include "child_rounds.h"
#include "loop_gaps.h"
#include "airport_gateway.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "net/portal_api.h"
#include "panel.h"
#include "store.h"
#include "subscription.h"
#include "webview/gateway_web.h"
#include "webview/gateway_web_layer.h"
#include "webview/gateway_web_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace quillon;
using bench::pumpUntil;
using testkit::LoopGaps;

// A field of /proc/<pid>/status in MiB (VmHWM: the peak resident memory).
double statusMiB(pid_t pid, const QByteArray &field) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith(QByteArray(field + ':')))
      return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024;
  return 0;
}

// Every process below `root`, by pid.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  const QDir proc(QStringLiteral("/proc"));
  for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) continue;
    parent[pid] = line.mid(close + 2).split(' ').value(1).toInt();
  }
  std::vector<pid_t> out;
  for (std::vector<pid_t> todo{root}; !todo.empty();) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const auto &[child, of] : parent)
      if (of == p) {
        out.push_back(child);
        todo.push_back(child);
      }
  }
  return out;
}

// The engine programs below this process.
std::vector<pid_t> engines() {
  std::vector<pid_t> out;
  for (const pid_t pid : descendants(getpid())) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "quillon-webview") out.push_back(pid);
  }
  return out;
}

template <typename T>
struct Run {
  std::optional<T> value;
  qint64 gapMs = 0;
  qint64 ms = 0;
};

// Runs `task` from the event loop to its end: its outcome, the longest gap
// meanwhile and the time it took.
template <typename T>
Run<T> measure(std::function<QCoro::Task<T>()> task, int limitMs = 120000) {
  Run<T> out;
  LoopGaps gaps;
  QElapsedTimer clock;
  clock.start();
  bool done = false;
  QTimer::singleShot(0, [&] {
    spawn([](std::function<QCoro::Task<T>()> task, Run<T> *out, bool *done) -> QCoro::Task<> {
      QCoro::Task<T> running = task();
      out->value = co_await running;
      *done = true;
    }(task, &out, &done));
  });
  pumpUntil([&] { return done; }, limitMs);
  out.ms = clock.elapsed();
  out.gapMs = gaps.longestMs();
  return out;
}

struct Child {
  QTemporaryDir home;
  QJsonObject out;
  std::unique_ptr<QWidget> window;
  GatewayWebLayer *layer = nullptr;
  double before = 0;

  Child() {
    if (qEnvironmentVariableIsEmpty("XDG_CACHE_HOME")) qputenv("XDG_CACHE_HOME", qgetenv("HOME") + "/.cache");
    qputenv("HOME", home.path().toLocal8Bit());
    DiagLogFile::setTestRunOverride(true);
    DiagLog::setConsole([](const QString &) {});
    Store::setBackend(std::make_shared<SettingsPrefs>(home.path() + QStringLiteral("/prefs.ini")));
  }
  ~Child() {
    delete layer;
    window.reset();
    AirportGateway::resetForTesting();
    Store::setBackend(nullptr);
  }
  void figure(const char *name, double value) { out.insert(QLatin1StringView(name), value); }
  // Memory is counted from here.
  void start() { before = statusMiB(getpid(), "VmHWM"); }
  void memory() {
    figure("app_peak_mb", statusMiB(getpid(), "VmHWM"));
    figure("app_peak_growth_mb", statusMiB(getpid(), "VmHWM") - before);
  }
  int done(bool ok) {
    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return ok ? 0 : 1;
  }
  // The gateway's hidden web view in a window, over `base`, ready.
  bool webView(const QString &base) {
    AirportGateway::instance().setBases({base});
    installGatewayWeb();
    window = std::make_unique<QWidget>();
    window->resize(400, 300);
    window->show();
    layer = new GatewayWebLayer({base}, window.get());
    AirportGateway::instance().webFallback.setValue(true);
    return pumpUntil([] { return AirportGateway::instance().webReady(); }, 60000);
  }
};

int routeRound(const QString &base) {
  Child c;
  AirportGateway::instance().setBases({base});
  c.start();
  const Run<PanelAnswer> r =
      measure<PanelAnswer>([] { return AirportGateway::instance().request(PortalApi::plans()); });
  c.figure("gap_ms", double(r.gapMs));
  c.figure("ms", double(r.ms));
  c.memory();
  return c.done(r.value && r.value->body == gateway::code::tooLarge);
}

int subRound(const QString &base) {
  Child c;
  const QString url = base + QStringLiteral("/s/any");
  c.start();
  const Run<QString> r = measure<QString>([url]() -> QCoro::Task<QString> {
    try {
      co_await Subscription::fetch(url, {.airport = false});
    } catch (const SubscriptionError &e) {
      co_return e.text();
    }
    co_return QString();
  });
  c.figure("gap_ms", double(r.gapMs));
  c.figure("ms", double(r.ms));
  c.memory();
  return c.done(r.value && r.value->contains(QStringLiteral("回应太大")));
}

// The peak memory of the engine's processes, each its own, summed.
double enginePeakMiB() {
  double sum = 0;
  for (const pid_t pid : engines()) {
    sum += statusMiB(pid, "VmHWM");
    for (const pid_t below : descendants(pid)) sum += statusMiB(below, "VmHWM");
  }
  return sum;
}

int webBombRound(const QString &base) {
  Child c;
  if (!c.webView(base)) return 1;
  c.start();
  const double engineBefore = enginePeakMiB();
  const Run<PanelAnswer> r =
      measure<PanelAnswer>([] { return AirportGateway::instance().request(PortalApi::notices()); });
  c.figure("gap_ms", double(r.gapMs));
  c.figure("ms", double(r.ms));
  c.figure("engine_peak_mb", enginePeakMiB());
  c.figure("engine_ready_peak_mb", engineBefore);
  c.memory();
  return c.done(r.value && r.value->body == gateway::code::pageTooLarge);
}

int webLineRound() {
  qputenv("QUILLON_WEBENGINE_STANDIN", "long:300000000");
  setWebEngineProgramPath(QStringLiteral(QUILLON_WEBENGINE_STANDIN));
  Child c;
  if (!c.webView(QStringLiteral("x-test://panel.example"))) return 1;
  c.start();
  const Run<PanelAnswer> r = measure<PanelAnswer>([] { return AirportGateway::instance().request(PortalApi::me()); });
  c.figure("gap_ms", double(r.gapMs));
  c.figure("ms", double(r.ms));
  c.memory();
  return c.done(r.value && r.value->body == gateway::code::pageTooLarge);
}

// The program killed while its page serves a request (the panel holds the
// page's own request): how soon that request fails, and how long until the
// next request has its answer through a new program.
int webBackRound(const QString &base, const QString &token) {
  Child c;
  const QMap<QString, QString> auth{{QStringLiteral("Authorization"), token}};
  if (!c.webView(base)) return 1;
  std::optional<PanelAnswer> served;
  spawn([](QMap<QString, QString> auth, std::optional<PanelAnswer> *out) -> QCoro::Task<> {
    QCoro::Task<PanelAnswer> asking = AirportGateway::instance().request(PortalApi::me(), auth);
    *out = co_await asking;
  }(auth, &served));
  if (!pumpUntil([] { return AirportGateway::instance().webPendingCount() == 1; }, 30000) || engines().empty())
    return 1;
  pumpUntil([] { return false; }, 300);  // the page's request reaches the panel
  QElapsedTimer sinceKill;
  sinceKill.start();
  ::kill(engines().front(), SIGKILL);
  pumpUntil([&] { return served.has_value(); }, 30000);
  c.figure("in_flight_fails_ms", double(sinceKill.elapsed()));
  const Run<PanelAnswer> next =
      measure<PanelAnswer>([auth] { return AirportGateway::instance().request(PortalApi::me(), auth); }, 60000);
  c.figure("back_ms", double(sinceKill.elapsed()));
  c.figure("gap_ms", double(next.gapMs));
  return c.done(served && served->body == gateway::code::engineEnded && next.value && next.value->status == 200);
}

int child(const QByteArray &which, const QString &base, const QString &token) {
  if (which.startsWith("route-")) return routeRound(base);
  if (which.startsWith("sub-")) return subRound(base);
  if (which == "web-bomb") return webBombRound(base);
  if (which == "web-line") return webLineRound();
  if (which == "web-back") return webBackRound(base, token);
  return 2;
}

// The panel stand-in of every round: a base for each engine ("named" by a
// host name: the system engine first; "ip": libcurl alone) and a
// cookie-gated one that only the web view's page gets answers from.
struct Stage {
  panel::Panel panel;
  std::string named, ip, gated, token;
  Stage() {
    named = panel.addBase("named", panel::Scheme::Http, "localhost");
    ip = panel.addBase("ip");
    gated = panel.addBase("gated");
    panel.updateKnobs("gated", [](panel::Knobs &k) { k.cookieGate = true; });
    token = panel.createAccount("u@x.test", "password1");
  }
  static Stage &get() {
    static Stage stage;
    return stage;
  }
};

struct Case {
  const char *name;
  std::function<std::string(Stage &)> setUp;  // the faults; answers the base
};

const std::vector<Case> &cases() {
  using panel::Fault;
  static const std::vector<Case> all = {
      {"route-sys",
       [](Stage &s) {
         s.panel.addFault({.route = "plans", .status = 200, .body = "{\"data\":[", .streamBytes = -1});
         return s.named;
       }},
      {"route-io",
       [](Stage &s) {
         s.panel.addFault({.route = "plans", .status = 200, .body = "{\"data\":[", .streamBytes = -1});
         return s.ip;
       }},
      {"sub-sys",
       [](Stage &s) {
         s.panel.addFault({.route = "sub", .status = 200, .body = "trojan://p@127.0.0.1:1#A\n", .streamBytes = -1});
         return s.named;
       }},
      {"sub-io",
       [](Stage &s) {
         s.panel.addFault({.route = "sub", .status = 200, .body = "trojan://p@127.0.0.1:1#A\n", .streamBytes = -1});
         return s.ip;
       }},
      {"sub-2gib-sys",
       [](Stage &s) {
         s.panel.addFault(
             {.route = "sub", .status = 200, .body = "trojan://p@127.0.0.1:1#A\n", .streamBytes = 2LL << 30});
         return s.named;
       }},
      {"sub-2gib-io",
       [](Stage &s) {
         s.panel.addFault(
             {.route = "sub", .status = 200, .body = "trojan://p@127.0.0.1:1#A\n", .streamBytes = 2LL << 30});
         return s.ip;
       }},
      {"web-bomb",
       [](Stage &s) {
         s.panel.addFault({.route = "notices", .times = 1});  // the native request: the gate's page
         s.panel.addFault({.route = "notices", .times = 1, .status = 200, .zeroBytes = 50'000'000, .gzip = true});
         return s.gated;
       }},
      {"web-line", [](Stage &) { return std::string(); }},
      {"web-back",
       [](Stage &s) {
         s.panel.addFault({.route = "me", .times = 1});
         s.panel.addFault({.route = "me", .times = 1, .hold = true});
         return s.gated;
       }},
  };
  return all;
}

void BM_AnswerCap(benchmark::State &state) {
  const Case &which = cases().at(static_cast<size_t>(state.range(0)));
  state.SetLabel(which.name);
  Stage &stage = Stage::get();
  const int rounds = std::max(1, qEnvironmentVariableIntValue("QUILLON_BENCH_ROUNDS") ?: 3);
  bench::Figures figures;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      stage.panel.clearFaults();
      const std::string base = which.setUp(stage);
      QProcess p;
      p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      p.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--child"), QString::fromLatin1(which.name), QString::fromStdString(base),
               QString::fromStdString(stage.token)});
      const bool finished = p.waitForFinished(180000);
      stage.panel.releaseHeld();
      if (!finished) {
        p.kill();
        state.SkipWithError("a round did not finish");
        return;
      }
      if (p.exitCode() != 0) {
        state.SkipWithError("a round failed");
        return;
      }
      const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
      bench::gather(figures, o);
    }
  }
  stage.panel.clearFaults();
  bench::report(state, figures);
}
BENCHMARK(BM_AnswerCap)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (getuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return child(QByteArray(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
