// Linked into tests and benchmarks (the quillon_webview target): they hold the
// app's code themselves, so "beside the app's module" is their own folder;
// point them at the build's engine program instead.
#include "webview/gateway_web.h"

namespace {
const bool programPathSet = [] {
  quillon::setWebEngineProgramPath(QStringLiteral(QUILLON_WEBVIEW_PROGRAM));
  return true;
}();
}  // namespace
