// The download road of Subscription: panel mode with the account key, manual
// mode with the older URL-token cipher. Log lines name the host only.
#include "airport_gateway.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "diag_log.h"
#include "net/answer_body.h"
#include "net_client.h"
#include "services/sub_crypto.h"
#include "services/subscription_keys.h"
#include "store.h"
#include "subscription.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>

#include <utility>

namespace quillon {

namespace {

// Counts for one call of get, so a fetch with two downloads can take twice as long.
constexpr Millis kDownloadLimit{12000};
const QString kEpochMoved = QStringLiteral("订阅更新途中账号变了，这次作废");

void log(const QString &line) { DiagLog::add(line); }

bool startsWithPage(const QString &body) { return text::trimmedStart(body).startsWith(u'<'); }

// cancelled would fall under default, but both callers turn it into the kEpochMoved error before
// they ask for a reason.
SubCryptoReason reasonOf(const SubKeyFailure &failure) {
  switch (failure.kind()) {
    case SubKeyFailureKind::needsLogin: return SubCryptoReason::needsLogin;
    case SubKeyFailureKind::malformed: return SubCryptoReason::keyMalformed;
    default: return SubCryptoReason::keyUnavailable;
  }
}

// A subscription answer past the cap on answers (net/answer_body.h): the
// download ends there, and no other is tried (it would be as large).
QString tooLargeText(const QString &host, bool panel) {
  const int mb = int(kMaxUnpackedBytes / (1024 * 1024));
  return panel ? QStringLiteral("订阅拉取失败（回应太大，超过 %1 MB 上限）← ").arg(mb) + host
               : QStringLiteral("订阅拉取失败(回应太大,超过 %1 MB 上限) ← ").arg(mb) + host;
}

// One download. No reply within the limit counts as none.
QCoro::Task<std::optional<HttpReply>> get(QString url, std::optional<QString> iv, std::optional<qint64> keyVersion,
                                          std::optional<int> engine, bool panel) {
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("Accept"), QStringLiteral("*/*"));
  headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
  headers.insert(QStringLiteral("Pragma"), QStringLiteral("no-cache"));
  // The manual road passes neither value, so its requests carry no key headers.
  if (iv) headers.insert(QStringLiteral("X-IV"), *iv);
  if (keyVersion) headers.insert(QStringLiteral("X-Key-Version"), QString::number(*keyVersion));
  const HttpDiag noDiag;
  HttpRequestOptions options;
  options.singleEngine = engine;
  options.stopOnHttpError = true;
  const std::optional<HttpOutcome> outcome = co_await withTimeout(
      robustRequestOutcome(url, headers, QStringLiteral("GET"), std::nullopt, noDiag, options), kDownloadLimit);
  if (outcome && outcome->tooLarge) {
    const QString host = Subscription::_hostOf(url);
    log(QStringLiteral("订阅: ") + host + QStringLiteral(" 的回应超过上限,不再往下读"));
    throw SubscriptionError(tooLargeText(host, panel));
  }
  // A timeout and an outcome without a reply look the same to the callers.
  co_return outcome ? outcome->reply : std::nullopt;
}

// At most ten digits keep toLongLong from overflowing; the comparison then caps the value at the
// int32 maximum. "0" and "007" fail the pattern, 9999999999 passes it and fails the comparison.
bool validKeyVersion(const QString &v) {
  static const QRegularExpression re(QStringLiteral("^[1-9][0-9]{0,9}$"));
  return re.match(v).hasMatch() && v.toLongLong() <= 2147483647;
}

// Lower case is required because openWith compares the digest as exact text.
bool validSha(const QString &v) {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{16}$"));
  return re.match(v).hasMatch();
}

// Being noreturn, it works as a guard: after "if (!key) lockWith(...)" the code may dereference
// key.
[[noreturn]] void lockWith(const QString &host, SubCryptoReason reason) {
  log(QStringLiteral("订阅: ") + host + QStringLiteral(" 加密订阅处理失败(") + subCryptoReasonName(reason) + u')');
  throw LockedSubscription(true, reason);
}

// The account can change while a coroutine is suspended, so this is called again after waiting and
// before a result is used.
void checkEpoch(Store::Epoch epoch) {
  if (epoch != Store::accountEpoch()) throw SubscriptionError(kEpochMoved);
}

// Longer bodies are opened and parsed on the background worker: a list of
// 20,000 links takes a few hundred milliseconds.
constexpr qsizetype kOnLoopMaxChars = 64 * 1024;

struct Parsed {
  QList<ProxyNode> nodes;
  QStringList lines;  // for the log, written on the event loop
};

Parsed parseCollecting(const QString &text) {
  Parsed out;
  out.nodes = Subscription::parse(text, [&out](const QString &line) { out.lines.append(line); });
  return out;
}

QCoro::Task<QList<ProxyNode>> parseText(QString text) {
  // The lambda holds its own copy of the text, as it may run on the worker. The collected lines
  // are written after the co_await, in the order parse produced them.
  QCoro::Task<Parsed> reading = offLoopUnless(text.size() <= kOnLoopMaxChars, [text] { return parseCollecting(text); });
  Parsed parsed = co_await reading;
  for (const QString &line : std::as_const(parsed.lines)) log(line);
  co_return std::move(parsed.nodes);
}

// The plaintext when the key opens the body and the digest matches.
std::optional<QByteArray> openWith(const QString &body, const QString &iv, const SubKey &key, const QString &sha) {
  auto plain = PanelSubCrypto::decryptV1(body, iv, key.key);
  // A wrong key can still yield bytes, so the digest of the plaintext decides.
  if (!plain || PanelSubCrypto::sha16OfBytes(*plain) != sha) return std::nullopt;
  return plain;
}

QCoro::Task<std::optional<QByteArray>> openBody(QString body, QString iv, SubKey key, QString sha) {
  // Measured before the lambda moves body away. Inside the call the order of evaluating the
  // arguments is not fixed, and size() could see an emptied string.
  const bool here = body.size() <= kOnLoopMaxChars;
  return offLoopUnless(here, [body = std::move(body), iv = std::move(iv), key = std::move(key), sha = std::move(sha)] {
    return openWith(body, iv, key, sha);
  });
}

QCoro::Task<QList<ProxyNode>> finish(QByteArray plain, SubKey key, QString host) {
  const auto text = text::utf8Decode(plain);
  // The digest has matched by now, but bytes that are not UTF-8 are still no list and count as a
  // failed decryption.
  if (!text) lockWith(host, SubCryptoReason::decryptFailed);
  QList<ProxyNode> nodes = co_await parseText(*text);
  log(QStringLiteral("订阅: 已解密(每人一把的钥匙,第 %1 版,摘要已核对),%2 个节点 ← ")
          .arg(key.version)
          .arg(nodes.size()) +
      host);
  if (nodes.isEmpty()) throw EmptySubscription();
  co_return nodes;
}

// The panel road: at most two downloads and one forced key refresh.
QCoro::Task<QList<ProxyNode>> fetchV1(QString url, std::optional<SubKey> key, std::optional<SubKeyFailure> keyFailure,
                                      bool bustCache, Store::Epoch epoch) {
  // key, downloads and refreshed carry the state from one pass to the next. A pass ends in a
  // result, an exception or another download, and the counter stops the third pass at its top, so
  // the loop is bounded.
  const QString host = Subscription::_hostOf(url);
  int downloads = 0;
  bool refreshed = false;

  // Replaces the held key with a fresh one, or ends the fetch.
  auto refreshKey = [&]() -> QCoro::Task<> {
    // Set before the wait, so a refresh counts as spent however it ends. The lambda changes key in
    // place; it is a named local and awaited at once, so its reference captures stay valid while
    // it is suspended.
    refreshed = true;
    try {
      key = co_await SubscriptionKeys::obtain(epoch, url, /*force=*/true);
    } catch (const SubKeyFailure &failure) {
      if (failure.kind() == SubKeyFailureKind::cancelled) throw SubscriptionError(kEpochMoved);
      log(QStringLiteral("订阅: 换钥匙失败(") + subKeyFailureKindName(failure.kind()) + u')');
      lockWith(host, reasonOf(failure));
    }
  };

  for (;;) {
    checkEpoch(epoch);
    // Reached with 2 when both downloads brought an encrypted body that could not be opened.
    if (downloads >= 2) lockWith(host, SubCryptoReason::decryptFailed);
    // The body is later decrypted with this same IV, so the value must be the one sent with the
    // request that brought the reply. iv is set exactly when key is.
    std::optional<QString> iv = key ? std::optional<QString>(PanelSubCrypto::newIv()) : std::nullopt;
    const std::optional<qint64> version = key ? std::optional<qint64>(key->version) : std::nullopt;
    // The second download avoids caches even if the caller did not ask: an answer stored from the
    // first would belong to the earlier IV.
    const bool busted = downloads > 0 || bustCache;
    const int engine = downloads;
    // Not a ?: inside the co_await: GCC 12 mishandles the temporaries of that.
    QString target = url;
    if (busted) target = Subscription::bustedUrl(url);
    std::optional<HttpReply> reply = co_await get(target, iv, version, engine, true);
    ++downloads;
    checkEpoch(epoch);

    // True when the extra parameter itself may have spoiled the first try: a status such as 404,
    // or a 200 holding a web page. A 403, an encrypted reply and a 200 with other content are kept
    // as they are.
    if (downloads == 1 && bustCache && key && reply && reply->status != 403 &&
        !reply->headers.contains(QStringLiteral("x-encrypted")) &&
        !(reply->status == 200 && !startsWithPage(reply->body))) {
      log(QStringLiteral("订阅: 带破缓存参数没拿到,改用原地址再试一次"));
      // The repeat needs its own IV, and iv is overwritten so that the decryption below uses the
      // one that was sent. downloads becomes 2, so there is no further try after it.
      iv = PanelSubCrypto::newIv();
      reply = co_await get(url, iv, version, 1, true);
      downloads = 2;
      checkEpoch(epoch);
    }

    if (!reply) {
      // Without a key one miss ends the fetch; with a key the first miss earns a second download.
      if (!key || downloads >= 2) throw SubscriptionError(QStringLiteral("订阅拉取失败（连不上或空响应）← ") + host);
      log(QStringLiteral("订阅: 第 %1 次没下到东西,换新 IV 再下一次").arg(downloads));
      continue;
    }
    if (reply->status != 200) {
      // The stored key failure explains this refusal better than the bare status, so it is what
      // gets reported.
      if (!key && reply->status == 403 && keyFailure) lockWith(host, reasonOf(*keyFailure));
      throw SubscriptionError(QStringLiteral("订阅拉取失败（状态 %1）← ").arg(reply->status) + host);
    }
    const auto encrypted = reply->headers.constFind(QStringLiteral("x-encrypted"));
    // A missing header means plain text, while one with a value other than "1" locks further down.
    // That is why presence is tested here and not the value.
    if (encrypted == reply->headers.constEnd()) {
      // Plain on the key road: panels with the key endpoint that still serve
      // plain lists are accepted as long as the list has nodes.
      QList<ProxyNode> nodes = co_await parseText(reply->body);
      checkEpoch(epoch);
      if (!nodes.isEmpty()) {
        log(QStringLiteral("订阅: 拉到 %1 个节点(明文)← ").arg(nodes.size()) + host);
        co_return nodes;
      }
      // The request offered a key, and the body looks like ciphertext though the header marking it
      // is gone.
      if (iv && PanelSubCrypto::hasCipherShape(reply->body)) lockWith(host, SubCryptoReason::encryptionLost);
      if (startsWithPage(reply->body))
        throw SubscriptionError(QStringLiteral("订阅拉取失败（返回的是网页不是订阅，可能被拦截）← ") + host);
      log(QStringLiteral("订阅: ") + host + QStringLiteral(" 回 200 但无节点(套餐到期/流量用尽?)"));
      throw EmptySubscription();
    }
    if (*encrypted != u"1") lockWith(host, SubCryptoReason::encryptionLost);
    // From here on key and iv are both set, which the dereferences below rely on.
    if (!key) lockWith(host, keyFailure ? reasonOf(*keyFailure) : SubCryptoReason::keyUnavailable);
    const QString sha = reply->headers.value(QStringLiteral("x-content-sha"));
    const QString replyVersionText = reply->headers.value(QStringLiteral("x-key-version"));
    // Both headers are checked before use: the version is converted to a number next, and the
    // digest decides later whether a decryption counts.
    if (!validSha(sha) || !validKeyVersion(replyVersionText)) lockWith(host, SubCryptoReason::encryptionLost);
    const qint64 replyVersion = replyVersionText.toLongLong();

    if (replyVersion == key->version) {
      std::optional<QByteArray> plain = co_await openBody(reply->body, *iv, *key, sha);
      checkEpoch(epoch);
      if (plain) co_return co_await finish(*plain, *key, host);
      log(QStringLiteral("订阅: 用第 %1 版钥匙解不开(或摘要对不上)").arg(key->version));
      if (refreshed) lockWith(host, SubCryptoReason::decryptFailed);
      // The versions agreed and the body still did not open, so a fresh key goes with a fresh
      // download; this reply is not tried again.
      co_await refreshKey();
      continue;
    }
    log(QStringLiteral("订阅: 回执是第 %1 版钥匙,手里是第 %2 版,换一次钥匙").arg(replyVersion).arg(key->version));
    // One refresh is the limit. A version that still differs after it cannot be settled here.
    if (refreshed) lockWith(host, SubCryptoReason::decryptFailed);
    co_await refreshKey();
    checkEpoch(epoch);
    // With reply version 4 and held version 3, a refresh to 4 opens the body already in hand and
    // saves a download. If the new key is version 5, or the body does not open, the loop goes
    // round again.
    if (key->version == replyVersion) {
      std::optional<QByteArray> plain = co_await openBody(reply->body, *iv, *key, sha);
      checkEpoch(epoch);
      if (plain) co_return co_await finish(*plain, *key, host);
      log(QStringLiteral("订阅: 换来的第 %1 版钥匙解不开这一份,用新 IV 重下一次").arg(key->version));
    }
  }
}

// No reply, a bad status or a web page moves on to the next address. An encrypted or empty
// subscription ends the search, as the server did answer.
QCoro::Task<QList<ProxyNode>> fetchManual(QStringList candidates, bool bustCache) {
  QString lastReason;
  for (const QString &candidate : candidates) {
    const QString host = Subscription::_hostOf(candidate);
    QString target = candidate;
    if (bustCache) target = Subscription::bustedUrl(candidate);
    std::optional<HttpReply> reply = co_await get(target, std::nullopt, std::nullopt, std::nullopt, false);
    if (bustCache && reply && (reply->status != 200 || startsWithPage(reply->body))) {
      log(QStringLiteral("订阅: 带破缓存参数没拿到,改用原地址再试一次"));
      // The second reply replaces the first even if it is empty, so the checks below judge the
      // plain address.
      reply = co_await get(candidate, std::nullopt, std::nullopt, std::nullopt, false);
    }
    if (!reply) {
      lastReason = QStringLiteral("连不上或空响应");
      continue;
    }
    if (reply->status != 200) {
      lastReason = QStringLiteral("状态 ") + QString::number(reply->status);
      continue;
    }
    // No key and no reason select the text saying that this build carries no key; both throws
    // below share it.
    const LockedSubscription locked(false, std::nullopt);
    if (reply->headers.value(QStringLiteral("x-encrypted")) == u"1") {
      log(QStringLiteral("订阅: ") + host + QStringLiteral(" 回的是加密订阅,解不开(") + locked.text() + u')');
      throw locked;
    }
    QString body = reply->body;
    // Taken from the candidate and not from target, which may carry the cache parameter. Without a
    // token no decryption is tried.
    const QString token = SubCrypto::tokenOf(candidate);
    std::optional<QString> opened;
    if (!token.isEmpty()) {
      // A long plain list is Base64 too: decoded and tried in vain, off the loop.
      QCoro::Task<std::optional<QString>> opening =
          offLoopUnless(body.size() <= kOnLoopMaxChars, [body, token] { return SubCrypto::tryDecrypt(body, token); });
      opened = co_await opening;
    }
    // Remembered because body is overwritten: text that was opened but holds no nodes is reported
    // as empty and not tested for encryption again.
    const bool decrypted = opened.has_value();
    if (decrypted) {
      body = std::move(*opened);
      log(QStringLiteral("订阅: 已解密"));
    }
    QList<ProxyNode> nodes = co_await parseText(body);
    if (!nodes.isEmpty()) {
      log(QStringLiteral("订阅: 拉到 %1 个节点 ← ").arg(nodes.size()) + host + QStringLiteral("(后台设的地址)"));
      co_return nodes;
    }
    // Nodes are looked for first, so the page and encryption tests just explain an empty result.
    if (!startsWithPage(body)) {
      if (!decrypted && PanelSubCrypto::looksEncrypted(body)) {
        log(QStringLiteral("订阅: ") + host + QStringLiteral(" 回的是加密订阅,解不开(") + locked.text() + u')');
        throw locked;
      }
      log(QStringLiteral("订阅: ") + host + QStringLiteral(" 回 200 但无节点(套餐到期/流量用尽?)"));
      throw EmptySubscription();
    }
    log(QStringLiteral("订阅: ") + host + QStringLiteral(" 回的是 HTML,换下一个地址"));
    lastReason = QStringLiteral("返回的是网页不是订阅(可能被拦截)");
  }
  // lastReason is from the last address tried, while the host named is the first one's. value(0)
  // gives an empty string for an empty list, where at(0) would be out of range.
  throw SubscriptionError(QStringLiteral("订阅拉取失败(") + lastReason + QStringLiteral(") ← ") +
                          Subscription::_hostOf(candidates.value(0)));
}

}  // namespace

