/*
 * Answers the app's host calls inside the test process. The endpoint's fallback hands a call to
 * serve, which checks it against the contract, records it and picks a scripted answer; apply then
 * replies at once, after a virtual delay, or leaves the call open for release. A call's index
 * identifies it in calls_, held_ and the delayed timers, and callBase_ turns that index into a
 * position in calls_.
 */
#include "fake_host.h"

#include "core/async.h"
#include "core/host_methods.h"

#include <gtest/gtest.h>

namespace quillon::testkit {

namespace {

FakeHost *g_active = nullptr;

// The line break keeps the names apart: without it channel ab with method c and channel a with
// method bc would share a key.
QString key(QStringView channel, QStringView method) { return channel.toString() + u'\n' + method.toString(); }

}  // namespace

// ---- FakeAnswer

FakeAnswer FakeAnswer::value(HostValue value) {
  FakeAnswer a;
  a.kind_ = Kind::Value;
  a.value_ = std::move(value);
  return a;
}

FakeAnswer FakeAnswer::error(QString code, QString message) {
  FakeAnswer a;
  a.kind_ = Kind::Error;
  a.code_ = std::move(code);
  a.message_ = std::move(message);
  return a;
}

FakeAnswer FakeAnswer::notImplemented() { return FakeAnswer(); }

FakeAnswer FakeAnswer::hold() {
  FakeAnswer a;
  a.kind_ = Kind::Hold;
  return a;
}

FakeAnswer FakeAnswer::compute(std::function<FakeAnswer(const FakeCall &)> fn) {
  FakeAnswer a;
  a.kind_ = Kind::Compute;
  a.fn_ = std::move(fn);
  return a;
}

FakeAnswer FakeAnswer::after(Millis delay) const {
  // Works on a copy, so one answer can be reused with several delays. A second after replaces the
  // first delay instead of adding to it.
  FakeAnswer a = *this;
  a.delay_ = delay;
  return a;
}

// ---- FakeHost

FakeHost::FakeHost() {
  endpoint_.setFallback([this](const HostCall &call, HostReply reply) { serve(call, std::move(reply)); });
  if (!HostConnection::instance().attach(*endpoint_.table())) ADD_FAILURE() << "the fake host could not attach";
  g_active = this;
}

FakeHost::~FakeHost() {
  // A host made later may have taken over g_active, and then it keeps it.
  if (g_active == this) g_active = nullptr;
  // The app's waiting calls end with host_gone; the held replies that go with
  // this host then find no one waiting.
  HostConnection::instance().detach();
  held_.clear();
}

FakeHost *FakeHost::active() { return g_active; }

void FakeHost::on(QStringView channel, QStringView method, FakeAnswer answer) {
  // QHash::emplace replaces the value of a key it already has, so the last script for a method
  // wins.
  sticky_.emplace(key(channel, method), std::move(answer));
}

void FakeHost::once(QStringView channel, QStringView method, FakeAnswer answer) {
  queued_[key(channel, method)].append(std::move(answer));
}

void FakeHost::setDefault(FakeAnswer answer) { default_ = std::move(answer); }

QList<FakeCall> FakeHost::calls(QStringView channel, QStringView method) const {
  QList<FakeCall> out;
  for (const FakeCall &c : calls_)
    if (c.channel == channel && c.method == method) out.append(c);
  return out;
}

int FakeHost::callCount(QStringView channel, QStringView method) const {
  return static_cast<int>(calls(channel, method).size());
}

std::optional<FakeCall> FakeHost::lastCall(QStringView channel, QStringView method) const {
  for (auto it = calls_.crbegin(); it != calls_.crend(); ++it)
    if (it->channel == channel && it->method == method) return *it;
  return std::nullopt;
}

void FakeHost::clearCalls() {
  // Indexes go on counting over a clear: after 3 calls callBase_ is 3 and the next call gets 3 +
  // 0. A call still open keeps its old index, which now gives a negative position; the at >= 0
  // checks skip its record, and it can still be answered.
  callBase_ += static_cast<int>(calls_.size());
  calls_.clear();
}

QList<FakeCall> FakeHost::pending() const {
  QList<FakeCall> out;
  for (const FakeCall &c : calls_)
    if (!c.answered()) out.append(c);
  return out;
}

QString FakeHost::describePending() const {
  QString out;
  for (const FakeCall &c : pending()) {
    out += QStringLiteral("  #%1 %2 %3 %4 (since %5 ms, %6)\n")
               .arg(c.index)
               .arg(c.channel, c.method, c.args.toDebugString())
               .arg(c.atMs)
               .arg(c.held ? QStringLiteral("held") : QStringLiteral("delayed"));
  }
  return out;
}

// The failures are not fatal, so serve still records and answers the call. Keys the contract lacks
// are reported; arguments the app left out are not.
void FakeHost::checkContract(const HostCall &call) const {
  if (!strict_) return;
  const host::MethodSpec *spec = host::findMethod(call.channel, call.method);
  if (spec == nullptr) {
    ADD_FAILURE() << "the app called " << call.channel.toStdString() << " " << call.method.toStdString()
                  << ", which the host contract does not have";
    return;
  }
  if (spec->hostToApp) {
    ADD_FAILURE() << "the app called " << call.method.toStdString() << ", which only the host calls";
    return;
  }
  if (spec->anyArgs || call.args.isNull()) return;
  if (!call.args.isMap()) {
    ADD_FAILURE() << call.method.toStdString() << " got arguments that are not a map";
    return;
  }
  const HostValue::Map args = call.args.toMap();
  for (auto it = args.cbegin(); it != args.cend(); ++it) {
    bool known = false;
    for (QStringView k : spec->args) known = known || k == it.key();
    if (!known)
      ADD_FAILURE() << call.method.toStdString() << " got the argument key " << it.key().toStdString()
                    << ", which the host contract does not have";
  }
}

FakeAnswer FakeHost::pick(const QString &channel, const QString &method) {
  const QString k = key(channel, method);
  auto q = queued_.find(k);
  // With once(A), once(B) and on(C), four calls get A, B, C and C.
  if (q != queued_.end() && !q->isEmpty()) {
    FakeAnswer a = q->takeFirst();
    if (q->isEmpty()) queued_.erase(q);
    return a;
  }
  auto s = sticky_.constFind(k);
  if (s != sticky_.cend()) return *s;
  return default_;
}

void FakeHost::serve(const HostCall &call, HostReply reply) {
  checkContract(call);
  FakeCall c;
  c.index = callBase_ + static_cast<int>(calls_.size());
  c.channel = call.channel;
  c.method = call.method;
  c.args = call.args;
  c.atMs = Clock::current().monotonicMs();
  // Recorded before the answer is worked out, since a computed answer reads its call back from
  // calls_.
  calls_.append(c);
  apply(c.index, pick(call.channel, call.method), std::move(reply));
}

void FakeHost::apply(int index, FakeAnswer answer, HostReply reply) {
  // fn_ may return another computed answer, so this repeats until a different kind comes out.
  // Depths 0 to 16 allow 17 tries, then the call ends with an error instead of looping forever.
  for (int depth = 0; answer.kind_ == FakeAnswer::Kind::Compute; ++depth) {
    if (depth > 16 || !answer.fn_) {
      ADD_FAILURE() << "a computed fake answer never settled on an answer";
      answer = FakeAnswer::error(QStringLiteral("fake_host"), QStringLiteral("no answer"));
      break;
    }
    const int at = index - callBase_;
    const FakeCall call = (at >= 0 && at < calls_.size()) ? calls_[at] : FakeCall{};
    const Millis delay = answer.delay_;
    FakeAnswer next = answer.fn_(call);
    // The outer delay counts when the inner answer has none: compute(f).after(2s) waits 2 s if f
    // returns a plain value, but 5 s, not 7, if f returns one with after(5s).
    if (next.delay_ == Millis(0)) next.delay_ = delay;
    answer = std::move(next);
  }
  // Worked out afresh, because fn_ may have called clearCalls and moved callBase_.
  const int at = index - callBase_;
  // Tested before the delay, so a delay on a hold has no effect.
  if (answer.kind_ == FakeAnswer::Kind::Hold) {
    if (at >= 0 && at < calls_.size()) calls_[at].held = true;
    held_.emplace(index, std::move(reply));
    return;
  }
  if (answer.delay_ > Millis(0)) {
    const Millis delay = answer.delay_;
    answer.delay_ = Millis(0);
    Clock::current().callAfter(delay, &timers_, [this, index, answer, reply] { send(index, answer, reply); });
    return;
  }
  send(index, answer, reply);
}

void FakeHost::send(int index, const FakeAnswer &answer, const HostReply &reply) {
  const int at = index - callBase_;
  if (at >= 0 && at < calls_.size()) {
    // Stamped before the reply goes out, so whatever the reply sets off finds the call answered.
    calls_[at].held = false;
    calls_[at].answeredAtMs = Clock::current().monotonicMs();
  }
  switch (answer.kind_) {
    case FakeAnswer::Kind::Value: reply.value(answer.value_); break;
    case FakeAnswer::Kind::Error: reply.error(answer.code_, answer.message_); break;
    // apply has already dealt with Hold and Compute, which leaves NotImplemented.
    default: reply.notImplemented(); break;
  }
}

bool FakeHost::release(int callIndex, FakeAnswer answer) {
  auto it = held_.find(callIndex);
  if (it == held_.end()) return false;
  HostReply reply = it.value();
  // Erased before apply, since the new answer may be another hold: that stores the reply under the
  // same index, and a later erase would lose it.
  held_.erase(it);
  const int at = callIndex - callBase_;
  if (at >= 0 && at < calls_.size()) calls_[at].held = false;
  apply(callIndex, std::move(answer), std::move(reply));
  return true;
}

int FakeHost::releaseAll(QStringView channel, QStringView method, FakeAnswer answer) {
  // Collected first, because a reply can lead the app to call again and grow calls_ during the
  // loop. Calls that arrive that way are not released here.
  QList<int> indexes;
  for (const FakeCall &c : calls_)
    if (c.held && c.channel == channel && c.method == method) indexes.append(c.index);
  int released = 0;
  for (int index : indexes) released += release(index, answer) ? 1 : 0;
  return released;
}

QCoro::Task<ChannelResult> FakeHost::callApp(QStringView channel, QStringView method, const HostValue &args) {
  Promise<ChannelResult> promise;
  Future<ChannelResult> answer = promise.future();
  endpoint_.callApp(channel, method, args, [promise](const AppReply &reply) {
    switch (reply.kind) {
      case QUILLON_REPLY_VALUE: promise.setValue(ChannelResult::success(reply.value)); break;
      case QUILLON_REPLY_ERROR: promise.setValue(ChannelResult::failure(reply.errorCode, reply.errorMessage)); break;
      default: promise.setValue(ChannelResult::notImplemented()); break;
    }
  });
  co_return co_await answer;
}

}  // namespace quillon::testkit
