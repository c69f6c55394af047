/*
 * Models the VPN host, its helper and one tunnel behind the fake host's VPN channel. The
 * constructor scripts the channel's methods with functions that read and change this object's
 * state, while tests steer the same state through calls such as crash, startForeign and setDelay.
 * Connecting, stopping and round phases are worked out from stored times when someone asks; starts
 * and single probes are held calls that a timer releases. The counters tunnelGen_, roundGen_ and
 * cancelEpoch_ let a late probe notice that its tunnel, round or request is no longer current.
 */
#include "fake_tunnel.h"

#include "core/host_methods.h"
#include "core/worker.h"
#include "services/vpn_relay.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace quillon::testkit {

using namespace host;

namespace {

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

const QStringList &ruleNames() { return vpn::ruleSetFileNames(); }

// The helper's and the relay's texts, as the app sees them.
const QString kOccupied = QStringLiteral("已有隧道在跑(另一款 App 刚连上),自动重连不接管");
const QString kOwnStartPending = QStringLiteral("本 App 上一发连接还在建立中");
const QString kForeignOwner = QStringLiteral(
    "foreign_owner: 隧道正归另一个登录用户(uid=502)使用,uid=501 不能动它 —— 请让那个用户自己断开,或注销他的会话");
const QString kBusy = QStringLiteral("busy: 同时在线的连接已达上限 64,请稍后再试");
const QString kCanceled = QStringLiteral("已取消:连接过程中收到了断开请求");
const QString kStopped = QStringLiteral("小助手按请求停掉了隧道");

// A failed probe is still a value reply, not a channel error. With -7 and no reason this gives
// delay -1 and FAILED; with 80 the reason is dropped.
FakeAnswer probeReply(qint64 ms, const QString &reason) {
  QJsonObject o{{QStringLiteral("delay"), ms < 0 ? -1 : ms}};
  if (ms < 0) o.insert(QStringLiteral("reason"), reason.isEmpty() ? QStringLiteral("FAILED") : reason);
  return FakeAnswer::value(compact(o));
}

}  // namespace

qint64 FakeTunnel::now() const { return Clock::current().monotonicMs(); }

// With timing.connecting at 500 ms and startedAt_ at 2000, this turns true at 2500 without a
// timer.
bool FakeTunnel::ready() const { return up() && now() - startedAt_ >= timing.connecting.count(); }

QString FakeTunnel::state() const {
  // A pending start comes first, so a restart shows connecting although takeDown has just opened
  // the stopping window.
  if (!starts_.isEmpty()) return vpn::state::connecting.toString();
  if (up()) return ready() ? vpn::state::connected.toString() : vpn::state::connecting.toString();
  return now() < stoppingUntil_ ? vpn::state::disconnecting.toString() : vpn::state::disconnected.toString();
}

// The first trouble found wins: a missing helper hides one that does not answer, and that hides a
// busy one. No value means the request may go on.
std::optional<FakeTunnel::Refusal> FakeTunnel::refusal(bool forStart, bool noInstall) const {
  if (!installed_)
    return Refusal{
        forStart && noInstall ? QStringLiteral("helper_install_needed") : QStringLiteral("helper_not_installed"),
        QStringLiteral("小助手没有安装")};
  if (!answering_) return Refusal{QStringLiteral("helper_no_reply"), QStringLiteral("小助手没有回应")};
  if (busy_) return Refusal{QStringLiteral("busy"), kBusy};
  return std::nullopt;
}

QString FakeTunnel::lastExitJson(bool helperAsked) const {
  // If the helper could not be asked, a running tunnel is not claimed, but the app's own pending
  // starts still count.
  const bool tunnelMine = !starts_.isEmpty() || (helperAsked && mineUp());
  // With no exit record and no tunnel to claim, the answer is an empty text, not an empty JSON
  // object.
  if (!exit_) return tunnelMine ? compact(QJsonObject{{QStringLiteral("tunnelMine"), true}}) : QString();
  QJsonObject o{{QStringLiteral("crashed"), exit_->crashed},
                {QStringLiteral("code"), exit_->code},
                {QStringLiteral("detail"), exit_->detail},
                {QStringLiteral("tunnelMine"), tunnelMine}};
  // mine is optional, and without a value the key is left out, so a reader can tell unset from
  // false.
  if (exit_->mine) o.insert(QStringLiteral("mine"), *exit_->mine);
  return compact(o);
}

