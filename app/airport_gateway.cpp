/*
 * Carries panel requests to one of several base addresses and, when no base gives a usable answer,
 * through a page in a web view. A probe sets _active; _request then tries that base, the others
 * through _otherBases and last the page through _webRoad, all under one deadline. Failover ends
 * early for a request that must not act twice. The view reports in through bind, markReady,
 * releaseWeb and webEnded, and its answers reach waiting requests by id through onMessage. A 401
 * goes to AuthLost, which raises its signal only when the answer still belongs to the current
 * login.
 */
#include "airport_gateway.h"

#include "core/worker.h"
#include "diag_log.h"
#include "gateway_handoff.h"
#include "net/portal_api.h"
#include "net_client.h"

#include <QMetaMethod>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace quillon {

namespace {

// Set by instance() and cleared by resetForTesting; the handoff receiver checks it because it can
// outlive the object.
AirportGateway *g_instance = nullptr;

void gwLog(const QString &line) { DiagLog::add(QStringLiteral("网关: ") + line); }

// Monotonic, so a change of the wall clock cannot stretch or cut a deadline.
qint64 nowMs() { return Clock::current().monotonicMs(); }

QString withoutQuery(const QString &path) {
  const qsizetype q = path.indexOf(u'?');
  return q < 0 ? path : path.left(q);
}

// A base given as a literal IPv4 address gets the shorter probe limit.
bool hasLiteralIpv4Host(const QString &base) {
  static const QRegularExpression re(QStringLiteral(R"(//\d+\.\d+\.\d+\.\d+(?=$|[:/?#]))"));
  return re.match(base).hasMatch();
}

QCoro::Task<> settleQuietly(Future<> future) {
  try {
    co_await future;
  } catch (...) {
    // A probe that failed counts as finished.
  }
}

// A future as a task, the form that withTimeout and guarded are given here. Giving up on the
// wrapper leaves the work behind the future running, and _request later awaits the same future
// again.
template <typename T>
QCoro::Task<T> awaitFuture(Future<T> future) {
  co_return co_await future;
}

// Runs `task` on its own and gives a future of its outcome.
template <typename T>
Future<T> launchValue(QCoro::Task<T> task) {
  Promise<T> promise;
  Future<T> future = promise.future();
  spawn(detail::pipeInto(std::move(task), promise, [](T v) { return v; }));
  return future;
}

template <typename T>
QCoro::Task<> tellWhenSettled(Future<T> future, Promise<int> which, int index) {
  try {
    co_await future;
  } catch (...) {
    // An error settles it too.
  }
  which.setValue(index);
}

// Which of two futures settles first: 0 or 1.
template <typename A, typename B>
QCoro::Task<int> firstOf(Future<A> a, Future<B> b) {
  // Nothing is cancelled here: the slower future goes on, and the caller closes it through a stop
  // promise if it is no longer wanted.
  Promise<int> which;
  const Future<int> first = which.future();
  spawn(tellWhenSettled(a, which, 0));
  spawn(tellWhenSettled(b, which, 1));
  co_return co_await first;
}

// Zero once the deadline has passed, so a budget is never negative.
Millis leftUntil(qint64 deadlineMs) { return Millis(std::max<qint64>(0, deadlineMs - nowMs())); }

// Settles `promise` once `future` settles (an error settles it too).
QCoro::Task<> settleWhenSettled(Future<> future, Promise<> promise) {
  try {
    co_await future;
  } catch (...) {
    // Settled all the same.
  }
  // The limit timer in _nativeRequest may have settled the same promise during the wait.
  if (!promise.isSettled()) promise.setValue();
}

// Runs `task` on its own and gives a future of its end.
Future<> launch(QCoro::Task<> task) {
  Promise<> promise;
  Future<> future = promise.future();
  // Task and promise are passed as parameters and not captured: parameters live in the coroutine's
  // own frame, while captures would die with this temporary lambda at the end of the statement.
  spawn([](QCoro::Task<> t, Promise<> p) -> QCoro::Task<> {
    try {
      co_await t;
      p.setValue();
    } catch (...) {
      p.setException(std::current_exception());
    }
  }(std::move(task), promise));
  return future;
}

// 128 random bits: a page script cannot guess the id of a pending answer.
QString randomRequestId() {
  QByteArray bytes(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    // If OpenSSL has no random bytes to give, the system generator fills the buffer four bytes at
    // a time, which divides 16 evenly and so does not write past the end.
    for (qsizetype i = 0; i < bytes.size(); i += 4) {
      const quint32 word = QRandomGenerator::system()->generate();
      std::memcpy(bytes.data() + i, &word, sizeof word);
    }
  }
  return QStringLiteral("r") + QString::fromLatin1(bytes.toHex());
}

// A JS string literal: everything outside printable ASCII, and the characters
// that mean something to HTML or JS, as \uXXXX escapes.
QString jsString(QStringView s) {
  QString out;
  out.reserve(s.size() + 2);
  out += u'"';
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if (u == u'"') {
      out += QStringLiteral("\\\"");
    } else if (u == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (u < 0x20 || u >= 0x7f || u == u'<' || u == u'>' || u == u'&' || u == u'\'') {
      out += QStringLiteral("\\u%1").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  out += u'"';
  return out;
}

// scheme://host:port in lower case, the port filled in; "" without a host.
QString originKey(const QString &url) {
  const QUrl u(url);
  if (!u.isValid() || u.host().isEmpty()) return {};
  const QString scheme = u.scheme().toLower();
  // Filling in the default port makes an https URL with :443 and one without compare equal; other
  // schemes without a port get -1.
  const int port = u.port(scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1);
  return scheme + QStringLiteral("://") + u.host().toLower() + u':' + QString::number(port);
}

struct ProbeRound {
  std::vector<std::optional<bool>> results;
  Promise<int> decision;  // the winner's index, -1 for none
};

}  // namespace

// ---------------------------------------------------------------- signals

void WebFallbackSignal::setValue(bool value) {
  if (value_ == value) return;
  value_ = value;
  Q_EMIT changed(value);
}

bool WebFallbackSignal::hasListeners() const {
  return isSignalConnected(QMetaMethod::fromSignal(&WebFallbackSignal::changed));
}

void AuthLostSignal::raise() {
  // A counter and not a flag, so that a second lost login is a change too.
  ++value_;
  Q_EMIT changed(value_);
}

// ---------------------------------------------------------------- gateway

AirportGateway &AirportGateway::instance() {
  if (g_instance == nullptr) {
    g_instance = new AirportGateway();
    GatewayHandoff::setReceiver([](const QStringList &bases) {
      if (g_instance != nullptr) g_instance->setBases(bases);
    });
  }
  return *g_instance;
}

void AirportGateway::resetForTesting() {
  delete g_instance;
  g_instance = nullptr;
}

AirportGateway::AirportGateway() {
  _idleTimer.setSingleShot(true);
  connect(&_idleTimer, &Timer::timeout, this, [this] {
    // The web road restarts this timer when it is used, so firing means the view has been idle for
    // 90 s. Clearing _webExhausted gives the next view a fresh start.
    if (!webFallback.value()) return;
    gwLog(QStringLiteral("网页兜底闲置 90s,已卸掉(省内存 + 关掉渲染进程连坐风险)"));
    webFallback.setValue(false);
    _webExhausted = false;
  });
}

AirportGateway::~AirportGateway() = default;

void AirportGateway::setBases(const QStringList &bases) {
  QStringList kept;
  for (const QString &b : bases)
    if (!b.trimmed().isEmpty()) kept.append(b);
  // A list with nothing but blanks leaves the present bases in use.
  if (kept.isEmpty()) return;
  _bases = kept;
  // _active is an index into _bases and means nothing for a new list.
  _active = 0;
  _probe = launch(_probeAll());
}

void AirportGateway::reprobe() {
  if (_bases.size() >= 2) _probe = launch(_probeAll());
}

QString AirportGateway::baseUrl() const {
  // Before any bases are set the page's own base stands in; both can be empty, and _request and
  // _singleShot check for that.
  if (_bases.isEmpty()) return _webBase;
  return _bases.at(std::clamp(_active, 0, static_cast<int>(_bases.size()) - 1));
}

QStringList AirportGateway::orderedBases() const {
  if (_bases.isEmpty()) return {};
  const QString active = baseUrl();
  QStringList out{active};
  for (const QString &b : _bases)
    if (b != active) out.append(b);
  return out;
}

QStringList AirportGateway::subscribeCandidates(const QString &url) const {
  const QString t = url.trimmed();
  return t.isEmpty() ? QStringList() : QStringList{t};
}

// ---- the probe

QCoro::Task<> AirportGateway::_probeAll() {
  // A copy, because setBases can replace the list during a wait; the indexes of this round refer
  // to the copy.
  const QStringList bases = _bases;
  // Raised before the early return, so even a list with one base makes the answers of an earlier
  // round count for nothing.
  const quint64 g = ++_probeGen;
  if (bases.size() < 2) co_return;

  auto round = std::make_shared<ProbeRound>();
  round->results.resize(bases.size());
  const qint64 started = nowMs();
  const QPointer<AirportGateway> self(this);
  for (int i = 0; i < bases.size(); ++i) {
    spawn([](QPointer<AirportGateway> self, std::shared_ptr<ProbeRound> round, quint64 g, int i, QString base,
             qint64 started) -> QCoro::Task<> {
      const Millis limit = hasLiteralIpv4Host(base) ? kProbeLimitIp : kProbeLimitName;
      const bool ok = co_await quickProbe(base + PortalApi::site(), limit);
      if (!self || self->_probeGen != g) co_return;
      round->results[i] = ok;
      gwLog(QStringLiteral("探活 #%1 %2 %3ms ← %4")
                .arg(i + 1)
                .arg(ok ? QStringLiteral("通") : QStringLiteral("不通"))
                .arg(nowMs() - started)
                .arg(_shortTarget(base)));
      if (round->decision.isSettled()) co_return;
      // The earliest base that answered, once every one before it has failed.
      for (size_t k = 0; k < round->results.size(); ++k) {
        // An earlier base is still out, so nothing is decided. With three bases, a first answer
        // from #2 waits here; once #1 fails, #2 wins, even while #3 is silent.
        if (!round->results[k]) co_return;
        if (*round->results[k]) {
          round->decision.setValue(static_cast<int>(k));
          co_return;
        }
      }
      round->decision.setValue(-1);
    }(self, round, g, i, bases.at(i), started));
  }

  const std::optional<int> decided =
      co_await withTimeout(awaitFuture(round->decision.future()), kProbeDecisionLimit, this);
  if (_probeGen != g) co_return;
  // A timeout and a round without a winner are treated alike: _active stays as it is.
  const int w = decided.value_or(-1);
  if (w < 0) {
    gwLog(QStringLiteral("探活未选出(全不通/超时),沿用 #1"));
    co_return;
  }
  _active = w;
  gwLog(QStringLiteral("选定接口 #%1 %2").arg(w + 1).arg(bases.at(w)) +
        (w == 0 ? QStringLiteral("(主地址)") : QStringLiteral("(主地址不通,退到备用)")));
}

QCoro::Task<> AirportGateway::_awaitProbe(Millis limit) {
  if (!_probe) co_return;
  const quint64 ticket = _probeGen;
  co_await withTimeout(settleQuietly(*_probe), limit, this);
  // Later requests do not wait again; a newer probe started meanwhile stays.
  if (_probeGen == ticket) _probe.reset();
}

// ---- requests

QCoro::Task<PanelAnswer> AirportGateway::request(QString path, QMap<QString, QString> headers, QString method,
                                                 std::optional<QString> body, bool background, bool singleShot) {
  // Taken before sending: a 401 that arrives after a sign-out or account change must be matched
  // with the account that sent the request.
  const Store::Epoch epoch = Store::accountEpoch();
  // Not a ?: of two co_awaits: GCC 12 mishandles the temporaries of that.
  PanelAnswer answer;
  if (singleShot) answer = co_await _singleShot(path, headers, method, body);
  else answer = co_await _request(path, headers, method, body, background);
  // Awaited before returning, so the caller sees the AuthLost flag already set when it gets the
  // answer.
  if (answer.status == 401) co_await AuthLost::check(401, answer.body, headers, epoch);
  co_return answer;
}

QCoro::Task<std::optional<Json>> AirportGateway::json(QString path, QMap<QString, QString> headers, bool background) {
  const PanelAnswer answer = co_await request(path, headers, QStringLiteral("GET"), std::nullopt, background);
  // Parses without exceptions. The status is not looked at: an error answer with a JSON object is
  // returned too.
  Json value = Json::parse(answer.body.toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) co_return std::nullopt;
  co_return value;
}

QCoro::Task<PanelAnswer> AirportGateway::_request(QString path, QMap<QString, QString> headers, QString method,
                                                  std::optional<QString> body, bool background) {
  // once marks requests that must not be repeated after a base may have acted on them. inTurn
  // marks those that may move on to another base, but one at a time and never beside a request
  // still out.
  const bool once = _sendsOnce(path, method);
  const bool inTurn = _changesAccount(path, method);
  const std::optional<Millis> attemptLimit = inTurn ? std::optional(kAccountAttemptLimit) : std::nullopt;
  // One limit for the whole request: the probe's wait, the bases and the web
  // road all come out of it.
  const qint64 deadline = nowMs() + (background ? kBackgroundLimit : kForegroundLimit).count();
  // A request that cannot leave a slow base while it is out waits for the
  // probe's choice rather than for a part of it.
  co_await _awaitProbe(once || inTurn ? kProbeDecisionLimit : kProbeWait);
  const QString logged = withoutQuery(path);
  QStringList tried;
  // The web page that came instead of an answer, kept as the result in case no road does better.
  std::optional<PanelAnswer> saved;
  bool sentOnce = false;
  bool othersTried = false;

  const QString active = baseUrl();
  if (!active.isEmpty()) {
    tried.append(active);
    Promise<> stopActive;
    const Future<NativeOutcome> first =
        launchValue(_nativeRequest(_join(active, path), _headersFor(active, headers), method, body, leftUntil(deadline),
                                   stopActive.future(), attemptLimit));
    // A request that may go again does not wait on a silent base longer than
    // the probe would: past that, the other bases are tried while it goes on.
    const Millis patience = hasLiteralIpv4Host(active) ? kProbeLimitIp : kProbeLimitName;
    // Stays empty when the patience ran out; first is still running then. A background request
    // with a single base has no other road and waits in full.
    std::optional<NativeOutcome> a;
    if (!once && !inTurn && (_bases.size() > 1 || !background))
      a = co_await withTimeout(awaitFuture(first), patience, this);
    else a = co_await guarded(this, awaitFuture(first));
    if (a) {
      // Any answer that does not look like a page is final, error statuses included.
      if (a->answer && !_looksChallenge(a->answer->body)) co_return std::move(*a->answer);
      saved = a->answer;
      // When true, neither another base nor the page is tried.
      sentOnce = once && _mayHaveActed(*a);
      if (!background && !webInBackoff() && !sentOnce) _warmUpWebFallback();
    } else {
      gwLog(QStringLiteral("#%1 %2 秒没回话,边等它边试%3 ")
                .arg(_bases.indexOf(active) + 1)
                .arg(patience.count() / 1000)
                .arg(_bases.size() > 1 ? QStringLiteral("别的接口") : QStringLiteral("网页兜底")) +
            logged);
      if (!background && !webInBackoff()) _warmUpWebFallback();
      othersTried = true;
      Promise<> stopOthers;
      const Future<FailoverOutcome> others =
          launchValue(_otherBases(tried, path, headers, method, body, deadline, stopOthers.future()));
      // The first usable answer wins; the other road is closed.
      const int firstDone = co_await guarded(this, firstOf(first, others));
      std::optional<PanelAnswer> page;
      // The active base settled first. A usable answer closes the other road; a page is only
      // remembered, and the others are waited for.
      if (firstDone == 0) {
        a = co_await guarded(this, awaitFuture(first));
        if (a->answer && !_looksChallenge(a->answer->body)) {
          stopOthers.setValue();
          co_return std::move(*a->answer);
        }
        saved = a->answer;
      }
      const FailoverOutcome o = co_await guarded(this, awaitFuture(others));
      if (o.answer) {
        stopActive.setValue();
        co_return *o.answer;
      }
      if (firstDone == 1 && !background) {
        // Every other base failed while the active one is still silent: the
        // web road starts now, inside the limit, beside it.
        if (!saved) saved = o.page;
        Promise<> stopWeb;
        const Future<WebOutcome> web = launchValue(_webRoad(path, headers, method, body, deadline, stopWeb.future()));
        const int webDone = co_await guarded(this, firstOf(first, web));
        std::optional<WebOutcome> w;
        if (webDone == 1) {
          w = co_await guarded(this, awaitFuture(web));
          // Status 0 from the page means its request failed, so the active base keeps its chance
          // below.
          if (w->answer && w->answer->status > 0) {
            stopActive.setValue();
            co_return std::move(*w->answer);
          }
        }
        a = co_await guarded(this, awaitFuture(first));
        if (a->answer && !_looksChallenge(a->answer->body)) {
          stopWeb.setValue();
          co_return std::move(*a->answer);
        }
        if (a->answer) saved = a->answer;
        if (!w) w = co_await guarded(this, awaitFuture(web));
        co_return _afterWebRoad(*w, saved);
      }
      // Background only, since the branch above returns: no page is started, and the active base
      // is given its full time.
      if (firstDone == 1) {
        a = co_await guarded(this, awaitFuture(first));
        if (a->answer && !_looksChallenge(a->answer->body)) co_return std::move(*a->answer);
        saved = a->answer;
      }
      if (!saved) saved = o.page;
    }
  }

  // Reached when the active base ended in time without a usable answer, or when there is none. The
  // others were not started beside it, so they run now.
  if (!othersTried && !sentOnce) {
    const FailoverOutcome o =
        co_await guarded(this, _otherBases(tried, path, headers, method, body, deadline, std::nullopt));
    if (o.answer) co_return *o.answer;
    if (!saved) saved = o.page;
    sentOnce = o.sentOnce;
  }

  if (sentOnce) {
    // A base may have acted on it, whatever it gave back: sending it again,
    // elsewhere or through the page, could act twice (a second payment).
    gwLog((saved ? QStringLiteral("请求已到过接口,回的是网页;不换接口重发,也不走网页兜底 ")
                 : QStringLiteral("请求可能已送到,没等到回话;不换接口重发,也不走网页兜底 ")) +
          logged);
    // The status 0 code sentNoAnswer is not among those of neverSent, so a caller can tell that
    // the request may have been acted on.
    co_return saved.value_or(PanelAnswer{0, gateway::code::sentNoAnswer});
  }
  if (background) {
    gwLog(QStringLiteral("后台请求全挂,不启动网页兜底 ") + logged);
    co_return saved.value_or(PanelAnswer{0, gateway::code::backgroundGiveUp});
  }
  const WebOutcome w = co_await _webRoad(path, headers, method, body, deadline);
  co_return _afterWebRoad(w, saved);
}

// The page's answer, whatever it is; without one, what a base answered, else
// why the page gave none.
PanelAnswer AirportGateway::_afterWebRoad(const WebOutcome &web, const std::optional<PanelAnswer> &saved) {
  if (web.answer) return *web.answer;
  if (saved) return *saved;
  return PanelAnswer{0, web.code};
}

QCoro::Task<AirportGateway::WebOutcome> AirportGateway::_webRoad(QString path, QMap<QString, QString> headers,
                                                                 QString method, std::optional<QString> body,
                                                                 qint64 deadline, std::optional<Future<>> stop) {
  const QString logged = withoutQuery(path);
  // Back-off ends the road at once, without waiting for a view and without lengthening the
  // back-off.
  if (webInBackoff()) {
    gwLog(QStringLiteral("网页兜底在退避中,本次跳过 ") + logged);
    co_return WebOutcome{std::nullopt, gateway::code::webBackoff};
  }
  if (nowMs() >= deadline) {
    // The bases used up what a person waits; the page would only add to it.
    gwLog(QStringLiteral("接口 %1 秒都没回话,这次不再转网页兜底 ").arg(kForegroundLimit.count() / 1000) + logged);
    co_return WebOutcome{std::nullopt, gateway::code::notReady};
  }
  gwLog(QStringLiteral("⚠️ 转入网页兜底(这条路最慢,可能要十几秒) ") + logged);
  GatewayWebPort *port = co_await _ensureWebFallback(deadline, stop);
  // The request got its answer from a base meanwhile: nothing goes through the page.
  if (stop && stop->isReady()) co_return WebOutcome{std::nullopt, gateway::code::notReady};
  // No view at all counts as a failure and starts the next back-off.
  if (port == nullptr) {
    _blockWebFallback();
    co_return WebOutcome{std::nullopt, gateway::code::notReady};
  }
  // Getting a port is success enough to reset the back-off, whatever the request then brings.
  _webFailures = 0;
  _webBlockedUntil.reset();
  if (nowMs() >= deadline) {
    gwLog(QStringLiteral("网页兜底没在 %1 秒内备好,这次不再等 ").arg(kForegroundLimit.count() / 1000) + logged);
    co_return WebOutcome{std::nullopt, gateway::code::notReady};
  }
  WebOutcome out;
  out.answer = co_await _webRequest(port, path, headers, method, body, deadline);
  co_return out;
}

// Tries the remaining bases one after another, each after a short probe, and stops at the first
// usable answer. Runs either alone or beside the active request, in which case stop tells it that
// the active one has won.
QCoro::Task<AirportGateway::FailoverOutcome> AirportGateway::_otherBases(QStringList tried, QString path,
                                                                         QMap<QString, QString> headers, QString method,
                                                                         std::optional<QString> body, qint64 deadline,
                                                                         std::optional<Future<>> stop) {
  FailoverOutcome out;
  const bool once = _sendsOnce(path, method);
  const bool inTurn = _changesAccount(path, method);
  auto stopped = [&] { return (stop && stop->isReady()) || leftUntil(deadline) <= Millis(0); };
  const QStringList bases = _bases;
  for (const QString &base : bases) {
    if (tried.contains(base)) continue;
    tried.append(base);
    if (stopped()) break;
    const bool up = co_await guarded(
        this, quickProbe(base + PortalApi::site(), std::min(kFailoverProbeLimit, leftUntil(deadline))));
    if (!up || stopped()) continue;
    const std::optional<Millis> attemptLimit = inTurn ? std::optional(kAccountAttemptLimit) : std::nullopt;
    const NativeOutcome a = co_await _nativeRequest(_join(base, path), _headersFor(base, headers), method, body,
                                                    leftUntil(deadline), stop, attemptLimit);
    if (a.tooLarge) {
      out.answer = a.answer;
      break;
    }
    if (a.answer && !_looksChallenge(a.answer->body)) {
      // Looked up in the present list, which may have been replaced during the waits; a base that
      // is no longer there gives -1 and does not become active.
      const int index = static_cast<int>(_bases.indexOf(base));
      if (index >= 0) {
        _active = index;
        gwLog(QStringLiteral("首选不通,已切到备用接口 #%1 %2").arg(index + 1).arg(base));
      }
      out.answer = a.answer;
      break;
    }
    if (!out.page) out.page = a.answer;
    // This base may have carried it out, so the next one must not get it.
    if (once && _mayHaveActed(a)) {
      out.sentOnce = true;
      break;
    }
  }
  co_return out;
}

// One attempt on the active base: no other base, no web road. Failures come back as status 0 with
// a code in the body.
QCoro::Task<PanelAnswer> AirportGateway::_singleShot(QString path, QMap<QString, QString> headers, QString method,
                                                     std::optional<QString> body) {
  co_await _awaitProbe();
  const QString base = baseUrl();
  if (base.isEmpty()) co_return PanelAnswer{0, gateway::code::noBase};
  const QString url = _join(base, path);
  HttpRequestOptions options;
  options.singleEngine = 0;
  const HttpOutcome outcome = co_await guarded(
      this, robustRequestOutcome(url, _forTarget(url, _headersFor(base, headers)), method, body, {}, options));
  lastNote = outcome.note;
  if (outcome.tooLarge) co_return PanelAnswer{0, gateway::code::tooLarge};
  if (!outcome.reply) co_return PanelAnswer{0, gateway::code::singleShotFailed};
  co_return PanelAnswer{outcome.reply->status, outcome.reply->body};
}

QCoro::Task<AirportGateway::NativeOutcome> AirportGateway::_nativeRequest(QString url, QMap<QString, QString> headers,
                                                                          QString method, std::optional<QString> body,
                                                                          Millis budget, std::optional<Future<>> stop,
                                                                          std::optional<Millis> attemptLimit) {
  const qint64 started = nowMs();
  const QString target = _shortTarget(url);
  HttpDiag note = [started, target](const QString &line) {
    gwLog(_withoutQueries(line) + QStringLiteral(" %1ms ← ").arg(nowMs() - started) + target);
  };
  HttpRequestOptions options;
  options.budget = budget;
  options.stop = stop;
  Clock::TimerId limitTimer = 0;
  if (attemptLimit) {
    // The whole budget stays, so an answer past the engine's own idle limit
    // is still taken; the request itself ends at the attempt's limit.
    Promise<> ends;
    if (stop) spawn(settleWhenSettled(*stop, ends));
    // Both the caller's stop and this timer can settle ends, hence the check.
    limitTimer = Clock::current().callAfter(*attemptLimit, this, [ends] {
      if (!ends.isSettled()) ends.setValue();
    });
    // Takes the place of the caller's stop, which now arrives through ends.
    options.stop = ends.future();
  }
  const HttpOutcome outcome =
      co_await guarded(this, robustRequestOutcome(url, _forTarget(url, headers), method, body, note, options));
  if (attemptLimit) Clock::current().cancel(limitTimer);
  // What a stopped road saw is not what the user's request came to.
  if (!stop || !stop->isReady()) lastNote = outcome.note;
  NativeOutcome out;
  out.mayHaveReached = outcome.mayHaveReachedServer;
  if (outcome.reply) out.answer = PanelAnswer{outcome.reply->status, outcome.reply->body};
  if (outcome.tooLarge) {
    // Not a page, so every road above takes it as the request's end: no
    // other base and no web road would get a smaller one.
    out.tooLarge = true;
    out.answer = PanelAnswer{0, gateway::code::tooLarge};
    gwLog(QStringLiteral("回应超过上限,这个请求到此为止(不换接口,不走网页兜底) ") + target);
  }
  co_return out;
}

// Referer names the base the request really goes to, so it is built anew for each base; one set by
// the caller is kept.
QMap<QString, QString> AirportGateway::_headersFor(const QString &base, const QMap<QString, QString> &headers) const {
  QMap<QString, QString> out = headers;
  const QString origin = _originOf(base);
  if (!out.contains(QStringLiteral("Referer")) && !origin.isEmpty())
    out.insert(QStringLiteral("Referer"), origin + u'/');
  return out;
}

bool AirportGateway::_isBaseUrl(const QString &url) const {
  const QString key = originKey(url);
  // Without this an unreadable URL would have an empty key and match an unreadable base.
  if (key.isEmpty()) return false;
  for (const QString &b : _bases)
    if (originKey(b) == key) return true;
  return !_webBase.isEmpty() && originKey(_webBase) == key;
}

// _join lets a whole URL through, which may point elsewhere. The login header is removed for any
// origin that is neither a base nor the page's base, so the token does not leave with such a
// request.
QMap<QString, QString> AirportGateway::_forTarget(const QString &url, QMap<QString, QString> headers) const {
  if (_isBaseUrl(url)) return headers;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it.key().compare(u"authorization", Qt::CaseInsensitive) == 0) it = headers.erase(it);
    else ++it;
  }
  return headers;
}

