#include "net_client.h"

#include "core/async.h"
#include "core/host_methods.h"
#include "core/method_channel.h"
#include "core/worker.h"
#include "diag_log.h"
#include "net/answer_body.h"
#include "net/curl_api.h"
#include "net/curl_multi_driver.h"
#include "services/vpn_bridge.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTimeZone>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace quillon {

namespace {

const QString kBaseUserAgent = QStringLiteral("vesk/quillon");

struct NetState {
  QString userAgent = kBaseUserAgent;
  QString appVersion;
  std::optional<bool> usableOverride;
  std::shared_ptr<HttpEngine> sys;
  std::shared_ptr<HttpEngine> io;
  std::optional<qint64> skew;
  QString skewSource;
  std::optional<qint64> lastCheckWallMs;
  std::optional<qint64> skewMonoStartMs;  // the stopwatch; nullopt = not running
  QByteArray caPem;
  std::function<void()> handOffHook;
};

NetState &state() {
  static NetState s;
  return s;
}

QString firstLine(const QString &text) {
  const qsizetype nl = text.indexOf(u'\n');
  return nl < 0 ? text : text.left(nl);
}

const char *const kKeptHeaders[] = {"x-encrypted", "x-content-sha", "x-key-version"};

bool isKeptHeader(const QString &lowerName) {
  for (const char *name : kKeptHeaders)
    if (lowerName == QLatin1String(name)) return true;
  return false;
}

bool isToken(const QString &method) {
  if (method.isEmpty()) return false;
  for (const QChar c : method) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                    QStringView(u"!#$%&'*+-.^_`|~").contains(c);
    if (!ok) return false;
  }
  return true;
}

void handedOff() {
  if (state().handOffHook) state().handOffHook();
}

void settleRead(const Promise<HttpAttempt> &promise, HttpAttempt attempt, const AnswerBody &body) {
  if (body.failure) {
    // The server answered, but with nothing a caller can use.
    const HttpFailureKind kind = body.tooLarge ? HttpFailureKind::tooLarge : HttpFailureKind::other;
    promise.setException(std::make_exception_ptr(HttpFailure(*body.failure, true, kind)));
    return;
  }
  attempt.body = body.text;
  attempt.bodyMalformed = body.malformed;
  promise.setValue(std::move(attempt));
}

// Only a read may go twice: any other request may have acted on the server
// (an order, a payment). `method` is upper case.
bool repeatable(const QByteArray &method, bool hasBody) { return (method == "GET" || method == "HEAD") && !hasBody; }

// Settles the attempt with its body: unpacked (never past the cap) and read
// as UTF-8, on the background worker when that may take more than a turn.
// A light body settles before this returns.
QCoro::Task<> settleWithBody(Promise<HttpAttempt> promise, HttpAttempt attempt, QByteArray bytes, QByteArray encoding) {
  const bool here = !answerBodyIsHeavy(bytes.size(), encoding);
  QCoro::Task<AnswerBody> reading = offLoopUnless(here, [bytes, encoding] { return readAnswerBody(bytes, encoding); });
  const AnswerBody body = co_await reading;
  settleRead(promise, std::move(attempt), body);
}

QCoro::Task<HttpAttempt> awaitAttempt(std::shared_ptr<HttpEngine> keep, Future<HttpAttempt> outcome) {
  // `keep` holds the engine until the answer is in.
  HttpAttempt attempt = co_await outcome;
  keep.reset();
  co_return attempt;
}

// ---------------------------------------------------------------- io engine

void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

class IoEngine final : public HttpEngine, public std::enable_shared_from_this<IoEngine> {
 public:
  explicit IoEngine(const IoEngineOptions &options) : options_(options) {
    curlGlobalInit();
    multi_ = curl_multi_init();
    driver_.attach(multi_, this, &IoEngine::socketAction);
  }

  ~IoEngine() override {
    failAll(QStringLiteral("连接已关闭"));
    driver_.stop();
    curl_multi_cleanup(multi_);
  }

  QString label() const override { return QStringLiteral("io"); }

