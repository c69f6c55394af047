/*
 * Carries calls both ways between the app and a host reached through a table of C functions. An
 * outgoing call gets a number, parks a promise under it and sends the number along as the reply
 * context; the reply is copied where it arrives, queued to the relay's thread and matched to its
 * promise. A call from the host is copied and queued the same way, then decoded, run as a
 * coroutine and answered through the host's reply function. The pending calls and handlers have no
 * lock, so both callbacks queue their work before touching them.
 */
#include "core/method_channel.h"

#include "core/async.h"
#include "core/message_codec.h"

#include <QHash>
#include <QThread>

#include <cstdint>

namespace quillon {

ChannelResult ChannelResult::success(HostValue value) {
  ChannelResult r;
  r.kind_ = Kind::Value;
  r.value_ = std::move(value);
  return r;
}

ChannelResult ChannelResult::failure(QString code, QString message) {
  ChannelResult r;
  r.kind_ = Kind::Error;
  r.code_ = std::move(code);
  r.message_ = std::move(message);
  return r;
}

ChannelResult ChannelResult::notImplemented() {
  ChannelResult r;
  r.kind_ = Kind::NotImplemented;
  return r;
}

QString ChannelResult::describe() const {
  switch (kind_) {
    case Kind::Value: return value_.toDebugString();
    // An error without a message gives the bare code, with no colon after it.
    case Kind::Error: return message_.isEmpty() ? code_ : code_ + u": " + message_;
    case Kind::NotImplemented: return QStringLiteral("not_implemented");
  }
  return {};
}

namespace {

// A reply copied out of the caller's buffers.
struct CopiedReply {
  // An int, not an enum, so that a kind this app has no name for can still be stored and reach the
  // default case of toResult.
  int kind = QUILLON_REPLY_NOT_IMPLEMENTED;
  QByteArray data;
  QString code;
  QString message;
};

// Copies the data and both texts. settle runs after the host's callback has returned, when the
// host's pointers may no longer be valid.
CopiedReply copyReply(const QuillonReply *reply) {
  CopiedReply c;
  if (reply == nullptr) {
    c.kind = -1;
    return c;
  }
  c.kind = reply->kind;
  // A null or zero-sized payload leaves data empty, which toResult reads as a null value.
  if (reply->data != nullptr && reply->size > 0)
    c.data = QByteArray(reinterpret_cast<const char *>(reply->data), static_cast<qsizetype>(reply->size));
  if (reply->errorCode != nullptr) c.code = QString::fromUtf8(reply->errorCode);
  if (reply->errorMessage != nullptr) c.message = QString::fromUtf8(reply->errorMessage);
  return c;
}

ChannelResult toResult(const CopiedReply &reply) {
  switch (reply.kind) {
    case QUILLON_REPLY_VALUE: {
      // No bytes means a null answer. The decoder is skipped because it expects one whole value.
      if (reply.data.isEmpty()) return ChannelResult::success();
      DecodeResult decoded = decodeMessage(reply.data);
      if (!decoded.ok()) return ChannelResult::failure(channel_error::badReply.toString(), decoded.error);
      return ChannelResult::success(std::move(decoded.value));
    }
    case QUILLON_REPLY_ERROR:
      // An error that came without a code still needs one, so it gets bad_reply; the host's
      // message is kept.
      return ChannelResult::failure(reply.code.isEmpty() ? channel_error::badReply.toString() : reply.code,
                                    reply.message);
    case QUILLON_REPLY_NOT_IMPLEMENTED: return ChannelResult::notImplemented();
    default: return ChannelResult::failure(channel_error::badReply.toString(), QStringLiteral("unknown reply kind"));
  }
}

void sendReply(QuillonReplyFn reply, void *replyContext, const ChannelResult &result) {
  QuillonReply r{};
  // Declared outside the switch because r only points into them: they must live until the reply
  // call below returns. The host has to copy what it wants to keep before then.
  QByteArray data, code, message;
  switch (result.kind()) {
    case ChannelResult::Kind::Value:
      data = encodeMessage(result.value());
      r.kind = QUILLON_REPLY_VALUE;
      r.data = reinterpret_cast<const unsigned char *>(data.constData());
      r.size = static_cast<size_t>(data.size());
      break;
    case ChannelResult::Kind::Error:
      code = result.errorCode().toUtf8();
      message = result.errorMessage().toUtf8();
      r.kind = QUILLON_REPLY_ERROR;
      r.errorCode = code.constData();
      r.errorMessage = message.constData();
      break;
    case ChannelResult::Kind::NotImplemented: r.kind = QUILLON_REPLY_NOT_IMPLEMENTED; break;
  }
  reply(replyContext, &r);
}

}  // namespace

struct HostConnection::Impl {
  QuillonHostTable table{};
  bool attached = false;
  // Raised before use, so the first id is 1 and the first reply context is not a null pointer.
  quint64 nextCall = 0;
  // Calls waiting for an answer, by id. An entry leaves when it is settled or when the host is
  // detached.
  QHash<quint64, Promise<ChannelResult>> pending;
  struct HandlerEntry {
    ChannelHandler handler;
    const void *owner = nullptr;
  };
  QHash<QString, HandlerEntry> handlers;
  QObject relay;  // replies are handed over on the UI thread through this

