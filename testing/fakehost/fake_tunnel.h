// A small tunnel model on a FakeHost: answers every bridge/vpn method as the
// stand-in host does with a helper and kernel behind it, in the same forms and
// with the same codes, on the installed clock (virtual or real).
//
//   FakeHost host;
//   FakeTunnel tunnel(host);                     // scripts bridge/vpn on `host`
//   tunnel.crash();                              // the running kernel ends unasked
//   tunnel.startForeign();                       // another app's tunnel comes up
//   tunnel.startForeign(FakeTunnel::Foreign::User);  // another user's: foreign_owner
//
// tests/e2e/vpn_contract_test.cpp runs one suite against this model and against
// quillon-host's relay with the real helper, so the two cannot drift apart;
// host/README.md lists what the app may rely on.
#pragma once

#include "fake_host.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {
struct RoundPlan;
}

namespace quillon::testkit {

class FakeTunnel {
 public:
  struct Timing {
    Millis accept{50};       // a start is answered once the helper has launched the kernel
    Millis connecting{300};  // "connecting" after the answer, then "connected"
    Millis stopping{200};    // "disconnecting" after a stop or a crash
    Millis probe{300};       // one latency probe of the running tunnel
    Millis dial{50};         // the round without a tunnel
  };
  enum class Foreign {
    App,   // another app of this user: it may be replaced, and may stop ours
    User,  // another user at this Mac: the helper lets no one else touch it
  };

  explicit FakeTunnel(FakeHost &host, QString clientName = QStringLiteral("quillon-host"));
  FakeTunnel(const FakeTunnel &) = delete;
  FakeTunnel &operator=(const FakeTunnel &) = delete;

  Timing timing;

  // The running kernel ends without being asked.
  void crash(const QString &code = QStringLiteral("core_crashed"),
             const QString &detail = QStringLiteral("内核崩溃了(信号 10 user defined signal 1,运行中,已运行 3s)"));
  // Another app's or user's tunnel comes up (replacing whatever ran), or its
  // owner stops it.
  void startForeign(Foreign who = Foreign::App);
  void stopForeign();
  // No helper installed; a helper that does not answer; a helper whose
  // connection slots are all taken (it refuses every command with `busy`).
  void setHelperInstalled(bool installed) { installed_ = installed; }
  void setHelperAnswering(bool answering) { answering_ = answering; }
  void setHelperBusy(bool busy) { busy_ = busy; }
  // The app quits and opens again while the helper runs on: what the host
  // process remembered (its last error, the stops it saw, the round without a
  // tunnel) is gone; the helper's tunnel, exit record and probes are not.
  void reopenApp();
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
  // Answers the held round start `call` with its plan (none: unreadable).
  void releasePlanned(int call, const std::optional<RoundPlan> &plan);
  enum class Owner { None, Mine, OtherApp, OtherUser };
  struct Exit {
    bool crashed = false;
    QString code, detail;
    std::optional<bool> mine;
    bool helpers = false;  // the helper's own record, which outlives a host run
  };
  struct PendingStart {
    QStringList tags;
    QString node, mode;
    bool cancelled = false;  // a stop came first
  };
  struct Probe {
    QString tag;
    qint64 cancelEpoch = 0, tunnelGen = 0, roundGen = 0;
  };

  qint64 now() const;
  QString state() const;
  bool ready() const;
  struct Refusal {
    QString code, message;
  };
  // Why the helper cannot be asked (as the relay reports it), or nothing.
  std::optional<Refusal> refusal(bool forStart = false, bool noInstall = false) const;
  QString lastExitJson(bool helperAsked) const;
  void fail(const QString &code, const QString &detail);
  void takeDown();
  void settleRound();
  void cancelRound();
  void finishStart(int call);
  FakeAnswer finishProbe(const Probe &p);

  FakeHost &host_;
  QObject timers_;  // owns the pending starts' and probes' timers
  QString client_;
  bool installed_ = true;
  bool answering_ = true;
  bool busy_ = false;
  Owner owner_ = Owner::None;
  qint64 tunnelGen_ = 0;  // moves whenever a kernel comes or goes
  qint64 startedAt_ = 0;
  qint64 stoppingUntil_ = 0;
  QStringList tags_;
  QString node_;
  QString mode_;
  std::optional<Exit> exit_;
  QString lastError_;
  std::optional<std::pair<QString, QString>> failNext_;
  QMap<int, PendingStart> starts_;  // by call index
  // The helper's latency tracker: a round in the tunnel and single probes.
  QMap<QString, std::pair<qint64, QString>> delays_;
  qint64 roundGen_ = 0;
  bool roundRunning_ = false;
  qint64 roundAt_ = 0;
  QStringList roundTags_;
  QMap<QString, qint64> results_;
  qint64 cancelEpoch_ = 0;
  // The round without a tunnel.
  QMap<QString, std::pair<qint64, QString>> dials_;
  qint64 dialAt_ = -1;
  QStringList dialTags_;
  QStringList dialSkipped_;
  QMap<QString, QByteArray> ruleFiles_;
};

}  // namespace quillon::testkit
