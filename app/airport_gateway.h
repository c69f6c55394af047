// The app's one road to the panel API. Every request goes to the active base
// (chosen by a parallel probe at start), fails over to the other bases when
// the active one gives no answer or a page instead of JSON, and, for requests
// a user waits for, falls back to a hidden web view that sends the request
// from inside a page of the panel (webview/gateway_web.h).
//
//   PanelAnswer a = co_await AirportGateway::instance().request(PortalApi::signin(), {}, u"POST"_s, form);
//   if (a.status == 0) ...   // no HTTP answer: a.body is a short code ("gateway-not-ready", "timeout", ...)
//   std::optional<Json> o = co_await AirportGateway::instance().json(PortalApi::me(), auth);
//
// A request never throws for transport trouble. The panel's own 401 (a JSON
// object) to a request that carried the stored login token raises
// AuthLost::signal(); a page is never the panel's word, whatever its status.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "model_text.h"
#include "net/answer_body.h"
#include "store.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {

// What every panel request answers. status > 0: the HTTP status of the answer
// returned. status 0: no HTTP answer; body is one of the gateway::code texts
// or "ERR:" and the page's own error.
struct PanelAnswer {
  int status = 0;
  QString body;
  bool operator==(const PanelAnswer &) const = default;
};

namespace gateway::code {
inline const QString backgroundGiveUp = QStringLiteral("gateway-background-give-up");
inline const QString webBackoff = QStringLiteral("gateway-web-backoff");
inline const QString notReady = QStringLiteral("gateway-not-ready");
inline const QString noBase = QStringLiteral("gateway-no-base");
inline const QString singleShotFailed = QStringLiteral("single-shot-failed");
inline const QString timeout = QStringLiteral("timeout");
inline const QString pageErrorPrefix = QStringLiteral("ERR:");
// A request that must not go twice may have reached a base and got no answer:
// it is neither sent to another base nor through the web view.
inline const QString sentNoAnswer = QStringLiteral("gateway-sent-no-answer");
// A base's answer went past the cap on answers (net/answer_body.h): the
// request ends there, on no other base and not through the web view.
inline const QString tooLarge = QStringLiteral("gateway-answer-too-large");
// The web road's own failures: the page's answer went past the cap; the
// web view's engine ended while the request waited for it.
inline const QString pageTooLarge =
    QStringLiteral("ERR:回应太大(超过 %1 MB 上限)").arg(kMaxUnpackedBytes / (1024 * 1024));
inline const QString engineEnded = QStringLiteral("ERR:网页引擎进程已结束");
}  // namespace gateway::code

namespace gateway {
// The panel's JSON object in an answer's body, or none (a page, a list, any
// other text): read here when short, on the background worker when long.
QCoro::Task<std::optional<Json>> readObject(QString body);
// For a request that goes once (AirportGateway::_sendsOnce): no base and no
// page was handed it, so whatever it asked for did not happen.
bool neverSent(const PanelAnswer &answer);
}  // namespace gateway

// Asks for the hidden web view: true mounts it, false removes it. The shell's
// web layer listens; a listener tells the gateway that a view can be had.
class WebFallbackSignal : public QObject {
  Q_OBJECT
 public:
  bool value() const { return value_; }
  void setValue(bool value);
  bool hasListeners() const;

 Q_SIGNALS:
  void changed(bool value);

 private:
  bool value_ = false;
};

// How the gateway runs a script in the hidden web view's current page (in the
// view's isolated script world, without a result).
class GatewayWebPort {
 public:
  virtual ~GatewayWebPort() = default;
  virtual void runJavaScript(const QString &script) = 0;
};

class AirportGateway : public QObject {
  Q_OBJECT
 public:
  // Limits, on the toolkit's clock.
  static constexpr Millis kProbeLimitIp{5000};      // one base given as a literal IPv4 address
  static constexpr Millis kProbeLimitName{10000};   // any other base
  static constexpr Millis kProbeDecisionLimit{12000};
  static constexpr Millis kProbeWait{2500};         // what a request waits for a running probe
  static constexpr Millis kWebEnsureLimit{25000};
  static constexpr Millis kWebEnsurePoll{200};
  static constexpr Millis kWebIdle{90000};
  static constexpr Millis kWebAnswerLimit{20000};
  // What a request waits in all, the probe's wait, the bases and the web road
  // included: enough for a slow panel's 20 s answer, short of what a person
  // waiting can bear.
  static constexpr Millis kForegroundLimit{30000};
  static constexpr Millis kBackgroundLimit{25000};
  static constexpr Millis kFailoverProbeLimit{4000};
  // What a request that changes the account gives one base: the HTTP layer's
  // limit of one attempt (which takes an answer that comes after its engine's
  // own idle limit). Past it the base counts as silent and the next one is
  // tried.
  static constexpr Millis kAccountAttemptLimit{15000};