// A path that starts with http is taken as a whole URL and the base is left out.
QString AirportGateway::_join(const QString &base, const QString &path) {
  return path.startsWith(u"http") ? path : base + path;
}

// Placing an order, paying and cancelling: a second delivery could act twice, so these POST
// requests are not sent again once a base may have acted.
bool AirportGateway::_sendsOnce(const QString &path, const QString &method) {
  if (method.compare(u"POST", Qt::CaseInsensitive) != 0) return false;
  const QString target = withoutQuery(path);
  return target == PortalApi::orders() || target == PortalApi::checkout() || target == PortalApi::cancelOrder();
}

// These POST requests may go to a second base, but not while the first one is still out; each
// attempt is also cut off at kAccountAttemptLimit.
bool AirportGateway::_changesAccount(const QString &path, const QString &method) {
  if (method.compare(u"POST", Qt::CaseInsensitive) != 0) return false;
  const QString target = withoutQuery(path);
  return target == PortalApi::signup() || target == PortalApi::emailCode() || target == PortalApi::resetPassword();
}

QCoro::Task<std::optional<Json>> gateway::readObject(QString body) {
  // Read before body is moved into the lambda below. Small bodies are parsed here, and larger ones
  // off the loop so that the interface does not stall.
  const bool here = body.size() <= kJsonOnLoopChars;
  QCoro::Task<std::optional<Json>> reading =
      offLoopUnless(here, [body = std::move(body)] { return text::parseObject(body); });
  co_return co_await reading;
}

