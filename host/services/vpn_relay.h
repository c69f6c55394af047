// bridge/vpn: the app's tunnel calls relayed to the helper's admin socket (one
// JSON command per connection) and answered in the app's forms; the latency
// round without a tunnel, the rule files and the logs the host serves itself.
// Everything runs on the UI thread with asynchronous sockets.
#pragma once

#include "host_endpoint.h"
#include "standin_services.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace quillon {

struct VpnRelayOptions {
  using ms = std::chrono::milliseconds;

  QString helperSocket;    // the helper's admin socket
  QString clientName;      // names this app to the helper (tunnel owner)
  QString kernelLogPath;   // empty: vesk-core.log beside the socket
  QString rulesetDir;      // the folder of the nine rule files
  QString crashLogPath;    // the host's crash log
  ms startTimeout{85000};  // the helper may wait 55 s for its gate; the app waits 90 s
  ms callTimeout{15000};
  ms probeTimeout{60000};  // urltestOne: the kernel's probe is limited to 10 s
  ms dialTimeout{5000};    // one TCP connection of the round without tunnel
  int maxDials = 10;

  // Every limit multiplied by f (tests).
  void scale(double f);
  // The production socket: /Library/Application Support/Quillon/run/helper.sock.
  static QString defaultHelperSocket();
};

// The nine rule files the app writes, in its order.
const QStringList &ruleSetFileNames();

// The helper's status word and start phase as one of the app's four states.
QString tunnelStateOf(const QString &helperStatus, const QString &phase, bool ownStartPending);

// What the round without a tunnel makes of a configuration: the outbounds it
// dials and the tags it skips (no server or port), each tag once, in order.
// Shared with the fake host's tunnel model so the two cannot drift apart.
struct RoundPlan {
  struct Dial {
    QString tag;
    QString server;
    quint16 port = 0;
  };
  QList<Dial> dials;
  QStringList skipped;
};
// Nothing when the text is not a JSON object with an `outbounds` list.
std::optional<RoundPlan> planRound(const QString &config);

// A round's results (tag to milliseconds, or tag to reason) as compact JSON
// object text, written straight: a JSON tree inserts each key in order, which
// for 20,000 tags held the window for a quarter of a second at every poll.
QString jsonObjectText(const QMap<QString, qint64> &map);
QString jsonObjectText(const QMap<QString, QString> &map);

class VpnRelay : public QObject {
  Q_OBJECT
 public:
  // Measures one TCP connection; `done` gets the milliseconds (negative when
  // it failed) and a reason ("" on success). Called on the UI thread.
  using Dialer = std::function<void(const QString &host, quint16 port, std::chrono::milliseconds limit,
                                    QObject *context, std::function<void(qint64 ms, QString reason)> done)>;

  // `settings` (optional) gives the latency-test mode and targets for the
  // description of the round; it must outlive the relay.
  VpnRelay(HostEndpoint &endpoint, VpnRelayOptions options, const StandInState *settings = nullptr);
  ~VpnRelay() override;

  void setDialer(Dialer dialer) { dialer_ = std::move(dialer); }
  static Dialer tcpDialer();
  const VpnRelayOptions &options() const { return options_; }
  // The cancel key of this host's single probes: the helper keeps a key's
  // cancel mark for as long as it runs, so every host run and user has its own.
  const QString &probeKey() const { return probeKey_; }

 private:
  struct HelperAnswer {
    enum Kind { Reply, NotInstalled, NoReply } kind = NoReply;
    QJsonObject reply;
    QString detail;
    bool ok() const { return kind == Reply && reply.value(QStringLiteral("ok")).toBool(); }
  };
  using AnswerFn = std::function<void(const HelperAnswer &)>;

  struct ExitRecord {
    bool crashed = false;
    QString code;
    QString detail;
    std::optional<bool> mine;
  };

  struct Round {
    quint64 gen = 0;
    bool done = true;
    int inFlight = 0;
    QList<std::pair<QString, std::pair<QString, quint16>>> queue;  // tag, (server, port)
    QMap<QString, qint64> results;
    QMap<QString, QString> reasons;
  };

  void install(HostEndpoint &endpoint);
  void ask(QJsonObject command, std::chrono::milliseconds limit, AnswerFn done);
  void askVerb(const QString &cmd, const QString &arg, HostReply reply, const QJsonObject &extra = {},
               std::chrono::milliseconds limit = {});
  void observeStatus(const QJsonObject &reply);
  void failCall(const HelperAnswer &a, const HostReply &reply);
  void noteError(const QString &code, const QString &detail);
  QString exitJson(bool tunnelMine) const;

  void onStart(const HostCall &call, HostReply reply);
  void startRound(const QString &config, HostReply reply);
  void pump();

  VpnRelayOptions options_;
  const StandInState *settings_ = nullptr;
  Dialer dialer_;

  int startsPending_ = 0;
  std::optional<ExitRecord> exit_;
  bool seenUp_ = false;    // the helper showed a running tunnel since the record was last set
  bool seenMine_ = false;  // ... and it was this app's
  QString lastError_;      // "code|detail"
  QString probeKey_;
  qint64 oneSeq_ = 0;  // sequence of this host's single probes
  Round round_;
};

}  // namespace quillon
