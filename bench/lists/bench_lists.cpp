// The node lists against a plain QListView of the same rows, measured in the
// same run: every case runs in a process of its own (its memory is its own),
// the cases of a round one after another and the rounds interleaved; the
// figures are medians over the rounds with their spread. Offscreen at ratio 2,
// motion reduced (the sheet is up at once), a latency round running; every
// process first draws a sheet and a page of three nodes, as the app has drawn
// its screens before a list opens (the faces, icons and shadows loaded).
//
// Cases, at 1,000, 5,000 and 20,000 nodes:
// - plain: a QListView (uniform item sizes, as a list of many rows is made)
//   over a string list of the node names, in the window's whole area;
// - list: the node list alone in its place, fed as the sheet feeds it;
// - sheet, page (their whole view, the list in it), list, plain: first show (building the list to its first painted
//   frame), the region codes of the whole list known (they come a slice at a
//   time after the first frame), one latency result (a row on screen stops
//   waiting and shows its delay, to the repainted frame; median of 40),
//   resident memory after the first show, and its growth over what the
//   process held before the list;
// - replace: the node list replaced (a new list object of N other nodes)
//   while the nodes page is open, to the repainted frame; the plain list gets a
//   new string list;
// - home: the home screen built to its first frame at each size.
//
//   build/bench/lists/bench_lists                          all sizes, 5 rounds
//   build/bench/lists/bench_lists --benchmark_filter=/1000  one size
//   BENCH_LISTS_ROUNDS=3 build/bench/lists/bench_lists
//   build/bench/lists/bench_lists --child sheet 5000        one case, its figures as a line
#include "home/node_picker.h"
#include "home_page.h"
#include "l10n/loc.h"
#include "nodes_page.h"
#include "services/vpn_controller.h"
#include "theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QProcess>
#include <QStringListModel>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>

using namespace quillon;
using namespace Qt::StringLiterals;

namespace {

constexpr int kResults = 40;
constexpr int kOnScreen = 5;  // the rows the results go to, all on screen

double rssMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

QList<ProxyNode> manyNodes(int n, int seed) {
  static const char *const places[] = {"🇭🇰 香港", "🇯🇵 東京", "🇸🇬 Singapore", "🇺🇸 Los Angeles", "Москва"};
  QList<ProxyNode> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const QString name =
        QString::fromUtf8(places[(i + seed) % 5]) + u' ' + QString::number(i) + u'-' + QString::number(seed);
    out.append({name, u"trojan://pw@10.%1.%2.%3:443#x"_s.arg(seed).arg(i / 250).arg(i % 250)});
  }
  return out;
}

// The first frame: the posted work (layout) done and the window painted,
// without the timers (the work that may follow the first frame).
void firstFrame(QWidget &window) {
  QCoreApplication::sendPostedEvents();
  window.repaint();
}

// Until the posted work (layout, the repaint) is done.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall time and the process's CPU time (all its threads): the CPU time does
// not count what other processes on a shared machine take.
struct Watch {
  QElapsedTimer wall;
  double cpu0 = 0;
  void start() {
    cpu0 = cpuMs();
    wall.start();
  }
  double ms() const { return double(wall.nsecsElapsed()) / 1e6; }
  double cpu() const { return cpuMs() - cpu0; }
};

struct Results {
  QList<double> wall;
  QList<double> cpu;
  void add(const Watch &w) {
    wall.append(w.ms());
    cpu.append(w.cpu());
  }
};

void note(QJsonObject &out, const QString &what, const Watch &w) {
  out[what + u"_ms"_s] = w.ms();
  out[what + u"_cpu_ms"_s] = w.cpu();
}