bool gateway::neverSent(const PanelAnswer &answer) {
  // With a real status the body is a server's text, which could happen to equal a code.
  if (answer.status != 0) return false;
  return answer.body == code::notReady || answer.body == code::webBackoff || answer.body == code::noBase ||
         answer.body == code::backgroundGiveUp;
}

// Looks at the first character that is not a space: two spaces and an opening angle bracket make a
// page, an opening brace does not. An empty or blank body is no page and so counts as an answer.
bool AirportGateway::_looksChallenge(const QString &body) {
  for (const QChar c : body) {
    if (c.isSpace()) continue;
    return c == u'<';
  }
  return false;
}

QString AirportGateway::_originOf(const QString &url) {
  const QUrl u(url);
  if (!u.isValid() || u.host().isEmpty()) return {};
  return u.scheme() + QStringLiteral("://") + u.host();
}

QString AirportGateway::_withoutQueries(const QString &text) {
  // Engines quote whole URLs in their errors; the note is shown to the user.
  static const QRegularExpression url(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.-]*://[^\s?#]*)[?#]\S*)"));
  QString out = text;
  return out.replace(url, QStringLiteral("\\1"));
}

QString AirportGateway::_shortTarget(const QString &url) {
  const QUrl u(url);
  if (!u.isValid()) return QStringLiteral("?");
  if (u.host().isEmpty()) {
    // Never the query, even of a text that is not a whole URL.
    QString head = url;
    for (const QChar stop : {u'?', u'#'}) {
      const qsizetype cut = head.indexOf(stop);
      if (cut >= 0) head.truncate(cut);
    }
    return head + u.path();
  }
  return u.host() + u.path();
}

