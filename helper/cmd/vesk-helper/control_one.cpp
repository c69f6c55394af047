/*
 * Runs kernel control commands over the control socket and plugs the verbs, the system proxy and
 * the cleanup sweep into a Daemon. ControlOne builds a new Client and Verbs for each call around
 * shared HTTP clients, samplers and counters, so what one command leaves in them is there for the
 * next.
 */
#include "cmd/vesk-helper/control_one.h"

#include "base/log.h"
#include "cmd/vesk-helper/cleanup_routes.h"
#include "cmd/vesk-helper/sysproxy.h"

namespace vesk {

ControlVerbs::ControlVerbs(const std::string &controlSock, const Timings &t, std::function<std::string()> secret)
    : secret_(std::move(secret)) {
  transport = std::make_shared<helperverbs::CurlTransport>(controlSock, kControlMaxIdle, t.controlIdle);
  controlClient = std::make_shared<helperverbs::CurlClient>(transport, t.controlShort);
  controlClientLong = std::make_shared<helperverbs::CurlClient>(transport, t.controlLong);
}

std::string ControlVerbs::ControlOne(const std::string &cmd, const std::string &arg, const std::string &oneKey,
                                     int64_t seq) {
  auto client = std::make_shared<helperverbs::Client>();
  auto secret = secret_;
  // Captures a copy of the callback rather than this, and calls it when the endpoint is asked for,
  // so a secret changed since construction is picked up.
  client->Endpoint = [secret] { return std::pair<std::string, std::string>{kControlBaseURL, secret ? secret() : ""}; };
  client->Short = controlClient;
  client->Long = controlClientLong;
  helperverbs::Verbs v;
  v.backend = client;
  v.Rate = rate;
  v.Lat = lat;
  v.OneGen = oneGen;
  v.OneBook = oneBook;
  v.OneKey = oneKey;
  v.OneSeq = seq;
  v.Logf = [](const std::string &line) { Log(line); };
  return v.Do(cmd, arg).first;
}

void InstallRestoreStages(Daemon &d) {
  auto sp = MakeSysProxy(d.cfg, d.sys.runTool);
  d.sysproxy = sp;
  auto sweep = MakeCleanupSweep(d.cfg, d.sys.runTool, [sp] { sp->clearSystemProxy(); });
  // The first sweep of a process is the one at start-up, before any kernel of
  // this helper exists: a kernel that an earlier helper left running is ended first.
  auto startup = std::make_shared<std::atomic<bool>>(true);
  const Config cfg = d.cfg;
  d.sys.cleanupNetwork = [sweep, startup, cfg](std::chrono::milliseconds budget) {
    // The exchange tests and clears the flag in one atomic step, so of two concurrent sweeps just
    // one ends the orphan.
    if (startup->exchange(false)) EndOrphanKernel(cfg, RealOrphanOps());
    sweep->cleanupNetwork(budget);
  };
  // The callback keeps this raw pointer, so the Daemon must outlive its verbs. It also locks the
  // non-recursive rec.mu, so ControlOne must not be called with that mutex held.
  HelperRecord *rec = &d.rec;
  d.verbs = std::make_shared<ControlVerbs>(d.cfg.paths.controlSock, d.cfg.timings, [rec] {
    std::lock_guard lock(rec->mu);
    return rec->controlSecret;
  });
}

}  // namespace vesk
