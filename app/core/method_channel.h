// The app's side of the host boundary: named method channels over the C table
// of core/host_api.h.
//
//   MethodChannel vpn(host::kVpnChannel);
//   ChannelResult r = co_await vpn.invoke(host::vpn::switchNode,
//                                         HostValue::map({{host::vpn::arg::tag, tag}}));
//   if (r.isValue() && r.value().toString() == u"ok") ...
//
// A call never throws for host trouble: the host's error (code and message)
// and a method the host lacks come back as results. Replies are delivered on a
// later event-loop turn, never inside the host's own call stack.
#pragma once

#include "core/host_api.h"
#include "core/host_value.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace quillon {

class ChannelResult {
 public:
  enum class Kind { Value, Error, NotImplemented };

  ChannelResult() = default;  // a null value
  static ChannelResult success(HostValue value = {});
  static ChannelResult failure(QString code, QString message = {});
  static ChannelResult notImplemented();

  Kind kind() const { return kind_; }
  bool isValue() const { return kind_ == Kind::Value; }
  bool isError() const { return kind_ == Kind::Error; }
  bool isNotImplemented() const { return kind_ == Kind::NotImplemented; }

  // The answer; null for errors and missing methods.
  const HostValue &value() const { return value_; }
  const QString &errorCode() const { return code_; }
  const QString &errorMessage() const { return message_; }
  // "code: message" for an error, "not_implemented", or the value's text form.
  QString describe() const;

  friend bool operator==(const ChannelResult &a, const ChannelResult &b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Kind kind_ = Kind::Value;
  HostValue value_;
  QString code_;
  QString message_;
};

// Error codes the app itself gives a call.
namespace channel_error {
inline constexpr QStringView hostGone = u"host_gone";    // the host went away before answering
inline constexpr QStringView badReply = u"bad_reply";    // the host's answer could not be decoded
inline constexpr QStringView badArgs = u"bad_args";      // (to the host) arguments could not be decoded
inline constexpr QStringView appError = u"app_error";    // (to the host) the app's handler failed
}  // namespace channel_error

// Answers a call from the host on one channel.
using ChannelHandler = std::function<QCoro::Task<ChannelResult>(const QString &method, const HostValue &args)>;

// The host the app talks to: one per process, fed by quillon_app_start (or by
// the test kit's fake host).
class HostConnection {
 public:
  static HostConnection &instance();

  // Takes the host's table (copied) and registers the app's handler with it.
  // False, and nothing changes, when the version or a function is wrong.
  bool attach(const QuillonHostTable &table);
  // Forgets the host; calls still waiting end with the error host_gone.
  void detach();
  bool isAttached() const;
  // Calls waiting for their reply.
  int pendingCount() const;

  // Without a host every method is "not implemented".
  QCoro::Task<ChannelResult> invoke(QStringView channel, QStringView method, const HostValue &args = {});

  // The handler for calls from the host on `channel` (an empty one removes
  // it). `owner` lets a channel object remove only its own handler.
  void setHandler(QStringView channel, ChannelHandler handler, const void *owner = nullptr);
  void removeHandler(QStringView channel, const void *owner);

 private:
  HostConnection();
  ~HostConnection();
  struct Impl;
  Impl *d_;
  friend struct HostConnectionAccess;
};

class MethodChannel {
 public:
  explicit MethodChannel(QStringView name) : name_(name.toString()) {}
  ~MethodChannel();
  MethodChannel(const MethodChannel &) = delete;
  MethodChannel &operator=(const MethodChannel &) = delete;

  const QString &name() const { return name_; }

  QCoro::Task<ChannelResult> invoke(QStringView method, const HostValue &args = {}) const {
    return HostConnection::instance().invoke(name_, method, args);
  }

  // Serves calls from the host on this channel until replaced or this channel
  // object is destroyed. Method names without an answer should give
  // ChannelResult::notImplemented().
  void setHandler(ChannelHandler handler);

 private:
  QString name_;
  bool hasHandler_ = false;
};

}  // namespace quillon
