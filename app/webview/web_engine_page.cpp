// The web-engine plug-in (libquillon_webview.so): the gateway's hidden page
// over Qt WebEngine. An off-the-record profile (no cookies or cache on disk,
// all gone with the page), a page without any widget that shows it, the
// caller's user agent, and the "Gate" channel registered, with its script, in
// an isolated script world: the page's own scripts (and those of its frames)
// can neither see nor post on it.
#include "webview/web_engine_plugin.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <type_traits>
#include <utility>

namespace quillon::webplugin {

namespace {

// Scripts of the page run in the main world; ours never do.
constexpr quint32 kGateWorld = QWebEngineScript::ApplicationWorld;

// Chromium's code for an aborted navigation: a newer load replaced it.
constexpr int kNetAborted = -3;

// The object the page script posts its answers to.
class GateEndpoint : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 public Q_SLOTS:
  void post(const QString &text) { Q_EMIT received(text); }

 Q_SIGNALS:
  void received(const QString &text);
};

// Without the engine's sandbox its two zygote processes are only a fork
// server for renderers, yet starting them forks this whole process twice on
// the event loop and waits for each to come up: some 50 ms, and 60 ms more
// for every GB the app holds (a large node list). Without them a renderer
// is started from the engine's launcher thread. With the sandbox they stay:
// it needs them.
void startWithoutZygotesWhenUnsandboxed() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return;
  const QByteArray name = QByteArrayLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
  const QByteArray flags = qgetenv(name.constData());
  // Without the variable the engine takes its switches from the program's
  // arguments after --webEngineArgs; setting it would drop those.
  if (flags.isNull() && QCoreApplication::arguments().contains(QStringLiteral("--webEngineArgs"))) return;
  if (flags.split(' ').contains("--no-zygote")) return;
  qputenv(name.constData(), flags.isEmpty() ? QByteArrayLiteral("--no-zygote") : flags + " --no-zygote");
}

// No storage name: off the record. The first one starts the engine.
QWebEngineProfile *newProfile() {
  startWithoutZygotesWhenUnsandboxed();
  return new QWebEngineProfile();
}

// Made by the start entry, taken by the next page.
QWebEngineProfile *&spareProfile() {
  static QWebEngineProfile *profile = nullptr;
  return profile;
}

QString gateWorldScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
  source += QStringLiteral(
      "\n;window.__quillonGate = new Promise(function (resolve) {\n"
      "  new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.Gate); });\n"
      "});\n");
  return source;
}

class WebEnginePage final : public QObject, public Page {
 public:
  WebEnginePage(const QString &userAgent, int cancelledCode, PageEvents *events)
      : cancelledCode_(cancelledCode), events_(events) {
    profile_ = std::exchange(spareProfile(), nullptr);
    if (profile_ == nullptr) profile_ = newProfile();
    profile_->setParent(this);
    profile_->setHttpUserAgent(userAgent);
    page_ = new QWebEnginePage(profile_, this);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);

    channel_ = new QWebChannel(page_);
    auto *gate = new GateEndpoint(channel_);
    channel_->registerObject(QStringLiteral("Gate"), gate);
    page_->setWebChannel(channel_, kGateWorld);
    connect(gate, &GateEndpoint::received, this, [this](const QString &text) {
      if (!dying_) events_->posted(text);
    });

    QWebEngineScript script;
    script.setName(QStringLiteral("quillon-gate"));
    script.setSourceCode(gateWorldScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(kGateWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
      if (!dying_) onLoading(info);
    });
  }

  ~WebEnginePage() override {
    // Whatever the page still calls back while it goes reaches nobody.
    dying_ = true;
    // The page must go before its profile.
    delete page_;
    delete profile_;
  }

  void load(const QUrl &url) override {
    awaitingStart_ = true;
    page_->load(url);
  }

  void runJavaScript(const QString &script) override { page_->runJavaScript(script, kGateWorld); }

  void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) override {
    const QPointer<WebEnginePage> self(this);
    page_->runJavaScript(script, kGateWorld, [self, done](const QVariant &result) {
      if (!self || self->dying_) return;
      done(result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt);
    });
  }

 private:
  void onLoading(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus: awaitingStart_ = false; return;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (!awaitingStart_) events_->finished();
        return;
      case QWebEngineLoadingInfo::LoadStoppedStatus: events_->failed(cancelledCode_); return;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        // The end of a navigation a newer load replaced.
        if (awaitingStart_ || info.errorCode() == kNetAborted) {
          events_->failed(cancelledCode_);
        } else if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
          // The server answered with an error status and a page: still a page.
          events_->finished();
        } else {
          events_->failed(info.errorCode());
        }
        return;
    }
  }

  const int cancelledCode_;
  PageEvents *const events_;
  QWebEngineProfile *profile_ = nullptr;
  QWebEnginePage *page_ = nullptr;
  QWebChannel *channel_ = nullptr;
  bool awaitingStart_ = false;
  bool dying_ = false;
};

}  // namespace

}  // namespace quillon::webplugin

extern "C" __attribute__((visibility("default"))) quillon::webplugin::Page *quillon_webview_open(
    int version, const QString &userAgent, int cancelledCode, quillon::webplugin::PageEvents *events) {
  if (version != quillon::webplugin::kVersion || events == nullptr) return nullptr;
  return new quillon::webplugin::WebEnginePage(userAgent, cancelledCode, events);
}
static_assert(std::is_same_v<decltype(&quillon_webview_open), quillon::webplugin::OpenFn>);

extern "C" __attribute__((visibility("default"))) bool quillon_webview_start(int version) {
  if (version != quillon::webplugin::kVersion) return false;
  if (quillon::webplugin::spareProfile() == nullptr)
    quillon::webplugin::spareProfile() = quillon::webplugin::newProfile();
  return true;
}
static_assert(std::is_same_v<decltype(&quillon_webview_start), quillon::webplugin::StartFn>);

#include "web_engine_page.moc"
