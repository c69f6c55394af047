// The lower stack for end-to-end tests, as root: the helper's test build and
// the kernel stand-in in a short temporary root (the control socket path must
// fit 107 bytes), the macOS tool stand-ins and a seeded simulated machine; the
// stand-in host's tunnel relay on an in-process endpoint, called through the C
// table as the app calls it.
#pragma once

#include "app_side.h"
#include "fakesys_state.h"
#include "host_endpoint.h"
#include "services/vpn_relay.h"
#include "standin_services.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTest>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace e2e {

using quillon::HostValue;
using quillon::hosttest::Answer;

// Polls `done` on the event loop every 20 ms for at most `limitMs`.
template <typename F>
bool waitUntil(F done, int limitMs = 20000) {
  return QTest::qWaitFor(done, limitMs);
}

// One command to a helper socket, blocking; the reply line, or "" when none.
// With `asUid` the command comes from a child process running as that user.
std::string helperCommand(const std::string &socketPath, const std::string &json, uid_t asUid = 0);

QJsonObject parseObject(const QString &text);

// The helper and kernel stand-ins with a simulated machine.
class Stack {
 public:
  Stack();
  ~Stack();
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  // Starts the helper and waits until it serves; false (with the log in
  // `error`) when it did not come up.
  bool start(std::string *error);
  void stopHelper();

  std::string dir() const { return dir_; }
  std::string socketPath() const { return support_ + "/Quillon/run/helper.sock"; }
  std::string runDir() const { return support_ + "/Quillon/run"; }
  std::string helperLog() const;
  fakesys::Root &machine() { return *root_; }
  // The pid of the kernel's latest launch, or -1.
  int kernelPid() const;
  // Control requests the kernel answered, as JSON lines.
  std::vector<std::string> kernelRequests() const;
  // Who sits at the console (the helper serves root and that user).
  void setConsoleUser(uid_t uid);
  // Takes every connection slot of the helper with idle connections, so it
  // answers anything else with `busy`; false when it did not.
  bool takeAllSlots();
  void freeSlots();

 private:
  std::string dir_;
  std::string support_;
  std::string bin_;
  std::unique_ptr<fakesys::Root> root_;
  int helperPid_ = -1;
  std::vector<int> slots_;
};

// The relay of quillon-host on its own endpoint, reaching `socketPath`.
struct HostSide {
  explicit HostSide(const QString &socketPath, const QString &rulesetDir = {});
  Answer call(QStringView method, const HostValue &args = {}, int timeoutMs = 30000);
  std::shared_ptr<Answer> send(QStringView method, const HostValue &args = {});

  quillon::HostEndpoint endpoint;
  quillon::StandInState standIn;
  std::unique_ptr<quillon::VpnRelay> relay;
  std::unique_ptr<quillon::hosttest::AppSide> app;
};

// The app's kernel configuration for loopback nodes "HK 1" and "JP 2".
QString appConfig(int selected = 0);

}  // namespace e2e
