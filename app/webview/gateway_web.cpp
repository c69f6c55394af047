#include "webview/gateway_web.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "airport_gateway.h"
#include "diag_log.h"
#include "net/answer_body.h"
#include "webview/gateway_web_layer.h"
#include "webview/web_engine_process.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>

#include <dlfcn.h>

#include <deque>

namespace quillon {

namespace {

struct EngineState {
  QString path;  // as set; empty: beside this code's module
  QString failedPath;  // the path whose failure was logged
};

EngineState &engine() {
  static EngineState state;
  return state;
}

void log(const QString &line) { DiagLog::add(QStringLiteral("网关: ") + line); }

void logFailure(const QString &why) {
  EngineState &state = engine();
  const QString path = webEngineProgramPath();
  if (state.failedPath == path) return;
  state.failedPath = path;
  log(QStringLiteral("网页引擎进程启动失败,网页兜底不可用,只走普通请求: ") + path + QStringLiteral(": ") + why);
}

// Beside the file of the library (or program) that holds this code, links
// followed.
QString besideThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&besideThisModule), &info) == 0 || info.dli_fname == nullptr) return {};
  const QFileInfo module(QString::fromLocal8Bit(info.dli_fname));
  const QString real = module.canonicalPath();
  return (real.isEmpty() ? module.absolutePath() : real) + u'/' + QLatin1StringView(webengine::kProgramName);
}

// How long a process whose input was closed may take to end before it is killed.
constexpr Millis kEndGrace{10000};

static_assert(webengine::kMaxLineBytes >= 2 * kMaxUnpackedBytes, "a line must hold an answer at the cap");