  QCoro::Task<HttpAttempt> send(HttpEngineRequest request) override {
    Promise<HttpAttempt> promise;
    Future<HttpAttempt> outcome = promise.future();
    if (closed_) {
      promise.setException(
          std::make_exception_ptr(HttpFailure(QStringLiteral("连接已关闭"), false, HttpFailureKind::closed)));
      return awaitAttempt(shared_from_this(), outcome);
    }
    CURL *easy = curl_easy_init();
    if (easy == nullptr) {
      promise.setException(std::make_exception_ptr(HttpFailure(QStringLiteral("libcurl 不可用"), false)));
      return awaitAttempt(shared_from_this(), outcome);
    }
    auto t = std::make_unique<Transfer>();
    t->promise = promise;
    t->serial = ++serials_;
    t->limit = request.limit;
    t->keepOpenFor = request.keepOpenFor;
    t->easy = easy;
    t->url = request.url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, t->url.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A plain socket client: no proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    const char *protocols = options_.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Every host's certificate is checked, IP literals included.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    t->caPem = trustedCaPem();
    if (!t->caPem.isEmpty()) {
      curl_blob blob{t->caPem.data(), static_cast<size_t>(t->caPem.size()), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &IoEngine::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &IoEngine::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &IoEngine::onRequestOut);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());

    const QByteArray method = request.method.toUpper();
    bool sendsBody = !request.body.isEmpty();
    // An answer that announces more than the cap is refused at its headers;
    // one that does not say is stopped at the cap in onBody. (A HEAD's length
    // announces nothing that comes.)
    if (method != "HEAD") curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxUnpackedBytes));
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      sendsBody = false;
    } else if (method == "GET" && !sendsBody) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      sendsBody = true;
    } else {
      t->method = request.method;
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->method.constData());
    }
    bool callerContentType = false;
    for (const auto &[name, value] : request.headers) {
      if (name.compare(u"content-type", Qt::CaseInsensitive) == 0) callerContentType = true;
      t->headerList = curl_slist_append(t->headerList, (name + QStringLiteral(": ") + value).toUtf8().constData());
    }
    if (sendsBody) {
      t->body = request.body;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
      // No content type of our own, no 100-continue round.
      if (!callerContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
      t->headerList = curl_slist_append(t->headerList, "Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
    // libcurl sends a request again by itself when a kept-alive connection
    // turns out closed before any answer, though the server may have read it
    // (a payment): one that must not go twice gets a connection of its own.
    if (!repeatable(method, !request.body.isEmpty())) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    Transfer *raw = t.get();
    transfers_.emplace(easy, std::move(t));
    std::weak_ptr<IoEngine> weak = weak_from_this();
    raw->limitClock = &Clock::current();
    const quint64 serial = raw->serial;
    raw->limitTimer = raw->limitClock->callAfter(request.limit, &context_, [weak, easy, serial] {
      if (auto self = weak.lock()) self->limitReached(easy, serial);
    });
    curl_multi_add_handle(multi_, easy);
    return awaitAttempt(shared_from_this(), outcome);
  }

  void close() override {
    closed_ = true;
    auto keep = shared_from_this();
    failAll(QStringLiteral("连接已关闭"));
  }

 private:
  struct Transfer {
    CURL *easy = nullptr;
    Promise<HttpAttempt> promise;
    QByteArray url;
    QByteArray method;
    QByteArray body;
    QByteArray caPem;
    curl_slist *headerList = nullptr;
    QByteArray received;
    QList<std::pair<QString, QString>> responseHeaders;
    char error[CURL_ERROR_SIZE] = {};
    Clock *limitClock = nullptr;
    Clock::TimerId limitTimer = 0;
    quint64 serial = 0;
    Millis limit{0};
    std::optional<Millis> keepOpenFor;
    bool late = false;        // past its attempt's limit, kept open for a late answer
    bool requestOut = false;  // connected, and its request about to be sent
    bool tooLarge = false;    // its answer went past the cap

    ~Transfer() {
      if (limitClock != nullptr && Clock::isAlive(limitClock)) limitClock->cancel(limitTimer);
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(headerList);
    }
  };

  static size_t onBody(char *data, size_t size, size_t count, void *userp) {
    auto *t = static_cast<Transfer *>(userp);
    const auto n = static_cast<qsizetype>(size * count);
    if (t->received.size() + n > kMaxUnpackedBytes) {
      // Nothing past the cap is kept: the transfer ends here (a write error).
      t->tooLarge = true;
      t->received.clear();
      return 0;
    }
    t->received.append(data, n);
    return size * count;
  }

  static int onRequestOut(void *userp, char *, char *, int, int) {
    static_cast<Transfer *>(userp)->requestOut = true;
    handedOff();
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char *data, size_t size, size_t count, void *userp) {
    auto *t = static_cast<Transfer *>(userp);
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
      // A new answer (after a redirect or an interim one): its own headers only.
      t->responseHeaders.clear();
      t->received.clear();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
      t->responseHeaders.append({QString::fromLatin1(line.left(colon)).trimmed().toLower(),
                                 QString::fromUtf8(line.mid(colon + 1)).trimmed()});
    }
    return size * count;
  }

  void socketAction(curl_socket_t fd, int flags) {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    collectDone();
  }

  std::unique_ptr<Transfer> take(CURL *easy) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return nullptr;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return t;
  }

  // Whether the request may have reached the server before `code` ended it.
  static HttpFailureKind kindOf(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailureKind::unresolved;
      case CURLE_COULDNT_CONNECT: return HttpFailureKind::refused;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return HttpFailureKind::tls;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: return HttpFailureKind::invalid;
      case CURLE_FILESIZE_EXCEEDED: return HttpFailureKind::tooLarge;
      case CURLE_OPERATION_TIMEDOUT: return HttpFailureKind::timeout;
      // The answer stopped short of its length or its last chunk.
      case CURLE_PARTIAL_FILE:
      case CURLE_BAD_CONTENT_ENCODING: return HttpFailureKind::cut;
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: return HttpFailureKind::closed;
      default: return HttpFailureKind::other;
    }
  }

  static bool mayHaveReached(const Transfer &t, CURLcode code, bool aborted) {
    long redirects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0 || t.requestOut) return true;
    switch (kindOf(code)) {
      case HttpFailureKind::unresolved:
      case HttpFailureKind::refused:
      case HttpFailureKind::tls:
      case HttpFailureKind::invalid: return false;
      default: break;
    }
    if (aborted || code == CURLE_OPERATION_TIMEDOUT) {
      // Nothing of the request was written before a connection was made
      // (or an open one taken up); from then on it may have been.
      curl_off_t connected = 0;
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return connected > 0 || pretransfer > 0;
    }
    return true;
  }

  void collectDone() {
    std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> done;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode code = msg->data.result;
      if (auto t = take(msg->easy_handle)) done.emplace_back(std::move(t), code);
    }
    // Settling resumes the waiting coroutines, which may use this engine again.
    for (auto &[t, code] : done) finish(*t, code);
  }

  static void finish(Transfer &t, CURLcode code) {
    if (code != CURLE_OK) {
      QString text = QString::fromUtf8(t.error).trimmed();
      if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(code));
      HttpFailureKind kind = kindOf(code);
      if (t.tooLarge) {
        kind = HttpFailureKind::tooLarge;
        text = answerPastCapText();
      }
      t.promise.setException(std::make_exception_ptr(HttpFailure(text, mayHaveReached(t, code, false), kind)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    HttpAttempt attempt;
    attempt.status = static_cast<int>(status);
    QByteArray encoding;
    for (const auto &[name, value] : t.responseHeaders) {
      if (name == u"date" && !attempt.date) attempt.date = value;
      if (name == u"content-encoding") encoding = value.toLatin1();
      if (isKeptHeader(name) && !attempt.headers.contains(name)) attempt.headers.insert(name, value);
    }
    // libcurl was asked for no encoding and passes what came as it came.
    spawn(settleWithBody(t.promise, std::move(attempt), t.received, encoding));
  }

  // Callers hold the engine (a locked weak pointer, or the destructor).
  void abortTransfer(CURL *easy, const QString &why, bool fromLimit, HttpFailureKind kind = HttpFailureKind::closed) {
    std::unique_ptr<Transfer> t = take(easy);
    if (!t) return;
    if (fromLimit) t->limitClock = nullptr;  // it fired already
    t->promise.setException(std::make_exception_ptr(HttpFailure(why, mayHaveReached(*t, CURLE_OK, true), kind)));
  }

  Transfer *find(CURL *easy, quint64 serial) {
    const auto it = transfers_.find(easy);
    return it == transfers_.end() || it->second->serial != serial ? nullptr : it->second.get();
  }

  // The attempt's time is up. A request that is out and may be kept open
  // stays, its attempt failing with a late answer to wait for.
  void limitReached(CURL *easy, quint64 serial) {
    Transfer *t = find(easy, serial);
    if (t == nullptr) return;
    const QString why = QStringLiteral("请求超时");
    if (t->late || !t->keepOpenFor || *t->keepOpenFor <= t->limit || !mayHaveReached(*t, CURLE_OK, true)) {
      abortTransfer(easy, why, true, HttpFailureKind::timeout);
      return;
    }
    t->late = true;
    Promise<HttpAttempt> late;
    std::weak_ptr<IoEngine> weak = weak_from_this();
    auto answer =
        std::make_shared<LateAnswer>(LateAnswer{late.future(), [weak, easy, serial] {
                                                  auto self = weak.lock();
                                                  if (self && self->find(easy, serial))
                                                    self->abortTransfer(easy, QStringLiteral("已放弃"), false);
                                                }});
    const Promise<HttpAttempt> attempt = std::exchange(t->promise, late);
    t->limitTimer = t->limitClock->callAfter(*t->keepOpenFor - t->limit, &context_, [weak, easy, serial] {
      auto self = weak.lock();
      if (self && self->find(easy, serial))
        self->abortTransfer(easy, QStringLiteral("请求超时"), true, HttpFailureKind::timeout);
    });
    attempt.setException(std::make_exception_ptr(HttpFailure(why, true, HttpFailureKind::timeout, answer)));
  }

  void failAll(const QString &why) {
    std::vector<CURL *> handles;
    for (const auto &[easy, t] : transfers_) handles.push_back(easy);
    for (CURL *easy : handles) abortTransfer(easy, why, false);
  }

  IoEngineOptions options_;
  quint64 serials_ = 0;
  CURLM *multi_ = nullptr;
  bool closed_ = false;
  QObject context_;  // drops our pending callbacks when the engine goes
  std::map<CURL *, std::unique_ptr<Transfer>> transfers_;
  CurlMultiDriver driver_;
};

// ---------------------------------------------------------------- sys engine

// Keeps no cookies at all: every request starts without any.
class NoCookieJar final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
  QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
};

