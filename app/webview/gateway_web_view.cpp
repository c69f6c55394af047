/*
 * Loads the gateway's base addresses one at a time in a hidden page until one finishes without a
 * block page, then tells the gateway the page is ready. A load error, the page limit or a block
 * page moves on to the next base; when a round has tried them all, a timer starts another, up to a
 * limit on rounds. The settled, ended and disposed flags keep late signals and callbacks from
 * restarting that work.
 */
#include "webview/gateway_web_view.h"

#include <QPointer>

namespace quillon {

// Body text comes first and the cut is at 2000 characters, so a body that long leaves no room for
// the title.
const QString GatewayWebView::kPageTextScript = QStringLiteral(
    "(function () {\n"
    "  var body = document.body ? document.body.innerText : \"\";\n"
    "  return (body + \" \" + document.title).substring(0, 2000);\n"
    "})()");

void MobileWebPort::runJavaScript(const QString &script) { web_->runJavaScript(script); }

GatewayWebView::GatewayWebView(QStringList bases, std::unique_ptr<GatewayWebController> web, QWidget *parent)
    : QWidget(parent), _bases(std::move(bases)), _web(std::move(web)) {
  setObjectName(QStringLiteral("gatewayWebView"));
  setFixedSize(1, 1);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _port = std::make_unique<MobileWebPort>(_web.get());
  _pageTimer.setSingleShot(true);
  _retryTimer.setSingleShot(true);

  connect(_web.get(), &GatewayWebController::message, this,
          [](const QString &text) { AirportGateway::instance().onMessage(text); });
  connect(_web.get(), &GatewayWebController::pageFinished, this, &GatewayWebView::_onFinished);
  connect(_web.get(), &GatewayWebController::loadFailed, this, [this](int code) {
    if (!_settled && code != GatewayWebController::kCancelledLoad) _tryNext();
  });
  connect(_web.get(), &GatewayWebController::ended, this, [this] {
    if (_disposed || _ended) return;
    // Nothing loads or settles any more; the gateway removes this view.
    _ended = true;
    _pageTimer.stop();
    _retryTimer.stop();
    AirportGateway::instance().webEnded(_port.get());
  });
  connect(&_pageTimer, &Timer::timeout, this, [this] {
    if (!_settled) _tryNext();
  });
  connect(&_retryTimer, &Timer::timeout, this, [this] {
    if (_disposed || _settled || _ended) return;
    // A new round starts with every base untried again.
    _tried.clear();
    _loadNextUntried();
  });
  _loadNextUntried();
}

GatewayWebView::~GatewayWebView() {
  _disposed = true;
  _pageTimer.stop();
  _retryTimer.stop();
  // Must come while the port still exists, since the gateway is handed its address.
  AirportGateway::instance().releaseWeb(_port.get());
  // The page goes before the port the gateway no longer holds.
  _web.reset();
}

bool GatewayWebView::looksBlocked(const QString &pageText) {
  const QString t = pageText.toLower();
  return t.contains(u"error 1020") || t.contains(u"you have been blocked");
}

void GatewayWebView::_loadNextUntried() {
  if (_ended) return;
  QStringList urls = AirportGateway::instance().orderedBases();
  if (urls.isEmpty()) urls = _bases;
  for (const QString &u : urls) {
    if (!_tried.contains(u)) {
      _load(u);
      return;
    }
  }
  AirportGateway::instance().markWebExhausted();
  if (_disposed || _passes >= kMaxPasses) return;
  ++_passes;
  _retryTimer.start(kPassDelay);
}

void GatewayWebView::_load(const QString &base) {
  if (base.isEmpty() || _ended) return;
  _retryTimer.stop();
  _tried.insert(base);
  // Bound before the load, so the gateway already has the port and its base when the page first
  // posts a message.
  AirportGateway::instance().bind(_port.get(), base);
  // Only the site's root is loaded: a base ending in /api/v1?x=1 becomes just /.
  QUrl root(base);
  root.setPath(QStringLiteral("/"));
  root.setQuery(QString());
  root.setFragment(QString());
  _web->load(root);
  _pageTimer.start(kPageLimit);
}

void GatewayWebView::_onFinished() {
  if (_settled || _disposed || _ended) return;
  const QPointer<GatewayWebView> self(this);
  _web->evaluate(kPageTextScript, [self](std::optional<QString> text) {
    if (!self || self->_settled || self->_disposed || self->_ended) return;
    // A script that fails counts as no block page.
    if (text && looksBlocked(*text)) {
      self->_tryNext();
      return;
    }
    // Settled at once, though ready comes only after the delay: a page timeout or load error in
    // between no longer switches bases.
    self->_settled = true;
    self->_pageTimer.stop();
    Timer::singleShot(kReadyDelay, self.data(), [self] {
      if (self && !self->_disposed && !self->_ended) AirportGateway::instance().markReady();
    });
  });
}

void GatewayWebView::_tryNext() {
  if (!_settled) _loadNextUntried();
}

}  // namespace quillon
