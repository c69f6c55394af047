/*
 * Performs one HTTPS GET per call and streams its body to a sink. start() sets up curl and hands
 * its sockets to a driver, which calls drive(); once the final headers are in, announce() resolves
 * the promise with a response that owns the exchange. The body waits, paused, until listen()
 * supplies a sink, and the ending is kept for it if it comes first. Each way out, whether the end,
 * an error, a timeout or an abort, passes through cleanup(), which closes the handles once.
 * Promises are settled on a later event-loop turn.
 */
#include "update/io_download_transport.h"

#include "net/curl_api.h"
#include "net/curl_multi_driver.h"
#include "net_client.h"

#include <utility>

namespace quillon {

namespace {

// The static runs the set-up once per process, before the first handle is made.
void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Sorts curl's codes into four type names: timeout, connection, TLS, and HTTP for everything else.
QString errorTypeName(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return QStringLiteral("TimeoutException");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return QStringLiteral("SocketException");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return QStringLiteral("TlsException");
    default: return QStringLiteral("HttpException");
  }
}

class Exchange;

// The caller's handle on an exchange. It shares ownership, so the exchange lives on after get()
// has returned.
class IoResponse final : public DownloadResponse {
 public:
  explicit IoResponse(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~IoResponse() override;
  int status() const override;
  std::optional<QString> header(QStringView name) const override;
  void listen(DownloadBodySink sink) override;
  void abort() override;

 private:
  std::shared_ptr<Exchange> exchange_;
};

// One request on a client and connection of its own.
class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(Millis limit) : limit_(limit) {}

  ~Exchange() { cleanup(); }

  Future<std::shared_ptr<DownloadResponse>> start(const QUrl &url, const DownloadHeaders &headers,
                                                  const std::optional<QByteArray> &ifRange, qint64 rangeStart) {
    // Taken first, because rejectLater() moves the promise out of the exchange.
    Future<std::shared_ptr<DownloadResponse>> answer = promise_->future();
    curlGlobalInit();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      rejectLater(QStringLiteral("HttpException"), QStringLiteral("cannot make an HTTP client"));
      cleanup();
      return answer;
    }
    driver_.attach(multi_, this, &Exchange::drive);

    url_ = url.toEncoded();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.constData());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // Any other scheme makes the transfer fail inside curl.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed: the caller sees the 3xx status and its headers.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // The body arrives as the server sent it, so byte counts and range offsets refer to the same
    // bytes.
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A stalled connection must never carry the next request.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    caPem_ = trustedCaPem();
    if (!caPem_.isEmpty()) {
      // CURL_BLOB_COPY makes curl take its own copy, so this local struct may go out of scope.
      curl_blob blob{caPem_.data(), static_cast<size_t>(caPem_.size()), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Exchange::onSent);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    for (const auto &[name, value] : headers) addHeader(name + ": " + value);
    addHeader(QByteArrayLiteral("Connection: close"));
    // An offset of 1000 sends "Range: bytes=1000-", from there to the end; 0 sends no Range header
    // and asks for the whole body.
    if (rangeStart > 0) addHeader("Range: bytes=" + QByteArray::number(rangeStart) + '-');
    if (ifRange) addHeader("If-Range: " + *ifRange);
    // curl does not copy this list, so it must stay alive until cleanup() has released the easy
    // handle.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

    clock_ = &Clock::current();
    std::weak_ptr<Exchange> weak = weak_from_this();
    // The weak pointer keeps the timer from prolonging the exchange's life.
    limitTimer_ = clock_->callAfter(limit_, &context_, [weak] {
      if (auto self = weak.lock()) self->timedOut(QStringLiteral("no connection within the limit"));
    });
    // Comes last: adding the handle starts the transfer, so the options and the timer have to be
    // in place.
    curl_multi_add_handle(multi_, easy_);
    return answer;
  }

  int status() const { return status_; }

  std::optional<QString> header(QStringView name) const {
    for (const auto &[key, value] : headers_)
      if (QStringView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
  }

  // Accepts one sink; a second one, or one given after abort(), is dropped without a call.
  void listen(DownloadBodySink sink) {
    if (aborted_ || sink_) return;
    sink_ = std::move(sink);
    // The transfer can finish before anyone listens, for example with an empty body; the stored
    // ending is then delivered at once, inside this call.
    if (ending_ != Ending::none) {
      deliverEnding();
      return;
    }
    if (paused_ && easy_ != nullptr) {
      paused_ = false;
      // The sink may release the last response while curl hands over data, so the exchange holds
      // itself until this returns.
      auto keep = shared_from_this();
      // Hands over what curl held back, possibly inside this call.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      if (aborted_) {
        sink_.reset();
        cleanup();
      }
    }
  }