  static void onReply(void *replyContext, const QuillonReply *reply);
  static void onHostCall(void *appContext, const char *channel, const char *method, const unsigned char *args,
                         size_t argsSize, QuillonReplyFn reply, void *replyContext);
  void settle(quint64 id, const CopiedReply &reply);
  void dispatch(const QString &channel, const QString &method, const QByteArray &args, QuillonReplyFn reply,
                void *replyContext);
};

namespace {

// Takes its arguments by value, so they live in the coroutine frame. The handler may be replaced
// or removed while this call is suspended, and the references it received stay valid.
QCoro::Task<> serveHostCall(ChannelHandler handler, QString method, HostValue args, QuillonReplyFn reply,
                            void *replyContext) {
  ChannelResult result;
  try {
    result = co_await handler(method, args);
  } catch (...) {
    // Turns the exception into an app_error reply, so a failing handler still answers the host.
    result = ChannelResult::failure(channel_error::appError.toString(), describeException(std::current_exception()));
  }
  sendReply(reply, replyContext, result);
}

}  // namespace

void HostConnection::Impl::onReply(void *replyContext, const QuillonReply *reply) {
  // The context is the id itself and not a pointer: call 7 went out as address 7. The connection
  // therefore has to come from instance().
  const auto id = static_cast<quint64>(reinterpret_cast<std::uintptr_t>(replyContext));
  CopiedReply copy = copyReply(reply);
  Impl *self = HostConnection::instance().d_;
  // Queued even when already on the right thread, so a host that answers inside its own invoke
  // does not resume the caller there.
  QMetaObject::invokeMethod(
      &self->relay, [self, id, copy = std::move(copy)] { self->settle(id, copy); }, Qt::QueuedConnection);
}

void HostConnection::Impl::settle(quint64 id, const CopiedReply &reply) {
  auto it = pending.find(id);
  if (it == pending.end()) return;  // answered twice, or the host was detached
  Promise<ChannelResult> promise = it.value();
  // Removed before the value is set, so code woken by it can start new calls without touching an
  // iterator still in use.
  pending.erase(it);
  promise.setValue(toResult(reply));
}

void HostConnection::Impl::onHostCall(void *appContext, const char *channel, const char *method,
                                      const unsigned char *args, size_t argsSize, QuillonReplyFn reply,
                                      void *replyContext) {
  // Without a reply function the call could not be answered, so it is dropped. Otherwise reply and
  // replyContext are passed on as they are and must stay valid until the answer is sent.
  if (reply == nullptr) return;
  auto *self = static_cast<Impl *>(appContext);
  const QString ch = QString::fromUtf8(channel != nullptr ? channel : "");
  const QString m = QString::fromUtf8(method != nullptr ? method : "");
  QByteArray bytes;
  if (args != nullptr && argsSize > 0)
    bytes = QByteArray(reinterpret_cast<const char *>(args), static_cast<qsizetype>(argsSize));
  QMetaObject::invokeMethod(
      &self->relay, [self, ch, m, bytes, reply, replyContext] { self->dispatch(ch, m, bytes, reply, replyContext); },
      Qt::QueuedConnection);
}

void HostConnection::Impl::dispatch(const QString &channel, const QString &method, const QByteArray &args,
                                    QuillonReplyFn reply, void *replyContext) {
  // Looked up before decoding: a channel without a handler answers "not implemented" even when the
  // arguments are malformed.
  auto it = handlers.constFind(channel);
  if (it == handlers.cend() || !it->handler) {
    sendReply(reply, replyContext, ChannelResult::notImplemented());
    return;
  }
  HostValue value;
  if (!args.isEmpty()) {
    DecodeResult decoded = decodeMessage(args);
    if (!decoded.ok()) {
      sendReply(reply, replyContext, ChannelResult::failure(channel_error::badArgs.toString(), decoded.error));
      return;
    }
    value = std::move(decoded.value);
  }
  spawn(serveHostCall(it->handler, method, std::move(value), reply, replyContext));
}

HostConnection::HostConnection() : d_(new Impl) {}

HostConnection::~HostConnection() { delete d_; }

HostConnection &HostConnection::instance() {
  // Kept for the whole process: the host may call back while it exits.
  static HostConnection *connection = new HostConnection;
  return *connection;
}

bool HostConnection::attach(const QuillonHostTable &table) {
  if (table.abiVersion != QUILLON_HOST_ABI_VERSION || table.invoke == nullptr || table.setAppHandler == nullptr)
    return false;
  // Only after the new table passed the checks, so a rejected table leaves the current host
  // attached.
  if (d_->attached) detach();
  d_->table = table;
  d_->attached = true;
  d_->table.setAppHandler(d_->table.hostContext, &Impl::onHostCall, d_);
  return true;
}

void HostConnection::detach() {
  if (!d_->attached) return;
  d_->attached = false;
  // The host must drop the handler before the table is cleared, since the function to call is in
  // that table.
  d_->table.setAppHandler(d_->table.hostContext, nullptr, nullptr);
  d_->table = QuillonHostTable{};
  // Emptied first, so a late reply finds no entry and is ignored by settle.
  auto pending = std::move(d_->pending);
  d_->pending.clear();
  for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
    const Promise<ChannelResult> &promise = it.value();
    // Posted rather than set here, so waiting callers do not resume in the middle of detach, or of
    // an attach that called it.
    detail::postToEventLoop([promise] {
      promise.setValue(ChannelResult::failure(channel_error::hostGone.toString(),
                                              QStringLiteral("the host went away before answering")));
    });
  }
}

