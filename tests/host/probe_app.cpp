// A stand-in for the app library that prints the smallest size the host gives
// its window, walks quillon-host through its keychain and menu channels and
// prints every answer, then quits through the host.
#include "core/host_api.h"
#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/message_codec.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

using namespace quillon;

namespace {

// A copy of the host's table, filled in by quillon_app_start before the first step runs.
QuillonHostTable g_host{};

// The two views own no text, so they must point at strings that live as long as the program, such
// as the host's constants; `args` owns its value.
struct Step {
  QStringView channel;
  QStringView method;
  HostValue args;
};
std::vector<Step> g_steps;
size_t g_next = 0;

void runNext();

void onReply(void *, const QuillonReply *reply) {
  // runNext has already moved g_next on. Only one step is under way at a time, so the one before
  // it is the step being answered.
  const Step &step = g_steps[g_next - 1];
  QString text;
  if (reply->kind == QUILLON_REPLY_VALUE) {
    const DecodeResult d =
        decodeMessage(QByteArrayView(reinterpret_cast<const char *>(reply->data), static_cast<qsizetype>(reply->size)));
    // The size is tested first because an empty reply means null, whatever decoding it gave.
    text = reply->size == 0 ? QStringLiteral("null") : d.ok() ? d.value.toDebugString() : QStringLiteral("?");
  } else if (reply->kind == QUILLON_REPLY_ERROR) {
    text = QStringLiteral("error ") + QString::fromUtf8(reply->errorCode);
  } else {
    text = QStringLiteral("not implemented");
  }
  std::printf("probe %s %s: %s\n", qPrintable(step.channel.toString()), qPrintable(step.method.toString()),
              qPrintable(text));
  // Piped output is buffered in blocks; flushing puts each answer out before the last step asks
  // the host to quit.
  std::fflush(stdout);
  // Answers may come inside the call; go on from the event loop.
  QTimer::singleShot(0, runNext);
}

void runNext() {
  // Ends the chain: the reply to the last step schedules one more run, which stops here.
  if (g_next >= g_steps.size()) return;
  const Step &step = g_steps[g_next++];
  const QByteArray ch = step.channel.toUtf8();
  const QByteArray m = step.method.toUtf8();
  const QByteArray args = encodeMessage(step.args);
  g_host.invoke(g_host.hostContext, ch.constData(), m.constData(),
                reinterpret_cast<const unsigned char *>(args.constData()), static_cast<size_t>(args.size()), &onReply,
                nullptr);
}

}  // namespace

extern "C" QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window) {
  // The version is compared before the table is copied or any of its functions is used.
  if (host == nullptr || window == nullptr || host->abiVersion != QUILLON_HOST_ABI_VERSION) return 1;
  g_host = *host;
  auto *w = static_cast<QWidget *>(window);
  w->setWindowTitle(QStringLiteral("probe"));
  std::printf("probe window smallest: %dx%d\n", w->minimumWidth(), w->minimumHeight());
  namespace s = host::secret;
  namespace mb = host::menubar;
  // If the variable is unset the name is empty. An error answer is printed like any other and the
  // walk goes on.
  const QString name = qEnvironmentVariable("QUILLON_PROBE_ITEM");
  const HostValue item = HostValue::map({{s::arg::name, name}});
  // The order matters: the get before the remove should show the secret and the one after it null,
  // and quitting has to come last.
  g_steps = {
      {host::kVpnChannel, host::vpn::appVersion, {}},
      {host::kSecretChannel, s::set, HostValue::map({{s::arg::name, name}, {s::arg::value, u"probe-secret"}})},
      {host::kSecretChannel, s::get, item},
      {host::kSecretChannel, s::remove, item},
      {host::kSecretChannel, s::get, item},
      {host::kMenubarChannel, mb::labels, HostValue::map({{u"quit", u"Quit {app}"}})},
      {host::kMenubarChannel, mb::setState,
       HostValue::map({{mb::arg::status, u"connected"}, {mb::arg::node, u"HK 01"}, {mb::arg::ready, true}})},
      {host::kSupportChannel, host::support::reset, {}},
      {host::kMenubarChannel, mb::quitApp, {}},
  };
  // The first call is made from the event loop, after this function has returned 0 to the host.
  QTimer::singleShot(0, runNext);
  return 0;
}
