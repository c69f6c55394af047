#include "webview/gateway_web_layer.h"

#include "airport_gateway.h"
#include "core/async.h"

namespace quillon {

namespace {
struct BuilderSlot {
  GatewayWebLayer::Builder build;
  GatewayWebLayer::Preparation prepare;
};
BuilderSlot &builderSlot() {
  static BuilderSlot slot;
  return slot;
}
}  // namespace

void GatewayWebLayer::setBuilder(Builder builder, Preparation prepare) {
  builderSlot() = BuilderSlot{std::move(builder), std::move(prepare)};
}

bool GatewayWebLayer::hasBuilder() { return static_cast<bool>(builderSlot().build); }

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
  if (preparing_) return;  // the preparation looks at the signal when it ends
  if (mounted && view_ == nullptr) {
    if (builderSlot().prepare) spawn(prepareThenBuild());
    else build();
  } else if (!mounted && view_ != nullptr) {
    // At once, so the gateway forgets the port before anything else runs.
    delete view_.data();
  }
}

void GatewayWebLayer::build() {
  view_ = builderSlot().build(bases_, this);
  // No view can be had (the builder said why): the gateway stops waiting for one.
  if (view_ == nullptr) disconnect(&AirportGateway::instance().webFallback, nullptr, this, nullptr);
}

// Builds only if the gateway still wants the view when the preparation ends.
QCoro::Task<> GatewayWebLayer::prepareThenBuild() {
  preparing_ = true;
  QCoro::Task<> prepare = builderSlot().prepare();
  co_await guarded(this, std::move(prepare));
  preparing_ = false;
  if (AirportGateway::instance().webFallback.value() && view_ == nullptr) build();
}

}  // namespace quillon
