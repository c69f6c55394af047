/*
 * Relays the app's tunnel commands to a separate helper process over a local socket, one
 * connection and one line of JSON for each command. The handlers set up by install send through
 * ask, and their callbacks turn the helper's answer into a value or an error; successful status
 * replies also pass through observeStatus, which records how the last tunnel ended. Delay rounds
 * do without the helper: planRound reads the config on a worker thread, then pump times TCP
 * connections through the dialer. A generation number in round_ tells callbacks of the current
 * round from late ones. Rule files and log tails are handled directly on disk.
 */
#include "services/vpn_relay.h"

#include "core/host_methods.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>
#include <QLocalSocket>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <unistd.h>

namespace quillon {

using namespace host;
using std::chrono::milliseconds;

namespace {

// Compared with the bytes gathered after each read, so a reply that never ends its line cannot
// grow the buffer for as long as the timeout runs.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;
constexpr qint64 kMaxLogBytes = 512 * 1024;

// A missing key and a value that is not a string both give an empty text, so callers only have to
// test for emptiness.
QString str(const QJsonObject &o, const char *key) { return o.value(QLatin1StringView(key)).toString(); }

// Drops the fraction but never goes below 1 ms: 1500 ms times 0.001 gives 1, and 300 ms times
// 0.001 gives 0, which is raised to 1. A limit of zero would expire before any work could finish.
milliseconds scaled(milliseconds v, double f) {
  const auto out = static_cast<qint64>(static_cast<double>(v.count()) * f);
  return milliseconds(out < 1 ? 1 : out);
}

// The end of a text file (at most kMaxLogBytes), or nothing when it is absent.
std::optional<QString> readTail(const QString &path, QString *error) {
  QFile f(path);
  // An absent file leaves the error text untouched, and that is how callers tell "no file" from
  // "could not be read": both return nothing, but only the second fills in the error.
  if (!f.exists()) return std::nullopt;
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString();
    return std::nullopt;
  }
  const qint64 size = f.size();
  // For a file of 614400 bytes reading starts at 90112, so the text can begin in the middle of a
  // line. Bytes of a character cut in half there decode to replacement characters.
  if (size > kMaxLogBytes) f.seek(size - kMaxLogBytes);
  return QString::fromUtf8(f.readAll());
}

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

void appendJsonString(QString &out, QStringView s) {
  out += u'"';
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if (u == u'"' || u == u'\\') {
      out += u'\\';
      out += c;
    } else if (u < 0x20) {
      out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  out += u'"';
}

// Writes the text straight from the map without building a JSON document first. QMap iterates in
// key order, so equal maps give equal text. writeValue must append exactly one complete JSON
// value; the commas and braces are added here. The 24 characters reserved per entry are only an
// estimate, and the string still grows when needed.
template <typename Value, typename WriteValue>
QString objectText(const QMap<QString, Value> &map, WriteValue writeValue) {
  QString out;
  out.reserve(map.size() * 24 + 2);
  out += u'{';
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (it != map.cbegin()) out += u',';
    appendJsonString(out, it.key());
    out += u':';
    writeValue(out, it.value());
  }
  out += u'}';
  return out;
}

}  // namespace

QString jsonObjectText(const QMap<QString, qint64> &map) {
  return objectText(map, [](QString &out, qint64 v) { out += QString::number(v); });
}

QString jsonObjectText(const QMap<QString, QString> &map) {
  return objectText(map, [](QString &out, const QString &v) { appendJsonString(out, v); });
}

void VpnRelayOptions::scale(double f) {
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // factors.
  if (!(f > 0)) return;
  startTimeout = scaled(startTimeout, f);
  callTimeout = scaled(callTimeout, f);
  probeTimeout = scaled(probeTimeout, f);
  dialTimeout = scaled(dialTimeout, f);
}

QString VpnRelayOptions::defaultHelperSocket() {
  return QStringLiteral("/Library/Application Support/Quillon/run/helper.sock");
}

const QStringList &ruleSetFileNames() { return host::vpn::ruleSetFileNames(); }

QString tunnelStateOf(const QString &helperStatus, const QString &phase, bool ownStartPending) {
  // While our start waits for the helper, its gate shows the old tunnel going
  // or nothing yet: to the app the tunnel is coming up.
  if (ownStartPending) return vpn::state::connecting.toString();
  // A running helper is not yet a connected tunnel: any phase other than "ready", an empty one
  // included, is shown as connecting.
  if (helperStatus == u"running")
    return phase == u"ready" ? vpn::state::connected.toString() : vpn::state::connecting.toString();
  if (helperStatus == u"stopping") return vpn::state::disconnecting.toString();
  // Empty texts end up here too, which is how the status handler gets its answer when no helper is
  // installed.
  return vpn::state::disconnected.toString();
}