// ---- the web fallback

bool AirportGateway::webInBackoff() const { return _webBlockedUntil && *_webBlockedUntil > nowMs(); }

// The pause grows with failures in a row: 5, 10, 20, then 30 minutes from the fourth on. The index
// is read before the counter goes up, and _webRoad sets the counter back to 0 once it gets a port.
void AirportGateway::_blockWebFallback() {
  static constexpr std::array<int, 4> kMinutes{5, 10, 20, 30};
  const int minutes = kMinutes[static_cast<size_t>(std::min(_webFailures, 3))];
  ++_webFailures;
  _webBlockedUntil = nowMs() + qint64(minutes) * 60'000;
  gwLog(QStringLiteral("网页兜底进入退避,%1 分钟内不再启动").arg(minutes));
}

void AirportGateway::_warmUpWebFallback() {
  if (webFallback.value() || !webFallback.hasListeners()) return;
  gwLog(QStringLiteral("首选接口不通,先把网页兜底挂起来预热(还没轮到用它)"));
  webFallback.setValue(true);
  // Without this a view that was warmed up and then not needed would stay loaded.
  _scheduleWebIdleRelease();
}

void AirportGateway::_scheduleWebIdleRelease() { _idleTimer.start(kWebIdle); }

// Waits for a ready port by polling, since bind and markReady come from the view in their own
// time. Gives up at the earlier of kWebEnsureLimit and the request's deadline, or as soon as the
// view is exhausted, its engine ends or the request is stopped.
QCoro::Task<GatewayWebPort *> AirportGateway::_ensureWebFallback(qint64 requestDeadline, std::optional<Future<>> stop) {
  if (_webPort == nullptr && !webFallback.hasListeners()) co_return nullptr;
  _scheduleWebIdleRelease();
  if (_webPort != nullptr && _webReady) co_return _webPort;
  if (!webFallback.value()) {
    gwLog(QStringLiteral("普通请求走不通,现在才启用网页兜底(平时不加载,省内存)"));
    webFallback.setValue(true);
  }
  const qint64 deadline = std::min(nowMs() + kWebEnsureLimit.count(), requestDeadline);
  // webEnded raises this count, so an engine that ended is noticed even if a new port is bound by
  // the next poll.
  const int ends = _webEnds;
  while (nowMs() < deadline) {
    if (_webPort != nullptr && _webReady) co_return _webPort;
    if (_webExhausted || (stop && stop->isReady())) break;
    // The view could not be built (its layer stopped listening).
    if (_webPort == nullptr && !webFallback.hasListeners()) break;
    // Its engine ended while this request waited for it: no new one now,
    // so an engine that keeps ending meets the back-off.
    if (_webEnds != ends) break;
    // The view of an engine that ended before this wait went meanwhile: a new one.
    if (!webFallback.value()) webFallback.setValue(true);
    co_await sleepFor(std::min(kWebEnsurePoll, leftUntil(deadline)), this);
  }
  // May be a bound port that was not marked ready; only null is a failure to the caller.
  co_return _webPort;
}

