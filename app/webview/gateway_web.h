// The gateway's hidden web view over the web-engine plug-in
// (webview/web_engine_plugin.h). The plug-in is loaded on the first view the
// gateway asks for, never at launch, and on the background worker: the
// dynamic loader's work on the engine's libraries never holds the window.
// Without it the gateway goes on with its native requests alone, and the log
// says why.
#pragma once

#include "webview/gateway_web_view.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <optional>

class QWidget;

namespace quillon {

// Where the plug-in lies. Empty (the default): beside the library or program
// that holds the app's code. Tests that link the app point it at the build's
// plug-in; a new path is tried afresh at the next view.
void setWebEnginePluginPath(const QString &path);
QString webEnginePluginPath();

// Loads the plug-in, and the engine's libraries under it, on the background
// worker. True when its entries can be had; once settled for a path, answers
// at once. Failures are logged once per path.
QCoro::Task<bool> loadWebEnginePlugin();
// Starts the engine with the profile of the next page (loaded plug-in only):
// the heaviest step left on the event loop, on a turn of its own.
void startWebEngine();
// The thread the current path's plug-in was loaded on; none before.
std::optional<Qt::HANDLE> webEnginePluginLoadThread();

// A controller over a new page of the plug-in, or nullptr when the plug-in
// cannot be loaded (logged once per path). Loads it on this thread when
// loadWebEnginePlugin has not.
std::unique_ptr<GatewayWebController> makeWebEngineGatewayController();

// The view for the shell's web layer, or nullptr without the plug-in.
GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent = nullptr);

// Makes GatewayWebLayer load the plug-in off the event loop, then build its
// views with buildGatewayWeb (the app's entry).
void installGatewayWeb();

}  // namespace quillon
