/*
 * Estimates how far the local clock is off by comparing it with the Date headers of several web
 * servers. measure() starts one _one() per address, keeps the offsets that came back and passes
 * them to conclude(), which accepts their median or declines. A source that fails adds no entry,
 * so conclude() may see fewer results than there are addresses.
 */
#include "clock_check.h"

#include "core/async.h"
#include "net_client.h"

#include <QUrl>

#include <algorithm>
#include <vector>

namespace quillon {

namespace {

QStringList &endpointOverride() {
  static QStringList urls;
  return urls;
}

}  // namespace

QStringList ClockCheck::endpoints() {
  if (!endpointOverride().isEmpty()) return endpointOverride();
  return {
      QStringLiteral("https://cp.cloudflare.com/generate_204"),  // answers 204 with an empty body
      QStringLiteral("https://www.apple.com/"),
      QStringLiteral("https://www.baidu.com/"),
      QStringLiteral("https://www.163.com/"),
  };
}

void ClockCheck::setEndpointsForTest(const QStringList &urls) { endpointOverride() = urls; }

QCoro::Task<std::optional<qint64>> ClockCheck::_one(QString url, Millis timeout) {
  IoEngineOptions options;
  options.connectTimeout = timeout;
  std::shared_ptr<HttpEngine> client = makeIoEngine(options);
  std::optional<qint64> result;
  try {
    const qint64 t0 = Clock::current().wallMs();
    HttpEngineRequest request;
    request.method = QByteArrayLiteral("HEAD");
    request.url = QUrl(url, QUrl::StrictMode);
    request.headers = {{QStringLiteral("cache-control"), QStringLiteral("no-cache")},
                       {QStringLiteral("pragma"), QStringLiteral("no-cache")}};
    // Connecting and sending, then the answer, each within the limit; a HEAD
    // answer has no body to read.
    request.limit = timeout * 2;
    // Thrown inside the try, so a bad address ends like a failed request: no result, and the
    // client is still closed below.
    if (!request.url.isValid()) throw HttpFailure(QStringLiteral("无效的地址"), false);
    const HttpAttempt answer = co_await client->send(std::move(request));
    const qint64 t1 = Clock::current().wallMs();
    if (answer.date) {
      if (const std::optional<qint64> server = parseHttpDate(*answer.date)) {
        // The server is assumed to have stamped its answer halfway through the exchange. With t0 =
        // 10000, t1 = 10400 and a server time of 7000, local is 10200 and the result 3200 / 1000 =
        // 3 s fast. The division truncates toward zero, so offsets under a second give 0.
        const qint64 local = t0 + (t1 - t0) / 2;
        result = (local - *server) / 1000;
      }
    }
  } catch (const std::exception &) {
    result.reset();
  }
  client->close();
  co_return result;
}

std::optional<qint64> ClockCheck::conclude(QList<qint64> results) {
  std::sort(results.begin(), results.end());
  const qsizetype n = results.size();
  if (n < 2) {
    netDiagLine(QStringLiteral("时钟: 只问到 ") + QString::number(n) + QStringLiteral(" 家公共授时,不下结论"));
    return std::nullopt;
  }
  // For an even count this is the upper middle: -1, 2, 3, 40 gives 3, and three values lie within
  // 5 s of it. The median counts itself, so a pair such as 0 and 10 reaches only one and is
  // declined.
  const qint64 median = results.at(n / 2);
  qsizetype agree = 0;
  QStringList joined;
  for (const qint64 r : results) {
    if (std::abs(r - median) <= 5) ++agree;
    joined.append(QString::number(r));
  }
  if (agree >= 2) {
    netDiagLine(QStringLiteral("时钟: 公共授时量到偏差 ") + QString::number(median) +
                QStringLiteral(" 秒(正数=本机快;") + QString::number(agree) + u'/' + QString::number(n) +
                QStringLiteral(" 家一致:") + joined.join(u'/') + u')');
    return median;
  }
  netDiagLine(QStringLiteral("时钟: 几家授时对不上(") + joined.join(u'/') + QStringLiteral("),这次不下结论"));
  return std::nullopt;
}

QCoro::Task<std::optional<qint64>> ClockCheck::measure(Millis timeout) {
  // All four at once; then wait for every one of them.
  std::vector<QCoro::Task<std::optional<qint64>>> asks;
  // A task runs as soon as it is created, so the requests overlap and the loop below waits about
  // as long as the slowest one.
  for (const QString &url : endpoints()) asks.push_back(_one(url, timeout));
  QList<qint64> results;
  for (auto &ask : asks)
    if (const std::optional<qint64> r = co_await ask) results.append(*r);
  co_return conclude(std::move(results));
}

}  // namespace quillon