void AirportGateway::bind(GatewayWebPort *port, const QString &base) {
  _webExhausted = false;
  _webPort = port;
  _webBase = base;
}

void AirportGateway::markReady() { _webReady = true; }

// Lets a waiting _ensureWebFallback stop at its next poll instead of running to the limit.
void AirportGateway::markWebExhausted() { _webExhausted = true; }

void AirportGateway::releaseWeb(GatewayWebPort *port) {
  // A late release by an old view must not drop the port of a newer one.
  if (port != _webPort) return;
  _webPort = nullptr;
  _webReady = false;
}

void AirportGateway::webEnded(GatewayWebPort *port) {
  if (port == nullptr || port != _webPort) return;
  gwLog(QStringLiteral("网页引擎进程没了,卸掉这个网页兜底;等它回话的 %1 个请求立刻作失败,下次要用时重新拉起")
            .arg(_webPending.size()));
  _webPort = nullptr;
  _webReady = false;
  _webExhausted = false;
  ++_webEnds;
  // Moved out before any promise is settled: a request that resumes may touch _webPending, which
  // must not change under the loop.
  const QHash<QString, Promise<PanelAnswer>> pending = std::exchange(_webPending, {});
  for (const Promise<PanelAnswer> &answer : pending) answer.setValue(PanelAnswer{0, gateway::code::engineEnded});
  // The dead view goes on a later turn: its engine's news is still being
  // delivered through it.
  const QPointer<AirportGateway> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        // A new view may have been bound by then, and it must stay.
        if (self && self->_webPort == nullptr && self->webFallback.value()) self->webFallback.setValue(false);
      },
      Qt::QueuedConnection);
}

