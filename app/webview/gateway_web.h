// The hidden web view over Qt WebEngine: an off-the-record profile (no
// cookies or cache on disk, all gone with the view), a page without any
// widget that shows it, the iPhone Safari user agent, and the "Gate" channel
// registered, with its script, in an isolated script world: the page's own
// scripts (and those of its frames) can neither see nor post on it.
//
// Only this file needs the browser engine; it is the library quillon_webview.
#pragma once

#include "webview/gateway_web_view.h"

#include <QStringList>

#include <memory>

class QWidget;

namespace quillon {

// A controller over a new QWebEnginePage in its own off-the-record profile.
std::unique_ptr<GatewayWebController> makeWebEngineGatewayController();

// The view for the shell's web layer.
GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent = nullptr);

// Makes GatewayWebLayer build its views with buildGatewayWeb (the app's entry).
void installGatewayWeb();

}  // namespace quillon
