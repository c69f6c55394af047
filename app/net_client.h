// The app's HTTP layer: two engines tried in turn, each twice, the user agent,
// and what the app knows of its own clock from Date headers and clock checks.
//
//   auto answer = co_await robustRequestReply(url, {{u"Authorization"_s, token}});
//   if (!answer) ...               // every attempt failed
//   else use(answer->status, answer->body);
//
// Engines: "sys" is Qt's network access manager (nothing kept on disk, no
// cookies), "io" a plain libcurl client driven from the event loop. Both follow
// at most 5 redirects and verify certificates for every host. The time limits
// that decide what the caller sees (15 s per attempt, a probe's limit) run on
// Clock::current(), so tests move them in virtual time.
#pragma once

#include "core/async.h"
#include "core/clock.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillon {

// ---- Answers

// What robustRequestReply answers: the whole body (UTF-8, malformed bytes
// replaced), the headers "x-encrypted", "x-content-sha" and "x-key-version"
// that were present (lower-case names), and the HTTP status.
struct HttpReply {
  QString body;
  QMap<QString, QString> headers;
  int status = 0;
};

// One engine attempt.
struct HttpAttempt {
  int status = 0;
  QString body;
  std::optional<QString> date;
  QMap<QString, QString> headers;  // the three headers above
  bool bodyMalformed = false;      // the body was not valid UTF-8
};

// What a transfer that outlived its attempt's limit may still answer: the
// attempt failed, but the request is out and its answer can come late.
struct LateAnswer {
  Future<HttpAttempt> answer;
  std::function<void()> abandon;  // closes the transfer; the answer then fails
};

// Why an attempt failed, in a form fit to show: the engine's own text can
// quote whole URLs and goes to the log only.
// tooLarge: the answer went past the one cap on answers (net/answer_body.h),
// as it came or unpacked; asking again would only bring it again.
enum class HttpFailureKind { refused, unresolved, tls, timeout, cut, closed, invalid, tooLarge, other };
QString httpFailureWord(HttpFailureKind kind);

// A failed attempt. mayHaveReachedServer is false only when the request
// certainly never reached the server (refused, unresolved, TLS failure, bad
// URL): only then may a POST be sent again.
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(const QString &text, bool mayHaveReachedServer, HttpFailureKind kind = HttpFailureKind::other,
              std::shared_ptr<LateAnswer> late = nullptr)
      : std::runtime_error(text.toStdString()),
        text_(text),
        reached_(mayHaveReachedServer),
        kind_(kind),
        late_(std::move(late)) {}
  const QString &text() const { return text_; }
  bool mayHaveReachedServer() const { return reached_; }
  HttpFailureKind kind() const { return kind_; }
  // Set when the transfer stays open past the attempt's limit.
  const std::shared_ptr<LateAnswer> &late() const { return late_; }

 private:
  QString text_;
  bool reached_;
  HttpFailureKind kind_;
  std::shared_ptr<LateAnswer> late_;
};

// ---- Engines

struct HttpEngineRequest {
  QByteArray method = QByteArrayLiteral("GET");
  QUrl url;
  QList<std::pair<QString, QString>> headers;  // sent as given, in order
  QByteArray body;                             // sent when not empty (POST: always, maybe empty)
  Millis limit{15000};                         // the whole exchange, on Clock::current()
  // With it, a request that may have reached the server when `limit` passes
  // stays open until this long after its start: the attempt fails with a
  // LateAnswer that carries the answer should it still come.
  std::optional<Millis> keepOpenFor;
};

class HttpEngine {
 public:
  virtual ~HttpEngine() = default;
  // "sys" or "io".
  virtual QString label() const = 0;
  // Answers any HTTP status as an attempt; throws HttpFailure otherwise.
  virtual QCoro::Task<HttpAttempt> send(HttpEngineRequest request) = 0;
  // sys: running requests finish on their own; io: they fail at once.
  virtual void close() = 0;
};

struct IoEngineOptions {
  Millis connectTimeout{12000};
  int maxRedirects = 5;
  bool httpsOnly = false;  // refuse plain HTTP, also on redirects
};

// A new plain libcurl engine.
std::shared_ptr<HttpEngine> makeIoEngine(const IoEngineOptions &options = {});
// A new engine over Qt's network access manager: ephemeral, 12 s without
// progress ends a request.
std::shared_ptr<HttpEngine> makeSystemEngine();

// Certificates the app trusts instead of the system's store (PEM, one or more
// CA certificates). Empty: the system's store. Tests hand in their own CA.
void setTrustedCaPem(const QByteArray &pem);
QByteArray trustedCaPem();

// ---- The user agent

// "vesk/quillon", then "vesk/quillon/<version>" once initUserAgent learnt it.
QString kClientUserAgent();
// The version name the host reported; "" until then.
QString appVersionText();
// Asks the host for the app version; leaves the plain user agent when the host
// fails or names none. A start-up step.
QCoro::Task<> initUserAgent();

// ---- Engine choice

