// Shared by the HTTP layer's tests: a fresh layer per test that trusts the
// test CA, and runs that let loopback sockets work before virtual time moves.
#pragma once

#include "app_test.h"
#include "diag_log.h"
#include "diag_log_file.h"
#include "net_client.h"
#include "test_ca.h"
#include "test_http_server.h"

#include <QString>
#include <QStringList>

namespace quillon::testkit {

class NetTest : public AppTest {
 protected:
  NetTest() {
    resetNetClientForTest();
    setTrustedCaPem(QByteArray::fromStdString(TestCa::shared().pem()));
    DiagLogFile::setTestRunOverride(true);  // no log file in the user's folder
    DiagLog::resetForTesting();
    DiagLog::setConsole([this](const QString &line) { diagLog.append(line.mid(kConsolePrefix.size())); });
  }
  ~NetTest() override {
    resetNetClientForTest();
    setTrustedCaPem({});
    setAppleHttpEngineUsableForTest(std::nullopt);
    DiagLog::resetForTesting();
    DiagLogFile::setTestRunOverride(std::nullopt);
    drainEvents();
  }

  static inline const QString kConsolePrefix = QStringLiteral("QUILLONDIAG ");
  QStringList diagLog;  // lines given to the diagnostic log (masked)

  // Real loopback I/O gets this long before virtual time jumps ahead.
  template <typename T>
  T runNet(QCoro::Task<T> task) {
    RunLimits limits;
    limits.realGrace = Millis(500);
    return run(std::move(task), limits);
  }

  void closeEngines() {
    resetNetClientForTest();
    drainEvents();
  }

  static QString q(const std::string &s) { return QString::fromStdString(s); }

  HttpDiag collect() {
    return [this](const QString &line) { diag.append(line); };
  }
  QStringList diag;
};

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
  TestHttpServer probe;
  const int port = probe.port();
  probe.stop();
  return port;
}

}  // namespace quillon::testkit
