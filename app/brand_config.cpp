/*
 * Turns a JSON object into the app's brand settings, starting from a local file and, when that
 * file names mirrors, adding what the first mirror with a usable answer supplies. Text from either
 * source goes through _tryParseRaw, which unscrambles it if needed and accepts only an object.
 * load merges the two as raw JSON and maps the result with fromJson a second time, so defaults and
 * normalising apply to the merged values. A mirror that fails, is late or does not fit leaves the
 * local settings in force; an unreadable local file leaves the defaults.
 */
#include "brand_config.h"

#include "core/async.h"
#include "net/portal_api.h"
#include "net_client.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <memory>

#ifndef QUILLON_BRAND_SCRAMBLE_KEY
#error "QUILLON_BRAND_SCRAMBLE_KEY must be set by the build"
#endif

// Stands outside the namespace because Q_INIT_RESOURCE declares a function that has to be found at
// global scope.
static void initBrandResource() { Q_INIT_RESOURCE(quillon_brand); }

namespace quillon {

namespace {

using Json = BrandConfig::Json;

const QString kAssetPath = QStringLiteral(":/assets/brand_config.json");
const QString kScrambledPrefix = QStringLiteral("QLCFG1.");
constexpr quint32 kDefaultThemeColor = 0xFFA8321F;

// The demo and the end-to-end roads reach stand-ins on free ports: a file
// named by QUILLON_BRAND_CONFIG takes the built-in asset's place.
QString &assetOverride() {
  // The environment is read once, on the first call; later changes go through the returned
  // reference. An empty path selects the built-in asset.
  static QString path = qEnvironmentVariable("QUILLON_BRAND_CONFIG");
  return path;
}

QString fromStd(const std::string &s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The printed form of a value; nullopt for null (which counts as absent).
std::optional<QString> textOf(const Json &value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return fromStd(value.get<std::string>());
  return fromStd(value.dump());
}

// An absent key and null give no value, which leaves the caller's default in place; an empty
// string is a value and replaces it.
std::optional<QString> textAt(const Json &object, const char *key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return textOf(*it);
}

// Null counts as absent, but any other non-object throws, so a section of the wrong shape rejects
// the whole configuration instead of being skipped. The pointer leads into the object passed in
// and holds only while that is alive and the entry unchanged.
const Json *objectAt(const Json &object, const char *key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw BrandConfigError(std::string("brand configuration: \"") + key + "\" is not an object");
  return &*it;
}

const Json &valueAt(const Json &object, const char *key) {
  static const Json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The text items of a list, or the one text.
QStringList rawUrlList(const Json &value) {
  QStringList out;
  if (value.is_string()) {
    out.append(fromStd(value.get<std::string>()));
  } else if (value.is_array()) {
    for (const auto &item : value)
      if (item.is_string()) out.append(fromStd(item.get<std::string>()));
  }
  return out;
}

QString chopTrailingSlashes(QString text) {
  while (text.endsWith(u'/')) text.chop(1);
  return text;
}

std::optional<qint64> parseDecimal(const QString &text) {
  static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
  if (!integer.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- values

Millis BrandConfig::aliveRefreshInterval() const {
  // Clamped before multiplying, so a huge setting cannot overflow: 10 gives 60000 ms and 999999
  // gives 3600000 ms.
  return Millis(std::clamp<qint64>(aliveRefreshSeconds, 60, 3600) * 1000);
}

std::optional<int> BrandConfig::subRefreshMinuteOfDay() const {
  QString text = subRefreshAt;
  text.replace(u'：', u':');
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  static const QRegularExpression pattern(
      QStringLiteral("^([0-9]{1,2})[ \\t\\n\\r\\f\\v]*:[ \\t\\n\\r\\f\\v]*([0-9]{1,2})$"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const int hour = m.captured(1).toInt();
  const int minute = m.captured(2).toInt();
  // "8：05" has become "8:05" by now and gives 8 * 60 + 5 = 485; "24:00" matches the pattern but is
  // refused here.
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

quint32 BrandConfig::themeColorValue() const {
  QString text = themeColor;
  text.remove(u'#');
  text = text.trimmed();
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
  if (!hex.match(text).hasMatch()) return kDefaultThemeColor;
  bool ok = false;
  const quint64 value = text.toULongLong(&ok, 16);
  if (!ok) return kDefaultThemeColor;
  // Up to six digits are RGB; more are ARGB as written (beyond eight, the low
  // 32 bits, as a colour holds no more).
  if (text.size() > 6) return static_cast<quint32>(value & 0xFFFFFFFFu);
  return 0xFF000000u | static_cast<quint32>(value);
}

// ---------------------------------------------------------------- mapping

BrandConfig BrandConfig::fallback() { return BrandConfig{}; }

BrandConfig BrandConfig::fromJson(const Json &object) {
  BrandConfig c;
  const Json *airport = objectAt(object, "airport");
  const Json *update = objectAt(object, "update");
  if (auto v = textAt(object, "appName")) c.appName = *v;
  if (auto v = textAt(object, "themeColor")) c.themeColor = *v;
  if (auto v = textAt(object, "logoUrl")) c.logoUrl = *v;
  if (airport != nullptr) {
    if (auto v = textAt(*airport, "name")) c.airportName = *v;
    // The prefix has to be known first, since the addresses on the next line are stripped of it.
    c.apiPrefix = PortalApi::normalizePrefix(textAt(*airport, "apiPrefix"));
    c.apiBases = _parseUrls(valueAt(*airport, "apiBaseUrl"), c.apiPrefix);
  }
  // Unlike the text fields, lists are assigned even when the key is absent, which leaves them
  // empty.
  c.configUrls = _parsePlainUrls(valueAt(object, "configUrl"));
  if (auto v = textAt(object, "crispId")) c.crispId = v->trimmed();
  if (auto v = textAt(object, "crispGreetBase")) c.crispGreetBase = v->trimmed();
  if (update != nullptr) {
    if (auto v = textAt(*update, "version")) c.updateVersion = v->trimmed();
    if (auto v = textAt(*update, "note")) c.updateNote = v->trimmed();
  }
  c.websiteUrls = _parsePlainUrls(valueAt(object, "websiteUrl"));
  c.speedTestUrls = _parsePlainUrls(valueAt(object, "speedTestUrl"));
  if (auto v = textAt(object, "speedTestMode")) c.speedTestMode = v->trimmed();
  if (auto v = textAt(object, "subRefreshAt")) c.subRefreshAt = v->trimmed();
  // Text that is no number gives 300, while an absent key keeps the default; the range is enforced
  // later, in aliveRefreshInterval.
  if (auto v = textAt(object, "aliveRefreshSeconds")) c.aliveRefreshSeconds = parseDecimal(v->trimmed()).value_or(300);
  c.updateDownload = UpdateDownload::fromJson(valueAt(object, "updateDownload"));
  return c;
}

QStringList BrandConfig::_parseUrls(const Json &value, const QString &prefix) {
  QStringList out;
  for (const QString &raw : rawUrlList(value)) {
    const QString base = _normalizeBase(raw, prefix);
    if (!base.isEmpty()) out.append(base);
  }
  return out;
}

QStringList BrandConfig::_parsePlainUrls(const Json &value) {
  QStringList out;
  for (const QString &raw : rawUrlList(value)) {
    const QString url = raw.trimmed();
    if (!url.isEmpty()) out.append(url);
  }
  return out;
}

QString BrandConfig::_normalizeBase(const QString &base, const QString &prefix) {
  QString text = chopTrailingSlashes(base.trimmed());
  if (text.isEmpty()) return QString();
  // With the prefix "api/v1", "host/api/v1/" becomes "host". The leading slash makes the match
  // cover whole path segments, so "host/myapi/v1" is left as it is.
  const QString suffix = u'/' + prefix;
  if (text.endsWith(suffix, Qt::CaseInsensitive)) return chopTrailingSlashes(text.left(text.size() - suffix.size()));
  static const QRegularExpression apiTail(QStringLiteral("/api/(v1|web)$"), QRegularExpression::CaseInsensitiveOption);
  text.remove(apiTail);
  return chopTrailingSlashes(text);
}

// ---------------------------------------------------------------- decoding

QByteArray BrandConfig::scrambleKey() { return QByteArrayLiteral(QUILLON_BRAND_SCRAMBLE_KEY); }

// A failure on the way returns the trimmed input, so an undecodable text is turned down by the
// JSON parser rather than here. The prefix is optional.
QString BrandConfig::_decode(const QString &text) {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(u'{')) return trimmed;
  QString rest = trimmed;
  if (rest.startsWith(kScrambledPrefix)) rest = rest.mid(kScrambledPrefix.size()).trimmed();
  const auto decoded = QByteArray::fromBase64Encoding(
      rest.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Empty input is valid Base64, so it needs its own check.
  if (!decoded || rest.isEmpty()) return trimmed;
  QByteArray bytes = *decoded;
  const QByteArray key = scrambleKey();
  // XOR with the repeating key; the index is taken modulo its length, so the build must not set an
  // empty key.
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString plain = utf8(bytes);
  if (utf8.hasError()) return trimmed;
  return plain;
}

std::optional<Json> BrandConfig::_tryParseRaw(const QString &text) {
  const QByteArray utf8 = _decode(text).toUtf8();
  Json doc = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<Json> BrandConfig::_localRaw() {
  initBrandResource();
  QFile file(assetOverride().isEmpty() ? kAssetPath : assetOverride());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  return _tryParseRaw(text);
}

void BrandConfig::setAssetPathForTest(const QString &path) { assetOverride() = path; }

// ---------------------------------------------------------------- merging

Json BrandConfig::merge(const Json &a, const Json &b) {
  // Values of b win. Only two objects are merged key by key; an array or a null in b replaces what
  // a had. {"x":{"p":1,"q":2}} with {"x":{"q":3}} gives {"x":{"p":1,"q":3}}.
  Json out = a;
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto mine = out.find(it.key());
    if (mine != out.end() && mine->is_object() && it->is_object()) *mine = merge(*mine, *it);
    else out[it.key()] = *it;
  }
  return out;
}

Json BrandConfig::_mergeWithBases(const Json &local, const Json &remote) {
  Json merged = merge(local, remote);
  // Taken from the local file alone: a mirror's entry is dropped even if the local file has none.
  merged.erase("updateDownload");
  if (local.contains("updateDownload")) merged["updateDownload"] = local["updateDownload"];

  const Json *mergedAirport = objectAt(merged, "airport");
  // Both address lists are normalised with the merged prefix, so the same panel compares equal in
  // the duplicate check below.
  const QString prefix =
      PortalApi::normalizePrefix(mergedAirport != nullptr ? textAt(*mergedAirport, "apiPrefix") : std::nullopt);
  const Json *localAirport = objectAt(local, "airport");
  const Json *remoteAirport = objectAt(remote, "airport");
  const QStringList localBases =
      localAirport != nullptr ? _parseUrls(valueAt(*localAirport, "apiBaseUrl"), prefix) : QStringList();
  const QStringList remoteBases =
      remoteAirport != nullptr ? _parseUrls(valueAt(*remoteAirport, "apiBaseUrl"), prefix) : QStringList();
  if (localBases.isEmpty()) return merged;

  // A mirror may add addresses, never drop or reorder the asset's.
  Json bases = Json::array();
  for (const QString &b : localBases) bases.push_back(b.toStdString());
  // [A, B] and a mirror's [C, B] give [A, B, C].
  for (const QString &b : remoteBases)
    if (!localBases.contains(b)) bases.push_back(b.toStdString());
  // A copy, because mergedAirport points into the value that the assignment below replaces.
  Json airport = mergedAirport != nullptr ? *mergedAirport : Json::object();
  airport["apiBaseUrl"] = std::move(bases);
  merged["airport"] = std::move(airport);
  return merged;
}

// ---------------------------------------------------------------- loading

BrandConfig BrandConfig::loadLocal() {
  try {
    if (const std::optional<Json> raw = _localRaw()) return fromJson(*raw);
  } catch (const std::exception &) {
  }
  return fallback();
}

QCoro::Task<BrandConfig> BrandConfig::load() {
  const std::optional<Json> raw = _localRaw();
  if (!raw) co_return fallback();
  // Mapped before any fetch: it supplies the mirror addresses and is the answer whenever the
  // mirrors give nothing usable.
  BrandConfig local = fromJson(*raw);
  if (local.configUrls.isEmpty()) co_return local;
  const std::optional<Json> remote = co_await _fetchFastestRaw(local.configUrls);
  if (!remote) co_return local;
  try {
    co_return fromJson(_mergeWithBases(*raw, *remote));
  } catch (const std::exception &) {
    co_return local;
  }
}

QCoro::Task<std::optional<Json>> BrandConfig::_fetchOne(QString url) {
  IoEngineOptions options;
  options.connectTimeout = Millis(3000);
  options.httpsOnly = true;
  std::shared_ptr<HttpEngine> client = makeIoEngine(options);
  std::optional<Json> result;
  try {
    HttpEngineRequest request;
    request.url = QUrl(url, QUrl::StrictMode);
    request.limit = Millis(5000);
    if (!request.url.isValid()) throw HttpFailure(QStringLiteral("无效的地址"), false);
    const HttpAttempt answer = co_await client->send(std::move(request));
    if (answer.status == 200 && !answer.bodyMalformed) result = _tryParseRaw(answer.body);
  } catch (const std::exception &) {
    result.reset();
  }
  client->close();
  co_return result;
}

namespace {

using RacePromise = Promise<std::optional<Json>>;

// Arguments are held by value because the coroutine can outlive the loop that starts it. A success
// settles the race at once; a failure only lowers the count, and the last one settles it with
// nothing, so the caller need not wait for the timer. With three failing mirrors the count goes 2,
// 1, 0. After a success it cannot reach 0, as that racer did not lower it.
QCoro::Task<> runRacer(QString url, RacePromise race, std::shared_ptr<int> left) {
  std::optional<Json> raw = co_await BrandConfig::_fetchOne(std::move(url));
  if (raw) race.setValue(std::move(raw));
  else if (--*left == 0) race.setValue(std::nullopt);
}

}  // namespace

QCoro::Task<std::optional<Json>> BrandConfig::_fetchFastestRaw(QStringList urls) {
  // A mirror can add panel addresses, so only an authenticated one counts.
  QStringList secure;
  for (const QString &url : urls) {
    if (QUrl(url).scheme().compare(u"https", Qt::CaseInsensitive) == 0) secure.append(url);
    else netDiagLine(QStringLiteral("品牌配置: 镜像不是 HTTPS,跳过 ") + url);
  }
  // With no racers nobody would lower the count, and the caller would wait out the full timer.
  if (secure.isEmpty()) co_return std::nullopt;

  RacePromise race;
  Future<std::optional<Json>> first = race.future();
  Clock *clock = &Clock::current();
  const Clock::TimerId timer = clock->callAfter(Millis(5000), nullptr, [race] { race.setValue(std::nullopt); });
  // However the race ends, the timer is dropped. The clock is held as a plain pointer, so it is
  // checked before use.
  race.onSettled([clock, timer] {
    if (Clock::isAlive(clock)) clock->cancel(timer);
  });
  // Set to the full number before the first racer starts; counting up in the loop would let an
  // early failure reach 0 too soon.
  auto left = std::make_shared<int>(static_cast<int>(secure.size()));
  for (const QString &url : secure) spawn(runRacer(url, race, left));
  co_return co_await first;
}

}  // namespace quillon