// ---- the connection to the helper

VpnRelay::VpnRelay(HostEndpoint &endpoint, VpnRelayOptions options, const StandInState *settings)
    : options_(std::move(options)), settings_(settings), dialer_(tcpDialer()) {
  // The order of these defaults matters: the log path is derived from the socket's folder, and the
  // probe key below contains the client name, so both sources must be settled first.
  if (options_.helperSocket.isEmpty()) options_.helperSocket = VpnRelayOptions::defaultHelperSocket();
  if (options_.kernelLogPath.isEmpty())
    options_.kernelLogPath = QFileInfo(options_.helperSocket).absolutePath() + QStringLiteral("/vesk-core.log");
  if (options_.clientName.isEmpty()) options_.clientName = QStringLiteral("quillon-host");
  // With a limit below 1, pump could never start a dial, and a round with nodes in it would never
  // be done.
  if (options_.maxDials < 1) options_.maxDials = 1;
  // The helper keeps a key's cancel mark while it runs: a key of an earlier
  // host run (whose sequence counted higher) or of another user's app would
  // cancel these probes.
  probeKey_ = QStringLiteral("%1/%2/%3")
                  .arg(options_.clientName)
                  .arg(::getuid())
                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  // The handlers hold a plain pointer to this relay, so it has to stay alive for as long as the
  // endpoint can call them.
  install(endpoint);
}

VpnRelay::~VpnRelay() = default;

// Calls done exactly once per request, whichever comes first: a full line, the helper closing, a
// socket error, an oversized reply or the timeout. A connection failure may be reported from
// within connectToServer, so callers must have their own state ready before they call ask.
void VpnRelay::ask(QJsonObject command, milliseconds limit, AnswerFn done) {
  // Shared between the signal handlers below, since each of them keeps its own copy of the
  // lambdas.
  struct Pending {
    QByteArray in;
    bool finished = false;
    AnswerFn done;
  };
  auto p = std::make_shared<Pending>();
  p->done = std::move(done);
  auto *sock = new QLocalSocket(this);
  auto *timer = new QTimer(sock);
  timer->setSingleShot(true);

  // The signals are cut before abort, which could otherwise announce a disconnect and set off
  // another parse. The socket is deleted later because this usually runs inside one of its own
  // signals; the timer is its child and goes with it.
  auto finish = [p, sock](HelperAnswer a) {
    if (p->finished) return;
    p->finished = true;
    sock->disconnect();
    sock->abort();
    sock->deleteLater();
    p->done(a);
  };
  auto tryParse = [p, finish](bool atEnd) {
    // The reply is the text up to the first newline, and anything after it is ignored. When the
    // helper closes without sending a newline, whatever has arrived is taken as the whole reply.
    const qsizetype nl = p->in.indexOf('\n');
    if (nl < 0 && !atEnd) return;
    const QByteArray line = nl < 0 ? p->in : p->in.left(nl);
    HelperAnswer a;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (line.trimmed().isEmpty()) {
      a.detail = QStringLiteral("小助手没有回话就断开了");
    } else if (err.error != QJsonParseError::NoError || !doc.isObject()) {
      a.detail = QStringLiteral("小助手的回复看不懂: ") + err.errorString();
    } else {
      a.kind = HelperAnswer::Reply;
      a.reply = doc.object();
    }
    finish(a);
  };

  // One limit covers connecting, sending and waiting for the answer: the timer starts before the
  // connection does and is not restarted by incoming data.
  QObject::connect(timer, &QTimer::timeout, sock, [finish, limit] {
    HelperAnswer a;
    a.detail = QStringLiteral("小助手 %1 ms 内没有回复").arg(limit.count());
    finish(a);
  });
  QObject::connect(sock, &QLocalSocket::connected, sock, [sock, command] {
    sock->write(QJsonDocument(command).toJson(QJsonDocument::Compact));
    sock->write("\n");
  });
  QObject::connect(sock, &QLocalSocket::readyRead, sock, [p, sock, tryParse, finish] {
    p->in += sock->readAll();
    if (p->in.size() > kMaxReplyBytes) {
      HelperAnswer a;
      a.detail = QStringLiteral("小助手的回复太长");
      finish(a);
      return;
    }
    tryParse(false);
  });
  // The last bytes can arrive together with the close, so they are collected before the reply is
  // judged.
  QObject::connect(sock, &QLocalSocket::disconnected, sock, [p, sock, tryParse] {
    p->in += sock->readAll();
    tryParse(true);
  });
  QObject::connect(
      sock, &QLocalSocket::errorOccurred, sock, [p, sock, tryParse, finish](QLocalSocket::LocalSocketError e) {
        if (p->finished) return;
        // The helper hanging up is a normal end of a reply, so it takes the same path as a
        // disconnect and is not reported as a socket error.
        if (e == QLocalSocket::PeerClosedError) {
          p->in += sock->readAll();
          tryParse(true);
          return;
        }
        HelperAnswer a;
        // Only a socket that cannot be found counts as "not installed". A refused connection or
        // missing permission means something is there, and it is reported as no reply.
        a.kind = e == QLocalSocket::ServerNotFoundError ? HelperAnswer::NotInstalled : HelperAnswer::NoReply;
        a.detail = sock->errorString();
        finish(a);
      });
  timer->start(limit);
  sock->connectToServer(options_.helperSocket);
}

