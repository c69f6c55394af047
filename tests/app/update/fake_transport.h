// A scripted DownloadTransport on virtual time: per URL a list of replies (the
// last repeats) or a handler, with header delays, body chunks at intervals,
// a stream error, a stall, and a record of requests and aborts.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "update/update_downloader.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace quillon::testkit {

// get() uses headerDelay and failWith before a response exists; FakeResponse then plays chunks,
// chunkGap and ending once listen() is called. With the default gap, a body of three chunks ends 4
// ms after listen(): one gap before each chunk and one before the ending.
struct FakeReply {
  int status = 200;
  QList<std::pair<QString, QString>> headers;
  QList<QByteArray> chunks;
  Millis headerDelay{0};  // before the response arrives
  Millis chunkGap{1};     // before each chunk and before the ending
  enum class Ending { end, error, stall } ending = Ending::end;
  QString errorType = QStringLiteral("SocketException");
  // get() fails with a DownloadTransportError of this type instead.
  std::optional<QString> failWith;

  // Appends without looking for the same name. FakeResponse::header() returns the first match, so
  // a repeated name keeps its first value.
  FakeReply &header(const QString &name, const QString &value) {
    headers.append({name, value});
    return *this;
  }
};

inline FakeReply statusReply(int status) {
  FakeReply reply;
  reply.status = status;
  return reply;
}

inline FakeReply failingReply(const QString &typeName) {
  FakeReply reply;
  reply.failWith = typeName;
  return reply;
}

struct FakeRequest {
  QUrl url;
  DownloadHeaders headers;
  std::optional<QByteArray> ifRange;
  qint64 rangeStart = 0;

  // The first match wins. A missing header gives an empty array, so isEmpty() cannot tell it from
  // a header sent with an empty value.
  QByteArray header(const QByteArray &name) const {
    for (const auto &[key, value] : headers)
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
  }
};

// The ETag a server announces for `content`.
inline QByteArray etagOf(const QByteArray &content) {
  const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
  // The quotes belong to the tag, so it compares directly with an If-Range value. The size is in
  // hex: 255 bytes of content give a tag ending in -ff.
  return '"' + digest.left(32) + '-' + QByteArray::number(content.size(), 16) + '"';
}

// Body chunks of `size` bytes.
inline QList<QByteArray> chunked(const QByteArray &body, qsizetype size) {
  QList<QByteArray> out;
  // mid() clips the last piece: 10 bytes by 4 give 4, 4 and 2. An empty body gives no chunk. size
  // must be positive, or the loop does not advance.
  for (qsizetype at = 0; at < body.size(); at += size) out.append(body.mid(at, size));
  return out;
}

class FakeTransport final : public DownloadTransport {
 public:
  using Handler = std::function<FakeReply(const FakeRequest &)>;

  // URLs are compared without a written default port.
  static QString key(QUrl url) {
    // Port 443 is dropped for https only; any other written port stays part of the key.
    if (url.scheme() == u"https" && url.port() == 443) url.setPort(-1);
    return url.toString();
  }

  void script(const QString &url, QList<FakeReply> replies) {
    // The list and its position sit behind a shared_ptr because a std::function may be copied;
    // copies of the handler then advance the same position.
    auto queue = std::make_shared<std::pair<QList<FakeReply>, qsizetype>>(std::move(replies), 0);
    handlers_[key(QUrl(url))] = [queue](const FakeRequest &) {
      auto &[list, at] = *queue;
      // Replies A and B are served as A, B, B and so on, since the index is capped at the last
      // one. The list needs at least one reply: an empty one would give index -1.
      const FakeReply reply = list.at(std::min(at, list.size() - 1));
      ++at;
      return reply;
    };
  }
  // A key has one handler, so a later on() or script() for the same URL replaces the earlier one.
  void on(const QString &url, Handler handler) { handlers_[key(QUrl(url))] = std::move(handler); }

  // A server of `content` that honours Range and If-Range like a real one.
  // With cutAt, a body ends with a stream error once the file offset reaches
  // it (each value used once, in order).
  static Handler fileServer(QByteArray content, QByteArray etag = {}, QList<qint64> cutAt = {},
                            qsizetype chunk = 16384) {
    if (etag.isEmpty()) etag = etagOf(content);
    // Shared between copies of the handler, so a cut used up by one request is gone for the next.
    auto cuts = std::make_shared<QList<qint64>>(std::move(cutAt));
    return [content, etag, cuts, chunk](const FakeRequest &request) {
      FakeReply reply;
      reply.header(QStringLiteral("ETag"), QString::fromLatin1(etag));
      qint64 start = 0;
      // If-Range with another tag leaves start at 0, and the whole body goes out with status 200:
      // a resume against changed content starts over.
      if (request.rangeStart > 0 && (!request.ifRange || *request.ifRange == etag)) {
        start = request.rangeStart;
        // A start equal to the size already counts as past the end. The 416 reply carries the ETag
        // but no body.
        if (start >= content.size()) {
          reply.status = 416;
          return reply;
        }
        reply.status = 206;
        // Written before any cut is applied, so it names the range up to the end of the content
        // even if the body breaks off sooner.
        reply.header(QStringLiteral("Content-Range"),
                     QStringLiteral("bytes %1-%2/%3").arg(start).arg(content.size() - 1).arg(content.size()));
      }
      qint64 end = content.size();
      // Cuts are offsets in the file, not in the response. With 100 bytes and cuts 40 and 70, a
      // request from 0 gets 40 bytes and an error, a resume from 40 gets 30 and an error, and a
      // resume from 70 gets the rest and a normal end. A first cut at or below start stays in the
      // list and blocks those behind it.
      if (!cuts->isEmpty() && cuts->first() > start) {
        end = std::min<qint64>(end, cuts->takeFirst());
        reply.ending = FakeReply::Ending::error;
      }
      reply.chunks = chunked(content.mid(start, end - start), chunk);
      return reply;
    };
  }

  QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, DownloadHeaders headers,
                                                     std::optional<QByteArray> ifRange, qint64 rangeStart) override;

  // Filled when get() is called, so requests that end in 404 or in a transport failure are here
  // too.
  QList<FakeRequest> requests;
  int aborts = 0;  // responses aborted (each counted once)
  // A stalled response stays counted until it is aborted; destroying it does not lower the count.
  int open = 0;    // responses neither ended nor aborted

  QList<FakeRequest> requestsTo(const QString &url) const {
    QList<FakeRequest> out;
    for (const FakeRequest &r : requests)
      if (key(r.url) == key(QUrl(url))) out.append(r);
    return out;
  }

 private:
  QMap<QString, Handler> handlers_;
};

// Must be owned by a shared_ptr, as get() makes it, because the timers reach it through
// weak_from_this(). It keeps a plain pointer to the transport, which has to live as long as the
// response is played or aborted.
class FakeResponse final : public DownloadResponse, public std::enable_shared_from_this<FakeResponse> {
 public:
  FakeResponse(FakeReply reply, FakeTransport *transport) : reply_(std::move(reply)), transport_(transport) {
    ++transport_->open;
  }
  ~FakeResponse() override { cancelTimer(); }

  int status() const override { return reply_.status; }
  std::optional<QString> header(QStringView name) const override {
    for (const auto &[key, value] : reply_.headers)
      if (QStringView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
  }
  // The body clock starts here, not in get(), so a caller that listens late misses no chunk.
  void listen(DownloadBodySink sink) override {
    sink_ = std::move(sink);
    next();
  }
  void abort() override {
    // After an end, an error or an earlier abort this does nothing, so a response leaves the open
    // count once. The sink is not told about an abort.
    if (done_) return;
    done_ = true;
    ++transport_->aborts;
    --transport_->open;
    cancelTimer();
  }

 private:
  void next() {
    // The timer holds a weak pointer: a pending chunk does not keep alive a response its user has
    // dropped.
    std::weak_ptr<FakeResponse> weak = weak_from_this();
    // Remembered so that cancelTimer() asks the same clock that issued the timer id.
    clock_ = &Clock::current();
    timer_ = clock_->callAfter(reply_.chunkGap, nullptr, [weak] {
      if (auto self = weak.lock()) self->step();
    });
  }
  void step() {
    // This timer has fired, so its id must not be cancelled later.
    timer_ = 0;
    if (done_) return;
    if (at_ < reply_.chunks.size()) {
      const QByteArray chunk = reply_.chunks.at(at_++);
      sink_.onChunk(chunk.constData(), chunk.size());
      // The sink may call abort() from inside onChunk; no further timer may be set then.
      if (!done_) next();
      return;
    }
    // No timer is set and done_ stays false, so abort() still works and is counted.
    if (reply_.ending == FakeReply::Ending::stall) return;
    // Set before the sink is called, so an abort() from inside onEnd or onError counts nothing.
    done_ = true;
    --transport_->open;
    if (reply_.ending == FakeReply::Ending::end) sink_.onEnd();
    else sink_.onError(reply_.errorType);
  }
  void cancelTimer() {
    // The clock may be gone before the response is, hence the check before using the pointer.
    if (timer_ != 0 && Clock::isAlive(clock_)) clock_->cancel(timer_);
    timer_ = 0;
  }

  FakeReply reply_;
  FakeTransport *transport_;
  DownloadBodySink sink_;
  qsizetype at_ = 0;
  bool done_ = false;
  Clock *clock_ = nullptr;
  Clock::TimerId timer_ = 0;
};

// The request is recorded and the handler run before the first suspension. A list of replies is
// therefore handed out in the order of the calls, even if their header delays differ.
inline QCoro::Task<std::shared_ptr<DownloadResponse>> FakeTransport::get(QUrl url, DownloadHeaders headers,
                                                                         std::optional<QByteArray> ifRange,
                                                                         qint64 rangeStart) {
  FakeRequest request{url, headers, ifRange, rangeStart};
  requests.append(request);
  FakeReply reply;
  if (auto it = handlers_.find(key(url)); it != handlers_.end()) {
    reply = it.value()(request);
  } else {
    reply.status = 404;
  }
  co_await sleepFor(reply.headerDelay);
  // Thrown after the header delay and before a FakeResponse exists, so open and aborts stay as
  // they were.
  if (reply.failWith) throw DownloadTransportError(*reply.failWith, QStringLiteral("scripted failure"));
  co_return std::make_shared<FakeResponse>(std::move(reply), this);
}

}  // namespace quillon::testkit
