// The gateway's hidden web view over the web-engine process
// (webview/web_engine_process.h). Each view starts a process of its own, when
// the gateway asks for it (never at launch), and ends it when it goes; the
// engine never runs in the app. Without the program the gateway goes on with
// its native requests alone, and the log says why.
#pragma once

#include "webview/gateway_web_view.h"

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace quillon {

// Where the engine's program lies. Empty (the default): beside the library or
// program that holds the app's code. Tests that link the app point it at the
// build's program.
void setWebEngineProgramPath(const QString &path);
QString webEngineProgramPath();

// A controller over the page of a new engine process, or nullptr when the
// program is missing (logged once per path). Never waits for the process.
std::unique_ptr<GatewayWebController> makeWebEngineGatewayController();

// The view for the shell's web layer, or nullptr without the program.
GatewayWebView *buildGatewayWeb(const QStringList &bases, QWidget *parent = nullptr);

// Makes GatewayWebLayer build its views with buildGatewayWeb (the app's entry).
void installGatewayWeb();

}  // namespace quillon
