// Where the start-up leaves the brand's panel API addresses for the panel
// gateway, which reads them when it is created and, once it registers a
// receiver, gets every later hand-over at once.
#pragma once

#include <QStringList>

#include <functional>

namespace quillon {

class GatewayHandoff {
 public:
  GatewayHandoff() = delete;

  // The list as the start-up handed it over (not yet filtered).
  static void setBases(const QStringList &bases);
  static QStringList bases();
  // Whether the start-up has handed a list over.
  static bool handedOver();

  // The gateway's `setBases`; called at once with a list already handed over.
  using Receiver = std::function<void(const QStringList &bases)>;
  static void setReceiver(Receiver receiver);

  static void resetForTesting();
};

}  // namespace quillon