  // The process's gateway, made on first use. It takes the start-up's bases
  // from GatewayHandoff.
  static AirportGateway &instance();

  // Keeps the entries that are not blank, in order; with at least one, makes
  // them the bases, the first one active, and probes them when there are two
  // or more. A list of blanks changes nothing.
  void setBases(const QStringList &bases);
  // A new probe (two or more bases); the active base stays until it decides.
  void reprobe();

  // `path`: a PortalApi path, possibly with a query, or a whole URL starting
  // with "http" (sent as it is; Authorization goes only to the bases).
  // background: no user waits, so never the web view. singleShot: one request
  // to the active base on the first engine, nothing else.
  QCoro::Task<PanelAnswer> request(QString path, QMap<QString, QString> headers = {},
                                   QString method = QStringLiteral("GET"), std::optional<QString> body = std::nullopt,
                                   bool background = false, bool singleShot = false);
  // A GET whose body parses as a JSON object, whatever the status; else none.
  QCoro::Task<std::optional<Json>> json(QString path, QMap<QString, QString> headers = {}, bool background = false);

  // The candidate URLs of a subscription download: the trimmed URL, or none.
  QStringList subscribeCandidates(const QString &url) const;
  // The active base; the web view's base when there are no bases.
  QString baseUrl() const;
  // The active base, then every other base, in order.
  QStringList orderedBases() const;
  QStringList bases() const { return _bases; }
  int activeIndex() const { return _active; }

  // The HTTP layer's last note on a request (engine, status, length or error).
  QString lastNote;
  WebFallbackSignal webFallback;

  // ---- For the hidden web view
  void bind(GatewayWebPort *port, const QString &base);
  void markReady();
  void markWebExhausted();
  void releaseWeb(GatewayWebPort *port);
  // The view's engine ended (crashed, killed): its page is gone with every
  // answer it owed. Those requests fail at once, the port is forgotten and
  // the view removed; the next request that needs the page mounts a new one.
  void webEnded(GatewayWebPort *port);
  // A message of the page's "Gate" channel: {"id", "status", "body"}. A long
  // one is read off the event loop and settles its request a little later.
  void onMessage(const QString &text);

  // ---- Inspection and tests
  bool webInBackoff() const;
  std::optional<qint64> webBlockedUntilMs() const { return _webBlockedUntil; }  // monotonic
  int webFailures() const { return _webFailures; }
  bool webReady() const { return _webReady; }
  bool webExhausted() const { return _webExhausted; }
  bool webBound() const { return _webPort != nullptr; }
  int webPendingCount() const { return static_cast<int>(_webPending.size()); }
  // Drops the instance; the next instance() makes a fresh one. Work still
  // running for the old one ends with Cancelled.
  static void resetForTesting();

  // The script that sends one request from inside the page: every value enters
  // as a JS string literal that no text can break out of.
  static QString webRequestScript(const QString &id, const QString &url, const QString &method,
                                  const QMap<QString, QString> &headers, const std::optional<QString> &body);
  // Host and path of a URL, never its query: what log lines name.
  static QString _shortTarget(const QString &url);
  // The text with every URL in it cut before its query or fragment.
  static QString _withoutQueries(const QString &text);
  static QString _originOf(const QString &url);
  static QString _join(const QString &base, const QString &path);
  static bool _looksChallenge(const QString &body);
  // The requests that act on money (an order, a payment, a cancel): once a
  // base may have received one, whatever came back (nothing, an error, a
  // page), it goes to no other base and not through the web view; its outcome
  // is asked (the order's status).
  static bool _sendsOnce(const QString &path, const QString &method);
  // The requests that change the account (a sign-up, an e-mail code, a
  // reset): never raced. The next base (and then the web view) only once the
  // attempt on this one ended without an answer: refused, not resolved, or
  // silent past kAccountAttemptLimit; a base that is merely slow is waited
  // for. Only the other requests (reads, the sign-in, the coupon check) are
  // tried on the other bases beside a base that is slow to answer.
  static bool _changesAccount(const QString &path, const QString &method);

 private:
  AirportGateway();
  ~AirportGateway() override;