QCoro::Task<PanelAnswer> AirportGateway::_webRequest(GatewayWebPort *port, QString path, QMap<QString, QString> headers,
                                                     QString method, std::optional<QString> body, qint64 deadline) {
  const QString id = randomRequestId();
  Promise<PanelAnswer> pending;
  // Entered before the script runs, so that an answer finds its request however soon it comes.
  _webPending.insert(id, pending);
  const QString url = _join(_webBase.isEmpty() ? baseUrl() : _webBase, path);
  port->runJavaScript(webRequestScript(id, url, method, _forTarget(url, headers), body));
  const Millis limit = std::min(kWebAnswerLimit, leftUntil(deadline));
  const std::optional<PanelAnswer> answer = co_await withTimeout(awaitFuture(pending.future()), limit, this);
  if (!answer) {
    // An answer that still comes later finds no entry and is ignored.
    _webPending.remove(id);
    co_return PanelAnswer{0, gateway::code::timeout};
  }
  co_return *answer;
}

namespace {

// A message of the page: whom it answers and with what.
struct PageMessage {
  QString id;
  PanelAnswer answer;
};

std::optional<PageMessage> readPageMessage(const QString &text) {
  const Json message = Json::parse(text.toStdString(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  const auto idIt = message.find("id");
  PageMessage out;
  out.id = idIt == message.end() ? QString() : text::jsonText(*idIt);
  // A missing status leaves the default; one that is not a number makes the whole message invalid.
  if (const auto s = message.find("status"); s != message.end()) {
    if (!s->is_number()) return std::nullopt;
    const double v = s->get<double>();
    // Casting a double beyond the range of int is undefined, so 1e12 is first cut to 2147483647.
    out.answer.status = static_cast<int>(
        std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
  }
  const auto b = message.find("body");
  out.answer.body = b == message.end() ? QString() : text::jsonText(*b);
  return out;
}

}  // namespace

void AirportGateway::onMessage(const QString &text) { spawn(_takeMessage(text)); }

QCoro::Task<> AirportGateway::_takeMessage(QString text) {
  // The page may post an answer at the cap.
  const bool here = text.size() <= kJsonOnLoopChars;
  QCoro::Task<std::optional<PageMessage>> reading =
      offLoopUnless(here, [text = std::move(text)] { return readPageMessage(text); });
  std::optional<PageMessage> message = co_await guarded(this, std::move(reading));
  if (!message) co_return;
  const auto it = _webPending.find(message->id);
  // No request waits for this id: it timed out, was answered already or was never made.
  if (it == _webPending.end()) co_return;
  const Promise<PanelAnswer> pending = it.value();
  // Removed first, so a repeated message for the same id has no effect.
  _webPending.erase(it);
  pending.setValue(std::move(message->answer));
}

// Builds the script that sends the request from inside the page and posts back id, status and
// body. Text values pass through jsString, so none can end its literal and become code. The
// multi-argument arg replaces all markers in one pass, so a %2 inside a URL or body stays as it
// is. Failures are posted with status 0, and a GET leaves the body out.
QString AirportGateway::webRequestScript(const QString &id, const QString &url, const QString &method,
                                         const QMap<QString, QString> &headers, const std::optional<QString> &body) {
  QString headerObject = QStringLiteral("{");
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (headerObject.size() > 1) headerObject += u',';
    headerObject += jsString(it.key()) + u':' + jsString(it.value());
  }
  headerObject += u'}';
  // The gate is the promise of the "Gate" channel object that the view's
  // world script sets up; it lives in the same isolated world as this script.
  // The body is read as a stream of the bytes the browser unpacked, counted
  // against the cap, and the stream cancelled there: a body that goes on, or
  // a compressed bomb, costs the page no more than the cap. What came is read
  // as UTF-8 once, as text() would.
  return QStringLiteral(
             "(function () {\n"
             "  var id = %1, url = %2, method = %3, headers = %4, body = %5, cap = %6, tooLarge = %7;\n"
             "  function done(status, text) {\n"
             "    var message = JSON.stringify({ id: id, status: status, body: text });\n"
             "    var gate = window.__quillonGate;\n"
             "    if (gate) gate.then(function (g) { g.post(message); });\n"
             "  }\n"
             "  function bytesOf(response) {\n"
             "    if (!response.body) return Promise.resolve(new Uint8Array(0));\n"
             "    var reader = response.body.getReader(), parts = [], size = 0;\n"
             "    function next() {\n"
             "      return reader.read().then(function (step) {\n"
             "        if (step.done) {\n"
             "          var all = new Uint8Array(size), at = 0;\n"
             "          for (var i = 0; i < parts.length; i++) { all.set(parts[i], at); at += parts[i].length; }\n"
             "          return all;\n"
             "        }\n"
             "        size += step.value.length;\n"
             "        if (size > cap) {\n"
             "          parts = [];\n"
             "          reader.cancel().catch(function () {});\n"
             "          return null;\n"
             "        }\n"
             "        parts.push(step.value);\n"
             "        return next();\n"
             "      });\n"
             "    }\n"
             "    return next();\n"
             "  }\n"
             "  try {\n"
             "    var options = { method: method, headers: headers, credentials: \"include\" };\n"
             "    if (method !== \"GET\") options.body = body;\n"
             "    fetch(url, options).then(function (response) {\n"
             "      return bytesOf(response).then(function (bytes) {\n"
             "        if (bytes === null) done(0, tooLarge);\n"
             "        else done(response.status, new TextDecoder(\"utf-8\").decode(bytes));\n"
             "      });\n"
             "    }).catch(function (error) { done(0, \"ERR:\" + String(error)); });\n"
             "  } catch (error) {\n"
             "    done(0, \"ERR:\" + String(error));\n"
             "  }\n"
             "})();\n")
      .arg(jsString(id), jsString(url), jsString(method), headerObject, jsString(body.value_or(QString())),
           QString::number(kMaxUnpackedBytes), jsString(gateway::code::pageTooLarge));
}

// ---------------------------------------------------------------- AuthLost

namespace {
// flagged stays set until clearFlag or a test reset; pendingEpoch is the account it was raised
// for, with -1 before the first.
struct AuthLostState {
  bool flagged = false;
  Store::Epoch pendingEpoch = -1;
};
AuthLostState &authState() {
  static AuthLostState s;
  return s;
}

AuthLostSignal *&signalSlot() {
  static AuthLostSignal *s = nullptr;
  return s;
}
}  // namespace

AuthLostSignal &AuthLost::signal() {
  AuthLostSignal *&s = signalSlot();
  if (s == nullptr) s = new AuthLostSignal();
  return *s;
}

bool AuthLost::flagged() { return authState().flagged; }

void AuthLost::clearFlag() { authState().flagged = false; }

bool AuthLost::pending() {
  const AuthLostState &s = authState();
  // A flag left over from an earlier account does not count once the epoch has moved on.
  return s.flagged && s.pendingEpoch == Store::accountEpoch();
}

// Decides whether a 401 ends the current login. It does so only if the request carried a token,
// the body is a JSON object, the stored token equals the one sent and the account epoch is
// unchanged. A token store that fails to read counts as no.
QCoro::Task<bool> AuthLost::check(int status, QString body, QMap<QString, QString> headers, Store::Epoch epoch) {
  if (status != 401) co_return false;
  QString sent;
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (it.key().compare(u"authorization", Qt::CaseInsensitive) == 0) sent = it.value();
  sent = sent.trimmed();
  // A request sent without a login says nothing about the stored one.
  if (sent.isEmpty()) co_return false;
  if (epoch != Store::accountEpoch()) co_return false;
  // Whatever stands in front of the panel (a proxy, a gate, a captive
  // portal) may say 401 with a page of its own; only the panel's answer ends
  // a login, and with it the user's stored data.
  QCoro::Task<std::optional<Json>> reading = gateway::readObject(std::move(body));
  if (!co_await reading) {
    DiagLog::add(QStringLiteral("登录状态: 接口回 401,但回的不是后台的 JSON(多半是网页),不当作登录失效"));
    co_return false;
  }
  QString token;
  try {
    token = (co_await Store::getToken()).trimmed();
  } catch (const std::exception &) {
    co_return false;
  }
  // The epoch is compared again because the account can change while the body is read and the
  // token fetched. A 401 for an old token must not end a newer login.
  if (token.isEmpty() || token != sent || epoch != Store::accountEpoch()) co_return false;
  DiagLog::add(QStringLiteral("登录失效:登录后的接口回 401,清掉登录、请用户重新登录"));
  AuthLostState &s = authState();
  // State goes first, so a listener that asks pending() during the signal gets true.
  s.flagged = true;
  s.pendingEpoch = epoch;
  signal().raise();
  co_return true;
}

void AuthLost::resetForTesting() {
  authState() = AuthLostState{};
  delete signalSlot();
  signalSlot() = nullptr;
}

}  // namespace quillon
