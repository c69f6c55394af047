// Wrappers of the host's tunnel channel `bridge/vpn`. Every wrapper here turns
// any failure of the call (an error, a missing method, an answer of another
// type) into its fixed fallback, so callers need no error path.
//
//   const auto [code, name] = co_await VpnBridge::appVersion();
//   const QString log = co_await VpnBridge::kernelLog();
//
// The connection controller's wrappers (start, stop, node switch, latency
// rounds, the operation counters) join this class with the controller.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quillon {

struct AppVersion {
  qint64 code = 0;
  QString name;
  bool operator==(const AppVersion &) const = default;
};

class VpnBridge {
 public:
  VpnBridge() = delete;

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
