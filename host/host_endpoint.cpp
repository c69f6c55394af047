/*
 * Carries calls both ways across the C table. A call from the app enters through onInvoke, which
 * decodes its arguments, looks up a handler by channel and method, and passes it a HostReply that
 * sends the answer back through the app's reply function. In the other direction callApp files the
 * callback in a process-wide map under a fresh id and hands that id to the app as reply context,
 * by which onAppReply finds the callback again. The map and its counter have no lock, so both
 * directions belong on one thread.
 */
#include "host_endpoint.h"

#include "core/message_codec.h"

#include <cstdint>
#include <map>

namespace quillon {

namespace {

// The line break keeps the two parts apart: without it channel "ab" with method "c" and channel
// "a" with method "bc" would both give "abc".
QString key(QStringView channel, QStringView method) { return channel.toString() + u'\n' + method.toString(); }

// Calls of the host to the app waiting for their answer, by id. An id is what
// crosses as the reply context, so a late or doubled answer finds nothing.
struct PendingAppCall {
  // Compared by address when an endpoint goes away, never dereferenced.
  const HostEndpoint *endpoint;
  std::function<void(const AppReply &)> done;
};
std::map<quint64, PendingAppCall> &pendingAppCalls() {
  static std::map<quint64, PendingAppCall> calls;
  return calls;
}
quint64 g_nextAppCall = 0;

}  // namespace

// ---- HostReply

struct HostReply::State {
  QuillonReplyFn fn = nullptr;
  void *context = nullptr;
  bool answered = false;

  void send(const QuillonReply &reply) {
    if (answered || fn == nullptr) return;
    // Set before fn runs, so a second answer given from within the callback is already ignored.
    answered = true;
    fn(context, &reply);
  }