  QCoro::Task<PanelAnswer> _request(QString path, QMap<QString, QString> headers, QString method,
                                    std::optional<QString> body, bool background);
  QCoro::Task<PanelAnswer> _singleShot(QString path, QMap<QString, QString> headers, QString method,
                                       std::optional<QString> body);
  struct NativeOutcome {
    std::optional<PanelAnswer> answer;  // too large: (0, code::tooLarge), which ends the request
    bool mayHaveReached = false;
    bool tooLarge = false;
  };
  struct FailoverOutcome {
    std::optional<PanelAnswer> answer;  // a usable one, from the base now active
    std::optional<PanelAnswer> page;    // the first page a base gave
    bool sentOnce = false;              // a request that must not go twice may be at a base
  };
  // Some base got it: it answered (a page too) or may have read it before it fell silent.
  static bool _mayHaveActed(const NativeOutcome &outcome) { return outcome.answer || outcome.mayHaveReached; }
  // `attemptLimit`: the base counts as silent once that has passed without
  // an answer, and the request ends there (a late answer before it is taken).
  QCoro::Task<NativeOutcome> _nativeRequest(QString url, QMap<QString, QString> headers, QString method,
                                            std::optional<QString> body, Millis budget,
                                            std::optional<Future<>> stop = std::nullopt,
                                            std::optional<Millis> attemptLimit = std::nullopt);
  // The bases not yet tried, in order, each probed first, until one gives a
  // usable answer (it becomes active), the deadline passes or `stop` settles.
  QCoro::Task<FailoverOutcome> _otherBases(QStringList tried, QString path, QMap<QString, QString> headers,
                                           QString method, std::optional<QString> body, qint64 deadline,
                                           std::optional<Future<>> stop);
  // What the web road came to: the page's answer, or why there was none.
  struct WebOutcome {
    std::optional<PanelAnswer> answer;
    QString code;
  };
  // The web road within the request's deadline: back-off, the view, the page.
  QCoro::Task<WebOutcome> _webRoad(QString path, QMap<QString, QString> headers, QString method,
                                   std::optional<QString> body, qint64 deadline,
                                   std::optional<Future<>> stop = std::nullopt);
  static PanelAnswer _afterWebRoad(const WebOutcome &web, const std::optional<PanelAnswer> &saved);
  QCoro::Task<PanelAnswer> _webRequest(GatewayWebPort *port, QString path, QMap<QString, QString> headers,
                                       QString method, std::optional<QString> body, qint64 deadline);
  QCoro::Task<> _takeMessage(QString text);
  QCoro::Task<> _awaitProbe(Millis limit = kProbeWait);
  QCoro::Task<> _probeAll();
  // The view's port once ready, waiting at most 25 s and never past
  // `requestDeadline`, or until `stop` settles.
  QCoro::Task<GatewayWebPort *> _ensureWebFallback(qint64 requestDeadline, std::optional<Future<>> stop);
  void _warmUpWebFallback();
  void _blockWebFallback();
  void _scheduleWebIdleRelease();
  QMap<QString, QString> _headersFor(const QString &base, const QMap<QString, QString> &headers) const;
  // The caller's headers for `url`, without Authorization unless it goes to a base.
  QMap<QString, QString> _forTarget(const QString &url, QMap<QString, QString> headers) const;
  bool _isBaseUrl(const QString &url) const;

  GatewayWebPort *_webPort = nullptr;
  QStringList _bases;
  int _active = 0;
  QString _webBase;
  std::optional<Future<>> _probe;
  bool _webReady = false;
  QHash<QString, Promise<PanelAnswer>> _webPending;
  Timer _idleTimer;
  bool _webExhausted = false;
  quint64 _probeGen = 0;
  std::optional<qint64> _webBlockedUntil;
  int _webFailures = 0;
  int _webEnds = 0;  // engines that ended under a bound view
};

// Notices when the panel answers a request made with the stored login token 401.
class AuthLostSignal : public QObject {
  Q_OBJECT
 public:
  int value() const { return value_; }
  void raise();

 Q_SIGNALS:
  void changed(int value);

 private:
  int value_ = 0;
};

class AuthLost {
 public:
  AuthLost() = delete;

  // Raised by one on every lost login; the main shell listens.
  static AuthLostSignal &signal();
  // Set by check, cleared by the logout flow.
  static bool flagged();
  static void clearFlag();
  // flagged, and still in the account epoch it was set in.
  static bool pending();
  // Whether this answer marks the stored login as lost (and if so, flags it,
  // logs and raises the signal): a 401 whose body is the panel's JSON answer
  // (an object), to a request whose Authorization header is the stored token,
  // within the epoch the request started in. A page that says 401 (a proxy's,
  // a gate's) is not the panel's word and logs nobody out.
  static QCoro::Task<bool> check(int status, QString body, QMap<QString, QString> headers, Store::Epoch epoch);

  static void resetForTesting();
};

}  // namespace quillon
