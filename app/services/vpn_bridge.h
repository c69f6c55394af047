// Wrappers of the host's tunnel channel `bridge/vpn`. Every wrapper here turns
// any failure of the call (an error, a missing method, an answer of another
// type) into its fixed fallback, so callers need no error path.
//
//   const auto [code, name] = co_await VpnBridge::appVersion();
//   const QString log = co_await VpnBridge::kernelLog();
//
// Only `start` passes the host's failure on (as VpnStartError). The operation
// counters let the controller tell a stop it asked for from a drop.
#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace quillon {

struct AppVersion {
  qint64 code = 0;
  QString name;
  bool operator==(const AppVersion &) const = default;
};

// The host's record of the kernel's last exit.
struct NativeExit {
  bool known = false;
  bool crashed = false;
  QString code;
  QString detail;
  std::optional<bool> mine;  // absent when the host does not say

  static NativeExit parse(const QString &text);
  // "unknown", or "crashed=true code=core_crashed mine=?"
  QString toString() const;
  bool operator==(const NativeExit &) const = default;
};

// One single-node probe's answer.
struct RetestReply {
  int delay = -1;  // ms; -1 without a measurement
  QString reason;  // "" whenever delay >= 0

  static RetestReply parse(const QString &text);
  // Nothing was measured at all (as opposed to a measured failure).
  bool noResult() const;
  bool operator==(const RetestReply &) const = default;
};

struct TrafficRates {
  qint64 down = 0;
  qint64 up = 0;
  bool operator==(const TrafficRates &) const = default;
};

// A start the host refused, with its code and message unchanged.
class VpnStartError : public std::exception {
 public:
  VpnStartError(QString code, QString message);
  const QString &code() const { return code_; }
  const QString &message() const { return message_; }
  const char *what() const noexcept override { return what_.c_str(); }

 private:
  QString code_, message_;
  std::string what_;
};

class VpnBridge {
 public:
  VpnBridge() = delete;

  // ---- Operation counters (process-wide)
  // Raised before every start and stop is sent.
  static int opSeq();
  // A stop came after the last start, less than 15 s ago.
  static bool stopRequestedRecently();
  // From the last lastError answer.
  static bool lastErrorRevoked();
  static QString lastErrorCode();
  static void resetForTesting();

  // ---- Tunnel life cycle
  // Completes when the host accepted the start; throws VpnStartError.
  static QCoro::Task<> start(QString config, bool autoStart = false);
  static QCoro::Task<> startAuto(QString config) { return start(std::move(config), true); }
  // The host's answer (true for none); false when the call fails.
  static QCoro::Task<bool> stop();
  static QCoro::Task<QString> switchNode(QString tag);
  // "ok", "fail" or another text; none when the call fails.
  static QCoro::Task<std::optional<QString>> setMode(QString mode);
  static QCoro::Task<NativeExit> lastExit();
  // The user text of the host's last error; sets lastErrorRevoked/Code.
  static QCoro::Task<QString> lastError();
  static QCoro::Task<bool> runningTunnelIsMine();
  static QCoro::Task<TrafficRates> stats();
  static QCoro::Task<> stopMonitors();
  // True when the status became "disconnected" within 8 s.
  static QCoro::Task<bool> waitUntilDown();

  // ---- Latency tests
  static QCoro::Task<QHash<QString, int>> delays();
  static QCoro::Task<> urlTestConnected();
  static QCoro::Task<std::optional<bool>> helperUrlTesting();
  static QCoro::Task<> urlTestStart(QString config);
  static QCoro::Task<QHash<QString, int>> urlTestResults();
  // The decoded object, values as the host sent them (JSON text of each).
  static QCoro::Task<QHash<QString, QString>> urlTestReasons();
  static QCoro::Task<bool> urlTestDone();
  static QCoro::Task<QString> urlTestSetup();
  static QCoro::Task<bool> isOnCellular();
  static QCoro::Task<> setUrlTestOnCellular(bool on);
  static QCoro::Task<RetestReply> urlTestOne(QString tag);
  static QCoro::Task<> urlTestOneCancel();

  // ---- Rule files and clock
  static QCoro::Task<QString> rulesetDir();
  static QCoro::Task<> writeRuleSet(QString name, QByteArray bytes);
  static QCoro::Task<bool> setClockOffsetMs(qint64 ms);

  // A JSON object of tag -> integer; values that are no integer read 0.
  static QHash<QString, int> _parseIntMap(const QString &text);
  // The same, read on the background worker when the text is long (a round's
  // results for thousands of nodes take more than a frame to read).
  static QCoro::Task<QHash<QString, int>> _parseIntMapOffLoop(QString text);
  static TrafficRates _parseStats(const QString &text);

  // ---- Version, logs, status
  // (code, name) from the host's map; (0, "") on any failure and when `code`
  // is present but not a number. A fractional code is truncated.
  static QCoro::Task<AppVersion> appVersion();
  // The kernel log; "(空)" when the host answers nothing; "读取失败:" + the
  // failure's text when the call fails. Never fails.
  static QCoro::Task<QString> kernelLog();
  // The last crash log; "" when the host answers nothing or the call fails.
  static QCoro::Task<QString> crashLog();
  // The tunnel status text; none when the call fails.
  static QCoro::Task<std::optional<QString>> status();

  // ---- Latency-test settings (sent once at start-up)
  // True when the host took the call, whatever it answered.
  static QCoro::Task<bool> setUrlTestMode(QString mode);
  // `targets`: the URLs joined with line feeds.
  static QCoro::Task<bool> setUrlTestTargets(QString targets);
};

}  // namespace quillon