void FakeTunnel::fail(const QString &code, const QString &detail) { lastError_ = code + u'|' + detail; }

// The kernel goes: probes in flight lose it, the helper cleans up a while.
void FakeTunnel::takeDown() {
  owner_ = Owner::None;
  // Probes in flight carry the old number, so finishProbe turns them down even if another tunnel
  // is up by then.
  ++tunnelGen_;
  stoppingUntil_ = now() + timing.stopping.count();
}

// No timer ends a round, so code that reads or changes round state calls this first. With
// timing.probe at 1000 and a round begun at 5000, the first call at 6000 or later fills results_.
// A tag without a set delay gets 80, and a negative delay becomes -1. Delays are looked up here,
// so a setDelay made during the round still counts.
void FakeTunnel::settleRound() {
  if (!roundRunning_ || now() - roundAt_ < timing.probe.count()) return;
  for (const QString &t : roundTags_) {
    const auto it = delays_.constFind(t);
    results_.insert(t, it == delays_.cend() ? 80 : std::max<qint64>(it->first, -1));
  }
  roundRunning_ = false;
}

// A stop cancels the helper's round; what it measured so far stays readable.
void FakeTunnel::cancelRound() {
  // A round whose time is already over counts as finished, not cancelled.
  settleRound();
  if (!roundRunning_) return;
  roundRunning_ = false;
  // finishProbe keeps a single probe that carries the old number out of results_.
  ++roundGen_;
}

void FakeTunnel::crash(const QString &code, const QString &detail) {
  if (!up()) return;
  // A round already due gets its measured results; after this, a round still marked as running was
  // cut short and its tags become -1.
  settleRound();
  if (roundRunning_) {
    // The round's probes fail against a kernel that is gone.
    for (const QString &t : roundTags_) results_.insert(t, -1);
    roundRunning_ = false;
  }
  // takeDown sets owner_ to None, so the old owner is kept to choose the exit record.
  const Owner was = owner_;
  takeDown();
  if (was == Owner::OtherUser) {
    // The helper shows that exit only to its user: here it simply went.
    exit_ = Exit{false, QStringLiteral("stopped"), kStopped, false, false};
  } else {
    // The last field marks the helper's own record, which survives reopenApp and a refused start.
    // It goes once a start claims the tunnel or a foreign one comes up.
    exit_ = Exit{true, code, detail, was == Owner::Mine, true};
  }
}

void FakeTunnel::startForeign(Foreign who) {
  settleRound();
  owner_ = who == Foreign::App ? Owner::OtherApp : Owner::OtherUser;
  ++tunnelGen_;
  // Dated back by the whole connecting time, so ready() holds at once and there is no connecting
  // phase.
  startedAt_ = now() - timing.connecting.count();
  exit_.reset();
}

void FakeTunnel::stopForeign() {
  if (owner_ != Owner::OtherApp && owner_ != Owner::OtherUser) return;
  cancelRound();
  takeDown();
  // A stop nobody of this app asked for, of a tunnel that was not this app's.
  exit_ = Exit{false, QStringLiteral("stopped"), kStopped, false, false};
}

// Clears what the app's side remembers: the last error, an exit record that is not the helper's,
// and the dial round. The tunnel, the helper's record and the measured results stay.
void FakeTunnel::reopenApp() {
  lastError_.clear();
  if (exit_ && !exit_->helpers) exit_.reset();
  dialAt_ = -1;
  dialTags_.clear();
  dialSkipped_.clear();
}

// Used up by one start that gets past the refusal and owner checks; a start turned away earlier
// leaves it waiting.
void FakeTunnel::failNextStart(const QString &code, const QString &message) { failNext_ = {code, message}; }

void FakeTunnel::releasePlanned(int call, const std::optional<RoundPlan> &plan) {
  dialTags_.clear();
  dialSkipped_.clear();
  if (!plan) {
    // Minus one means no round, which roundDone takes as finished, so the results read as done and
    // empty.
    dialAt_ = -1;
    host_.release(
        call, FakeAnswer::error(QStringLiteral("bad_config"), QStringLiteral("测速配置看不懂(要有 outbounds 列表)")));
    return;
  }
  for (const RoundPlan::Dial &d : plan->dials) dialTags_.append(d.tag);
  dialSkipped_ = plan->skipped;
  // The round's time runs from the moment the plan is delivered, not from the app's call.
  dialAt_ = now();
  host_.release(call, FakeAnswer::value());
}