QString Subscription::bustedUrl(QStringView url) { return bustedUrl(url, Clock::current().wallMs()); }

QCoro::Task<QList<ProxyNode>> Subscription::fetch(QString url, FetchOptions options) {
  const QStringList candidates = options.airport
                                     ? AirportGateway::instance().subscribeCandidates(url)
                                     : (text::trimmed(url).isEmpty() ? QStringList{} : QStringList{text::trimmed(url)});
  if (candidates.isEmpty()) throw SubscriptionError(QStringLiteral("订阅地址为空"));
  if (!options.airport) co_return co_await fetchManual(candidates, options.bustCache);

  // Read before the key is requested, so that an account change during that wait is noticed by the
  // checks in fetchV1.
  const Store::Epoch epoch = Store::accountEpoch();
  std::optional<SubKey> key;
  std::optional<SubKeyFailure> keyFailure;
  try {
    key = co_await SubscriptionKeys::obtain(epoch, candidates.first());
  } catch (const SubKeyFailure &failure) {
    if (failure.kind() == SubKeyFailureKind::cancelled) throw SubscriptionError(kEpochMoved);
    // Kept and not thrown, because the panel may still serve a plain list without a key. fetchV1
    // brings it up if the reply is a 403 or encrypted.
    keyFailure = failure;
  }
  co_return co_await fetchV1(candidates.first(), key, keyFailure, options.bustCache, epoch);
}

}  // namespace quillon