// Keeps one line of the form "code|detail". Line breaks in the detail become spaces, so a reader
// can split at the first bar. Only failed starts and an unanswered status call write it; a new
// start that is sent clears it.
void VpnRelay::noteError(const QString &code, const QString &detail) {
  QString d = detail;
  d.replace(u'\n', u' ');
  lastError_ = code + u'|' + d;
}

void VpnRelay::failCall(const HelperAnswer &a, const HostReply &reply) {
  switch (a.kind) {
    case HelperAnswer::NotInstalled:
      reply.error(QStringLiteral("helper_not_installed"), QStringLiteral("小助手没有安装:") + a.detail);
      return;
    case HelperAnswer::NoReply:
      reply.error(QStringLiteral("helper_no_reply"), QStringLiteral("小助手没有回应:") + a.detail);
      return;
    case HelperAnswer::Reply: {
      QString code = str(a.reply, "code");
      // The helper's own code is passed on unchanged; this name stands in only when a refusal
      // carries none.
      if (code.isEmpty()) code = QStringLiteral("helper_error");
      reply.error(code, str(a.reply, "error"));
      return;
    }
  }
}

// Works out from successive status replies how a tunnel ended. The order of the branches matters:
// a recorded exit wins even when the status word says running. After running, a reply with another
// word and no exit makes a "stopped" record and clears seenUp_, so the next such reply changes
// nothing.
void VpnRelay::observeStatus(const QJsonObject &reply) {
  const QString word = str(reply, "status");
  const QString code = str(reply, "lastExit");
  if (!code.isEmpty()) {
    ExitRecord r;
    r.crashed = true;
    r.code = code;
    r.detail = str(reply, "lastExitMsg");
    r.mine = str(reply, "lastExitOwner") == options_.clientName;
    exit_ = r;
    seenUp_ = false;
  } else if (word == u"running") {
    // A new tunnel claimed the helper; its earlier end is history. The helper
    // names the owner only to the owner's uid: no name, another user's tunnel.
    exit_.reset();
    seenUp_ = true;
    // Kept for later, because the "stopped" record below takes its ownership from this last
    // running reply and not from the one that shows the tunnel gone.
    seenMine_ = !options_.clientName.isEmpty() && str(reply, "owner") == options_.clientName;
  } else if (seenUp_) {
    // It went away with no exit recorded: somebody stopped it (its owner, or
    // another app of this user), or another user's kernel ended, whose exit
    // the helper shows only to that user. Either way nothing for this app to
    // report or to reconnect.
    ExitRecord r;
    r.crashed = false;
    r.code = QStringLiteral("stopped");
    r.detail = QStringLiteral("小助手按请求停掉了隧道");
    r.mine = seenMine_;
    exit_ = r;
    seenUp_ = false;
  }
}

// An empty text means there is nothing to tell: no end on record and no tunnel of this app.
// Without a record but with an own tunnel, only tunnelMine is written.
QString VpnRelay::exitJson(bool tunnelMine) const {
  if (!exit_) return tunnelMine ? compact(QJsonObject{{QStringLiteral("tunnelMine"), true}}) : QString();
  QJsonObject o{{QStringLiteral("crashed"), exit_->crashed},
                {QStringLiteral("code"), exit_->code},
                {QStringLiteral("detail"), exit_->detail},
                {QStringLiteral("tunnelMine"), tunnelMine}};
  if (exit_->mine) o.insert(QStringLiteral("mine"), *exit_->mine);
  return compact(o);
}