// Feeds the rounds and single probes that go through the tunnel, while setDial feeds the round
// without one. A negative ms means failure.
void FakeTunnel::setDelay(const QString &tag, qint64 ms, const QString &reason) { delays_[tag] = {ms, reason}; }

void FakeTunnel::setDial(const QString &tag, qint64 ms, const QString &reason) { dials_[tag] = {ms, reason}; }

void FakeTunnel::finishStart(int call) {
  // Taken out first, so state() no longer says connecting because of this start.
  const PendingStart s = starts_.take(call);
  // A cancelled start never got the tunnel, so owner_ stays as it is and no exit record is
  // written, just the last error.
  if (s.cancelled) {
    // The helper stops the kernel it just launched.
    stoppingUntil_ = now() + timing.stopping.count();
    fail(QStringLiteral("canceled"), kCanceled);
    host_.release(call, FakeAnswer::error(QStringLiteral("canceled"), kCanceled));
    return;
  }
  // The new tunnel is in place before the release, because the reply can lead the app to ask about
  // it right away.
  tags_ = s.tags;
  node_ = s.node;
  mode_ = s.mode;
  owner_ = Owner::Mine;
  ++tunnelGen_;
  startedAt_ = now();
  host_.release(call, FakeAnswer::value());
}

// Compares the numbers the probe was sent with to the current ones. A cancel is reported ahead of
// a lost tunnel.
FakeAnswer FakeTunnel::finishProbe(const Probe &p) {
  if (cancelEpoch_ != p.cancelEpoch) return probeReply(-1, QStringLiteral("CANCELLED"));
  if (tunnelGen_ != p.tunnelGen || !up()) return probeReply(-1, QStringLiteral("NOT_RUNNING"));
  const auto it = delays_.constFind(p.tag);
  const qint64 ms = it == delays_.cend() ? 80 : it->first;
  const QString reason = ms >= 0 || it == delays_.cend() ? QString() : it->second;
  // Any other reason goes back to the caller without touching results_: a delay of -1 with DNS
  // answers DNS and leaves the tag's entry alone, while -1 with TIMEOUT goes on and can store -1.
  if (ms < 0 && !reason.isEmpty() && reason != u"TIMEOUT" && reason != u"FAILED") return probeReply(ms, reason);
  // The result joins the round's; a round begun or cancelled meanwhile wins.
  settleRound();
  // A probe sent at number 3 during a round still matches after that round ends normally. A new
  // round makes it 4, and the probe is dropped.
  if (roundGen_ != p.roundGen) return probeReply(-1, QStringLiteral("CANCELLED"));
  results_.insert(p.tag, ms < 0 ? -1 : ms);
  return probeReply(ms, reason);
}

