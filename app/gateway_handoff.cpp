/*
 * Keeps the latest address list and passes it to the receiver, whichever of the two arrives first.
 */
#include "gateway_handoff.h"

namespace quillon {

namespace {
struct HandoffState {
  QStringList bases;
  // Separate from bases because an empty list also counts as handed over and still reaches a
  // receiver that registers later.
  bool handed = false;
  GatewayHandoff::Receiver receiver;
};
HandoffState &state() {
  static HandoffState s;
  return s;
}
}  // namespace

void GatewayHandoff::setBases(const QStringList &bases) {
  HandoffState &s = state();
  s.bases = bases;
  s.handed = true;
  if (s.receiver) s.receiver(bases);
}

QStringList GatewayHandoff::bases() { return state().bases; }
bool GatewayHandoff::handedOver() { return state().handed; }

void GatewayHandoff::setReceiver(Receiver receiver) {
  HandoffState &s = state();
  s.receiver = std::move(receiver);
  if (s.receiver && s.handed) s.receiver(s.bases);
}

void GatewayHandoff::resetForTesting() { state() = HandoffState{}; }

}  // namespace quillon