void VpnRelay::askVerb(const QString &cmd, const QString &arg, HostReply reply, const QJsonObject &extra,
                       milliseconds limit) {
  QJsonObject c{{QStringLiteral("cmd"), cmd}, {QStringLiteral("client"), options_.clientName}};
  if (!arg.isEmpty()) c.insert(QStringLiteral("arg"), arg);
  // Extra fields go in last, so one with the same name replaces cmd, client or arg.
  for (auto it = extra.begin(); it != extra.end(); ++it) c.insert(it.key(), it.value());
  // A limit of zero or less selects the general call timeout.
  ask(c, limit.count() > 0 ? limit : options_.callTimeout, [this, reply](const HelperAnswer &a) {
    if (!a.ok()) {
      failCall(a, reply);
      return;
    }
    reply.value(str(a.reply, "data"));
  });
}

// ---- the tunnel

void VpnRelay::onStart(const HostCall &call, HostReply reply) {
  const QString config = call.args.value(vpn::arg::config).toString();
  const bool autoStart = call.args.value(vpn::arg::autoReconnect).toBool();
  const bool noInstall = call.args.value(vpn::arg::noInstall).toBool();
  // Only automatic starts are turned away while another is pending. A start by the user goes
  // through even then, so several can be open at once and startsPending_ has to be a count, not a
  // flag.
  if (autoStart && startsPending_ > 0) {
    const QString detail = QStringLiteral("本 App 上一发连接还在建立中");
    noteError(QStringLiteral("tunnel_occupied_mine"), detail);
    reply.error(QStringLiteral("tunnel_occupied_mine"), detail);
    return;
  }
  // What is known of the previous tunnel is dropped before the request goes out, so a lastError
  // call made during the start does not answer with an old failure.
  exit_.reset();
  seenUp_ = false;
  lastError_.clear();
  // Raised before ask, because the callback that lowers it may run before ask returns. Since ask
  // answers every request once, timeouts included, the count returns to zero and the status stops
  // showing "connecting".
  ++startsPending_;
  QJsonObject c{{QStringLiteral("cmd"), QStringLiteral("start")},
                {QStringLiteral("config"), config},
                {QStringLiteral("client"), options_.clientName}};
  if (autoStart) c.insert(QStringLiteral("onlyIfIdle"), true);
  ask(c, options_.startTimeout, [this, reply, noInstall](const HelperAnswer &a) {
    --startsPending_;
    if (a.ok()) {
      // The helper answers once the kernel is launched: from now on status
      // shows it coming up.
      seenUp_ = true;
      // Set without waiting for a status call, so a tunnel that is gone again before the first one
      // is still recorded as this app's own.
      seenMine_ = true;
      reply.value();
      return;
    }
    QString code, detail;
    switch (a.kind) {
      case HelperAnswer::NotInstalled:
        // The same failure gets a different code when the caller forbade installing, so the app
        // can tell that an install is needed but was not offered.
        code = noInstall ? QStringLiteral("helper_install_needed") : QStringLiteral("helper_not_installed");
        detail = noInstall ? QStringLiteral("小助手需要安装,自动重连不弹密码框:") + a.detail
                           : QStringLiteral("小助手没有安装:") + a.detail;
        break;
      case HelperAnswer::NoReply:
        code = QStringLiteral("helper_no_reply");
        detail = QStringLiteral("小助手没有回应:") + a.detail;
        break;
      case HelperAnswer::Reply:
        code = str(a.reply, "code");
        detail = str(a.reply, "error");
        // "tunnel_occupied" becomes "tunnel_occupied_mine" only when the helper names this client
        // as the owner. With another owner, or none, the code stays as it came.
        if (code == u"tunnel_occupied" && !options_.clientName.isEmpty() &&
            str(a.reply, "owner") == options_.clientName)
          code = QStringLiteral("tunnel_occupied_mine");
        if (code.isEmpty()) code = QStringLiteral("start_failed");
        break;
    }
    noteError(code, detail);
    reply.error(code, detail);
  });
}

