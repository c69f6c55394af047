/*
 * Gets the key that opens a subscription, from a kept copy when one fits and from the panel
 * otherwise. obtain hashes the email and URL into a scope, _load accepts a copy only under that
 * scope, and _fetch asks the panel, validates the answer with parseResponse and passes it to
 * _save. The copy sits in the secret store, or in memoryCopy when storing it was not confirmed.
 * The account epoch is compared again after waits, because the account can change while a
 * coroutine is suspended and its result must then be dropped.
 */
#include "services/subscription_keys.h"

#include "airport_gateway.h"
#include "core/async.h"
#include "core/clock.h"
#include "diag_log.h"
#include "net/portal_api.h"
#include "services/secret_store.h"
#include "services/sub_crypto.h"

#include <openssl/sha.h>

#include <limits>

namespace quillon {

namespace {

const QString kCancelled = QStringLiteral("取钥匙途中账号变了，这次作废");
// SecretStore::write has no limit of its own, so _save bounds its wait with this.
constexpr Millis kWriteWait{5000};

// Null means a missing member or a value that is not an object; a member holding JSON null still
// gives a pointer. The pointer leads into object and must not outlive it.
const Json *member(const Json &object, const char *key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool isInteger(const Json *v) { return v && v->is_number_integer(); }

std::optional<qint64> integerOf(const Json *v) {
  if (!isInteger(v)) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // A value above 2^63 - 1 would turn negative in the cast, so it counts as no integer.
    if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(u);
  }
  return v->get<std::int64_t>();
}

std::optional<Json> parseJson(const QString &text) {
  try {
    return Json::parse(text.toStdString());
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// None means the text is not a JSON object, and "" an object without a scope. Neither equals a
// computed scope, which is 16 hex digits.
std::optional<QString> scopeOfStored(const QString &text) {
  const auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json *scope = member(*j, "scope");
  return scope ? std::optional<QString>(text::jsonText(*scope)) : std::optional<QString>(QString());
}

}  // namespace

bool SubKey::expiredAt(qint64 nowMs) const {
  if (!expires) return false;
  // A key counts as expired one minute early, so that it does not run out just after being handed
  // over. With expires = 1000 s it is expired from nowMs = 940000 on. The 128-bit product keeps a
  // huge expiry from overflowing.
  return __int128(*expires) * 1000 <= __int128(nowMs) + 60000;
}

QString subKeyFailureKindName(SubKeyFailureKind kind) {
  switch (kind) {
    case SubKeyFailureKind::needsLogin: return QStringLiteral("needsLogin");
    case SubKeyFailureKind::malformed: return QStringLiteral("malformed");
    case SubKeyFailureKind::cancelled: return QStringLiteral("cancelled");
    case SubKeyFailureKind::unavailable: return QStringLiteral("unavailable");
    case SubKeyFailureKind::unsupported: return QStringLiteral("unsupported");
  }
  return QStringLiteral("?");
}

// text() reads kind_ and detail_, so what_ must be declared after both: members are initialised in
// declaration order.
SubKeyFailure::SubKeyFailure(SubKeyFailureKind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(text().toStdString()) {}

QString SubKeyFailure::text() const {
  QString s = QStringLiteral("SubKeyFailure(") + subKeyFailureKindName(kind_);
  if (!detail_.isEmpty()) s += QStringLiteral(": ") + detail_;
  return s + u')';
}

void SubscriptionKeys::install() {
  Store::setSubscriptionKeyForgetter([] { return forget(); });
}

namespace {
// Runs install while statics are initialised, so no explicit call is needed, but
// setSubscriptionKeyForgetter must already work that early.
const bool kInstalled = (SubscriptionKeys::install(), true);
}  // namespace

// Holds the same JSON text that goes to the secret store, so _load parses both alike.
std::optional<QString> &SubscriptionKeys::memoryCopy() {
  static std::optional<QString> copy;
  return copy;
}

QString SubscriptionKeys::_scopeOf(const QString &email, const QString &url) {
  const QByteArray bytes = (QStringLiteral("quillon|") + email + u'|' + url).toUtf8();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()), digest);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 8).toHex());
}

void SubscriptionKeys::_checkEpoch(Store::Epoch epoch) {
  if (epoch != Store::accountEpoch()) throw SubKeyFailure(SubKeyFailureKind::cancelled, kCancelled);
}

