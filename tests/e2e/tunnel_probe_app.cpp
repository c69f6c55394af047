// A stand-in for the app library that drives quillon-host's tunnel relay as
// the app does: start, poll status until connected, switch node, stop, poll
// until disconnected, quit. It prints each answer that matters.
#include "core/host_api.h"
#include "core/host_methods.h"
#include "core/host_value.h"
#include "core/message_codec.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>

using namespace quillon;
namespace vpn = quillon::host::vpn;

namespace {

// A copy of the host's table, filled once in quillon_app_start; every invoke goes through it.
QuillonHostTable g_host{};

// Carries the continuation through the C interface as the opaque context. invoke() allocates one
// per call and onReply deletes it, so each call must be answered exactly once.
struct Call {
  std::function<void(bool ok, const HostValue &value, const QString &code)> done;
};

void onReply(void *context, const QuillonReply *reply) {
  auto *call = static_cast<Call *>(context);
  HostValue value;
  // An empty value reply is not decoded and leaves `value` at its default, still with ok true.
  if (reply->kind == QUILLON_REPLY_VALUE && reply->size > 0)
    value =
        decodeMessage(QByteArrayView(reinterpret_cast<const char *>(reply->data), static_cast<qsizetype>(reply->size)))
            .value;
  const bool ok = reply->kind == QUILLON_REPLY_VALUE;
  const QString code = reply->kind == QUILLON_REPLY_ERROR ? QString::fromUtf8(reply->errorCode) : QString();
  // Moved out before the delete, since the continuation runs later, when `call` is gone. Value and
  // code are held as copies for the same reason: the reply is not used after this function
  // returns.
  auto done = std::move(call->done);
  delete call;
  // Answers may come inside the call; go on from the event loop.
  QTimer::singleShot(0, [done, ok, value, code] { done(ok, value, code); });
}

void invoke(QStringView channel, QStringView method, const HostValue &args,
            std::function<void(bool, const HostValue &, const QString &)> done) {
  // These buffers are locals, so the pointers handed to the host are valid only until its invoke
  // returns.
  const QByteArray ch = channel.toUtf8();
  const QByteArray m = method.toUtf8();
  const QByteArray encoded = encodeMessage(args);
  g_host.invoke(g_host.hostContext, ch.constData(), m.constData(),
                reinterpret_cast<const unsigned char *>(encoded.constData()), static_cast<size_t>(encoded.size()),
                &onReply, new Call{std::move(done)});
}

void say(const char *what, bool ok, const HostValue &value, const QString &code) {
  std::printf("probe %s: %s\n", what, ok ? qPrintable(value.toDebugString()) : qPrintable(u"error " + code));
  // Output to a pipe is buffered in blocks; flushing lets a reader see each answer as it comes.
  std::fflush(stdout);
}

void quit() {
  invoke(host::kMenubarChannel, host::menubar::quitApp, {}, [](bool, const HostValue &, const QString &) {});
}

// Polls status every 200 ms until it reads `want` (at most 150 times).
void pollUntil(const QString &want, int left, std::function<void()> next) {
  // The next poll is scheduled only after an answer, so polls never overlap. With `left` at 150
  // the pauses add up to 30 s, plus the time the answers take.
  invoke(host::kVpnChannel, vpn::status, {}, [want, left, next](bool ok, const HostValue &v, const QString &code) {
    // An error answer counts as not there yet and is retried like any other state.
    if (ok && v.toString() == want) {
      say("status", ok, v, code);
      next();
    } else if (left <= 0) {
      say("status (gave up)", ok, v, code);
      quit();
    } else {
      QTimer::singleShot(200, [want, left, next] { pollUntil(want, left - 1, next); });
    }
  });
}

// The selector starts on A, so the later switch to B is a real change.
const char *kConfig =
    R"({"outbounds":[{"type":"trojan","name":"A","server":"192.0.2.1","port":443,"password":"p"},)"
    R"({"type":"trojan","name":"B","server":"192.0.2.2","port":443,"password":"p"}],)"
    R"("groups":[{"type":"selector","name":"proxy","outbounds":["A","B"],"default":"A"}],"mode":"rule"})";

}  // namespace

extern "C" QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window) {
  // The null tests come first, so abiVersion is read only from a table that exists. Nothing has
  // been stored or started when this returns 1.
  if (host == nullptr || window == nullptr || host->abiVersion != QUILLON_HOST_ABI_VERSION) return 1;
  g_host = *host;
  static_cast<QWidget *>(window)->setWindowTitle(QStringLiteral("tunnel probe"));
  // The first call waits for the event loop, so this function has returned 0 before the tunnel is
  // started.
  QTimer::singleShot(0, [] {
    invoke(host::kVpnChannel, vpn::start, HostValue::map({{vpn::arg::config, QString::fromUtf8(kConfig)}}),
           [](bool ok, const HostValue &v, const QString &code) {
             say("start", ok, v, code);
             if (!ok) return quit();
             pollUntil(QStringLiteral("connected"), 150, [] {
               invoke(host::kVpnChannel, vpn::switchNode, HostValue::map({{vpn::arg::tag, u"B"}}),
                      [](bool ok, const HostValue &v, const QString &code) {
                        // A failed switch is printed but does not end the run: the stop below is
                        // sent either way, so the tunnel is not left up.
                        say("switchNode", ok, v, code);
                        invoke(host::kVpnChannel, vpn::stop, {}, [](bool ok, const HostValue &v, const QString &code) {
                          say("stop", ok, v, code);
                          pollUntil(QStringLiteral("disconnected"), 150, [] { quit(); });
                        });
                      });
             });
           });
  });
  return 0;
}
