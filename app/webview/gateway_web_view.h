// The gateway's hidden web view: a 1 x 1 box holding a browser page that the
// user never sees. It loads the root page of the panel's bases in turn (the
// gateway's active base first) until one is not a block page, then tells the
// gateway it is ready; the gateway then sends requests from inside that page
// with the page's cookies and origin, and gets the answers over the page's
// "Gate" channel.
//
// The browser engine sits behind GatewayWebController, so this state machine
// runs in tests against a scripted controller on virtual time;
// webview/gateway_web.h builds the view over Qt WebEngine.
#pragma once

#include "airport_gateway.h"
#include "core/clock.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quillon {

// What the view needs of a browser engine. Every script runs in the view's
// isolated script world, where the page's own scripts cannot reach it.
class GatewayWebController : public QObject {
  Q_OBJECT
 public:
  // The load error of a navigation that was cancelled (by a newer load).
  static constexpr int kCancelledLoad = -999;

  using QObject::QObject;
  virtual void load(const QUrl &url) = 0;
  virtual void runJavaScript(const QString &script) = 0;
  // Calls `done` with the script's result as text, or nullopt when it failed.
  virtual void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) = 0;

 Q_SIGNALS:
  // The page finished loading (an HTTP error page counts: it is a page).
  void pageFinished();
  void loadFailed(int code);
  // A message posted on the page's "Gate" channel (main frame only).
  void message(const QString &text);
  // The engine is gone (it ended, crashed or never started): the page with it,
  // and nothing more comes.
  void ended();
};

// The port the gateway runs its request scripts through.
class MobileWebPort final : public GatewayWebPort {
 public:
  explicit MobileWebPort(GatewayWebController *web) : web_(web) {}
  void runJavaScript(const QString &script) override;

 private:
  GatewayWebController *web_;
};

class GatewayWebView : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kPageLimit{12000};
  static constexpr Millis kPassDelay{5000};
  static constexpr Millis kReadyDelay{1000};
  static constexpr int kMaxPasses = 3;  // further passes after the first
  static inline const QString kUserAgent = QStringLiteral(
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Mobile/15E148 Safari/604.1");
  // Body text, a blank and the title, at most 2000 characters.
  static const QString kPageTextScript;

  // Starts loading at once; `bases` serve while the gateway has none.
  GatewayWebView(QStringList bases, std::unique_ptr<GatewayWebController> web, QWidget *parent = nullptr);
  // Removal: the gateway forgets the port.
  ~GatewayWebView() override;

  QStringList bases() const { return _bases; }
  GatewayWebController *controller() const { return _web.get(); }
  GatewayWebPort *port() const { return _port.get(); }
  bool settled() const { return _settled; }
  bool ended() const { return _ended; }
  int passes() const { return _passes; }

  // Whether a page's text (from kPageTextScript) is a block page.
  static bool looksBlocked(const QString &pageText);

 private:
  void _loadNextUntried();
  void _load(const QString &base);
  void _onFinished();
  void _tryNext();

  QStringList _bases;
  std::unique_ptr<GatewayWebController> _web;
  std::unique_ptr<MobileWebPort> _port;
  QSet<QString> _tried;
  bool _settled = false;
  bool _disposed = false;
  bool _ended = false;  // its engine is gone
  Timer _pageTimer;
  int _passes = 0;
  Timer _retryTimer;
};

}  // namespace quillon