bool isLiteralIpHost(const QString &host);
// Whether the system engine may be used: on macOS from version 13 (by the rule
// below, over the system's version text), elsewhere always.
bool appleHttpEngineUsable();
// The first run of digits in the text (0 when none) is 0 or at least 13.
bool appleHttpEngineUsableForVersion(const QString &versionText);
// Tests: forces the value (nullopt: computed as usual).
void setAppleHttpEngineUsableForTest(std::optional<bool> usable);

// ---- Requests

using HttpDiag = std::function<void(const QString &line)>;

// Tries sys 1, sys 2, io 1, io 2 (io alone for a literal IP host or when the
// system engine is unusable) until an answer with a non-blank body, or with
// stopOnHttpError any status but 200 or any of the three headers. A POST goes
// again only after an attempt that never reached the server; an answer past
// the cap on answers ends the request with nothing. With
// singleEngine: one attempt on that engine (index clamped), any answer is
// returned. Never throws; nullopt when nothing usable came back.
QCoro::Task<std::optional<HttpReply>> robustRequestReply(QString url, QMap<QString, QString> headers = {},
                                                         QString method = QStringLiteral("GET"),
                                                         std::optional<QString> body = std::nullopt,
                                                         HttpDiag onDiag = {},
                                                         std::optional<int> singleEngine = std::nullopt,
                                                         bool stopOnHttpError = false);

// robustRequestReply on all engines without stopOnHttpError; (status, body).
QCoro::Task<std::optional<std::pair<int, QString>>> robustRequest(QString url,
                                                                  std::optional<QString> body = std::nullopt,
                                                                  QMap<QString, QString> headers = {},
                                                                  QString method = QStringLiteral("GET"),
                                                                  HttpDiag onDiag = {});

// One request with everything a caller may need to know besides the answer.
// robustRequestReply is this without the extras.
struct HttpOutcome {
  std::optional<HttpReply> reply;
  bool mayHaveReachedServer = false;  // some attempt may have reached the server
  bool timedOut = false;              // some attempt ran out of time
  // An answer went past the cap: the request ended there, without another
  // attempt, engine or late answer (a server that sends that much sends it again).
  bool tooLarge = false;
  // The last attempt's line fit to show: the engine, the status and length or
  // the kind of failure, never the engine's own error text (that goes to onDiag).
  QString note;
};
struct HttpRequestOptions {
  std::optional<int> singleEngine;
  bool stopOnHttpError = false;
  // With a budget the attempts follow the same order and limits, but an
  // attempt that passed its limit after the request went out is not closed:
  // its answer is taken should it come before the budget ends, and a request
  // that must not go twice waits for it instead. Nothing outlives the budget.
  std::optional<Millis> budget;
  // Once settled, every transfer of the request closes and it gives up.
  std::optional<Future<>> stop;
};
QCoro::Task<HttpOutcome> robustRequestOutcome(QString url, QMap<QString, QString> headers, QString method,
                                              std::optional<QString> body, HttpDiag onDiag, HttpRequestOptions options);
// Whether a request may be sent again after it reached a server: GET or HEAD without a body.
bool requestRepeatable(const QString &method, const std::optional<QString> &body);

// One GET: true when something answered with a non-blank body that is not a
// content-delivery network's block page, whatever the status.
QCoro::Task<bool> quickProbe(QString url, Millis timeout = Millis(4000));

// Tests: called on the event loop at the moment a request's bytes may first
// leave (Qt reads its body; libcurl is about to send it). Empty: none.
void setRequestHandOffHookForTest(std::function<void()> hook);

// Attempts on the shared engines that have not ended yet. Tests wait for 0 to
// know that nothing they could be shown is still on its way.
int httpAttemptsInFlight();

// One attempt on the shared engine of that label ("sys" or "io").
QCoro::Task<HttpAttempt> _httpOnce(QString engine, QString url, QString method, QMap<QString, QString> headers,
                                   std::optional<QString> body, Millis limit = Millis(15000));
// User-Agent and Accept, then the caller's headers (a caller header replaces a
// default of the same name, letter case ignored).
QList<std::pair<QString, QString>> _mergedHeaders(const QMap<QString, QString> &headers);
std::shared_ptr<HttpEngine> _sharedSystemClient();
std::shared_ptr<HttpEngine> _sharedIoClient();
// Forgets both shared engines; the next request makes new ones.
void _dropSharedClients();

// ---- The clock

// Parses an HTTP date (IMF-fixdate, RFC 850, asctime) as UTC; ms since epoch.
std::optional<qint64> parseHttpDate(QStringView text);

// Local clock minus server clock in whole seconds (positive: local is ahead).
std::optional<qint64> clockSkewSeconds();
// "" (none), "http" or "ntp".
QString clockSkewSource();
// From a Date header; ignored once a clock check gave a result.
void recordClockSkewFromDate(const std::optional<QString> &dateHeader);
// From the clock check: trusted for 600 s while wall and monotonic clocks agree.
void recordClockSkewFromCheck(qint64 seconds);
// True when no fresh clock-check result is at hand.
bool clockSkewIsStale();

// One line to the diagnostic log (the clock check, the brand mirrors).
void netDiagLine(const QString &line);

// Tests: the state of a fresh process (user agent, skew, engines).
void resetNetClientForTest();

}  // namespace quillon
