// Where the shell keeps the gateway's hidden web view: a 1 x 1 layer that
// holds the view while the gateway's webFallback is true and removes it when
// it turns false. Put it under the pages, never inside a widget that is
// grabbed to an image.
//
//   auto *layer = new GatewayWebLayer(config.apiBases, root);   // only with panel bases
//
// The view comes from the builder the app's entry installs
// (installGatewayWeb in webview/gateway_web.h); without one the layer never
// listens, and once the builder gives none it stops listening, so the
// gateway knows no view can be had.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace quillon {

class GatewayWebLayer : public QWidget {
  Q_OBJECT
 public:
  // Gives the view, or nullptr when none can be had.
  using Builder = std::function<QWidget *(const QStringList &bases, QWidget *parent)>;
  static void setBuilder(Builder builder);
  static bool hasBuilder();

  explicit GatewayWebLayer(QStringList bases, QWidget *parent = nullptr);
  ~GatewayWebLayer() override;

  // The mounted view, or nullptr.
  QWidget *view() const { return view_; }

 private:
  void follow(bool mounted);

  QStringList bases_;
  QPointer<QWidget> view_;
};

}  // namespace quillon
