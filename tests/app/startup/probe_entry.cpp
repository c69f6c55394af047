// The app library's start-up, then a walk through the keychain as the host
// keeps it: an item written, read, deleted, and a sealed preference whose key
// the keychain holds. Prints one line per finding and quits through the host.
#include "brand_config.h"
#include "core/app_window.h"
#include "core/async.h"
#include "core/host_api.h"
#include "core/host_methods.h"
#include "core/method_channel.h"
#include "diag_log.h"
#include "main.h"
#include "services/secret_store.h"
#include "services/secure_box.h"
#include "store.h"

#include <QPointer>
#include <QWidget>

#include <cstdio>

using namespace quillon;

namespace {

// Runs the real start-up inside a host and reports on stdout how the keychain and the sealed
// preference behave. The exported entry attaches the host table first, since the later steps talk
// through it, then fills the window and spawns the probe, which works on after the entry has
// returned.
void say(const QString &line) {
  std::printf("startup-probe %s\n", line.toUtf8().constData());
  // Piped output is block-buffered, and the probe ends by asking the host to quit, so unflushed
  // lines could be lost.
  std::fflush(stdout);
}

QCoro::Task<> probe(QPointer<QWidget> window) {
  const BrandConfig config = co_await Startup::main(window, StartupDeps::real());
  say(QStringLiteral("brand=%1 apiBases=%2").arg(config.appName).arg(config.apiBases.size()));

  // The item of this name is overwritten and then deleted, so the variable must not name one that
  // is still needed.
  const QString item = qEnvironmentVariable("QUILLON_PROBE_ITEM", QStringLiteral("startup_probe_item"));
  const bool wrote = co_await SecretStore::writeItem(item, QStringLiteral("probe-value"));
  const SecretStore::ReadResult read = co_await SecretStore::readItem(item);
  co_await SecretStore::removeItem(item);
  const SecretStore::ReadResult gone = co_await SecretStore::readItem(item);
  // A good run prints write=true read=probe-value afterDelete=absent.
  say(QStringLiteral("keychain write=%1 read=%2 afterDelete=%3")
          .arg(wrote ? QStringLiteral("true") : QStringLiteral("false"),
               read.outcome == SecretStore::Outcome::Value ? read.value : QStringLiteral("(none)"),
               gone.outcome == SecretStore::Outcome::Absent ? QStringLiteral("absent") : QStringLiteral("other")));

  co_await Store::saveAuth(QStringLiteral("probe-token"), QStringLiteral("probe@example.com"));
  std::shared_ptr<PrefsBackend> prefs = Store::backend();
  // Reads the raw preference past Store's own getter, so the check sees the stored form, while
  // getToken() shows that it can be turned back.
  const QString stored = (co_await prefs->value(pref::airportToken.toString())).toString();
  const QString token = co_await Store::getToken();
  say(QStringLiteral("sealed=%1 token=%2")
          .arg(SecureBox::isSealed(stored) ? QStringLiteral("true") : QStringLiteral("false"), token));

  MethodChannel menubar(host::kMenubarChannel);
  co_await menubar.invoke(host::menubar::quitApp);
}

}  // namespace

extern "C" QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window) {
  // Nothing has been installed yet at either early return, so a refused start leaves nothing to
  // undo.
  if (host == nullptr || window == nullptr) return 1;
  if (!HostConnection::instance().attach(*host)) return 1;
  DiagLog::install();
  auto *widget = static_cast<QWidget *>(window);
  populateWindow(widget);
  spawn(probe(QPointer<QWidget>(widget)));
  return 0;
}