// A body Qt can read only once. Qt sends a request again by itself when its
// connection closes before any answer, though the server may have read it (a
// payment); with this body it cannot, and the request fails instead. Qt reads
// it on the event loop when its connection is ready to send, before any of
// it can leave: `onRead` hears of that first read.
class OnceBody final : public QIODevice {
 public:
  OnceBody(QByteArray data, std::function<void()> onRead, QObject *parent)
      : QIODevice(parent), data_(std::move(data)), onRead_(std::move(onRead)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return data_.size() - read_ + QIODevice::bytesAvailable(); }
  // What Qt tries before it sends again: refused, quietly.
  bool seek(qint64) override { return false; }
  bool reset() override { return false; }

 protected:
  qint64 readData(char *out, qint64 max) override {
    if (onRead_) std::exchange(onRead_, nullptr)();
    const qint64 n = std::min<qint64>(max, data_.size() - read_);
    if (n <= 0) return -1;
    std::memcpy(out, data_.constData() + read_, static_cast<size_t>(n));
    read_ += n;
    return n;
  }
  qint64 writeData(const char *, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 read_ = 0;
  std::function<void()> onRead_;
};

// What Qt reads from the network ahead of us: the answer reaches this engine
// in pieces of at most this size, each counted against the cap.
constexpr qint64 kReadPiece = 256 * 1024;

class SystemEngine final : public HttpEngine, public std::enable_shared_from_this<SystemEngine> {
 public:
  SystemEngine() : manager_(new QNetworkAccessManager) {
    manager_->setCookieJar(new NoCookieJar(manager_));
    manager_->setCache(nullptr);
    manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  ~SystemEngine() override {
    // Requests hold the engine, so none is running now.
    manager_->deleteLater();
  }

  QString label() const override { return QStringLiteral("sys"); }

  QCoro::Task<HttpAttempt> send(HttpEngineRequest request) override {
    Promise<HttpAttempt> promise;
    Future<HttpAttempt> outcome = promise.future();
    QNetworkRequest req(request.url);
    req.setMaximumRedirectsAllowed(5);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    const QByteArray ca = trustedCaPem();
    if (!ca.isEmpty()) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setCaCertificates(QSslCertificate::fromData(ca, QSsl::Pem));
      req.setSslConfiguration(tls);
    }
    for (const auto &[name, value] : request.headers) req.setRawHeader(name.toUtf8(), value.toUtf8());
    // Named here, Qt leaves the unpacking to us: capped, and off the event loop.
    if (!req.hasRawHeader("Accept-Encoding")) req.setRawHeader("Accept-Encoding", "gzip, deflate");

    const QByteArray method = request.method.toUpper();
    auto call = std::make_shared<Call>();
    call->head = method == "HEAD";
    // A request that must not go twice counts as out from the moment its
    // bytes may leave: Qt reads its body (a body-less one: from here on,
    // unless its connection is refused), which is sooner than requestSent
    // reaches this loop. It also stays on the HTTP/1 road, where requestSent
    // is reported too.
    const bool once = !repeatable(method, !request.body.isEmpty());
    if (once) req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    call->handedOff = once && request.body.isEmpty();
    QNetworkReply *reply = nullptr;
    if (method == "GET" && request.body.isEmpty()) {
      reply = manager_->get(req);
    } else if (call->head) {
      reply = manager_->head(req);
    } else {
      req.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
      req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
      std::weak_ptr<Call> weak = call;
      auto *body = new OnceBody(
          request.body,
          [weak] {
            if (auto c = weak.lock()) c->sent = true;
            handedOff();
          },
          nullptr);
      // A custom verb keeps Qt from adding a content type of its own.
      reply = manager_->sendCustomRequest(req, request.method, body);
      body->setParent(reply);
    }
    // Qt reads no further ahead than this; what it read comes to readSome.
    reply->setReadBufferSize(kReadPiece);

    call->reply = reply;
    call->promise = promise;
    call->clock = &Clock::current();
    call->limit = request.limit;
    call->keepOpenFor = request.keepOpenFor;
    call->startedMs = call->clock->monotonicMs();
    call->engine = weak_from_this();
    call->limitTimer =
        call->clock->callAfter(request.limit, reply, [call] { call->limitReached(QStringLiteral("请求超时")); });
    call->restartIdle();
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [call] { call->sent = true; });
    QObject::connect(reply, &QNetworkReply::redirected, reply, [call] { call->sent = true; });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [call] {
      call->restartIdle();
      call->checkLength();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [call] { call->readSome(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [call] { call->restartIdle(); });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [call] { call->restartIdle(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [call] { call->finished(); });
    return awaitAttempt(shared_from_this(), outcome);
  }

  // Running requests finish; the manager goes with the last of them.
  void close() override {}

 private:
  struct Call : std::enable_shared_from_this<Call> {
    QPointer<QNetworkReply> reply;
    Promise<HttpAttempt> promise;
    Clock *clock = nullptr;
    Clock::TimerId limitTimer = 0;
    Clock::TimerId idleTimer = 0;
    Millis limit{0};
    std::optional<Millis> keepOpenFor;
    qint64 startedMs = 0;
    std::weak_ptr<SystemEngine> engine;
    bool head = false;
    bool sent = false;       // it went out (its body read, requestSent, a redirect)
    bool handedOff = false;  // a body-less one Qt may send at any moment
    bool late = false;  // past its attempt's limit, kept open for a late answer
    QString abortedWhy;
    HttpFailureKind abortedKind = HttpFailureKind::other;
    QByteArray received;  // the answer's body so far, never past the cap

    // An answer that announces more than the cap ends at its headers (a
    // redirect Qt follows, or a HEAD, brings no body).
    void checkLength() {
      if (reply.isNull() || promise.isSettled() || head) return;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if ((status < 300 || status > 399) && length.isValid() && length.toLongLong() > kMaxUnpackedBytes)
        abort(answerPastCapText(), HttpFailureKind::tooLarge);
    }

    // Takes what Qt read; an answer that goes past the cap ends there.
    void readSome() {
      if (reply.isNull() || promise.isSettled()) return;
      const qint64 more = reply->bytesAvailable();
      if (received.size() + more > kMaxUnpackedBytes) {
        received.clear();
        abort(answerPastCapText(), HttpFailureKind::tooLarge);
        return;
      }
      if (more > 0) received.append(reply->read(more));
    }

    void cancelTimers() {
      if (!Clock::isAlive(clock)) return;
      clock->cancel(limitTimer);
      clock->cancel(idleTimer);
    }

    void restartIdle() {
      if (!Clock::isAlive(clock) || reply.isNull() || promise.isSettled() || late) return;
      clock->cancel(idleTimer);
      idleTimer = clock->callAfter(Millis(12000), reply, [this] { limitReached(QStringLiteral("连接超时")); });
    }

    // The attempt's time is up (12 s without progress, or its whole limit). A
    // request that is out and may be kept open stays, its attempt failing
    // with a late answer to wait for; the transfer then has until its end.
    void limitReached(const QString &why) {
      if (promise.isSettled() || reply.isNull()) return;
      if (late || !keepOpenFor || *keepOpenFor <= limit || !(sent || handedOff)) {
        abort(why, HttpFailureKind::timeout);
        return;
      }
      late = true;
      cancelTimers();
      Promise<HttpAttempt> answer;
      std::weak_ptr<Call> weak = weak_from_this();
      // The engine stays while its late answer may come: its manager owns the reply.
      std::shared_ptr<SystemEngine> keep = engine.lock();
      auto handle =
          std::make_shared<LateAnswer>(LateAnswer{answer.future(), [weak, keep] {
                                                    if (auto self = weak.lock())
                                                      self->abort(QStringLiteral("已放弃"), HttpFailureKind::closed);
                                                  }});
      const Promise<HttpAttempt> attempt = std::exchange(promise, answer);
      const Millis left = *keepOpenFor - Millis(clock->monotonicMs() - startedMs);
      limitTimer = clock->callAfter(std::max(left, Millis(0)), reply.data(),
                                    [this] { abort(QStringLiteral("请求超时"), HttpFailureKind::timeout); });
      attempt.setException(std::make_exception_ptr(HttpFailure(why, true, HttpFailureKind::timeout, handle)));
    }

    void abort(const QString &why, HttpFailureKind kind) {
      if (promise.isSettled() || reply.isNull()) return;
      abortedWhy = why;
      abortedKind = kind;
      reply->abort();  // emits finished
    }

    static HttpFailureKind kindOf(QNetworkReply::NetworkError error, bool answered) {
      switch (error) {
        case QNetworkReply::ConnectionRefusedError: return HttpFailureKind::refused;
        case QNetworkReply::HostNotFoundError: return HttpFailureKind::unresolved;
        case QNetworkReply::SslHandshakeFailedError: return HttpFailureKind::tls;
        case QNetworkReply::TimeoutError: return HttpFailureKind::timeout;
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::ProtocolInvalidOperationError: return HttpFailureKind::invalid;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProtocolFailure: return answered ? HttpFailureKind::cut : HttpFailureKind::closed;
        default: return HttpFailureKind::other;
      }
    }

    void finished() {
      cancelTimers();
      QNetworkReply *r = reply.data();
      if (r == nullptr || promise.isSettled()) return;
      r->deleteLater();
      if (!abortedWhy.isEmpty()) {
        // Aborted by our limits: nothing reached the server unless the
        // request went out (an answer past the cap came from it).
        const bool reached = sent || handedOff || abortedKind == HttpFailureKind::tooLarge;
        promise.setException(std::make_exception_ptr(HttpFailure(abortedWhy, reached, abortedKind)));
        return;
      }
      const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      const QNetworkReply::NetworkError error = r->error();
      // An answer whose connection broke before its body was whole (short of
      // its length, or of its last chunk) is a cut one, not an answer.
      const bool broken = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
                          error == QNetworkReply::ProtocolFailure;
      const bool transportFailed = !status.isValid() || broken || error == QNetworkReply::TooManyRedirectsError ||
                                   error == QNetworkReply::InsecureRedirectError;
      if (transportFailed) {
        bool reached = true;
        switch (error) {
          case QNetworkReply::ConnectionRefusedError:
          case QNetworkReply::HostNotFoundError:
          case QNetworkReply::SslHandshakeFailedError:
          case QNetworkReply::ProtocolUnknownError:
          case QNetworkReply::ProtocolInvalidOperationError: reached = sent; break;
          default: break;
        }
        QString text = r->errorString();
        if (text.isEmpty()) text = QStringLiteral("网络错误");
        promise.setException(std::make_exception_ptr(HttpFailure(text, reached, kindOf(error, status.isValid()))));
        return;
      }
      if (received.size() + r->bytesAvailable() > kMaxUnpackedBytes) {
        promise.setException(
            std::make_exception_ptr(HttpFailure(answerPastCapText(), true, HttpFailureKind::tooLarge)));
        return;
      }
      received.append(r->readAll());
      const QByteArray body = std::exchange(received, {});
      // Qt 6.4 ends a chunked answer whose connection closes in the same read
      // as its first chunks as a whole one, with no body at all. A whole empty
      // answer is sent with a length of 0, not as chunks: this one was cut.
      if (body.isEmpty() && r->rawHeader("Transfer-Encoding").toLower().contains("chunked")) {
        promise.setException(std::make_exception_ptr(
            HttpFailure(QStringLiteral("chunked answer ended without its chunks"), true, HttpFailureKind::cut)));
        return;
      }
      HttpAttempt attempt;
      attempt.status = status.toInt();
      for (const auto &[name, value] : r->rawHeaderPairs()) {
        const QString lower = QString::fromLatin1(name).toLower();
        if (lower == u"date" && !attempt.date) attempt.date = QString::fromUtf8(value).trimmed();
        if (isKeptHeader(lower) && !attempt.headers.contains(lower))
          attempt.headers.insert(lower, QString::fromUtf8(value).trimmed());
      }
      spawn(settleWithBody(promise, std::move(attempt), body, r->rawHeader("Content-Encoding")));
    }
  };

  QNetworkAccessManager *manager_;
};

}  // namespace

// ---------------------------------------------------------------- engines

std::shared_ptr<HttpEngine> makeIoEngine(const IoEngineOptions &options) { return std::make_shared<IoEngine>(options); }

std::shared_ptr<HttpEngine> makeSystemEngine() { return std::make_shared<SystemEngine>(); }

void setTrustedCaPem(const QByteArray &pem) { state().caPem = pem; }

QByteArray trustedCaPem() { return state().caPem; }

std::shared_ptr<HttpEngine> _sharedSystemClient() {
  if (!state().sys) state().sys = makeSystemEngine();
  return state().sys;
}

std::shared_ptr<HttpEngine> _sharedIoClient() {
  if (!state().io) state().io = makeIoEngine();
  return state().io;
}

void _dropSharedClients() {
  auto sys = std::exchange(state().sys, nullptr);
  auto io = std::exchange(state().io, nullptr);
  if (sys) sys->close();
  if (io) io->close();
}

// ---------------------------------------------------------------- user agent

QString kClientUserAgent() { return state().userAgent; }

QString appVersionText() { return state().appVersion; }

QCoro::Task<> initUserAgent() {
  const AppVersion version = co_await VpnBridge::appVersion();
  if (version.name.isEmpty()) co_return;
  state().userAgent = kBaseUserAgent + u'/' + version.name;
  state().appVersion = version.name;
}

// ---------------------------------------------------------------- engine choice

bool isLiteralIpHost(const QString &host) {
  if (host.isEmpty()) return false;
  QString h = host;
  if (h.startsWith(u'[') && h.endsWith(u']')) h = h.mid(1, h.size() - 2);
  if (h.contains(u':')) {
    QHostAddress address;
    return address.setAddress(h) && address.protocol() == QAbstractSocket::IPv6Protocol;
  }
  // Dotted quads only: "1.2.3" or "0x7f.1" are names here, not addresses.
  static const QRegularExpression quad(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
  const QRegularExpressionMatch m = quad.match(h);
  if (!m.hasMatch()) return false;
  for (int i = 1; i <= 4; ++i)
    if (m.captured(i).toInt() > 255) return false;
  return true;
}

bool appleHttpEngineUsableForVersion(const QString &versionText) {
  static const QRegularExpression digits(QStringLiteral("\\d+"));
  const QRegularExpressionMatch m = digits.match(versionText);
  if (!m.hasMatch()) return true;
  bool ok = false;
  const qint64 major = m.captured(0).toLongLong(&ok);
  if (!ok) return true;  // too long to be a version; treat as no number at all
  return major == 0 || major >= 13;
}

bool appleHttpEngineUsable() {
  if (state().usableOverride) return *state().usableOverride;
#ifdef Q_OS_MACOS
  static const bool usable = appleHttpEngineUsableForVersion(QSysInfo::productVersion());
  return usable;
#else
  return true;
#endif
}

void setAppleHttpEngineUsableForTest(std::optional<bool> usable) { state().usableOverride = usable; }

// ---------------------------------------------------------------- requests

QList<std::pair<QString, QString>> _mergedHeaders(const QMap<QString, QString> &headers) {
  QList<std::pair<QString, QString>> merged = {
      {QStringLiteral("User-Agent"), kClientUserAgent()},
      {QStringLiteral("Accept"), QStringLiteral("application/json, text/plain, */*")},
  };
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    merged.removeIf([&](const auto &h) { return h.first.compare(it.key(), Qt::CaseInsensitive) == 0; });
    merged.append({it.key(), it.value()});
  }
  return merged;
}

namespace {

int &attemptsInFlight() {
  static int n = 0;
  return n;
}

QCoro::Task<HttpAttempt> httpOnce(QString engine, QString url, QString method, QMap<QString, QString> headers,
                                  std::optional<QString> body, Millis limit, std::optional<Millis> keepOpenFor) {
  struct InFlight {
    InFlight() { ++attemptsInFlight(); }
    ~InFlight() { --attemptsInFlight(); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
  } counted;
  std::shared_ptr<HttpEngine> client = engine == u"sys" ? _sharedSystemClient() : _sharedIoClient();
  const QUrl parsed(url, QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
    throw HttpFailure(QStringLiteral("无效的地址: ") + url, false, HttpFailureKind::invalid);
  if (!isToken(method)) throw HttpFailure(QStringLiteral("无效的请求方法: ") + method, false, HttpFailureKind::invalid);
  HttpEngineRequest request;
  request.method = method.toLatin1();
  request.url = parsed;
  request.headers = _mergedHeaders(headers);
  if (body && !body->isEmpty()) request.body = body->toUtf8();
  request.limit = limit;
  request.keepOpenFor = keepOpenFor;
  co_return co_await client->send(std::move(request));
}

}  // namespace

int httpAttemptsInFlight() { return attemptsInFlight(); }

void setRequestHandOffHookForTest(std::function<void()> hook) { state().handOffHook = std::move(hook); }

QCoro::Task<HttpAttempt> _httpOnce(QString engine, QString url, QString method, QMap<QString, QString> headers,
                                   std::optional<QString> body, Millis limit) {
  co_return co_await httpOnce(std::move(engine), std::move(url), std::move(method), std::move(headers), std::move(body),
                              limit, std::nullopt);
}

QString httpFailureWord(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::refused: return QStringLiteral("连不上服务器");
    case HttpFailureKind::unresolved: return QStringLiteral("找不到服务器");
    case HttpFailureKind::tls: return QStringLiteral("加密连接没建立起来");
    case HttpFailureKind::timeout: return QStringLiteral("请求超时");
    case HttpFailureKind::cut: return QStringLiteral("回应不完整(中途断开)");
    case HttpFailureKind::closed: return QStringLiteral("连接中途断开");
    case HttpFailureKind::invalid: return QStringLiteral("地址无效");
    case HttpFailureKind::tooLarge:
      return QStringLiteral("回应太大(超过 %1 MB 上限)").arg(kMaxUnpackedBytes / (1024 * 1024));
    case HttpFailureKind::other: break;
  }
  return QStringLiteral("网络出错");
}

bool requestRepeatable(const QString &method, const std::optional<QString> &body) {
  return repeatable(method.toUpper().toLatin1(), body && !body->isEmpty());
}

namespace {

QString answerLine(const QString &engine, const HttpAttempt &a) {
  return engine + QStringLiteral(" HTTP") + QString::number(a.status) + QStringLiteral(" len=") +
         QString::number(a.body.size());
}

HttpReply toReply(HttpAttempt a) { return HttpReply{std::move(a.body), std::move(a.headers), a.status}; }

// What happened next to a request in flight: its current attempt ended, a
// late answer came (or failed), its budget ran out, or its caller stopped it.
struct RequestEvent {
  enum class Kind { attempt, late, deadline, stop } kind = Kind::attempt;
  QString engine;  // of an attempt or a late answer
  std::optional<HttpAttempt> value;
  std::exception_ptr error;
};

class RequestInbox {
 public:
  void push(RequestEvent event) {
    queue_.push_back(std::move(event));
    if (wake_) std::exchange(wake_, std::nullopt)->setValue();
  }
  QCoro::Task<RequestEvent> next() {
    while (queue_.empty()) {
      Promise<> wake;
      wake_ = wake;
      const Future<> woken = wake.future();
      co_await woken;
    }
    RequestEvent e = std::move(queue_.front());
    queue_.pop_front();
    co_return e;
  }

