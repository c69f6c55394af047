// Whole-process figures of the frame, one run each: the stand-in host with
// the app from launch to the gate's first painted frame, and its resident
// memory after 10 s idle on the sign-in gate and on the shell, each against a
// plain Qt Widgets window measured the same way.
//
// Run inside a session bus with a keyring (the login token lives there):
//   dbus-run-session -- scripts/lib/with-keyring build/bench/frame/bench_frame
// The shell figure signs in at the panel stand-in, started on free ports
// with the built-in brand configuration pointed at them
// (QUILLON_BRAND_CONFIG); it is skipped when the stand-in does not start.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

namespace {

const QString kBuild = QStringLiteral(QUILLON_BUILD_DIR);
const QString kBrandAsset = QStringLiteral(QUILLON_BRAND_ASSET);  // the build's built-in one
constexpr int kIdleMs = 10000;

struct Run {
  double firstFrameMs = -1;
  double rssMiB = -1;
};

double rssMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

// Starts `program`, waits for its first-frame line, idles, reads its memory.
Run measure(const QString &program, const QStringList &args, const QProcessEnvironment &env, int idleMs) {
  Run run;
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  QElapsedTimer clock;
  clock.start();
  p.start(program, args);
  if (!p.waitForStarted(10000)) return run;
  QByteArray err;
  while (clock.elapsed() < 30000 && run.firstFrameMs < 0) {
    p.waitForReadyRead(20);
    err += p.readAllStandardError();
    if (err.contains("quillon: first frame")) run.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
    if (p.state() == QProcess::NotRunning) break;
  }
  QThread::msleep(idleMs);
  run.rssMiB = rssMiB(p.processId());
  p.terminate();
  if (!p.waitForFinished(5000)) p.kill();
  p.waitForFinished(2000);
  return run;
}

QProcessEnvironment baseEnv(const QString &home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("HOME"), home);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
  env.insert(QStringLiteral("QUILLON_BENCH_FRAME"), QStringLiteral("1"));
  env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  return env;
}

QJsonObject readJson(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

// Starts the panel stand-in on two free ports and writes the built-in brand
// configuration pointed at them into `dir`; its path, or empty.
QString startPanel(QProcess &panel, const QString &dir) {
  const QString ready = dir + QStringLiteral("/panel.json");
  panel.start(kBuild + QStringLiteral("/testing/panel/panel-standin"),
              {QStringLiteral("--base"), QStringLiteral("a=http://127.0.0.1:0"), QStringLiteral("--base"),
               QStringLiteral("b=http://localhost:0"), QStringLiteral("--ready-file"), ready});
  if (!panel.waitForStarted(5000)) return {};
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 10000 && QFileInfo(ready).size() == 0 && panel.state() == QProcess::Running)
    QThread::msleep(50);
  QJsonArray urls;
  for (const QJsonValue &base : readJson(ready).value(QStringLiteral("bases")).toArray())
    urls.append(base.toObject().value(QStringLiteral("url")));
  QJsonObject brand = readJson(kBrandAsset);
  if (urls.size() != 2 || brand.isEmpty()) return {};
  QJsonObject airport = brand.value(QStringLiteral("airport")).toObject();
  airport.insert(QStringLiteral("apiBaseUrl"), urls);
  brand.insert(QStringLiteral("airport"), airport);
  brand.insert(QStringLiteral("websiteUrl"), QJsonArray{QJsonValue(urls.first().toString() + u'/')});
  QFile out(dir + QStringLiteral("/brand_config.json"));
  if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(brand).toJson()) < 0) return {};
  return out.fileName();
}

void BM_FrameStartAndMemory(benchmark::State &state) {
  const QString host = kBuild + QStringLiteral("/host/quillon-host");
  const QString lib = kBuild + QStringLiteral("/app/libquillon_app.so");
  const QString plain = kBuild + QStringLiteral("/bench/frame/bench_plain_window");
  for (auto _ : state) {
    QTemporaryDir homePlain, homeGate, homeShell;
    const Run base = measure(plain, {}, baseEnv(homePlain.path()), kIdleMs);
    const Run gate = measure(host, {QStringLiteral("--app-lib"), lib}, baseEnv(homeGate.path()), kIdleMs);

    std::optional<Run> shell;
    QProcess panel;
    if (const QString brand = startPanel(panel, homeShell.path()); !brand.isEmpty()) {
      QProcessEnvironment env = baseEnv(homeShell.path());
      env.insert(QStringLiteral("QUILLON_BRAND_CONFIG"), brand);
      env.insert(QStringLiteral("QUILLON_DEMO_EMAIL"), QStringLiteral("demo@quillon.test"));
      env.insert(QStringLiteral("QUILLON_DEMO_PASSWORD"), QStringLiteral("quillon-demo"));
      env.insert(QStringLiteral("QUILLON_DEMO_SIGN_IN"), QStringLiteral("1"));
      shell = measure(host, {QStringLiteral("--app-lib"), lib}, env, kIdleMs);
    }
    panel.terminate();
    panel.waitForFinished(3000);
    state.counters["plain_first_frame_ms"] = base.firstFrameMs;
    state.counters["gate_first_frame_ms"] = gate.firstFrameMs;
    state.counters["start_ratio"] = base.firstFrameMs > 0 ? gate.firstFrameMs / base.firstFrameMs : -1;
    state.counters["plain_rss_mib"] = base.rssMiB;
    state.counters["gate_rss_mib"] = gate.rssMiB;
    state.counters["gate_rss_ratio"] = base.rssMiB > 0 ? gate.rssMiB / base.rssMiB : -1;
    if (shell) {
      state.counters["shell_rss_mib"] = shell->rssMiB;
      state.counters["shell_rss_ratio"] = base.rssMiB > 0 ? shell->rssMiB / base.rssMiB : -1;
    }
  }
}
BENCHMARK(BM_FrameStartAndMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