bool HostConnection::isAttached() const { return d_->attached; }

int HostConnection::pendingCount() const { return static_cast<int>(d_->pending.size()); }

QCoro::Task<ChannelResult> HostConnection::invoke(QStringView channel, QStringView method, const HostValue &args) {
  // The views and `args` may die once the caller goes on: use them only
  // before the one suspension below.
  if (!d_->attached) co_return ChannelResult::notImplemented();
  const quint64 id = ++d_->nextCall;
  Promise<ChannelResult> promise;
  Future<ChannelResult> reply = promise.future();
  // Stored before the host learns the id: settle drops an id it cannot find, and the caller would
  // never be woken.
  d_->pending.emplace(id, std::move(promise));
  const QByteArray ch = channel.toUtf8();
  const QByteArray m = method.toUtf8();
  const QByteArray encoded = encodeMessage(args);
  // A local copy, because a detach during the host's call would clear the shared table.
  const QuillonHostTable table = d_->table;
  table.invoke(table.hostContext, ch.constData(), m.constData(),
               reinterpret_cast<const unsigned char *>(encoded.constData()), static_cast<size_t>(encoded.size()),
               &Impl::onReply, reinterpret_cast<void *>(static_cast<std::uintptr_t>(id)));
  co_return co_await reply;
}

void HostConnection::setHandler(QStringView channel, ChannelHandler handler, const void *owner) {
  if (!handler) {
    d_->handlers.remove(channel.toString());
    return;
  }
  // Replaces the channel's handler whoever owned it; the owner counts only on removal.
  d_->handlers.insert(channel.toString(), Impl::HandlerEntry{std::move(handler), owner});
}

void HostConnection::removeHandler(QStringView channel, const void *owner) {
  auto it = d_->handlers.find(channel.toString());
  // If another object has since taken over the channel, the owner differs and its handler stays.
  if (it != d_->handlers.end() && it->owner == owner) d_->handlers.erase(it);
}

MethodChannel::~MethodChannel() {
  if (hasHandler_) HostConnection::instance().removeHandler(name_, this);
}

void MethodChannel::setHandler(ChannelHandler handler) {
  // Read before the move below, which leaves the handler in an unspecified state.
  hasHandler_ = static_cast<bool>(handler);
  if (handler) HostConnection::instance().setHandler(name_, std::move(handler), this);
  else HostConnection::instance().removeHandler(name_, this);
}

}  // namespace quillon