QCoro::Task<SubKey> SubscriptionKeys::obtain(Store::Epoch epoch, QString url, bool force) {
  _checkEpoch(epoch);
  // Trimmed and lower-cased, so that the same address typed differently gives the same scope.
  const QString email = text::lower(text::trimmed(co_await Store::getEmail()));
  const QString token = co_await Store::getToken();
  // Email and token come from two separate waits; this makes sure that both belong to the caller's
  // account before they are combined.
  _checkEpoch(epoch);
  const QString scope = _scopeOf(email, text::trimmed(url));
  if (!force) {
    const std::optional<SubKey> stored = co_await _load(scope);
    _checkEpoch(epoch);
    if (stored && !stored->expiredAt(Clock::current().wallMs())) co_return *stored;
  }
  co_return co_await _fetch(scope, token, epoch);
}

SubKey SubscriptionKeys::parseResponse(const QString &body, qint64 nowMs) {
  const auto fail = [](const char *detail) {
    return SubKeyFailure(SubKeyFailureKind::malformed, QString::fromUtf8(detail));
  };
  const auto j = parseJson(body);
  if (!j) throw fail("不是 JSON");
  const Json *data = member(*j, "data");
  if (!data || !data->is_object()) throw fail("没有 data");
  const Json *algorithm = member(*data, "algorithm");
  if (!algorithm || !algorithm->is_string() || algorithm->get<std::string>() != "aes-cbc-v1")
    throw fail("algorithm 不是 aes-cbc-v1");
  const Json *key = member(*data, "key");
  if (!key || !key->is_string() || !PanelSubCrypto::isV1Key(QString::fromStdString(key->get<std::string>())))
    throw fail("key 不是 32 个合规字符");
  const auto version = integerOf(member(*data, "key_version"));
  if (!version || *version < 1 || *version > 2147483647) throw fail("key_version 不是 1~2^31-1 的整数");
  const Json *ivMode = member(*data, "iv_mode");
  if (!ivMode || !ivMode->is_string() || ivMode->get<std::string>() != "request") throw fail("iv_mode 不是 request");
  const Json *expiresAt = member(*data, "expires_at");
  std::optional<qint64> expires;
  // A missing or null expires_at means no expiry; any other value must be an integer in the
  // future.
  if (expiresAt && !expiresAt->is_null()) {
    expires = integerOf(expiresAt);
    // There is no one-minute margin here, unlike in expiredAt: a key with 30 s left is accepted
    // and returned, but the next obtain fetches again.
    if (!expires || __int128(*expires) * 1000 <= nowMs) throw fail("expires_at 不是将来的整数");
  }
  return SubKey{QString::fromStdString(key->get<std::string>()), *version, expires};
}

QCoro::Task<SubKey> SubscriptionKeys::_fetch(QString scope, QString token, Store::Epoch epoch) {
  if (token.isEmpty()) throw SubKeyFailure(SubKeyFailureKind::needsLogin, QStringLiteral("没有登录令牌"));
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("Authorization"), token);
  const QString path = PortalApi::subscriptionKey();
  const QString method = QStringLiteral("GET");
  PanelAnswer answer =
      co_await AirportGateway::instance().request(path, headers, method, std::nullopt, /*background=*/true);
  // Checked before the status, so that a 401 for the previous account is not reported as a lost
  // login of the current one.
  _checkEpoch(epoch);
  if (answer.status == 404)
    throw SubKeyFailure(SubKeyFailureKind::unsupported, QStringLiteral("后台还没有钥匙接口（404）"));
  // Only the panel's own 401 (JSON) says the login is gone; a page that says
  // 401 comes from whatever stands in front of it.
  if (answer.status == 401 && text::parseObject(answer.body))
    throw SubKeyFailure(SubKeyFailureKind::needsLogin, QStringLiteral("登录失效（401）"));
  if (answer.status != 200)
    throw SubKeyFailure(SubKeyFailureKind::unavailable, QStringLiteral("状态 ") + QString::number(answer.status));
  // A 200 can still carry a web page. It is reported as unavailable here, before parseResponse
  // would call it malformed.
  if (text::trimmedStart(answer.body).startsWith(u'<'))
    throw SubKeyFailure(SubKeyFailureKind::unavailable, QStringLiteral("回的是网页"));
  const SubKey key = parseResponse(answer.body, Clock::current().wallMs());
  _checkEpoch(epoch);
  co_await _save(scope, key, epoch);
  // _save returns quietly when the account has changed; this check turns that into a cancellation.
  _checkEpoch(epoch);
  DiagLog::add(QStringLiteral("订阅钥匙: 拿到第 %1 版").arg(key.version));
  co_return key;
}

