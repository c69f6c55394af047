// Whole-process figures of the frame: the stand-in host with the app from
// launch to the gate's first painted frame, and its resident (RSS) and
// proportional (PSS) memory after 10 s idle on the sign-in screen and on the
// shell, each against a plain Qt Widgets window measured the same way. The
// three runs are interleaved round by round, so a load on the shared machine
// falls on all of them; each figure is the median over the rounds with its
// spread (min and max) beside it.
//
// Run inside a session bus with a keyring (the login token lives there):
//   dbus-run-session -- scripts/lib/with-keyring build/bench/frame/bench_frame
// QUILLON_BENCH_ROUNDS sets the rounds (default 5). QUILLON_BENCH_BREAKDOWN
// names a file that gets, for the last round, the resident memory of each
// mapping (library, heap, anonymous) of the three processes side by side.
//
// Both app runs use the panel stand-in, started on free ports with the
// built-in brand configuration pointed at it (QUILLON_BRAND_CONFIG): the gate
// finds the panel, as at a user's, and never needs the web fallback. Its
// bases are host names, as a provider's are (an IP literal sends every
// request through the second engine). The shell run signs in with the demo
// account.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const QString kBuild = QStringLiteral(QUILLON_BUILD_DIR);
const QString kBrandAsset = QStringLiteral(QUILLON_BRAND_ASSET);  // the build's built-in one
constexpr int kIdleMs = 10000;

struct Run {
  double firstFrameMs = -1;
  double rssMiB = -1;
  double pssMiB = -1;
  QMap<QString, double> rssByMapping;  // MiB
};

// Rss and Pss of /proc/<pid>/smaps_rollup, in MiB.
void readRollup(qint64 pid, Run &run) {
  QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return;
  for (const QByteArray &line : file.readAll().split('\n')) {
    const double kib = line.mid(line.indexOf(':') + 1).trimmed().split(' ').first().toDouble();
    if (line.startsWith("Rss:")) run.rssMiB = kib / 1024.0;
    if (line.startsWith("Pss:")) run.pssMiB = kib / 1024.0;
  }
}

// Resident memory per mapping name: a file's base name, [heap], [stack], or
// [anon] for nameless mappings.
QMap<QString, double> readMappings(qint64 pid) {
  QMap<QString, double> out;
  QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return out;
  QString name;
  for (const QByteArray &line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    if (!line.contains(':') || line.indexOf(' ') < line.indexOf(':')) {
      // A mapping's header: range perms offset dev inode [path]
      const QList<QByteArray> parts = line.simplified().split(' ');
      const QString path = parts.size() >= 6 ? QString::fromLocal8Bit(parts.mid(5).join(' ')) : QString();
      name = path.isEmpty() ? QStringLiteral("[anon]") : path.startsWith(u'[') ? path : QFileInfo(path).fileName();
      continue;
    }
    if (line.startsWith("Rss:")) out[name] += line.mid(4).trimmed().split(' ').first().toDouble() / 1024.0;
  }
  return out;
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
  if (p.state() == QProcess::Running) {
    readRollup(p.processId(), run);
    run.rssByMapping = readMappings(p.processId());
  }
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
              {QStringLiteral("--base"), QStringLiteral("a=http://localhost:0"), QStringLiteral("--base"),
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

// Median, min and max of the valid (positive) values.
struct Spread {
  double median = -1, min = -1, max = -1;
};
Spread spread(std::vector<double> values) {
  std::erase_if(values, [](double v) { return v <= 0; });
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void report(benchmark::State &state, const std::string &name, const std::vector<double> &values) {
  const Spread s = spread(values);
  state.counters[name] = s.median;
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_max"] = s.max;
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : -1; }

void writeBreakdown(const QString &path, const Run &plain, const Run &gate, const Run &shell) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  QTextStream out(&file);
  QStringList names = plain.rssByMapping.keys() + gate.rssByMapping.keys() + shell.rssByMapping.keys();
  names.removeDuplicates();
  std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) {
    return shell.rssByMapping.value(a) + gate.rssByMapping.value(a) >
           shell.rssByMapping.value(b) + gate.rssByMapping.value(b);
  });
  out << QStringLiteral("%1 %2 %3 %4\n")
             .arg(QStringLiteral("RSS MiB"), -44)
             .arg(u"plain", 8)
             .arg(u"gate", 8)
             .arg(u"shell", 8);
  const auto row = [&](const QString &name, double a, double b, double c) {
    out << QStringLiteral("%1 %2 %3 %4\n").arg(name, -44).arg(a, 8, 'f', 2).arg(b, 8, 'f', 2).arg(c, 8, 'f', 2);
  };
  for (const QString &name : names) {
    const double a = plain.rssByMapping.value(name), b = gate.rssByMapping.value(name),
                 c = shell.rssByMapping.value(name);
    if (std::max({a, b, c}) >= 0.05) row(name, a, b, c);
  }
  row(QStringLiteral("total"), plain.rssMiB, gate.rssMiB, shell.rssMiB);
}