  // Once aborted, the sink gets neither onEnd nor onError, and a later listen() is ignored.
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    cancelLimit();
    // Inside the write callback (which runs the sink) curl is told to stop
    // when it returns; the sink and the handles go after that.
    if (inCallback_) return;
    sink_.reset();
    cleanup();
  }

 private:
  enum class Ending { none, end, error };

  void addHeader(const QByteArray &line) { headerList_ = curl_slist_append(headerList_, line.constData()); }

  // ---- curl callbacks

  static int onSent(void *clientp, char *, char *, int, int) {
    auto *self = static_cast<Exchange *>(clientp);
    // Connected: the request goes out now, and the headers get a limit of their own.
    self->cancelLimit();
    std::weak_ptr<Exchange> weak = self->weak_from_this();
    self->limitTimer_ = self->clock_->callAfter(self->limit_, &self->context_, [weak] {
      if (auto s = weak.lock()) s->timedOut(QStringLiteral("no answer within the limit"));
    });
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char *data, size_t size, size_t count, void *userp) {
    auto *self = static_cast<Exchange *>(userp);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
    // A new status line starts a new header block, so the fields of an interim 1xx answer do not
    // mix with the final ones.
    if (line.startsWith("HTTP/")) {
      self->headers_.clear();
    } else if (line.isEmpty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      // The blank line ends a block, but a 1xx block is followed by another. From 200 on the
      // headers are final and the limit is lifted, so the body runs without one from this class.
      if (code >= 200) {
        self->status_ = static_cast<int>(code);
        self->headersDone_ = true;
        self->cancelLimit();
      }
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
      self->headers_.append(
          {QString::fromLatin1(line.left(colon)).trimmed(), QString::fromUtf8(line.mid(colon + 1)).trimmed()});
    }
    return length;
  }

  static size_t onWrite(char *data, size_t size, size_t count, void *userp) {
    auto *self = static_cast<Exchange *>(userp);
    const size_t length = size * count;
    if (self->aborted_) return 0;
    // No sink yet: curl keeps this chunk and offers it again after listen() resumes the transfer,
    // so no bytes are lost.
    if (!self->sink_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // While this is set, abort() leaves the sink and the handles alone, since both are in use
    // further up the stack.
    self->inCallback_ = true;
    self->sink_->onChunk(data, static_cast<qint64>(length));
    self->inCallback_ = false;
    if (!self->aborted_) return length;
    self->sink_.reset();
    // Any count other than the length makes curl stop the transfer with a write error.
    return 0;
  }

  // Runs curl for one socket event or timeout, then announces the response and collects the
  // result. Announcing comes before finished(), so an answer that ends in the same step still
  // reaches the caller as a response, not as a rejection.
  void drive(curl_socket_t fd, int flags) {
    if (closed_) return;
    // Callbacks below can drop the last outside owner; this keeps the members valid until the
    // function returns.
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    if (closed_) return;
    if (headersDone_ && !announced_) announce();
    int left = 0;
    while (multi_ != nullptr) {
      CURLMsg *msg = curl_multi_info_read(multi_, &left);
      if (msg == nullptr) break;
      if (msg->msg == CURLMSG_DONE) {
        finished(msg->data.result);
        // The multi handle carries a single transfer, and finished() has already released it.
        break;
      }
    }
    // Covers an abort() from inside the write callback for which curl reported no result in this
    // step.
    if (aborted_ && !closed_) cleanup();
  }

  void announce() {
    announced_ = true;
    auto response = std::make_shared<IoResponse>(shared_from_this());
    // The promise leaves the exchange: its value holds the exchange.
    auto promise = takePromise();
    if (!promise) return;
    detail::postToEventLoop([promise = std::move(*promise), response] { promise.setValue(response); });
  }

  // Empties promise_ explicitly, because a moved-from optional still counts as holding a value. A
  // second caller gets nothing, so the promise is settled at most once.
  std::optional<Promise<std::shared_ptr<DownloadResponse>>> takePromise() {
    std::optional<Promise<std::shared_ptr<DownloadResponse>>> out = std::move(promise_);
    promise_.reset();
    return out;
  }

  // Before the response is announced, a failure rejects the promise; afterwards it becomes an
  // ending for the sink, kept until listen() when there is none yet.
  void finished(CURLcode code) {
    QString text = QString::fromUtf8(error_).trimmed();
    if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(code));
    cleanup();
    if (aborted_) return;
    if (!announced_) {
      rejectLater(errorTypeName(code), text);
      return;
    }
    ending_ = code == CURLE_OK ? Ending::end : Ending::error;
    endingType_ = errorTypeName(code);
    if (sink_) deliverEnding();
  }

  void deliverEnding() {
    const Ending ending = std::exchange(ending_, Ending::none);
    // Moved to a local so that an abort() from onEnd or onError, which resets sink_, does not
    // destroy the function being run.
    DownloadBodySink sink = std::move(*sink_);
    sink_.reset();
    if (ending == Ending::end) {
      if (sink.onEnd) sink.onEnd();
    } else if (sink.onError) {
      sink.onError(endingType_);
    }
  }

  void timedOut(const QString &why) {
    // This timer has fired, so its id is cleared before cleanup() could try to cancel it.
    limitTimer_ = 0;
    if (closed_ || aborted_) return;
    cleanup();
    if (!announced_) rejectLater(QStringLiteral("TimeoutException"), why);
  }

  void rejectLater(const QString &typeName, const QString &text) {
    auto promise = takePromise();
    if (!promise) return;
    auto error = std::make_exception_ptr(DownloadTransportError(typeName, text));
    detail::postToEventLoop([promise = std::move(*promise), error] { promise.setException(error); });
  }

  void cancelLimit() {
    // The clock may be gone before the exchange, so it is asked only while it is still alive.
    if (limitTimer_ != 0 && clock_ != nullptr && Clock::isAlive(clock_)) clock_->cancel(limitTimer_);
    limitTimer_ = 0;
  }

  // Closes the connection at once; nothing is called back afterwards.
  void cleanup() {
    if (closed_) return;
    // Set before anything is released, so a drive() or cleanup() reached from curl's own callbacks
    // returns at once.
    closed_ = true;
    cancelLimit();
    // Before the handles go: curl calls back while they are cleaned up.
    driver_.stop();
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }

  Millis limit_;
  // Present until the answer is resolved or rejected.
  std::optional<Promise<std::shared_ptr<DownloadResponse>>> promise_{std::in_place};
  CURLM *multi_ = nullptr;
  CURL *easy_ = nullptr;
  curl_slist *headerList_ = nullptr;
  QByteArray url_;
  QByteArray caPem_;
  // curl writes its message here for as long as the easy handle exists, so the buffer must outlive
  // it.
  char error_[CURL_ERROR_SIZE] = {};
  CurlMultiDriver driver_;
  QObject context_;  // drops our Clock callbacks when the exchange goes
  Clock *clock_ = nullptr;
  Clock::TimerId limitTimer_ = 0;

  int status_ = 0;
  QList<std::pair<QString, QString>> headers_;
  bool headersDone_ = false;
  bool announced_ = false;
  bool paused_ = false;
  bool inCallback_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  std::optional<DownloadBodySink> sink_;
  // Holds how the body ended while no sink is there to be told.
  Ending ending_ = Ending::none;
  QString endingType_;

  friend class IoResponse;
};

// Dropping the last reference to the response closes the connection, even in the middle of the
// body.
IoResponse::~IoResponse() { exchange_->abort(); }
int IoResponse::status() const { return exchange_->status(); }
std::optional<QString> IoResponse::header(QStringView name) const { return exchange_->header(name); }
void IoResponse::listen(DownloadBodySink sink) { exchange_->listen(std::move(sink)); }
void IoResponse::abort() { exchange_->abort(); }

}  // namespace

IoDownloadTransport::IoDownloadTransport(Millis limit) : limit_(limit) {}

QCoro::Task<std::shared_ptr<DownloadResponse>> IoDownloadTransport::get(QUrl url, DownloadHeaders headers,
                                                                        std::optional<QByteArray> ifRange,
                                                                        qint64 rangeStart) {
  // This local is what keeps the exchange alive until the answer arrives, since its timers hold it
  // weakly; after that the response owns it.
  auto exchange = std::make_shared<Exchange>(limit_);
  Future<std::shared_ptr<DownloadResponse>> answer = exchange->start(url, headers, ifRange, rangeStart);
  co_return co_await answer;
}

}  // namespace quillon
