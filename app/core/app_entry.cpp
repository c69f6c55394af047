/*
 * Entry point with C linkage: the host table must attach before startApp() runs; 0 means started,
 * 1 refused.
 */
#include "core/app_window.h"
#include "core/host_api.h"
#include "core/method_channel.h"

#include <QWidget>

extern "C" QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window) {
  if (host == nullptr || window == nullptr) return 1;
  if (!quillon::HostConnection::instance().attach(*host)) return 1;
  quillon::startApp(static_cast<QWidget *>(window));
  return 0;
}