  ~State() {
    if (answered) return;
    QuillonReply r{};
    r.kind = QUILLON_REPLY_ERROR;
    r.errorCode = "unanswered";
    r.errorMessage = "the host dropped the call without answering";
    send(r);
  }
};

HostReply::HostReply(QuillonReplyFn fn, void *context) : state_(std::make_shared<State>()) {
  state_->fn = fn;
  state_->context = context;
}

// The encoded bytes live until this method returns, so the app has to read or copy them inside its
// reply function.
void HostReply::value(const HostValue &value) const {
  const QByteArray data = encodeMessage(value);
  QuillonReply r{};
  r.kind = QUILLON_REPLY_VALUE;
  r.data = reinterpret_cast<const unsigned char *>(data.constData());
  r.size = static_cast<size_t>(data.size());
  state_->send(r);
}

void HostReply::error(const QString &code, const QString &message) const {
  const QByteArray c = code.toUtf8();
  const QByteArray m = message.toUtf8();
  QuillonReply r{};
  r.kind = QUILLON_REPLY_ERROR;
  r.errorCode = c.constData();
  r.errorMessage = m.constData();
  state_->send(r);
}

void HostReply::notImplemented() const {
  QuillonReply r{};
  r.kind = QUILLON_REPLY_NOT_IMPLEMENTED;
  state_->send(r);
}

bool HostReply::answered() const { return state_->answered; }

// ---- HostEndpoint

HostEndpoint::HostEndpoint() {
  table_.abiVersion = QUILLON_HOST_ABI_VERSION;
  table_.hostContext = this;
  table_.invoke = &HostEndpoint::onInvoke;
  table_.setAppHandler = &HostEndpoint::onSetAppHandler;
}

// Drops the callbacks still waiting on this endpoint; an answer arriving later finds no id and is
// ignored. Calls of other endpoints stay in the map.
HostEndpoint::~HostEndpoint() {
  auto &calls = pendingAppCalls();
  for (auto it = calls.begin(); it != calls.end();) {
    if (it->second.endpoint == this) it = calls.erase(it);
    else ++it;
  }
}

void HostEndpoint::on(QStringView channel, QStringView method, Handler handler) {
  // QHash::emplace overwrites the value of an existing key, unlike std::map's, which is what lets
  // a later service take over a method.
  handlers_.emplace(key(channel, method), std::move(handler));
}

void HostEndpoint::setFallback(Handler handler) { fallback_ = std::move(handler); }

void HostEndpoint::onInvoke(void *hostContext, const char *channel, const char *method, const unsigned char *args,
                            size_t argsSize, QuillonReplyFn reply, void *replyContext) {
  // Without a reply function no answer could be delivered, so the handler is not run either.
  if (reply == nullptr) return;
  auto *self = static_cast<HostEndpoint *>(hostContext);
  HostReply answer(reply, replyContext);
  HostCall call;
  call.channel = QString::fromUtf8(channel != nullptr ? channel : "");
  call.method = QString::fromUtf8(method != nullptr ? method : "");
  // No bytes means no arguments: call.args stays default-constructed and the lookup goes on.
  if (args != nullptr && argsSize > 0) {
    DecodeResult decoded =
        decodeMessage(QByteArrayView(reinterpret_cast<const char *>(args), static_cast<qsizetype>(argsSize)));
    if (!decoded.ok()) {
      answer.error(QStringLiteral("bad_args"), decoded.error);
      return;
    }
    call.args = std::move(decoded.value);
  }
  auto it = self->handlers_.constFind(key(call.channel, call.method));
  if (it != self->handlers_.cend()) {
    (*it)(call, answer);
  } else if (self->fallback_) {
    self->fallback_(call, answer);
  } else {
    answer.notImplemented();
  }
}

void HostEndpoint::onSetAppHandler(void *hostContext, QuillonCallFn handler, void *appContext) {
  auto *self = static_cast<HostEndpoint *>(hostContext);
  self->appHandler_ = handler;
  // A null handler detaches the app, and its context goes with it.
  self->appContext_ = handler != nullptr ? appContext : nullptr;
}

void HostEndpoint::callApp(QStringView channel, QStringView method, const HostValue &args,
                           std::function<void(const AppReply &)> done) {
  if (appHandler_ == nullptr) {
    if (done) done(AppReply{});
    return;
  }
  const quint64 id = ++g_nextAppCall;
  // Filed before the app is called, because the app may answer before appHandler_ returns.
  pendingAppCalls()[id] = PendingAppCall{this, std::move(done)};
  const QByteArray ch = channel.toUtf8();
  const QByteArray m = method.toUtf8();
  const QByteArray encoded = encodeMessage(args);
  appHandler_(appContext_, ch.constData(), m.constData(), reinterpret_cast<const unsigned char *>(encoded.constData()),
              static_cast<size_t>(encoded.size()), &HostEndpoint::onAppReply,
              reinterpret_cast<void *>(static_cast<std::uintptr_t>(id)));
}

void HostEndpoint::onAppReply(void *replyContext, const QuillonReply *reply) {
  const auto id = static_cast<quint64>(reinterpret_cast<std::uintptr_t>(replyContext));
  auto &calls = pendingAppCalls();
  auto it = calls.find(id);
  if (it == calls.end() || reply == nullptr) return;
  // Taken out and erased before it runs, so a second answer finds nothing and done may itself call
  // the app, which changes this map.
  auto done = std::move(it->second.done);
  calls.erase(it);
  AppReply out;
  out.kind = reply->kind;
  if (reply->kind == QUILLON_REPLY_VALUE) {
    if (reply->data != nullptr && reply->size > 0) {
      DecodeResult decoded = decodeMessage(
          QByteArrayView(reinterpret_cast<const char *>(reply->data), static_cast<qsizetype>(reply->size)));
      if (decoded.ok()) {
        out.value = std::move(decoded.value);
      } else {
        out.kind = QUILLON_REPLY_ERROR;
        out.errorCode = QStringLiteral("bad_reply");
        out.errorMessage = decoded.error;
      }
    }
  } else if (reply->kind == QUILLON_REPLY_ERROR) {
    out.errorCode = QString::fromUtf8(reply->errorCode != nullptr ? reply->errorCode : "");
    out.errorMessage = QString::fromUtf8(reply->errorMessage != nullptr ? reply->errorMessage : "");
  } else if (reply->kind != QUILLON_REPLY_NOT_IMPLEMENTED) {
    out.kind = QUILLON_REPLY_ERROR;
    out.errorCode = QStringLiteral("bad_reply");
  }
  if (done) done(out);
}

}  // namespace quillon