void VpnRelay::install(HostEndpoint &endpoint) {
  const auto ch = kVpnChannel;

  endpoint.on(ch, vpn::start, [this](const HostCall &call, HostReply reply) { onStart(call, std::move(reply)); });

  endpoint.on(ch, vpn::stop, [this](const HostCall &, HostReply reply) {
    const QJsonObject c{{QStringLiteral("cmd"), QStringLiteral("stop")},
                        {QStringLiteral("client"), options_.clientName}};
    ask(c, options_.callTimeout, [this, reply](const HelperAnswer &a) {
      if (a.kind == HelperAnswer::NotInstalled) {
        reply.value(true);  // no helper, no tunnel
      } else if (!a.ok()) {
        failCall(a, reply);
      } else {
        // The stop reply carries no last exit: the next status tells how it went.
        reply.value(true);
      }
    });
  });

  endpoint.on(ch, vpn::status, [this](const HostCall &, HostReply reply) {
    ask(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, options_.callTimeout,
        [this, reply](const HelperAnswer &a) {
          if (a.kind == HelperAnswer::NotInstalled) {
            reply.value(tunnelStateOf(QString(), QString(), startsPending_ > 0));
            return;
          }
          if (!a.ok()) {
            // Only silence is noted as the last error; a refusal by the helper is answered to the
            // caller but leaves the earlier note in place.
            if (a.kind == HelperAnswer::NoReply) noteError(QStringLiteral("helper_no_reply"), a.detail);
            failCall(a, reply);
            return;
          }
          observeStatus(a.reply);
          reply.value(tunnelStateOf(str(a.reply, "status"), str(a.reply, "phase"), startsPending_ > 0));
        });
  });

  endpoint.on(ch, vpn::lastExit, [this](const HostCall &, HostReply reply) {
    ask(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, options_.callTimeout,
        [this, reply](const HelperAnswer &a) {
          // This call never answers with an error: when the helper cannot be asked, the exit
          // already on record is returned, and only a pending start can count as an own tunnel.
          bool mine = startsPending_ > 0;
          if (a.ok()) {
            observeStatus(a.reply);
            mine = mine || (str(a.reply, "status") == u"running" && !options_.clientName.isEmpty() &&
                            str(a.reply, "owner") == options_.clientName);
          }
          reply.value(exitJson(mine));
        });
  });

  endpoint.on(ch, vpn::lastError, [this](const HostCall &, HostReply reply) { reply.value(lastError_); });

  endpoint.on(ch, vpn::urltestRunning, [this](const HostCall &, HostReply reply) {
    ask(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}}, options_.callTimeout,
        [this, reply](const HelperAnswer &a) {
          if (!a.ok()) {
            failCall(a, reply);
            return;
          }
          observeStatus(a.reply);
          reply.value(a.reply.value(QStringLiteral("urltesting")).toBool() ? QStringLiteral("1") : QStringLiteral("0"));
        });
  });

  endpoint.on(ch, vpn::switchNode, [this](const HostCall &call, HostReply reply) {
    askVerb(QStringLiteral("switchNode"), call.args.value(vpn::arg::tag).toString(), std::move(reply));
  });
  endpoint.on(ch, vpn::setMode, [this](const HostCall &call, HostReply reply) {
    askVerb(QStringLiteral("setMode"), call.args.value(vpn::arg::mode).toString(), std::move(reply));
  });
  endpoint.on(ch, vpn::stats, [this](const HostCall &, HostReply reply) {
    askVerb(QStringLiteral("stats"), QString(), std::move(reply));
  });
  endpoint.on(ch, vpn::delays, [this](const HostCall &, HostReply reply) {
    askVerb(QStringLiteral("delays"), QString(), std::move(reply));
  });
  endpoint.on(ch, vpn::urltest, [this](const HostCall &, HostReply reply) {
    askVerb(QStringLiteral("urltest"), QString(), std::move(reply));
  });
  endpoint.on(ch, vpn::urltestOne, [this](const HostCall &call, HostReply reply) {
    const QString tag = call.args.value(vpn::arg::tag).toString();
    // Keyed by this host run, so a cancel reaches only its own probes, and
    // only those sent before it.
    const qint64 seq = oneSeq_++;
    const QJsonObject c{{QStringLiteral("cmd"), QStringLiteral("urltestOne")},
                        {QStringLiteral("arg"), tag},
                        {QStringLiteral("oneKey"), probeKey_},
                        {QStringLiteral("seq"), seq}};
    ask(c, options_.probeTimeout, [reply](const HelperAnswer &a) {
      if (a.ok()) {
        reply.value(str(a.reply, "data"));
        return;
      }
      // Unreachable, or refused (busy, unauthorized, bad request): the node
      // was never probed, so no measured failure.
      reply.value(compact(
          QJsonObject{{QStringLiteral("delay"), -1}, {QStringLiteral("reason"), QStringLiteral("NO_SERVICE")}}));
    });
  });
  endpoint.on(ch, vpn::urltestOneCancel, [this](const HostCall &, HostReply reply) {
    // Sends the next free number without using it up: after probes 0 and 1 the cancel carries 2,
    // and the next probe is numbered 2 as well.
    const QJsonObject c{{QStringLiteral("cmd"), QStringLiteral("urltestOneCancel")},
                        {QStringLiteral("oneKey"), probeKey_},
                        {QStringLiteral("seq"), oneSeq_}};
    // The helper's answer is ignored, so the app's cancel succeeds even when the helper is out of
    // reach.
    ask(c, options_.callTimeout, [reply](const HelperAnswer &) { reply.value(); });
  });

  // ---- the round without a tunnel
  endpoint.on(ch, vpn::urltestConfigStart, [this](const HostCall &call, HostReply reply) {
    startRound(call.args.value(vpn::arg::config).toString(), std::move(reply));
  });
  // Results and reasons can be read while the round is running and then hold only the nodes
  // finished so far; urltestConfigDone tells when they are complete.
  endpoint.on(ch, vpn::urltestConfigResults,
              [this](const HostCall &, HostReply reply) { reply.value(jsonObjectText(round_.results)); });
  endpoint.on(ch, vpn::urltestConfigReasons,
              [this](const HostCall &, HostReply reply) { reply.value(jsonObjectText(round_.reasons)); });
  endpoint.on(ch, vpn::urltestConfigDone, [this](const HostCall &, HostReply reply) { reply.value(round_.done); });
  endpoint.on(ch, vpn::urltestSetup, [this](const HostCall &, HostReply reply) {
    QString mode = settings_ != nullptr ? settings_->urlTestMode : QString();
    const qsizetype targets = settings_ != nullptr ? settings_->urlTestTargets.size() : 0;
    reply.value(
        QStringLiteral(
            "本机直连测 TCP 建连耗时(不经内核),同时最多 %1 条,单条限时 %2ms;测速方式=%3,测速目标 %4 条(直连测速用不上)")
            .arg(options_.maxDials)
            .arg(options_.dialTimeout.count())
            .arg(mode.isEmpty() ? QStringLiteral("默认") : mode)
            .arg(targets));
  });

  // ---- rule files and logs
  endpoint.on(ch, vpn::writeRuleSet, [this](const HostCall &call, HostReply reply) {
    const HostValue nameValue = call.args.value(vpn::arg::name);
    const QString name = nameValue.toString();
    // The name becomes part of a path below, so only an exact match with the known list is let
    // through.
    if (!nameValue.isString() || !ruleSetFileNames().contains(name)) {
      reply.error(QStringLiteral("bad_args"), QStringLiteral("不认识的规则文件名:") + name);
      return;
    }
    const HostValue bytes = call.args.value(vpn::arg::bytes);
    if (!bytes.isBytes() && !bytes.isString()) {
      reply.error(QStringLiteral("bad_args"), QStringLiteral("规则文件内容缺失"));
      return;
    }
    // Content sent as text is stored as UTF-8. Empty content is accepted; only a missing value or
    // another type is refused.
    const QByteArray data = bytes.isBytes() ? bytes.toBytes() : bytes.toString().toUtf8();
    if (options_.rulesetDir.isEmpty() || !QDir().mkpath(options_.rulesetDir)) {
      reply.error(QStringLiteral("io_error"), QStringLiteral("规则目录建不出来:") + options_.rulesetDir);
      return;
    }
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
    // leaves the earlier rule file as it was.
    QSaveFile f(options_.rulesetDir + u'/' + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
      reply.error(QStringLiteral("io_error"), QStringLiteral("规则文件写不进去:") + f.errorString());
      return;
    }
    reply.value();
  });
  endpoint.on(ch, vpn::rulesetDir, [this](const HostCall &, HostReply reply) {
    // A folder counts once it holds every file the rules name.
    if (options_.rulesetDir.isEmpty()) {
      reply.value(QString());
      return;
    }
    for (const QString &n : ruleSetFileNames()) {
      if (!QFileInfo(options_.rulesetDir + u'/' + n).isFile()) {
        reply.value(QString());
        return;
      }
    }
    reply.value(QDir(options_.rulesetDir).absolutePath());
  });
  endpoint.on(ch, vpn::neLog, [this](const HostCall &, HostReply reply) {
    QString error;
    const std::optional<QString> text = readTail(options_.kernelLogPath, &error);
    // Three outcomes are kept apart: a read failure is an error, an existing file gives its text,
    // and an absent one gives null.
    if (!error.isEmpty()) reply.error(QStringLiteral("io_error"), error);
    else if (text) reply.value(*text);
    else reply.value();
  });
  endpoint.on(ch, vpn::readCrashLog, [this](const HostCall &, HostReply reply) {
    QString error;
    const std::optional<QString> text =
        options_.crashLogPath.isEmpty() ? std::nullopt : readTail(options_.crashLogPath, &error);
    if (!error.isEmpty()) reply.error(QStringLiteral("io_error"), error);
    else reply.value(text.value_or(QString()));
  });
}

