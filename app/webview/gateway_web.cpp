#include "webview/gateway_web.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "diag_log.h"
#include "webview/gateway_web_layer.h"
#include "webview/web_engine_plugin.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <dlfcn.h>

namespace quillon {

namespace {

// What the dynamic loader made of the plug-in on the thread it ran on.
struct Loaded {
  webplugin::OpenFn open = nullptr;
  webplugin::StartFn start = nullptr;
  QString error;
  Qt::HANDLE thread = nullptr;
};

struct PluginState {
  QString path;        // as set; empty: beside this code's module
  bool tried = false;  // for the current path
  webplugin::OpenFn open = nullptr;
  webplugin::StartFn start = nullptr;
  Qt::HANDLE loadedOn = nullptr;
  SingleFlight<bool> loading;
};

PluginState &plugin() {
  static PluginState state;
  return state;
}

void log(const QString &line) { DiagLog::add(QStringLiteral("网关: ") + line); }

// Beside the file of the library (or program) that holds this code, links
// followed.
QString besideThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&besideThisModule), &info) == 0 || info.dli_fname == nullptr) return {};
  const QFileInfo module(QString::fromLocal8Bit(info.dli_fname));
  const QString real = module.canonicalPath();
  return (real.isEmpty() ? module.absolutePath() : real) + u'/' + QLatin1StringView(webplugin::kFileName);
}

// The dynamic loader's part of the plug-in: it maps the plug-in and the
// engine's libraries, relocates them (every symbol now, not on first call)
// and runs their static set-up, which creates no Qt object and starts no
// application routine. Safe on any thread; the app runs it on the background
// worker.
Loaded loadPlugin(const QString &path) {
  Loaded out;
  out.thread = QThread::currentThreadId();
  // Never closed: the engine keeps threads and global state once started.
  void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = ::dlerror();
    out.error = why != nullptr ? QString::fromLocal8Bit(why) : path;
    return out;
  }
  out.open = reinterpret_cast<webplugin::OpenFn>(::dlsym(handle, webplugin::kEntry));
  if (out.open != nullptr) out.start = reinterpret_cast<webplugin::StartFn>(::dlsym(handle, webplugin::kStartEntry));
  if (out.open == nullptr || out.start == nullptr) {
    const char *why = ::dlerror();
    out.error = why != nullptr ? QString::fromLocal8Bit(why) : QStringLiteral("no entry in ") + path;
    out.open = nullptr;
    return out;
  }
  return out;
}

// Resumes on a later turn of the event loop, after the input, paints and
// timers already due. A turn, not a time: a zero timer, which no clock (the
// tests' virtual one included) holds back.
QCoro::Task<> laterTurn() {
  Promise<> turn;
  const Future<> later = turn.future();
  auto *timer = new QTimer;
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, turn] {
    turn.setValue();
    timer->deleteLater();
  });
  timer->start(0);
  co_await later;
}

// Takes the loader's outcome for `path`, unless the path changed meanwhile.
bool settle(const QString &path, const Loaded &loaded, qint64 started) {
  PluginState &state = plugin();
  if (webEnginePluginPath() != path) return false;
  state.tried = true;
  state.loadedOn = loaded.thread;
  if (loaded.open == nullptr) {
    QString why = loaded.error;
    if (!why.contains(path)) why = path + QStringLiteral(": ") + why;
    log(QStringLiteral("网页引擎插件载入失败,网页兜底不可用,只走普通请求: ") + why);
    return false;
  }
  log(QStringLiteral("网页引擎插件已载入 %1ms").arg(Clock::current().monotonicMs() - started));
  state.open = loaded.open;
  state.start = loaded.start;
  return true;
}

// The plug-in's entry, loaded on this thread when nothing loaded it yet;
// nullptr when it cannot be had.
webplugin::OpenFn openEntry() {
  PluginState &state = plugin();
  if (!state.tried) {
    const QString path = webEnginePluginPath();
    const qint64 started = Clock::current().monotonicMs();
    settle(path, loadPlugin(path), started);
  }
  return state.open;
}

class PluginGatewayController final : public GatewayWebController, public webplugin::PageEvents {
 public:
  explicit PluginGatewayController(webplugin::OpenFn open)
      : page_(open(webplugin::kVersion, GatewayWebView::kUserAgent, kCancelledLoad, this)) {}
  ~PluginGatewayController() override = default;

  bool valid() const { return page_ != nullptr; }

  void load(const QUrl &url) override { page_->load(url); }
  void runJavaScript(const QString &script) override { page_->runJavaScript(script); }
  void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) override {
    page_->evaluate(script, std::move(done));
  }

  void finished() override { Q_EMIT pageFinished(); }
  void failed(int code) override { Q_EMIT loadFailed(code); }
  void posted(const QString &text) override { Q_EMIT message(text); }

 private:
  std::unique_ptr<webplugin::Page> page_;
};

}  // namespace

void setWebEnginePluginPath(const QString &path) {
  PluginState &state = plugin();
  if (state.path == path) return;
  state.path = path;
  state.tried = false;
  state.open = nullptr;
  state.start = nullptr;
  state.loadedOn = nullptr;
}

QString webEnginePluginPath() {
  const QString &set = plugin().path;
  return set.isEmpty() ? besideThisModule() : set;
}

QCoro::Task<bool> loadWebEnginePlugin() {
  if (plugin().tried) co_return plugin().open != nullptr;
  co_return co_await plugin().loading.run([]() -> QCoro::Task<bool> {
    const QString path = webEnginePluginPath();
    const qint64 started = Clock::current().monotonicMs();
    QFuture<Loaded> loading = QtConcurrent::run(&backgroundWorker(), [path] { return loadPlugin(path); });
    const Loaded loaded = co_await loading;
    if (plugin().tried) co_return plugin().open != nullptr;
    co_return settle(path, loaded, started);
  });
}

void startWebEngine() {
  const PluginState &state = plugin();
  if (state.start != nullptr) state.start(webplugin::kVersion);
}

std::optional<Qt::HANDLE> webEnginePluginLoadThread() {
  const PluginState &state = plugin();
  if (!state.tried) return std::nullopt;
  return state.loadedOn;
}

std::unique_ptr<GatewayWebController> makeWebEngineGatewayController() {
  const webplugin::OpenFn open = openEntry();
  if (open == nullptr) return nullptr;
  auto controller = std::make_unique<PluginGatewayController>(open);
  if (!controller->valid()) {
    log(QStringLiteral("网页引擎插件版本不符,网页兜底不可用,只走普通请求: ") + webEnginePluginPath());
    plugin().open = nullptr;
    return nullptr;
  }
  return controller;
}

GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent) {
  std::unique_ptr<GatewayWebController> web = makeWebEngineGatewayController();
  if (!web) return nullptr;
  return new GatewayWebView(bases, std::move(web), parent);
}

void installGatewayWeb() {
  // Three slices: the loader's work on the worker, the engine's start on one
  // turn, the page on a later one.
  GatewayWebLayer::setBuilder([](const QStringList &bases, QWidget *parent) { return buildGatewayWeb(bases, parent); },
                              []() -> QCoro::Task<> {
                                if (!co_await loadWebEnginePlugin()) co_return;
                                startWebEngine();
                                co_await laterTurn();
                              });
}

}  // namespace quillon
