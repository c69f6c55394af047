#include "webview/gateway_web_layer.h"

#include "airport_gateway.h"

namespace quillon {

namespace {
GatewayWebLayer::Builder &builderSlot() {
  static GatewayWebLayer::Builder builder;
  return builder;
}
}  // namespace

void GatewayWebLayer::setBuilder(Builder builder) { builderSlot() = std::move(builder); }

bool GatewayWebLayer::hasBuilder() { return static_cast<bool>(builderSlot()); }

GatewayWebLayer::GatewayWebLayer(QStringList bases, QWidget *parent) : QWidget(parent), bases_(std::move(bases)) {
  setObjectName(QStringLiteral("gatewayWebLayer"));
  setFixedSize(1, 1);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (!hasBuilder()) return;
  WebFallbackSignal &signal = AirportGateway::instance().webFallback;
  connect(&signal, &WebFallbackSignal::changed, this, &GatewayWebLayer::follow);
  follow(signal.value());
}

GatewayWebLayer::~GatewayWebLayer() { delete view_.data(); }

void GatewayWebLayer::follow(bool mounted) {
  if (mounted && view_ == nullptr) {
    view_ = builderSlot()(bases_, this);
    // No view can be had (the builder said why): the gateway stops waiting for one.
    if (view_ == nullptr) disconnect(&AirportGateway::instance().webFallback, nullptr, this, nullptr);
  } else if (!mounted && view_ != nullptr) {
    // At once, so the gateway forgets the port before anything else runs.
    delete view_.data();
  }
}

}  // namespace quillon
