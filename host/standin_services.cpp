/*
 * Answers app calls from memory: handlers store the call's arguments in the shared StandInState,
 * reply with a value read from it, or just acknowledge the call. They hold a plain pointer to that
 * state, so fields changed after registration show up in later replies. Setters write their field
 * before they reply.
 */
#include "standin_services.h"

#include "core/host_methods.h"

#include <QTimer>

namespace quillon {

void installStandInServices(HostEndpoint &endpoint, StandInState &state) {
  using namespace host;
  StandInState *s = &state;

  endpoint.on(kVpnChannel, vpn::appVersion, [s](const HostCall &, HostReply reply) {
    reply.value(HostValue::map({{vpn::key::name, s->appVersionName}, {vpn::key::code, s->appVersionCode}}));
  });
  endpoint.on(kVpnChannel, vpn::stopMonitors, [](const HostCall &, HostReply reply) { reply.value(); });
  endpoint.on(kVpnChannel, vpn::setClockOffsetMs, [s](const HostCall &call, HostReply reply) {
    s->clockOffsetMs = call.args.value(vpn::arg::ms).toInt();
    reply.value();
  });
  endpoint.on(kVpnChannel, vpn::setUrlTestMode, [s](const HostCall &call, HostReply reply) {
    s->urlTestMode = call.args.value(vpn::arg::mode).toString();
    reply.value();
  });
  endpoint.on(kVpnChannel, vpn::setUrlTestTargets, [s](const HostCall &call, HostReply reply) {
    // The targets arrive as one newline-separated text. Empty pieces are dropped, so "a\n\nb\n"
    // gives two entries and an empty text clears the list.
    s->urlTestTargets = call.args.value(vpn::arg::targets).toString().split(u'\n', Qt::SkipEmptyParts);
    reply.value();
  });
  endpoint.on(kVpnChannel, vpn::setUrlTestOnCellular, [s](const HostCall &call, HostReply reply) {
    s->urlTestOnCellular = call.args.value(vpn::arg::on).toBool();
    reply.value();
  });
  // A desktop without a cellular modem.
  endpoint.on(kVpnChannel, vpn::isOnCellular, [](const HostCall &, HostReply reply) { reply.value(false); });

  endpoint.on(kMenubarChannel, menubar::setState, [s](const HostCall &call, HostReply reply) {
    s->menuState = call.args;
    reply.value();
  });
  endpoint.on(kMenubarChannel, menubar::labels, [s](const HostCall &call, HostReply reply) {
    s->menuLabels = call.args;
    reply.value();
  });
  endpoint.on(kMenubarChannel, menubar::reduceMotion,
              [s](const HostCall &, HostReply reply) { reply.value(s->reduceMotion); });
  // `quit` is looked up when the call arrives, so it may be set after registration; while it is
  // empty the call is only answered. The zero timer runs it from the event loop, after this
  // handler has returned.
  endpoint.on(kMenubarChannel, menubar::quitApp, [s](const HostCall &, HostReply reply) {
    reply.value();
    // Quit once the answer is on its way, not inside the app's call.
    if (s->quit) QTimer::singleShot(0, s->quit);
  });

  // The support chat has no user to forget here.
  endpoint.on(kSupportChannel, support::reset, [](const HostCall &, HostReply reply) { reply.value(); });
}

}  // namespace quillon