 private:
  std::deque<RequestEvent> queue_;
  std::optional<Promise<>> wake_;
};

std::optional<HttpFailure> failureOf(const std::exception_ptr &error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const HttpFailure &f) {
    return f;
  } catch (...) {
  }
  return std::nullopt;
}

// Awaits an attempt (a task) or a late answer (a future) and posts its outcome.
template <typename Awaitable>
QCoro::Task<> deliver(Awaitable outcome, RequestEvent::Kind kind, QString engine, std::shared_ptr<RequestInbox> inbox) {
  RequestEvent e{kind, engine};
  try {
    e.value = co_await std::move(outcome);
  } catch (...) {
    e.error = std::current_exception();
  }
  inbox->push(std::move(e));
}

QCoro::Task<> deliverStop(Future<> stop, std::shared_ptr<RequestInbox> inbox) {
  try {
    co_await stop;
  } catch (...) {
    co_return;  // a stop that can no longer come
  }
  inbox->push(RequestEvent{RequestEvent::Kind::stop});
}

}  // namespace

QCoro::Task<HttpOutcome> robustRequestOutcome(QString url, QMap<QString, QString> headers, QString method,
                                              std::optional<QString> body, HttpDiag onDiag,
                                              HttpRequestOptions options) {
  const QUrl parsed(url);
  const QString host = parsed.isValid() ? parsed.host() : QString();
  QStringList engines;
  if (appleHttpEngineUsable() && !isLiteralIpHost(host)) engines.append(QStringLiteral("sys"));
  engines.append(QStringLiteral("io"));
  auto diag = [&onDiag](const QString &line) {
    if (onDiag) onDiag(line);
  };
  HttpOutcome out;

  if (options.singleEngine) {
    const int index = std::clamp(*options.singleEngine, 0, static_cast<int>(engines.size()) - 1);
    const QString engine = engines.at(index);
    try {
      HttpAttempt a = co_await _httpOnce(engine, url, method, headers, body);
      recordClockSkewFromDate(a.date);
      out.note = answerLine(engine, a) + QStringLiteral("（只发一次）");
      diag(out.note);
      out.mayHaveReachedServer = true;
      out.reply = toReply(std::move(a));
    } catch (const HttpFailure &e) {
      diag(engine + QStringLiteral("-ERR（只发一次）") + firstLine(e.text()));
      out.note = engine + QStringLiteral("-ERR（只发一次）") + httpFailureWord(e.kind());
      out.mayHaveReachedServer = e.mayHaveReachedServer();
      out.timedOut = e.kind() == HttpFailureKind::timeout;
      out.tooLarge = e.kind() == HttpFailureKind::tooLarge;
    } catch (const std::exception &e) {
      diag(engine + QStringLiteral("-ERR（只发一次）") + firstLine(QString::fromUtf8(e.what())));
      out.note = engine + QStringLiteral("-ERR（只发一次）") + httpFailureWord(HttpFailureKind::other);
      out.mayHaveReachedServer = true;
    }
    co_return out;
  }

  // A request that may have reached the server is not sent again unless it
  // only reads: the server may have acted on it (an order, a payment).
  const bool once = !requestRepeatable(method, body);
  const std::optional<Millis> budget = options.budget;
  const qint64 started = Clock::current().monotonicMs();
  auto inbox = std::make_shared<RequestInbox>();
  Clock *clock = &Clock::current();
  Clock::TimerId deadlineTimer = 0;
  if (budget)
    deadlineTimer =
        clock->callAfter(*budget, nullptr, [inbox] { inbox->push(RequestEvent{RequestEvent::Kind::deadline}); });
  if (options.stop) spawn(deliverStop(*options.stop, inbox));
  std::vector<std::shared_ptr<LateAnswer>> lates;
  int latesOpen = 0;
  bool gaveUp = false;  // the budget ran out or the caller stopped it
  // Closes what is still open, however the request ends.
  auto finish = [&] {
    if (budget && Clock::isAlive(clock)) clock->cancel(deadlineTimer);
    for (const auto &late : lates)
      if (late->abandon) late->abandon();
    lates.clear();
  };
  // Whether an answer ends the request.
  auto ends = [&](const HttpAttempt &a) {
    return !a.body.trimmed().isEmpty() || (options.stopOnHttpError && (a.status != 200 || !a.headers.isEmpty()));
  };
  auto take = [&](const QString &engine, HttpAttempt a) {
    out.note = answerLine(engine, a);
    diag(out.note);
    out.mayHaveReachedServer = true;
    out.reply = toReply(std::move(a));
  };
  // Handles an event that is not about the current attempt; true when the request ends.
  auto other = [&](RequestEvent &e) {
    if (e.kind == RequestEvent::Kind::deadline || e.kind == RequestEvent::Kind::stop) {
      gaveUp = true;
      out.timedOut = out.timedOut || e.kind == RequestEvent::Kind::deadline;
      return true;
    }
    --latesOpen;
    if (!e.value) {
      // A late answer past the cap ends the request as the attempt's own would.
      const std::optional<HttpFailure> failure = failureOf(e.error);
      if (!failure || failure->kind() != HttpFailureKind::tooLarge) return false;
      diag(e.engine + QStringLiteral("-ERR ") + firstLine(failure->text()));
      out.note = e.engine + QStringLiteral("-ERR ") + httpFailureWord(HttpFailureKind::tooLarge);
      out.tooLarge = true;
      return true;
    }
    recordClockSkewFromDate(e.value->date);
    if (!ends(*e.value)) return false;
    take(e.engine, std::move(*e.value));
    return true;
  };

  bool sentOnce = false;  // a request that must not go twice is out
  for (const QString &engine : engines) {
    for (int attempt = 1; attempt <= 2 && !sentOnce && !gaveUp; ++attempt) {
      Millis limit{15000};
      std::optional<Millis> keepOpenFor;
      if (budget) {
        const Millis left = *budget - Millis(Clock::current().monotonicMs() - started);
        if (left <= Millis(0)) {
          gaveUp = true;
          break;
        }
        limit = std::min(limit, left);
        keepOpenFor = left;
      }
      spawn(deliver(httpOnce(engine, url, method, headers, body, limit, keepOpenFor), RequestEvent::Kind::attempt,
                    engine, inbox));
      for (;;) {
        RequestEvent e = co_await inbox->next();
        if (e.kind != RequestEvent::Kind::attempt) {
          if (other(e)) {
            finish();
            if (gaveUp) break;
            co_return out;
          }
          continue;
        }
        if (e.value) {
          HttpAttempt &a = *e.value;
          recordClockSkewFromDate(a.date);
          if (ends(a) || once) {
            take(engine, std::move(a));
            finish();
            co_return out;
          }
          out.note = engine + QStringLiteral(" HTTP") + QString::number(a.status) + QStringLiteral(" len=0(空,第") +
                     QString::number(attempt) + QStringLiteral("次)");
          diag(out.note);
          out.mayHaveReachedServer = true;
          break;
        }
        QString text = QStringLiteral("网络出错");
        HttpFailureKind kind = HttpFailureKind::other;
        bool reached = true;
        std::shared_ptr<LateAnswer> late;
        try {
          std::rethrow_exception(e.error);
        } catch (const HttpFailure &f) {
          text = f.text();
          kind = f.kind();
          reached = f.mayHaveReachedServer();
          late = f.late();
        } catch (const std::exception &f) {
          text = QString::fromUtf8(f.what());
        } catch (...) {
        }
        const QString head = engine + QStringLiteral("-ERR(第") + QString::number(attempt) + QStringLiteral("次) ");
        diag(head + firstLine(text));
        out.note = head + httpFailureWord(kind);
        out.mayHaveReachedServer = out.mayHaveReachedServer || reached;
        out.timedOut = out.timedOut || kind == HttpFailureKind::timeout;
        if (kind == HttpFailureKind::tooLarge) {
          // Any other attempt would bring it again; nothing stays open beside it.
          out.tooLarge = true;
          finish();
          co_return out;
        }
        if (late) {
          lates.push_back(late);
          ++latesOpen;
          spawn(deliver(late->answer, RequestEvent::Kind::late, engine, inbox));
        }
        if (once && reached) sentOnce = true;
        break;
      }
    }
    if (sentOnce || gaveUp) break;
  }
  // Every attempt is over; an answer may still come on a request kept open.
  while (!gaveUp && latesOpen > 0) {
    RequestEvent e = co_await inbox->next();
    if (e.kind == RequestEvent::Kind::attempt) continue;
    if (other(e) && !gaveUp) {
      finish();
      co_return out;
    }
  }
  finish();
  // A request its caller stopped leaves the engines to the others.
  if (!(gaveUp && options.stop && options.stop->isReady())) _dropSharedClients();
  co_return out;
}

QCoro::Task<std::optional<HttpReply>> robustRequestReply(QString url, QMap<QString, QString> headers, QString method,
                                                         std::optional<QString> body, HttpDiag onDiag,
                                                         std::optional<int> singleEngine, bool stopOnHttpError) {
  HttpRequestOptions options;
  options.singleEngine = singleEngine;
  options.stopOnHttpError = stopOnHttpError;
  HttpOutcome outcome = co_await robustRequestOutcome(std::move(url), std::move(headers), std::move(method),
                                                      std::move(body), std::move(onDiag), std::move(options));
  co_return std::move(outcome.reply);
}

QCoro::Task<std::optional<std::pair<int, QString>>> robustRequest(QString url, std::optional<QString> body,
                                                                  QMap<QString, QString> headers, QString method,
                                                                  HttpDiag onDiag) {
  std::optional<HttpReply> r = co_await robustRequestReply(std::move(url), std::move(headers), std::move(method),
                                                           std::move(body), std::move(onDiag), std::nullopt, false);
  if (!r) co_return std::nullopt;
  co_return std::make_pair(r->status, std::move(r->body));
}

QCoro::Task<bool> quickProbe(QString url, Millis timeout) {
  const QUrl parsed(url);
  const QString host = parsed.isValid() ? parsed.host() : QString();
  const QString engine =
      appleHttpEngineUsable() && !isLiteralIpHost(host) ? QStringLiteral("sys") : QStringLiteral("io");
  try {
    const HttpAttempt a =
        co_await _httpOnce(engine, url, QStringLiteral("GET"), {}, std::nullopt, std::min(timeout, Millis(15000)));
    if (a.status <= 0 || a.body.trimmed().isEmpty()) co_return false;
    const QString lower = a.body.toLower();
    co_return !lower.contains(u"error 1020") && !lower.contains(u"you have been blocked");
  } catch (const std::exception &) {
    co_return false;
  }
}

// ---------------------------------------------------------------- the clock

std::optional<qint64> parseHttpDate(QStringView text) {
  static const QString days = QStringLiteral("(Mon|Tue|Wed|Thu|Fri|Sat|Sun)");
  static const QString longDays = QStringLiteral("(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)");
  static const QString months = QStringLiteral("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)");
  static const QString clock = QStringLiteral("(\\d{2}):(\\d{2}):(\\d{2})");
  static const QRegularExpression imf(QStringLiteral("^") + days + QStringLiteral(", (\\d{2}) ") + months +
                                      QStringLiteral(" (\\d{4}) ") + clock + QStringLiteral(" GMT$"));
  static const QRegularExpression rfc850(QStringLiteral("^") + longDays + QStringLiteral(", (\\d{2})-") + months +
                                         QStringLiteral("-(\\d{2}) ") + clock + QStringLiteral(" GMT$"));
  static const QRegularExpression asctime(QStringLiteral("^") + days + QStringLiteral(" ") + months +
                                          QStringLiteral(" ( \\d|\\d{2}) ") + clock + QStringLiteral(" (\\d{4})$"));
  static const QStringList monthNames = {QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                         QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                         QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                         QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};

  const QString s = text.trimmed().toString();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (const auto m = imf.match(s); m.hasMatch()) {
    day = m.captured(2).toInt();
    month = int(monthNames.indexOf(m.captured(3))) + 1;
    year = m.captured(4).toInt();
    hour = m.captured(5).toInt();
    minute = m.captured(6).toInt();
    second = m.captured(7).toInt();
  } else if (const auto m2 = rfc850.match(s); m2.hasMatch()) {
    day = m2.captured(2).toInt();
    month = int(monthNames.indexOf(m2.captured(3))) + 1;
    const int yy = m2.captured(4).toInt();
    // A two-digit year more than 50 years ahead is the latest such year past.
    const int thisYear = Clock::current().wallTime().toUTC().date().year();
    year = (thisYear / 100) * 100 + yy;
    if (year > thisYear + 50) year -= 100;
    hour = m2.captured(5).toInt();
    minute = m2.captured(6).toInt();
    second = m2.captured(7).toInt();
  } else if (const auto m3 = asctime.match(s); m3.hasMatch()) {
    month = int(monthNames.indexOf(m3.captured(2))) + 1;
    day = m3.captured(3).trimmed().toInt();
    hour = m3.captured(4).toInt();
    minute = m3.captured(5).toInt();
    second = m3.captured(6).toInt();
    year = m3.captured(7).toInt();
  } else {
    return std::nullopt;
  }
  const QDate date(year, month, day);
  const QTime time(hour, minute, second);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

std::optional<qint64> clockSkewSeconds() { return state().skew; }

QString clockSkewSource() { return state().skewSource; }

void recordClockSkewFromDate(const std::optional<QString> &dateHeader) {
  if (!dateHeader || dateHeader->isEmpty() || state().skewSource == u"ntp") return;
  const std::optional<qint64> server = parseHttpDate(*dateHeader);
  if (!server) return;
  state().skew = (Clock::current().wallMs() - *server) / 1000;  // truncates toward zero
  state().skewSource = QStringLiteral("http");
}

namespace {
void stampClockSkewMeasured() {
  state().lastCheckWallMs = Clock::current().wallMs();
  state().skewMonoStartMs = Clock::current().monotonicMs();
}
}  // namespace

void recordClockSkewFromCheck(qint64 seconds) {
  state().skew = seconds;
  state().skewSource = QStringLiteral("ntp");
  stampClockSkewMeasured();
}

bool clockSkewIsStale() {
  const NetState &s = state();
  if (!s.skew || !s.lastCheckWallMs || !s.skewMonoStartMs) return true;
  const qint64 mono = Clock::current().monotonicMs() - *s.skewMonoStartMs;
  const qint64 wall = Clock::current().wallMs() - *s.lastCheckWallMs;
  return !(std::abs(wall - mono) <= 5000 && mono < 600'000);
}

void netDiagLine(const QString &line) { DiagLog::add(line); }

void resetNetClientForTest() {
  _dropSharedClients();
  NetState &s = state();
  const QByteArray ca = s.caPem;
  s = NetState{};
  s.caPem = ca;
}

}  // namespace quillon
