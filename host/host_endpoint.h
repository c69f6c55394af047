// The host's side of the C table (app/core/host_api.h): routes the app's calls
// to handlers per channel and method, and calls the app's own handler. Used by
// quillon-host and by the app tests' fake host. UI thread only.
#pragma once

#include "core/host_api.h"
#include "core/host_value.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

namespace quillon {

struct HostCall {
  QString channel;
  QString method;
  HostValue args;
};

// The answer to one call of the app. Copies share the call; the first answer
// counts and later ones are ignored. A call whose last copy goes away
// unanswered is answered with the error "unanswered", so the app never waits
// forever on a forgotten call.
class HostReply {
 public:
  HostReply(QuillonReplyFn fn, void *context);

  void value(const HostValue &value = {}) const;
  void error(const QString &code, const QString &message = {}) const;
  void notImplemented() const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the app answered to a call of the host.
struct AppReply {
  int kind = QUILLON_REPLY_NOT_IMPLEMENTED;  // QUILLON_REPLY_*
  HostValue value;
  QString errorCode;
  QString errorMessage;
};

class HostEndpoint {
 public:
  using Handler = std::function<void(const HostCall &call, HostReply reply)>;

  HostEndpoint();
  ~HostEndpoint();
  HostEndpoint(const HostEndpoint &) = delete;
  HostEndpoint &operator=(const HostEndpoint &) = delete;

  // The table to hand to quillon_app_start; valid while this endpoint lives.
  const QuillonHostTable *table() const { return &table_; }

  // Serves one method; replaces an earlier handler of the same method.
  void on(QStringView channel, QStringView method, Handler handler);
  // Serves calls no method handler took; by default they are not implemented.
  void setFallback(Handler handler);

  bool hasAppHandler() const { return appHandler_ != nullptr; }
  // Calls the app; `done` gets its answer (not implemented when the app has
  // no handler). `done` is not called once this endpoint is gone.
  void callApp(QStringView channel, QStringView method, const HostValue &args,
               std::function<void(const AppReply &)> done);

 private:
  static void onInvoke(void *hostContext, const char *channel, const char *method, const unsigned char *args,
                       size_t argsSize, QuillonReplyFn reply, void *replyContext);
  static void onSetAppHandler(void *hostContext, QuillonCallFn handler, void *appContext);
  static void onAppReply(void *replyContext, const QuillonReply *reply);

  QuillonHostTable table_{};
  QHash<QString, Handler> handlers_;  // "channel\nmethod"
  Handler fallback_;
  QuillonCallFn appHandler_ = nullptr;
  void *appContext_ = nullptr;
};

}  // namespace quillon
