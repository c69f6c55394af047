// Linked into tests and benchmarks (the quillon_webview target): they hold the
// app's code themselves, so "beside the app's module" is their own folder;
// point them at the build's plug-in instead.
#include "webview/gateway_web.h"

namespace {
const bool pluginPathSet = [] {
  quillon::setWebEnginePluginPath(QStringLiteral(QUILLON_WEBVIEW_PLUGIN));
  return true;
}();
}  // namespace
