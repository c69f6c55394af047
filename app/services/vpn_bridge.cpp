/*
 * Turns typed calls into named requests over one method channel to the host and decodes the
 * loosely typed answers into records, optionals and plain values. A request goes through a small
 * wrapper that folds a failed call into none or false, and JSON answers are then checked key by
 * key, so a malformed answer ends as a fallback value; start is the exception and throws. Start
 * and stop also number themselves in one shared state, which tells whether the latest request was
 * a recent stop. That state also keeps what the last lastError call learned, so lastError has to
 * finish before its two getters say anything current.
 */
#include "services/vpn_bridge.h"

#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/async.h"
#include "core/method_channel.h"
#include "core/worker.h"
#include "native_text.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <limits>

namespace quillon {

namespace {

// How long waitUntilDown polls for "disconnected".
constexpr Millis kDownWait{8000};

// The view does not own its characters, so the text behind method must outlive the await; callers
// pass the constants from host.
QCoro::Task<ChannelResult> call(QStringView method, HostValue args = {}) {
  MethodChannel vpn(host::kVpnChannel);
  co_return co_await vpn.invoke(method, args);
}

// The host's text answer; none for null; throws for another type.
struct TypeMismatch : std::exception {};
std::optional<QString> textOf(const HostValue &value) {
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) throw TypeMismatch{};
  return value.toString();
}

// Start and stop draw their numbers from the one opSeq counter, so comparing startSeq with stopSeq
// tells which was asked for later. A start then a stop gives 1 and 2; a further start takes 3 and
// is the newer again.
struct BridgeState {
  int opSeq = 0;
  int stopSeq = 0;
  int startSeq = 0;
  std::optional<qint64> lastStopAtMs;  // monotonic
  bool lastErrorRevoked = false;
  QString lastErrorCode;
};

// Built on first use. resetForTesting assigns into this same object, so a reference held across an
// await stays valid.
BridgeState &state() {
  static BridgeState s;
  return s;
}

using nlohmann::json;

// The false turns off the parser's exceptions, and bad text comes back as a discarded value
// instead. The text "null" parses well and gives a JSON null, so callers still have to check for
// an object.
std::optional<json> parseJson(const QString &text) {
  json j = json::parse(text.toStdString(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A string comes out without its quotes, anything else as JSON text: "x" gives x, 137 gives 137,
// null gives the word null.
QString jsonText(const json &v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

// The host's text, "" when it answered nothing; none when the call failed.
QCoro::Task<std::optional<QString>> textCall(QStringView method, HostValue args = {}) {
  try {
    const ChannelResult r = co_await call(method, std::move(args));
    if (!r.isValue()) co_return std::nullopt;
    co_return textOf(r.value()).value_or(QString());
  } catch (const TypeMismatch &) {
    co_return std::nullopt;
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

// The host's text; none when the call fails or it answered nothing.
QCoro::Task<std::optional<QString>> textOrNone(QStringView method, HostValue args = {}) {
  try {
    const ChannelResult r = co_await call(method, std::move(args));
    if (!r.isValue()) co_return std::nullopt;
    co_return textOf(r.value());
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

// Whether the host took the call; the answer itself is ignored.
QCoro::Task<bool> fireCall(QStringView method, HostValue args = {}) {
  try {
    const ChannelResult r = co_await call(method, std::move(args));
    // A null answer still counts as taken, because the check is on the kind of result and not on
    // its content.
    co_return r.isValue();
  } catch (const std::exception &) {
    co_return false;
  }
}

}  // namespace

// ---- Records

NativeExit NativeExit::parse(const QString &text) {
  if (text.isEmpty()) return {};
  const std::optional<json> j = parseJson(text);
  // Without a "crashed" key the record stays unknown, even when the object holds other keys.
  if (!j || !j->is_object() || !j->contains("crashed")) return {};
  NativeExit e;
  e.known = true;
  const json &crashed = (*j)["crashed"];
  // Just a JSON true counts as a crash. A 1 or the string "true" leaves crashed false while known
  // is already true.
  e.crashed = crashed.is_boolean() && crashed.get<bool>();
  // The host may send the code as a number or a string; both end as the same text, 137 or "137" as
  // 137.
  if (j->contains("code") && !(*j)["code"].is_null()) e.code = jsonText((*j)["code"]);
  if (j->contains("detail") && !(*j)["detail"].is_null()) e.detail = jsonText((*j)["detail"]);
  // Left unset unless a boolean came, which keeps "not said" apart from false; toString shows it
  // as a question mark.
  if (j->contains("mine") && (*j)["mine"].is_boolean()) e.mine = (*j)["mine"].get<bool>();
  return e;
}

QString NativeExit::toString() const {
  if (!known) return QStringLiteral("unknown");
  const QString m = mine ? (*mine ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("?");
  // The three texts go in with one arg call, so a percent sign and digit inside code is not taken
  // for a placeholder.
  return QStringLiteral("crashed=%1 code=%2 mine=%3").arg(crashed ? u"true" : u"false", code, m);
}

RetestReply RetestReply::parse(const QString &text) {
  const std::optional<json> j = parseJson(text);
  if (!j || !j->is_object()) return {-1, QStringLiteral("BRIDGE_ERROR")};
  RetestReply r;
  // A missing key gives a JSON null, which matches neither number branch and leaves delay at its
  // default. The choice yields a temporary that the reference keeps alive to the end of the
  // function.
  const json &d = j->contains("delay") ? (*j)["delay"] : json();
  if (d.is_number_integer()) {
    const auto v = d.get<long long>();
    // Clamped while still wide, so the cast cannot wrap: -5 becomes -1, and 3000000000 becomes
    // 2147483647.
    r.delay = static_cast<int>(std::clamp<long long>(v, -1, std::numeric_limits<int>::max()));
  } else if (d.is_number_float()) {
    const double v = d.get<double>();
    // Fractions are cut toward zero, 87.9 to 87. The finite check and the clamp come before the
    // cast because converting a double outside the int range is undefined.
    r.delay = std::isfinite(v)
                  ? static_cast<int>(std::clamp<double>(std::trunc(v), -1, std::numeric_limits<int>::max()))
                  : -1;
  }
  if (j->contains("reason") && !(*j)["reason"].is_null()) r.reason = jsonText((*j)["reason"]);
  // Keeps delay and reason exclusive: a delay of 0 or more has no reason, a negative one has some
  // reason. A delay of 87 with a reason drops the reason; -1 without one becomes FAILED.
  if (r.delay >= 0) {
    r.reason.clear();
  } else if (r.reason.isEmpty()) {
    r.reason = QStringLiteral("FAILED");
  }
  return r;
}

// Tells replies that say nothing about the node from real failures. FAILED, the reason parse fills
// in when none came, is not listed and so counts as a result, while the BRIDGE_ERROR and
// UNSUPPORTED that urlTestOne makes itself are. The match is exact, case included.
bool RetestReply::noResult() const {
  static const QStringList kNone = {
      QStringLiteral("CANCELLED"),   QStringLiteral("NOT_FOUND"),   QStringLiteral("NOT_RUNNING"),
      QStringLiteral("NO_SERVICE"),  QStringLiteral("UNSUPPORTED"), QStringLiteral("BRIDGE_ERROR"),
      QStringLiteral("NET_CHANGED"), QStringLiteral("SKIPPED"),     QStringLiteral("PANIC")};
  return kNone.contains(reason);
}

// what_ is built from the members because the parameters have been moved from by then. Members are
// initialised in declaration order, so code_ and message_ must stay declared before what_.
VpnStartError::VpnStartError(QString code, QString message)
    : code_(std::move(code)), message_(std::move(message)), what_(QString(code_ + u' ' + message_).toStdString()) {}

// ---- Counters

int VpnBridge::opSeq() { return state().opSeq; }

// True while a stop is the latest request and under 15 seconds old. With start 1 and stop 2 at
// 1000 ms it holds up to 15999 ms, and ends at once when a new start takes number 3.
bool VpnBridge::stopRequestedRecently() {
  const BridgeState &s = state();
  // Before the first call both numbers are 0, so the equal case has to mean "no stop".
  if (s.startSeq >= s.stopSeq || !s.lastStopAtMs) return false;
  return Clock::current().monotonicMs() - *s.lastStopAtMs < 15000;
}

bool VpnBridge::lastErrorRevoked() { return state().lastErrorRevoked; }
QString VpnBridge::lastErrorCode() { return state().lastErrorCode; }
void VpnBridge::resetForTesting() { state() = BridgeState{}; }

// ---- Tunnel life cycle

QCoro::Task<> VpnBridge::start(QString config, bool autoStart) {
  BridgeState &s = state();
  // Numbered before the await, so a stop asked for while the host is still starting gets the
  // higher number. A start that fails keeps its number.
  s.startSeq = ++s.opSeq;
  HostValue::Map args;
  args.insert(host::vpn::arg::config.toString(), config);
  // Without autoStart both keys are left out rather than sent as false.
  if (autoStart) {
    args.insert(host::vpn::arg::autoReconnect.toString(), true);
    args.insert(host::vpn::arg::noInstall.toString(), true);
  }
  // Nothing is caught here, so an exception from the channel itself reaches the caller beside
  // VpnStartError.
  const ChannelResult r = co_await call(host::vpn::start, HostValue(std::move(args)));
  if (r.isValue()) co_return;
  if (r.isNotImplemented()) throw VpnStartError(QStringLiteral("not_implemented"), r.describe());
  throw VpnStartError(r.errorCode(), r.errorMessage());
}

QCoro::Task<bool> VpnBridge::stop() {
  BridgeState &s = state();
  // Number and time are set before the host is asked, so stopRequestedRecently already holds
  // during the call, and also after a stop the host refused.
  s.stopSeq = ++s.opSeq;
  s.lastStopAtMs = Clock::current().monotonicMs();
  try {
    const ChannelResult r = co_await call(host::vpn::stop);
    if (!r.isValue()) co_return false;
    // A null answer counts as success, while a value of another type than bool counts as failure.
    if (r.value().isNull()) co_return true;
    if (!r.value().isBool()) co_return false;
    co_return r.value().toBool();
  } catch (const std::exception &) {
    co_return false;
  }
}

// The host's text is passed on unread. Failures found on this side come back as text too,
// beginning with "err", so the caller has one string to check.
QCoro::Task<QString> VpnBridge::switchNode(QString tag) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::tag, tag}});
    const ChannelResult r = co_await call(host::vpn::switchNode, args);
    if (!r.isValue()) co_return QStringLiteral("err:") + r.describe();
    if (r.value().isNull()) co_return QStringLiteral("err");
    if (!r.value().isString()) co_return QStringLiteral("err:answer is not a text");
    co_return r.value().toString();
  } catch (const std::exception &e) {
    co_return QStringLiteral("err:") + QString::fromUtf8(e.what());
  }
}

QCoro::Task<std::optional<QString>> VpnBridge::setMode(QString mode) {
  const HostValue args = HostValue::map({{host::vpn::arg::mode, mode}});
  co_return co_await textOrNone(host::vpn::setMode, args);
}

QCoro::Task<NativeExit> VpnBridge::lastExit() {
  const std::optional<QString> text = co_await textCall(host::vpn::lastExit);
  co_return NativeExit::parse(text.value_or(QString()));
}

// Besides returning the readable text, this refreshes what lastErrorRevoked and lastErrorCode
// report.
QCoro::Task<QString> VpnBridge::lastError() {
  const std::optional<QString> text = co_await textCall(host::vpn::lastError);
  BridgeState &s = state();
  // A failed call clears the stored values, so an earlier error is not reported as the current
  // one.
  if (!text) {
    s.lastErrorRevoked = false;
    s.lastErrorCode.clear();
    co_return QString();
  }
  s.lastErrorRevoked = text->startsWith(u"revoked|");
  s.lastErrorCode = NativeText::splitCode(*text).first;
  co_return NativeText::androidError(*text);
}

// Reads the same host answer as lastExit but another key, so it works without "crashed" being
// there. Doubt of whatever kind gives false.
QCoro::Task<bool> VpnBridge::runningTunnelIsMine() {
  const std::optional<QString> text = co_await textCall(host::vpn::lastExit);
  if (!text) co_return false;
  const std::optional<json> j = parseJson(*text);
  if (!j || !j->is_object() || !j->contains("tunnelMine")) co_return false;
  const json &v = (*j)["tunnelMine"];
  co_return v.is_boolean() && v.get<bool>();
}

// "1200,300" gives up 1200 and down 300. A part that is not a number becomes 0 without spoiling
// the other, but a count other than two parts gives the default record.
TrafficRates VpnBridge::_parseStats(const QString &text) {
  const QStringList parts = text.split(u',');
  if (parts.size() != 2) return {};
  bool ok = false;
  TrafficRates r;
  r.up = parts[0].toLongLong(&ok);
  if (!ok) r.up = 0;
  r.down = parts[1].toLongLong(&ok);
  if (!ok) r.down = 0;
  return r;
}

QCoro::Task<TrafficRates> VpnBridge::stats() {
  const std::optional<QString> text = co_await textCall(host::vpn::stats);
  if (!text) co_return TrafficRates{};
  co_return _parseStats(text->isEmpty() ? QStringLiteral("0,0") : *text);
}

QCoro::Task<> VpnBridge::stopMonitors() { co_await fireCall(host::vpn::stopMonitors); }

// Sends no stop itself, so the caller asks for that first. Each round asks the status and then
// pauses 200 ms, at most about 40 rounds in 8000 ms; a failed status call just leads to the next
// round. The deadline is checked between rounds, so a slow answer can carry the wait past it.
QCoro::Task<bool> VpnBridge::waitUntilDown() {
  Clock &clock = Clock::current();
  const qint64 deadline = clock.monotonicMs() + kDownWait.count();
  while (Clock::current().monotonicMs() < deadline) {
    const std::optional<QString> s = co_await status();
    if (s && *s == host::vpn::state::disconnected) co_return true;
    co_await sleepFor(Millis(200));
  }
  co_return false;
}

// ---- Latency tests

QHash<QString, int> VpnBridge::_parseIntMap(const QString &text) {
  QHash<QString, int> out;
  const std::optional<json> j = parseJson(text.isEmpty() ? QStringLiteral("{}") : text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    int v = 0;
    if (it->is_number_integer()) {
      const long long n = it->get<long long>();
      v = static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    } else {
      bool ok = false;
      // Takes numbers sent as strings. "87" gives 87, while 12.5, null and true do not read as an
      // int and give 0; the key is kept in each case.
      const int n = jsonText(*it).toInt(&ok);
      v = ok ? n : 0;
    }
    out.insert(key, v);
  }
  return out;
}

QCoro::Task<QHash<QString, int>> VpnBridge::_parseIntMapOffLoop(QString text) {
  // About 8,000 results; fewer are read between two frames.
  constexpr qsizetype kOnLoopChars = 256 * 1024;
  // Measured before text is moved into the lambda, since the size of a moved-from string says
  // nothing. The limit is 262144 characters, about 32 for each of 8,000 results.
  const bool here = text.size() <= kOnLoopChars;
  return offLoopUnless(here, [text = std::move(text)] { return _parseIntMap(text); });
}

QCoro::Task<QHash<QString, int>> VpnBridge::delays() {
  const std::optional<QString> text = co_await textCall(host::vpn::delays);
  co_return co_await _parseIntMapOffLoop(text.value_or(QString()));
}

QCoro::Task<> VpnBridge::urlTestConnected() { co_await fireCall(host::vpn::urltest); }

// None means the host gave no clear answer, which the caller must not read as "not running".
QCoro::Task<std::optional<bool>> VpnBridge::helperUrlTesting() {
  const std::optional<QString> text = co_await textCall(host::vpn::urltestRunning);
  if (text == u"1") co_return true;
  if (text == u"0") co_return false;
  co_return std::nullopt;
}

QCoro::Task<> VpnBridge::urlTestStart(QString config) {
  const HostValue args = HostValue::map({{host::vpn::arg::config, config}});
  co_await fireCall(host::vpn::urltestConfigStart, args);
}

QCoro::Task<QHash<QString, int>> VpnBridge::urlTestResults() {
  const std::optional<QString> text = co_await textCall(host::vpn::urltestConfigResults);
  co_return co_await _parseIntMapOffLoop(text.value_or(QString()));
}

// Values that are not strings are kept as JSON text, so a null reason arrives as the word null and
// its key stays.
QCoro::Task<QHash<QString, QString>> VpnBridge::urlTestReasons() {
  const std::optional<QString> text = co_await textCall(host::vpn::urltestConfigReasons);
  QHash<QString, QString> out;
  if (!text) co_return out;
  const std::optional<json> j = parseJson(text->isEmpty() ? QStringLiteral("{}") : *text);
  if (!j || !j->is_object()) co_return out;
  for (auto it = j->begin(); it != j->end(); ++it) out.insert(QString::fromStdString(it.key()), jsonText(*it));
  co_return out;
}

// A failed call or an answer that is not a bool counts as done, so a caller that polls for true
// does not wait forever on a host that cannot answer.
QCoro::Task<bool> VpnBridge::urlTestDone() {
  try {
    const ChannelResult r = co_await call(host::vpn::urltestConfigDone);
    if (!r.isValue() || !r.value().isBool()) co_return true;
    co_return r.value().toBool();
  } catch (const std::exception &) {
    co_return true;
  }
}

QCoro::Task<QString> VpnBridge::urlTestSetup() {
  const std::optional<QString> text = co_await textCall(host::vpn::urltestSetup);
  co_return text.value_or(QString());
}

QCoro::Task<bool> VpnBridge::isOnCellular() {
  try {
    const ChannelResult r = co_await call(host::vpn::isOnCellular);
    co_return r.isValue() && r.value().isBool() && r.value().toBool();
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<> VpnBridge::setUrlTestOnCellular(bool on) {
  const HostValue args = HostValue::map({{host::vpn::arg::on, on}});
  co_await fireCall(host::vpn::setUrlTestOnCellular, args);
}

// A null or empty answer goes through parse as "" and ends as BRIDGE_ERROR, so the caller gets a
// reply in every case handled here and no exception.
QCoro::Task<RetestReply> VpnBridge::urlTestOne(QString tag) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::tag, tag}});
    const ChannelResult r = co_await call(host::vpn::urltestOne, args);
    // Tested before the general check, which would otherwise turn a host without this method into
    // BRIDGE_ERROR.
    if (r.isNotImplemented()) co_return RetestReply{-1, QStringLiteral("UNSUPPORTED")};
    if (!r.isValue()) co_return RetestReply{-1, QStringLiteral("BRIDGE_ERROR")};
    const std::optional<QString> text = textOf(r.value());
    co_return RetestReply::parse(text.value_or(QString()));
  } catch (const TypeMismatch &) {
    co_return RetestReply{-1, QStringLiteral("BRIDGE_ERROR")};
  } catch (const std::exception &) {
    co_return RetestReply{-1, QStringLiteral("BRIDGE_ERROR")};
  }
}

QCoro::Task<> VpnBridge::urlTestOneCancel() { co_await fireCall(host::vpn::urltestOneCancel); }

// ---- Rule files and clock

QCoro::Task<QString> VpnBridge::rulesetDir() {
  const std::optional<QString> text = co_await textCall(host::vpn::rulesetDir);
  co_return text.value_or(QString());
}

QCoro::Task<> VpnBridge::writeRuleSet(QString name, QByteArray bytes) {
  const HostValue args = HostValue::map({{host::vpn::arg::name, name}, {host::vpn::arg::bytes, bytes}});
  co_await fireCall(host::vpn::writeRuleSet, args);
}

QCoro::Task<bool> VpnBridge::setClockOffsetMs(qint64 ms) {
  const HostValue args = HostValue::map({{host::vpn::arg::ms, ms}});
  co_return co_await fireCall(host::vpn::setClockOffsetMs, args);
}

// All or nothing: a code or name of the wrong type discards both. A missing one merely keeps its
// default, and a fractional code is cut, 42.9 to 42.
QCoro::Task<AppVersion> VpnBridge::appVersion() {
  try {
    const ChannelResult r = co_await call(host::vpn::appVersion);
    if (!r.isValue() || !r.value().isMap()) co_return AppVersion{};
    const HostValue &map = r.value();
    AppVersion version;
    const HostValue code = map.value(host::vpn::key::code);
    if (code.isInt()) {
      version.code = code.toInt();
    } else if (code.isDouble()) {
      const double d = code.toDouble();
      if (!std::isfinite(d)) co_return AppVersion{};
      version.code = static_cast<qint64>(std::trunc(d));
    } else if (!code.isNull()) {
      co_return AppVersion{};
    }
    const HostValue name = map.value(host::vpn::key::name);
    if (name.isString()) {
      version.name = name.toString();
    } else if (!name.isNull()) {
      co_return AppVersion{};
    }
    co_return version;
  } catch (const std::exception &) {
    co_return AppVersion{};
  }
}

// The result is text to show, so failures are written into it behind a prefix. Null gives the
// marker for empty, while an empty string stays empty.
QCoro::Task<QString> VpnBridge::kernelLog() {
  try {
    const ChannelResult r = co_await call(host::vpn::neLog);
    if (r.isError()) co_return QStringLiteral("读取失败:") + r.describe();
    if (r.isNotImplemented()) co_return QStringLiteral("读取失败:") + r.describe();
    const std::optional<QString> text = textOf(r.value());
    if (!text) co_return QStringLiteral("(空)");
    co_return *text;
  } catch (const TypeMismatch &) {
    co_return QStringLiteral("读取失败:") + QStringLiteral("answer is not a text");
  } catch (const std::exception &e) {
    co_return QStringLiteral("读取失败:") + QString::fromUtf8(e.what());
  }
}

QCoro::Task<QString> VpnBridge::crashLog() {
  try {
    const ChannelResult r = co_await call(host::vpn::readCrashLog);
    if (!r.isValue()) co_return QString();
    co_return textOf(r.value()).value_or(QString());
  } catch (const TypeMismatch &) {
    co_return QString();
  } catch (const std::exception &) {
    co_return QString();
  }
}

// None covers both a failed call and a null answer; waitUntilDown takes it as "not known yet" and
// goes on polling.
QCoro::Task<std::optional<QString>> VpnBridge::status() {
  try {
    const ChannelResult r = co_await call(host::vpn::status);
    if (!r.isValue()) co_return std::nullopt;
    co_return textOf(r.value());
  } catch (const TypeMismatch &) {
    co_return std::nullopt;
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

// True says that the host took the call; its answer is not looked at.
QCoro::Task<bool> VpnBridge::setUrlTestMode(QString mode) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::mode, mode}});
    const ChannelResult r = co_await call(host::vpn::setUrlTestMode, args);
    co_return r.isValue();
  } catch (const std::exception &) {
    co_return false;
  }
}

QCoro::Task<bool> VpnBridge::setUrlTestTargets(QString targets) {
  try {
    const HostValue args = HostValue::map({{host::vpn::arg::targets, targets}});
    const ChannelResult r = co_await call(host::vpn::setUrlTestTargets, args);
    co_return r.isValue();
  } catch (const std::exception &) {
    co_return false;
  }
}

}  // namespace quillon
