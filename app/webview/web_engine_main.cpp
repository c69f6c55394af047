// The web-engine process (quillon-webview): the gateway's hidden page over Qt
// WebEngine, driven by the app over its standard input and output (the lines
// of webview/web_engine_process.h). An off-the-record profile (no cookies or
// cache on disk, all gone with the process), a page without any widget that
// shows it, the app's user agent, and the "Gate" channel registered, with its
// script, in an isolated script world: the page's own scripts (and those of
// its frames) can neither see nor post on it. It ends when its input closes
// or the app ends.
#include "webview/web_engine_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace quillon::webengine {

namespace {

// Scripts of the page run in the main world; ours never do.
constexpr quint32 kGateWorld = QWebEngineScript::ApplicationWorld;

// Chromium's code for an aborted navigation: a newer load replaced it.
constexpr int kNetAborted = -3;

// One message to the app, a line of its own.
void writeLine(QByteArray line) {
  line.append('\n');
  const char *p = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the app is gone; its end ends this process too
    }
    p += n;
    left -= n;
  }
}

QByteArray lineOf(const QJsonObject &message) { return QJsonDocument(message).toJson(QJsonDocument::Compact); }

void tell(const QJsonObject &message) { writeLine(lineOf(message)); }

// A posted answer goes to the app only when its line fits the app's limit;
// else the app hears which request it answered, when its head names one.
void forward(const QString &posted) {
  QByteArray line = lineOf(QJsonObject{{QLatin1StringView(key::posted), posted}});
  if (line.size() <= kMaxLineBytes) {
    writeLine(std::move(line));
    return;
  }
  line.clear();
  static const QRegularExpression head(QStringLiteral(R"re(^\{"id":"(r[0-9a-f]{32})")re"));
  const QRegularExpressionMatch m = head.match(QStringView(posted).left(64));
  if (m.hasMatch()) tell(QJsonObject{{QLatin1StringView(key::oversized), m.captured(1)}});
}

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

class WebEnginePage final : public QObject {
 public:
  WebEnginePage(const QString &userAgent, int cancelledCode) : cancelledCode_(cancelledCode) {
    // No storage name: off the record.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpUserAgent(userAgent);
    page_ = new QWebEnginePage(profile_, this);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);

    channel_ = new QWebChannel(page_);
    auto *gate = new GateEndpoint(channel_);
    channel_->registerObject(QStringLiteral("Gate"), gate);
    page_->setWebChannel(channel_, kGateWorld);
    connect(gate, &GateEndpoint::received, this, [](const QString &text) { forward(text); });

    QWebEngineScript script;
    script.setName(QStringLiteral("quillon-gate"));
    script.setSourceCode(gateWorldScript());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(kGateWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);

    connect(page_, &QWebEnginePage::loadingChanged, this, &WebEnginePage::onLoading);
  }

  ~WebEnginePage() override {
    // The page must go before its profile.
    delete page_;
    delete profile_;
  }

  // One line from the app; anything else than the messages it sends is ignored.
  void handle(const QJsonObject &message) {
    if (message.contains(QLatin1StringView(key::load))) {
      awaitingStart_ = true;
      page_->load(QUrl(message.value(QLatin1StringView(key::load)).toString()));
    } else if (message.contains(QLatin1StringView(key::run))) {
      page_->runJavaScript(message.value(QLatin1StringView(key::run)).toString(), kGateWorld);
    } else if (message.contains(QLatin1StringView(key::eval))) {
      const QJsonValue id = message.value(QLatin1StringView(key::id));
      page_->runJavaScript(message.value(QLatin1StringView(key::eval)).toString(), kGateWorld,
                           [id](const QVariant &result) {
                             QJsonObject answer{{QLatin1StringView(key::result), id}};
                             if (result.isValid()) answer.insert(QLatin1StringView(key::text), result.toString());
                             tell(answer);
                           });
    }
  }

 private:
  void finished() { tell(QJsonObject{{QLatin1StringView(key::finished), true}}); }
  void failed(int code) { tell(QJsonObject{{QLatin1StringView(key::failed), code}}); }

  void onLoading(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus: awaitingStart_ = false; return;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (!awaitingStart_) finished();
        return;
      case QWebEngineLoadingInfo::LoadStoppedStatus: failed(cancelledCode_); return;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        // The end of a navigation a newer load replaced.
        if (awaitingStart_ || info.errorCode() == kNetAborted) {
          failed(cancelledCode_);
        } else if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
          // The server answered with an error status and a page: still a page.
          finished();
        } else {
          failed(info.errorCode());
        }
        return;
    }
  }

  const int cancelledCode_;
  QWebEngineProfile *profile_ = nullptr;
  QWebEnginePage *page_ = nullptr;
  QWebChannel *channel_ = nullptr;
  bool awaitingStart_ = false;
};

// The app's lines on standard input; the end of input ends the process.
class Input final : public QObject {
 public:
  explicit Input(WebEnginePage *page) : page_(page), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    connect(&notifier_, &QSocketNotifier::activated, this, &Input::read);
  }

 private:
  void read() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      notifier_.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
      const QJsonDocument line = QJsonDocument::fromJson(buffer_.left(end));
      buffer_.remove(0, end + 1);
      if (line.isObject()) page_->handle(line.object());
    }
  }

  WebEnginePage *page_;
  QSocketNotifier notifier_;
  QByteArray buffer_;
};

QString argument(const QStringList &args, const char *name) {
  const qsizetype at = args.indexOf(QLatin1StringView(name));
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
}

}  // namespace

}  // namespace quillon::webengine

int main(int argc, char **argv) {
  using namespace quillon::webengine;
  // Gone with the app, whatever way it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing of it is ever shown.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (argument(args, kVersionArg) != QString::number(kVersion)) return 2;
  bool ok = false;
  const int cancelledCode = argument(args, kCancelledCodeArg).toInt(&ok);
  if (!ok) return 2;
  WebEnginePage page(argument(args, kUserAgentArg), cancelledCode);
  Input input(&page);
  return QCoreApplication::exec();
}

#include "web_engine_main.moc"
