#include "webview/gateway_web.h"

#include "webview/gateway_web_layer.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace quillon {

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

class WebEngineGatewayController final : public GatewayWebController {
 public:
  WebEngineGatewayController() {
    // No storage name: off the record.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpUserAgent(GatewayWebView::kUserAgent);
    page_ = new QWebEnginePage(profile_, this);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);

    channel_ = new QWebChannel(page_);
    auto *gate = new GateEndpoint(channel_);
    channel_->registerObject(QStringLiteral("Gate"), gate);
    page_->setWebChannel(channel_, kGateWorld);
    connect(gate, &GateEndpoint::received, this, &GatewayWebController::message);

    QWebEngineScript script;
    script.setName(QStringLiteral("quillon-gate"));
    script.setSourceCode(gateWorldScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(kGateWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);

    connect(page_, &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo &info) { onLoading(info); });
  }

  ~WebEngineGatewayController() override {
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
    const QPointer<WebEngineGatewayController> self(this);
    page_->runJavaScript(script, kGateWorld, [self, done](const QVariant &result) {
      if (!self) return;
      done(result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt);
    });
  }

 private:
  void onLoading(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus: awaitingStart_ = false; return;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (!awaitingStart_) Q_EMIT pageFinished();
        return;
      case QWebEngineLoadingInfo::LoadStoppedStatus: Q_EMIT loadFailed(kCancelledLoad); return;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        // The end of a navigation a newer load replaced.
        if (awaitingStart_ || info.errorCode() == kNetAborted) {
          Q_EMIT loadFailed(kCancelledLoad);
        } else if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
          // The server answered with an error status and a page: still a page.
          Q_EMIT pageFinished();
        } else {
          Q_EMIT loadFailed(info.errorCode());
        }
        return;
    }
  }

  QWebEngineProfile *profile_ = nullptr;
  QWebEnginePage *page_ = nullptr;
  QWebChannel *channel_ = nullptr;
  bool awaitingStart_ = false;
};

}  // namespace

std::unique_ptr<GatewayWebController> makeWebEngineGatewayController() {
  return std::make_unique<WebEngineGatewayController>();
}

GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent) {
  return new GatewayWebView(bases, makeWebEngineGatewayController(), parent);
}

void installGatewayWeb() {
  GatewayWebLayer::setBuilder([](const QStringList &bases, QWidget *parent) { return buildGatewayWeb(bases, parent); });
}

}  // namespace quillon

#include "gateway_web.moc"
