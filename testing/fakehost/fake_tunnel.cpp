#include "fake_tunnel.h"

#include "core/host_methods.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quillon::testkit {

using namespace host;

namespace {

QString compact(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

const QStringList &ruleNames() { return vpn::ruleSetFileNames(); }

}  // namespace

qint64 FakeTunnel::now() const { return Clock::current().monotonicMs(); }

bool FakeTunnel::ready() const { return up() && now() - startedAt_ >= timing.connecting.count(); }

QString FakeTunnel::state() const {
  if (!installed_) return vpn::state::disconnected.toString();
  if (up()) return ready() ? vpn::state::connected.toString() : vpn::state::connecting.toString();
  return now() < stoppingUntil_ ? vpn::state::disconnecting.toString() : vpn::state::disconnected.toString();
}

bool FakeTunnel::probesDone() const { return urltestAt_ < 0 || now() - urltestAt_ >= timing.probe.count(); }

FakeAnswer FakeTunnel::unreachable(bool forStart, bool noInstall) const {
  if (!installed_)
    return FakeAnswer::error(
        forStart && noInstall ? QStringLiteral("helper_install_needed") : QStringLiteral("helper_not_installed"),
        QStringLiteral("小助手没有安装"));
  return FakeAnswer::error(QStringLiteral("helper_no_reply"), QStringLiteral("小助手没有回应"));
}

QString FakeTunnel::lastExitJson() const {
  const bool tunnelMine = mineUp();
  if (!exit_) return tunnelMine ? compact(QJsonObject{{QStringLiteral("tunnelMine"), true}}) : QString();
  QJsonObject o{{QStringLiteral("crashed"), exit_->crashed},
                {QStringLiteral("code"), exit_->code},
                {QStringLiteral("detail"), exit_->detail},
                {QStringLiteral("tunnelMine"), tunnelMine}};
  if (exit_->mine) o.insert(QStringLiteral("mine"), *exit_->mine);
  return compact(o);
}

void FakeTunnel::crash(const QString &code, const QString &detail) {
  if (!up()) return;
  exit_ = Exit{true, code, detail, owner_ == Owner::Mine};
  owner_ = Owner::None;
  stoppingUntil_ = now() + timing.stopping.count();  // the helper's cleanup
  urltestAt_ = -1;
}

void FakeTunnel::startForeign() {
  owner_ = Owner::Foreign;
  startedAt_ = now() - timing.connecting.count();
  exit_.reset();
}

void FakeTunnel::stopForeign() {
  if (owner_ != Owner::Foreign) return;
  owner_ = Owner::None;
  stoppingUntil_ = now() + timing.stopping.count();
}

void FakeTunnel::failNextStart(const QString &code, const QString &message) { failNext_ = {code, message}; }

void FakeTunnel::setDelay(const QString &tag, qint64 ms, const QString &reason) { delays_[tag] = {ms, reason}; }

void FakeTunnel::setDial(const QString &tag, qint64 ms, const QString &reason) { dials_[tag] = {ms, reason}; }

FakeTunnel::FakeTunnel(FakeHost &host, QString clientName) : client_(std::move(clientName)) {
  const auto ch = kVpnChannel;
  auto value = [](HostValue v = {}) { return FakeAnswer::value(std::move(v)); };

  host.on(
      ch, vpn::start, FakeAnswer::compute([this](const FakeCall &c) {
        const bool autoStart = c.arg(vpn::arg::autoReconnect).toBool();
        const bool noInstall = c.arg(vpn::arg::noInstall).toBool();
        if (!installed_ || !answering_) {
          lastError_ = !installed_ ? (noInstall ? QStringLiteral("helper_install_needed|小助手没有安装")
                                                : QStringLiteral("helper_not_installed|小助手没有安装"))
                                   : QStringLiteral("helper_no_reply|小助手没有回应");
          return unreachable(true, noInstall);
        }
        if (autoStart && up()) {
          const QString code = mineUp() ? QStringLiteral("tunnel_occupied_mine") : QStringLiteral("tunnel_occupied");
          lastError_ = code + QStringLiteral("|已有隧道在跑(另一款 App 刚连上),自动重连不接管");
          return FakeAnswer::error(code, QStringLiteral("已有隧道在跑(另一款 App 刚连上),自动重连不接管"));
        }
        exit_.reset();
        lastError_.clear();
        if (failNext_) {
          const auto [code, message] = *failNext_;
          failNext_.reset();
          lastError_ = code + u'|' + message;
          return FakeAnswer::error(code, message);
        }
        const QJsonDocument doc = QJsonDocument::fromJson(c.arg(vpn::arg::config).toString().toUtf8());
        if (!doc.isObject()) {
          lastError_ = QStringLiteral("bad_config|配置不是 JSON 对象");
          return FakeAnswer::error(QStringLiteral("bad_config"), QStringLiteral("配置不是 JSON 对象"));
        }
        tags_.clear();
        for (const QJsonValue &v : doc.object().value(QStringLiteral("outbounds")).toArray()) {
          const QString name = v.toObject().value(QStringLiteral("name")).toString();
          if (!name.isEmpty()) tags_.append(name);
        }
        const QJsonArray groups = doc.object().value(QStringLiteral("groups")).toArray();
        node_ = groups.isEmpty() ? QString() : groups.first().toObject().value(QStringLiteral("default")).toString();
        if (node_.isEmpty()) node_ = QStringLiteral("auto");
        mode_ = doc.object().value(QStringLiteral("mode")).toString(QStringLiteral("rule"));
        owner_ = Owner::Mine;
        startedAt_ = now();
        urltestAt_ = -1;
        return FakeAnswer::value();
      }));

  host.on(ch, vpn::stop, FakeAnswer::compute([this](const FakeCall &) {
            if (!installed_) return FakeAnswer::value(true);
            if (!answering_) return unreachable(false, false);
            if (up()) {
              owner_ = Owner::None;
              stoppingUntil_ = now() + timing.stopping.count();
              exit_ = Exit{false, QStringLiteral("stopped"), QStringLiteral("小助手按请求停掉了隧道"), std::nullopt};
            }
            urltestAt_ = -1;
            return FakeAnswer::value(true);
          }));

  host.on(ch, vpn::status, FakeAnswer::compute([this](const FakeCall &) {
            if (installed_ && !answering_) {
              lastError_ = QStringLiteral("helper_no_reply|小助手没有回应");
              return unreachable(false, false);
            }
            return FakeAnswer::value(state());
          }));

  host.on(ch, vpn::lastExit,
          FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(lastExitJson()); }));
  host.on(ch, vpn::lastError, FakeAnswer::compute([this](const FakeCall &) { return FakeAnswer::value(lastError_); }));

  host.on(ch, vpn::switchNode, FakeAnswer::compute([this](const FakeCall &c) {
            if (!installed_ || !answering_) return unreachable(false, false);
            const QString tag = c.arg(vpn::arg::tag).toString();
            if (!up() || (!tags_.contains(tag) && tag != u"auto")) return FakeAnswer::value(QStringLiteral("fail"));
            node_ = tag;
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::setMode, FakeAnswer::compute([this](const FakeCall &c) {
            if (!installed_ || !answering_) return unreachable(false, false);
            const QString mode = c.arg(vpn::arg::mode).toString().trimmed().toLower();
            if (!up() || (mode != u"rule" && mode != u"global" && mode != u"direct"))
              return FakeAnswer::value(QStringLiteral("fail"));
            mode_ = mode;
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::stats, FakeAnswer::compute([this](const FakeCall &) {
            if (!installed_ || !answering_) return unreachable(false, false);
            return FakeAnswer::value(ready() ? QStringLiteral("1200,34000") : QStringLiteral("0,0"));
          }));

  host.on(ch, vpn::urltest, FakeAnswer::compute([this](const FakeCall &) {
            if (!installed_ || !answering_) return unreachable(false, false);
            if (up() && probesDone()) urltestAt_ = now();
            return FakeAnswer::value(QStringLiteral("ok"));
          }));
  host.on(ch, vpn::urltestRunning, FakeAnswer::compute([this](const FakeCall &) {
            if (!installed_ || !answering_) return unreachable(false, false);
            return FakeAnswer::value(up() && !probesDone() ? QStringLiteral("1") : QStringLiteral("0"));
          }));
  host.on(ch, vpn::delays, FakeAnswer::compute([this](const FakeCall &) {
            if (!installed_ || !answering_) return unreachable(false, false);
            QJsonObject o;
            if (urltestAt_ >= 0 && probesDone()) {
              for (const QString &t : tags_) {
                const auto it = delays_.constFind(t);
                o.insert(t, it == delays_.cend() ? 80 : (it->first >= 0 ? it->first : -1));
              }
            }
            return FakeAnswer::value(compact(o));
          }));
  host.on(ch, vpn::urltestOne, FakeAnswer::compute([this](const FakeCall &c) {
            const QString tag = c.arg(vpn::arg::tag).toString().trimmed();
            auto reply = [](qint64 ms, const QString &reason) {
              QJsonObject o{{QStringLiteral("delay"), ms}};
              if (ms < 0) o.insert(QStringLiteral("reason"), reason.isEmpty() ? QStringLiteral("FAILED") : reason);
              return FakeAnswer::value(compact(o));
            };
            if (!installed_ || !answering_) return reply(-1, QStringLiteral("NO_SERVICE"));
            if (tag.isEmpty() || tag == u"auto") return reply(-1, QStringLiteral("NOT_FOUND"));
            if (!up()) return reply(-1, QStringLiteral("NOT_RUNNING"));
            if (!tags_.contains(tag)) return reply(-1, QStringLiteral("NOT_FOUND"));
            const auto it = delays_.constFind(tag);
            return it == delays_.cend() ? reply(80, {}) : reply(it->first, it->second);
          }));
  host.on(ch, vpn::urltestOneCancel, value());

  // The round without a tunnel.
  host.on(ch, vpn::urltestConfigStart, FakeAnswer::compute([this](const FakeCall &c) {
            roundTags_.clear();
            roundSkipped_.clear();
            roundAt_ = now();
            const QJsonDocument doc = QJsonDocument::fromJson(c.arg(vpn::arg::config).toString().toUtf8());
            if (!doc.isObject() || !doc.object().value(QStringLiteral("outbounds")).isArray()) {
              roundAt_ = -1;
              return FakeAnswer::error(QStringLiteral("bad_config"), QStringLiteral("测速配置看不懂"));
            }
            for (const QJsonValue &v : doc.object().value(QStringLiteral("outbounds")).toArray()) {
              const QJsonObject o = v.toObject();
              const QString tag = o.value(QStringLiteral("name")).toString();
              if (tag.isEmpty()) continue;
              if (o.value(QStringLiteral("server")).toString().trimmed().isEmpty() ||
                  o.value(QStringLiteral("port")).toInteger(0) <= 0)
                roundSkipped_.insert(tag, QStringLiteral("SKIPPED"));
              else roundTags_.append(tag);
            }
            return FakeAnswer::value();
          }));
  auto roundDone = [this] { return roundAt_ < 0 || now() - roundAt_ >= timing.dial.count(); };
  host.on(ch, vpn::urltestConfigDone,
          FakeAnswer::compute([roundDone](const FakeCall &) { return FakeAnswer::value(roundDone()); }));
  host.on(ch, vpn::urltestConfigResults, FakeAnswer::compute([this, roundDone](const FakeCall &) {
            QJsonObject o;
            if (roundDone()) {
              for (const QString &t : roundTags_) {
                const auto it = dials_.constFind(t);
                o.insert(t, it == dials_.cend() ? 20 : (it->first >= 0 ? it->first : -1));
              }
            }
            return FakeAnswer::value(compact(o));
          }));
  host.on(ch, vpn::urltestConfigReasons, FakeAnswer::compute([this, roundDone](const FakeCall &) {
            QJsonObject o;
            for (auto it = roundSkipped_.cbegin(); it != roundSkipped_.cend(); ++it) o.insert(it.key(), it.value());
            if (roundDone()) {
              for (const QString &t : roundTags_) {
                const auto it = dials_.constFind(t);
                if (it != dials_.cend() && it->first < 0)
                  o.insert(t, it->second.isEmpty() ? QStringLiteral("DIAL_ERR") : it->second);
              }
            }
            return FakeAnswer::value(compact(o));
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
            ruleFiles_.insert(name.toString(), bytes.isBytes() ? bytes.toBytes() : bytes.toString().toUtf8());
            return FakeAnswer::value();
          }));
  host.on(ch, vpn::rulesetDir, FakeAnswer::compute([this](const FakeCall &) {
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
  for (QStringView m : {vpn::stopMonitors, vpn::setClockOffsetMs, vpn::setUrlTestOnCellular, vpn::setUrlTestTargets,
                        vpn::setUrlTestMode})
    host.on(ch, m, value());
}

}  // namespace quillon::testkit