double median(QList<double> v) {
  if (v.isEmpty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------- one case (child)

// As the app stands when a list opens: its faces, icons and shadows already
// drawn once (by a sheet and a page of three nodes, gone again).
void warmUp() {
  QWidget window;
  window.resize(1000, 760);
  auto *column = new QVBoxLayout(&window);
  window.show();
  VpnController controller{BrandConfig{}};
  controller.nodes = manyNodes(3, 7);
  controller.speedTesting = true;
  controller.delays.insert(controller.nodeTags()[1], 80);
  column->addWidget(new NodesPage({}, &controller, {}, &window));
  spawn(showNodeSheet(&window, nodeSheetInputsFor(&window, &controller, latencyPortOf(&controller)), &controller));
  settle();
  window.repaint();
  controller.dispose();
}

struct Stage {
  QWidget window;
  VpnController controller{BrandConfig{}};
  QStringList tags;

  explicit Stage(int n) {
    warmUp();
    settle();
    window.resize(1000, 760);
    new QVBoxLayout(&window);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    window.show();
    controller.nodes = manyNodes(n, 0);
    controller.selected = 0;
    tags = controller.nodeTags();
    // A round runs: every node waits for its result.
    controller.speedTesting = true;
    controller._round.pendingTags = QSet<QString>(tags.begin(), tags.end());
    settle();
  }
  ~Stage() { controller.dispose(); }

  // One result for row `row`: it stops waiting and shows a delay, or waits again.
  void result(int row, int k) {
    const QString &tag = tags[row];
    if (controller._round.pendingTags.remove(tag)) {
      controller.delays.insert(tag, 40 + (k * 37) % 700);
    } else {
      controller._round.pendingTags.insert(tag);
      controller.delays.remove(tag);
    }
    controller._emit();
  }
};

QJsonObject runChild(const QString &which, int n) {
  QJsonObject out;
  Stage stage(n);
  const double before = rssMiB();
  Watch t;
  Results results;
  // The list's region codes come a slice at a time after the first frame.
  const auto codesKnown = [&] {
    while (!RegionCodes::shared().of(stage.controller.nodes)) QCoreApplication::processEvents();
    settle();
  };
  // A round's results, one after another, each repainted.
  const auto roundResults = [&] {
    for (int k = 0; k < kResults; ++k) {
      t.start();
      stage.result(k % kOnScreen, k);
      settle();
      results.add(t);
    }
  };

  if (which == u"sheet" || which == u"page" || which == u"replace") {
    t.start();
    if (which == u"sheet") {
      spawn(showNodeSheet(&stage.window,
                          nodeSheetInputsFor(&stage.window, &stage.controller, latencyPortOf(&stage.controller)),
                          &stage.controller));
    } else {
      stage.window.layout()->addWidget(new NodesPage({}, &stage.controller, {}, &stage.window));
    }
    firstFrame(stage.window);
    note(out, u"show"_s, t);
    codesKnown();
    note(out, u"codes"_s, t);
    out[u"rss_mib"_s] = rssMiB();
    if (which == u"replace") {
      const double held = rssMiB();
      QList<ProxyNode> other = manyNodes(n, 1);
      t.start();
      stage.controller.nodes = std::move(other);
      stage.controller._emit();
      firstFrame(stage.window);
      note(out, u"replace"_s, t);
      codesKnown();
      note(out, u"replace_codes"_s, t);
      out[u"replace_growth_mib"_s] = rssMiB() - held;
    } else {
      roundResults();
    }
  } else if (which == u"plain" || which == u"plainReplace") {
    t.start();
    QStringList names;
    names.reserve(n);
    for (const ProxyNode &node : std::as_const(stage.controller.nodes)) names.append(node.name);
    auto *model = new QStringListModel(names, &stage.window);
    auto *view = new QListView(&stage.window);
    view->setUniformItemSizes(true);  // as a plain list of many rows is made
    view->setModel(model);
    stage.window.layout()->addWidget(view);
    firstFrame(stage.window);
    note(out, u"show"_s, t);
    settle();
    out[u"rss_mib"_s] = rssMiB();
    if (which == u"plainReplace") {
      const double held = rssMiB();
      QStringList other;
      for (const ProxyNode &node : manyNodes(n, 1)) other.append(node.name);
      t.start();
      model->setStringList(other);
      firstFrame(stage.window);
      note(out, u"replace"_s, t);
      settle();
      out[u"replace_growth_mib"_s] = rssMiB() - held;
    } else {
      for (int k = 0; k < kResults; ++k) {
        t.start();
        const QModelIndex at = model->index(k % kOnScreen);
        const QString text = names[k % kOnScreen] + (k % 2 ? QString() : u"  %1ms"_s.arg(40 + (k * 37) % 700));
        model->setData(at, text);
        settle();
        results.add(t);
      }
    }
  } else if (which == u"list") {
    // The list alone, fed as the sheet feeds it, in the place of the plain one.
    t.start();
    auto *memo = new NodeTileMemo(&stage.window);
    auto *list = new NodeListView(memo, 4, &stage.window);
    VpnController &c = stage.controller;
    const auto feed = [&] {
      const std::optional<QStringList> codes = RegionCodes::shared().of(c.nodes);
      const QList<ProxyNode> &nodes = c.nodes;
      memo->update(static_cast<int>(nodes.size()), memo, [&](int i) {
        std::optional<int> delay;
        if (const auto it = c.delays.constFind(stage.tags[i]); it != c.delays.constEnd()) delay = *it;
        std::optional<QString> region;
        if (codes) region = codes->value(i);
        return NodeTileMemo::keyOf(nodes[i].name, region, i == c.selected, delay, c.isLatencyPending(i), false, true,
                                   true);
      });
    };
    QObject::connect(&c, &VpnController::changed, list, feed);
    QObject::connect(&RegionCodes::shared(), &RegionCodes::ready, list, feed);
    feed();
    stage.window.layout()->addWidget(list);
    firstFrame(stage.window);
    note(out, u"show"_s, t);
    codesKnown();
    note(out, u"codes"_s, t);
    out[u"rss_mib"_s] = rssMiB();
    roundResults();
  } else if (which == u"home") {
    t.start();
    stage.window.layout()->addWidget(new HomePage(BrandConfig{}, {}, &stage.controller));
    firstFrame(stage.window);
    note(out, u"show"_s, t);
    settle();
    out[u"rss_mib"_s] = rssMiB();
  }
  out[u"growth_mib"_s] = out[u"rss_mib"_s].toDouble() - before;
  if (!results.wall.isEmpty()) {
    out[u"result_ms"_s] = median(results.wall);
    out[u"result_cpu_ms"_s] = median(results.cpu);
  }
  return out;
}

// ---------------------------------------------------------------- the driver

QString self;

QJsonObject spawnChild(const QString &which, int n) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(self, {u"--child"_s, which, QString::number(n)});
  if (!p.waitForFinished(30 * 60 * 1000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
    if (line.startsWith("RESULT ")) return QJsonDocument::fromJson(line.mid(7)).object();
  return {};
}

struct Figure {
  QList<double> values;
  double median() const { return ::median(values); }
  double spread() const {
    if (values.isEmpty()) return 0;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *hi - *lo;
  }
};

void BM_Lists(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const int rounds =
      qEnvironmentVariableIsSet("BENCH_LISTS_ROUNDS") ? qEnvironmentVariableIntValue("BENCH_LISTS_ROUNDS") : 5;
  const QStringList cases = {u"plain"_s, u"list"_s, u"sheet"_s, u"page"_s, u"replace"_s, u"plainReplace"_s, u"home"_s};
  std::map<QString, Figure> figures;  // "case.key"
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (const QString &c : cases) {
        const QJsonObject r = spawnChild(c, n);
        for (auto it = r.begin(); it != r.end(); ++it)
          figures[c + u'.' + it.key()].values.append(it.value().toDouble());
      }
    }
  }
  const auto m = [&](const QString &key) { return figures[key].median(); };
  const auto ratio = [&](const QString &a, const QString &b) { return m(b) > 0 ? m(a) / m(b) : -1; };
  for (auto &[key, f] : figures) {
    state.counters[key.toStdString()] = f.median();
    state.counters[QString(key + u"_spread"_s).toStdString()] = f.spread();
  }
  // The goals' ratios against the plain list (wall and CPU time).
  std::fprintf(stderr, "\n%d nodes, %d rounds (median, spread in brackets)\n", n, rounds);
  for (const QString &c : {u"list"_s, u"sheet"_s, u"page"_s}) {
    std::fprintf(stderr, "  %-6s vs plain:", qPrintable(c));
    for (const QString &k : {u"show_ms"_s, u"show_cpu_ms"_s, u"result_ms"_s, u"result_cpu_ms"_s, u"rss_mib"_s}) {
      const double r = ratio(c + u'.' + k, u"plain."_s + k);
      state.counters[QString(c + u"_ratio." + k).toStdString()] = r;
      std::fprintf(stderr, "  %s %.2fx", qPrintable(k), r);
    }
    std::fprintf(stderr, "\n");
  }
  for (const QString &k : {u"replace_ms"_s, u"replace_cpu_ms"_s}) {
    const double r = ratio(u"replace."_s + k, u"plainReplace."_s + k);
    state.counters[QString(u"replace_ratio."_s + k).toStdString()] = r;
    std::fprintf(stderr, "  replace vs plain: %s %.2fx\n", qPrintable(k), r);
  }
  for (const QString &c : cases) {
    std::fprintf(stderr, "  %-12s", qPrintable(c));
    for (auto it = figures.lower_bound(c + u'.'); it != figures.end() && it->first.startsWith(c + u'.'); ++it)
      std::fprintf(stderr, "  %s %.2f [%.2f]", qPrintable(it->first.mid(c.size() + 1)), it->second.median(),
                   it->second.spread());
    std::fprintf(stderr, "\n");
  }
}
BENCHMARK(BM_Lists)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "2");
  qputenv("QUILLON_REDUCE_MOTION", "1");
  if (argc == 4 && QByteArray(argv[1]) == "--child") {
    QApplication app(argc, argv);
    Theme::install(0xFFA8321F);
    setL(lookupAppLoc(AppLocale(u"zh"_s)));
    const QJsonObject r = runChild(QString::fromUtf8(argv[2]), QByteArray(argv[3]).toInt());
    std::printf("RESULT %s\n", QJsonDocument(r).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return 0;
  }
  QCoreApplication app(argc, argv);
  self = QCoreApplication::applicationFilePath();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
