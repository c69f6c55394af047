// Latency tests with the user's feedback: a refusal known at once is shown at
// once; a note that comes back is shown only while the asking view still is.
//
//   co_await retestWithFeedback(this, controller, index);
//   co_await speedTestWithFeedback(this, latencyPortOf(controller));
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace quillon {

class VpnController;

// What the screens use of the controller's latency work, as one set of calls
// (tests put scripted ones in).
struct LatencyPort {
  std::function<std::optional<QString>()> speedTestBlockedReason;
  std::function<QCoro::Task<>()> speedTest;
  std::function<int()> linesNotInRunning;
  std::function<std::optional<QString>(int)> retestBlockedReason;
  std::function<QCoro::Task<std::optional<QString>>(int)> retestOne;
  std::function<bool(int)> isLatencyPending;
  std::function<bool(int)> isRetesting;
};

// The controller's own latency calls.
LatencyPort latencyPortOf(VpnController *controller);

QCoro::Task<> retestWithFeedback(QWidget *context, LatencyPort port, int index);
QCoro::Task<> retestWithFeedback(QWidget *context, VpnController *controller, int index);
// The "test all" steps of the node sheet and the nodes page.
QCoro::Task<> speedTestWithFeedback(QWidget *context, LatencyPort port);

}  // namespace quillon
