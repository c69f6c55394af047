/*
 * Drives a HostEndpoint through its C table from the app's end. `send` encodes the arguments and
 * hands them to `invoke`, `collect` turns the C reply into an Answer, and `call` runs the event
 * loop until that Answer is filled. In the other direction the constructor registers `onCall`,
 * which notes the host's call and answers it before returning. The endpoint is held by reference
 * and must outlive the AppSide, whose destructor still uses its table.
 */
#include "app_side.h"

#include "core/message_codec.h"

#include <QTest>

namespace quillon::hosttest {

std::ostream &operator<<(std::ostream &os, const Answer &a) {
  switch (a.kind) {
    case QUILLON_REPLY_VALUE: return os << "value " << a.value.toDebugString().toStdString();
    case QUILLON_REPLY_ERROR: return os << "error " << a.code.toStdString() << " (" << a.message.toStdString() << ")";
    case QUILLON_REPLY_NOT_IMPLEMENTED: return os << "not implemented";
    default: return os << "unanswered";
  }
}

namespace {

void collect(void *context, const QuillonReply *reply) {
  auto *out = static_cast<Answer *>(context);
  out->kind = reply->kind;
  // An empty value reply leaves `value` as constructed; bytes that do not decode become a visible
  // text, so they cannot pass for null.
  if (reply->kind == QUILLON_REPLY_VALUE && reply->size > 0) {
    DecodeResult decoded =
        decodeMessage(QByteArrayView(reinterpret_cast<const char *>(reply->data), static_cast<qsizetype>(reply->size)));
    out->value = decoded.ok() ? decoded.value : HostValue(u"<undecodable>");
  } else if (reply->kind == QUILLON_REPLY_ERROR) {
    out->code = QString::fromUtf8(reply->errorCode);
    out->message = QString::fromUtf8(reply->errorMessage != nullptr ? reply->errorMessage : "");
  }
}

}  // namespace

AppSide::AppSide(HostEndpoint &endpoint) : endpoint_(endpoint) {
  const QuillonHostTable *t = endpoint_.table();
  t->setAppHandler(t->hostContext, &AppSide::onCall, this);
}

AppSide::~AppSide() {
  const QuillonHostTable *t = endpoint_.table();
  // Without this the endpoint would keep a handler pointing at a destroyed object.
  t->setAppHandler(t->hostContext, nullptr, nullptr);
}

Answer AppSide::call(QStringView channel, QStringView method, const HostValue &args, int timeoutMs) {
  const std::shared_ptr<Answer> answer = send(channel, method, args);
  // On timeout the caller gets a fresh Answer of kind -1, so neither isValue() nor isError()
  // holds.
  if (!QTest::qWaitFor([&answer] { return answer->kind != -1; }, timeoutMs)) return Answer{};
  return *answer;
}

std::shared_ptr<Answer> AppSide::send(QStringView channel, QStringView method, const HostValue &args) {
  auto answer = std::make_shared<Answer>();
  // The reply may come after the caller stopped waiting: it owns its slot.
  auto *slot = new std::shared_ptr<Answer>(answer);
  const QByteArray ch = channel.toUtf8();
  const QByteArray m = method.toUtf8();
  const QByteArray encoded = encodeMessage(args);
  const QuillonHostTable *t = endpoint_.table();
  t->invoke(
      t->hostContext, ch.constData(), m.constData(), reinterpret_cast<const unsigned char *>(encoded.constData()),
      static_cast<size_t>(encoded.size()),
      [](void *context, const QuillonReply *reply) {
        auto *slot = static_cast<std::shared_ptr<Answer> *>(context);
        collect(slot->get(), reply);
        // Frees the slot, so an invoke may be answered only once.
        delete slot;
      },
      slot);
  return answer;
}

void AppSide::onCall(void *context, const char *channel, const char *method, const unsigned char *, size_t,
                     QuillonReplyFn reply, void *replyContext) {
  auto *self = static_cast<AppSide *>(context);
  self->calls_.append(AppCall{QString::fromUtf8(channel), QString::fromUtf8(method)});
  // Kind value with size 0 is how a null answer looks.
  QuillonReply r{};
  r.kind = QUILLON_REPLY_VALUE;
  reply(replyContext, &r);
}

}  // namespace quillon::hosttest