void BM_FrameStartAndMemory(benchmark::State &state) {
  const QString host = kBuild + QStringLiteral("/host/quillon-host");
  const QString lib = kBuild + QStringLiteral("/app/libquillon_app.so");
  const QString plain = kBuild + QStringLiteral("/bench/frame/bench_plain_window");
  const int asked = qEnvironmentVariableIntValue("QUILLON_BENCH_ROUNDS");
  const int rounds = asked > 0 ? asked : 5;
  for (auto _ : state) {
    QTemporaryDir panelDir;
    QProcess panel;
    const QString brand = startPanel(panel, panelDir.path());
    if (brand.isEmpty()) {
      state.SkipWithError("the panel stand-in did not start");
      break;
    }
    std::map<std::string, std::vector<double>> series;  // one value a round
    Run base, gate, shell;
    for (int round = 0; round < rounds; ++round) {
      QTemporaryDir homePlain, homeGate, homeShell;
      base = measure(plain, {}, baseEnv(homePlain.path()), kIdleMs);
      QProcessEnvironment gateEnv = baseEnv(homeGate.path());
      gateEnv.insert(QStringLiteral("QUILLON_BRAND_CONFIG"), brand);
      gate = measure(host, {QStringLiteral("--app-lib"), lib}, gateEnv, kIdleMs);
      QProcessEnvironment shellEnv = baseEnv(homeShell.path());
      shellEnv.insert(QStringLiteral("QUILLON_BRAND_CONFIG"), brand);
      shellEnv.insert(QStringLiteral("QUILLON_DEMO_EMAIL"), QStringLiteral("demo@quillon.test"));
      shellEnv.insert(QStringLiteral("QUILLON_DEMO_PASSWORD"), QStringLiteral("quillon-demo"));
      shellEnv.insert(QStringLiteral("QUILLON_DEMO_SIGN_IN"), QStringLiteral("1"));
      shell = measure(host, {QStringLiteral("--app-lib"), lib}, shellEnv, kIdleMs);

      series["plain_first_frame_ms"].push_back(base.firstFrameMs);
      series["gate_first_frame_ms"].push_back(gate.firstFrameMs);
      series["start_ratio"].push_back(ratio(gate.firstFrameMs, base.firstFrameMs));
      for (const auto &[name, run] :
           {std::pair<std::string, const Run *>{"plain", &base}, {"gate", &gate}, {"shell", &shell}}) {
        series[name + "_rss_mib"].push_back(run->rssMiB);
        series[name + "_pss_mib"].push_back(run->pssMiB);
        if (run == &base) continue;
        series[name + "_rss_ratio"].push_back(ratio(run->rssMiB, base.rssMiB));
        series[name + "_pss_ratio"].push_back(ratio(run->pssMiB, base.pssMiB));
      }
    }
    panel.terminate();
    panel.waitForFinished(3000);

    for (const auto &[name, values] : series) report(state, name, values);
    if (const QString path = qEnvironmentVariable("QUILLON_BENCH_BREAKDOWN"); !path.isEmpty())
      writeBreakdown(path, base, gate, shell);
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
