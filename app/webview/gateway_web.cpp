#include "webview/gateway_web.h"

#include "core/clock.h"
#include "diag_log.h"
#include "webview/gateway_web_layer.h"
#include "webview/web_engine_plugin.h"

#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

namespace quillon {

namespace {

struct PluginState {
  QString path;        // as set; empty: beside this code's module
  bool tried = false;  // for the current path
  webplugin::OpenFn open = nullptr;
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

// The plug-in's entry, loaded once per path; nullptr when it cannot be had.
webplugin::OpenFn openEntry() {
  PluginState &state = plugin();
  if (state.tried) return state.open;
  state.tried = true;
  const QString path = webEnginePluginPath();
  const qint64 started = Clock::current().monotonicMs();
  // Never unloaded: the engine keeps threads and global state once started.
  auto *library = new QLibrary(path);
  auto open = reinterpret_cast<webplugin::OpenFn>(library->resolve(webplugin::kEntry));
  if (open == nullptr) {
    log(QStringLiteral("网页引擎插件载入失败,网页兜底不可用,只走普通请求: ") + library->errorString());
    delete library;
    return nullptr;
  }
  log(QStringLiteral("网页引擎插件已载入 %1ms").arg(Clock::current().monotonicMs() - started));
  state.open = open;
  return open;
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
}

QString webEnginePluginPath() {
  const QString &set = plugin().path;
  return set.isEmpty() ? besideThisModule() : set;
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
  GatewayWebLayer::setBuilder([](const QStringList &bases, QWidget *parent) { return buildGatewayWeb(bases, parent); });
}

}  // namespace quillon