// A controller over a page in the web-engine process. Starting the process
// and writing to it never wait; its lines come in on the event loop.
class ProcessGatewayController final : public GatewayWebController {
 public:
  explicit ProcessGatewayController(QProcess *process) : process_(process) {
    connect(process_, &QProcess::readyReadStandardOutput, this, &ProcessGatewayController::readLines);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) lost(process_->errorString(), false);
    });
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      lost(status == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("exit %1").arg(code), true);
    });
  }

  ~ProcessGatewayController() override {
    // The process ends on its own once its input closes (the engine's
    // teardown is its own); nothing here waits for it.
    disconnect(process_, nullptr, this, nullptr);
    if (process_->state() == QProcess::NotRunning) {
      process_->deleteLater();
      return;
    }
    QProcess *process = process_;
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) process->deleteLater();
    });
    Timer::singleShot(kEndGrace, process, [process] { process->kill(); });
    process->closeWriteChannel();
  }

  void load(const QUrl &url) override {
    if (gone_) {
      // Nothing can load: every base fails at once, as a load error would.
      QMetaObject::invokeMethod(
          this, [this] { Q_EMIT loadFailed(kEngineGone); }, Qt::QueuedConnection);
      return;
    }
    send(QJsonObject{{QLatin1StringView(webengine::key::load), url.toString(QUrl::FullyEncoded)}});
  }
  void runJavaScript(const QString &script) override {
    send(QJsonObject{{QLatin1StringView(webengine::key::run), script}});
  }
  void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) override {
    // A script for a process that is gone gets no answer.
    if (gone_) return;
    const int id = nextId_++;
    evaluations_[id] = std::move(done);
    send(QJsonObject{{QLatin1StringView(webengine::key::eval), script}, {QLatin1StringView(webengine::key::id), id}});
  }

 private:
  // What a load fails with once the process is gone.
  static constexpr int kEngineGone = -1;

  void send(const QJsonObject &message) {
    if (gone_) return;
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    process_->write(line);
  }

  // Reads what the program wrote, a piece at a time, into a line of our own
  // that never grows past the limit: a longer one is dropped as it comes,
  // and the request it answered (named at its head) fails at once.
  void readLines() {
    // A line's signal can settle a request whose caller drops the view, and
    // this controller with it, before the next line is read.
    const QPointer<ProcessGatewayController> alive(this);
    while (alive && !gone_ && process_->bytesAvailable() > 0) {
      const QByteArray piece = process_->read(kReadPiece);
      if (piece.isEmpty()) break;
      for (qsizetype at = 0; alive && at < piece.size();) {
        const qsizetype newline = piece.indexOf('\n', at);
        const qsizetype end = newline < 0 ? piece.size() : newline;
        take(QByteArrayView(piece).sliced(at, end - at));
        at = end + 1;
        if (newline >= 0) endLine();
      }
    }
  }

  // Kept as the pieces it came in, joined once it is whole: an overlong line
  // costs no more than the limit, a whole one the limit twice at most.
  void take(QByteArrayView part) {
    if (head_.size() < kHeadBytes) head_.append(part.first(std::min(part.size(), kHeadBytes - head_.size())));
    if (overlong_ || part.isEmpty()) return;
    if (lineSize_ + part.size() > webengine::kMaxLineBytes) {
      overlong_ = true;
      line_.clear();
      lineSize_ = 0;
      return;
    }
    line_.append(part.toByteArray());
    lineSize_ += part.size();
  }

  void endLine() {
    QByteArray line = line_.size() == 1 ? line_.first() : line_.join();
    line_.clear();
    lineSize_ = 0;
    const QByteArray head = std::exchange(head_, {});
    if (std::exchange(overlong_, false)) {
      log(QStringLiteral("网页引擎送来一行超过 %1 字节的回话,已丢弃").arg(webengine::kMaxLineBytes));
      static const QRegularExpression postedId(QStringLiteral(R"re(^\{"posted":"\{\\"id\\":\\"(r[0-9a-f]{32})\\")re"));
      const QRegularExpressionMatch m = postedId.match(QString::fromLatin1(head));
      if (m.hasMatch()) tooLarge(m.captured(1));
      return;
    }
    lines_.push_back(std::move(line));
    if (!reading_) takeLines();
  }

  // The lines in order; a long one (an answer of hundreds of kilobytes) is
  // read on the background worker, and those after it wait for it.
  void takeLines() {
    const QPointer<ProcessGatewayController> alive(this);
    while (alive && !reading_ && !lines_.empty()) {
      const QByteArray line = std::move(lines_.front());
      lines_.pop_front();
      if (line.size() > kJsonOnLoopChars) {
        reading_ = true;
        spawn(readLong(line));
        return;
      }
      handle(QJsonDocument::fromJson(line));
    }
  }

  QCoro::Task<> readLong(QByteArray line) {
    QCoro::Task<QJsonDocument> reading = offLoop([line = std::move(line)] { return QJsonDocument::fromJson(line); });
    const QJsonDocument parsed = co_await guarded(this, std::move(reading));
    reading_ = false;
    const QPointer<ProcessGatewayController> alive(this);
    handle(parsed);
    if (alive) takeLines();
  }

  // The request's answer was too large to come whole.
  void tooLarge(const QString &id) {
    const QJsonObject answer{{QStringLiteral("id"), id},
                             {QStringLiteral("status"), 0},
                             {QStringLiteral("body"), gateway::code::pageTooLarge}};
    Q_EMIT message(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
  }

  void handle(const QJsonDocument &line) {
    if (!line.isObject()) return;
    const QJsonObject m = line.object();
    if (m.contains(QLatin1StringView(webengine::key::finished))) {
      Q_EMIT pageFinished();
    } else if (m.contains(QLatin1StringView(webengine::key::failed))) {
      Q_EMIT loadFailed(m.value(QLatin1StringView(webengine::key::failed)).toInt());
    } else if (m.contains(QLatin1StringView(webengine::key::posted))) {
      Q_EMIT message(m.value(QLatin1StringView(webengine::key::posted)).toString());
    } else if (m.contains(QLatin1StringView(webengine::key::oversized))) {
      tooLarge(m.value(QLatin1StringView(webengine::key::oversized)).toString());
    } else if (m.contains(QLatin1StringView(webengine::key::result))) {
      const auto it = evaluations_.find(m.value(QLatin1StringView(webengine::key::result)).toInt());
      if (it == evaluations_.end()) return;
      const std::function<void(std::optional<QString>)> done = std::move(it.value());
      evaluations_.erase(it);
      const QJsonValue result = m.value(QLatin1StringView(webengine::key::text));
      done(result.isString() ? std::optional<QString>(result.toString()) : std::nullopt);
    }
  }

  // The process failed to start or ended: its page is gone, and the view
  // with it. A script that was to tell whether a page is blocked gets no
  // answer (it would settle the view on a page nobody holds).
  void lost(const QString &why, bool started) {
    if (gone_) return;
    gone_ = true;
    evaluations_.clear();
    line_.clear();
    lineSize_ = 0;
    lines_.clear();
    if (started) log(QStringLiteral("网页引擎进程意外结束(%1),它的页面随之没了").arg(why));
    else logFailure(why);
    Q_EMIT ended();
  }

  // What is read of the program's output at a time, and what of a line is
  // kept to name the request an overlong one answered.
  static constexpr qint64 kReadPiece = 256 * 1024;
  static constexpr qsizetype kHeadBytes = 128;

  QProcess *process_;
  bool gone_ = false;
  QByteArrayList line_;  // the line being read, never past the limit
  qsizetype lineSize_ = 0;
  QByteArray head_;  // its first bytes
  bool overlong_ = false;
  std::deque<QByteArray> lines_;  // whole lines waiting for one read off the loop
  bool reading_ = false;
  int nextId_ = 0;
  QHash<int, std::function<void(std::optional<QString>)>> evaluations_;
};

}  // namespace

void setWebEngineProgramPath(const QString &path) {
  EngineState &state = engine();
  if (state.path == path) return;
  state.path = path;
  state.failedPath.clear();
}

QString webEngineProgramPath() {
  const QString &set = engine().path;
  return set.isEmpty() ? besideThisModule() : set;
}

std::unique_ptr<GatewayWebController> makeWebEngineGatewayController() {
  const QString path = webEngineProgramPath();
  const QFileInfo program(path);
  if (!program.isFile() || !program.isExecutable()) {
    logFailure(program.exists() ? QStringLiteral("not a program") : QStringLiteral("missing"));
    return nullptr;
  }
  const qint64 started = Clock::current().monotonicMs();
  auto *process = new QProcess;
  // The engine's own messages go where the app's go.
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process->setProgram(path);
  process->setArguments({QLatin1StringView(webengine::kVersionArg), QString::number(webengine::kVersion),
                         QLatin1StringView(webengine::kUserAgentArg), GatewayWebView::kUserAgent,
                         QLatin1StringView(webengine::kCancelledCodeArg),
                         QString::number(GatewayWebController::kCancelledLoad)});
  auto controller = std::make_unique<ProcessGatewayController>(process);
  process->start(QIODevice::ReadWrite);
  log(QStringLiteral("网页引擎进程已启动 %1ms").arg(Clock::current().monotonicMs() - started));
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