// The scripts keep a pointer to this object, so it must live as long as the host can serve VPN
// calls. A test may replace one of them with a later on, or put a once in front of it.
FakeTunnel::FakeTunnel(FakeHost &host, QString clientName) : host_(host), client_(std::move(clientName)) {
  const auto ch = kVpnChannel;
  auto value = [](HostValue v = {}) { return FakeAnswer::value(std::move(v)); };

  host.on(
      ch, vpn::start, FakeAnswer::compute([this](const FakeCall &c) {
        const bool autoStart = c.arg(vpn::arg::autoReconnect).toBool();
        const bool noInstall = c.arg(vpn::arg::noInstall).toBool();
        // This turns away automatic starts alone. A manual one goes on, so starts_ can hold
        // several, each under its call index with its own timer.
        if (autoStart && !starts_.isEmpty()) {
          fail(QStringLiteral("tunnel_occupied_mine"), kOwnStartPending);
          return FakeAnswer::error(QStringLiteral("tunnel_occupied_mine"), kOwnStartPending);
        }
            // The host forgets what it saw; the helper keeps its record until a
            // start claims the tunnel.
        if (exit_ && !exit_->helpers) exit_.reset();
        lastError_.clear();
        if (const std::optional<Refusal> no = refusal(true, noInstall)) {
          fail(no->code, no->message);
          return FakeAnswer::error(no->code, no->message);
        }
            // The helper's owner check comes first, automatic or not.
        if (owner_ == Owner::OtherUser) {
          fail(QStringLiteral("foreign_owner"), kForeignOwner);
          return FakeAnswer::error(QStringLiteral("foreign_owner"), kForeignOwner);
        }
        // A manual start passes here and replaces the running tunnel, even another app's; an
        // automatic one does not take over.
        if (autoStart && up()) {
          const QString code = mineUp() ? QStringLiteral("tunnel_occupied_mine") : QStringLiteral("tunnel_occupied");
          fail(code, kOccupied);
          return FakeAnswer::error(code, kOccupied);
        }
        // The start has claimed the tunnel by now, so the helper's exit record goes as well, even
        // if the start fails below.
        exit_.reset();
        if (failNext_) {
          const auto [code, message] = *failNext_;
          failNext_.reset();
          fail(code, message);
          return FakeAnswer::error(code, message);
        }
            // The helper stops a running kernel before it reads the new document.
        if (up()) takeDown();
        const QJsonDocument doc = QJsonDocument::fromJson(c.arg(vpn::arg::config).toString().toUtf8());
        if (!doc.isObject()) {
          fail(QStringLiteral("bad_config"), QStringLiteral("配置不是 JSON 对象"));
          return FakeAnswer::error(QStringLiteral("bad_config"), QStringLiteral("配置不是 JSON 对象"));
        }
        PendingStart s;
        for (const QJsonValue &v : doc.object().value(QStringLiteral("outbounds")).toArray()) {
          const QString name = v.toObject().value(QStringLiteral("name")).toString();
          if (!name.isEmpty()) s.tags.append(name);
        }
        const QJsonArray groups = doc.object().value(QStringLiteral("groups")).toArray();
        // The first group's default names the node. Outbounds a, b and one without a name, with no
        // groups and no mode, give the tags a and b, node auto and mode rule.
        s.node = groups.isEmpty() ? QString() : groups.first().toObject().value(QStringLiteral("default")).toString();
        if (s.node.isEmpty()) s.node = QStringLiteral("auto");
        s.mode = doc.object().value(QStringLiteral("mode")).toString(QStringLiteral("rule"));
        starts_.insert(c.index, s);
        const int call = c.index;
        // The host stores the hold after this function returns, so finishStart must come from a
        // later timer; run directly, its release would find no held call.
        Clock::current().callAfter(timing.accept, &timers_, [this, call] { finishStart(call); });
        return FakeAnswer::hold();
      }));

  host.on(ch, vpn::stop, FakeAnswer::compute([this](const FakeCall &) {
            // Without a helper there is nothing to stop, and that counts as success.
            if (!installed_) return FakeAnswer::value(true);
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            // A host that is not root may not stop another user's tunnel.
            if (owner_ == Owner::OtherUser) return FakeAnswer::error(QStringLiteral("foreign_owner"), kForeignOwner);
            cancelRound();
            if (!starts_.isEmpty()) {
              // The stop answers true right away, while the start's own call gets its canceled
              // error when finishStart runs.
              for (PendingStart &s : starts_) s.cancelled = true;
            } else if (up()) {
              // Read before takeDown, which clears the owner.
              const bool wasMine = mineUp();
              takeDown();
              exit_ = Exit{false, QStringLiteral("stopped"), kStopped, wasMine, false};
            }
            return FakeAnswer::value(true);
          }));

  host.on(ch, vpn::status, FakeAnswer::compute([this](const FakeCall &) {
            // A missing helper is not an error for status, and no last error is written.
            if (!installed_)
              return FakeAnswer::value(starts_.isEmpty() ? vpn::state::disconnected.toString()
                                                         : vpn::state::connecting.toString());
            if (const std::optional<Refusal> no = refusal()) {
              // A helper that does not answer leaves a last error; a busy one returns its error
              // without recording it.
              if (!answering_) fail(no->code, no->message);
              return FakeAnswer::error(no->code, no->message);
            }
            return FakeAnswer::value(state());
          }));

  host.on(ch, vpn::lastExit, FakeAnswer::compute([this](const FakeCall &) {
            // A refusal does not become an error here; it just stops lastExitJson from claiming a
            // running tunnel.
            return FakeAnswer::value(lastExitJson(!refusal().has_value()));
          }));
  host.on(ch, vpn::lastError, FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(lastError_); }));

  // The owner's verbs: another user's tunnel is theirs alone.
  host.on(ch, vpn::switchNode, FakeAnswer::compute([this](const FakeCall &c) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            if (owner_ == Owner::OtherUser) return FakeAnswer::error(QStringLiteral("foreign_owner"), kForeignOwner);
            const QString tag = c.arg(vpn::arg::tag).toString();
            // fail is an ordinary value, not a channel error. auto is accepted without being among
            // the tags.
            if (!up() || (!tags_.contains(tag) && tag != u"auto")) return FakeAnswer::value(QStringLiteral("fail"));
            node_ = tag;
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::setMode, FakeAnswer::compute([this](const FakeCall &c) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            if (owner_ == Owner::OtherUser) return FakeAnswer::error(QStringLiteral("foreign_owner"), kForeignOwner);
            // Case and outer spaces do not matter, so Global with a trailing space becomes global.
            const QString mode = c.arg(vpn::arg::mode).toString().trimmed().toLower();
            if (!up() || (mode != u"rule" && mode != u"global" && mode != u"direct"))
              return FakeAnswer::value(QStringLiteral("fail"));
            mode_ = mode;
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::stats, FakeAnswer::compute([this](const FakeCall &) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            return FakeAnswer::value(ready() ? QStringLiteral("1200,34000") : QStringLiteral("0,0"));
          }));

  // The helper's latency tracker: one round at a time, its results readable
  // until the next round begins (also after the tunnel stopped).
  host.on(ch, vpn::urltest, FakeAnswer::compute([this](const FakeCall &) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            settleRound();
            // A call during a running round also answers ok but changes nothing: the round keeps
            // its start time and number.
            if (!roundRunning_) {
              ++roundGen_;
              results_.clear();
              // Without a kernel the round ends before it measured anything.
              roundRunning_ = up();
              roundAt_ = now();
              // A copy, so a restart with other nodes does not change which tags this round
              // reports.
              roundTags_ = tags_;
            }
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::urltestRunning, FakeAnswer::compute([this](const FakeCall &) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            settleRound();
            return FakeAnswer::value(roundRunning_ ? QStringLiteral("1") : QStringLiteral("0"));
          }));
  host.on(ch, vpn::delays, FakeAnswer::compute([this](const FakeCall &) {
            if (const std::optional<Refusal> no = refusal()) return FakeAnswer::error(no->code, no->message);
            settleRound();
            return FakeAnswer::value(jsonObjectText(results_));
          }));
  host.on(ch, vpn::urltestOne, FakeAnswer::compute([this](const FakeCall &c) {
            const QString tag = c.arg(vpn::arg::tag).toString().trimmed();
            // Unreachable or refusing: nothing was measured.
            if (refusal()) return probeReply(-1, QStringLiteral("NO_SERVICE"));
            // The order decides the reason: an unknown tag without a tunnel gives NOT_RUNNING, and
            // NOT_FOUND once one is up.
            if (tag.isEmpty() || tag == u"auto") return probeReply(-1, QStringLiteral("NOT_FOUND"));
            if (!up()) return probeReply(-1, QStringLiteral("NOT_RUNNING"));
            if (!tags_.contains(tag)) return probeReply(-1, QStringLiteral("NOT_FOUND"));
            const Probe p{tag, cancelEpoch_, tunnelGen_, roundGen_};
            const int call = c.index;
            Clock::current().callAfter(timing.probe, &timers_, [this, call, p] {
              // Passed as a computed answer, so finishProbe runs inside release and only if the
              // call is still held; otherwise nothing is written to results_.
              host_.release(call, FakeAnswer::compute([this, p](const FakeCall &) { return finishProbe(p); }));
            });
            return FakeAnswer::hold();
          }));
  // Marks every probe this app sent before it.
  host.on(ch, vpn::urltestOneCancel, FakeAnswer::compute([this](const FakeCall &) {
            // Probes already sent are not answered here; they report CANCELLED when their own time
            // is up. Probes sent afterwards carry the new number.
            if (!refusal()) ++cancelEpoch_;
            return FakeAnswer::value();
          }));

  // The round without a tunnel, planned as the relay plans it.
  // Read on the app's background worker, as the host reads it off its UI
  // thread: the settings of 20,000 nodes take more than a frame to read.
  host.on(ch, vpn::urltestConfigStart, FakeAnswer::compute([this](const FakeCall &c) {
            // The worker gets this text alone and does not touch the model or the call record.
            const QString config = c.arg(vpn::arg::config).toString();
            QFuture<std::optional<RoundPlan>> planning =
                QtConcurrent::run(&backgroundWorker(), [config] { return planRound(config); });
            // A plan ready before .then() runs its continuation right here,
            // before this answer is held: the release then finds nothing to
            // release. It goes on a later turn instead.
            planning.then(&timers_, [this, call = c.index](const std::optional<RoundPlan> &plan) {
              QMetaObject::invokeMethod(
                  &timers_, [this, call, plan] { releasePlanned(call, plan); }, Qt::QueuedConnection);
            });
            return FakeAnswer::hold();
          }));
  // With timing.dial at 3000 and dialAt_ at 1000, the round is done from 4000 on.
  auto roundDone = [this] { return dialAt_ < 0 || now() - dialAt_ >= timing.dial.count(); };
  host.on(ch, vpn::urltestConfigDone,
          FakeAnswer::compute([roundDone](const FakeCall &) { return FakeAnswer::value(roundDone()); }));
  host.on(ch, vpn::urltestConfigResults, FakeAnswer::compute([this, roundDone](const FakeCall &) {
            QMap<QString, qint64> results;
            // Until the round is done the object is empty, with no partial results. Then a tag
            // without a set dial gets 20 and a failed one -1.
            if (roundDone()) {
              for (const QString &t : dialTags_) {
                const auto it = dials_.constFind(t);
                results.insert(t, it == dials_.cend() ? 20 : (it->first >= 0 ? it->first : -1));
              }
            }
            return FakeAnswer::value(jsonObjectText(results));
          }));
  host.on(ch, vpn::urltestConfigReasons, FakeAnswer::compute([this, roundDone](const FakeCall &) {
            QMap<QString, QString> reasons;
            // Skipped tags are known from the plan and can be read at once; dial failures wait for
            // the end of the round.
            for (const QString &t : dialSkipped_) reasons.insert(t, QStringLiteral("SKIPPED"));
            if (roundDone()) {
              for (const QString &t : dialTags_) {
                const auto it = dials_.constFind(t);
                if (it != dials_.cend() && it->first < 0)
                  reasons.insert(t, it->second.isEmpty() ? QStringLiteral("DIAL_ERR") : it->second);
              }
            }
            return FakeAnswer::value(jsonObjectText(reasons));
          }));
  host.on(ch, vpn::urltestSetup, value(QStringLiteral("本机直连测 TCP 建连耗时(模型)")));

  // Rule files, logs, the host's own answers.
  host.on(ch, vpn::writeRuleSet, FakeAnswer::compute([this](const FakeCall &c) {
            const HostValue name = c.arg(vpn::arg::name);
            const HostValue bytes = c.arg(vpn::arg::bytes);
            if (!name.isString() || !ruleNames().contains(name.toString()))
              return FakeAnswer::error(QStringLiteral("bad_args"),
                                       QStringLiteral("不认识的规则文件名:") + name.toString());
            if (!bytes.isBytes() && !bytes.isString())
              return FakeAnswer::error(QStringLiteral("bad_args"), QStringLiteral("规则文件内容缺失"));
            // Text is stored as UTF-8, so both kinds of content end up as bytes.
            ruleFiles_.insert(name.toString(), bytes.isBytes() ? bytes.toBytes() : bytes.toString().toUtf8());
            return FakeAnswer::value();
          }));
  host.on(ch, vpn::rulesetDir, FakeAnswer::compute([this](const FakeCall &) {
            // One rule file not yet written is enough for an empty path.
            for (const QString &n : ruleNames())
              if (!ruleFiles_.contains(n)) return FakeAnswer::value(QString());
            return FakeAnswer::value(QStringLiteral("/fake-host/rulesets"));
          }));
  host.on(ch, vpn::neLog, FakeAnswer::compute([this](const FakeCall &) {
            return up() ? FakeAnswer::value(QStringLiteral("2026-12-16T22:04:16.123Z INFO [phase] ready\n"))
                        : FakeAnswer::value();
          }));
  host.on(ch, vpn::readCrashLog, value(QString()));
  host.on(ch, vpn::isOnCellular, value(false));
  host.on(ch, vpn::appVersion,
          value(HostValue::map({{vpn::key::name, QStringLiteral("0.1.0")}, {vpn::key::code, 100}})));
  // Accepted without any effect on the model; left unscripted, they would get the host's default
  // answer.
  for (QStringView m : {vpn::stopMonitors, vpn::setClockOffsetMs, vpn::setUrlTestOnCellular, vpn::setUrlTestTargets,
                        vpn::setUrlTestMode})
    host.on(ch, m, value());
}

}  // namespace quillon::testkit
