#pragma once

// The kernel controller verbs as the daemon serves them: one client per verb
// call over the control socket, the verb state kept for the whole process.

#include "cmd/vesk-helper/config.h"
#include "cmd/vesk-helper/daemon.h"
#include "desktop/helperverbs.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vesk {

inline constexpr const char *kControlBaseURL = "http://vesk-core";
inline constexpr size_t kControlMaxIdle = 4;

class ControlVerbs : public VerbHandler {
 public:
  // secret: the current kernel's control secret (read under the daemon lock).
  ControlVerbs(const std::string &controlSock, const Timings &t, std::function<std::string()> secret);

  std::string ControlOne(const std::string &cmd, const std::string &arg, const std::string &oneKey,
                         int64_t seq) override;
  void CancelBackgroundTest() override { lat->Cancel(); }
  bool BackgroundTestRunning() override { return lat->Running(); }

  std::shared_ptr<helperverbs::CurlTransport> transport;
  std::shared_ptr<helperverbs::HttpDoer> controlClient;      // 8 s per request
  std::shared_ptr<helperverbs::HttpDoer> controlClientLong;  // 90 s, for delay probes
  std::shared_ptr<helperverbs::RateSampler> rate = std::make_shared<helperverbs::RateSampler>();
  std::shared_ptr<helperdelay::Tracker> lat = std::make_shared<helperdelay::Tracker>();
  std::shared_ptr<std::atomic<int64_t>> oneGen = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<helperverbs::OneCancelBook> oneBook = std::make_shared<helperverbs::OneCancelBook>();

 private:
  std::function<std::string()> secret_;
};

// Plugs the verbs, the system proxy and the crash cleanup sweep into the daemon.
void InstallRestoreStages(Daemon &d);

}  // namespace vesk
