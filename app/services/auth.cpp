/*
 * Sends the account forms (sign-up, password reset, email code) to the portal and reads its public
 * sign-up settings. The three account methods pass their fields to one shared post routine, which
 * encodes them, answers a proof-of-work demand where one is allowed, and turns the reply into a
 * token or an error text. A demanded proof is fetched, validated, solved by hashing and sent back
 * in a header with the same form. Settings are parsed leniently, and the last successful fetch is
 * kept process-wide.
 */
#include "services/auth.h"

#include "airport_gateway.h"
#include "core/async.h"
#include "core/worker.h"
#include "l10n/loc.h"
#include "net/portal_api.h"

#include <QRegularExpression>
#include <QThreadPool>

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

namespace quillon {

namespace {

constexpr Millis kPostLimit{60000};
constexpr Millis kChallengeLimit{30000};
constexpr Millis kSiteLimit{12000};

// Returns a borrowed pointer into the object, valid only while that object lives. A key holding
// JSON null still gives a non-null pointer, so callers that care must test is_null themselves.
const Json *member(const Json &object, const char *key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json *v) { return v && !v->is_null() ? text::jsonText(*v) : QString(); }

// Strict on purpose of value: 1, 1.0, "1", "true" and true count, while 2, "TRUE", null and a
// missing member do not.
bool truthy(const Json *v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() == 1;
  if (v->is_number_float()) return v->get<double>() == 1.0;
  if (v->is_string()) return v->get<std::string>() == "1" || v->get<std::string>() == "true";
  return false;
}

// Spaces are left out of the percent-encoding and then turned into plus signs; a literal plus is
// already %2B by then, so the two stay distinct. "a b+c" becomes "a+b%2Bc".
QString queryComponent(const QString &s) {
  return QString::fromLatin1(s.toUtf8().toPercentEncoding(" ")).replace(u' ', u'+');
}

bool isHex64(const QString &s) {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
  return re.match(s).hasMatch();
}

const QString kSlow = QStringLiteral("网络较慢或线路不通,请稍后重试");

}  // namespace

// Yields a challenge only when every field passes, so the solver and header() can rely on its
// shape. The challenge is stored in lower case, but the signature is lower-cased just for the test
// and kept as received.
std::optional<PowChallenge> PowChallenge::fromJson(const Json &value) {
  if (!value.is_object()) return std::nullopt;
  PowChallenge c;
  c.algorithm = textOf(member(value, "algorithm"));
  c.challenge = textOf(member(value, "challenge")).toLower();
  c.salt = textOf(member(value, "salt"));
  c.signature = textOf(member(value, "signature"));
  std::optional<qint64> max;
  if (const Json *m = member(value, "maxnumber")) {
    if (m->is_number_integer()) {
      // An unsigned value above INT64_MAX is clamped first; converted directly it could turn
      // negative and be rejected below.
      max = m->is_number_unsigned() ? qint64(std::min<std::uint64_t>(m->get<std::uint64_t>(), INT64_MAX))
                                    : m->get<std::int64_t>();
    } else if (!m->is_number_float() && !m->is_null()) {
      // A limit sent as text, such as "50000", is accepted too. A float or null leaves max unset,
      // which rejects the challenge.
      max = text::parseDecimal(text::jsonText(*m));
    }
  }
  if (c.algorithm.toUpper() != u"SHA-256" || !isHex64(c.challenge) || !isHex64(c.signature.toLower()))
    return std::nullopt;
  if (c.salt.isEmpty() || c.salt.size() > 256 || !max || *max < 0) return std::nullopt;
  // A larger limit is clamped rather than refused, so the search length stays bounded whatever the
  // server sends; a solution above the cap is not found.
  c.maxnumber = std::min(*max, kMaxNumberCap);
  return c;
}

// Echoes the challenge fields with the found number as compact JSON in Base64. Base64 is pure
// ASCII, so the Latin-1 conversion loses nothing.
QString PowChallenge::header(qint64 number) const {
  Json j = Json::object();
  j["algorithm"] = algorithm.toStdString();
  j["challenge"] = challenge.toStdString();
  j["number"] = number;
  j["salt"] = salt.toStdString();
  j["signature"] = signature.toStdString();
  return QString::fromLatin1(QByteArray::fromStdString(text::dumpCompact(j)).toBase64());
}

// The low-level digest lets a candidate start from the salt's saved state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<qint64> solvePow(const PowChallenge &c, std::chrono::milliseconds budget) {
  const auto started = std::chrono::steady_clock::now();
  unsigned char target[SHA256_DIGEST_LENGTH];
  const QByteArray want = QByteArray::fromHex(c.challenge.toLatin1());
  // The copy below reads exactly 32 bytes, so any other decoded length must stop here.
  if (want.size() != SHA256_DIGEST_LENGTH) return std::nullopt;
  std::memcpy(target, want.constData(), sizeof target);
  const QByteArray salt = c.salt.toUtf8();
  // The salt's state is hashed once; each candidate adds only its digits.
  SHA256_CTX base;
  SHA256_Init(&base);
  SHA256_Update(&base, salt.constData(), size_t(salt.size()));
  char digits[24];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Zero and maxnumber itself are both candidates, and the smallest match is returned.
  for (qint64 n = 0; n <= c.maxnumber; ++n) {
    // The clock is read once per 4096 candidates to keep its cost small, so the budget can be
    // overrun by up to that many hashes.
    if (n % 4096 == 0 && std::chrono::steady_clock::now() - started > budget) return std::nullopt;
    int len = 0;
    qint64 v = n;
    char rev[24];
    // The do-while makes 0 produce "0" instead of no digits. For 305 rev holds "503" and digits
    // gets "305"; a qint64 has at most 19 digits, so 24 bytes suffice.
    do {
      rev[len++] = char('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = 0; i < len; ++i) digits[i] = rev[len - 1 - i];
    // SHA256_Final consumes the context, so each candidate works on a copy and the salted base
    // stays reusable.
    SHA256_CTX ctx = base;
    SHA256_Update(&ctx, digits, size_t(len));
    SHA256_Final(digest, &ctx);
    if (std::memcmp(digest, target, sizeof digest) == 0) return n;
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

QCoro::Task<std::optional<qint64>> solvePowInBackground(PowChallenge challenge, std::chrono::milliseconds budget) {
  // The lambda holds its own copy of the challenge, so the search does not depend on the caller's
  // object.
  QCoro::Task<std::optional<qint64>> solving = offLoop([challenge, budget] { return solvePow(challenge, budget); });
  co_return co_await solving;
}

// Fields with an empty value are dropped, so registering without an invite code sends no
// invite_code at all. The rest keep their order.
QString Auth::_form(const std::vector<std::pair<QString, QString>> &fields) {
  QStringList parts;
  for (const auto &[name, value] : fields)
    if (!value.isEmpty()) parts.append(queryComponent(name) + u'=' + queryComponent(value));
  return parts.join(u'&');
}

// Returns the text to show, or nothing when the answer counts as success. Entries in errors win
// over everything else, then the kind of data decides, and message matters only after that.
std::optional<QString> Auth::errorText(const Json &answer) {
  if (const Json *errors = member(answer, "errors"); errors && errors->is_object()) {
    for (const auto &v : *errors) {
      // {"errors":{"email":["taken"]}} gives "taken": the first usable entry is enough.
      if (v.is_array() && !v.empty()) return text::jsonText(v.front());
      if (v.is_string() && !v.get<std::string>().empty()) return QString::fromStdString(v.get<std::string>());
    }
  }
  const QString message = text::trimmed(textOf(member(answer, "message")));
  const Json *data = member(answer, "data");
  // A message can accompany success, so {"data":true,"message":"OK"} must be settled before
  // message is read as an error.
  if (data && (truthy(data) && (data->is_boolean() || data->is_number()))) return std::nullopt;
  if (data && (data->is_object() || data->is_string())) return std::nullopt;
  if (!message.isEmpty()) return message;
  if (!data || data->is_null()) return QStringLiteral("操作失败,请稍后重试");
  return std::nullopt;
}

// Parameters are taken by value because the coroutine suspends and must own them across each wait.
// A failure comes back as an AuthResult with an error text and no token.
QCoro::Task<AuthResult> Auth::_post(QString path, std::vector<std::pair<QString, QString>> fields, bool wantToken) {
  AirportGateway &gw = AirportGateway::instance();
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
  const QString body = _form(fields);
  try {
    auto first = co_await withTimeout(gw.request(path, headers, QStringLiteral("POST"), body), kPostLimit);
    if (!first) co_return AuthResult{std::nullopt, kSlow};
    PanelAnswer answer = *first;
    std::optional<Json> decoded = text::parseObject(answer.body);
    const bool powPath = path == PortalApi::signup() || path == PortalApi::emailCode();
    // Only sign-up and the email code may trigger the proof step; a 428 on another path is handled
    // as an ordinary answer.
    if (answer.status == 428 && decoded && powPath && textOf(member(*decoded, "code")) == u"pow_required") {
      const QMap<QString, QString> none;
      auto got = co_await withTimeout(
          gw.request(PortalApi::authChallenge(), none, QStringLiteral("GET"), std::nullopt, false, /*singleShot=*/true),
          kChallengeLimit);
      if (!got) co_return AuthResult{std::nullopt, kSlow};
      if (got->status == 429) co_return AuthResult{std::nullopt, L()->authPowTooFrequent()};
      const std::optional<Json> c = text::parseObject(got->body);
      const Json *data = c ? member(*c, "data") : nullptr;
      const std::optional<PowChallenge> challenge = data ? PowChallenge::fromJson(*data) : std::nullopt;
      if (!challenge) co_return AuthResult{std::nullopt, L()->authPowFetchFailed()};
      const std::optional<qint64> number = co_await solvePowInBackground(*challenge);
      if (!number) co_return AuthResult{std::nullopt, L()->authPowSolveFailed()};
      // The copy keeps the Content-Type, and the form is the same as in the first attempt.
      QMap<QString, QString> withPow = headers;
      withPow.insert(QStringLiteral("X-QL-Pow"), challenge->header(*number));
      auto second = co_await withTimeout(
          gw.request(path, withPow, QStringLiteral("POST"), _form(fields), false, /*singleShot=*/true), kPostLimit);
      if (!second) co_return AuthResult{std::nullopt, kSlow};
      // The second answer replaces the first, so the checks below judge it. A further 428 is not
      // solved again.
      answer = *second;
      decoded = text::parseObject(answer.body);
    }
    if (!decoded) {
      if (answer.status == 0) co_return AuthResult{std::nullopt, QStringLiteral("网络不通,请稍后重试")};
      co_return AuthResult{std::nullopt, QStringLiteral("服务器返回看不懂的内容(HTTP%1)").arg(answer.status)};
    }
    if (auto error = errorText(*decoded)) co_return AuthResult{std::nullopt, *error};
    AuthResult ok;
    // auth_data is preferred, with token as the fallback when it is absent or null. If neither
    // gives text, the result has no token but also no error.
    if (wantToken) {
      const Json *data = member(*decoded, "data");
      if (data && data->is_object()) {
        const Json *t = member(*data, "auth_data");
        if (!t || t->is_null()) t = member(*data, "token");
        const QString token = textOf(t);
        if (!token.isEmpty()) ok.token = token;
      }
    }
    co_return ok;
  } catch (const std::exception &) {
    // An exception from a request or from the solver ends as the same message as a timeout, so
    // callers need no handler for it.
    co_return AuthResult{std::nullopt, kSlow};
  }
}

QCoro::Task<AuthResult> Auth::registerAccount(QString email, QString emailCode, QString inviteCode, QString password) {
  std::vector<std::pair<QString, QString>> fields{{QStringLiteral("email"), email},
                                                  {QStringLiteral("password"), password},
                                                  {QStringLiteral("email_code"), emailCode},
                                                  {QStringLiteral("invite_code"), inviteCode}};
  co_return co_await _post(PortalApi::signup(), std::move(fields), true);
}

QCoro::Task<AuthResult> Auth::resetPassword(QString email, QString emailCode, QString password) {
  std::vector<std::pair<QString, QString>> fields{{QStringLiteral("email"), email},
                                                  {QStringLiteral("password"), password},
                                                  {QStringLiteral("email_code"), emailCode}};
  co_return co_await _post(PortalApi::resetPassword(), std::move(fields), false);
}

// Both isforget and purpose are derived from forReset, so they cannot disagree.
QCoro::Task<AuthResult> Auth::sendEmailCode(QString email, bool forReset) {
  std::vector<std::pair<QString, QString>> fields{
      {QStringLiteral("email"), email},
      {QStringLiteral("isforget"), forReset ? QStringLiteral("1") : QStringLiteral("0")},
      {QStringLiteral("purpose"), forReset ? QStringLiteral("reset") : QStringLiteral("register")}};
  co_return co_await _post(PortalApi::emailCode(), std::move(fields), false);
}

GuestConfig GuestConfig::fromData(const Json &data) {
  GuestConfig g;
  // The references below may bind to this object when a section is missing, so it has to outlive
  // them.
  static const Json empty = Json::object();
  const Json *s = member(data, "signup");
  const Json &signup = s && s->is_object() ? *s : empty;
  const Json *cap = member(data, "captcha");
  const Json &captcha = cap && cap->is_object() ? *cap : empty;
  g.emailCodeRequired = truthy(member(signup, "email_code"));
  g.inviteRequired = truthy(member(signup, "invite_required"));
  g.captchaEnabled = truthy(member(captcha, "enabled"));
  const Json *open = member(signup, "open");
  // A missing "open" means sign-up is open; a present one that is not truthy, null included,
  // closes it.
  g.signupClosed = open && !truthy(open);
  if (const Json *list = member(signup, "email_suffixes"); list && list->is_array()) {
    for (const auto &e : *list) {
      // Lower-cased here because allowsEmail compares against a lower-cased domain.
      const QString v = text::lower(text::trimmed(text::jsonText(e)));
      if (!v.isEmpty()) g.emailSuffixes.append(v);
    }
  }
  g.description = text::trimmed(textOf(member(data, "description")));
  g.termsUrl = text::trimmed(textOf(member(data, "terms_url")));
  return g;
}

// Hands out a mutable reference to one shared value, empty until the first successful fetch.
std::optional<GuestConfig> &GuestConfig::lastKnown() {
  static std::optional<GuestConfig> last;
  return last;
}

QCoro::Task<std::optional<GuestConfig>> GuestConfig::fetch() {
  try {
    const auto answer = co_await withTimeout(AirportGateway::instance().json(PortalApi::site()), kSiteLimit);
    if (!answer || !*answer) co_return std::nullopt;
    const Json *data = member(**answer, "data");
    if (!data || !data->is_object()) co_return std::nullopt;
    GuestConfig g = fromData(*data);
    // Stored only after parsing succeeds, so a failed fetch leaves the earlier settings in place.
    lastKnown() = g;
    co_return g;
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

bool GuestConfig::allowsEmail(const QString &email) const {
  if (emailSuffixes.isEmpty()) return true;
  const qsizetype at = email.lastIndexOf(u'@');
  if (at < 0 || at + 1 >= email.size()) return false;
  return emailSuffixes.contains(text::lower(email.mid(at + 1)));
}

}  // namespace quillon
