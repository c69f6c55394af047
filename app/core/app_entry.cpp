#include "app_shell.h"
#include "core/app_window.h"
#include "core/host_api.h"
#include "core/method_channel.h"
#include "diag_log.h"
#include "main.h"
#include "webview/gateway_web.h"

#include <QWidget>

extern "C" QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window) {
  if (host == nullptr || window == nullptr) return 1;
  if (!quillon::HostConnection::instance().attach(*host)) return 1;
  quillon::DiagLog::install();
  quillon::installGatewayWeb();
  auto *widget = static_cast<QWidget *>(window);
  quillon::populateWindow(widget);
  quillon::Startup::setRootView(quillon::QuillonApp::mount);
  // The start-up runs on the event loop; the window shows its result.
  quillon::Startup::start(widget);
  return 0;
}
