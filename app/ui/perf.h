// The device performance tier the visual kit reads. This platform has one
// tier, high: no backdrop blur, glass fills unchanged.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>

namespace quillon {

enum class DeviceTier { high };

class AppPerf {
 public:
  AppPerf() = delete;

  static DeviceTier tier() { return DeviceTier::high; }
  // A start-up step; nothing to measure here.
  static QCoro::Task<> load();
  static bool isLow() { return false; }
  // The backdrop blur radius of glass panels and dialogs.
  static double blur() { return 0.0; }
  // The glass fill for the tier.
  static QColor fill(const QColor &color) { return color; }
};

}  // namespace quillon