// ---- the round without a tunnel: the time to open a TCP connection

std::optional<RoundPlan> planRound(const QString &config) {
  // Runs on a worker thread, so it works only on its argument and touches nothing of the relay. It
  // returns nothing when the config is not a JSON object with an outbounds list; an empty list
  // gives an empty plan.
  const QJsonDocument doc = QJsonDocument::fromJson(config.toUtf8());
  if (!doc.isObject() || !doc.object().value(QStringLiteral("outbounds")).isArray()) return std::nullopt;
  RoundPlan plan;
  QSet<QString> seen;
  for (const QJsonValue &v : doc.object().value(QStringLiteral("outbounds")).toArray()) {
    const QJsonObject o = v.toObject();
    const QString tag = str(o, "name");
    // Results are kept by name, so an entry without a name is dropped and the first of several
    // with the same name wins, even if that first one turns out to be unusable.
    if (tag.isEmpty() || seen.contains(tag)) continue;
    seen.insert(tag);
    const QString server = str(o, "server").trimmed();
    qint64 port = o.value(QStringLiteral("port")).toInteger(0);
    if (port <= 0 && o.value(QStringLiteral("mieru_ports")).isArray()) {
      // A mieru node listens on every port of its list: the first value's low end.
      const QString first = o.value(QStringLiteral("mieru_ports")).toArray().first().toString();
      // "2012-2022" gives 2012 and "2012" gives itself. Text that is not a number gives 0, which
      // sends the node to the skipped list.
      port = first.section(u'-', 0, 0).trimmed().toLongLong();
    }
    // The range is checked while the port is still 64 bits wide; cast to 16 bits first, 65536
    // would turn into 0.
    if (server.isEmpty() || port <= 0 || port > 65535) {
      plan.skipped.append(tag);
      continue;
    }
    plan.dials.append({tag, server, static_cast<quint16>(port)});
  }
  return plan;
}

