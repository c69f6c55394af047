// The app's side of the C table for host tests: calls a HostEndpoint as the
// app library would and answers the host's calls (toggle) as the app would.
#pragma once

#include "core/host_api.h"
#include "core/host_value.h"
#include "host_endpoint.h"

#include <QString>
#include <QStringView>

#include <memory>
#include <ostream>

namespace quillon::hosttest {

struct Answer {
  int kind = -1;  // QUILLON_REPLY_*, -1 while unanswered
  HostValue value;
  QString code;
  QString message;

  bool isValue() const { return kind == QUILLON_REPLY_VALUE; }
  bool isError() const { return kind == QUILLON_REPLY_ERROR; }
};

std::ostream &operator<<(std::ostream &os, const Answer &a);

struct AppCall {
  QString channel;
  QString method;
};

class AppSide {
 public:
  explicit AppSide(HostEndpoint &endpoint);
  ~AppSide();

  // Calls the host and waits (on the event loop) for its answer.
  Answer call(QStringView channel, QStringView method, const HostValue &args, int timeoutMs = 20000);
  // Calls the host without waiting; the answer is filled in when it comes.
  std::shared_ptr<Answer> send(QStringView channel, QStringView method, const HostValue &args);

  // Calls the host made to the app, in order.
  const QList<AppCall> &calls() const { return calls_; }

 private:
  static void onCall(void *context, const char *channel, const char *method, const unsigned char *args, size_t argsSize,
                     QuillonReplyFn reply, void *replyContext);

  HostEndpoint &endpoint_;
  QList<AppCall> calls_;
};

}  // namespace quillon::hosttest
