// The gateway's tests: a fresh gateway, prefix, hand-off and lost-login state
// per test, the HTTP layer trusting the test CA, an in-memory preference
// store with a keychain (for the login token), the diagnostic log's lines
// with the virtual time they were written at, and helpers for the panel
// stand-in.
#pragma once

#include "airport_gateway.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "gated_prefs.h"
#include "gateway_handoff.h"
#include "net/portal_api.h"
#include "net_fixture.h"
#include "panel.h"
#include "services/secure_box.h"
#include "store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace quillon::testkit {

// Lets real events (sockets, the browser engine) happen without moving virtual
// time, until `done` holds; false after `realLimit` of real time.
inline bool pumpUntil(const std::function<bool()> &done, Millis realLimit = Millis(30000)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > realLimit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    drainEvents();
    if (!done()) QThread::msleep(1);
  }
  return true;
}

// A task started now whose outcome a test looks at later.
template <typename T>
class Pending {
 public:
  explicit Pending(QCoro::Task<T> task) { drive(std::move(task), state_); }
  bool done() const { return state_->value.has_value() || state_->error != nullptr; }
  T get() const {
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  // Pumps real events until the task is done (virtual time stays).
  T finish(Millis realLimit = Millis(30000)) const {
    if (!pumpUntil([this] { return done(); }, realLimit)) {
      ADD_FAILURE() << "the task did not finish within " << realLimit.count() << " ms of real time";
      throw StuckTask("not finished");
    }
    return get();
  }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
  };
  static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await task);
    } catch (...) {
      state->error = std::current_exception();
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A port that keeps the scripts it was asked to run, and answers them on a
// later turn when told how.
struct RecordingPort final : GatewayWebPort {
  QStringList scripts;
  std::optional<std::pair<int, QString>> answer;  // status, body
  void runJavaScript(const QString &script) override {
    scripts.append(script);
    if (!answer) return;
    const QString id = script.section(QStringLiteral("var id = \""), 1).section(u'"', 0, 0);
    QJsonObject message{{QStringLiteral("id"), id},
                        {QStringLiteral("status"), answer->first},
                        {QStringLiteral("body"), answer->second}};
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text] { AirportGateway::instance().onMessage(text); }, Qt::QueuedConnection);
  }
};

// Plays the shell's web layer: mounts a recording port while webFallback is
// true, bound to the gateway's active base, and makes it ready (or marks
// every base failed) at once, or never.
class FakeLayer : public QObject {
 public:
  enum class OnMount { Nothing, Ready, Exhausted };

  explicit FakeLayer(OnMount onMount) : onMount_(onMount) {
    connect(&AirportGateway::instance().webFallback, &WebFallbackSignal::changed, this,
            [this](bool on) { on ? mount() : unmount(); });
  }
  ~FakeLayer() override { unmount(); }

  // The page answers every script with this.
  void answerWith(int status, const QString &body) { answer_ = {status, body}; }

  void mount() {
    if (port) return;
    ++mounts;
    port = std::make_unique<RecordingPort>();
    port->answer = answer_;
    AirportGateway::instance().bind(port.get(), AirportGateway::instance().baseUrl());
    if (onMount_ == OnMount::Ready) AirportGateway::instance().markReady();
    if (onMount_ == OnMount::Exhausted) AirportGateway::instance().markWebExhausted();
  }
  void unmount() {
    if (!port) return;
    AirportGateway::instance().releaseWeb(port.get());
    port.reset();
  }
  int scriptsSent() const { return port ? static_cast<int>(port->scripts.size()) : 0; }

  std::unique_ptr<RecordingPort> port;
  int mounts = 0;

 private:
  OnMount onMount_;
  std::optional<std::pair<int, QString>> answer_;
};

class GatewayTest : public NetTest {
 protected:
  GatewayTest() {
    AirportGateway::resetForTesting();
    GatewayHandoff::resetForTesting();
    PortalApi::resetForTesting();
    AuthLost::resetForTesting();
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    attachKeychain();
    DiagLog::setConsole([this](const QString &line) {
      const QString text = line.mid(kConsolePrefix.size());
      diagLog.append(text);
      timedLog.emplace_back(clock.elapsed().count(), text);
    });
  }
  ~GatewayTest() override {
    AirportGateway::resetForTesting();
    GatewayHandoff::resetForTesting();
    PortalApi::resetForTesting();
    AuthLost::resetForTesting();
    drainEvents();
    Store::setBackend(nullptr);
    Store::resetForTesting();
    SecureBox::resetForTesting();
  }

  AirportGateway &gw() { return AirportGateway::instance(); }

  // The gateway's lines ("网关: " dropped), in order.
  QStringList gatewayLines() const {
    QStringList out;
    for (const QString &l : diagLog)
      if (l.startsWith(u"网关: ")) out.append(l.mid(4));
    return out;
  }
  // Virtual ms at which the first line containing `part` was written, or -1.
  qint64 loggedAt(const QString &part) const {
    for (const auto &[at, line] : timedLog)
      if (line.contains(part)) return at;
    return -1;
  }
  int countLines(const QString &part) const {
    int n = 0;
    for (const QString &l : diagLog) n += l.contains(part) ? 1 : 0;
    return n;
  }

  // Runs until `ms` of virtual time have passed, with real time for sockets.
  void runFor(Millis ms) { runNet(sleepFor(ms)); }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  QHash<QString, QString> keychain;
  std::vector<std::pair<qint64, QString>> timedLog;

 private:
  void attachKeychain() {
    host.on(::quillon::host::kSecretChannel, ::quillon::host::secret::get,
            FakeAnswer::compute([this](const FakeCall &c) {
              const QString name = c.arg(::quillon::host::secret::arg::name).toString();
              return keychain.contains(name) ? FakeAnswer::value(keychain.value(name)) : FakeAnswer::value();
            }));
    host.on(::quillon::host::kSecretChannel, ::quillon::host::secret::set,
            FakeAnswer::compute([this](const FakeCall &c) {
              keychain.insert(c.arg(::quillon::host::secret::arg::name).toString(),
                              c.arg(::quillon::host::secret::arg::value).toString());
              return FakeAnswer::value(true);
            }));
    host.on(::quillon::host::kSecretChannel, ::quillon::host::secret::remove,
            FakeAnswer::compute([this](const FakeCall &c) {
              keychain.remove(c.arg(::quillon::host::secret::arg::name).toString());
              return FakeAnswer::value();
            }));
  }
};

}  // namespace quillon::testkit

namespace quillon {
inline void PrintTo(const PanelAnswer &a, std::ostream *os) {
  *os << "(" << a.status << ", \"" << a.body.toStdString() << "\")";
}
}  // namespace quillon