void VpnRelay::startRound(const QString &config, HostReply reply) {
  // A new round supersedes the one before: late answers find another generation.
  const quint64 gen = round_.gen + 1;
  // Clears the results, the reasons, the queue and the count of open dials. Dials of the earlier
  // round may still be running, but their callbacks return before touching the count, so it starts
  // correctly from zero.
  round_ = Round();
  round_.gen = gen;
  round_.done = false;
  // Read off the UI thread: the settings of 20,000 nodes take more than a
  // frame to read. Until then the round has no results and is not done.
  QFuture<std::optional<RoundPlan>> planning = QtConcurrent::run([config] { return planRound(config); });
  // Passing this as the context brings the callback back to the relay's own thread, where round_
  // can be changed without a lock.
  planning.then(this, [this, gen, reply](const std::optional<RoundPlan> &plan) {
    if (gen != round_.gen) {
      reply.value();  // a later round took its place
      return;
    }
    if (!plan) {
      // Marked done as well as answered with an error, so that an app polling for the end does not
      // wait forever.
      round_.done = true;
      reply.error(QStringLiteral("bad_config"), QStringLiteral("测速配置看不懂(要有 outbounds 列表)"));
      return;
    }
    // Skipped nodes get a reason but no entry in the results, since nothing was measured for them.
    for (const QString &tag : plan->skipped) round_.reasons.insert(tag, QStringLiteral("SKIPPED"));
    for (const RoundPlan::Dial &d : plan->dials) round_.queue.append({d.tag, {d.server, d.port}});
    // The app is answered once the queue is filled, not when the round ends. The pump call that
    // follows is needed even for an empty queue, because it marks the round done.
    reply.value();
    pump();
  });
}