QCoro::Task<> SubscriptionKeys::_save(QString scope, SubKey key, Store::Epoch epoch) {
  if (epoch != Store::accountEpoch()) co_return;
  Json value = Json::object();
  value["scope"] = scope.toStdString();
  value["key"] = key.key.toStdString();
  value["version"] = key.version;
  // Null comes back through integerOf in _load as no expiry.
  value["expires"] = key.expires ? Json(*key.expires) : Json(nullptr);
  const QString text = QString::fromStdString(text::dumpCompact(value));
  // The write runs on even after we stop waiting; when it lands after the
  // account changed, the old account's key is taken out again.
  auto write = [](QString text, QString scope, Store::Epoch epoch) -> QCoro::Task<bool> {
    bool stored = false;
    try {
      stored = co_await SecretStore::write(text);
    } catch (const std::exception &) {
      stored = false;
    }
    // forget would be wrong here, because the new account may already have stored its own key.
    if (stored && epoch != Store::accountEpoch()) co_await _deleteIfScope(scope);
    co_return stored;
  };
  // The lambda takes text, scope and epoch as parameters, which live in the coroutine's frame.
  // Captures would live in the lambda object, which is gone once _save returns while the write may
  // still be running.
  const std::optional<bool> stored = co_await withTimeout(write(text, scope, epoch), kWriteWait);
  if (epoch != Store::accountEpoch()) co_return;
  if (stored.value_or(false)) {
    // _load prefers the memory copy, so one left over from an earlier failure would hide the key
    // just stored.
    memoryCopy().reset();
  } else {
    // A timeout, a refusal and an exception all end here, and the key stays usable until the
    // process ends or it is forgotten.
    memoryCopy() = text;
    DiagLog::add(QStringLiteral("订阅钥匙: 本机安全存储存不进去,这次只放在内存里"));
  }
}

QCoro::Task<std::optional<SubKey>> SubscriptionKeys::_load(QString scope) {
  std::optional<QString> text = memoryCopy();
  if (!text) {
    try {
      text = co_await SecretStore::read();
    } catch (const std::exception &) {
      text.reset();
    }
  }
  if (!text || text->isEmpty()) co_return std::nullopt;
  const auto j = parseJson(*text);
  if (!j || !j->is_object()) co_return std::nullopt;
  const Json *storedScope = member(*j, "scope");
  // A copy for another account or URL is deleted as well as refused, both in memory and in the
  // secret store.
  if (!storedScope || text::jsonText(*storedScope) != scope) {
    co_await forget();
    co_return std::nullopt;
  }
  const Json *key = member(*j, "key");
  const auto version = integerOf(member(*j, "version"));
  // A damaged copy is passed over without being deleted; obtain then fetches, and a successful
  // save overwrites it.
  if (!key || !key->is_string() || !version) co_return std::nullopt;
  const QString k = QString::fromStdString(key->get<std::string>());
  if (!PanelSubCrypto::isV1Key(k)) co_return std::nullopt;
  co_return SubKey{k, *version, integerOf(member(*j, "expires"))};
}

QCoro::Task<> SubscriptionKeys::forget() {
  // Cleared before the wait, so a _load that runs while the removal is pending does not pick up
  // the old key from memory.
  memoryCopy().reset();
  try {
    co_await SecretStore::remove();
  } catch (const std::exception &) {
  }
}

QCoro::Task<> SubscriptionKeys::_deleteIfScope(QString scope) {
  try {
    const std::optional<QString> text = co_await SecretStore::read();
    // A text that does not parse has no scope, compares unequal and is left alone.
    if (text && scopeOfStored(*text) == scope) co_await SecretStore::remove();
  } catch (const std::exception &) {
  }
}

}  // namespace quillon
