// The gateway's hidden web view over the web-engine plug-in
// (webview/web_engine_plugin.h). The plug-in is loaded on the first view the
// gateway asks for, never at launch; without it the gateway goes on with its
// native requests alone, and the log says why.
#pragma once

#include "webview/gateway_web_view.h"

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace quillon {

// Where the plug-in lies. Empty (the default): beside the library or program
// that holds the app's code. Tests that link the app point it at the build's
// plug-in; a new path is tried afresh at the next view.
void setWebEnginePluginPath(const QString &path);
QString webEnginePluginPath();

// A controller over a new page of the plug-in, or nullptr when the plug-in
// cannot be loaded (logged once per path).
std::unique_ptr<GatewayWebController> makeWebEngineGatewayController();

// The view for the shell's web layer, or nullptr without the plug-in.
GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent = nullptr);

// Makes GatewayWebLayer build its views with buildGatewayWeb (the app's entry).
void installGatewayWeb();

}  // namespace quillon