// Keeps up to maxDials dials open. With a limit of 2 and three nodes, two start at once, the first
// to finish starts the third, and the last to finish marks the round done.
void VpnRelay::pump() {
  while (round_.inFlight < options_.maxDials && !round_.queue.isEmpty()) {
    const auto [tag, target] = round_.queue.takeFirst();
    // Counted before the dialer is called, since a dialer may answer at once; its callback then
    // lowers the count and may enter pump again, and the loop reads the queue and the count afresh
    // each time.
    ++round_.inFlight;
    const quint64 gen = round_.gen;
    dialer_(target.first, target.second, options_.dialTimeout, this, [this, gen, tag = tag](qint64 ms, QString reason) {
      if (gen != round_.gen) return;
      --round_.inFlight;
      // Zero is a valid time; every negative value is stored as -1.
      round_.results.insert(tag, ms >= 0 ? ms : -1);
      if (!reason.isEmpty()) round_.reasons.insert(tag, reason);
      if (round_.queue.isEmpty() && round_.inFlight == 0) round_.done = true;
      else pump();
    });
  }
  if (round_.queue.isEmpty() && round_.inFlight == 0) round_.done = true;
}

VpnRelay::Dialer VpnRelay::tcpDialer() {
  return [](const QString &host, quint16 port, milliseconds limit, QObject *context,
            std::function<void(qint64, QString)> done) {
    // Holds the state of one dial, shared by the timer, the lookup and the socket handlers;
    // finished lets only the first of them report.
    struct Dial {
      bool finished = false;
      QElapsedTimer clock;
      std::function<void(qint64, QString)> done;
    };
    auto d = std::make_shared<Dial>();
    d->done = std::move(done);
    auto *sock = new QTcpSocket(context);
    auto finish = [d, sock](qint64 ms, QString reason) {
      if (d->finished) return;
      d->finished = true;
      sock->disconnect();
      sock->abort();
      sock->deleteLater();
      d->done(ms, std::move(reason));
    };
    // The limit covers the name lookup and the connection together, although the reported time
    // counts only the connection. With sock as the context, the timer does nothing once the socket
    // is gone.
    QTimer::singleShot(limit, sock, [finish] { finish(-1, QStringLiteral("DIAL_TIMEOUT")); });
    QObject::connect(sock, &QTcpSocket::connected, sock, [d, finish] { finish(d->clock.elapsed(), QString()); });
    QObject::connect(sock, &QTcpSocket::errorOccurred, sock, [sock, finish](QAbstractSocket::SocketError e) {
      switch (e) {
        case QAbstractSocket::ConnectionRefusedError: finish(-1, QStringLiteral("DIAL_REFUSED")); break;
        case QAbstractSocket::SocketTimeoutError: finish(-1, QStringLiteral("DIAL_TIMEOUT")); break;
        case QAbstractSocket::RemoteHostClosedError: finish(-1, QStringLiteral("DIAL_RESET")); break;
        case QAbstractSocket::NetworkError: finish(-1, QStringLiteral("DIAL_UNREACHABLE")); break;
        case QAbstractSocket::HostNotFoundError: finish(-1, QStringLiteral("DNS_FAIL")); break;
        // Errors without a fixed code keep the socket's own words after the prefix.
        default: finish(-1, QStringLiteral("DIAL_ERR:") + sock->errorString()); break;
      }
    });
    auto connectTo = [d, sock, port](const QHostAddress &address) {
      // Started right before connecting, so for a host name the clock begins only after the lookup
      // has answered.
      d->clock.start();
      sock->connectToHost(address, port);
    };
    QHostAddress literal;
    // A literal IPv4 or IPv6 address needs no lookup and is dialled directly.
    if (literal.setAddress(host)) {
      connectTo(literal);
      return;
    }
    // The name is looked up first, so the time is the connection's alone.
    QHostInfo::lookupHost(host, sock, [connectTo, finish](const QHostInfo &info) {
      if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        finish(-1, QStringLiteral("DNS_FAIL"));
        return;
      }
      // Only the first address found is dialled, so the result is the time for that one address.
      connectTo(info.addresses().first());
    });
  };
}

}  // namespace quillon
