// The in-process fake host for app tests: it serves the C table the real host
// serves, answers each channel and method as the test scripts it, and records
// every call with its arguments and the virtual time it came in.
//
//   FakeHost host;   // attaches itself; the app's channels now reach it
//   host.on(kVpnChannel, vpn::status, FakeAnswer::value(u"connected"));
//   host.once(kVpnChannel, vpn::start, FakeAnswer::error(u"helper_busy"_s, u"..."_s).after(2s));
//   host.on(kVpnChannel, vpn::stop, FakeAnswer::hold());   // until host.release(...)
//   host.on(kVpnChannel, vpn::switchNode, FakeAnswer::compute([](const FakeCall &c) {
//     return FakeAnswer::value(c.arg(vpn::arg::tag).toString().isEmpty() ? u"fail" : u"ok");
//   }));
//
// Unscripted methods answer "not implemented". In strict mode (the default) a
// call of a method or argument key missing from core/host_methods.h fails the
// test, so a misspelt name in a wrapper is caught.
#pragma once

#include "core/clock.h"
#include "core/host_value.h"
#include "core/method_channel.h"
#include "host_endpoint.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillon::testkit {

struct FakeCall {
  int index = 0;  // order of arrival, from 0
  QString channel;
  QString method;
  HostValue args;
  qint64 atMs = 0;          // monotonic time of arrival
  qint64 answeredAtMs = -1;  // -1 while held or delayed
  bool held = false;         // waiting for release()

  HostValue arg(QStringView key) const { return args.value(key); }
  bool answered() const { return answeredAtMs >= 0; }
};

class FakeAnswer {
 public:
  enum class Kind { Value, Error, NotImplemented, Hold, Compute };

  static FakeAnswer value(HostValue value = {});
  static FakeAnswer error(QString code, QString message = {});
  static FakeAnswer notImplemented();
  // Keeps the call open until the test releases it.
  static FakeAnswer hold();
  // Decides per call (a tunnel model, counters, ...); may return any answer.
  static FakeAnswer compute(std::function<FakeAnswer(const FakeCall &)> fn);

  // Answers `delay` of virtual time after the call.
  FakeAnswer after(Millis delay) const;

  Kind kind() const { return kind_; }
  Millis delay() const { return delay_; }

 private:
  friend class FakeHost;
  Kind kind_ = Kind::NotImplemented;
  HostValue value_;
  QString code_;
  QString message_;
  Millis delay_{0};
  std::function<FakeAnswer(const FakeCall &)> fn_;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  // The live fake host, if any (for failure messages of the test kit).
  static FakeHost *active();

  // The answer for every call of a method from now on.
  void on(QStringView channel, QStringView method, FakeAnswer answer);
  // One answer for the next call of a method; queued ones come before on().
  void once(QStringView channel, QStringView method, FakeAnswer answer);
  // The answer of methods with no script; "not implemented" at first.
  void setDefault(FakeAnswer answer);
  void setStrict(bool strict) { strict_ = strict; }

  QList<FakeCall> calls() const { return calls_; }
  QList<FakeCall> calls(QStringView channel, QStringView method) const;
  int callCount(QStringView channel, QStringView method) const;
  std::optional<FakeCall> lastCall(QStringView channel, QStringView method) const;
  void clearCalls();

  // Calls held open or waiting out a delay.
  QList<FakeCall> pending() const;
  // Answers a held call (the answer may itself be delayed); false when the
  // call is not held.
  bool release(int callIndex, FakeAnswer answer);
  // Answers every held call of a method, oldest first; answers how many.
  int releaseAll(QStringView channel, QStringView method, FakeAnswer answer);
  // One line per pending call, for failure messages.
  QString describePending() const;

  // Calls the app on one of its channels, as the host does with `toggle`.
  QCoro::Task<ChannelResult> callApp(QStringView channel, QStringView method, const HostValue &args = {});

  HostEndpoint &endpoint() { return endpoint_; }

 private:
  void serve(const HostCall &call, HostReply reply);
  FakeAnswer pick(const QString &channel, const QString &method);
  void apply(int index, FakeAnswer answer, HostReply reply);
  void send(int index, const FakeAnswer &answer, const HostReply &reply);
  void checkContract(const HostCall &call) const;

  HostEndpoint endpoint_;
  QHash<QString, FakeAnswer> sticky_;
  QHash<QString, QList<FakeAnswer>> queued_;
  FakeAnswer default_;
  bool strict_ = true;
  QList<FakeCall> calls_;
  int callBase_ = 0;  // index of calls_[0]; clearCalls() moves it
  QHash<int, HostReply> held_;
  QObject timers_;  // owns the delayed answers' timers
};

}  // namespace quillon::testkit
