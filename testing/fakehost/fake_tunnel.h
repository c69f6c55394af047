// A small tunnel model on a FakeHost: answers every bridge/vpn method as the
// stand-in host does with a helper and kernel behind it, in the same forms and
// with the same codes, on the installed clock (virtual or real).
//
//   FakeHost host;
//   FakeTunnel tunnel(host);                     // scripts bridge/vpn on `host`
//   tunnel.crash();                              // the running kernel ends unasked
//   tunnel.startForeign();                       // another app's tunnel comes up
//
// tests/e2e/vpn_contract_test.cpp runs one suite against this model and against
// quillon-host's relay with the real helper, so the two cannot drift apart.
#pragma once

#include "fake_host.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon::testkit {

class FakeTunnel {
 public:
  struct Timing {
    Millis connecting{300};  // "connecting" after a start, then "connected"
    Millis stopping{200};    // "disconnecting" after a stop or a crash
    Millis probe{300};       // one latency probe of the running tunnel
    Millis dial{50};         // the round without a tunnel
  };

  explicit FakeTunnel(FakeHost &host, QString clientName = QStringLiteral("quillon-host"));

  Timing timing;

  // The running tunnel of this app ends without being asked.
  void crash(const QString &code = QStringLiteral("core_crashed"),
             const QString &detail = QStringLiteral("内核崩溃了(信号 10 user defined signal 1,运行中,已运行 3s)"));
  // Another app's tunnel comes up, or goes.
  void startForeign();
  void stopForeign();
  // No helper installed; a helper that does not answer.
  void setHelperInstalled(bool installed) { installed_ = installed; }
  void setHelperAnswering(bool answering) { answering_ = answering; }
  // The next start fails with this code and text.
  void failNextStart(const QString &code, const QString &message);
  // A probe's answer for a node: milliseconds, or -1 with a reason.
  void setDelay(const QString &tag, qint64 ms, const QString &reason = {});
  // The round without a tunnel: a node's dial result.
  void setDial(const QString &tag, qint64 ms, const QString &reason = {});

  bool up() const { return owner_ != Owner::None; }
  bool mineUp() const { return owner_ == Owner::Mine; }
  QString node() const { return node_; }
  QString mode() const { return mode_; }
  QStringList tags() const { return tags_; }
  QMap<QString, QByteArray> ruleFiles() const { return ruleFiles_; }

 private:
  enum class Owner { None, Mine, Foreign };
  struct Exit {
    bool crashed = false;
    QString code, detail;
    std::optional<bool> mine;
  };

  qint64 now() const;
  QString state() const;
  bool ready() const;
  bool probesDone() const;
  FakeAnswer unreachable(bool forStart, bool noInstall) const;
  QString lastExitJson() const;

  QString client_;
  bool installed_ = true;
  bool answering_ = true;
  Owner owner_ = Owner::None;
  qint64 startedAt_ = 0;
  qint64 stoppingUntil_ = 0;
  QStringList tags_;
  QString node_;
  QString mode_;
  std::optional<Exit> exit_;
  QString lastError_;
  std::optional<std::pair<QString, QString>> failNext_;
  QMap<QString, std::pair<qint64, QString>> delays_;
  qint64 urltestAt_ = -1;
  QMap<QString, std::pair<qint64, QString>> dials_;
  qint64 roundAt_ = -1;
  QStringList roundTags_;
  QMap<QString, QString> roundSkipped_;
  QMap<QString, QByteArray> ruleFiles_;
};

}  // namespace quillon::testkit
